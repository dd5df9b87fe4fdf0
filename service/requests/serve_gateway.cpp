// The gateway request loop of one engine connection and the single-instance requests:
// RESOLVE_EFFECT, CONTROL_MAPPING_NEGOTIATE, CREATE, SET_CONTROLS, PROCESS, DESTROY.

#include <cmath>
#include <set>

#include "client/messages.hpp"
#include "json/json.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/control_mapping.hpp"
#include "service/refusal.hpp"
#include "service/requests/gateway_session.hpp"

namespace orvex::service {

void ProbeServer::Impl::serve_gateway(int descriptor, std::uint64_t session_id) {
    requests::GatewaySession session(*this, descriptor, session_id);
    session.run();
}

namespace requests {

using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;
using MT = proto::MessageType;

namespace {

// Destroys the connection's instance or graph on every way out of the loop.
struct InstanceGuard {
    std::shared_ptr<EffectGatewayBackend> gateway;
    std::uint64_t* instance;
    ~InstanceGuard() {
        if (*instance != 0) {
            try {
                gateway->destroy_instance(*instance);
            } catch (...) {
            }
        }
        gateway.reset();
    }
};

struct PriorityRelease {
    GraphRequestPriority& priority;
    ~PriorityRelease() {
        priority.hold.release();
        priority.policy.reset();
    }
};

bool finite_unit(const Value& value) {
    return value.isNumber() && std::isfinite(value.asNumber()) && value.asNumber() >= 0.0 && value.asNumber() <= 1.0;
}

bool valid_abi(const std::string& abi) {
    return abi == "auto" || abi == "faust" || abi == "legacy" || abi == "direct-v2";
}

bool hex16(const std::string& text) {
    if (text.size() != 16) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

GatewaySession::GatewaySession(ProbeServer::Impl& server, int descriptor, std::uint64_t session_id)
    : server_(server), descriptor_(descriptor), session_id_(session_id) {}

proto::FrameHeader GatewaySession::response_header(MT type) const {
    proto::FrameHeader header;
    header.type = type;
    header.flags = proto::FrameFlag::response;
    header.session_id = session_id_;
    header.message_id = request_.header.message_id;
    header.correlation_id = request_.header.message_id;
    header.sequence = type == MT::ERROR ? 0 : request_.header.sequence;  // ERROR is no audio frame
    return header;
}

void GatewaySession::send_response(MT type, std::span<const std::uint8_t> payload) {
    link::write_frame(descriptor_, response_header(type), payload, false);
}

void GatewaySession::send_json(MT type, const Value& value) {
    send_response(type, link::json_bytes(value, link::kControlJsonLimit));
}

GatewaySession::Next GatewaySession::refuse(std::string_view code, const char* what, const std::exception& error) {
    std::string line = std::string(what) + " (" + std::string(code) + "): " + error.what();
    const std::string detail = refusal_detail(error);  // for the log only
    if (!detail.empty()) line += " (" + detail + ")";
    server_.log_session(session_id_, line);
    send_response(MT::ERROR, link::request_refusal_payload(code, error.what()));
    return Next::more;
}

void GatewaySession::run() {
    const auto& options = server_.options;
    if (!options.gateway) throw IncompatibleError("effect gateway is unavailable");
    gateway_ = options.gateway;
    graph_ = std::dynamic_pointer_cast<GraphGatewayBackend>(gateway_);
    if (!options.pinned_graph_sha256.empty() || options.graph_routes) {
        pedalboard_ = std::dynamic_pointer_cast<PedalboardGateway>(gateway_);
    }
    InstanceGuard guard{gateway_, &owned_instance_};
    PriorityRelease release{priority_};

    while (!server_.stop_requested.load(std::memory_order_acquire)) {
        reader_.read(request_, descriptor_, &server_.stop_requested, graph_negotiated_ && graph_protocol_version_ == 2,
                     native_priority_enabled_ ? &priority_.hold : nullptr,
                     static_cast<std::uint32_t>(expected_graph_payload_bytes_), nullptr, q128_channels_ != 0);
        if (request_.header.flags != proto::FrameFlag::request || request_.header.session_id != session_id_) {
            throw IncompatibleError("effect gateway request envelope is invalid");
        }
        Next next = Next::more;
        switch (request_.header.type) {
            case MT::CREATE: next = create(); break;
            case MT::DESTROY: next = destroy(); break;
            case MT::SET_CONTROLS: next = set_controls(); break;
            case MT::RESOLVE_EFFECT: next = resolve_effect(); break;
            case MT::GRAPH_NEGOTIATE: next = graph_negotiate(); break;
            case MT::GRAPH_CREATE: next = graph_create(); break;
            case MT::GRAPH_CONTROLS_NEGOTIATE: next = graph_controls_negotiate(); break;
            case MT::GRAPH_CONTROLS: next = graph_controls(); break;
            case MT::CONTROL_MAPPING_NEGOTIATE: next = negotiate_control_mapping(); break;
            case MT::PROCESS: next = process(); break;
            case MT::GRAPH_PROCESS: next = graph_process(); break;
            case MT::Q128_BURST: next = q128_burst(); break;
            default: throw IncompatibleError("unsupported effect gateway request");
        }
        if (next == Next::end) return;
    }
}

// ---- RESOLVE_EFFECT ----------------------------------------------------------------------

GatewaySession::Next GatewaySession::resolve_effect() {
    link::JsonDocument document(request_.payload, link::kControlJsonLimit);
    const Object& body = link::object_value(document.value());
    link::exact_keys(body, {"type", "gatewayVersion", "effectSha256"});
    if (link::string_member(body, "type") != "resolveEffect") {
        throw IncompatibleError("effect gateway version is incompatible");
    }
    link::unsigned_member(body, "gatewayVersion", 1, 1);
    const std::string sha = link::string_member(body, "effectSha256");
    if (!link::is_digest_text(sha)) throw IncompatibleError("effect gateway hash is malformed");
    const std::uint64_t size = gateway_->resolve_effect(sha);
    send_json(MT::RESOLVE_EFFECT_RESULT, Value(Object{{"type", Value("resolveEffectResult")},
                                                      {"gatewayVersion", Value(std::uint64_t{1})},
                                                      {"effectSha256", Value(sha)},
                                                      {"sizeBytes", Value(size)}}));
    return Next::more;
}

// ---- CONTROL_MAPPING_NEGOTIATE -----------------------------------------------------------

GatewaySession::Next GatewaySession::negotiate_control_mapping() {
    if (owned_instance_ != 0) throw IncompatibleError("Control mapping negotiation requires an unowned session");
    link::JsonDocument document(request_.payload, link::kControlJsonLimit);
    const Object& body = link::object_value(document.value());
    link::exact_keys(body, {"controlMappingVersion"});
    link::unsigned_member(body, "controlMappingVersion", 1, 1);
    send_json(MT::CONTROL_MAPPING_NEGOTIATE_RESULT,
              Value(Object{{"controlMappingVersion", Value(std::uint64_t{1})}, {"maximumKnobs", Value(std::uint64_t{10})}}));
    control_mapping_negotiated_ = true;
    return Next::more;
}

// ---- CREATE ----------------------------------------------------------------------------------

GatewaySession::Next GatewaySession::create() {
    if (owned_instance_ != 0 || q128_burst_requested_ || q128_stream_requested_) {
        throw IncompatibleError("effect gateway instance ownership is invalid");
    }
    link::JsonDocument document(request_.payload, link::kControlJsonLimit);
    Object body = link::object_value(document.value());
    std::optional<Value> mapping_value;
    std::uint64_t active_knobs = 1023;
    if (body.contains("controlMapping")) {
        if (!control_mapping_negotiated_ || !body.contains("activeKnobs")) {
            throw IncompatibleError("Control mapping was not negotiated");
        }
        mapping_value = body.at("controlMapping");
        active_knobs = link::unsigned_member(body, "activeKnobs", 0, 1023);
        body.erase("controlMapping");
        body.erase("activeKnobs");
    }
    static constexpr std::array<std::string_view, 12> kKeys{"type",     "gatewayVersion", "effectSha256", "abi",
                                                            "sampleRate", "blockFrames",  "channels",     "knobs",
                                                            "switches", "stomp",          "bypass",       "assetManifest"};
    const bool with_assets = body.contains("assetManifest");
    link::exact_keys(body, std::span<const std::string_view>(kKeys.data(), with_assets ? 12 : 11));
    if (link::string_member(body, "type") != "createInstance") {
        throw IncompatibleError("effect gateway create version is incompatible");
    }
    link::unsigned_member(body, "gatewayVersion", 1, 1);

    GatewayCreateRequest request;
    request.effect_sha256 = link::string_member(body, "effectSha256");
    request.abi = link::string_member(body, "abi");
    request.sample_rate = static_cast<std::uint32_t>(link::unsigned_member(body, "sampleRate", 44100, 44100));
    request.block_frames = static_cast<std::uint16_t>(link::unsigned_member(body, "blockFrames", 1, 256));
    request.channels = static_cast<std::uint8_t>(link::unsigned_member(body, "channels", 1, 2));
    request.stomp = static_cast<std::uint8_t>(link::unsigned_member(body, "stomp", 0, 2));
    request.bypass = link::boolean_member(body, "bypass");
    if (mapping_value) {
        request.control_mapping = detail::mapping_from_json(*mapping_value);
        request.active_knobs = static_cast<std::uint16_t>(active_knobs);
    }
    appliance::validate_control_mapping(request.control_mapping, request.effect_sha256, request.active_knobs);

    if (with_assets) {
        const Object& manifest = link::object_value(body.at("assetManifest"));
        link::exact_keys(manifest, {"schemaVersion", "files"});
        link::unsigned_member(manifest, "schemaVersion", 1, 1);
        const Value& files = link::member(manifest, "files");
        if (!files.isArray() || files.asArray().size() > 5 || request.abi != "direct-v2") {
            throw IncompatibleError("Invalid asset manifest");
        }
        for (const Value& entry_value : files.asArray()) {
            const Object& entry = link::object_value(entry_value);
            link::exact_keys(entry, {"slot", "sha256", "kind", "sizeBytes"});
            appliance::AssetReference asset;
            asset.slot = static_cast<std::uint8_t>(link::unsigned_member(entry, "slot", 0, 4));
            asset.sha256 = link::string_member(entry, "sha256");
            asset.kind = link::string_member(entry, "kind");
            asset.size_bytes = link::unsigned_member(entry, "sizeBytes", 1, 268435456);
            request.assets.push_back(std::move(asset));
        }
        appliance::validate_assets(request.assets);
    }
    if (!link::is_digest_text(request.effect_sha256) || !valid_abi(request.abi)) {
        throw IncompatibleError("effect gateway create identity is invalid");
    }
    const Value& knobs = link::member(body, "knobs");
    const Value& switches = link::member(body, "switches");
    if (!knobs.isArray() || knobs.asArray().size() > 10 || !switches.isArray() || switches.asArray().size() > 5) {
        throw IncompatibleError("effect gateway controls are invalid");
    }
    std::uint32_t given_mask = 0;
    for (const Value& entry_value : knobs.asArray()) {
        const Object& entry = link::object_value(entry_value);
        link::exact_keys(entry, {"index", "value"});
        const auto index = static_cast<std::uint8_t>(link::unsigned_member(entry, "index", 0, 9));
        const Value& value = link::member(entry, "value");
        if ((given_mask & (1u << index)) != 0 || !finite_unit(value)) {
            throw IncompatibleError("effect gateway knob is invalid");
        }
        given_mask |= 1u << index;
        request.knobs.push_back({index, static_cast<float>(value.asNumber())});
    }
    std::uint32_t switch_mask = 0;
    for (const Value& entry_value : switches.asArray()) {
        const Object& entry = link::object_value(entry_value);
        link::exact_keys(entry, {"index", "value"});
        const auto index = static_cast<std::uint8_t>(link::unsigned_member(entry, "index", 0, 4));
        const auto value = static_cast<std::uint8_t>(link::unsigned_member(entry, "value", 0, 2));
        if ((switch_mask & (1u << index)) != 0) throw IncompatibleError("effect gateway switch is duplicated");
        switch_mask |= 1u << index;
        request.switches.push_back({index, value});
    }
    if ((request.control_mapping.mode != appliance::ControlMappingMode::legacy_raw_pass ||
         request.active_knobs != 1023) &&
        given_mask != request.active_knobs) {
        throw IncompatibleError("Initial knob values do not match their active mask");
    }

    const GatewayInstanceInfo info = gateway_->create_instance(request);
    if (info.instance_id == 0) throw IncompatibleError("effect gateway backend returned an invalid instance");
    if (info.effect_sha256 != request.effect_sha256 || info.sample_rate != request.sample_rate ||
        info.block_frames != request.block_frames || info.channels != request.channels ||
        info.pipeline_latency_samples != 256) {
        gateway_->destroy_instance(info.instance_id);
        throw IncompatibleError("effect gateway backend returned an invalid instance");
    }
    owned_instance_ = info.instance_id;
    send_json(MT::CREATE_RESULT,
              Value(Object{{"type", Value("createInstanceResult")},
                           {"gatewayVersion", Value(std::uint64_t{1})},
                           {"instanceId", Value(link::hex_u64(info.instance_id))},
                           {"effectSha256", Value(info.effect_sha256)},
                           {"detectedAbi", Value(info.detected_abi)},
                           {"sampleRate", Value(std::uint64_t{info.sample_rate})},
                           {"blockFrames", Value(std::uint64_t{info.block_frames})},
                           {"pipelineLatencySamples", Value(std::uint64_t{info.pipeline_latency_samples})},
                           {"maximumInFlightBlocks", Value(std::uint64_t{info.maximum_in_flight_blocks})},
                           {"channels", Value(std::uint64_t{info.channels})}}));
    return Next::more;
}

// ---- SET_CONTROLS ----------------------------------------------------------------------------

GatewaySession::Next GatewaySession::set_controls() {
    if (owned_instance_ == 0 || owned_generation_ != 0) {
        throw IncompatibleError("effect gateway control ownership is invalid");
    }
    link::JsonDocument document(request_.payload, link::kControlJsonLimit);
    const Object& body = link::object_value(document.value());
    link::exact_keys(body, {"type", "gatewayVersion", "instanceId", "clientRevision", "effectiveSamplePosition", "knobs",
                            "switches", "stomp"});
    if (link::string_member(body, "type") != "setControls") {
        throw IncompatibleError("effect gateway control version is incompatible");
    }
    link::unsigned_member(body, "gatewayVersion", 1, 1);
    GatewayControlRequest request;
    request.instance_id = link::parse_hex_u64(link::string_member(body, "instanceId"));
    request.client_revision = link::parse_hex_u64(link::string_member(body, "clientRevision"));
    const std::string position = link::string_member(body, "effectiveSamplePosition");
    if (!hex16(position)) throw IncompatibleError("invalid hexadecimal gateway integer");
    request.effective_sample_position = link::parse_hex_u64_or_zero(position);
    request.stomp = static_cast<std::uint8_t>(link::unsigned_member(body, "stomp", 0, 2));
    const Value& knobs = link::member(body, "knobs");
    const Value& switches = link::member(body, "switches");
    if (!knobs.isArray() || (knobs.asArray().empty() && !control_mapping_negotiated_) || knobs.asArray().size() > 10 ||
        !switches.isArray() || switches.asArray().empty() || switches.asArray().size() > 5) {
        throw IncompatibleError("effect gateway control set is invalid");
    }
    std::uint32_t seen = 0;
    for (const Value& entry_value : knobs.asArray()) {
        const Object& entry = link::object_value(entry_value);
        link::exact_keys(entry, {"index", "value"});
        const auto index = static_cast<std::uint8_t>(link::unsigned_member(entry, "index", 0, 9));
        const Value& value = link::member(entry, "value");
        if ((seen & (1u << index)) != 0 || !finite_unit(value)) {
            throw IncompatibleError("effect gateway control knob is invalid");
        }
        seen |= 1u << index;
        request.knobs.push_back({index, static_cast<float>(value.asNumber())});
    }
    seen = 0;
    for (const Value& entry_value : switches.asArray()) {
        const Object& entry = link::object_value(entry_value);
        link::exact_keys(entry, {"index", "value"});
        const auto index = static_cast<std::uint8_t>(link::unsigned_member(entry, "index", 0, 4));
        const auto value = static_cast<std::uint8_t>(link::unsigned_member(entry, "value", 0, 2));
        if ((seen & (1u << index)) != 0) throw IncompatibleError("effect gateway control switch is duplicated");
        seen |= 1u << index;
        request.switches.push_back({index, value});
    }
    if (request.instance_id != owned_instance_) {
        throw IncompatibleError("effect gateway control targets a foreign instance");
    }
    const GatewayControlResult result = gateway_->set_controls(request);
    if (result.instance_id != request.instance_id || result.client_revision != request.client_revision ||
        result.effective_sample_position != request.effective_sample_position || result.engine_state_revision == 0) {
        throw IncompatibleError("effect gateway backend returned an invalid control result");
    }
    send_json(MT::CONTROL_RESULT,
              Value(Object{{"type", Value("setControlsResult")},
                           {"gatewayVersion", Value(std::uint64_t{1})},
                           {"instanceId", Value(link::hex_u64(result.instance_id))},
                           {"clientRevision", Value(link::hex_u64(result.client_revision))},
                           {"effectiveSamplePosition", Value(link::hex_u64(result.effective_sample_position))},
                           {"engineStateRevision", Value(link::hex_u64(result.engine_state_revision))}}));
    return Next::more;
}

// ---- PROCESS -------------------------------------------------------------------------------

GatewaySession::Next GatewaySession::process() {
    if (owned_generation_ != 0 || owned_instance_ == 0) throw IncompatibleError("effect gateway process has no instance");
    const GatewayProcessResult block = link::parse_process_payload(request_, owned_instance_, false);
    const std::uint64_t deadline = [&] {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | request_.payload[16 + i];
        return value;
    }();
    GatewayProcessRequest request;
    request.instance_id = owned_instance_;
    request.sequence = request_.header.sequence;
    request.sample_position = block.sample_position;
    request.deadline = deadline;
    request.frames = block.frames;
    request.channels = block.channels;
    request.samples = block.samples;
    const GatewayProcessResult result = gateway_->process_block(request);
    if (result.sequence != request.sequence || result.sample_position != request.sample_position ||
        result.frames != request.frames || result.channels != request.channels || result.completed_at == 0 ||
        result.samples.size() != request.samples.size()) {
        throw IncompatibleError("effect gateway backend returned invalid audio");
    }
    GatewayProcessRequest answer = request;
    answer.sequence = result.sequence;
    answer.sample_position = result.sample_position;
    answer.samples = result.samples;
    response_bytes_.clear();
    link::append_process_payload(response_bytes_, answer);
    link::set_process_result_fields(response_bytes_, result.completed_at, result.processing_ns, result.bypassed);
    send_response(MT::PROCESS_RESULT, response_bytes_);
    return Next::more;
}

// ---- DESTROY -------------------------------------------------------------------------------

GatewaySession::Next GatewaySession::destroy() {
    if (owned_instance_ == 0) throw IncompatibleError("effect gateway destroy ownership is invalid");
    const std::uint64_t id = link::parse_destroy_payload(request_.payload, false);
    if (id != owned_instance_) throw IncompatibleError("effect gateway destroy ownership is invalid");
    gateway_->destroy_instance(id);
    owned_instance_ = 0;
    send_response(MT::DESTROY_RESULT, link::destroy_payload(id, true));
    return Next::end;
}

}  // namespace requests
}  // namespace orvex::service
