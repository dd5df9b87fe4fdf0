// The effect browser page: filtering, selection memory, status line, tiles and layout.

#include "app/editor/pickers/effect_browser.hpp"

#include <algorithm>

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/picker_look.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

using namespace picker_look;

// Turns a library scan into a filtered list of row indices and keeps the tile grid, the buttons
// and the status line in step with it. set_results() takes a new scan and rebuilds the category
// box, then filter() picks the rows, restores the selection and refreshes the status. Edits to the
// search text or the box run filter() again. The grid calls back through the ListBoxModel methods,
// and entry_at() maps its row numbers to scan entries. User actions leave through the on_
// callbacks, which are tested before use because they may be unset.
juce::Image const& find_thumbnail(std::map<std::string, juce::Image> const& images, std::string const& key) {
    static juce::Image const empty;
    auto const found = images.find(key);
    return found != images.end() ? found->second : empty;
}

EffectBrowser::EffectBrowser() {
    setComponentID("add-effect-browser");
    title.setText("Add effect", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(24.0f, true));
    title.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    status.setFont(DesktopTheme::font(14.0f, false));
    status.setColour(juce::Label::textColourId, juce::Colour(0xffa9a3cc));
    search.setTitle("Search effects");
    search.setComponentID("effect-search");
    search.setFont(DesktopTheme::font(15.0f, false));
    search.setTextToShowWhenEmpty("Search effects by name or hash", juce::Colour(0xffa9a3cc));
    search.setInputRestrictions(128);
    search.onTextChange = [this] { filter(); };
    search.onEscapeKey = [this] {
        if (on_back) on_back();
    };
    category_box.setTitle("Local effect category");
    category_box.setComponentID("local-category");
    category_box.addItem("All categories", 1);
    // The async notification arrives from the message loop, after the handler on the next line is
    // bound, so it leads to a first filter() once construction is over.
    category_box.setSelectedId(1, juce::sendNotificationAsync);
    category_box.onChange = [this] { filter(); };
    refresh_button.setComponentID("browser-refresh");
    refresh_button.onClick = [this] {
        if (on_refresh) on_refresh();
    };
    back_button.onClick = [this] {
        if (on_back) on_back();
    };
    add_button.setComponentID("browser-add-effect");
    add_button.setEnabled(false);
    add_button.onClick = [this] {
        if (auto const* e = entry_at(grid.selected_row); e != nullptr && on_add) {
            auto const chosen = *e;  // the callback may replace the scan
            on_add(chosen);
        }
    };
    import_file_button.onClick = [this] {
        if (on_import_file) on_import_file();
    };
    import_labels_button.onClick = [this] {
        if (on_import_labels) on_import_labels();
    };
    catalog_button.setComponentID("browse-orvex-catalog");
    catalog_button.onClick = [this] {
        if (on_browse_catalog) on_browse_catalog();
    };
    favorite_button.setComponentID("local-favorite");
    favorite_button.setEnabled(false);
    favorite_button.onClick = [this] { toggle_favorite(grid.selected_row); };
    grid.setComponentID("effect-results");
    grid.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    grid.on_favorite = [this](int row) { toggle_favorite(row); };
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &title, &status, &search, &category_box, &refresh_button, &back_button, &add_button, &import_file_button,
             &import_labels_button, &catalog_button, &favorite_button, &grid})
        addAndMakeVisible(c);
}

// The grid is a member and outlives this body, so its model pointer, which is this object, is
// cleared before the page starts to come apart.
EffectBrowser::~EffectBrowser() { grid.model = nullptr; }

// Goes through two levels: the grid row picks an index from rows, and that index picks the effect
// from results. Both are range-checked, because rows can still hold indices from the previous scan
// until filter() has run. With 2 effects left, an old index of 4 gives null.
LibraryEffect const* EffectBrowser::entry_at(int row) const {
    if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
    auto const index = rows[static_cast<std::size_t>(row)];
    return index < results.effects.size() ? &results.effects[index] : nullptr;
}

// A binding's category wins over the descriptor's. With neither, the result is empty: such an
// effect adds no entry to the category box and is hidden by any category other than All.
juce::String EffectBrowser::entry_category(LibraryEffect const& entry) {
    if (entry.binding) return juce::String::fromUTF8(entry.binding->effect.category.c_str());
    if (entry.descriptor) return juce::String::fromUTF8(entry.descriptor->category.c_str());
    return {};
}

void EffectBrowser::toggle_favorite(int row) {
    auto const* e = entry_at(row);
    if (e == nullptr || !on_favorite) return;
    auto const key = EffectFavorites::key(*e);
    // Sends the wanted new state and leaves favorites untouched; the star and the button text
    // follow the set, not this call.
    on_favorite(key, !favorites.contains(key));
}

