// Layout of every child for the current page and size, and the editor's own painting.

#include "app/editor/editor.hpp"
#include "app/editor/editor_layout.hpp"

#include "app/plugin/processor.hpp"
#include "app/shell/window_size_file.hpp"

namespace orvex::plugin {

using layout::scaled;

// Places a panel in page units and lets a transform enlarge it. The transform scales position as
// well as size, so all four values are divided by the scale first. With p = 1.25, x = 18 and width
// 1164 become 14 and 931; a cap of 880 then gives offset 25, and the panel covers 1100 pixels on
// screen.
void Editor::place_page(juce::Component& panel, juce::Rectangle<int> area, int cap) {
    float const p = page_scale;
    int const x = static_cast<int>(std::lround(area.getX() / p));
    int const y = static_cast<int>(std::lround(area.getY() / p));
    int w = static_cast<int>(std::lround(area.getWidth() / p));
    int const h = static_cast<int>(std::lround(area.getHeight() / p));
    int offset = 0;
    // The cap is in page units, before scaling, and a cap of 0 means no limit. The width cut off
    // is split between both sides to keep the panel centred.
    if (cap > 0 && w > cap) {
        offset = (w - cap) / 2;
        w = cap;
    }
    panel.setTransform(juce::AffineTransform::scale(p));
    panel.setBounds(x + offset, y, w, h);
}

// Places the tab strip first, then fills the room on its left from left to right and the room on
// its right from right to left. Controls shrink or disappear when they would reach the strip.
void Editor::layout_header(int hh, bool board_like, float s) {
    int const W = getWidth();
    int const cw = std::max(W - 36, 0);
    // Keeps at least 332 pixels outside the strip, 166 on each side. At W = 600, cw is 564 and the
    // strip is at most 232 wide.
    int const strip_w = std::max(0, std::min(cw - 332, scaled(s, 366)));
    int const strip_h = scaled(s, 38);
    tab_strip_rect = {18 + (cw - strip_w) / 2, (hh - strip_h) / 2, strip_w, strip_h};
    auto inner = tab_strip_rect.reduced(3);
    // Taking a third, then half of the remainder, then the rest uses up every pixel: an inner
    // width of 100 is divided into 33, 33 and 34.
    int const third = inner.getWidth() / 3;
    board_tab.setBounds(inner.removeFromLeft(third));
    presets_tab.setBounds(inner.removeFromLeft(inner.getWidth() / 2));
    settings_tab.setBounds(inner);
    // The mark is centred in a cell 34 units wide, the same cell that the left group skips below.
    logo_rect = {18 + (scaled(s, 34) - scaled(s, 30)) / 2, (hh - scaled(s, 28)) / 2, scaled(s, 30), scaled(s, 28)};
    brand_label.setVisible(false);
    tagline_label.setVisible(false);
    fx_builder_button.setVisible(false);

    // Left group.
    int const room_left = tab_strip_rect.getX() - 18;
    // From here x is the left edge of the free room. It starts beyond the logo cell and a gap of
    // 10, but no further than the strip.
    int x = 18 + std::min(room_left, scaled(s, 34) + 10);
    auto const centred = [hh](int y_size) { return (hh - y_size) / 2; };
    int const left_end = tab_strip_rect.getX();
    preset_builder_shortcut.setVisible(board_like);
    if (board_like) {
        int const sz = scaled(s, 40);
        preset_builder_shortcut.setBounds(x, centred(sz), sz, sz);
        x += sz;
    }
    // The button takes a slot of up to 112 pixels, 4 of them spacing. Gap and slot shrink to zero
    // as the room runs out, so x does not pass the strip. Its visibility is decided later, in
    // resized().
    if (current_page == EditorPage::pedal_detail) {
        int const gap = std::min(6, std::max(0, left_end - x));
        int const slot = std::min(112, std::max(0, left_end - x - gap));
        raw_controls_button.setBounds(x + gap, centred(30), std::min(108, slot), 30);
        x += gap + slot;
    }
    // The button needs its own width, a gap of 8 before it and 4 to spare. Below that it is hidden
    // rather than squeezed.
    bool const midi_shown = board_like && midi_hub && midi_control_on && left_end - x - 8 >= scaled(s, 34) + 4;
    midi_button.setVisible(midi_shown);
    if (midi_shown) {
        x += 8;
        midi_button.setBounds(x, centred(scaled(s, 34)), scaled(s, 34), scaled(s, 34));
        x += scaled(s, 34);
    }
    // The banner takes what is left, up to 160 scaled units, and its width can be zero.
    int const banner_w = std::max(0, std::min(left_end - x, scaled(s, 160)));
    whats_new_banner.setBounds(x, centred(scaled(s, 32)), banner_w, scaled(s, 32));

    // Right group.
    for (auto* c : std::initializer_list<juce::Component*>{&board_actions_button, &audio_button, &tuner_button,
                                                           &board_power_button})
        c->setVisible(board_like);
    if (board_like) {
        // The running right edge: each button is placed against it and moves it left by its own
        // width plus 8.
        int right = 18 + cw;
        int const sq = scaled(s, 34);
        // Below a window width of 940, the audio and tuner buttons become squares of the same size
        // as their neighbours.
        int const wide = W < 940 ? sq : scaled(s, 86);
        board_actions_button.setBounds(right - sq, centred(sq), sq, sq);
        right -= sq + 8;
        audio_button.setBounds(right - wide, centred(sq), wide, sq);
        right -= wide + 8;
        tuner_button.setBounds(right - wide, centred(sq), wide, sq);
        right -= wide + 8;
        // The power button comes last and gives way first. It shows if its square and 4 more
        // pixels fit between the running edge and a gap of 8 beside the strip.
        bool const power = right - (tab_strip_rect.getRight() + 8) >= sq + 4;
        board_power_button.setVisible(power);
        if (power) board_power_button.setBounds(right - sq, centred(sq), sq, sq);
    } else {
        // layout_footer makes the name, glances and arrows visible but runs for board pages alone,
        // so other pages have to hide them here.
        for (auto* c : std::initializer_list<juce::Component*>{&board_name_label, &input_glance, &output_glance,
                                                               &previous_preset_button, &next_preset_button,
                                                               &midi_button, &preset_builder_shortcut})
            c->setVisible(false);
        // The drawer is anchored to the audio button, which has just been hidden, so it is closed
        // too.
        if (audio_drawer && audio_drawer->isVisible()) set_audio_drawer_open(false, nullptr);
    }
}

// The board name's drawn width: its text width, but never more than the label (a longer name
// is squeezed or cut to the label's width).
float Editor::footer_title_width() const {
    float const tw = static_cast<float>(board_name_label.getFont().getStringWidth(board_name_label.getText()));
    return std::min(tw, static_cast<float>(board_name_label.getWidth()));
}

float Editor::footer_title_left() const {
    float const fh = board_name_label.getFont().getHeight();
    float const text_left = static_cast<float>(board_name_label.getBounds().getCentreX()) - footer_title_width() / 2.0f;
    return text_left - 0.94f * 1.55f * fh - footer_title_offset;
}

// The 18 pixels after the text hold the unsaved mark, which paint() draws from 11 to 17 pixels
// past it. They are reserved whether or not the mark shows, so the arrow does not jump.
float Editor::footer_title_right() const {
    return static_cast<float>(board_name_label.getBounds().getCentreX()) + footer_title_width() / 2.0f + 18.0f;
}

// The order matters: font and status offset first, then the label's bounds, then the arrows,
// because footer_title_left and footer_title_right read all of these.
void Editor::layout_footer(juce::Rectangle<int> footer, float s) {
    int const gw = scaled(s, 128);
    int const gh = scaled(s, 26);
    input_glance.setVisible(true);
    output_glance.setVisible(true);
    input_glance.setBounds(footer.getX(), footer.getCentreY() - gh / 2, gw, gh);
    output_glance.setBounds(footer.getRight() - gw, footer.getCentreY() - gh / 2, gw, gh);
    auto const font = DesktopTheme::font(16.0f * s, true);
    board_name_label.setFont(font);
    board_name_label.setVisible(true);
    auto const name = board_name_label.getText();
    board_name_label.setTooltip(footer_status.isNotEmpty() ? footer_status + "\n" + name : name);
    int const between = std::max(0, output_glance.getX() - input_glance.getRight());
    if (footer_status.isEmpty()) {
        footer_title_offset = 0.0f;
    } else {
        float const tw = static_cast<float>(DesktopTheme::font(0.86f * font.getHeight(), false).getStringWidth(footer_status)) + 2.0f;
        // The status gets the smallest of its text width, 170 and a third of the room between the
        // glances, plus a gap of 10. With 450 pixels between them and a text of 200, that is 150 +
        // 10 = 160; paint() later cuts the text to those 150.
        footer_title_offset = std::min({tw, 170.0f, between / 3.0f}) + 10.0f;
    }
    // Room to the left of the name: the icon, whose 1.457 is 0.94 times 1.55 as in
    // footer_title_left, and the status if there is one.
    float const icon_room = 1.457f * font.getHeight() + footer_title_offset;
    int const text_w = font.getStringWidth(name) + 8;
    int const limit = static_cast<int>(static_cast<float>(between) - icon_room - 18.0f);
    // The preferred range of 120 to 360 scaled units yields to the room available, so a narrow
    // footer can push the label below the minimum, down to zero.
    int const w = std::max(0, std::min(std::clamp(text_w, scaled(s, 120), scaled(s, 360)), limit));
    int const h = scaled(s, 32);
    // The icon side is wider than the 18 pixels on the right, so the label moves right by half the
    // difference, plus 6. With a font height of 20 and no status, (29.14 - 18) / 2 gives 5 and the
    // shift is 11.
    int const shift = static_cast<int>((icon_room - 18.0f) / 2.0f) + 6;
    board_name_label.setBounds(footer.getCentreX() - w / 2 + shift, footer.getCentreY() - h / 2, w, h);
    int const b = scaled(s, 26);
    previous_preset_button.setVisible(true);
    next_preset_button.setVisible(true);
    // Both arrows sit 6 pixels outside the drawn group rather than the label, so they follow the
    // length of the name.
    previous_preset_button.setBounds(static_cast<int>(footer_title_left()) - 6 - b, footer.getCentreY() - b / 2, b, b);
    next_preset_button.setBounds(static_cast<int>(footer_title_right()) + 6, footer.getCentreY() - b / 2, b, b);
}

// Works in the settings panel's own page units and needs the panel to have been placed already.
// Rows are cut from the top of a centred column no wider than 714, and each cut is limited to the
// height still left.
void Editor::layout_settings(juce::Rectangle<int> units) {
    int const w = std::min(units.getWidth(), 714);
    auto column = juce::Rectangle<int>((units.getWidth() - w) / 2, 0, w, units.getHeight()).reduced(18, 12);
    auto header = column.removeFromTop(std::min(column.getHeight(), 44));
    about_button.setBounds(header.removeFromRight(std::min(header.getWidth(), 170)).reduced(3));
    check_updates_button.setBounds(header.removeFromRight(std::min(header.getWidth(), 170)).reduced(3));
    settings_title_label.setBounds(header);
    // A hidden status takes no height, so the rows below move up.
    if (update_status_label.isVisible()) {
        update_status_label.setBounds(column.removeFromTop(std::min(column.getHeight(), 30)).reduced(4, 0));
    }
    column.removeFromTop(std::min(column.getHeight(), 6));
    struct Tinted {
        SettingsLink* link;
        char const* glyph;
        juce::uint32 tint;
    };
    for (auto const& t : {Tinted{&account_link, "person", 0xff6976f5}, Tinted{&readiness_link, "levels", 0xff3bbf99},
                          Tinted{&getting_started_link, "book", 0xff4a79df}, Tinted{&labels_link, "tag", 0xff8a8690},
                          Tinted{&midi_settings_link, "midi", 0xff17b8a6}, Tinted{&whats_new_link, "sparkles", 0xff9e7af7}}) {
        t.link->getProperties().set("orvex-glyph", t.glyph);
        // The wider integer keeps a colour with alpha 0xff positive; as a signed 32-bit value it
        // would turn negative.
        t.link->getProperties().set("orvex-tint", static_cast<juce::int64>(t.tint));
    }
    account_link.getProperties().set("orvex-profile", true);
    fx_builder_link.setVisible(false);
    // The divisor depends on the hub and not on how many links are visible, so hiding a link does
    // not change the height of the others. With a column height of 488 and a hub, (488 - 56) / 9
    // gives rows of 48.
    int const rows = midi_hub ? 9 : 8;
    int const row_h = std::clamp((column.getHeight() - 56) / rows, 36, 58);
    // The account link forms a group of its own. The second group collects visible links, so the
    // first and last marks below fall on rows that are really shown.
    std::vector<std::vector<SettingsLink*>> groups{{&account_link}, {}};
    for (auto* l : {&readiness_link, &midi_settings_link, &getting_started_link, &whats_new_link, &labels_link})
        if (l->isVisible()) groups[1].push_back(l);
    for (auto const& group : groups) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            auto* link = group[i];
            // Tells a row its place in the group: three links become first, middle and last, and a
            // single one is "only".
            char const* place = group.size() == 1 ? "only" : i == 0 ? "first" : i + 1 == group.size() ? "last" : "middle";
            link->getProperties().set("orvex-row", place);
            // The account row is 16 taller than the rest. When the column runs out, the remaining
            // rows shrink to nothing instead of running past its end.
            int const h = std::min(column.getHeight(), row_h + (link == &account_link ? 16 : 0));
            link->setBounds(column.removeFromTop(h));
        }
        column.removeFromTop(std::min(column.getHeight(), 18));
    }
}

