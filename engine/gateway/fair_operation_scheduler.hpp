#pragma once
// Fair, deadline-aware execution of real-time operations of several clients, one at a
// time. Each admitted client has a small queue; the scheduler thread takes clients in
// round-robin order, one operation per turn, and puts itself under the audio thread
// policy while operations with an imminent audio deadline arrive.
//
// Every operation runs on the scheduler thread (an idle scheduler included), so blocks and
// control changes always run under the scheduler thread's quality of service and audio
// policy; a caller waits for its own operation on its own stack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "gateway/function_ref.hpp"

namespace orvex::service {

struct FairSchedulerLimits {
    std::uint16_t max_clients = 0;
    std::uint16_t max_queued_per_client = 0;
    std::uint16_t max_queued = 0;
};

struct FairSchedulerStats {
    std::uint16_t admitted_clients = 0;
    std::uint16_t peak_admitted_clients = 0;
    std::uint16_t queued_operations = 0;
    std::uint16_t peak_queued_operations = 0;
    std::uint64_t scheduled_operations = 0;
    std::uint64_t admission_rejections = 0;
    std::uint64_t invoke_rejections = 0;
    std::uint64_t expired_operations = 0;
    std::uint64_t canceled_operations = 0;
    std::uint64_t scheduler_failures = 0;
    std::uint64_t realtime_activations = 0;
    std::uint64_t realtime_rejections = 0;
    std::uint64_t long_queue_waits = 0;
    std::uint64_t max_queue_ns = 0;
};

class FairOperationScheduler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Policy the scheduler thread arms for audio-urgent operations.
    static constexpr std::uint64_t audio_period_ns = 2902494;
    static constexpr std::uint64_t audio_computation_ns = 450000;
    static constexpr std::uint64_t audio_constraint_ns = 2300000;
    static constexpr std::uint64_t audio_urgency_ns = 10000000;
    static constexpr std::uint64_t policy_linger_ns = 4000000;
    static constexpr int maximum_nesting = 8;

    explicit FairOperationScheduler(FairSchedulerLimits limits);
    ~FairOperationScheduler();
    FairOperationScheduler(const FairOperationScheduler&) = delete;
    FairOperationScheduler& operator=(const FairOperationScheduler&) = delete;

    void admit(std::uint64_t client);
    void release(std::uint64_t client) noexcept;

    // Runs `operation` in its turn (inline when called from an operation of this
    // scheduler, else on the scheduler thread) and returns once it has run, rethrowing its exception. `deadline` is the
    // latest start; `audio_deadline` is the block's deadline, or the clock's epoch
    // (TimePoint{}) for work that is not audio. Allocates nothing.
    void invoke(std::uint64_t client, TimePoint deadline, FunctionRef<void()> operation,
                TimePoint audio_deadline = TimePoint{});

    FairSchedulerStats stats() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvex::service