void EffectBrowser::set_results(LibraryScan scan) {
    results = std::move(scan);
    refreshing = false;
    // Remembered by text, since the ids are handed out afresh for each scan.
    auto const remembered = category_box.getText();
    juce::StringArray names;
    for (auto const& e : results.effects) {
        auto const c = entry_category(e);
        // The duplicate test is case-sensitive, as is the box comparison in filter(), so "Delay"
        // and "delay" are separate entries that each match their own effects.
        if (c.isNotEmpty() && !names.contains(c)) names.add(c);
    }
    std::sort(names.begin(), names.end(), [](juce::String const& a, juce::String const& b) { return a.compareIgnoreCase(b) < 0; });
    // Silent here and at the final selection, so that rebuilding the box does not set off filter()
    // with a half-filled list; it is called directly at the end.
    category_box.clear(juce::dontSendNotification);
    category_box.addItem("All categories", 1);
    int selected = 1;
    for (int i = 0; i < names.size(); ++i) {
        // Id 1 is All categories and ComboBox keeps 0 for no selection, so names start at 2. With
        // Delay and Reverb, a remembered Reverb is i = 1 and gets id 3. A category that has
        // vanished falls back to 1.
        category_box.addItem(names[i], i + 2);
        if (names[i] == remembered && selected == 1) selected = i + 2;
    }
    category_box.setSelectedId(selected, juce::dontSendNotification);
    filter();
}

void EffectBrowser::filter() {
    // While this is set, selectedRowsChanged() leaves selected_identity alone. The selection is
    // cleared and remade below, and without the flag an effect hidden by a search would be
    // forgotten instead of being selected again when the search is cleared.
    rebuilding = true;
    rows.clear();
    auto const query = search.getText().trim();
    int found = -1;
    int const box_id = category_box.getSelectedId();
    auto const box_text = category_box.getText();
    for (std::size_t i = 0; i < results.effects.size(); ++i) {
        auto const& e = results.effects[i];
        auto const category = entry_category(e);
        // "Favorites" is a reserved filter value that tests membership of the favorites set. Other
        // values are compared with the effect's category, ignoring case.
        if (category_filter == "Favorites") {
            if (!favorites.contains(EffectFavorites::key(e))) continue;
        } else if (category_filter.isNotEmpty() && !category.equalsIgnoreCase(category_filter)) {
            continue;
        }
        // Applies on top of category_filter, so an effect has to pass both. Id 1 lets everything
        // through.
        if (box_id > 1 && category != box_text) continue;
        auto const id = library_identity(e);
        // Any one of name, identity or category is enough: "rev" keeps an effect in Reverb
        // whatever it is called.
        if (query.isNotEmpty() && !e.name.containsIgnoreCase(query) &&
            !juce::String::fromUTF8(id.c_str()).containsIgnoreCase(query) && !category.containsIgnoreCase(query))
            continue;
        // The row is the size of the list before the push, so the third effect kept gets row 2.
        // Should two effects share the identity, the later one is selected.
        if (id == selected_identity) found = static_cast<int>(rows.size());
        rows.push_back(i);
    }
    int const count = std::min(getNumRows(), EffectTileGrid::max_rows);
    grid.row_count = count;
    if (grid.selected_row >= count) grid.selected_row = -1;
    grid.layout_view(false);
    grid.repaint();
    // The old row number may now stand for a different effect. Clearing it by hand also makes
    // selectRow() below see a change when the effect lands on the same number as before; otherwise
    // it would return early.
    if (grid.selected_row != -1) {
        bool const focus = grid.focus_in_grid();
        grid.selected_row = -1;
        grid.layout_cells(focus);
        selectedRowsChanged(-1);
    }
    if (found >= 0) grid.selectRow(found);
    // Called even if nothing was found, so the buttons are brought up to date when the grid had no
    // change to report.
    selectedRowsChanged(found);
    rebuilding = false;
    // The button follows the flag here, so a change of refreshing shows on it after the next
    // filter().
    refresh_button.setEnabled(!refreshing);
    update_status();
    repaint();
}

void EffectBrowser::update_status() {
    juce::String text;
    if (refreshing) {
        text = "Refreshing local effects...";
    } else {
        // A note from the scan takes the place of the count, and the partial-list sentence is
        // added to either. An empty scan without a note replaces the whole text, that sentence
        // included.
        if (results.note.isNotEmpty())
            text = results.note;
        else
            text = juce::String(rows.size()) + (rows.size() == 1 ? " effect" : " effects") +
                   " on this Mac. Click one to add it to your Pedalboard.";
        if (results.partial) text << " Partial list: scan limit reached. Search covers this loaded subset only.";
        if (results.effects.empty() && results.note.isEmpty())
            text = "No local effects yet. Use My effects to download your library, or import an original .so.";
    }
    status.setText(text, juce::dontSendNotification);
    status.setTooltip(text);
}

// The full number of matches; filter() caps what the grid shows at max_rows, while the status line
// counts them all.
int EffectBrowser::getNumRows() { return static_cast<int>(rows.size()); }

juce::String EffectBrowser::getNameForRow(int row) {
    auto const* e = entry_at(row);
    if (e == nullptr) return {};
    // Used by the grid as button text, title and tooltip. The first 8 characters of the id tell
    // effects with equal names apart.
    return e->name + " / " + juce::String(e->id.substr(0, 8));
}

