#pragma once
// The grid of effect tiles every effect list shows: the rows of a juce::ListBoxModel as a
// scrolling grid of fixed-height tiles, with a favourite star per tile and a context-menu
// gesture. Only the tiles in and just below the visible area exist as components: a pool
// of cell buttons, grown on demand and reused while scrolling. Message thread only.
//
// Owners change rows like this: set `row_count` (0..16384), keep `selected_row` only when
// it is below the new count, call `layout_view` and repaint. `paint_tile` and `paint_star`
// draw a tile so that every picker looks alike.

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class EffectTileGrid : public juce::Component {
public:
    static constexpr int tile_height = 218;
    static constexpr int min_tile_width = 168;
    static constexpr int scroll_allowance = 18;
    static constexpr int max_rows = 16384;

    class View : public juce::Viewport {
    public:
        explicit View(EffectTileGrid& owner) : grid(owner) {}
        ~View() override = default;
        void visibleAreaChanged(juce::Rectangle<int> const& area) override;
        EffectTileGrid& grid;
    };

    class Cell : public juce::TextButton {
    public:
        explicit Cell(EffectTileGrid& owner);
        ~Cell() override = default;
        void mouseMove(juce::MouseEvent const& e) override;
        void mouseExit(juce::MouseEvent const& e) override;
        void mouseUp(juce::MouseEvent const& e) override;
        void mouseDoubleClick(juce::MouseEvent const& e) override;
        bool keyPressed(juce::KeyPress const& key) override;
        void focusGained(juce::Component::FocusChangeType cause) override;
        void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

        // The favourite hot spot in the tile's own coordinates (right and bottom excluded).
        bool in_star_zone(juce::Point<int> p) const;

        EffectTileGrid& grid;
        int row = -1;
        bool star_hovered = false;
    };

    EffectTileGrid(juce::String const& name, juce::ListBoxModel* list_model);
    ~EffectTileGrid() override;
    EffectTileGrid(EffectTileGrid const&) = delete;
    EffectTileGrid& operator=(EffectTileGrid const&) = delete;

    bool keyPressed(juce::KeyPress const& key) override;
    void resized() override;

    void selectRow(int row);
    void layout_view(bool keep_selection_visible);
    void layout_cells(bool focus_in_grid);
    bool navigate(juce::KeyPress const& key);
    bool focus_in_grid() const;
    // The visible cell showing the selected row whose bounds meet the visible area, or null.
    Cell* selected_cell() const;
    int content_width() const noexcept { return std::max(getWidth() - scroll_allowance, 1); }

    static void paint_tile(juce::Graphics& g, int width, int height, bool selected, juce::String const& name,
                           juce::String const& category, juce::Image const& artwork, juce::String const& action);
    static void paint_star(juce::Graphics& g, int width, bool favourite);
    static bool& hovered();
    // A pop-up-menu click: the right button, or any click with Control held.
    static bool popup_click(juce::ModifierKeys const& mods) { return mods.isPopupMenu() || mods.isCtrlDown(); }
    static bool& over_star();

    std::function<void(int)> on_favorite;
    std::function<void(int, juce::Point<int>)> on_context_menu;
    juce::ListBoxModel* model = nullptr;
    int selected_row = -1;
    int row_count = 0;
    int columns = 1;
    bool laying_out = false;
    juce::Component content;
    View view{*this};
    std::vector<std::unique_ptr<Cell>> cells;
};

}  // namespace orvex::plugin
