// The FX Builder page's layout and drawing: header, optional progress strip, bottom bar,
// the composer column and, once there is something to show, the details column.

#include "app/fx_builder/fx_builder_panel.hpp"

#include <algorithm>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

using Box = juce::Rectangle<int>;

Box inset(Box r, int a, int b) {
    int const w = std::max(0, r.getWidth() - 2 * a);
    int const h = std::max(0, r.getHeight() - 2 * b);
    return {r.getX() + std::min(a, r.getWidth() / 2), r.getY() + std::min(b, r.getHeight() / 2), w, h};
}
Box top(Box& r, int n) { return r.removeFromTop(std::min(n, r.getHeight())); }
Box bottom(Box& r, int n) { return r.removeFromBottom(std::min(n, r.getHeight())); }
Box left(Box& r, int n) { return r.removeFromLeft(std::min(n, r.getWidth())); }
Box right(Box& r, int n) { return r.removeFromRight(std::min(n, r.getWidth())); }

void card(juce::Graphics& g, Box area) {
    if (area.getWidth() <= 0 || area.getHeight() <= 0) return;
    auto const f = area.toFloat();
    g.setColour(juce::Colours::black.withAlpha(0.2f));
    g.fillRoundedRectangle(f, 18.0f);
    g.setColour(juce::Colour(0x14ffffff));
    g.drawRoundedRectangle(f.getX() + 0.5f, f.getY() + 0.5f, std::max(0.0f, f.getWidth() - 1.0f),
                           std::max(0.0f, f.getHeight() - 1.0f), 18.0f, 1.0f);
}

}  // namespace

void FxBuilderPanel::resized() {
    bool const compact = getHeight() < 545;
    Box area = inset(getLocalBounds(), 16, compact ? 8 : 12);

    Box header = top(area, compact ? 36 : 42);
    back.setBounds(inset(right(header, 100), 3, 3));
    account_button.setBounds(inset(right(header, 130), 3, 3));
    if (!show_details) review_button.setBounds(inset(right(header, 135), 3, 3));
    title.setBounds(header);
    phase_line.setVisible(false);

    progress_strip = show_details && !compact ? top(area, 44) : Box();

    Box bar = bottom(area, compact ? 30 : 36);
    resume_draft.setBounds(inset(left(bar, 118), 2, 3));
    my_builds.setVisible(standalone);
    if (standalone) my_builds.setBounds(inset(left(bar, 104), 2, 3));
    new_effect_button.setVisible(new_effect_button.isEnabled());
    if (new_effect_button.isVisible()) new_effect_button.setBounds(inset(left(bar, 112), 2, 3));
    left(bar, 8);
    status.setBounds(bar);

    review_heading.setVisible(show_details);
    review_text.setVisible(show_details);

    top(area, 4);
    bottom(area, 4);

    Box column;
    if (show_details) {
        details_card = inset(right(area, area.getWidth() * 40 / 100), 0, 2);
        right(area, 12);
        column = area;
    } else {
        details_card = {};
        int const width = std::min(area.getWidth(), 880);
        column = area.withSizeKeepingCentre(width, area.getHeight());
    }

    if (!show_details) {
        finish_card = inset(top(column, compact ? 40 : 48), 0, 1);
        Box row = inset(finish_card, 18, compact ? 0 : 3);
        finish_label.setBounds(left(row, 104));
        finish.setBounds(inset(row, 0, 4));
        top(column, 5);
    } else {
        finish_card = {};
    }

    composer_card = inset(column, 0, 2);
    Box inner = inset(composer_card, 18, compact ? 10 : 16);
    composer_heading.setBounds(top(inner, compact ? 22 : 28));

    Box row = bottom(inner, compact ? 36 : 42);
    Box primary;
    if (!show_details) {
        if (stop_waiting.isVisible()) stop_waiting.setBounds(inset(right(row, 120), 3, 3));
        primary = row;
    } else {
        primary = right(row, std::min(row.getWidth() * 42 / 100, 210));
    }
    for (juce::Button* b : {&generate_button, &publish_button, &install_button, &add_to_board})
        b->setBounds(inset(primary, 3, 3));
    if (show_details) {
        review_button.setBounds(inset(right(row, std::min(row.getWidth() * 40 / 100, 150)), 3, 3));
        Box finish_row;
        if (column.getWidth() > 745) {
            if (stop_waiting.isVisible()) stop_waiting.setBounds(inset(right(row, std::min(row.getWidth() / 3, 118)), 3, 3));
            finish_row = row;
        } else {
            if (stop_waiting.isVisible()) stop_waiting.setBounds(inset(row, 3, 3));
            finish_row = bottom(inner, 34);
        }
        if (finish.isVisible()) {
            finish_label.setBounds(left(finish_row, 84));
            finish.setBounds(inset(left(finish_row, 250), 0, 4));
        } else {
            finish_label.setBounds(finish_row);
        }
    }

    bool const note = generate_button.isVisible() || !standalone;
    privacy_note.setVisible(note);
    if (note) privacy_note.setBounds(inset(bottom(inner, standalone ? 22 : 34), 0, 1));

    int const row_height = compact ? 26 : 30;
    bool const two_rows = column.getWidth() < 676;
    auto place = [&](Box strip, std::size_t first, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            int const share = strip.getWidth() / static_cast<int>(count - i);
            starters[first + i].setBounds(inset(left(strip, share), 3, 2));
        }
    };
    if (two_rows) {
        Box const lower = bottom(inner, row_height);
        Box const upper = bottom(inner, row_height);
        place(upper, 0, 2);
        place(lower, 2, 2);
    } else {
        place(bottom(inner, row_height), 0, 4);
    }
    prompt.setBounds(inset(inner, 0, compact ? 4 : 8));

    if (show_details) {
        Box dinner = inset(details_card, 16, compact ? 11 : 16);
        review_heading.setBounds(top(dinner, compact ? 26 : 32));
        if (skip_tone3000.isVisible()) skip_tone3000.setBounds(inset(bottom(dinner, compact ? 32 : 38), 2, 2));
        if (connect_tone3000.isVisible()) connect_tone3000.setBounds(inset(bottom(dinner, compact ? 32 : 38), 2, 2));
        if (keep_editing.isVisible()) keep_editing.setBounds(inset(bottom(dinner, compact ? 30 : 34), 2, 2));
        if (use_simplified.isVisible()) use_simplified.setBounds(inset(bottom(dinner, compact ? 32 : 38), 2, 2));
        review_text.setBounds(inset(dinner, 0, 6));
    }
}

void FxBuilderPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    for (Box const& area : {finish_card, composer_card, details_card}) card(g, area);
    if (composer_card.getWidth() > 0 && composer_card.getHeight() > 0) {
        auto const f = composer_card.toFloat();
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2).withAlpha(0.55f), f.getTopLeft(),
                                               juce::Colour(0xffcc4bfa).withAlpha(0.55f), f.getBottomRight(), false));
        g.drawRoundedRectangle(f.getX() + 0.5f, f.getY() + 0.5f, std::max(0.0f, f.getWidth() - 1.0f),
                               std::max(0.0f, f.getHeight() - 1.0f), 18.0f, 1.0f);
    }
    if (progress_strip.getWidth() >= 1 && progress_strip.getHeight() >= 1) paint_progress(g);
}

void FxBuilderPanel::paint_progress(juce::Graphics& g) const {
    using P = backend::BuildPhase;
    int completed = 0;
    std::optional<P> phase;
    if (view && view->record) phase = view->record->phase;
    if (phase) {
        switch (*phase) {
            case P::generation_sent:
            case P::generating: completed = 1; break;
            case P::generated:
            case P::publish_sent: completed = 2; break;
            case P::published: completed = 3; break;
            case P::installed: completed = view->effect ? 4 : 3; break;
            default: completed = 0; break;
        }
    }
    bool const active =
        busy || (phase && (*phase == P::generation_sent || *phase == P::generating || *phase == P::publish_sent));
    float const y0 = static_cast<float>(progress_strip.getCentreY() - 15);
    int const width = std::min(progress_strip.getWidth(), 760);
    float const x0 = static_cast<float>(progress_strip.getCentreX() - width / 2);
    float const step = static_cast<float>(width) / 4.0f;
    char const* const labels[] = {"Describe", "Generate", "Save effect", "Ready to add"};
    juce::Colour const accent(0xff6976f5);
    for (int i = 0; i < 4; ++i) {
        float const l = x0 + step * static_cast<float>(i);
        float const m = l + step;
        bool const done = i < completed;
        bool const current = i == completed;
        if (i < 3) {
            g.setColour(done ? accent.withAlpha(0.7f) : juce::Colours::white.withAlpha(0.1f));
            g.fillRoundedRectangle(m - 34.0f, y0 + 14.0f, 30.0f, 2.0f, 1.0f);
        }
        juce::Rectangle<float> const circle(l + 2.0f, y0 + 3.0f, 24.0f, 24.0f);
        juce::Rectangle<float> const outline(l + 2.75f, y0 + 3.75f, 22.5f, 22.5f);
        if (done) {
            g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2), circle.getTopLeft(), juce::Colour(0xffcc4bfa),
                                                   circle.getBottomRight(), false));
            g.fillEllipse(circle);
            g.setColour(juce::Colours::white);
            DesktopTheme::draw_glyph(g, "check", {l + 7.0f, y0 + 8.0f, 14.0f, 14.0f}, 2.4f);
        } else {
            if (current) {
                DesktopTheme::draw_soft_shadow(g, {l + 5.0f, y0 + 6.0f, 18.0f, 18.0f}, 9.0f, 7.0f, active ? 0.4f : 0.22f,
                                               accent);
                g.setColour(accent.withAlpha(0.26f));
                g.fillEllipse(circle);
                g.setColour(accent);
            } else {
                g.setColour(juce::Colours::white.withAlpha(0.05f));
                g.fillEllipse(circle);
                g.setColour(juce::Colours::white.withAlpha(0.14f));
            }
            g.drawEllipse(outline, 1.5f);
            g.setColour(juce::Colour(current ? 0xfff5f5f5 : 0xff7f7c7e));
            g.setFont(DesktopTheme::font(12.0f, true));
            g.drawText(juce::String(i + 1), circle, juce::Justification::centred, false);
        }
        g.setColour(juce::Colour(done || current ? 0xfff5f5f5 : 0xff7f7c7e));
        g.setFont(DesktopTheme::font(13.5f, current));
        float const label_width = std::max(0.0f, std::max(m - l - 34.0f, 0.0f) - 38.0f);
        g.drawFittedText(labels[i], juce::Rectangle<float>(l + 34.0f, y0, label_width, 30.0f).toNearestInt(),
                         juce::Justification::centredLeft, 1, 0.8f);
    }
}

}  // namespace orvex::plugin
