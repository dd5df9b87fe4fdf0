// The account-bound pages' callbacks (account, My models, Preset Builder, TONE3000, FX
// Builder) and the auxiliary pages' (readiness, MIDI, notices, What's New and its banner,
// the welcome guide, the hand-off page), as each panel fires them.

#include "app/editor/tests/editor_callbacks_fixture.hpp"

namespace orvex::plugin {
namespace {

using editor_test::EditorCallbacks;
using Row = EditorCallbacks::Row;

// The returned setup step copies the page number, since it runs later, once a row's editor exists.
// One page shown this way makes the page the editor stood on before it the one a back button
// returns to.
auto page(int p) {
    return [p](Editor& e) { e.show_page(p); };
}
// Pages shown in turn, so that each records where it came from.
auto pages(std::vector<int> road) {
    // The list is captured by copy because the step outlives this call. Order matters: with
    // {settings, readiness} the readiness page is opened from settings, so its on_back is expected
    // to land on settings; the reverse list would test another way back.
    return [road](Editor& e) {
        for (int p : road) e.show_page(p);
    };
}

// Rows of several tables end in the same two outcomes, so these checks live here. Both look at
// what the callback left behind and leave the page comparison to the row itself.
class PageCallbacks : public EditorCallbacks {
protected:
    // The exact count relies on the board being empty before the callback. A row that places
    // pedals in its setup needs its own count, as the TONE3000 add cases do with before + 1.
    void added_one_pedal() { EXPECT_EQ(pedals(), 1u); }
    // What an account change leaves and a sign-in brings.
    void rejected_on_account_page(Editor& e) {
        // The rejection is read from the account page's own label even though the rows using this
        // stay on their own page. The message thus waits there for the user's next visit, and
        // nobody is pulled away from what they were doing.
        EXPECT_EQ(e.account_page().status.getText(), "Customer session rejected. Sign in again.");
    }
};

TEST_F(PageCallbacks, account_page) {
    // A row reads: name, setup, the callback under test, the page expected afterwards, further
    // checks. An empty {} in second or last place means there is no setup or nothing more to
    // check. The setup decides which page is recorded as the way back, so changing it can change
    // the expected page as well.
    run({
        {"on_back from My effects", page(EditorPage::my_effects), [](Editor& e) { e.account_page().on_back(); },
         EditorPage::categories, {}},
        {"on_back to the page that asked for the sign-in", [](Editor& e) { e.models().on_account(); },
         [](Editor& e) { e.account_page().on_back(); }, EditorPage::my_models, {}},
        {"on_back to TONE3000", [](Editor& e) { e.tone3000().on_account(); }, [](Editor& e) { e.account_page().on_back(); },
         EditorPage::tone3000, {}},
        {"on_library_changed", page(EditorPage::my_effects), [](Editor& e) { e.account_page().on_library_changed(); },
         EditorPage::my_effects, [this](Editor&) { EXPECT_TRUE(rescanned_library()); }},
        {"on_add_to_board", page(EditorPage::my_effects),
         [](Editor& e) { e.account_page().on_add_to_board(local("Drive", 'a')); }, EditorPage::board,
         [this](Editor&) {
             // Adding from My effects takes the user to the board, so the pedal count and the page
             // in the row belong together: a page change without a pedal, or a pedal without the
             // page change, fails.
             added_one_pedal();
             EXPECT_TRUE(rescanned_library());  // for the new entry
         }},
        {"on_open_library", page(EditorPage::account), [](Editor& e) { e.account_page().on_open_library(); },
         EditorPage::my_effects, {}},
        {"on_open_library with a category",
         [](Editor& e) { e.open_category("Drive", EditorPage::account, {}); },
         [](Editor& e) { e.account_page().on_open_library(); }, EditorPage::my_effects,
         [](Editor& e) {
             // The setup chose "Drive", and choosing a category sets the filter of both browsers.
             // Both are therefore checked for being cleared; one left at "Drive" would keep
             // narrowing its list after the user asked for the whole library.
             EXPECT_EQ(e.catalog().category_filter, "");
             EXPECT_EQ(e.local_effects().category_filter, "");
         }},
        {"on_explore_store", [](Editor& e) { e.open_category("Drive", EditorPage::my_effects, {}); },
         [](Editor& e) { e.account_page().on_explore_store(); }, EditorPage::add_effect,
         [](Editor& e) { EXPECT_EQ(e.catalog().category_filter, ""); }},
        {"on_account_changed", page(EditorPage::my_presets),
         [](Editor& e) {
             // The plan check is marked as running before the account changes, so that the later
             // expectation on preparing has something to clear. With the two calls swapped the
             // flag would be set after the change and the row would fail.
             e.set_builder_plan_busy(true);
             e.account_page().on_account_changed();
         },
         EditorPage::my_presets,
         [](Editor& e) {
             // A count of exactly 1 shows more than a flag would: the cloud presets were dropped
             // by this account change, and neither the setup nor a second path dropped them as
             // well.
             EXPECT_EQ(e.cloud_presets().invalidations, 1);
             EXPECT_FALSE(e.preset_builder().preparing);
             // The models page is not on screen here, the row stays on My Presets, yet its note
             // has to be that of a signed-out user. An account change reaches pages that are
             // hidden.
             EXPECT_EQ(e.models().note.getText(), "Sign in to see your models.");
         }},
        // A sign-in completed: the editor picks the account up and returns the user.
        {"on_account_ready away from the account page", page(EditorPage::my_presets),
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::my_presets, {}},
        {"on_account_ready after the update check's sign-in",
         [](Editor& e) {
             // Settings comes first so that it is the page the account page returns to, and the
             // flag is set before the account page opens. The flag makes the difference: in the
             // row below that reaches the account page by the settings button, without setting it,
             // a completed sign-in stays on the account page.
             e.show_page(EditorPage::settings);
             e.account_page().for_update_check = true;
             e.show_page(EditorPage::account);
         },
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::settings,
         [this](Editor&) {
             // The lookup gives a null pointer when no component has this id, and the lines below
             // dereference it, hence an ASSERT. Inside a lambda it ends just the lambda, not the
             // whole table.
             auto* status = id("settings-update-status");
             ASSERT_NE(status, nullptr);
             // The component with this id has to stay a juce::Label, as the cast result is used
             // directly. The text asks the user to start the check again: signing in does not run
             // it by itself.
             EXPECT_EQ(dynamic_cast<juce::Label*>(status)->getText(),
                       "Signed in. Choose Check for Updates when you're ready.");
             // A label keeps its text while hidden, so the text check alone would pass for a
             // message the user cannot see.
             EXPECT_TRUE(status->isVisible());
         }},
        {"on_account_ready from My models", [](Editor& e) { e.models().on_account(); },
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::my_models, {}},
        {"on_account_ready from the Preset Builder", [](Editor& e) { e.preset_builder().on_account(); },
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::preset_builder, {}},
        {"on_account_ready from settings stays", [this](Editor&) { click("show-customer-account"); },
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::account, {}},
        {"on_account_ready from TONE3000 opened by Add effect",
         [](Editor& e) {
             // The order builds a chain of three pages: Add effect becomes the return page of
             // TONE3000, discover_model records the board the discovery began on, and on_account
             // then leaves for the sign-in with both in place.
             e.show_page(EditorPage::add_effect);
             e.discover_model();
             e.tone3000().on_account();
         },
         [](Editor& e) { e.account_page().on_account_ready(); }, EditorPage::tone3000,
         [](Editor& e) {
             // The way back must still be Add effect. Had the return from the sign-in been treated
             // as a fresh opening, the account page would stand here and on_back would lead the
             // user to it.
             EXPECT_EQ(e.tone3000_return_page(), EditorPage::add_effect);
             // The discovery survives the detour: the board did not change during the sign-in, so
             // a model can still go straight onto it.
             EXPECT_TRUE(e.tone3000().direct_add_ready());
         }},
    });
}

TEST_F(PageCallbacks, my_models_and_the_preset_builder) {
    // Rows named "builder" fire the Preset Builder's callbacks, the others those of My models.
    // Session rejection keeps the current page in both, while on_account moves to the account page
    // and records where to return.
    run({
        {"on_account", page(EditorPage::my_models), [](Editor& e) { e.models().on_account(); }, EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::my_models); }},
        {"on_session_rejected", page(EditorPage::my_models), [](Editor& e) { e.models().on_session_rejected(); },
         EditorPage::my_models, [this](Editor& e) { rejected_on_account_page(e); }},
        {"on_library_changed", page(EditorPage::my_models), [](Editor& e) { e.models().on_library_changed(); },
         EditorPage::my_models, [this](Editor&) { EXPECT_TRUE(rescanned_library()); }},
        {"on_discover with Impulse Responses",
         [](Editor& e) { e.open_category("Impulse Responses", EditorPage::my_models, {}); },
         [](Editor& e) { e.models().on_discover(); }, EditorPage::tone3000,
         [](Editor& e) {
             // The category was opened from My models, so that is the page TONE3000 goes back to,
             // not the category browser that was passed through.
             EXPECT_EQ(e.tone3000_return_page(), EditorPage::my_models);
             // The filter name is compared letter for letter: "Impulse Responses" opens TONE3000
             // on impulse responses, while "impulse responses" in the next row leaves ir false.
             // Renaming the category has to happen in both places that use the name.
             EXPECT_TRUE(e.tone3000().ir);
         }},
        {"on_discover with impulse responses in other letters",
         [](Editor& e) { e.open_category("impulse responses", EditorPage::my_models, {}); },
         [](Editor& e) { e.models().on_discover(); }, EditorPage::tone3000,
         [](Editor& e) { EXPECT_FALSE(e.tone3000().ir); }},
        {"on_add_model", page(EditorPage::my_models), [](Editor& e) { e.models().on_add_model(local("Amp", 'e')); },
         EditorPage::board, [this](Editor&) { added_one_pedal(); }},
        {"builder on_back", [this](Editor&) { click("show-settings"), click("show-preset-builder"); },
         [](Editor& e) { e.preset_builder().on_back(); }, EditorPage::settings, {}},
        {"builder on_account", page(EditorPage::preset_builder), [](Editor& e) { e.preset_builder().on_account(); },
         EditorPage::account, [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::preset_builder); }},
        {"builder on_session_rejected", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_session_rejected(); }, EditorPage::preset_builder,
         [this](Editor& e) { rejected_on_account_page(e); }},
        {"builder on_connect_tone3000", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_connect_tone3000(); }, EditorPage::tone3000,
         [](Editor& e) { EXPECT_EQ(e.tone3000_return_page(), EditorPage::preset_builder); }},
        {"builder on_stop_waiting while a check runs", page(EditorPage::preset_builder),
         [](Editor& e) {
             // The cancel message is tied to a check being in progress, so the setup of that state
             // belongs to the callback step. The row after this one presses the same button with
             // no check running and expects the message to be absent.
             e.set_builder_plan_busy(true);
             e.preset_builder().on_stop_waiting();
         },
         EditorPage::preset_builder,
         [](Editor& e) { EXPECT_EQ(e.preset_builder().status.getText(), "Review canceled. Your Pedalboard is kept."); }},
        {"builder on_stop_waiting with none", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_stop_waiting(); }, EditorPage::preset_builder,
         [](Editor& e) { EXPECT_NE(e.preset_builder().status.getText(), "Review canceled. Your Pedalboard is kept."); }},
        // Without an account the proposal is not checked (the signed-in road is the proposal
        // tests' business); the page stays and the board is untouched.
        {"builder on_try", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_try(backend::PresetBuilderSelection{}); }, EditorPage::preset_builder,
         [this](Editor&) { EXPECT_EQ(pedals(), 0u); }},
        {"builder on_save", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_save(backend::PresetBuilderSelection{}); }, EditorPage::preset_builder,
         [this](Editor&) { EXPECT_EQ(pedals(), 0u); }},
        {"builder on_open_fx_builder", page(EditorPage::preset_builder),
         [](Editor& e) { e.preset_builder().on_open_fx_builder(backend::PresetFxHandoffOffer{}); }, EditorPage::fx_builder,
         [](Editor& e) {
             // The FX Builder was entered from the Preset Builder with an offer in hand, and going
             // back has to lead there rather than to settings, the page expected when the FX
             // Builder is opened from settings.
             EXPECT_EQ(e.fx_builder_return_page(), EditorPage::preset_builder);
             // The offer passed in is default-constructed, so the row tests that an offer is
             // present, not what it says. An optional keeps "no offer" apart from an offer with
             // empty fields.
             EXPECT_TRUE(e.fx_builder().offered.has_value());
         }},
        {"builder on_confirm", page(EditorPage::preset_builder),
         [](Editor& e) {
             // The question is recorded by the fixture under its title. The completion is empty
             // because the row ends at the question being put; what an answer does belongs to the
             // code that asks.
             e.preset_builder().on_confirm(juce::MessageBoxOptions().withTitle("Delete this chat?").withButton("Delete"),
                                           [](int) {});
         },
         EditorPage::preset_builder, [this](Editor&) { EXPECT_EQ(last_question(), "Delete this chat?"); }},
    });
}

