// Linux: the time-constraint policy becomes SCHED_FIFO at a fixed priority (reset on
// fork, so worker processes never inherit it); where the kernel refuses it, RealtimeKit
// is asked for the thread by a helper thread, so that no audio turn waits on the bus. The
// period and computation only pass the caller's checks; the kernel's FIFO class has no
// budget of its own.
#include "realtime_thread_policy.hpp"

#include "realtime_kit.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvex::platform {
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

thread_local bool thread_realtime = false;

// RealtimeKit's answer for one thread, asked once by a helper thread: awaited, then granted
// (and kept for the thread's life) or refused (final). Shared with the helper, which may
// outlive the thread.
enum class KitAnswer : int { pending, granted, refused };
struct KitRequest {
    std::atomic<KitAnswer> answer{KitAnswer::pending};
};
thread_local std::shared_ptr<KitRequest> thread_request;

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

// Gives the calling thread `policy` at `priority` back after it held SCHED_FIFO.
void restore_thread(pid_t thread, int policy, int priority) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    // Only a privileged thread may clear the reset-on-fork flag that the real-time
    // policy carries: without CAP_SYS_NICE the previous policy comes back with it.
    if (::sched_setscheduler(thread, policy, &param) != 0) {
        ::sched_setscheduler(thread, policy | SCHED_RESET_ON_FORK, &param);
    }
}

// Hands the question for the calling thread to a helper thread and returns at once.
void ask_realtimekit_in_background(std::uint32_t tid, int priority) noexcept {
    std::shared_ptr<KitRequest> request;
    try {
        request = std::make_shared<KitRequest>();
    } catch (...) {
        return;  // asked again at the next arming
    }
    thread_request = request;
    try {
        std::thread([request, tid, priority] {
            (void)::pthread_setname_np(::pthread_self(), "rtkit-request");
            std::string reason;
            bool granted = request_realtime_from_realtimekit(tid, priority, &reason);
            if (granted) {
                const int policy = ::sched_getscheduler(static_cast<pid_t>(tid)) & ~SCHED_RESET_ON_FORK;
                granted = policy == SCHED_FIFO || policy == SCHED_RR;
                if (!granted) reason = "it answered, but the thread does not run real-time";
            }
            if (!granted) report_refusal(reason);
            request->answer.store(granted ? KitAnswer::granted : KitAnswer::refused, std::memory_order_release);
        }).detach();
    } catch (...) {
        report_refusal("no thread could be started to ask it");
        request->answer.store(KitAnswer::refused, std::memory_order_release);
    }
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
    // RealtimeKit's answer for this thread still awaited (not waited for: the caller runs
    // under its standard policy) or a refusal: false without a system call, since every
    // imminent block asks again while the answer is awaited.
    if (mode == RealtimePolicyMode::system && thread_request &&
        thread_request->answer.load(std::memory_order_acquire) != KitAnswer::granted) {
        return false;
    }
    const std::uint32_t tid = current_thread_id();
    if (tid == 0) return false;
    if (mode == RealtimePolicyMode::simulate) {
        armed = ArmedThreadPolicy{tid, 0, 0, true};
        thread_realtime = true;
        return true;
    }
    if (thread_request) {
        // What RealtimeKit granted this thread was kept: armed again without a question.
        armed = ArmedThreadPolicy{tid, SCHED_OTHER, 0, false, true};
        thread_realtime = true;
        return true;
    }
    const int previous = ::sched_getscheduler(0);
    sched_param previous_param{};
    if (previous < 0 || ::sched_getparam(0, &previous_param) != 0) return false;
    sched_param param{};
    param.sched_priority = fifo_priority_in_range();
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
        // Refused (no CAP_SYS_NICE, no rtprio limit): a desktop grants it through
        // RealtimeKit, asked once per thread and never waited for here.
        ask_realtimekit_in_background(tid, param.sched_priority);
        return false;
    }
    armed = ArmedThreadPolicy{tid, previous & ~SCHED_RESET_ON_FORK, previous_param.sched_priority, false, false};
    thread_realtime = true;
    return true;
}

void prepare_realtime_thread() noexcept {
    if (realtime_policy_mode() != RealtimePolicyMode::system || thread_request) return;
    const std::uint32_t tid = current_thread_id();
    const int previous = ::sched_getscheduler(0);
    sched_param previous_param{};
    if (tid == 0 || previous < 0 || ::sched_getparam(0, &previous_param) != 0) return;
    if ((previous & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (previous & ~SCHED_RESET_ON_FORK) == SCHED_RR) return;
    sched_param param{};
    param.sched_priority = fifo_priority_in_range();
    // A try of the policy tells whether the kernel grants it; the thread keeps its own.
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
        restore_thread(0, previous & ~SCHED_RESET_ON_FORK, previous_param.sched_priority);
        return;
    }
    ask_realtimekit_in_background(tid, param.sched_priority);
}

bool realtime_answer_pending() noexcept {
    return thread_request && thread_request->answer.load(std::memory_order_acquire) == KitAnswer::pending;
}

bool current_thread_realtime() noexcept { return thread_realtime; }

void set_realtime_refusal_log(void (*log)(std::string_view line)) noexcept {
    refusal_log.store(log, std::memory_order_release);
}

bool grant_worker_realtime_policy(std::int32_t process) noexcept {
    if (realtime_policy_mode() != RealtimePolicyMode::system || process <= 0) return false;
    std::string reason;
    if (!request_realtime_from_realtimekit(process, static_cast<std::uint32_t>(process), fifo_priority, &reason)) {
        report_refusal(reason);
        return false;
    }
    const int granted = ::sched_getscheduler(static_cast<pid_t>(process)) & ~SCHED_RESET_ON_FORK;
    return granted == SCHED_FIFO || granted == SCHED_RR;
}

void restore_standard_policy(ArmedThreadPolicy& armed) noexcept {
    if (armed.thread == 0) return;
    if (armed.kept) {
        armed = ArmedThreadPolicy{};  // the thread keeps what RealtimeKit granted
        return;
    }
    if (armed.thread == current_thread_id()) thread_realtime = false;
    if (!armed.simulated) {
        restore_thread(static_cast<pid_t>(armed.thread), armed.previous_policy, armed.previous_priority);
    }
    armed = ArmedThreadPolicy{};
}

}  // namespace orvex::platform
