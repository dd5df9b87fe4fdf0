#pragma once

// How a node's ten knob positions (0 to 1) become the control values its effect receives.
//
// An effect either takes the positions as they are (legacy-raw-pass, constructor-defaults),
// or spreads each knob in use over the value range its catalog entry published
// (catalog-ranges). A catalog mapping is frozen together with the effect it belongs to
// and the catalog entry and release that published it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::json {
class Value;
}

namespace orvex::appliance {

// The 32-bit mode number is what travels and is fingerprinted; values above 2 can be
// held (a mapping rebuilt from elsewhere) and are refused by validation.
enum class ControlMappingMode : std::uint32_t {
    legacy_raw_pass = 0,
    catalog_ranges = 1,
    constructor_defaults = 2,
};

struct KnobRange {
    std::uint8_t index = 0;  // knob 0 to 9
    float minimum = 0.0f;
    float maximum = 0.0f;

    bool operator==(const KnobRange&) const = default;
};

struct ControlMapping {
    ControlMappingMode mode = ControlMappingMode::legacy_raw_pass;
    std::string effectSha256;    // catalog-ranges: the effect the ranges belong to
    std::string catalogGuid;     // catalog-ranges: the catalog entry that published them
    std::string catalogVersion;  // catalog-ranges: that entry's release (may be empty)
    std::vector<KnobRange> ranges;

    bool operator==(const ControlMapping&) const = default;
};

// Checks a mapping against the node that carries it (its effect and its active-knob
// mask, one bit per knob). Throws std::invalid_argument with the first broken rule.
void validate_control_mapping(const ControlMapping& mapping, std::string_view effect_sha256,
                              std::uint16_t active_knobs);

// SHA-256 (64 lower-case hex) of a canonical length-prefixed text of the mapping; the
// order of the ranges does not matter. Validates the mapping first.
std::string control_mapping_fingerprint(const ControlMapping& mapping);

// The value the effect receives for a knob position. Mode catalog-ranges spreads a
// normalized position over the knob's published range; every other mode passes the value
// through. std::invalid_argument "Invalid knob value" (index above 9, not finite), "Mapped
// knob must be normalized", "Mapped knob has no published range".
float map_knob_value(const ControlMapping& mapping, std::uint8_t index, float value);

}  // namespace orvex::appliance

namespace orvex::service::detail {

// The mapping's JSON object ({"mode":"legacy-raw-pass","schemaVersion":1} for the
// default mapping). Validates the mapping first.
orvex::json::Value mapping_json(const orvex::appliance::ControlMapping& mapping);

// Reads and validates a mapping. A missing member throws std::out_of_range, a member of
// the wrong JSON kind std::bad_variant_access, every other refusal std::invalid_argument.
orvex::appliance::ControlMapping mapping_from_json(const orvex::json::Value& value);

}  // namespace orvex::service::detail
