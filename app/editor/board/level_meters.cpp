// Meter ballistics: instant peak rise with a 24 dB/s fall, a one-second peak hold that then
// falls at 12 dB/s, and an RMS readout smoothed with 0.15 s rising and 0.4 s falling time
// constants; the footer glances fall at 36 dB/s from a -54 dBFS floor.

#include "app/editor/board/level_meters.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

bool shown_in_window(juce::Component const& component) noexcept {
    juce::Component const* c = &component;
    for (; c->getParentComponent() != nullptr; c = c->getParentComponent())
        if (!c->isVisible()) return false;
    return c->isVisible() && c->isOnDesktop();
}
namespace {

constexpr float kFloor = -60.0f;
constexpr float kGlanceFloor = -54.0f;

float elapsed_seconds(double t) { return std::isfinite(t) ? static_cast<float>(std::clamp(t, 0.0, 1.0)) : 0.0f; }

float track_fraction(float db) { return std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f); }

}  // namespace

float LevelMeter::to_db(float v) { return std::isfinite(v) && v > 0.001f ? 20.0f * std::log10(v) : kFloor; }

juce::String LevelMeter::readout(float db) {
    if (!(db > -59.95f)) return "<-60";
    if (std::abs(db) < 0.05f) return "0.0";
    return juce::String(db, 1);
}

LevelMeter::LevelMeter(juce::String const& name, juce::String const& id) {
    setComponentID(id);
    setTitle(name + " peak and RMS meter (dBFS)");
    setDescription("Digital full-scale meter after gain trim. Peak hold is one second. Display floor is -60 dBFS; "
                   "this is not a calibrated hardware VU meter.");
    units_label.setComponentID(id + "-units");
    units_label.setText("Peak / RMS dBFS", juce::dontSendNotification);
    units_label.setFont(DesktopTheme::font(10.0f, false));
    units_label.setJustificationType(juce::Justification::centredRight);
    units_label.setColour(juce::Label::textColourId, juce::Colour(0xffa9a3cc));
    addAndMakeVisible(units_label);
    char const* sides[] = {"left", "right"};
    for (std::size_t c = 0; c < 2; ++c) {
        auto& l = channel_labels[c];
        l.setComponentID(id + "-" + sides[c]);
        l.setTitle(name + " " + sides[c] + " peak / RMS (dBFS)");
        l.setDescription("Peak level, then average RMS level, in dBFS. CLIP means the digital signal reached full "
                         "scale; reduce gain and reset the indicator.");
        l.setFont(DesktopTheme::font(11.0f, false));
        l.setJustificationType(juce::Justification::centredRight);
        addAndMakeVisible(l);
    }
    update({0.0f, 0.0f}, {0.0f, 0.0f}, {false, false}, 0.0, false);
}

LevelMeter::~LevelMeter() = default;

void LevelMeter::update(std::array<float, 2> peak, std::array<float, 2> rms, std::array<bool, 2> clipped,
                        double elapsed, bool inactive) {
    float const t = elapsed_seconds(elapsed);
    bool changed = false;
    for (std::size_t c = 0; c < 2; ++c) {
        float const before_peak = peak_db[c], before_rms = rms_db[c], before_hold = hold_db[c];
        bool const before_clip = clip[c];
        juce::String text;
        if (inactive) {
            peak_db[c] = rms_db[c] = hold_db[c] = kFloor;
            hold_time[c] = 0.0f;
            clip[c] = clipped[c];
            text = "<-60 / <-60";
        } else {
            float const p = to_db(peak[c]);
            float const q = to_db(rms[c]);
            peak_db[c] = std::max(p, peak_db[c] - 24.0f * t);
            float const tau = q > rms_db[c] ? 0.15f : 0.4f;
            rms_db[c] += (q - rms_db[c]) * (1.0f - std::exp(-t / tau));
            if (p > hold_db[c]) {
                hold_db[c] = p;
                hold_time[c] = 1.0f;
            } else {
                hold_time[c] = std::max(hold_time[c] - t, 0.0f);
                if (hold_time[c] == 0.0f) hold_db[c] = std::max(hold_db[c] - 12.0f * t, peak_db[c]);
            }
            clip[c] = clipped[c];
            text = readout(peak_db[c]) + " / " + readout(rms_db[c]);
        }
        if (clip[c]) text = "CLIP " + text;
        auto& label = channel_labels[c];
        label.setText(text, juce::dontSendNotification);
        label.setColour(juce::Label::textColourId, juce::Colour(clip[c] ? 0xffff6b72 : 0xfff5f5f5));
        changed = changed || before_peak != peak_db[c] || before_rms != rms_db[c] || before_hold != hold_db[c] ||
                  before_clip != clip[c];
    }
    if (changed) {
        ++repaints;
        repaint();
    }
}

