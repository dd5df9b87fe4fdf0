// The theme's text fields, pop-up menus, combo boxes, labels, sliders, scroll bars and
// corner resizer.

#include "app/shell/desktop_theme.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/theme_detail.hpp"

namespace orvex::plugin {
namespace {

using namespace theme_detail;

}  // namespace

void DesktopTheme::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    if (property_flag(editor, "orvex-plain")) return;
    g.setColour(black.withAlpha(editor.isEnabled() ? 0.26f : 0.14f));
    g.fillRoundedRectangle(0, 0, (float) width, (float) height, 10);
    if (property_flag(editor, "orvex-search")) {
        g.setColour(juce::Colour(lavender_argb).withAlpha(0.75f));
        draw_glyph(g, "search", {11.0f, (float) height / 2 - 8, 16.0f, 16.0f}, 1.8f);
    }
}

void DesktopTheme::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    if (property_flag(editor, "orvex-plain")) return;
    auto const focused = editor.hasKeyboardFocus(true);
    g.setColour(focused ? accent : white.withAlpha(0.1f));
    g.drawRoundedRectangle(0.5f, 0.5f, std::max((float) width - 1, 0.0f), std::max((float) height - 1, 0.0f), 10,
                           focused ? 1.5f : 1.0f);
}

void DesktopTheme::drawPopupMenuBackground(juce::Graphics& g, int width, int height) {
    g.setColour(findColour(juce::PopupMenu::backgroundColourId));
    g.fillRoundedRectangle(0, 0, (float) width, (float) height, 11);
    g.setColour(white.withAlpha(0.13f));
    g.drawRoundedRectangle(0.5f, 0.5f, std::max((float) width - 1, 0.0f), std::max((float) height - 1, 0.0f), 11,
                           1.0f);
}

void DesktopTheme::drawPopupMenuItem(juce::Graphics& g, juce::Rectangle<int> const& area, bool isSeparator,
                                     bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                     juce::String const& text, juce::String const& shortcutKeyText,
                                     juce::Drawable const*, juce::Colour const*) {
    auto const w = area.getWidth(), h = area.getHeight();
    if (isSeparator) {
        g.setColour(white.withAlpha(0.09f));
        g.fillRect(area.getX() + 10, area.getY() + (std::max(h, 0) - 1) / 2, w - 20, 1);
        return;
    }
    if (isActive && isHighlighted) {
        g.setColour(accent.withAlpha(0.34f));
        g.fillRoundedRectangle((float) area.getX() + 4, (float) area.getY() + 1, (float) std::max(w - 8, 0),
                               (float) std::max(h - 2, 0), 7);
    }
    auto const text_colour = juce::Colour(text_argb).withMultipliedAlpha(isActive ? 1.0f : 0.38f);
    g.setColour(text_colour);
    g.setFont(font(14, false));

    auto x0 = (float) area.getX() + 14;
    auto W = (float) std::max(w - 28, 0);
    auto const H = (float) std::max(h, 0);
    auto const top = (float) area.getY();
    if (isTicked) {
        auto const s = std::min(W, 18.0f);
        draw_glyph(g, "check", {x0 + (s - 13) / 2, top + (H - 13) / 2, 13, 13}, 2.2f);
        x0 += s;
        W -= s;
    }
    if (hasSubMenu) {
        auto const s = std::min(W, 14.0f);
        draw_glyph(g, "right", {x0 + W - s + (s - 11) / 2, top + (H - 11) / 2, 11, 11}, 1.8f);
        W -= s;
    }
    if (shortcutKeyText.isNotEmpty()) {
        g.setColour(juce::Colour(lavender_argb).withMultipliedAlpha(isActive ? 0.9f : 0.4f));
        g.setFont(font(12.5f, false));
        g.drawText(shortcutKeyText, juce::Rectangle<float>(x0, top, W, H), juce::Justification::centredRight, false);
        g.setFont(font(14, false));
        g.setColour(text_colour);
    }
    g.drawFittedText(text, juce::Rectangle<float>(x0, top, W, H).toNearestInt(), juce::Justification::centredLeft, 1);
}

juce::Font DesktopTheme::getPopupMenuFont() { return font(15, false); }

int DesktopTheme::getPopupMenuBorderSize() { return 5; }