// Two header rows come off the top, then the knobs and switches in use are laid out as two grids
// and centred as one block in the height left.
void Editor::layout_raw_controls(juce::Rectangle<int> inner, bool split) {
    int const w = inner.getWidth();
    auto row = inner.removeFromTop(std::min(inner.getHeight(), 36));
    raw_back_button.setVisible(true);
    raw_back_button.setBounds(row.removeFromRight(std::min(w, 120)).reduced(3));
    // The button's visibility is read here, so resized() has to set it before calling this method.
    if (raw_controls_button.isVisible()) raw_controls_button.setBounds(row.removeFromRight(std::min(row.getWidth(), 108)).reduced(3));
    selected_title_label.setBounds(row);
    auto second = inner.removeFromTop(std::min(inner.getHeight(), 28));
    pedal_bypass_toggle.setBounds(second.removeFromRight(std::min(w, 170)));
    selected_detail_label.setBounds(second);
    // These hold the indices of controls with an attachment. The grid is filled by position in the
    // list, so attached knobs 0, 2 and 5 occupy the first three cells without holes.
    std::vector<int> knobs, switches;
    for (int i = 0; i < 10; ++i)
        if (knob_attachments[static_cast<std::size_t>(i)]) knobs.push_back(i);
    for (int j = 0; j < 6; ++j)
        if (switch_attachments[static_cast<std::size_t>(j)]) switches.push_back(j);
    for (int i = 0; i < 10; ++i) {
        bool const on = std::find(knobs.begin(), knobs.end(), i) != knobs.end();
        raw_knobs[static_cast<std::size_t>(i)].setVisible(on);
        raw_knob_labels[static_cast<std::size_t>(i)].setVisible(on);
    }
    for (int j = 0; j < 6; ++j) {
        bool const on = std::find(switches.begin(), switches.end(), j) != switches.end();
        raw_switches[static_cast<std::size_t>(j)].setVisible(on);
        raw_switch_labels[static_cast<std::size_t>(j)].setVisible(on);
    }
    int const knob_cols = 5;
    int const switch_cols = split ? 3 : 6;
    // Rounds up: seven knobs in five columns make (7 + 4) / 5 = 2 rows, and no knobs make none.
    int const knob_rows = (static_cast<int>(knobs.size()) + knob_cols - 1) / knob_cols;
    int const switch_rows = (static_cast<int>(switches.size()) + switch_cols - 1) / switch_cols;
    // Switch rows have a fixed height of 50, with 12 between the two grids; the knobs share what
    // remains. With 400 left, seven knobs and four switches in split view, two switch rows leave
    // 288, so a knob row is 144 high.
    int const rest = inner.getHeight() - switch_rows * 50 - (switch_rows > 0 ? 12 : 0);
    int const knob_h = knob_rows > 0 ? std::min(std::max(rest / knob_rows, 1), 162) : 0;
    // Centres the block vertically. In the same example without split view, one switch row leaves
    // 338, knob rows stop at 162, and the block starts (400 - 324 - 50 - 12) / 2 = 7 down.
    int y = inner.getY() + (inner.getHeight() - knob_rows * knob_h - switch_rows * 50 - (switch_rows > 0 && knob_rows > 0 ? 12 : 0)) / 2;
    // Places one list of cells and moves the shared y below it, which is why the knob grid has to
    // run before the switch grid.
    auto grid = [&](std::vector<int> const& cells, int cols, int row_h, auto place) {
        int const pitch = cols > 0 ? std::min(w / cols, 166) : 0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            int const r = static_cast<int>(k) / cols;
            int const c = static_cast<int>(k) % cols;
            int const in_row = std::min(cols, static_cast<int>(cells.size()) - r * cols);
            // Centres each row by the number of cells in it. The 5 is half of the 10 pixels by
            // which a cell is narrower than the pitch. For w = 900 and pitch 166, a last row of
            // two starts at 289 and ends at 611, leaving 289 on both sides.
            int const x = inner.getX() + w / 2 + 5 + pitch * c - pitch * in_row / 2;
            place(cells[k], juce::Rectangle<int>(x, y + r * row_h, pitch - 10, row_h));
        }
        y += ((static_cast<int>(cells.size()) + cols - 1) / cols) * row_h;
    };
    grid(knobs, knob_cols, knob_h, [this](int i, juce::Rectangle<int> cell) {
        raw_knob_labels[static_cast<std::size_t>(i)].setBounds(cell.removeFromTop(std::min(cell.getHeight(), 20)));
        raw_knobs[static_cast<std::size_t>(i)].setBounds(cell);
    });
    // The same gap that was counted in the centring above, again just when both grids have cells.
    if (!knobs.empty() && !switches.empty()) y += 12;
    grid(switches, switch_cols, 50, [this](int j, juce::Rectangle<int> cell) {
        raw_switch_labels[static_cast<std::size_t>(j)].setBounds(cell.removeFromTop(19));
        raw_switches[static_cast<std::size_t>(j)].setBounds(cell.removeFromTop(27));
    });
}

