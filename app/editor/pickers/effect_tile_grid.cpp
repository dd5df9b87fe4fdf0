// The effect tile grid: layout, selection, keyboard and mouse handling, and the painters.

#include "app/editor/pickers/effect_tile_grid.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {
// Shows a long list as tiles with a small pool of button cells that are rebound to other rows as
// the view scrolls. layout_view() works out the columns and the content size, then layout_cells()
// places cells over the visible rows. Mouse, keyboard and focus events meet in selectRow(), which
// scrolls, lays out and then tells the model. The laying_out flag stops scroll notifications from
// re-entering the layout. Painting goes from a cell through the model to the static painters, with
// hover state passed in two shared flags.
constexpr int kTile = EffectTileGrid::tile_height;

// Rounds up for non-negative a: 7 tiles in 3 columns give (7 + 2) / 3 = 3 lines, and 6 give 2. A
// divisor of zero or less yields 0.
int ceil_div(int a, int b) { return b <= 0 ? 0 : (a + b - 1) / b; }
}  // namespace

// ---- view and cells ----------------------------------------------------------------------------

void EffectTileGrid::View::visibleAreaChanged(juce::Rectangle<int> const&) { grid.layout_cells(false); }

EffectTileGrid::Cell::Cell(EffectTileGrid& owner) : grid(owner) {
    setWantsKeyboardFocus(true);
    onClick = [this] {
        // Taking focus already selects the row through focusGained(), and the selectRow() below
        // then does nothing. It matters when the cell is not showing and cannot take focus.
        if (isShowing()) grabKeyboardFocus();
        grid.selectRow(row);
    };
}

// A square of 32 pixels, 10 in from the top and right edges. In a tile 200 wide it covers x from
// 158 to 189 and y from 10 to 41. Without an on_favorite callback there is no zone, and a click
// there counts as a click on the tile.
bool EffectTileGrid::Cell::in_star_zone(juce::Point<int> p) const {
    if (!grid.on_favorite) return false;
    return p.x >= getWidth() - 42 && p.x < getWidth() - 10 && p.y >= 10 && p.y < 42;
}

void EffectTileGrid::Cell::mouseMove(juce::MouseEvent const& e) {
    juce::TextButton::mouseMove(e);
    bool const now = in_star_zone(e.getPosition());
    // Repaints when the pointer crosses the zone's edge, not on every move.
    if (now != star_hovered) {
        star_hovered = now;
        repaint();
    }
}

void EffectTileGrid::Cell::mouseExit(juce::MouseEvent const& e) {
    juce::TextButton::mouseExit(e);
    if (star_hovered) {
        star_hovered = false;
        repaint();
    }
}

void EffectTileGrid::Cell::mouseUp(juce::MouseEvent const& e) {
    // The click is classified before the base class runs, because the click action can lead to
    // callbacks that destroy this cell. The SafePointer then tells whether it may still be
    // touched.
    bool const inside = !e.mouseWasDraggedSinceMouseDown() && getLocalBounds().contains(e.getPosition());
    bool const popup = EffectTileGrid::popup_click(e.mods);
    bool const star = !popup && in_star_zone(e.getPosition());
    juce::Component::SafePointer<Cell> self(this);
    juce::TextButton::mouseUp(e);  // fires the click action for every completed click
    // A release after a drag or outside the tile ends here, so it reaches neither the menu, the
    // star nor the model's click handler.
    if (self == nullptr || !inside || row < 0 || grid.model == nullptr) return;
    int const r = row;
    if (popup) {
        if (grid.on_context_menu) grid.on_context_menu(r, e.getScreenPosition());
    } else if (star) {
        if (grid.on_favorite) grid.on_favorite(r);
    } else {
        grid.selectRow(r);
        // selectRow() notifies the model, which may delete the cell or detach itself, so both are
        // checked again; even grid is reached through this cell.
        if (self != nullptr && grid.model != nullptr) grid.model->listBoxItemClicked(r, e);
    }
}

