// The "My Presets" page without a display: selection and button rules, filters and their
// hints, program numbers, the rename field, the date label, the preview texts, the
// miniature boards and the detail card, and one painted page.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <juce_cryptography/juce_cryptography.h>

#include "app/editor/tests/board_test_nodes.hpp"
#include "app/editor/tests/message_queue.hpp"
#include "app/library/preset_browser.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin {
namespace {

using board_test::effect_node;
using board_test::model_node;

// A juce::String made straight from a char pointer expects plain ASCII, so texts with an ellipsis
// or arrow written as UTF-8 bytes have to be converted here.
juce::String u8(char const* text) { return juce::String::fromUTF8(text); }

// Builds a real preset and serializes it, so the page parses genuine board text and not a
// hand-written imitation. Nodes go into the slots in order, the first into index 0, and the index
// is not checked, so callers pass no more nodes than there are slots.
std::string board_json(std::string const& name, std::vector<pedalboard::Node> nodes) {
    pedalboard::Preset::Slots slots{};
    // The ids are copied now because the next statement moves nodes away.
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    return pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name, 0.0f, 0.0f)
        .to_json();
}

SavedBoard saved(std::string const& name, std::vector<pedalboard::Node> nodes, bool favorite = false,
                 bool archived = false, bool manageable = true) {
    SavedBoard b;
    b.file = juce::File("/presets/" + juce::String(name) + ".orvexboard.json");
    b.name = juce::String(name);
    // Counted before nodes is moved into board_json on the next line.
    b.pedal_count = static_cast<std::int32_t>(nodes.size());
    b.json = board_json(name, std::move(nodes));
    // The digest of the board text, as a scan gives it. A test that replaces json afterwards keeps
    // the old digest, and the tests of unreadable and changed boards depend on that.
    b.sha256 = juce::SHA256(b.json.data(), b.json.size()).toHexString().toStdString();
    b.favorite = favorite;
    b.archived = archived;
    b.manageable = manageable;
    return b;
}

// The id is one hex digit repeated to 64 characters, the length of a SHA-256 in hex. An
// effect_node made with the same digit refers to this entry.
LibraryEffect plain_entry(char hex, char const* name) {
    LibraryEffect e;
    e.id = std::string(64, hex);
    e.name = name;
    return e;
}

// Holds a page that is not shown in any window. The tests set its child components directly and
// read the page's state back. triggerClick just posts a click, so board_test::settle has to run
// before its effect can be checked.
class PresetPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to happen before JUCE starts, so that it finds a value. A DISPLAY that is already
        // set is kept.
        if (std::getenv("DISPLAY") == nullptr) ::setenv("DISPLAY", ":65535", 0);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        theme = std::make_unique<DesktopTheme>();
        page = std::make_unique<PresetBrowser>();
        page->setLookAndFeel(theme.get());
        page->setSize(990, 620);
    }
    // Undoes SetUp in reverse: the page lets go of the theme before the theme is destroyed, and
    // JUCE itself goes last because both still need it.
    void TearDown() override {
        if (page) page->setLookAndFeel(nullptr);
        page.reset();
        theme.reset();
        gui.reset();
    }
    // Alpha, Bravo (favourite), Charlie (archived), Delta (read-only).
    void fill() {
        PresetScan scan;
        // Tests refer to these boards by position as well as by name: 0 Alpha, 1 Bravo, 2 Charlie,
        // 3 Delta. The normal view has three rows, as Charlie is archived.
        scan.boards = {saved("Alpha", {effect_node("a1", '1'), effect_node("a2", '2')}),
                       saved("Bravo", {effect_node("b1", '1')}, true),
                       saved("Charlie", {effect_node("c1", '2')}, false, true),
                       saved("Delta", {effect_node("d1", '3')}, false, false, false)};
        page->set_results(scan);
    }
    // Selects the listed row of the board named `name` (alone, or added to the selection).
    void pick(juce::String const& name, bool add = false) {
        // Searches the listed rows, so a board hidden by a filter or by the search cannot be
        // picked and the selection then stays as it was. The last argument of selectRow clears the
        // other rows first, hence !add.
        for (int r = 0; r < page->getNumRows(); ++r)
            if (page->board_of_row(r)->name == name) page->list.selectRow(r, true, !add);
    }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<DesktopTheme> theme;
    std::unique_ptr<PresetBrowser> page;
};

