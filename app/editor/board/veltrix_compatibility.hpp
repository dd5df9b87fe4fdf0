#pragma once
// Whether a board fits the physical Veltrix pedal's processor budget: the sum of the
// pedals' CPU weights (the catalog's per-effect weight; fixed weights for neural models
// and cabinet impulse responses) against the budget of 70. Pure values; the editor shows
// the result as a badge and a dialog, the preset builder with its proposals.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <juce_core/juce_core.h>

#include "app/library/local_effect_library.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin {

struct VeltrixCompatibility {
    static constexpr double budget = 70.0;
    static constexpr double impulse_response_weight = 14.0;
    static constexpr double model_weight = 21.5;

    double total = 0.0;
    std::uint64_t unweighted = 0;
    bool has_ir = false;
    bool has_model = false;

    static VeltrixCompatibility inspect(pedalboard::Snapshot const& board, std::span<LibraryEffect const> library,
                                        std::optional<double> model_weight,
                                        std::map<std::string, double> const& weights);
    bool exceeded() const noexcept { return total > budget; }
    juce::String weight_label(juce::String const& separator) const;
    juce::String proposal_warning() const;
    juce::String badge_text() const;
    juce::String dialog_message() const;
};

}  // namespace orvex::plugin
