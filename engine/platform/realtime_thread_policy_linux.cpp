// Linux: the time-constraint policy becomes SCHED_FIFO at a fixed priority (reset on
// fork, so worker processes never inherit it); where the kernel refuses it, RealtimeKit
// is asked for the thread by the process's helper thread, so that no audio turn waits on
// the bus. The period and computation only pass the caller's checks; the kernel's FIFO
// class has no budget of its own.
#include "realtime_thread_policy.hpp"

#include "realtime_kit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvex::platform {

// One question to RealtimeKit, shared by the thread (or worker owner) that asks and the
// helper thread that asks it. `state` moves between the values below; the asking thread
// and the helper both change it, each by a compare-and-swap from the values it owns.
enum class QuestionState : int {
    idle,       // nothing asked (or the last answer was used and given back)
    wanted,     // asked, answer awaited, the thread wants the policy
    withdrawn,  // asked, answer awaited, the thread wants it no more: a grant is given back
    granted,    // the thread now runs real-time; not armed yet
    armed,      // an arming took the grant
    refused,    // final: RealtimeKit did not make the thread real-time
};

struct RealtimeKitQuestion {
    std::atomic<QuestionState> state{QuestionState::idle};
    pid_t asker = 0;           // the process whose helper thread asks (a forked child has none)
    std::int32_t process = 0;  // 0: a thread of this process
    std::uint32_t thread = 0;
    int priority = 0;
    int previous_policy = SCHED_OTHER;  // what a grant given back returns to
    int previous_priority = 0;
    std::function<void()> refused;  // a worker's question: run once when refused
};

namespace {

constexpr int fifo_priority = 70;

RealtimePolicyMode initial_mode() noexcept {
    const char* value = std::getenv("ORVEX_REALTIME_POLICY");
    if (value == nullptr) return RealtimePolicyMode::system;
    if (std::strcmp(value, "off") == 0 || std::strcmp(value, "refuse") == 0) {
        return RealtimePolicyMode::refuse;
    }
    if (std::strcmp(value, "simulate") == 0) return RealtimePolicyMode::simulate;
    return RealtimePolicyMode::system;
}

std::atomic<RealtimePolicyMode>& mode_setting() noexcept {
    static std::atomic<RealtimePolicyMode> mode{initial_mode()};
    return mode;
}

std::uint32_t current_thread_id() noexcept {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

bool runs_realtime(pid_t thread) noexcept {
    const int policy = ::sched_getscheduler(thread);
    return policy >= 0 && ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR);
}

std::atomic<void (*)(std::string_view)> refusal_log{nullptr};
std::atomic<bool> refusal_reported{false};

void report_refusal(const std::string& reason) noexcept {
    if (refusal_reported.exchange(true, std::memory_order_acq_rel)) return;
    void (*log)(std::string_view) = refusal_log.load(std::memory_order_acquire);
    if (log == nullptr) return;
    try {
        log("RealtimeKit refused real-time scheduling: " + reason +
            ". Audio threads keep the standard policy.");
    } catch (...) {
    }
}

int fifo_priority_in_range() noexcept {
    const int lowest = ::sched_get_priority_min(SCHED_FIFO);
    const int highest = ::sched_get_priority_max(SCHED_FIFO);
    return fifo_priority < lowest ? lowest : (fifo_priority > highest ? highest : fifo_priority);
}

// Gives `thread` `policy` at `priority` back after it held a real-time policy.
void restore_thread(pid_t thread, int policy, int priority) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    // Only a privileged thread may clear the reset-on-fork flag that the real-time
    // policy carries: without CAP_SYS_NICE the previous policy comes back with it.
    if (::sched_setscheduler(thread, policy, &param) != 0) {
        ::sched_setscheduler(thread, policy | SCHED_RESET_ON_FORK, &param);
    }
}

// Runs a worker question's refusal callback, if any; what it throws stays here.
void tell_refused(const std::function<void()>& refused) noexcept {
    if (!refused) return;
    try {
        refused();
    } catch (...) {
    }
}

