#pragma once
// A real standalone editor on the scripted service, signed in, with its Preset Builder page
// open: message boxes are kept for the test to answer, the message loop pumped until a
// state holds. `probe` names the engine the editor checks proposals on.

#include <gtest/gtest.h>
#include <httplib.h>

#include <juce_cryptography/juce_cryptography.h>

#include <atomic>
#include <memory>
#include <vector>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/preset_builder/tests/support/panel_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {

namespace et = orvex::plugin::editor_test;

class EditorPageTest : public PresetWorkflowTest {
protected:
    void SetUp() override {
        et::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        PresetWorkflowTest::SetUp();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        processor->set_preset_folder_for_testing(juce::File(juce::String((home.data() / "Presets").string())));
        LocalEffectLibrary library;
        library.root = base / "data" / "Effects";
        editor = std::make_unique<Editor>(
            *processor, library,
            [this](juce::MessageBoxOptions o, std::function<void(int)> r) { messages.push_back({std::move(o), std::move(r)}); },
            account, Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, probe());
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
    // No engine at all: a check fails at once.
    virtual Editor::PresetProbeEnvironment probe() {
        Editor::PresetProbeEnvironment env;
        env.engine_root = base / "no-engine";
        env.location = service::default_location();
        env.clock = [] { return std::chrono::steady_clock::now(); };
        return env;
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
    // Opens the page, sends a description and completes its generation with `options` proposals.
    void propose(std::size_t options = 2) {
        editor->open_preset_builder();
        ASSERT_TRUE(pump_until([this] { return page().view.has_value() && !page().busy; }));
        page().composer.setText("Warm crunch", true);
        et::settle();
        click("preset-builder-create");
        ASSERT_TRUE(pump_until([this] { return !page().busy && page().view && page().view->pending; }));
        service->complete(page().view->pending->request_id, options);
        ASSERT_TRUE(pump_until([this] { return page().view && !page().view->pending && !page().busy; }));
    }

    // The account owns `effect` (its catalog record, listed with those sold before) with a
    // signed link to `bytes`.
    void sell(catalog::Effect const& effect, std::string const& bytes) {
        auto const id = std::to_string(effect.id);
        auto const item = effect.to_json();
        listing += (listing.empty() ? "" : ",") + std::string(R"({"purchasedEffect":{"item":)") + item + "}}";
        server.on("/Purchases/desktop/effects/" + id, [item](httplib::Request const&, httplib::Response& r) {
            r.set_content(R"({"data":{"purchasedEffect":{"item":)" + item + "}}}", "application/json");
        });
        server.on("/Effects/v2/" + id, [item](httplib::Request const&, httplib::Response& r) {
            r.set_content("{\"data\":" + item + "}", "application/json");
        });
        server.on("/Effects/v2/" + id + "/components", [](httplib::Request const&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
        auto const sha = juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
        std::string const file = "/orvex-audio-effect-files-v2/e" + id + ".so";
        std::string const link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                 std::to_string(bytes.size()) + ",\"sha256\":\"" + sha + "\"}}";
        server.on("/Purchases/desktop/effects/" + id + "/download", [link](httplib::Request const&, httplib::Response& r) {
            r.set_content(link, "application/json");
        });
        server.on(file, [bytes](httplib::Request const&, httplib::Response& r) { r.set_content(bytes, "application/octet-stream"); });
        // The routes outlive this test on the suite's server: they hold no pointer to it.
        server.on("/Purchases/desktop/effects", [count = ++sold, all = listing, hold = hold_purchases,
                                                 on = &server](httplib::Request const&, httplib::Response& r) {
            if (hold->load()) on->hold();
            r.set_content("{\"count\":" + std::to_string(count) + ",\"data\":[" + all + "]}", "application/json");
        });
    }

    et::TemporaryHome home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
    std::vector<ShownMessage> messages;
    std::string listing;  // of what `sell` sold
    int sold = 0;
    // While set, the purchases listing waits for server.release().
    std::shared_ptr<std::atomic<bool>> hold_purchases = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvex::plugin::preset_builder::testing
