// The theme's palette and its buttons: text buttons in the primary and plain looks
// (with glyphs, segments and badges) and toggle buttons as check boxes or switches.

#include "app/shell/desktop_theme.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/theme_detail.hpp"

namespace orvex::plugin {
namespace {

using namespace theme_detail;

juce::String property_text(juce::Component const& c, char const* name) {
    return c.getProperties().getWithDefault(name, juce::String()).toString();
}

// Primary when marked so, or when its button colour is the accent and it has no glyph.
bool primary_look(juce::Button const& b) {
    if (DesktopTheme::is_primary(b)) return true;
    return b.findColour(juce::TextButton::buttonColourId).withAlpha(1.0f) == accent &&
           property_text(b, "orvex-glyph").isEmpty();
}

}  // namespace

DesktopTheme::DesktopTheme() {
    using juce::TextEditor, juce::TextButton, juce::ToggleButton, juce::ComboBox, juce::Slider, juce::PopupMenu,
        juce::ScrollBar, juce::TooltipWindow;
    juce::Colour const text(text_argb), surface(surface_argb), hairline(hairline_argb), lavender(lavender_argb),
        transparent(0x00000000u);
    setColour(TextEditor::backgroundColourId, surface);
    setColour(TextEditor::textColourId, text);
    setColour(TextEditor::outlineColourId, hairline);
    setColour(TextEditor::focusedOutlineColourId, accent);
    setColour(TextEditor::highlightColourId, accent.withAlpha(0.4f));
    setColour(TextButton::buttonColourId, juce::Colour(0xff333132u));
    setColour(TextButton::buttonOnColourId, accent);
    setColour(TextButton::textColourOffId, text);
    setColour(TextButton::textColourOnId, white);
    setColour(ToggleButton::textColourId, text);
    setColour(ToggleButton::tickColourId, accent);
    setColour(ToggleButton::tickDisabledColourId, juce::Colour(muted_argb));
    setColour(ComboBox::backgroundColourId, surface);
    setColour(ComboBox::textColourId, text);
    setColour(ComboBox::outlineColourId, hairline);
    setColour(ComboBox::arrowColourId, lavender);
    setColour(ComboBox::focusedOutlineColourId, accent);
    setColour(Slider::backgroundColourId, juce::Colour(0xff1c191au));
    setColour(Slider::trackColourId, accent);
    setColour(Slider::thumbColourId, blue);
    setColour(Slider::textBoxTextColourId, text);
    setColour(Slider::textBoxBackgroundColourId, transparent);
    setColour(Slider::textBoxOutlineColourId, transparent);
    setColour(Slider::textBoxHighlightColourId, accent.withAlpha(0.4f));
    setColour(PopupMenu::backgroundColourId, juce::Colour(0xf62a2627u));
    setColour(PopupMenu::textColourId, text);
    setColour(PopupMenu::highlightedBackgroundColourId, accent.withAlpha(0.28f));
    setColour(PopupMenu::highlightedTextColourId, text);
    setColour(ScrollBar::thumbColourId, lavender.withAlpha(0.32f));
    setColour(TooltipWindow::backgroundColourId, juce::Colour(0xff333132u));
    setColour(TooltipWindow::textColourId, text);
    setColour(TooltipWindow::outlineColourId, juce::Colour(0x26ffffffu));
    // JUCE's own windows inside a themed component (the file chooser dialog that the
    // standalone application's "Open" and "Save" show, alert windows): the card look.
    juce::Colour const card(0xff272324u), well(0xff1c191au);
    setColour(juce::ResizableWindow::backgroundColourId, card);
    setColour(juce::DocumentWindow::textColourId, text);
    setColour(juce::AlertWindow::backgroundColourId, card);
    setColour(juce::AlertWindow::textColourId, text);
    setColour(juce::AlertWindow::outlineColourId, juce::Colour(0x21ffffffu));
    setColour(juce::FileChooserDialogBox::titleTextColourId, text);
    setColour(juce::FileBrowserComponent::currentPathBoxBackgroundColourId, surface);
    setColour(juce::FileBrowserComponent::currentPathBoxTextColourId, text);
    setColour(juce::FileBrowserComponent::currentPathBoxArrowColourId, lavender);
    setColour(juce::FileBrowserComponent::filenameBoxBackgroundColourId, surface);
    setColour(juce::FileBrowserComponent::filenameBoxTextColourId, text);
    setColour(juce::DirectoryContentsDisplayComponent::highlightColourId, accent.withAlpha(0.28f));
    setColour(juce::DirectoryContentsDisplayComponent::textColourId, text);
    setColour(juce::DirectoryContentsDisplayComponent::highlightedTextColourId, white);
    setColour(juce::ListBox::backgroundColourId, well);
    setColour(juce::ListBox::outlineColourId, hairline);
    setColour(juce::ListBox::textColourId, text);
}

DesktopTheme::~DesktopTheme() = default;

bool DesktopTheme::is_primary(juce::Component const& component) {
    return property_text(component, "orvex-style") == "primary";
}

juce::Font DesktopTheme::getTextButtonFont(juce::TextButton&, int buttonHeight) {
    return font(juce::jlimit(13.0f, 15.0f, 0.39f * (float) buttonHeight), true);
}

void DesktopTheme::drawButtonBackground(juce::Graphics& g, juce::Button& button, juce::Colour const&,
                                        bool highlighted, bool down) {
    auto const bounds = button.getLocalBounds().toFloat();
    auto const l = bounds.getX() + 0.5f, m = bounds.getY() + 0.5f;
    auto const f = std::max(bounds.getWidth() - 1, 0.0f), q = std::max(bounds.getHeight() - 1, 0.0f);
    auto const R = std::min(q / 2, 22.0f);

    if (primary_look(button)) {
        auto const marked = is_primary(button);
        float const i = marked ? ((highlighted || down) ? 2.0f : 3.0f) : 1.0f;
        auto const X = l + i, Y = m + i, W = std::max(f - 2 * i, 0.0f), H = std::max(q - 2 * i, 0.0f);
        auto const r = std::min(H / 2, 22.0f);
        juce::Colour outline;
        if (button.isEnabled()) {
            if (highlighted || down)
                draw_soft_shadow(g, {X + 3, Y + 3, std::max(W - 6, 0.0f), std::max(H - 6, 0.0f)}, r, 4, 0.3f, accent);
            g.setGradientFill(juce::ColourGradient(blue, X, Y, violet, X + W, Y + H, false));
            g.fillRoundedRectangle(X, Y, W, H, r);
            g.setColour(down ? black.withAlpha(0.14f) : white.withAlpha(highlighted ? 0.1f : 0.0f));
            g.fillRoundedRectangle(X, Y, W, H, r);
            outline = white.withAlpha(0.18f);
        } else {
            g.setColour(accent.withAlpha(0.2f));
            g.fillRoundedRectangle(X, Y, W, H, r);
            outline = accent.withAlpha(0.26f);
        }
        g.setColour(outline);
        g.drawRoundedRectangle(X + 0.5f, Y + 0.5f, std::max(W - 1, 0.0f), std::max(H - 1, 0.0f), r, 1.0f);
    } else {
        auto const has_glyph = property_text(button, "orvex-glyph").isNotEmpty();
        juce::Colour outline;
        if (!button.getToggleState()) {
            auto const alpha = (down ? 0.15f : highlighted ? 0.11f : 0.065f) * (button.isEnabled() ? 1.0f : 0.55f);
            g.setColour(white.withAlpha(alpha));
            g.fillRoundedRectangle(l, m, f, q, R);
            outline = juce::Colour(highlighted && button.isEnabled() ? 0x26ffffffu : hairline_argb);
        } else if (has_glyph) {
            g.setColour(accent.withAlpha(0.24f));
            g.fillRoundedRectangle(l, m, f, q, R);
            outline = accent.withAlpha(0.75f);
        } else {
            // A selected segment: raised above its neighbours.
            draw_soft_shadow(g, {l + 3, m + 4.5f, std::max(f - 6, 0.0f), std::max(q - 6, 0.0f)}, R, 4, 0.3f, black);
            g.setColour(juce::Colour(raised_segment_argb));
            g.fillRoundedRectangle(l, m, f, q, R);
            g.setGradientFill(juce::ColourGradient::vertical(white.withAlpha(0.09f), m, white.withAlpha(0.0f), m + q));
            g.fillRoundedRectangle(l, m, f, q, R);
            outline = white.withAlpha(0.12f);
        }
        g.setColour(outline);
        g.drawRoundedRectangle(l + 0.5f, m + 0.5f, std::max(f - 1, 0.0f), std::max(q - 1, 0.0f), R, 1.0f);
    }

    if (button.hasKeyboardFocus(true)) {
        g.setColour(accent);
        g.drawRoundedRectangle(l + 2, m + 2, std::max(f - 4, 0.0f), std::max(q - 4, 0.0f), R, 2.0f);
    }
}

void DesktopTheme::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool) {
    auto const glyph_name = property_text(button, "orvex-glyph");
    auto const bounds = button.getLocalBounds().toFloat();
    auto const x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    juce::Colour colour;
    float disabled_factor;
    if (primary_look(button)) {
        colour = white;
        disabled_factor = 0.5f;
    } else {
        auto const quiet = glyph_name.isNotEmpty() && !button.getToggleState() && !highlighted;
        colour = juce::Colour(quiet ? lavender_argb : text_argb);
        disabled_factor = 0.38f;
    }
    if (!button.isEnabled()) colour = colour.withMultipliedAlpha(disabled_factor);
    g.setColour(colour);

    auto text = button.getButtonText();
    auto const badge = text.endsWith("!");
    if (badge) text = text.dropLastCharacters(1).trim();

    auto const o = juce::jlimit(13.0f, 17.5f, 0.39f * h);
    if (glyph_name.isNotEmpty()) {
        auto const t = std::min(0.52f * h, 26.0f);
        auto const with_text = !property_flag(button, "orvex-glyph-only") && w >= 1.9f * h && text.isNotEmpty();
        if (with_text) {
            auto const f = font(o, true);
            g.setFont(f);
            auto const tw = f.getStringWidthFloat(text);
            auto const content = t + 6 + tw;
            auto const c = x + (w - content) / 2;
            draw_glyph(g, glyph_name, {c, y + (h - t) / 2, t, t}, 1.8f);
            g.drawText(text, juce::Rectangle<float>(c + t + 6, y, std::max(tw, 0.0f), h),
                       juce::Justification::centredLeft, false);
        } else {
            draw_glyph(g, glyph_name, {x + (w - t) / 2, y + (h - t) / 2, t, t}, 1.8f);
        }
    } else {
        g.setFont(font(std::min(o, 15.0f), true));
        auto const u = std::min(button.getWidth() / 8, 14);
        auto const bi = button.getLocalBounds();
        g.drawFittedText(text, bi.getX() + u, bi.getY(), std::max(bi.getWidth() - 2 * u, 0), bi.getHeight(),
                         juce::Justification::centred, 1, 0.82f);
    }

    if (badge) {
        g.setColour(juce::Colour(badge_argb));
        g.fillEllipse(x + w - 11, y + 4, 7, 7);
    }
}

