#pragma once
// The effect gateway of a private Q128 graph: every pedal gets a lane, a private runtime
// of its own made by the owner's runtime factory, holding one mono worker per channel (two
// workers pair into a stereo stage), so the graph's stages can run in parallel on burst
// threads. Resolvers, create options, profile checks, limits and effect circuits are the
// owning recovering gateway's; there is no scheduler, no recovery and no idle stop here.
//
// Worker ids: the n-th created worker (n from 0) has id n + 1 and lives in lane
// n / channels, slot n % channels. Ids are never reused.
//
// No lock of its own: creates come one after another from graph preparation, and during a
// burst each lane is driven by one stage at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/runtime_gateways.hpp"
#include "gateway/shared_runtime_backend.hpp"

namespace orvex::service {

class RecoveringRuntimeGateway;

class PrivateQ128RuntimeStages final : public PrivateQ128StageGateway {
public:
    // `lanes` 1 to 64 and `channels` 1 or 2, as make_private_q128_backend admitted them.
    PrivateQ128RuntimeStages(std::shared_ptr<RecoveringRuntimeGateway> owner, std::uint64_t lanes,
                             std::uint8_t channels);
    ~PrivateQ128RuntimeStages() override;

    std::uint64_t resolve_effect(const std::string& effect_sha256) override;
    void resolve_assets(const std::vector<appliance::AssetReference>& assets) override;
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& request) override;
    GatewayInstanceInfo create_prepared_instance(const GatewayCreateRequest& request,
                                                 const CancelTest& cancel) override;
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override;
    std::array<GatewayProcessResult, 2> process_pair(const std::array<GatewayProcessRequest, 2>& requests) override;
    GatewayControlResult set_controls(const GatewayControlRequest& request) override;
    void destroy_instance(std::uint64_t instance_id) override;

    bool allows_q128_burst(std::span<const std::uint64_t> instance_ids, std::uint8_t channels) const override;

private:
    struct Slot {
        std::uint64_t runtime_instance = 0;  // 0: empty
        std::string circuit_key;
    };
    struct Lane {
        std::unique_ptr<SharedRuntimeBackend> runtime;
        std::array<Slot, 2> slots;
    };
    struct Found {
        Lane* lane;
        const Slot* slot;
    };

    Found find(std::uint64_t id);
    void note_failure(const std::string& key);
    GatewayProcessResult render(const GatewayProcessRequest& request, appliance::LiveProcessResult&& result) const;

    std::shared_ptr<RecoveringRuntimeGateway> owner_;
    std::uint8_t channels_;
    std::uint64_t capacity_;
    std::uint64_t created_ = 0;
    std::vector<Lane> lanes_;
};

}  // namespace orvex::service
