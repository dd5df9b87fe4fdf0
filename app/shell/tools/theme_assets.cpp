// Build tool: writes the theme's resource table (OrvexDesktopAssets) as C++ source.
// It embeds the two TrueType faces and the maker's mark drawing as they are, and draws
// the three raster brand images (the wordmark and the TONE3000 logo and mark stand-ins)
// with the embedded faces, encoding them as PNG.
//
//   orvex_theme_assets OUT_DIR REGULAR.ttf SEMIBOLD.ttf MARK.svg FONT-LICENSE.txt TAB-ICONS.ttf STARS.svg
// (the faces' licence text is embedded too, for the Audio and engine page; the tab icon
// typeface and the builders' sparkles drawing are embedded as they are)

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/juce/tools/resource_table.hpp"

#include <cmath>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

namespace {

juce::MemoryBlock png_of_image(juce::Image const& image) { return orvex::tools::png_of(image, "orvex_theme_assets"); }

juce::MemoryBlock read_file(char const* path) {
    juce::MemoryBlock block;
    if (!juce::File(juce::String::fromUTF8(path)).loadFileAsData(block) || block.getSize() == 0) {
        std::fprintf(stderr, "orvex_theme_assets: cannot read %s\n", path);
        std::exit(1);
    }
    return block;
}

juce::Font face_font(juce::Typeface::Ptr const& face, float height) {
    juce::Font f(face);
    f.setHeight(height);
    return f;
}

// Text drawn as a filled outline, so that it is independent of any system font.
void fill_text(juce::Graphics& g, juce::Font const& f, juce::String const& text, float x, float baseline,
               float tracking) {
    juce::GlyphArrangement glyphs;
    float pen = x;
    for (auto c : text) {
        glyphs.addLineOfText(f, juce::String::charToString(c), pen, baseline);
        pen += f.getStringWidthFloat(juce::String::charToString(c)) + tracking;
    }
    juce::Path p;
    glyphs.createPath(p);
    g.fillPath(p);
}

float text_width(juce::Font const& f, juce::String const& text, float tracking) {
    float w = 0;
    for (auto c : text) w += f.getStringWidthFloat(juce::String::charToString(c)) + tracking;
    return w - tracking;
}

juce::Image orvex_wordmark(juce::Drawable& mark, juce::Typeface::Ptr const& bold) {
    int const h = 128;
    auto f = face_font(bold, 92.0f);
    float const tracking = 6.0f;
    int const w = 128 + 28 + (int) std::ceil(text_width(f, "ORVEX", tracking)) + 8;
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    mark.drawWithin(g, {4.0f, 4.0f, 120.0f, 120.0f}, juce::RectanglePlacement::centred, 1.0f);
    g.setColour(juce::Colour(0xfff5f5f5));
    fill_text(g, f, "ORVEX", 156.0f, 64.0f + f.getAscent() * 0.36f, tracking);
    return image;
}

// The TONE3000 mark stand-in: a warm rounded tile carrying a tone wave and a bar.
void draw_tone_mark(juce::Graphics& g, juce::Rectangle<float> r) {
    auto const s = r.getWidth();
    juce::ColourGradient fill(juce::Colour(0xffff8a3d), r.getX(), r.getY(), juce::Colour(0xffe2365b),
                              r.getRight(), r.getBottom(), false);
    g.setGradientFill(fill);
    g.fillRoundedRectangle(r, 0.26f * s);
    juce::Path wave;
    auto const x0 = r.getX() + 0.18f * s, x1 = r.getRight() - 0.18f * s, cy = r.getCentreY() + 0.08f * s;
    wave.startNewSubPath(x0, cy);
    int const steps = 48;
    for (int i = 1; i <= steps; ++i) {
        float t = (float) i / steps;
        float env = std::sin(t * juce::MathConstants<float>::pi);
        wave.lineTo(x0 + t * (x1 - x0), cy - 0.2f * s * env * std::sin(t * 4.0f * juce::MathConstants<float>::pi));
    }
    g.setColour(juce::Colours::white);
    g.strokePath(wave, juce::PathStrokeType(0.075f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.fillRoundedRectangle(r.getX() + 0.3f * s, r.getY() + 0.17f * s, 0.4f * s, 0.09f * s, 0.045f * s);
}

juce::Image tone_mark() {
    juce::Image image(juce::Image::ARGB, 128, 128, true);
    juce::Graphics g(image);
    draw_tone_mark(g, {4.0f, 4.0f, 120.0f, 120.0f});
    return image;
}

juce::Image tone_logo(juce::Typeface::Ptr const& bold) {
    int const h = 120;
    auto f = face_font(bold, 84.0f);
    float const tracking = 2.0f;
    int const w = 120 + 24 + (int) std::ceil(text_width(f, "TONE3000", tracking)) + 8;
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    draw_tone_mark(g, {6.0f, 6.0f, 108.0f, 108.0f});
    g.setColour(juce::Colours::white);
    fill_text(g, f, "TONE3000", 144.0f, 60.0f + f.getAscent() * 0.36f, tracking);
    return image;
}

// The category picker's four card pictures: a dark field with a soft coloured light and
// a motif on the right; the cards draw them filling the card, aligned to the right edge.
juce::Image category_card(int motif) {
    int const w = 1024, h = 220;
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    juce::Colour const tints[] = {juce::Colour(0xffcc4bfa), juce::Colour(0xff308ef2), juce::Colour(0xffff8a3d),
                                  juce::Colour(0xff6976f5)};
    auto const tint = tints[motif];
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff231f20), 0.0f, 0.0f, juce::Colour(0xff2c2530), (float) w,
                                           (float) h, false));
    g.fillAll();
    g.setGradientFill(juce::ColourGradient(tint.withAlpha(0.55f), w * 0.8f, h * 0.5f, tint.withAlpha(0.0f), w * 0.45f,
                                           h * 0.5f, true));
    g.fillAll();
    g.setColour(tint.interpolatedWith(juce::Colours::white, 0.35f).withAlpha(0.85f));
    float const cx = w * 0.82f, cy = h * 0.5f;
    if (motif == 0) {  // a star
        juce::Path star;
        star.addStar({cx, cy}, 5, 34.0f, 82.0f, 0.0f);
        g.fillPath(star);
    } else if (motif == 1) {  // sparkles
        for (auto [x, y, r] : {std::tuple{cx, cy, 70.0f}, std::tuple{cx - 110.0f, cy - 50.0f, 28.0f},
                               std::tuple{cx + 110.0f, cy + 50.0f, 22.0f}}) {
            juce::Path spark;
            spark.addStar({x, y}, 4, r * 0.22f, r, 0.0f);
            g.fillPath(spark);
        }
    } else if (motif == 2) {  // a waveform
        juce::Path wave;
        for (int i = 0; i <= 260; ++i) {
            float const x = cx - 160.0f + (float) i * 1.3f;
            float const y = cy + std::sin((float) i * 0.11f) * 60.0f * std::sin((float) i / 260.0f * 3.14159f);
            if (i == 0) wave.startNewSubPath(x, y); else wave.lineTo(x, y);
        }
        g.strokePath(wave, juce::PathStrokeType(9.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    } else {  // rings
        for (float r : {36.0f, 64.0f, 92.0f})
            g.drawEllipse(cx - r, cy - r, r * 2.0f, r * 2.0f, 7.0f);
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: orvex_theme_assets OUT_DIR REGULAR.ttf SEMIBOLD.ttf MARK.svg FONT-LICENSE.txt TAB-ICONS.ttf "
                     "STARS.svg\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    std::vector<orvex::tools::Resource> resources;
    resources.push_back({"OutfitRegular_ttf", read_file(argv[2])});
    resources.push_back({"OutfitSemiBold_ttf", read_file(argv[3])});
    auto const mark_svg = read_file(argv[4]);

    auto bold = juce::Typeface::createSystemTypefaceFor(resources[1].bytes.getData(), resources[1].bytes.getSize());
    auto mark = juce::Drawable::createFromImageData(mark_svg.getData(), mark_svg.getSize());
    if (bold == nullptr || mark == nullptr) {
        std::fprintf(stderr, "orvex_theme_assets: the face or the mark drawing does not decode\n");
        return 1;
    }
    resources.push_back({"Tone3000Logo_png", png_of_image(tone_logo(bold))});
    resources.push_back({"Tone3000Mark_png", png_of_image(tone_mark())});
    resources.push_back({"OrvexMark_svg", mark_svg});
    resources.push_back({"OrvexWordmark_png", png_of_image(orvex_wordmark(*mark, bold))});
    resources.push_back({"Favorites_png", png_of_image(category_card(0))});
    resources.push_back({"MyCreatedFX_png", png_of_image(category_card(1))});
    resources.push_back({"NamModels_png", png_of_image(category_card(2))});
    resources.push_back({"CategoryDefault_png", png_of_image(category_card(3))});
    resources.push_back({"OFL_txt", read_file(argv[5])});
    auto const icons = read_file(argv[6]);
    auto const stars = read_file(argv[7]);
    if (juce::Typeface::createSystemTypefaceFor(icons.getData(), icons.getSize()) == nullptr ||
        juce::Drawable::createFromImageData(stars.getData(), stars.getSize()) == nullptr) {
        std::fprintf(stderr, "orvex_theme_assets: the tab icons or the sparkles drawing do not decode\n");
        return 1;
    }
    resources.push_back({"MobileIcons_ttf", icons});
    resources.push_back({"AI_Stars_svg", stars});

    if (!orvex::tools::write_resource_table(juce::File(juce::String::fromUTF8(argv[1])), "orvex_desktop_assets", "orvex_theme_assets", resources)) {
        std::fprintf(stderr, "orvex_theme_assets: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
