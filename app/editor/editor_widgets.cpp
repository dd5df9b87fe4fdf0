#include "app/editor/editor_widgets.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"
#include "orvex_desktop_assets.hpp"

namespace orvex::plugin {

// ---- tooltips -----------------------------------------------------------------------------------

juce::Point<float> HoverTooltipWindow::pointer() const {
    return juce::Desktop::getInstance().getMainMouseSource().getScreenPosition();
}

juce::String HoverTooltipWindow::getTipFor(juce::Component& component) {
    // Called on each of the window's timer ticks with the component under the pointer.
    juce::Point<float> const now = pointer();
    bool const moved = pointer_seen && now != last_pointer;
    if (&component != under.getComponent()) {
        under = &component;
        hovered = moved;  // it came under the pointer because the pointer moved onto it
    } else if (moved) {
        hovered = true;
    }
    last_pointer = now;
    pointer_seen = true;
    return hovered ? own_tip(component) : juce::String();
}

namespace {
juce::Colour text_colour() { return juce::Colour(DesktopTheme::text_argb); }
juce::ColourGradient violet_blue(juce::Rectangle<float> box) {
    return juce::ColourGradient(juce::Colour(0xff308ef2), box.getX(), box.getY(), juce::Colour(0xffcc4bfa), box.getRight(),
                                box.getBottom(), false);
}
}  // namespace

// The glyphs of the embedded tab icon typeface: "3" the Pedalboard, "2" the Presets, "5" the
// Settings; laid out at (0, 0) at a height of 24.
juce::Path mobile_icon(int kind) {
    static juce::Typeface::Ptr const face = juce::Typeface::createSystemTypefaceFor(
        OrvexDesktopAssets::MobileIcons_ttf, static_cast<std::size_t>(OrvexDesktopAssets::MobileIcons_ttfSize));
    juce::Path p;
    if (face == nullptr) return p;
    juce::Font font(face);
    font.setHeight(24.0f);
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, kind == 0 ? "3" : kind == 1 ? "2" : "5", 0.0f, 0.0f);
    glyphs.createPath(p);
    return p;
}

std::unique_ptr<juce::Drawable> builder_shortcut_icon() {
    return juce::Drawable::createFromImageData(OrvexDesktopAssets::AI_Stars_svg,
                                               static_cast<std::size_t>(OrvexDesktopAssets::AI_Stars_svgSize));
}

// ---- settings rows, tabs and shortcut ------------------------------------------------------

SettingsLink::SettingsLink(juce::String const& text, juce::String d) : juce::TextButton(text), description(std::move(d)) {
    setDescription(description);
    setTooltip(description);
}

void SettingsLink::set_link_description(juce::String text) {
    if (text == description) return;
    description = std::move(text);
    setDescription(description);
    setTooltip(description);
    repaint();
}

