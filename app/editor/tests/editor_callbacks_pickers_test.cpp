// The pickers' callbacks: the add-effect page and its header buttons, the local effects
// page, the category picker, My Presets, Cloud presets and the pedal page.

#include <fstream>

#include "app/account/effect_favorites.hpp"
#include "app/backend/files.hpp"
#include "app/editor/tests/editor_callbacks_fixture.hpp"
#include "app/shell/window_size_file.hpp"

namespace orvex::plugin {
namespace {

using editor_test::EditorCallbacks;
using Row = EditorCallbacks::Row;

// Builds the few fields the rows need and leaves the rest at their defaults. The guid follows from
// the number, so id 7 gives "guid-7", the value the on_find_owned rows look for.
catalog::Effect catalog_effect(std::uint32_t id, char const* name) {
    catalog::Effect e;
    e.id = id;
    e.guid = "guid-" + std::to_string(id);
    e.version = "1.0.0";
    e.name = name;
    return e;
}

class PickerCallbacks : public EditorCallbacks {
protected:
    void on_add_effect_page(Editor& e) { e.show_page(EditorPage::add_effect); }
};

TEST_F(PickerCallbacks, catalog_browser) {
    // Shared by most rows as their setup. The page is opened from the board, which is why on_close
    // and the header's close button are expected to return there.
    auto add_page = [this](Editor& e) { on_add_effect_page(e); };
    // One effect of each kind: drive is a file in the local library, fuzz an entry of the online
    // catalog. The link rows need both sorts, one giving the artwork and one receiving it.
    auto const drive = local("Drive", 'a');
    auto const fuzz = catalog_effect(7, "Copper Fuzz");
    run({
        {"on_close", add_page, [](Editor& e) { e.catalog().on_close(); }, EditorPage::board, {}},
        {"on_refresh_online",
         [&](Editor& e) {
             // The effect is made an owned one first. Otherwise the later check that it is no
             // longer owned would pass without the refresh doing anything.
             add_page(e);
             e.catalog().set_owned_effects({fuzz});
         },
         [](Editor& e) { e.catalog().on_refresh_online(); }, EditorPage::add_effect,
         // The owned list is emptied and asked for again; the library rescans.
         [&](Editor& e) {
             // The list is emptied at once rather than when the new answer arrives, so an effect
             // no longer owned is not offered in the meantime.
             EXPECT_FALSE(e.catalog().selected_owned(fuzz));
             EXPECT_TRUE(rescanned_library());
         }},
        {"on_discover_models", add_page, [](Editor& e) { e.catalog().on_discover_models(); }, EditorPage::tone3000,
         [this](Editor& e) {
             // Three conditions together make a direct add possible later: the page to return to,
             // the revision of the board on which the search began, and the readiness TONE3000
             // derives for its button.
             EXPECT_EQ(e.tone3000_return_page(), EditorPage::add_effect);
             EXPECT_EQ(e.discovery_baseline(), processor->pedalboard_selection().revision);
             EXPECT_TRUE(e.tone3000().direct_add_ready());
         }},
        {"on_import_file", add_page, [](Editor& e) { e.catalog().on_import_file(); }, EditorPage::add_effect,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Import effect or model *.so;*.wav;*.nam;*.namb"}); }},
        {"on_my_models", add_page, [](Editor& e) { e.catalog().on_my_models(); }, EditorPage::my_models, {}},
        {"on_sign_in", add_page, [](Editor& e) { e.catalog().on_sign_in(); }, EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::add_effect); }},
        {"on_link_artwork", add_page,
         [&](Editor& e) { e.catalog().on_link_artwork(fuzz, local("Short", 'b')); }, EditorPage::add_effect,
         [this](Editor&) {
             // An ASSERT, because the next line indexes the list. Exactly one question also shows
             // that a single press does not ask twice.
             ASSERT_EQ(questions.asked.size(), 1u);
             auto const& o = questions.asked[0].options;
             EXPECT_EQ(o.getTitle(), "Link artwork and controls?");
             // The text names both sides, so the user can tell which file is meant. The 16 letters
             // come from the local effect's identity, made from the 'b' given to local(), and
             // separate two files of the same name.
             EXPECT_EQ(o.getMessage(),
                       "Link Copper Fuzz artwork, labels and control ranges to local Short (bbbbbbbbbbbbbbbb)?\n\n"
                       "New additions of this file will use the selected effect's artwork and controls.");
             // The number and order of buttons matter beyond their wording, because the answer is
             // delivered as a number: the test below confirms the link with answer(1).
             EXPECT_EQ(o.getNumButtons(), 2);
             EXPECT_EQ(o.getButtonText(0), "Link artwork and controls");
             EXPECT_EQ(o.getButtonText(1), "Cancel");
         }},
        {"on_find_owned (owned)",
         [&](Editor& e) {
             add_page(e);
             e.catalog().set_owned_effects({fuzz});
         },
         [&](Editor& e) { e.catalog().on_find_owned(fuzz); }, EditorPage::my_effects,
         [](Editor& e) {
             // The focus is an optional pair that My effects uses to find the entry once its list
             // is there. It is asserted before use, and its second half has to be the effect's
             // guid.
             ASSERT_TRUE(e.account_page().pending_focus.has_value());
             EXPECT_EQ(e.account_page().pending_focus->second, "guid-7");
         }},
        {"on_find_owned (not owned)", add_page, [&](Editor& e) { e.catalog().on_find_owned(fuzz); },
         EditorPage::my_effects,
         [](Editor& e) {
             // Not owning the effect changes nothing about the jump: the same focus is set. My
             // effects is left to settle whether it has the entry, and the empty notice below
             // shows that the browser raises no complaint beforehand.
             ASSERT_TRUE(e.account_page().pending_focus.has_value());
             EXPECT_EQ(e.account_page().pending_focus->second, "guid-7");
             EXPECT_EQ(e.notice(), "");
         }},
        {"on_add_local", add_page, [&](Editor& e) { e.catalog().on_add_local(drive); }, EditorPage::board,
         [this](Editor& e) {
             EXPECT_EQ(pedals(), 1u);
             // The board gives a new pedal its id, so the expected value is read from the snapshot
             // instead of written down. The added pedal has to be the selected one.
             EXPECT_EQ(e.selected_pedal(), processor->pedalboard_selection().snapshot->nodes()[0].id);
         }},
        {"close-add-effect on the add-effect page", add_page, [this](Editor&) { click("close-add-effect"); },
         EditorPage::board, {}},
        {"close-add-effect on the local effects page opened from the board",
         [](Editor& e) { e.show_page(EditorPage::local_effects); }, [this](Editor&) { click("close-add-effect"); },
         EditorPage::board, {}},
        {"close-add-effect on My models opened from the add-effect page",
         [](Editor& e) {
             // Two pages deep, the same header button goes back one step: My models was opened
             // from Add effect, so that is where it leads, not the board as in the rows above.
             e.show_page(EditorPage::add_effect);
             e.show_page(EditorPage::my_models);
         },
         [this](Editor&) { click("close-add-effect"); }, EditorPage::add_effect, {}},
        {"add-categories", add_page, [this](Editor&) { click("add-categories"); }, EditorPage::categories, {}},
    });
}

TEST_F(PickerCallbacks, a_link_answered_after_the_owned_list_emptied_links_nothing) {
    auto const fuzz = catalog_effect(7, "Copper Fuzz");
    // The same steps are run twice with one difference, whether the owned list is still there when
    // the user answers. The run that keeps it proves that the steps do start a link, so the other
    // run's silence means something.
    for (bool still_owned : {true, false}) {
        SCOPED_TRACE(still_owned);
        // In a DAW, where the link fetches no control labels from the cloud.
        start(juce::AudioProcessor::wrapperType_VST3);
        editor->show_page(EditorPage::add_effect);
        editor->catalog().set_owned_effects({fuzz});
        // The question is put while the effect is owned, in both runs. The decision to link has to
        // be made again at the time of the answer, because the dialog can stay open for as long as
        // the user likes.
        editor->catalog().on_link_artwork(fuzz, local("Short", 'b'));
        ASSERT_EQ(questions.asked.size(), 1u);
        // This falls between question and answer on purpose; emptied earlier, the list would test
        // whether the question is put at all.
        if (!still_owned) editor->invalidate_picker_owned();  // as a sign-out does
        // The number stands for the confirming button, "Link artwork and controls". A cancel would
        // leave the import idle in both runs and the comparison below would fail for the owned
        // one.
        questions.asked[0].answer(1);
        // A link that starts marks the import busy at once; one that was dropped leaves it idle.
        EXPECT_EQ(editor->effect_import_busy(), still_owned);
        // A started link works in the background and has to end before the editor is torn down.
        // For the dropped link the condition is already met, so there is no waiting.
        ASSERT_TRUE(editor_test::settle_until([&] { return !editor->effect_import_busy(); }));
        stop();
    }
}

// Inside a DAW: My models and a catalog effect's "Find in My effects" lead to the hand-off
// pages of the application (models and IRs; the shared effect library).
TEST_F(PickerCallbacks, catalog_browser_inside_a_daw) {
    auto const fuzz = catalog_effect(7, "Copper Fuzz");
    // Builds the closing check for a row. Several destinations share the one companion page, so
    // the page number alone would not tell models from the effect library.
    auto const destination = [](CompanionDestination d) {
        return [d](Editor& e) { EXPECT_EQ(e.companion_page().destination, d); };
    };
    run(
        {
            {"My models on the NAM models", [](Editor& e) { e.open_category("NAM AMP MODELS", EditorPage::add_effect, {}); },
             [this](Editor& e) {
                 // The button exists in the component tree whether or not it is shown, so finding
                 // it is not enough. The test asserts it is there before touching it, which turns
                 // a renamed id into a readable failure.
                 auto* shown = button("picker-model-library");
                 ASSERT_NE(shown, nullptr);
                 // Both flags are needed: isVisible speaks for the component itself, so a button
                 // can report visible inside a hidden browser. The NAM category set up by the row
                 // is what should bring it up.
                 ASSERT_TRUE(e.catalog().isVisible() && shown->isVisible());
                 click("picker-model-library");
             },
             EditorPage::companion, destination(CompanionDestination::ModelsAndIrs)},
            {"on_find_owned (not owned)", [](Editor& e) { e.show_page(EditorPage::add_effect); },
             [&](Editor& e) { e.catalog().on_find_owned(fuzz); }, EditorPage::companion,
             destination(CompanionDestination::EffectLibrary)},
        },
        juce::AudioProcessor::wrapperType_VST3);
}

TEST_F(PickerCallbacks, effect_browser_and_category_picker) {
    auto const drive = local("Drive", 'a');
    // The two setups start from different pages because the way back differs: the local effects
    // page returns to the categories, and the category page returns to Add effect.
    auto local_page = [](Editor& e) { e.show_page(EditorPage::local_effects); };
    auto categories = [](Editor& e) { e.show_page(EditorPage::categories); };
    run({
        {"on_add", local_page, [&](Editor& e) { e.local_effects().on_add(drive); }, EditorPage::board,
         [this](Editor&) { EXPECT_EQ(pedals(), 1u); }},
        {"on_back", local_page, [](Editor& e) { e.local_effects().on_back(); }, EditorPage::categories, {}},
        {"on_refresh", local_page, [](Editor& e) { e.local_effects().on_refresh(); }, EditorPage::local_effects,
         [this](Editor&) { EXPECT_TRUE(rescanned_library()); }},
        {"on_import_file", local_page, [](Editor& e) { e.local_effects().on_import_file(); }, EditorPage::local_effects,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Import effect or model *.so;*.wav;*.nam;*.namb"}); }},
        {"on_import_labels", local_page, [](Editor& e) { e.local_effects().on_import_labels(); },
         EditorPage::local_effects,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Import local control labels *.orvexeffect.json"}); }},
        {"on_browse_catalog", local_page, [](Editor& e) { e.local_effects().on_browse_catalog(); }, EditorPage::add_effect,
         {}},
        {"on_favorite",
         [&](Editor& e) {
             // Opening the page can leave a favourites job running, and a change made during one
             // is refused. The wait makes sure the row tests the accepted change; the row after it
             // tests the refusal.
             local_page(e);
             ASSERT_TRUE(editor_test::settle_until([&] { return !e.favorites_updating(); }));
         },
         [&](Editor& e) { e.local_effects().on_favorite(EffectFavorites::key(drive), true); }, EditorPage::local_effects,
         [&](Editor& e) {
             // The star is set by a job in the background, so the check waits for it to arrive
             // instead of reading the set at once. The key is computed by the same function as in
             // the callback, not spelled out.
             EXPECT_TRUE(editor_test::settle_until([&] { return e.local_effects().favorites.contains(EffectFavorites::key(drive)); }));
         }},
        {"on_favorite while the favourites job runs", local_page,
         [&](Editor& e) {
             // The job is started and the change made within one step, before the message loop can
             // report the job as finished. With a wait in between, the change would be accepted
             // and the notice stay empty.
             e.refresh_favorites();
             e.local_effects().on_favorite(EffectFavorites::key(drive), true);
         },
         EditorPage::local_effects,
         [](Editor& e) { EXPECT_EQ(e.notice(), "Favorites are updating. Try that change again shortly."); }},
        {"on_category", categories, [](Editor& e) { e.category_page().on_category("Drive"); }, EditorPage::add_effect,
         [](Editor& e) {
             // One choice is carried to both browsers, so that switching from the catalog to the
             // local effects keeps showing the same category.
             EXPECT_EQ(e.catalog().category_filter, "Drive");
             EXPECT_EQ(e.local_effects().category_filter, "Drive");
         }},
        {"on_category with All effects", categories, [](Editor& e) { e.category_page().on_category({}); },
         EditorPage::add_effect, [](Editor& e) { EXPECT_EQ(e.catalog().category_filter, ""); }},
        {"on_search", categories, [](Editor& e) { e.category_page().on_search("fuzz"); }, EditorPage::add_effect,
         [](Editor& e) {
             // The search typed on the category page appears in the browser's own field, where the
             // user can edit it. The filter is empty, so "fuzz" is looked for in every category
             // and not just in one chosen before.
             EXPECT_EQ(e.catalog().search.getText(), "fuzz");
             EXPECT_EQ(e.catalog().category_filter, "");
         }},
        {"on_back", categories, [](Editor& e) { e.category_page().on_back(); }, EditorPage::add_effect, {}},
    });
}

TEST_F(PickerCallbacks, my_presets_cloud_presets_and_the_pedal_page) {
    auto presets = [](Editor& e) { e.show_page(EditorPage::my_presets); };
    auto cloud = [](Editor& e) { e.show_page(EditorPage::cloud_presets); };
    // Waits until no preset job is running. Rows that need a refresh or a save to be accepted use
    // it in their setup, as My Presets turns some requests away while it works. The busy row below
    // leaves it out.
    auto idle = [](Editor& e) {
        ASSERT_TRUE(editor_test::settle_until([&] { return !e.preset_busy_now(); }));
    };
    // Filled by the setup of the on_load row, then read by its callback and its check, so all
    // three capture it by reference and it is declared outside the table.
    juce::File saved;
    run({
        {"on_back", presets, [](Editor& e) { e.presets().on_back(); }, EditorPage::board, {}},
        {"on_refresh", [&](Editor& e) { presets(e), idle(e); }, [](Editor& e) { e.presets().on_refresh(); },
         EditorPage::my_presets, [this](Editor&) { EXPECT_TRUE(rescanned_presets()); }},
        {"on_save_copy", [&](Editor& e) { presets(e), idle(e); }, [](Editor& e) { e.presets().on_save_copy(); },
         EditorPage::my_presets,
         [&](Editor& e) {
             // Saving runs in the background and the list is read again afterwards, so the count
             // is taken once that is over. One entry means the copy was written once and the
             // folder held no other board.
             idle(e);
             EXPECT_EQ(e.presets().scan.boards.size(), 1u);
         }},
        {"on_import", presets, [](Editor& e) { e.presets().on_import(); }, EditorPage::my_presets,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Open preset *.json"}); }},
        {"on_export_board", presets, [](Editor& e) { e.presets().on_export_board(); }, EditorPage::my_presets,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Export Mac Pedalboard *.orvexboard.json"}); }},
        {"on_export_mobile", presets, [](Editor& e) { e.presets().on_export_mobile(); }, EditorPage::my_presets,
         [this](Editor&) { EXPECT_EQ(dialogs, std::vector<std::string>{"Export mobile presets *.json"}); }},
        {"on_cloud", presets, [](Editor& e) { e.presets().on_cloud(); }, EditorPage::cloud_presets, {}},
        {"on_load",
         [&](Editor& e) {
             // The editor's own listing is finished before the file is written, which leaves the
             // preset job free for the load that follows.
             presets(e), idle(e);
             saved = save_board("Saved one", {board_test::effect_node("p1", 'c')});
         },
         [&](Editor& e) {
             e.presets().on_load(saved);  // read on the preset pool
             // The load ends later than the call, and the wait belongs in the callback step
             // because the page is compared right after it. The board goes from 0 to 1 pedal when
             // the preset has arrived.
             ASSERT_TRUE(editor_test::settle_until([&] { return pedals() == 1; }));
         },
         EditorPage::board, [&](Editor& e) { EXPECT_EQ(e.current_preset(), saved); }},
        {"on_import_report", presets, [](Editor& e) { e.presets().on_import_report("2 presets imported.", "Drive: ok"); },
         EditorPage::my_presets,
         [this](Editor&) {
             // The report is a question with a single button. Its message is the summary, an empty
             // line and then the details, so both arguments of the callback can be seen in the
             // expected text.
             ASSERT_EQ(questions.asked.size(), 1u);
             auto const& o = questions.asked[0].options;
             EXPECT_EQ(o.getTitle(), "Preset import report");
             EXPECT_EQ(o.getMessage(), "2 presets imported.\n\nDrive: ok");
             EXPECT_EQ(o.getNumButtons(), 1);
             EXPECT_EQ(o.getButtonText(0), "Done");
             questions.asked[0].answer(1);  // its completion does nothing
         }},
        {"cloud on_back", cloud, [](Editor& e) { e.cloud_presets().on_back(); }, EditorPage::board, {}},
        {"cloud on_my_presets", [&](Editor& e) { cloud(e), idle(e); }, [](Editor& e) { e.cloud_presets().on_my_presets(); },
         EditorPage::my_presets, [this](Editor&) { EXPECT_TRUE(rescanned_presets()); }},
        {"cloud on_account", cloud, [](Editor& e) { e.cloud_presets().on_account(); }, EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::cloud_presets); }},
        {"cloud on_presets_changed", [&](Editor& e) { cloud(e), idle(e); },
         [](Editor& e) { e.cloud_presets().on_presets_changed(); }, EditorPage::cloud_presets,
         [this](Editor&) { EXPECT_TRUE(rescanned_presets()); }},
        {"cloud preset_loader while My Presets is busy", cloud,
         [](Editor& e) {
             // The refresh makes My Presets busy, and the loader is asked for in the same step,
             // before that can end. An empty function is the refusal: the cloud page can test it
             // and has nothing it could call by mistake.
             e.refresh_presets(false);
             EXPECT_FALSE(e.cloud_presets().preset_loader());
         },
         EditorPage::cloud_presets,
         [](Editor& e) { EXPECT_EQ(e.notice(), "My Presets is still working. Try loading again shortly."); }},
        {"cloud preset_loader: only the later of two loads", [&](Editor& e) { cloud(e), idle(e); },
         [](Editor& e) {
             // Both loaders are fetched before either is used, as when a user picks a second
             // preset while the first is still downloading. Fetching the later one is what makes
             // the earlier one outdated, whatever the order of their answers.
             auto earlier = e.cloud_presets().preset_loader();
             auto later = e.cloud_presets().preset_loader();
             // Calling an empty std::function would throw, so both are checked before use. The
             // setup waits for My Presets to be idle, without which neither would be given out.
             ASSERT_TRUE(earlier && later);
             // The two boards differ in size so that the pedal count tells them apart: one pedal
             // for "Earlier", two for "Later". The row expects two.
             earlier(editor_test::board_preset("Earlier", {board_test::effect_node("p1", 'c')}).to_json());
             later(editor_test::board_preset("Later", {board_test::effect_node("p1", 'c'), board_test::effect_node("p2", 'd')})
                       .to_json());
         },
         EditorPage::board, [this](Editor&) { EXPECT_EQ(pedals(), 2u); }},
        {"pedal on_back", [](Editor& e) { e.show_page(EditorPage::pedal_detail); }, [](Editor& e) { e.pedal_page().on_back(); },
         EditorPage::board, {}},
        {"pedal on_midi_settings without a MIDI hub", [](Editor& e) { e.show_page(EditorPage::pedal_detail); },
         [](Editor& e) { e.pedal_page().on_midi_settings(); }, EditorPage::settings, {}},
    });
}

// The Favorites only choice of My Presets: its two files, a start that restores only the exact
// five bytes, and a write that fails keeps the toggle, shows nothing and leaves one log line.
class LogLines : public juce::Logger {
public:
    // Keeps each message instead of writing it out, so that a test can count the lines and look at
    // their wording.
    void logMessage(juce::String const& message) override { lines.add(message); }
    juce::StringArray lines;
};

// Beside the window-size file, also for an editor that shows another library than the
// default one.
TEST_F(PickerCallbacks, favorites_only_is_kept_beside_the_window_size_file_whatever_the_library) {
    namespace fs = std::filesystem;
    // The name of the window-size file is asked for by wrapper type, so both types are tried: the
    // choice has to end up in the same folder for either.
    for (auto const type : {juce::AudioProcessor::wrapperType_Standalone, juce::AudioProcessor::wrapperType_VST3}) {
        SCOPED_TRACE(type);
        // The processor is made alone and the editor built by hand below, because this test needs
        // an editor on a library of its own choosing.
        make_processor(type);
        auto const other = home.home / "Elsewhere" / "Effects";
        // The presenter, the opener and both fetches are left empty. The test uses just the
        // favourites toggle, which asks no question, opens no application and fetches nothing.
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{other}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        editor->presets().on_favorites_only(true);
        auto const beside = window_size::file_for(type).getSiblingFile("preset-favorites-only-v1.json");
        // The folder is also compared with one built from the test's home. Without this line the
        // file and the expectation would both follow window_size::file_for, and a wrong folder
        // there would go unnoticed.
        EXPECT_EQ(beside.getParentDirectory().getFullPathName().toStdString(), (home.data() / "Interface").string());
        EXPECT_EQ(beside.loadFileAsString(), "true\n");
        // This is where the file would be if its place were derived from the library: for
        // Elsewhere/Effects that is Elsewhere/Interface. Its absence shows that the choice belongs
        // to the user, not to a library.
        EXPECT_FALSE(fs::exists(other.parent_path() / "Interface" / "preset-favorites-only-v1.json"));
        // The first editor has to be gone before the next is built, so the toggle's state can come
        // from nowhere but the file.
        editor.reset();
        // The next editor, of that other library too, starts with the filter on.
        editor = std::make_unique<Editor>(*processor, LocalEffectLibrary{other}, Editor::MessageBoxPresenter{}, nullptr,
                                          Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
        EXPECT_TRUE(editor->presets().favorites_toggle.getToggleState());
        // Turns the choice off for the next wrapper type, which uses the same file. Its own write
        // of true is then a real change and not a leftover of this round.
        editor->presets().on_favorites_only(false);
        stop();
    }
}

TEST_F(PickerCallbacks, favorites_only_is_kept_in_its_file_and_a_failed_write_is_logged_without_its_path) {
    namespace fs = std::filesystem;
    // Written out from the test's home, not asked of the editor's code, so a moved or renamed file
    // makes the test fail. Users' saved choices depend on this place.
    auto const file = home.data() / "Interface" / "preset-favorites-only-v1.json";
    auto read = [&] {
        // The limit of 8 bytes leaves room for the longer of the two contents, "false" with its
        // newline, which takes 6.
        auto const bytes = backend::files::read(backend::files::file(file), 8);
        return std::string(bytes.begin(), bytes.end());
    };
    start(juce::AudioProcessor::wrapperType_Standalone);
    editor->presets().on_favorites_only(true);
    EXPECT_EQ(read(), "true\n");
    editor->presets().on_favorites_only(false);
    EXPECT_EQ(read(), "false\n");
    stop();

    // Besides the exact text, each entry is off by one property: "true" lacks the newline, "TRUE"
    // has the right length but other letters, and the last is the regular off state. Anything
    // unexpected thus means off.
    for (auto const& [text, restored] : std::vector<std::pair<std::string, bool>>{
             {"true\n", true}, {"true", false}, {"TRUE\n", false}, {"false\n", false}}) {
        SCOPED_TRACE(text);
        // The file is put in place before the editor starts, as the choice is read while the
        // editor is being set up.
        backend::files::publish(backend::files::file(file), std::vector<std::uint8_t>(text.begin(), text.end()));
        start(juce::AudioProcessor::wrapperType_Standalone);
        EXPECT_EQ(editor->presets().favorites_toggle.getToggleState(), restored);
        stop();
    }

    // The folder turns into a file: the next write cannot land.
    fs::remove_all(file.parent_path());
    { std::ofstream(file.parent_path()) << "not a folder"; }
    // Declared ahead of being installed, because JUCE keeps a bare pointer to the logger and does
    // not take ownership of it.
    LogLines log;
    juce::Logger::setCurrentLogger(&log);
    // The editor starts after the folder has been replaced, so reading the choice fails too. The
    // single line expected below shows that this failed read is not logged.
    start(juce::AudioProcessor::wrapperType_Standalone);
    // The page that owns the toggle is on screen, where a notice would reach the user. The empty
    // notice further down is then a decision and not a result of looking at another page.
    editor->show_page(EditorPage::my_presets);
    editor->presets().on_favorites_only(true);
    // The logger is taken out before the checks. An ASSERT that fails leaves the test at once and
    // destroys log, and JUCE would be left with a pointer to it.
    juce::Logger::setCurrentLogger(nullptr);
    EXPECT_EQ(editor->notice(), "");
    // Asserted because the next line reads entry 0. The write has already failed when the callback
    // returns, so no waiting is needed.
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_EQ(log.lines[0], "My Presets: the Favorites only choice could not be saved for the next start.");
    // A path contains the user's home folder, which does not belong in a log that may be passed
    // on. The check covers any path under it, should the wording of the message change.
    EXPECT_FALSE(log.lines[0].contains(home.home.string()));
    stop();
}

}  // namespace
}  // namespace orvex::plugin
