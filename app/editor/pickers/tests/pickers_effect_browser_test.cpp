// The effect browser: its three filters, selection memory across rescans, the status line
// and the empty states.

#include <vector>

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/effect_browser.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

using namespace testing;

// Gives a local entry a descriptor with the entry's own identity and name, so that the category is
// the one thing it adds.
LibraryEffect labelled(int n, juce::String name, std::string category) {
    auto e = local(n, std::move(name));
    orvex::presentation::Descriptor d;
    d.effect_sha256 = e.id;
    d.name = e.name.toStdString();
    d.category = std::move(category);
    e.descriptor = d;
    return e;
}

class PickersEffectBrowser : public JuceRuntime {
protected:
    void SetUp() override { browser.setBounds(0, 0, 900, 700); }
    // Hands the entries over as one finished scan, the way every test here fills the browser.
    void scan(std::vector<LibraryEffect> effects, bool partial = false, juce::String note = {}) {
        LibraryScan s;
        s.effects = std::move(effects);
        s.partial = partial;
        s.note = std::move(note);
        browser.set_results(std::move(s));
    }
    // Rows hold indices into results.effects, so this returns the names that passed the filters,
    // in the order shown.
    std::vector<juce::String> names() const {
        std::vector<juce::String> out;
        for (auto i : browser.rows) out.push_back(browser.results.effects[i].name);
        return out;
    }
    EffectBrowser browser;
};

TEST_F(PickersEffectBrowser, category_favourites_box_and_search_filters) {
    auto plain = local(4, "Plain");
    // The identity keeps its 64 characters but ends in "abc", so the search below can match this
    // entry by identity and not by name.
    plain.id = std::string(61, '0') + "abc";
    scan({labelled(1, "Drive", "favorites"), labelled(2, "Warm", "Delay"), labelled(3, "Cold", "delay"), plain});
    browser.category_filter = "favorites";  // a category named so, not the favourites view
    browser.filter();
    EXPECT_EQ(names(), std::vector<juce::String>{"Drive"});
    browser.category_filter = "Favorites";
    // Index 3 counts in the unfiltered results, so it reaches Plain even though the rows show only
    // Drive at this point.
    browser.favorites = {EffectFavorites::key(browser.results.effects[3])};
    browser.filter();
    EXPECT_EQ(names(), std::vector<juce::String>{"Plain"});

    browser.category_filter = {};
    // The box keeps "Delay" and "delay" apart, unlike the category picker, which folds them into
    // one card.
    ASSERT_EQ(browser.category_box.getNumItems(), 4);  // All categories, Delay, delay, favorites
    EXPECT_EQ(browser.category_box.getItemText(1), "Delay");
    // Item IDs differ from indices, so the ID is looked up. No notification is sent, and the
    // explicit filter() call applies the choice.
    browser.category_box.setSelectedId(browser.category_box.getItemId(1), juce::dontSendNotification);
    browser.filter();
    EXPECT_EQ(names(), std::vector<juce::String>{"Warm"});  // exact case in the box

    browser.category_box.setSelectedId(1, juce::dontSendNotification);
    browser.search.setText("ABC", juce::dontSendNotification);  // found in the identity
    browser.filter();
    EXPECT_EQ(names(), std::vector<juce::String>{"Plain"});
    // The search ignores case, so it finds both spellings that the box separates.
    browser.search.setText("DELAY", juce::dontSendNotification);  // found in the category
    browser.filter();
    EXPECT_EQ(names(), (std::vector<juce::String>{"Warm", "Cold"}));
}

