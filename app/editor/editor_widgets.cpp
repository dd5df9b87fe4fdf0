#include "app/editor/editor_widgets.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {
juce::Colour text_colour() { return juce::Colour(DesktopTheme::text_argb); }
juce::Colour muted_colour() { return juce::Colour(DesktopTheme::lavender_argb); }
}  // namespace

juce::Path mobile_icon(int index) {
    juce::Path p;
    switch (index) {
        case 0:  // a board with three pedals
            p.addRoundedRectangle(2.0f, 7.0f, 20.0f, 11.0f, 2.5f);
            p.setUsingNonZeroWinding(false);
            p.addRoundedRectangle(4.5f, 9.5f, 4.0f, 6.0f, 1.0f);
            p.addRoundedRectangle(10.0f, 9.5f, 4.0f, 6.0f, 1.0f);
            p.addRoundedRectangle(15.5f, 9.5f, 4.0f, 6.0f, 1.0f);
            break;
        case 1:  // stacked preset cards
            p.addRoundedRectangle(4.0f, 3.0f, 16.0f, 4.0f, 1.5f);
            p.addRoundedRectangle(4.0f, 10.0f, 16.0f, 4.0f, 1.5f);
            p.addRoundedRectangle(4.0f, 17.0f, 16.0f, 4.0f, 1.5f);
            break;
        default: {  // three sliders
            for (int i = 0; i < 3; ++i) {
                float const y = 5.0f + 7.0f * static_cast<float>(i);
                p.addRoundedRectangle(3.0f, y - 1.0f, 18.0f, 2.0f, 1.0f);
                p.addEllipse(6.0f + 5.0f * static_cast<float>(i), y - 3.0f, 6.0f, 6.0f);
            }
        }
    }
    return p;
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
    auto const row = getProperties()["orvex-row"].toString();
    auto area = getLocalBounds().toFloat();
    float const r = 14.0f;
    juce::Path shape;
    bool const top = row == "only" || row == "first";
    bool const bottom = row == "only" || row == "last";
    shape.addRoundedRectangle(area.getX(), area.getY(), area.getWidth(), area.getHeight(), r, r, top, top, bottom,
                              bottom);
    g.setColour(juce::Colour(DesktopTheme::surface_argb).brighter(down ? 0.18f : highlighted ? 0.1f : 0.0f));
    g.fillPath(shape);
    if (!bottom) {
        g.setColour(juce::Colour(DesktopTheme::hairline_argb));
        g.fillRect(area.getX() + 58.0f, area.getBottom() - 1.0f, area.getWidth() - 58.0f, 1.0f);
    }
    auto const glyph = getProperties()["orvex-glyph"].toString();
    auto const tint = juce::Colour(static_cast<juce::uint32>(
        static_cast<juce::int64>(getProperties().getWithDefault("orvex-tint", (juce::int64)DesktopTheme::accent_argb))));
    auto inner = getLocalBounds().reduced(14, 0);
    float const tile = std::min(30.0f, static_cast<float>(getHeight()) - 10.0f);
    if (glyph.isNotEmpty() && tile > 8.0f) {
        DesktopTheme::draw_icon_tile(
            g, juce::Rectangle<float>(static_cast<float>(inner.getX()), (getHeight() - tile) / 2.0f, tile, tile), glyph,
            tint, false);
    }
    inner.removeFromLeft(static_cast<int>(tile) + 14);
    g.setColour(muted_colour());
    DesktopTheme::draw_glyph(g, "right", inner.removeFromRight(18).toFloat().withSizeKeepingCentre(16, 16), 1.6f);
    bool const two_lines = description.isNotEmpty() && getHeight() >= 40;
    g.setColour(text_colour().withAlpha(isEnabled() ? 1.0f : 0.5f));
    g.setFont(DesktopTheme::font(15.0f, true));
    if (two_lines) {
        auto title_area = inner.removeFromTop(inner.getHeight() / 2 + 1);
        g.drawFittedText(getButtonText(), title_area.withTrimmedBottom(1), juce::Justification::bottomLeft, 1);
        g.setColour(muted_colour());
        g.setFont(DesktopTheme::font(12.5f, false));
        g.drawFittedText(description, inner.withTrimmedTop(2), juce::Justification::topLeft, 1);
    } else {
        g.drawFittedText(getButtonText(), inner, juce::Justification::centredLeft, 1);
    }
}

MobileTab::MobileTab(juce::String const& text, juce::Path p) : juce::TextButton(text), icon(std::move(p)) {
    setClickingTogglesState(false);
}

