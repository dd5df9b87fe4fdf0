// The single effect's engine worker: owns the effect's engine connection, creates the
// instance once the audio thread has seen the requested revision, forwards controls and
// audio blocks between the real-time bridge and the service, and recovers from failures
// with a budget of three attempts per thread.

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/plugin/processor.hpp"
#include "app/plugin/processor_detail.hpp"
#include "client/engine_client.hpp"

namespace orvex::plugin {
namespace {

using detail::steady_now_ns;

struct TimelineResetRequested : std::exception {
    const char* what() const noexcept override { return "host requested a new effect timeline"; }
};

struct Stopped {};

void sleep_for(std::chrono::microseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

service::GatewayCreateRequest Processor::make_create_request(const EffectIdentity& id, std::uint16_t block_frames,
                                                             bool remember) {
    service::GatewayCreateRequest r;
    r.effect_sha256 = id.effect_sha256.toStdString();
    r.abi = id.effect_abi.toStdString();
    r.sample_rate = 44100;
    r.block_frames = block_frames;
    r.channels = 1;
    r.control_mapping = id.control_mapping;
    r.active_knobs = static_cast<std::uint16_t>(root().active_knob_masks[0].load(std::memory_order_acquire) &
                                                detail::range_mask(id.control_mapping));
    for (std::uint8_t k = 0; k < 10; ++k)
        if ((r.active_knobs & (1u << k)) != 0) r.knobs.push_back({k, effect_control_values[k]->load()});
    for (std::uint8_t k = 0; k < 5; ++k)
        r.switches.push_back({k, static_cast<std::uint8_t>(static_cast<int>(effect_control_values[10 + k]->load()))});
    r.stomp = static_cast<std::uint8_t>(static_cast<int>(effect_control_values[15]->load()));
    if (remember) {
        for (std::size_t k = 0; k < 10; ++k) control_snapshot.knobs[k] = effect_control_values[k]->load();
        for (std::size_t k = 0; k < 5; ++k) control_snapshot.switches[k] = r.switches[k].value;
        control_snapshot.stomp = r.stomp;
        control_snapshot.active_knobs = r.active_knobs;
        control_snapshot.revision = 0;
    }
    return r;
}

void Processor::wake_engine_workers() const noexcept {
    std::lock_guard lock(engine_wake_mutex);
    engine_wake.notify_all();
}

void Processor::run_engine_worker(service::Location location, service::GatewayCreateRequest request) {
    bool fresh_start = true;
    int attempts = 0;
    std::string last_error;
    const Processor& r = root();
    const auto check_stop = [&] {
        if (engine_worker_stop.load(std::memory_order_acquire)) throw Stopped{};
    };
    const auto requested = [&] { return r.requested_state_revision_value.load(std::memory_order_acquire); };
    const auto board_selected = [&] { return r.renders_pedalboard.load(std::memory_order_acquire); };
    engine_worker_started.store(true);
    try {
        check_stop();
        for (;;) {
            // Nothing to do while the root renders a board: sleep until that changes or the
            // worker is stopped (both wake it), never in short polls.
            while (board_selected()) {
                std::unique_lock lock(r.engine_wake_mutex);
                r.engine_wake.wait_for(lock, std::chrono::seconds(1), [&] {
                    return !board_selected() || engine_worker_stop.load(std::memory_order_acquire);
                });
                lock.unlock();
                check_stop();
            }
            const std::uint64_t revision = requested();
            if (audio_state_revision.load(std::memory_order_acquire) != revision) {
                sleep_for(std::chrono::milliseconds(1));
                check_stop();
                continue;
            }
            // A request that cannot be made fails the cycle as a refused connection does: it
            // is reported, paused and retried within the recovery budget.
            std::exception_ptr request_error;
            try {
                request = make_create_request(effect_identity(), request.block_frames, false);
            } catch (const std::exception&) {
                request_error = std::current_exception();
            }
            if (!request_error && request.effect_sha256.empty()) {
                set_engine_detail("No local effect selected");
                sleep_for(std::chrono::milliseconds(10));
                check_stop();
                continue;
            }
            const std::uint64_t cycle_epoch = history_epoch.load(std::memory_order_acquire);
            const std::uint64_t cycle_revision = revision;
            if (!fresh_start) {
                if (attempts == 3) {
                    recovery_exhausted.store(true);
                    set_engine_detail("Compatibility recovery budget exhausted after: " + last_error +
                                      "; reload the plugin to retry");
                    break;
                }
                ++attempts;
                recovery_attempts.fetch_add(1);
                set_engine_detail("Compatibility engine recovering (attempt " + std::to_string(attempts) + "/3)");
                if (attempts > 1)
                    for (int i = 0; i < 50 && !engine_worker_stop.load(); ++i) sleep_for(std::chrono::milliseconds(5));
                check_stop();
            }
            std::unique_ptr<service::EngineClient> client;
            try {
                if (request_error) std::rethrow_exception(request_error);
                client = std::make_unique<service::EngineClient>(location, fresh_start ? 750 : 5000);
                client->resolve_effect(request.effect_sha256);
                const service::GatewayInstanceInfo instance = client->create_instance(request);
                if (instance.pipeline_latency_samples != 256 || instance.channels != 1 ||
                    instance.block_frames != request.block_frames)
                    throw std::runtime_error("service negotiated an incompatible audio profile");
                const auto moved = [&] {
                    return history_epoch.load(std::memory_order_acquire) != cycle_epoch || board_selected() ||
                           requested() != cycle_revision;
                };
                if (moved()) throw TimelineResetRequested{};
                while (!engine_worker_stop.load() && !bridge->recovery_paused()) {
                    if (board_selected() || requested() != cycle_revision) throw TimelineResetRequested{};
                    sleep_for(std::chrono::milliseconds(1));
                }
                if (engine_worker_stop.load()) {
                    client->destroy_instance();
                    throw Stopped{};
                }
                engine::AudioBlock block;
                while (bridge->try_take_input(block)) {
                }
                const double host_rate = prepared_profile ? prepared_profile->host_rate : 0.0;
                engine_resume_deadline.store(
                    steady_now_ns() + (host_rate > 0 ? static_cast<std::uint64_t>(dry_delay_frames * 1e9 / host_rate) : 0),
                    std::memory_order_release);
                if (!bridge->resume_after_recovery()) throw std::runtime_error("realtime bridge could not resume");
                const std::uint64_t generation = engine_generation.fetch_add(1) + 1;
                if (fresh_start) {
                    set_engine_detail("Compatibility engine connected");
                } else {
                    recoveries.fetch_add(1);
                    set_engine_detail("Compatibility engine recovered (generation " + std::to_string(generation) + ")");
                }
                engine_state_revision.store(cycle_revision, std::memory_order_release);
                engine_connected_flag.store(true);
                std::uint64_t last_applied_revision = 0;
                if (engine_worker_stop.load()) {
                    client->destroy_instance();
                    throw Stopped{};
                }
                for (;;) {
                    if (history_epoch.load(std::memory_order_acquire) != cycle_epoch || requested() != cycle_revision)
                        throw TimelineResetRequested{};
                    if (bridge->stream_faulted() && !bridge->recovery_active())
                        throw std::runtime_error("realtime transport lost a contiguous input interval");
                    if (!bridge->try_take_input(block)) {
                        sleep_for(std::chrono::microseconds(100));
                        if (engine_worker_stop.load()) {
                            client->destroy_instance();
                            throw Stopped{};
                        }
                        continue;
                    }
                    if (block.controls.revision != last_applied_revision) {
                        if (block.controls.revision < last_applied_revision)
                            throw std::runtime_error("realtime control revision moved backwards");
                        service::GatewayControlRequest controls;
                        controls.instance_id = instance.instance_id;
                        controls.client_revision = block.controls.revision;
                        controls.effective_sample_position = block.timeline_position;
                        for (std::uint8_t k = 0; k < 10; ++k)
                            if ((block.controls.active_knobs & (1u << k)) != 0)
                                controls.knobs.push_back({k, block.controls.knobs[k]});
                        for (std::uint8_t k = 0; k < 5; ++k) controls.switches.push_back({k, block.controls.switches[k]});
                        controls.stomp = block.controls.stomp;
                        const service::GatewayControlResult reply = client->set_controls(controls);
                        if (reply.client_revision != controls.client_revision ||
                            reply.effective_sample_position != controls.effective_sample_position)
                            throw std::runtime_error("effect gateway changed the control boundary");
                        applied_control_revision_value.store(reply.client_revision, std::memory_order_release);
                        applied_engine_state_revision_value.store(reply.engine_state_revision, std::memory_order_release);
                        last_applied_revision = reply.client_revision;
                        request.knobs = controls.knobs;
                        request.active_knobs = block.controls.active_knobs;
                        request.switches = controls.switches;
                        request.stomp = controls.stomp;
                    }
                    service::GatewayProcessRequest process;
                    process.instance_id = instance.instance_id;
                    process.sequence = block.sequence;
                    process.sample_position = block.timeline_position;
                    process.deadline = block.deadline_ns;
                    process.frames = block.frames;
                    process.channels = block.channels;
                    process.samples = std::span<const float>(block.samples.data(),
                                                             static_cast<std::size_t>(block.frames) * block.channels);
                    const service::GatewayProcessResult reply = client->process_block(process);
                    engine::AudioBlock out;
                    out.generation = 0;
                    out.sequence = reply.sequence;
                    out.timeline_position = reply.sample_position;
                    out.completed_ns = reply.completed_at;
                    out.engine_metric = reply.processing_ns;
                    out.frames = reply.frames;
                    out.channels = reply.channels;
                    out.status = reply.bypassed ? 1 : 0;
                    out.deadline_ns = block.deadline_ns;
                    std::copy_n(reply.samples.begin(), std::min(reply.samples.size(), out.samples.size()),
                                out.samples.begin());
                    if (!bridge->try_publish_output(out)) throw std::runtime_error("realtime output queue overflowed");
                    if (engine_worker_stop.load()) {
                        client->destroy_instance();
                        throw Stopped{};
                    }
                }
            } catch (const TimelineResetRequested&) {
                client.reset();
                engine_connected_flag.store(false);
                bridge->request_timeline_reset();
                set_engine_detail("Compatibility engine resetting its effect timeline");
                fresh_start = true;
            } catch (const Stopped&) {
                throw;
            } catch (const std::exception& error) {
                client.reset();
                last_error = error.what();
                engine_connected_flag.store(false);
                if (!fresh_start) recovery_failures.fetch_add(1);
                bridge->request_recovery_pause();
                set_engine_detail("Compatibility engine unavailable: " + last_error);
                fresh_start = false;
            }
        }
    } catch (const Stopped&) {
    }
    engine_connected_flag.store(false);
}

}  // namespace orvex::plugin
