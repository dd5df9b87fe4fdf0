// Miniature boards: a small dark board with a cable line and a row of pedals standing on
// it (artwork images or drawn pedals), with a count of the pedals that did not fit.

#include "app/shell/desktop_theme.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/theme_detail.hpp"

namespace orvex::plugin {
namespace {

using namespace theme_detail;

void draw_knob(juce::Graphics& g, float kx, float ky, float k, float angle) {
    g.setColour(black.withAlpha(0.35f));
    g.fillEllipse(kx - 1.1f * k, ky + 0.18f * k - 1.1f * k, 2.2f * k, 2.2f * k);
    g.setGradientFill(
        juce::ColourGradient::vertical(juce::Colour(0xff3a383bu), ky - k, juce::Colour(0xff101011u), ky + k));
    g.fillEllipse(kx - k, ky - k, 2 * k, 2 * k);
    g.setColour(white.withAlpha(0.85f));
    g.drawLine(kx, ky, kx + 0.82f * k * std::sin(angle), ky - 0.82f * k * std::cos(angle), std::max(0.16f * k, 1.0f));
}

}  // namespace

void DesktopTheme::draw_mini_board(juce::Graphics& g, juce::Rectangle<float> area,
                                   std::vector<MiniPedal> const& pedals, bool centred) {
    auto const x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    if (w < 30 || h < 24) return;

    auto const R = std::min(0.16f * h, 14.0f);
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colour(0xff1b171du), y, juce::Colour(0xff0d0b0eu), y + h));
    g.fillRoundedRectangle(area, R);

    {
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path board;
        board.addRoundedRectangle(area, R);
        g.reduceClipRegion(board);
        g.setGradientFill(juce::ColourGradient(white.withAlpha(0.1f), x + w / 2, y - 0.3f * h, white.withAlpha(0.0f),
                                               x + w / 2, y + h, true));
        g.fillRect(area);
    }

    g.setColour(white.withAlpha(0.08f));
    g.drawRoundedRectangle(x + 0.5f, y + 0.5f, std::max(w - 1, 0.0f), std::max(h - 1, 0.0f), R, 1.0f);

    auto const v = std::max(0.07f * h, 4.0f);
    auto const m = std::max(h - 2 * v, 0.0f);
    auto const c = y + v + 0.56f * m;
    g.setColour(juce::Colour(0xff4b474fu));
    g.fillRoundedRectangle(x + 5, c - 1, w - 10, 2, 1);

    if (pedals.empty()) {
        g.setColour(juce::Colour(muted_argb));
        g.setFont(font(juce::jlimit(11.0f, 14.0f, 0.16f * h), false));
        g.drawText("Empty board", juce::Rectangle<float>(x, y - 0.16f * h, w, h), juce::Justification::centred, false);
        return;
    }

    auto const p = std::max(0.13f * h, 8.0f);
    auto const A = std::max(w - 2 * p, 0.0f);
    auto const N = (int) pedals.size();
    auto const candidate = A / (0.84f * (float) N);
    auto const lower = (centred ? 0.52f : 0.7f) * m;
    auto const ph = candidate < lower ? lower : std::min(candidate, m);
    auto const pw = 0.8f * ph;
    auto const gp = std::max(0.04f * ph, 2.0f);
    auto const st = pw + gp;

    auto const fit = (int) std::max((A + gp) / st, 1.0f);
    auto n = std::min(N, fit);
    if (N > fit && n >= 2 && (float) n * st + 22 > A) --n;  // room for the overflow count

    auto x0 = x + p;
    if (centred) x0 += A / 2 - ((float) n * st - gp) / 2;
    auto const pt = c - 0.56f * ph;

    for (int i = 0; i < n; ++i) {
        auto const& pedal = pedals[(size_t) i];
        if (pedal.bypassed) g.beginTransparencyLayer(0.38f);
        if (pedal.image.isValid()) {
            draw_soft_shadow(g, {x0 + 0.16f * pw, pt + 0.14f * ph, std::max(0.68f * pw, 0.0f), std::max(0.84f * ph, 0.0f)},
                             0.1f * pw, 0.14f * pw, 0.45f, black);
            g.setOpacity(1.0f);
            g.drawImage(pedal.image, {x0, pt, pw, ph}, juce::RectanglePlacement::centred);
        } else {
            draw_pedal(g, {x0, pt, pw, ph}, pedal.colour, ph >= 92 ? pedal.name : juce::String());
        }
        if (pedal.bypassed) g.endTransparencyLayer();
        x0 += st;
    }

    if (N > n) {
        g.setColour(juce::Colour(lavender_argb));
        g.setFont(font(juce::jlimit(10.0f, 13.0f, 0.2f * ph), true));
        g.drawText("+" + juce::String(N - n), juce::Rectangle<float>(x0 - 0.4f * gp, pt, 30, ph),
                   juce::Justification::centredLeft, false);
    }
}

