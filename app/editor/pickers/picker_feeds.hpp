#pragma once
// What the editor's picker feeds share: their state on the editor, the process-wide worker
// pools, and the artwork helpers the catalog and library feeds run on their pool threads.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include "app/backend/artwork_cache.hpp"
#include "app/backend/transport.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

// The feeds' state on the editor; message thread only.
struct PickerFeedState {
    using Attempts = std::map<std::string, std::chrono::steady_clock::time_point>;

    bool library_busy = false;
    bool report_current = true;          // the library report is final
    std::uint64_t library_generation = 0;  // changes when the installed list is set directly
    std::vector<orvex::appliance::AssetReference> board_assets;
    std::uint64_t thumbnail_generation = 0;
    bool thumbnail_batch_busy = false;
    std::vector<std::string> visible_thumbnail_keys;
    std::vector<std::string> failed_thumbnail_keys;  // at most 128, oldest first
    bool board_artwork_busy = false;
    bool model_artwork_busy = false;
    Attempts board_artwork_attempts;
    Attempts model_artwork_attempts;
};

// The process-wide pools of the feeds, created on first use and kept for the process.
enum class PickerPool { catalog, thumbnails, library, favorites, owned, association, board_artwork, model_artwork };
juce::ThreadPool& picker_pool(PickerPool which);

using ThumbnailBatch = std::vector<std::pair<std::string, orvex::catalog::Effect>>;

// Loads the thumbnails of at most 8 effects under one 16 MiB transfer budget, handing each
// image over as soon as it is ready; returns the keys whose thumbnail could not be made.
std::vector<std::string> load_catalog_thumbnails(
    backend::ArtworkCache const& cache, ThumbnailBatch const& batch, bool allow_fetch, backend::FetchFunction const& fetch,
    backend::CancelFlag cancel, std::function<void(orvex::catalog::Effect const&, juce::Image)> const& on_thumbnail);

// Pedal thumbnails (192 x 224) and nearly square cards of catalog-bound entries, from the
// cache only; keyed by the pair's identity.
std::map<std::string, juce::Image> cached_thumbnails(backend::ArtworkCache const& cache, ThumbnailBatch const& bound,
                                                     backend::CancelFlag cancel);
std::map<std::string, juce::Image> cached_cards(backend::ArtworkCache const& cache, ThumbnailBatch const& bound,
                                                backend::CancelFlag cancel);
// The prepared pedal as the board draws it (PedalCanvas::draw), fitted into 192 x 224 with
// every knob at its middle and nothing bypassed or pressed; invalid when the pedal cannot
// be drawn.
juce::Image pedal_thumbnail(backend::PreparedArtwork const& artwork);

}  // namespace orvex::plugin
