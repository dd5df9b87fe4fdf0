// 128-frame bursts: the stages of a graph split into up to 8 contiguous lanes, each on a
// thread of its own; quantum j flows from lane to lane while earlier lanes already work
// on quantum j + 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "prepared_graph.hpp"

namespace orvex::pedalboard {

struct PreparedGraph::BurstExecutor::State {
    std::mutex lock;
    std::condition_variable wake;
    const LaneFunction* job = nullptr;
    std::uint64_t dispatches = 0;
    std::uint64_t remaining = 0;
    bool stopping = false;
    std::array<std::thread, maximum_lanes> threads;
};

PreparedGraph::BurstExecutor::BurstExecutor(std::size_t stages)
    : stages_(stages), lanes_(std::min(stages, maximum_lanes)), state_(std::make_unique<State>()) {
    try {
        for (std::size_t lane = 0; lane < lanes_; ++lane) {
            state_->threads[lane] = std::thread([this, lane] { this->lane(lane); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

PreparedGraph::BurstExecutor::~BurstExecutor() { stop(); }

void PreparedGraph::BurstExecutor::lane(std::size_t index) {
    std::unique_lock guard(state_->lock);
    std::uint64_t seen = 0;  // a job dispatched before this thread ran is still seen
    for (;;) {
        state_->wake.wait(guard, [&] { return state_->dispatches != seen || state_->stopping; });
        if (state_->stopping) return;
        const LaneFunction* job = state_->job;
        seen = state_->dispatches;
        guard.unlock();
        try {
            (*job)(index, index * stages_ / lanes_, (index + 1) * stages_ / lanes_);
        } catch (...) {
            // The lane function reports its own failures; nothing may end this thread early.
        }
        guard.lock();
        if (--state_->remaining == 0) {
            state_->job = nullptr;
            state_->wake.notify_all();
        }
    }
}

void PreparedGraph::BurstExecutor::dispatch(const LaneFunction& job) {
    std::unique_lock guard(state_->lock);
    if (state_->job != nullptr) throw std::invalid_argument("an independent graph burst is already running");
    if (lanes_ == 0) return;
    state_->job = &job;
    ++state_->dispatches;
    state_->remaining = lanes_;
    state_->wake.notify_all();
    state_->wake.wait(guard, [&] { return state_->job == nullptr; });
}

void PreparedGraph::BurstExecutor::stop() noexcept {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (std::thread& thread : state_->threads) {
        if (thread.joinable()) thread.join();
    }
}

namespace {

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Shared by the lanes of one burst; lives for one call.
struct BurstState {
    std::mutex lock;
    std::array<std::condition_variable, PreparedGraph::maximum_lanes> advanced;
    std::array<std::uint64_t, PreparedGraph::maximum_lanes> progress{};
    bool failed = false;
    std::size_t lanes = 0;
    // The first failure of a stage: which, when it started, and what it threw.
    std::size_t failed_stage = 0;
    std::uint64_t failed_deadline = 0;
    std::uint64_t failed_started = 0;
    std::exception_ptr error;

    void fail() {
        {
            std::lock_guard guard(lock);
            failed = true;
        }
        for (std::size_t l = 0; l < lanes; ++l) advanced[l].notify_all();
    }
    void fail_at(std::size_t stage, std::uint64_t deadline, std::uint64_t started, std::exception_ptr what) {
        {
            std::lock_guard guard(lock);
            if (!failed && !error) {
                failed_stage = stage;
                failed_deadline = deadline;
                failed_started = started;
                error = std::move(what);
            }
            failed = true;
        }
        for (std::size_t l = 0; l < lanes; ++l) advanced[l].notify_all();
    }
};

}  // namespace

std::vector<BlockResult> PreparedGraph::process_q128_burst(std::uint64_t generation, std::uint64_t sequence,
                                                           std::uint64_t sample_position,
                                                           std::span<const BurstQuantum> quanta,
                                                           const std::atomic<bool>* cancel,
                                                           const BurstPrefix* prefix) {
    const std::uint8_t channels = snapshot_->channels();
    auto* stages = dynamic_cast<service::IndependentGraphStages*>(backend_.get());
    if (!burst_executor_ || quanta.empty() || quanta.size() > maximum_burst_quanta || stages == nullptr ||
        !stages->allows_q128_burst(instances_, channels)) {
        throw std::invalid_argument("graph has no independent Q128 burst admission");
    }
    const std::uint64_t count = quanta.size();
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    if (generation != generation_ || sequence != next_sequence_ || sample_position != next_position_ ||
        sequence > top - count || sample_position > top - burst_frames * count) {
        throw std::invalid_argument("burst generation or timeline discontinuity");
    }
    if (prefix != nullptr && (prefix->quanta < 1 || prefix->quanta >= count || !prefix->deliver)) {
        throw std::invalid_argument("invalid graph burst prefix");
    }
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
        throw std::invalid_argument("graph burst canceled before dispatch");
    }
    const std::size_t samples_per_quantum = static_cast<std::size_t>(channels) * burst_frames;
    for (const BurstQuantum& quantum : quanta) {
        if (quantum.deadline < 1 || quantum.samples.size() != samples_per_quantum ||
            !std::all_of(quantum.samples.begin(), quantum.samples.end(), [](float s) { return std::isfinite(s); })) {
            throw std::invalid_argument("invalid graph burst input");
        }
    }

    std::vector<BlockResult> results(count);
    for (std::uint64_t j = 0; j < count; ++j) {
        BlockResult& block = results[j];
        block.generation = generation_;
        block.sequence = sequence + j;
        block.sample_position = sample_position + burst_frames * j;
        block.frames = burst_frames;
        block.channels = channels;
        block.status = block_processed;
        block.service_work_ns = 0;
        std::copy(quanta[j].samples.begin(), quanta[j].samples.end(), block.samples.begin());
    }
    next_sequence_ += count;
    next_position_ += burst_frames * count;

    BurstState burst;
    burst.lanes = burst_executor_->lanes();
    burst.progress[0] = count;
    burst.failed = faulted_;
    const std::size_t last_stage = nodes_.size();

    const BurstExecutor::LaneFunction lane_function = [&, this](std::size_t lane, std::size_t first, std::size_t end) {
        const bool owns_last = end == last_stage;
        for (std::uint64_t j = 0; j < count;) {
            {
                std::unique_lock guard(burst.lock);
                if (burst.failed) return;
                const auto canceled = [&] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
                burst.advanced[lane].wait(guard, [&] { return canceled() || j < burst.progress[lane] || burst.failed; });
                if (burst.failed) return;
                if (canceled()) {
                    guard.unlock();
                    burst.fail();
                    return;
                }
            }
            std::size_t stage = first;
            std::uint64_t stage_started = 0;
            try {
                const auto started = std::chrono::steady_clock::now();
                for (; stage < end; ++stage) {
                    stage_started = steady_ns();
                    process_stage(stage, results[j], static_cast<std::uint64_t>(quanta[j].deadline));
                }
                const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                const std::uint64_t spent = std::min<std::uint64_t>(elapsed < 0 ? 0 : elapsed, 4294967295u);
                const std::uint64_t sum = results[j].service_work_ns + spent;
                results[j].service_work_ns = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 4294967295u));
                if (owns_last && quanta[j].ready_ns != nullptr) *quanta[j].ready_ns = steady_ns();
                ++j;
                if (lane + 1 < burst.lanes) {
                    {
                        std::lock_guard guard(burst.lock);
                        burst.progress[lane + 1] = j;
                    }
                    burst.advanced[lane + 1].notify_all();
                }
                if (prefix != nullptr && owns_last && j == prefix->quanta) {
                    prefix->deliver(std::span<const BlockResult>(results.data(), j));
                }
            } catch (...) {
                burst.fail_at(stage, static_cast<std::uint64_t>(quanta[j].deadline),
                              stage_started != 0 ? stage_started : steady_ns(), std::current_exception());
                return;
            }
        }
    };
    if (!burst.failed) burst_executor_->dispatch(lane_function);

    if (burst.failed || (cancel != nullptr && cancel->load(std::memory_order_acquire))) {
        if (!faulted_ && burst.error) log_fault(burst.failed_stage, burst.failed_deadline, burst.failed_started, burst.error);
        faulted_ = true;
        for (std::uint64_t j = 0; j < count; ++j) {
            results[j].status = block_faulted;
            std::fill(results[j].samples.begin(), results[j].samples.end(), 0.0f);
            std::copy(quanta[j].samples.begin(), quanta[j].samples.end(), results[j].samples.begin());
        }
    }
    return results;
}

}  // namespace orvex::pedalboard
