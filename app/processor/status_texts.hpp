#pragma once
// The editor's read-outs of an audio processor: the notices for an oversized host
// block and a pending mode, the engine status of one channel, the diagnostics line and
// the graph runtime's telemetry. Plain functions of the processor's state; the editor
// polls them from its timer.

#include <cstdint>
#include <string>

#include "app/processor/audio_profile.hpp"

namespace orvex::plugin {

class GraphRuntime;

enum class HostKind : std::uint8_t { standalone, plugin };

// The text for a host block of `frames` over the prepared `limit`.
std::string oversized_block_status(ProcessingMode applied, std::uint32_t frames, std::uint32_t limit);
// Empty while no mode is pending.
std::string pending_mode_notice(ProcessingMode selected, ProcessingMode applied);

struct HostBlockState {
    bool oversized = false;
    bool fixed_mode = false;
    HostKind host = HostKind::plugin;
    ProcessingMode selected = ProcessingMode::Fixed;
    ProcessingMode applied = ProcessingMode::Fixed;
    std::uint32_t frames = 0;  // the last callback's
    std::uint32_t limit = 0;   // the prepared mode's host block limit
};
// The editor notice for an oversized host block, or empty.
std::string host_block_notice(const HostBlockState& state);

struct MonoEngineState {
    ProcessingMode selected = ProcessingMode::Fixed;
    ProcessingMode applied = ProcessingMode::Fixed;
    std::uint32_t latency = 0;
    bool oversized = false;
    std::uint32_t frames = 0;
    std::uint32_t limit = 0;
    std::int32_t announced_block_size = 0;
    bool engine_worker_started = false;
    std::string engine_detail;
    std::string discovery_status;  // the engine service discovery's status text
};
std::string mono_engine_status(const MonoEngineState& state);

std::string processing_diagnostics(std::uint32_t latency, std::uint64_t underruns, std::uint64_t stale,
                                   std::uint64_t overruns);

// The graph runtime's counters and flags as the editor's readiness texts read them.
struct GraphTelemetry {
    std::uint64_t mean_service_work_ns = 0;
    std::uint64_t measured_blocks = 0;
    std::uint16_t last_advertised_worker_limit = 0;
    std::uint8_t graph_channels = 0;
    std::uint8_t capacity_state = 0;  // 0 not blocked, 1 configured limit, 2 shared budget
    bool automatic_retries_stopped = false;
    std::uint64_t skipped_blocks = 0;
    bool awaiting_audio = false;
    bool native_model_unsupported = false;
    bool impulse_response_unavailable = false;
    std::uint64_t workgroup_joins = 0;
    bool raw_effect_unsupported = false;
    bool private_route_active = false;
    bool pedalboard_ready = false;
};
// All zero without a runtime. `requested_revision` is the root processor's requested
// state revision.
GraphTelemetry graph_telemetry(const GraphRuntime* runtime, std::uint64_t requested_revision) noexcept;

}  // namespace orvex::plugin
