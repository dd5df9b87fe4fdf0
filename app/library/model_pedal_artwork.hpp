// The drawn pedal face of a neural amp model or impulse response from the local library:
// the built-in chassis with the model's kind, cover, name, gear and author painted on it,
// and the fixed knob, LED and footswitch layout of model pedals.
#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "app/backend/artwork_cache.hpp"
#include "app/library/local_effect_library.hpp"

namespace orvex::plugin {

// Empty for an entry without a model asset; a failing node check of the entry throws.
// Pictures that cannot be loaded only count as missing. No network access.
std::shared_ptr<backend::PreparedArtwork> prepare_model_artwork(const LibraryEffect& entry,
                                                                const juce::File& model_images);

namespace model_artwork_detail {

// The encoded built-in images (PNG bytes); tests replace one to see the fallbacks.
struct Resources {
    juce::MemoryBlock background, placeholder, knob, led_on, led_off, stomper;
};
const Resources& builtin_resources();
std::shared_ptr<backend::PreparedArtwork> prepare(const LibraryEffect& entry, const juce::File& model_images,
                                                  const Resources& resources);

}  // namespace model_artwork_detail
}  // namespace orvex::plugin
