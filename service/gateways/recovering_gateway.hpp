#pragma once
// The engine service's effect gateway over one shared effect runtime. The runtime is made
// by a factory when the first instance is created (cold start), stopped after an idle time
// (on the lifecycle thread), replaced when it fails with every live instance re-created in
// the new one (recovery), and refused for good once failures pass the configured limits
// (circuits). The gateway hands out its own instance ids, so a caller's instances survive
// a change of runtime, and keeps two timelines per instance: the caller's, which must be
// contiguous, and the runtime's, which restarts at every recovery. Every call into the
// runtime runs as a turn of the gateway's fair scheduler, one scheduler client per
// instance.
//
// Lock order: runtime_mutex_ before instances_mutex_. instances_mutex_ is held only for
// short map reads and writes, never across a runtime or factory call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "catalog/asset_catalog.hpp"
#include "catalog/effect_catalog.hpp"
#include "gateway/fair_operation_scheduler.hpp"
#include "gateway/runtime_gateways.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "gateways/gateway_clock.hpp"

namespace orvex::service {

class PrivateQ128RuntimeStages;

// How long an operation may wait for its scheduler turn before it expires.
struct RecoveringGatewayTiming {
    std::chrono::milliseconds audio_turn{50};     // blocks, pairs and graph turns
    std::chrono::milliseconds control_turn{2000};  // control changes and destruction
    std::chrono::milliseconds create_turn{30000};  // instance creation
};

class RecoveringRuntimeGateway final : public RecoveringSharedGateway {
public:
    using EffectResolver = std::function<appliance::ResolvedEffect(std::string_view effect_sha256)>;
    using AssetResolver = std::function<appliance::ResolvedAsset(const appliance::AssetReference&)>;
    using RuntimeFactory = std::function<std::unique_ptr<SharedRuntimeBackend>()>;

    // Throws std::invalid_argument "recovering gateway configuration is invalid" for an
    // empty effect resolver or runtime factory or limits outside their ranges (the
    // scheduler's own check of its limits comes first), std::system_error "thread
    // constructor failed" when the lifecycle thread cannot start. The asset resolver may
    // be empty (no asset catalog).
    RecoveringRuntimeGateway(EffectResolver effect_resolver, RuntimeFactory runtime_factory,
                             GatewayRecoveryLimits limits, AssetResolver asset_resolver,
                             std::shared_ptr<GatewayClock> clock = steady_gateway_clock(),
                             RecoveringGatewayTiming timing = {});
    ~RecoveringRuntimeGateway() override;

    // EffectGatewayBackend
    void process_turn(std::uint64_t instance_id, const TurnOperation& operation) override;
    void process_audio_turn(std::uint64_t instance_id, std::uint16_t frames, std::uint64_t deadline,
                            const TurnOperation& operation) override;
    bool schedules_graph_turns() const override { return true; }
    std::uint64_t resolve_effect(const std::string& effect_sha256) override;
    void resolve_assets(const std::vector<appliance::AssetReference>& assets) override;
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& request) override;
    GatewayInstanceInfo create_prepared_instance(const GatewayCreateRequest& request,
                                                 const CancelTest& cancel) override;
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override;
    std::array<GatewayProcessResult, 2> process_pair(const std::array<GatewayProcessRequest, 2>& requests) override;
    GatewayControlResult set_controls(const GatewayControlRequest& request) override;
    void destroy_instance(std::uint64_t instance_id) override;

    // RecoveringSharedGateway
    bool lifecycle_runtime_active() const override;
    GatewayRecoveryStats recovery_stats() const override;
    FairSchedulerStats scheduler_stats() const override { return scheduler_.stats(); }

    // Wakes the lifecycle thread and cohort waits after the gateway's clock was advanced
    // by hand (a manual clock's waits only end when notified).
    void clock_advanced();

    // The create options of a request for its resolved effect (checks the request's
    // identity, controls, ABI text and assets, resolving the assets).
    appliance::LiveEffectOptions make_options(const GatewayCreateRequest& request,
                                              const appliance::ResolvedEffect& effect) const;
    // Throws std::runtime_error "appliance changed or invalidated the requested effect
    // profile" unless the runtime's answer echoes the request.
    static void validate_created(const appliance::LiveEffectInfo& info, const GatewayCreateRequest& request);
    // The text under which failures of the request's effect are counted.
    static std::string circuit_key(const GatewayCreateRequest& request);

protected:
    std::shared_ptr<PrivateQ128StageGateway> create_private_q128_lanes(std::shared_ptr<RecoveringSharedGateway> self,
                                                                       std::uint64_t node_count,
                                                                       std::uint8_t channels) override;

private:
    friend class PrivateQ128RuntimeStages;