void EffectTileGrid::Cell::mouseDoubleClick(juce::MouseEvent const& e) {
    if (grid.model != nullptr && row >= 0) grid.model->listBoxItemDoubleClicked(row, e);
}

bool EffectTileGrid::Cell::keyPressed(juce::KeyPress const& key) {
    // The grid comes first so that Return reaches the model's returnKeyPressed(). Left to the
    // button, it would trigger a click, which just selects.
    if (grid.navigate(key)) return true;
    return juce::TextButton::keyPressed(key);
}

void EffectTileGrid::Cell::focusGained(juce::Component::FocusChangeType) {
    // Selection follows focus, for instance when tabbing. selectRow() may in turn give focus to
    // the selected cell; the loop ends because selecting the same row again returns at once.
    if (row >= 0) grid.selectRow(row);
}

void EffectTileGrid::Cell::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    // The model's paint call has no parameter for hover, so the state travels in the shared flags
    // and is cleared right after, before another cell paints.
    hovered() = highlighted || down;
    over_star() = star_hovered;
    if (grid.model != nullptr && row >= 0)
        grid.model->paintListBoxItem(row, g, getWidth(), getHeight(), row == grid.selected_row);
    hovered() = false;
    over_star() = false;
    // The focus outline is left out on the selected tile, which has a border of its own.
    if (hasKeyboardFocus(true) && row != grid.selected_row) {
        g.setColour(juce::Colour(0xff6976f5));
        g.drawRoundedRectangle(4.0f, 5.0f, static_cast<float>(std::max(getWidth() - 8, 0)),
                               static_cast<float>(std::max(getHeight() - 10, 0)), 16.0f, 1.5f);
    }
}

// ---- grid --------------------------------------------------------------------------------------

EffectTileGrid::EffectTileGrid(juce::String const& name, juce::ListBoxModel* list_model) : model(list_model) {
    setName(name);
    setTitle(name);
    addAndMakeVisible(view);
    // The false keeps ownership here: content is a member and must not be deleted by the viewport.
    view.setViewedComponent(&content, false);
    view.setScrollBarsShown(true, false);
    setWantsKeyboardFocus(true);
}

EffectTileGrid::~EffectTileGrid() {
    // Cleared first, so that a focus change caused by destroying the cells cannot reach the model.
    // The viewport then lets go of content before the cells in it are removed.
    model = nullptr;
    view.setViewedComponent(nullptr, false);
    while (!cells.empty()) cells.pop_back();
    on_favorite = nullptr;
    on_context_menu = nullptr;
}

// Keys arrive here when the grid itself holds the focus, as it does after layout_cells() finds no
// selected tile in view.
bool EffectTileGrid::keyPressed(juce::KeyPress const& key) { return navigate(key); }

void EffectTileGrid::resized() { layout_view(false); }

// Counts the grid and its pooled cells, hidden ones included. Callers ask before they move or hide
// cells, since doing so can take the focus away.
bool EffectTileGrid::focus_in_grid() const {
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr) return false;
    if (focused == this) return true;
    for (auto const& c : cells)
        if (c.get() == focused) return true;
    return false;
}

// Null also when the selected row is scrolled out of sight, so Return and Shift+F10 do not act on
// a tile the user cannot see.
EffectTileGrid::Cell* EffectTileGrid::selected_cell() const {
    if (selected_row < 0) return nullptr;
    auto const area = view.getViewArea();
    for (auto const& c : cells)
        if (c->isVisible() && c->row == selected_row && c->getBounds().intersects(area)) return c.get();
    return nullptr;
}

void EffectTileGrid::layout_view(bool keep) {
    bool const focus = focus_in_grid();
    // Resizing and scrolling the viewport below call visibleAreaChanged(). With the flag set those
    // calls return at once, and a single layout follows when the sizes agree.
    laying_out = true;
    view.setBounds(getLocalBounds());
    int const cw = getWidth() - scroll_allowance;
    // At least one column, however narrow the grid, which also keeps the divisions by columns
    // valid.
    columns = std::max(cw / min_tile_width, 1);
    content.setSize(std::max(cw, 1), ceil_div(row_count, columns) * kTile);
    // Keeps the selected tile in view when asked to or when the user is working in the grid. A
    // resize without focus leaves the scroll position to the viewport.
    if ((keep || focus) && selected_row >= 0) {
        int const top = (selected_row / columns) * kTile;
        auto const area = view.getViewArea();
        if (top < area.getY())
            view.setViewPosition(0, top);
        else if (area.getBottom() < top + kTile)
            view.setViewPosition(0, top + kTile - area.getHeight());
    }
    laying_out = false;
    layout_cells(focus);
}

