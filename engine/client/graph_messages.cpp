// Payloads of the graph messages.

#include <cmath>
#include <cstring>
#include <limits>

#include "client/messages.hpp"
#include "json/utf8.hpp"
#include "protocol/little_endian.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::service::link {

namespace proto = orvex::engine::protocol;
using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

namespace {

using orvex::engine::protocol::le::get64;
using orvex::engine::protocol::le::put64;

const char* transport_key(Q128Transport transport) {
    switch (transport) {
        case Q128Transport::private_q128: return "q128BurstVersion";
        case Q128Transport::streamed_q128: return "q128StreamVersion";
        default: return nullptr;
    }
}

}  // namespace

// ---- GRAPH_NEGOTIATE ---------------------------------------------------------------------

std::vector<std::uint8_t> graph_negotiate_payload(std::uint32_t version, bool native_models, Q128Transport transport) {
    Object body{{"graphGatewayVersion", Value(std::uint64_t{version})}};
    if (native_models) body.emplace("nativeModelRuntimeVersion", Value(std::uint64_t{1}));
    if (const char* key = transport_key(transport)) body.emplace(key, Value(std::uint64_t{1}));
    return json_bytes(Value(std::move(body)), kControlJsonLimit);
}

GraphLimits parse_graph_negotiate_result(std::span<const std::uint8_t> bytes, std::uint32_t version,
                                         bool native_models, Q128Transport transport) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    std::vector<std::string_view> names{"graphGatewayVersion", "maximumNodes", "maximumWorkers"};
    if (const char* key = transport_key(transport)) {
        unsigned_member(body, key, 1, 1);
        names.emplace_back(key);
    }
    if (version == 2) {
        names.insert(names.end(), {"perApplianceWorkers", "capacityPolicy", "capacityGeneration"});
    }
    if (native_models) names.insert(names.end(), {"nativeModelRuntimeVersion", "nativeNamDualMono"});
    exact_keys(body, names);

    GraphLimits limits;
    limits.graph_gateway_version = static_cast<std::uint32_t>(unsigned_member(body, "graphGatewayVersion", version, version));
    const bool v2 = version == 2;
    limits.maximum_nodes = static_cast<std::uint16_t>(unsigned_member(body, "maximumNodes", 8, v2 ? 64 : 8));
    limits.maximum_workers = static_cast<std::uint16_t>(unsigned_member(body, "maximumWorkers", 1, v2 ? 128 : 7));
    limits.per_appliance_workers = 16;
    limits.machine_scaled = false;
    limits.capacity_generation = 1;
    if (v2) {
        limits.per_appliance_workers = static_cast<std::uint16_t>(unsigned_member(body, "perApplianceWorkers", 1, 16));
        const std::string policy = string_member(body, "capacityPolicy");
        if (policy != "machine-scaled-v1" && policy != "single-appliance-v1") {
            throw IncompatibleError("Invalid graph capacity policy");
        }
        limits.machine_scaled = policy == "machine-scaled-v1";
        limits.capacity_generation = unsigned_member(body, "capacityGeneration", 1, 4294967295u);
        if (!limits.machine_scaled && limits.per_appliance_workers < limits.maximum_workers) {
            throw IncompatibleError("Invalid single-appliance capacity");
        }
    }
    limits.native_nam = false;
    if (native_models) {
        const Value& runtime = member(body, "nativeModelRuntimeVersion");
        const Value& dual = member(body, "nativeNamDualMono");
        if (!runtime.hasCanonicalUnsignedIntegerSyntax() || runtime.asNumber() != 1.0 || !dual.isBool()) {
            throw IncompatibleError("Invalid native model capability");
        }
        limits.native_nam = dual.asBool();
    }
    return limits;
}

// ---- GRAPH_CREATE ------------------------------------------------------------------------

GraphInstanceInfo parse_graph_create_result(std::span<const std::uint8_t> bytes,
                                            const pedalboard::Snapshot& snapshot) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"graphGatewayVersion", "instanceId", "generation", "blockFrames", "channels"});
    unsigned_member(body, "graphGatewayVersion", 1, 1);
    GraphInstanceInfo info;
    info.instance_id = parse_hex_u64(string_member(body, "instanceId"));
    info.generation = parse_hex_u64(string_member(body, "generation"));
    info.block_frames = static_cast<std::uint16_t>(unsigned_member(body, "blockFrames", 1, 256));
    info.channels = static_cast<std::uint8_t>(unsigned_member(body, "channels", 1, 2));
    if (info.block_frames != snapshot.blockFrames() || info.channels != snapshot.channels()) {
        throw IncompatibleError("graph CREATE changed its negotiated profile");
    }
    return info;
}

