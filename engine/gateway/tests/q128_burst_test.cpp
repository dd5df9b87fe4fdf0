#include "gateway/prepared_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <limits>
#include <mutex>
#include <set>

#include "platform/testing/error_of.hpp"
#include "recording_backend.hpp"

using orvex::pedalboard::block_faulted;
using orvex::pedalboard::block_processed;
using orvex::pedalboard::BlockResult;
using orvex::pedalboard::Budget;
using orvex::pedalboard::BurstQuantum;
using orvex::pedalboard::PreparedGraph;
using orvex::pedalboard::Q128LanePolicy;
using orvex::pedalboard::Resources;
using orvex::pedalboard::Snapshot;
using namespace orvex::test;

namespace {

// Input of a whole burst: `count` quanta of channels x 128 samples.
struct BurstInput {
    BurstInput(std::size_t count, std::uint8_t channels) : samples(count), ready(count, 0) {
        for (std::size_t j = 0; j < count; ++j) {
            samples[j].resize(channels * 128u);
            for (std::size_t i = 0; i < samples[j].size(); ++i) samples[j][i] = 0.01f * static_cast<float>(j + 1) + 1e-5f * i;
            quanta.push_back({samples[j], 1000, &ready[j]});
        }
    }
    std::vector<std::vector<float>> samples;
    std::vector<std::uint64_t> ready;
    std::vector<BurstQuantum> quanta;
};

class Q128Burst : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<Budget> budget = std::make_shared<Budget>(Resources{128, 1ull << 40, 1024});

    std::unique_ptr<PreparedGraph> prepare(std::size_t nodes, std::uint8_t channels = 1,
                                           Q128LanePolicy policy = Q128LanePolicy::streamed_q128) {
        return PreparedGraph::prepare(Snapshot::create(gain_chain(nodes), channels, 128), backend, budget, unit_cost,
                                      {}, {}, policy);
    }
};

std::vector<std::size_t> lane_sizes(std::size_t stages) {
    PreparedGraph::BurstExecutor executor(stages);
    std::vector<std::size_t> sizes(executor.lanes());
    std::mutex lock;
    executor.dispatch([&](std::size_t lane, std::size_t first, std::size_t end) {
        std::lock_guard guard(lock);
        sizes[lane] = end - first;
    });
    return sizes;
}

}  // namespace

TEST(BurstExecutor, splits_stages_into_at_most_eight_contiguous_lanes) {
    EXPECT_EQ(lane_sizes(3), (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(lane_sizes(12), (std::vector<std::size_t>{1, 2, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(lane_sizes(21), (std::vector<std::size_t>{2, 3, 2, 3, 3, 2, 3, 3}));
}

TEST(BurstExecutor, refuses_a_second_job_while_one_runs) {
    PreparedGraph::BurstExecutor executor(2);
    std::string refusal;
    executor.dispatch([&](std::size_t lane, std::size_t, std::size_t) {
        if (lane == 0) refusal = error_of([&] { executor.dispatch([](std::size_t, std::size_t, std::size_t) {}); });
    });
    EXPECT_EQ(refusal, "an independent graph burst is already running");
}

TEST_F(Q128Burst, pipelines_quanta_through_one_to_eight_lanes) {
    for (std::size_t nodes = 1; nodes <= 8; ++nodes) {
        for (std::uint8_t channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(nodes) + " nodes, " + std::to_string(channels) + " channels");
            backend = std::make_shared<RecordingBackend>();
            auto graph = prepare(nodes, channels, Q128LanePolicy::private_q128);
            BurstInput input(8, channels);
            const auto results = graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, nullptr, nullptr);
            ASSERT_EQ(results.size(), 8u);
            const float gain = std::pow(2.0f, static_cast<float>(nodes));
            for (std::size_t j = 0; j < 8; ++j) {
                EXPECT_EQ(results[j].status, block_processed);
                EXPECT_EQ(results[j].sequence, 1 + j);
                EXPECT_EQ(results[j].sample_position, 128 * j);
                EXPECT_EQ(results[j].frames, 128);
                EXPECT_FLOAT_EQ(results[j].samples[5], gain * input.samples[j][5]);
                EXPECT_NE(input.ready[j], 0u);
            }
            // Each stage runs on one lane thread, in quantum order.
            std::map<std::uint64_t, std::set<std::thread::id>> threads;
            for (std::size_t i = 0; i < backend->processed.size(); ++i) {
                threads[backend->processed[i]].insert(backend->process_threads[i]);
            }
            std::set<std::thread::id> lanes;
            for (const auto& [id, used] : threads) {
                EXPECT_EQ(used.size(), 1u);
                lanes.insert(*used.begin());
            }
            EXPECT_EQ(lanes.size(), nodes);
            EXPECT_EQ(graph->next_sequence(), 9u);
            EXPECT_EQ(graph->next_position(), 1024u);
            BurstInput next(2, channels);
            EXPECT_EQ(graph->process_q128_burst(graph->generation(), 9, 1024, next.quanta, nullptr, nullptr)[1].status,
                      block_processed);
        }
    }
}

TEST_F(Q128Burst, hands_out_the_prefix_as_soon_as_quantum_four_leaves_the_last_stage) {
    auto graph = prepare(3);
    const std::uint64_t last_stage_instance = 3;
    std::mutex lock;
    std::condition_variable changed;
    bool delivered = false;
    bool waited_too_long = false;
    // The last stage holds quantum 5 back until the prefix has been handed out, so the
    // burst can only finish if the prefix leaves before the tail is done.
    backend->on_process = [&](const orvex::service::GatewayProcessRequest& request) {
        if (request.instance_id != last_stage_instance || request.sequence != 6) return;
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return delivered; })) waited_too_long = true;
    };
    BurstInput input(8, 1);
    std::vector<BlockResult> prefix_results;
    int deliveries = 0;
    PreparedGraph::BurstPrefix prefix{5, [&](std::span<const BlockResult> head) {
                                          prefix_results.assign(head.begin(), head.end());
                                          ++deliveries;
                                          {
                                              std::lock_guard guard(lock);
                                              delivered = true;
                                          }
                                          changed.notify_all();
                                      }};
    const auto results = graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, nullptr, &prefix);
    EXPECT_FALSE(waited_too_long);
    EXPECT_EQ(deliveries, 1);
    ASSERT_EQ(prefix_results.size(), 5u);
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_EQ(prefix_results[j].status, block_processed);
        EXPECT_FLOAT_EQ(prefix_results[j].samples[0], 8.0f * input.samples[j][0]);
    }
    EXPECT_EQ(results[7].status, block_processed);
}

