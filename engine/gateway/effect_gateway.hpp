#pragma once
// The effect gateway: the one interface through which the engine creates effect
// instances, runs their audio blocks, changes their controls and destroys them, and
// its extension for whole pedalboard graphs.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pedalboard/asset_reference.hpp"
#include "pedalboard/control_mapping.hpp"
#include "gateway/sample_buffer.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::service {

struct GatewayKnobValue {
    std::uint8_t index = 0;
    float value = 0.0f;
};

struct GatewaySwitchValue {
    std::uint8_t index = 0;
    std::uint8_t value = 0;
};

struct GatewayCreateRequest {
    std::string effect_sha256;
    std::string abi = "auto";
    std::uint32_t sample_rate = 44100;
    std::uint16_t block_frames = 64;
    std::uint8_t channels = 1;
    std::vector<GatewayKnobValue> knobs;
    std::vector<GatewaySwitchValue> switches;
    std::uint8_t stomp = 0;
    bool bypass = false;
    std::vector<appliance::AssetReference> assets;
    bool native_nam_required = false;
    appliance::ControlMapping control_mapping{};
    std::uint16_t active_knobs = 1023;
};

struct GatewayInstanceInfo {
    std::uint64_t instance_id = 0;
    std::string effect_sha256;
    std::string detected_abi;
    std::uint32_t sample_rate = 0;
    std::uint16_t block_frames = 0;
    std::uint16_t pipeline_latency_samples = 0;
    std::uint16_t maximum_in_flight_blocks = 0;
    std::uint8_t channels = 0;
};

// One audio block; the caller keeps `samples` alive during the call.
struct GatewayProcessRequest {
    std::uint64_t instance_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_position = 0;
    std::uint64_t deadline = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    std::span<const float> samples;
};

struct GatewayProcessResult {
    std::uint64_t sequence = 0;
    std::uint64_t sample_position = 0;
    std::uint64_t completed_at = 0;
    std::uint32_t processing_ns = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    bool bypassed = false;
    SampleBuffer samples;
};

struct GatewayControlRequest {
    std::uint64_t instance_id = 0;
    std::uint64_t client_revision = 0;
    std::uint64_t effective_sample_position = 0;
    std::vector<GatewayKnobValue> knobs;
    std::vector<GatewaySwitchValue> switches;
    std::uint8_t stomp = 0;
};

struct GatewayControlResult {
    std::uint64_t instance_id = 0;
    std::uint64_t client_revision = 0;
    std::uint64_t effective_sample_position = 0;
    std::uint64_t engine_state_revision = 0;
};

struct GraphNodeControl {
    std::string node_id;
    std::array<float, 10> knobs{};
    std::array<std::uint8_t, 5> switches{};
    std::uint8_t stomp = 0;
    bool bypass = false;
    std::uint16_t active_knobs = 0;
};

struct GraphControlRequest {
    std::uint64_t instance_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t client_revision = 0;
    std::uint64_t effective_sample_position = 0;
    std::vector<GraphNodeControl> nodes;
};

struct GraphControlResult {
    std::uint64_t instance_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t client_revision = 0;
    std::uint64_t effective_sample_position = 0;
};

enum class GraphProcessStatus : std::uint8_t { processed = 0, passthrough = 1, faulted = 2 };

struct GraphProcessResult {
    std::uint64_t generation = 0;
    GraphProcessStatus status = GraphProcessStatus::processed;
    std::uint64_t sequence = 0;
    std::uint64_t sample_position = 0;
    std::uint64_t completed_at = 0;
    std::uint32_t processing_ns = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    bool bypassed = false;
    SampleBuffer samples;
};

struct GraphInstanceInfo {
    std::uint64_t instance_id = 0;
    std::uint64_t generation = 0;
    std::uint16_t block_frames = 0;
    std::uint8_t channels = 0;
};

struct GraphLimits {
    std::uint16_t maximum_nodes = 0;
    std::uint16_t maximum_workers = 0;
    bool native_nam = false;
    std::uint16_t per_appliance_workers = 0;
    bool machine_scaled = false;
    std::uint64_t capacity_generation = 0;
    std::uint32_t graph_gateway_version = 0;
};

using CancelTest = std::function<bool()>;
using TurnOperation = std::function<void()>;

class EffectGatewayBackend {
public:
    EffectGatewayBackend() = default;
    EffectGatewayBackend(const EffectGatewayBackend&) = delete;
    EffectGatewayBackend& operator=(const EffectGatewayBackend&) = delete;
    virtual ~EffectGatewayBackend() = default;

    // Runs `operation` on this backend's turn for `instance_id` and returns once it has
    // run; its exception passes to the caller. By default it runs at once.
    virtual void process_turn(std::uint64_t instance_id, const TurnOperation& operation);
    // The same for one full audio block; `frames` and `deadline` are scheduling hints.
    virtual void process_audio_turn(std::uint64_t instance_id, std::uint16_t frames, std::uint64_t deadline,
                                    const TurnOperation& operation);
    // True when graph work runs on this backend's own turns.
    virtual bool schedules_graph_turns() const;
    // Size in bytes of the effect's code; 0 when it is empty or missing.
    virtual std::uint64_t resolve_effect(const std::string& effect_sha256) = 0;
    // Returns when every asset can be had; throws otherwise.
    virtual void resolve_assets(const std::vector<appliance::AssetReference>& assets);
    virtual GatewayInstanceInfo create_instance(const GatewayCreateRequest& request) = 0;
    virtual GatewayInstanceInfo create_prepared_instance(const GatewayCreateRequest& request,
                                                         const CancelTest& cancel);
    virtual GatewayProcessResult process_block(const GatewayProcessRequest& request) = 0;
    virtual std::array<GatewayProcessResult, 2> process_pair(const std::array<GatewayProcessRequest, 2>& requests);
    virtual GatewayControlResult set_controls(const GatewayControlRequest& request) = 0;
    virtual void destroy_instance(std::uint64_t instance_id) = 0;
};

class GraphGatewayBackend : public EffectGatewayBackend {
public:
    virtual GraphLimits graph_limits() const = 0;
    virtual GraphInstanceInfo create_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                           const CancelTest& cancel) = 0;
    virtual GraphProcessResult process_graph(std::uint64_t generation, const GatewayProcessRequest& request) = 0;
    virtual GraphControlResult set_graph_controls(const GraphControlRequest& request) = 0;
};

// Backends whose instances may run as independent stages of 128-frame bursts.
class IndependentGraphStages {
public:
    virtual ~IndependentGraphStages() = default;
    virtual bool allows_q128_burst(std::span<const std::uint64_t> instance_ids, std::uint8_t channels) const = 0;
};

}  // namespace orvex::service
