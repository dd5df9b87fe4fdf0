// A proposal tried from the Preset Builder page of a real standalone editor, signed in on the
// scripted service: the request, the download offer for what the library lacks, the answer,
// and a failed engine check, each leaving the player's board as it was.
#include <gtest/gtest.h>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/preset_builder/tests/support/panel_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

namespace et = orvex::plugin::editor_test;

class EditorProposal : public PresetWorkflowTest {
protected:
    void SetUp() override {
        et::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        PresetWorkflowTest::SetUp();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        processor->set_preset_folder_for_testing(juce::File(juce::String((home.data() / "Presets").string())));
        Editor::PresetProbeEnvironment env;
        env.engine_root = base / "no-engine";
        env.location = service::default_location();
        env.clock = [] { return std::chrono::steady_clock::now(); };
        LocalEffectLibrary library;
        library.root = base / "data" / "Effects";
        editor = std::make_unique<Editor>(
            *processor, library,
            [this](juce::MessageBoxOptions o, std::function<void(int)> r) { messages.push_back({std::move(o), std::move(r)}); },
            account, Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, env);
        et::settle();
    }
    void TearDown() override {
        server.release();
        editor.reset();
        et::settle();
        processor.reset();
        PresetWorkflowTest::TearDown();
        gui.reset();
    }
    PresetBuilderPanel& page() { return editor->preset_builder(); }
    // Until the request ends or asks the player something.
    bool answered(std::size_t asked = 0) {
        return pump_until([this, asked] { return messages.size() > asked || (!page().busy && !page().preparing); });
    }
    void click(juce::String const& id) {
        auto* b = dynamic_cast<juce::Button*>(et::find_id(*editor, id));
        ASSERT_NE(b, nullptr) << id;
        ASSERT_TRUE(b->isVisible() && b->isEnabled()) << id;
        b->triggerClick();
        et::settle();
    }
    // The planning runtime offers the two pedals the scripted plans play.
    void offer_pedals() {
        Array assets;
        for (std::uint32_t n : {1u, 2u}) {
            Array controls{Object{{"id", "switch:0"}, {"kind", 1}, {"label", "Mode"}, {"max", 2}, {"min", 0}, {"position", 0},
                                  {"states", Object{{"0", "Low"}, {"1", "High"}}}, {"step", 1}, {"unit", ""}}};
            assets.push_back(Object{{"assetId", uid(n, 'b')}, {"binarySha256", hex64(n == 1 ? '3' : '4')},
                                    {"controls", std::move(controls)}, {"name", n == 1 ? "Drive" : "Amp"},
                                    {"signalRole", "drive"}, {"source", 0}, {"version", "1.0.0"}});
        }
        at(service->capabilities(), "planningRuntime/manifest/assets") = std::move(assets);
    }
    // Opens the page, sends a description and completes its generation.
    void propose() {
        editor->open_preset_builder();
        ASSERT_TRUE(pump_until([this] { return page().view.has_value() && !page().busy; }));
        page().composer.setText("Warm crunch", true);
        et::settle();
        click("preset-builder-create");
        ASSERT_TRUE(pump_until([this] { return !page().busy && page().view && page().view->pending; }));
        service->complete(page().view->pending->request_id, 2);
        ASSERT_TRUE(pump_until([this] { return page().view && !page().view->pending && !page().busy; }));
    }

    et::TemporaryHome home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
    std::vector<ShownMessage> messages;
};

TEST_F(EditorProposal, pedals_the_library_lacks_are_offered_and_a_cancel_keeps_the_board) {
    offer_pedals();
    propose();
    auto const before = processor->pedalboard_preset_json();
    click("preset-builder-card-try-1");
    EXPECT_EQ(page().status.getText(), "Getting your Pedalboard ready...");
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

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