TEST_F(Q128Burst, refuses_bursts_it_cannot_admit_and_stays_usable) {
    auto graph = prepare(2);
    const std::uint64_t generation = graph->generation();
    const std::string admission = "graph has no independent Q128 burst admission";
    BurstInput nine(9, 1), one(1, 1), eight(8, 1);
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, {}, nullptr, nullptr); }), admission);
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, nine.quanta, nullptr, nullptr); }), admission);
    const std::string discontinuity = "burst generation or timeline discontinuity";
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation + 1, 1, 0, one.quanta, nullptr, nullptr); }),
              discontinuity);
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 2, 0, one.quanta, nullptr, nullptr); }),
              discontinuity);
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 128, one.quanta, nullptr, nullptr); }),
              discontinuity);
    for (std::uint64_t quanta : {0, 8}) {
        PreparedGraph::BurstPrefix prefix{quanta, [](std::span<const BlockResult>) {}};
        EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, eight.quanta, nullptr, &prefix); }),
                  "invalid graph burst prefix");
    }
    const std::atomic<bool> canceled{true};
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, one.quanta, &canceled, nullptr); }),
              "graph burst canceled before dispatch");
    BurstInput bad(1, 1);
    bad.samples[0].pop_back();
    bad.quanta[0].samples = bad.samples[0];
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, bad.quanta, nullptr, nullptr); }),
              "invalid graph burst input");
    BurstInput nan(1, 1);
    nan.samples[0][3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, nan.quanta, nullptr, nullptr); }),
              "invalid graph burst input");
    BurstInput late(1, 1);
    late.quanta[0].deadline = 0;
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(generation, 1, 0, late.quanta, nullptr, nullptr); }),
              "invalid graph burst input");
    EXPECT_FALSE(graph->faulted());
    EXPECT_EQ(graph->process_q128_burst(generation, 1, 0, one.quanta, nullptr, nullptr)[0].status, block_processed);

    auto standard = PreparedGraph::prepare(Snapshot::create(gain_chain(1), 1, 128), backend, budget, unit_cost, {},
                                           {}, Q128LanePolicy::standard);
    EXPECT_EQ(error_of([&] { standard->process_q128_burst(standard->generation(), 1, 0, one.quanta, nullptr, nullptr); }),
              admission);
}

TEST_F(Q128Burst, a_failing_stage_returns_the_whole_burst_dry) {
    auto graph = prepare(3);
    backend->fail_on_sequence = 4;  // quantum 3
    BurstInput input(8, 1);
    const auto results = graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, nullptr, nullptr);
    for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(results[j].status, block_faulted);
        EXPECT_EQ(results[j].samples[0], input.samples[j][0]);
    }
    EXPECT_TRUE(graph->faulted());
    backend->fail_on_sequence = 0;
    BurstInput next(2, 1);
    EXPECT_EQ(graph->process_q128_burst(graph->generation(), 9, 1024, next.quanta, nullptr, nullptr)[0].status,
              block_faulted);
}

TEST_F(Q128Burst, a_faulting_burst_is_logged_once_with_the_failing_node) {
    auto graph = prepare(3);
    backend->fail_on_sequence = 4;  // quantum 3, in the first stage
    const std::string log = logged_during([&] {
        BurstInput input(8, 1);
        graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, nullptr, nullptr);
        BurstInput next(2, 1);
        graph->process_q128_burst(graph->generation(), 9, 1024, next.quanta, nullptr, nullptr);
    });
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Pedalboard graph faulted at node \"n0\" (1 of 3): effect failed; block due "), std::string::npos)
        << log;
}

TEST_F(Q128Burst, a_cancel_while_lanes_run_faults_the_graph) {
    auto graph = prepare(2);
    std::atomic<bool> cancel{false};
    backend->on_process = [&](const orvex::service::GatewayProcessRequest& request) {
        if (request.sequence == 3) cancel.store(true, std::memory_order_release);
    };
    BurstInput input(8, 1);
    const auto results = graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, &cancel, nullptr);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(results[j].status, block_faulted);
    EXPECT_TRUE(graph->faulted());
}

TEST_F(Q128Burst, asks_for_admission_before_every_burst) {
    auto graph = prepare(2);
    EXPECT_EQ(backend->burst_admissions.size(), 1u);  // at preparation
    EXPECT_EQ(backend->burst_admissions[0], (std::vector<std::uint64_t>{1, 2}));
    BurstInput input(1, 1);
    graph->process_q128_burst(graph->generation(), 1, 0, input.quanta, nullptr, nullptr);
    EXPECT_EQ(backend->burst_admissions.size(), 2u);
    backend->allow_bursts = false;
    BurstInput next(1, 1);
    EXPECT_EQ(error_of([&] { graph->process_q128_burst(graph->generation(), 2, 128, next.quanta, nullptr, nullptr); }),
              "graph has no independent Q128 burst admission");
}
