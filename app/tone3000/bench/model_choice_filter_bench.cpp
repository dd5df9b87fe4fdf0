// ModelChoiceList::filter over 4096 variants per keystroke: a plain query that most rows
// fail (so every row also takes the canonical-accent fallback) and one only that fallback
// matches. Goal: under 5 ms a keystroke. Measured on a 15-core development machine under
// a load of 13 to 15, RelWithDebInfo, over two runs: 2.7 to 3.2 ms for the plain query,
// 1.8 to 2.9 ms for the decomposed-accent one.
#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/tone3000/model_choice_list.hpp"

namespace {
using orvex::plugin::ModelChoiceList;

void filter_4096(benchmark::State& state, const char* query) {
    juce::ScopedJuceInitialiser_GUI runtime;
    ModelChoiceList list;
    list.setSize(400, 600);
    std::vector<ModelChoiceList::Choice> choices;
    for (int i = 0; i < 4096; ++i) {
        ModelChoiceList::Choice c;
        c.key = std::to_string(i);
        c.name = juce::String::fromUTF8(i % 64 == 0 ? "Caf\xc3\xa9 Lead " : "Plexi Crunch ") + juce::String(i);
        c.detail = "Amp / Author " + juce::String(i % 97);
        choices.push_back(std::move(c));
    }
    list.set_choices(std::move(choices), "0");
    list.search_editor.setText(juce::String::fromUTF8(query), juce::dontSendNotification);
    for (auto _ : state) {
        list.filter();
        benchmark::DoNotOptimize(list.rows.data());
    }
    state.counters["shown"] = static_cast<double>(list.rows.size());
}

void plain_query(benchmark::State& state) { filter_4096(state, "lead"); }
void decomposed_accent(benchmark::State& state) { filter_4096(state, "cafe\xcc\x81"); }

BENCHMARK(plain_query)->Unit(benchmark::kMillisecond);
BENCHMARK(decomposed_accent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
