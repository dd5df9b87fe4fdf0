// The catalog browser page: controls, texts, layout, row actions and the link menu.

#include <algorithm>

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "app/editor/pickers/picker_look.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {
using namespace picker_look;

void status_style(juce::Label& label, char const* id) {
    label.setComponentID(id);
    label.setFont(DesktopTheme::font(13.0f, false));
    label.setColour(juce::Label::textColourId, juce::Colour(kMuted));
}

}  // namespace

CatalogBrowser::CatalogBrowser() {
    setComponentID("orvex-catalog-browser");
    search.setComponentID("catalog-search");
    search.setInputRestrictions(128);
    search.onTextChange = [this] { filter(); };
    search.onReturnKey = [this] {
        if (rows.size() != 1) return;
        auto const& r = rows.front();
        // Callbacks get copies: what they do may rebuild the rows.
        if (r.local != nullptr && on_add_local) {
            auto const chosen = *r.local;
            on_add_local(chosen);
        } else if (r.effect != nullptr && (online_enabled || hosted) && on_find_owned) {
            auto const chosen = *r.effect;
            on_find_owned(chosen);
        }
    };
    search.onEscapeKey = [this] {
        if (on_close) on_close();
    };
    addAndMakeVisible(search);

    favorite_button.setComponentID("catalog-favorite");
    favorite_button.setEnabled(false);
    favorite_button.setWantsKeyboardFocus(true);
    favorite_button.setTitle(favorite_button.getButtonText());
    favorite_button.onClick = [this] {
        if (auto const* s = selected_row(); s != nullptr && on_toggle_favorite) {
            auto const key = favorite_key(*s);
            on_toggle_favorite(key, !favorites.contains(key));
        }
    };
    addChildComponent(favorite_button);

    grid.setComponentID("catalog-results");
    addAndMakeVisible(grid);

    status_style(catalog_status, "catalog-status");
    status_style(owned_status, "catalog-owned-status");
    status_style(local_status, "catalog-local-status");
    addChildComponent(catalog_status);
    addChildComponent(owned_status);
    addChildComponent(local_status);

    primary_button.setComponentID("catalog-find-owned");
    primary_button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    primary_button.setEnabled(false);
    primary_button.onClick = [this] {
        if (auto const* s = selected_row(); s != nullptr && s->local != nullptr && on_add_local) {
            auto const chosen = *s->local;
            on_add_local(chosen);
        }
    };
    addChildComponent(primary_button);

    refresh_button.setComponentID("catalog-refresh");
    refresh_button.onClick = [this] {
        if (on_refresh_online) on_refresh_online();
    };
    addAndMakeVisible(refresh_button);
    discover_button.setComponentID("discover-tone3000");
    discover_button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    discover_button.onClick = [this] {
        if (on_discover_models) on_discover_models();
    };
    addChildComponent(discover_button);
    import_button.setComponentID("picker-import");
    import_button.onClick = [this] {
        if (on_import_file) on_import_file();
    };
    addChildComponent(import_button);
    model_library_button.setComponentID("picker-model-library");
    model_library_button.onClick = [this] {
        if (on_my_models) on_my_models();
    };
    addChildComponent(model_library_button);
    sign_in_button.setComponentID("picker-sign-in");
    sign_in_button.onClick = [this] {
        if (owned_state == 4) {
            if (on_retry_owned) on_retry_owned();
        } else if (on_sign_in) {
            on_sign_in();
        }
    };
    addChildComponent(sign_in_button);

    link_target_box.setComponentID("catalog-local-target");
    link_target_box.setTitle("Local effect to link");
    link_target_box.setTextWhenNothingSelected("Choose a local effect");
    link_target_box.onChange = [this] { link_button.setEnabled(link_target_box.getSelectedId() >= 1); };
    addChildComponent(link_target_box);
    link_button.setComponentID("associate-catalog-artwork");
    link_button.setTooltip("Use the selected effect's artwork, labels and control ranges for the chosen local file.");
    link_button.setEnabled(false);
    link_button.onClick = [this] { link_chosen_target(); };
    addChildComponent(link_button);
}

CatalogBrowser::~CatalogBrowser() {
    grid.model = nullptr;
    grid.selected_row = -1;
    grid.layout_view(false);
    grid.repaint();
}

void CatalogBrowser::set_busy(bool now) {
    busy = now;
    refresh_button.setEnabled(!busy && (online_enabled || hosted));
    resized();
    repaint();
}

void CatalogBrowser::set_online_enabled(bool on) {
    online_enabled = on;
    refresh_button.setEnabled(!busy && (online_enabled || hosted));
    refresh_button.setTooltip(online_enabled || hosted ? "Refresh Sonovault effects" : "Catalog refresh is unavailable.");
    selection();
}