TEST_F(PresetPage, ids_texts_and_the_first_state) {
    EXPECT_EQ(page->search.getComponentID(), "preset-search");
    EXPECT_EQ(page->import_button.getButtonText(), u8("Import presets\xe2\x80\xa6"));
    EXPECT_EQ(page->export_board_button.getComponentID(), "preset-export-file");
    EXPECT_EQ(page->load_button.getComponentID(), "load-library-preset");
    EXPECT_EQ(page->preview_box.getTitle(), "Saved Pedalboard preview (does not play)");
    EXPECT_EQ(page->list.getRowHeight(), 104);
    EXPECT_FALSE(page->load_button.isEnabled());
    EXPECT_TRUE(page->local_tab.getToggleState());
    // In a JUCE combo box 0 means that nothing is chosen, so 1 shows that the page starts with a
    // sort order.
    EXPECT_EQ(page->sort.getSelectedId(), 1);
    EXPECT_EQ(page->getNumRows(), 0);
}

TEST_F(PresetPage, one_selected_board_enables_what_its_flags_allow) {
    fill();
    struct Case {
        char const* name;
        // manage stands for the five controls in the loop below. update has its own column because
        // the rules differ: an archived board can be restored but not updated.
        bool load, manage, update;
        char const* favourite_text;
        char const* archive_text;
    };
    // The archived board is listed only in the archived view.
    for (auto const& c : {Case{"Alpha", true, true, true, "Favorite", "Archive..."},
                          Case{"Bravo", true, true, true, "Unfavorite", "Archive..."},
                          Case{"Delta", true, false, false, "Favorite", "Archive..."}}) {
        SCOPED_TRACE(c.name);
        pick(c.name);
        ASSERT_TRUE(page->selected().has_value());
        EXPECT_EQ(page->load_button.isEnabled(), c.load);
        for (juce::Component* b : std::initializer_list<juce::Component*>{
                 &page->favorite_button, &page->duplicate_button, &page->rename_button, &page->archive_button,
                 &page->rename_field})
            EXPECT_EQ(b->isEnabled(), c.manage);
        EXPECT_EQ(page->update_button.isEnabled(), c.update);
        EXPECT_EQ(page->favorite_button.getButtonText(), c.favourite_text);
        EXPECT_EQ(page->archive_button.getButtonText(), c.archive_text);
        EXPECT_TRUE(page->technical_button.isEnabled());
        EXPECT_FALSE(page->detail_bounds.isEmpty());
    }

    // Busy: nothing that changes or loads a board.
    page->set_busy(true, true);
    EXPECT_FALSE(page->load_button.isEnabled());
    EXPECT_FALSE(page->save_copy_button.isEnabled());
    EXPECT_FALSE(page->refresh_button.isEnabled());
    // The second argument of set_busy says whether importing stays possible meanwhile. It is true
    // here, and the button is disabled once it becomes false.
    EXPECT_TRUE(page->import_button.isEnabled());
    EXPECT_EQ(page->scan_status.getText(), "Updating My Presets...");
    page->set_busy(true, false);
    EXPECT_FALSE(page->import_button.isEnabled());
    page->set_busy(false, false);
    EXPECT_TRUE(page->save_copy_button.isEnabled());
}