bool expects_raw_effect_rejection(const pedalboard::Snapshot& snapshot) noexcept {
    for (const auto& node : snapshot.nodes()) {
        if (node.assets.empty() && node.controlMapping.mode != appliance::ControlMappingMode::catalog_ranges) {
            return true;
        }
    }
    return false;
}

bool permits_nam_rejection(const pedalboard::Snapshot& snapshot, bool native_models_negotiated) noexcept {
    for (const auto& node : snapshot.nodes()) {
        if (node.runtimeProfile == "native-nam-required-v1") return true;
    }
    if (!native_models_negotiated) return false;
    for (const auto& node : snapshot.nodes()) {
        if (node.runtimeProfile == "compatibility-256-v1" &&
            appliance::model_renderers::matches(node.effectSha256, "nam") && node.abi == "direct-v2" &&
            node.assets.size() == 1 && node.assets[0].slot == 0 &&
            (node.assets[0].kind == "nam" || node.assets[0].kind == "namb")) {
            return true;
        }
    }
    return false;
}

bool has_impulse_response(const pedalboard::Snapshot& snapshot) noexcept {
    for (const auto& node : snapshot.nodes()) {
        for (const auto& asset : node.assets) {
            if (asset.kind == "ir") return true;
        }
    }
    return false;
}

void throw_graph_rejection(std::span<const std::uint8_t> bytes, const GraphRejectionExpectations& expected) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    const std::string code = string_member(body, "code");
    if (code == "raw_effect_unsupported" || code == "native_model_unsupported" || code == "ir_asset_unavailable") {
        // The service's text beside the code, as the other refusals carry it (a service of
        // an earlier build sends the code alone).
        if (body.size() == 2) {
            exact_keys(body, {"code", "message"});
            const std::string message = string_member(body, "message");
            if (message.empty() || message.size() > kRefusalMessageBytes) {
                throw IncompatibleError("invalid gateway request refusal");
            }
        } else {
            exact_keys(body, {"code"});
        }
        if (code == "raw_effect_unsupported") {
            if (!expected.raw_effect) throw IncompatibleError("unexpected raw effect rejection");
            throw RawEffectUnsupported();
        }
        if (code == "native_model_unsupported") {
            if (!expected.native_model) throw IncompatibleError("unexpected native model rejection");
            throw NativeModelUnsupported();
        }
        if (!expected.impulse_response) throw IncompatibleError("unexpected impulse response rejection");
        throw appliance::ImpulseResponseUnavailable("Re-import the original WAV to play this Pedalboard.");
    }
    if (code == kGraphCreateRefused) throw_request_refusal(bytes, kGraphCreateRefused);
    exact_keys(body, {"code", "reason", "requiredWorkers", "maximumWorkers"});
    if (code != "graph_capacity") throw IncompatibleError("unknown graph rejection code");
    const auto required = static_cast<std::uint32_t>(unsigned_member(body, "requiredWorkers", 1, 128));
    const auto maximum = static_cast<std::uint32_t>(unsigned_member(body, "maximumWorkers", 1, 128));
    const std::string reason = string_member(body, "reason");
    const bool agrees = (reason == "configured_limit" && required > maximum) ||
                        (reason == "available_budget" && required <= maximum);
    if (!agrees || maximum != expected.maximum_workers || required != expected.required_workers) {
        throw IncompatibleError("invalid graph capacity rejection");
    }
    throw GraphCapacityError(reason == "configured_limit" ? GraphCapacityReason::configured_limit
                                                          : GraphCapacityReason::available_budget,
                             required, maximum);
}

std::vector<std::uint8_t> request_refusal_payload(std::string_view code, std::string_view message) {
    std::string text;
    text.reserve(std::min(message.size(), kRefusalMessageBytes));
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t length = orvex::json::detail::utf8_sequence_length(p + at, message.size() - at);
        const std::size_t step = length == 0 ? 1 : length;  // a bad byte becomes one "?"
        if (text.size() + step > kRefusalMessageBytes) break;
        if (length == 0) text += '?';
        else text.append(message.substr(at, length));
        at += step;
    }
    if (text.empty()) text = "the request was refused";
    return json_bytes(Value(Object{{"code", Value(std::string(code))}, {"message", Value(std::move(text))}}),
                      kControlJsonLimit);
}

