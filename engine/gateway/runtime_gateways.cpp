#include "runtime_gateways.hpp"

#include <stdexcept>

#include "pedalboard/budget.hpp"

namespace orvex::service {

std::shared_ptr<PrivateQ128StageGateway> RecoveringSharedGateway::make_private_q128_backend(
    std::shared_ptr<RecoveringSharedGateway> owner, std::uint64_t node_count, std::uint8_t channels) {
    if (!owner || !owner->limits_.native_owner || (channels != 1 && channels != 2) || node_count < 1 ||
        node_count > 64) {
        throw std::invalid_argument("Private Q128 lanes require the direct native owner");
    }
    const std::uint64_t workers = node_count * channels;
    if (workers > owner->limits_.maximum_workers) {
        throw GraphCapacityError(GraphCapacityReason::configured_limit, static_cast<std::uint32_t>(workers),
                                 owner->limits_.maximum_workers);
    }
    RecoveringSharedGateway& self = *owner;
    return self.create_private_q128_lanes(std::move(owner), node_count, channels);
}

}  // namespace orvex::service