void CatalogBrowser::set_local_scan_report(LibraryScan const& scan) {
    juce::String const text = scan.partial ? juce::String("Local effects list is partial. Refresh to retry.") : scan.note;
    local_status.setText(text, juce::dontSendNotification);
    local_status.setTooltip(scan.partial && scan.note.isNotEmpty() ? text + " " + scan.note : text);
    local_status.setVisible(unified && text.isNotEmpty());
    resized();
}

void CatalogBrowser::set_unified_picker(bool on) {
    if (on) {
        grid.on_favorite = [this](int row) { toggle_favorite(row); };
        grid.on_context_menu = [this](int row, juce::Point<int> p) { show_local_link_menu(row, p); };
        search.setTitle("Search effects and amp models");
        search.setTextToShowWhenEmpty("Search effects and amp models", juce::Colour(kMuted));
        search.setFont(DesktopTheme::font(16.0f, false));
    } else {
        grid.on_favorite = nullptr;
        grid.on_context_menu = nullptr;
    }
    unified = on;
    filter();
}

void CatalogBrowser::toggle_favorite(int row) {
    if (row < 0 || row >= static_cast<int>(rows.size()) || !on_toggle_favorite) return;
    auto const key = favorite_key(rows[static_cast<std::size_t>(row)]);
    on_toggle_favorite(key, !favorites.contains(key));
}

CatalogBrowser::Row const* CatalogBrowser::selected_row() const {
    int const r = grid.selected_row;
    return r >= 0 && r < static_cast<int>(rows.size()) ? &rows[static_cast<std::size_t>(r)] : nullptr;
}

juce::String CatalogBrowser::row_action(Row const& row) const {
    bool const duplicate = duplicate_names.contains(row_name(row).toLowerCase());
    juce::String const word = row.local != nullptr || row.owned ? "Add" : "View effect";
    if (!duplicate) return word;
    if (row.effect != nullptr)
        return row.effect->version.empty() ? word : word + " / " + juce::String::fromUTF8(row.effect->version.c_str());
    if (row.local == nullptr || !row.local->binding) return "Add local";
    auto const& version = row.local->binding->effect.version;
    return version.empty() ? juce::String("Add copy") : "Add copy / " + juce::String::fromUTF8(version.c_str());
}

void CatalogBrowser::selection() {
    auto const* s = selected_row();
    bool const primary = s != nullptr && s->local != nullptr && on_add_local;
    primary_button.setVisible(primary);
    primary_button.setEnabled(primary);
    primary_button.setButtonText(primary ? "Add to Pedalboard" : "Find in My effects");
    refresh_link_targets(s);

    bool const fav = s != nullptr && static_cast<bool>(on_toggle_favorite);
    favorite_button.setVisible(fav);
    favorite_button.setEnabled(fav);
    favorite_button.setButtonText(s != nullptr && favorites.contains(favorite_key(*s)) ? "Remove favorite" : "Add to Favorites");
    favorite_button.setTitle(favorite_button.getButtonText());

    discover_button.setVisible(static_cast<bool>(on_discover_models));
    import_button.setVisible(static_cast<bool>(on_import_file));

    bool shown = false;
    juce::String id = "picker-sign-in", text = "Sign in",
                 tip = "Connect your Orvex Audio account to see your owned effects.";
    switch (owned_state) {
        case 2: shown = static_cast<bool>(on_sign_in); break;
        case 3:
            shown = static_cast<bool>(on_sign_in);
            text = "Connect account";
            break;
        case 4:
            shown = static_cast<bool>(on_retry_owned);
            id = "picker-retry-owned";
            text = "Retry library";
            tip = "Could not load your owned effects. Retry without signing in again.";
            break;
        default: break;
    }
    sign_in_button.setVisible(shown);
    sign_in_button.setComponentID(id);
    sign_in_button.setButtonText(text);
    sign_in_button.setTooltip(tip);

    juce::String const owned_text = owned_state == 4   ? "Could not load your owned effects."
                                    : owned_state == 1 ? "Checking your owned effects..."
                                                       : "";
    owned_status.setText(owned_text, juce::dontSendNotification);
    owned_status.setVisible(owned_text.isNotEmpty());

    juce::String status = catalog.message;
    if (!catalog.failed && (catalog.available || busy)) {
        auto const n = catalog.unavailable_entries;
        status = n == 0   ? juce::String()
                 : n == 1 ? juce::String(n) + " effect is temporarily unavailable."
                          : juce::String(n) + " effects are temporarily unavailable.";
    }
    catalog_status.setText(status, juce::dontSendNotification);
    catalog_status.setTooltip(status);
    catalog_status.setVisible(status.isNotEmpty());

    model_library_button.setVisible(on_my_models && (category_filter.equalsIgnoreCase("NAM AMP MODELS") ||
                                                         category_filter.equalsIgnoreCase("Impulse Responses")));
    resized();
}

