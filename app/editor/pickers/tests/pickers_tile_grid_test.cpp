// The tile grid: layout at its widths, cell reuse, the keyboard and mouse contract and the
// square-artwork rule of the tile painter.

#include <vector>

#include "app/editor/pickers/effect_tile_grid.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

using testing::click;

// Drives a tile grid through a list model that records each callback, and compares the grid's
// state and those records with worked-out values. The fixture joins one model to one grid, sets
// the row count and size, and forces a layout, so the tests need no window. They then scroll, send
// keys or simulate clicks, and read the grid's own fields. A last helper paints a single tile into
// an image and judges the layout from one pixel.
struct Model : juce::ListBoxModel {
    int rows = 0;
    std::vector<int> changed, clicked, returned;
    int getNumRows() override { return rows; }
    juce::String getNameForRow(int row) override { return "Row " + juce::String(row); }
    void paintListBoxItem(int, juce::Graphics&, int, int, bool) override {}
    void listBoxItemClicked(int row, juce::MouseEvent const&) override { clicked.push_back(row); }
    void selectedRowsChanged(int row) override { changed.push_back(row); }
    void returnKeyPressed(int row) override { returned.push_back(row); }
};

class PickersTileGrid : public testing::JuceRuntime {
protected:
    // Sets the row count in both the model and the grid, then asks for the layout directly,
    // because setBounds with an unchanged size triggers none. A test can call it repeatedly on the
    // same grid.
    void show(int rows, int width, int height) {
        model.rows = rows;
        grid.row_count = rows;
        grid.setBounds(0, 0, width, height);
        grid.layout_view(false);
    }
    int visible_cells() const {
        int n = 0;
        // Counts visible cells instead of taking the size of the list, since cells from an
        // earlier, larger layout may still be there but hidden.
        for (auto const& c : grid.cells) n += c->isVisible() ? 1 : 0;
        return n;
    }
    // Declared before the grid, which receives its address; the model is thus built first and
    // destroyed last.
    Model model;
    EffectTileGrid grid{"Tiles", &model};
};

TEST_F(PickersTileGrid, columns_content_and_cells_follow_the_width) {
    // The expected content is 18 px narrower than the grid, with a minimum of 1, and holds one
    // column for each full 168 px, again at least one. So 354 gives 336 and two columns, and 700
    // gives 682 and four.
    struct Case {
        int width, rows, columns, content_width, cells;
    } const cases[] = {
        {185, 10, 1, 167, 4},   // 167 px of content: one column; ceil(600/218)+1 = 4 rows of cells
        {186, 10, 1, 168, 4},
        {354, 10, 2, 336, 8},   // two columns
        {18, 3, 1, 1, 3},       // no room: content width 1, cells limited to the rows
        {700, 0, 4, 682, 0},    // no rows, no visible cell
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.width);
        show(c.rows, c.width, 600);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.content.getWidth(), c.content_width);
        // Integer division that rounds up to whole lines of tiles: 10 rows in 2 columns make (10 +
        // 1) / 2 = 5 lines, or 1090 px. Zero rows give zero height.
        EXPECT_EQ(grid.content.getHeight(), (c.rows + c.columns - 1) / c.columns * 218);
        EXPECT_EQ(visible_cells(), c.cells);
    }
    show(10, 354, 600);
    auto const& third = *grid.cells[2];
    EXPECT_EQ(third.getComponentID(), "effect-tile-2");
    EXPECT_EQ(third.getButtonText(), "Row 2");
    EXPECT_EQ(third.getTitle(), "Row 2");
    // With two columns, row 2 opens the second line, so its tile starts at x 0 and y 218.
    EXPECT_EQ(third.getBounds(), juce::Rectangle<int>(0, 218, 168, 218));
}

TEST_F(PickersTileGrid, scrolling_reuses_the_cells_for_later_rows) {
    // Two columns, and a view exactly two lines high (436 = 2 x 218).
    show(400, 354, 436);
    auto const pool = grid.cells.size();
    grid.view.setViewPosition(0, 218 * 50);
    EXPECT_EQ(grid.cells.size(), pool);
    // Fifty lines of two tiles lie above the view, so the first cell now stands for row 100,
    // without any new cell having been made.
    EXPECT_EQ(grid.cells[0]->row, 100);
    EXPECT_EQ(grid.cells[0]->getComponentID(), "effect-tile-100");
    grid.selectRow(399);  // the last row scrolls into view
    EXPECT_EQ(grid.view.getViewPositionY(), 198 * 218);  // the bottom of the content
}

