// The drawn faces of model pedals: layout records, the image table, missing pictures,
// the generic enclosure, and pictures of the faces written into the build tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/juce/testing/png_files.hpp"
#include "app/library/model_images.hpp"
#include "app/library/model_pedal_artwork.hpp"
#include "library_fixtures.hpp"
#include "pedalboard/model_renderers.hpp"

namespace lt = orvex::library_test;
using namespace orvex::plugin;

namespace {

// Makes a one-colour picture in memory. Image is a handle to shared pixels, so painting through
// the temporary Graphics reaches the image, and the painting is finished before encoding starts.
// The bytes are copied out because the stream ends with the function.
std::vector<std::uint8_t> png(int w, int h, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics(image).fillAll(colour);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    const auto* d = static_cast<const std::uint8_t*>(out.getData());
    return {d, d + out.getDataSize()};
}

// Gives each test a fresh library holding one imported amp model and one imported impulse
// response, neither with a presentation. Tests that need a cover or author add a presentation
// themselves.
class ModelLibraryPedalArtwork : public ::testing::Test {
protected:
    void SetUp() override {
        // A tree without renderers fails these tests instead of skipping them, and the assertion
        // stops SetUp before anything is imported.
        ASSERT_TRUE(lt::renderers_bundled()) << "this tree carries no model renderers (it has no armhf sub-build)";
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        lt::write_file(data.path() / "in/Amp.nam", lt::nam_model());
        lt::write_file(data.path() / "in/Cab.wav", lt::wav(0));
        amp = library.import_model(as_file(data.path() / "in/Amp.nam"), "Plexi Lead", {});
        cab = library.import_model(as_file(data.path() / "in/Cab.wav"), "Greenback 4x12", {});
    }
    // Shuts JUCE down before the other members are destroyed; as the first one declared, runtime
    // would otherwise go last. If SetUp stopped early, the pointer is null and reset does nothing.
    void TearDown() override { runtime.reset(); }
    juce::File images() const { return backend::model_image_folder(library.root); }
    void save(const backend::PreparedArtwork& artwork, const char* name) {
        const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile("model-pedal-faces");
        folder.createDirectory();
        // A failed assertion leaves this helper but not the calling test, which goes on with its
        // own checks.
        ASSERT_TRUE(orvex::testing::write_png_file(artwork.images.at("model:background"), folder.getChildFile(name)));
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    lt::DataFolder data;
    LocalEffectLibrary library = data.library();
    LibraryEffect amp, cab;
};

}  // namespace

// An effect that is neither a model nor an impulse response gets a null result, not an error, so
// callers have to test for it.
TEST_F(ModelLibraryPedalArtwork, a_plain_effect_has_no_model_face) {
    LibraryEffect plain;
    plain.id = std::string(64, 'a');
    plain.name = "Gain";
    EXPECT_EQ(prepare_model_artwork(plain, images()), nullptr);
}

TEST_F(ModelLibraryPedalArtwork, a_local_model_without_presentation_shows_its_hash_and_the_placeholder) {
    const auto face = prepare_model_artwork(amp, images());
    ASSERT_NE(face, nullptr);
    save(*face, "nam-local.png");
    EXPECT_EQ(face->effect.name, "Plexi Lead");
    EXPECT_EQ(face->effect.category, "NAM AMP MODELS");
    ASSERT_EQ(face->effect.knobs.size(), 5u);
    const std::vector<std::string> labels = {"Input", "Bass", "Mid", "Treble", "Output"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(face->effect.knobs[i].label, labels[i]);
        // The five amp knobs take the positions 0 to 4 in label order; the impulse response
        // further down shows just two.
        EXPECT_EQ(face->effect.knobs[i].position, i);
        EXPECT_EQ(face->effect.knobs[i].image.image_url, "model:knob");
        EXPECT_DOUBLE_EQ(face->effect.knobs[i].maximum, 10.0);
    }
    // Positions are fractions of the face width: 0.43144 * 738 puts the Mid knob about 318 pixels
    // from the left.
    EXPECT_DOUBLE_EQ(face->effect.knobs[2].image.start_x, 0.43144);
    ASSERT_TRUE(face->effect.pedal_image);
    // The height is given in units of the width as well: 1.915989 * 738 = 1414 pixels.
    EXPECT_NEAR(face->effect.pedal_image->height, 1.915989159891599, 1e-12);
    EXPECT_EQ(face->effect.led_on->image_url, "model:on");
    EXPECT_EQ(face->effect.stomper_up->image_url, "model:stomp");
    // The effect refers to its pictures by these names, so each one must have an entry in the
    // image map.
    for (const char* key : {"model:background", "model:knob", "model:on", "model:off", "model:stomp"}) {
        EXPECT_EQ(face->images.count(key), 1u) << key;
    }
    EXPECT_EQ(face->images.at("model:background").getWidth(), 738);
    std::uint64_t bytes = 0;
    // Four bytes per pixel, so a background of 738 by 1414 alone adds 4174128. The width is
    // widened first so that the product is computed in 64 bits.
    for (const auto& [key, image] : face->images) bytes += std::uint64_t(image.getWidth()) * image.getHeight() * 4;
    EXPECT_EQ(face->decoded_bytes, bytes);
    // The placeholder is no missing asset, because nothing announced a cover for this model.
    EXPECT_EQ(face->missing_assets, 0u);
    EXPECT_EQ(face->status_text,
              "Mobile model chassis / cover placeholder. Missing or unreviewed image hosts are not fetched.");
}

// The sub-line ("NAM / Local copy / ...") fills its row of the face: the board draws the face
// at a fifth of its size or less, where the row's text must stay readable.
TEST(ModelPedalFace, the_local_copy_sub_line_fills_its_row) {
    // This test stands outside the fixture and starts JUCE itself. The renderer identity as id and
    // a made-up asset are enough for a face, so no model has to be imported.
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    LibraryEffect model;
    model.id = std::string(orvex::appliance::model_renderers::nam_renderer_identity());
    model.name = "Plexi Lead";
    model.asset = orvex::appliance::AssetReference{0, std::string(64, 'c'), "nam", 1024};
    const auto face = prepare_model_artwork(model, backend::model_image_folder(data.library().root));
    ASSERT_NE(face, nullptr);
    const juce::Image& chassis = face->images.at("model:background");
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile("model-pedal-faces");
    folder.createDirectory();
    EXPECT_TRUE(orvex::testing::write_png_file(chassis, folder.getChildFile("nam-sub-line.png")));
    const int W = chassis.getWidth(), H = chassis.getHeight();
    // On a face 1414 pixels high the row starts at 800 and is 49 high. The scan below takes in 8
    // more rows on either side, so text that spills over is measured too.
    const int row_top = juce::roundToInt(0.566 * H), row_height = juce::roundToInt(0.035 * H);
    // Rows holding pixels of the sub-line's grey, within its row and a little around it.
    int first = -1, last = -1;
    for (int y = row_top - 8; y < row_top + row_height + 8; ++y)
        for (int x = juce::roundToInt(0.08 * W); x < juce::roundToInt(0.92 * W); ++x) {
            const juce::Colour c = chassis.getPixelAt(x, y);
            // Each channel may differ by less than 10 from the grey, which lets in slightly
            // blended pixels but not the edges of other colours.
            if (std::abs(c.getRed() - 0xaa) < 10 && std::abs(c.getGreen() - 0xa7) < 10 && std::abs(c.getBlue() - 0xaa) < 10 &&
                c.getAlpha() > 200) {
                if (first < 0) first = y;
                last = y;
                // One matching pixel marks the row as inked, so the rest of it is skipped; the
                // outer loop goes on to the next row.
                break;
            }
        }
    ASSERT_GE(first, 0) << "the sub-line is drawn";
    // For a 49-pixel row the ink must span at least 49 * 6 / 10 = 29 rows, in whole numbers, and
    // at most 53.
    EXPECT_GE(last - first + 1, row_height * 6 / 10) << "ink from " << first << " to " << last;
    EXPECT_LE(last - first + 1, row_height + 4);
}

TEST_F(ModelLibraryPedalArtwork, a_tone3000_impulse_response_shows_its_pack_cover_and_two_knobs) {
    const backend::ModelImageStore store(images());
    ModelPresentation p;
    p.name = "Greenback";
    p.pack = "British Cabs";
    p.gear = "ir";
    p.author = "Ann";
    p.tone3000 = true;
    // import_image returns the name under which the store keeps the picture. The presentation
    // holds such names and no pixels, so the store must use the same folder that
    // prepare_model_artwork is given.
    p.cover = store.import_image(png(400, 300, juce::Colours::orange));
    p.avatar = store.import_image(png(64, 64, juce::Colours::teal));
    p.artworkReady = true;
    backend::save_model_presentation(library, cab, p);
    // Read back after saving, so the face is drawn from the stored record and not from the local
    // p.
    cab.presentation = backend::load_model_presentation(library, cab);
    const auto face = prepare_model_artwork(cab, images());
    ASSERT_NE(face, nullptr);
    save(*face, "ir-tone3000.png");
    EXPECT_EQ(face->effect.category, "Impulse Responses");
    ASSERT_EQ(face->effect.knobs.size(), 2u);
    EXPECT_EQ(face->effect.knobs[0].label, "Mix");
    EXPECT_DOUBLE_EQ(face->effect.knobs[1].image.start_x, 0.63089);
    EXPECT_EQ(face->missing_assets, 0u);
    EXPECT_EQ(face->status_text,
              "Cached model cover / local copy. Display metadata does not certify ownership or DSP compatibility.");
    const juce::Image& chassis = face->images.at("model:background");
    // The cover fills its window; the unused knob positions are blacked out.
    const juce::Colour window = chassis.getPixelAt(369, static_cast<int>(0.45258f * 738 + 0.48672f * 738 / 2));
    EXPECT_GT(window.getRed(), 200);
    EXPECT_LT(window.getBlue(), 60);
    // The point is 50 pixels inside the left edge of the first knob position: 0.03184 * 738 + 50
    // is about 73, at height 0.70 * 1414, about 989.
    const juce::Colour hidden = chassis.getPixelAt(static_cast<int>(0.03184f * 738 + 50), static_cast<int>(0.70f * 1414));
    EXPECT_EQ(hidden.getARGB(), 0xff000000u);
    // ...and the covers leave no black boxes on the face: what surrounds them, above and
    // beside, is the same black control panel.
    for (const auto& [x, y] : {std::pair{0.03184f * 738 + 50, 0.642f * 1414 - 4}, std::pair{0.03184f * 738 + 50, 0.765f * 1414 + 4},
                               std::pair{0.03184f * 738 + 0.13726f * 738 + 12, 0.70f * 1414},
                               std::pair{0.43144f * 738 - 12, 0.70f * 1414}}) {
        // Names the point in a failure message, since the four points share one assertion. They
        // lie 4 pixels above and below the cover, 12 to its right and 12 left of the Mid knob
        // position.
        SCOPED_TRACE(juce::String(x) + ", " + juce::String(y));
        EXPECT_EQ(chassis.getPixelAt(static_cast<int>(x), static_cast<int>(y)).getARGB(), 0xff000000u);
    }
}

TEST_F(ModelLibraryPedalArtwork, missing_pictures_are_counted) {
    struct Case {
        const char* what;
        std::string cover;
        bool expected;
        std::uint64_t missing;
    };
    // A name whose file is absent counts even when no cover was expected, and an expected cover
    // counts even without a name. With neither, nothing is missing.
    const std::vector<Case> cases = {
        {"a cover name without its file", std::string(64, 'b'), false, 1},
        {"an expected cover without a name", "", true, 1},
        {"nothing expected", "", false, 0},
    };
    for (const Case& c : cases) {
        ModelPresentation p;
        p.name = "Plexi";
        p.gear = "amp-head";
        p.cover = c.cover;
        p.coverExpected = c.expected;
        // The presentation is set directly and replaced on each pass, so no case inherits a cover
        // from the one before.
        amp.presentation = std::make_shared<ModelPresentation>(p);
        const auto face = prepare_model_artwork(amp, images());
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->missing_assets, c.missing) << c.what;
    }
}

TEST_F(ModelLibraryPedalArtwork, an_undecodable_chassis_falls_back_to_the_generic_enclosure) {
    model_artwork_detail::Resources broken = model_artwork_detail::builtin_resources();
    // Twelve bytes of text that no image reader can decode. Only the background is spoiled; the
    // other built-in resources stay as they were.
    broken.background = juce::MemoryBlock("not an image", 12);
    const auto face = model_artwork_detail::prepare(amp, images(), broken);
    ASSERT_NE(face, nullptr);
    save(*face, "nam-generic.png");
    const juce::Image& chassis = face->images.at("model:background");
    // The drawn enclosure keeps the size of the usual face, so positions given as fractions of the
    // width still fit.
    EXPECT_EQ(chassis.getWidth(), 738);
    EXPECT_EQ(chassis.getHeight(), 1414);
    // The knob picture is left out here, yet the effect below still lists its five knobs. The one
    // missing asset is the chassis.
    EXPECT_EQ(face->images.count("model:knob"), 0u);
    EXPECT_EQ(face->missing_assets, 1u);
    EXPECT_EQ(face->status_text, "Using the generic pedal enclosure.");
    EXPECT_EQ(face->effect.knobs.size(), 5u);
}
