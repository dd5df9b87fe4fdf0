// HELLO, HELLO_ACK, PING, PONG and the token ERROR of the engine service link.

#include "client/handshake.hpp"

#include <algorithm>

namespace orvex::service::link {

namespace proto = orvex::engine::protocol;
using orvex::json::Array;
using orvex::json::Object;
using orvex::json::Value;

const std::array<std::string_view, 6> kCapabilities = {
    "engine.kova1", "blob.sha256", "effect.armv7.veltrix", "audio.f32le.interleaved", "latency.fixed",
    "worker.disposable"};

namespace {

proto::FrameHeader envelope(proto::MessageType type, proto::FrameFlag flags, std::uint64_t session,
                            std::uint64_t message, std::uint64_t correlation) {
    proto::FrameHeader header;
    header.type = type;
    header.flags = flags;
    header.session_id = session;
    header.message_id = message;
    header.correlation_id = correlation;
    header.sequence = 0;
    return header;
}

Array capability_array() {
    Array array;
    for (const auto name : kCapabilities) array.emplace_back(std::string(name));
    return array;
}

Object limits_object(std::uint64_t events_per_block) {
    return Object{{"maxControlPayloadBytes", Value(std::uint64_t{65536})},
                  {"maxProcessPayloadBytes", Value(std::uint64_t{4096})},
                  {"maxBlockFrames", Value(std::uint64_t{256})},
                  {"maxEventsPerBlock", Value(events_per_block)},
                  {"maxInstances", Value(std::uint64_t{1})},
                  {"maxInFlightPerInstance", Value(std::uint64_t{2})},
                  {"maxActiveUploads", Value(std::uint64_t{1})},
                  {"maxSessionBlobBytes", Value(std::uint64_t{1073741824})}};
}

void check_limits(const Value& value, std::uint64_t events_per_block) {
    const Object& limits = object_value(value);
    exact_keys(limits, {"maxControlPayloadBytes", "maxProcessPayloadBytes", "maxBlockFrames", "maxEventsPerBlock",
                        "maxInstances", "maxInFlightPerInstance", "maxActiveUploads", "maxSessionBlobBytes"});
    unsigned_member(limits, "maxControlPayloadBytes", 65536, 65536);
    unsigned_member(limits, "maxProcessPayloadBytes", 4096, 4096);
    unsigned_member(limits, "maxBlockFrames", 256, 256);
    unsigned_member(limits, "maxEventsPerBlock", events_per_block, events_per_block);
    unsigned_member(limits, "maxInstances", 1, 1);
    unsigned_member(limits, "maxInFlightPerInstance", 2, 2);
    unsigned_member(limits, "maxActiveUploads", 1, 1);
    unsigned_member(limits, "maxSessionBlobBytes", 1073741824, 1073741824);
}

bool same_envelope(const proto::FrameHeader& header, proto::MessageType type, proto::FrameFlag flags,
                   std::uint64_t session, std::uint64_t message, std::uint64_t correlation) {
    return header.type == type && header.flags == flags && header.session_id == session &&
           header.message_id == message && header.correlation_id == correlation && header.sequence == 0;
}

void check_nonce_body(const Frame& frame, std::string_view type, const char* message) {
    JsonDocument document(frame.payload, kControlJsonLimit);
    const Object& body = object_value(document.value());
    try {
        exact_keys(body, {"type", "nonce"});
        if (string_member(body, "type") != type || string_member(body, "nonce") != kPingNonce) {
            throw IncompatibleError(message);
        }
    } catch (const IncompatibleError&) {
        throw IncompatibleError(message);
    }
}

}  // namespace

bool is_version_text(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

proto::FrameHeader hello_header() {
    return envelope(proto::MessageType::HELLO, proto::FrameFlag::request, 0, 1, 0);
}
proto::FrameHeader ping_header(std::uint64_t session_id) {
    return envelope(proto::MessageType::PING, proto::FrameFlag::request, session_id, 2, 0);
}
proto::FrameHeader hello_ack_header(std::uint64_t session_id) {
    return envelope(proto::MessageType::HELLO_ACK, proto::FrameFlag::response, session_id, 1, 1);
}
proto::FrameHeader pong_header(std::uint64_t session_id) {
    return envelope(proto::MessageType::PONG, proto::FrameFlag::response, session_id, 2, 2);
}
proto::FrameHeader authentication_error_header() {
    return envelope(proto::MessageType::ERROR, proto::FrameFlag::response, 0, 1, 1);
}

std::vector<std::uint8_t> hello_payload(std::string_view token, bool gateway, bool lifecycle) {
    // Token text only: 64 hex characters need no escape, so the text the writer makes
    // without the token and the token itself make the payload.
    if (!is_token_text(token)) throw AuthenticationError("local service token is malformed");
    const std::string_view version =
        lifecycle ? kLifecycleClientVersion : (gateway ? kGatewayClientVersion : kProbeClientVersion);
    const Value hello(Object{
        {"type", Value("hello")},
        {"protocol", Value(Object{{"major", Value(std::uint64_t{1})},
                                  {"minMinor", Value(std::uint64_t{0})},
                                  {"maxMinor", Value(std::uint64_t{0})}})},
        {"client", Value(Object{{"name", Value(std::string(kClientName))}, {"version", Value(std::string(version))}})},
        {"authToken", Value(std::string())},
        {"requestedCapabilities", Value(capability_array())},
        {"limits", Value(limits_object(64))},
        {"audioOffer", Value(Object{{"sampleRates", Value(Array{Value(std::uint64_t{44100})})},
                                    {"maxChannels", Value(std::uint64_t{2})},
                                    {"maxBlockFrames", Value(std::uint64_t{256})},
                                    {"maxPipelineLatencySamples", Value(std::uint64_t{256})},
                                    {"live", Value(false)}})},
    });
    // Neither the value tree nor the JSON writer ever sees the token, so none of their
    // buffers holds it. The token is written once, between the quotes of its empty member,
    // into a buffer reserved at the final size (no reallocation leaves a copy behind); the
    // caller wipes that buffer.
    const std::string text = orvex::json::stringify(hello);
    constexpr std::string_view kMember = R"("authToken":")";
    const std::size_t member = text.find(std::string(kMember) + '"');
    if (member == std::string::npos) throw std::logic_error("HELLO text lacks its token member");
    const std::size_t split = member + kMember.size();
    if (text.size() + token.size() > kControlJsonLimit) {
        throw std::runtime_error("service JSON response exceeds protocol limits");
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(text.size() + token.size());
    payload.insert(payload.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(split));
    payload.insert(payload.end(), token.begin(), token.end());
    payload.insert(payload.end(), text.begin() + static_cast<std::ptrdiff_t>(split), text.end());
    return payload;
}

std::vector<std::uint8_t> hello_ack_payload(std::uint64_t session_id, bool pooled_runtime,
                                            std::string_view runtime_image_sha256, std::string_view arm_host_sha256) {
    const Value ack(Object{
        {"type", Value("helloAck")},
        {"selectedProtocol", Value(Object{{"major", Value(std::uint64_t{1})}, {"minor", Value(std::uint64_t{0})}})},
        {"sessionId", Value(hex_u64(session_id))},
        {"server", Value(Object{{"name", Value(std::string(kServerName))},
                                {"version", Value(std::string(pooled_runtime ? kPooledServerVersion
                                                                             : kPlainServerVersion))},
                                {"runtimeImageSha256", Value(std::string(runtime_image_sha256))},
                                {"armHostSha256", Value(std::string(arm_host_sha256))}})},
        {"capabilities", Value(capability_array())},
        {"limits", Value(limits_object(47))},
        {"audio", Value(Object{{"sampleRate", Value(std::uint64_t{44100})},
                               {"maxChannels", Value(std::uint64_t{2})},
                               {"maxBlockFrames", Value(std::uint64_t{256})},
                               {"pipelineLatencySamples", Value(std::uint64_t{256})},
                               {"live", Value(false)},
                               {"monotonicClock", Value("host-monotonic-nanoseconds")}})},
    });
    return json_bytes(ack, kControlJsonLimit);
}

std::vector<std::uint8_t> ping_payload() {
    return json_bytes(Value(Object{{"type", Value("ping")}, {"nonce", Value(std::string(kPingNonce))}}),
                      kControlJsonLimit);
}

std::vector<std::uint8_t> pong_payload() {
    return json_bytes(Value(Object{{"type", Value("pong")}, {"nonce", Value(std::string(kPingNonce))}}),
                      kControlJsonLimit);
}

std::vector<std::uint8_t> authentication_error_payload() {
    return json_bytes(Value(Object{{"type", Value("error")},
                                   {"code", Value("AUTHENTICATION_FAILED")},
                                   {"message", Value("service authentication failed")},
                                   {"fatal", Value(true)},
                                   {"retryable", Value(false)},
                                   {"instanceId", Value(nullptr)}}),
                      kControlJsonLimit);
}

void validate_required_capabilities(const Value& value) {
    if (!value.isArray() || value.asArray().size() != kCapabilities.size()) {
        throw IncompatibleError("service capability set is invalid");
    }
    std::array<bool, 6> seen{};
    for (const Value& entry : value.asArray()) {
        if (!entry.isString()) throw IncompatibleError("service capability set is invalid");
        const auto found = std::find(kCapabilities.begin(), kCapabilities.end(), entry.asString());
        if (found == kCapabilities.end()) throw IncompatibleError("service capability set is invalid");
        const auto index = static_cast<std::size_t>(found - kCapabilities.begin());
        if (seen[index]) throw IncompatibleError("service capability set is invalid");
        seen[index] = true;
    }
}

HelloAck parse_hello_ack(const Frame& frame) {
    if (!same_envelope(frame.header, proto::MessageType::HELLO_ACK, proto::FrameFlag::response,
                       frame.header.session_id, 1, 1) ||
        frame.header.session_id == 0) {
        throw IncompatibleError("service HELLO_ACK envelope is invalid");
    }
    JsonDocument document(frame.payload, kControlJsonLimit);
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "selectedProtocol", "sessionId", "server", "capabilities", "limits", "audio"});
    if (string_member(body, "type") != "helloAck") throw IncompatibleError("service HELLO_ACK body is invalid");