TEST_F(PickersTileGrid, keys_move_the_selection_within_the_rows) {
    show(10, 540, 600);  // three columns
    ASSERT_EQ(grid.columns, 3);
    // With three columns, up and down move by 3 and the result is held within 0 to 9: 2 - 3
    // becomes 0, and 8 + 3 becomes 9. From -1, where nothing is selected, the arrows tried here go
    // to row 0.
    struct Case {
        int from;
        int key;
        int to;
    } const cases[] = {
        {-1, juce::KeyPress::rightKey, 0}, {-1, juce::KeyPress::downKey, 0}, {-1, juce::KeyPress::leftKey, 0},
        {0, juce::KeyPress::leftKey, 0},   {2, juce::KeyPress::upKey, 0},    {4, juce::KeyPress::downKey, 7},
        {8, juce::KeyPress::downKey, 9},   {9, juce::KeyPress::rightKey, 9}, {5, juce::KeyPress::homeKey, 0},
        {1, juce::KeyPress::endKey, 9},    {4, juce::KeyPress::upKey, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(juce::String(c.from) + " key " + juce::String(c.key));
        // Written directly so that each case starts from its own row, whatever the one before it
        // left behind.
        grid.selected_row = c.from;
        EXPECT_TRUE(grid.navigate(juce::KeyPress(c.key)));
        EXPECT_EQ(grid.selected_row, c.to);
    }
    // A key the grid has no use for is reported as not handled.
    EXPECT_FALSE(grid.navigate(juce::KeyPress('a')));
}

TEST_F(PickersTileGrid, without_rows_keys_select_nothing_and_return_is_consumed) {
    show(0, 540, 600);
    for (int key : {juce::KeyPress::rightKey, juce::KeyPress::downKey, juce::KeyPress::endKey}) {
        // The key still counts as handled, although the selection stays at -1 and the model hears
        // nothing.
        EXPECT_TRUE(grid.navigate(juce::KeyPress(key)));
        EXPECT_EQ(grid.selected_row, -1);
    }
    EXPECT_TRUE(grid.navigate(juce::KeyPress(juce::KeyPress::returnKey)));
    EXPECT_TRUE(model.returned.empty());
    EXPECT_TRUE(model.changed.empty());
}

TEST_F(PickersTileGrid, selecting_notifies_once_and_return_reaches_the_selected_row) {
    show(10, 540, 600);
    grid.selectRow(4);
    // Selecting the same row again must not notify the model a second time.
    grid.selectRow(4);
    EXPECT_EQ(model.changed, std::vector<int>{4});
    EXPECT_TRUE(grid.cells[4]->getToggleState());
    EXPECT_TRUE(grid.navigate(juce::KeyPress(juce::KeyPress::returnKey)));
    EXPECT_EQ(model.returned, std::vector<int>{4});
    grid.selectRow(99);  // outside: nothing selected
    EXPECT_EQ(grid.selected_row, -1);
    // Losing the selection is also a change, and the model is told of it with -1.
    EXPECT_EQ(model.changed.back(), -1);
}

TEST_F(PickersTileGrid, clicks_select_star_popup_and_outside_releases_follow_the_contract) {
    show(6, 540, 600);
    std::vector<int> stars;
    std::vector<int> menus;
    grid.on_context_menu = [&](int row, juce::Point<int>) { menus.push_back(row); };
    auto& cell = *grid.cells[1];
    // The star point is measured from the right edge, so it follows the tile's width; the body
    // point lies well away from it.
    juce::Point<int> const star(cell.getWidth() - 30, 20), body(60, 120);

    // Without a favourite action the star zone is part of the tile.
    click(cell, star, star);
    EXPECT_EQ(model.clicked, std::vector<int>{1});
    EXPECT_EQ(grid.selected_row, 1);

    grid.on_favorite = [&](int row) { stars.push_back(row); };
    auto& other = *grid.cells[2];
    click(other, star, star);
    EXPECT_EQ(stars, std::vector<int>{2});
    EXPECT_EQ(grid.selected_row, 2);  // selected through the click action
    // The star click selects the row but must not reach the model as a click, so the list still
    // holds only the first one.
    EXPECT_EQ(model.clicked, std::vector<int>{1});

    auto& third = *grid.cells[3];
    // A right click and a left click with Ctrl both ask for the menu. Each selects the row, and
    // neither activates it.
    click(third, body, body, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier));
    click(third, body, body, juce::ModifierKeys(juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::leftButtonModifier));
    EXPECT_EQ(menus, (std::vector<int>{3, 3}));
    EXPECT_EQ(grid.selected_row, 3);
    EXPECT_EQ(model.clicked, std::vector<int>{1});

    grid.on_context_menu = nullptr;  // a pop-up click without the action still never activates
    click(third, body, body, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(model.clicked, std::vector<int>{1});

    auto& fourth = *grid.cells[4];
    // A tile is 218 px high, so y = 400 lies below it, and a press released there is no click.
    click(fourth, body, {body.x, 400});  // released outside the tile
    EXPECT_EQ(model.clicked, std::vector<int>{1});

    // The same press released inside the tile does count, which shows that the release point alone
    // made the difference.
    click(fourth, body, body);
    EXPECT_EQ(model.clicked, (std::vector<int>{1, 4}));
}

// A bright artwork pixel low in the tile shows the artwork alone (square) rather than the
// pedal layout, whose picture ends above the name line.
bool drawn_square(int w, int h) {
    juce::Image art(juce::Image::ARGB, w, h, true);
    art.clear(art.getBounds(), juce::Colour(0xff00ff00));
    juce::Image tile(juce::Image::ARGB, 200, 218, true);
    {
        // The inner block destroys the Graphics before the pixel is read, so that the drawing is
        // finished by then.
        juce::Graphics g(tile);
        EffectTileGrid::paint_tile(g, 200, 218, false, "Name", {}, art, {});
    }
    // Tests for strong green with little red, so a light or white pixel is not mistaken for the
    // artwork.
    return tile.getPixelAt(100, 190).getGreen() > 200 && tile.getPixelAt(100, 190).getRed() < 60;
}

TEST_F(PickersTileGrid, nearly_square_artwork_is_drawn_alone) {
    EXPECT_TRUE(drawn_square(100, 112));   // |-12| x 8 = 96 <= 100
    EXPECT_FALSE(drawn_square(100, 113));  // 104 > 100: the pedal layout
    EXPECT_TRUE(drawn_square(64, 64));
}

}  // namespace
}  // namespace orvex::plugin
