#pragma once
// What the engine needs of the effect runtimes' gateways. The recovering shared gateway
// and its private Q128 stage gateway are implemented by the runtimes; the engine only
// recognises them (by a dynamic cast) and asks the recovering gateway for private lanes.

#include <cstdint>
#include <memory>

#include "gateway/effect_gateway.hpp"
#include "gateway/fair_operation_scheduler.hpp"

namespace orvex::service {

struct GatewayRecoveryLimits {
    std::uint16_t maximum_workers = 0;           // 1 to 128
    std::uint8_t maximum_effect_failures = 0;    // not 0
    std::uint8_t maximum_recovery_attempts = 0;  // not 0
    std::uint64_t idle_timeout_ms = 0;           // 100 to 600000
    bool native_owner = false;                   // the native route's runtime: private Q128 lanes allowed
    // How long one instance may take to start; 5000 ms unless the installed runtime sets
    // another (hosts that emulate the worker start slower).
    std::uint32_t create_timeout_ms = 5000;      // 1000 to 300000
};

// Counters of a recovering gateway's runtime life; the field names are the keys the
// service prints in its summary.
struct GatewayRecoveryStats {
    std::uint64_t isolated_instance_failures = 0;
    std::uint64_t shared_runtime_failures = 0;
    std::uint64_t recovery_attempts = 0;
    std::uint64_t recovery_successes = 0;
    std::uint64_t recovery_failures = 0;
    std::uint64_t reconstructed_instances = 0;
    std::uint64_t circuit_rejections = 0;
    std::uint64_t cold_start_attempts = 0;
    std::uint64_t cold_start_successes = 0;
    std::uint64_t cold_start_failures = 0;
    std::uint64_t idle_stop_arms = 0;
    std::uint64_t idle_stop_cancellations = 0;
    std::uint64_t idle_stop_completions = 0;
    std::uint64_t runtime_generation = 0;
    std::uint64_t active_instances = 0;
    bool runtime_available = false;
    bool runtime_idle = true;
    bool idle_stop_armed = false;
};

// The effect gateway of a graph's private Q128 lanes: one private runtime per stage.
class PrivateQ128StageGateway : public EffectGatewayBackend, public IndependentGraphStages {};

// The engine's shared effect gateway over one recovering effect runtime.
class RecoveringSharedGateway : public EffectGatewayBackend {
public:
    explicit RecoveringSharedGateway(GatewayRecoveryLimits limits) : limits_(limits) {}

    const GatewayRecoveryLimits& limits() const noexcept { return limits_; }

    // True unless the gateway is certainly idle (no runtime, no pending work, no
    // instance). Never waits for a lock.
    virtual bool lifecycle_runtime_active() const = 0;

    // A snapshot of the runtime life counters. A gateway without a runtime life of its
    // own reports an idle, never started runtime.
    virtual GatewayRecoveryStats recovery_stats() const { return {}; }
    // The counters of the gateway's own fair scheduler; zero when it has none.
    virtual FairSchedulerStats scheduler_stats() const { return {}; }

    // A new private Q128 stage gateway of `node_count` lanes of `channels` workers on
    // the owner's runtime. Throws std::invalid_argument "Private Q128 lanes require the
    // direct native owner" for an empty or non-native owner, channels other than 1 or 2,
    // or a node count outside 1 to 64, and GraphCapacityError (configured_limit) when
    // the owner's worker limit is below node_count x channels. Creates nothing on refusal.
    static std::shared_ptr<PrivateQ128StageGateway> make_private_q128_backend(
        std::shared_ptr<RecoveringSharedGateway> owner, std::uint64_t node_count, std::uint8_t channels);

protected:
    // Makes the lanes once the request has been admitted; `self` is the owner.
    virtual std::shared_ptr<PrivateQ128StageGateway> create_private_q128_lanes(
        std::shared_ptr<RecoveringSharedGateway> self, std::uint64_t node_count, std::uint8_t channels) = 0;

private:
    GatewayRecoveryLimits limits_;
};

}  // namespace orvex::service