void LevelMeter::resized() {
    int const w = getWidth();
    channel_labels[0].setBounds(w - 84, 0, 84, 16);
    channel_labels[1].setBounds(w - 84, 16, 84, 16);
    units_label.setBounds(w - 84, 32, 84, 15);
}

void LevelMeter::paint(juce::Graphics& g) {
    float const c = static_cast<float>(std::max(getWidth() - 106, 1));
    bool const input = getComponentID().contains("input");
    for (std::size_t ch = 0; ch < 2; ++ch) {
        float const y = ch == 0 ? 3.0f : 19.0f;
        g.setFont(DesktopTheme::font(11.0f, true));
        g.setColour(juce::Colour(clip[ch] ? 0xffff6b72 : 0xffa9a3cc));
        g.drawText(ch == 0 ? "L" : "R", juce::Rectangle<float>(0, y - 3, 16, 16), juce::Justification::centredLeft,
                   false);
        juce::Rectangle<float> const track(16, y, c, 10);
        g.setColour(juce::Colours::black.withAlpha(0.35f));
        g.fillRoundedRectangle(track, 5.0f);
        g.setColour(juce::Colours::white.withAlpha(0.07f));
        g.drawRoundedRectangle(16.5f, y + 0.5f, std::max(c - 1, 0.0f), 9.0f, 5.0f, 1.0f);
        if (input) {
            g.setColour(juce::Colours::white.withAlpha(0.1f));
            g.fillRect(juce::Rectangle<float>(16 + 0.7f * c, y, std::max(0.2f * c, 0.0f), 10));
        }
        float const bar = c * track_fraction(peak_db[ch]);
        if (bar >= 1.0f) {
            juce::Graphics::ScopedSaveState save(g);
            juce::Path clip_path;
            clip_path.addRoundedRectangle(track, 5.0f);
            g.reduceClipRegion(clip_path);
            if (clip[ch]) {
                g.setColour(juce::Colour(0xffff6b72));
            } else {
                juce::ColourGradient grad(juce::Colour(0xff3bbf99), 16, y, juce::Colour(0xffff6b72), 16 + c, y, false);
                grad.addColour(0.8, juce::Colour(0xff79ea72));
                grad.addColour(0.9166667, juce::Colour(0xfff1be34));
                g.setGradientFill(grad);
            }
            g.fillRect(juce::Rectangle<float>(16, y, bar, 10));
            g.setColour(juce::Colours::white.withAlpha(0.3f));
            g.fillRect(juce::Rectangle<float>(16, y + 4, c * track_fraction(rms_db[ch]), 2));
        }
        if (hold_db[ch] > -59.5f) {
            g.setColour(juce::Colour(0xfff5f5f5));
            g.fillRoundedRectangle(16 + c * track_fraction(hold_db[ch]) - 1, y - 1, 2, 12, 1.0f);
        }
    }
    for (int db : {-48, -36, -24, -12, -6, 0}) {
        float const x = 16 + c * track_fraction(static_cast<float>(db));
        g.setColour(juce::Colours::white.withAlpha(0.16f));
        g.fillRect(juce::Rectangle<float>(x - 0.5f, 32, 1, 4));
        g.setColour(juce::Colour(0xff7f7c7e));
        g.setFont(DesktopTheme::font(10.0f, false));
        g.drawText(juce::String(db), juce::Rectangle<float>(std::min(x, c + 10) - 14, 37, 28, 12),
                   juce::Justification::centred, false);
    }
}

// ---- footer level buttons ------------------------------------------------------------------