void DesktopTheme::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool) {
    auto const f = button.isEnabled() ? 1.0f : 0.45f;
    auto const H = (float) button.getHeight();
    auto const on = button.getToggleState();
    float cw, ch, t;
    if (property_flag(button, "orvex-switch")) {
        cw = 36;
        ch = 20;
        t = (H - 20) / 2;
        if (on)
            g.setGradientFill(juce::ColourGradient(blue.withAlpha(f), 4, t, violet.withAlpha(f), 40, t + 20, false));
        else
            g.setColour(white.withAlpha((highlighted ? 0.2f : 0.14f) * f));
        g.fillRoundedRectangle(4, t, 36, 20, 10);
        auto const kx = on ? 22.0f : 6.0f;
        draw_soft_shadow(g, {kx + 2, t + 5, 12, 12}, 6, 3, 0.35f, black);
        g.setColour(white.withAlpha(f));
        g.fillEllipse(kx, t + 2, 16, 16);
    } else {
        cw = ch = 18;
        t = (H - 18) / 2;
        if (on) {
            g.setGradientFill(juce::ColourGradient(blue.withAlpha(f), 4, t, violet.withAlpha(f), 22, t + 18, false));
            g.fillRoundedRectangle(4, t, 18, 18, 5);
            juce::Path tick;
            tick.startNewSubPath(8.5f, t + 9.5f);
            tick.lineTo(11.8f, t + 12.8f);
            tick.lineTo(17.8f, t + 5.4f);
            g.setColour(white);
            g.strokePath(tick, juce::PathStrokeType(1.9f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        } else {
            g.setColour(black.withAlpha(0.22f));
            g.fillRoundedRectangle(4, t, 18, 18, 5);
            g.setColour(white.withAlpha((highlighted ? 0.34f : 0.22f) * f));
            g.drawRoundedRectangle(4.5f, t + 0.5f, 17, 17, 5, 1.0f);
        }
    }
    if (button.hasKeyboardFocus(true)) {
        g.setColour(accent);
        g.drawRoundedRectangle(1, t - 3, cw + 6, ch + 6, ch / 2 + 2, 1.5f);
    }
    g.setColour(button.findColour(juce::ToggleButton::textColourId).withMultipliedAlpha(f));
    g.setFont(font(std::min(0.62f * H, 15.0f), false));
    auto const bounds = button.getLocalBounds();
    auto const a = (int) std::lround(4 + cw) + 9;
    g.drawFittedText(button.getButtonText(), bounds.getX() + a, bounds.getY(), std::max(bounds.getWidth() - a - 2, 0),
                     bounds.getHeight(), juce::Justification::centredLeft, 2);
}

}  // namespace orvex::plugin
