// Graph runtime: the worker thread. Watches the board selection, connects to the engine
// service, negotiates and creates the graph, starts the stream in step with the audio
// thread and moves every input block through the engine, with bounded retries.

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "app/processor/graph_runtime.hpp"
#include "app/processor/model_profile.hpp"
#include "client/engine_client.hpp"
#include "gateway/effect_errors.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/budget.hpp"
#include "platform/audio_thread_policy.hpp"
#include "platform/thread_qos.hpp"

namespace orvex::plugin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kConnectTimeoutMs = 5000;
constexpr std::uint64_t kPeriodNs = 2902494;
constexpr std::uint64_t kComputationNs = 1088435;
constexpr std::uint64_t kConstraintNs = 2176870;
constexpr std::uint64_t kRealtimeIdleNs = 12000000;
constexpr std::uint64_t kIdleInputWaitNs = 100000000;

// The engine answered a block with a faulted graph: it stays dry until it is built again.
class GraphFaulted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

void GraphRuntime::worker() {
    orvex::platform::name_current_thread("graph-worker");
    orvex::platform::set_current_thread_qos(orvex::platform::QosClass::user_interactive, 0);
    const Clock::time_point started = Clock::now();
    int attempts = 0;
    std::uint64_t previous_generation = 0;
    while (!stopping_.load(std::memory_order_acquire)) {
        const std::uint64_t generation = stream_generation_.load(std::memory_order_acquire);
        if (generation != previous_generation) attempts = 0;
        previous_generation = generation;
        const GraphSelection selection = selection_source_();
        const bool board = selection.snapshot && !selection.snapshot->nodes().empty();
        const bool private_active = q1024_mailbox_ && q1024_active_.load(std::memory_order_acquire);
        bool hold_passed = false;
        if ((private_active || !audio_started_.load(std::memory_order_acquire)) && board)
            hold_passed = start_without_hold_ || Clock::now() - started >= 250ms;
        if (private_active && q1024_odd_block_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (!selection.snapshot ||
            !(hold_passed || selection.revision == played_revision_.load(std::memory_order_acquire)) ||
            attempts > 3 || history_reset_requested_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (attempts != 0) std::this_thread::sleep_for(100ms);
        if (stopping_.load(std::memory_order_acquire)) break;
        bool graph_created = false;
        const int attempt = attempts + 1;
        attempts = [&] {
            try {
                run_pass(selection, generation, attempt, graph_created);
                return graph_created ? attempt : attempts;
            } catch (const Restart&) {
                graph_live_.store(false, std::memory_order_release);
                bridge_->request_recovery_pause();
                return graph_created ? attempt : attempts;
            } catch (...) {
                // Every failure: dry audio through the bridge, history cleared before a retry.
                graph_failures_.fetch_add(1);
                graph_live_.store(false, std::memory_order_release);
                bridge_->request_recovery_pause();
                history_reset_requested_.store(true, std::memory_order_release);
                try {
                    throw;
                } catch (const ModelProfileError& error) {
                    detail(error.what());
                    board_failed_.store(true);
                    return 4;
                } catch (const service::NativeModelUnsupported& error) {
                    detail(std::string(error.what()) + " Audio passes through dry.");
                    native_model_unsupported_.store(true);
                    board_failed_.store(true);
                    return 4;
                } catch (const appliance::ImpulseResponseUnavailable& error) {
                    detail(std::string(error.what()) + " Audio passes through dry.");
                    impulse_response_unavailable_.store(true);
                    board_failed_.store(true);
                    return 4;
                } catch (const service::RawEffectUnsupported& error) {
                    detail(std::string(error.what()) + " Audio passes through dry.");
                    raw_effect_unsupported_.store(true);
                    board_failed_.store(true);
                    return 4;
                } catch (const service::GraphCapacityError& error) {
                    detail("Pedalboard cannot run: " + std::string(error.what()) + " Audio is dry fallback.");
                    capacity_error_.store(error.reason() == service::GraphCapacityReason::configured_limit ? 1 : 2);
                    board_failed_.store(true);
                    return 4;
                } catch (const std::exception& error) {
                    if (dynamic_cast<const GraphFaulted*>(&error) != nullptr && graph_quanta_.load() >= kPlayedBlocks) {
                        graph_rebuilds_.fetch_add(1);
                        detail("Pedalboard rebuilding after a fault: " + std::string(error.what()));
                        return 0;
                    }
                    if (attempt >= 4) {
                        detail("Pedalboard retry limit reached; edit/reset to retry: " + std::string(error.what()));
                        board_failed_.store(true);
                    } else {
                        detail("Pedalboard unavailable: " + std::string(error.what()));
                    }
                    return attempt;
                } catch (...) {
                    detail("Pedalboard unavailable: unknown failure");
                    return attempt;
                }
            }
        }();
    }
    graph_live_.store(false, std::memory_order_release);
}

void GraphRuntime::run_pass(const GraphSelection& selection, std::uint64_t cycle_generation, int attempt,
                            bool& graph_created) {
    (void)attempt;
    capacity_error_.store(0);
    board_failed_.store(false);
    native_model_unsupported_.store(false);
    impulse_response_unavailable_.store(false);
    raw_effect_unsupported_.store(false);
    graph_quanta_.store(0);
    graph_work_ns_.store(0);
    detail("Preparing complete Pedalboard");

    const pedalboard::Snapshot& board = *selection.snapshot;
    const bool has_nodes = !board.nodes().empty();
    const std::size_t models = count_nam_nodes(board);
    const bool realtime = profile_.render_policy == RenderPolicy::realtime;
    const bool fixed_size = profile_.processing_mode == ProcessingMode::Mixing ||
                            profile_.processing_mode == ProcessingMode::Fixed;
    if (!fixed_size && realtime && models * channels_ > 1) (void)configured(selection, false);

    const bool private_route = q1024_mailbox_ && q1024_active_.load(std::memory_order_acquire);
    auto stale = [&] {
        return (private_route && stream_generation_.load(std::memory_order_acquire) != cycle_generation) ||
               stopping_.load(std::memory_order_acquire) || revision_source_() != selection.revision;
    };

    auto client = std::make_unique<service::EngineClient>(location_, kConnectTimeoutMs);
    service::GraphLimits limits;
    bool streamed = false;
    if (private_route && has_nodes) {
        try {
            limits = client->negotiate_streamed_q128_graph(models != 0);
            streamed = true;
        } catch (const std::runtime_error&) {
            if (stale()) throw Restart{};
            client = std::make_unique<service::EngineClient>(location_, kConnectTimeoutMs);
            limits = client->negotiate_graph(models != 0);
        }
    } else {
        limits = client->negotiate_graph(models != 0);
    }
    maximum_workers_.store(limits.maximum_workers);
    const std::shared_ptr<const pedalboard::Snapshot> graph = configured(selection, limits.native_nam);
    client->negotiate_graph_controls();
    if (stale()) throw Restart{};
    service::GraphInstanceInfo info;
    try {
        info = client->create_graph(graph, [&] { return stale(); });
    } catch (const service::GraphPreparationCanceled&) {
        throw Restart{};
    }
    graph_created = true;
    graph_quanta_.store(0);
    graph_work_ns_.store(0);

    if (private_route) {
        run_private_q1024(*client, info, selection, cycle_generation, streamed);
        throw Restart{};
    }

    // Start-up handshake: the bridge was left paused; start where the audio thread agrees.
    bool primed = false;
    if (!audio_started_.load(std::memory_order_acquire)) {
        detail("Pedalboard prepared; it starts with the audio");
        if (fixed_realtime_ && has_nodes) {
            primed = true;
            primed_revision_.store(selection.revision, std::memory_order_release);
        }
        awaiting_audio_.store(true, std::memory_order_release);
    }
    std::uint64_t stream_generation = 0;
    bool primed_start = false;
    for (std::uint64_t waits = 0;; ++waits) {
        if (stale()) throw Restart{};
        if (primed) {
            const std::uint64_t token = primed_start_token_.exchange(0, std::memory_order_acq_rel);
            if (token != 0) {
                stream_generation = token;
                primed_start = true;
                break;
            }
        }
        const auto [token, paused] = bridge_->acknowledged_pause();
        if (paused) {
            stream_generation = stream_generation_.load(std::memory_order_acquire);
            engine::AudioBlock discarded;
            while (bridge_->try_take_input(discarded)) settled_blocks_.fetch_add(1, std::memory_order_release);
            if (stale()) throw Restart{};
            if (bridge_->resume_after_recovery(token)) break;
        }
        const auto wait = waits >= 2000 ? 5ms : 1ms;
        if (primed && input_signal_) {
            if (primed_start_token_.load(std::memory_order_acquire) == 0 && !bridge_->recovery_paused() &&
                !stopping_.load(std::memory_order_acquire)) {
                worker_waiting_.store(true, std::memory_order_seq_cst);
                input_signal_->wait_for(static_cast<std::uint64_t>(std::chrono::nanoseconds(wait).count()));
                worker_waiting_.store(false, std::memory_order_release);
            }
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
    primed_revision_.store(kAllBits, std::memory_order_release);
    awaiting_audio_.store(false, std::memory_order_release);
    auto stale_stream = [&] {
        return stale() || stream_generation_.load(std::memory_order_acquire) != stream_generation;
    };
    if (stale_stream()) throw Restart{};
    served_generation_.store(stream_generation, std::memory_order_release);
    graph_live_.store(true, std::memory_order_release);
    graph_connections_.fetch_add(1);
    detail("Pedalboard connected: " + std::to_string(board.nodes().size()) + " pedals");

    // Streaming loop.
    engine::GraphControlSnapshot last_sent;
    last_sent.revision = 0;
    std::uint64_t position = 0;
    std::uint64_t sequence = 1;
    service::ScopedAudioThreadPolicy policy;
    platform::AudioWorkgroup workgroup;
    platform::AudioWorkgroup::Token workgroup_token;
    bool is_realtime = false;
    std::uint64_t last_input_ns = 0;
    bool priming = primed_start;
    const bool fixed128 = profile_.processing_mode == ProcessingMode::Fixed && realtime &&
                          profile_.guest_block == 128 && has_nodes;
    // Where the kernel refuses the real-time policy, RealtimeKit is asked for this thread now,
    // before the first block; a block never waits for its answer.
    if (fixed128) orvex::platform::prepare_realtime_thread();
    struct Release {
        service::ScopedAudioThreadPolicy& policy;
        platform::AudioWorkgroup::Token& token;
        ~Release() {
            token.reset();
            policy.reset();
        }
    } release{policy, workgroup_token};

    engine::AudioBlock block;
    for (;;) {
        if (stale_stream()) {
            workgroup_token.reset();
            policy.reset();
            client->destroy_instance();
            throw Restart{};
        }
        if (bridge_->stream_faulted() && !bridge_->recovery_active())
            throw std::runtime_error("graph callback stream fault");
        block = engine::AudioBlock{};
        // The audio thread wakes the wait with each block, so it needs no short time-out:
        // while real-time, it ends when the policy is due to be dropped (no input for
        // 12 ms); otherwise after 100 ms, to look at the stream again.
        std::uint64_t wait_ns = kIdleInputWaitNs;
        if (is_realtime) {
            const std::uint64_t now = private_q1024_now_ns();
            const std::uint64_t due = last_input_ns + kRealtimeIdleNs;  // when the policy is dropped
            wait_ns = (now < due ? due - now : 0) + 100000;
        }
        if (!take_input(block, wait_ns)) {
            if (is_realtime && private_q1024_now_ns() - last_input_ns > kRealtimeIdleNs) {
                workgroup_token.reset();
                policy.reset();
                is_realtime = false;
            }
            continue;
        }
        // From here on the block is settled however this cycle ends.
        struct Settle {
            std::atomic<std::uint64_t>& count;
            ~Settle() { count.fetch_add(1, std::memory_order_release); }
        } settle{settled_blocks_};
        if (block.generation != stream_generation) throw Restart{};

        if (fixed128 && block.frames == 128) {
            last_input_ns = private_q1024_now_ns();
            const platform::AudioWorkgroup latest = workgroup_mailbox_.latest();
            const bool changed = !(latest == workgroup);
            if (changed) {
                workgroup_token.reset();
                workgroup = latest;
            }
            // While RealtimeKit has not answered for this thread, each block tries again
            // (without waiting); its answer applies from the block after it came.
            if (!is_realtime || (!policy.armed() && orvex::platform::realtime_answer_pending()))
                (void)policy.arm(kPeriodNs, kComputationNs, kConstraintNs);
            if (workgroup.valid() && (changed || !is_realtime) && workgroup.join(workgroup_token))
                workgroup_joins_.fetch_add(1);
            is_realtime = true;
        }

        const bool catch_up_mode = profile_.processing_mode == ProcessingMode::Mixing ||
                                   profile_.processing_mode == ProcessingMode::Fixed;
        if (catch_up_mode && block.frames != 0) {
            const std::uint64_t pending = bridge_->pending_input();
            const std::uint64_t latency = profile_.bridge_latency;
            std::uint64_t target = profile_.processing_mode == ProcessingMode::Fixed
                                       ? (latency + block.frames - 1) / block.frames
                                       : latency / block.frames;
            if (deferred_pending_.load(std::memory_order_acquire)) ++target;
            if (pending == 0 && position >= latency) priming = false;
            if (pending >= target && !priming) {
                block.status = 1;
                block.completed_ns = private_q1024_now_ns();
                block.engine_metric = 0;
                bridge_->try_publish_output(block);
                skipped_blocks_.fetch_add(1);
                continue;
            }
        }

        if (has_nodes && block.graph_controls.revision != last_sent.revision) {
            const service::GraphControlRequest request =
                controls_for(info, selection, block.graph_controls, last_sent, position);
            if (!request.nodes.empty()) client->set_graph_controls(request);
            last_sent = block.graph_controls;
        }

        const std::size_t samples = static_cast<std::size_t>(block.frames) * channels_;
        service::GatewayProcessRequest request;
        request.instance_id = info.instance_id;
        request.sequence = sequence;
        request.sample_position = position;
        request.deadline = block.deadline_ns;
        request.frames = block.frames;
        request.channels = channels_;
        request.samples = std::span<const float>(block.samples.data(), samples);
        const service::GraphProcessResult result = client->process_graph(info.generation, request);
        if (result.status == service::GraphProcessStatus::faulted)
            throw GraphFaulted("a pedal failed; reconstructing the entire board");
        graph_work_ns_.fetch_add(result.processing_ns);
        graph_quanta_.fetch_add(1);
        if (stale_stream()) throw Restart{};

        block.completed_ns = result.completed_at;
        block.engine_metric = result.processing_ns;
        block.status = result.status == service::GraphProcessStatus::passthrough ? 1 : 0;
        std::copy_n(result.samples.begin(), std::min(samples, result.samples.size()), block.samples.begin());
        if (!bridge_->try_publish_output(block)) throw std::runtime_error("graph output ring overflow");
        ++sequence;
        position += block.frames;
    }
}

}  // namespace orvex::plugin