void DesktopTheme::draw_pedal(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour,
                              juce::String const& label) {
    auto const bh = std::min(area.getWidth() / 0.58f, area.getHeight());
    auto const bw = 0.58f * bh;
    auto const bx = area.getCentreX() - bw / 2, by = area.getCentreY() - bh / 2;
    auto const r = 0.11f * bw;

    draw_soft_shadow(g, {bx + 0.05f * bw, by + 0.08f * bh, std::max(0.9f * bw, 0.0f), std::max(0.94f * bh, 0.0f)}, r,
                     0.16f * bw, 0.5f, black);

    // Jacks first, so that the body covers their inner ends.
    g.setColour(juce::Colour(0xff8a8a90u));
    g.fillRoundedRectangle(bx - 0.07f * bw, by + 0.44f * bh, 0.09f * bw, 0.08f * bh, 2);
    g.fillRoundedRectangle(bx + 0.98f * bw, by + 0.44f * bh, 0.09f * bw, 0.08f * bh, 2);

    g.setGradientFill(juce::ColourGradient(colour.interpolatedWith(juce::Colour(0xff1c191au), 0.42f), bx, by,
                                           colour.interpolatedWith(juce::Colour(0xff0f0d0eu), 0.8f), bx + bw, by + bh,
                                           false));
    g.fillRoundedRectangle(bx, by, bw, bh, r);
    g.setGradientFill(
        juce::ColourGradient::vertical(white.withAlpha(0.16f), by, white.withAlpha(0.0f), by + 0.42f * bh));
    g.fillRoundedRectangle(bx, by, bw, bh, r);
    g.setColour(white.withAlpha(0.14f));
    g.drawRoundedRectangle(bx + 0.5f, by + 0.5f, std::max(bw - 1, 0.0f), std::max(bh - 1, 0.0f), r, 1.0f);

    draw_knob(g, bx + 0.3f * bw, by + 0.19f * bh, 0.14f * bw, -0.7f);
    draw_knob(g, bx + 0.7f * bw, by + 0.19f * bh, 0.14f * bw, 0.5f);
    draw_knob(g, bx + 0.5f * bw, by + 0.37f * bh, 0.12f * bw, 0.1f);

    auto const lx = bx + 0.76f * bw, ly = by + 0.7f * bh;
    auto const glow = 0.06f * bw;
    draw_soft_shadow(g, {lx - glow / 2, ly - glow / 2, glow, glow}, 0.03f * bw, 0.1f * bw, 0.55f, colour.brighter(0.6f));
    auto const led = 0.08f * bw;
    g.setColour(colour.interpolatedWith(white, 0.55f));
    g.fillEllipse(lx - led / 2, ly - led / 2, led, led);

    auto const fx = bx + 0.5f * bw, fy = by + 0.7f * bh;
    auto const sw = 0.26f * bw;
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colour(0xffd6d6dau), fy - 0.13f * bw,
                                                     juce::Colour(0xff6b6b72u), fy + 0.13f * bw));
    g.fillEllipse(fx - sw / 2, fy - sw / 2, sw, sw);
    auto const sc = 0.17f * bw;
    g.setColour(juce::Colour(0xff26262au));
    g.fillEllipse(fx - sc / 2, fy - sc / 2, sc, sc);

    if (label.isEmpty()) return;
    g.setColour(white.withAlpha(0.92f));
    g.setFont(font(juce::jlimit(7.0f, 22.0f, 0.13f * bw), true));
    g.drawFittedText(label.toUpperCase(), (int) std::lround(bx + 0.08f * bw), (int) std::lround(by + 0.81f * bh),
                     (int) std::lround(std::max(0.84f * bw, 0.0f)), (int) std::lround(0.19f * bh),
                     juce::Justification::centred, 1, 0.6f);
}

}  // namespace orvex::plugin