// Puts the pedals in one row inside the scrolling content, with an insert point in the gap before
// each, so insert_points needs at least as many entries as pedal_cards. The Add button fills the
// gap after the last pedal, or leaves the row when the chain has to scroll.
void Editor::layout_chain(juce::Rectangle<int> area, bool split) {
    int const cw = area.getWidth();
    // The 56 percent share is computed again in resized() for the board and detail areas; the
    // values must agree or the two halves overlap or drift apart.
    int const chain_w = split ? cw * 56 / 100 : cw;
    int const n = static_cast<int>(pedal_cards.size());
    auto const fit = layout::fit_chain(n, chain_w, area.getHeight(), split);
    // The 48 is the minimum margin of 24 on both sides that x0 keeps below.
    int const content_w = std::max(fit.content_width + 48, chain_w);
    // When the chain has to scroll, the content is 10 pixels lower than the viewport, which leaves
    // room for a horizontal scroll bar without making the content scroll vertically too.
    int const content_h = fit.fits ? std::max(area.getHeight(), 1) : std::max(area.getHeight() - 10, 1);
    // The viewport starts at the window's edge and not at the page margin, so cards scroll through
    // the margin. Without a split it covers the right margin as well.
    chain_viewport.setBounds(0, area.getY(), chain_w + (split ? area.getX() : 2 * area.getX()), area.getHeight());
    chain_content.setSize(std::max(content_w, chain_viewport.getWidth()), content_h);
    int const e = fit.art_height, d = fit.art_width, g = fit.gap;
    // Artwork plus 92 pixels is the height of a card. For content 500 high and artwork 240, a is
    // 84, the card's top 80 and the wire's centre 84 + 120 + 40 = 244.
    int const a = (content_h - e - 92) / 2;
    int const top = std::max(a - 4, 0);
    // This equals top + 44 + e / 2, the formula wire_y() uses to find the wire from a card. The
    // two clamps keep that true when a is below 4.
    int const centre = std::max(a, 4) + e / 2 + 40;
    int const x0 = std::max((chain_content.getWidth() - fit.content_width) / 2, 24);
    int const q = std::min(g, 40);
    for (int i = 0; i < n; ++i) {
        // A gap comes before each artwork. With x0 = 24, gap 40 and artwork 150 wide, the artworks
        // start at 64 and 254. The card reaches 10 pixels beyond its artwork on both sides.
        int const art_x = x0 + g + i * (d + g);
        pedal_cards[static_cast<std::size_t>(i)]->setBounds(art_x - 10, top, d + 20, e + 92);
        insert_points[static_cast<std::size_t>(i)]->setBounds(art_x - g / 2 - q / 2, centre - 20, q, 40);
    }
    bool const show_empty = current_page == EditorPage::board && n == 0;
    empty_board_label.setVisible(show_empty);
    if (fit.fits) {
        // The button changes parent with the layout. Inside the content it scrolls with the
        // pedals, and its bounds are in content coordinates. The parent test avoids adding it
        // again on each layout.
        if (add_effect_button.getParentComponent() != &chain_content) chain_content.addAndMakeVisible(add_effect_button);
        if (n == 0) {
            add_effect_button.setBounds(chain_content.getWidth() / 2 - 82, content_h / 2 + 18 - 23, 164, 46);
            int const lw = std::min(chain_w, 380);
            empty_board_label.setBounds(area.getX() + (chain_w - lw) / 2, area.getY() + content_h / 2 - 30 - 14, lw, 29);
            // The label is placed in the editor's coordinates, unlike the button, and has to be
            // raised to show above the viewport.
            empty_board_label.toFront(false);
        } else {
            // The right edge of the last artwork: in the example above with two pedals, 24 + 40 +
            // 2 * 190 - 40 = 404.
            int const after = x0 + g + n * (d + g) - g;
            add_effect_button.setBounds(after + g / 2 - q / 2, centre - 20, q, 40);
        }
    } else {
        // A chain that scrolls would carry the button out of sight, so the editor holds it at the
        // board's top right corner. This reads board_rect, which resized() must have set before.
        if (add_effect_button.getParentComponent() != this) addAndMakeVisible(add_effect_button);
        add_effect_button.setBounds(board_rect.getRight() - 146, board_rect.getY() + 6, 128, 36);
        add_effect_button.toFront(false);
    }
    add_effect_button.setVisible(true);
}

