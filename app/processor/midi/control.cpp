// MIDI control: the fixed message map, controller values as parameter values, the
// Program Change order, learned assignments, texts and the input filter.

#include <algorithm>
#include <cmath>

#include "app/processor/midi/settings.hpp"

namespace orvex::plugin::midi {
namespace {

std::int32_t clamp_value(std::int32_t value) noexcept { return std::clamp(value, 0, 127); }

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

bool reserved_controller(std::int32_t controller) noexcept {
    return controller == 7 || (controller >= 14 && controller <= 18);
}

Request decode(const Settings& settings, const Message& message) noexcept {
    const int s = message.status & 0xF0;
    const std::int32_t d1 = message.data1 & 0x7F;
    const std::int32_t d2 = message.data2 & 0x7F;
    if (s != 0xC0 && s != 0xB0) return std::monostate{};
    if (settings.channel != 0 && (message.status & 0x0F) + 1 != settings.channel) return std::monostate{};
    if (s == 0xC0) return ProgramChange{d1};
    switch (d1) {
        case 7: return Volume{d2};
        case 14: return EffectPower{d2, 0};
        case 15: return EffectPower{d2, 1};
        case 16: return EffectPower{d2, 2};
        case 17: return Looper{d2};
        case 18:
            if (d2 <= 3) return Mode{d2};
            return std::monostate{};
        default: break;
    }
    if (d1 >= 120) return std::monostate{};
    return Control{d1, d2};
}

float volume_gain(std::int32_t value) noexcept {
    const double v = clamp_value(value) / 127.0;
    return static_cast<float>(v * v);
}

std::optional<float> assigned_value(const Assignment& a, std::int32_t value, float current) noexcept {
    const std::int32_t v = clamp_value(value);
    switch (a.target) {
        case Target::knob: {
            const float x = static_cast<float>(v) / 127.0f;
            return a.inverted ? 1.0f - x : x;
        }
        case Target::switch_: {
            const int n = a.positions > 2 ? 3 : 2;
            if (a.response == Response::follow) {
                int k = std::min(n * v / 128, n - 1);
                if (a.inverted) k = n - 1 - k;
                return static_cast<float>(k) / 2.0f;
            }
            if (v < 64) return std::nullopt;
            const double doubled = std::isfinite(current) ? std::round(2.0 * static_cast<double>(current)) : 0.0;
            const int k = static_cast<int>(std::clamp(doubled, 0.0, static_cast<double>(n - 1)));
            return static_cast<float>((k + 1) % n) / 2.0f;
        }
        case Target::power:
            if (a.response == Response::follow) return (v >= 64) == a.inverted ? 1.0f : 0.0f;
            if (v < 64) return std::nullopt;
            return current >= 0.5f ? 0.0f : 1.0f;
    }
    return std::nullopt;
}

std::vector<std::string> program_list(const std::vector<std::string>& order, const std::vector<std::string>& available) {
    std::vector<std::string> list;
    auto taken = [&](const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); };
    for (const std::string& name : order)
        if (!taken(name) && std::find(available.begin(), available.end(), name) != available.end()) list.push_back(name);
    for (const std::string& name : available)
        if (!taken(name)) list.push_back(name);
    return list;
}

bool assign(Settings& settings, const Assignment& assignment) {
    if (assignment.controller < 0 || assignment.controller > 119 || reserved_controller(assignment.controller))
        return false;
    std::erase_if(settings.assignments, [&](const Assignment& a) {
        return a.controller == assignment.controller ||
               (a.effect == assignment.effect && a.target == assignment.target && a.index == assignment.index);
    });
    if (settings.assignments.size() >= Settings::kMaximumAssignments) return false;
    settings.assignments.push_back(assignment);
    return true;
}

const Assignment* assigned(const Settings& settings, const std::string& effect, Target target,
                           std::int32_t index) noexcept {
    for (const Assignment& a : settings.assignments)
        if (a.effect == effect && a.target == target && a.index == index) return &a;
    return nullptr;
}

std::string describe(const Request& request) {
    return std::visit(Overload{
                          [](std::monostate) { return std::string(); },
                          [](const ProgramChange& r) { return "Program Change " + std::to_string(r.program); },
                          [](const Volume& r) { return "CC 7 volume = " + std::to_string(r.value); },
                          [](const EffectPower& r) {
                              const char* what = r.action == 0   ? "CC 14 effect off"
                                                 : r.action == 1 ? "CC 15 effect on"
                                                                 : "CC 16 effect toggle";
                              return std::string(what) + ", position " + std::to_string(r.position);
                          },
                          [](const Mode& r) { return "CC 18 mode = " + std::to_string(r.value); },
                          [](const Looper& r) { return "CC 17 looper = " + std::to_string(r.value); },
                          [](const Control& r) {
                              return "CC " + std::to_string(r.controller) + " = " + std::to_string(r.value);
                          },
                      },
                      request);
}

std::string describe(const Assignment& a) {
    std::string text = a.effect_name.empty() ? std::string("Effect") : a.effect_name;
    text += " \xC2\xB7 ";
    if (a.target == Target::power) text += "On / off";
    else if (!a.label.empty()) text += a.label;
    else text += (a.target == Target::knob ? "Knob " : "Switch ") + std::to_string(a.index + 1);
    return text;
}

bool accepts_input(const Settings& settings, const std::vector<DeviceInfo>& available, const DeviceInfo& device) {
    if (!settings.enabled) return false;
    if (settings.selected_input) return device.identifier == settings.selected_input->identifier;
    if (settings.inputs.empty()) return true;
    if (std::find(settings.inputs.begin(), settings.inputs.end(), device.name) == settings.inputs.end()) return false;
    return std::count_if(available.begin(), available.end(), [&](const DeviceInfo& d) { return d.name == device.name; }) ==
           1;
}

}  // namespace orvex::plugin::midi
