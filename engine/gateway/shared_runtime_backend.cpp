#include "shared_runtime_backend.hpp"

namespace orvex::service {

std::uint16_t SharedRuntimeBackend::maximum_instances() const { return 16; }

appliance::LiveEffectInfo SharedRuntimeBackend::create_prepared_instance(const appliance::LiveEffectOptions& options,
                                                                         Timeout timeout,
                                                                         const std::function<bool()>&) {
    return create_instance(options, timeout);
}

std::array<appliance::LiveProcessResult, 2> SharedRuntimeBackend::process_pair(
    const std::array<appliance::LiveProcessRequest, 2>& requests) {
    appliance::LiveProcessResult first = process_block(requests[0].instance_id, requests[0].samples,
                                                       requests[0].sample_position, requests[0].sequence,
                                                       requests[0].deadline);
    appliance::LiveProcessResult second = process_block(requests[1].instance_id, requests[1].samples,
                                                        requests[1].sample_position, requests[1].sequence,
                                                        requests[1].deadline);
    return {std::move(first), std::move(second)};
}

}  // namespace orvex::service
