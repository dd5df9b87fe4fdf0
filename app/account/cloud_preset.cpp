// The cloud preset reader, writer and conversion. Header faults reject a preset; content
// faults leave it listed as unsupported; a malformed effect version fails a whole page.

#include "app/account/cloud_preset.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <juce_cryptography/juce_cryptography.h>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint32_t kMaxCatalogId = 2147483647;
constexpr std::size_t kMaxPresetData = 786432;
constexpr std::size_t kMaxPedals = 64;
constexpr double kMaxMagnitude = 1000000000.0;

[[noreturn]] void refuse() { throw std::runtime_error(cloud_preset_refusal); }

// A member of an object; a missing key or a value that is not an object fails with the JSON
// value's own access error.
const json::Value& field(const json::Value& value, const char* key) { return value.asObject().at(key); }

const json::Value* optional_field(const json::Value& value, const char* key) {
    auto const& members = value.asObject();
    auto const found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

std::uint32_t integer(const json::Value& value, std::uint32_t maximum) {
    if (!value.isNumber() || !value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() > maximum) refuse();
    return static_cast<std::uint32_t>(value.asNumber());
}

std::string text(const json::Value& value, std::size_t maximum, bool multiline) {
    if (!value.isString()) refuse();
    auto const& s = value.asString();
    if (s.size() > maximum) refuse();
    for (unsigned char c : s) {
        if (c == 127 || (c < 32 && !(multiline && (c == '\t' || c == '\n' || c == '\r')))) refuse();
    }
    return s;
}

bool canonical_uuid(const std::string& s) {
    if (s.size() != 36 || s == "00000000-0000-0000-0000-000000000000") return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        char const c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string uuid(const json::Value& value) {
    if (!value.isString() || !canonical_uuid(value.asString())) refuse();
    return value.asString();
}

bool valid_version(const std::string& v) {
    if (v.empty() || v.size() > 64 || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos)
        return false;
    auto const dots = std::count(v.begin(), v.end(), '.');
    if (dots < 1 || dots > 3) return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Neural-model and impulse-response pedals cannot come from a cloud preset.
bool model_category(std::string category) {
    auto const space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!category.empty() && space(category.back())) category.pop_back();
    category.erase(category.begin(), std::find_if_not(category.begin(), category.end(), space));
    std::string lower(category.size(), '\0');
    std::transform(category.begin(), category.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "nam" || lower == "ir" || lower.rfind("nam ", 0) == 0 || lower.find("impulse") != std::string::npos;
}

double bounded(const json::Value& value) {
    if (!value.isNumber()) refuse();
    double const d = value.asNumber();
    if (!std::isfinite(d) || std::fabs(d) > kMaxMagnitude) refuse();
    return d;
}

CloudPedal read_pedal(const json::Value& entry, const json::Value& listed) {
    CloudPedal pedal;
    auto const id = integer(field(entry, "Id"), kMaxCatalogId);
    if (id == 0) refuse();
    auto const guid = uuid(field(entry, "Guid"));
    auto const name = text(field(entry, "Name"), 128, false);
    // The category has only its length limit: a tab or a line break in it is no reason to
    // refuse the preset; the trim before the model rule takes them off its ends.
    auto const& category = field(entry, "Category");
    if (!category.isString() || category.asString().size() > 64 || model_category(category.asString())) refuse();
    if (auto const* traits = optional_field(entry, "EffectCharacteristics"); traits != nullptr && !traits->isNull()) {
        for (auto const& [key, ignored] : traits->asObject())
            if (key.rfind("nam.", 0) == 0 || key.rfind("ir.", 0) == 0) refuse();
    }
    auto const* version = optional_field(entry, "Version");
    if (version == nullptr || !version->isString() || !valid_version(version->asString())) throw InvalidEffectVersion();
    if (integer(field(listed, "id"), kMaxCatalogId) != id || uuid(field(listed, "guid")) != guid) refuse();
    auto const& body = field(entry, "Pedal");
    auto const& activated = field(body, "IsActivated");
    if (!activated.isBool()) refuse();
    auto const& knobs = field(body, "Knobs").asArray();
    auto const& switches = field(body, "LatchingSwitches").asArray();
    if (knobs.size() > 10 || switches.size() > 5) refuse();
    for (auto const& k : knobs) {
        CloudKnob knob;
        knob.position = integer(field(k, "Position"), 1024);
        auto const& values = field(k, "Values");
        knob.minimum = bounded(field(values, "Min"));
        knob.maximum = bounded(field(values, "Max"));
        knob.current = bounded(field(values, "Current"));
        if (!(knob.minimum < knob.maximum) || knob.current < knob.minimum || knob.current > knob.maximum) refuse();
        pedal.knobs.push_back(knob);
    }
    for (auto const& s : switches) {
        pedal.switches.push_back({integer(field(s, "Position"), 1024), integer(field(s, "CurrentState"), 2)});
    }
    auto const by_position = [](auto const& a, auto const& b) { return a.position < b.position; };
    auto const same_position = [](auto const& a, auto const& b) { return a.position == b.position; };
    std::sort(pedal.knobs.begin(), pedal.knobs.end(), by_position);
    std::sort(pedal.switches.begin(), pedal.switches.end(), by_position);
    if (std::adjacent_find(pedal.knobs.begin(), pedal.knobs.end(), same_position) != pedal.knobs.end() ||
        std::adjacent_find(pedal.switches.begin(), pedal.switches.end(), same_position) != pedal.switches.end())
        refuse();
    pedal.effect.id = id;
    pedal.effect.guid = guid;
    pedal.effect.name = name;
    pedal.effect.version = version->asString();
    pedal.activated = activated.asBool();
    return pedal;
}

std::vector<CloudPedal> read_content(const json::Value& value) {
    auto const data = text(field(value, "presetData"), kMaxPresetData, true);
    if (data.empty()) refuse();
    const json::Value board = json::parse(data, 24);
    auto const& effects = field(board, "Effects").asArray();
    auto const& listed = field(value, "effects").asArray();
    if (effects.empty() || effects.size() > kMaxPedals || listed.size() != effects.size()) refuse();
    std::vector<CloudPedal> pedals;
    for (std::size_t i = 0; i < effects.size(); ++i) pedals.push_back(read_pedal(effects[i], listed[i]));
    return pedals;
}

CloudPreset parse(const json::Value& value, bool strict) {
    CloudPreset preset;
    preset.id = uuid(field(value, "id"));
    preset.name = text(field(value, "name"), 128, false);
    if (preset.name.empty()) refuse();
    preset.description = text(field(value, "description"), 4096, true);
    preset.author_name = text(field(value, "authorName"), 256, false);
    try {
        preset.pedals = read_content(value);
        preset.supported = true;
    } catch (const InvalidEffectVersion&) {
        if (strict) throw;
        preset.pedals.clear();
    } catch (...) {
        preset.pedals.clear();
    }
    return preset;
}

json::Value number(double d) { return json::Value(d, false); }
json::Value count(std::uint64_t n) { return json::Value(static_cast<double>(n), true); }

}  // namespace

CloudPreset parse_cloud_preset(const std::string& text_in) {
    if (text_in.size() > cloud_preset_max_bytes) refuse();
    return parse(json::parse(text_in, 28), false);
}

CloudPage parse_cloud_page(const std::string& text_in, std::uint32_t expected_page) {
    if (expected_page < 1 || expected_page > cloud_max_page || text_in.size() > cloud_page_max_bytes) refuse();
    const json::Value root = json::parse(text_in, 28);
    CloudPage page;
    page.page = integer(field(root, "page"), cloud_max_page);
    if (page.page != expected_page) refuse();
    page.total_count = integer(field(root, "totalCount"), 10000);
    if (integer(field(root, "pageSize"), cloud_page_size) != cloud_page_size) refuse();
    auto const& items = field(root, "items").asArray();
    std::uint64_t const before = static_cast<std::uint64_t>(page.page - 1) * cloud_page_size;
    std::uint64_t const expected_items =
        before >= page.total_count ? 0 : std::min<std::uint64_t>(cloud_page_size, page.total_count - before);
    if (items.size() != expected_items) refuse();
    if (integer(field(root, "totalPages"), cloud_max_page) != (page.total_count + 19) / 20) refuse();
    auto const& next = field(root, "hasNextPage");
    if (!next.isBool() || next.asBool() != (static_cast<std::uint64_t>(page.page) * 20 < page.total_count)) refuse();
    if (auto const* previous = optional_field(root, "hasPreviousPage")) {
        if (!previous->isBool() || previous->asBool() != (page.page >= 2)) refuse();
    }
    std::set<std::string> ids;
    for (auto const& item : items) {
        CloudPreset preset = parse(item, true);
        if (!ids.insert(preset.id).second) refuse();
        page.presets.push_back(std::move(preset));
    }
    return page;
}

std::string CloudPreset::to_json() const {
    json::Array listed;
    json::Array effects;
    for (auto const& pedal : supported ? pedals : std::vector<CloudPedal>{}) {
        listed.push_back(json::Value(json::Object{{"id", count(pedal.effect.id)}, {"guid", json::Value(pedal.effect.guid)}}));
        json::Array knobs;
        for (auto const& k : pedal.knobs) {
            knobs.push_back(json::Value(json::Object{
                {"Position", count(k.position)},
                {"Values", json::Value(json::Object{{"Min", number(k.minimum)}, {"Max", number(k.maximum)},
                                                    {"Current", number(k.current)}})}}));
        }
        json::Array switches;
        for (auto const& s : pedal.switches)
            switches.push_back(json::Value(json::Object{{"Position", count(s.position)}, {"CurrentState", count(s.state)}}));
        effects.push_back(json::Value(json::Object{
            {"Id", count(pedal.effect.id)},
            {"Guid", json::Value(pedal.effect.guid)},
            {"Name", json::Value(pedal.effect.name)},
            {"Version", json::Value(pedal.effect.version)},
            {"Category", json::Value(std::string())},
            {"Pedal", json::Value(json::Object{{"IsActivated", json::Value(pedal.activated)},
                                               {"Knobs", json::Value(std::move(knobs))},
                                               {"LatchingSwitches", json::Value(std::move(switches))}})}}));
    }
    std::string const data =
        supported ? json::stringify(json::Value(json::Object{{"Effects", json::Value(std::move(effects))}})) : std::string();
    return json::stringify(json::Value(json::Object{{"id", json::Value(id)},
                                                    {"name", json::Value(name)},
                                                    {"description", json::Value(description)},
                                                    {"authorName", json::Value(author_name)},
                                                    {"effects", json::Value(std::move(listed))},
                                                    {"presetData", json::Value(data)}}));
}

std::string CloudPreset::fingerprint() const {
    std::string const text_out = to_json();
    return juce::SHA256(text_out.data(), text_out.size()).toHexString().toStdString();
}

juce::String cloud_effect_edition(const catalog::Effect& effect) {
    return juce::String::fromUTF8(effect.name.c_str()) + " (v" + juce::String::fromUTF8(effect.version.c_str()) + ")";
}

pedalboard::Preset convert_cloud_preset(const CloudPreset& preset, const std::vector<LibraryEffect>& effects) {
    if (!preset.supported || preset.pedals.empty() || preset.pedals.size() > kMaxPedals ||
        effects.size() != preset.pedals.size())
        refuse();
    std::vector<pedalboard::Node> nodes;
    pedalboard::Preset::Slots slots;
    for (std::size_t i = 0; i < preset.pedals.size(); ++i) {
        auto const& pedal = preset.pedals[i];
        auto const& entry = effects[i];
        if (entry.binding == nullptr || !entry.binding->owned_download || entry.binding->effect_sha256 != entry.id) refuse();
        auto const& record = entry.binding->effect;
        if (record.id != pedal.effect.id || record.guid != pedal.effect.guid || record.version != pedal.effect.version ||
            record.knobs.size() != pedal.knobs.size() || record.switches.size() != pedal.switches.size())
            refuse();
        pedalboard::Node node = new_effect_node(entry);
        node.id = "cloud-" + preset.id + "-" + std::to_string(i);
        node.bypass = !pedal.activated;
        for (std::size_t j = 0; j < pedal.knobs.size(); ++j) {
            auto const& cloud = pedal.knobs[j];
            auto const& known = record.knobs[j];
            if (known.position != cloud.position || !(std::fabs(known.minimum - cloud.minimum) < 1e-9) ||
                !(std::fabs(known.maximum - cloud.maximum) < 1e-9))
                refuse();
            node.knobs[j] = static_cast<float>((cloud.current - cloud.minimum) / (cloud.maximum - cloud.minimum));
        }
        for (std::size_t j = 0; j < pedal.switches.size(); ++j) {
            auto const& cloud = pedal.switches[j];
            auto const& known = record.switches[j];
            if (known.position != cloud.position || (cloud.state == 2 && !known.images[2].has_value())) refuse();
            node.switches[j] = static_cast<std::uint8_t>(cloud.state);
        }
        slots[i] = node.id;
        nodes.push_back(std::move(node));
    }
    auto graph = pedalboard::Snapshot::create(std::move(nodes), 1, 256);
    return pedalboard::Preset::create(std::move(graph), slots, preset.name, 0.0f, 0.0f);
}

}  // namespace orvex::plugin::backend
