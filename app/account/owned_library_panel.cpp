// The "My effects" list: rows, filters, the details column and the actions of the tiles.

#include "app/account/owned_library_panel.hpp"

#include <algorithm>

#include "app/account/effect_favorites.hpp"
#include "app/account/page_cells.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {
namespace {

using backend::DownloadState;
using backend::LocalDownloadState;

constexpr int kInset = 3;

using page_cells::text_of;

}  // namespace

OwnedLibraryPanel::OwnedLibraryPanel() {
    setComponentID("owned-library");
    search.setComponentID("owned-search");
    search.setTitle("Search owned effects");
    search.setTextToShowWhenEmpty("Search my effects", juce::Colour(DesktopTheme::lavender_argb));
    search.setInputRestrictions(128);
    search.onTextChange = [this] { filter(); };
    status_filter.setComponentID("owned-status-filter");
    status_filter.setTitle("Filter owned effects by local or download status");
    status_filter.addItem("All my effects", all);
    status_filter.addItem("Available locally", available);
    status_filter.addItem("Needs local download", needs_download);
    status_filter.addItem("Needs attention", attention);
    status_filter.addItem("Queued / active", active);
    status_filter.setSelectedId(all, juce::dontSendNotification);
    status_filter.onChange = [this] { filter(); };
    grid.setComponentID("owned-effects-list");
    grid.setTitle("Owned Orvex effects");
    grid.setOpaque(false);
    grid.on_favorite = [this](int row) { toggle_favorite(row); };
    details.setComponentID("owned-details");
    details.setMultiLine(true);
    details.setReadOnly(true);
    details.setFont(DesktopTheme::font(14.0f, false));
    details.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff231f20));
    counts.setFont(DesktopTheme::font(13.0f, false));
    note.setFont(DesktopTheme::font(12.0f, false));
    refresh_button.setComponentID("owned-sync");
    refresh_button.onClick = [this] {
        if (on_refresh && !busy) on_refresh();
    };
    download_button.setComponentID("owned-download");
    download_button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
    download_button.onClick = [this] {
        auto const* effect = selected();
        if (effect != nullptr && on_download && may_download() && !is_active(effect->guid)) on_download(*effect);
    };
    add_button.setComponentID("owned-add-to-board");
    add_button.onClick = [this] {
        auto const* effect = selected();
        if (effect == nullptr || busy || !present(effect->guid) || !on_add_to_board) return;
        on_add_to_board(*local_of(effect->guid)->effect);
    };
    explore_button.setComponentID("owned-explore");
    explore_button.onClick = [this] {
        if (on_explore && !busy) on_explore();
    };
    check_button.setComponentID("owned-check-local");
    check_button.onClick = [this] {
        auto const* effect = selected();
        if (effect != nullptr && !busy && on_check_local) on_check_local(*effect);
    };
    favorite_button.setComponentID("owned-favorite");
    favorite_button.onClick = [this] { toggle_favorite(grid.selected_row); };
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &search, &status_filter, &grid, &details, &counts, &note, &refresh_button, &download_button, &add_button,
             &explore_button, &check_button, &favorite_button, &artwork_view})
        addAndMakeVisible(c);
    filter();
}

OwnedLibraryPanel::~OwnedLibraryPanel() {
    grid.model = nullptr;
    grid.row_count = 0;
    grid.selected_row = -1;
    grid.layout_view(false);
    grid.repaint();
}

void OwnedLibraryPanel::clear() {
    pending_add_guid.clear();
    inventory = {};
    effects.clear();
    index_effects();
    local.clear();
    attempts.clear();
    selected_guid.clear();
    artwork_guid.clear();
    artwork.reset();
    artwork_view.artwork.reset();
    artwork_view.setTooltipText();
    artwork_view.repaint();
    inventory_loaded = false;
    search.setText({}, juce::dontSendNotification);
    status_filter.setSelectedId(all, juce::dontSendNotification);
    filter();
}

void OwnedLibraryPanel::set_inventory(backend::OwnedInventory next) {
    inventory = std::move(next);
    inventory_loaded = true;
    effects = inventory.effects;
    index_effects();
    filter();
}

