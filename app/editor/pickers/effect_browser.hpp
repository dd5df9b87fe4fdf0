#pragma once
// The picker of effects installed on this Mac: the last library scan as tiles, narrowed by
// a search text, a category the editor sets and a category box; a click adds the effect to
// the board. The page owns no data source: the editor feeds it and binds its callbacks.
// Message thread only.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/editor/pickers/effect_tile_grid.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

// The image stored under the key, or one shared empty image.
juce::Image const& find_thumbnail(std::map<std::string, juce::Image> const& images, std::string const& key);

class EffectBrowser : public juce::Component, public juce::ListBoxModel {
public:
    EffectBrowser();
    ~EffectBrowser() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    int getNumRows() override;
    juce::String getNameForRow(int row) override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void listBoxItemClicked(int row, juce::MouseEvent const& e) override;
    void selectedRowsChanged(int row) override;
    void listBoxItemDoubleClicked(int row, juce::MouseEvent const& e) override;
    void returnKeyPressed(int row) override;

    void set_results(LibraryScan scan);
    void filter();
    void update_status();
    static juce::String entry_category(LibraryEffect const& entry);
    // The empty state drawn for the current rows (title, detail).
    std::pair<juce::String, juce::String> empty_state() const;

    std::function<void(LibraryEffect const&)> on_add;
    std::function<void()> on_back;
    std::function<void()> on_refresh;
    std::function<void()> on_import_file;
    std::function<void()> on_import_labels;
    std::function<void()> on_browse_catalog;
    std::function<void(std::string, bool)> on_favorite;
    LibraryScan results;
    std::vector<std::size_t> rows;
    std::string selected_identity;
    juce::String category_filter;
    std::set<std::string> favorites;
    juce::TextButton favorite_button{"Add to Favorites"};
    bool rebuilding = false;
    bool refreshing = false;
    juce::Label title, status;
    juce::TextEditor search;
    juce::TextButton refresh_button{"Refresh"}, back_button{"Back to board"}, add_button{"Add to Pedalboard"},
        import_file_button{"Import file"}, import_labels_button{"Import labels"}, catalog_button{"Browse Orvex catalog"};
    EffectTileGrid grid{"Available local effects", this};
    juce::ComboBox category_box;
    std::map<std::string, juce::Image> local_thumbnails;

private:
    void toggle_favorite(int row);
    LibraryEffect const* entry_at(int row) const;
};

}  // namespace orvex::plugin