void EffectBrowser::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    auto const* e = entry_at(row);
    if (e == nullptr) return;
    auto category = entry_category(*e);
    if (category.isEmpty()) category = "Local original .so";
    EffectTileGrid::paint_tile(g, width, height, selected, e->name, category,
                               find_thumbnail(local_thumbnails, library_identity(*e)), {});
    // Painted after the tile so that the star lies on top of the artwork.
    EffectTileGrid::paint_star(g, width, favorites.contains(EffectFavorites::key(*e)));
}

void EffectBrowser::listBoxItemClicked(int row, juce::MouseEvent const& e) {
    if (EffectTileGrid::popup_click(e.mods)) return;
    if (auto const* entry = entry_at(row); entry != nullptr && on_add) {
        auto const chosen = *entry;  // the callback may replace the scan
        on_add(chosen);
    }
}

void EffectBrowser::listBoxItemDoubleClicked(int, juce::MouseEvent const&) { returnKeyPressed(grid.selected_row); }

// Ignores the row passed in and reads the grid's current selection.
void EffectBrowser::returnKeyPressed(int) {
    if (auto const* entry = entry_at(grid.selected_row); entry != nullptr && on_add) {
        auto const chosen = *entry;
        on_add(chosen);
    }
}

void EffectBrowser::selectedRowsChanged(int r) {
    auto const* e = entry_at(r);
    // Kept as an identity, not a row, so that it survives a new scan or another sort of narrowing.
    if (!rebuilding) selected_identity = e != nullptr ? library_identity(*e) : std::string();
    if (r < 0) {
        add_button.setEnabled(false);
        favorite_button.setEnabled(false);
        favorite_button.setButtonText("Add to Favorites");
        return;
    }
    add_button.setEnabled(e != nullptr);
    favorite_button.setEnabled(e != nullptr);
    favorite_button.setButtonText(e != nullptr && favorites.contains(EffectFavorites::key(*e)) ? "Remove favorite"
                                                                                                : "Add to Favorites");
}

std::pair<juce::String, juce::String> EffectBrowser::empty_state() const {
    // The search text is checked first, so a fruitless search within Favorites blames the search
    // and does not claim there are no favorites.
    if (search.getText().trim().isNotEmpty())
        return {"Nothing matches your search", "Try fewer words, or look in My effects and Explore."};
    if (category_filter == "Favorites")
        return {"No favorites yet", "Choose an effect anywhere in Add effect and add it to Favorites."};
    return {"Nothing here yet", "Import a file, or look in My effects and Explore."};
}

void EffectBrowser::paint(juce::Graphics& g) {
    // Fills the background when the page stands alone; inside a parent, the parent's own
    // background shows through.
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    // Held back during a refresh, when an empty list does not yet mean that there is nothing to
    // show.
    if (rows.empty() && !refreshing) {
        auto const [t, d] = empty_state();
        DesktopTheme::draw_empty(g, grid.getBounds(), t, d);
    }
}

void EffectBrowser::resized() {
    // The box is shown when the editor has set no category of its own. This is decided here, so a
    // new category_filter needs a resized() call to show or hide it.
    category_box.setVisible(category_filter.isEmpty());
    auto r = getLocalBounds();
    r = {r.getX() + 16, r.getY() + 16, std::max(r.getWidth() - 32, 0), std::max(r.getHeight() - 32, 0)};
    auto take_top = [&r](int h) { return r.removeFromTop(std::min(h, r.getHeight())); };
    auto header = take_top(46);
    back_button.setBounds(inset(header.removeFromRight(std::min(120, header.getWidth()))));
    title.setBounds(header);
    auto search_row = take_top(42);
    refresh_button.setBounds(inset(search_row.removeFromRight(std::min(105, search_row.getWidth()))));
    if (category_box.isVisible()) category_box.setBounds(inset(search_row.removeFromRight(std::min(170, search_row.getWidth()))));
    search.setBounds(inset(search_row));
    // Each piece is cut from what the earlier ones left, so the order decides who shrinks first.
    // At a page width of 800 the row has 768: after 165, 140, 165 and 140 the catalog button gets
    // 158 of its 190.
    auto action = r.removeFromBottom(std::min(42, r.getHeight()));
    add_button.setBounds(inset(action.removeFromRight(std::min(165, action.getWidth()))));
    import_file_button.setBounds(inset(action.removeFromRight(std::min(140, action.getWidth()))));
    favorite_button.setBounds(inset(action.removeFromLeft(std::min(165, action.getWidth()))));
    import_labels_button.setBounds(inset(action.removeFromRight(std::min(140, action.getWidth()))));
    catalog_button.setBounds(inset(action.removeFromLeft(std::min(190, action.getWidth()))));
    status.setBounds(r.removeFromBottom(std::min(46, r.getHeight())));
    // Leaves 8 pixels above and below. For a page 600 high, 568 remain inside the margins, less
    // 46, 42, 42 and 46 for the strips, which makes 392 and a grid of 376.
    grid.setBounds(r.getX(), r.getY() + 8, r.getWidth(), std::max(r.getHeight() - 16, 0));
}

}  // namespace orvex::plugin