void OwnedLibraryPanel::index_effects() {
    haystacks.clear();
    std::vector<juce::String> names;
    for (auto const& e : effects) {
        names.push_back(text_of(e.name));
        haystacks.push_back(names.back() + " " + text_of(e.author) + " " + text_of(e.category));
    }
    display_order.resize(effects.size());
    for (std::size_t i = 0; i < display_order.size(); ++i) display_order[i] = i;
    std::stable_sort(display_order.begin(), display_order.end(), [&](std::size_t a, std::size_t b) {
        int const c = names[a].compareIgnoreCase(names[b]);
        return c != 0 ? c < 0 : effects[a].id < effects[b].id;
    });
}

void OwnedLibraryPanel::set_local(std::map<std::string, backend::LocalDownload> states, bool replace) {
    if (replace) {
        local = std::move(states);
    } else {
        for (auto& [guid, state] : states) local[guid] = std::move(state);
    }
    filter();
}

void OwnedLibraryPanel::set_downloaded(std::string const& guid, LibraryEffect installed,
                                       std::shared_ptr<backend::PreparedArtwork const> prepared, std::string version) {
    if (installed.binding != nullptr) version = installed.binding->effect.version;
    auto state = LocalDownloadState::Verified;
    if (!version.empty()) {
        for (auto const& e : effects)
            if (e.guid == guid && e.version != version) state = LocalDownloadState::DifferentVersion;
    }
    local[guid] = backend::LocalDownload{state, installed, version};
    std::optional<LibraryEffect> add;
    if (!pending_add_guid.empty() && pending_add_guid == guid) {
        pending_add_guid.clear();
        if (state == LocalDownloadState::Verified && on_add_to_board) add = installed;
    }
    artwork_guid = guid;
    artwork = std::move(prepared);
    if (artwork != nullptr) {
        if (auto image = pedal_thumbnail(*artwork); image.isValid()) {
            if (thumbnails.size() >= max_thumbnails) thumbnails.erase(thumbnails.begin());
            thumbnails[thumbnail_key(artwork->effect)] = image;
        }
    }
    filter();
    if (add) on_add_to_board(*add);
}

bool OwnedLibraryPanel::select_effect(std::int64_t id, std::string const& guid) {
    auto const found = std::find_if(effects.begin(), effects.end(), [&](catalog::Effect const& e) {
        return static_cast<std::int64_t>(e.id) == id && e.guid == guid && passes_category(e);
    });
    if (found == effects.end()) return false;
    selected_guid = guid;
    search.setText({}, juce::dontSendNotification);
    status_filter.setSelectedId(all, juce::dontSendNotification);
    filter();
    return true;
}

bool OwnedLibraryPanel::passes_category(catalog::Effect const& effect) const {
    if (category == "Favorites") return favorites.contains(EffectFavorites::key(effect));
    return category.isEmpty() || text_of(effect.category).equalsIgnoreCase(category);
}

void OwnedLibraryPanel::filter() {
    filtering = true;
    rows.clear();
    juce::String const wanted = search.getText().trim();
    int const status = status_filter.getSelectedId();
    if (display_order.size() != effects.size()) index_effects();
    for (std::size_t i : display_order) {
        auto const& e = effects[i];
        if (wanted.isNotEmpty() && !haystacks[i].containsIgnoreCase(wanted)) continue;
        if (!passes_category(e)) continue;
        if ((status == available && !present(e.guid)) || (status == needs_download && present(e.guid)) ||
            (status == attention && !needs_attention(e.guid)) || (status == active && !is_active(e.guid)))
            continue;
        rows.push_back(i);
    }
    int found = -1;
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!selected_guid.empty() && effects[rows[r]].guid == selected_guid) found = static_cast<int>(r);
    int const count = static_cast<int>(std::min<std::size_t>(rows.size(), EffectTileGrid::max_rows));
    grid.row_count = count;
    grid.selected_row = -1;
    grid.layout_view(false);
    grid.repaint();
    if (found >= 0 && found < count) grid.selected_row = found;
    grid.layout_cells(false);
    filtering = false;
    selectedRowsChanged(grid.selected_row);

    std::size_t queued = 0, troubled = 0;
    for (auto const& a : attempts) {
        if (a.state == DownloadState::Queued || a.state == DownloadState::Downloading) ++queued;
        if (a.state == DownloadState::ImportedWithWarning || a.state == DownloadState::DownloadFailed) ++troubled;
    }
    counts.setText(juce::String(rows.size()) + " effects / " + juce::String(queued) + " queued or active / " +
                       juce::String(troubled) + " attempts need attention",
                   juce::dontSendNotification);
    explore_button.setVisible(on_explore != nullptr && effects.empty());
    note.setText(inventory.skipped != 0
                     ? juce::String(inventory.skipped) +
                           " effects could not be listed. Downloaded effects are also available under On this Mac."
                     : juce::String(),
                 juce::dontSendNotification);
    resized();
}

