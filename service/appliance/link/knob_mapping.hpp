#pragma once
// Knob positions mapped through a node's control mapping, as the effect receives them.
// The same rule as the native ARM route's mapping; the link keeps its own copy so that it
// builds without that route.

#include <cstdint>

#include "pedalboard/control_mapping.hpp"

namespace orvex::appliance::detail {

// Throws std::invalid_argument "Invalid knob value", "Mapped knob must be normalized" or
// "Mapped knob has no published range".
float map_knob_value(const ControlMapping& mapping, std::uint8_t index, float value);

}  // namespace orvex::appliance::detail
