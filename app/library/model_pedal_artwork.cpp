/*
 * Paints the face of a local model onto a chassis picture and returns it with the layout that
 * places knobs, LED and footswitch over it. Layout elements are measured in chassis widths on both
 * axes, while the painting uses fractions of the pixel width W or height H; the two have to
 * describe the same places. Painting runs from back to front, so later steps cover earlier ones.
 * If the built-in chassis cannot be decoded, a plain enclosure is drawn and labelled instead.
 * Pictures that do not load are counted as missing and do not stop the work.
 */
#include "app/library/model_pedal_artwork.hpp"

#include "app/library/model_images.hpp"
#include "app/shell/desktop_theme.hpp"
#include "model_pedal_assets.hpp"

namespace orvex::plugin {
namespace model_artwork_detail {
namespace {

constexpr int chassis_width = 738;
constexpr int chassis_height = 1414;
// Height of the face in chassis widths, about 1.916.
constexpr double chassis_aspect = 1414.0 / 738.0;
// In chassis widths, also vertically: on the 738 pixel chassis the knobs start at y = 919 and are
// about 101 pixels wide and high.
constexpr double knob_y = 1.2454;
constexpr double knob_side = 0.13726;
constexpr double nam_knob_x[5] = {0.03184, 0.23184, 0.43144, 0.63089, 0.83144};
// The second and fourth NAM positions, so an impulse response fits the same chassis once the other
// three are painted over.
constexpr double ir_knob_x[2] = {0.23184, 0.63089};
const char* const nam_knob_labels[5] = {"Input", "Bass", "Mid", "Treble", "Output"};
const char* const ir_knob_labels[2] = {"Mix", "Output"};

juce::MemoryBlock block(const char* data, int size) { return juce::MemoryBlock(data, static_cast<std::size_t>(size)); }

juce::Image from_memory(const juce::MemoryBlock& bytes) {
    if (bytes.getSize() == 0) return {};
    // JUCE's cache identifies an image by the address of its data, so a block must stay in place
    // and unchanged while its picture may be cached.
    return juce::ImageCache::getFromMemory(bytes.getData(), static_cast<int>(bytes.getSize()));
}

// Casts cut off the fraction: at W = 738, a width of 0.84 W is 619.92 and becomes 619. Negative
// sizes become 0.
juce::Rectangle<int> box(float x, float y, float w, float h) {
    return {static_cast<int>(x), static_cast<int>(y), std::max(0, static_cast<int>(w)), std::max(0, static_cast<int>(h))};
}

catalog::Element element(double x, double y, double w, double h, const char* key) {
    catalog::Element e;
    e.start_x = x;
    e.start_y = y;
    e.width = w;
    e.height = h;
    // Holds a key into the artwork's image map here, not a web address.
    e.image_url = key;
    return e;
}

}  // namespace

const Resources& builtin_resources() {
    // Copied once on first use and kept for the life of the process, which also keeps the
    // addresses stable for the image cache.
    static const Resources resources{
        block(OrvexDesktopAssets::NamBackground_png, OrvexDesktopAssets::NamBackground_pngSize),
        block(OrvexDesktopAssets::NamPlaceholder_png, OrvexDesktopAssets::NamPlaceholder_pngSize),
        block(OrvexDesktopAssets::NamKnob_png, OrvexDesktopAssets::NamKnob_pngSize),
        block(OrvexDesktopAssets::NamLedOn_png, OrvexDesktopAssets::NamLedOn_pngSize),
        block(OrvexDesktopAssets::NamLedOff_png, OrvexDesktopAssets::NamLedOff_pngSize),
        block(OrvexDesktopAssets::NamStomper_png, OrvexDesktopAssets::NamStomper_pngSize)};
    return resources;
}

std::shared_ptr<backend::PreparedArtwork> prepare(const LibraryEffect& entry, const juce::File& model_images,
                                                  const Resources& resources) {
    if (!entry.asset) return nullptr;
    (void)new_effect_node(entry);
    const bool ir = entry.asset->kind == "ir";

    const ModelPresentation* presentation = entry.presentation.get();
    const backend::ModelImageStore store(model_images);
    const bool tone3000 = presentation != nullptr && presentation->tone3000;
    const juce::Image cover = presentation != nullptr ? store.load(presentation->cover) : juce::Image();
    const juce::Image avatar = presentation != nullptr ? store.load(presentation->avatar) : juce::Image();

    auto artwork = std::make_shared<backend::PreparedArtwork>();
    artwork->effect.name = entry.name.toStdString();
    artwork->effect.category = ir ? "Impulse Responses" : "NAM AMP MODELS";

    const juce::Image builtin = from_memory(resources.background);
    const bool generic = !builtin.isValid();
    // juce::Image shares its pixels between copies, so painting without createCopy would leave
    // this model's text on the cached chassis for the next one.
    juce::Image chassis = generic ? juce::Image(juce::Image::ARGB, chassis_width, chassis_height, true)
                                  : builtin.createCopy();
    const float W = static_cast<float>(chassis.getWidth());
    const float H = static_cast<float>(chassis.getHeight());
    {
        // The graphics context lives only in this block, so drawing is finished before the chassis
        // is handed over below.
        juce::Graphics g(chassis);
        if (generic) {
            const auto bounds = chassis.getBounds();
            const juce::Rectangle<float> body(static_cast<float>(bounds.getX() + 1), static_cast<float>(bounds.getY() + 1),
                                              static_cast<float>(std::max(bounds.getWidth() - 2, 0)),
                                              static_cast<float>(std::max(bounds.getHeight() - 2, 0)));
            g.setColour(juce::Colour(0xff333132));
            g.fillRoundedRectangle(body, 0.04f * W);
            DesktopTheme::draw_card(g, body, true, 0.04f * W);
        }
        if (tone3000) DesktopTheme::draw_tone3000_mark(g, {0.3f * W, 0.103f * H, 0.4f * W, 0.055f * H});

        g.setColour(juce::Colours::white);
        g.setFont(DesktopTheme::font(0.047f * W, true));
        g.drawFittedText(ir ? "IMPULSE RESPONSE" : "NEURAL AMP MODELER", box(0.08f * W, 0.18f * H, 0.84f * W, 0.045f * H),
                         juce::Justification::centred, 1, 1.0f);

        {
            // All four values scale with W, even the vertical ones. On the 738 pixel chassis the
            // window is at 52, 334 and measures 634 by 359.
            const juce::Rectangle<int> window(juce::roundToInt(0.07087f * W), juce::roundToInt(0.45258f * W),
                                              juce::roundToInt(0.85894f * W), juce::roundToInt(0.48672f * W));
            juce::Graphics::ScopedSaveState saved(g);
            // fillDestination keeps the picture's proportions and lets the excess hang over the
            // edges, so the clip is what keeps a cover inside its window.
            g.reduceClipRegion(window);
            const juce::Image picture = cover.isValid() ? cover : from_memory(resources.placeholder);
            if (picture.isValid()) {
                g.drawImage(picture, window.toFloat(), juce::RectanglePlacement::fillDestination);
            }
        }

        // tone3000 is true only with a presentation, so testing it first protects the pointer
        // access here and in the next line.
        const bool pack_title = tone3000 && !presentation->pack.empty();
        const juce::String title = pack_title ? juce::String::fromUTF8(presentation->pack.c_str()) : entry.name;
        g.setColour(juce::Colours::white);
        g.setFont(DesktopTheme::font(0.047f * W, true));
        // At H = 1414 the title starts at 707, below the cover window that ends at 693, and its 73
        // pixels end above the sub-line at 800.
        g.drawFittedText(title, box(0.08f * W, 0.5f * H, 0.84f * W, 0.052f * H), juce::Justification::centred, 2, 1.0f);

        // The sub-line fills its row: the card draws the face at a fifth of its size or less,
        // where a smaller font is no longer readable.
        g.setColour(juce::Colour(0xffaaa7aa));
        g.setFont(DesktopTheme::font(0.035f * H, false));
        // With neither gear nor author, the line shows the kind and the first eight digits of the
        // asset hash, which helps to tell copies of the same name apart. One of the two is enough
        // for the split layout.
        if (presentation == nullptr || (presentation->gear.empty() && presentation->author.empty())) {
            const juce::String line = juce::String(ir ? "IR" : "NAM") + " / Local copy / " +
                                      juce::String(entry.asset->sha256.substr(0, 8));
            g.drawFittedText(line, box(0.08f * W, 0.566f * H, 0.84f * W, 0.035f * H), juce::Justification::centred, 1,
                             0.7f);
        } else {
            // Gear ends at 0.42 W and the author starts at 0.58 W, which leaves the middle free
            // for the avatar at 0.456 to 0.542 W.
            g.drawFittedText(model_gear_label(juce::String::fromUTF8(presentation->gear.c_str())),
                             box(0.08f * W, 0.566f * H, 0.34f * W, 0.035f * H), juce::Justification::centred, 1, 0.7f);
            g.drawFittedText(juce::String::fromUTF8(presentation->author.c_str()),
                             box(0.58f * W, 0.566f * H, 0.34f * W, 0.035f * H), juce::Justification::centred, 1, 0.7f);
        }

        if (avatar.isValid()) {
            const juce::Rectangle<float> disc(0.45623f * W, 1.0679f * W, 0.08591f * W, 0.08591f * W);
            juce::Graphics::ScopedSaveState saved(g);
            juce::Path round;
            round.addEllipse(disc);
            // Clipping to the ellipse makes a rectangular avatar round; the saved state lifts the
            // clip again for the steps that follow.
            g.reduceClipRegion(round);
            g.drawImage(avatar, disc, juce::RectanglePlacement::fillDestination);
        }

        if (!generic && ir) {
            g.setColour(juce::Colours::black);
            // Blacks out the first, third and fifth knob positions, which an impulse response does
            // not use, including the label row beneath them.
            for (const float x : {0.03184f, 0.43144f, 0.83144f}) {
                g.fillRect(juce::Rectangle<float>(x * W - 8, 0.642f * H, 0.13726f * W + 16, 0.765f * H - 0.642f * H));
            }
            // The two remaining positions lose only their label strip. At H = 1414 it starts at
            // 1023, just below the knobs that end at 1020, and is then relabelled.
            for (const float x : {0.23184f, 0.63089f}) {
                g.fillRect(juce::Rectangle<float>(x * W - 8, 0.724f * H, 0.13726f * W + 16, 0.765f * H - 0.724f * H));
            }
            g.setColour(juce::Colours::white);
            g.setFont(DesktopTheme::font(0.039f * W, true));
            g.drawFittedText("MIX", box(0.23184f * W - 20, 0.726f * H, 0.13726f * W + 40, 0.034f * H),
                             juce::Justification::centred, 1, 1.0f);
            g.drawFittedText("OUTPUT", box(0.63089f * W - 20, 0.726f * H, 0.13726f * W + 40, 0.034f * H),
                             juce::Justification::centred, 1, 1.0f);
        }

        if (generic) {
            g.setColour(juce::Colour(0xfff5f5f5));
            g.setFont(DesktopTheme::font(0.032f * W, true));
            const std::size_t count = ir ? 2 : 5;
            for (std::size_t i = 0; i < count; ++i) {
                const float x = static_cast<float>(ir ? ir_knob_x[i] : nam_knob_x[i]);
                g.drawFittedText(ir ? ir_knob_labels[i] : nam_knob_labels[i],
                                 box((x - 0.021f) * W, 1.395f * W, 0.18f * W, 0.06f * W), juce::Justification::centred, 1,
                                 1.0f);
            }
        }
    }
    artwork->images["model:background"] = chassis;
    artwork->missing_assets = generic ? 1 : 0;

    // A picture that does not decode gets no map entry, though the elements below still name its
    // key.
    const auto add = [&](const char* key, const juce::MemoryBlock& bytes) {
        const juce::Image image = from_memory(bytes);
        if (image.isValid()) {
            artwork->images[key] = image;
        } else {
            ++artwork->missing_assets;
        }
    };
    // The generic enclosure goes without a knob picture and does not count it as missing.
    if (!generic) add("model:knob", resources.knob);
    add("model:on", resources.led_on);
    add("model:off", resources.led_off);
    add("model:stomp", resources.stomper);

    artwork->effect.pedal_image = element(0, 0, 1, chassis_aspect, "model:background");
    // The LED states and the footswitch share one rectangle, so a change of state swaps the
    // picture without moving anything. Both switch positions use the same picture.
    artwork->effect.led_on = element(0.81721, 1.54458, 0.11247, 0.06545, "model:on");
    artwork->effect.led_off = element(0.81721, 1.54458, 0.11247, 0.06545, "model:off");
    artwork->effect.stomper_down = element(0.81721, 1.54458, 0.11247, 0.06545, "model:stomp");
    artwork->effect.stomper_up = element(0.81721, 1.54458, 0.11247, 0.06545, "model:stomp");
    const std::size_t count = ir ? 2 : 5;
    for (std::size_t i = 0; i < count; ++i) {
        catalog::Knob knob;
        knob.image = element(ir ? ir_knob_x[i] : nam_knob_x[i], knob_y, knob_side, knob_side, "model:knob");
        // The index i selects position, label and place on the face together, so the coordinate
        // and label arrays must keep the same order and length.
        knob.position = static_cast<std::uint32_t>(i);
        knob.label = ir ? ir_knob_labels[i] : nam_knob_labels[i];
        knob.minimum = 0.0;
        knob.maximum = 10.0;
        knob.step = 0.1;
        artwork->effect.knobs.push_back(std::move(knob));
    }
    for (const auto& [key, image] : artwork->images) {
        // Four bytes per pixel, widened to 64 bits before multiplying: the 738 by 1414 chassis
        // adds 4,174,128. Cover and avatar are already painted into it and add nothing.
        artwork->decoded_bytes += static_cast<std::uint64_t>(image.getWidth()) * image.getHeight() * 4;
    }
    if (presentation != nullptr) {
        // A cover is missing when one was expected or named but did not load. A model that never
        // had one shows the placeholder without being counted.
        if ((presentation->coverExpected || !presentation->cover.empty()) && !cover.isValid()) ++artwork->missing_assets;
        if ((presentation->avatarExpected || !presentation->avatar.empty()) && !avatar.isValid()) ++artwork->missing_assets;
    }
    // The generic enclosure takes precedence in the status, even when a cover was drawn on it.
    artwork->status_text = generic ? "Using the generic pedal enclosure."
                           : cover.isValid()
                               ? "Cached model cover / local copy. Display metadata does not certify ownership or DSP "
                                 "compatibility."
                               : "Mobile model chassis / cover placeholder. Missing or unreviewed image hosts are not "
                                 "fetched.";
    return artwork;
}

}  // namespace model_artwork_detail

std::shared_ptr<backend::PreparedArtwork> prepare_model_artwork(const LibraryEffect& entry,
                                                                const juce::File& model_images) {
    return model_artwork_detail::prepare(entry, model_images, model_artwork_detail::builtin_resources());
}

}  // namespace orvex::plugin