// Lays out everything for the current page and also serves as the general relayout, for example
// when the MIDI button comes or goes. It cuts strips off one rectangle from top and bottom;
// paint() later uses the rectangles stored on the way, where an empty one means there is nothing
// to draw.
void Editor::resized() {
    int const W = getWidth();
    int const H = getHeight();
    if (W <= 0 || H <= 0) return;
    // Only a change of size is a resize: a relayout at the same size (a notice appearing, a
    // page change) saves nothing.
    bool const size_changed = W != laid_out_size.x || H != laid_out_size.y;
    laid_out_size = {W, H};
    // Sizes set before remember_window_size has finished are not marked for saving. Later changes
    // move the mark to the time of the latest one.
    if (window_size_restored && size_changed) {
        window_size_dirty_since = juce::Time::getMillisecondCounterHiRes();
        // A plug-in keeps its size with the host project as well.
        if (uses_hosted_window_size() && window_size::within_limits({W, H})) processor.set_hosted_editor_size(W, H);
    }
    float const s = layout::header_scale(W);
    int const cw = std::max(W - 36, 0);
    int const page = current_page;
    bool const board_like = page == EditorPage::board || page == EditorPage::pedal_detail || page == EditorPage::raw_controls;
    bool const split = (page == EditorPage::pedal_detail || page == EditorPage::raw_controls) && W >= layout::split_view_width;
    bool const board_visible = page == EditorPage::board || split;
    // True when a split view brings the chain into sight after a layout without it. It must be
    // read before chain_was_visible is updated near the end.
    bool const split_started = board_visible && !chain_was_visible && split;

    int const hh = std::min(H, scaled(s, 58));
    layout_header(hh, board_like, s);

    auto rest = juce::Rectangle<int>(18, hh, cw, std::max(0, H - hh - 8));
    footer_rect = {};
    if (board_like) {
        // The footer comes off the bottom before the notice row, so the notice lies above it.
        footer_rect = rest.removeFromBottom(std::min(rest.getHeight(), scaled(s, 40)));
        layout_footer(footer_rect, s);
    }
    bool const badge = board_like && !pedal_cards.empty() && compatibility_badge.getButtonText().isNotEmpty();
    if (page != EditorPage::preset_builder && page != EditorPage::tone3000) {
        auto row = rest.removeFromBottom(std::min(rest.getHeight(), badge ? 26 : 22));
        notice_label.setVisible(true);
        notice_label.setBounds(20, row.getY(), cw - 4, row.getHeight());
        compatibility_badge.setVisible(badge);
        if (badge) compatibility_badge.setBounds(row.getRight() - std::min(cw - 4, 192), row.getY() + 1, std::min(cw - 4, 192), row.getHeight() - 2);
    } else {
        notice_label.setVisible(false);
        compatibility_badge.setVisible(false);
    }
    auto page_area = rest.withTrimmedBottom(std::min(rest.getHeight(), 4));

    // place_page reads this member, so it has to be current before the first panel is placed.
    page_scale = layout::page_scale(W, H);
    // Leaves 46 pixels below the panel for the strip with the retry button, which is 35 high.
    auto const readiness_area = page == EditorPage::readiness ? page_area.withTrimmedBottom(46) : page_area;
    place_page(midi_panel, page_area, 940);
    for (auto* c : std::initializer_list<juce::Component*>{&whats_new_panel, &tone3000_panel, &companion_panel, &notices_panel})
        place_page(*c, page_area, 880);
    place_page(readiness_panel, readiness_area, 880);
    place_page(account_panel, page_area, page == EditorPage::account ? 760 : 0);
    place_page(preset_builder_panel, page_area, 1100);
    place_page(welcome_panel, page_area, 1100);
    for (auto* c : std::initializer_list<juce::Component*>{&fx_builder_panel, &cloud_preset_panel, &preset_browser, &settings_panel, &category_picker})
        place_page(*c, page_area, 0);
    // Needs the settings panel's new bounds, so it comes after the loop that places it.
    layout_settings(settings_panel.getLocalBounds());

    // Readiness strip.
    retry_engine_button.setVisible(page == EditorPage::readiness);
    capacity_label.setVisible(false);
    if (page == EditorPage::readiness) {
        auto strip = page_area.removeFromBottom(std::min(page_area.getHeight(), 35));
        // Keeps up to 300 pixels of the strip free before giving the button its 130. With cw = 400
        // the slot is 100 and the button 94 wide.
        int const right = std::min(strip.getWidth() - std::min(cw - 30, 300), 130);
        retry_engine_button.setBounds(strip.getRight() - right, strip.getY() + 2, right - 6, 31);
    }

    // Picker header rows, in page units.
    bool const picker = page == EditorPage::local_effects || page == EditorPage::add_effect ||
                        page == EditorPage::my_effects || page == EditorPage::my_models;
    {
        // These header controls are children scaled one by one and not part of a panel, so their
        // bounds are converted to page units just as place_page does.
        float const p = page_scale;
        int const units_w = static_cast<int>(std::lround(cw / p));
        int const units_h = static_cast<int>(std::lround(page_area.getHeight() / p));
        int const ox = static_cast<int>(std::lround(18 / p));
        int const oy = static_cast<int>(std::lround(page_area.getY() / p));
        int const r = std::min(units_h, 44);
        int const back_w = std::min(units_w - 32, 86) - 4;
        auto const t = juce::AffineTransform::scale(p);
        for (auto* c : std::initializer_list<juce::Component*>{&add_back_button, &categories_button, &add_title_label, &create_effects_link})
            c->setTransform(t);
        add_back_button.setBounds(ox + 18, oy + 5, back_w, r - 10);
        // The title ends here. On the add-effect page the categories button takes the right end
        // and the title stops 24 units before it.
        int right_edge = ox + units_w;
        if (page == EditorPage::add_effect) {
            int const cat_w = std::min(units_w - back_w - 28, 124) - 4;
            categories_button.setBounds(right_edge - cat_w - 18, oy + 5, cat_w, r - 10);
            right_edge = categories_button.getX() - 24;
        }
        add_title_label.setBounds(ox + back_w + 28, oy, std::max(0, right_edge - (ox + back_w + 28)), r);
        // Header height so far, in page units; it is scaled back to editor pixels for the body. At
        // p = 1.25, a row of 44 and a link row of 64 make 108 units, or 135 pixels.
        int below = r;
        if (create_effects_link.isVisible()) {
            int const row = std::min(64, units_h - r);
            create_effects_link.setBounds(ox + 16, oy + r + 3, units_w - 32, row - 6);
            below += row;
        }
        auto const body = page_area.withTrimmedTop(picker ? static_cast<int>(std::lround(below * p)) : 0);
        for (auto* c : std::initializer_list<juce::Component*>{&effect_browser, &catalog_browser, &owned_model_panel})
            place_page(*c, body, 0);
        // Replaces the placement made earlier, so that on this page the account panel starts below
        // the picker header.
        if (page == EditorPage::my_effects) place_page(account_panel, body, 0);
    }

    // Always hidden.
    for (auto* c : std::initializer_list<juce::Component*>{&import_effect_button, &open_board_button, &save_board_button,
                                                           &move_left_button, &move_right_button, &duplicate_button,
                                                           &remove_button, &undo_button, &redo_button, &expand_pedal_button,
                                                           &document_status_label, &engine_status_label, &engine_detail_label,
                                                           &diagnostics_label})
        c->setVisible(false);

    chain_viewport.setVisible(board_visible);
    edit_board_button.setVisible(board_visible && !pedal_cards.empty() && !processor.has_pedalboard());
    board_rect = {};
    if (board_visible) {
        int const chain_w = split ? cw * 56 / 100 : cw;
        // The board reaches down to the footer and so also lies behind the notice row, while the
        // chain itself stays within page_area.
        int const bottom = footer_rect.isEmpty() ? page_area.getBottom() : footer_rect.getY();
        board_rect = {0, page_area.getY(), split ? 18 + chain_w : W, bottom - page_area.getY()};
        layout_chain(page_area, split);
        if (edit_board_button.isVisible()) edit_board_button.setBounds(board_rect.getX() + 18, board_rect.getY() + 8, 132, 30);
    } else {
        empty_board_label.setVisible(false);
        // When the button sits in the chain content it disappears with the viewport; as a child of
        // the editor it has to be hidden itself.
        if (add_effect_button.getParentComponent() == this) add_effect_button.setVisible(false);
    }
    for (auto const& p : insert_points) p->setVisible(board_visible);
    stage_notice->setVisible(page == EditorPage::board && stage_notice->has_message() && !board_rect.isEmpty());
    if (stage_notice->isVisible()) {
        int const w = std::min(board_rect.getWidth() - 40, stage_notice->wanted_width());
        stage_notice->setBounds(board_rect.getCentreX() - w / 2, board_rect.getY() + 2, w, 36);
    }

    // Detail area.
    detail_rect = {};
    bool const detail = page == EditorPage::pedal_detail || page == EditorPage::raw_controls;
    if (detail) {
        // The detail area takes what the chain leaves. With cw = 1164 the chain gets 651, the gap
        // 12, and the detail starts at 681 and is 501 wide, ending at the right margin of 18.
        int const chain_w = split ? cw * 56 / 100 : 0;
        int const gap = split ? std::min(cw - chain_w, 12) : 0;
        detail_rect = split ? juce::Rectangle<int>(18 + chain_w + gap, page_area.getY(), cw - chain_w - gap, page_area.getHeight())
                            : page_area;
        auto const inner = juce::Rectangle<int>(detail_rect.getX() + 10, detail_rect.getY() + 7, detail_rect.getWidth() - 20,
                                                detail_rect.getHeight() - 14);
        // The pedal view is laid out in editor pixels, without the page scale that the panels get.
        pedal_detail.setTransform({});
        if (page == EditorPage::pedal_detail) pedal_detail.setBounds(inner);
        // expand_pedal_button is kept hidden, but its enabled state still decides whether the raw
        // controls page offers this button.
        raw_controls_button.setVisible(page == EditorPage::pedal_detail || expand_pedal_button.isEnabled());
        raw_controls_button.setEnabled(page == EditorPage::pedal_detail || expand_pedal_button.isEnabled());
        if (page == EditorPage::raw_controls) layout_raw_controls(inner, split);
    } else {
        raw_controls_button.setVisible(false);
    }
    // layout_raw_controls runs on its own page alone, so other pages must hide what it may have
    // shown.
    if (page != EditorPage::raw_controls) {
        for (auto& k : raw_knobs) k.setVisible(false);
        for (auto& l : raw_knob_labels) l.setVisible(false);
        for (auto& c : raw_switches) c.setVisible(false);
        for (auto& l : raw_switch_labels) l.setVisible(false);
        raw_back_button.setVisible(false);
        selected_title_label.setVisible(false);
        selected_detail_label.setVisible(false);
        pedal_bypass_toggle.setVisible(false);
    } else {
        selected_title_label.setVisible(true);
        selected_detail_label.setVisible(true);
        pedal_bypass_toggle.setVisible(true);
    }
    chain_was_visible = board_visible;
    // Centring waits until the cards and the viewport have their new bounds.
    if (split_started) center_selected_pedal();

    update_announcement_banner();
    if (audio_drawer) {
        audio_drawer->setBounds(getLocalBounds());
        if (audio_drawer->isVisible()) {
            audio_drawer->anchor(audio_button.getBounds());
            audio_drawer->toFront(false);
        }
    }
    if (overlay) {
        // Raised after the drawer, so the overlay ends up on top when both are open.
        overlay->setBounds(getLocalBounds());
        overlay->toFront(false);
    }
}

