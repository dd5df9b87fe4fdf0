// Preparation and release of the engine paths, the host's lifecycle hooks, and the
// single effect's synchronous offline session.

#include <chrono>
#include <cmath>

#include "app/plugin/processor.hpp"
#include "app/plugin/processor_detail.hpp"
#include "client/discovery.hpp"

namespace orvex::plugin {
namespace {

using detail::steady_now_ns;

}  // namespace

void Processor::prepareToPlay(double rate, int block) {
    const bool silent_start = standalone_start_flag.exchange(false, std::memory_order_acq_rel);
    join_midi();
    std::lock_guard lock(state_mutex);
    preparing_board.store(false, std::memory_order_release);
    prepared_sample_rate = rate;
    prepared_block_size = block;
    reset_master_levels(rate);

    stop_engine_worker();
    graph_runtime.reset();
    graph_connected.store(false);
    child.reset();
    dual_mono_active.store(getTotalNumInputChannels() == 2);
    child_engine_connected.store(false);
    offline_session.reset();
    rate_adapter.reset();
    bridge.reset();

    modes.mark_applied();
    const ProcessingMode applied = modes.applied();
    const int host_block = applied == ProcessingMode::Live ? std::min(block, 256) : block;
    const bool offline = isNonRealtime();
    prepared_profile = select_audio_profile(rate, host_block, 1, 1,
                                            offline ? RenderPolicy::non_realtime : RenderPolicy::realtime, applied,
                                            standalone());
    dry_delay_frames = prepared_profile->latency;
    quantum_input.fill(0.0f);
    quantum_output.fill(0.0f);
    quantum_fill = 0;
    delayed_dry_channels = 1;
    delayed_dry_ring.assign(static_cast<std::size_t>(dry_delay_frames), 0.0f);
    delayed_dry_index = 0;
    host_dry_ring.assign(2 * static_cast<std::size_t>(dry_delay_frames), 0.0f);
    host_dry_index = 0;

    prepared = true;
    prepared_offline = offline;
    announced_block_size.store(block);
    host_block_limit = static_cast<std::int32_t>(prepared_profile->host_block_limit);
    last_callback_frames.store(0);
    oversized_block.store(false);
    setLatencySamples(dry_delay_frames);
    latency_samples.store(static_cast<std::uint32_t>(dry_delay_frames));
    for (auto& m : published_metrics) m.store(0);

    const EffectIdentity id = effect_identity();
    {
        std::lock_guard board_lock(board_mutex);
        engine_location = engine_service_location ? *engine_service_location : service::default_location();
    }
    engine_discovery->start(engine_location);

    engine_worker_started.store(false);
    engine_connected_flag.store(false);
    applied_control_revision_value.store(0);
    applied_engine_state_revision_value.store(0);
    recovery_attempts.store(0);
    recoveries.store(0);
    recovery_failures.store(0);
    engine_generation.store(0);
    recovery_exhausted.store(false);
    offline_restart_requested.store(false);
    history_epoch.store(0);
    audio_state_revision.store(root().requested_state_revision_value.load(std::memory_order_acquire));
    timeline_tracking = false;

    if (dual_mono_active.load()) {
        child = std::make_unique<Processor>(applied);
        child->parent = this;
        child->effect_control_values = effect_control_values;
        child->board_bypass_value = board_bypass_value;
        child->modes.restore(applied);
        child->setPlayConfigDetails(1, 1, rate, block);
        if (!engine_location.endpoint.empty() && !engine_location.token_file.empty())
            child->set_engine_service_location(engine_location);
        child->setNonRealtime(prepared_offline);
        child->prepareToPlay(rate, block);
    }

    if (!prepared_profile->ok) {
        engine_worker_started.store(true);
        set_engine_detail("Wet runtime profile rejected: " + prepared_profile->error);
        modes.clear_switching();
        return;
    }
    AudioProfile adapter_profile = *prepared_profile;
    if (prepared_offline && modes.fixed_mode())
        adapter_profile.converter_delay = static_cast<std::uint16_t>(
            adapter_profile.converter_delay -
            std::min(adapter_profile.converter_delay,
                     guest_delay_in_host_samples(adapter_profile.guest_block, adapter_profile.host_rate)));
    rate_adapter = std::make_unique<HostRateAdapter>(adapter_profile);

    if (parent == nullptr) {
        graph_runtime = std::make_unique<GraphRuntime>(
            *prepared_profile, static_cast<std::uint8_t>(std::max(1, std::min(2, getTotalNumInputChannels()))),
            engine_location, [this] { return pedalboard_selection(); },
            [this] { return root().requested_state_revision_value.load(std::memory_order_acquire); }, workgroup_mailbox,
            false, block, false);
        if (graph_runtime->has_private_route()) host_block_limit = 1024;
        // A standalone start of a board: silence, not the dry input, until the board plays.
        const GraphSelection selection = pedalboard_selection();
        if (silent_start && !prepared_offline && renders_pedalboard.load() && selection.snapshot && !selection.snapshot->nodes().empty() &&
            std::isfinite(rate) && rate > 0.0) {
            graph_runtime->hold_silent_start(static_cast<std::uint32_t>(std::lround(rate * kSilentStartSeconds)),
                                             root().requested_state_revision_value.load(std::memory_order_acquire));
            preparing_board.store(true, std::memory_order_release);
        }
    }
    try {
        create_request = make_create_request(id, prepared_profile->guest_block, true);
    } catch (const std::exception&) {
        create_request = service::GatewayCreateRequest{};
    }
    if (prepared_offline) {
        engine_worker_started.store(true);
        if (!root().renders_pedalboard.load()) start_offline_session();
        modes.clear_switching();
        return;
    }
    bridge = std::make_unique<engine::RealtimeBridge>(prepared_profile->guest_block, 1, prepared_profile->bridge_latency,
                                                      32, 1, 0);
    bridge->request_recovery_pause();
    engine_deadline_ns = steady_now_ns();
    if (prepared_profile->host_rate != 0)
        engine_deadline_ns += static_cast<std::uint64_t>(dry_delay_frames) * 1000000000ull / prepared_profile->host_rate;
    engine_resume_deadline.store(0);
    engine_worker_stop.store(false);
    engine_worker = std::thread([this, location = engine_location, request = create_request] {
        run_engine_worker(location, request);
    });
    modes.clear_switching();
}

void Processor::releaseResources() {
    std::lock_guard lock(state_mutex);
    preparing_board.store(false, std::memory_order_release);
    stop_engine_worker();
    graph_runtime.reset();
    workgroup_mailbox.clear();
    graph_connected.store(false);
    child.reset();
    dual_mono_active.store(false);
    child_engine_connected.store(false);
    offline_session.reset();
    rate_adapter.reset();
    bridge.reset();
    prepared_profile.reset();
    prepared = false;
    activity.transport_playing.store(false);
    std::fill(delayed_dry_ring.begin(), delayed_dry_ring.end(), 0.0f);
    std::fill(host_dry_ring.begin(), host_dry_ring.end(), 0.0f);
    delayed_dry_index = 0;
    host_dry_index = 0;
    timeline_tracking = false;
    reset_master_levels(prepared_sample_rate);
}

void Processor::reset() {
    std::fill(host_dry_ring.begin(), host_dry_ring.end(), 0.0f);
    host_dry_index = 0;
    reset_processing_history();
}

void Processor::reset_processing_history() {
    if (graph_runtime) graph_runtime->reset();
    if (child) child->reset_processing_history();
    std::fill(delayed_dry_ring.begin(), delayed_dry_ring.end(), 0.0f);
    delayed_dry_index = 0;
    quantum_input.fill(0.0f);
    quantum_output.fill(0.0f);
    quantum_fill = 0;
    reset_master_levels(prepared_sample_rate);
    if (rate_adapter) rate_adapter->reset();
    history_epoch.fetch_add(1);
    if (prepared_offline) offline_restart_requested.store(true);
    else if (bridge) bridge->request_timeline_reset();
}

bool Processor::set_engine_service_location(const service::Location& location) {
    if (prepared || engine_discovery->state() != service::AsyncDiscovery::State::idle) return false;
    if (location.endpoint.empty() || location.token_file.empty()) return false;
    std::lock_guard lock(board_mutex);
    engine_service_location = location;
    return true;
}

bool Processor::start_offline_session() {
    if (create_request.effect_sha256.empty()) {
        set_engine_detail("No local effect selected");
        return false;
    }
    auto session = std::make_unique<OfflineEffectSession>(engine_location);
    if (!session->start(create_request)) {
        offline_session.reset();
        engine_connected_flag.store(false);
        set_engine_detail(session->detail());
        return false;
    }
    offline_session = std::move(session);
    engine_connected_flag.store(true);
    engine_generation.fetch_add(1);
    set_engine_detail(offline_session->detail());
    return true;
}

bool Processor::process_offline_guest(const float* input, float* output, std::uint16_t frames,
                                      const engine::ControlSnapshot& controls) {
    if (input == nullptr || output == nullptr || frames == 0 || !offline_session || !offline_session->open()) return false;
    if (offline_session->process(input, output, frames, controls)) {
        applied_control_revision_value.store(offline_session->applied_control_revision(), std::memory_order_release);
        applied_engine_state_revision_value.store(offline_session->applied_engine_state_revision(),
                                                  std::memory_order_release);
        return true;
    }
    set_engine_detail(offline_session->detail());
    offline_session.reset();
    engine_connected_flag.store(false);
    return false;
}

}  // namespace orvex::plugin