void throw_request_refusal(std::span<const std::uint8_t> bytes, std::string_view code) {
    std::string message;
    try {
        JsonDocument document(bytes, kControlJsonLimit);
        const Object& body = object_value(document.value());
        exact_keys(body, {"code", "message"});
        if (string_member(body, "code") != code) throw IncompatibleError("invalid gateway request refusal");
        message = string_member(body, "message");
    } catch (const std::exception&) {
        throw IncompatibleError("invalid gateway request refusal");
    }
    if (message.empty() || message.size() > kRefusalMessageBytes) {
        throw IncompatibleError("invalid gateway request refusal");
    }
    throw GatewayRequestRefused(std::string(code), message);
}

std::vector<std::uint8_t> graph_rejection_payload(std::string_view code) {
    return json_bytes(Value(Object{{"code", Value(std::string(code))}}), kControlJsonLimit);
}

std::vector<std::uint8_t> graph_rejection_payload(std::string_view code, std::string_view message) {
    return request_refusal_payload(code, message);
}

std::vector<std::uint8_t> graph_capacity_rejection_payload(const GraphCapacityError& error) {
    return json_bytes(
        Value(Object{{"code", Value("graph_capacity")},
                     {"reason", Value(error.reason() == GraphCapacityReason::configured_limit ? "configured_limit"
                                                                                              : "available_budget")},
                     {"requiredWorkers", Value(std::uint64_t{error.required_workers()})},
                     {"maximumWorkers", Value(std::uint64_t{error.maximum_workers()})}}),
        kControlJsonLimit);
}

// ---- GRAPH_CONTROLS ------------------------------------------------------------------------

std::vector<std::uint8_t> graph_controls_negotiate_payload() {
    return json_bytes(Value(Object{{"graphControlVersion", Value(std::uint64_t{1})}}), kControlJsonLimit);
}

void parse_graph_controls_negotiate(std::span<const std::uint8_t> bytes) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"graphControlVersion"});
    unsigned_member(body, "graphControlVersion", 1, 1);
}

Value graph_control_identity(const GraphControlResult& identity) {
    return Value(Object{{"graphControlVersion", Value(std::uint64_t{1})},
                        {"instanceId", Value(hex_u64(identity.instance_id))},
                        {"generation", Value(hex_u64(identity.generation))},
                        {"clientRevision", Value(hex_u64(identity.client_revision))},
                        {"effectiveSamplePosition", Value(hex_u64(identity.effective_sample_position))}});
}

GraphControlResult parse_graph_control_identity(const Object& object) {
    unsigned_member(object, "graphControlVersion", 1, 1);
    GraphControlResult identity;
    identity.instance_id = parse_hex_u64(string_member(object, "instanceId"));
    identity.generation = parse_hex_u64(string_member(object, "generation"));
    identity.client_revision = parse_hex_u64(string_member(object, "clientRevision"));
    identity.effective_sample_position = parse_hex_u64_or_zero(string_member(object, "effectiveSamplePosition"));
    return identity;
}

std::vector<std::uint8_t> graph_controls_payload(const GraphControlRequest& request, bool mapping_negotiated,
                                                 bool protocol2) {
    Value body = graph_control_identity(GraphControlResult{request.instance_id, request.generation,
                                                           request.client_revision,
                                                           request.effective_sample_position});
    Array nodes;
    nodes.reserve(request.nodes.size());
    for (const auto& node : request.nodes) {
        Array knobs;
        for (const float knob : node.knobs) knobs.emplace_back(static_cast<double>(knob));
        Array switches;
        for (const std::uint8_t value : node.switches) switches.emplace_back(std::uint64_t{value});
        Object entry{{"nodeId", Value(node.node_id)},
                     {"knobs", Value(std::move(knobs))},
                     {"switches", Value(std::move(switches))},
                     {"stomp", Value(std::uint64_t{node.stomp})},
                     {"bypass", Value(node.bypass)}};
        if (mapping_negotiated) entry.emplace("activeKnobs", Value(std::uint64_t{node.active_knobs}));
        nodes.emplace_back(std::move(entry));
    }
    body.asObject().emplace("nodes", Value(std::move(nodes)));
    return json_bytes(body, protocol2 ? kLargeGraphJsonLimit : kControlJsonLimit);
}

