#pragma once
// The clock of a recovering gateway's idle stops and create cohorts. The service uses the
// steady clock; tests use a manual clock that they advance themselves, so idle stops fire
// exactly when a test says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvex::service {

class GatewayClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~GatewayClock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `changed` (whose mutex `lock` holds) until it is notified or, on this
    // clock, `deadline` passes. May return early; callers test their condition again.
    virtual void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) const = 0;
};

// The steady clock.
std::shared_ptr<GatewayClock> steady_gateway_clock();

// A clock that stands still until advanced. Its waits return only when notified: whoever
// advances it wakes the waiters of the gateway that uses it (RecoveringRuntimeGateway::
// clock_advanced).
class ManualGatewayClock final : public GatewayClock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) const override {
        if (now() < deadline) changed.wait(lock);
    }
    void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

private:
    std::atomic<std::int64_t> ns_{1'000'000'000};
};

}  // namespace orvex::service