bool CatalogBrowser::show_local_link_menu(int row, juce::Point<int> p) {
    if (row < 0 || row >= static_cast<int>(rows.size()) || !on_link_artwork) return false;
    auto const& r = rows[static_cast<std::size_t>(row)];
    if (r.effect == nullptr || !r.owned || r.local != nullptr) return false;
    auto const effect = *r.effect;
    juce::Component::SafePointer<CatalogBrowser> page(this);
    juce::PopupMenu links;
    for (auto const* target : link_targets()) {
        auto const& local = *target;
        auto const id = local.id;
        links.addItem(local.name + " / " + juce::String(id.substr(0, 8)), [page, effect, id] {
            if (page == nullptr || !page->on_link_artwork || !page->selected_owned(effect) ||
                page->matching_local(effect) != nullptr)
                return;
            for (auto const& candidate : page->local_effects)
                if (candidate.id == id && !candidate.binding && !candidate.asset && !candidate.catalog_identity) {
                    auto const chosen = candidate;
                    page->on_link_artwork(effect, chosen);
                    return;
                }
        });
    }
    if (links.getNumItems() == 0) return false;
    juce::PopupMenu menu;
    links.setLookAndFeel(&getLookAndFeel());
    menu.addSubMenu("Link artwork and controls", links);
    menu.setLookAndFeel(&getLookAndFeel());  // the window it opens in draws JUCE's own look
    menu.showMenuAsync(juce::PopupMenu::Options()
                           .withTargetScreenArea({p.x, p.y, 1, 1})
                           .withParentComponent(getTopLevelComponent()));
    return true;
}

std::vector<LibraryEffect const*> CatalogBrowser::link_targets() const {
    std::vector<LibraryEffect const*> out;
    for (auto const& local : local_effects)
        if (!local.binding && !local.asset && !local.catalog_identity) out.push_back(&local);
    return out;
}

// The menu lists the link targets while the selected row is an owned catalog effect without
// a local copy; the choice is kept by the target's id across refreshes.
void CatalogBrowser::refresh_link_targets(Row const* s) {
    int const chosen = link_target_box.getSelectedId();
    std::string const kept = chosen >= 1 && chosen <= static_cast<int>(offered_link_targets.size())
                                 ? offered_link_targets[static_cast<std::size_t>(chosen - 1)]
                                 : std::string();
    offered_link_targets.clear();
    link_target_box.clear(juce::dontSendNotification);
    bool const linkable = s != nullptr && s->effect != nullptr && s->owned && s->local == nullptr && on_link_artwork;
    int reselect = 0;
    if (linkable) {
        for (auto const* target : link_targets()) {
            offered_link_targets.push_back(target->id);
            int const id = static_cast<int>(offered_link_targets.size());
            link_target_box.addItem(target->name + " / " + juce::String(target->id.substr(0, 8)), id);
            if (reselect == 0 && !kept.empty() && target->id == kept) reselect = id;
        }
    }
    if (reselect != 0) link_target_box.setSelectedId(reselect, juce::dontSendNotification);
    bool const shown = !offered_link_targets.empty();
    link_target_box.setVisible(shown);
    link_button.setVisible(shown);
    link_button.setEnabled(shown && link_target_box.getSelectedId() >= 1);
}

void CatalogBrowser::link_chosen_target() {
    auto const* s = selected_row();
    int const chosen = link_target_box.getSelectedId();
    if (s == nullptr || s->effect == nullptr || !s->owned || s->local != nullptr || !on_link_artwork || chosen < 1 ||
        chosen > static_cast<int>(offered_link_targets.size()))
        return;
    std::string const& id = offered_link_targets[static_cast<std::size_t>(chosen - 1)];
    for (auto const* target : link_targets())
        if (target->id == id) {
            // Copies: the callback may rebuild the rows.
            auto const effect = *s->effect;
            auto const local = *target;
            on_link_artwork(effect, local);
            return;
        }
}

int CatalogBrowser::getNumRows() { return static_cast<int>(rows.size()); }

juce::String CatalogBrowser::getNameForRow(int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return {};
    auto const& r = rows[static_cast<std::size_t>(row)];
    return row_name(r) + ", " + row_action(r);
}