void DesktopTheme::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int,
                                juce::ComboBox& box) {
    juce::Rectangle<float> const field(0.5f, 0.5f, std::max((float) width - 1, 0.0f),
                                       std::max((float) height - 1, 0.0f));
    g.setColour(black.withAlpha(isButtonDown ? 0.34f : 0.26f));
    g.fillRoundedRectangle(field, 10);
    g.setColour(box.hasKeyboardFocus(true) ? accent : white.withAlpha(0.1f));
    g.drawRoundedRectangle(field, 10, 1.0f);

    auto const mid = (float) height / 2;
    juce::Path chevron;
    chevron.startNewSubPath((float) width - 21, mid - 2);
    chevron.lineTo((float) width - 17, mid + 2);
    chevron.lineTo((float) width - 13, mid - 2);
    g.setColour(box.findColour(juce::ComboBox::arrowColourId).withMultipliedAlpha(box.isEnabled() ? 1.0f : 0.45f));
    g.strokePath(chevron, juce::PathStrokeType(1.7f));
}

juce::Font DesktopTheme::getComboBoxFont(juce::ComboBox&) { return font(14, false); }

void DesktopTheme::drawLabel(juce::Graphics& g, juce::Label& label) {
    auto const bounds = label.getLocalBounds();
    auto const x = (float) bounds.getX(), y = (float) bounds.getY(), w = (float) bounds.getWidth(),
               h = (float) bounds.getHeight();

    if (dynamic_cast<juce::Slider*>(label.getParentComponent()) != nullptr && !label.isBeingEdited()) {
        // A slider's value box.
        g.setColour(black.withAlpha(0.24f));
        g.fillRoundedRectangle(x, y, w, h, 7);
        g.setColour(white.withAlpha(0.08f));
        g.drawRoundedRectangle(x + 0.5f, y + 0.5f, std::max(w - 1, 0.0f), std::max(h - 1, 0.0f), 7, 1.0f);
        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(label.isEnabled() ? 1.0f : 0.5f));
        g.setFont(font(13, true));
        g.drawFittedText(label.getText(), bounds.getX() + 4, bounds.getY(), std::max(bounds.getWidth() - 8, 0),
                         bounds.getHeight(), juce::Justification::centred, 1);
        return;
    }

    auto const glyph_name = label.getProperties().getWithDefault("orvex-glyph", juce::String()).toString();
    if (glyph_name.isEmpty() || label.isBeingEdited()) {
        juce::LookAndFeel_V2::drawLabel(g, label);
        return;
    }

    // A section heading: an icon tile in the label's tint, then its text.
    auto const t = std::min(h - 4, 38.0f);
    auto const cw = std::min(t, w);
    auto const tint = (juce::uint32) (juce::int64) label.getProperties().getWithDefault(
        "orvex-tint", (juce::int64) accent_argb);
    draw_icon_tile(g, {x + (cw - t) / 2, y + (h - t) / 2, t, t}, glyph_name, juce::Colour(tint), true);

    g.setColour(label.findColour(juce::Label::textColourId));
    g.setFont(label.getFont());
    auto const gap = std::min(w - cw, 13.0f);
    g.drawFittedText(label.getText(), (int) std::lround(x + cw + gap), (int) std::lround(y),
                     (int) std::lround(w - cw - gap), (int) std::lround(h), juce::Justification::centredLeft, 1, 0.8f);
}

