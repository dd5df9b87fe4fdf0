// Payloads of the single-effect instance messages.

#include <cmath>
#include <cstring>
#include <limits>

#include "client/messages.hpp"
#include "protocol/little_endian.hpp"
#include "pedalboard/asset_reference.hpp"

namespace orvex::service::link {

using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

namespace {

using orvex::engine::protocol::le::get32;
using orvex::engine::protocol::le::get64;
using orvex::engine::protocol::le::put32;
using orvex::engine::protocol::le::put64;

bool valid_abi(std::string_view abi) {
    return abi == "auto" || abi == "faust" || abi == "legacy" || abi == "direct-v2";
}

}  // namespace

// ---- PROCESS ---------------------------------------------------------------------------

void append_process_payload(std::vector<std::uint8_t>& bytes, const GatewayProcessRequest& request) {
    if (request.instance_id == 0 || request.sequence == 0 || request.deadline == 0 || request.frames < 1 ||
        request.frames > 256 || (request.channels != 1 && request.channels != 2) ||
        request.samples.size() != static_cast<std::size_t>(request.frames) * request.channels) {
        throw std::invalid_argument("effect gateway process request is invalid");
    }
    const std::size_t at = bytes.size();
    bytes.resize(at + kProcessHeadBytes + 4 * request.samples.size());
    std::uint8_t* head = bytes.data() + at;
    std::memset(head, 0, kProcessHeadBytes);
    put64(head, request.instance_id);
    put64(head + 8, request.sample_position);
    put64(head + 16, request.deadline);
    head[36] = static_cast<std::uint8_t>(request.frames & 0xFF);
    head[37] = static_cast<std::uint8_t>(request.frames >> 8);
    head[38] = request.channels;
    std::uint8_t* out = head + kProcessHeadBytes;
    for (const float sample : request.samples) {
        if (!std::isfinite(sample)) {
            bytes.resize(at);
            throw std::invalid_argument("effect gateway audio is non-finite");
        }
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        put32(out, bits);
        out += 4;
    }
}

std::vector<std::uint8_t> process_payload(const GatewayProcessRequest& request) {
    std::vector<std::uint8_t> bytes;
    append_process_payload(bytes, request);
    return bytes;
}

void set_process_result_fields(std::span<std::uint8_t> bytes, std::uint64_t completed_at, std::uint32_t processing_ns,
                               bool bypassed) {
    if (bytes.size() < kProcessHeadBytes) throw std::invalid_argument("effect gateway process request is invalid");
    put64(bytes.data() + 24, completed_at);
    put32(bytes.data() + 32, processing_ns);
    bytes[39] = bypassed ? 1 : 0;
}

GatewayProcessResult parse_process_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                         std::uint64_t expected_instance, bool result) {
    if (bytes.size() < 44) throw IncompatibleError("effect gateway process payload is truncated");
    const std::uint8_t* p = bytes.data();
    const std::uint64_t instance = get64(p);
    const std::uint64_t deadline = get64(p + 16);
    const std::uint64_t completed = get64(p + 24);
    const std::uint32_t processing = get32(p + 32);
    const std::uint16_t frames = static_cast<std::uint16_t>(p[36] | (p[37] << 8));
    const std::uint8_t channels = p[38];
    const std::uint8_t bypassed = p[39];
    const bool shape_ok = frames >= 1 && frames <= 256 && (channels == 1 || channels == 2) &&
                          bytes.size() == kProcessHeadBytes + 4u * frames * channels;
    if (instance != expected_instance || deadline == 0 || !shape_ok || (result && completed == 0) ||
        (!result && (completed != 0 || processing != 0 || bypassed != 0))) {
        throw IncompatibleError("effect gateway process payload is invalid");
    }
    GatewayProcessResult parsed;
    parsed.sequence = sequence;
    parsed.sample_position = get64(p + 8);
    parsed.completed_at = completed;
    parsed.processing_ns = processing;
    parsed.frames = frames;
    parsed.channels = channels;
    parsed.bypassed = bypassed != 0;
    parsed.samples.resize(static_cast<std::size_t>(frames) * channels);
    const std::uint8_t* in = p + kProcessHeadBytes;
    for (float& sample : parsed.samples) {
        const std::uint32_t bits = get32(in);
        in += 4;
        if ((bits & 0x7F800000u) == 0x7F800000u) {
            throw IncompatibleError(result ? "effect gateway process result is non-finite"
                                           : "effect gateway process request is non-finite");
        }
        std::memcpy(&sample, &bits, 4);
    }
    return parsed;
}

GatewayProcessResult parse_process_payload(const Frame& frame, std::uint64_t expected_instance, bool result) {
    return parse_process_bytes(frame.payload, frame.header.sequence, expected_instance, result);
}

// ---- DESTROY ---------------------------------------------------------------------------

std::vector<std::uint8_t> destroy_payload(std::uint64_t instance_id, bool result) {
    return json_bytes(Value(Object{{"type", Value(result ? "destroyInstanceResult" : "destroyInstance")},
                                   {"gatewayVersion", Value(std::uint64_t{1})},
                                   {"instanceId", Value(hex_u64(instance_id))}}),
                      kControlJsonLimit);
}

