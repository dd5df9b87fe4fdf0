// A proposal tried from the Preset Builder page of a real standalone editor, signed in on the
// scripted service: the request, the download offer for what the library lacks, the answer,
// and a failed engine check, each leaving the player's board as it was.
#include "app/preset_builder/tests/editor_proposal_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

TEST_F(EditorProposal, pedals_the_library_lacks_are_offered_and_a_cancel_keeps_the_board) {
    offer_pedals();
    propose();
    auto const before = processor->pedalboard_preset_json();
    PoolBlocker builder(Editor::builder_plan_jobs());
    click("preset-builder-card-try-1");
    EXPECT_EQ(page().status.getText(), "Getting your Pedalboard ready...");
    builder.release();
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    auto const& offer = messages[0].options;
    EXPECT_EQ(offer.getTitle(), "Get the effects and models for this Pedalboard?");
    EXPECT_EQ(offer.getMessage(), "Download 2 items from your library?\n\n- Drive\n- Amp");
    ASSERT_EQ(offer.getNumButtons(), 2);
    EXPECT_EQ(offer.getButtonText(0), "Download and continue");
    EXPECT_EQ(offer.getButtonText(1), "Cancel");
    EXPECT_EQ(page().status.getText(), "This Pedalboard needs a download.");
    EXPECT_TRUE(page().preparing);

    server.clear_received();
    messages[0].answer(0);
    EXPECT_EQ(page().status.getText(), "Download canceled.");
    EXPECT_FALSE(page().preparing);
    messages[0].answer(1);  // a second answer of the same box does nothing
    et::settle();
    EXPECT_EQ(page().status.getText(), "Download canceled.");
    EXPECT_EQ(server.count("/Purchases/"), 0u);
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    EXPECT_EQ(editor->page(), EditorPage::preset_builder);
}

TEST_F(EditorProposal, after_the_download_the_proposal_is_checked_again_and_a_missing_engine_stops_it) {
    auto const before = processor->pedalboard_preset_json();
    try_and_download();
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/"), 2u);
    LocalEffectLibrary library;
    library.root = base / "data" / "Effects";
    EXPECT_EQ(library.entries().size(), 2u);
    // No engine at the probe's root: no confirmation, the board as it was.
    EXPECT_EQ(page().status.getText(), "Couldn't get this Pedalboard ready. Start audio, refresh the proposal, and try again.");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
}

// The binding is checked against the service's library after a download, never on the try
// that just reviewed the dependencies.
TEST_F(EditorProposal, only_a_try_without_the_dependency_review_rechecks_the_binding) {
    std::string const capabilities = std::string(kPrefix) + "/capabilities";
    offer_pedals();
    sell_pedals();
    propose();
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    server.clear_received();
    messages[0].answer(1);  // download, then qualify without the review
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(server.count(capabilities), 1u);

    // Everything is installed now: the review finds nothing and qualification goes straight on.
    server.clear_received();
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(messages.size(), 1u) << "nothing left to download";
    EXPECT_EQ(page().status.getText(), "Couldn't get this Pedalboard ready. Start audio, refresh the proposal, and try again.");
    EXPECT_EQ(server.count(capabilities), 1u) << "only the page's own selection reads the library";
}

