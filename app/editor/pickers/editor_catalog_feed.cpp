// The editor's feeds of the pickers, part one: the catalog and its thumbnails,
// the category list and the favourites.

#include <algorithm>

#include "app/account/effect_favorites.hpp"
#include "app/backend/files.hpp"
#include "app/editor/editor.hpp"
#include "app/editor/pickers/feed_detail.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

namespace {
using feed_detail::beside_library;
using feed_detail::raised;
}  // namespace

// ---- catalog -----------------------------------------------------------------------------------

void Editor::refresh_catalog() {
    // The job gets copies of what it needs and reaches the editor again only through posted
    // messages that test the SafePointer, which turns null once the editor is deleted. The local
    // effects are handed to the browser before the busy check, so a call made during a refresh
    // still updates them.
    std::string preferred;
    for (auto const& c : pedal_cards)
        if (c->node.id == selected_node) preferred = c->node.effectSha256;
    catalog_browser.set_local_effects(library_effects, preferred);
    if (catalog_refreshing) return;
    auto& pool = picker_pool(PickerPool::catalog);
    if (pool.getNumJobs() >= 8) {
        set_notice("Catalog queue full. Try again shortly.");
        return;
    }
    // Running jobs hold the old flag, so raising it stops them, while the replacement serves the
    // next batch. The generation rises as well, so that images already posted are turned away on
    // arrival. Clearing the failed keys lets a catalog refresh try those thumbnails again.
    thumbnail_cancel->store(true);
    thumbnail_cancel = fresh_flag();
    ++feeds.thumbnail_generation;
    feeds.failed_thumbnail_keys.clear();
    catalog_refreshing = true;
    catalog_browser.set_busy(true);

    juce::Component::SafePointer<Editor> self(this);
    backend::CatalogStore const store(beside_library(library, "Catalog"));
    bool const category_download = standalone();
    auto const cancel = catalog_cancel;
    backend::FetchFunction const job_fetch = fetch;
    // Posts one result to the message thread. The saved catalog arrives with busy true, which
    // shows it but keeps the refresh open; the final result arrives with busy false, which closes
    // the refresh and starts the thumbnails.
    auto deliver = [self, cancel](backend::CatalogResult result, bool busy) {
        juce::MessageManager::callAsync([self, cancel, result = std::move(result), busy]() mutable {
            if (self == nullptr || raised(cancel)) return;
            auto& e = *self;
            e.catalog_refreshing = busy;
            e.categories.clear();
            for (auto const& effect : result.page.effects) {
                // Case is ignored and the first spelling wins: Delay followed by DELAY leaves only
                // Delay.
                auto const name = juce::String::fromUTF8(effect.category.c_str());
                if (name.isNotEmpty() && !e.categories.contains(name, true)) e.categories.add(name);
            }
            e.update_categories();
            e.catalog_browser.set_results(std::move(result), busy);
            if (!busy) e.refresh_catalog_thumbnails();
        });
    };
    pool.addJob([self, store, category_download, cancel, job_fetch, deliver] {
        auto result = store.refresh(job_fetch, cancel, [&](backend::CatalogResult const& saved) { deliver(saved, true); });
        if (raised(cancel)) return;
        // Collected before the final delivery, because that call moves the result away. Keys are
        // trimmed and upper-cased, and emplace keeps the first URL: " Delay" and "delay" both
        // become DELAY, and the second URL is dropped.
        std::map<juce::String, std::string> art;
        for (auto const& effect : result.page.effects) {
            auto const key = juce::String::fromUTF8(effect.category.c_str()).trim().toUpperCase();
            if (key.isNotEmpty() && !effect.category_art_url.empty()) art.emplace(key, effect.category_art_url);
        }
        deliver(std::move(result), false);
        backend::ArtworkCache const cache(store.folder().getChildFile("Artwork"));
        for (auto const& [key, url] : art) {
            if (raised(cancel)) break;
            juce::Image image;
            // A card that fails to load leaves the image invalid; its category is passed over and
            // the loop goes on with the next one.
            try {
                image = cache.category_card(url, category_download, backend::https_get, cancel);
            } catch (...) {
            }
            if (!image.isValid()) continue;
            juce::String const category = key;  // a structured binding cannot be captured
            juce::MessageManager::callAsync([self, category, image] {
                if (self != nullptr) self->category_picker.set_art(category, image);
            });
        }
    });
}

