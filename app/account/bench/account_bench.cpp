// The owned list's reader on a 4096-entry desktop list of nearly 16 MiB, and one search
// keystroke of the "My effects" list over 4096 owned effects.
//
//   orvex_account_bench [--benchmark_...]

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/owned_inventory.hpp"
#include "app/account/owned_library_panel.hpp"
#include "app/model/tests/support/generate.hpp"

namespace {

using namespace orvex;

constexpr std::size_t kEffects = 4096;

std::vector<catalog::Effect> effects() {
    std::vector<catalog::Effect> out;
    model::testing::Random random(7);
    for (std::uint32_t id = 1; id <= kEffects; ++id) out.push_back(model::testing::generate_effect(random, id));
    return out;
}

// A desktop list of every effect, padded so that the whole text is just under 16 MiB.
std::string listing(std::vector<catalog::Effect> records) {
    std::vector<std::string> entries;
    std::size_t total = 64;
    for (auto& e : records) {
        // Smaller records keep 4096 of them inside the limit before padding.
        e.images.clear();
        e.description.clear();
        if (e.knobs.size() > 4) e.knobs.resize(4);
        entries.push_back("{\"purchasedEffect\":{\"item\":" + e.to_json() + "},\"note\":\"");
        total += entries.back().size() + 3;
    }
    std::size_t const spare = plugin::backend::owned_list_max_bytes > total ? plugin::backend::owned_list_max_bytes - total : 0;
    std::string data;
    for (auto& entry : entries) {
        entry += std::string(spare / entries.size(), 'n') + "\"}";
        data += (data.empty() ? "" : ",") + entry;
    }
    return "{\"count\":" + std::to_string(entries.size()) + ",\"data\":[" + data + "]}";
}

void BM_ParseOwnedInventory(benchmark::State& state) {
    static const std::string text = listing(effects());
    if (text.size() > plugin::backend::owned_list_max_bytes) state.SkipWithError("the listing is over the limit");
    for (auto _ : state) {
        auto inventory = plugin::backend::parse_owned_inventory(text, true);
        benchmark::DoNotOptimize(inventory.effects.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["entries"] = static_cast<double>(kEffects);
}
BENCHMARK(BM_ParseOwnedInventory)->Unit(benchmark::kMillisecond);

void BM_FilterOwnedLibrary(benchmark::State& state) {
    juce::ScopedJuceInitialiser_GUI gui;
    plugin::OwnedLibraryPanel list;
    list.setSize(1200, 800);
    plugin::backend::OwnedInventory inventory;
    inventory.effects = effects();
    list.set_inventory(inventory);
    char const* typed[] = {"f", "fu", "fuz", "fuzz", "fuz", "fu", "f", ""};
    std::size_t i = 0;
    for (auto _ : state) {
        list.search.setText(typed[i++ % std::size(typed)], juce::dontSendNotification);
        list.filter();
        benchmark::DoNotOptimize(list.rows.data());
    }
}
BENCHMARK(BM_FilterOwnedLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