TEST_F(PresetPage, two_selected_boards_disable_the_single_board_buttons_and_count) {
    fill();
    pick("Alpha");
    pick("Bravo", true);
    // selected() gives a board just when exactly one is chosen. With two it is empty, while
    // selected_files() still returns both.
    EXPECT_FALSE(page->selected().has_value());
    EXPECT_EQ(page->selected_files().size(), 2u);
    EXPECT_FALSE(page->load_button.isEnabled());
    EXPECT_FALSE(page->favorite_button.isEnabled());
    EXPECT_FALSE(page->technical_button.isEnabled());
    EXPECT_TRUE(page->detail_bounds.isEmpty());
    EXPECT_FALSE(page->preview_box.isVisible());
    EXPECT_EQ(page->scan_status.getText(), "2 presets selected");
    EXPECT_EQ(page->mobile_export_selection().size(), 2u);
    // The record handed over for export leaves out the board text, although the one in the scan
    // has it.
    EXPECT_TRUE(page->mobile_export_selection()[0].json.empty());

    // Works on a copy, since set_results replaces page->scan. The boards are the same and just the
    // note is new, and it takes the status line from the selection count.
    PresetScan noted = page->scan;
    noted.note = "One preset could not be read.";
    page->set_results(noted);
    EXPECT_EQ(page->selected_files().size(), 2u);  // the selection is kept by file
    EXPECT_EQ(page->scan_status.getText(), "One preset could not be read.");
}

TEST_F(PresetPage, archived_and_read_only_boards_refuse_load_and_actions) {
    fill();
    int loads = 0, actions = 0;
    page->on_load = [&](juce::File const&) { ++loads; };
    page->on_action = [&](PresetAction, SavedBoard const&, juce::String const&) { ++actions; };
    // A synchronous notification runs the page's handler before the call returns, so no settle is
    // needed.
    page->archived_toggle.setToggleState(true, juce::sendNotificationSync);
    ASSERT_EQ(page->getNumRows(), 1);
    // Export is already off before anything is picked in this view, and the tooltip tells the user
    // why.
    EXPECT_FALSE(page->export_mobile_button.isEnabled());
    EXPECT_EQ(page->export_mobile_button.getTooltip(), "Restore archived presets before exporting them.");
    pick("Charlie");
    EXPECT_FALSE(page->load_button.isEnabled());
    EXPECT_FALSE(page->update_button.isEnabled());
    EXPECT_EQ(page->archive_button.getButtonText(), "Restore preset");
    // The Return key and a direct call to action do not pass through the disabled buttons, so the
    // methods must apply the same rules themselves.
    page->returnKeyPressed(0);
    page->action(PresetAction::update);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(actions, 0);
    page->action(PresetAction::archive);  // restore is allowed
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(page->mobile_export_selection().empty());  // archived boards never export

    page->archived_toggle.setToggleState(false, juce::sendNotificationSync);
    EXPECT_FALSE(page->selected().has_value());  // Charlie is not listed any more
    pick("Delta");
    page->load();
    EXPECT_EQ(loads, 1);  // read-only boards load
    page->action(PresetAction::favorite);
    EXPECT_EQ(actions, 1);  // but are never changed
}

TEST_F(PresetPage, actions_carry_the_trimmed_rename_text) {
    fill();
    std::vector<std::pair<PresetAction, juce::String>> seen;
    page->on_action = [&](PresetAction a, SavedBoard const& b, juce::String const& text) {
        EXPECT_EQ(b.name, "Alpha");
        seen.emplace_back(a, text);
    };
    pick("Alpha");
    // The spaces at both ends must be gone when the callback receives the text, while the one
    // between the words stays.
    page->rename_field.setText("  Night set  ", false);
    page->rename_button.triggerClick();
    // Both clicks are waiting until settle handles them, in the order they were posted, so the
    // rename is reported first.
    page->favorite_button.triggerClick();
    board_test::settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, PresetAction::rename);
    EXPECT_EQ(seen[0].second, "Night set");
    EXPECT_EQ(seen[1].first, PresetAction::favorite);
}