// Waits until `question`, asked by this process, is answered.
void await_answer(const RealtimeKitQuestion& question) noexcept {
    if (question.asker != ::getpid()) return;  // asked before a fork: nobody answers here
    for (;;) {
        const QuestionState state = question.state.load(std::memory_order_acquire);
        if (state != QuestionState::wanted && state != QuestionState::withdrawn) return;
        question.state.wait(state, std::memory_order_acquire);
    }
}

// The calling thread's question, made at its first need and used for each question it
// asks after. Its end waits while a question is open, so that RealtimeKit never acts on
// its id once another thread may have it.
struct ThreadQuestion {
    std::shared_ptr<RealtimeKitQuestion> question;
    bool kernel_refuses = false;  // SCHED_FIFO refused to this thread: ask RealtimeKit
    bool deferred = false;        // the last question could not be handed over yet

    ~ThreadQuestion() {
        if (question) await_answer(*question);
    }
};
thread_local ThreadQuestion this_thread;
thread_local bool thread_realtime = false;

// The helper thread and what it is given: a fixed ring of questions and the budget of
// questions per window. A question is handed over without waiting (the lock is only tried);
// the helper asks them one after the other.
class Asker {
public:
    // The process's asker (a child after fork gets a new one: the helper did not follow).
    static Asker& instance() noexcept {
        static std::atomic<Asker*> current{nullptr};
        const pid_t self = ::getpid();
        Asker* asker = current.load(std::memory_order_acquire);
        if (asker != nullptr && asker->process_ == self) return *asker;
        static std::mutex creating;
        std::lock_guard guard(creating);
        asker = current.load(std::memory_order_acquire);
        if (asker == nullptr || asker->process_ != self) {
            asker = new (std::nothrow) Asker(self);  // lives as long as the process
            if (asker == nullptr) return none();
            current.store(asker, std::memory_order_release);
        }
        return *asker;
    }

    // Hands `question` (in the wanted state) over; false when it cannot be now (the helper
    // is busy taking one, the ring is full or the budget spent), so a later arming asks.
    bool hand_over(const std::shared_ptr<RealtimeKitQuestion>& question, bool within_budget, bool wait) noexcept {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return false;
        }
        if (process_ == 0 || count_ == ring_.size()) return false;
        question->asker = process_;
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= std::chrono::seconds(realtime_kit_window_seconds)) {
            window_start_ = now;
            asked_in_window_ = 0;
        }
        if (within_budget && asked_in_window_ >= realtime_kit_questions_per_window) return false;
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (...) {
                return false;
            }
            started_ = true;
        }
        ring_[(head_ + count_) % ring_.size()] = question;
        ++count_;
        ++asked_in_window_;
        lock.unlock();
        wakeup_.notify_one();
        return true;
    }

private:
    explicit Asker(pid_t process) noexcept : process_(process) {}
    static Asker& none() noexcept {
        static Asker nothing(0);
        return nothing;
    }

    void run() noexcept {
        (void)::pthread_setname_np(::pthread_self(), "rtkit-request");
        for (;;) {
            std::shared_ptr<RealtimeKitQuestion> question;
            {
                std::unique_lock lock(mutex_);
                wakeup_.wait(lock, [&] { return count_ != 0; });
                question = std::move(ring_[head_]);
                head_ = (head_ + 1) % ring_.size();
                --count_;
            }
            ask(*question);
        }
    }

    static void ask(RealtimeKitQuestion& question) noexcept {
        std::string reason;
        const auto target = static_cast<pid_t>(question.thread);
        bool granted = question.process == 0
                           ? request_realtime_from_realtimekit(question.thread, question.priority, &reason)
                           : request_realtime_from_realtimekit(question.process, question.thread, question.priority,
                                                               &reason);
        // What the thread runs under decides: an answer later than the bus's time-out may
        // still have granted it, and an answer may come without the policy.
        if (granted && !runs_realtime(target)) {
            granted = false;
            reason = "it answered, but the thread does not run real-time";
        } else if (!granted && runs_realtime(target)) {
            granted = true;
        }
        if (!granted) {
            report_refusal(reason);
            tell_refused(question.refused);
        }
        QuestionState expected = QuestionState::wanted;
        if (!granted) {
            question.state.store(QuestionState::refused, std::memory_order_release);
        } else if (!question.state.compare_exchange_strong(expected, QuestionState::granted,
                                                           std::memory_order_acq_rel)) {
            // Withdrawn meanwhile: the thread (alive until this state changes) gets its
            // previous policy back from here.
            restore_thread(target, question.previous_policy, question.previous_priority);
            question.state.store(QuestionState::idle, std::memory_order_release);
        }
        question.state.notify_all();
    }

    pid_t process_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::array<std::shared_ptr<RealtimeKitQuestion>, 32> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool started_ = false;
    std::chrono::steady_clock::time_point window_start_{};
    unsigned asked_in_window_ = 0;
};

