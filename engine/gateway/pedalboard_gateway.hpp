#pragma once
// The engine service's graph gateway: owns every client's legacy single-effect instance
// or prepared pedalboard graph under a service-owned id, charges them against one budget,
// serialises their real-time work through one fair scheduler and forwards effect work to
// an inner backend of isolated runtimes.
//
// Lock order: a session's lock, then the sessions lock (taken alone by find and publish,
// and only for lookups, publication and erasure), then the scheduler's and the budget's
// own locks. No lock of this class is held while the inner backend runs effect code,
// except the session lock of the session the work belongs to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gateway/effect_gateway.hpp"
#include "gateway/fair_operation_scheduler.hpp"
#include "gateway/prepared_graph.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::service {

class PedalboardGateway : public GraphGatewayBackend {
public:
    using Estimate = std::function<pedalboard::Resources(const std::string&)>;
    using BackendFactory = std::function<std::shared_ptr<EffectGatewayBackend>()>;

    static constexpr FairSchedulerLimits scheduler_limits{16, 1, 16};

    PedalboardGateway(std::shared_ptr<EffectGatewayBackend> backend, pedalboard::Resources capacity,
                      Estimate estimate, bool native_nam, std::uint16_t appliance_ceiling, bool machine_scaled,
                      BackendFactory isolated_backend, bool installed_cabinet_ir);
    ~PedalboardGateway() override;

    GraphLimits graph_limits() const override { return limits_; }

    // Lifecycle queries: they only try locks and never wait for them.
    bool lifecycle_isolated_runtime_active() const;
    // Live sessions (instances and graphs), or nothing when the sessions lock is busy.
    std::optional<std::size_t> lifecycle_session_count() const;

    std::uint64_t resolve_effect(const std::string& effect_sha256) override;
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& request) override;
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override;
    GatewayControlResult set_controls(const GatewayControlRequest& request) override;
    void destroy_instance(std::uint64_t instance_id) override;

    GraphInstanceInfo create_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                   const CancelTest& cancel) override;
    GraphInstanceInfo create_private_q128_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                                const CancelTest& cancel);
    GraphInstanceInfo create_streamed_q128_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                                 const CancelTest& cancel);
    GraphProcessResult process_graph(std::uint64_t generation, const GatewayProcessRequest& request) override;
    std::vector<pedalboard::BlockResult> process_private_q128_graph(
        std::uint64_t instance_id, std::uint64_t generation, std::uint64_t sequence, std::uint64_t sample_position,
        std::span<const pedalboard::BurstQuantum> quanta, const std::atomic<bool>* cancel,
        const pedalboard::PreparedGraph::BurstPrefix* prefix);
    GraphControlResult set_graph_controls(const GraphControlRequest& request) override;

    FairSchedulerStats scheduler_stats() const { return scheduler_.stats(); }

    // What the gateway's sessions did over its life: sessions (graphs and instances) admitted,
    // and their turns (blocks, control changes, private Q128 bursts) run and failed, through
    // the gateway's scheduler or on the turns of a graph's own backend.
    struct SessionStats {
        std::uint64_t admitted_sessions = 0;
        std::uint64_t scheduled_turns = 0;
        std::uint64_t failed_turns = 0;
    };
    SessionStats session_stats() const;
    const std::shared_ptr<pedalboard::Budget>& budget() const noexcept { return budget_; }

private:
    struct Session {
        std::mutex lock;
        bool retired = false;
        bool q128 = false;
        std::unique_ptr<pedalboard::PreparedGraph> graph;
        std::uint64_t backend_instance_id = 0;
        pedalboard::Resources resources{};
        bool reserved = false;
    };

    std::shared_ptr<Session> find(std::uint64_t instance_id) const;
    std::uint64_t publish(const std::shared_ptr<Session>& session);
    void retire(Session& session) noexcept;
    GraphInstanceInfo prepare_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                    pedalboard::Q128LanePolicy policy, const CancelTest& cancel);
    void invoke_graph_operation(std::uint64_t instance_id, const pedalboard::PreparedGraph& graph,
                                FunctionRef<void()> operation);

    std::shared_ptr<EffectGatewayBackend> backend_;
    BackendFactory isolated_backend_;
    std::shared_ptr<pedalboard::Budget> budget_;
    Estimate estimate_;
    GraphLimits limits_;
    bool installed_cabinet_ir_;
    FairOperationScheduler scheduler_;
    mutable std::mutex sessions_lock_;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::uint64_t next_instance_id_ = 1;
    std::atomic<std::uint64_t> admitted_sessions_{0};
    std::atomic<std::uint64_t> own_turns_{0};  // graph turns outside the gateway's scheduler
    std::atomic<std::uint64_t> failed_own_turns_{0};
};

}  // namespace orvex::service
