// The JSON form of a control mapping:
//
//   {"mode":"legacy-raw-pass","schemaVersion":1}
//   {"mode":"constructor-defaults","schemaVersion":1}
//   {"catalogGuid":"...","catalogVersion":"...","effectSha256":"<64 hex>","mode":"catalog-ranges",
//    "ranges":[{"index":0,"maximum":1,"minimum":0}, ...],"schemaVersion":1}

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "json/json.hpp"
#include "pedalboard/control_mapping.hpp"
#include "pedalboard/control_mapping_detail.hpp"
#include "pedalboard/messages.hpp"

namespace orvex::service::detail {
namespace {

using appliance::ControlMapping;
using appliance::ControlMappingMode;
using appliance::KnobRange;
namespace text = pedalboard::text;

// Writer and reader share these spellings. Changing one makes the reader refuse texts written with
// the old name.
constexpr const char* legacy_name = "legacy-raw-pass";
constexpr const char* catalog_name = "catalog-ranges";
constexpr const char* defaults_name = "constructor-defaults";

const char* mode_name(ControlMappingMode mode) {
    switch (mode) {
        case ControlMappingMode::legacy_raw_pass:
            return legacy_name;
        case ControlMappingMode::catalog_ranges:
            return catalog_name;
        case ControlMappingMode::constructor_defaults:
            return defaults_name;
    }
    throw std::invalid_argument(text::unknown_mapping_mode);  // unreachable after validation
}

KnobRange read_range(const json::Value& value) {
    // The exact count and the three lookups below together shut out unknown names: an extra member
    // makes the count 4, and a misspelled one makes at() throw std::out_of_range.
    if (!value.isObject() || value.asObject().size() != 3) throw std::invalid_argument(text::unknown_range_fields);
    const auto& members = value.asObject();
    const auto& index = members.at("index");
    const auto& minimum = members.at("minimum");
    const auto& maximum = members.at("maximum");
    constexpr double largest_float = FLT_MAX;  // 3.4028234663852886e38
    if (!index.hasCanonicalUnsignedIntegerSyntax() || index.asNumber() > 9) {
        throw std::invalid_argument(text::invalid_numeric_range);
    }
    // Asked before asNumber, so a bound of the wrong JSON kind is refused with the numeric-range
    // text and not with std::bad_variant_access.
    if (!minimum.isNumber() || !maximum.isNumber()) throw std::invalid_argument(text::invalid_numeric_range);
    const double low = minimum.asNumber();
    const double high = maximum.asNumber();
    // Testing the outer side of each bound is enough: with low < high, a low of at least -FLT_MAX
    // and a high of at most FLT_MAX put both inside the float range. The casts below need that,
    // because converting a double beyond the float range is undefined.
    if (!std::isfinite(low) || !std::isfinite(high) || !(low < high) || low < -largest_float || high > largest_float) {
        throw std::invalid_argument(text::invalid_numeric_range);
    }
    return KnobRange{static_cast<std::uint8_t>(index.asNumber()), static_cast<float>(low), static_cast<float>(high)};
}

}  // namespace

json::Value mapping_json(const ControlMapping& mapping) {
    // Runs before anything is built, so a mode number above 2 is refused here and mode_name sees
    // one of the three known modes.
    appliance::mapping_detail::validate_on_its_own(mapping);

    json::Object object;
    object.emplace("schemaVersion", json::Value(std::uint64_t{1}));
    object.emplace("mode", json::Value(mode_name(mapping.mode)));
    // The other two modes stop at two members, which is the exact count mapping_from_json accepts
    // for them.
    if (mapping.mode == ControlMappingMode::catalog_ranges) {
        object.emplace("effectSha256", json::Value(mapping.effectSha256));
        object.emplace("catalogGuid", json::Value(mapping.catalogGuid));
        object.emplace("catalogVersion", json::Value(mapping.catalogVersion));
        json::Array ranges;
        ranges.reserve(mapping.ranges.size());
        // Ranges are written in the order the mapping holds them, without the sorting the
        // fingerprint does, so mappings with equal fingerprints can still list their ranges
        // differently.
        for (const auto& range : mapping.ranges) {
            json::Object entry;
            entry.emplace("index", json::Value(std::uint64_t{range.index}));
            // Widening a float to double is exact, so the bound loses nothing here.
            entry.emplace("minimum", json::Value(static_cast<double>(range.minimum)));
            entry.emplace("maximum", json::Value(static_cast<double>(range.maximum)));
            ranges.emplace_back(std::move(entry));
        }
        object.emplace("ranges", json::Value(std::move(ranges)));
    }
    return json::Value(std::move(object));
}

ControlMapping mapping_from_json(const json::Value& value) {
    if (!value.isObject()) throw std::invalid_argument(text::unsupported_mapping_schema);
    const auto& members = value.asObject();
    const auto& schema = members.at("schemaVersion");
    // Decided before the other members are looked at, so another schema number is reported as such
    // even when its fields differ too.
    if (!schema.hasCanonicalUnsignedIntegerSyntax() || schema.asNumber() != 1) {
        throw std::invalid_argument(text::unsupported_mapping_schema);
    }

    ControlMapping mapping;
    const std::string& mode = members.at("mode").asString();
    if (mode == legacy_name || mode == defaults_name) {
        // Only schemaVersion and mode are allowed; even an empty ranges array is refused.
        if (members.size() != 2) throw std::invalid_argument(text::unknown_mapping_fields);
        mapping.mode =
            mode == legacy_name ? ControlMappingMode::legacy_raw_pass : ControlMappingMode::constructor_defaults;
    } else if (mode == catalog_name) {
        // Six is schemaVersion, mode and the four members read below. catalogVersion has to be
        // present even when its text is empty.
        if (members.size() != 6) throw std::invalid_argument(text::unknown_mapping_fields);
        mapping.mode = ControlMappingMode::catalog_ranges;
        mapping.effectSha256 = members.at("effectSha256").asString();
        mapping.catalogGuid = members.at("catalogGuid").asString();
        mapping.catalogVersion = members.at("catalogVersion").asString();
        const auto& ranges = members.at("ranges").asArray();
        // Stops an oversized array before memory is reserved or a single range is read.
        if (ranges.size() > 10) throw std::invalid_argument(text::too_many_mapping_ranges);
        mapping.ranges.reserve(ranges.size());
        // read_range sees one range at a time, so a knob listed twice passes here and is refused
        // by the validation at the end.
        for (const auto& range : ranges) mapping.ranges.push_back(read_range(range));
    } else {
        throw std::invalid_argument(text::unknown_mapping_mode);
    }

    // Bounds that were distinct as doubles but meet as floats fail here.
    appliance::mapping_detail::validate_on_its_own(mapping);
    return mapping;
}

}  // namespace orvex::service::detail