// Compares the keys of the visible effects with those of the last call. A difference cancels the
// running batch and opens a new generation. Away from the add-effect page the key list is empty,
// so leaving that page cancels too. This comes before the early return, which would otherwise let
// a batch for a hidden page run on.
void Editor::refresh_catalog_thumbnails() {
    bool const showing = current_page == EditorPage::add_effect;
    std::vector<catalog::Effect const*> visible;
    std::vector<std::string> keys;
    if (showing) {
        visible = catalog_browser.visible_effects();
        for (auto const* e : visible) keys.push_back(catalog_thumbnail_key(*e));
    }
    if (keys != feeds.visible_thumbnail_keys) {
        thumbnail_cancel->store(true);
        thumbnail_cancel = fresh_flag();
        ++feeds.thumbnail_generation;
        feeds.visible_thumbnail_keys = keys;
    }
    if (!showing || catalog_refreshing || feeds.thumbnail_batch_busy) return;
    // A batch takes at most eight effects, in page order. With twelve visible, three of them
    // loaded and none failed, nine qualify and the first eight are taken.
    ThumbnailBatch batch;
    for (std::size_t i = 0; i < visible.size() && batch.size() < 8; ++i) {
        auto const& key = keys[i];
        // An effect whose loaded thumbnail is on the page is not loaded again.
        bool const loaded = catalog_browser.thumbnail(*visible[i]).isValid() && !catalog_browser.published_thumbnails.contains(key);
        // A valid image whose key is in published_thumbnails does not count as loaded above; for
        // it, has_published_thumbnail alone decides whether it is skipped.
        if (loaded || catalog_browser.has_published_thumbnail(*visible[i])) continue;
        if (std::find(feeds.failed_thumbnail_keys.begin(), feeds.failed_thumbnail_keys.end(), key) !=
            feeds.failed_thumbnail_keys.end())
            continue;
        batch.emplace_back(key, *visible[i]);
    }
    if (batch.empty()) return;
    auto& pool = picker_pool(PickerPool::thumbnails);
    if (pool.getNumJobs() >= 8) return;
    feeds.thumbnail_batch_busy = true;
    juce::Component::SafePointer<Editor> self(this);
    backend::ArtworkCache const cache(beside_library(library, "Catalog/Artwork"));
    auto const cancel = thumbnail_cancel;
    auto const generation = feeds.thumbnail_generation;
    auto const job_fetch = fetch;
    pool.addJob([self, cache, batch = std::move(batch), cancel, generation, job_fetch] {
        backend::FetchFunction const f = job_fetch ? backend::FetchFunction(job_fetch) : backend::FetchFunction(backend::https_get);
        auto failed = load_catalog_thumbnails(cache, batch, true, f, cancel,
                                              [&](catalog::Effect const& effect, juce::Image image) {
                                                  // The message can outlive the job, so it captures by
                                                  // value. Flag and generation are tested on arrival,
                                                  // since the page may have changed while it was
                                                  // queued.
                                                  juce::MessageManager::callAsync([self, cancel, generation, effect, image] {
                                                      if (self == nullptr || raised(cancel) ||
                                                          self->feeds.thumbnail_generation != generation)
                                                          return;
                                                      self->catalog_browser.set_thumbnail(
                                                          effect, image, CatalogBrowser::ThumbnailSource::cached);
                                                  });
                                              });
        juce::MessageManager::callAsync([self, cancel, generation, failed = std::move(failed)] {
            if (self == nullptr) return;
            auto& f = self->feeds;
            // Cleared before the staleness test, because the flag covers whichever batch is
            // running. If a cancelled batch returned first, the flag would stay set and no later
            // batch could start.
            f.thumbnail_batch_busy = false;
            if (raised(cancel) || f.thumbnail_generation != generation) return;
            for (auto const& key : failed) {
                // The list holds at most 128 keys: the 129th failure pushes out the oldest, whose
                // effect may then be tried again.
                if (f.failed_thumbnail_keys.size() >= 128) f.failed_thumbnail_keys.erase(f.failed_thumbnail_keys.begin());
                f.failed_thumbnail_keys.push_back(key);
            }
        });
    });
}

// Catalog categories come first, in their order of appearance, followed by those found only in the
// local library. An entry's catalog binding takes precedence over its own descriptor, and names
// that differ only in case are merged.
void Editor::update_categories() {
    juce::StringArray list = categories;
    for (auto const& e : library_effects) {
        juce::String c;
        if (e.binding)
            c = juce::String::fromUTF8(e.binding->effect.category.c_str());
        else if (e.descriptor)
            c = juce::String::fromUTF8(e.descriptor->category.c_str());
        if (c.isNotEmpty() && !list.contains(c, true)) list.add(c);
    }
    category_picker.set_categories(list);
}

// ---- favourites --------------------------------------------------------------------------------

void Editor::refresh_favorites(std::optional<std::pair<std::string, bool>> change) {
    // One favourites job runs at a time. A change requested meanwhile is refused with a notice,
    // not queued, so the user must repeat it; a plain re-read is dropped silently.
    if (favorites_busy) {
        if (change) set_notice("Favorites are updating. Try that change again shortly.");
        return;
    }
    auto& pool = picker_pool(PickerPool::favorites);
    if (pool.getNumJobs() >= 8) {
        set_notice("Favorites queue is full. Try again shortly.");
        return;
    }
    favorites_busy = true;
    EffectFavorites const store(beside_library(library, "Favorites"));
    juce::Component::SafePointer<Editor> self(this);
    pool.addJob([self, store, change] {
        std::set<std::string> keys;
        juce::String message;
        try {
            // Both branches yield the set of keys to show, so a change needs no separate read
            // afterwards.
            keys = change ? store.set(change->first, change->second) : store.read();
        } catch (...) {
            keys.clear();
            message = "Favorites could not be loaded or saved. Existing file retained; local audio is unchanged.";
        }
        juce::MessageManager::callAsync([self, keys = std::move(keys), message] {
            if (self == nullptr) return;
            self->favorites_busy = false;
            // After a failure the browsers keep the favourites they already show; the empty set is
            // not passed on.
            if (message.isNotEmpty()) {
                self->set_notice(message);
                return;
            }
            self->effect_browser.favorites = keys;
            self->effect_browser.filter();
            self->catalog_browser.favorites = keys;
            self->catalog_browser.filter();
            self->account_panel.owned.favorites = keys;
            self->account_panel.owned.filter();
        });
    });
}

}  // namespace orvex::plugin