    const Object& selected = object_value(member(body, "selectedProtocol"));
    exact_keys(selected, {"major", "minor"});
    unsigned_member(selected, "major", 1, 1);
    unsigned_member(selected, "minor", 0, 0);

    HelloAck ack;
    ack.session_id = parse_hex_u64(string_member(body, "sessionId"));
    if (ack.session_id != frame.header.session_id) {
        throw IncompatibleError("service session identity is inconsistent");
    }

    const Object& server = object_value(member(body, "server"));
    exact_keys(server, {"name", "version", "runtimeImageSha256", "armHostSha256"});
    ack.runtime_image_sha256 = string_member(server, "runtimeImageSha256");
    ack.arm_host_sha256 = string_member(server, "armHostSha256");
    if (!is_digest_text(ack.runtime_image_sha256) || !is_digest_text(ack.arm_host_sha256)) {
        throw IncompatibleError("service runtime provenance is invalid");
    }
    const std::string name = string_member(server, "name");
    const std::string version = string_member(server, "version");
    if (name != kServerName || !is_version_text(version)) {
        throw IncompatibleError("service implementation identity is incompatible");
    }

    validate_required_capabilities(member(body, "capabilities"));
    check_limits(member(body, "limits"), 47);

    const Object& audio = object_value(member(body, "audio"));
    exact_keys(audio, {"sampleRate", "maxChannels", "maxBlockFrames", "pipelineLatencySamples", "live",
                       "monotonicClock"});
    unsigned_member(audio, "sampleRate", 44100, 44100);
    unsigned_member(audio, "maxChannels", 2, 2);
    unsigned_member(audio, "maxBlockFrames", 256, 256);
    unsigned_member(audio, "pipelineLatencySamples", 256, 256);
    const bool live = boolean_member(audio, "live");
    if (live || string_member(audio, "monotonicClock") != "host-monotonic-nanoseconds") {
        throw IncompatibleError("service audio selection is invalid");
    }
    ack.pooled_runtime = version == kPooledServerVersion;
    return ack;
}

