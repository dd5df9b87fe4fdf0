/*
 * Passes a knob value through unchanged or, in catalog_ranges mode, interpolates it between the
 * minimum and maximum listed for that knob, which may also run downwards.
 */
#include "knob_mapping.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvex::appliance::detail {

float map_knob_value(const ControlMapping& mapping, std::uint8_t index, float value) {
    if (index > 9 || !std::isfinite(value)) throw std::invalid_argument("Invalid knob value");
    if (mapping.mode != ControlMappingMode::catalog_ranges) return value;
    if (value < 0.0f || value > 1.0f) throw std::invalid_argument("Mapped knob must be normalized");
    const auto range = std::find_if(mapping.ranges.begin(), mapping.ranges.end(),
                                    [index](const KnobRange& r) { return r.index == index; });
    if (range == mapping.ranges.end()) throw std::invalid_argument("Mapped knob has no published range");
    const float lo = range->minimum;
    const float hi = range->maximum;
    // With ends of opposite sign hi - lo could overflow, so each end is weighted separately: -10
    // to 10 at 0.25 gives -5.
    if ((lo <= 0.0f && 0.0f <= hi) || (hi <= 0.0f && 0.0f <= lo)) {
        return std::fma(value, hi, (1.0f - value) * lo);
    }
    // Returns the end exactly; the clamp below stops rounding from passing it.
    if (value == 1.0f) return hi;
    const float t = std::fma(value, hi - lo, lo);
    return hi > lo ? std::min(t, hi) : std::max(t, hi);
}

}  // namespace orvex::appliance::detail