// The height of the wire in editor coordinates, taken back from the first card's bounds; the cards
// share one top and height. On an empty board it is the centre of the Add button, read through
// screen coordinates because the button's parent varies.
int Editor::wire_y() const {
    if (!pedal_cards.empty()) {
        auto const& card = pedal_cards.front();
        return chain_viewport.getY() + card->getY() + 44 + std::max(card->getHeight() - 92, 0) / 2;
    }
    auto const b = add_effect_button.getScreenBounds();
    return getLocalPoint(nullptr, b.getCentre()).y;
}

namespace {
// A tile of faint grain, built on first use and then shared. The fixed seed gives the same pattern
// each run. The distance of the random value from 0.5 sets the strength: 0.9 gives white at alpha
// 0.02, and the limit is 0.025.
juce::Image const& noise_texture() {
    static juce::Image const image = [] {
        juce::Image img(juce::Image::ARGB, 160, 160, true);
        juce::Random random(20261122);
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 160; ++x) {
                float const v = random.nextFloat();
                auto const c = v > 0.5f ? juce::Colours::white : juce::Colours::black;
                img.setPixelAt(x, y, c.withAlpha(std::abs(v - 0.5f) * 0.05f));
            }
        return img;
    }();
    return image;
}

// One piece of wire, shaded from top to bottom with its brightest line at 35 percent of the
// height. It is built once and stretched to the board's width when drawn.
juce::Image const& wire_texture() {
    static juce::Image const image = [] {
        juce::Image img(juce::Image::ARGB, 64, 8, true);
        juce::Graphics g(img);
        juce::ColourGradient grad(juce::Colour(0xff4a4648), 0, 0, juce::Colour(0xff1f1c1d), 0, 8, false);
        grad.addColour(0.35, juce::Colour(0xff8d8a8c));
        g.setGradientFill(grad);
        g.fillRoundedRectangle(0, 0, 64, 8, 4);
        return img;
    }();
    return image;
}
}  // namespace