catalog::Effect const* OwnedLibraryPanel::row_effect(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return nullptr;
    return &effects[rows[static_cast<std::size_t>(row)]];
}

catalog::Effect const* OwnedLibraryPanel::selected() const { return row_effect(grid.selected_row); }

backend::LocalDownload const* OwnedLibraryPanel::local_of(std::string const& guid) const {
    auto const found = local.find(guid);
    return found == local.end() ? nullptr : &found->second;
}

backend::DownloadAttempt const* OwnedLibraryPanel::latest(std::string const& guid) const {
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it)
        if (it->effect.guid == guid) return &*it;
    return nullptr;
}

bool OwnedLibraryPanel::present(std::string const& guid) const {
    auto const* record = local_of(guid);
    return record != nullptr && record->effect.has_value();
}

bool OwnedLibraryPanel::is_active(std::string const& guid) const {
    auto const* a = latest(guid);
    return a != nullptr && (a->state == DownloadState::Queued || a->state == DownloadState::Downloading);
}

bool OwnedLibraryPanel::needs_attention(std::string const& guid) const {
    if (auto const* a = latest(guid);
        a != nullptr && (a->state == DownloadState::ImportedWithWarning || a->state == DownloadState::DownloadFailed))
        return true;
    auto const* record = local_of(guid);
    return record != nullptr &&
           (record->state == LocalDownloadState::DifferentVersion || record->state == LocalDownloadState::FileMissing ||
            record->state == LocalDownloadState::VerificationFailed || record->state == LocalDownloadState::Deferred);
}

juce::String OwnedLibraryPanel::row_status(catalog::Effect const& effect) const {
    if (auto const* a = latest(effect.guid)) return backend::download_state_name(a->state);
    if (auto const* record = local_of(effect.guid)) return backend::local_state_name(record->state);
    return "No download record";
}

int OwnedLibraryPanel::getNumRows() { return static_cast<int>(rows.size()); }

juce::String OwnedLibraryPanel::getNameForRow(int row) {
    auto const* e = row_effect(row);
    return e == nullptr ? juce::String() : text_of(e->name) + " / " + row_status(*e);
}

void OwnedLibraryPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool is_selected) {
    auto const* e = row_effect(row);
    if (e == nullptr) return;
    juce::String line;
    auto const* a = latest(e->guid);
    if (a != nullptr && (a->state == DownloadState::Queued || a->state == DownloadState::Downloading))
        line = "Downloading";
    else if (a == nullptr && local_of(e->guid) == nullptr)
        line = "Click to download";
    else
        line = present(e->guid) ? juce::String("On this Mac") : row_status(*e);
    auto const picture = thumbnails.find(thumbnail_key(*e));
    EffectTileGrid::paint_tile(g, width, height, is_selected, text_of(e->name), line,
                               picture == thumbnails.end() ? juce::Image() : picture->second, {});
    EffectTileGrid::paint_star(g, width, favorites.contains(EffectFavorites::key(*e)));
}

void OwnedLibraryPanel::listBoxItemClicked(int row, juce::MouseEvent const& e) {
    if (EffectTileGrid::popup_click(e.mods) || row != grid.selected_row) return;
    auto const* effect = row_effect(row);
    if (effect == nullptr) return;
    if (!busy && present(effect->guid) && on_add_to_board) {
        on_add_to_board(*local_of(effect->guid)->effect);
        return;
    }
    if (local_of(effect->guid) == nullptr && on_download && may_download() && !is_active(effect->guid)) {
        pending_add_guid = effect->guid;
        on_download(*effect);
    }
}

