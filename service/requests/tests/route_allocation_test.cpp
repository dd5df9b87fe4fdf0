// Graph blocks from the engine client through the service and back touch the heap in no
// thread of either side: the client's request and reply, the connection's frame reader
// and answer, the gateway's scheduler turn and the graph's stages all reuse their storage.
// A test effect backend that returns its input keeps the count to the route alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/gateway/tests/allocation_counter.hpp"
#include "client/engine_client.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"
#include "zero_cost_backend.hpp"

namespace orvex::service {
namespace {

using namespace testing;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TEST(RouteAllocations, graph_blocks_cross_the_client_and_the_service_without_touching_the_heap) {
    if (!orvex::test::allocation_counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    PrivateDirectory dir;
    const std::string token = create_private_token_file(dir.location().token_file);
    auto backend = std::make_shared<orvex::test::ZeroCostBackend>();
    auto gateway = std::make_shared<PedalboardGateway>(backend, pedalboard::Resources{8, 8 * (64ull << 20), 8},
                                                       orvex::test::unit_cost, false, 8, true,
                                                       PedalboardGateway::BackendFactory{}, false);
    ProbeServerOptions o;
    o.endpoint = dir.location().endpoint;
    o.token_file = dir.location().token_file;
    o.token = token;
    o.runtime_image_sha256 = std::string(64, 'a');
    o.arm_host_sha256 = std::string(64, 'b');
    o.gateway = gateway;
    o.pooled_runtime = true;
    ProbeServer server(std::move(o));
    server.start();

    for (const std::uint8_t channels : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(int{channels});
        EngineClient client(dir.location(), 2000);
        client.negotiate_graph(false);
        client.negotiate_graph_controls();
        const GraphInstanceInfo graph =
            client.create_graph(pedalboard::Snapshot::create(orvex::test::gain_chain(2), channels, 128), {});
        const std::vector<float> samples(128u * channels, 0.25f);
        GatewayProcessRequest request;
        request.instance_id = graph.instance_id;
        request.frames = 128;
        request.channels = channels;
        request.samples = samples;
        const auto play = [&](std::uint64_t sequence) {
            request.sequence = sequence;
            request.sample_position = (sequence - 1) * 128;
            request.deadline = now_ns() + 1000000000;
            return client.process_graph(graph.generation, request).status;
        };
        for (std::uint64_t s = 1; s <= 8; ++s) ASSERT_EQ(play(s), GraphProcessStatus::processed);  // warm
        orvex::test::counted_allocations = 0;
        orvex::test::counting_allocations = true;
        for (std::uint64_t s = 9; s <= 208; ++s) {
            if (play(s) != GraphProcessStatus::processed) {
                orvex::test::counting_allocations = false;
                FAIL() << "block " << s;
            }
        }
        orvex::test::counting_allocations = false;
        EXPECT_EQ(orvex::test::counted_allocations.load(), 0);
    }
    server.stop();
}

// A block's samples live inside the result; a count no block has (a test's three-channel
// result, say) still works as a vector would, on the heap, and keeps its values across
// the change of storage both ways.
TEST(RouteAllocations, block_samples_stay_inside_the_result_and_larger_counts_spill_to_the_heap) {
    if (!orvex::test::allocation_counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    orvex::test::counted_allocations = 0;
    orvex::test::counting_allocations = true;
    SampleBuffer block(512, 0.5f);
    SampleBuffer copy = block;
    copy.resize(256);
    orvex::test::counting_allocations = false;
    EXPECT_EQ(orvex::test::counted_allocations.load(), 0);
    EXPECT_EQ(copy.size(), 256u);

    SampleBuffer large(256, 0.0f);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i);
    large.resize(768, -1.0f);
    ASSERT_EQ(large.size(), 768u);
    EXPECT_FALSE(large.inline_storage());
    EXPECT_EQ(large[255], 255.0f);
    EXPECT_EQ(large[256], -1.0f);
    SampleBuffer moved = std::move(large);
    const SampleBuffer copied = moved;
    EXPECT_EQ(copied, moved);
    moved.resize(300);
    EXPECT_TRUE(moved.inline_storage());
    EXPECT_EQ(moved[255], 255.0f);
    EXPECT_EQ(moved[299], -1.0f);
    moved.push_back(7.0f);
    EXPECT_EQ(moved.back(), 7.0f);
}

}  // namespace
}  // namespace orvex::service