void CatalogBrowser::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    auto const& r = rows[static_cast<std::size_t>(row)];
    juce::Image image;
    if (r.effect != nullptr) image = thumbnail(*r.effect);
    if (!image.isValid() && r.local != nullptr) {
        auto const found = local_thumbnails.find(library_identity(*r.local));
        if (found != local_thumbnails.end()) image = found->second;
    }
    EffectTileGrid::paint_tile(g, width, height, selected, row_name(r), row_category(r), image, row_action(r));
    EffectTileGrid::paint_star(g, width, favorites.contains(favorite_key(r)));
}

void CatalogBrowser::activate(int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    auto const& r = rows[static_cast<std::size_t>(row)];
    if (r.local != nullptr) {
        if (on_add_local) {
            auto const chosen = *r.local;  // the callback may rebuild the rows
            on_add_local(chosen);
        }
    } else if (r.effect != nullptr && (online_enabled || hosted) && on_find_owned) {
        auto const chosen = *r.effect;
        on_find_owned(chosen);
    }
}

void CatalogBrowser::listBoxItemClicked(int row, juce::MouseEvent const& e) {
    if (EffectTileGrid::popup_click(e.mods)) return;
    activate(row);
}

void CatalogBrowser::returnKeyPressed(int row) { activate(row); }

void CatalogBrowser::selectedRowsChanged(int) {
    if (rebuilding) return;
    auto const* s = selected_row();
    selected_identity = s != nullptr ? identity(*s) : std::string();
    selection();
}

std::pair<juce::String, juce::String> CatalogBrowser::empty_state() const {
    bool const searching = search.getText().trim().isNotEmpty();
    if (busy) return {"Loading effects", ""};
    if (!catalog.failed)
        return searching ? std::pair<juce::String, juce::String>{"No effects found", "Try a different name."}
                         : std::pair<juce::String, juce::String>{"No effects here yet", "Browse a category or import an effect."};
    if (catalog.available)
        return searching ? std::pair<juce::String, juce::String>{"No matches in your saved catalog", "Refresh to check for more effects."}
                         : std::pair<juce::String, juce::String>{"No saved effects here", "Refresh to check for more effects."};
    return {"Couldn't load the effects catalog", "Retry the catalog or import an effect."};
}

void CatalogBrowser::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    if (rows.empty()) {
        auto const [title, subtitle] = empty_state();
        DesktopTheme::draw_empty(g, grid.getBounds(), title, subtitle);
    }
}

void CatalogBrowser::resized() {
    int const W = getWidth(), H = getHeight();
    bool const can_refresh = online_enabled || hosted;
    refresh_button.setVisible(can_refresh);
    refresh_button.setButtonText(busy                                                ? "Refreshing..."
                                 : catalog.available || local_status.isVisible() ? "Refresh"
                                                                                   : "Retry catalog");
    juce::Rectangle<int> content(16, 16, std::max(W - 32, 0), std::max(H - 32, 0));
    int const Wp = content.getWidth();

    auto header = content.removeFromTop(std::min(content.getHeight(), 44));
    if (discover_button.isVisible()) discover_button.setBounds(inset(header.removeFromRight(std::min(Wp, 204))));
    if (favorite_button.isVisible())
        favorite_button.setBounds(inset(header.removeFromRight(std::min(header.getWidth(), 152))));
    search.setBounds(inset(header));

    auto action = content.removeFromBottom(std::min(content.getHeight(), 40));
    if (link_button.isVisible()) {
        // In the primary button's place (the two never show together).
        link_button.setBounds(inset(action.removeFromRight(std::min(Wp, 196))));
        link_target_box.setBounds(inset(action.removeFromRight(std::min(action.getWidth(), 220))));
    } else {
        primary_button.setBounds(inset(action.removeFromRight(std::min(Wp, 164))));
    }
    import_button.setBounds(inset(action.removeFromLeft(std::min(action.getWidth(), 108))));
    if (sign_in_button.isVisible())
        sign_in_button.setBounds(inset(action.removeFromLeft(std::min(action.getWidth(), owned_state == 3 ? 132 : 108))));
    if (model_library_button.isVisible())
        model_library_button.setBounds(inset(action.removeFromLeft(std::min(action.getWidth(), 132))));
    if (refresh_button.isVisible()) refresh_button.setBounds(inset(action.removeFromLeft(std::min(action.getWidth(), 116))));

    for (auto* line : {&owned_status, &catalog_status, &local_status}) {
        if (!line->isVisible()) continue;
        auto const strip = content.removeFromBottom(std::min(content.getHeight(), 22));
        line->setBounds(22, strip.getY(), std::max(W - 44, 0), strip.getHeight());
    }
    int const top = header.getBottom() + 8;
    grid.setBounds(16, top, Wp, std::max(content.getBottom() - top - 8, 0));
}

}  // namespace orvex::plugin
