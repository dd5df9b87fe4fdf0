// The model choice list without a display: the search (case and canonically equivalent
// accents), the kept or lost selection and its notifications, the count and empty texts,
// the keys, the accessible row names and the rows in view.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "app/tone3000/model_choice_list.hpp"
#include "app/tone3000/tone3000_native.hpp"

namespace {
using orvex::plugin::ModelChoiceList;

// Builds a list of five choices and drives it without a window, reading its fields directly. The
// fixture makes a fresh list for each case, with "a" selected and two counters fed by the list's
// callbacks. A case changes the search, the selection or the keys, then compares the rows left,
// the selected key and the counters. The last test leaves the list and checks that the sign-in
// window and the picker refuse to open. Text goes through fromUTF8 because one name holds a
// non-ASCII letter.
ModelChoiceList::Choice choice(std::string key, const char* name, const char* detail, bool pack_default = false,
                               bool tone3000 = false) {
    ModelChoiceList::Choice c;
    c.key = std::move(key);
    c.name = juce::String::fromUTF8(name);
    c.detail = juce::String::fromUTF8(detail);
    c.pack_default = pack_default;
    c.tone3000 = tone3000;
    return c;
}

class ModelChoiceListTest : public ::testing::Test {
protected:
    // The height leaves 78 * 3 pixels for rows, so exactly three rows fit, which the rows-in-view
    // case relies on. The counters are zeroed last, so nothing that set_choices reports while
    // filling the list is counted.
    void SetUp() override {
        list = std::make_unique<ModelChoiceList>();
        list->setSize(400, 34 + 6 + 78 * 3 + 22);
        list->on_selection_changed = [this] { ++selection_changes; };
        list->on_rows_changed = [this] { ++rows_changes; };
        list->set_choices({choice("a", "CLEAN Amp", "Ann", true, true), choice("b", "Crunch", "Bob"),
                           choice("c", "Caf\xc3\xa9 Lead", "Cleo"), choice("d", "Drive", "Dee"),
                           choice("e", "Edge", "Eve")},
                          "a");
        selection_changes = rows_changes = 0;
    }
    // Sets the text without a notification and then filters directly, so the result is ready on
    // return and does not depend on the editor's change callback.
    void search(const juce::String& text) {
        list->search_editor.setText(text, juce::dontSendNotification);
        list->filter();
    }
    // `rows` holds indices into `choices`, so this gives the keys that passed the filter, in
    // display order.
    std::vector<std::string> shown() const {
        std::vector<std::string> keys;
        for (const std::size_t i : list->rows) keys.push_back(list->choices[i].key);
        return keys;
    }
    bool press(const juce::KeyPress& key, juce::Component& origin) { return list->keyPressed(key, &origin); }