TEST_F(PickersEffectBrowser, the_selected_entry_is_selected_again_after_a_rescan) {
    auto const a = local(1, "Alpha"), b = local(2, "Beta"), c = local(3, "Gamma");
    scan({a, b, c});
    // Selecting a row stores the entry's identity, not its row number. That lets the next scans
    // find Beta again at another position.
    browser.grid.selectRow(1);
    EXPECT_EQ(browser.selected_identity, library_identity(b));
    EXPECT_TRUE(browser.add_button.isEnabled());
    scan({local(9, "New"), c, b});  // moved to row 2
    EXPECT_EQ(browser.grid.selected_row, 2);
    scan({a, c});  // gone: nothing selected, both buttons off, still remembered
    EXPECT_EQ(browser.grid.selected_row, -1);
    EXPECT_FALSE(browser.add_button.isEnabled());
    EXPECT_FALSE(browser.favorite_button.isEnabled());
    EXPECT_EQ(browser.selected_identity, library_identity(b));
    // The scan without Beta did not clear the remembered identity, so Beta is selected again, now
    // at row 1.
    scan({a, b, c});  // back again
    EXPECT_EQ(browser.grid.selected_row, 1);
    EXPECT_TRUE(browser.favorite_button.isEnabled());
}

TEST_F(PickersEffectBrowser, status_line_counts_and_explains) {
    // The count is of the rows left after filtering, so "zzz" gives 0 of two entries. A partial
    // scan adds to the sentence, a note replaces it, and an empty library without a query gets the
    // import hint instead of a count.
    struct Case {
        int entries;
        bool partial;
        char const* note;
        char const* query;
        juce::String text;
    } const cases[] = {
        {1, false, "", "", "1 effect on this Mac. Click one to add it to your Pedalboard."},
        {2, false, "", "", "2 effects on this Mac. Click one to add it to your Pedalboard."},
        {2, false, "", "zzz", "0 effects on this Mac. Click one to add it to your Pedalboard."},
        {2, true, "", "",
         "2 effects on this Mac. Click one to add it to your Pedalboard. Partial list: scan limit reached. Search covers "
         "this loaded subset only."},
        {2, false, "Refresh queue is full. Try again shortly.", "", "Refresh queue is full. Try again shortly."},
        {0, false, "", "", "No local effects yet. Use My effects to download your library, or import an original .so."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<LibraryEffect> effects;
        for (int i = 0; i < c.entries; ++i) effects.push_back(local(i + 1, "E" + juce::String(i)));
        // The query is set before the scan because set_results applies the filters and writes the
        // status in one go.
        browser.search.setText(c.query, juce::dontSendNotification);
        scan(effects, c.partial, c.note);
        EXPECT_EQ(browser.status.getText(), c.text);
        EXPECT_EQ(browser.status.getTooltip(), c.text);
    }
    // The refreshing text takes precedence over the last case's hint. Setting the field alone
    // changes nothing on screen, so update_status is called by hand.
    browser.refreshing = true;
    browser.update_status();
    EXPECT_EQ(browser.status.getText(), "Refreshing local effects...");
}

TEST_F(PickersEffectBrowser, empty_states_clicks_and_escape) {
    scan({});
    EXPECT_EQ(browser.empty_state().first, "Nothing here yet");
    // empty_state reads the filter and the search text at the time of the call, so no filter() is
    // needed. With both set, the search message wins over the favourites one.
    browser.category_filter = "Favorites";
    EXPECT_EQ(browser.empty_state().first, "No favorites yet");
    browser.search.setText("x", juce::dontSendNotification);
    EXPECT_EQ(browser.empty_state().first, "Nothing matches your search");

    int backs = 0;
    std::vector<juce::String> added;
    browser.on_back = [&] { ++backs; };
    browser.on_add = [&](LibraryEffect const& e) { added.push_back(e.name); };
    // Escape goes back at once even though the box still holds "x".
    browser.search.onEscapeKey();
    EXPECT_EQ(backs, 1);
    browser.category_filter = {};
    browser.search.clear();
    scan({local(1, "One"), local(2, "Two")});
    // The row number picks the entry: row 1 is "Two". The right click on row 0 and Return without
    // a selection must leave the list of added names alone.
    browser.listBoxItemClicked(1, mouse(browser, {1, 1}));  // one click adds
    browser.listBoxItemClicked(0, mouse(browser, {1, 1}, juce::ModifierKeys::rightButtonModifier));
    browser.returnKeyPressed(0);  // nothing selected: nothing added
    EXPECT_EQ(added, std::vector<juce::String>{"Two"});
    EXPECT_EQ(browser.getNameForRow(0), "One / 00000000");
}

}  // namespace
}  // namespace orvex::plugin
