#pragma once
// Real-time scheduling of the calling thread.
//
// The engine asks for a time-constraint policy (period, computation, constraint) for
// threads that must finish audio work within one period. This layer applies the host's
// mechanism for it and can be switched off, so tests never change the scheduling of
// the machine they run on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace orvex::platform {

enum class RealtimePolicyMode : std::uint8_t {
    system,    // apply the host's real-time policy
    refuse,    // act as if the host refused every request
    simulate,  // accept every request without changing the thread's scheduling
};

// Process-wide setting. Initially taken from the environment variable
// ORVEX_REALTIME_POLICY ("off" or "refuse": refuse, "simulate": simulate, else system).
void set_realtime_policy_mode(RealtimePolicyMode mode) noexcept;
RealtimePolicyMode realtime_policy_mode() noexcept;

// Ratio that converts nanoseconds into the host's absolute time units
// (units = ns * denominator / numerator).
struct Timebase {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};
bool read_timebase(Timebase& timebase) noexcept;

// What is needed to give a thread its previous policy back.
struct ArmedThreadPolicy {
    std::uint32_t thread = 0;  // host thread id; 0 when nothing is held
    int previous_policy = 0;
    int previous_priority = 0;
    bool simulated = false;
    // Granted by RealtimeKit: given back like any other (a thread may always lower its own
    // policy); arming the thread again asks RealtimeKit again.
    bool realtime_kit = false;
};

// Applies the time-constraint policy (durations in host time units) to the calling
// thread. Returns false when the host refuses it; `armed` is filled on success.
//
// Where the kernel refuses the policy, RealtimeKit is asked for the calling thread by the
// process's helper thread: the call returns false at once and never waits on the bus. While
// that answer is awaited (see realtime_answer_pending) every arming returns false without
// asking again; once it is granted, the next arming takes it. A refusal is final for that
// thread; the first refusal in the process is reported once, with its reason, to the
// refusal log. A thread with a question open stays alive (its end waits for the answer), so
// the id RealtimeKit is asked about is never another thread's.
//
// The process asks at most realtime_kit_questions_per_window times per
// realtime_kit_window_seconds (the daemon refuses a user's requests beyond a burst limit);
// an arming past that budget returns false with the answer counted as pending, and a later
// one asks.
bool apply_time_constraint_policy(std::uint64_t period, std::uint64_t computation,
                                  std::uint64_t constraint, ArmedThreadPolicy& armed) noexcept;

inline constexpr unsigned realtime_kit_questions_per_window = 12;
inline constexpr unsigned realtime_kit_window_seconds = 20;

// Gives the thread recorded in `armed` its previous policy back and clears `armed`; call it
// on, or on behalf of, that thread.
void restore_standard_policy(ArmedThreadPolicy& armed) noexcept;

// The calling thread does not want the policy now (nothing armed): a grant of RealtimeKit
// that arrived since it asked is given back at once, and one still awaited is given back
// when it arrives, unless an arming wants it again before. Costs no system call when
// nothing was asked.
void decline_realtime_answer() noexcept;

// Call when a thread that will do audio work starts, before its first block: where the
// kernel refuses the policy to this thread (tried and given back at once), RealtimeKit is
// asked for it in the background now, so that its answer is usually in before the first
// block wants the policy. Returns at once. Does nothing in the refuse and simulate modes,
// for a thread that runs real-time already or once the thread was asked for.
void prepare_realtime_thread() noexcept;

// True while RealtimeKit's answer for the calling thread is still awaited (and wanted), or
// its question waits for the process's budget: a refusal by apply_time_constraint_policy
// meanwhile is not final, and a later arming may succeed.
bool realtime_answer_pending() noexcept;

// Where the first refusal of RealtimeKit in this process is reported (one line, its reason
// included); none by default. The engine service writes it to its log.
void set_realtime_refusal_log(void (*log)(std::string_view line)) noexcept;

// True while the calling thread holds a policy applied by apply_time_constraint_policy
// (simulated ones included) that was not restored since. Costs no system call.
bool current_thread_realtime() noexcept;

struct RealtimeKitQuestion;

// RealtimeKit asked for the one thread (the main thread) of a worker process of this user
// whose own request for the policy the kernel refused (its sandbox reaches no bus). The
// question is asked by the process's helper thread, so creating the worker never waits on
// the bus.
class WorkerRealtimeRequest {
public:
    WorkerRealtimeRequest() noexcept = default;
    ~WorkerRealtimeRequest() { settle(); }
    WorkerRealtimeRequest(const WorkerRealtimeRequest&) = delete;
    WorkerRealtimeRequest& operator=(const WorkerRealtimeRequest&) = delete;

    // Asks for `process`, a child of this process that is not reaped yet. Returns at once;
    // `refused` runs once when the worker's thread ends up without a real-time policy: on
    // the calling thread in the refuse and simulate modes, otherwise on the helper thread
    // (an answer that comes after the bus's time-out but did grant is no refusal).
    void ask(std::int32_t process, std::function<void()> refused) noexcept;

    // Returns once the answer is in. Call it before the process is reaped: until then its
    // id cannot name another process when RealtimeKit acts on it.
    void settle() noexcept;

private:
    std::shared_ptr<RealtimeKitQuestion> question_;
};

}  // namespace orvex::platform