// Asks RealtimeKit for the calling thread, in the background. False when the question
// could not be handed over (asked again at the next arming).
bool ask_for_this_thread(std::uint32_t tid) noexcept {
    ThreadQuestion& mine = this_thread;
    if (!mine.question) {
        try {
            mine.question = std::make_shared<RealtimeKitQuestion>();
        } catch (...) {
            mine.deferred = true;
            return false;
        }
    }
    RealtimeKitQuestion& question = *mine.question;
    const int previous = ::sched_getscheduler(0);
    sched_param previous_param{};
    if (previous < 0 || ::sched_getparam(0, &previous_param) != 0) return false;
    question.thread = tid;
    question.priority = fifo_priority_in_range();
    question.previous_policy = previous & ~SCHED_RESET_ON_FORK;
    question.previous_priority = previous_param.sched_priority;
    question.state.store(QuestionState::wanted, std::memory_order_release);
    if (!Asker::instance().hand_over(mine.question, true, false)) {
        question.state.store(QuestionState::idle, std::memory_order_release);
        mine.deferred = true;
        return false;
    }
    mine.deferred = false;
    return true;
}

// The kernel's SCHED_FIFO for the calling thread; false when it refuses.
bool apply_fifo(std::uint32_t tid, ArmedThreadPolicy& armed) noexcept {
    const int previous = ::sched_getscheduler(0);
    sched_param previous_param{};
    if (previous < 0 || ::sched_getparam(0, &previous_param) != 0) return false;
    sched_param param{};
    param.sched_priority = fifo_priority_in_range();
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) return false;
    armed = ArmedThreadPolicy{tid, previous & ~SCHED_RESET_ON_FORK, previous_param.sched_priority, false, false};
    return true;
}

}  // namespace

void set_realtime_policy_mode(RealtimePolicyMode mode) noexcept {
    mode_setting().store(mode, std::memory_order_release);
}

RealtimePolicyMode realtime_policy_mode() noexcept {
    return mode_setting().load(std::memory_order_acquire);
}

bool read_timebase(Timebase& timebase) noexcept {
    // CLOCK_MONOTONIC counts nanoseconds.
    timebase.numerator = 1;
    timebase.denominator = 1;
    return true;
}

bool apply_time_constraint_policy(std::uint64_t, std::uint64_t, std::uint64_t,
                                  ArmedThreadPolicy& armed) noexcept {
    const RealtimePolicyMode mode = realtime_policy_mode();
    if (mode == RealtimePolicyMode::refuse) return false;
    const std::uint32_t tid = current_thread_id();
    if (tid == 0) return false;
    if (mode == RealtimePolicyMode::simulate) {
        armed = ArmedThreadPolicy{tid, 0, 0, true};
        thread_realtime = true;
        return true;
    }
    ThreadQuestion& mine = this_thread;
    if (mine.question) {
        RealtimeKitQuestion& question = *mine.question;
        QuestionState state = question.state.load(std::memory_order_acquire);
        for (;;) {
            switch (state) {
                case QuestionState::granted:
                    // Only this thread leaves the granted state.
                    question.state.store(QuestionState::armed, std::memory_order_release);
                    armed = ArmedThreadPolicy{tid, question.previous_policy, question.previous_priority, false, true};
                    thread_realtime = true;
                    return true;
                case QuestionState::withdrawn:
                    // Wanted again before the answer came: it will be taken, not given back.
                    if (question.state.compare_exchange_weak(state, QuestionState::wanted, std::memory_order_acq_rel))
                        return false;
                    continue;
                case QuestionState::armed:
                    // Restored on the thread's behalf by another: asked again below.
                    if (runs_realtime(0)) return false;
                    question.state.store(QuestionState::idle, std::memory_order_release);
                    break;
                case QuestionState::wanted:
                case QuestionState::refused:
                    return false;
                case QuestionState::idle:
                    break;
            }
            break;
        }
    }
    if (!mine.kernel_refuses) {
        if (apply_fifo(tid, armed)) {
            thread_realtime = true;
            return true;
        }
        // Refused (no CAP_SYS_NICE, no rtprio limit): a desktop grants it through
        // RealtimeKit, asked in the background and never waited for here.
        mine.kernel_refuses = true;
    }
    (void)ask_for_this_thread(tid);
    return false;
}

