#pragma once
// What the preset builder page holds of one account: the view of the store and of what
// the last call learned from the service, and a proposal chosen to be tried on the board.

#include <cstdint>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

#include "app/preset_builder/plan.hpp"
#include "app/preset_builder/preset_bodies.hpp"
#include "app/preset_builder/preset_formats.hpp"

namespace orvex::plugin::backend {

// A proposal taken out of a chat to be tried or saved.
struct PresetBuilderSelection {
    std::string account;
    std::string conversation_id;
    std::uint64_t epoch = 0;
    std::uint32_t version = 0;
    PresetCandidate candidate;
    preset_builder::Binding binding;
    std::string runtime;
    std::optional<preset_builder::Binding> original_binding;
};

// A version's effect request that the page hands to the FX builder.
struct PresetFxHandoffOffer {
    PresetFxHandoffSource source;
    std::string prompt;
    std::uint64_t epoch = 0;
};

}  // namespace orvex::plugin::backend
