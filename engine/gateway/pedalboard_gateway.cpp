#include "pedalboard_gateway.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "gateway/runtime_gateways.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::service {
namespace {

using pedalboard::PreparedGraph;
using pedalboard::Q128LanePolicy;
using pedalboard::Snapshot;

FairOperationScheduler::TimePoint in_50ms() {
    return FairOperationScheduler::Clock::now() + std::chrono::milliseconds(50);
}

void poll(const CancelTest& cancel) {
    if (cancel && cancel()) throw GraphPreparationCanceled();
}

bool qualifies_for_installed_cabinet_ir(const pedalboard::Node& node) {
    return node.effectSha256 == appliance::model_renderers::first_ir_renderer_identity() &&
           node.abi == "direct-v2" && node.assets.size() == 1 && node.assets[0].slot == 0 &&
           node.assets[0].kind == "ir";
}

}  // namespace

PedalboardGateway::PedalboardGateway(std::shared_ptr<EffectGatewayBackend> backend, pedalboard::Resources capacity,
                                     Estimate estimate, bool native_nam, std::uint16_t appliance_ceiling,
                                     bool machine_scaled, BackendFactory isolated_backend, bool installed_cabinet_ir)
    : backend_(std::move(backend)), isolated_backend_(std::move(isolated_backend)),
      budget_(std::make_shared<pedalboard::Budget>(capacity)), estimate_(std::move(estimate)),
      limits_{64, static_cast<std::uint16_t>(capacity.workers), native_nam, appliance_ceiling, machine_scaled, 1, 1},
      installed_cabinet_ir_(installed_cabinet_ir), scheduler_(scheduler_limits) {
    if (!backend_ || !estimate_ || capacity.workers > 128) throw std::invalid_argument("invalid service graph policy");
    if (appliance_ceiling < 1 || appliance_ceiling > 16) throw std::invalid_argument("invalid appliance ceiling");
}

PedalboardGateway::~PedalboardGateway() {
    std::map<std::uint64_t, std::shared_ptr<Session>> remaining;
    {
        std::lock_guard guard(sessions_lock_);
        remaining = sessions_;
    }
    for (auto& [id, session] : remaining) {
        scheduler_.release(id);
        std::lock_guard guard(session->lock);
        retire(*session);
    }
    std::lock_guard guard(sessions_lock_);
    sessions_.clear();
}

bool PedalboardGateway::lifecycle_isolated_runtime_active() const {
    if (!isolated_backend_) return false;
    // A busy budget means a graph is being reserved or torn down right now: report active
    // rather than wait.
    return budget_->try_workers_in_service().value_or(true);
}

