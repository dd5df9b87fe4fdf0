/*
 * Converts a descriptor to and from its JSON text. Reading goes through fields, which pins the
 * exact member set of an object before member fetches from it, and then places each label in a
 * fixed array by its index. An empty string in those arrays means the control has no label;
 * from_json relies on this to notice a repeated index, and to_json to leave controls out. Writing
 * applies none of the reader's checks, so a Descriptor filled by hand must already keep the limits
 * if its text is to be read back.
 */
#include "app/model/presentation_descriptor.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "app/model/artwork_address.hpp"
#include "app/model/messages.hpp"
#include "engine/json/json.hpp"

namespace orvex::presentation {
namespace {

namespace msg = orvex::model::messages;

constexpr std::size_t maximum_descriptor_bytes = 16384;
constexpr std::uint64_t descriptor_depth = 6;
constexpr std::size_t knob_count = 10;
constexpr std::size_t switch_count = 5;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// The object has exactly the named members.
const json::Object& fields(const json::Value& value, std::initializer_list<const char*> names) {
  const json::Object& members = value.asObject();
  // The size check and the presence of every listed name together rule out extra members.
  if (members.size() != names.size()) refuse(msg::descriptor_fields);
  for (const char* name : names) {
    if (!members.contains(name)) refuse(msg::descriptor_missing_field);
  }
  return members;
}

// Does not check the lookup, so `name` must be one that fields has already confirmed.
const json::Value& member(const json::Object& members, const char* name) { return members.find(name)->second; }

// The limit counts bytes, not characters, so non-ASCII text reaches it sooner.
std::string text(const json::Value& value, std::size_t longest, bool empty_allowed) {
  const std::string& content = value.asString();
  if (content.size() > longest || (content.empty() && !empty_allowed)) refuse(msg::descriptor_text);
  for (const char c : content) {
    // Where char is signed, bytes from 128 up would be negative and fail the test below; the cast
    // lets UTF-8 text through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) refuse(msg::descriptor_text);
  }
  return content;
}

std::size_t index(const json::Value& value, std::size_t limit) {
  // The limit is exclusive: with 10, index 9 passes and 10 does not. Comparing as double first
  // keeps huge numbers away from the cast, which would be undefined for them.
  if (!value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() >= static_cast<double>(limit)) {
    refuse(msg::descriptor_index);
  }
  return static_cast<std::size_t>(value.asNumber());
}

}  // namespace

Descriptor Descriptor::from_json(std::string_view source) {
  if (source.size() > maximum_descriptor_bytes) refuse(msg::descriptor_too_large);
  const json::Value root = json::parse(source, descriptor_depth);
  const json::Object& members = fields(
      root, {"schemaVersion", "effectSha256", "name", "category", "description", "knobs", "switches"});

  const json::Value& schema = member(members, "schemaVersion");
  if (!schema.hasCanonicalUnsignedIntegerSyntax() || schema.asNumber() != 1.0) refuse(msg::descriptor_schema);

  Descriptor descriptor;
  descriptor.effect_sha256 = text(member(members, "effectSha256"), 64, false);
  // text has only bounded the length and barred control bytes; the form of the hash is decided
  // here.
  if (!catalog::content_hash(descriptor.effect_sha256)) refuse(msg::descriptor_hash);
  descriptor.name = text(member(members, "name"), 128, false);
  descriptor.category = text(member(members, "category"), 64, true);
  descriptor.description = text(member(members, "description"), 1024, true);

  const json::Array& knobs = member(members, "knobs").asArray();
  if (knobs.size() > knob_count) refuse(msg::descriptor_too_many_knobs);
  for (const json::Value& entry : knobs) {
    const json::Object& knob = fields(entry, {"index", "label"});
    const std::size_t k = index(member(knob, "index"), knob_count);
    // Works because labels are read as non-empty, so a filled place means the index was seen
    // before. Allowing empty labels would let repeats through.
    if (!descriptor.knob_labels[k].empty()) refuse(msg::descriptor_duplicate_knob);
    descriptor.knob_labels[k] = text(member(knob, "label"), 48, false);
  }

  const json::Array& switches = member(members, "switches").asArray();
  if (switches.size() > switch_count) refuse(msg::descriptor_too_many_switches);
  for (const json::Value& entry : switches) {
    const json::Object& control = fields(entry, {"index", "label", "states"});
    const std::size_t s = index(member(control, "index"), switch_count);
    if (!descriptor.switch_labels[s].empty()) refuse(msg::descriptor_duplicate_switch);
    descriptor.switch_labels[s] = text(member(control, "label"), 48, false);
    const json::Array& states = member(control, "states").asArray();
    if (states.size() != 3) refuse(msg::descriptor_switch_states);
    // The place in the array is the switch value, so states[0] labels value 0.
    for (std::size_t v = 0; v < 3; ++v) {
      descriptor.switch_position_labels[s][v] = text(states[v], 32, false);
    }
  }
  return descriptor;
}

std::string Descriptor::to_json() const {
  json::Array knobs;
  // Knobs are written in index order, so a source that listed them otherwise reads back equal but
  // its text may differ.
  for (std::size_t k = 0; k < knob_count; ++k) {
    if (knob_labels[k].empty()) continue;
    json::Object knob;
    knob.emplace("index", static_cast<std::uint64_t>(k));
    knob.emplace("label", knob_labels[k]);
    knobs.emplace_back(std::move(knob));
  }
  json::Array switches;
  for (std::size_t s = 0; s < switch_count; ++s) {
    // The position labels of a switch without a label are dropped with it.
    if (switch_labels[s].empty()) continue;
    json::Array states;
    for (const std::string& label : switch_position_labels[s]) states.emplace_back(label);
    json::Object control;
    control.emplace("index", static_cast<std::uint64_t>(s));
    control.emplace("label", switch_labels[s]);
    control.emplace("states", std::move(states));
    switches.emplace_back(std::move(control));
  }
  json::Object members;
  members.emplace("schemaVersion", std::uint64_t{1});
  members.emplace("effectSha256", effect_sha256);
  members.emplace("name", name);
  members.emplace("category", category);
  members.emplace("description", description);
  members.emplace("knobs", std::move(knobs));
  members.emplace("switches", std::move(switches));
  return json::stringify(members);
}

}  // namespace orvex::presentation