void MobileTab::paintButton(juce::Graphics& g, bool highlighted, bool) {
    auto area = getLocalBounds().toFloat();
    bool const on = getToggleState();
    if (on) {
        g.setColour(juce::Colour(DesktopTheme::raised_segment_argb));
        g.fillRoundedRectangle(area, area.getHeight() / 2.0f);
    }
    auto const colour = on ? text_colour() : muted_colour().withAlpha(highlighted ? 1.0f : 0.85f);
    juce::Font const f = DesktopTheme::font(std::min(15.0f, area.getHeight() * 0.45f), true);
    float const tw = static_cast<float>(f.getStringWidth(getButtonText()));
    float const is = std::min(18.0f, area.getHeight() * 0.55f);
    bool const with_icon = area.getWidth() >= tw + is + 24.0f;
    float const total = with_icon ? tw + is + 8.0f : tw;
    float x = area.getCentreX() - total / 2.0f;
    g.setColour(colour);
    if (with_icon) {
        auto p = icon;
        p.applyTransform(p.getTransformToScaleToFit(x, area.getCentreY() - is / 2.0f, is, is, true));
        g.fillPath(p);
        x += is + 8.0f;
    }
    g.setFont(f);
    g.drawText(getButtonText(), juce::Rectangle<float>(x, area.getY(), tw + 2.0f, area.getHeight()),
               juce::Justification::centredLeft, false);
}

BuilderShortcut::BuilderShortcut(juce::String const& text) : juce::TextButton(text) {}

void BuilderShortcut::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto area = getLocalBounds().toFloat().reduced(1.0f);
    g.setColour(juce::Colour(DesktopTheme::surface_argb).brighter(down ? 0.2f : highlighted ? 0.1f : 0.0f));
    g.fillRoundedRectangle(area, area.getHeight() * 0.3f);
    g.setColour(juce::Colour(DesktopTheme::hairline_argb));
    g.drawRoundedRectangle(area.reduced(0.5f), area.getHeight() * 0.3f, 1.0f);
    auto inner = area.reduced(area.getHeight() * 0.22f);
    if (icon) {
        icon->drawWithin(g, inner, juce::RectanglePlacement::centred, 1.0f);
    } else {
        g.setColour(juce::Colour(DesktopTheme::violet_argb));
        DesktopTheme::draw_glyph(g, "sparkles", inner, 1.8f);
    }
}

// ---- stage notice ----------------------------------------------------------------------------

StageNotice::StageNotice() : juce::Button("Signal") { setComponentID("board-signal-notice"); }

bool StageNotice::say(juce::String m, juce::String a, bool w, std::function<void()> r) {
    bool const changed = m != message || a != action || w != warning;
    message = std::move(m);
    action = std::move(a);
    warning = w;
    run = std::move(r);
    setTitle(message);
    setDescription(action.isNotEmpty() ? "Click to: " + action : juce::String());
    setMouseCursor(action.isNotEmpty() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
    return changed;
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

void StageNotice::paintButton(juce::Graphics& g, bool highlighted, bool) {
    auto area = getLocalBounds().toFloat().reduced(1.0f);
    auto const tint = warning ? juce::Colour(DesktopTheme::badge_argb) : juce::Colour(DesktopTheme::accent_argb);
    g.setColour(juce::Colour(DesktopTheme::surface_argb).withAlpha(0.94f));
    g.fillRoundedRectangle(area, area.getHeight() / 2.0f);
    g.setColour(tint.withAlpha(highlighted && run ? 0.9f : 0.6f));
    g.drawRoundedRectangle(area, area.getHeight() / 2.0f, 1.0f);
    auto inner = area.reduced(18.0f, 0.0f);
    g.setColour(tint);
    DesktopTheme::draw_glyph(g, warning ? "alert" : "info", inner.removeFromLeft(18.0f).withSizeKeepingCentre(16, 16), 1.6f);
    inner.removeFromLeft(8.0f);
    g.setFont(DesktopTheme::font(13.5f, true));
    if (action.isNotEmpty()) {
        float const aw = static_cast<float>(DesktopTheme::font(13.5f, true).getStringWidth(action)) + 8.0f;
        g.setColour(tint);
        g.drawText(action, inner.removeFromRight(aw), juce::Justification::centredRight, true);
    }
    g.setColour(text_colour());
    g.drawText(message, inner, juce::Justification::centredLeft, true);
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
    juce::Rectangle<int> area(ix, bottom + 21 + rh + g8, r, rest - g8);
    auto row = area.removeFromBottom(std::min(area.getHeight(), 30));
    strip.setBounds(area);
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
    DesktopTheme::draw_soft_shadow(g, p, 18.0f, 20.0f, 0.45f, juce::Colours::black);
    g.setColour(juce::Colour(0xff232021));
    g.fillRoundedRectangle(p, 18.0f);
    g.setColour(juce::Colour(DesktopTheme::hairline_argb));
    g.drawRoundedRectangle(p.reduced(0.5f), 18.0f, 1.0f);
}

void EditorAudioDrawer::mouseDown(juce::MouseEvent const& e) {
    if (!panel_.contains(e.getPosition()) && close) close();
}

bool EditorAudioDrawer::keyPressed(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::escapeKey && key.getModifiers().withoutMouseButtons() == juce::ModifierKeys()) {
        if (close) close();
        return true;
    }
    return false;
}

// ---- board stage pieces ------------------------------------------------------------------------


}  // namespace orvex::plugin