void SettingsLink::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto const& props = getProperties();
    auto const row = props["orvex-row"].toString();
    bool const profile = static_cast<bool>(props.getWithDefault("orvex-profile", false));
    auto const glyph = props["orvex-glyph"].toString();
    auto const tint = juce::Colour(static_cast<juce::uint32>(
        static_cast<juce::int64>(props.getWithDefault("orvex-tint", static_cast<juce::int64>(0xff6976f5)))));
    float const x = 0.0f, y = 0.0f, w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());

    // Row shape: square where the row joins its neighbours.
    bool const top = row != "middle" && row != "last";
    bool const bottom = row != "middle" && row != "first";
    juce::Path shape;
    shape.addRoundedRectangle(x, y, w, h, 14.0f, 14.0f, top, top, bottom, bottom);
    g.setColour(juce::Colours::white.withAlpha(down ? 0.12f : highlighted ? 0.09f : 0.055f));
    g.fillPath(shape);
    if (!bottom) {
        float const inset = glyph.isEmpty() ? 18.0f : profile ? 76.0f : 58.0f;
        g.setColour(juce::Colours::white.withAlpha(0.07f));
        g.fillRect(x + inset, y + h - 1.0f, w - inset, 1.0f);
    }
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.strokePath(shape, juce::PathStrokeType(1.5f));
    }

    float left = x + 16.0f, width = std::max(w - 32.0f, 0.0f);
    float const m = std::max(h, 0.0f);
    if (glyph.isNotEmpty()) {
        float const size = std::min(profile ? 46.0f : 30.0f, h - 16.0f);
        float const slot = std::min(width, size);
        float const ix = left + (slot - size) / 2.0f, iy = y + (m - size) / 2.0f;
        float gap = 12.0f;
        if (!profile) {
            DesktopTheme::draw_icon_tile(g, {ix, iy, size, size}, glyph, tint, false);
        } else {
            gap = 14.0f;
            DesktopTheme::draw_soft_shadow(g, {ix + 4.0f, iy + 4.0f, std::max(size - 8.0f, 0.0f), std::max(size - 8.0f, 0.0f)},
                                           size / 2.0f, 9.0f, 0.3f, juce::Colour(0xff6976f5));
            g.setGradientFill(violet_blue({ix, iy, size, size}));
            g.fillEllipse(ix, iy, size, size);
            g.setColour(juce::Colours::white);
            DesktopTheme::draw_glyph(g, glyph, juce::Rectangle<float>(ix, iy, size, size).reduced(0.22f * size), 2.0f);
        }
        float const taken = slot + std::min(gap, std::max(width - slot, 0.0f));
        left += taken;
        width = std::max(width - taken, 0.0f);
    }
    if (isEnabled()) {
        float const r = std::min(width, 18.0f);
        g.setColour(juce::Colour(0xffa9a3cc).withAlpha(highlighted ? 1.0f : 0.7f));
        DesktopTheme::draw_glyph(g, "right", {left + width - r + (r - 16.0f) / 2.0f, y + (m - 16.0f) / 2.0f, 16.0f, 16.0f},
                                 1.8f);
        width -= r;
    }
    bool const two_lines = description.isNotEmpty() && h >= 50.0f;
    float const block = two_lines ? (profile ? 42.0f : 38.0f) : 20.0f;
    float const block_top = y + (m - block) / 2.0f;
    float const title_h = two_lines && profile ? 23.0f : 20.0f;
    g.setColour(juce::Colour(isEnabled() ? 0xfff5f5f5 : 0xff7f7c7e));
    g.setFont(DesktopTheme::font(profile ? 17.5f : 15.5f, true));
    g.drawText(getButtonText(), juce::Rectangle<float>(left, block_top, width, title_h), juce::Justification::centredLeft,
               true);
    if (two_lines) {
        g.setColour(juce::Colour(0xffa9a3cc));
        g.setFont(DesktopTheme::font(12.5f, false));
        g.drawText(description, juce::Rectangle<float>(left, block_top + title_h, width, profile ? 19.0f : 18.0f),
                   juce::Justification::centredLeft, true);
    }
}

MobileTab::MobileTab(juce::String const& text, juce::Path p) : juce::TextButton(text), icon(std::move(p)) {
    setClickingTogglesState(false);
}

