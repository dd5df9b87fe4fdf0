/*
 * Validates control mappings, fingerprints them and turns a knob position into the value passed on
 * to the effect. Validation comes in two forms: validate_control_mapping compares the mapping with
 * an effect and knob mask from the caller, while validate_on_its_own takes both from the mapping
 * itself and is what the fingerprint runs first. map_knob_value does not validate the mapping; it
 * checks the index, the value and that a range exists, and relies on bounds that were accepted
 * earlier. No state is kept between calls.
 */
#include "pedalboard/control_mapping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/control_mapping_detail.hpp"
#include "pedalboard/messages.hpp"

namespace orvex::appliance {
namespace {

using pedalboard::text::active_knob_outside_ranges;
using pedalboard::text::invalid_active_knob_mask;
using pedalboard::text::mapping_identity_invalid;
using pedalboard::text::mapping_range_invalid;
using pedalboard::text::raw_policy_has_ranges;
using pedalboard::text::unknown_mapping_mode;

// The length prefix keeps neighbouring pieces apart: "ab" then "c" gives 2:ab1:c, while "a" then
// "bc" gives 1:a2:bc. Without it both would hash as the same text.
void append_piece(std::string& text, std::string_view piece) {
    text += std::to_string(piece.size());
    text += ':';
    text += piece;
}

}  // namespace

namespace mapping_detail {

bool is_catalog_text(std::string_view text, std::size_t minimum, std::size_t maximum) noexcept {
    if (text.size() < minimum || text.size() > maximum) return false;
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the test
        // against 0x20, hence the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

std::uint16_t mode_knob_mask(const ControlMapping& mapping) {
    // 1023 is ten set bits, knobs 0 to 9.
    if (mapping.mode != ControlMappingMode::catalog_ranges) return 1023;
    std::uint16_t mask = 0;
    for (const auto& range : mapping.ranges) {
        // Must precede the shift, since the index is a full byte and shifting by 32 or more is
        // undefined. Ranges for knobs 0 and 3 give 1 | 8 = 9.
        if (range.index > 9) throw std::invalid_argument(pedalboard::text::range_index_exceeds_knobs);
        mask = static_cast<std::uint16_t>(mask | (1u << range.index));
    }
    return mask;
}

void validate_on_its_own(const ControlMapping& mapping) {
    // The hash is compared with itself, so only its form is really tested here, and the mask holds
    // just the knobs that have ranges, so the active-knob check cannot fail.
    validate_control_mapping(mapping, mapping.effectSha256, mode_knob_mask(mapping));
}

}  // namespace mapping_detail

void validate_control_mapping(const ControlMapping& mapping, std::string_view effect_sha256,
                              std::uint16_t active_knobs) {
    if (active_knobs >= 1024) throw std::invalid_argument(invalid_active_knob_mask);
    switch (mapping.mode) {
        case ControlMappingMode::legacy_raw_pass:
        case ControlMappingMode::constructor_defaults:
            if (!mapping.effectSha256.empty() || !mapping.catalogGuid.empty() || !mapping.catalogVersion.empty() ||
                !mapping.ranges.empty()) {
                throw std::invalid_argument(raw_policy_has_ranges);
            }
            return;
        case ControlMappingMode::catalog_ranges:
            break;
        default:
            throw std::invalid_argument(unknown_mapping_mode);
    }

    if (!is_lower_hex_sha256(effect_sha256) || mapping.effectSha256 != effect_sha256 ||
        !mapping_detail::is_catalog_text(mapping.catalogGuid, 1, 64) ||
        !mapping_detail::is_catalog_text(mapping.catalogVersion, 0, 64) || mapping.ranges.size() > 10) {
        throw std::invalid_argument(mapping_identity_invalid);
    }

    std::uint16_t covered = 0;
    for (const auto& range : mapping.ranges) {
        if (range.index >= 10) throw std::invalid_argument(mapping_range_invalid);
        const auto bit = static_cast<std::uint16_t>(1u << range.index);
        // The comparison is strict, so equal bounds are refused and an accepted range has a width
        // above zero.
        if ((covered & bit) != 0 || !std::isfinite(range.minimum) || !std::isfinite(range.maximum) ||
            !(range.minimum < range.maximum)) {
            throw std::invalid_argument(mapping_range_invalid);
        }
        covered = static_cast<std::uint16_t>(covered | bit);
    }
    // Ranges may cover more knobs than are active, but not fewer: active 0b011 with covered 0b111
    // passes, while active 0b100 with covered 0b011 leaves bit 2 and throws.
    if ((active_knobs & ~covered) != 0) throw std::invalid_argument(active_knob_outside_ranges);
}

std::string control_mapping_fingerprint(const ControlMapping& mapping) {
    mapping_detail::validate_on_its_own(mapping);

    std::vector<KnobRange> ranges = mapping.ranges;
    // Validation has already refused repeated indices, so the sort meets no ties and has one
    // possible outcome.
    std::sort(ranges.begin(), ranges.end(), [](const KnobRange& a, const KnobRange& b) { return a.index < b.index; });

    std::string text;
    append_piece(text, std::to_string(static_cast<std::uint32_t>(mapping.mode)));
    append_piece(text, mapping.effectSha256);
    append_piece(text, mapping.catalogGuid);
    append_piece(text, mapping.catalogVersion);
    for (const auto& range : ranges) {
        append_piece(text, std::to_string(range.index));
        // Hashing the bit pattern avoids any decimal rounding; 1.0f enters the text as 1065353216.
        append_piece(text, std::to_string(std::bit_cast<std::uint32_t>(range.minimum)));
        append_piece(text, std::to_string(std::bit_cast<std::uint32_t>(range.maximum)));
    }
    return detail::hex_lower(detail::sha256_bytes(std::string_view(text)));
}

float map_knob_value(const ControlMapping& mapping, std::uint8_t index, float value) {
    if (index > 9 || !std::isfinite(value)) throw std::invalid_argument("Invalid knob value");
    // Raw modes return here, before the 0 to 1 check, so they accept any finite value.
    if (mapping.mode != ControlMappingMode::catalog_ranges) return value;
    if (value < 0.0f || value > 1.0f) throw std::invalid_argument("Mapped knob must be normalized");
    const auto range = std::find_if(mapping.ranges.begin(), mapping.ranges.end(),
                                    [index](const KnobRange& r) { return r.index == index; });
    if (range == mapping.ranges.end()) throw std::invalid_argument("Mapped knob has no published range");
    const float lo = range->minimum;
    const float hi = range->maximum;
    // A range that spans zero blends the two ends, so the middle of -12..12 is exactly 0.
    if ((lo <= 0.0f && 0.0f <= hi) || (hi <= 0.0f && 0.0f <= lo)) {
        // For -12..12 a position of 0.25 gives 0.25 * 12 + 0.75 * -12 = -6. At 0 and 1 one term
        // vanishes and the result is the bound itself.
        return std::fma(value, hi, (1.0f - value) * lo);
    }
    // lo + (hi - lo) can round to a neighbour of hi, so the top position returns the bound
    // directly.
    if (value == 1.0f) return hi;
    // For 20..100 a position of 0.25 gives 0.25 * 80 + 20 = 40. Close to 1 the rounding could step
    // past hi, which the next line clamps.
    const float t = std::fma(value, hi - lo, lo);
    return hi > lo ? std::min(t, hi) : std::max(t, hi);
}

}  // namespace orvex::appliance
