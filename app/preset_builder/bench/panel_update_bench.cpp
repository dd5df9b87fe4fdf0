// The Preset Builder page's refresh on the message thread: `update()` and the chat view's
// layout for a conversation of 512 messages and 128 versions of 3 proposals. Goal: under
// 2 ms per call.
#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/preset_builder/preset_builder_panel.hpp"
#include "app/preset_builder/preset_formats.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"

namespace {

using namespace orvex::plugin;
using namespace orvex::plugin::preset_builder::testing;

// Builds the view once per benchmark. The edited fixture is written out as JSON and read back by
// the real parser, so the panel receives a conversation of the kind a reply would yield.
backend::PresetBuilderView big_view() {
    auto doc = conversation_json(128, 3);
    auto& list = at(doc, "messages").asArray();
    // The fixture's own messages go first, so the list holds exactly 512, alternating user (even
    // index) and assistant (odd index).
    list.clear();
    for (std::uint32_t i = 0; i < 512; ++i)
        list.push_back(Object{{"content", std::string(i % 2 == 0 ? "Make it warmer, with more low mids and a softer top end."
                                                                 : "Here are three boards: a clean edge-of-breakup amp, a "
                                                                   "cranked lead and a fuzz into a small cabinet.")},
                              {"id", uid(i + 1, '9')},
                              {"role", i % 2 == 0 ? "user" : "assistant"},
                              {"version", 0}});
    backend::PresetBuilderView v;
    v.account = hex64('7');
    v.epoch = 1;
    v.conversation = backend::parse_preset_conversation(orvex::json::stringify(doc));
    v.page.items.push_back({v.conversation->id, v.conversation->title, v.conversation->revision});
    v.capabilities = backend::parse_preset_capabilities(orvex::json::stringify(capabilities_json()));
    return v;
}

// Everything before the loop is setup and stays out of the timing; each iteration repeats both
// calls on a page that already shows the view.
void update_and_layout(benchmark::State& state) {
    juce::ScopedJuceInitialiser_GUI gui;
    DesktopTheme theme;
    juce::LookAndFeel::setDefaultLookAndFeel(&theme);
    {
        // The inner block ends the page's life before the default look and feel is cleared and the
        // theme destroyed.
        PresetBuilderPanel page(true, nullptr, LocalEffectLibrary{});
        page.setSize(1100, 760);
        page.setVisible(true);
        page.show_view(big_view());
        for (auto _ : state) {
            page.update();
            page.chat.layout();
        }
    }
    // JUCE does not own the default look and feel, so it must stop referring to the local theme
    // before that goes out of scope.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}
BENCHMARK(update_and_layout)->Unit(benchmark::kMillisecond);

// The two halves apart.
void update_only(benchmark::State& state) {
    // No DesktopTheme is installed here or in layout_only, so the two figures need not add up to
    // the combined one.
    juce::ScopedJuceInitialiser_GUI gui;
    PresetBuilderPanel page(true, nullptr, LocalEffectLibrary{});
    page.setSize(1100, 760);
    page.setVisible(true);
    page.show_view(big_view());
    for (auto _ : state) page.update();
}
BENCHMARK(update_only)->Unit(benchmark::kMillisecond);

void layout_only(benchmark::State& state) {
    juce::ScopedJuceInitialiser_GUI gui;
    PresetBuilderPanel page(true, nullptr, LocalEffectLibrary{});
    page.setSize(1100, 760);
    page.setVisible(true);
    page.show_view(big_view());
    for (auto _ : state) page.chat.layout();
}
BENCHMARK(layout_only)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
