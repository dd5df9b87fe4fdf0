/*
 * Builds, writes and reads presets: a graph with automation slots, a name and two trims. Both
 * create overloads and from_json end in the same checking create, so the slot, name and trim rules
 * hold however a preset is made. to_json picks the schema number from what the preset contains,
 * and from_json uses that number to decide which members and how many slots to expect. Catalog
 * identities travel beside the graph, keyed by node id, and are attached to the nodes again on
 * reading. A new schema therefore needs matching changes in both directions.
 */
#include "app/model/preset.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/model/messages.hpp"
#include "engine/json/json.hpp"

namespace orvex::pedalboard {
namespace {

namespace msg = orvex::model::messages;

constexpr std::size_t maximum_preset_bytes = 294912;
// The embedded graph counts towards this limit too, starting one level down.
constexpr std::uint64_t preset_depth = 10;
// The embedded graph is re-read from its own text; this only bounds the copy that
// to_json makes of it, which lies well inside the graph's own nesting limit.
constexpr std::uint64_t graph_copy_depth = 64;
constexpr std::size_t maximum_name_bytes = 128;
constexpr std::size_t maximum_slot_bytes = 64;
constexpr std::size_t maximum_bindings = 64;
constexpr float minimum_trim_db = -60.0f;
constexpr float maximum_trim_db = 18.0f;
constexpr std::uint64_t newest_schema = 5;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool is_slot_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > maximum_name_bytes) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

bool valid_trim(float trim) { return std::isfinite(trim) && trim >= minimum_trim_db && trim <= maximum_trim_db; }

float parse_gain(const json::Value& value) {
  if (!value.isNumber()) refuse(msg::preset_trim_not_numeric);
  const double gain = value.asNumber();
  // Checked before narrowing, because 18.0000001 would round to 18.0f and slip into the range.
  if (!std::isfinite(gain) || gain < minimum_trim_db || gain > maximum_trim_db) refuse(msg::preset_trim_range);
  return static_cast<float>(gain);
}

bool uses_extended_controls(const Snapshot& graph) {
  for (const Node& node : graph.nodes()) {
    // One node that differs in either respect is enough to need schema 4.
    if (node.controlMapping.mode != appliance::ControlMappingMode::legacy_raw_pass || node.activeKnobs != 1023) {
      return true;
    }
  }
  return false;
}

// Does not check the lookup, so the key must have been confirmed with contains first.
const json::Value& member(const json::Object& members, const char* key) { return members.find(key)->second; }

}  // namespace

// Stores its arguments unchecked; create applies the rules before calling it.
Preset::Preset(std::shared_ptr<const Snapshot> graph, Slots slots, std::string name, float input_trim_db,
               float output_trim_db) noexcept
    : graph_(std::move(graph)),
      slots_(std::move(slots)),
      name_(std::move(name)),
      input_trim_db_(input_trim_db),
      output_trim_db_(output_trim_db) {}

Preset Preset::create(std::shared_ptr<const Snapshot> graph, Slots slots, std::string name, float input_trim_db,
                      float output_trim_db) {
  if (!graph) refuse(msg::preset_no_graph);
  if (!valid_name(name)) refuse(msg::preset_name);
  if (!valid_trim(input_trim_db) || !valid_trim(output_trim_db)) refuse(msg::preset_trim);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string& slot = slots[i];
    // Empty slots are unassigned and may repeat; the rules below are for named ones.
    if (slot.empty()) continue;
    bool valid = slot.size() <= maximum_slot_bytes;
    for (const char c : slot) valid = valid && is_slot_character(c);
    // Compares with earlier slots only, which is enough to find each pair once.
    for (std::size_t j = 0; valid && j < i; ++j) valid = slots[j] != slot;
    if (!valid) refuse(msg::preset_slot);
  }
  // Every node needs a slot of its own id, but the reverse is not required: a slot may name a node
  // the graph does not have.
  for (const Node& node : graph->nodes()) {
    bool assigned = false;
    for (const std::string& slot : slots) assigned = assigned || slot == node.id;
    if (!assigned) refuse(msg::preset_node_without_slot);
  }
  return Preset(std::move(graph), std::move(slots), std::move(name), input_trim_db, output_trim_db);
}

Preset Preset::create(std::shared_ptr<const Snapshot> graph, const ShortSlots& slots, std::string name,
                      float input_trim_db, float output_trim_db) {
  // Places past the short list stay empty, so to_json writes such a preset with the short list
  // again.
  Slots all;
  std::copy(slots.begin(), slots.end(), all.begin());
  return create(std::move(graph), std::move(all), std::move(name), input_trim_db, output_trim_db);
}

