#pragma once
// MIDI control settings and the pure functions of MIDI control: the settings file's
// text ("midi-v2.json", and the older "midi-v1.json" of the same format), the fixed
// map from a raw message to what it asks for, controller values as parameter values,
// the Program Change order, learned assignments and their display texts.
//
// Nothing here touches a device, a file or a thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::plugin::midi {

// One MIDI input as the system lists it.
struct DeviceInfo {
    std::string name;
    std::string identifier;
    bool operator==(const DeviceInfo&) const = default;
};

enum class Target : std::int32_t { knob = 0, switch_ = 1, power = 2 };
enum class Response : std::int32_t { follow = 0, press = 1 };

// A learned controller bound to one control of an effect (every pedal running that
// effect obeys it).
struct Assignment {
    std::int32_t controller = 0;
    std::string effect;       // 64 lower-case hexadecimal characters
    std::string effect_name;  // for texts only
    Target target = Target::knob;
    std::int32_t index = 0;  // knob 0..9, switch 0..4, 0 for power
    std::string label;       // for texts only
    std::int32_t positions = 3;
    Response response = Response::follow;
    bool inverted = false;
    bool operator==(const Assignment&) const = default;
};

struct Settings {
    // The largest settings text read, in bytes.
    static constexpr std::size_t kMaximumText = 262144;
    static constexpr std::size_t kMaximumAssignments = 128;

    bool enabled = false;
    std::int32_t channel = 0;          // 0 = every channel, 1..16
    std::vector<std::string> inputs;   // accepted input names (empty = every input)
    std::optional<DeviceInfo> selected_input;  // when set, `inputs` is empty
    std::vector<Assignment> assignments;
    std::vector<std::string> program_order;

    // Throws std::runtime_error "MIDI settings are not valid; the file was left as it
    // is" at the first broken rule, orvex::json::ParseError for text that is not JSON,
    // std::out_of_range for a missing key and std::bad_variant_access for a member of
    // the wrong JSON type. Never returns partial settings.
    static Settings parse(std::string_view text);
    std::string to_json() const;
    bool operator==(const Settings&) const = default;
};

// Three bytes as they arrived (data2 is 0 for a two-byte message).
struct Message {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

struct ProgramChange {
    std::int32_t program = 0;
    bool operator==(const ProgramChange&) const = default;
};
struct Volume {
    std::int32_t value = 0;
    bool operator==(const Volume&) const = default;
};
struct EffectPower {
    std::int32_t position = 0;
    std::int32_t action = 0;  // 0 off, 1 on, 2 toggle
    bool operator==(const EffectPower&) const = default;
};
struct Mode {
    std::int32_t value = 0;
    bool operator==(const Mode&) const = default;
};
struct Looper {
    std::int32_t value = 0;
    bool operator==(const Looper&) const = default;
};
struct Control {
    std::int32_t controller = 0;
    std::int32_t value = 0;
    bool operator==(const Control&) const = default;
};

using Request = std::variant<std::monostate, ProgramChange, Volume, EffectPower, Mode, Looper, Control>;

// Controller numbers with a fixed meaning, never learnable.
bool reserved_controller(std::int32_t controller) noexcept;

Request decode(const Settings& settings, const Message& message) noexcept;
float volume_gain(std::int32_t value) noexcept;
// The normalised parameter value a controller value asks for, given the parameter's
// current normalised value; none when the message changes nothing.
std::optional<float> assigned_value(const Assignment& assignment, std::int32_t value, float current) noexcept;
std::vector<std::string> program_list(const std::vector<std::string>& order, const std::vector<std::string>& available);
bool assign(Settings& settings, const Assignment& assignment);
const Assignment* assigned(const Settings& settings, const std::string& effect, Target target, std::int32_t index) noexcept;
std::string describe(const Request& request);
std::string describe(const Assignment& assignment);
bool accepts_input(const Settings& settings, const std::vector<DeviceInfo>& available, const DeviceInfo& device);

}  // namespace orvex::plugin::midi
