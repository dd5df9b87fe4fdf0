// The page's layout from the visibility `update` decided, its cards of chrome, the
// empty-chat message and the chat rows.
#include <algorithm>

#include "app/preset_builder/preset_builder_panel.hpp"

namespace orvex::plugin {
namespace {

using R = juce::Rectangle<int>;

// These four cut a strip off the rectangle passed in and return it, so the order of calls decides
// the layout. A strip is limited to the space left, so a small window yields empty areas.
R top(R& a, int n) { return a.removeFromTop(std::min(n, a.getHeight())); }
R bottom(R& a, int n) { return a.removeFromBottom(std::min(n, a.getHeight())); }
R left(R& a, int n) { return a.removeFromLeft(std::min(n, a.getWidth())); }
R right(R& a, int n) { return a.removeFromRight(std::min(n, a.getWidth())); }

// Insets each side separately. Size stops at zero and the origin moves at most to the far edge: a
// width of 10 with 8 off both sides gives width 0 at x + 8.
R shrink(R r, int l, int t, int rt, int b) {
    int const w = std::max(0, r.getWidth() - l - rt);
    int const h = std::max(0, r.getHeight() - t - b);
    return {r.getX() + std::min(l, r.getWidth()), r.getY() + std::min(t, r.getHeight()), w, h};
}
R shrink(R r, int k) { return shrink(r, k, k, k, k); }

}  // namespace

// Carves the page from the outside in, so each block gets what earlier ones left and the
// transcript takes the remainder. Button visibility must be settled first, because hidden buttons
// mostly take no space.
void PresetBuilderPanel::resized() {
    R c = shrink(getLocalBounds(), 20, 14, 20, 14);
    // 2: header.
    R header = top(c, 40);
    // Cut from the right edge inwards, so back is rightmost and the title gets the rest.
    back_button.setBounds(shrink(right(header, 90), 3));
    account_button.setBounds(shrink(right(header, 125), 3));
    refresh_button.setBounds(shrink(right(header, 135), 3));
    if (copy_button.isVisible()) copy_button.setBounds(shrink(right(header, 105), 3));
    title.setBounds(header);
    // 3.
    top(c, 2);
    subtitle.setBounds(top(c, 26));
    top(c, 4);
    // 4: the chat column.
    bool const column = (view && !view->page.items.empty()) || !new_chat || kept_plans_button.isVisible();
    // The chat column appears when there are chats to list, an existing chat is open or the kept
    // plans button is visible.
    new_chat_button.setVisible(column);
    older_button.setVisible(column);
    history.setVisible(column);
    R m;
    if (column) {
        // The switch at 773 causes no jump, since 22 percent of 773 is also 170 in whole pixels. A
        // width of 1000 gives 220, and the column stops growing at 230.
        int width = c.getWidth() < 773 ? 170 : std::min(c.getWidth() * 22 / 100, 230);
        width = std::min(width, c.getWidth());
        list_area = left(c, width);
        R inner = shrink(list_area, 8);
        new_chat_button.setBounds(shrink(top(inner, 36), 0, 2, 0, 2));
        // Stacked from the bottom up, with chat actions lowest; the list then fills the gap below
        // the new chat button.
        if (chat_actions_button.isVisible()) chat_actions_button.setBounds(shrink(bottom(inner, 32), 0, 2, 0, 2));
        if (older_button.isVisible() || older_button.isEnabled()) older_button.setBounds(shrink(bottom(inner, 32), 0, 2, 0, 2));
        if (kept_plans_button.isVisible()) kept_plans_button.setBounds(shrink(bottom(inner, 32), 0, 2, 0, 2));
        top(inner, 4);
        history.setBounds(inner);
        left(c, 14);
        m = c;
    } else {
        list_area = {};
        // Without the column the content is centred and at most 820 wide: a width of 1000 leaves
        // 90 on each side.
        int const w = std::min(c.getWidth(), 820);
        m = R(c.getX() + (c.getWidth() - w) / 2, c.getY(), w, c.getHeight());
    }
    // 5-7: status and composer.
    status.setBounds(bottom(m, 26));
    composer_area = bottom(m, 84);
    {
        R inner = shrink(composer_area, 8);
        R buttons = shrink(right(inner, 166), 2, 0, 2, 0);
        R send = shrink(top(buttons, 38), 0, 1, 0, 1);
        // Both buttons get the same rectangle, so they would overlap if shown together.
        create_button.setBounds(send);
        refine_button.setBounds(send);
        stop_waiting_button.setBounds(shrink(top(buttons, 30), 0, 1, 0, 1));
        R text = shrink(inner, 4, 0, 4, 0);
        if (prompt_help.isVisible()) prompt_help.setBounds(bottom(text, 19));
        composer.setBounds(text);
    }
    bottom(m, 10);
    // 8: actions.
    if (check_button.isVisible() || retry_button.isVisible() || stop_button.isVisible() || fx_builder_button.isVisible()) {
        R row = bottom(m, 38);
        // Each visible button takes its strip in turn, so the ones after a hidden button slide
        // left.
        if (check_button.isVisible()) check_button.setBounds(shrink(left(row, 145), 3));
        if (retry_button.isVisible()) retry_button.setBounds(shrink(left(row, 170), 3));
        if (stop_button.isVisible()) stop_button.setBounds(shrink(left(row, 130), 3));
        if (fx_builder_button.isVisible()) fx_builder_button.setBounds(shrink(right(row, 150), 3));
    }
    // 9: TONE3000.
    if (connect_tone3000_button.isVisible()) {
        // The connect button's visibility decides the row for all three; without it they get empty
        // bounds.
        R row = bottom(m, 38);
        connect_tone3000_button.setBounds(shrink(left(row, 170), 3));
        resume_tone3000_button.setBounds(shrink(left(row, 210), 3));
        resume_library_button.setBounds(shrink(left(row, 165), 3));
    } else {
        connect_tone3000_button.setBounds({});
        resume_tone3000_button.setBounds({});
        resume_library_button.setBounds({});
    }
    // 10: proposals.
    bool const any_card = std::any_of(cards.begin(), cards.end(), [](auto const& card) { return card.isVisible(); });
    // The details and the keep button follow the cards, and keeping also needs a selected
    // proposal.
    proposal_details.setVisible(any_card);
    keep_button.setVisible(any_card && selected() != nullptr);
    if (any_card) {
        if (keep_button.isVisible()) {
            R strip = bottom(m, 32);
            keep_button.setBounds(shrink(right(strip, 140), 3));
        }
        int const h = m.getHeight();
        // Below a height of 330 both the details and the card row use smaller sizes, leaving more
        // for the transcript.
        proposal_details.setBounds(shrink(bottom(m, std::min(h < 330 ? 66 : 92, h)), 2));
        bool const banded = proposal_history.isVisible() || proposal_origin.isVisible();
        int const band = banded ? 32 : 0;
        int const l = m.getHeight();
        // Tries to leave 70 for the transcript plus the band, but keeps the cards at 96 or more if
        // that much is left. With h 400 and a band, l is 308, 206 would fit and the cap makes it
        // 168; the transcript side keeps 140 including the band.
        int const n_row = std::min({std::max(l - band - 70, 96), h < 330 ? 146 : 168, l});
        R row = bottom(m, n_row);
        int const w_all = row.getWidth();
        // Thirds round down, so a width of 500 gives three cards of 166 and leaves 2 pixels at the
        // right.
        int const w1 = std::min(w_all, w_all / 3);
        int const w2 = std::min(w_all - w1, w_all / 3);
        int const w3 = std::min(w_all - w1 - w2, w_all / 3);
        int const widths[3] = {w1, w2, w3};
        int const y = row.getY();
        int const big_n = row.getHeight();
        int x = row.getX();
        // The widths array has three entries, so the cards and their button arrays must stay in
        // step with it.
        for (std::size_t i = 0; i < cards.size(); ++i) {
            int const w = widths[i];
            cards[i].setBounds(shrink(R(x, y, w, big_n), 3));
            // Usable height inside the card after margins. For a row of 168, n is 150: try and
            // save run from y + 112 to y + 137, and feedback from y + 139 to y + 158.
            int const n = big_n - 6 > 12 ? big_n - 18 : 0;
            int const s = std::min(n, 21);
            int const u = std::min(n, 48);
            // Half the usable width. For a card of 220 it is 99: try spans x + 13 to x + 108, save
            // x + 112 to x + 207, and feedback covers both.
            int const h2 = (w - 6 > 16 ? w - 22 : 0) / 2;
            feedback_buttons[i].setBounds(x + 13, y + 10 + n - s, w - 6 > 20 ? w - 26 : 0, std::max(s - 2, 0));
            int const th = u - s >= 3 ? u - s - 2 : 0;
            try_buttons[i].setBounds(x + 13, y + 10 + n - u, std::max(h2, 4) - 4, th);
            save_buttons[i].setBounds(x + 13 + h2, y + 10 + n - u, std::max(std::max(w - 6, 16) - h2 - 20, 0), th);
            x += w;
        }
        if (banded) {
            R strip = bottom(m, 32);
            auto const b = shrink(left(strip, std::min(strip.getWidth(), 240)), 3);
            // History and origin share one place in the band, which is reserved if either is
            // visible.
            proposal_history.setBounds(b);
            proposal_origin.setBounds(b);
        }
        bottom(m, 4);
    }
    // 11.
    transcript_area = m;
    // The transcript and the chat view lie over the same area, with slightly different margins.
    transcript.setBounds(shrink(m, 2));
    chat.setBounds(shrink(m, 6, 4, 6, 4));
    // 12: starters.
    bool const starters_shown = chat.isVisible() && !chat.holds_lines() && composer.isEnabled() &&
                                (!view || !view->pending) && !needs_refresh && transcript_area.getHeight() > 214 &&
                                transcript_area.getWidth() > 329;
    if (starters_shown) {
        auto const& a = transcript_area;
        // 482 is the full row of 460 plus 22 of margin, so the width changes without a jump.
        int const row_width = a.getWidth() < 482 ? a.getWidth() - 22 : 460;
        int sx = a.getX() + (a.getWidth() - row_width) / 2 + 3;
        // Uses the same centred block, 210 high, as paintOverChildren; change both together or the
        // buttons drift from the headline.
        int const sy = a.getY() + (a.getHeight() - 210) / 2 + 175;
        int left_over = row_width;
        // At an area width of 600 a slot is 152 and its button 146; at 400 they are 125 and 119.
        int const slot = a.getWidth() / 3 < 160 ? a.getWidth() / 3 - 8 : 152;
        for (auto& b : starters) {
            int const w = std::min(left_over, slot);
            b.setBounds(sx, sy, std::max(w - 6, 0), 32);
            b.setVisible(true);
            sx += w;
            left_over -= w;
        }
    } else {
        for (auto& b : starters) b.setVisible(false);
    }
    // paint and paintOverChildren draw from the areas stored above, so a new layout needs a
    // redraw.
    repaint();
}

void PresetBuilderPanel::paint(juce::Graphics& g) {
    // Fills the background only when the panel has no parent component.
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (list_area.getWidth() > 0 && list_area.getHeight() > 0) DesktopTheme::draw_card(g, list_area.toFloat(), false, 16.0f);
    auto const a = composer_area.toFloat();
    DesktopTheme::draw_soft_shadow(g, {a.getX() + 10, a.getY() + 16, std::max(a.getWidth() - 20, 0.0f), std::max(a.getHeight() - 20, 0.0f)},
                                   18.0f, 12.0f, 0.3f, juce::Colours::black);
    g.setColour(juce::Colour(0xff2a2628));
    g.fillRoundedRectangle(a, 18.0f);
    // The outline is brighter while the composer or one of its children has keyboard focus.
    g.setColour(juce::Colours::white.withAlpha(composer.hasKeyboardFocus(true) ? 0.3f : 0.12f));
    g.drawRoundedRectangle({a.getX() + 0.5f, a.getY() + 0.5f, std::max(a.getWidth() - 1, 0.0f), std::max(a.getHeight() - 1, 0.0f)},
                           18.0f, 1.0f);
}

// Draws the empty-chat message after the children, so it lies on top of the chat view. Its size
// limits are lower than those of the starters, so a small area can show the message without the
// buttons.
void PresetBuilderPanel::paintOverChildren(juce::Graphics& g) {
    if (!chat.isVisible() || chat.holds_lines() || transcript_area.getHeight() < 190 || transcript_area.getWidth() < 300) return;
    auto const a = transcript_area.toFloat();
    float const w = std::min(a.getWidth() - 40.0f, 460.0f);
    float const x = a.getX() + (a.getWidth() - w) / 2.0f;
    float const y = a.getY() + (a.getHeight() - 210.0f) / 2.0f;
    DesktopTheme::draw_icon_tile(g, {x + (w - 58.0f) / 2.0f, y + 4.0f, 58.0f, 58.0f}, "chat", juce::Colour(0xff308ef2), true);
    juce::String headline;
    bool with_line = false;
    // Order matters: a pending request wins over stopped waiting, and both win over the capability
    // messages. A missing view gets the welcome text, which also makes the later view-> uses
    // valid.
    if (view && view->pending) {
        headline = "Your request is saved";
    } else if (needs_refresh) {
        headline = "Waiting stopped";
    } else if (!view || refresh_lane || (view->capabilities && view->capabilities->can_plan())) {
        headline = "Where should your tone go?";
        with_line = true;
    } else if (view->capabilities && view->capabilities->lacks_async_generation()) {
        headline = "New generation is unavailable";
    } else {
        headline = "Preset Builder is unavailable";
    }
    g.setColour(juce::Colour(DesktopTheme::text_argb));
    g.setFont(DesktopTheme::font(20.0f, true));
    g.drawText(headline, juce::Rectangle<float>(x, y + 74.0f, w, 28.0f), juce::Justification::centred, false);
    if (with_line) {
        g.setColour(juce::Colour(DesktopTheme::lavender_argb));
        g.setFont(DesktopTheme::font(13.5f, false));
        g.drawFittedText("Find a sound, shape your preset, or ask a question.",
                         juce::Rectangle<float>(x, y + 102.0f, w, 38.0f).toNearestInt(), juce::Justification::centredTop, 2, 1.0f);
    }
}

void PresetBuilderPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected_row) {
    // JUCE can ask to paint rows past the end of the list, so the index is checked before use.
    if (!view || row < 0 || row >= static_cast<int>(view->page.items.size())) return;
    g.setColour(selected_row ? juce::Colour(0xff6976f5).withAlpha(0.22f) : juce::Colour(0xff1c191a));
    g.fillRoundedRectangle(juce::Rectangle<float>(4.0f, 3.0f, static_cast<float>(width - 8), static_cast<float>(height - 6)), 10.0f);
    g.setColour(juce::Colour(DesktopTheme::text_argb));
    g.setFont(DesktopTheme::font(14.0f, false));
    g.drawFittedText(juce::String::fromUTF8(view->page.items[static_cast<std::size_t>(row)].title.c_str()),
                     R(12, 5, width - 24, height - 10), juce::Justification::centredLeft, 2, 1.0f);
}

}  // namespace orvex::plugin
