#pragma once
// Shared cloud presets: the records of one preset and one list page, the reader that checks
// the cloud's JSON and decides whether a preset can play on the desktop, the writer of the
// same JSON (the offline cache and the fingerprint), and the conversion of a supported preset
// and its exact installed effects into a board. Pure computation.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* cloud_preset_refusal =
    "Cloud preset is unsupported, changed, or has missing exact local dependencies";

struct CloudKnob {
    std::uint32_t position = 0;
    double minimum = 0.0;
    double maximum = 1.0;
    double current = 0.0;
    bool operator==(const CloudKnob&) const = default;
};

struct CloudSwitch {
    std::uint32_t position = 0;
    std::uint32_t state = 0;  // 0, 1, or 2 for the middle position
    bool operator==(const CloudSwitch&) const = default;
};

struct CloudPedal {
    catalog::Effect effect;  // catalog id, guid, name and version only
    bool activated = false;
    std::vector<CloudKnob> knobs;       // ascending position, at most 10
    std::vector<CloudSwitch> switches;  // ascending position, at most 5
    bool operator==(const CloudPedal&) const = default;
};

struct CloudPreset {
    std::string id;
    std::string name;
    std::string description;
    std::string author_name;
    std::vector<CloudPedal> pedals;  // empty when not supported
    bool supported = false;
    bool operator==(const CloudPreset&) const = default;

    std::string to_json() const;
    std::string fingerprint() const;
};

struct CloudPage {
    std::uint32_t page = 0;
    std::uint32_t total_count = 0;
    std::vector<CloudPreset> presets;
};

// Thrown by the page reader for a malformed effect version; a single preset read alone is
// only unsupported then.
class InvalidEffectVersion : public std::runtime_error {
public:
    InvalidEffectVersion() : std::runtime_error("Invalid effect version in a Cloud preset") {}
};

inline constexpr std::size_t cloud_preset_max_bytes = 1048576;
inline constexpr std::size_t cloud_page_max_bytes = 16777216;
inline constexpr std::uint32_t cloud_page_size = 20;
inline constexpr std::uint32_t cloud_max_page = 500;

CloudPreset parse_cloud_preset(const std::string& text);
CloudPage parse_cloud_page(const std::string& text, std::uint32_t expected_page);

// "Fuzz (v1.2)".
juce::String cloud_effect_edition(const catalog::Effect& effect);

// Entry i of `effects` is the installed effect chosen for pedal i.
pedalboard::Preset convert_cloud_preset(const CloudPreset& preset, const std::vector<LibraryEffect>& effects);

}  // namespace orvex::plugin::backend