TEST_F(PresetPage, filter_hints_follow_the_toggles_while_the_filter_row_is_closed) {
    fill();
    juce::String const tail = u8(" Change this under \xe2\x80\xa6 \xe2\x86\x92 Filters.");
    struct Case {
        bool favourites, archived;
        juce::String hint;
    };
    // Covers the four combinations of the two toggles. With both off there is no hint, so the tail
    // must not appear on its own either.
    for (auto const& c : {Case{false, false, ""}, Case{true, false, "Showing favorites only." + tail},
                          Case{false, true, "Showing archived presets." + tail},
                          Case{true, true, "Showing archived favorites." + tail}}) {
        page->favorites_toggle.setToggleState(c.favourites, juce::sendNotificationSync);
        page->archived_toggle.setToggleState(c.archived, juce::sendNotificationSync);
        EXPECT_EQ(page->scan_status.getText(), c.hint);
    }
    // Both toggles are still on from the last case. With the row open they show that themselves,
    // so the hint disappears.
    page->filters_button.triggerClick();
    board_test::settle();
    EXPECT_TRUE(page->filters_open);
    EXPECT_EQ(page->scan_status.getText(), "");
    EXPECT_TRUE(page->favorites_toggle.isVisible());
}

TEST_F(PresetPage, the_favourites_choice_is_restored_and_reported) {
    fill();
    std::vector<bool> reported;
    page->on_favorites_only = [&](bool on) { reported.push_back(on); };
    page->restore_favorites_only();
    EXPECT_TRUE(page->filters_open);
    EXPECT_TRUE(page->filters_button.getToggleState());
    ASSERT_EQ(page->getNumRows(), 1);
    EXPECT_EQ(page->board_of_row(0)->name, "Bravo");
    // Restoring a stored choice is not a new choice, so it must not be reported back. The toggle
    // change below is the first one that is.
    EXPECT_TRUE(reported.empty());
    page->favorites_toggle.setToggleState(false, juce::sendNotificationSync);
    EXPECT_EQ(reported, std::vector<bool>{false});
    // Alpha, Bravo and Delta are listed again, and Charlie stays out because it is archived.
    EXPECT_EQ(page->getNumRows(), 3);
}

TEST_F(PresetPage, a_search_without_match_empties_the_list_and_clearing_it_restores_the_selection) {
    fill();
    pick("Bravo");
    // The second argument asks for a change message, which JUCE delivers later through the message
    // queue. The list is therefore checked after settle.
    page->search.setText("zzz", true);
    board_test::settle();
    EXPECT_EQ(page->getNumRows(), 0);
    EXPECT_FALSE(page->selected().has_value());
    page->search.setText("", true);
    board_test::settle();
    EXPECT_EQ(page->getNumRows(), 3);
    ASSERT_TRUE(page->selected().has_value());
    // The page remembers a board that the search has hidden and selects it again once it is
    // listed, so typing in the search field does not lose the user's choice.
    EXPECT_EQ(page->selected()->name, "Bravo");
    page->search.setText("alp", true);
    board_test::settle();
    ASSERT_EQ(page->getNumRows(), 1);
    EXPECT_FALSE(page->selected().has_value());
    pick("Alpha");  // a choice of the user's own replaces the one hidden by the search
    page->search.setText("", true);
    board_test::settle();
    ASSERT_TRUE(page->selected().has_value());
    EXPECT_EQ(page->selected()->name, "Alpha");
}

TEST_F(PresetPage, the_rename_field_empties_only_when_another_board_is_selected) {
    fill();
    pick("Alpha");
    page->rename_field.setText("New", false);
    page->set_results(page->scan);  // a refresh keeps Alpha selected
    EXPECT_EQ(page->rename_field.getText(), "New");
    // The typed text was meant for Alpha. If it stayed, the rename button would offer it for
    // Bravo.
    pick("Bravo");
    EXPECT_EQ(page->rename_field.getText(), "");
}

TEST_F(PresetPage, program_numbers_count_from_zero_and_skip_archived_boards) {
    fill();
    auto const& boards = page->scan.boards;
    EXPECT_FALSE(page->program_number(boards[0]).has_value());  // program changes off
    // A file's position in this list is its program number, so Bravo gets 0 and Alpha 1, whatever
    // the order on the page. Charlie takes up position 2 but shows no number while it is archived.
    page->set_programs({boards[1].file.getFileName().toStdString(), boards[0].file.getFileName().toStdString(),
                        boards[2].file.getFileName().toStdString()});
    EXPECT_EQ(page->program_number(boards[1]), 0);
    EXPECT_EQ(page->program_number(boards[0]), 1);
    EXPECT_FALSE(page->program_number(boards[2]).has_value());  // archived
    EXPECT_FALSE(page->program_number(boards[3]).has_value());  // not in the list
    // Rows and program numbers are independent: row 0 is Alpha, with program 1. A row past the end
    // gives an empty name.
    EXPECT_EQ(page->getNameForRow(0), "Alpha, Program Change 1");
    EXPECT_EQ(page->getNameForRow(1), "Bravo, Program Change 0");
    EXPECT_EQ(page->getNameForRow(9), "");
}