void DesktopTheme::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                    juce::Slider& slider) {
    if (style != juce::Slider::LinearHorizontal) {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                         slider);
        return;
    }
    auto const compact = height < 28;
    auto const d = compact ? 12.0f : 18.0f;
    auto const k = compact ? 4.0f : 6.0f;
    auto const fx = (float) x, fw_total = (float) width;
    auto const ty = (float) y + (float) height / 2 - k / 2;
    auto const f = slider.isEnabled() ? 1.0f : 0.4f;

    if (compact)
        g.setColour(slider.findColour(juce::Slider::backgroundColourId));
    else
        g.setColour(black.withAlpha(0.4f));
    g.fillRoundedRectangle(fx, ty, fw_total, k, k / 2);

    if (!compact) {
        g.setColour(white.withAlpha(0.08f));
        g.drawRoundedRectangle(fx + 0.5f, ty + 0.5f, std::max(fw_total - 1, 0.0f), 5, k / 2, 1.0f);
        if (slider.isDoubleClickReturnEnabled()) {
            auto const p = (float) slider.getPositionOfValue(slider.getDoubleClickReturnValue());
            g.setColour(white.withAlpha(0.34f));
            g.fillRoundedRectangle(p - 1, ty - 5, 2, 16, 1);
        }
    }

    auto const filled = juce::jlimit(0.0f, fw_total, sliderPos - fx);
    if (compact)
        g.setColour(slider.findColour(juce::Slider::trackColourId).withMultipliedAlpha(f));
    else
        g.setGradientFill(juce::ColourGradient(blue.withAlpha(f), fx, ty, violet.withAlpha(f), fx + fw_total, ty + 6,
                                               false));
    g.fillRoundedRectangle(fx, ty, filled, k, k / 2);

    auto const tx = sliderPos - d / 2, tyy = ty + k / 2 - d / 2;
    if (compact) {
        g.setColour(slider.findColour(juce::Slider::thumbColourId).withMultipliedAlpha(f));
        g.fillEllipse(tx, tyy, d, d);
        g.setColour(white.withAlpha(0.25f));
        g.drawEllipse(tx, tyy, d, d, 1.0f);
    } else {
        draw_soft_shadow(g, {tx + 2, tyy + 4, 14, 14}, 9, 4, 0.45f, black);
        g.setGradientFill(juce::ColourGradient::vertical(white.withMultipliedAlpha(f), tyy,
                                                         juce::Colour(0xffc9c7d6u).withMultipliedAlpha(f), tyy + 18));
        g.fillEllipse(tx, tyy, d, d);
    }
    if (slider.hasKeyboardFocus(true)) {
        g.setColour(accent);
        g.drawEllipse(tx - 3, tyy - 3, d + 6, d + 6, 1.5f);
    }
}

void DesktopTheme::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                                    juce::Slider& slider) {
    auto const aw = (float) std::max(width - 16, 0), ah = (float) std::max(height - 16, 0);
    auto const r = std::min(aw, ah) / 2;
    if (r < 6) return;
    auto const lw = juce::jlimit(3.0f, 6.0f, 0.11f * r);
    auto const f = slider.isEnabled() ? 1.0f : 0.4f;
    auto const cx = (float) x + 8 + aw / 2, cy = (float) y + 8 + ah / 2;
    juce::PathStrokeType const stroke(lw, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path background;
    background.addCentredArc(cx, cy, r, r, 0, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour(white.withAlpha(0.1f));
    g.strokePath(background, stroke);

    auto const a = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);
    juce::Path value;
    value.addCentredArc(cx, cy, r, r, 0, rotaryStartAngle, a, true);
    g.setGradientFill(juce::ColourGradient(blue.withAlpha(f), (float) x + 8, (float) y + 8, violet.withAlpha(f),
                                           (float) x + 8 + aw, (float) y + 8 + ah, false));
    g.strokePath(value, stroke);

    auto const dx = cx + r * std::sin(a), dy = cy - r * std::cos(a);
    auto const dd = 2.1f * lw;
    g.setColour(white.withAlpha(f));
    g.fillEllipse(dx - dd / 2, dy - dd / 2, dd, dd);
    if (slider.hasKeyboardFocus(true)) {
        auto const ring = dd + 6;
        g.setColour(accent);
        g.drawEllipse(dx - ring / 2, dy - ring / 2, ring, ring, 1.5f);
    }
}

juce::Label* DesktopTheme::createSliderTextBox(juce::Slider& slider) {
    auto* label = LookAndFeel_V4::createSliderTextBox(slider);
    label->setColour(juce::Label::outlineColourId, juce::Colours::transparentBlack);
    label->setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label->setColour(juce::Label::textColourId, juce::Colour(text_argb));
    label->setFont(font(13, true));
    return label;
}

void DesktopTheme::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                 bool isVertical, int thumbStart, int thumbSize, bool isMouseOver, bool isMouseDown) {
    if (thumbSize < 1) return;
    auto const colour = bar.findColour(juce::ScrollBar::thumbColourId);
    g.setColour(colour.withMultipliedAlpha(isMouseDown ? 1.5f : isMouseOver ? 1.2f : 0.8f));
    juce::Rectangle<float> thumb;
    if (isVertical) {
        auto const e = std::max((float) width / 4, 1.0f);
        thumb = {(float) x + e, (float) thumbStart + 2, std::max((float) width - 2 * e, 0.0f),
                 std::max((float) thumbSize - 4, 0.0f)};
    } else {
        auto const e = std::max((float) height / 4, 1.0f);
        thumb = {(float) thumbStart + 2, (float) y + e, std::max((float) thumbSize - 4, 0.0f),
                 std::max((float) height - 2 * e, 0.0f)};
    }
    g.fillRoundedRectangle(thumb, std::min(thumb.getWidth(), thumb.getHeight()) / 2);
}