std::string Preset::to_json() const {
  std::size_t written_slots = short_slot_count;
  // There are just two lengths: one named slot past the short list makes the writer put out all
  // slots, empty ones included.
  for (std::size_t i = short_slot_count; i < slot_count; ++i) {
    if (!slots_[i].empty()) written_slots = slot_count;
  }
  json::Array slots;
  slots.reserve(written_slots);
  for (std::size_t i = 0; i < written_slots; ++i) slots.emplace_back(slots_[i]);

  json::Object bindings;
  for (const Node& node : graph_->nodes()) {
    if (!node.catalogPresentation) continue;
    json::Object identity;
    identity.emplace("guid", node.catalogPresentation->catalogGuid);
    identity.emplace("version", node.catalogPresentation->catalogVersion);
    bindings.emplace(node.id, std::move(identity));
  }

  // The order of the tests matters, as the first that applies wins: long slots with extended
  // controls give 5, not 4. Schema 1 is read but not written.
  std::uint64_t schema = 2;
  if (written_slots == slot_count) {
    schema = 5;
  } else if (uses_extended_controls(*graph_)) {
    schema = 4;
  } else if (!bindings.empty()) {
    schema = 3;
  }

  json::Object members;
  members.emplace("schemaVersion", schema);
  members.emplace("name", name_);
  members.emplace("automationSlots", std::move(slots));
  // The graph is parsed from its own text so that it nests as an object, not as a quoted string.
  members.emplace("graph", json::parse(graph_->to_json(), graph_copy_depth));
  members.emplace("inputGainDb", static_cast<double>(input_trim_db_));
  members.emplace("outputGainDb", static_cast<double>(output_trim_db_));
  // Schemas 4 and 5 carry this member even when it is empty, because the reader demands it from 3
  // up.
  if (schema > 2) members.emplace("catalogBindings", std::move(bindings));
  return json::stringify(members);
}

Preset Preset::from_json(std::string_view text) {
  if (text.size() > maximum_preset_bytes) refuse(msg::preset_too_large);
  const json::Value root = json::parse(text, preset_depth);
  const json::Object& members = root.asObject();
  // These four belong to every schema, and must be confirmed before member looks any of them up.
  for (const char* key : {"schemaVersion", "name", "automationSlots", "graph"}) {
    if (!members.contains(key)) refuse(msg::preset_fields);
  }

  const json::Value& version = member(members, "schemaVersion");
  if (!version.hasCanonicalUnsignedIntegerSyntax() || version.asNumber() < 1.0 ||
      version.asNumber() > static_cast<double>(newest_schema)) {
    refuse(msg::preset_schema);
  }
  const auto schema = static_cast<std::uint64_t>(version.asNumber());

  if (schema == 1) {
    // Schema 1 has no gain members, so both trims keep their 0 dB defaults.
    if (members.size() != 4) refuse(msg::preset_fields);
  } else {
    // Schema 2 has the four common members and two gains, making 6; from 3 on "catalogBindings"
    // makes 7. With each name confirmed, the exact size leaves no room for unknown ones.
    const std::size_t expected = schema == 2 ? 6 : 7;
    if (members.size() != expected || !members.contains("inputGainDb") || !members.contains("outputGainDb") ||
        members.contains("catalogBindings") != (schema >= 3)) {
      refuse(msg::preset_fields);
    }
  }

  float input_trim_db = 0.0f;
  float output_trim_db = 0.0f;
  if (schema >= 2) {
    input_trim_db = parse_gain(member(members, "inputGainDb"));
    output_trim_db = parse_gain(member(members, "outputGainDb"));
  }

  const json::Array& listed = member(members, "automationSlots").asArray();
  // Also keeps the copy below within the bounds of `slots`.
  if (listed.size() != (schema == 5 ? slot_count : short_slot_count)) refuse(msg::preset_slot_count);
  Slots slots;
  for (std::size_t i = 0; i < listed.size(); ++i) slots[i] = listed[i].asString();

  std::shared_ptr<const Snapshot> graph = Snapshot::from_json(json::stringify(member(members, "graph")));

  if (schema >= 3) {
    const json::Object& bindings = member(members, "catalogBindings").asObject();
    // An empty set is refused for schema 3 alone, which to_json picks only when there is a binding
    // to write.
    if (bindings.size() > maximum_bindings || (schema == 3 && bindings.empty())) refuse(msg::preset_binding_count);
    // The graph is shared as const, so identities are set on a copy of its nodes and a new graph
    // is made from them.
    std::vector<Node> nodes = graph->nodes();
    for (const auto& [id, binding] : bindings) {
      Node* node = nullptr;
      for (Node& candidate : nodes) {
        if (candidate.id == id) node = &candidate;
      }
      if (node == nullptr) refuse(msg::preset_binding_node);
      const json::Object& identity = binding.asObject();
      if (identity.size() != 2 || !identity.contains("guid") || !identity.contains("version")) {
        refuse(msg::preset_binding_fields);
      }
      node->catalogPresentation =
          CatalogIdentity{member(identity, "guid").asString(), member(identity, "version").asString()};
    }
    // The old graph still supplies channels and block frames here, and is let go only once the new
    // one exists.
    graph = Snapshot::create(std::move(nodes), graph->channels(), graph->blockFrames());
  }

  const std::string& name = member(members, "name").asString();
  // Name, slot and node coverage rules are applied here, so a file that parsed well can still be
  // refused.
  return create(std::move(graph), std::move(slots), name, input_trim_db, output_trim_db);
}

bool Preset::operator==(const Preset& other) const {
  // The same pointer, or null on both sides, settles it without comparing contents; null on one
  // side only is unequal.
  const bool same_graph = graph_ == other.graph_ || (graph_ && other.graph_ && *graph_ == *other.graph_);
  return same_graph && slots_ == other.slots_ && name_ == other.name_ && input_trim_db_ == other.input_trim_db_ &&
         output_trim_db_ == other.output_trim_db_;
}

}  // namespace orvex::pedalboard