// Draws from back to front: background, light, grain, then header, detail and footer shapes, and
// the wire last. Child components are painted after this, so the pedals cover the wire.
void Editor::paint(juce::Graphics& g) {
    int const W = getWidth();
    int const H = getHeight();
    g.fillAll(juce::Colour(0xff1c191a));
    float strength = 0.55f;
    float cx = W / 2.0f, cy = H * 0.4f, radius = std::max(W * 0.64f, H * 1.05f);
    juce::Colour centre(0xff262223);
    // With a board on show, the light is centred on the wire; otherwise it sits at 40 percent of
    // the height and the glows are weaker.
    int const wy = board_rect.isEmpty() ? static_cast<int>(cy) : wire_y();
    if (!board_rect.isEmpty()) {
        strength = 1.0f;
        cx = static_cast<float>(board_rect.getCentreX());
        cy = static_cast<float>(wy);
        radius = std::max(board_rect.getWidth() * 0.64f, board_rect.getHeight() * 1.05f);
        centre = juce::Colour(0xff2d292a);
    }
    g.setGradientFill(juce::ColourGradient(centre, cx, cy, juce::Colour(0xff1c191a), cx + radius, cy, true));
    g.fillAll();
    auto const back = board_rect.isEmpty() ? getLocalBounds() : board_rect;
    float const gr = 0.46f * back.getWidth();
    // Fades one colour from a point to full transparency at radius gr. Keeping the same colour at
    // both ends avoids a dark rim.
    auto glow = [&](juce::uint32 argb, float alpha, float x, float y) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(argb).withAlpha(alpha * strength), x, y,
                                               juce::Colour(argb).withAlpha(0.0f), x + gr, y, true));
        g.fillAll();
    };
    glow(0xff308ef2, 0.085f, back.getX() + 0.13f * back.getWidth(), wy - 0.18f * back.getHeight());
    glow(0xffcc4bfa, 0.075f, back.getRight() - 0.13f * back.getWidth(), wy + 0.18f * back.getHeight());
    g.setTiledImageFill(noise_texture(), 0, 0, 1.0f);
    g.fillAll();
    if (!logo_rect.isEmpty()) DesktopTheme::draw_orvex_mark(g, logo_rect.toFloat(), 1.0f);
    if (!tab_strip_rect.isEmpty()) {
        auto const r = tab_strip_rect.toFloat();
        g.setColour(juce::Colours::black.withAlpha(0.26f));
        g.fillRoundedRectangle(r, r.getHeight() / 2.0f);
        g.setColour(juce::Colour(0x14ffffff));
        g.drawRoundedRectangle(r.reduced(0.5f), r.getHeight() / 2.0f - 0.5f, 1.0f);
    }
    if (!detail_rect.isEmpty()) {
        auto const r = detail_rect.toFloat();
        g.setColour(juce::Colours::black.withAlpha(0.22f));
        g.fillRoundedRectangle(r, 18.0f);
        g.setColour(juce::Colour(0x14ffffff));
        g.drawRoundedRectangle(r.reduced(0.5f), 18.0f, 1.0f);
    }
    if (!footer_rect.isEmpty() && board_name_label.isVisible()) {
        float const fh = board_name_label.getFont().getHeight();
        float const side = 0.94f * fh;
        float const tw = footer_title_width();
        float const text_left = board_name_label.getBounds().getCentreX() - tw / 2.0f;
        // Equals the icon position that footer_title_left assumes, so icon, status and arrow stay
        // in line.
        float const icon_x = text_left - 1.55f * side;
        float const my = static_cast<float>(board_name_label.getBounds().getCentreY());
        auto icon = mobile_icon(0);
        icon.applyTransform(icon.getTransformToScaleToFit(icon_x, my - side / 2.0f, side, side, true));
        g.setColour(juce::Colour(0xffa9a3cc).withAlpha(0.85f));
        g.fillPath(icon);
        if (footer_status.isNotEmpty()) {
            g.setFont(DesktopTheme::font(0.86f * fh, false));
            g.setColour(juce::Colour(0xffa9a3cc).withAlpha(0.9f));
            float const left = footer_title_left();
            // The width works out as footer_title_offset less its gap of 10. The text is
            // right-aligned against the icon and shortened with an ellipsis if it is longer.
            g.drawText(footer_status, juce::Rectangle<float>(left, my - fh, std::max(0.0f, icon_x - 10.0f - left), 2 * fh),
                       juce::Justification::centredRight, true);
        }
        if (unsaved_mark) {
            g.setColour(juce::Colour(0xff6976f5));
            g.fillEllipse(text_left + tw + 11.0f, my + 1.0f - 3.0f, 6.0f, 6.0f);
        }
    }
    if (!board_rect.isEmpty()) {
        juce::Graphics::ScopedSaveState save(g);
        // Keeps the wire out of the detail area in split view. The saved state restores the clip
        // afterwards.
        g.reduceClipRegion(board_rect);
        float const bw = static_cast<float>(board_rect.getWidth());
        float const bx = static_cast<float>(board_rect.getX());
        float const band_y = wy - 4.0f - 4.0f;
        // Width of the fade at both ends: 13 percent of the board, up to 120 pixels. A board 1000
        // wide gets 120, one of 800 gets 104.
        float const m = std::min(0.13f * bw, 120.0f);
        // Draws the whole band with its shadow but clipped to one stretch, so the shading and
        // rounded ends stay continuous across pieces of different opacity.
        auto segment = [&](float x0, float x1, float alpha) {
            juce::Graphics::ScopedSaveState inner(g);
            g.reduceClipRegion(juce::Rectangle<float>(x0, wy - 10.0f, x1 - x0, 24.0f).getSmallestIntegerContainer());
            g.setColour(juce::Colours::black.withAlpha(0.3f * alpha));
            g.fillRoundedRectangle(bx, band_y + 5.5f, bw, 8.0f - 3.0f, 2.5f);
            g.setOpacity(0.86f * alpha);
            g.drawImage(wire_texture(), juce::Rectangle<float>(bx, band_y, bw, 8.0f), juce::RectanglePlacement::stretchToFit);
        };
        // Fourteen slices on each side, mirrored, with opacity rising as a square: about 0.001 for
        // the first, 0.22 for the seventh and 0.93 for the last, before the full-strength middle.
        for (int i = 1; i <= 14; ++i) {
            float const a = std::pow((i - 0.5f) / 14.0f, 2.0f);
            float const x0 = m * (i - 1) / 14.0f, x1 = m * i / 14.0f;
            segment(bx + x0, bx + x1, a);
            segment(bx + bw - x1, bx + bw - x0, a);
        }
        segment(bx + m, bx + bw - m, 1.0f);
    }
}

