#pragma once

// Helpers shared by the control mapping's validation, JSON form and fingerprint, and by
// the graph model's catalog presentation check. Internal to this library.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pedalboard/control_mapping.hpp"

namespace orvex::appliance::mapping_detail {

// minimum..maximum bytes, none below 0x20 and none 0x7F (UTF-8 and other bytes pass).
bool is_catalog_text(std::string_view text, std::size_t minimum, std::size_t maximum) noexcept;

// The active-knob mask a mapping implies when it is checked on its own: the set of its
// range indices for catalog-ranges (an index above 9 throws "Control range index
// exceeds ten knobs"), all ten knobs for the other modes.
std::uint16_t mode_knob_mask(const ControlMapping& mapping);

// validate_control_mapping against the mapping's own effect and mode mask.
void validate_on_its_own(const ControlMapping& mapping);

}  // namespace orvex::appliance::mapping_detail