std::optional<std::size_t> PedalboardGateway::lifecycle_session_count() const {
    std::unique_lock guard(sessions_lock_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return sessions_.size();
}

std::shared_ptr<PedalboardGateway::Session> PedalboardGateway::find(std::uint64_t instance_id) const {
    std::lock_guard guard(sessions_lock_);
    const auto found = sessions_.find(instance_id);
    if (found == sessions_.end()) throw std::invalid_argument("unknown service-owned instance");
    return found->second;
}

std::uint64_t PedalboardGateway::publish(const std::shared_ptr<Session>& session) {
    std::lock_guard guard(sessions_lock_);
    if (next_instance_id_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::invalid_argument("service instance IDs exhausted");
    }
    const std::uint64_t id = next_instance_id_++;
    scheduler_.admit(id);
    try {
        sessions_.emplace(id, session);
    } catch (...) {
        scheduler_.release(id);
        throw;
    }
    admitted_sessions_.fetch_add(1, std::memory_order_relaxed);
    return id;
}

void PedalboardGateway::retire(Session& session) noexcept {
    session.retired = true;
    session.graph.reset();
    if (session.backend_instance_id != 0) {
        bool destroyed = true;
        try {
            backend_->destroy_instance(session.backend_instance_id);
        } catch (...) {
            destroyed = false;
        }
        session.backend_instance_id = 0;
        if (session.reserved) {
            if (destroyed) budget_->release(session.resources, false);
            else budget_->quarantine(session.resources);  // the worker may still be alive
            session.reserved = false;
        }
    } else if (session.reserved) {
        budget_->release(session.resources, false);
        session.reserved = false;
    }
}

std::uint64_t PedalboardGateway::resolve_effect(const std::string& effect_sha256) {
    return backend_->resolve_effect(effect_sha256);
}

GatewayInstanceInfo PedalboardGateway::create_instance(const GatewayCreateRequest& request) {
    if (request.channels != 1) throw std::invalid_argument("legacy service instance must be mono");
    auto session = std::make_shared<Session>();
    session->resources = estimate_(request.effect_sha256);
    if (session->resources.workers != 1 || session->resources.memory_bytes == 0 ||
        session->resources.processing_units == 0) {
        throw std::invalid_argument("invalid owner effect estimate");
    }
    budget_->reserve(session->resources, false);
    session->reserved = true;
    try {
        GatewayInstanceInfo info = backend_->create_instance(request);
        session->backend_instance_id = info.instance_id;
        if (info.instance_id == 0) throw std::invalid_argument("backend returned no instance");
        info.instance_id = publish(session);
        return info;
    } catch (...) {
        retire(*session);
        throw;
    }
}

void PedalboardGateway::destroy_instance(std::uint64_t instance_id) {
    const std::shared_ptr<Session> session = find(instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired) throw std::invalid_argument("instance already retired");
    scheduler_.release(instance_id);
    retire(*session);
    std::lock_guard map_guard(sessions_lock_);
    sessions_.erase(instance_id);
}

GatewayProcessResult PedalboardGateway::process_block(const GatewayProcessRequest& request) {
    const std::shared_ptr<Session> session = find(request.instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired || session->graph) {
        throw std::invalid_argument("legacy PROCESS cannot target a graph or retired instance");
    }
    GatewayProcessRequest inner = request;
    inner.instance_id = session->backend_instance_id;
    GatewayProcessResult result;
    scheduler_.invoke(request.instance_id, in_50ms(), [&] { result = backend_->process_block(inner); });
    return result;
}

GatewayControlResult PedalboardGateway::set_controls(const GatewayControlRequest& request) {
    const std::shared_ptr<Session> session = find(request.instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired || session->graph) {
        throw std::invalid_argument("graph controls are immutable CREATE state in graph-v1");
    }
    GatewayControlRequest inner = request;
    inner.instance_id = session->backend_instance_id;
    GatewayControlResult ack;
    scheduler_.invoke(request.instance_id, in_50ms(), [&] { ack = backend_->set_controls(inner); });
    if (ack.instance_id != session->backend_instance_id) {
        throw std::invalid_argument("backend returned foreign control identity");
    }
    ack.instance_id = request.instance_id;
    return ack;
}

GraphInstanceInfo PedalboardGateway::create_graph(std::shared_ptr<const Snapshot> snapshot, const CancelTest& cancel) {
    return prepare_graph(std::move(snapshot), Q128LanePolicy::standard, cancel);
}

GraphInstanceInfo PedalboardGateway::create_private_q128_graph(std::shared_ptr<const Snapshot> snapshot,
                                                               const CancelTest& cancel) {
    return prepare_graph(std::move(snapshot), Q128LanePolicy::private_q128, cancel);
}

GraphInstanceInfo PedalboardGateway::create_streamed_q128_graph(std::shared_ptr<const Snapshot> snapshot,
                                                                const CancelTest& cancel) {
    return prepare_graph(std::move(snapshot), Q128LanePolicy::streamed_q128, cancel);
}

GraphInstanceInfo PedalboardGateway::prepare_graph(std::shared_ptr<const Snapshot> snapshot, Q128LanePolicy policy,
                                                   const CancelTest& cancel) {
    if (!snapshot) throw std::invalid_argument("graph snapshot is required");
    if (!limits_.native_nam) {
        for (const pedalboard::Node& node : snapshot->nodes()) {
            if (node.runtimeProfile == "native-nam-required-v1") {
                throw std::invalid_argument("This engine does not provide the required native NAM runtime");
            }
        }
    }
    if (installed_cabinet_ir_) {
        bool rewrite = false;
        for (const pedalboard::Node& node : snapshot->nodes()) rewrite = rewrite || qualifies_for_installed_cabinet_ir(node);
        if (rewrite) {
            std::vector<pedalboard::Node> nodes = snapshot->nodes();
            for (pedalboard::Node& node : nodes) {
                if (qualifies_for_installed_cabinet_ir(node)) {
                    node.effectSha256 = std::string(appliance::model_renderers::second_ir_renderer_identity());
                }
            }
            snapshot = Snapshot::create(std::move(nodes), snapshot->channels(), snapshot->blockFrames());
        }
    }

    auto session = std::make_shared<Session>();
    session->q128 = policy != Q128LanePolicy::standard;
    std::shared_ptr<EffectGatewayBackend> graph_backend = backend_;
    PreparedGraph::BackendFactory factory = isolated_backend_;
    if (policy != Q128LanePolicy::standard) {
        std::shared_ptr<EffectGatewayBackend> source = backend_;
        if (policy == Q128LanePolicy::streamed_q128 && isolated_backend_) source = isolated_backend_();
        graph_backend = RecoveringSharedGateway::make_private_q128_backend(
            std::dynamic_pointer_cast<RecoveringSharedGateway>(source), snapshot->nodes().size(),
            snapshot->channels());
        factory = nullptr;
    }
    session->graph = PreparedGraph::prepare(snapshot, graph_backend, budget_, estimate_, cancel, factory, policy);
    GraphInstanceInfo info;
    info.generation = session->graph->generation();
    info.block_frames = snapshot->blockFrames();
    info.channels = snapshot->channels();

    std::uint64_t published = 0;
    try {
        poll(cancel);
        published = publish(session);
        poll(cancel);
    } catch (...) {
        if (published != 0) {
            destroy_instance(published);
        } else {
            retire(*session);
        }
        throw;
    }
    info.instance_id = published;
    return info;
}

void PedalboardGateway::invoke_graph_operation(std::uint64_t instance_id, const PreparedGraph& graph,
                                               FunctionRef<void()> operation) {
    if (graph.schedules_turns()) {
        own_turns_.fetch_add(1, std::memory_order_relaxed);
        try {
            operation();
        } catch (...) {
            failed_own_turns_.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
    } else {
        scheduler_.invoke(instance_id, in_50ms(), operation);
    }
}

PedalboardGateway::SessionStats PedalboardGateway::session_stats() const {
    const FairSchedulerStats scheduled = scheduler_.stats();
    return SessionStats{admitted_sessions_.load(std::memory_order_relaxed),
                        scheduled.scheduled_operations + own_turns_.load(std::memory_order_relaxed),
                        scheduled.scheduler_failures + failed_own_turns_.load(std::memory_order_relaxed)};
}

GraphProcessResult PedalboardGateway::process_graph(std::uint64_t generation, const GatewayProcessRequest& request) {
    const std::shared_ptr<Session> session = find(request.instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired || session->q128 || !session->graph || session->graph->generation() != generation) {
        throw std::invalid_argument("graph PROCESS has a stale generation or wrong instance kind");
    }
    PreparedGraph& graph = *session->graph;
    if (request.channels != graph.snapshot()->channels() || request.deadline == 0) {
        throw std::invalid_argument("graph PROCESS changed its profile or omitted deadline");
    }
    GraphProcessResult result;
    invoke_graph_operation(request.instance_id, graph, [&] {
        const pedalboard::BlockResult block =
            graph.process(request.samples, request.frames, request.sequence, request.sample_position, request.deadline);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        result.generation = block.generation;
        result.status = block.status == pedalboard::block_processed     ? GraphProcessStatus::processed
                        : block.status == pedalboard::block_passthrough ? GraphProcessStatus::passthrough
                                                                        : GraphProcessStatus::faulted;
        result.bypassed = result.status != GraphProcessStatus::processed;
        result.sequence = block.sequence;
        result.sample_position = block.sample_position;
        result.frames = block.frames;
        result.channels = block.channels;
        result.completed_at =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        result.processing_ns = block.service_work_ns;
        const std::size_t count = static_cast<std::size_t>(block.frames) * block.channels;
        result.samples.assign(block.samples.begin(), block.samples.begin() + count);
    });
    return result;
}

std::vector<pedalboard::BlockResult> PedalboardGateway::process_private_q128_graph(
    std::uint64_t instance_id, std::uint64_t generation, std::uint64_t sequence, std::uint64_t sample_position,
    std::span<const pedalboard::BurstQuantum> quanta, const std::atomic<bool>* cancel,
    const PreparedGraph::BurstPrefix* prefix) {
    const std::shared_ptr<Session> session = find(instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired || !session->q128 || !session->graph) {
        throw std::invalid_argument("graph has no private Q128 admission");
    }
    own_turns_.fetch_add(1, std::memory_order_relaxed);
    try {
        return session->graph->process_q128_burst(generation, sequence, sample_position, quanta, cancel, prefix);
    } catch (...) {
        failed_own_turns_.fetch_add(1, std::memory_order_relaxed);
        throw;
    }
}

GraphControlResult PedalboardGateway::set_graph_controls(const GraphControlRequest& request) {
    const std::shared_ptr<Session> session = find(request.instance_id);
    std::lock_guard guard(session->lock);
    if (session->retired || !session->graph || session->graph->generation() != request.generation) {
        throw std::invalid_argument("graph controls target an unowned generation");
    }
    PreparedGraph& graph = *session->graph;
    invoke_graph_operation(request.instance_id, graph, [&] {
        graph.set_controls(request.nodes, request.client_revision, request.effective_sample_position);
    });
    return GraphControlResult{request.instance_id, request.generation, request.client_revision,
                              request.effective_sample_position};
}

}  // namespace orvex::service
