// Build tool: writes the model pedal's built-in images (the chassis, the cover
// placeholder, the knob, the two LED states and the footswitch) into the resource table
// OrvexDesktopAssets as C++ source. The images are drawn here; the printed knob labels use
// the embedded semi-bold face so that they do not depend on any system font.
//
//   orvex_model_pedal_assets OUT_DIR SEMIBOLD.ttf

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/juce/tools/resource_table.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

juce::MemoryBlock png_of_image(juce::Image const& image) { return orvex::tools::png_of(image, "orvex_model_pedal_assets"); }

void centred_text(juce::Graphics& g, juce::Typeface::Ptr const& face, float height, juce::String const& text,
                  float centre_x, float baseline) {
    juce::Font f(face);
    f.setHeight(height);
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(f, text, centre_x - f.getStringWidthFloat(text) / 2.0f, baseline);
    juce::Path p;
    glyphs.createPath(p);
    g.fillPath(p);
}

// 738 x 1414: a dark enclosure with a bevel, the cover window's frame, five printed knob
// positions with their labels, and a footswitch plate.
juce::Image chassis(juce::Typeface::Ptr const& face) {
    constexpr int W = 738, H = 1414;
    juce::Image image(juce::Image::ARGB, W, H, true);
    juce::Graphics g(image);
    const auto body = juce::Rectangle<float>(4, 4, W - 8, H - 8);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff3a3738), 0, 0, juce::Colour(0xff1e1c1d), 0, H, false));
    g.fillRoundedRectangle(body, 36.0f);
    g.setColour(juce::Colour(0x40ffffff));
    g.drawRoundedRectangle(body.reduced(3), 33.0f, 3.0f);
    g.setColour(juce::Colour(0xff111011));
    g.drawRoundedRectangle(body, 36.0f, 4.0f);
    // Four screws.
    for (const auto& at : {juce::Point<float>(40, 40), juce::Point<float>(W - 40, 40), juce::Point<float>(40, H - 40),
                           juce::Point<float>(W - 40, H - 40)}) {
        g.setColour(juce::Colour(0xff8a8788));
        g.fillEllipse(at.x - 12, at.y - 12, 24, 24);
        g.setColour(juce::Colour(0xff4a4748));
        g.drawLine(at.x - 8, at.y, at.x + 8, at.y, 3.0f);
    }
    // The cover window's frame (the picture itself is painted later).
    const juce::Rectangle<float> window(0.07087f * W, 0.45258f * W, 0.85894f * W, 0.48672f * W);
    g.setColour(juce::Colour(0xff0c0b0c));
    g.fillRoundedRectangle(window.expanded(8), 14.0f);
    g.setColour(juce::Colour(0x30ffffff));
    g.drawRoundedRectangle(window.expanded(8), 14.0f, 2.0f);
    // The control panel: a black band behind the five printed knob positions and their
    // labels. An impulse response's face covers the positions it does not use (and the labels
    // it replaces) in black, so on this band the covers leave no trace.
    g.setColour(juce::Colour(0xff000000));
    g.fillRoundedRectangle(juce::Rectangle<float>(12.0f, 0.632f * H, W - 24.0f, (0.775f - 0.632f) * H), 18.0f);
    // Printed knob positions and labels.
    const float xs[5] = {0.03184f, 0.23184f, 0.43144f, 0.63089f, 0.83144f};
    const char* labels[5] = {"INPUT", "BASS", "MID", "TREBLE", "OUTPUT"};
    const float knob = 0.13726f * W;
    for (int i = 0; i < 5; ++i) {
        const float x = xs[i] * W;
        const float y = 1.2454f * W;
        g.setColour(juce::Colour(0xff0e0d0e));
        g.fillEllipse(x - 6, y - 6, knob + 12, knob + 12);
        g.setColour(juce::Colour(0xff6f6c6d));
        for (int t = 0; t <= 10; ++t) {
            const float a = juce::MathConstants<float>::pi * (0.75f + 1.5f * t / 10.0f);
            const float cx = x + knob / 2, cy = y + knob / 2, r0 = knob / 2 + 1, r1 = knob / 2 + 7;
            g.drawLine(cx + r0 * std::cos(a), cy + r0 * std::sin(a), cx + r1 * std::cos(a), cy + r1 * std::sin(a), 2.0f);
        }
        g.setColour(juce::Colour(0xfff5f5f5));
        centred_text(g, face, 0.039f * W, labels[i], x + knob / 2, 0.726f * H + 0.030f * H);
    }
    // Footswitch plate.
    const juce::Rectangle<float> plate(0.30f * W, 0.84f * H, 0.40f * W, 0.10f * H);
    g.setColour(juce::Colour(0xff141314));
    g.fillRoundedRectangle(plate, 20.0f);
    g.setColour(juce::Colour(0xff9a9798));
    g.fillEllipse(plate.getCentreX() - 52, plate.getCentreY() - 52, 104, 104);
    g.setColour(juce::Colour(0xff5a5758));
    g.fillEllipse(plate.getCentreX() - 38, plate.getCentreY() - 38, 76, 76);
    return image;
}

