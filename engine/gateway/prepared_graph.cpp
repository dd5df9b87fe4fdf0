#include "prepared_graph.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "gateway/service_log.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::pedalboard {
namespace {

using service::GatewayCreateRequest;
using service::GatewayInstanceInfo;
using service::GatewayProcessRequest;
using service::GatewayProcessResult;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

void poll(const service::CancelTest& cancel) {
    if (cancel && cancel()) throw service::GraphPreparationCanceled();
}

std::uint32_t saturate_ns(std::chrono::steady_clock::duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0) return 0;
    return ns >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(ns);
}

bool all_finite(std::span<const float> samples) {
    for (const float s : samples) {
        if (!std::isfinite(s)) return false;
    }
    return true;
}

bool is_detected_abi(const std::string& abi) { return abi == "faust" || abi == "legacy" || abi == "direct-v2"; }

std::uint64_t steady_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string milliseconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

}  // namespace

void PreparedGraph::log_fault(std::size_t stage, std::uint64_t deadline, std::uint64_t started_ns,
                              std::exception_ptr error) const noexcept {
    try {
        const std::uint64_t now = steady_now_ns();
        std::string reason = "unknown failure";
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        std::string line = "Pedalboard graph faulted at node ";
        if (stage < nodes_.size()) {
            line += "\"" + nodes_[stage].id + "\" (" + std::to_string(stage + 1) + " of " +
                    std::to_string(nodes_.size()) + ")";
        } else {
            line += "unknown";
        }
        line += ": " + reason + "; block due " +
                milliseconds(static_cast<std::int64_t>(deadline) - static_cast<std::int64_t>(started_ns)) +
                " after the node started, which took " +
                milliseconds(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(started_ns));
        service::write_log_line(service::LogLevel::standard, line);
    } catch (...) {
    }
}

PreparedGraph::PreparedGraph(std::shared_ptr<const Snapshot> snapshot,
                             std::shared_ptr<service::EffectGatewayBackend> backend, std::shared_ptr<Budget> budget)
    : snapshot_(std::move(snapshot)), backend_(std::move(backend)), budget_(std::move(budget)),
      nodes_(snapshot_->nodes()) {}

