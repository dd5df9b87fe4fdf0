// A model pedal on the board after a real library refresh: the scan on the library thread
// prepares the model's face, the pedal card draws it as the pedal canvas does, its detail
// page opens, and the pickers get its thumbnail. Pictures of the card and the thumbnail
// are written into the build tree.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "app/editor/board/pedal_canvas.hpp"
#include "app/editor/editor.hpp"
#include "app/juce/testing/png_files.hpp"
#include "app/plugin/processor.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/testing/safe_test_folder.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

// Runs the message loop until the condition holds or about 30 s have passed.
bool pump_until(std::function<bool()> const& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        juce::Thread::sleep(10);
    }
    return done();
}

// Equal but for rounding, where the face's rounded corners let the card's shadow through.
bool near(juce::Colour a, juce::Colour b) {
    auto const close = [](int x, int y) { return std::abs(x - y) <= 2; };
    return close(a.getRed(), b.getRed()) && close(a.getGreen(), b.getGreen()) && close(a.getBlue(), b.getBlue()) &&
           close(a.getAlpha(), b.getAlpha());
}

void save(juce::Image const& image, char const* name) {
    auto const folder = juce::File::getCurrentWorkingDirectory().getChildFile("board-model-faces");
    folder.createDirectory();
    EXPECT_TRUE(orvex::testing::write_png_file(image, folder.getChildFile(name))) << name;
}

class BoardEditModelFaces : public ::testing::Test {
protected:
    void SetUp() override {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        library.root = folder.path() / "Effects";
        std::filesystem::create_directories(library.root);
        // The renderer the model plays on, as an installed effect file (the scan asks only
        // that it is there), the model file in the asset store and the library's record.
        std::string const renderer(appliance::model_renderers::nam_renderer_identity());
        std::ofstream(library.root / (renderer + ".so"), std::ios::binary) << "renderer";
        auto const source = folder.path() / "Plexi.nam";
        std::ofstream(source, std::ios::binary) << "model bytes";
        appliance::ContentAddressedAssetCatalog store(library.assets_root());
        auto const resolved = store.import_asset(source, "nam", 0, appliance::ExistingAsset::intact, {});
        model.id = renderer;
        model.name = "Plexi Lead";
        model.asset = appliance::AssetReference{resolved.slot, resolved.sha256, resolved.kind, resolved.size_bytes};
        auto node = new_effect_node(model);
        node.id = "amp";
        pedalboard::Preset::Slots slots{};
        slots[0] = node.id;
        auto const graph = pedalboard::Snapshot::create({node}, 1, 256);
        LocalEffectLibrary::save_preset(as_file(library.root / model_record_name(model)),
                                        pedalboard::Preset::create(graph, slots, "Plexi Lead", 0.0f, 0.0f));
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        ASSERT_TRUE(processor->set_pedalboard(graph, false));
    }
    void TearDown() override {
        editor.reset();
        processor.reset();
        pump_until([] { return true; });
    }

    juce::ScopedJuceInitialiser_GUI gui;
    orvex::platform::testing::SafeTestFolder folder{"orvex-model-faces"};
    LocalEffectLibrary library;
    LibraryEffect model;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

TEST_F(BoardEditModelFaces, the_library_refresh_gives_a_model_pedal_its_face_on_the_board_and_in_the_pickers) {
    editor = std::make_unique<Editor>(*processor, library, Editor::MessageBoxPresenter{}, nullptr,
                                      Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
    ASSERT_TRUE(pump_until([&] {
        return !editor->picker_feeds().library_busy && editor->cards().size() == 1 && editor->cards()[0]->artwork != nullptr;
    })) << "the model pedal got no face";
    auto& card = *editor->cards()[0];
    EXPECT_EQ(card.getButtonText(), "Plexi Lead");
    auto const& face = *card.artwork;
    EXPECT_EQ(face.effect.category, "NAM AMP MODELS");
    EXPECT_EQ(face.effect.knobs.size(), 5u);

    // The card draws the face, exactly as the canvas draws it, inside the body.
    card.setSize(212, 316);  // a face area of 192 x 224 at (10, 44)
    juce::Image on_card(juce::Image::ARGB, card.getWidth(), card.getHeight(), true);
    {
        juce::Graphics g(on_card);
        card.paintEntireComponent(g, false);
    }
    save(on_card, "model-pedal-card.png");
    juce::Image drawn(juce::Image::ARGB, card.getWidth(), card.getHeight(), true);
    {
        juce::Graphics g(drawn);
        g.setColour(juce::Colours::white);
        PedalCardFace const state = card.visual_state;
        PedalVisualState visual;
        visual.knobs = state.knobs;
        ASSERT_TRUE(PedalCanvas::draw(g, face, {10, 44, 192, 224}, visual));
    }
    auto const body = card.body_bounds().toNearestInt().reduced(2);
    ASSERT_GT(body.getWidth(), 50);
    auto const footswitch = card.footswitch_bounds();
    int differing = 0;
    for (int y = body.getY(); y < body.getBottom(); ++y)
        for (int x = body.getX(); x < body.getRight(); ++x)
            if (!footswitch.contains(x, y) && !near(on_card.getPixelAt(x, y), drawn.getPixelAt(x, y))) ++differing;
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(on_card.getPixelAt(body.getCentreX(), body.getCentreY()).getAlpha(), 255);

    // With its face the pedal opens on the detail page, with the choice of another model.
    editor->open_node("amp");
    EXPECT_EQ(editor->page(), EditorPage::pedal_detail);

    // The pickers show the same face as their thumbnail of the model.
    auto const& thumbnails = editor->local_effects().local_thumbnails;
    auto const found = thumbnails.find(library_identity(model));
    ASSERT_NE(found, thumbnails.end());
    EXPECT_EQ(found->second.getBounds(), (juce::Rectangle<int>(0, 0, 192, 224)));
    save(found->second, "model-pedal-thumbnail.png");
    EXPECT_EQ(editor->catalog().local_thumbnails.count(library_identity(model)), 1u);
}

// The board arrives after the editor's first library scan, as the session restored at
// start-up does: the model pedal still gets its face and opens on its detail page.
TEST_F(BoardEditModelFaces, a_board_restored_after_the_first_scan_gets_its_model_faces) {
    auto const restored = processor->pedalboard_preset_json();
    processor = std::make_unique<Processor>(ProcessingMode::Fixed);
    editor = std::make_unique<Editor>(*processor, library, Editor::MessageBoxPresenter{}, nullptr,
                                      Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy && editor->picker_feeds().report_current; }));
    ASSERT_TRUE(editor->cards().empty());
    // What the start-up restore does with the recovered board.
    ASSERT_TRUE(processor->import_pedalboard_preset(restored, false));
    editor->refresh_board();
    ASSERT_TRUE(pump_until([&] {
        return !editor->picker_feeds().library_busy && editor->cards().size() == 1 && editor->cards()[0]->artwork != nullptr;
    })) << "the restored model pedal got no face";
    EXPECT_EQ(editor->cards()[0]->getButtonText(), "Plexi Lead");
    editor->open_node("amp");
    EXPECT_EQ(editor->page(), EditorPage::pedal_detail);
}