void MobileTab::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    float const x = 2.0f, y = 2.0f;
    float const w = std::max(static_cast<float>(getWidth()) - 4.0f, 0.0f);
    float const h = std::max(static_cast<float>(getHeight()) - 4.0f, 0.0f);
    juce::Rectangle<float> const pill(x, y, w, h);
    float const radius = h / 2.0f;
    bool const on = getToggleState();
    if (on) {
        DesktopTheme::draw_soft_shadow(g, {x + 3.0f, y + 4.5f, std::max(w - 6.0f, 0.0f), std::max(h - 6.0f, 0.0f)}, radius,
                                       4.0f, 0.34f, juce::Colours::black);
        g.setColour(juce::Colour(0xff3a3638));
        g.fillRoundedRectangle(pill, radius);
        g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.09f), x, y,
                                               juce::Colours::white.withAlpha(0.0f), x, y + h, false));
        g.fillRoundedRectangle(pill, radius);
        g.setColour(juce::Colours::white.withAlpha(0.1f));
        g.drawRoundedRectangle({x + 0.5f, y + 0.5f, std::max(w - 1.0f, 0.0f), std::max(h - 1.0f, 0.0f)}, radius, 1.0f);
    } else if (highlighted || down) {
        g.setColour(juce::Colours::white.withAlpha(down ? 0.08f : 0.05f));
        g.fillRoundedRectangle(pill, radius);
    }

    auto const font = DesktopTheme::font(juce::jlimit(13.0f, 17.5f, h * 0.4f), true);
    float const s = font.getHeight() * 1.3f;
    bool const labelled = w >= 92.0f;
    float const content = labelled ? s + font.getStringWidthFloat(getButtonText()) + 8.0f : s;
    float const top = y + (h - (s + 1.0f)) / 2.0f;
    float const left = x + (w - content) / 2.0f;
    float const icon_w = std::min(content, s);
    juce::Rectangle<float> const box(left + 1.0f, top + 1.0f, std::max(icon_w - 2.0f, 0.0f), std::max(s - 1.0f, 0.0f));
    if (!icon.isEmpty() && !box.isEmpty()) {
        auto p = icon;
        p.applyTransform(p.getTransformToScaleToFit(box, true, juce::Justification::centred));
        if (on)
            g.setGradientFill(violet_blue(box));
        else
            g.setColour(juce::Colour(highlighted ? 0xfff5f5f5 : 0xffa9a3cc));
        g.fillPath(p);
    }
    if (labelled) {
        g.setColour(juce::Colour(on || highlighted ? 0xfff5f5f5 : 0xffa9a3cc));
        g.setFont(font);
        g.drawText(getButtonText(), juce::Rectangle<float>(left + icon_w + 8.0f, top, std::max(content - icon_w - 8.0f, 0.0f), s + 1.0f),
                   juce::Justification::centredLeft, true);
    }
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle({x + 2.0f, y + 2.0f, std::max(w - 4.0f, 0.0f), std::max(h - 4.0f, 0.0f)}, radius, 2.0f);
    }
}

BuilderShortcut::BuilderShortcut(juce::String const& text) : juce::TextButton(text) {}

void BuilderShortcut::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    float const w = std::max(static_cast<float>(getWidth()) - 2.0f, 0.0f);
    float const h = std::max(static_cast<float>(getHeight()) - 2.0f, 0.0f);
    float const d = std::min(w, h) * 0.82f;
    juce::Rectangle<float> const circle(1.0f + (w - d) / 2.0f, 1.0f + (h - d) / 2.0f, d, d);
    if (highlighted || down || getToggleState()) {
        g.setColour(juce::Colour(0xff6976f5).withAlpha(0.25f));
        g.fillEllipse(circle.getCentreX() - std::max(d + 6.0f, 0.0f) / 2.0f, circle.getCentreY() - std::max(d + 6.0f, 0.0f) / 2.0f,
                      std::max(d + 6.0f, 0.0f), std::max(d + 6.0f, 0.0f));
    }
    g.setGradientFill(violet_blue(circle));
    g.fillEllipse(circle);
    auto const inner = circle.reduced(0.22f * d);
    if (icon) {
        icon->drawWithin(g, inner, juce::RectanglePlacement::centred, 1.0f);
    } else {
        // No icon was given: the theme's sparkles stand in, white on the gradient.
        g.setColour(juce::Colours::white);
        DesktopTheme::draw_glyph(g, "sparkles", inner, 1.8f);
    }
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle({3.0f, 3.0f, std::max(w - 4.0f, 0.0f), std::max(h - 4.0f, 0.0f)}, 10.0f, 2.0f);
    }
}

// ---- stage notice ----------------------------------------------------------------------------

StageNotice::StageNotice() : juce::Button("Signal") { setComponentID("board-signal-notice"); }

