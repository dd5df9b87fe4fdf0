// The theme's embedded resources: the two Outfit typefaces, the font factory and the
// brand images. Each resource is decoded once, on first use, and kept for the process.

#include "app/shell/desktop_theme.hpp"

#include "orvex_desktop_assets.hpp"

namespace orvex::plugin {
namespace {

struct Faces {
    juce::Typeface::Ptr regular;
    juce::Typeface::Ptr semibold;
};

// The faces and the drawing are deliberately never destroyed: they outlive every painter,
// including ones that run while JUCE shuts down, and a static destructor would run after it.
Faces const& faces() {
    // Both faces are created on the first request, the regular one first.
    static Faces const& f = *[] {
        auto* made = new Faces;
        made->regular = juce::Typeface::createSystemTypefaceFor(OrvexDesktopAssets::OutfitRegular_ttf,
                                                                (size_t) OrvexDesktopAssets::OutfitRegular_ttfSize);
        made->semibold = juce::Typeface::createSystemTypefaceFor(OrvexDesktopAssets::OutfitSemiBold_ttf,
                                                                 (size_t) OrvexDesktopAssets::OutfitSemiBold_ttfSize);
        return made;
    }();
    return f;
}

juce::Image load_image(char const* data, int size) {
    return juce::ImageFileFormat::loadFrom(data, (size_t) size);
}

juce::Image const& tone3000_logo() {
    static juce::Image const image =
        load_image(OrvexDesktopAssets::Tone3000Logo_png, OrvexDesktopAssets::Tone3000Logo_pngSize);
    return image;
}

juce::Image const& tone3000_mark() {
    static juce::Image const image =
        load_image(OrvexDesktopAssets::Tone3000Mark_png, OrvexDesktopAssets::Tone3000Mark_pngSize);
    return image;
}

juce::Image const& orvex_wordmark() {
    static juce::Image const image =
        load_image(OrvexDesktopAssets::OrvexWordmark_png, OrvexDesktopAssets::OrvexWordmark_pngSize);
    return image;
}

juce::Drawable const* orvex_mark() {
    static juce::Drawable const* const drawable =
        juce::Drawable::createFromImageData(OrvexDesktopAssets::OrvexMark_svg,
                                            (size_t) OrvexDesktopAssets::OrvexMark_svgSize)
            .release();
    return drawable;
}

}  // namespace

juce::Font DesktopTheme::font(float size, bool bold) {
    auto const& f = faces();
    juce::Font result(bold ? f.semibold : f.regular);
    result.setHeight(size);
    return result;
}

juce::Typeface::Ptr DesktopTheme::getTypefaceForFont(juce::Font const& requested) {
    // Every request, whatever its typeface name, style or italic flag, gets one of the two
    // Outfit faces; only the weight is honoured.
    auto const& f = faces();
    return requested.isBold() ? f.semibold : f.regular;
}

void DesktopTheme::draw_tone3000_logo(juce::Graphics& g, juce::Rectangle<float> area,
                                      juce::RectanglePlacement placement) {
    auto const& image = tone3000_logo();
    if (!image.isValid()) return;
    g.setOpacity(1.0f);
    g.drawImage(image, area, placement);
}

void DesktopTheme::draw_tone3000_mark(juce::Graphics& g, juce::Rectangle<float> area) {
    auto const& image = tone3000_mark();
    if (!image.isValid()) return;
    g.setOpacity(1.0f);
    g.drawImage(image, area, juce::RectanglePlacement::centred);
}

void DesktopTheme::draw_orvex_mark(juce::Graphics& g, juce::Rectangle<float> area, float opacity) {
    if (auto const* drawable = orvex_mark()) drawable->drawWithin(g, area, juce::RectanglePlacement::centred, opacity);
}

void DesktopTheme::draw_orvex_wordmark(juce::Graphics& g, juce::Rectangle<float> area,
                                       juce::RectanglePlacement placement) {
    auto const& image = orvex_wordmark();
    if (!image.isValid()) return;
    g.setOpacity(1.0f);
    g.drawImage(image, area, placement);
}

}  // namespace orvex::plugin