    struct Profile {
        appliance::EffectAbi detected_abi = appliance::EffectAbi::automatic;
        std::uint32_t sample_rate = 0;
        std::uint16_t max_block_frames = 0;
        std::uint16_t pipeline_latency_samples = 0;
        std::uint16_t max_in_flight = 0;
        std::uint8_t channels = 0;
        bool operator==(const Profile&) const = default;
    };

    struct Instance {
        std::uint64_t client = 0;
        std::uint64_t runtime_instance = 0;
        std::uint64_t generation = 0;
        appliance::LiveEffectOptions options;
        std::string effect_sha256;
        std::string circuit_key;
        Profile profile;
        std::uint64_t state_revision = 0;
        bool client_position_known = false;
        bool client_sequence_known = false;
        bool failed = false;
        std::uint64_t client_sequence = 0;
        std::uint64_t client_position = 0;
        std::uint64_t runtime_sequence = 1;
        std::uint64_t runtime_position = 0;
    };

    struct Counters {
        std::atomic<std::uint64_t> isolated_instance_failures{0};
        std::atomic<std::uint64_t> shared_runtime_failures{0};
        std::atomic<std::uint64_t> recovery_attempts{0};
        std::atomic<std::uint64_t> recovery_successes{0};
        std::atomic<std::uint64_t> recovery_failures{0};
        std::atomic<std::uint64_t> reconstructed_instances{0};
        std::atomic<std::uint64_t> circuit_rejections{0};
        std::atomic<std::uint64_t> cold_start_attempts{0};
        std::atomic<std::uint64_t> cold_start_successes{0};
        std::atomic<std::uint64_t> cold_start_failures{0};
        std::atomic<std::uint64_t> idle_stop_arms{0};
        std::atomic<std::uint64_t> idle_stop_cancellations{0};
        std::atomic<std::uint64_t> idle_stop_completions{0};
    };

    static Profile profile_of(const appliance::LiveEffectInfo& info);
    static GatewayInstanceInfo instance_info(std::uint64_t id, const appliance::LiveEffectInfo& info);

    // Runtime life (runtime_mutex_ held unless said otherwise).
    void ensure_runtime_locked();
    void note_create_failure_locked(const std::string& key);
    void note_operation_failure_locked(std::uint64_t external_id);
    void mark_runtime_failed_locked();
    bool runtime_responds_locked();
    void arm_idle_stop_locked();
    void begin_create();                   // takes runtime_mutex_
    void finish_create(bool created);      // takes runtime_mutex_
    void await_create_cohort();            // takes runtime_mutex_
    void release_active_instance();        // takes runtime_mutex_
    std::uint64_t next_external_instance();
    void lifecycle_loop();
    // Counts a failure of the circuit key (instances_mutex_ held).
    void count_circuit_failure_locked(const std::string& key);

    GatewayProcessResult result_of(const GatewayProcessRequest& request, appliance::LiveProcessResult&& result,
                                   std::uint64_t completed_at) const;

    EffectResolver effect_resolver_;
    AssetResolver asset_resolver_;
    RuntimeFactory runtime_factory_;
    GatewayRecoveryLimits limits_;
    std::shared_ptr<GatewayClock> clock_;
    RecoveringGatewayTiming timing_;

    mutable std::mutex instances_mutex_;
    std::unordered_map<std::uint64_t, Instance> instances_;
    std::unordered_map<std::string, std::uint8_t> circuit_failures_;

    mutable std::mutex runtime_mutex_;
    std::condition_variable runtime_changed_;
    std::unique_ptr<SharedRuntimeBackend> runtime_;
    GatewayClock::TimePoint idle_deadline_{};
    bool idle_armed_ = false;
    std::thread lifecycle_thread_;
    bool stopping_ = false;
    std::uint64_t pending_creates_ = 0;
    std::uint8_t cold_start_streak_ = 0;
    std::atomic<bool> runtime_failed_{false};
    std::atomic<bool> runtime_available_{false};
    std::atomic<bool> runtime_idle_{true};
    std::atomic<bool> idle_stop_armed_{false};
    std::atomic<std::uint64_t> runtime_generation_{0};
    std::atomic<std::uint64_t> active_instances_{0};
    std::atomic<std::uint64_t> next_client_{1};
    std::atomic<std::uint64_t> next_external_id_{1};
    Counters counters_;
    // Last, so it is the first member destroyed: its thread has ended before the state
    // its operations use goes away.
    FairOperationScheduler scheduler_;
};

}  // namespace orvex::service
