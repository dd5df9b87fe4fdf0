#pragma once
// The effect pickers: installed local effects, the Add effect catalog and the categories.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/editor/empty_state_panel.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

class EffectBrowser : public EmptyStatePanel {
public:
    EffectBrowser()
        : EmptyStatePanel("effect-browser", "No local effects yet",
                          "Import an effect or model file to see it here.", false) {
        refresh.setComponentID("browser-refresh");
        addChildComponent(refresh);
    }

    void set_embedded(bool on) { embedded = on; refresh.setVisible(!on); }
    bool is_embedded() const noexcept { return embedded; }
    void set_results(std::vector<LibraryEffect> effects, juce::String status) {
        results = std::move(effects);
        status_text = std::move(status);
        if (results.empty())
            set_empty_state("No local effects yet", status_text.isNotEmpty() ? status_text
                                                                              : "Import an effect or model file to see it here.");
        else
            set_empty_state(juce::String(results.size()) + " local effects", "The effect list is on its way.");
    }
    void update_status() {}
    void filter() {}

    std::set<std::string> favorites;
    bool scanning = false;
    juce::TextButton refresh{"Refresh"};

    std::function<void(LibraryEffect const&)> on_add;
    std::function<void()> on_show_categories;
    std::function<void()> on_library_changed;
    std::function<void()> on_import_file;
    std::function<void()> on_import_labels;
    std::function<void()> on_show_add;
    std::function<void(std::string const&, bool)> on_favorite_changed;

private:
    bool embedded = false;
    std::vector<LibraryEffect> results;
    juce::String status_text;
};

class CatalogBrowser : public EmptyStatePanel {
public:
    CatalogBrowser()
        : EmptyStatePanel("catalog-browser", "No effects to show yet",
                          "Sonovault effects and your local effects appear here once the catalog loads.", false) {
        refresh.setComponentID("catalog-refresh");
        addChildComponent(refresh);
        search.setTitle("Search");
        addChildComponent(search);
    }

    void set_embedded(bool on) { embedded = on; }
    bool is_embedded() const noexcept { return embedded; }
    void set_online_enabled(bool on) {
        online = on;
        refresh.setEnabled(!refreshing && (online || hosted));
        refresh.setTooltip(online || hosted ? "Refresh Sonovault effects" : "Catalog refresh is unavailable.");
        selection();
    }
    void set_unified_picker(bool unified) {
        unified_picker = unified;
        if (unified) {
            search.setTitle("Search effects and amp models");
            search.setTextToShowWhenEmpty("Search effects and amp models", juce::Colour(0xffa9a3cc));
        }
        filter();
    }
    void set_owned_effects(std::vector<catalog::Effect> effects) {
        owned_effects = std::move(effects);
        ++owned_updates;
        filter();
    }
    void set_local_scan_report(LibraryScan const&) {}
    void filter() { ++filters; }
    void selection() {}

    bool online = false;
    bool hosted = false;
    bool refreshing = false;
    bool owned_list = false;
    bool unified_picker = false;
    std::set<std::string> favorites;
    std::vector<catalog::Effect> owned_effects;
    int owned_updates = 0;
    int filters = 0;
    juce::TextButton refresh{"Refresh"};
    juce::TextEditor search;

    std::function<void()> on_refresh;
    std::function<void()> on_discover_model;
    std::function<void()> on_import_file;
    std::function<void()> on_show_my_models;
    std::function<void()> on_sign_in;
    std::function<void(catalog::Effect const&, LibraryEffect const&)> on_link;
    std::function<void(catalog::Effect const&)> on_show_owned;
    std::function<void(LibraryEffect const&)> on_add;
    std::function<void(std::string const&, bool)> on_favorite_changed;

private:
    bool embedded = false;
};

class CategoryPicker : public EmptyStatePanel {
public:
    CategoryPicker()
        : EmptyStatePanel("category-picker", "No categories yet",
                          "Categories of your effects and the catalog appear here.", true) {}

    void set_unified_picker(bool unified) {
        if (unified == unified_picker) return;
        unified_picker = unified;
        back_button().setButtonText("Back");
        back_button().setTitle("Back to effects");
        categories.clear();
    }
    void set_header_description(juce::String text) { header_description = std::move(text); repaint(); }
    juce::String const& description() const noexcept { return header_description; }

    bool unified_picker = false;
    juce::StringArray categories;

    std::function<void(juce::String const&)> on_open_category;
    std::function<void(juce::String const&)> on_search;

private:
    juce::String header_description;
};

}  // namespace orvex::plugin