std::unique_ptr<PreparedGraph> PreparedGraph::prepare(std::shared_ptr<const Snapshot> snapshot,
                                                      std::shared_ptr<service::EffectGatewayBackend> backend,
                                                      std::shared_ptr<Budget> budget, const Estimate& estimate,
                                                      const service::CancelTest& cancel,
                                                      const BackendFactory& isolated_backend,
                                                      Q128LanePolicy lane_policy) {
    if (!snapshot || !backend || !budget || !estimate) refuse("missing graph preparation dependency");
    poll(cancel);

    const auto& nodes = snapshot->nodes();
    const std::uint8_t channels = snapshot->channels();
    const bool q128 = lane_policy != Q128LanePolicy::standard;
    service::IndependentGraphStages* stages = nullptr;
    if (q128) {
        const std::size_t maximum = lane_policy == Q128LanePolicy::private_q128 ? 8 : 64;
        stages = dynamic_cast<service::IndependentGraphStages*>(backend.get());
        if (snapshot->blockFrames() != burst_frames || nodes.empty() || nodes.size() > maximum || stages == nullptr) {
            refuse("invalid independent Q128 graph");
        }
    }

    // First pass: assets and cost, nothing created yet.
    Resources total{};
    for (const Node& node : nodes) {
        poll(cancel);
        if (!node.assets.empty()) {
            if (node.abi != "direct-v2") refuse("File assets require explicit direct-v2 ABI");
            appliance::validate_assets(node.assets);
            if (appliance::model_renderers::is_nam_renderer(node.effectSha256) &&
                snapshot->blockFrames() % 128 != 0) {
                refuse("Veltrix NAM requires 128-sample-aligned guest blocks");
            }
            backend->resolve_assets(node.assets);
        }
        const Resources cost = estimate(node.effectSha256);
        if (cost.workers != 1 || cost.memory_bytes == 0 || cost.processing_units == 0) {
            refuse("effect policy must estimate one mono worker and positive cost");
        }
        for (std::uint8_t c = 0; c < channels; ++c) {
            if (total.memory_bytes > std::numeric_limits<std::uint64_t>::max() - cost.memory_bytes ||
                total.processing_units > std::numeric_limits<std::uint32_t>::max() - cost.processing_units) {
                refuse("graph resource estimate overflow");
            }
            total.workers += 1;
            total.memory_bytes += cost.memory_bytes;
            total.processing_units += cost.processing_units;
        }
    }

    // From here on the graph owns what is made; a failure tears it down.
    auto graph = std::make_unique<PreparedGraph>(snapshot, backend, budget);
    graph->instances_.reserve(nodes.size() * channels);
    poll(cancel);

    const bool exclusive = lane_policy == Q128LanePolicy::private_q128;
    graph->generation_ = budget->reserve(total, exclusive);
    graph->reserved_ = total;
    graph->exclusive_ = exclusive;
    poll(cancel);

    if (isolated_backend && total.workers > 0) {
        auto isolated = isolated_backend();
        if (!isolated) refuse("missing isolated graph backend");
        graph->backend_ = std::move(isolated);
    }
    service::EffectGatewayBackend& runtime = *graph->backend_;

    for (const Node& node : nodes) {
        poll(cancel);
        if (runtime.resolve_effect(node.effectSha256) == 0) refuse("graph effect is empty or missing");
    }

    const bool prepared_create = cancel && (isolated_backend || q128);
    for (const Node& node : nodes) {
        GatewayCreateRequest request;
        request.effect_sha256 = node.effectSha256;
        request.abi = node.abi;
        request.sample_rate = 44100;
        request.block_frames = snapshot->blockFrames();
        request.channels = 1;
        for (std::uint8_t k = 0; k < 10; ++k) {
            if (node.activeKnobs & (1u << k)) request.knobs.push_back({k, node.knobs[k]});
        }
        for (std::uint8_t s = 0; s < 5; ++s) request.switches.push_back({s, node.switches[s]});
        request.stomp = node.stomp;
        request.bypass = false;
        request.assets = node.assets;
        request.native_nam_required = node.runtimeProfile == "native-nam-required-v1";
        request.control_mapping = node.controlMapping;
        request.active_knobs = node.activeKnobs;
        for (std::uint8_t c = 0; c < channels; ++c) {
            poll(cancel);
            const GatewayInstanceInfo info =
                prepared_create ? runtime.create_prepared_instance(request, cancel) : runtime.create_instance(request);
            if (std::find(graph->instances_.begin(), graph->instances_.end(), info.instance_id) !=
                graph->instances_.end()) {
                refuse("backend aliased graph instance identities");
            }
            if (info.instance_id == 0) refuse("graph effect changed its negotiated identity or profile");
            graph->instances_.push_back(info.instance_id);
            if (info.effect_sha256 != node.effectSha256 || info.sample_rate != 44100 || info.channels != 1 ||
                info.block_frames != snapshot->blockFrames() || !is_detected_abi(info.detected_abi) ||
                (node.abi != "auto" && info.detected_abi != node.abi) || info.pipeline_latency_samples == 0 ||
                info.maximum_in_flight_blocks == 0) {
                refuse("graph effect changed its negotiated identity or profile");
            }
            poll(cancel);
        }
    }

    poll(cancel);
    if (!q128) return graph;
    if (!stages->allows_q128_burst(graph->instances_, channels)) {
        refuse("graph has no independent Q128 burst admission");
    }
    graph->burst_executor_ = std::make_unique<BurstExecutor>(nodes.size());
    return graph;
}

PreparedGraph::~PreparedGraph() {
    burst_executor_.reset();  // lanes stop before any instance goes away
    bool failed = false;
    for (auto id = instances_.rbegin(); id != instances_.rend(); ++id) {
        try {
            backend_->destroy_instance(*id);
        } catch (...) {
            failed = true;
        }
    }
    backend_.reset();
    if (generation_ != 0) {
        if (failed) budget_->quarantine(reserved_);
        else budget_->release(reserved_, exclusive_);
    }
}

bool PreparedGraph::schedules_turns() const { return !instances_.empty() && backend_->schedules_graph_turns(); }

