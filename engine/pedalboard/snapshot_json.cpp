// The graph JSON form (the GRAPH_CREATE payload), schema versions 1 to 3:
//
//   {"blockFrames":256,"channels":1,"guestSampleRate":44100,"nodes":[<node>...],"schemaVersion":1}
//   node:  {"abi":..,"assets":[..],"bypass":..,"effectSha256":..,"id":..,"knobs":[10 numbers],
//           "runtimeProfile":..,"stomp":..,"switches":[5 integers]}
//          + "controlMapping" and "activeKnobs" on every node under schema 3
//   asset: {"sha256":..,"slot":..}                               untyped (schema 1 and later)
//          {"kind":..,"sha256":..,"sizeBytes":..,"slot":..}      typed (schema 2 and later)
//
// The writer uses the lowest schema that holds the graph; the reader accepts exactly the
// members of the declared schema and integers in canonical unsigned form only.

#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "json/json.hpp"
#include "pedalboard/graph_json_limits.hpp"
#include "pedalboard/messages.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::pedalboard {
namespace {

using orvex::appliance::AssetReference;
using orvex::appliance::ControlMappingMode;
using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

// Written into each graph and required on reading; no other rate is accepted.
constexpr std::uint64_t guest_sample_rate = 44100;

// ---- writing --------------------------------------------------------------------------

unsigned schema_for(const Snapshot& snapshot) {
    // Schema 3 returns at once because nothing ranks higher, while a typed asset is only
    // remembered, since a later node may still need 3. A typed asset in node 1 and activeKnobs 511
    // in node 2 give 3; without the latter the result is 2.
    bool typed = false;
    for (const auto& node : snapshot.nodes()) {
        if (node.controlMapping.mode != ControlMappingMode::legacy_raw_pass || node.activeKnobs != 1023) return 3;
        for (const auto& asset : node.assets) typed = typed || !asset.kind.empty();
    }
    return typed ? 2 : 1;
}

Value asset_json(const AssetReference& asset) {
    Object object;
    object.emplace("slot", Value(std::uint64_t{asset.slot}));
    object.emplace("sha256", Value(asset.sha256));
    // Both members appear together or not at all, as read_asset expects. Dropping the size of an
    // untyped asset loses nothing, because `create` accepts only 0 there.
    if (!asset.kind.empty()) {
        object.emplace("kind", Value(asset.kind));
        object.emplace("sizeBytes", Value(asset.size_bytes));
    }
    return Value(std::move(object));
}

// The schema is that of the whole graph. Under schema 3 a node with default mapping and knobs
// still writes both extra members, since read_node demands them on each node.
Value node_json(const Node& node, unsigned schema) {
    Object object;
    object.emplace("id", Value(node.id));
    object.emplace("effectSha256", Value(node.effectSha256));
    object.emplace("abi", Value(node.abi));
    object.emplace("runtimeProfile", Value(node.runtimeProfile));
    Array knobs;
    // Widening a float to double is exact, and 17 significant digits identify the double, so the
    // knob survives the round trip. 0.1f is written as 0.10000000149011612 and narrows back to
    // 0.1f.
    for (const float knob : node.knobs) knobs.emplace_back(static_cast<double>(knob));
    object.emplace("knobs", Value(std::move(knobs)));
    Array switches;
    for (const auto state : node.switches) switches.emplace_back(std::uint64_t{state});
    object.emplace("switches", Value(std::move(switches)));
    object.emplace("stomp", Value(std::uint64_t{node.stomp}));
    object.emplace("bypass", Value(node.bypass));
    Array assets;
    for (const auto& asset : node.assets) assets.push_back(asset_json(asset));
    object.emplace("assets", Value(std::move(assets)));
    if (schema == 3) {
        object.emplace("controlMapping", orvex::service::detail::mapping_json(node.controlMapping));
        object.emplace("activeKnobs", Value(std::uint64_t{node.activeKnobs}));
    }
    return Value(std::move(object));
}

// ---- reading --------------------------------------------------------------------------

[[noreturn]] void refuse_json(const char* message) { throw std::invalid_argument(message); }

// The member check: exactly the expected keys.
void expect_members(const Object& object, std::initializer_list<const char*> keys) {
    // Equal size plus the presence of each distinct key proves that the sets match. An extra
    // member fails the size test; a misspelled one passes it and is caught as missing below.
    if (object.size() != keys.size()) refuse_json(text::unknown_or_missing_field);
    for (const char* key : keys) {
        if (!object.contains(key)) refuse_json(text::missing_field);
    }
}

// The integer check: canonical unsigned syntax, then at most `maximum`.
std::uint64_t read_integer(const Value& value, std::uint64_t maximum) {
    // The syntax test runs on the written form, before the value becomes a double and loses it.
    if (!value.hasCanonicalUnsignedIntegerSyntax()) refuse_json(text::integer_syntax);
    const double number = value.asNumber();
    // Checking the range before any cast lets callers narrow the result to 8 or 16 bits without
    // wrapping: a stomp of 258 is refused here instead of turning into 2. The limits in use lie
    // far below 2^53, so the double holds these integers exactly.
    if (number > static_cast<double>(maximum)) refuse_json(text::integer_range);
    return static_cast<std::uint64_t>(number);
}

const Value& member(const Object& object, const char* key) { return object.at(key); }

AssetReference read_asset(const Value& value, unsigned schema) {
    const Object& object = value.asObject();
    AssetReference asset;
    // The presence of "kind" selects the form. An object with "sizeBytes" but no "kind" counts as
    // untyped and fails the member check.
    if (!object.contains("kind")) {
        expect_members(object, {"slot", "sha256"});
        asset.slot =
            static_cast<std::uint8_t>(read_integer(member(object, "slot"), graph_json::maximum_untyped_asset_slot));
        asset.sha256 = member(object, "sha256").asString();
        return asset;
    }
    // Tested before the member check, so a typed asset under schema 1 gets the message about the
    // schema.
    if (schema == 1) refuse_json(text::typed_assets_need_schema_2);
    expect_members(object, {"slot", "sha256", "kind", "sizeBytes"});
    asset.slot = static_cast<std::uint8_t>(read_integer(member(object, "slot"), graph_json::maximum_typed_asset_slot));
    asset.sha256 = member(object, "sha256").asString();
    asset.kind = member(object, "kind").asString();
    asset.size_bytes = read_integer(member(object, "sizeBytes"), graph_json::maximum_typed_asset_bytes);
    return asset;
}

Node read_node(const Value& value, unsigned schema) {
    const Object& object = value.asObject();
    if (schema == 3) {
        expect_members(object, {"id", "effectSha256", "abi", "runtimeProfile", "knobs", "switches", "stomp", "bypass",
                                "assets", "controlMapping", "activeKnobs"});
    } else {
        expect_members(
            object, {"id", "effectSha256", "abi", "runtimeProfile", "knobs", "switches", "stomp", "bypass", "assets"});
    }

    Node node;
    // Strings are copied here without checking their content; `create` applies the rules for ids,
    // hashes, interfaces and profiles.
    node.id = member(object, "id").asString();
    node.effectSha256 = member(object, "effectSha256").asString();
    node.abi = member(object, "abi").asString();
    node.runtimeProfile = member(object, "runtimeProfile").asString();
    if (schema == 3) {
        node.controlMapping = orvex::service::detail::mapping_from_json(member(object, "controlMapping"));
        node.activeKnobs = static_cast<std::uint16_t>(read_integer(member(object, "activeKnobs"), 1023));
    }

    const Array& knobs = member(object, "knobs").asArray();
    const Array& switches = member(object, "switches").asArray();
    // Must precede the loops below, which index the node's fixed arrays by the JSON array's
    // length.
    if (knobs.size() != node.knobs.size() || switches.size() != node.switches.size()) refuse_json(text::incomplete_controls);
    for (std::size_t i = 0; i < knobs.size(); ++i) {
        const double knob = knobs[i].asNumber();
        // Compared as a double, before narrowing. 1.0000000001 would round to 1.0f and then pass
        // the check in `create`.
        if (!(knob >= 0.0 && knob <= 1.0)) refuse_json(text::invalid_knob);  // NaN cannot be parsed, but stay safe
        node.knobs[i] = static_cast<float>(knob);
    }
    for (std::size_t i = 0; i < switches.size(); ++i) {
        node.switches[i] = static_cast<std::uint8_t>(read_integer(switches[i], 2));
    }
    node.stomp = static_cast<std::uint8_t>(read_integer(member(object, "stomp"), 2));
    node.bypass = member(object, "bypass").asBool();

    const Array& assets = member(object, "assets").asArray();
    // Repeats a limit of `create` so that an overlong list is refused before its entries are read.
    if (assets.size() > 8) refuse_json(text::too_many_assets);
    node.assets.reserve(assets.size());
    for (const auto& asset : assets) node.assets.push_back(read_asset(asset, schema));
    return node;
}

// ---- size bound -----------------------------------------------------------------------

// Room for the keys, punctuation and numbers of one node, one asset, one mapping and one
// range; strings are added on top. Numbers take at most 24 characters in the writer's
// %.17g form, integers at most 20.
constexpr std::size_t top_level_room = 128;
// Comes to 444. The ten knobs take 25 each, 24 characters and a comma; the five switches take a
// digit and a comma each. A member added to node_json needs more room here, or the bound may fall
// below the real text size.
constexpr std::size_t node_room = 160 + 10 * 25 + 5 * 2 + 16 + 4 * 2;
constexpr std::size_t asset_room = 96;
constexpr std::size_t mapping_room = 160;
constexpr std::size_t range_room = 96;
// A byte of a free text is written as at most six characters (a \u00XX escape).
constexpr std::size_t escape_factor = 6;

}  // namespace

