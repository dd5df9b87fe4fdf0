// The recovering gateway behind the engine's pedalboard gateway: standard graphs run
// their blocks as turns of the recovering gateway's scheduler, private Q128 graphs get
// one private lane runtime per pedal and run their bursts on the lanes.
#include <gtest/gtest.h>

#include "gateway/pedalboard_gateway.hpp"
#include "gateways/recovering_gateway.hpp"
#include "scripted_runtime.hpp"

using namespace orvex::service;
using namespace orvex::test;
namespace appliance = orvex::appliance;
using orvex::pedalboard::BurstQuantum;
using orvex::pedalboard::Node;
using orvex::pedalboard::Snapshot;

namespace {

// The nodes differ only in their ids, n0, n1 and so on. They all name one effect, so the counts in
// the tests below follow the pedals and not the effects.
std::shared_ptr<const Snapshot> chain(std::size_t count, std::uint8_t channels) {
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < count; ++i) {
        Node node;
        node.id = "n" + std::to_string(i);
        node.effectSha256 = std::string(64, 'a');
        nodes.push_back(node);
    }
    return Snapshot::create(std::move(nodes), channels, 128);
}

// Joins both gateways to one script. The pedalboard gateway is built on the same recovering
// gateway that the tests hold as shared, so what a graph does can be read from its statistics and
// from the script.
struct Engine {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<RecoveringRuntimeGateway> shared;
    std::shared_ptr<PedalboardGateway> pedalboard;

    Engine() {
        shared = std::make_shared<RecoveringRuntimeGateway>(
            [](std::string_view sha) {
                return appliance::ResolvedEffect{std::string(sha), "/effects/x", 100, {}};
            },
            scripted_factory(script), GatewayRecoveryLimits{8, 3, 3, 30000, true},
            RecoveringRuntimeGateway::AssetResolver{}, steady_gateway_clock(),
            RecoveringGatewayTiming{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(30)});
        // 8ull << 26 is 512 MiB and 64u << 20 is 64 MiB, so each field of the total is eight times
        // what the callback reports for one effect.
        pedalboard = std::make_shared<PedalboardGateway>(
            shared, orvex::pedalboard::Resources{8, 8ull << 26, 8},
            [](const std::string&) { return orvex::pedalboard::Resources{1, 64u << 20, 1}; }, false, 2, false,
            PedalboardGateway::BackendFactory{}, false);
    }
};

// Worked out afresh for a request, since a value kept from an earlier point would use up part of
// its second.
std::uint64_t deadline_soon() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          (std::chrono::steady_clock::now() + std::chrono::seconds(1)).time_since_epoch())
                                          .count());
}

}  // namespace

TEST(GatewayIntegration, a_standard_graph_runs_through_the_recovering_gateway) {
    Engine e;
    const GraphInstanceInfo graph = e.pedalboard->create_graph(chain(2, 1), {});
    EXPECT_EQ(e.shared->recovery_stats().active_instances, 2u);
    std::vector<float> samples(128, 0.25f);
    GatewayProcessRequest request;
    request.instance_id = graph.instance_id;
    request.sequence = 1;
    request.sample_position = 0;
    request.deadline = deadline_soon();
    request.frames = 128;
    request.channels = 1;
    request.samples = samples;
    const GraphProcessResult result = e.pedalboard->process_graph(graph.generation, request);
    EXPECT_EQ(result.status, GraphProcessStatus::processed);
    ASSERT_EQ(result.samples.size(), 128u);
    // The exact comparison holds because 0.25, 0.5 and 1.0 have exact float values.
    EXPECT_EQ(result.samples[0], 1.0f);  // doubled by each of the two pedals
    EXPECT_GE(e.shared->scheduler_stats().scheduled_operations, 3u);

    e.pedalboard->destroy_instance(graph.instance_id);
    // One copy of the statistics serves both checks, so they describe the same moment.
    const auto stats = e.shared->recovery_stats();
    EXPECT_EQ(stats.active_instances, 0u);
    EXPECT_TRUE(stats.idle_stop_armed);
}

TEST(GatewayIntegration, private_q128_graphs_get_a_lane_runtime_per_pedal) {
    for (const std::uint8_t channels : {1, 2}) {
        // The cast prints a number; a std::uint8_t would be streamed as a character.
        SCOPED_TRACE(int(channels));
        // A new engine for each channel count starts the script's counters at zero.
        Engine e;
        const GraphInstanceInfo graph = e.pedalboard->create_private_q128_graph(chain(3, channels), {});
        EXPECT_EQ(e.script->made, 3);
        EXPECT_EQ(e.shared->recovery_stats().runtime_generation, 0u);  // the shared runtime never started

        // Each quantum holds 128 samples per channel, 256 in stereo. Three doublings take 0.125 to
        // 0.25, 0.5 and 1.0, the value expected below.
        std::vector<std::vector<float>> samples(2, std::vector<float>(128 * channels, 0.125f));
        std::vector<BurstQuantum> quanta{{samples[0], 1, nullptr}, {samples[1], 1, nullptr}};
        const auto results =
            e.pedalboard->process_private_q128_graph(graph.instance_id, graph.generation, 1, 0, quanta, nullptr, nullptr);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1].samples[0], 1.0f);
        // Two quanta through three pedals make 6 turns. Mono logs 6 "process" calls; stereo logs
        // 12 "pair" entries, because the script notes one for each half of a pair.
        EXPECT_EQ(e.script->calls_of(channels == 2 ? "pair" : "process").size(), std::size_t(2 * 3 * channels));

        e.pedalboard->destroy_instance(graph.instance_id);
        // Unlike the shared runtime, which only has its idle stop armed in the test above, the
        // lane runtimes are gone once the graph is destroyed.
        EXPECT_EQ(e.script->destroyed, 3);
    }
}
