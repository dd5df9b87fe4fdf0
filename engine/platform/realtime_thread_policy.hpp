#pragma once
// Real-time scheduling of the calling thread.
//
// The engine asks for a time-constraint policy (period, computation, constraint) for
// threads that must finish audio work within one period. This layer applies the host's
// mechanism for it and can be switched off, so tests never change the scheduling of
// the machine they run on.

#include <cstdint>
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
    // Granted by RealtimeKit: the thread keeps the policy when it is restored (a thread
    // asks the daemon once, whose allowance per user is small), and is armed again at once.
    bool kept = false;
};

// Applies the time-constraint policy (durations in host time units) to the calling
// thread. Returns false when the host refuses it; `armed` is filled on success.
bool apply_time_constraint_policy(std::uint64_t period, std::uint64_t computation,
                                  std::uint64_t constraint, ArmedThreadPolicy& armed) noexcept;

// Gives the thread recorded in `armed` its previous policy back and clears `armed`. A
// policy that RealtimeKit granted stays (see ArmedThreadPolicy::kept).
//
// Where the kernel refuses the policy, RealtimeKit is asked once for each thread, by a
// helper thread: the call that meets the kernel's refusal returns false at once and never
// waits on the bus. Until the answer arrives every arming of that thread returns false
// (see realtime_answer_pending); what RealtimeKit grants is kept for the thread's life, and
// a refusal is final for that thread; the first refusal in the process is reported once,
// with its reason, to the refusal log.
void restore_standard_policy(ArmedThreadPolicy& armed) noexcept;

// Call when a thread that will do audio work starts, before its first block: where the
// kernel refuses the policy to this thread (tried and given back at once), RealtimeKit is
// asked for it in the background now, so that its answer is usually in before the first
// block wants the policy. Returns at once. Does nothing in the refuse and simulate modes,
// for a thread that runs real-time already or once the thread was asked for.
void prepare_realtime_thread() noexcept;

// True while RealtimeKit's answer for the calling thread is still awaited: a refusal by
// apply_time_constraint_policy meanwhile is not final, and a later arming may succeed.
bool realtime_answer_pending() noexcept;

// Where the first refusal of RealtimeKit in this process is reported (one line, its reason
// included); none by default. The engine service writes it to its log.
void set_realtime_refusal_log(void (*log)(std::string_view line)) noexcept;

// True while the calling thread holds a policy applied by apply_time_constraint_policy
// (simulated ones included) that was not restored since. Costs no system call.
bool current_thread_realtime() noexcept;

// A worker process of this user whose own request for the policy the kernel refused (its
// sandbox reaches no bus): asks RealtimeKit for its one thread (the process's main thread)
// from here. True when that thread now runs real-time; false in the refuse and simulate
// modes.
bool grant_worker_realtime_policy(std::int32_t process) noexcept;

}  // namespace orvex::platform