// Tells at which ends pedals are scrolled out of sight. With content 1500 wide in a viewport of
// 1200, position 0 fades the right, 120 both and 300 the left. There are no fades while an overlay
// or the drawer covers the chain.
Editor::ChainFades Editor::chain_fades() const {
    if (board_rect.getWidth() < 1 || board_rect.getHeight() < 1 || !chain_viewport.isVisible() || overlay ||
        (audio_drawer && audio_drawer->isVisible()))
        return {};
    int const overflow = chain_content.getWidth() - chain_viewport.getWidth();
    if (overflow < 1) return {};
    int const x = chain_viewport.getViewPositionX();
    return {x >= 1, x < overflow};
}

// Runs after the children are painted, so that the fades lie over the pedals.
void Editor::paintOverChildren(juce::Graphics& g) {
    auto const fades = chain_fades();
    if (!fades.left && !fades.right) return;
    constexpr float kFade = 56.0f;
    auto const area = chain_viewport.getBounds().toFloat();
    auto const base = findColour(juce::ResizableWindow::backgroundColourId);
    auto fade = [&](float outer, float inner) {
        g.setGradientFill(juce::ColourGradient(base.withAlpha(0.94f), outer, area.getY(), base.withAlpha(0.0f), inner,
                                               area.getY(), false));
        // The strip begins at the smaller of the two edges, because on the right side the outer
        // edge is the larger one.
        g.fillRect(juce::Rectangle<float>(std::min(outer, inner), area.getY(), kFade, area.getHeight()));
    };
    if (fades.left) fade(area.getX(), area.getX() + kFade);
    if (fades.right) fade(area.getRight(), area.getRight() - kFade);
}

}  // namespace orvex::plugin