std::uint64_t parse_destroy_payload(std::span<const std::uint8_t> bytes, bool result) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "gatewayVersion", "instanceId"});
    if (string_member(body, "type") != (result ? "destroyInstanceResult" : "destroyInstance")) {
        throw IncompatibleError("effect gateway destroy payload is invalid");
    }
    unsigned_member(body, "gatewayVersion", 1, 1);
    return parse_hex_u64(string_member(body, "instanceId"));
}

// ---- knobs and switches -------------------------------------------------------------------

Value knob_json(const std::vector<GatewayKnobValue>& knobs) {
    Array array;
    array.reserve(knobs.size());
    for (const auto& knob : knobs) {
        if (knob.index > 9 || !std::isfinite(knob.value) || knob.value < 0.0f || knob.value > 1.0f) {
            throw std::invalid_argument("effect gateway knob is invalid");
        }
        array.emplace_back(Object{{"index", Value(std::uint64_t{knob.index})},
                                  {"value", Value(static_cast<double>(knob.value))}});
    }
    return Value(std::move(array));
}

Value switch_json(const std::vector<GatewaySwitchValue>& switches) {
    Array array;
    array.reserve(switches.size());
    for (const auto& entry : switches) {
        if (entry.index > 4 || entry.value > 2) throw std::invalid_argument("effect gateway switch is invalid");
        array.emplace_back(Object{{"index", Value(std::uint64_t{entry.index})},
                                  {"value", Value(std::uint64_t{entry.value})}});
    }
    return Value(std::move(array));
}

// ---- RESOLVE_EFFECT and CONTROL_MAPPING_NEGOTIATE ------------------------------------------

std::vector<std::uint8_t> resolve_effect_payload(std::string_view effect_sha256) {
    return json_bytes(Value(Object{{"type", Value("resolveEffect")},
                                   {"gatewayVersion", Value(std::uint64_t{1})},
                                   {"effectSha256", Value(std::string(effect_sha256))}}),
                      kControlJsonLimit);
}

std::uint64_t parse_resolve_effect_result(std::span<const std::uint8_t> bytes, std::string_view effect_sha256) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "gatewayVersion", "effectSha256", "sizeBytes"});
    if (string_member(body, "type") != "resolveEffectResult" ||
        string_member(body, "effectSha256") != effect_sha256) {
        throw IncompatibleError("effect gateway resolution result is invalid");
    }
    unsigned_member(body, "gatewayVersion", 1, 1);
    return unsigned_member(body, "sizeBytes", 1, std::numeric_limits<std::uint64_t>::max());
}

std::vector<std::uint8_t> control_mapping_negotiate_payload() {
    return json_bytes(Value(Object{{"controlMappingVersion", Value(std::uint64_t{1})}}), kControlJsonLimit);
}

void parse_control_mapping_negotiate_result(std::span<const std::uint8_t> bytes) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"controlMappingVersion", "maximumKnobs"});
    unsigned_member(body, "controlMappingVersion", 1, 1);
    unsigned_member(body, "maximumKnobs", 10, 10);
}

// ---- CREATE ----------------------------------------------------------------------------------

bool is_default_mapping(std::uint16_t active_knobs, const appliance::ControlMapping& mapping) noexcept {
    return active_knobs == 1023 && mapping.mode == appliance::ControlMappingMode::legacy_raw_pass;
}

std::vector<std::uint8_t> create_payload(const GatewayCreateRequest& request) {
    if (!is_digest_text(request.effect_sha256) || !valid_abi(request.abi) || request.sample_rate != 44100 ||
        request.block_frames < 1 || request.block_frames > 256 || (request.channels != 1 && request.channels != 2) ||
        request.stomp > 2) {
        throw std::invalid_argument("effect gateway create request is invalid");
    }
    Value knobs = knob_json(request.knobs);
    Value switches = switch_json(request.switches);
    appliance::validate_control_mapping(request.control_mapping, request.effect_sha256, request.active_knobs);
    const bool default_mapping = is_default_mapping(request.active_knobs, request.control_mapping);
    if (!default_mapping) {
        std::uint32_t mask = 0;
        for (const auto& knob : request.knobs) mask |= 1u << knob.index;
        if (mask != request.active_knobs) throw std::invalid_argument("Initial knob values do not match their active mask");
    }
    appliance::validate_assets(request.assets);
    if (!request.assets.empty() && request.abi != "direct-v2") throw std::invalid_argument("File assets require direct-v2");

    Object body{{"type", Value("createInstance")},
                {"gatewayVersion", Value(std::uint64_t{1})},
                {"effectSha256", Value(request.effect_sha256)},
                {"abi", Value(request.abi)},
                {"sampleRate", Value(std::uint64_t{request.sample_rate})},
                {"blockFrames", Value(std::uint64_t{request.block_frames})},
                {"channels", Value(std::uint64_t{request.channels})},
                {"knobs", std::move(knobs)},
                {"switches", std::move(switches)},
                {"stomp", Value(std::uint64_t{request.stomp})},
                {"bypass", Value(request.bypass)}};
    if (!default_mapping) {
        body.emplace("controlMapping", detail::mapping_json(request.control_mapping));
        body.emplace("activeKnobs", Value(std::uint64_t{request.active_knobs}));
    }
    if (!request.assets.empty()) {
        Array files;
        for (const auto& asset : request.assets) {
            files.emplace_back(Object{{"slot", Value(std::uint64_t{asset.slot})},
                                      {"sha256", Value(asset.sha256)},
                                      {"kind", Value(asset.kind)},
                                      {"sizeBytes", Value(asset.size_bytes)}});
        }
        body.emplace("assetManifest",
                     Value(Object{{"schemaVersion", Value(std::uint64_t{1})}, {"files", Value(std::move(files))}}));
    }
    return json_bytes(Value(std::move(body)), kControlJsonLimit);
}