TEST_F(PresetPage, the_transfer_line_shows_results_and_guidance) {
    fill();
    juce::String title, text;
    page->on_import_report = [&](juce::String const& t, juce::String const& r) { title = t, text = r; };
    // The first text goes on the line. The second is kept for the report button, which passes both
    // to on_import_report.
    page->set_transfer_result("Imported 2 presets.", "1. Alpha\n2. Bravo");
    EXPECT_TRUE(page->transfer_line.isVisible());
    EXPECT_TRUE(page->report_button.isVisible());
    page->report_button.triggerClick();
    board_test::settle();
    EXPECT_EQ(title, "Imported 2 presets.");
    EXPECT_EQ(text, "1. Alpha\n2. Bravo");
    // Results and guidance share this one line. Clearing guidance leaves a result alone, so it
    // cannot wipe out something the user has yet to read.
    page->clear_transfer_guidance();  // a result is not guidance
    EXPECT_EQ(page->transfer_line.getText(), "Imported 2 presets.");
    // Guidance takes the place of the result and has no report behind it, so the button goes too.
    page->set_transfer_guidance("Veltrix Native shows the results of this import.");
    EXPECT_TRUE(page->guidance_shown);
    EXPECT_FALSE(page->report_button.isVisible());
    page->clear_transfer_guidance();
    EXPECT_FALSE(page->transfer_line.isVisible());
}

TEST(PresetDates, the_label_counts_calendar_days_from_a_fixed_now) {
    // JUCE counts months from 0, so 2 is March both here and in at(). The final true selects local
    // time.
    juce::Time const now(2026, 2, 15, 12, 0, 0, 0, true);  // 15 March 2026, local noon
    auto at = [](int month, int day, int hour) { return juce::Time(2026, month, day, hour, 0, 0, 0, true).toMilliseconds(); };
    struct Case {
        std::int64_t when;
        char const* label;
    };
    // Dates are compared, not spans of 24 hours: 14 March at 23:00 is just 13 hours before now and
    // still counts as yesterday. 13 February is 30 days back and is the last to be counted in
    // days; 12 February, at 31, shows its date. A time of 0 gives no label, and a day after now is
    // called a file date. Single-digit days are padded with a space, as in "Jan  5".
    for (auto const& c : {Case{0, ""}, Case{at(2, 15, 1), "Edited today"}, Case{at(2, 14, 23), "Edited yesterday"},
                          Case{at(2, 13, 12), "Edited 2 days ago"}, Case{at(1, 13, 12), "Edited 30 days ago"},
                          Case{at(1, 12, 12), "Edited Feb 12, 2026"}, Case{at(0, 5, 12), "Edited Jan  5, 2026"},
                          Case{at(2, 16, 9), "File date Mar 16, 2026"}}) {
        EXPECT_EQ(modified_date_label(c.when, now.toMilliseconds()), c.label) << c.label;
    }
}

// ---- preview ---------------------------------------------------------------------------------------

class PresetPreview : public PresetPage {
protected:
    // The digits 1, 2 and 3 match the entries that library() makes. The middle pedal is bypassed,
    // so its mark can be told from text added to each line.
    SavedBoard board() {
        auto bypassed = effect_node("p2", '2');
        bypassed.bypass = true;
        return saved("Night", {effect_node("p1", '1'), bypassed, effect_node("p3", '3')});
    }
    // Without all, the third pedal has no entry. Whether that means missing or not yet known
    // depends on the third argument of preview.
    LibraryScan library(bool all) {
        LibraryScan scan;
        scan.effects = {plain_entry('1', "Copper Fuzz"), plain_entry('2', "Glass Delay")};
        if (all) scan.effects.push_back(plain_entry('3', "Room Verb"));
        return scan;
    }
};

