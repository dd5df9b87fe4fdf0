// The engine's own cost of one 128-frame block of an 8-node standard graph, over a
// backend that does no work. The budget is 1% of the 128-frame period at 44100 Hz
// (2.902 ms), i.e. 29 us per block.
#include <benchmark/benchmark.h>

#include "gateway/prepared_graph.hpp"
#include "../tests/recording_backend.hpp"
#include "../tests/zero_cost_backend.hpp"

using namespace orvex::pedalboard;

static void graph_block(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    auto backend = std::make_shared<orvex::test::ZeroCostBackend>();
    auto budget = std::make_shared<Budget>(Resources{64, 1ull << 40, 64});
    auto graph = PreparedGraph::prepare(Snapshot::create(orvex::test::gain_chain(8), channels, 128), backend, budget,
                                        orvex::test::unit_cost, {}, {}, Q128LanePolicy::standard);
    std::vector<float> input(channels * 128u, 0.5f);
    std::uint64_t sequence = 1;
    for (auto _ : state) {
        BlockResult block = graph->process(input, 128, sequence, 128 * (sequence - 1), 1);
        benchmark::DoNotOptimize(block);
        ++sequence;
    }
    state.counters["budget_ns"] = 29025;
}
BENCHMARK(graph_block)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
