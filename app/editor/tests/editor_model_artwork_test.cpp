// The standalone editor restores the TONE3000 artwork of the model pedals on its board
// through the account's model library, against the TLS cloud stand-in.
#include <gtest/gtest.h>

#include "app/editor/editor.hpp"
#include "app/editor/tests/editor_behaviour_fixture.hpp"
#include "app/library/model_presentation.hpp"
#include "app/library/tests/library_fixtures.hpp"
#include "app/library/tests/model_workflow_support.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::model_test {
namespace {

namespace lt = orvex::library_test;
namespace et = orvex::plugin::editor_test;

std::string png_text(int w, int h, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics(image).fillAll(colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return {static_cast<const char*>(out.getData()), out.getDataSize()};
}

class EditorModelArtwork : public ModelCloud {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        et::without_display();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ModelCloud::SetUp();
        std::string const base = cloud_settings()->store_base + "orvex-audio-pedal-images/";
        pictured.imageUrl = base + "cover.png";
        pictured.authorAvatarUrl = base + "avatar.png";
        for (auto const& [path, colour] : {std::pair{"/orvex-audio-pedal-images/cover.png", juce::Colours::orange},
                                           std::pair{"/orvex-audio-pedal-images/avatar.png", juce::Colours::teal}})
            server.on(path, [bytes = png_text(64, 64, colour)](const httplib::Request&, httplib::Response& r) {
                r.set_content(bytes, "image/png");
            });
        serve_packs({{pack_of(1, {pictured})}, 0});
        serve_variant(pictured, lt::nam_model(1));
    }
    void TearDown() override {
        editor.reset();
        if (processor) processor.reset();
        et::settle();
        ModelCloud::TearDown();
        gui.reset();
    }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    OwnedModel pictured = variant(1, 1);
    std::unique_ptr<plugin::Processor> processor;
    std::unique_ptr<plugin::Editor> editor;
};

TEST_F(EditorModelArtwork, a_sign_in_restores_the_tone3000_artwork_of_the_boards_model_pedals) {
    // A variant downloaded before its TONE3000 marks were kept: its record lacks them.
    auto const w = workflow();
    auto const view = w.sync(nullptr);
    auto entry = w.download(view, pictured, nullptr, {});
    plugin::ModelPresentation legacy = *entry.presentation;
    legacy.tone3000 = false;
    legacy.cover.clear();
    save_model_presentation(library, entry, legacy);
    entry.presentation = load_model_presentation(library, entry);
    ASSERT_TRUE(needs_tone3000_artwork_rehydration(entry));

    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    processor = std::make_unique<plugin::Processor>(plugin::ProcessingMode::Fixed);
    pedalboard::Node amp;
    amp.id = "amp";
    amp.effectSha256 = entry.id;
    amp.abi = "direct-v2";
    amp.assets = {*entry.asset};
    ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({amp}, 1, 256), false));
    editor = std::make_unique<plugin::Editor>(*processor, library, plugin::Editor::MessageBoxPresenter{}, account,
                                              plugin::Editor::CompanionOpener{}, plugin::Editor::Fetch{},
                                              plugin::Editor::Fetch{}, std::nullopt);
    auto& panel = editor->account_page();
    // The sign-in completes on the account page: the editor picks the account up.
    ASSERT_TRUE(panel.run([](CustomerAccount& a, CancelFlag) { return a.view(); }, false, {}, {}));
    ASSERT_TRUE(et::settle_until([&] { return !panel.busy && panel.view.signed_in; }));

    ASSERT_TRUE(et::settle_until([&] {
        auto const stored = load_model_presentation(library, entry);
        return stored && stored->tone3000 && !stored->cover.empty() && !editor->picker_feeds().model_artwork_busy;
    }));
}

}  // namespace
}  // namespace orvex::model_test
