#pragma once
// The interface of an effect runtime (an appliance session, a worker pool, the native
// ARM and model runtimes) and the records it exchanges. The runtimes implement it; the
// engine's gateways drive it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/asset_catalog.hpp"
#include "gateway/effect_errors.hpp"
#include "gateway/sample_buffer.hpp"
#include "pedalboard/control_mapping.hpp"

namespace orvex::appliance {

enum class EffectAbi : std::uint32_t { automatic = 0, legacy = 1, direct_v2 = 2, faust = 3 };

struct KnobValue {
    std::uint8_t index = 0;
    float value = 0.0f;
};

struct SwitchValue {
    std::uint8_t index = 0;
    std::uint8_t state = 0;
};

struct LiveEffectOptions {
    std::string effect_path;
    EffectAbi abi = EffectAbi::automatic;
    std::uint16_t block_frames = 64;
    std::uint8_t channels = 1;
    std::vector<KnobValue> knobs;
    std::vector<SwitchValue> switches;
    std::uint8_t stomp = 1;
    bool bypass = false;
    std::vector<ResolvedAsset> assets;
    bool native_nam_required = false;
    ControlMapping control_mapping{};
    std::uint16_t active_knobs = 0x3FF;
    std::string effect_sha256;
    std::uint64_t effect_size = 0;
};

struct LiveEffectInfo {
    std::uint64_t session_id = 0;
    std::uint64_t instance_id = 0;
    std::string effect_sha256;
    EffectAbi detected_abi = EffectAbi::automatic;
    std::uint32_t sample_rate = 0;
    std::uint16_t max_block_frames = 0;
    std::uint16_t pipeline_latency_samples = 0;
    std::uint16_t max_in_flight = 0;
    std::uint16_t max_events_per_block = 0;
    std::uint8_t channels = 0;
    std::uint64_t state_revision = 0;
    ControlMapping control_mapping{};
    std::uint16_t active_knobs = 0;
};

struct LiveProcessRequest {
    std::uint64_t instance_id = 0;
    std::span<const float> samples;
    std::uint64_t sample_position = 0;
    std::uint64_t sequence = 0;
    std::chrono::steady_clock::time_point deadline{};
};

struct LiveProcessResult {
    service::SampleBuffer samples;
    std::uint64_t sample_position = 0;
    std::uint64_t runtime_stamp = 0;
    std::int64_t round_trip_ns = 0;
    bool bypassed = false;
};

}  // namespace orvex::appliance

namespace orvex::service {

// An effect runtime. Each operation blocks until the runtime answers, its timeout or
// deadline passes, or the runtime fails; every failure is an exception (the typed
// refusals RawEffectUnsupported and NativeModelUnsupported of effect_errors.hpp mean the
// effect cannot run on this route, not that the runtime failed). Callers never call one
// runtime object from two threads at once.
class SharedRuntimeBackend {
public:
    using Timeout = std::chrono::milliseconds;
    using Deadline = std::chrono::steady_clock::time_point;

    SharedRuntimeBackend() = default;
    SharedRuntimeBackend(const SharedRuntimeBackend&) = delete;
    SharedRuntimeBackend& operator=(const SharedRuntimeBackend&) = delete;
    virtual ~SharedRuntimeBackend() = default;

    virtual std::uint16_t maximum_instances() const;
    virtual appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout timeout) = 0;
    virtual appliance::LiveEffectInfo create_prepared_instance(const appliance::LiveEffectOptions& options,
                                                               Timeout timeout, const std::function<bool()>& cancel);
    virtual void destroy_instance(std::uint64_t instance_id, Timeout timeout) = 0;
    virtual appliance::LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                                       std::uint64_t sample_position, std::uint64_t sequence,
                                                       Deadline deadline) = 0;
    virtual std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests);
    virtual std::uint64_t set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                                       std::span<const appliance::SwitchValue> switches,
                                       std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                                       std::optional<std::uint64_t> effective_sample_position, Timeout timeout) = 0;
    virtual std::uint64_t ping(Timeout timeout) = 0;
};

}  // namespace orvex::service