GraphControlRequest parse_graph_controls(std::span<const std::uint8_t> bytes, bool mapping_negotiated,
                                         bool protocol2) {
    JsonDocument document(bytes, protocol2 ? kLargeGraphJsonLimit : kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"graphControlVersion", "instanceId", "generation", "clientRevision", "effectiveSamplePosition",
                      "nodes"});
    const GraphControlResult identity = parse_graph_control_identity(body);
    GraphControlRequest request;
    request.instance_id = identity.instance_id;
    request.generation = identity.generation;
    request.client_revision = identity.client_revision;
    request.effective_sample_position = identity.effective_sample_position;
    const Value& nodes = member(body, "nodes");
    const std::size_t most = protocol2 ? 64 : 8;
    if (!nodes.isArray() || nodes.asArray().empty() || nodes.asArray().size() > most) {
        throw IncompatibleError("invalid graph control count");
    }
    request.nodes.reserve(nodes.asArray().size());
    for (const Value& entry_value : nodes.asArray()) {
        const Object& entry = object_value(entry_value);
        if (mapping_negotiated) {
            exact_keys(entry, {"nodeId", "knobs", "switches", "stomp", "bypass", "activeKnobs"});
        } else {
            exact_keys(entry, {"nodeId", "knobs", "switches", "stomp", "bypass"});
        }
        GraphNodeControl control;
        control.node_id = string_member(entry, "nodeId");
        control.active_knobs =
            mapping_negotiated ? static_cast<std::uint16_t>(unsigned_member(entry, "activeKnobs", 0, 1023)) : 1023;
        const Value& knobs = member(entry, "knobs");
        const Value& switches = member(entry, "switches");
        if (!knobs.isArray() || knobs.asArray().size() != 10 || !switches.isArray() ||
            switches.asArray().size() != 5) {
            throw IncompatibleError("incomplete graph control values");
        }
        for (std::size_t i = 0; i < 10; ++i) {
            const Value& knob = knobs.asArray()[i];
            if (!knob.isNumber() || !std::isfinite(knob.asNumber()) || knob.asNumber() < 0.0 || knob.asNumber() > 1.0) {
                throw IncompatibleError("invalid graph knob");
            }
            control.knobs[i] = static_cast<float>(knob.asNumber());
        }
        for (std::size_t i = 0; i < 5; ++i) {
            const Value& value = switches.asArray()[i];
            if (!value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() > 2.0) {
                throw IncompatibleError("invalid graph switch");
            }
            control.switches[i] = static_cast<std::uint8_t>(value.asNumber());
        }
        control.stomp = static_cast<std::uint8_t>(unsigned_member(entry, "stomp", 0, 2));
        control.bypass = member(entry, "bypass").asBool();
        request.nodes.push_back(std::move(control));
    }
    return request;
}

GraphControlResult parse_graph_controls_result(std::span<const std::uint8_t> bytes) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"graphControlVersion", "instanceId", "generation", "clientRevision", "effectiveSamplePosition"});
    return parse_graph_control_identity(body);
}

// ---- GRAPH_PROCESS -------------------------------------------------------------------------

void append_graph_trailer(std::vector<std::uint8_t>& bytes, std::uint64_t generation, GraphProcessStatus status) {
    if (generation == 0 || static_cast<std::uint8_t>(status) > 2) {
        throw IncompatibleError("invalid graph generation or status");
    }
    const std::size_t at = bytes.size();
    bytes.resize(at + kGraphTrailerBytes);
    std::memset(bytes.data() + at, 0, kGraphTrailerBytes);
    put64(bytes.data() + at, generation);
    bytes[at + 8] = static_cast<std::uint8_t>(status);
}

std::vector<std::uint8_t> graph_audio_payload(std::vector<std::uint8_t> process_bytes, std::uint64_t generation,
                                              GraphProcessStatus status) {
    append_graph_trailer(process_bytes, generation, status);
    return process_bytes;
}

