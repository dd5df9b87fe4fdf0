// MIDI settings: the strict reader and the writer of the settings file's text.

#include "app/processor/midi/settings.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/json/json.hpp"

namespace orvex::plugin::midi {
namespace {

constexpr std::uint64_t kDepth = 5;
constexpr const char* kInvalid = "MIDI settings are not valid; the file was left as it is";

[[noreturn]] void invalid() { throw std::runtime_error(kInvalid); }

// An integer a..b: a number equal to its floor (the parser admits finite numbers only).
std::int32_t whole(const json::Value& value, std::int32_t low, std::int32_t high) {
    const double x = value.asNumber();
    if (!(x >= low && x <= high) || x != std::floor(x)) invalid();
    return static_cast<std::int32_t>(x);
}

// A string of at most `limit` bytes (at least one when `non_empty`) without control bytes.
const std::string& words(const json::Value& value, std::size_t limit, bool non_empty) {
    const std::string& text = value.asString();
    if (text.size() > limit || (non_empty && text.empty())) invalid();
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20) invalid();
    return text;
}

const json::Array& array_of(const json::Value& value, std::size_t limit) {
    const json::Array& items = value.asArray();
    if (items.size() > limit) invalid();
    return items;
}

bool is_effect_key(const std::string& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Target target_of(const std::string& text) {
    if (text == "knob") return Target::knob;
    if (text == "switch") return Target::switch_;
    if (text == "power") return Target::power;
    invalid();
}

Response response_of(const std::string& text) {
    if (text == "follow") return Response::follow;
    if (text == "press") return Response::press;
    invalid();
}

const char* target_word(Target target) {
    switch (target) {
        case Target::knob: return "knob";
        case Target::switch_: return "switch";
        case Target::power: return "power";
    }
    return "knob";
}

Assignment read_assignment(const json::Value& value) {
    const json::Object& object = value.asObject();
    if (object.size() != 9) invalid();
    Assignment a;
    a.controller = whole(object.at("controller"), 0, 127);
    if (a.controller == 7 || (a.controller >= 14 && a.controller <= 18)) invalid();
    a.effect = object.at("effect").asString();
    if (!is_effect_key(a.effect)) invalid();
    a.effect_name = words(object.at("effectName"), 128, false);
    a.target = target_of(object.at("target").asString());
    const std::int32_t top = a.target == Target::knob ? 9 : a.target == Target::switch_ ? 4 : 0;
    a.index = whole(object.at("index"), 0, top);
    a.label = words(object.at("label"), 128, false);
    a.positions = whole(object.at("positions"), 2, 3);
    a.response = response_of(object.at("response").asString());
    a.inverted = object.at("inverted").asBool();
    return a;
}

}  // namespace

Settings Settings::parse(std::string_view text) {
    if (text.size() > kMaximumText) invalid();
    const json::Value root = json::parse(text, kDepth);
    const json::Object& object = root.asObject();
    const std::int32_t version = whole(object.at("schemaVersion"), 1, 2);
    if (object.size() != (version == 1 ? 6u : 7u)) invalid();

    Settings s;
    s.enabled = object.at("enabled").asBool();
    s.channel = whole(object.at("channel"), 0, 16);

    for (const json::Value& item : array_of(object.at("inputs"), 32)) {
        const std::string& name = words(item, 256, true);
        if (std::find(s.inputs.begin(), s.inputs.end(), name) != s.inputs.end()) invalid();
        s.inputs.push_back(name);
    }

    if (version == 2) {
        const json::Object& selected = object.at("selectedInput").asObject();
        if (selected.size() != 2 || !s.inputs.empty()) invalid();
        DeviceInfo device;
        device.name = words(selected.at("name"), 256, true);
        device.identifier = words(selected.at("identifier"), 256, true);
        s.selected_input = std::move(device);
    }

    for (const json::Value& item : array_of(object.at("programOrder"), 128)) {
        const std::string& name = words(item, 255, true);
        if (name.find('/') != std::string::npos || name == "." || name == "..") invalid();
        if (std::find(s.program_order.begin(), s.program_order.end(), name) != s.program_order.end()) invalid();
        s.program_order.push_back(name);
    }

    for (const json::Value& item : array_of(object.at("assignments"), kMaximumAssignments)) {
        Assignment a = read_assignment(item);
        for (const Assignment& earlier : s.assignments) {
            if (earlier.controller == a.controller) invalid();
            if (earlier.effect == a.effect && earlier.target == a.target && earlier.index == a.index) invalid();
        }
        s.assignments.push_back(std::move(a));
    }
    return s;
}

std::string Settings::to_json() const {
    json::Object root;
    root["schemaVersion"] = json::Value(selected_input ? 2 : 1);
    root["enabled"] = json::Value(enabled);
    root["channel"] = json::Value(channel);
    json::Array names;
    for (const std::string& name : inputs) names.emplace_back(name);
    root["inputs"] = json::Value(std::move(names));
    if (selected_input) {
        json::Object device;
        device["name"] = json::Value(selected_input->name);
        device["identifier"] = json::Value(selected_input->identifier);
        root["selectedInput"] = json::Value(std::move(device));
    }
    json::Array order;
    for (const std::string& name : program_order) order.emplace_back(name);
    root["programOrder"] = json::Value(std::move(order));
    json::Array list;
    for (const Assignment& a : assignments) {
        json::Object item;
        item["controller"] = json::Value(a.controller);
        item["effect"] = json::Value(a.effect);
        item["effectName"] = json::Value(a.effect_name);
        item["target"] = json::Value(target_word(a.target));
        item["index"] = json::Value(a.index);
        item["label"] = json::Value(a.label);
        item["positions"] = json::Value(a.positions);
        item["response"] = json::Value(a.response == Response::press ? "press" : "follow");
        item["inverted"] = json::Value(a.inverted);
        list.emplace_back(std::move(item));
    }
    root["assignments"] = json::Value(std::move(list));
    return json::stringify(json::Value(std::move(root)));
}

}  // namespace orvex::plugin::midi
