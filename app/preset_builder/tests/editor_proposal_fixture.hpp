// A real standalone editor signed in on the scripted service, its Preset Builder page, the
// questions it asks answered by the test, and the account's purchases holding the two pedals
// the scripted plans play.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <random>

#include <juce_cryptography/juce_cryptography.h>

#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"
#include "app/preset_builder/tests/support/panel_fixture.hpp"

namespace orvex::plugin::preset_builder::testing {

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
        for (char fill : {'q', 'r'}) {
            auto const bytes = orvex::library_test::arm_shared_object(4000, fill);
            binaries.push_back(bytes);
            shas.push_back(juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString());
        }
        Array assets;
        for (std::uint32_t n : {1u, 2u}) {
            Array controls{Object{{"id", "switch:0"}, {"kind", 1}, {"label", "Mode"}, {"max", 2}, {"min", 0}, {"position", 0},
                                  {"states", Object{{"0", "Low"}, {"1", "High"}}}, {"step", 1}, {"unit", ""}}};
            assets.push_back(Object{{"assetId", uid(n, 'b')}, {"binarySha256", shas[n - 1]},
                                    {"controls", std::move(controls)}, {"name", n == 1 ? "Drive" : "Amp"},
                                    {"signalRole", "drive"}, {"source", 0}, {"version", "1.0.0"}});
        }
        at(service->capabilities(), "planningRuntime/manifest/assets") = std::move(assets);
    }
    // The account's purchases hold both pedals, each with a signed link to its binary.
    void sell_pedals() {
        std::mt19937_64 random(42);
        std::string listing;
        for (std::uint32_t n : {1u, 2u}) {
            auto effect = orvex::model::testing::generate_effect(random, 41 + n);
            effect.guid = uid(n, 'b');
            effect.version = "1.0.0";
            auto const id = std::to_string(41 + n);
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
            auto const& bytes = binaries[n - 1];
            std::string const file = "/orvex-audio-effect-files-v2/e" + id + ".so";
            std::string const link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                     std::to_string(bytes.size()) + ",\"sha256\":\"" + shas[n - 1] + "\"}}";
            server.on("/Purchases/desktop/effects/" + id + "/download", [link](httplib::Request const&, httplib::Response& r) {
                r.set_content(link, "application/json");
            });
            server.on(file, [bytes](httplib::Request const&, httplib::Response& r) {
                r.set_content(bytes, "application/octet-stream");
            });
        }
        // The routes outlive this test on the suite's server: they hold no pointer to it.
        server.on("/Purchases/desktop/effects", [hold = hold_purchases, on = &server, listing](httplib::Request const&,
                                                                                               httplib::Response& r) {
            if (hold->load()) on->hold();
            r.set_content(R"({"count":2,"data":[)" + listing + "]}", "application/json");
        });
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
    // Tries the first proposal of the purchased pedals and accepts the download it offers.
    void try_and_download() {
        offer_pedals();
        sell_pedals();
        propose();
        click("preset-builder-card-try-1");
        ASSERT_TRUE(answered());
        ASSERT_EQ(messages.size(), 1u);
        messages[0].answer(1);
    }

    et::TemporaryHome home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
    std::vector<ShownMessage> messages;
    std::vector<std::string> binaries, shas;
    // While set, the purchases listing waits for server.release().
    std::shared_ptr<std::atomic<bool>> hold_purchases = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvex::plugin::preset_builder::testing
