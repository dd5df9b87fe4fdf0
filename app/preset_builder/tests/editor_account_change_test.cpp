// Account changes in a real standalone editor on the TLS stand-in and the test keyring: a
// sign-out while work of the account runs lets none of its late results reach a page, and a
// sign-in returns the user to the page that asked for it.
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/library/preset_library.hpp"
#include "app/preset_builder/tests/editor_proposal_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

class EditorAccountChange : public EditorProposal {
protected:
    // The account page's view as the standalone application sets it at start.
    void panel_signed_in() {
        auto& panel = editor->account_page();
        ASSERT_TRUE(panel.run([](plugin::backend::CustomerAccount& a, plugin::backend::CancelFlag) { return a.view(); },
                              false, {}, {}));
        ASSERT_TRUE(pump_until([&] { return !panel.busy && panel.view.signed_in; }));
    }
    // "Sign out / forget saved login", as the user clicks it.
    void sign_out() {
        auto* button = dynamic_cast<juce::Button*>(et::find_id(editor->account_page(), "account-sign-out"));
        ASSERT_NE(button, nullptr);
        button->onClick();
    }
    juce::String transfer_text() {
        auto* line = dynamic_cast<juce::Label*>(et::find_id(*editor, "preset-transfer-status"));
        return line != nullptr ? line->getText() : juce::String();
    }
};

TEST_F(EditorAccountChange, a_sign_out_cancels_the_account_work_and_none_of_its_results_lands) {
    panel_signed_in();
    // A board with a model pedal whose library entry's artwork comes from TONE3000.
    auto amp = board_test::model_node("amp", '1');
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({amp}, 1, 256), false));
    editor->refresh_board();
    LibraryEffect entry;
    entry.id = amp.effectSha256;
    entry.name = "Amp";
    entry.asset = amp.assets[0];
    entry.presentation = std::make_shared<ModelPresentation const>();
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy; }));
    editor->set_library_effects({entry}, true);

    // 1. A model artwork pass, queued behind a job that holds the pool's one thread.
    PoolBlocker artwork(picker_pool(PickerPool::model_artwork));
    editor->rehydrate_board_model_artwork();
    ASSERT_TRUE(editor->picker_feeds().model_artwork_busy);

    // 2. A preset import, queued the same way.
    PoolBlocker imports(Editor::preset_import_jobs());
    auto const board_file = juce::File(juce::String((base / "Crunch.orvexboard.json").string()));
    ASSERT_TRUE(board_file.replaceWithText(et::board_preset("Crunch", {board_test::effect_node("c1", 'c')}).to_json()));
    editor->accept_file(board_file, Editor::FilePurpose::open_preset_for_plugin, {}, nullptr);
    ASSERT_TRUE(editor->preset_busy_now());

    // 3. A proposal's dependency download and 4. an owned listing, both waiting for the
    // purchases listing.
    hold_purchases->store(true);
    auto const before = processor->pedalboard_preset_json();
    try_and_download();
    editor->refresh_picker_owned(true, 0);
    EXPECT_EQ(editor->catalog().owned_state, 1);  // listing
    // Both listings wait at the server; meanwhile the account is free: nothing holds it across
    // a listing, so the message thread reads it without waiting.
    ASSERT_TRUE(pump_until([&] { return server.count("/Purchases/desktop/effects") >= 2; }));
    auto const& account = editor->account_page().shared_account();
    EXPECT_TRUE(pump_until([&] { return account->try_view().has_value(); }))
        << "the account stays held while the listing is out";

    sign_out();
    EXPECT_EQ(page().status.getText(), "Account changed. Your Pedalboard is kept.");
    EXPECT_FALSE(page().preparing);

    // The old account's work ends now; what it brings back is dropped.
    artwork.release();
    imports.release();
    server.release();
    ASSERT_TRUE(pump_until([&] {
        return !editor->preset_busy_now() && picker_pool(PickerPool::owned).getNumJobs() == 0 &&
               picker_pool(PickerPool::model_artwork).getNumJobs() == 0 && Editor::builder_plan_jobs().getNumJobs() == 0;
    }));
    et::settle();
    EXPECT_TRUE(editor->catalog().owned_effects.empty());
    EXPECT_FALSE(editor->picker_feeds().model_artwork_busy);
    EXPECT_TRUE(editor->picker_feeds().model_artwork_attempts.empty());
    EXPECT_EQ(transfer_text(), "Preset import was canceled. Try again.");
    EXPECT_TRUE(PresetLibrary(juce::File(juce::String((home.data() / "Presets").string()))).scan().boards.empty());
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    EXPECT_EQ(page().status.getText(), "Account changed. Your Pedalboard is kept.");
    EXPECT_EQ(messages.size(), 1u);  // no question of the old account's review came after
    LocalEffectLibrary library;
    library.root = base / "data" / "Effects";
    EXPECT_TRUE(library.entries().empty()) << "the download of the old account installed nothing";
}

// A sign-in completed on the account page returns the user where it was asked for.
TEST_F(EditorAccountChange, a_sign_in_returns_to_the_page_that_asked_for_it) {
    struct Case {
        char const* what;
        std::function<void(Editor&)> ask;
        int page;
        std::function<void(Editor&)> check;
    };
    std::vector<Case> const cases = {
        {"the update check",
         [](Editor& e) {
             e.show_page(EditorPage::settings);
             e.account_page().for_update_check = true;
             e.show_page(EditorPage::account);
         },
         EditorPage::settings,
         [](Editor& e) {
             auto* status = dynamic_cast<juce::Label*>(et::find_id(e, "settings-update-status"));
             ASSERT_NE(status, nullptr);
             EXPECT_EQ(status->getText(), "Signed in. Choose Check for Updates when you're ready.");
             EXPECT_TRUE(status->isVisible());
         }},
        {"My models", [](Editor& e) { e.models().on_account(); }, EditorPage::my_models, {}},
        {"the Preset Builder", [](Editor& e) { e.preset_builder().on_account(); }, EditorPage::preset_builder, {}},
        {"TONE3000 opened by Add effect",
         [](Editor& e) {
             e.show_page(EditorPage::add_effect);
             e.discover_model();
             e.tone3000().on_account();
         },
         EditorPage::tone3000,
         [](Editor& e) {
             EXPECT_EQ(e.tone3000_return_page(), EditorPage::add_effect);
             EXPECT_TRUE(e.tone3000().direct_add_ready());
             EXPECT_TRUE(e.discovery_baseline().has_value());
         }},
    };
    account->sign_out();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        editor->show_page(EditorPage::board);
        c.ask(*editor);
        ASSERT_EQ(editor->page(), EditorPage::account);
        auto& panel = editor->account_page();
        panel.email.setText("player@example.com", juce::dontSendNotification);
        panel.password.setText("pw", juce::dontSendNotification);
        panel.update();
        panel.submit_form();
        ASSERT_TRUE(pump_until([&] { return !panel.busy && panel.view.signed_in; }));
        et::settle();
        EXPECT_EQ(editor->page(), c.page);
        if (c.check) c.check(*editor);
        sign_out();
        ASSERT_TRUE(pump_until([&] { return !panel.busy; }));
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