GatewayInstanceInfo parse_create_result(std::span<const std::uint8_t> bytes, const GatewayCreateRequest& request) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "gatewayVersion", "instanceId", "effectSha256", "detectedAbi", "sampleRate",
                      "blockFrames", "pipelineLatencySamples", "maximumInFlightBlocks", "channels"});
    if (string_member(body, "type") != "createInstanceResult") {
        throw IncompatibleError("effect gateway create result is incompatible");
    }
    unsigned_member(body, "gatewayVersion", 1, 1);
    GatewayInstanceInfo info;
    info.instance_id = parse_hex_u64(string_member(body, "instanceId"));
    info.effect_sha256 = string_member(body, "effectSha256");
    info.detected_abi = string_member(body, "detectedAbi");
    info.sample_rate = static_cast<std::uint32_t>(unsigned_member(body, "sampleRate", 44100, 44100));
    info.block_frames = static_cast<std::uint16_t>(unsigned_member(body, "blockFrames", 1, 256));
    info.pipeline_latency_samples = static_cast<std::uint16_t>(unsigned_member(body, "pipelineLatencySamples", 256, 256));
    info.maximum_in_flight_blocks = static_cast<std::uint16_t>(unsigned_member(body, "maximumInFlightBlocks", 1, 2));
    info.channels = static_cast<std::uint8_t>(unsigned_member(body, "channels", 1, 2));
    bool abi_ok = !info.detected_abi.empty() && info.detected_abi.size() <= 32;
    for (const char c : info.detected_abi) abi_ok = abi_ok && c >= 0x20 && c <= 0x7E;
    if (!is_digest_text(info.effect_sha256) || !abi_ok) {
        throw IncompatibleError("effect gateway create result is invalid");
    }
    if (info.effect_sha256 != request.effect_sha256 || info.sample_rate != request.sample_rate ||
        info.block_frames != request.block_frames || info.channels != request.channels) {
        throw IncompatibleError("effect gateway created an incompatible instance");
    }
    return info;
}

// ---- SET_CONTROLS --------------------------------------------------------------------------

std::vector<std::uint8_t> set_controls_payload(const GatewayControlRequest& request) {
    return json_bytes(Value(Object{{"type", Value("setControls")},
                                   {"gatewayVersion", Value(std::uint64_t{1})},
                                   {"instanceId", Value(hex_u64(request.instance_id))},
                                   {"clientRevision", Value(hex_u64(request.client_revision))},
                                   {"effectiveSamplePosition", Value(hex_u64(request.effective_sample_position))},
                                   {"knobs", knob_json(request.knobs)},
                                   {"switches", switch_json(request.switches)},
                                   {"stomp", Value(std::uint64_t{request.stomp})}}),
                      kControlJsonLimit);
}

GatewayControlResult parse_control_result(std::span<const std::uint8_t> bytes, const GatewayControlRequest& request,
                                          std::uint64_t last_engine_state_revision) {
    JsonDocument document(bytes, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "gatewayVersion", "instanceId", "clientRevision", "effectiveSamplePosition",
                      "engineStateRevision"});
    if (string_member(body, "type") != "setControlsResult") {
        throw IncompatibleError("effect gateway control result is incompatible");
    }
    unsigned_member(body, "gatewayVersion", 1, 1);
    GatewayControlResult result;
    result.instance_id = parse_hex_u64(string_member(body, "instanceId"));
    result.client_revision = parse_hex_u64(string_member(body, "clientRevision"));
    result.effective_sample_position = parse_hex_u64_or_zero(string_member(body, "effectiveSamplePosition"));
    result.engine_state_revision = parse_hex_u64(string_member(body, "engineStateRevision"));
    if (result.instance_id != request.instance_id || result.client_revision != request.client_revision ||
        result.effective_sample_position != request.effective_sample_position ||
        result.engine_state_revision <= last_engine_state_revision) {
        throw IncompatibleError("effect gateway control result changed its requested boundary");
    }
    return result;
}

}  // namespace orvex::service::link