void prepare_realtime_thread() noexcept {
    if (realtime_policy_mode() != RealtimePolicyMode::system || this_thread.question) return;
    const std::uint32_t tid = current_thread_id();
    if (tid == 0 || runs_realtime(0)) return;
    ArmedThreadPolicy tried;
    // A try of the policy tells whether the kernel grants it; the thread keeps its own.
    if (apply_fifo(tid, tried)) {
        restore_thread(0, tried.previous_policy, tried.previous_priority);
        return;
    }
    this_thread.kernel_refuses = true;
    (void)ask_for_this_thread(tid);
}

bool realtime_answer_pending() noexcept {
    const ThreadQuestion& mine = this_thread;
    if (mine.deferred) return true;
    return mine.question && mine.question->state.load(std::memory_order_acquire) == QuestionState::wanted;
}

bool current_thread_realtime() noexcept { return thread_realtime; }

void set_realtime_refusal_log(void (*log)(std::string_view line)) noexcept {
    refusal_log.store(log, std::memory_order_release);
}

void restore_standard_policy(ArmedThreadPolicy& armed) noexcept {
    if (armed.thread == 0) return;
    const bool own = armed.thread == current_thread_id();
    if (own) thread_realtime = false;
    if (!armed.simulated) {
        restore_thread(static_cast<pid_t>(armed.thread), armed.previous_policy, armed.previous_priority);
    }
    if (armed.realtime_kit && own && this_thread.question) {
        // Given back: the next arming asks again.
        this_thread.question->state.store(QuestionState::idle, std::memory_order_release);
    }
    armed = ArmedThreadPolicy{};
}

void decline_realtime_answer() noexcept {
    ThreadQuestion& mine = this_thread;
    mine.deferred = false;
    if (!mine.question) return;
    RealtimeKitQuestion& question = *mine.question;
    QuestionState state = question.state.load(std::memory_order_acquire);
    for (;;) {
        if (state == QuestionState::wanted) {
            if (question.state.compare_exchange_weak(state, QuestionState::withdrawn, std::memory_order_acq_rel))
                return;
            continue;
        }
        if (state == QuestionState::granted) {
            restore_thread(0, question.previous_policy, question.previous_priority);
            question.state.store(QuestionState::idle, std::memory_order_release);
        }
        return;
    }
}

void WorkerRealtimeRequest::ask(std::int32_t process, std::function<void()> refused) noexcept {
    settle();
    if (realtime_policy_mode() != RealtimePolicyMode::system || process <= 0) {
        tell_refused(refused);
        return;
    }
    std::shared_ptr<RealtimeKitQuestion> question;
    try {
        question = std::make_shared<RealtimeKitQuestion>();
        question->refused = std::move(refused);
    } catch (...) {
        tell_refused(refused);
        return;
    }
    question->process = process;
    question->thread = static_cast<std::uint32_t>(process);
    question->priority = fifo_priority;
    question->state.store(QuestionState::wanted, std::memory_order_release);
    if (!Asker::instance().hand_over(question, false, true)) {
        report_refusal("no thread could be started to ask it");
        tell_refused(question->refused);
        return;
    }
    question_ = std::move(question);
}

void WorkerRealtimeRequest::settle() noexcept {
    if (!question_) return;
    await_answer(*question_);
    question_.reset();
}

}  // namespace orvex::platform
