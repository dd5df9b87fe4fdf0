#pragma once
// What the engine needs of the effect runtimes' gateways. The recovering shared gateway
// and its private Q128 stage gateway are implemented by the runtimes; the engine only
// recognises them (by a dynamic cast) and asks the recovering gateway for private lanes.

#include <cstdint>
#include <memory>

#include "gateway/effect_gateway.hpp"

namespace orvex::service {

struct GatewayRecoveryLimits {
    std::uint16_t maximum_workers = 0;           // 1 to 128
    std::uint8_t maximum_effect_failures = 0;    // not 0
    std::uint8_t maximum_recovery_attempts = 0;  // not 0
    std::uint64_t idle_timeout_ms = 0;           // 100 to 600000
    bool native_owner = false;                   // the native route's runtime: private Q128 lanes allowed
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
