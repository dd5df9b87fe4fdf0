// Processing modes and the editor's read-outs: status lines, notices, diagnostics,
// telemetry and the retry of a failed board.

#include "app/plugin/processor.hpp"
#include "app/processor/status_texts.hpp"
#include "client/discovery.hpp"

namespace orvex::plugin {
namespace {

juce::String text(const std::string& s) { return juce::String::fromUTF8(s.c_str()); }

}  // namespace

void Processor::select_processing_mode(ProcessingMode mode) {
    const ProcessingModes::Effect effect = modes.select(mode);
    if (effect.start_timer) start_mode_timer();
    if (effect.announce_state) announce_state_change();
}

void Processor::hold_back_live_mode() {
    const ProcessingModes::Effect effect = modes.hold_back_live();
    if (effect.start_timer) start_mode_timer();
    if (effect.announce_state) announce_state_change();
}

bool Processor::apply_pending_processing_mode() {
    std::lock_guard lock(state_mutex);
    ProcessingModes::Preparation preparation;
    preparation.prepared = prepared;
    preparation.prepared_offline = prepared_offline;
    preparation.prepare = [this] { prepareToPlay(prepared_sample_rate, prepared_block_size); };
    preparation.set_engine_detail = [this](std::string detail) { set_engine_detail(std::move(detail)); };
    return modes.apply_pending(activity, preparation);
}

void Processor::timerCallback() {
    if (apply_pending_processing_mode()) stopTimer();
}

void Processor::set_host_quiet_interval(std::int64_t milliseconds) {
    std::lock_guard lock(state_mutex);
    modes.set_host_quiet_interval(milliseconds);
}

juce::String Processor::oversized_block_status() const {
    return text(plugin::oversized_block_status(modes.applied(), static_cast<std::uint32_t>(last_callback_frames.load()),
                                               static_cast<std::uint32_t>(host_block_limit)));
}

juce::String Processor::pending_mode_notice() const { return text(plugin::pending_mode_notice(modes.selected(), modes.applied())); }

juce::String Processor::host_block_notice() const {
    HostBlockState s;
    s.oversized = oversized_block.load();
    s.fixed_mode = modes.fixed_mode();
    s.host = standalone() ? HostKind::standalone : HostKind::plugin;
    s.selected = modes.selected();
    s.applied = modes.applied();
    s.frames = static_cast<std::uint32_t>(last_callback_frames.load());
    s.limit = static_cast<std::uint32_t>(host_block_limit);
    return text(plugin::host_block_notice(s));
}

juce::String Processor::mono_engine_status() const {
    MonoEngineState s;
    s.selected = modes.selected();
    s.applied = modes.applied();
    s.latency = latency_samples.load();
    s.oversized = oversized_block.load();
    s.frames = static_cast<std::uint32_t>(last_callback_frames.load());
    s.limit = static_cast<std::uint32_t>(host_block_limit);
    s.announced_block_size = announced_block_size.load();
    s.engine_worker_started = engine_worker_started.load();
    {
        std::lock_guard lock(engine_detail_mutex);
        s.engine_detail = engine_detail;
    }
    s.discovery_status = engine_discovery ? engine_discovery->status_text() : std::string();
    return text(plugin::mono_engine_status(s));
}

juce::String Processor::engine_status() const {
    std::lock_guard lock(state_mutex);
    juce::String line;
    if (root().renders_pedalboard.load() && graph_runtime) {
        line = oversized_block.load() ? oversized_block_status() : text(graph_runtime->status());
    } else if (!child || modes.pending()) {
        line = mono_engine_status();
    } else {
        const bool child_connected =
            root().renders_pedalboard.load()
                ? child->graph_connected.load()
                : child->engine_connected_flag.load() && (!child->dual_mono_active.load() || child->child_engine_connected.load());
        if (engine_connected_flag.load() && child_connected && !oversized_block.load())
            line = "Dual-mono engines connected [host " + juce::String(last_callback_frames.load()) + ", ceiling " +
                   juce::String(announced_block_size.load()) + "]";
        else
            line = "L: " + mono_engine_status() + " | R: " + child->mono_engine_status();
    }
    if (state_write_failure.isNotEmpty())
        line = "Project state not saved (" + state_write_failure + "); the host keeps the last saved state. " + line;
    return line;
}

juce::String Processor::processing_diagnostics() const {
    return text(plugin::processing_diagnostics(latency_samples.load(), published_metrics[0].load(),
                                               published_metrics[1].load(), published_metrics[2].load()));
}

GraphTelemetry Processor::graph_telemetry() const {
    std::lock_guard lock(state_mutex);
    return plugin::graph_telemetry(graph_runtime.get(), requested_state_revision());
}

engine::RealtimeStats Processor::editor_realtime_stats() const {
    std::lock_guard lock(state_mutex);
    return realtime_stats();
}

std::optional<PreparedAudioDetails> Processor::prepared_audio_details() const {
    std::lock_guard lock(state_mutex);
    if (!prepared_profile) return std::nullopt;
    PreparedAudioDetails d;
    d.profile = *prepared_profile;
    d.frames.announced = announced_block_size.load();
    d.frames.last = last_callback_frames.load();
    const bool active = graph_runtime && graph_runtime->has_private_route() && graph_runtime->private_route_active();
    d.frames.private_route = active ? 1024 : 0;
    d.frames.mailbox_route = graph_runtime && graph_runtime->has_private_route();
    return d;
}

bool Processor::request_graph_retry(std::optional<std::uint64_t> revision) {
    std::lock_guard lock(state_mutex);
    ++retry_asked.count;
    retry_asked.revision = revision;
    if (!graph_runtime || !prepared || graph_runtime->graph_live()) return false;
    const GraphSelection selection = pedalboard_selection();
    if (revision && *revision != selection.revision) return false;
    graph_runtime->request_retry(selection.revision);
    return true;
}

Processor::GraphRetryAsked Processor::graph_retry_asked() const {
    std::lock_guard lock(state_mutex);
    return retry_asked;
}

std::optional<AudioProfile> Processor::audio_profile() const {
    std::lock_guard lock(state_mutex);
    return prepared_profile;
}

std::uint64_t Processor::applied_control_revision() const noexcept {
    return applied_control_revision_value.load(std::memory_order_acquire);
}

std::uint64_t Processor::applied_engine_state_revision() const noexcept {
    return applied_engine_state_revision_value.load(std::memory_order_acquire);
}

RecoveryStats Processor::recovery_stats() const noexcept {
    return {recovery_attempts.load(), recoveries.load(), recovery_failures.load(), engine_generation.load(),
            recovery_exhausted.load()};
}

bool Processor::service_authenticated() const noexcept { return engine_discovery && engine_discovery->authenticated(); }

}  // namespace orvex::plugin