TEST_F(PresetPreview, plain_view_lists_the_installed_pedals) {
    // The third argument tells preview that the library has answered, and the fourth chooses the
    // technical view.
    EXPECT_EQ(PresetBrowser::preview(board(), library(true), true, false),
              "Night\nIncluded effects\nCopper Fuzz\nGlass Delay (bypassed)\nRoom Verb\n");
    EXPECT_EQ(PresetBrowser::preview(board(), library(false), true, false),
              "Night\n1 effect is missing.\nIncluded effects\nCopper Fuzz\nGlass Delay (bypassed)\nUnavailable effect\n");
    // Before the first library refresh answers, unmatched pedals get no line.
    EXPECT_EQ(PresetBrowser::preview(board(), library(false), false, false),
              u8("Night\nChecking installed effects\xe2\x80\xa6\nIncluded effects\nCopper Fuzz\nGlass Delay (bypassed)\n"));
    auto archived = board();
    archived.archived = true;
    EXPECT_TRUE(PresetBrowser::preview(archived, library(true), true, false).startsWith("Night\nArchived\nIncluded"));
}

TEST_F(PresetPreview, technical_view_numbers_pedals_with_slots_and_hashes) {
    auto b = board();
    b.favorite = true;
    b.manageable = false;
    std::string const one(64, '1'), two(64, '2'), three(64, '3');
    // Slots are shown from 1, although the code counts them from 0. The three pedals need 3 mono
    // or 6 stereo workers, with the bypassed one included. The pedal without an entry is named
    // after the first 12 characters of its digest, and the closing sentence is there because
    // manageable is false.
    EXPECT_EQ(PresetBrowser::preview(b, library(false), false, true),
              u8("Night\nFavorite\nChecking installed effects\xe2\x80\xa6\n\n"
                 "Workers: 3 mono / 6 stereo (capacity is shared).\n"
                 "Automation identities: 3 / 64. Loading replaces the map.\n\n"
                 "1. Copper Fuzz / slot 1\n") +
                  one + "\n2. Glass Delay / slot 2 (bypassed)\n" + two + "\n3. Effect 333333333333 / slot 3\n" + three +
                  "\n\nPreset management is unavailable. You can still load this preset.");
    // This board has no flags and can be managed, so both the Favorite line and the closing
    // sentence are absent.
    EXPECT_EQ(PresetBrowser::preview(board(), library(true), true, true),
              juce::String("Night\nLocal files found. The engine must still validate and connect the board.\n\n"
              "Workers: 3 mono / 6 stereo (capacity is shared).\n"
              "Automation identities: 3 / 64. Loading replaces the map.\n\n"
              "1. Copper Fuzz / slot 1\n" +
                  one + "\n2. Glass Delay / slot 2 (bypassed)\n" + two + "\n3. Room Verb / slot 3\n" + three + "\n"));
}

TEST_F(PresetPreview, a_board_that_does_not_parse_says_so_and_the_box_shows_the_text_after_the_name) {
    // Starts as a valid board without pedals and then has its text cut to a single brace, while
    // name and digest stay.
    auto broken = saved("Broken", {});
    broken.json = "{";
    EXPECT_EQ(PresetBrowser::preview(broken, library(true), true, false), "Invalid preset preview. Refresh the library.");

    PresetScan scan;
    scan.boards = {board(), broken};
    // The library is set before set_results, because that call builds the strips from it.
    page->library = library(true);
    page->library_current = true;
    page->set_results(scan);
    // An unreadable board still gets a strip, just an empty one, so strips and boards keep the
    // same positions.
    EXPECT_TRUE(page->strips[1].empty());
    pick("Night");
    // The description, which accessibility tools can read, has the complete preview. The visible
    // text leaves out the first line, which is the board's name.
    EXPECT_EQ(page->preview_box.getDescription(), PresetBrowser::preview(board(), page->library, true, false));
    EXPECT_EQ(page->preview_box.getText(), "Included effects\nCopper Fuzz\nGlass Delay (bypassed)\nRoom Verb\n");
    page->technical_button.triggerClick();
    board_test::settle();
    EXPECT_TRUE(page->preview_box.getText().startsWith("Local files found."));
}

