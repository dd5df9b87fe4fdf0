#pragma once
// The executable form of one pedalboard snapshot: one isolated mono effect instance per
// node and channel, created through an effect gateway backend and charged against the
// engine budget. Runs blocks stage by stage, applies controls at block boundaries, runs
// 128-frame bursts as a software pipeline on lane threads, and tears everything down
// last-created first.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gateway/effect_gateway.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::pedalboard {

enum class Q128LanePolicy : std::uint8_t { standard = 0, private_q128 = 1, streamed_q128 = 2 };

inline constexpr std::uint32_t block_processed = 0;
inline constexpr std::uint32_t block_passthrough = 1;
inline constexpr std::uint32_t block_faulted = 2;

struct BlockResult {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_position = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    std::uint32_t status = block_processed;
    std::array<float, 512> samples{};
    std::uint32_t service_work_ns = 0;
};

struct BurstQuantum {
    std::span<const float> samples;   // channels x 128 interleaved samples
    std::int64_t deadline = 0;        // at least 1
    std::uint64_t* ready_ns = nullptr;  // receives when the quantum left the last stage
};

class PreparedGraph {
public:
    class BurstExecutor;

    struct BurstPrefix {
        std::uint64_t quanta = 0;
        std::function<void(std::span<const BlockResult>)> deliver;
    };

    using Estimate = std::function<Resources(const std::string&)>;
    using BackendFactory = std::function<std::shared_ptr<service::EffectGatewayBackend>()>;

    static constexpr std::uint16_t burst_frames = 128;
    static constexpr std::size_t maximum_burst_quanta = 8;
    static constexpr std::size_t maximum_lanes = 8;

    static std::unique_ptr<PreparedGraph> prepare(std::shared_ptr<const Snapshot> snapshot,
                                                  std::shared_ptr<service::EffectGatewayBackend> backend,
                                                  std::shared_ptr<Budget> budget, const Estimate& estimate,
                                                  const service::CancelTest& cancel,
                                                  const BackendFactory& isolated_backend, Q128LanePolicy lane_policy);

    PreparedGraph(std::shared_ptr<const Snapshot> snapshot, std::shared_ptr<service::EffectGatewayBackend> backend,
                  std::shared_ptr<Budget> budget);
    ~PreparedGraph();
    PreparedGraph(const PreparedGraph&) = delete;
    PreparedGraph& operator=(const PreparedGraph&) = delete;

    bool schedules_turns() const;

    // Real-time entry point: no heap allocation of its own on the sample path.
    BlockResult process(std::span<const float> samples, std::uint16_t frames, std::uint64_t sequence,
                        std::uint64_t sample_position, std::uint64_t deadline);
    // Real-time entry point: runs stage `stage` on `block` in place.
    void process_stage(std::size_t stage, BlockResult& block, std::uint64_t deadline);

    void set_controls(const std::vector<service::GraphNodeControl>& controls, std::uint64_t client_revision,
                      std::uint64_t effective_sample_position);

    std::vector<BlockResult> process_q128_burst(std::uint64_t generation, std::uint64_t sequence,
                                                std::uint64_t sample_position, std::span<const BurstQuantum> quanta,
                                                const std::atomic<bool>* cancel, const BurstPrefix* prefix);

    const std::shared_ptr<const Snapshot>& snapshot() const noexcept { return snapshot_; }
    const std::shared_ptr<service::EffectGatewayBackend>& backend() const noexcept { return backend_; }
    const std::shared_ptr<Budget>& budget() const noexcept { return budget_; }
    const std::vector<std::uint64_t>& instances() const noexcept { return instances_; }
    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    std::uint64_t generation() const noexcept { return generation_; }
    std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    std::uint64_t next_position() const noexcept { return next_position_; }
    std::uint64_t control_revision() const noexcept { return control_revision_; }
    bool faulted() const noexcept { return faulted_; }
    bool has_burst_executor() const noexcept { return burst_executor_ != nullptr; }
    const Resources& reserved() const noexcept { return reserved_; }

private:
    // The one line that says the graph faulted: the node of `stage`, the block's deadline
    // and how long the node took, from `started_ns` (steady clock) until now.
    void log_fault(std::size_t stage, std::uint64_t deadline, std::uint64_t started_ns,
                   std::exception_ptr error) const noexcept;

    std::shared_ptr<const Snapshot> snapshot_;
    std::shared_ptr<service::EffectGatewayBackend> backend_;
    std::shared_ptr<Budget> budget_;
    std::vector<std::uint64_t> instances_;
    Resources reserved_{};
    bool exclusive_ = false;
    std::unique_ptr<BurstExecutor> burst_executor_;
    std::uint64_t generation_ = 0;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t next_position_ = 0;
    bool faulted_ = false;
    std::vector<Node> nodes_;
    std::uint64_t control_revision_ = 0;
};

// Lane threads of a Q128 graph: lane L owns stages [L*stages/lanes, (L+1)*stages/lanes).
class PreparedGraph::BurstExecutor {
public:
    using LaneFunction = std::function<void(std::size_t lane, std::size_t first, std::size_t end)>;

    explicit BurstExecutor(std::size_t stages);
    ~BurstExecutor();
    BurstExecutor(const BurstExecutor&) = delete;
    BurstExecutor& operator=(const BurstExecutor&) = delete;

    std::size_t stages() const noexcept { return stages_; }
    std::size_t lanes() const noexcept { return lanes_; }

    // Runs `job` once on every lane; returns when all lanes have returned.
    void dispatch(const LaneFunction& job);
    void stop() noexcept;

private:
    void lane(std::size_t index);

    struct State;
    std::size_t stages_;
    std::size_t lanes_;
    std::unique_ptr<State> state_;
};

class GraphSlot {
public:
    // Makes `candidate` the active graph and returns the graph it replaced.
    std::unique_ptr<PreparedGraph> activate(std::unique_ptr<PreparedGraph> candidate);
    PreparedGraph* active() const noexcept { return active_.get(); }

private:
    std::unique_ptr<PreparedGraph> active_;
};

}  // namespace orvex::pedalboard