bool StageNotice::say(juce::String m, juce::String a, bool w, std::function<void()> r) {
    run = std::move(r);
    if (m == message && a == action && w == warning) return false;
    message = std::move(m);
    action = std::move(a);
    warning = w;
    setTitle(message);
    setDescription(action.isNotEmpty() ? "Click to: " + action : juce::String());
    setMouseCursor(action.isNotEmpty() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
    return true;
}

int StageNotice::wanted_width() const {
    auto const font = DesktopTheme::font(13.5f, true);
    float w = font.getStringWidthFloat(message) + 60.0f;
    if (action.isNotEmpty()) w += font.getStringWidthFloat(action) + 34.0f;
    return juce::roundToInt(w);
}

void StageNotice::clicked() {
    if (run) run();
}

void StageNotice::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    float const px = 4.5f, py = 3.5f;
    float const pw = std::max(static_cast<float>(getWidth()) - 9.0f, 0.0f);
    float const ph = std::max(static_cast<float>(getHeight()) - 7.0f, 0.0f);
    juce::Rectangle<float> const pill(px, py, pw, ph);
    juce::Colour const amber(0xffffbd79);
    DesktopTheme::draw_soft_shadow(g, {px + 3.0f, py + 5.0f, std::max(pw - 6.0f, 0.0f), std::max(ph - 6.0f, 0.0f)},
                                   ph / 2.0f, 5.0f, 0.34f, juce::Colours::black);
    g.setColour(juce::Colour(0xf4221e20));
    g.fillRoundedRectangle(pill, ph / 2.0f);
    g.setColour(warning ? amber.withAlpha(0.38f) : juce::Colours::white.withAlpha(0.13f));
    g.drawRoundedRectangle(pill, ph / 2.0f, 1.0f);

    float const l = std::max(pw - 26.0f, 0.0f);
    float const dot = std::min(l, 8.0f);
    g.setColour(warning ? amber : juce::Colour(0xffa9a3cc));
    g.fillEllipse(px + 13.0f + (dot - 7.0f) / 2.0f, py + (ph - 7.0f) / 2.0f, 7.0f, 7.0f);

    auto const font = DesktopTheme::font(13.5f, true);
    g.setFont(font);
    float text_left = px + 13.0f + dot + std::min(l - dot, 8.0f);
    float text_w = std::max(l - (text_left - px - 13.0f), 0.0f);
    if (action.isNotEmpty()) {
        float const slot = std::min(text_w, font.getStringWidthFloat(action) + 18.0f);
        float const slot_right = text_left + text_w;
        float const c = std::min(slot, 13.0f);
        g.setColour(highlighted || down ? juce::Colour(0xfff5f5f5) : juce::Colour(0xff6976f5).brighter(0.45f));
        DesktopTheme::draw_glyph(g, "right", {slot_right - c + (c - 12.0f) / 2.0f, py + (ph - 12.0f) / 2.0f, 12.0f, 12.0f},
                                 1.8f);
        g.drawText(action, juce::Rectangle<float>(slot_right - slot, py, std::max(slot - c - 3.0f, 0.0f), ph),
                   juce::Justification::centredRight, false);
        text_w -= slot;
        text_w -= std::min(std::max(text_w, 0.0f), 10.0f);
    }
    g.setColour(juce::Colour(0xfff5f5f5));
    g.drawText(message, juce::Rectangle<float>(text_left, py, std::max(text_w, 0.0f), ph), juce::Justification::centredLeft,
               true);
    if (hasKeyboardFocus(true)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle({px + 2.0f, py + 2.0f, std::max(pw - 4.0f, 0.0f), std::max(ph - 4.0f, 0.0f)}, ph / 2.0f, 2.0f);
    }
}

// ---- confirmation and overlay --------------------------------------------------------------------

