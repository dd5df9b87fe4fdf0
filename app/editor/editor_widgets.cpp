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

StageNotice::StageNotice() : juce::Button("Stage notice") { setComponentID("stage-notice"); }

bool StageNotice::say(juce::String m, juce::String a, bool w, std::function<void()> r) {
    bool const changed = m != message || a != action || w != warning;
    message = std::move(m);
    action = std::move(a);
    warning = w;
    run = std::move(r);
    setTitle(message);
    setDescription(action.isNotEmpty() ? "Click to: " + action : juce::String());
    setMouseCursor(run ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
    return changed;
}

int StageNotice::wanted_width() const {
    int w = DesktopTheme::font(13.5f, true).getStringWidth(message) + 60;
    if (action.isNotEmpty()) w += DesktopTheme::font(13.5f, true).getStringWidth(action) + 34;
    return w;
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

EditorConfirmation::EditorConfirmation(juce::String const& t, juce::String const& m, juce::String const& a,
                                       juce::String const& c, std::function<void(int)> reply)
    : accept(a), cancel(c), answer(std::move(reply)) {
    setComponentID("editor-confirmation");
    setTitle(t);
    title.setText(t, juce::dontSendNotification);
    title.setFont(DesktopTheme::font(20.0f, true));
    title.setColour(juce::Label::textColourId, text_colour());
    message.setMultiLine(true, true);
    message.setReadOnly(true);
    message.setCaretVisible(false);
    message.getProperties().set("orvex-plain", true);
    message.setFont(DesktopTheme::font(14.0f, false));
    message.setText(m, false);
    accept.setComponentID("editor-confirm-accept");
    cancel.setComponentID("editor-confirm-cancel");
    accept.getProperties().set("orvex-style", "primary");
    accept.onClick = [this] { if (answer) answer(1); };
    cancel.onClick = [this] { if (answer) answer(0); };
    addAndMakeVisible(title);
    addAndMakeVisible(message);
    addAndMakeVisible(accept);
    addChildComponent(cancel);
    cancel.setVisible(c.isNotEmpty());
}

void EditorConfirmation::resized() {
    auto area = getLocalBounds().reduced(24);
    title.setBounds(area.removeFromTop(34));
    auto buttons = area.removeFromBottom(40);
    area.removeFromBottom(12);
    message.setBounds(area);
    accept.setBounds(buttons.removeFromRight(std::min(buttons.getWidth(), 200)));
    buttons.removeFromRight(10);
    cancel.setBounds(buttons.removeFromRight(std::min(buttons.getWidth(), 120)));
}

void EditorConfirmation::paint(juce::Graphics&) {}

EditorOverlay::EditorOverlay(std::unique_ptr<juce::Component> c, std::function<void()> dismiss,
                             juce::Component* focus)
    : content_(std::move(c)), on_dismiss(std::move(dismiss)), focus_return_(focus) {
    setComponentID("editor-overlay");
    setWantsKeyboardFocus(false);
    setInterceptsMouseClicks(true, true);
    if (content_) {
        addAndMakeVisible(*content_);
        content_->addComponentListener(this);
    }
}

EditorOverlay::~EditorOverlay() {
    if (content_) content_->removeComponentListener(this);
}

void EditorOverlay::componentMovedOrResized(juce::Component&, bool, bool was_resized) {
    if (was_resized) resized();
}

void EditorOverlay::resized() {
    if (!content_) return;
    auto const room = getLocalBounds().reduced(20);
    auto const w = std::min(content_->getWidth(), room.getWidth());
    auto const h = std::min(content_->getHeight(), room.getHeight());
    auto const target = room.withSizeKeepingCentre(w, h);
    if (content_->getBounds() != target) {
        // Keep the content's own size as the wish; the room only clips it.
        content_->removeComponentListener(this);
        content_->setBounds(target);
        content_->addComponentListener(this);
    }
}

void EditorOverlay::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::black.withAlpha(0.52f));
    if (!content_) return;
    auto const card = content_->getBounds().toFloat();
    DesktopTheme::draw_soft_shadow(g, card, 20.0f, 24.0f, 0.5f, juce::Colours::black);
    g.setColour(juce::Colour(0xff232021));
    g.fillRoundedRectangle(card, 20.0f);
    g.setColour(juce::Colour(DesktopTheme::hairline_argb));
    g.drawRoundedRectangle(card.reduced(0.5f), 20.0f, 1.0f);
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
    setComponentID("audio-drawer");
    setTitle("Audio");
    title_.setText("Audio", juce::dontSendNotification);
    title_.setFont(DesktopTheme::font(18.0f, true));
    title_.setColour(juce::Label::textColourId, text_colour());
    addAndMakeVisible(title_);
    addChildComponent(strip);
    addAndMakeVisible(bypass);
    addAndMakeVisible(details);
    addAndMakeVisible(done);
    addChildComponent(device_toggle);
    addChildComponent(device_settings);
    setWantsKeyboardFocus(true);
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

LevelGlance::LevelGlance(juce::String caption, bool in) : juce::Button(caption), input(in) {
    setTitle(caption + " level");
}

void LevelGlance::update(std::array<float, 2> peak, double elapsed, bool paused) {
    float const x = paused ? 0.0f : std::max(peak[0], peak[1]);
    float const target = x > 0.002f && std::isfinite(x) ? std::clamp((20.0f * std::log10(x) + 54.0f) / 54.0f, 0.0f, 1.0f) : 0.0f;
    float const next = std::max(target, level - static_cast<float>(std::clamp(elapsed, 0.0, 1.0)) * 1.8f);
    if (std::abs(next - level) > 0.01f) {
        level = next;
        repaint();
    }
}

void LevelGlance::paintButton(juce::Graphics& g, bool highlighted, bool) {
    auto area = getLocalBounds().toFloat().reduced(1.0f);
    g.setColour(juce::Colour(DesktopTheme::surface_argb).brighter(highlighted ? 0.1f : 0.0f));
    g.fillRoundedRectangle(area, area.getHeight() / 2.0f);
    auto inner = area.reduced(10.0f, 0.0f);
    g.setColour(juce::Colour(DesktopTheme::lavender_argb));
    g.setFont(DesktopTheme::font(11.5f, true));
    g.drawText(getButtonText(), inner.removeFromLeft(28.0f), juce::Justification::centredLeft, false);
    auto bar = inner.withSizeKeepingCentre(inner.getWidth(), 4.0f);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.fillRoundedRectangle(bar, 2.0f);
    g.setColour(input ? juce::Colour(0xff3bbf99) : juce::Colour(DesktopTheme::accent_argb));
    g.fillRoundedRectangle(bar.withWidth(bar.getWidth() * level), 2.0f);
}

MasterIOStrip::MasterIOStrip(Processor& p) : processor(p) { setComponentID("master-io"); }

MasterIOStrip::~MasterIOStrip() { stopTimer(); }

void MasterIOStrip::visibilityChanged() {
    if (isVisible() || (should_meter && should_meter()))
        startTimerHz(30);
    else
        stopTimer();
}

void MasterIOStrip::refresh_levels() {
    last = processor.level_meters();
    repaint();
}

void MasterIOStrip::timerCallback() {
    bool const metering = isVisible() || (should_meter && should_meter());
    if (!metering) {
        stopTimer();
        return;
    }
    double const now = juce::Time::getMillisecondCounterHiRes();
    double const elapsed = last_tick > 0.0 ? (now - last_tick) / 1000.0 : 0.0;
    last_tick = now;
    refresh_levels();
    if (on_levels) on_levels(last, audio_off, elapsed);
}

void MasterIOStrip::paint(juce::Graphics& g) {
    auto area = getLocalBounds().toFloat();
    if (area.isEmpty()) return;
    DesktopTheme::draw_card(g, area, false, 12.0f);
    auto inner = area.reduced(14.0f, 10.0f);
    float const rowh = std::min(22.0f, inner.getHeight() / 2.0f);
    auto draw_row = [&](juce::String const& caption, std::array<float, 2> const& peak, juce::Colour colour) {
        auto row = inner.removeFromTop(rowh);
        g.setColour(juce::Colour(DesktopTheme::lavender_argb));
        g.setFont(DesktopTheme::font(12.0f, true));
        g.drawText(caption, row.removeFromLeft(40.0f), juce::Justification::centredLeft, false);
        for (int c = 0; c < 2; ++c) {
            auto bar = row.removeFromTop(row.getHeight() / (2 - c)).reduced(0.0f, 3.0f);
            g.setColour(juce::Colours::black.withAlpha(0.35f));
            g.fillRoundedRectangle(bar, 2.0f);
            float const x = audio_off ? 0.0f : peak[static_cast<std::size_t>(c)];
            float const v = x > 0.001f ? std::clamp((20.0f * std::log10(x) + 60.0f) / 60.0f, 0.0f, 1.0f) : 0.0f;
            g.setColour(colour);
            g.fillRoundedRectangle(bar.withWidth(bar.getWidth() * v), 2.0f);
        }
    };
    draw_row("IN", last.input_peak, juce::Colour(0xff3bbf99));
    inner.removeFromTop(4.0f);
    draw_row("OUT", last.output_peak, juce::Colour(DesktopTheme::accent_argb));
}

}  // namespace orvex::plugin
