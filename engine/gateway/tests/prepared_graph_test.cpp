#include "gateway/prepared_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "platform/testing/error_of.hpp"
#include "recording_backend.hpp"

using orvex::pedalboard::block_faulted;
using orvex::pedalboard::block_passthrough;
using orvex::pedalboard::block_processed;
using orvex::pedalboard::Budget;
using orvex::pedalboard::GraphSlot;
using orvex::pedalboard::Node;
using orvex::pedalboard::PreparedGraph;
using orvex::pedalboard::Q128LanePolicy;
using orvex::pedalboard::Resources;
using orvex::pedalboard::Snapshot;
using orvex::service::GraphCapacityError;
using orvex::service::GraphCapacityReason;
using orvex::service::GraphNodeControl;
using orvex::service::GraphPreparationCanceled;
using namespace orvex::test;

namespace {

class PreparedGraphTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<Budget> budget = std::make_shared<Budget>(Resources{16, 16ull << 30, 64});

    std::unique_ptr<PreparedGraph> prepare(std::vector<Node> nodes, std::uint8_t channels = 1,
                                           std::uint16_t frames = 128,
                                           Q128LanePolicy policy = Q128LanePolicy::standard,
                                           const orvex::service::CancelTest& cancel = {}) {
        return PreparedGraph::prepare(Snapshot::create(std::move(nodes), channels, frames), backend, budget,
                                      unit_cost, cancel, {}, policy);
    }

    static std::vector<float> ramp(std::size_t count, float start = 0.25f) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = start + 0.001f * static_cast<float>(i);
        return samples;
    }
};

GraphNodeControl control_of(const Node& node) {
    GraphNodeControl control;
    control.node_id = node.id;
    control.knobs = node.knobs;
    control.switches = node.switches;
    control.stomp = node.stomp;
    control.bypass = node.bypass;
    control.active_knobs = node.activeKnobs;
    return control;
}

}  // namespace

TEST_F(PreparedGraphTest, an_empty_graph_passes_blocks_through) {
    auto graph = prepare({}, 1, 256);
    EXPECT_EQ(graph->generation(), 1u);
    EXPECT_EQ(budget->used(), Resources{});
    EXPECT_FALSE(graph->schedules_turns());
    const auto input = ramp(256);
    const auto block = graph->process(input, 256, 1, 0, 1);
    EXPECT_EQ(block.status, block_passthrough);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), block.samples.begin()));
    EXPECT_EQ(prepare({})->generation(), 2u);  // every preparation consumes a generation
}