EditorConfirmation::EditorConfirmation(juce::MessageBoxOptions const& options, std::function<void(int)> reply)
    : result(std::move(reply)) {
    setComponentID("editor-confirmation");
    setTitle(options.getTitle());
    setSize(620, 302);
    title.setText(options.getTitle(), juce::dontSendNotification);
    title.setFont(DesktopTheme::font(20.0f, true));
    title.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    message.setMultiLine(true, true);
    message.setReadOnly(true);
    message.setFont(DesktopTheme::font(14.0f, false));
    message.setText(options.getMessage(), false);
    message.setComponentID("editor-confirm-message");
    message.setTitle("Confirmation details");
    message.getProperties().set("orvex-plain", true);
    message.setIndents(0, 4);
    message.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff231f20));
    message.setColour(juce::TextEditor::textColourId, juce::Colour(0xffa9a3cc).brighter(0.35f));
    message.setColour(juce::TextEditor::outlineColourId, juce::Colour(0x00000000));
    accept.setButtonText(options.getButtonText(0));
    accept.setComponentID("editor-confirm-accept");
    accept.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    accept.onClick = [this] { if (result) result(1); };
    cancel.setButtonText(options.getButtonText(1));
    cancel.setComponentID("editor-confirm-cancel");
    cancel.onClick = [this] { if (result) result(0); };
    for (auto* c : std::initializer_list<juce::Component*>{&title, &message, &accept, &cancel}) addAndMakeVisible(*c);
    cancel.setVisible(cancel.getButtonText().isNotEmpty());
}

EditorConfirmation::~EditorConfirmation() {
    if (auto deleted = std::move(on_deleted)) deleted();
}

void EditorConfirmation::resized() {
    // Every take is clamped to what is left, so a shrunk card never gives negative sizes.
    auto inner = getLocalBounds().reduced(22);
    auto take_top = [](juce::Rectangle<int>& r, int h) { return r.removeFromTop(std::min(h, r.getHeight())); };
    auto take_bottom = [](juce::Rectangle<int>& r, int h) { return r.removeFromBottom(std::min(h, r.getHeight())); };
    auto take_right = [](juce::Rectangle<int>& r, int w) { return r.removeFromRight(std::min(w, r.getWidth())); };
    title.setBounds(take_top(inner, 36));
    auto row = take_bottom(inner, 40);
    accept.setBounds(take_right(row, 220));
    auto c = take_right(row, 120);
    cancel.setBounds(c.getX() + 4, c.getY(), std::max(c.getWidth() - 8, 0), c.getHeight());
    message.setBounds(inner.getX(), inner.getY() + 8, inner.getWidth(), std::max(inner.getHeight() - 16, 0));
}

EditorOverlay::EditorOverlay(std::unique_ptr<juce::Component> c, std::function<void()> dismiss,
                             juce::Component* focus)
    : content_(std::move(c)), on_dismiss(std::move(dismiss)), focus_return_(focus) {
    setComponentID("editor-overlay");
    if (content_) preferred_ = content_->getBounds();
    setWantsKeyboardFocus(true);
    setFocusContainerType(juce::Component::FocusContainerType::keyboardFocusContainer);
    setInterceptsMouseClicks(true, true);
    if (content_) {
        addAndMakeVisible(*content_);
        content_->addComponentListener(this);
    }
}

EditorOverlay::~EditorOverlay() {
    if (content_) content_->removeComponentListener(this);
}

void EditorOverlay::componentMovedOrResized(juce::Component& c, bool, bool was_resized) {
    if (!was_resized || laying_out || &c != content_.get()) return;
    preferred_ = {0, 0, c.getWidth(), c.getHeight()};
    resized();
    repaint();
}

void EditorOverlay::resized() {
    if (!content_) return;
    int const room_w = std::max(getWidth() - 40, 0);
    int const room_h = std::max(getHeight() - 40, 0);
    int const w = std::min(preferred_.getWidth(), room_w);
    int const h = std::min(preferred_.getHeight(), room_h);
    bool const was = laying_out;
    laying_out = true;
    content_->setBounds((room_w - w) / 2 + 20, (room_h - h) / 2 + 20, w, h);
    laying_out = was;
}

