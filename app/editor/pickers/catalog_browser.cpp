// The catalog browser's data: rows from the catalog, owned and local sources, the match
// test, the order, selection memory and the thumbnail store.

#include "app/editor/pickers/catalog_browser.hpp"

#include <algorithm>

#include "app/account/effect_favorites.hpp"

namespace orvex::plugin {

std::string thumbnail_key(orvex::catalog::Effect const& effect) {
    return std::to_string(effect.id) + ":" + std::to_string(effect.guid.size()) + ":" + effect.guid + ":" + effect.version;
}

std::string catalog_thumbnail_key(orvex::catalog::Effect const& effect) {
    std::string url = effect.thumbnail_url;
    if (url.empty() && effect.pedal_image) url = effect.pedal_image->image_url;
    return thumbnail_key(effect) + ":" + url;
}

CatalogBrowser::CatalogKey CatalogBrowser::catalog_key(orvex::catalog::Effect const& e) {
    return {static_cast<std::uint32_t>(e.id), e.guid, e.version};
}

juce::String CatalogBrowser::local_category(LibraryEffect const& effect) {
    if (effect.asset) return effect.asset->kind == "ir" ? "Impulse Responses" : "NAM AMP MODELS";
    if (effect.binding) return juce::String::fromUTF8(effect.binding->effect.category.c_str());
    if (effect.descriptor) return juce::String::fromUTF8(effect.descriptor->category.c_str());
    return {};
}

std::string CatalogBrowser::identity(Row const& row) {
    if (row.effect != nullptr)
        return "catalog:" + std::to_string(row.effect->id) + ":" + row.effect->guid + ":" + row.effect->version;
    if (row.local != nullptr) return library_identity(*row.local);
    return {};
}

juce::String CatalogBrowser::row_name(Row const& row) const {
    if (row.effect != nullptr) return juce::String::fromUTF8(row.effect->name.c_str());
    return row.local != nullptr ? row.local->name : juce::String();
}

juce::String CatalogBrowser::row_category(Row const& row) const {
    if (row.effect != nullptr) return juce::String::fromUTF8(row.effect->category.c_str());
    return row.local != nullptr ? local_category(*row.local) : juce::String();
}

std::string CatalogBrowser::favorite_key(Row const& row) const {
    if (row.effect != nullptr) return EffectFavorites::key(*row.effect);
    return row.local != nullptr ? EffectFavorites::key(*row.local) : std::string();
}

void CatalogBrowser::set_local_effects(std::vector<LibraryEffect> effects, std::string) {
    local_effects = std::move(effects);
    bound_locals.clear();
    identity_locals.clear();
    for (auto const& local : local_effects) {
        if (local.binding) {
            if (local.binding->owned_download) bound_locals.emplace(catalog_key(local.binding->effect), &local);
        } else if (local.catalog_identity && unified) {
            identity_locals.emplace(std::make_pair(local.catalog_identity->catalogGuid, local.catalog_identity->catalogVersion),
                                    &local);
        }
    }
    filter();
}

void CatalogBrowser::set_results(backend::CatalogResult result, bool now_busy) {
    catalog = std::move(result);
    set_busy(now_busy);
    filter();
}

void CatalogBrowser::set_owned_effects(std::vector<orvex::catalog::Effect> effects) {
    if (effects.empty() && owned_effects.empty()) return;
    std::stable_sort(effects.begin(), effects.end(),
                     [](auto const& a, auto const& b) { return catalog_key(a) < catalog_key(b); });
    effects.erase(std::unique(effects.begin(), effects.end(),
                              [](auto const& a, auto const& b) { return catalog_key(a) == catalog_key(b); }),
                  effects.end());
    owned_effects = std::move(effects);
    filter();
}

LibraryEffect const* CatalogBrowser::matching_local(orvex::catalog::Effect const& effect) const {
    if (auto found = bound_locals.find(catalog_key(effect)); found != bound_locals.end()) return found->second;
    if (auto found = identity_locals.find({effect.guid, effect.version}); found != identity_locals.end()) return found->second;
    return nullptr;
}

bool CatalogBrowser::selected_owned(orvex::catalog::Effect const& effect) const {
    auto const key = catalog_key(effect);
    auto const it = std::lower_bound(owned_effects.begin(), owned_effects.end(), key,
                                     [](auto const& e, CatalogKey const& k) { return catalog_key(e) < k; });
    return it != owned_effects.end() && catalog_key(*it) == key;
}

void CatalogBrowser::offer(Row row, juce::String const& query, std::set<juce::String>& seen_names) {
    auto const category = row_category(row);
    if (category_filter == "Favorites") {
        if (!favorites.contains(favorite_key(row))) return;
    } else if (category_filter.isNotEmpty() && !category.equalsIgnoreCase(category_filter)) {
        return;
    }
    auto const name = row_name(row);
    if (query.isNotEmpty()) {
        juce::String haystack = name + " " + category;
        if (row.effect != nullptr) haystack << " " << juce::String::fromUTF8(row.effect->author.c_str());
        if (!haystack.containsIgnoreCase(query)) return;
    }
    auto const lower = name.toLowerCase();
    if (!seen_names.insert(lower).second) duplicate_names.insert(lower);
    rows.push_back(row);
}

void CatalogBrowser::filter() {
    rebuilding = true;
    rows.clear();
    duplicate_names.clear();
    auto const query = search.getText().trim();
    std::set<LibraryEffect const*> claimed;
    std::set<juce::String> seen_names;
    std::set<CatalogKey> seen_keys;
    for (auto const& effect : catalog.page.effects) {
        auto const* local = matching_local(effect);
        if (local != nullptr) claimed.insert(local);
        seen_keys.insert(catalog_key(effect));
        offer({&effect, local, selected_owned(effect)}, query, seen_names);
    }
    for (auto const& effect : owned_effects) {
        if (seen_keys.contains(catalog_key(effect))) continue;
        auto const* local = matching_local(effect);
        if (local != nullptr) claimed.insert(local);
        offer({&effect, local, true}, query, seen_names);
    }
    for (auto const& local : local_effects)
        if (!claimed.contains(&local)) offer({nullptr, &local, false}, query, seen_names);

    // Favourites first, then rows with a copy, then by name ignoring case.
    struct Keyed {
        bool favourite;
        bool copy;
        juce::String name;
        Row row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto const& r : rows)
        keyed.push_back({favorites.contains(favorite_key(r)), r.local != nullptr || r.owned, row_name(r), r});
    std::stable_sort(keyed.begin(), keyed.end(), [](Keyed const& a, Keyed const& b) {
        if (a.favourite != b.favourite) return a.favourite;
        if (a.copy != b.copy) return a.copy;
        return a.name.compareIgnoreCase(b.name) < 0;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) rows[i] = keyed[i].row;

    // Selection memory.
    int found = -1;
    if (!selected_identity.empty()) {
        for (std::size_t i = 0; i < rows.size() && found < 0; ++i)
            if (identity(rows[i]) == selected_identity) found = static_cast<int>(i);
        if (found < 0) {
            int matches = 0, candidate = -1;
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].effect != nullptr && rows[i].local != nullptr &&
                    library_identity(*rows[i].local) == selected_identity) {
                    ++matches;
                    candidate = static_cast<int>(i);
                }
            if (matches == 1) found = candidate;
        }
        selected_identity = found >= 0 ? identity(rows[static_cast<std::size_t>(found)]) : std::string();
    }