// 696 x 698: a soft gradient with an amplifier silhouette.
juce::Image placeholder() {
    constexpr int W = 696, H = 698;
    juce::Image image(juce::Image::ARGB, W, H, true);
    juce::Graphics g(image);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff3b3566), 0, 0, juce::Colour(0xff15131f), W, H, false));
    g.fillAll();
    const juce::Rectangle<float> amp(W * 0.2f, H * 0.28f, W * 0.6f, H * 0.44f);
    g.setColour(juce::Colour(0x66a9a3cc));
    g.fillRoundedRectangle(amp, 24.0f);
    g.setColour(juce::Colour(0xff15131f));
    g.fillRoundedRectangle(amp.reduced(26).withTrimmedTop(70), 12.0f);
    g.setColour(juce::Colour(0x88a9a3cc));
    for (int i = 0; i < 6; ++i) g.fillEllipse(amp.getX() + 40 + i * 58, amp.getY() + 24, 26, 26);
    return image;
}

// 225 x 225: a black knob with a bright pointer at 12 o'clock.
juce::Image knob() {
    juce::Image image(juce::Image::ARGB, 225, 225, true);
    juce::Graphics g(image);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff4b4849), 112, 20, juce::Colour(0xff0d0c0d), 112, 205, false));
    g.fillEllipse(6, 6, 213, 213);
    g.setColour(juce::Colour(0xff000000));
    g.drawEllipse(6, 6, 213, 213, 4.0f);
    g.setColour(juce::Colour(0xfff5f5f5));
    g.fillRoundedRectangle(106, 14, 13, 70, 6.0f);
    return image;
}

juce::Image led(bool on) {
    juce::Image image(juce::Image::ARGB, 208, 121, true);
    juce::Graphics g(image);
    if (on) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xffff5a4f), 104, 60, juce::Colour(0x00ff2a1f), 104, 0, true));
        g.fillEllipse(24, 0, 160, 121);
    }
    g.setColour(on ? juce::Colour(0xffff8a80) : juce::Colour(0xff4a1a18));
    g.fillEllipse(76, 33, 56, 56);
    g.setColour(juce::Colour(0x60ffffff));
    g.fillEllipse(88, 41, 18, 14);
    return image;
}

juce::Image stomper() {
    juce::Image image(juce::Image::ARGB, 104, 143, true);
    juce::Graphics g(image);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xffd8d5d6), 52, 0, juce::Colour(0xff6a6768), 52, 143, false));
    g.fillRoundedRectangle(8, 20, 88, 115, 18.0f);
    g.setColour(juce::Colour(0xff2a2829));
    g.drawRoundedRectangle(8, 20, 88, 115, 18.0f, 3.0f);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvex_model_pedal_assets OUT_DIR SEMIBOLD.ttf\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    juce::MemoryBlock face_bytes;
    if (!juce::File(juce::String::fromUTF8(argv[2])).loadFileAsData(face_bytes) || face_bytes.getSize() == 0) {
        std::fprintf(stderr, "orvex_model_pedal_assets: cannot read %s\n", argv[2]);
        return 1;
    }
    auto face = juce::Typeface::createSystemTypefaceFor(face_bytes.getData(), face_bytes.getSize());
    if (face == nullptr) return 1;
    std::vector<orvex::tools::Resource> resources;
    resources.push_back({"NamBackground_png", png_of_image(chassis(face))});
    resources.push_back({"NamPlaceholder_png", png_of_image(placeholder())});
    resources.push_back({"NamKnob_png", png_of_image(knob())});
    resources.push_back({"NamLedOn_png", png_of_image(led(true))});
    resources.push_back({"NamLedOff_png", png_of_image(led(false))});
    resources.push_back({"NamStomper_png", png_of_image(stomper())});

    if (!orvex::tools::write_resource_table(juce::File(juce::String::fromUTF8(argv[1])), "model_pedal_assets", "orvex_model_pedal_assets", resources)) {
        std::fprintf(stderr, "orvex_model_pedal_assets: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