LevelGlance::LevelGlance(juce::String const& label, bool input) : juce::Button(label), is_input(input) {
    setTitle(input ? "Input level" : "Output level");
    setTooltip(input ? "Input level. Play hard and aim for the brighter part of the bar. Click for gain and meters."
                     : "Board output after gain, before Tuner mute and MIDI volume. Click for gain and meters.");
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

LevelGlance::~LevelGlance() = default;

void LevelGlance::update(std::array<float, 2> peak, std::array<bool, 2> clipped, double elapsed, bool inactive) {
    float const t = elapsed_seconds(elapsed);
    bool changed = false;
    for (std::size_t c = 0; c < 2; ++c) {
        if (inactive) {
            level_db[c] = kGlanceFloor;
            if (shown_db[c] > kGlanceFloor) {
                shown_db[c] = kGlanceFloor;
                changed = true;
            }
        } else {
            float const v = peak[c];
            float const d = std::isfinite(v) && v > 0.002f ? std::max(20.0f * std::log10(v), kGlanceFloor) : kGlanceFloor;
            level_db[c] = std::max(d, level_db[c] - 36.0f * t);
            if (std::abs(shown_db[c] - level_db[c]) >= 0.4f || (level_db[c] <= kGlanceFloor && shown_db[c] > kGlanceFloor)) {
                shown_db[c] = level_db[c];
                changed = true;
            }
        }
        if (clip[c] != clipped[c]) {
            clip[c] = clipped[c];
            changed = true;
        }
    }
    if (changed) {
        ++repaints;
        repaint();
    }
}

void LevelGlance::paintButton(juce::Graphics& g, bool highlighted, bool) {
    auto const b = getLocalBounds().toFloat();
    float const x = b.getX(), y = b.getY(), w = b.getWidth(), h = b.getHeight();
    auto const font = DesktopTheme::font(std::clamp(0.42f * h, 10.5f, 13.5f), true);
    float const f = std::max(w - 6, 0.0f);
    float const gx = x + 3;
    float const d = std::min(f, font.getStringWidthFloat(getName()) + 9.0f);
    bool const any_clip = clip[0] || clip[1];
    g.setFont(font);
    g.setColour(any_clip ? juce::Colour(0xffff6b72)
                         : highlighted ? juce::Colour(0xfff5f5f5) : juce::Colour(0xffa9a3cc).withAlpha(0.8f));
    if (is_input)
        g.drawText(getName(), juce::Rectangle<float>(gx, y, d, h), juce::Justification::centredLeft, false);
    else
        g.drawText(getName(), juce::Rectangle<float>(gx + f - d, y, d, h), juce::Justification::centredRight, false);
    float const L = f - d;
    float const start = is_input ? gx + d : gx;
    float const o = std::max(0.12f * h, 3.0f);
    float const first = y + h / 2 - o - 0.4f * o;
    for (std::size_t c = 0; c < 2; ++c) {
        float const top = first + (c == 0 ? 0.0f : 1.8f * o);
        g.setColour(juce::Colours::white.withAlpha(highlighted ? 0.14f : 0.1f));
        g.fillRoundedRectangle(start, top, L, o, o / 2);
        if (is_input) {
            g.setColour(juce::Colours::white.withAlpha(0.14f));
            g.fillRoundedRectangle(start + 2.0f * L / 3.0f, top, 2.0f * L / 9.0f, o, o / 2);
        }
        float const bar = L * std::clamp((shown_db[c] + 54.0f) / 54.0f, 0.0f, 1.0f);
        if (bar >= 1.0f) {
            if (clip[c])
                g.setColour(juce::Colour(0xffff6b72));
            else if (shown_db[c] > -3.0f)
                g.setColour(juce::Colour(0xffffbd79));
            else
                g.setGradientFill(
                    juce::ColourGradient(juce::Colour(0xff308ef2), start, top, juce::Colour(0xffcc4bfa), start + L, top, false));
            g.fillRoundedRectangle(start, top, bar, o, o / 2);
        }
    }
    if (hasKeyboardFocus(false)) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle(x + 2, y + 2, std::max(w - 4, 0.0f), std::max(h - 4, 0.0f), 7.0f, 2.0f);
    }
}

}  // namespace orvex::plugin
