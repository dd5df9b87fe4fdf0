// The feeds' pools and their artwork helpers: metered thumbnail batches and images made
// from the artwork cache alone. Pedal thumbnails are the board's pedal drawing in small.

#include <algorithm>
#include <stdexcept>

#include "app/editor/board/pedal_canvas.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
#include "app/juce/module_pools.hpp"

namespace orvex::plugin {

juce::ThreadPool& picker_pool(PickerPool which) {
    // Worker counts per pool; each is made on first use and stops with the module's pools.
    static orvex::ModulePool catalog(2), thumbnails(1), library(1), favorites(1), owned(2), association(1),
        board_artwork(2), model_artwork(2);
    switch (which) {
        case PickerPool::catalog: return catalog.get();
        case PickerPool::thumbnails: return thumbnails.get();
        case PickerPool::library: return library.get();
        case PickerPool::favorites: return favorites.get();
        case PickerPool::owned: return owned.get();
        case PickerPool::association: return association.get();
        case PickerPool::board_artwork: return board_artwork.get();
        case PickerPool::model_artwork: break;
    }
    return model_artwork.get();
}

std::vector<std::string> load_catalog_thumbnails(
    backend::ArtworkCache const& cache, ThumbnailBatch const& batch, bool allow_fetch, backend::FetchFunction const& fetch,
    backend::CancelFlag cancel, std::function<void(orvex::catalog::Effect const&, juce::Image)> const& on_thumbnail) {
    std::vector<std::string> failed;
    std::uint64_t budget = 16u * 1024u * 1024u;
    bool exhausted = false;
    backend::FetchFunction const metered = [&](backend::Request const& r) {
        if (budget < r.max_bytes) {
            exhausted = true;
            throw std::runtime_error("Thumbnail batch transfer budget exhausted");
        }
        budget -= r.max_bytes;
        auto bytes = backend::fetch_checked(fetch, r);
        budget += r.max_bytes - std::min<std::uint64_t>(bytes.size(), r.max_bytes);
        return bytes;
    };
    std::size_t taken = 0;
    for (auto const& [key, effect] : batch) {
        if (taken++ >= 8) break;
        if (budget == 0 || backend::cancelled(cancel)) break;
        juce::Image image;
        try {
            image = cache.thumbnail(effect, allow_fetch, metered, cancel);
        } catch (...) {
            image = {};
        }
        if (exhausted || backend::cancelled(cancel)) break;
        if (image.isValid()) {
            if (on_thumbnail) on_thumbnail(effect, image);
        } else {
            failed.push_back(key);
        }
    }
    return failed;
}

juce::Image pedal_thumbnail(backend::PreparedArtwork const& artwork) {
    juce::Image image(juce::Image::ARGB, 192, 224, true);
    bool drawn = false;
    {
        juce::Graphics g(image);
        g.setColour(juce::Colours::white);
        drawn = PedalCanvas::draw(g, artwork, image.getBounds().toFloat(), PedalVisualState{});
    }
    return drawn ? image : juce::Image();
}

std::map<std::string, juce::Image> cached_thumbnails(backend::ArtworkCache const& cache, ThumbnailBatch const& bound,
                                                     backend::CancelFlag cancel) {
    std::map<std::string, juce::Image> out;
    std::size_t visited = 0;
    for (auto const& [identity, record] : bound) {
        if (visited++ >= 64 || backend::cancelled(cancel)) break;
        try {
            auto const prepared = cache.prepare(record, false, backend::https_get, cancel, 32u * 1024u * 1024u);
            if (prepared == nullptr) continue;
            auto image = pedal_thumbnail(*prepared);
            if (image.isValid()) out[identity] = image;
        } catch (...) {
        }
    }
    return out;
}

std::map<std::string, juce::Image> cached_cards(backend::ArtworkCache const& cache, ThumbnailBatch const& bound,
                                                backend::CancelFlag cancel) {
    std::map<std::string, juce::Image> out;
    std::size_t visited = 0;
    for (auto const& [identity, record] : bound) {
        if (visited++ >= 64 || backend::cancelled(cancel)) break;
        if (!record.pedal_image || record.pedal_image->image_url.empty()) continue;
        try {
            auto image = cache.thumbnail(record, false, backend::https_get, cancel);
            int const w = image.getWidth(), h = image.getHeight();
            if (image.isValid() && w >= 8 * std::abs(w - h)) out[identity] = image;
        } catch (...) {
        }
    }
    return out;
}

}  // namespace orvex::plugin