    // Declared before the list so that it is destroyed after it: JUCE must still be running when
    // the component goes.
    juce::ScopedJuceInitialiser_GUI runtime;
    std::unique_ptr<ModelChoiceList> list;
    int selection_changes = 0;
    int rows_changes = 0;
};

TEST_F(ModelChoiceListTest, filters_by_name_and_detail_ignoring_case_and_accent_composition) {
    struct Case {
        juce::String query;
        std::vector<std::string> keys;
    };
    // Spaces around a query are ignored, so a blank one keeps all rows. "bob" is found only in a
    // detail text, and the upper-case query also covers an accented letter.
    const Case cases[] = {
        {"   ", {"a", "b", "c", "d", "e"}},
        {"clean", {"a"}},
        {" bob ", {"b"}},
        {juce::String::fromUTF8("CAF\xc3\xa9"), {"c"}},
        // "e" followed by a combining acute accent matches the stored composed letter.
        {juce::String::fromUTF8("cafe\xcc\x81"), {"c"}},
        {"cr", {"b"}},
        {"zzz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        search(c.query);
        EXPECT_EQ(shown(), c.keys);
    }
}

TEST_F(ModelChoiceListTest, keeps_a_visible_selection_and_drops_a_hidden_one_once) {
    search("a");  // CLEAN Amp, Café Lead stay
    EXPECT_EQ(list->selected, "a");
    EXPECT_EQ(selection_changes, 0);
    EXPECT_GE(rows_changes, 1);
    EXPECT_EQ(list->list.getSelectedRow(), 0);
    // This hides "a", so the selection is dropped with one notification. Clearing the search
    // afterwards brings the rows back but not the selection, and as nothing was selected, no
    // second notification comes.
    search("drive");
    EXPECT_TRUE(list->selected.empty());
    EXPECT_EQ(selection_changes, 1);
    const int before = rows_changes;
    search("");
    EXPECT_TRUE(list->selected.empty());
    EXPECT_EQ(selection_changes, 1);
    EXPECT_GT(rows_changes, before);
    list->choose("d");
    EXPECT_EQ(list->selected, "d");
    EXPECT_EQ(selection_changes, 2);
}

TEST_F(ModelChoiceListTest, tells_how_many_rows_show_and_why_none_do) {
    EXPECT_EQ(list->count_label.getText(), "5 of 5 models");
    EXPECT_FALSE(list->empty_label.isVisible());
    search("zzz");
    EXPECT_EQ(list->count_label.getText(), "0 of 5 models");
    EXPECT_EQ(list->empty_label.getText(), "No matching models. Clear the search to see all variants.");
    EXPECT_TRUE(list->empty_label.isVisible());
    // No choices at all gives a different text from no matches, and replacing the choices also
    // clears the search left from "zzz".
    list->set_choices({}, {});
    EXPECT_EQ(list->count_label.getText(), "0 of 0 models");
    EXPECT_EQ(list->empty_label.getText(), "Select a pack to see its models.");
    EXPECT_TRUE(list->search_editor.getText().isEmpty());
}

TEST_F(ModelChoiceListTest, names_rows_for_accessibility) {
    EXPECT_EQ(list->getNameForRow(0), "CLEAN Amp / Ann / Pack default / TONE3000");
    EXPECT_EQ(list->getNameForRow(1), "Crunch / Bob");
    // Valid rows are 0 to 4; an index past either end gives an empty name.
    EXPECT_EQ(list->getNameForRow(5), "");
    EXPECT_EQ(list->getNameForRow(-1), "");
}

TEST_F(ModelChoiceListTest, keys_work_only_with_an_activate_callback) {
    EXPECT_FALSE(press(juce::KeyPress(juce::KeyPress::escapeKey), list->search_editor));
    int activations = 0, cancels = 0;
    list->on_activate = [&] { ++activations; };
    list->on_cancel = [&] { ++cancels; };
    list->setVisible(true);

    // Escape works in two stages: with text in the search it only clears it, and with the search
    // already empty it cancels. With Shift held it is left unhandled.
    search("c");
    EXPECT_TRUE(press(juce::KeyPress(juce::KeyPress::escapeKey), list->search_editor));
    EXPECT_TRUE(list->search_editor.getText().isEmpty());
    EXPECT_EQ(shown().size(), 5u);
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(press(juce::KeyPress(juce::KeyPress::escapeKey), list->search_editor));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(press(juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0),
                       list->search_editor));

    // Sets the same choices with no selected key, so Return has to fall back to the first row,
    // "a". That press and the following returnKeyPressed(0) together activate once.
    list->set_choices(list->choices, {});
    EXPECT_TRUE(press(juce::KeyPress(juce::KeyPress::returnKey), list->search_editor));
    EXPECT_EQ(list->selected, "a");
    list->returnKeyPressed(0);
    EXPECT_EQ(activations, 1);
    // Row 1 is "b" while "a" is selected, and the count stays at 1. A disabled list does not
    // activate even for row 0.
    list->returnKeyPressed(1);
    EXPECT_EQ(activations, 1);
    list->setEnabled(false);
    list->returnKeyPressed(0);
    EXPECT_EQ(activations, 1);
    list->setEnabled(true);
    // Up is consumed though the first row is already selected, and Down below is consumed with no
    // rows left. A plain letter is passed on.
    EXPECT_TRUE(press(juce::KeyPress(juce::KeyPress::upKey), list->list));
    EXPECT_FALSE(press(juce::KeyPress('x'), list->list));
    search("zzz");
    EXPECT_TRUE(press(juce::KeyPress(juce::KeyPress::downKey), list->search_editor));
}

TEST_F(ModelChoiceListTest, rows_in_view_include_partly_shown_rows_at_both_ends) {
    EXPECT_EQ(list->visible_keys(), (std::vector<std::string>{"a", "b", "c"}));
    // Scrolled by half a row, the 234-pixel view covers 39 to 273: half of row 0, all of rows 1
    // and 2, and half of row 3, which starts at 234.
    list->list.getViewport()->setViewPosition(0, 39);
    EXPECT_EQ(list->visible_keys(), (std::vector<std::string>{"a", "b", "c", "d"}));
    search("zzz");
    EXPECT_TRUE(list->visible_keys().empty());
}

TEST_F(ModelChoiceListTest, paints_rows_with_and_without_artwork) {
    orvex::plugin::ModelThumbnails thumbnails;
    thumbnails.cover = juce::Image(juce::Image::ARGB, 8, 8, true);
    thumbnails.cover.clear(thumbnails.cover.getBounds(), juce::Colours::red);
    // The callback hands out a pointer to the local thumbnails, so the list may paint only while
    // this body runs.
    list->thumbnail = [&](const std::string& key) { return key == "a" ? &thumbnails : nullptr; };
    for (const int width : {400, 200}) {
        juce::Image image(juce::Image::ARGB, width, 78, true);
        juce::Graphics g(image);
        list->paintListBoxItem(0, g, width, 78, true);
        // The cover fills the artwork tile.
        EXPECT_EQ(image.getPixelAt(40, 40).getRed(), 255);
    }
}

// Without a visible window of ours the sign-in window refuses at once.
TEST(Tone3000SignInWindow, refuses_to_open_without_a_visible_parent) {
    juce::ScopedJuceInitialiser_GUI runtime;
    orvex::plugin::backend::ToneLaunch launch;
    launch.id = 1;
    std::vector<int> kinds;
    const auto record = [&](orvex::plugin::ToneNativeReply r) { kinds.push_back(r.kind); };
    EXPECT_FALSE(orvex::plugin::open_tone3000_native_auth(launch, nullptr, record));
    // Any non-null address serves as a parent handle here; it belongs to no visible window, so it
    // is refused like null. Each refusal reports kind 2 before the call returns.
    int parent = 0;
    EXPECT_FALSE(orvex::plugin::open_tone3000_native_auth(launch, &parent, record));
    EXPECT_EQ(kinds, (std::vector<int>{2, 2}));
    // An empty callback must be accepted too: the refusal then shows only in the return value.
    EXPECT_FALSE(orvex::plugin::open_tone3000_native_auth(launch, nullptr, {}));
    EXPECT_EQ(orvex::plugin::make_tone3000_native_picker(launch, record), nullptr);
    (void)orvex::plugin::reduce_motion_enabled();
}

}  // namespace