namespace graph_json {

// Must never come out below the length of to_json, because `create` skips the exact measurement
// when the bound fits; too high a value only costs one serialization. A node with id "n1", "auto",
// the default profile, no assets and an empty mapping gives 128 + 444 + 90 + 160 = 822.
std::size_t text_size_bound(const Snapshot& snapshot) noexcept {
    std::size_t bound = top_level_room;
    for (const auto& node : snapshot.nodes()) {
        // Ids, identities, interfaces, profiles and digests are plain ASCII that needs no
        // escaping once the graph rules accepted them.
        bound += node_room + node.id.size() + node.effectSha256.size() + node.abi.size() + node.runtimeProfile.size();
        for (const auto& asset : node.assets) {
            // Only the kind is multiplied, since `create` puts no limit on its characters. A kind
            // of 100 bytes with a 64-digit hash adds 96 + 64 + 600 = 760.
            bound += asset_room + asset.sha256.size() + escape_factor * asset.kind.size();
        }
        const auto& mapping = node.controlMapping;
        // Counted under schemas 1 and 2 too, where the mapping is not written, which only raises
        // the bound.
        bound += mapping_room + mapping.effectSha256.size() +
                 escape_factor * (mapping.catalogGuid.size() + mapping.catalogVersion.size()) +
                 range_room * mapping.ranges.size();
    }
    return bound;
}

}  // namespace graph_json