void DesktopTheme::drawCornerResizer(juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging) {
    g.setColour(white.withAlpha(isMouseDragging ? 0.45f : isMouseOver ? 0.32f : 0.16f));
    auto const fw = (float) w, fh = (float) h;
    for (auto c : {juce::Point<float>{fw - 5, fh - 5}, {fw - 10, fh - 5}, {fw - 5, fh - 10}})
        g.fillEllipse(c.x - 1.2f, c.y - 1.2f, 2.4f, 2.4f);
}

// ---- tooltips ------------------------------------------------------------------------------

namespace {

// A tip in the theme's regular face, lines balanced within 400 pixels.
juce::TextLayout tooltip_layout(juce::String const& text, juce::Colour colour) {
    juce::AttributedString s;
    s.setJustification(juce::Justification::centred);
    s.append(text, DesktopTheme::font(13.0f, false), colour);
    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths(s, 400.0f);
    return layout;
}

}  // namespace

juce::Rectangle<int> DesktopTheme::getTooltipBounds(juce::String const& tip, juce::Point<int> position,
                                                    juce::Rectangle<int> parent_area) {
    auto const layout = tooltip_layout(tip, white);
    int const w = static_cast<int>(std::ceil(layout.getWidth())) + 20;
    int const h = static_cast<int>(std::ceil(layout.getHeight())) + 12;
    // Beside the pointer, on the side of the parent with more room.
    return juce::Rectangle<int>(position.x > parent_area.getCentreX() ? position.x - (w + 12) : position.x + 24,
                                position.y > parent_area.getCentreY() ? position.y - (h + 6) : position.y + 6, w, h)
        .constrainedWithin(parent_area);
}

void DesktopTheme::drawTooltip(juce::Graphics& g, juce::String const& text, int width, int height) {
    juce::Rectangle<float> const bounds(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds, 5.0f);
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    g.drawRoundedRectangle(bounds.reduced(0.5f), 5.0f, 1.0f);
    tooltip_layout(text, findColour(juce::TooltipWindow::textColourId)).draw(g, bounds.reduced(10.0f, 6.0f));
}

namespace {

class FocusedCaret final : public juce::CaretComponent {
public:
    explicit FocusedCaret(juce::Component* owner) : juce::CaretComponent(owner), owner_(owner) { blink_.caret = this; }
    ~FocusedCaret() override { blink_.stopTimer(); }

    // As JUCE's caret, but its blink runs only while the field has the focus (the field
    // places its caret again when it gains or loses the focus).
    void setCaretPosition(juce::Rectangle<int> const& area) override {
        bool const shown = shown_now();
        setVisible(shown);
        setBounds(area.withWidth(2));
        if (shown)
            blink_.startTimer(380);
        else
            blink_.stopTimer();
    }

private:
    bool shown_now() const {
        return owner_ == nullptr ||
               (owner_->hasKeyboardFocus(false) && !owner_->isCurrentlyBlockedByAnotherModalComponent());
    }
    void tick() {
        if (!shown_now()) {
            setVisible(false);
            blink_.stopTimer();
            return;
        }
        setVisible(!isVisible());
    }
    struct Blink : juce::Timer {
        FocusedCaret* caret = nullptr;
        void timerCallback() override { caret->tick(); }
    };
    juce::Component::SafePointer<juce::Component> owner_;
    Blink blink_;
};

}  // namespace

juce::CaretComponent* DesktopTheme::createCaretComponent(juce::Component* key_focus_owner) {
    return new FocusedCaret(key_focus_owner);
}

}  // namespace orvex::plugin