void EffectTileGrid::layout_cells(bool focus) {
    if (laying_out) return;
    if (!focus) focus = focus_in_grid();
    laying_out = true;
    auto const area = view.getViewArea();
    // The first row of the topmost line that is at least partly visible.
    int const first = (area.getY() / kTile) * columns;
    // One line more than fits, because a view scrolled to mid-tile cuts through a line at both
    // ends. For a height of 2.5 tiles and 3 columns that is 3 * (3 + 1) = 12 cells; with 10 rows
    // and first = 3, 7 remain.
    int needed = columns * (ceil_div(getHeight(), kTile) + 1);
    needed = std::max(std::min(needed, row_count - first), 0);
    // The pool grows but never shrinks here; surplus cells are hidden below and reused later.
    while (static_cast<int>(cells.size()) < needed) {
        auto cell = std::make_unique<Cell>(*this);
        content.addAndMakeVisible(*cell);
        cells.push_back(std::move(cell));
    }
    int const tile_w = std::max(content_width() / columns, 1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto& cell = *cells[i];
        bool const shown = static_cast<int>(i) < needed;
        cell.setVisible(shown);
        if (!shown) continue;
        // A cell has no fixed row. Everything that depends on the row is set again on each pass,
        // since scrolling by a line gives every cell another effect.
        cell.row = first + static_cast<int>(i);
        juce::String const text = model != nullptr ? model->getNameForRow(cell.row) : juce::String();
        cell.setButtonText(text);
        cell.setTitle(text);
        cell.setTooltip(text);
        cell.setToggleState(cell.row == selected_row, juce::dontSendNotification);
        cell.setComponentID("effect-tile-" + juce::String(cell.row));
        cell.setBounds(tile_w * (cell.row % columns), (cell.row / columns) * kTile, tile_w, kTile);
        cell.repaint();
    }
    if (focus) {
        auto* now = juce::Component::getCurrentlyFocusedComponent();
        // Focus is restored if it got lost while cells were hidden or is still in the grid. If
        // another component has taken it meanwhile, it stays there.
        if (now == nullptr || focus_in_grid()) {
            if (auto* target = selected_cell())
                target->grabKeyboardFocus();
            else if (isShowing())
                grabKeyboardFocus();
        }
    }
    laying_out = false;
}

void EffectTileGrid::selectRow(int r) {
    // Any row outside the list means no selection. The early return below keeps repeated calls
    // from notifying the model again.
    if (r < 0 || r >= row_count) r = -1;
    if (r == selected_row) return;
    bool const focus = focus_in_grid();
    selected_row = r;
    laying_out = true;
    if (r >= 0) {
        int const top = (r / columns) * kTile;
        auto const area = view.getViewArea();
        if (top < area.getY())
            view.setViewPosition(0, top);
        else if (area.getBottom() < top + kTile)
            view.setViewPosition(0, top + kTile - area.getHeight());
    }
    laying_out = false;
    layout_cells(focus);
    // Told last, when the selection, the scroll position and the cells already agree, so the model
    // may call back into the grid.
    if (model != nullptr) model->selectedRowsChanged(selected_row);
}