TEST_F(PageCallbacks, tone3000_and_the_fx_builder) {
    // Each page here hands its rejection and its library change to the editor without leaving,
    // while buttons that lead elsewhere change the page. Opening TONE3000 from My Presets in the
    // first row sets the return page that on_back uses.
    run({
        {"on_back", [](Editor& e) { e.open_tone3000(EditorPage::my_presets); }, [](Editor& e) { e.tone3000().on_back(); },
         EditorPage::my_presets, {}},
        {"on_account", page(EditorPage::tone3000), [](Editor& e) { e.tone3000().on_account(); }, EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::tone3000); }},
        {"on_session_rejected", page(EditorPage::tone3000), [](Editor& e) { e.tone3000().on_session_rejected(); },
         EditorPage::tone3000, [this](Editor& e) { rejected_on_account_page(e); }},
        {"on_my_models", page(EditorPage::tone3000), [](Editor& e) { e.tone3000().on_my_models(); }, EditorPage::my_models,
         {}},
        {"on_pack_imported", page(EditorPage::tone3000), [](Editor& e) { e.tone3000().on_pack_imported({}); },
         EditorPage::tone3000, [](Editor& e) { EXPECT_EQ(e.models().note.getText(), "Tone added to your library."); }},
        {"on_library_changed", page(EditorPage::tone3000), [](Editor& e) { e.tone3000().on_library_changed(); },
         EditorPage::tone3000, [this](Editor&) { EXPECT_TRUE(rescanned_library()); }},
        {"fx on_back", [this](Editor&) { click("show-settings"), click("settings-fx-builder"); },
         [](Editor& e) { e.fx_builder().on_back(); }, EditorPage::settings, {}},
        {"fx on_account", page(EditorPage::fx_builder), [](Editor& e) { e.fx_builder().on_account(); }, EditorPage::account,
         [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::fx_builder); }},
        {"fx on_session_rejected", page(EditorPage::fx_builder), [](Editor& e) { e.fx_builder().on_session_rejected(); },
         EditorPage::fx_builder, [this](Editor& e) { rejected_on_account_page(e); }},
        {"fx on_preset_handoff_claimed", page(EditorPage::fx_builder), [](Editor& e) { e.fx_builder().on_preset_handoff_claimed(); },
         EditorPage::fx_builder, [](Editor& e) { EXPECT_TRUE(e.preset_builder().reload_on_next_open); }},
        {"fx board_revision", page(EditorPage::fx_builder),
         [this](Editor& e) {
             // The value is taken before the board is edited, as it is the yardstick for the last
             // line of this step.
             auto const before = e.fx_builder().board_revision();
             // The FX Builder has to speak of the same revision as the processor, since a number
             // kept by the editor itself could drift from the board's.
             EXPECT_EQ(before, processor->pedalboard_selection().revision);
             // The edit goes to the processor's board while the FX Builder is open and untouched.
             // The following comparison thus fails if the callback returns a number remembered
             // from when the page was opened.
             set_board({board_test::effect_node("p1", 'c')});
             EXPECT_NE(e.fx_builder().board_revision(), before);
         },
         EditorPage::fx_builder, {}},
        {"fx on_add_effect", page(EditorPage::fx_builder),
         [](Editor& e) { e.fx_builder().on_add_effect(local("Built fuzz", 'f')); }, EditorPage::board,
         [this](Editor&) {
             added_one_pedal();
             EXPECT_TRUE(rescanned_library());
         }},
        {"fx show_dialog", page(EditorPage::fx_builder),
         [](Editor& e) {
             // As with the Preset Builder's question, the title alone identifies what was asked,
             // and the empty completion means no build is started by the row.
             e.fx_builder().show_dialog(juce::MessageBoxOptions().withTitle("Build this effect?").withButton("Build"),
                                         [](int) {});
         },
         EditorPage::fx_builder, [this](Editor&) { EXPECT_EQ(last_question(), "Build this effect?"); }},
    });
}

