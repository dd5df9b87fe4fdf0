// The theme's static painters: soft shadow, icon tile, heading marker, category colours,
// cards, rows, chips and the empty-state message.

#include "app/shell/desktop_theme.hpp"

#include <algorithm>
#include <cmath>

namespace orvex::plugin {

void DesktopTheme::draw_soft_shadow(juce::Graphics& g, juce::Rectangle<float> area, float corner_radius,
                                    float spread, float opacity, juce::Colour colour) {
    if (!(area.getWidth() > 0) || !(area.getHeight() > 0) || !(spread > 0) || !(opacity > 0)) return;
    // Ten layers over one point add up to the requested opacity (at most 0.98).
    auto const layer_alpha = 1.0f - std::pow(1.0f - std::min(opacity, 0.98f), 0.1f);
    g.setColour(colour.withAlpha(layer_alpha));
    for (int k = 10; k >= 1; --k) {
        auto const d = spread * (float) k / 10.0f;
        g.fillRoundedRectangle(area.getX() - d, area.getY() - d, std::max(area.getWidth() + 2 * d, 0.0f),
                               std::max(area.getHeight() + 2 * d, 0.0f), corner_radius + d);
    }
}

void DesktopTheme::draw_icon_tile(juce::Graphics& g, juce::Rectangle<float> area, juce::String const& glyph_name,
                                  juce::Colour colour, bool raised) {
    auto const s = std::min(area.getWidth(), area.getHeight());
    auto const x = area.getX() + (area.getWidth() - s) / 2;
    auto const y = area.getY() + (area.getHeight() - s) / 2;
    auto const r = 0.28f * s;
    if (raised) {
        auto const d = 0.08f * s;
        auto const side = std::max(s - 2 * d, 0.0f);
        draw_soft_shadow(g, {x + d, y + d, side, side}, r, 0.34f * s, 0.3f, colour);
    }
    g.setGradientFill(juce::ColourGradient::vertical(colour.interpolatedWith(juce::Colours::white, 0.16f), y,
                                                     colour.interpolatedWith(juce::Colours::black, 0.3f), y + s));
    g.fillRoundedRectangle(x, y, s, s, r);
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colours::white.withAlpha(0.22f), y,
                                                     juce::Colours::white.withAlpha(0.0f), y + s / 2));
    g.fillRoundedRectangle(x, y, s, s, r);
    g.setColour(juce::Colours::white.withAlpha(0.96f));
    auto const m = 0.21f * s;
    auto const inner = std::max(s - 2 * m, 0.0f);
    draw_glyph(g, glyph_name, {x + m, y + m, inner, inner}, 2.0f);
}

void DesktopTheme::head(juce::Label& label, char const* glyph_name, juce::uint32 tint) {
    label.getProperties().set("orvex-glyph", juce::String(glyph_name));
    label.getProperties().set("orvex-tint", (juce::int64) tint);
}

juce::Colour DesktopTheme::category_colour(juce::String const& category) {
    struct Row {
        char const* name;
        juce::uint32 argb;
    };
    static constexpr Row rows[] = {
        {"Amps & Cabs", 0xfff1be34}, {"Delay", 0xff969ffa},       {"Fuzz", 0xfff67442},
        {"Modulation", 0xff64d2d9},  {"Dynamics", 0xfff45e7d},    {"Pitch", 0xff3bbf99},
        {"Reverb", 0xff4a79df},      {"Overdrive", 0xff79ea72},   {"Distortion", 0xffe14ca2},
        {"Impulse Responses", 0xff9b5de5}, {"NAM AMP MODELS", 0xfff1be34}, {"My Created FX", 0xffcc4bfa},
    };
    auto const trimmed = category.trim();
    for (auto const& row : rows)
        if (trimmed.equalsIgnoreCase(row.name)) return juce::Colour(row.argb);
    return juce::Colour(accent_argb);
}

void DesktopTheme::draw_card(juce::Graphics& g, juce::Rectangle<float> area, bool selected, float corner_radius) {
    if (!(area.getWidth() > 0) || !(area.getHeight() > 0)) return;
    g.setColour(juce::Colours::black.withAlpha(selected ? 0.14f : 0.2f));
    g.fillRoundedRectangle(area, corner_radius);
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colours::white.withAlpha(selected ? 0.05f : 0.03f),
                                                     area.getY(), juce::Colours::white.withAlpha(0.0f),
                                                     area.getY() + std::min(area.getHeight(), 120.0f)));
    g.fillRoundedRectangle(area, corner_radius);
    g.setColour(juce::Colour(hairline_argb));
    g.drawRoundedRectangle(area.getX() + 0.5f, area.getY() + 0.5f, std::max(area.getWidth() - 1, 0.0f),
                           std::max(area.getHeight() - 1, 0.0f), corner_radius, 1.0f);
}

void DesktopTheme::draw_row(juce::Graphics& g, juce::Rectangle<float> area, bool selected, float corner_radius) {
    g.setColour(juce::Colours::white.withAlpha(selected ? 0.1f : 0.045f));
    g.fillRoundedRectangle(area, corner_radius);
    if (selected) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(blue_argb), area.getX(), area.getY(),
                                               juce::Colour(violet_argb), area.getRight(), area.getBottom(), false));
        g.drawRoundedRectangle(area.getX() + 0.75f, area.getY() + 0.75f, std::max(area.getWidth() - 1.5f, 0.0f),
                               std::max(area.getHeight() - 1.5f, 0.0f), corner_radius, 1.5f);
    } else {
        g.setColour(juce::Colour(hairline_argb));
        g.drawRoundedRectangle(area.getX() + 0.5f, area.getY() + 0.5f, std::max(area.getWidth() - 1, 0.0f),
                               std::max(area.getHeight() - 1, 0.0f), corner_radius, 1.0f);
    }
}

juce::Rectangle<float> DesktopTheme::draw_chip(juce::Graphics& g, juce::String const& text, juce::Point<float> centre,
                                               juce::Colour colour, float font_size) {
    g.setFont(font(font_size, true));
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(g.getCurrentFont(), text, 0.0f, 0.0f);
    auto const tw = glyphs.getBoundingBox(0, -1, true).getWidth();
    auto const w = tw + 1.5f * font_size;
    auto const h = 1.75f * font_size;
    auto const chip = juce::Rectangle<float>(w, h).withCentre(centre);
    g.setColour(colour.withAlpha(0.2f));
    g.fillRoundedRectangle(chip, h / 2);
    g.setColour(colour.interpolatedWith(juce::Colours::white, 0.35f));
    g.drawText(text, chip, juce::Justification::centred, false);
    return chip;
}

void DesktopTheme::draw_empty(juce::Graphics& g, juce::Rectangle<int> area, juce::String const& title,
                              juce::String const& detail) {
    if (area.getHeight() < 70) return;
    auto const a = std::max(std::min(area.getWidth(), 484) - 24, 0);  // at most 460
    auto const x = area.getX() + (area.getWidth() - a) / 2;
    auto const y = area.getY() + (area.getHeight() - 58) / 2;
    g.setColour(juce::Colour(text_argb).withAlpha(0.92f));
    g.setFont(font(17.0f, true));
    g.drawFittedText(title, x, y, a, 28, juce::Justification::centred, 1);
    g.setColour(juce::Colour(lavender_argb));
    g.setFont(font(13.5f, false));
    g.drawFittedText(detail, x, y + 28, a, 30, juce::Justification::centredTop, 2);
}

}  // namespace orvex::plugin
