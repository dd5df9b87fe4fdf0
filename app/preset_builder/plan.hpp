#pragma once
// A proposed board as the preset builder service writes it, the server binding that goes
// with it, and their strict readers. Pure values; no input/output.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::plugin::preset_builder {

// The device profile every request plans for and every accepted binding names.
inline constexpr std::string_view kPlanningTargetId = "veltrix-1.0.102-customer-testflight-v1";

inline constexpr std::string_view kPlanError = "Preset Builder plan is unavailable or unsupported";
inline constexpr std::string_view kBindingError = "Preset Builder binding is unavailable or unsupported";
inline constexpr std::string_view kPlanDependencyError =
    "Preset Builder plan or exact desktop dependencies are unavailable, changed or unsupported";

struct Assignment {
    std::string control_id;
    double value = 0.0;
};

struct ModelReference {
    std::string library_model_id;
    std::string tone3000_tone_id;
    std::string tone3000_model_id;
    std::string sha256;
    std::string architecture;
    std::string role;

    bool operator==(ModelReference const&) const = default;
};

struct Instance {
    std::string instance_id;
    std::string asset_id;
    std::string asset_version;
    bool enabled = true;
    std::vector<Assignment> controls;
    std::optional<ModelReference> nam;
};

struct Plan {
    std::string id;
    std::string name;
    std::string description;
    std::string manifest_version;
    std::string device_profile_id;
    std::vector<Instance> chain;
};

struct Binding {
    std::string manifest_version;
    std::string device_profile_id;
    std::string manifest_sha256;
    std::string profile_sha256;

    bool operator==(Binding const&) const = default;
};

// One control of a reviewed manifest asset.
struct Control {
    std::string id;
    std::string label;
    std::string unit;
    std::uint32_t kind = 0;  // 0 knob, 1 switch
    std::uint32_t position = 0;
    std::uint32_t slot = 0;
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    std::map<std::uint32_t, std::string> states;
    bool planner_editable = true;
    std::optional<double> default_value;

    bool operator==(Control const&) const = default;
};

// Throws std::invalid_argument(kPlanError) on any failure.
Plan parse_plan(std::string_view text);
// Throws std::invalid_argument(kBindingError) on any failure.
Binding parse_binding(std::string_view text);
// The label the page shows for the model a pedal plays.
char const* model_role_label(ModelReference const& model);

// Checks the lengths, printable bytes and digests of a binding value; throws
// std::invalid_argument(kPlanDependencyError).
void identity(Binding const& binding);

// Shared value rules (also used by the reply formats).
bool is_canonical_id(std::string_view text);
bool is_digest(std::string_view text);
// Every byte at least 0x20 and not 0x7F; with `multi_line`, also tab, line feed and CR.
bool is_printable(std::string_view text, bool multi_line);

}  // namespace orvex::plugin::preset_builder