// The library refresh gives the preset builder its pedal previews: a proposal card whose
// chain plays the installed model shows the model's face, its name and its category colour.
TEST_F(BoardEditModelFaces, the_library_refresh_gives_the_proposal_cards_the_installed_models_face) {
    editor = std::make_unique<Editor>(*processor, library, Editor::MessageBoxPresenter{}, nullptr,
                                      Editor::CompanionOpener{}, Editor::Fetch{}, Editor::Fetch{}, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !editor->picker_feeds().library_busy && editor->picker_feeds().report_current; }));
    auto& builder = editor->preset_builder();
    // A reply's proposal: the installed model, then an effect this library lacks.
    backend::PresetVersion reply;
    backend::PresetCandidate proposal;
    proposal.id = "option-1";
    proposal.name = "Pushed Plexi";
    preset_builder::Instance amp;
    amp.instance_id = "amp";
    amp.nam = preset_builder::ModelReference{};
    amp.nam->sha256 = model.asset->sha256;
    preset_builder::Instance other;
    other.instance_id = "drive";
    other.asset_id = "00000000-0000-0000-0000-000000000001";
    other.asset_version = "1.0.0";
    proposal.plan.chain = {amp, other};
    reply.options.push_back(proposal);
    builder.update_proposal_previews(&reply);

    auto& card = builder.cards[0];
    ASSERT_EQ(card.pedals.size(), 2u);
    auto const& face = card.pedals[0];
    EXPECT_EQ(face.name, "Plexi Lead");
    EXPECT_EQ(face.colour, DesktopTheme::category_colour("NAM AMP MODELS"));
    ASSERT_TRUE(face.image.isValid());
    auto const& thumbnails = editor->local_effects().local_thumbnails;
    auto const found = thumbnails.find(library_identity(model));
    ASSERT_NE(found, thumbnails.end());
    EXPECT_EQ(face.image.getBounds(), found->second.getBounds());
    EXPECT_FALSE(card.pedals[1].image.isValid());  // not installed: the plain mini pedal
    EXPECT_EQ(card.pedals[1].colour, juce::Colour(0xff6976f5));

    // The card draws the face on its miniature board.
    card.setButtonText("Pushed Plexi");
    card.description = "A small amp pushed hard";
    card.usable = true;
    card.setBounds(0, 0, 320, 260);
    auto const paint = [&card] {
        juce::Image image(juce::Image::ARGB, card.getWidth(), card.getHeight(), true);
        juce::Graphics g(image);
        card.paintEntireComponent(g, false);
        return image;
    };
    auto const with_face = paint();
    save(with_face, "proposal-card-with-the-model-face.png");
    auto const pedals = card.pedals;
    card.pedals[0].image = {};
    auto const without = paint();
    card.pedals = pedals;
    int differing = 0;
    for (int y = 0; y < with_face.getHeight(); ++y)
        for (int x = 0; x < with_face.getWidth(); ++x)
            if (!near(with_face.getPixelAt(x, y), without.getPixelAt(x, y))) ++differing;
    EXPECT_GT(differing, 200);
}

}  // namespace
}  // namespace orvex::plugin