BlockResult PreparedGraph::process(std::span<const float> samples, std::uint16_t frames, std::uint64_t sequence,
                                   std::uint64_t sample_position, std::uint64_t deadline) {
    const std::uint8_t channels = snapshot_->channels();
    if (frames < 1 || frames > snapshot_->blockFrames() ||
        samples.size() != static_cast<std::size_t>(channels) * frames) {
        refuse("invalid graph input shape");
    }
    if (sequence != next_sequence_ || sequence == std::numeric_limits<std::uint64_t>::max() ||
        sample_position != next_position_ ||
        sample_position > std::numeric_limits<std::uint64_t>::max() - frames) {
        refuse("graph timeline discontinuity; reconstruct graph before seek/reset");
    }
    if (!all_finite(samples)) refuse("nonfinite graph input");
    next_sequence_ = sequence + 1;
    next_position_ = sample_position + frames;

    BlockResult block;
    block.generation = generation_;
    block.sequence = sequence;
    block.sample_position = sample_position;
    block.frames = frames;
    block.channels = channels;
    std::copy(samples.begin(), samples.end(), block.samples.begin());
    block.service_work_ns = 0;
    if (faulted_) {
        block.status = block_faulted;
        return block;
    }
    if (nodes_.empty()) {
        block.status = block_passthrough;
        return block;
    }
    block.status = block_processed;

    struct StageLoop {
        PreparedGraph* graph;
        BlockResult* block;
        std::uint64_t deadline;
        std::size_t stage = 0;           // the stage running, or the one that failed
        std::uint64_t stage_started = 0;  // steady-clock ns
    } loop{this, &block, deadline};
    // Captures one pointer, so the turn function is stored without heap allocation.
    const service::TurnOperation operation = [context = &loop] {
        const auto started = std::chrono::steady_clock::now();
        try {
            for (std::size_t stage = 0; stage < context->graph->nodes_.size(); ++stage) {
                context->stage = stage;
                context->stage_started = steady_now_ns();
                context->graph->process_stage(stage, *context->block, context->deadline);
            }
        } catch (...) {
            context->block->service_work_ns = saturate_ns(std::chrono::steady_clock::now() - started);
            throw;
        }
        context->block->service_work_ns = saturate_ns(std::chrono::steady_clock::now() - started);
    };
    try {
        if (frames == snapshot_->blockFrames()) {
            backend_->process_audio_turn(instances_.front(), frames, deadline, operation);
        } else {
            backend_->process_turn(instances_.front(), operation);
        }
    } catch (...) {
        faulted_ = true;
        // Once: a faulted graph runs no stage again.
        log_fault(loop.stage, deadline, loop.stage_started != 0 ? loop.stage_started : steady_now_ns(),
                  std::current_exception());
        block.status = block_faulted;
        std::fill(block.samples.begin(), block.samples.end(), 0.0f);
        std::copy(samples.begin(), samples.end(), block.samples.begin());
    }
    return block;
}

void PreparedGraph::process_stage(std::size_t stage, BlockResult& block, std::uint64_t deadline) {
    const std::size_t channels = snapshot_->channels();
    const std::uint16_t frames = block.frames;
    std::array<std::array<float, 256>, 2> mono;
    std::array<GatewayProcessRequest, 2> requests;
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) mono[c][f] = block.samples[f * channels + c];
        GatewayProcessRequest& request = requests[c];
        request.instance_id = instances_[stage * channels + c];
        request.sequence = block.sequence;
        request.sample_position = block.sample_position;
        request.deadline = deadline;
        request.frames = frames;
        request.channels = 1;
        request.samples = std::span<const float>(mono[c].data(), frames);
    }
    const auto check = [&](const GatewayProcessResult& result, const GatewayProcessRequest& request) {
        if (result.sequence != request.sequence || result.sample_position != request.sample_position ||
            result.frames != request.frames || result.channels != 1 || result.bypassed ||
            result.samples.size() != request.frames || !all_finite(result.samples)) {
            refuse("invalid graph effect output");
        }
    };
    const bool keep = !nodes_[stage].bypass;
    if (channels == 2) {
        const std::array<GatewayProcessResult, 2> results = backend_->process_pair(requests);
        check(results[0], requests[0]);
        check(results[1], requests[1]);
        if (keep) {
            for (std::size_t f = 0; f < frames; ++f) {
                block.samples[f * 2] = results[0].samples[f];
                block.samples[f * 2 + 1] = results[1].samples[f];
            }
        }
    } else {
        const GatewayProcessResult result = backend_->process_block(requests[0]);
        check(result, requests[0]);
        if (keep) std::copy(result.samples.begin(), result.samples.end(), block.samples.begin());
    }
}