TEST_F(PresetPreview, strips_take_category_colours_and_artwork) {
    auto const ir = model_node("cab", 'c', "ir");
    auto const amp = model_node("amp", 'd', "nam");
    auto const fx = effect_node("fx", '1');
    auto const lost = effect_node("lost", '9');
    PresetScan scan;
    scan.boards = {saved("Rig", {fx, amp, ir, lost})};
    // Model entries take both the digest and the asset from their nodes, so that each entry stands
    // for the same model as its node.
    LibraryEffect ir_entry, amp_entry;
    ir_entry.id = ir.effectSha256;
    ir_entry.asset = ir.assets[0];
    ir_entry.name = "Cabinet";
    amp_entry.id = amp.effectSha256;
    amp_entry.asset = amp.assets[0];
    amp_entry.name = "Plexi";
    auto fuzz = plain_entry('1', "Copper Fuzz");
    presentation::Descriptor labels;
    labels.category = "Drive";
    fuzz.descriptor = labels;
    page->library.effects = {fuzz, amp_entry, ir_entry};
    juce::Image art(juce::Image::ARGB, 8, 8, true);
    // Artwork is stored under the identity of the entry, so the key can be computed only after id
    // and asset are filled in.
    page->artwork[library_identity(amp_entry)] = art;
    page->set_results(scan);
    ASSERT_EQ(page->strips.size(), 1u);
    auto const& strip = page->strips[0];
    ASSERT_EQ(strip.size(), 4u);
    EXPECT_EQ(strip[0].name, "Copper Fuzz");
    EXPECT_EQ(strip[0].colour, DesktopTheme::category_colour("Drive"));
    EXPECT_FALSE(strip[0].image.isValid());
    // A model gets its colour from its kind, nam or ir, as these entries carry no descriptor. The
    // plain effect above gets it from the category in its descriptor.
    EXPECT_EQ(strip[1].colour, DesktopTheme::category_colour("NAM AMP MODELS"));
    EXPECT_EQ(strip[1].image, art);
    EXPECT_EQ(strip[2].colour, DesktopTheme::category_colour("Impulse Responses"));
    EXPECT_EQ(strip[2].name, "Cabinet");
    // No entry has the digit 9. The pedal keeps its place in the strip, with a fallback colour and
    // no name, so the miniature still shows the true number of pedals.
    EXPECT_EQ(strip[3].colour, juce::Colour(0xff6976f5));
    EXPECT_EQ(strip[3].name, "");
}

TEST_F(PresetPreview, a_library_refresh_redraws_strips_from_parsed_boards_and_a_changed_text_is_read_again) {
    PresetScan scan;
    scan.boards = {board()};
    page->set_results(scan);
    ASSERT_EQ(page->strips[0].size(), 3u);
    EXPECT_EQ(page->strips[0][0].name, "");
    page->library = library(true);  // the library answers: the same boards, now installed
    // Assigning library does not redraw anything by itself, so the strips have to be rebuilt
    // explicitly.
    page->rebuild_strips();
    EXPECT_EQ(page->strips[0][0].name, "Copper Fuzz");
    // The redraw used the board parsed earlier and added no second copy.
    EXPECT_EQ(page->parsed.size(), 1u);
    // The same digest with other text (never from a real scan) is parsed again, not trusted.
    scan.boards[0].json = board_json("Night", {effect_node("p1", '2')});
    page->set_results(scan);
    // The new text has a single pedal. Going by the digest alone would have kept the three pedals
    // of the old text.
    ASSERT_EQ(page->strips[0].size(), 1u);
    EXPECT_EQ(page->strips[0][0].name, "Glass Delay");
    page->set_results({});
    EXPECT_TRUE(page->parsed.empty());  // only the last scan's boards are kept
}