GraphProcessResult parse_graph_audio_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                           std::uint64_t expected_instance, bool result) {
    if (bytes.size() < 60) throw IncompatibleError("truncated graph audio");
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kGraphTrailerBytes;
    const std::uint64_t generation = get64(trailer);
    const std::uint8_t status = trailer[8];
    bool reserved_zero = true;
    for (int i = 9; i < 16; ++i) reserved_zero = reserved_zero && trailer[i] == 0;
    if (generation == 0 || status > 2 || (!result && status != 0) || !reserved_zero) {
        throw IncompatibleError("invalid graph audio trailer");
    }
    const auto head = bytes.first(bytes.size() - kGraphTrailerBytes);
    GatewayProcessResult block = parse_process_bytes(head, sequence, expected_instance, result);
    const std::uint8_t bypassed = head[39];
    if ((status != 0 && bypassed != 1) || (status == 0 && bypassed != 0)) {
        throw IncompatibleError("graph status disagrees with audio bypass flag");
    }
    GraphProcessResult parsed;
    parsed.generation = generation;
    parsed.status = static_cast<GraphProcessStatus>(status);
    parsed.sequence = block.sequence;
    parsed.sample_position = block.sample_position;
    parsed.completed_at = block.completed_at;
    parsed.processing_ns = block.processing_ns;
    parsed.frames = block.frames;
    parsed.channels = block.channels;
    parsed.bypassed = block.bypassed;
    parsed.samples = std::move(block.samples);
    return parsed;
}

GraphProcessResult parse_graph_audio(const Frame& frame, std::uint64_t expected_instance, bool result) {
    return parse_graph_audio_bytes(frame.payload, frame.header.sequence, expected_instance, result);
}

// ---- Q128_BURST ----------------------------------------------------------------------------

void append_burst_head(std::vector<std::uint8_t>& bytes, std::uint8_t count, std::uint8_t prefix_marker) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kBurstHeadBytes);
    std::memset(bytes.data() + at, 0, kBurstHeadBytes);
    bytes[at] = count;
    bytes[at + 1] = prefix_marker;
}

std::vector<std::uint8_t> burst_head(std::uint8_t count, std::uint8_t prefix_marker) {
    std::vector<std::uint8_t> head;
    append_burst_head(head, count, prefix_marker);
    return head;
}

std::vector<PrivateBurstBlock> parse_private_burst(const Frame& frame, std::uint64_t expected_instance,
                                                   std::uint64_t expected_generation, std::uint8_t channels,
                                                   bool result) {
    const auto& bytes = frame.payload;
    bool prefix_ok = (channels == 1 || channels == 2) && bytes.size() >= kBurstHeadBytes;
    if (prefix_ok) {
        for (std::size_t i = 2; i < kBurstHeadBytes; ++i) prefix_ok = prefix_ok && bytes[i] == 0;
        const std::uint8_t marker = bytes[1];
        prefix_ok = prefix_ok && (marker == 0 || (marker == kStreamedPrefixMarker && !result && bytes[0] == 8));
    }
    if (!prefix_ok) throw IncompatibleError("Invalid private Q128 audio prefix");
    const std::uint8_t count = bytes[0];
    const std::size_t block_bytes = kProcessHeadBytes + kGraphTrailerBytes + 512u * channels;
    if (count == 0 || count > 8 || bytes.size() != kBurstHeadBytes + count * block_bytes) {
        throw IncompatibleError("Invalid private Q128 audio size");
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sequence = frame.header.sequence;
    const std::uint64_t first_position = get64(bytes.data() + kBurstHeadBytes + 8);
    if (sequence > most - count + 1 || first_position > most - 128u * count + 1) {
        throw IncompatibleError("Invalid private Q128 audio timeline");
    }
    std::vector<PrivateBurstBlock> blocks;
    blocks.reserve(count);
    for (std::uint8_t j = 0; j < count; ++j) {
        const auto block = std::span<const std::uint8_t>(bytes).subspan(kBurstHeadBytes + j * block_bytes, block_bytes);
        PrivateBurstBlock parsed;
        parsed.result = parse_graph_audio_bytes(block, sequence + j, expected_instance, result);
        parsed.deadline = get64(block.data() + 16);
        const auto& r = parsed.result;
        if (parsed.deadline >= (std::uint64_t{1} << 63) || r.generation != expected_generation ||
            r.sample_position != first_position + 128u * j || r.frames != 128 || r.channels != channels ||
            r.status == GraphProcessStatus::passthrough || (j > 0 && r.status != blocks[0].result.status)) {
            throw IncompatibleError("Private Q128 audio changed the timeline, profile or status");
        }
        blocks.push_back(std::move(parsed));
    }
    return blocks;
}

}  // namespace orvex::service::link
