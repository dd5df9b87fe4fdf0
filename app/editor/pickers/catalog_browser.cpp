// The catalog browser's data: rows from the catalog, owned and local sources, the match
// test, the order, selection memory and the thumbnail store.

#include "app/editor/pickers/catalog_browser.hpp"

#include <algorithm>
#include <unordered_set>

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
    local_prepared.clear();
    links_current = false;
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
    catalog_prepared.clear();
    links_current = false;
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
    owned_prepared.clear();
    links_current = false;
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

CatalogBrowser::Prepared CatalogBrowser::prepare(Row const& row) const {
    Prepared p;
    p.lower_name = row_name(row).toLowerCase().toStdString();
    p.lower_category = row_category(row).toLowerCase().toStdString();
    p.haystack = p.lower_name + " " + p.lower_category;
    if (row.effect != nullptr) p.haystack += " " + juce::String::fromUTF8(row.effect->author.c_str()).toLowerCase().toStdString();
    p.favorite = favorite_key(row);
    p.identity = identity(row);
    return p;
}

void CatalogBrowser::prepare_sources() {
    if (catalog_prepared.size() != catalog.page.effects.size()) {
        catalog_prepared.clear();
        for (auto const& e : catalog.page.effects) catalog_prepared.push_back(prepare({&e, nullptr, false}));
    }
    if (owned_prepared.size() != owned_effects.size()) {
        owned_prepared.clear();
        for (auto const& e : owned_effects) owned_prepared.push_back(prepare({&e, nullptr, true}));
    }
    if (local_prepared.size() != local_effects.size()) {
        local_prepared.clear();
        for (auto const& l : local_effects) local_prepared.push_back(prepare({nullptr, &l, false}));
    }
    if (links_current) return;
    catalog_copies.clear();
    catalog_owned.clear();
    owned_copies.clear();
    owned_listed.clear();
    std::unordered_set<std::string> listed;
    for (auto const& e : catalog.page.effects) {
        catalog_copies.push_back(matching_local(e));
        catalog_owned.push_back(selected_owned(e) ? 1 : 0);
        listed.insert(std::to_string(e.id) + '\n' + e.guid + '\n' + e.version);
    }
    for (auto const& e : owned_effects) {
        owned_copies.push_back(matching_local(e));
        owned_listed.push_back(listed.contains(std::to_string(e.id) + '\n' + e.guid + '\n' + e.version) ? 1 : 0);
    }
    links_current = true;
}

void CatalogBrowser::offer(Row row, Prepared const& p, std::string const& query, NameSet& seen_names,
                           std::vector<Offered>& offered) {
    if (category_filter == "Favorites") {
        if (!favorites.contains(p.favorite)) return;
    } else if (!lower_category_filter.empty() && p.lower_category != lower_category_filter) {
        return;
    }
    if (!query.empty() && p.haystack.find(query) == std::string::npos) return;
    if (!seen_names.insert(p.lower_name).second) duplicate_names.insert(juce::String::fromUTF8(p.lower_name.c_str()));
    offered.push_back({row, &p});
}

void CatalogBrowser::filter() {
    rebuilding = true;
    rows.clear();
    duplicate_names.clear();
    prepare_sources();
    auto const query = search.getText().trim().toLowerCase().toStdString();
    lower_category_filter = category_filter.toLowerCase().toStdString();
    std::vector<char> claimed(local_effects.size(), 0);
    auto claim = [&](LibraryEffect const* local) {
        if (local != nullptr) claimed[static_cast<std::size_t>(local - local_effects.data())] = 1;
    };
    NameSet seen_names;
    std::vector<Offered> offered;
    offered.reserve(catalog.page.effects.size() + owned_effects.size() + local_effects.size());
    for (std::size_t i = 0; i < catalog.page.effects.size(); ++i) {
        claim(catalog_copies[i]);
        offer({&catalog.page.effects[i], catalog_copies[i], catalog_owned[i] != 0}, catalog_prepared[i], query, seen_names,
              offered);
    }
    for (std::size_t i = 0; i < owned_effects.size(); ++i) {
        if (owned_listed[i] != 0) continue;
        claim(owned_copies[i]);
        offer({&owned_effects[i], owned_copies[i], true}, owned_prepared[i], query, seen_names, offered);
    }
    std::vector<Prepared> provisional;  // rows of owned downloads while the owned list is unknown
    provisional.reserve(local_effects.size());
    for (std::size_t i = 0; i < local_effects.size(); ++i) {
        if (claimed[i] != 0) continue;
        auto const& local = local_effects[i];
        // The first local copy of its record only; a record that a catalog or owned row lists
        // has claimed its copy already (a second copy stays a local row).
        if (!owned_list_known && local.binding && local.binding->owned_download &&
            bound_locals.find(catalog_key(local.binding->effect))->second == &local) {
            Row const row{&local.binding->effect, &local, true};
            provisional.push_back(prepare(row));
            offer(row, provisional.back(), query, seen_names, offered);
            continue;
        }
        offer({nullptr, &local, false}, local_prepared[i], query, seen_names, offered);
    }

    // Favourites first, then rows with a copy, then by name ignoring case; ties keep the
    // order in which the rows were offered.
    struct Keyed {
        bool favourite;
        bool copy;
        Offered item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(offered.size());
    for (auto const& o : offered)
        keyed.push_back({favorites.contains(o.prepared->favorite), o.row.local != nullptr || o.row.owned, o});
    std::stable_sort(keyed.begin(), keyed.end(), [](Keyed const& a, Keyed const& b) {
        if (a.favourite != b.favourite) return a.favourite;
        if (a.copy != b.copy) return a.copy;
        return a.item.prepared->lower_name < b.item.prepared->lower_name;
    });
    rows.reserve(keyed.size());
    for (auto const& k : keyed) rows.push_back(k.item.row);

    // Selection memory: the row of that identity, else the one catalog row whose local copy
    // has it.
    int found = -1;
    if (!selected_identity.empty()) {
        for (std::size_t i = 0; i < keyed.size() && found < 0; ++i)
            if (keyed[i].item.prepared->identity == selected_identity) found = static_cast<int>(i);
        if (found < 0) {
            int matches = 0, candidate = -1;
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].effect != nullptr && rows[i].local != nullptr &&
                    local_prepared[static_cast<std::size_t>(rows[i].local - local_effects.data())].identity ==
                        selected_identity) {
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
