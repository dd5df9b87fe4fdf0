#pragma once
// Whether a board's neural-amp-model nodes can run under an audio profile.

#include <cstdint>
#include <stdexcept>

#include "app/processor/audio_profile.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

class ModelProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nodes played by the internal neural-amp-model renderer.
std::size_t count_nam_nodes(const pedalboard::Snapshot& snapshot) noexcept;

// Returns, or throws ModelProfileError with the user text.
void validate_model_profile(const pedalboard::Snapshot& snapshot, const AudioProfile& profile, std::uint8_t channels,
                            bool dual_mono_nam);

}  // namespace orvex::plugin