bool EffectTileGrid::navigate(juce::KeyPress const& key) {
    if (key.getKeyCode() == juce::KeyPress::F10Key && key.getModifiers().isShiftDown()) {
        auto* cell = selected_cell();
        if (cell == nullptr || !on_context_menu) return false;
        on_context_menu(selected_row, cell->getScreenBounds().getCentre());
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::returnKey) {
        // Return is consumed even when no selected tile is in view, so it never falls through to
        // the button.
        if (model != nullptr && selected_cell() != nullptr) model->returnKeyPressed(selected_row);
        return true;
    }
    // With nothing selected, right and down pick row 0 instead of stepping past it; left and up go
    // negative and are clamped to 0 as well.
    int const s = selected_row < 0 ? 0 : selected_row;
    int target = 0;
    int const code = key.getKeyCode();
    if (code == juce::KeyPress::leftKey)
        target = s - 1;
    else if (code == juce::KeyPress::rightKey)
        target = selected_row < 0 ? 0 : s + 1;
    else if (code == juce::KeyPress::upKey)
        target = s - columns;
    else if (code == juce::KeyPress::downKey)
        target = selected_row < 0 ? 0 : s + columns;
    else if (code == juce::KeyPress::homeKey)
        target = 0;
    else if (code == juce::KeyPress::endKey)
        target = row_count - 1;
    else
        return false;
    // With 10 rows and 3 columns, down from row 8 gives 11 and is clamped to 9. An empty list is
    // handled apart, because std::clamp needs its lower bound not to exceed the upper.
    target = row_count <= 0 ? -1 : std::clamp(target, 0, row_count - 1);
    selectRow(target);
    return true;
}

// One flag for all grids, valid while paintButton() runs. A painter called from anywhere else sees
// false.
bool& EffectTileGrid::hovered() {
    static bool flag = false;
    return flag;
}

bool& EffectTileGrid::over_star() {
    static bool flag = false;
    return flag;
}

// ---- painters ----------------------------------------------------------------------------------