void EditorOverlay::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff000000).withAlpha(0.52f));
    if (!content_) return;
    auto const card = content_->getBounds().toFloat();
    float const x = card.getX(), y = card.getY(), w = card.getWidth(), h = card.getHeight();
    DesktopTheme::draw_soft_shadow(g, {x + 10.0f, y + 20.0f, std::max(w - 20.0f, 0.0f), std::max(h - 20.0f, 0.0f)}, 20.0f,
                                   34.0f, 0.55f, juce::Colour(0xff000000));
    g.setColour(juce::Colour(0xfa272324));
    g.fillRoundedRectangle(card, 20.0f);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xffffffff).withAlpha(0.045f), x, y,
                                           juce::Colour(0xffffffff).withAlpha(0.0f), x, y + h / 2.0f, false));
    g.fillRoundedRectangle(card, 20.0f);
    g.setColour(juce::Colour(0xffffffff).withAlpha(0.13f));
    g.drawRoundedRectangle({x + 0.5f, y + 0.5f, std::max(w - 1.0f, 0.0f), std::max(h - 1.0f, 0.0f)}, 20.0f, 1.0f);
}

bool EditorOverlay::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::escapeKey && key.getModifiers().withoutMouseButtons() == juce::ModifierKeys()) {
        if (on_dismiss) on_dismiss();
        return true;
    }
    if (key.getKeyCode() != juce::KeyPress::tabKey) return false;
    bool const back = key.getModifiers().isShiftDown();
    auto traverser = createKeyboardFocusTraverser();
    auto const all = traverser->getAllComponents(this);
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    int position = -1;
    for (int i = 0; i < static_cast<int>(all.size()) && position < 0; ++i) {
        if (all[static_cast<std::size_t>(i)] == focused ||
            (focused != nullptr && all[static_cast<std::size_t>(i)]->isParentOf(focused)))
            position = i;
    }
    if (position < 0) {
        focus_scope_edge(*this, back);
        return true;
    }
    int const next = position + (back ? -1 : 1);
    if (next < 0)
        focus_scope_edge(*this, true);
    else if (next >= static_cast<int>(all.size()))
        focus_scope_edge(*this, false);
    else
        all[static_cast<std::size_t>(next)]->grabKeyboardFocus();
    return true;
}

void focus_scope_edge(juce::Component& scope, bool towards_end) {
    if (!scope.isShowing() || scope.getPeer() == nullptr) return;
    auto traverser = scope.createKeyboardFocusTraverser();
    auto const all = traverser->getAllComponents(&scope);
    if (all.empty()) {
        scope.grabKeyboardFocus();
        return;
    }
    (towards_end ? all.back() : all.front())->grabKeyboardFocus();
}

// ---- audio drawer ------------------------------------------------------------------------------

EditorAudioDrawer::EditorAudioDrawer(MasterIOStrip& s, juce::ToggleButton& b, juce::TextButton& d,
                                     juce::TextButton& dn, juce::TextButton& dt, juce::TextButton& ds,
                                     std::function<void()> c)
    : strip(s), bypass(b), details(d), done(dn), device_toggle(dt), device_settings(ds), close(std::move(c)) {
    setComponentID("editor-audio-drawer");
    setTitle("Audio controls");
    title_.setComponentID("audio-device-status-title");
    title_.setText("Audio", juce::dontSendNotification);
    title_.setFont(DesktopTheme::font(20.0f, true));
    title_.setColour(juce::Label::textColourId, text_colour());
    DesktopTheme::head(title_, "levels", 0xff3bbf99);
    addAndMakeVisible(title_);
    addChildComponent(strip);
    addAndMakeVisible(bypass);
    addAndMakeVisible(details);
    addAndMakeVisible(done);
    addChildComponent(device_toggle);
    addChildComponent(device_settings);
    setFocusContainerType(juce::Component::FocusContainerType::keyboardFocusContainer);
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(false);
}