void PreparedGraph::set_controls(const std::vector<service::GraphNodeControl>& controls,
                                 std::uint64_t client_revision, std::uint64_t effective_sample_position) {
    if (faulted_ || client_revision <= control_revision_ || effective_sample_position != next_position_) {
        refuse("graph control revision or boundary is invalid");
    }
    if (controls.empty() || controls.size() > nodes_.size()) refuse("invalid graph control node count");

    std::vector<Node> edited = nodes_;
    std::vector<std::size_t> targets;
    targets.reserve(controls.size());
    std::unordered_set<std::string> seen;
    for (const service::GraphNodeControl& control : controls) {
        if (!seen.insert(control.node_id).second) refuse("duplicate controlled node");
        const auto found = std::find_if(edited.begin(), edited.end(),
                                        [&](const Node& node) { return node.id == control.node_id; });
        if (found == edited.end()) refuse("unknown controlled node");
        found->knobs = control.knobs;
        found->switches = control.switches;
        if ((control.active_knobs & found->activeKnobs) != found->activeKnobs) {
            refuse("Active knob mask cannot move backwards without graph reconstruction");
        }
        found->activeKnobs = control.active_knobs;
        found->stomp = control.stomp;
        found->bypass = control.bypass;
        targets.push_back(static_cast<std::size_t>(found - edited.begin()));
    }
    Snapshot::create(edited, snapshot_->channels(), snapshot_->blockFrames());

    const auto send = [&] {
        const std::size_t channels = snapshot_->channels();
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const service::GraphNodeControl& control = controls[i];
            for (std::size_t c = 0; c < channels; ++c) {
                service::GatewayControlRequest request;
                request.instance_id = instances_[targets[i] * channels + c];
                request.client_revision = client_revision;
                request.effective_sample_position = effective_sample_position;
                for (std::uint8_t k = 0; k < 10; ++k) {
                    if (control.active_knobs & (1u << k)) request.knobs.push_back({k, control.knobs[k]});
                }
                for (std::uint8_t s = 0; s < 5; ++s) request.switches.push_back({s, control.switches[s]});
                request.stomp = control.stomp;
                const service::GatewayControlResult ack = backend_->set_controls(request);
                if (ack.instance_id != request.instance_id || ack.client_revision != client_revision ||
                    ack.effective_sample_position != effective_sample_position || ack.engine_state_revision == 0) {
                    refuse("invalid graph control acknowledgment");
                }
            }
        }
    };
    if (backend_->schedules_graph_turns()) backend_->process_turn(instances_.front(), send);
    else send();
    nodes_ = std::move(edited);
    control_revision_ = client_revision;
}

std::unique_ptr<PreparedGraph> GraphSlot::activate(std::unique_ptr<PreparedGraph> candidate) {
    if (!candidate || candidate->faulted()) refuse("cannot activate an absent or faulted graph");
    if (candidate->next_sequence() != 1) refuse("candidate must be unprocessed before first activation");
    if (!active_) {
        active_ = std::move(candidate);
        return nullptr;
    }
    if (candidate->budget() != active_->budget() || candidate->backend() != active_->backend()) {
        refuse("graph replacement changed its admission or runtime owner");
    }
    if (candidate->generation() <= active_->generation()) refuse("stale graph generation");
    if (candidate->snapshot()->channels() != active_->snapshot()->channels() ||
        candidate->snapshot()->blockFrames() != active_->snapshot()->blockFrames()) {
        refuse("graph profile change requires outer host reprepare");
    }
    std::swap(active_, candidate);
    return candidate;
}

}  // namespace orvex::pedalboard
