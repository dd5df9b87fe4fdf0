// Filtering 16384 rows of the Add effect picker as a user types: each keystroke changes the
// search text, which rebuilds, orders and re-selects the rows and lays the tile grid out.
// Reports the time per keystroke (mean, median, worst) for typing and for erasing a query,
// with favourites, owned effects and local copies in the mix.
//
//   pickers_filter_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/catalog_browser.hpp"

using namespace orvex::plugin;
using Steady = std::chrono::steady_clock;

namespace {

char const* const kWords[] = {"Velvet", "Glass", "Cathedral", "Orbit", "Scorch", "Brit", "Squeeze", "Octavia",
                              "Tape",   "Spring", "Phase",   "Grit",  "Drive",  "Echo", "Chorus",  "Fuzz"};
char const* const kCategories[] = {"Overdrive", "Delay", "Reverb", "Modulation", "Fuzz", "Amps & Cabs", "Dynamics", "Pitch"};

struct Stats {
    double mean = 0, median = 0, worst = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    s.median = v[v.size() / 2];
    s.worst = v.back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    juce::ScopedJuceInitialiser_GUI runtime;
    CatalogBrowser browser;
    browser.setBounds(0, 0, 1400, 900);
    browser.set_unified_picker(true);

    backend::CatalogResult result;
    for (std::uint32_t i = 0; i < 12288; ++i) {
        orvex::catalog::Effect e;
        e.id = i + 1;
        e.guid = "guid-" + std::to_string(i);
        e.name = std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16] + " " + std::to_string(i);
        e.category = kCategories[i % 8];
        e.author = std::string("Maker ") + kWords[(i / 7) % 16];
        e.version = "1." + std::to_string(i % 10) + ".0";
        result.page.effects.push_back(std::move(e));
    }
    result.page.count = result.page.effects.size();
    result.available = true;
    // Owned: 1024 catalog effects and 1024 that the catalog lacks.
    std::vector<orvex::catalog::Effect> owned(result.page.effects.begin(), result.page.effects.begin() + 1024);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        auto e = result.page.effects[i];
        e.id = 100000 + i;
        e.guid = "owned-" + std::to_string(i);
        owned.push_back(std::move(e));
    }
    std::vector<LibraryEffect> locals;
    for (int i = 0; i < 4096; ++i) {
        LibraryEffect l;
        l.id = juce::String::toHexString(i).paddedLeft('0', 64).toStdString();
        l.name = juce::String(kWords[(i * 5) % 16]) + " local " + juce::String(i);
        if (i < 1024) {
            auto b = std::make_shared<orvex::catalog::Binding>();
            b->effect_sha256 = l.id;
            b->effect = result.page.effects[static_cast<std::size_t>(i) * 3];
            b->owned_download = true;
            l.binding = std::move(b);
        }
        locals.push_back(std::move(l));
    }
    for (std::size_t i = 0; i < result.page.effects.size(); i += 25) browser.favorites.insert(EffectFavorites::key(result.page.effects[i]));

    auto const load = Steady::now();
    browser.set_results(result, false);
    browser.set_owned_effects(owned);
    browser.set_local_effects(locals, {});
    std::printf("rows: %zu (catalog %zu, owned %zu, local %zu, 1024 of them copies); grid rows %d; load %.1f ms\n", browser.rows.size(),
                result.page.effects.size(), owned.size(), locals.size(), browser.grid.row_count,
                std::chrono::duration<double, std::milli>(Steady::now() - load).count());
    browser.grid.selectRow(40);

    juce::String const query = "velvet glass 1";
    std::vector<double> typing, erasing;
    for (int r = 0; r < rounds; ++r) {
        for (int n = 1; n <= query.length(); ++n) {
            auto const t = Steady::now();
            browser.search.setText(query.substring(0, n), false);
            browser.filter();  // what the text-change notification runs
            typing.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
        }
        for (int n = query.length() - 1; n >= 0; --n) {
            auto const t = Steady::now();
            browser.search.setText(query.substring(0, n), false);
            browser.filter();  // what the text-change notification runs
            erasing.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
        }
    }
    if (browser.rows.size() != 16384) {
        std::fprintf(stderr, "expected 16384 rows after erasing, got %zu\n", browser.rows.size());
        return 1;
    }
    auto const a = stats(typing), b = stats(erasing);
    std::printf("typing \"%s\": %zu keystrokes, per keystroke mean %.2f ms, median %.2f ms, worst %.2f ms\n",
                query.toRawUTF8(), typing.size(), a.mean, a.median, a.worst);
    std::printf("erasing it:  %zu keystrokes, per keystroke mean %.2f ms, median %.2f ms, worst %.2f ms\n", erasing.size(),
                b.mean, b.median, b.worst);
    return 0;
}
