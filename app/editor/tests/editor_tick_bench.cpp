// One tick of the editor's polling timer (4 Hz on the message thread) over a 16-pedal board:
// with the board unchanged (the usual case: no parse, no repaint of the footer or the
// board) and with the board renamed before every tick (one parse and one board rebuild).
//
//   orvex_editor_tick_bench [--benchmark_...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"
#include "pedalboard/snapshot.hpp"

namespace {

using namespace orvex;
using namespace orvex::plugin;

// World shared by both benchmarks: a processor holding an imported 16-pedal board and an editor
// opened on it. It is built once, outside the timed loops, and aborts rather than let the
// benchmarks measure a wrong setup.
struct Bench {
    Bench() {
        // JUCE gives this type to the next plugin constructed on this thread, so it has to come
        // before the Processor.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        root = std::filesystem::temp_directory_path() / ("orvex-tick-bench-" + std::to_string(::getpid())) / "Effects";
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        std::vector<pedalboard::Node> nodes;
        pedalboard::Preset::Slots slots{};
        for (int i = 0; i < 16; ++i) {
            pedalboard::Node n;
            n.id = "pedal-" + std::to_string(i);
            // 63 letters plus one hex digit make a 64-character hash that differs for each pedal:
            // pedal 0 ends in 0, pedal 15 in f.
            n.effectSha256 = std::string(63, 'a') + "0123456789abcdef"[i];
            for (std::size_t k = 0; k < n.knobs.size(); ++k) n.knobs[k] = 0.05f * static_cast<float>(k + 1);
            slots[static_cast<std::size_t>(i)] = n.id;
            nodes.push_back(std::move(n));
        }
        auto const board = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Sixteen",
                                                      0.0f, 0.0f);
        if (!processor->import_pedalboard_preset(board.to_json(), false)) std::abort();
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{root}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        editor->set_device_audio_actions([] {}, [] {});
        editor->set_standalone_audio_status(1, true);
        if (editor->cards().size() != 16) std::abort();
    }
    ~Bench() {
        // The editor was built on *processor, so it goes first. The parent of root is the folder
        // named after the process id, so removing it takes the whole tree.
        editor.reset();
        processor.reset();
        std::filesystem::remove_all(root.parent_path());
    }
    std::filesystem::path root;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

Bench* bench = nullptr;

void BM_TickUnchangedBoard(benchmark::State& state) {
    auto& e = *bench->editor;
    // One untimed tick absorbs work left from setup or an earlier run before the counters are read
    // as a baseline.
    e.timerCallback();
    auto const parses = e.board_parses;
    auto const footer = e.footer_repaints;
    // The address is only compared afterwards, never dereferenced, so it does not matter whether a
    // rebuild frees the card.
    auto const* first_card = e.cards().front().get();
    for (auto _ : state) e.timerCallback();
    // kAvgIterations divides the difference by the iteration count: 0 parses over 1000 ticks
    // reports 0, 1000 parses report 1.
    state.counters["parses_per_tick"] =
        benchmark::Counter(static_cast<double>(e.board_parses - parses), benchmark::Counter::kAvgIterations);
    state.counters["footer_repaints_per_tick"] =
        benchmark::Counter(static_cast<double>(e.footer_repaints - footer), benchmark::Counter::kAvgIterations);
    state.counters["cards_rebuilt"] = e.cards().front().get() == first_card ? 0.0 : 1.0;
}
BENCHMARK(BM_TickUnchangedBoard)->Unit(benchmark::kMicrosecond);

void BM_TickAfterARename(benchmark::State& state) {
    auto& e = *bench->editor;
    auto& p = *bench->processor;
    auto const parses = e.board_parses;
    int i = 0;
    for (auto _ : state) {
        // The rename runs with the clock stopped, so only the tick that notices it is timed. The
        // rising number gives consecutive ticks different names.
        state.PauseTiming();
        p.rename_pedalboard("Sixteen " + std::to_string(++i));
        state.ResumeTiming();
        e.timerCallback();
    }
    state.counters["parses_per_tick"] =
        benchmark::Counter(static_cast<double>(e.board_parses - parses), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickAfterARename)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    juce::ScopedJuceInitialiser_GUI init;
    // Declared after the JUCE initialiser, so the editor and processor are destroyed while JUCE is
    // still running.
    Bench b;
    bench = &b;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench = nullptr;
    return 0;
}