void validate_pong(const Frame& frame, std::uint64_t session_id) {
    if (!same_envelope(frame.header, proto::MessageType::PONG, proto::FrameFlag::response, session_id, 2, 2)) {
        throw IncompatibleError("service PONG envelope is invalid");
    }
    check_nonce_body(frame, "pong", "service PONG body is invalid");
}

void validate_ping(const Frame& frame, std::uint64_t session_id) {
    if (!same_envelope(frame.header, proto::MessageType::PING, proto::FrameFlag::request, session_id, 2, 0)) {
        throw IncompatibleError("service PING envelope is invalid");
    }
    check_nonce_body(frame, "ping", "service PING body is invalid");
}

ClientSession client_handshake(const Location& location, std::int64_t timeout_ms, SessionKind kind,
                               bool strict_error_envelope, const char* rejection_text) {
    if (location.endpoint.empty() || location.token_file.empty()) {
        throw std::runtime_error("local service location is unavailable");
    }
    std::string token = read_private_token(location.token_file);
    WipeOnExit<std::string> token_guard(token);
    ClientSession session;
    session.socket = connect_socket(location.endpoint, timeout_ms);
    std::vector<std::uint8_t> hello =
        hello_payload(token, kind == SessionKind::gateway, kind == SessionKind::lifecycle);
    struct WipeBytes {
        std::vector<std::uint8_t>& bytes;
        ~WipeBytes() { wipe_bytes(bytes); }
    } hello_guard{hello};
    write_frame(session.socket.get(), hello_header(), hello, false);
    wipe_bytes(hello);

    Frame reply = read_frame(session.socket.get(), nullptr, false);
    if (reply.header.type == proto::MessageType::ERROR) {
        if (strict_error_envelope && !same_envelope(reply.header, proto::MessageType::ERROR,
                                                    proto::FrameFlag::response, 0, 1, 1)) {
            throw IncompatibleError("service authentication error is malformed");
        }
        throw AuthenticationError(rejection_text);
    }
    session.ack = parse_hello_ack(reply);
    write_frame(session.socket.get(), ping_header(session.ack.session_id), ping_payload(), false);
    const Frame pong = read_frame(session.socket.get(), nullptr, false);
    validate_pong(pong, session.ack.session_id);
    return session;
}