TEST_F(PreparedGraphTest, prepares_one_mono_instance_per_node_and_channel) {
    auto nodes = gain_chain(2);
    nodes[1].effectSha256 = flip_effect;
    nodes[1].activeKnobs = 0b101;
    nodes[1].knobs[2] = 0.75f;
    nodes[1].abi = "direct-v2";
    auto graph = prepare(nodes, 2);
    EXPECT_EQ(graph->instances(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(budget->used(), (Resources{4, 4 * (64ull << 20), 4}));
    ASSERT_EQ(backend->created.size(), 4u);
    const auto& request = backend->created[3].request;
    EXPECT_EQ(request.effect_sha256, flip_effect);
    EXPECT_EQ(request.abi, "direct-v2");
    EXPECT_EQ(request.channels, 1);
    EXPECT_EQ(request.block_frames, 128);
    ASSERT_EQ(request.knobs.size(), 2u);
    EXPECT_EQ(request.knobs[1].index, 2);
    EXPECT_EQ(request.knobs[1].value, 0.75f);
    EXPECT_EQ(request.switches.size(), 5u);
    EXPECT_EQ(request.stomp, 2);
    EXPECT_FALSE(request.bypass);
    EXPECT_EQ(request.active_knobs, 0b101);
}

TEST_F(PreparedGraphTest, runs_stages_in_order_on_the_backends_turn) {
    auto nodes = gain_chain(2);
    nodes[1].effectSha256 = flip_effect;
    auto graph = prepare(nodes, 2);
    const auto input = ramp(256);
    const auto block = graph->process(input, 128, 1, 0, 5);
    ASSERT_EQ(block.status, block_processed);
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(block.samples[i], -2.0f * input[i]);
    EXPECT_EQ(block.generation, graph->generation());
    EXPECT_EQ(backend->pairs, 2);  // stereo stages go as pairs
    EXPECT_EQ(backend->processed, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(backend->audio_turns, 1);

    const auto shorter = graph->process(ramp(64), 32, 2, 128, 5);  // a shorter block: ordinary turn
    EXPECT_EQ(shorter.status, block_processed);
    EXPECT_EQ(backend->turns, 1);
    EXPECT_EQ(graph->next_sequence(), 3u);
    EXPECT_EQ(graph->next_position(), 160u);
}

TEST_F(PreparedGraphTest, refuses_broken_input_without_faulting) {
    auto graph = prepare(gain_chain(1));
    const auto input = ramp(128);
    EXPECT_EQ(error_of([&] { graph->process(ramp(129), 129, 1, 0, 1); }), "invalid graph input shape");
    EXPECT_EQ(error_of([&] { graph->process(ramp(127), 128, 1, 0, 1); }), "invalid graph input shape");
    EXPECT_EQ(error_of([&] { graph->process({}, 0, 1, 0, 1); }), "invalid graph input shape");
    const std::string discontinuity = "graph timeline discontinuity; reconstruct graph before seek/reset";
    EXPECT_EQ(error_of([&] { graph->process(input, 128, 2, 0, 1); }), discontinuity);
    EXPECT_EQ(error_of([&] { graph->process(input, 128, 1, 1, 1); }), discontinuity);
    auto bad = input;
    bad[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(error_of([&] { graph->process(bad, 128, 1, 0, 1); }), "nonfinite graph input");
    bad[7] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(error_of([&] { graph->process(bad, 128, 1, 0, 1); }), "nonfinite graph input");
    EXPECT_EQ(graph->process(input, 128, 1, 0, 1).status, block_processed);
    EXPECT_EQ(error_of([&] { graph->process(input, 128, 3, 128, 1); }), discontinuity);
    EXPECT_FALSE(graph->faulted());
}

TEST_F(PreparedGraphTest, a_failing_stage_faults_the_graph_for_good) {
    const auto input = ramp(128);
    for (const bool short_output : {true, false}) {
        SCOPED_TRACE(short_output ? "127 samples for 128 frames" : "stage throws");
        backend = std::make_shared<RecordingBackend>();
        auto graph = prepare(gain_chain(2));
        backend->short_output = short_output;
        backend->fail_on_sequence = short_output ? 0 : 1;
        for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
            const auto block = graph->process(input, 128, sequence, 128 * (sequence - 1), 1);
            EXPECT_EQ(block.status, block_faulted);
            EXPECT_TRUE(std::equal(input.begin(), input.end(), block.samples.begin()));
            EXPECT_EQ(block.samples[128], 0.0f);
        }
        EXPECT_TRUE(graph->faulted());
        EXPECT_EQ(backend->processed.size(), 1u);  // only the first block reached the backend
    }
}

// A graph that faults says so once, at the default level: the node, the block's deadline
// and the time the node took; the blocks it then hands back unprocessed add nothing.
TEST_F(PreparedGraphTest, a_fault_is_logged_once_with_its_node_deadline_and_time) {
    const auto input = ramp(128);
    auto graph = prepare(gain_chain(2));
    const std::uint64_t second = backend->created.at(1).id;
    backend->on_process = [&](const orvex::service::GatewayProcessRequest& request) {
        if (request.instance_id == second && request.sequence == 2) throw std::runtime_error("the worker missed its deadline");
    };
    const auto now_ns = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    const std::string log = logged_during([&] {
        for (std::uint64_t sequence = 1; sequence <= 4; ++sequence)
            graph->process(input, 128, sequence, 128 * (sequence - 1), now_ns() + 5000000);
    });
    EXPECT_TRUE(graph->faulted());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Pedalboard graph faulted at node \"n1\" (2 of 2): the worker missed its deadline; block due "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" ms after the node started, which took "), std::string::npos) << log;
}

TEST_F(PreparedGraphTest, a_bypassed_node_still_sees_every_block) {
    auto nodes = gain_chain(2);
    nodes[0].bypass = true;
    auto graph = prepare(nodes);
    const auto input = ramp(128);
    const auto block = graph->process(input, 128, 1, 0, 1);
    EXPECT_EQ(backend->processed, (std::vector<std::uint64_t>{1, 2}));
    for (std::size_t i = 0; i < 128; ++i) EXPECT_FLOAT_EQ(block.samples[i], 2.0f * input[i]);
}

TEST_F(PreparedGraphTest, refuses_backends_that_break_the_instance_contract) {
    struct Case {
        const char* name;
        std::function<void(RecordingBackend&)> fault;
        std::string error;
        std::size_t destroyed;  // instances recorded before the failure are destroyed
    };
    const Case cases[] = {
        {"id 0", [](RecordingBackend& b) { b.return_zero_id = true; },
         "graph effect changed its negotiated identity or profile", 0},
        {"aliased ids", [](RecordingBackend& b) { b.alias_ids = true; }, "backend aliased graph instance identities",
         1},
        {"another interface", [](RecordingBackend& b) { b.wrong_abi = true; },
         "graph effect changed its negotiated identity or profile", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<RecordingBackend>();
        c.fault(*backend);
        auto nodes = gain_chain(2);
        nodes[0].abi = "legacy";
        EXPECT_EQ(error_of([&] { prepare(nodes); }), c.error);
        EXPECT_EQ(backend->destroyed.size(), c.destroyed);
        EXPECT_EQ(budget->used(), Resources{});
    }
}

TEST_F(PreparedGraphTest, refuses_unfit_nodes_before_creating_anything) {
    auto with_asset = gain_chain(1);
    with_asset[0].assets.push_back({0, std::string(64, 'c'), "ir", 1000});
    EXPECT_EQ(error_of([&] { prepare(with_asset); }), "File assets require explicit direct-v2 ABI");
    with_asset[0].abi = "direct-v2";
    EXPECT_EQ(error_of([&] { prepare(with_asset); }), "This engine does not support file assets");
    auto missing = gain_chain(1);
    missing[0].effectSha256 = std::string(64, 'e');
    EXPECT_EQ(error_of([&] { prepare(missing); }), "graph effect is empty or missing");
    EXPECT_EQ(error_of([&] {
                  PreparedGraph::prepare(Snapshot::create(gain_chain(1), 1, 128), backend, budget,
                                         [](const std::string&) { return Resources{2, 1, 1}; }, {}, {},
                                         Q128LanePolicy::standard);
              }),
              "effect policy must estimate one mono worker and positive cost");
    EXPECT_EQ(error_of([&] {
                  PreparedGraph::prepare(Snapshot::create(gain_chain(1), 1, 128), nullptr, budget, unit_cost, {}, {},
                                         Q128LanePolicy::standard);
              }),
              "missing graph preparation dependency");
    EXPECT_TRUE(backend->created.empty());
    EXPECT_EQ(budget->used(), Resources{});
}

TEST_F(PreparedGraphTest, tears_down_last_created_first_and_quarantines_failures) {
    prepare(gain_chain(3), 2);
    EXPECT_EQ(backend->destroyed, (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(budget->used(), Resources{});

    backend = std::make_shared<RecordingBackend>();
    backend->throw_on_destroy = true;
    prepare(gain_chain(2));
    EXPECT_EQ(backend->destroyed, (std::vector<std::uint64_t>{2, 1}));  // one failure does not stop the rest
    EXPECT_EQ(budget->quarantined(), (Resources{2, 2 * (64ull << 20), 2}));
    EXPECT_EQ(budget->used(), budget->quarantined());
}

TEST_F(PreparedGraphTest, cancellation_during_creation_cleans_up) {
    int creates = 0;
    bool canceled = false;
    backend->on_create = [&] {
        if (++creates == 2) canceled = true;
    };
    EXPECT_THROW(prepare(gain_chain(3), 1, 128, Q128LanePolicy::standard, [&] { return canceled; }),
                 GraphPreparationCanceled);
    EXPECT_EQ(backend->destroyed, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(budget->used(), Resources{});
}

TEST_F(PreparedGraphTest, q128_policies_need_fitting_graphs_and_private_ones_own_the_engine) {
    const std::string invalid = "invalid independent Q128 graph";
    EXPECT_EQ(error_of([&] { prepare(gain_chain(9), 1, 128, Q128LanePolicy::private_q128); }), invalid);
    EXPECT_EQ(error_of([&] { prepare(gain_chain(1), 1, 256, Q128LanePolicy::private_q128); }), invalid);
    EXPECT_EQ(error_of([&] { prepare({}, 1, 128, Q128LanePolicy::streamed_q128); }), invalid);
    backend->allow_bursts = false;
    EXPECT_EQ(error_of([&] { prepare(gain_chain(2), 1, 128, Q128LanePolicy::streamed_q128); }),
              "graph has no independent Q128 burst admission");
    backend->allow_bursts = true;

    auto exclusive = prepare(gain_chain(2), 1, 128, Q128LanePolicy::private_q128);
    EXPECT_TRUE(exclusive->has_burst_executor());
    try {
        prepare(gain_chain(1));
        FAIL() << "expected a capacity refusal";
    } catch (const GraphCapacityError& e) {
        EXPECT_EQ(e.reason(), GraphCapacityReason::available_budget);
    }
    exclusive.reset();
    EXPECT_NO_THROW(prepare(gain_chain(1)));
}

TEST_F(PreparedGraphTest, applies_controls_at_the_next_block_boundary) {
    auto nodes = gain_chain(2);
    nodes[0].activeKnobs = 0b0111;
    auto graph = prepare(nodes, 2);
    graph->process(ramp(256), 128, 1, 0, 1);

    auto changed = control_of(graph->nodes()[0]);
    changed.knobs[3] = 0.9f;
    changed.active_knobs = 0b1111;  // adds knob 3
    changed.bypass = true;
    const std::string bad_revision = "graph control revision or boundary is invalid";
    EXPECT_EQ(error_of([&] { graph->set_controls({changed}, 1, 0); }), bad_revision);  // not the next boundary
    EXPECT_EQ(error_of([&] { graph->set_controls({}, 1, 128); }), "invalid graph control node count");
    EXPECT_EQ(error_of([&] { graph->set_controls({changed, changed}, 1, 128); }), "duplicate controlled node");
    auto unknown = changed;
    unknown.node_id = "missing";
    EXPECT_EQ(error_of([&] { graph->set_controls({unknown}, 1, 128); }), "unknown controlled node");
    auto narrower = changed;
    narrower.active_knobs = 0b0011;
    EXPECT_EQ(error_of([&] { graph->set_controls({narrower}, 1, 128); }),
              "Active knob mask cannot move backwards without graph reconstruction");
    auto invalid_knob = changed;
    invalid_knob.knobs[0] = 1.5f;
    EXPECT_EQ(error_of([&] { graph->set_controls({invalid_knob}, 1, 128); }), "invalid graph knob");
    EXPECT_TRUE(backend->controls.empty());

    graph->set_controls({changed}, 1, 128);
    ASSERT_EQ(backend->controls.size(), 2u);  // one per channel of the node
    EXPECT_EQ(backend->controls[0].instance_id, 1u);
    EXPECT_EQ(backend->controls[1].instance_id, 2u);
    ASSERT_EQ(backend->controls[0].knobs.size(), 4u);
    EXPECT_EQ(backend->controls[0].knobs[3].index, 3);
    EXPECT_EQ(backend->controls[0].knobs[3].value, 0.9f);
    EXPECT_EQ(graph->nodes()[0].activeKnobs, 0b1111);
    EXPECT_TRUE(graph->nodes()[0].bypass);
    EXPECT_EQ(graph->control_revision(), 1u);
    EXPECT_EQ(error_of([&] { graph->set_controls({changed}, 1, 128); }), bad_revision);  // revision not above
}

TEST_F(PreparedGraphTest, activation_replaces_only_compatible_newer_graphs) {
    GraphSlot slot;
    auto first = prepare(gain_chain(1));
    auto stale = prepare(gain_chain(1));
    auto newer = prepare(gain_chain(1));
    auto other_size = prepare(gain_chain(1), 1, 64);
    EXPECT_EQ(slot.activate(std::move(stale)), nullptr);
    EXPECT_EQ(error_of([&] { slot.activate(std::move(first)); }), "stale graph generation");
    EXPECT_EQ(error_of([&] { slot.activate(std::move(other_size)); }),
              "graph profile change requires outer host reprepare");
    const auto replaced = slot.activate(std::move(newer));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->generation(), 2u);
    EXPECT_EQ(slot.active()->generation(), 3u);
    EXPECT_EQ(error_of([&] { slot.activate(nullptr); }), "cannot activate an absent or faulted graph");
    auto used = prepare(gain_chain(1));
    used->process(ramp(128), 128, 1, 0, 1);
    EXPECT_EQ(error_of([&] { slot.activate(std::move(used)); }),
              "candidate must be unprocessed before first activation");
}