// A direct add from TONE3000 lands only on the board the discovery began on.
TEST_F(PageCallbacks, a_tone3000_add_needs_the_board_of_its_discovery) {
    // A case is a way of arriving at TONE3000 and whether an add then succeeds. Each setup has to
    // end on the TONE3000 page, because a refused add is expected to leave the user there.
    struct Case {
        char const* what;
        std::function<void(Editor&)> before;
        bool added;
    };
    // The rule behind the table: discover_model notes the board's revision, and an add succeeds
    // while the board still has that revision. Without a discovery there is nothing to compare
    // with, so opening the page through open_tone3000 refuses the add even on an unchanged board.
    std::vector<Case> const cases = {
        {"discovery, board unchanged", [](Editor& e) { e.discover_model(); }, true},
        {"no discovery", [](Editor& e) { e.open_tone3000(EditorPage::my_models); }, false},
        {"the board edited meanwhile",
         [this](Editor& e) {
             // The discovery has to come before the edit. Reversed, the baseline would already
             // include pedal p1 and the add would go through.
             e.discover_model();
             set_board({board_test::effect_node("p1", 'c')});
         },
         false},
        {"a second discovery keeps the first baseline",
         [this](Editor& e) {
             // Discovering again from the TONE3000 page does not move the baseline. If it did, the
             // edited board would become the new reference and the add would be accepted, although
             // the user began from another board.
             e.discover_model();
             set_board({board_test::effect_node("p1", 'c')});
             e.show_page(EditorPage::tone3000);
             e.discover_model();
         },
         false},
        {"Add effect re-baselines",
         [this](Editor& e) {
             // Pressing Add effect begins a new discovery, so the old baseline gives way and the
             // next discover_model takes the edited board. The board already holds p1, and the add
             // makes it two pedals.
             e.discover_model();
             set_board({board_test::effect_node("p1", 'c')});
             e.add_effect_clicked();
             e.discover_model();
         },
         true},
        {"the board refuses it",
         [this](Editor& e) {
             // Here the refusal comes from the board, not from the baseline: it is filled before
             // discover_model, so the revision still matches. The ids p0 to p63 keep the 64 nodes
             // distinct, and a 65th pedal is turned down.
             std::vector<pedalboard::Node> full;
             for (int i = 0; i < 64; ++i) full.push_back(board_test::effect_node("p" + std::to_string(i), 'c'));
             set_board(full);
             e.discover_model();
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        start(juce::AudioProcessor::wrapperType_Standalone);
        // The scan that begins with the editor has to be over first, so that the refresh counter
        // read below is compared from an idle library.
        ASSERT_TRUE(editor_test::settle_until([&] { return !editor->picker_feeds().library_busy; }));
        c.before(*editor);
        // Both numbers are read after the setup, because setups place pedals: the count starts at
        // 0, 1 or 64 depending on the case. Reading them earlier would blame the add for the
        // setup's own edits.
        std::size_t const before = pedals();
        int const refreshes = editor->library_refreshes;
        // The return value tells the TONE3000 page whether its model reached the board. It is
        // checked together with the count and the page below, so that the three cannot disagree.
        bool const added = editor->tone3000().on_add_to_board(local("Model", 'e'));
        EXPECT_EQ(added, c.added);
        // Worked through: the re-baselined case goes from 1 to 2 pedals, the edited board stays at
        // 1, the full one at 64. A refused add must not leave a partial change.
        EXPECT_EQ(pedals(), before + (c.added ? 1u : 0u));
        EXPECT_EQ(editor->page(), c.added ? EditorPage::board : EditorPage::tone3000);
        // The model is in the library even if the board refuses it, so the scan is needed on both
        // outcomes. Greater-than is used because how many scans were asked for does not matter.
        EXPECT_GT(editor->library_refreshes, refreshes);  // rescanned in every case
        // The next case calls start again, so this editor and its discovery have to be gone; a
        // leftover baseline would decide the following case.
        stop();
    }
}

TEST_F(PageCallbacks, auxiliary_pages) {
    // Several rows capture this by reference, which works because it lives until run has returned.
    announcements::Result news;
    news.announcement = announcements::Announcement{"news-1", "New effects", "Three new amps.", "", "", ""};
    // The row is looked up at each call, since no editor exists yet while the table is being
    // built. Its description carries the unread state in words, the form a screen reader gets.
    auto row_text = [this] { return id("settings-whats-new")->getDescription(); };
    run({
        {"readiness on_back from settings", pages({EditorPage::settings, EditorPage::readiness}),
         [](Editor& e) { e.readiness().on_back(); }, EditorPage::settings, {}},
        {"readiness on_back from the board", page(EditorPage::readiness), [](Editor& e) { e.readiness().on_back(); },
         EditorPage::board, {}},
        {"readiness on_back never opened from another page", {},
         [](Editor& e) { e.readiness().on_back(); }, EditorPage::settings, {}},
        {"readiness back keeps its target across the account page",
         [](Editor& e) {
             // The way through the account page must not become the way back. The first opening of
             // readiness records My Presets; the second comes from the account page and leaves
             // that target alone, so on_back still lands on My Presets.
             e.show_page(EditorPage::my_presets);
             e.show_page(EditorPage::readiness);
             e.show_page(EditorPage::account);
             e.show_page(EditorPage::readiness);
         },
         [](Editor& e) { e.readiness().on_back(); }, EditorPage::my_presets, {}},
        {"midi on_back", pages({EditorPage::settings, EditorPage::midi}), [](Editor& e) { e.midi_page().on_back(); },
         EditorPage::settings, {}},
        {"midi board_pedals", [this](Editor&) { set_board({board_test::effect_node("p1", 'c')}); },
         [](Editor& e) { EXPECT_EQ(e.midi_page().board_pedals().size(), 1u); }, EditorPage::board, {}},
        {"notices on_back", pages({EditorPage::board, EditorPage::notices}), [](Editor& e) { e.notices().on_back(); },
         EditorPage::settings, {}},
        {"whats new on_close", pages({EditorPage::my_presets, EditorPage::whats_new}),
         [](Editor& e) { e.whats_new().on_close(); }, EditorPage::my_presets, {}},
        {"whats new on_changed", {}, [&](Editor& e) { e.whats_new().present(news); }, EditorPage::board,
         [&](Editor&) { EXPECT_EQ(row_text(), "Unread announcement"); }},
        {"banner on_read", [&](Editor& e) { e.whats_new().present(news); },
         [](Editor& e) { e.whats_new_banner_panel().on_read(); }, EditorPage::whats_new, {}},
        {"banner on_dismiss", [&](Editor& e) { e.whats_new().present(news); },
         [](Editor& e) { e.whats_new_banner_panel().on_dismiss(); }, EditorPage::board,
         [&](Editor& e) {
             // Dismissing the banner has three effects that must agree: the announcement counts as
             // read, the settings row goes back to its ordinary text, and the banner disappears.
             // The page stays on the board, whereas on_read opens What's New.
             EXPECT_FALSE(e.whats_new().unread());
             EXPECT_EQ(row_text(), "News and updates from Orvex Audio");
             EXPECT_FALSE(e.whats_new_banner_panel().isVisible());
         }},
        {"welcome on_back with no earlier page", page(EditorPage::welcome), [](Editor& e) { e.welcome().on_back(); },
         EditorPage::board, {}},
        {"welcome on_back to settings", pages({EditorPage::settings, EditorPage::welcome}),
         [](Editor& e) { e.welcome().on_back(); }, EditorPage::settings, {}},
        {"welcome on_add_effects",
         [](Editor& e) {
             // An insertion point is planted so that its removal can be seen. "p1" is just a
             // marker here; no pedal of that id was put on the board.
             e.show_page(EditorPage::welcome);
             e.set_insertion_node("p1");
         },
         [](Editor& e) { e.welcome().on_add_effects(); }, EditorPage::add_effect,
         [this](Editor& e) {
             // Adding from the welcome guide counts as a fresh start of Add effect: the baseline
             // is the board's present revision, so a model found on TONE3000 afterwards can be
             // added directly.
             EXPECT_EQ(e.discovery_baseline(), processor->pedalboard_selection().revision);
             // The planted "p1" has to be gone, or the next effect would be placed by an insertion
             // point chosen on an earlier occasion.
             EXPECT_EQ(e.pending_insert_before(), "");
         }},
        {"welcome on_account", page(EditorPage::welcome), [](Editor& e) { e.welcome().on_account(); },
         EditorPage::account, [](Editor& e) { EXPECT_EQ(e.account_return_page(), EditorPage::welcome); }},
        {"welcome on_builder", page(EditorPage::welcome), [](Editor& e) { e.welcome().on_builder(); },
         EditorPage::fx_builder, [](Editor& e) { EXPECT_EQ(e.fx_builder_return_page(), EditorPage::welcome); }},
    });
}

// The hand-off page inside a DAW; its secondary button by destination.
TEST_F(PageCallbacks, companion_page) {
    // Setup for one destination. My Presets is shown first to give the hand-off page an earlier
    // page, and the destination is set before the page appears. Rows expecting My Presets
    // therefore need their further checks, or the type of button, to tell a real jump from a
    // return.
    auto destination = [](CompanionDestination d) {
        return [d](Editor& e) {
            e.show_page(EditorPage::my_presets);
            e.companion_page().set_destination(d);
            e.show_page(EditorPage::companion);
        };
    };
    auto secondary = [](Editor& e) { e.companion_page().on_secondary(); };
    // The table runs as a VST3 plug-in, where account-bound pages are replaced by the hand-off
    // page. The on_back row shows it: the setup asks for the account page, and it is the companion
    // page's on_back that returns to settings.
    run(
        {
            {"on_open_app", destination(CompanionDestination::Account), [](Editor& e) { e.companion_page().on_open_app(); },
             EditorPage::companion,
             [this](Editor& e) {
                 // Comparing the whole list also rules out a second request or one for another
                 // destination. The page stays put, since the work continues in the other
                 // application.
                 EXPECT_EQ(opened, std::vector<CompanionCommerce>{CompanionCommerce::Account});
                 EXPECT_TRUE(e.companion_request_pending());
             }},
            {"on_my_builds", destination(CompanionDestination::FxBuilder), [](Editor& e) { e.companion_page().on_my_builds(); },
             EditorPage::companion, [](Editor& e) { EXPECT_NE(e.current_overlay(), nullptr); }},
            {"on_back", [](Editor& e) { e.show_page(EditorPage::settings), e.show_page(EditorPage::account); },
             [](Editor& e) { e.companion_page().on_back(); }, EditorPage::settings, {}},
            {"on_secondary for the account", destination(CompanionDestination::Account), secondary, EditorPage::board, {}},
            {"on_secondary for a cloud preset", destination(CompanionDestination::CloudPreset), secondary,
             EditorPage::my_presets, [this](Editor&) { EXPECT_TRUE(rescanned_presets()); }},
            {"on_secondary for the preset builder", destination(CompanionDestination::PresetBuilder), secondary,
             EditorPage::my_presets, {}},
            {"on_secondary for the FX builder", destination(CompanionDestination::FxBuilder), secondary,
             EditorPage::add_effect,
             [this](Editor& e) {
                 // The filter takes the user straight to their own builds, and the rescan is
                 // needed for a build finished in the application to show up. For models the same
                 // button opens Add effect with no filter, as the next row expects.
                 EXPECT_EQ(e.catalog().category_filter, "My Created FX");
                 EXPECT_TRUE(rescanned_library());
             }},
            {"on_secondary for models", destination(CompanionDestination::ModelsAndIrs), secondary, EditorPage::add_effect,
             [](Editor& e) { EXPECT_EQ(e.catalog().category_filter, ""); }},
            {"on_secondary for TONE3000", destination(CompanionDestination::Tone3000), secondary, EditorPage::add_effect, {}},
        },
        juce::AudioProcessor::wrapperType_VST3);
    // The same button outside a DAW changes nothing: the standalone application is itself what the
    // hand-off leads to. The page is shown directly here, so no destination is chosen first.
    run({{"on_secondary in the standalone application", page(EditorPage::companion), secondary, EditorPage::companion,
          {}}});
}

}  // namespace
}  // namespace orvex::plugin
