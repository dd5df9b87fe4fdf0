#pragma once
// The "Add effect" picker: one list of the cloud catalog, the account's owned effects and
// the installed local effects, searched, filtered by category, ordered favourites first and
// kept selected by identity across rebuilds. Rows point into the browser's own containers
// and are rebuilt by `filter` after every change of a source. Message thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/backend/catalog_store.hpp"
#include "app/editor/pickers/effect_tile_grid.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

// The record's id, the byte length of its GUID, the GUID and the version, ':'-separated.
std::string thumbnail_key(orvex::catalog::Effect const& effect);
// `thumbnail_key` + ":" + the artwork address the thumbnail is made from.
std::string catalog_thumbnail_key(orvex::catalog::Effect const& effect);

class CatalogBrowser : public juce::Component, public juce::ListBoxModel {
public:
    struct Row {
        orvex::catalog::Effect const* effect = nullptr;
        LibraryEffect const* local = nullptr;
        bool owned = false;
    };
    enum class ThumbnailSource { cached = 0, published = 1 };
    using CatalogKey = std::tuple<std::uint32_t, std::string, std::string>;
    static constexpr std::size_t max_thumbnails = 64;

    CatalogBrowser();
    ~CatalogBrowser() override;

    // ---- data (rows, filtering, selection memory) -----------------------------------------
    void set_local_effects(std::vector<LibraryEffect> effects, std::string preferred_local_id);
    void set_results(backend::CatalogResult result, bool busy);
    void set_busy(bool busy);
    void set_online_enabled(bool on);
    void set_owned_effects(std::vector<orvex::catalog::Effect> effects);
    void set_local_scan_report(LibraryScan const& scan);
    void filter();
    LibraryEffect const* matching_local(orvex::catalog::Effect const& effect) const;
    bool selected_owned(orvex::catalog::Effect const& effect) const;
    static std::string identity(Row const& row);
    static juce::String local_category(LibraryEffect const& effect);
    static CatalogKey catalog_key(orvex::catalog::Effect const& effect);
    std::vector<orvex::catalog::Effect const*> visible_effects() const;
    juce::Image thumbnail(orvex::catalog::Effect const& effect) const;
    bool has_published_thumbnail(orvex::catalog::Effect const& effect) const;
    void set_thumbnail(orvex::catalog::Effect const& effect, juce::Image image, ThumbnailSource source);
    juce::String row_name(Row const& row) const;
    juce::String row_category(Row const& row) const;
    std::string favorite_key(Row const& row) const;

    // ---- page (controls, layout, row actions) ---------------------------------------------
    void set_unified_picker(bool unified);
    void selection();
    juce::String row_action(Row const& row) const;
    bool show_local_link_menu(int row, juce::Point<int> screen_position);
    // The local effects a catalog effect's artwork and controls may be linked to: those
    // without a catalog binding, model part or catalog identity, in library order.
    std::vector<LibraryEffect const*> link_targets() const;
    Row const* selected_row() const;
    // The empty state the page draws for the current data (title, subtitle).
    std::pair<juce::String, juce::String> empty_state() const;

    void paint(juce::Graphics& g) override;
    void resized() override;
    int getNumRows() override;
    juce::String getNameForRow(int row) override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void listBoxItemClicked(int row, juce::MouseEvent const& e) override;
    void returnKeyPressed(int row) override;
    void selectedRowsChanged(int row) override;

    // ---- callbacks -------------------------------------------------------------------------
    std::function<void()> on_close;
    std::function<void()> on_refresh_online;
    std::function<void()> on_discover_models;
    std::function<void()> on_import_file;
    std::function<void()> on_my_models;
    std::function<void()> on_sign_in;
    std::function<void()> on_retry_owned;
    std::function<void(orvex::catalog::Effect const&, LibraryEffect const&)> on_link_artwork;
    std::function<void(orvex::catalog::Effect const&)> on_find_owned;
    std::function<void(LibraryEffect const&)> on_add_local;
    std::function<void(std::string, bool)> on_toggle_favorite;

    // ---- state -----------------------------------------------------------------------------
    backend::CatalogResult catalog;
    std::vector<orvex::catalog::Effect> owned_effects;
    std::vector<LibraryEffect> local_effects;
    std::map<CatalogKey, LibraryEffect const*> bound_locals;
    std::map<std::pair<std::string, std::string>, LibraryEffect const*> identity_locals;
    std::vector<Row> rows;
    std::string selected_identity;
    bool rebuilding = false;
    bool busy = false;
    bool online_enabled = true;
    bool hosted = false;
    bool unified = false;
    std::int32_t owned_state = 0;
    // Set once the owned list is the account's answer (a listing arrived, or it was cleared
    // for a sign-out). Until then a local copy of an owned download is listed as the owned
    // row of its record, as it will be when the list comes, rather than as a local row
    // that would change its place and selection then.
    bool owned_list_known = false;
    juce::String category_filter;
    std::set<std::string> favorites;
    std::set<juce::String> duplicate_names;
    std::map<std::string, juce::Image> thumbnails;
    std::set<std::string> published_thumbnails;
    std::map<std::string, juce::Image> local_thumbnails;

    // ---- controls ------------------------------------------------------------------------------
    juce::TextEditor search;
    juce::TextButton favorite_button{"Add to Favorites"};
    EffectTileGrid grid{"Orvex catalog effects", this};
    juce::Label catalog_status, owned_status, local_status;
    juce::TextButton primary_button{"Find in My effects"};
    juce::TextButton refresh_button{"Refresh online"};
    juce::TextButton discover_button{"Discover TONE3000"};
    juce::TextButton import_button{"Import file"};
    juce::TextButton model_library_button{"My models"};
    juce::TextButton sign_in_button{"Sign in"};
    // For a selected owned catalog row without a local copy: the link target menu (item
    // n + 1 is link target n) and the button that links the chosen one.
    juce::ComboBox link_target_box;
    juce::TextButton link_button{"Link artwork / controls..."};

private:
    // What the match test and the order read of one source entry, made once per change of
    // its container: names and texts in lower case and the favourite key.
    struct Prepared {
        std::string lower_name;      // UTF-8; byte order is code point order
        std::string lower_category;
        std::string haystack;        // name + " " + category (+ " " + author), lower case
        std::string favorite;
        std::string identity;  // of the row that shows the entry alone
    };
    using NameSet = std::unordered_set<std::string>;
    struct Offered {
        Row row;
        Prepared const* prepared;
    };
    Prepared prepare(Row const& row) const;
    void prepare_sources();
    void toggle_favorite(int row);
    void activate(int row);
    void link_chosen_target();
    void refresh_link_targets(Row const* selected);
    void offer(Row row, Prepared const& prepared, std::string const& lower_query, NameSet& seen_names,
               std::vector<Offered>& offered);

    std::vector<Prepared> catalog_prepared, owned_prepared, local_prepared;
    std::string lower_category_filter;
    // How the sources meet, worked out once per change of any of them.
    bool links_current = false;
    std::vector<LibraryEffect const*> catalog_copies, owned_copies;
    std::vector<char> catalog_owned, owned_listed;
    std::vector<std::string> offered_link_targets;  // ids of the link menu's items, in order
};

}  // namespace orvex::plugin