TEST_F(EditorProposal, a_binding_the_service_no_longer_offers_stops_the_check_after_the_download) {
    offer_pedals();
    sell_pedals();
    propose();
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    service->capabilities().asObject().erase("binding");
    service->capabilities().asObject().erase("planningRuntime");
    at(service->capabilities(), "availability") = "maintenance";
    messages[0].answer(1);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(page().status.getText(),
              "An effect, control or model version changed. Refresh the proposal and library before trying it.");
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(EditorProposal, a_request_from_another_page_does_nothing) {
    offer_pedals();
    propose();
    std::optional<plugin::backend::PresetBuilderSelection> chosen;
    auto const forward = page().on_try;
    page().on_try = [&](plugin::backend::PresetBuilderSelection const& s) {
        chosen = s;
        forward(s);
    };
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    messages[0].answer(0);
    ASSERT_TRUE(chosen.has_value());
    // On the page the same selection is still under review and asks again.
    editor->request_builder_plan(*chosen, false, true);
    EXPECT_EQ(page().status.getText(), "Getting your Pedalboard ready...");
    ASSERT_TRUE(answered(1));
    ASSERT_EQ(messages.size(), 2u);
    messages[1].answer(0);

    editor->show_page(EditorPage::board);
    page().set_status("");
    server.clear_received();
    editor->request_builder_plan(*chosen, false, true);
    et::settle();
    EXPECT_FALSE(page().preparing);
    EXPECT_EQ(page().status.getText(), "");
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(server.count("/"), 0u);
}

TEST_F(EditorProposal, a_request_while_one_is_prepared_only_says_so) {
    offer_pedals();
    propose();
    std::optional<plugin::backend::PresetBuilderSelection> chosen;
    auto const forward = page().on_try;
    page().on_try = [&](plugin::backend::PresetBuilderSelection const& s) {
        chosen = s;
        forward(s);
    };
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    // The offer is still open: the request is busy.
    server.clear_received();
    editor->request_builder_plan(*chosen, true, true);
    EXPECT_EQ(page().status.getText(), "A proposal is already being prepared. Try again when it finishes.");
    et::settle();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(server.count("/"), 0u);
    // The first request goes on as it was.
    messages[0].answer(0);
    EXPECT_EQ(page().status.getText(), "Download canceled.");
}

TEST_F(EditorProposal, a_download_that_fails_says_how_much_was_verified) {
    offer_pedals();
    server.on("/Purchases/desktop/effects", [](httplib::Request const&, httplib::Response& r) {
        r.set_content(R"({"count":0,"data":[]})", "application/json");
    });
    propose();
    auto const before = processor->pedalboard_preset_json();
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    messages[0].answer(1);
    EXPECT_EQ(page().status.getText(), "Downloading effects and models...");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(page().status.getText(), "Couldn't download Drive. 0 of 2 verified. Try again.");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_GE(server.count("/Purchases/desktop/effects"), 1u);
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
}

TEST_F(EditorProposal, a_rejected_sign_in_during_the_download_hands_over_to_the_account_page) {
    offer_pedals();
    server.on("/Purchases/desktop/effects", [](httplib::Request const&, httplib::Response& r) { r.status = 401; });
    propose();
    click("preset-builder-card-try-1");
    ASSERT_TRUE(answered());
    ASSERT_EQ(messages.size(), 1u);
    messages[0].answer(1);
    ASSERT_TRUE(answered(1));
    EXPECT_FALSE(page().preparing);
    EXPECT_FALSE(editor->account_page().view.signed_in);
}

TEST_F(EditorProposal, a_full_builder_queue_refuses_the_ninth_request) {
    offer_pedals();
    propose();
    auto const before = processor->pedalboard_preset_json();
    juce::WaitableEvent gate(true);
    for (int i = 0; i < 8; ++i) Editor::builder_plan_jobs().addJob([&gate] { gate.wait(); });
    server.clear_received();
    click("preset-builder-card-try-1");
    // The page takes the selection out first; the editor refuses it for want of room.
    ASSERT_TRUE(pump_until([this] {
        return page().status.getText() == "A proposal is already being prepared. Try again when it finishes.";
    }));
    EXPECT_FALSE(page().preparing);
    EXPECT_EQ(Editor::builder_plan_jobs().getNumJobs(), 8);
    server.clear_received();
    gate.signal();
    ASSERT_TRUE(pump_until([] { return Editor::builder_plan_jobs().getNumJobs() == 0; }));
    et::settle();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(server.count("/"), 0u);  // nothing of the refused request reached the service
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    // With room again the same card is reviewed.
    PoolBlocker builder(Editor::builder_plan_jobs());
    click("preset-builder-card-try-1");
    EXPECT_EQ(page().status.getText(), "Getting your Pedalboard ready...");
    builder.release();
    ASSERT_TRUE(answered());
    EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
