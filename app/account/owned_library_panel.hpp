#pragma once
// The "My effects" list: the account's owned effects as tiles with their local download
// state, a search field, a status filter and a details column with the pedal artwork, and
// the actions download, add to board, check the local file and favourite. It holds no account
// logic: the account page fills it and starts what its callbacks ask. Message thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/owned_inventory.hpp"
#include "app/backend/artwork_cache.hpp"
#include "app/backend/download_receipts.hpp"
#include "app/backend/download_workflow.hpp"
#include "app/editor/board/pedal_canvas.hpp"
#include "app/editor/pickers/effect_tile_grid.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

class OwnedLibraryPanel : public juce::Component, public juce::ListBoxModel {
public:
    static constexpr std::size_t max_thumbnails = 64;
    // Status filter items.
    enum Status { all = 1, available = 2, needs_download = 3, attention = 4, active = 5 };

    OwnedLibraryPanel();
    ~OwnedLibraryPanel() override;

    void clear();
    void set_inventory(backend::OwnedInventory next);
    void set_local(std::map<std::string, backend::LocalDownload> states, bool replace);
    void set_downloaded(std::string const& guid, LibraryEffect installed,
                        std::shared_ptr<backend::PreparedArtwork const> prepared, std::string version);
    bool select_effect(std::int64_t id, std::string const& guid);
    void filter();
    juce::String row_status(catalog::Effect const& effect) const;
    // The effect of a visible row, or null.
    catalog::Effect const* row_effect(int row) const;

    // juce::Component
    void resized() override;
    // juce::ListBoxModel
    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    juce::String getNameForRow(int row) override;
    void listBoxItemClicked(int row, juce::MouseEvent const& e) override;
    void selectedRowsChanged(int row) override;

    std::function<void()> on_refresh;
    std::function<void()> on_explore;
    std::function<void(catalog::Effect)> on_download;
    std::function<void(LibraryEffect)> on_add_to_board;
    std::function<void(catalog::Effect)> on_check_local;
    std::function<void(std::string, bool)> on_favorite;

    backend::OwnedInventory inventory;
    bool inventory_loaded = false;
    std::vector<catalog::Effect> effects;
    std::vector<std::size_t> rows;
    std::string selected_guid;
    juce::String category;
    std::set<std::string> favorites;
    std::map<std::string, backend::LocalDownload> local;
    std::vector<backend::DownloadAttempt> attempts;
    bool busy = false;
    bool downloads_active = false;
    bool filtering = false;
    std::string pending_add_guid;
    std::string artwork_guid;
    std::shared_ptr<backend::PreparedArtwork const> artwork;
    std::map<std::string, juce::Image> thumbnails;

    juce::TextEditor search;
    juce::ComboBox status_filter;
    EffectTileGrid grid{"Owned Orvex effects", this};
    juce::TextEditor details;
    juce::Label counts;
    juce::Label note;
    juce::TextButton refresh_button{"Refresh My effects"};
    juce::TextButton download_button{"Download effect"};
    juce::TextButton add_button{"Add to board"};
    juce::TextButton explore_button{"Explore Sonovault"};
    juce::TextButton check_button{"Check selected local file"};
    juce::TextButton favorite_button{"Add to Favorites"};
    PedalCanvas artwork_view;

private:
    catalog::Effect const* selected() const;
    backend::LocalDownload const* local_of(std::string const& guid) const;
    backend::DownloadAttempt const* latest(std::string const& guid) const;
    bool present(std::string const& guid) const;
    bool is_active(std::string const& guid) const;
    bool needs_attention(std::string const& guid) const;
    bool passes_category(catalog::Effect const& effect) const;
    bool may_download() const { return !busy || downloads_active; }
    void index_effects();

    // Per effect of `effects`: the text the search looks in; and `effects` in display order.
    std::vector<juce::String> haystacks;
    std::vector<std::size_t> display_order;
    void toggle_favorite(int row);
};

}  // namespace orvex::plugin