std::string Snapshot::to_json() const {
    // Chosen before any node is written, because one node can change the form of all the others.
    const unsigned schema = schema_for(*this);
    Array nodes;
    nodes.reserve(nodes_.size());
    for (const auto& node : nodes_) nodes.push_back(node_json(node, schema));

    Object object;
    object.emplace("schemaVersion", Value(std::uint64_t{schema}));
    object.emplace("guestSampleRate", Value(guest_sample_rate));
    object.emplace("channels", Value(std::uint64_t{channels_}));
    object.emplace("blockFrames", Value(std::uint64_t{blockFrames_}));
    object.emplace("nodes", Value(std::move(nodes)));
    return orvex::json::stringify(Value(std::move(object)));
}

std::shared_ptr<const Snapshot> Snapshot::from_json(std::string_view json_text) {
    // Refused by length before any parsing.
    if (json_text.size() > maximum_graph_json_bytes) refuse_json(text::graph_too_large);
    // `document` owns the parsed tree. `object` and `elements` below are references into it, so it
    // has to stay alive until the nodes are built.
    const Value document = orvex::json::parse(json_text, graph_json::json_nesting_limit);
    const Object& object = document.asObject();
    expect_members(object, {"schemaVersion", "guestSampleRate", "channels", "blockFrames", "nodes"});

    // Schema 4 or higher fails as an integer out of range; 0 passes the reader and gets the
    // unsupported schema message.
    const std::uint64_t schema = read_integer(member(object, "schemaVersion"), 3);
    if (schema < 1) refuse_json(text::unsupported_schema);
    // A rate above 44100 is refused inside read_integer with the range message, a lower one by
    // this comparison.
    if (read_integer(member(object, "guestSampleRate"), guest_sample_rate) != guest_sample_rate) {
        refuse_json(text::unsupported_guest_rate);
    }
    const Array& elements = member(object, "nodes").asArray();
    if (elements.size() > 64) refuse_json(text::too_many_nodes);
    std::vector<Node> nodes;
    nodes.reserve(elements.size());
    for (const auto& element : elements) nodes.push_back(read_node(element, static_cast<unsigned>(schema)));

    // Only the upper limits are applied here. A 0 for either value passes and is refused by
    // `create`, after the nodes have been read.
    const auto channels = static_cast<std::uint8_t>(read_integer(member(object, "channels"), 2));
    const auto block_frames = static_cast<std::uint16_t>(read_integer(member(object, "blockFrames"), 256));
    // Runs the full set of graph rules, so a graph from text meets the same checks as one built in
    // code.
    return create(std::move(nodes), channels, block_frames);
}

}  // namespace orvex::pedalboard
