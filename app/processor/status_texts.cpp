// The editor's read-outs of an audio processor.

#include "app/processor/status_texts.hpp"

#include "app/processor/graph_runtime.hpp"

namespace orvex::plugin {
namespace {

// Counts narrower than 64 bits widen here unchanged, but a negative signed value would wrap to a
// huge number, so signed values go straight to `std::to_string`.
std::string n(std::uint64_t value) { return std::to_string(value); }

}  // namespace

// Only words the notice and never compares `frames` with `limit`; both callers in this file test
// their `oversized` flag first.
std::string oversized_block_status(ProcessingMode applied, std::uint32_t frames, std::uint32_t limit) {
    if (applied == ProcessingMode::Live || applied == ProcessingMode::Mixing)
        return std::string(applied == ProcessingMode::Live ? "Live host block " : "Mixing host block ") + n(frames) +
               " exceeds prepared mode limit of " + n(limit) + " frames; delayed dry";
    // Chosen by the limit alone: exactly 1024 gets this wording, while any other limit outside
    // Live and Mixing, such as 557, falls through to the text below.
    if (limit == 1024)
        return "This audio route expects " + n(limit) + " frames. The host supplied " + n(frames) +
               ". You\u2019re hearing unprocessed audio with the usual plug-in delay.";
    return "Effects are inactive. The audio callback contained " + n(frames) + " frames. The limit at this sample rate is " +
           n(limit) + " frames. You're hearing unprocessed audio with the usual plug-in delay.";
}

std::string pending_mode_notice(ProcessingMode selected, ProcessingMode applied) {
    if (selected == applied) return {};
    return std::string(selected == ProcessingMode::Mixing ? "Mixing" : "Live") +
           " mode is selected and takes over when playback stops.";
}

std::string host_block_notice(const HostBlockState& s) {
    if (!s.oversized) return {};
    // This branch returns before `selected` is looked at, so a pending mode is not mentioned here.
    // The host kind decides only the advice appended at the end.
    if (s.fixed_mode) {
        return oversized_block_status(s.applied, s.frames, s.limit) +
               (s.host == HostKind::standalone
                    ? " In Device settings, choose a buffer at or below the limit if your device supports it."
                    : " If your DAW offers buffer settings, choose a buffer at or below the limit. You can also play "
                      "through the effects in the standalone app.");
    }
    // The limit that was exceeded belongs to the applied mode, so the wording follows `applied`
    // even while another mode is selected.
    const bool mixing = s.applied == ProcessingMode::Mixing;
    std::string base = "Host block " + n(s.frames) + " exceeds the ";
    base += mixing ? "Mixing limit of " + n(s.limit) + " frames the host announced"
                   : "Live limit of " + n(s.limit) + " frames at this sample rate";
    base += ", so audio is latency-matched dry.";
    // A pending change replaces the buffer advice, because the applied mode gives way once
    // playback stops. With Live applied, Mixing selected and 512 frames over a limit of 256, the
    // text is the pending notice, then "Until then: Host block 512 exceeds the Live limit of 256
    // frames...".
    if (s.selected != s.applied) return pending_mode_notice(s.selected, s.applied) + " Until then: " + base;
    if (mixing) return base + " Stop and restart playback.";
    return base + " Use a host buffer of " + n(s.limit) + " frames or fewer, or Mixing mode.";
}

// The first condition that holds wins: a pending mode hides an oversized block, which in turn
// hides the engine's own detail.
std::string mono_engine_status(const MonoEngineState& s) {
    if (s.selected != s.applied)
        return "Mode pending: stop playback; awaiting safe reprepare (active latency " + n(s.latency) + " samples)";
    if (s.oversized) return oversized_block_status(s.applied, s.frames, s.limit);
    // Both conditions are needed: a started worker without detail text still shows the discovery
    // status.
    if (s.engine_worker_started && !s.engine_detail.empty())
        return s.engine_detail + " [host " + n(s.frames) + ", ceiling " + std::to_string(s.announced_block_size) + "]";
    return s.discovery_status;
}

// The three counters share one type, so the compiler won't notice swapped arguments; the order is
// underruns, stale, overruns.
std::string processing_diagnostics(std::uint32_t latency, std::uint64_t underruns, std::uint64_t stale,
                                   std::uint64_t overruns) {
    return "Latency " + n(latency) + " \u2022 underruns " + n(underruns) + " \u2022 stale " + n(stale) +
           " \u2022 overruns " + n(overruns);
}

GraphTelemetry graph_telemetry(const GraphRuntime* runtime, std::uint64_t requested_revision) noexcept {
    GraphTelemetry t;
    if (runtime == nullptr) return t;
    const std::uint64_t quanta = runtime->graph_quanta();
    // The count is read once, so the zero test and the divisor are the same value. Integer
    // division drops the fraction: 1000 ns over 3 quanta gives 333.
    t.mean_service_work_ns = quanta == 0 ? 0 : runtime->graph_work_ns() / quanta;
    t.measured_blocks = quanta;
    t.last_advertised_worker_limit = runtime->maximum_workers();
    t.graph_channels = runtime->channels();
    t.capacity_state = runtime->capacity_error();
    t.automatic_retries_stopped = runtime->board_failed();
    t.skipped_blocks = runtime->skipped_blocks();
    t.awaiting_audio = runtime->awaiting_audio();
    t.native_model_unsupported = runtime->native_model_unsupported();
    t.impulse_response_unavailable = runtime->impulse_response_unavailable();
    t.workgroup_joins = runtime->workgroup_joins();
    t.raw_effect_unsupported = runtime->raw_effect_unsupported();
    // The runtime's only private route is the mailbox route.
    t.private_route_active = runtime->has_private_route() && runtime->private_route_active();
    // An active route is not enough. It must carry exactly the requested revision, and the
    // generation served must be the stream's current one. With revision 8 requested and 7 on the
    // route, `private_route_active` stays true while this is false.
    t.pedalboard_ready = t.private_route_active && runtime->private_route_revision() == requested_revision &&
                         runtime->served_generation() == runtime->stream_generation();
    return t;
}

}  // namespace orvex::plugin
