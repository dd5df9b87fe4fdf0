// My Presets on the message thread with 128 of the largest boards the format holds (64
// pedals of 8 asset references each, long ids and long asset kinds, near 294912 bytes
// each): rebuilding every miniature board, and one selection change (its preview); and one
// folder read of the hosted file picker in a folder of 100000 entries. Goals: a selection
// change under 16 ms, a folder read under 20 ms.
//
//   orvex_presets_bench [--benchmark_...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <juce_cryptography/juce_cryptography.h>

#include "app/editor/hosted_file_picker.hpp"
#include "app/library/preset_browser.hpp"
#include "app/model/preset.hpp"

namespace {

using namespace orvex;
using namespace orvex::plugin;

// A board of 64 pedals with 8 asset references each and long ids; the typed references
// kinds are `kind_length` characters longer than "asset", which sets the board's size.
std::string large_board(int index, std::size_t kind_length) {
    std::vector<pedalboard::Node> nodes;
    pedalboard::Preset::Slots slots{};
    std::string const kind = "asset" + std::string(kind_length, 'k');
    for (int i = 0; i < 64; ++i) {
        pedalboard::Node n;
        n.id = "pedal-" + std::to_string(index) + "-" + std::to_string(i) + std::string(40, 'x');
        n.id = n.id.substr(0, 64);
        n.effectSha256 = std::string(62, 'a');
        n.effectSha256 += "0123456789abcdef"[i % 16];
        n.effectSha256 += "0123456789abcdef"[i / 16];
        // Typed references take slots 0 to 4; the other three are untyped.
        for (std::uint32_t a = 0; a < 8; ++a)
            n.assets.push_back({static_cast<std::uint8_t>(a), std::string(63, 'b') + "01234567"[a], a < 5 ? kind : "", a < 5 ? 1000000u + a : 0u});
        slots[static_cast<std::size_t>(i)] = n.id;
        nodes.push_back(std::move(n));
    }
    return pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 2, 256), slots,
                                      "Board " + std::to_string(index), 0.0f, 0.0f)
        .to_json();
}

// The longest kinds with which every board still reads back: boards as close to the
// format's 294912 bytes as the graph's own limit lets them come.
std::size_t largest_kind_length() {
    auto fits = [](std::size_t length) {
        try {
            return pedalboard::Preset::from_json(large_board(127, length)).to_json().size() <= 294912;
        } catch (std::exception const&) {
            return false;
        }
    };
    std::size_t low = 0, high = 8192;  // fits(low), !fits(high)
    while (high - low > 1) {
        std::size_t const middle = (low + high) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

struct Page {
    Page() {
        if (std::getenv("DISPLAY") == nullptr) ::setenv("DISPLAY", ":65535", 0);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        page = std::make_unique<PresetBrowser>();
        page->setSize(990, 620);
        PresetScan scan;
        std::size_t const kind_length = largest_kind_length();
        for (int i = 0; i < 128; ++i) {
            SavedBoard b;
            b.file = juce::File("/presets/board-" + juce::String(i) + ".orvexboard.json");
            b.name = "Board " + juce::String(i);
            b.json = large_board(i, kind_length);
            b.pedal_count = 64;
            b.sha256 = juce::SHA256(b.json.data(), b.json.size()).toHexString().toStdString();
            scan.boards.push_back(std::move(b));
        }
        for (int e = 0; e < 64; ++e) {
            LibraryEffect entry;
            entry.id = std::string(62, 'a') + "0123456789abcdef"[e % 16] + "0123456789abcdef"[e / 16];
            entry.name = "Effect " + juce::String(e);
            page->library.effects.push_back(entry);
        }
        page->library_current = true;
        page->set_results(std::move(scan));
    }
    ~Page() {
        page.reset();
        gui.reset();
    }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<PresetBrowser> page;
};

Page& shared_page() {
    static Page p;
    return p;
}

// After the first rebuild every board is parsed; a library refresh redraws from the cache.
void rebuild_strips(benchmark::State& state) {
    auto& p = shared_page();
    for (auto _ : state) {
        p.page->rebuild_strips();
        benchmark::DoNotOptimize(p.page->strips.data());
    }
    state.counters["board_bytes"] = static_cast<double>(p.page->scan.boards[0].json.size());
    state.counters["largest_board_bytes"] = static_cast<double>(p.page->scan.boards[127].json.size());
}
BENCHMARK(rebuild_strips)->Unit(benchmark::kMillisecond);

// A scan result of 128 boards never seen before: every board parsed.
void first_rebuild(benchmark::State& state) {
    auto& p = shared_page();
    for (auto _ : state) {
        p.page->parsed.clear();
        p.page->rebuild_strips();
        benchmark::DoNotOptimize(p.page->strips.data());
    }
}
BENCHMARK(first_rebuild)->Unit(benchmark::kMillisecond);

void selection_change(benchmark::State& state) {
    auto& p = shared_page();
    int row = 0;
    for (auto _ : state) {
        p.page->list.selectRow(row);  // runs update_selection: the preview of the new board
        row = (row + 1) % 128;
    }
}
BENCHMARK(selection_change)->Unit(benchmark::kMillisecond);

void hosted_folder_read(benchmark::State& state) {
    namespace fs = std::filesystem;
    auto const folder = fs::temp_directory_path() / ("orvex-picker-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (int i = 0; i < 100000; ++i) std::ofstream(folder / ("entry-" + std::to_string(i) + ".json"));
    juce::WildcardFileFilter const filter("*.json", "*", {});
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    juce::File const where(juce::String(folder.string()));
    for (auto _ : state) {
        HostedFilePicker::Result result;
        HostedFilePicker::read_folder(result, where, filter, {}, cancel);
        benchmark::DoNotOptimize(result.rows.data());
    }
    fs::remove_all(folder);
}
BENCHMARK(hosted_folder_read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
