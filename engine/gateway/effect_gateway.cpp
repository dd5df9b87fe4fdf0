#include "effect_gateway.hpp"

#include <stdexcept>

namespace orvex::service {

void EffectGatewayBackend::process_turn(std::uint64_t, const TurnOperation& operation) {
    if (!operation) throw std::bad_function_call();
    operation();
}

void EffectGatewayBackend::process_audio_turn(std::uint64_t instance_id, std::uint16_t, std::uint64_t,
                                              const TurnOperation& operation) {
    process_turn(instance_id, operation);
}

bool EffectGatewayBackend::schedules_graph_turns() const { return false; }

void EffectGatewayBackend::resolve_assets(const std::vector<appliance::AssetReference>& assets) {
    if (!assets.empty()) throw std::runtime_error("This engine does not support file assets");
}

GatewayInstanceInfo EffectGatewayBackend::create_prepared_instance(const GatewayCreateRequest& request,
                                                                   const CancelTest&) {
    return create_instance(request);
}

std::array<GatewayProcessResult, 2> EffectGatewayBackend::process_pair(
    const std::array<GatewayProcessRequest, 2>& requests) {
    GatewayProcessResult first = process_block(requests[0]);
    GatewayProcessResult second = process_block(requests[1]);
    return {std::move(first), std::move(second)};
}

}  // namespace orvex::service
