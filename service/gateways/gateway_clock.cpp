/*
 * Adapts std::chrono::steady_clock and a condition variable's timed wait to the gateway clock
 * interface, through one shared, stateless instance.
 */
#include "gateways/gateway_clock.hpp"

namespace orvex::service {
namespace {

class SteadyGatewayClock final : public GatewayClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) const override {
        changed.wait_until(lock, deadline);
    }
};

}  // namespace

std::shared_ptr<GatewayClock> steady_gateway_clock() {
    // Made on the first call; C++ makes this initialization thread-safe.
    static const std::shared_ptr<GatewayClock> clock = std::make_shared<SteadyGatewayClock>();
    return clock;
}

}  // namespace orvex::service