    int const count = static_cast<int>(std::min<std::size_t>(rows.size(), EffectTileGrid::max_rows));
    grid.row_count = count;
    grid.selected_row = found >= 0 && found < count ? found : -1;
    grid.layout_view(true);
    grid.repaint();
    rebuilding = false;
    selection();
    repaint();
}

std::vector<orvex::catalog::Effect const*> CatalogBrowser::visible_effects() const {
    std::vector<orvex::catalog::Effect const*> out;
    int const c = std::max(grid.columns, 1);
    int const h = grid.getHeight();
    int const y = grid.view.getViewPositionY();
    int const start = c * (y / EffectTileGrid::tile_height);
    int const span = c * ((h + EffectTileGrid::tile_height - 1) / EffectTileGrid::tile_height + 1);
    int const end = std::min(start + span, grid.row_count);
    for (int i = start; i < end && out.size() < max_thumbnails; ++i) {
        if (i < 0 || i >= static_cast<int>(rows.size())) break;
        if (rows[static_cast<std::size_t>(i)].effect != nullptr) out.push_back(rows[static_cast<std::size_t>(i)].effect);
    }
    return out;
}

juce::Image CatalogBrowser::thumbnail(orvex::catalog::Effect const& effect) const {
    auto const found = thumbnails.find(catalog_thumbnail_key(effect));
    return found != thumbnails.end() ? found->second : juce::Image();
}

bool CatalogBrowser::has_published_thumbnail(orvex::catalog::Effect const& effect) const {
    auto const key = catalog_thumbnail_key(effect);
    auto const found = thumbnails.find(key);
    return found != thumbnails.end() && found->second.isValid() && published_thumbnails.contains(key);
}

void CatalogBrowser::set_thumbnail(orvex::catalog::Effect const& effect, juce::Image image, ThumbnailSource source) {
    if (!image.isValid()) return;
    auto const key = catalog_thumbnail_key(effect);
    bool const stored = thumbnails.contains(key);
    if (source == ThumbnailSource::published && stored && !published_thumbnails.contains(key)) return;
    if (thumbnails.size() >= max_thumbnails && !stored) {
        std::set<std::string> visible;
        for (auto const* e : visible_effects()) visible.insert(catalog_thumbnail_key(*e));
        auto victim = thumbnails.begin();
        for (auto it = thumbnails.begin(); it != thumbnails.end(); ++it)
            if (!visible.contains(it->first)) {
                victim = it;
                break;
            }
        published_thumbnails.erase(victim->first);
        thumbnails.erase(victim);
    }
    thumbnails[key] = std::move(image);
    if (source == ThumbnailSource::published)
        published_thumbnails.insert(key);
    else
        published_thumbnails.erase(key);
    grid.repaint();
}

}  // namespace orvex::plugin