void EffectTileGrid::paint_tile(juce::Graphics& g, int w, int h, bool selected, juce::String const& name,
                                juce::String const& category, juce::Image const& artwork, juce::String const& action) {
    using R = juce::Rectangle<float>;
    juce::Colour const white(0xffffffff), black(0xff000000);
    // Clamped before subtracting so that tiny tiles give 0, not a negative size. A tile of 200 by
    // 180 has a card of 194 by 172 and an inner area of 192 by 170, the sizes used in the examples
    // below.
    float const W = static_cast<float>(std::max(w, 6) - 6);
    float const H = static_cast<float>(std::max(h, 8) - 8);
    R const card(3.0f, 4.0f, W, H);
    float const IW = std::max(W - 2.0f, 0.0f);
    float const IH = std::max(H - 2.0f, 0.0f);
    R const inner(4.0f, 5.0f, IW, IH);
    auto const accent = DesktopTheme::category_colour(category);
    bool const emphasised = selected || hovered();
    auto const light_accent = accent.interpolatedWith(white, 0.45f);

    // 1. Card fill.
    if (selected) {
        DesktopTheme::draw_soft_shadow(g, {9.0f, 10.0f, std::max(W - 12.0f, 0.0f), std::max(H - 12.0f, 0.0f)}, 16.0f, 8.0f,
                                       0.26f, juce::Colour(0xff6976f5));
        g.setColour(white.withAlpha(0.09f));
    } else {
        g.setColour(black.withAlpha(0.2f));
    }
    g.fillRoundedRectangle(card, 16.0f);

    // 2. Glow.
    {
        // Restores the clip at the end of the block; the border after it would otherwise be cut by
        // the card shape.
        juce::Graphics::ScopedSaveState save(g);
        juce::Path shape;
        shape.addRoundedRectangle(card, 16.0f);
        g.reduceClipRegion(shape);
        float const cx = W * 0.5f + 3.0f, cy = H * 0.4f + 4.0f;
        juce::ColourGradient glow(accent.withAlpha(emphasised ? 0.26f : 0.15f), cx, cy, accent.withAlpha(0.0f),
                                  cx + W * 0.62f, cy, true);
        g.setGradientFill(glow);
        g.fillRect(card);
    }

    // 3. Border.
    if (selected) {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff308ef2), 3.0f, 4.0f, juce::Colour(0xffcc4bfa), W + 3.0f,
                                               H + 4.0f, false));
        g.drawRoundedRectangle(inner, 16.0f, 2.0f);
    } else {
        g.setColour(emphasised ? white.withAlpha(0.18f) : juce::Colour(0x14ffffff));
        // The half-pixel offset puts a stroke one pixel wide exactly on the card's outermost
        // pixels.
        g.drawRoundedRectangle(3.5f, 4.5f, std::max(W - 1.0f, 0.0f), H - 1.0f, 16.0f, 1.0f);
    }

    // 4. Action band.
    bool const band = action.isNotEmpty();
    float body = IH;
    juce::Path inner_shape;
    inner_shape.addRoundedRectangle(inner, 15.0f);
    if (band) {
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(inner_shape);
        // 2 for the accent line, 18 for the category and 22 for the action make 42; without a
        // category it is 2 + 22 = 24.
        float const B = std::min(IH, category.isNotEmpty() ? 42.0f : 24.0f);
        // The inner area starts at y = 5, so an inner height of 170 with a band of 42 gives a top
        // of 133 and leaves a body of 128 above it.
        float const T = IH + 5.0f - B;
        g.setColour(juce::Colour(0xff17141a));
        g.fillRect(R(4.0f, T, IW, B));
        g.setColour(accent.withAlpha(0.85f));
        g.fillRect(R(4.0f, T, IW, std::min(B, 2.0f)));
        float y = T + std::min(B, 2.0f);
        float rest = B - std::min(B, 2.0f);
        float const tw = std::max(IW - 16.0f, 0.0f);
        if (category.isNotEmpty()) {
            float const box = std::min(rest, 18.0f);
            g.setColour(light_accent);
            g.setFont(DesktopTheme::font(10.5f, true).withExtraKerningFactor(0.04f));
            g.drawFittedText(category.toUpperCase(), R(12.0f, y, tw, box).toNearestInt(), juce::Justification::centred, 1);
            y += box;
            rest -= box;
        }
        g.setColour(juce::Colour(0xfff5f5f5));
        g.setFont(DesktopTheme::font(11.0f, true));
        g.drawFittedText(action, R(12.0f, y, tw, rest).toNearestInt(), juce::Justification::centred, 1);
        body = IH - B;
    }

    // 5. Square artwork.
    if (artwork.isValid() && std::abs(artwork.getWidth() - artwork.getHeight()) * 8 <= artwork.getWidth()) {
        float const S = (!band && category.isNotEmpty()) ? std::min(26.0f, body) : 0.0f;
        float const A = body - S;
        // Without a band, the body of 170 less the strip of 26 leaves a side of 144, from y = 5 to
        // 149, where the strip begins. Emphasis makes it 150 and lifts it by 3; the inner shape
        // clips what sticks out.
        float const side = std::min(A, IW) + ((!band && emphasised) ? 6.0f : 0.0f);
        float const cx = IW * 0.5f + 4.0f;
        float cy = band ? A * 0.5f + 5.0f : side * 0.5f + 5.0f;
        if (emphasised) cy -= 3.0f;
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(inner_shape);
        // Images are drawn with the current opacity, which the translucent fills above have
        // changed.
        g.setOpacity(1.0f);
        g.drawImage(artwork, R(cx - side * 0.5f, cy - side * 0.5f, side, side), juce::RectanglePlacement::centred);
        if (S > 0.0f) {
            float const top = body + 5.0f - S;
            g.setColour(juce::Colour(0xff17141a).withAlpha(0.94f));
            g.fillRect(R(4.0f, top, IW, S));
            g.setColour(accent.withAlpha(0.85f));
            g.fillRect(R(4.0f, top, IW, 2.0f));
            g.setColour(light_accent);
            g.setFont(DesktopTheme::font(11.5f, true).withExtraKerningFactor(0.04f));
            g.drawFittedText(category.toUpperCase(), R(12.0f, top, std::max(IW - 16.0f, 0.0f), S).toNearestInt(),
                             juce::Justification::centred, 1, 0.8f);
        }
        // Square artwork fills the tile, so the name is not painted; layout_cells() still provides
        // it as tooltip and title.
        return;
    }

    // 6. Pedal layout.
    float const AW = band ? std::max(IW - 22.0f, 0.0f) : std::max(W - 24.0f, 0.0f);
    float const AH = band ? std::max(body - 22.0f, 0.0f) : std::max(H - 24.0f, 0.0f);
    // Height reserved under the picture: 54 for name and category chip, or 26 for the name when
    // the band already carries the category.
    int const cap = band ? 26 : 54;
    int const ah = static_cast<int>(std::lround(AH));
    int const aw = static_cast<int>(std::lround(AW));
    int const N = std::min(ah, cap);
    // For 200 by 180 without a band, aw is 170 and ah 148, so bh = 148 - 54 - 4 = 90 and the
    // picture ends at y = 108, with the name at 110.
    int bw = aw, bh = std::max(ah - N - 4, 0), bx = 15, by = 18;
    // Grows by 6 and moves 3 left, which keeps it centred, and 5 up, so its bottom edge sinks by a
    // single pixel and stays clear of the name.
    if (emphasised) {
        bw += 6;
        bh += 6;
        bx = 12;
        by = 13;
    }
    R const box(static_cast<float>(bx), static_cast<float>(by), static_cast<float>(bw), static_cast<float>(bh));
    if (!artwork.isValid()) {
        DesktopTheme::draw_pedal(g, box, accent, name);
    } else {
        // The smaller ratio fits the whole image without distortion: 300 by 600 in a box of 170 by
        // 90 is scaled by 0.15 to 45 by 90 and centred.
        float const scale = std::min(box.getWidth() / static_cast<float>(artwork.getWidth()),
                                     box.getHeight() / static_cast<float>(artwork.getHeight()));
        float const dw = static_cast<float>(artwork.getWidth()) * scale;
        float const dh = static_cast<float>(artwork.getHeight()) * scale;
        float const x = box.getX() + (box.getWidth() - dw) * 0.5f;
        float const y = box.getY() + (box.getHeight() - dh) * 0.5f;
        DesktopTheme::draw_soft_shadow(g, {x + 0.16f * dw, y + 0.11f * dh, dw - 0.32f * dw, dh - 0.12f * dh}, 10.0f,
                                       0.12f * dw, 0.42f, black);
        g.setColour(white);
        g.drawImage(artwork, R(x, y, dw, dh), juce::RectanglePlacement::centred);
    }
    g.setColour(juce::Colour(0xfff5f5f5));
    g.setFont(DesktopTheme::font(15.0f, true));
    juce::Rectangle<int> const name_box(15, ah - N + 16, aw, std::min(N, 26));
    g.drawFittedText(name, name_box, juce::Justification::centred, 1);
    if (!band && category.isNotEmpty())
        DesktopTheme::draw_chip(g, category, {static_cast<float>(aw) / 2.0f + 15.0f, static_cast<float>(name_box.getBottom()) + 13.0f},
                                accent, 11.5f);
}

void EffectTileGrid::paint_star(juce::Graphics& g, int w, bool favourite) {
    // Favourites keep their star at all times; other tiles show an outline while hovered.
    if (!favourite && !hovered()) return;
    float const fw = static_cast<float>(w);
    g.setColour(juce::Colour(0xff000000).withAlpha(over_star() ? 0.7f : 0.5f));
    // The disc lies 3 pixels inside each edge of the zone in_star_zone() tests, so the two have to
    // be moved together.
    g.fillEllipse(fw - 39.0f, 13.0f, 26.0f, 26.0f);
    if (favourite) {
        g.setColour(juce::Colour(0xfff1be34));
        DesktopTheme::draw_glyph(g, "star", {fw - 34.0f, 18.0f, 16.0f, 16.0f}, 1.8f);
        return;
    }
    g.setColour(juce::Colour(0xffffffff).withAlpha(over_star() ? 0.95f : 0.6f));
    g.strokePath(DesktopTheme::glyph("star"), juce::PathStrokeType(1.5f),
                 juce::AffineTransform::scale(2.0f / 3.0f).translated(fw - 34.0f, 18.0f));
}

}  // namespace orvex::plugin