// ---- the detail card and a painted page -------------------------------------------------------------

TEST_F(PresetPage, a_detail_card_shorter_than_279_pixels_gives_the_box_the_whole_card) {
    fill();
    pick("Alpha");
    for (int height : {420, 320, 300}) {
        page->setSize(990, height);
        auto const card = page->detail_bounds;
        ASSERT_FALSE(card.isEmpty());
        int const top = page->preview_box.getY() - card.getY();
        if (card.getHeight() >= 279) {
            // The miniature takes 36% of the card's height less 28, up to 190 pixels, and 54 more
            // follow before the box. For a card of 279 that is 0.36 * 251 = 90.36, cut to 90, so
            // the box begins 14 + 144 = 158 pixels down.
            int const board = std::min(190, static_cast<int>(0.36f * static_cast<float>(card.getHeight() - 28)));
            EXPECT_EQ(top, 14 + std::min(244, board + 54)) << card.getHeight();
        } else {
            EXPECT_EQ(top, 14) << card.getHeight();
        }
    }
    // Find the threshold exactly: 278 pixels high reserves nothing, 279 reserves the board.
    int const chrome = 300 - page->detail_bounds.getHeight();
    page->setSize(990, 278 + chrome);
    EXPECT_EQ(page->detail_bounds.getHeight(), 278);
    EXPECT_EQ(page->preview_box.getY() - page->detail_bounds.getY(), 14);
    page->setSize(990, 279 + chrome);
    EXPECT_EQ(page->detail_bounds.getHeight(), 279);
    EXPECT_GT(page->preview_box.getY() - page->detail_bounds.getY(), 14);
}

TEST_F(PresetPage, a_filled_page_paints_its_rows_and_detail_card) {
    fill();
    page->library.effects = {plain_entry('1', "Copper Fuzz"), plain_entry('2', "Glass Delay")};
    // Marks the library as answered, so Delta's pedal, which has no entry, counts as missing and
    // not as still being checked.
    page->library_current = true;
    // fill() built the strips while the library was empty, so without this the miniatures would be
    // painted without names and category colours.
    page->rebuild_strips();
    page->set_programs({"Alpha.orvexboard.json"});
    pick("Alpha");
    // Opens the management controls, so the rename field and the technical button are part of the
    // picture and can be checked at the end.
    page->manage_button.triggerClick();
    board_test::settle();
    page->setSize(1100, 680);
    // Paints into an image in memory, so no window is needed. At scale 1 one pixel of the image is
    // one unit of the layout, and the pixel checks below rely on that.
    auto const image = page->createComponentSnapshot(page->getLocalBounds(), true, 1.0f);
    auto const folder = std::filesystem::current_path() / "preset-page";
    std::filesystem::create_directories(folder);
    juce::File const out(juce::String((folder / "my-presets.png").string()));
    // A juce::FileOutputStream appends to a file that already exists, so the picture from an
    // earlier run has to go first.
    out.deleteFile();
    juce::FileOutputStream stream(out);
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    // The page's own background, a row's outline and the card differ from the background.
    juce::Colour const background(0xff1c191a);
    EXPECT_EQ(image.getPixelAt(2, 2), background);
    auto const card = page->detail_bounds.getCentre();
    EXPECT_NE(image.getPixelAt(card.x, page->detail_bounds.getY() + 4), background);
    auto const row = page->list.getBounds();
    int lit = 0;
    // Samples every third pixel along a line through the middle of the first row, 52 being half
    // the row height of 104. That makes about a third of the width in samples, so more than a
    // sixth lit means over half of them differ from the background.
    for (int x = row.getX(); x < row.getRight(); x += 3)
        if (image.getPixelAt(x, row.getY() + 52) != background) ++lit;
    EXPECT_GT(lit, row.getWidth() / 6);  // the first row's miniature and text
    EXPECT_TRUE(page->rename_field.isVisible());
    EXPECT_TRUE(page->technical_button.isVisible());
}

}  // namespace
}  // namespace orvex::plugin
