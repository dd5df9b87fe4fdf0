// The sample path of a prepared graph must not touch the heap: count every allocation
// the engine makes while blocks run (the backend's own result buffers excluded).
#include <gtest/gtest.h>

#include "engine/gateway/tests/allocation_counter.hpp"
#include "gateway/prepared_graph.hpp"
#include "recording_backend.hpp"
#include "zero_cost_backend.hpp"

using namespace orvex::pedalboard;

TEST(StageLoopAllocation, blocks_run_without_heap_allocation_by_the_engine) {
    orvex::test::allocation_excluded = [] { return orvex::test::inside_backend; };
    for (const std::uint8_t channels : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(channels));
        auto backend = std::make_shared<orvex::test::ZeroCostBackend>();
        auto budget = std::make_shared<Budget>(Resources{64, 1ull << 40, 64});
        auto graph = PreparedGraph::prepare(Snapshot::create(orvex::test::gain_chain(8), channels, 128), backend,
                                            budget, orvex::test::unit_cost, {}, {}, Q128LanePolicy::standard);
        std::vector<float> input(channels * 128u, 0.5f);
        graph->process(input, 128, 1, 0, 1);  // warm up

        orvex::test::counted_allocations = 0;
        orvex::test::counting_allocations = true;
        for (std::uint64_t s = 2; s < 66; ++s) {
            const BlockResult block = graph->process(input, 128, s, 128 * (s - 1), 1);
            if (block.status != block_processed) ADD_FAILURE() << "block " << s << " not processed";
        }
        BlockResult block{};
        block.frames = 128;
        block.channels = channels;
        block.sequence = 66;
        block.sample_position = 128 * 65;
        for (std::size_t stage = 0; stage < 8; ++stage) graph->process_stage(stage, block, 1);
        orvex::test::counting_allocations = false;
        EXPECT_EQ(orvex::test::counted_allocations.load(), 0);
    }
}

TEST(StageLoopAllocation, the_counter_sees_engine_allocations) {
    orvex::test::counting_allocations = true;
    orvex::test::counted_allocations = 0;
    auto* probe = new int(3);
    orvex::test::counting_allocations = false;
    delete probe;
    EXPECT_EQ(orvex::test::counted_allocations.load(), 1);
}