void EditorAudioDrawer::anchor(juce::Rectangle<int> button) {
    int const W = getWidth();
    int const H = getHeight();
    if (W < 40) return;
    int const e = std::min(W - 28, 700);
    int const right = std::clamp(button.getRight(), e + 14, std::max(e + 14, W - 14));
    int const x = right - e;
    int const bottom = button.getBottom();
    int const h = std::min(H - bottom, 274);
    panel_ = {x, bottom + 7, e, h - 20};
    int const ix = x + 16;
    int const r = std::max(e, 32) - 32;
    int const rh = std::min(std::max(h - 44, 0), 34);
    int const done_w = std::min(r, 70);
    done.setBounds(x + std::max(e, 32) - done_w - 15, bottom + 21, done_w - 2, rh - 4);
    int A = r - done_w;
    if (device_settings.isVisible()) {
        int const s = std::min(A, 128);
        device_settings.setBounds(ix + A - s + 2, bottom + 21, s - 4, rh - 4);
        A -= s;
    }
    if (device_toggle.isVisible()) {
        int const s = std::min(A, 112);
        device_toggle.setBounds(ix + A - s + 2, bottom + 21, s - 4, rh - 4);
        A -= s;
    }
    title_.setBounds(ix, bottom + 19, A, rh);
    int const rest = std::max(h - 44, 0) - rh;
    int const g8 = std::min(rest, 8);
    // The strip takes the whole area: its own bottom row ("Reset clips" at the right) is the
    // row that "Bypass board" and "Audio details" share at the left.
    juce::Rectangle<int> const area(ix, bottom + 21 + rh + g8, r, rest - g8);
    strip.setBounds(area);
    auto const row = area.withTop(area.getBottom() - std::min(area.getHeight(), 30));
    bypass.setBounds(row.getX(), row.getY(), std::min(r, 150), row.getHeight());
    int remaining = r - std::min(r, 150);
    int ax = row.getX() + std::min(r, 150) + std::min(remaining, 8);
    remaining -= std::min(remaining, 8);
    if (remaining < 128)
        ax += (remaining - 124) / 2;
    else
        ax += 2;
    details.setBounds(ax, row.getCentreY() - 13, 124, 26);
    repaint();
}

void EditorAudioDrawer::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::black.withAlpha(0.28f));
    if (panel_.isEmpty()) return;
    auto const p = panel_.toFloat();
    float const x = p.getX(), y = p.getY(), w = p.getWidth(), h = p.getHeight();
    DesktopTheme::draw_soft_shadow(g, {x + 10.0f, y + 18.0f, std::max(w - 20.0f, 0.0f), std::max(h - 20.0f, 0.0f)}, 18.0f,
                                   26.0f, 0.5f, juce::Colours::black);
    g.setColour(juce::Colour(0xfa272324));
    g.fillRoundedRectangle(p, 18.0f);
    g.setColour(juce::Colours::white.withAlpha(0.13f));
    g.drawRoundedRectangle({x + 0.5f, y + 0.5f, std::max(w - 1.0f, 0.0f), std::max(h - 1.0f, 0.0f)}, 18.0f, 1.0f);
}

void EditorAudioDrawer::mouseDown(juce::MouseEvent const& e) {
    if (!panel_.contains(e.getPosition()) && close) close();
}

bool EditorAudioDrawer::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::escapeKey && key.getModifiers().withoutMouseButtons() == juce::ModifierKeys()) {
        if (close) close();
        return true;
    }
    // Tab on the drawer itself (none of its controls has focus yet) enters it: its first
    // control, or the last with Shift. From a control, the container's own order applies.
    if (key.getKeyCode() == juce::KeyPress::tabKey && hasKeyboardFocus(false)) {
        focus_scope_edge(*this, key.getModifiers().isShiftDown());
        return true;
    }
    return false;
}

// ---- board stage pieces ------------------------------------------------------------------------


}  // namespace orvex::plugin