void OwnedLibraryPanel::selectedRowsChanged(int) {
    if (filtering) return;
    auto const* e = selected();
    selected_guid = e != nullptr ? e->guid : std::string();
    juce::String text;
    if (e != nullptr) {
        auto const* record = local_of(e->guid);
        text << text_of(e->name) << "\n" << text_of(e->author) << " / " << text_of(e->version) << "\n\n"
             << text_of(e->description) << "\n\n"
             << (record != nullptr ? juce::String(backend::local_state_name(record->state)) : "No download record");
        if (present(e->guid))
            text << "\nSaved version: " << text_of(record->recorded_version) << "\nSHA-256: " << record->effect->id;
        if (auto const* a = latest(e->guid))
            text << "\n\nLatest attempt #" << juce::String(a->id) << ": " << backend::download_state_name(a->state) << "\n"
                 << a->result.message;
    } else if (!inventory_loaded) {
        text = "Refresh My effects to see the effects available on your account.";
    } else if (effects.empty()) {
        text = inventory.skipped != 0 ? "Some effects could not be displayed. Try refreshing My effects."
                                      : "Your library is empty. Explore Sonovault to find effects.";
    } else {
        text = "Select an effect to download it or add it to your Pedalboard.";
    }
    details.setText(text, false);
    details.setDescription(text);

    auto const* a = e != nullptr ? latest(e->guid) : nullptr;
    bool const retry = a != nullptr && (a->state == DownloadState::ImportedWithWarning ||
                                        a->state == DownloadState::DownloadFailed || a->state == DownloadState::Cancelled);
    download_button.setButtonText(retry ? "Retry download"
                                  : e != nullptr && present(e->guid) ? "Download again"
                                                                     : "Download effect");
    download_button.setEnabled(e != nullptr && on_download && may_download() && !is_active(e->guid));
    check_button.setEnabled(e != nullptr && !busy && on_check_local);
    auto const* record = e != nullptr ? local_of(e->guid) : nullptr;
    add_button.setButtonText(record != nullptr && record->state == LocalDownloadState::DifferentVersion
                                 ? "Add saved version"
                                 : "Add to board");
    add_button.setEnabled(!busy && e != nullptr && present(e->guid) && on_add_to_board);
    artwork_view.artwork = e != nullptr && e->guid == artwork_guid ? artwork : nullptr;
    artwork_view.setTooltipText();
    artwork_view.repaint();
    favorite_button.setEnabled(e != nullptr);
    favorite_button.setButtonText(e != nullptr && favorites.contains(EffectFavorites::key(*e)) ? "Remove favorite"
                                                                                               : "Add to Favorites");
    resized();
}

void OwnedLibraryPanel::toggle_favorite(int row) {
    auto const* e = row_effect(row);
    if (e == nullptr || !on_favorite) return;
    auto const key = EffectFavorites::key(*e);
    on_favorite(key, !favorites.contains(key));
}

void OwnedLibraryPanel::resized() {
    auto area = getLocalBounds().reduced(8);
    auto top = area.removeFromTop(42);
    refresh_button.setBounds(top.removeFromRight(185).reduced(kInset));
    if (explore_button.isVisible()) explore_button.setBounds(top.removeFromRight(155).reduced(kInset));
    search.setBounds(top.reduced(kInset));
    auto second = area.removeFromTop(36);
    status_filter.setBounds(second.removeFromLeft(215).reduced(kInset));
    counts.setBounds(second.withTrimmedLeft(6).withTrimmedRight(6));
    note.setBounds(area.removeFromBottom(42));
    int const column = std::min(std::max(area.getWidth() / 3, 245), area.getWidth());
    auto side = area.removeFromRight(column);
    grid.setBounds(area.getX() + 3, area.getY() + 5, std::max(area.getWidth() - 6, 0), std::max(area.getHeight() - 10, 0));
    side.removeFromTop(6);
    side.removeFromBottom(6);
    auto actions = side.removeFromBottom(38);
    download_button.setBounds(actions.removeFromLeft(actions.getWidth() / 2).reduced(kInset, 2 + kInset));
    add_button.setBounds(actions.reduced(kInset, 2 + kInset));
    check_button.setBounds(side.removeFromBottom(32).reduced(kInset));
    favorite_button.setBounds(side.removeFromBottom(32).reduced(kInset));
    bool const shows_art = artwork_view.artwork != nullptr && !artwork_view.artwork->images.empty();
    artwork_view.setVisible(shows_art);
    if (shows_art) artwork_view.setBounds(side.removeFromTop(side.getHeight() / 2).reduced(kInset));
    details.setBounds(side.withTrimmedBottom(10).reduced(kInset));
}

}  // namespace orvex::plugin