// ---- the service's reading of HELLO -------------------------------------------------------

SessionKind parse_hello(const Frame& frame, std::string& token) {
    if (!same_envelope(frame.header, proto::MessageType::HELLO, proto::FrameFlag::request, 0, 1, 0)) {
        throw IncompatibleError("invalid HELLO envelope");
    }
    JsonDocument document(frame.payload, kControlJsonLimit);
    // The presented token inside the parsed tree is wiped however the checks end.
    struct WipeTreeToken {
        const Value& root;
        ~WipeTreeToken() {
            if (!root.isObject()) return;
            const auto found = root.asObject().find("authToken");
            if (found != root.asObject().end() && found->second.isString()) {
                WipeOnExit<std::string>::wipe(const_cast<std::string&>(found->second.asString()));
            }
        }
    } wipe_tree_token{document.value()};
    const Object& body = object_value(document.value());
    exact_keys(body, {"type", "protocol", "client", "authToken", "requestedCapabilities", "limits", "audioOffer"});
    if (string_member(body, "type") != "hello") throw IncompatibleError("first service request is not HELLO");

    const Object& protocol = object_value(member(body, "protocol"));
    exact_keys(protocol, {"major", "minMinor", "maxMinor"});
    unsigned_member(protocol, "major", 1, 1);
    unsigned_member(protocol, "minMinor", 0, 0);
    unsigned_member(protocol, "maxMinor", 0, 0);

    const Object& client = object_value(member(body, "client"));
    exact_keys(client, {"name", "version"});
    const std::string name = string_member(client, "name");
    const std::string version = string_member(client, "version");
    if (name != kClientName || !is_version_text(version)) {
        throw IncompatibleError("service client identity is incompatible");
    }

    validate_required_capabilities(member(body, "requestedCapabilities"));
    check_limits(member(body, "limits"), 64);

    const Object& offer = object_value(member(body, "audioOffer"));
    exact_keys(offer, {"sampleRates", "maxChannels", "maxBlockFrames", "maxPipelineLatencySamples", "live"});
    const Value& rates = member(offer, "sampleRates");
    const bool rates_ok = rates.isArray() && rates.asArray().size() == 1 &&
                          rates.asArray()[0].hasCanonicalUnsignedIntegerSyntax() &&
                          rates.asArray()[0].asNumber() == 44100.0;
    unsigned_member(offer, "maxChannels", 2, 2);
    unsigned_member(offer, "maxBlockFrames", 256, 256);
    unsigned_member(offer, "maxPipelineLatencySamples", 256, 256);
    const bool live = boolean_member(offer, "live");
    if (!rates_ok || live) throw IncompatibleError("service audio offer is invalid");

    const Value& presented = member(body, "authToken");
    if (!presented.isString() || !is_token_text(presented.asString())) {
        throw AuthenticationError("service bearer token is malformed");
    }
    token = presented.asString();

    if (version == kGatewayClientVersion) return SessionKind::gateway;
    if (version == kLifecycleClientVersion) return SessionKind::lifecycle;
    return SessionKind::probe;
}

}  // namespace orvex::service::link
