// The client end of lifecycle control and the reply's JSON form.

#include "service/lifecycle/lifecycle_control.hpp"

#include <stdexcept>

#include "client/handshake.hpp"
#include "client/link.hpp"
#include "client/platform/link_platform.hpp"
#include "json/json.hpp"

namespace orvex::service {

namespace proto = orvex::engine::protocol;
using orvex::json::Object;
using orvex::json::Value;

bool valid_lifecycle_identity(const LifecycleIdentity& identity) noexcept {
    return link::is_token_text(identity.service_sha256) && link::is_token_text(identity.runtime_manifest_sha256);
}

std::string lifecycle_json(const LifecycleResult& result) {
    return orvex::json::stringify(Value(Object{
        {"schemaVersion", Value(std::uint64_t{1})},
        {"capability", Value("orvex.lifecycle.v1")},
        {"operation", Value(result.drain ? "drain" : "inspect")},
        {"accepted", Value(result.accepted)},
        {"ownerPid", Value(std::uint64_t{result.owner_pid})},
        {"serviceSha256", Value(result.service_sha256)},
        {"runtimeManifestSha256", Value(result.runtime_manifest_sha256)},
        {"activeClients", Value(std::uint64_t{result.active_clients})},
        {"activeGraphs", Value(std::uint64_t{result.active_graphs})},
        {"runtimeActive", Value(result.runtime_active)},
        {"admissionStopped", Value(result.admission_stopped)},
    }));
}

LifecycleResult lifecycle_control(const Location& location, const LifecycleIdentity& identity, bool drain,
                                  std::int64_t timeout_ms) {
    if (!valid_lifecycle_identity(identity) || timeout_ms < 1 || timeout_ms > 5000) {
        throw std::invalid_argument("invalid installed lifecycle control identity/timeout");
    }
    std::string token = link::read_private_token(location.token_file);
    link::WipeOnExit<std::string> token_guard(token);
    link::Socket socket = link::connect_socket(location.endpoint, timeout_ms);
    const int descriptor = socket.get();

    int peer_pid = 0;
    if (!platform::socket_peer_process(descriptor, peer_pid) || peer_pid <= 0) {
        throw AuthenticationError("cannot verify local service peer PID");
    }

    std::vector<std::uint8_t> hello = link::hello_payload(token, false, true);
    try {
        link::write_frame(descriptor, link::hello_header(), hello, false);
    } catch (...) {
        link::wipe_bytes(hello);
        throw;
    }
    link::wipe_bytes(hello);
    link::WipeOnExit<std::string>::wipe(token);

    const link::Frame ack_frame = link::read_frame(descriptor, nullptr, false);
    if (ack_frame.header.type == proto::MessageType::ERROR) throw AuthenticationError("lifecycle authentication rejected");
    const HelloAck ack = link::parse_hello_ack(ack_frame);
    const std::uint64_t session_id = ack.session_id;

    link::write_frame(descriptor, link::ping_header(session_id), link::ping_payload(), false);
    link::validate_pong(link::read_frame(descriptor, nullptr, false), session_id);

    const auto request = link::json_bytes(Value(Object{{"schemaVersion", Value(std::uint64_t{1})},
                                                       {"operation", Value(drain ? "drain" : "inspect")},
                                                       {"serviceSha256", Value(identity.service_sha256)},
                                                       {"runtimeManifestSha256", Value(identity.runtime_manifest_sha256)}}),
                                          65536);
    proto::FrameHeader header;
    header.type = proto::MessageType::LIFECYCLE;
    header.flags = proto::FrameFlag::request;
    header.session_id = session_id;
    header.message_id = 3;
    link::write_frame(descriptor, header, request, false);

    const link::Frame reply = link::read_frame(descriptor, nullptr, false);
    const auto& h = reply.header;
    if (h.type != proto::MessageType::LIFECYCLE_RESULT || h.flags != proto::FrameFlag::response ||
        h.session_id != session_id || h.message_id != 3 || h.correlation_id != 3 || h.sequence != 0 ||
        reply.payload.size() > proto::kMaximumLifecyclePayloadBytes) {
        throw IncompatibleError("invalid lifecycle response envelope");
    }
    link::JsonDocument document(reply.payload, 65536);
    const Object& body = link::object_value(document.value());
    link::exact_keys(body, {"schemaVersion", "capability", "operation", "accepted", "ownerPid", "serviceSha256",
                            "runtimeManifestSha256", "activeClients", "activeGraphs", "runtimeActive",
                            "admissionStopped"});
    link::unsigned_member(body, "schemaVersion", 1, 1);
    if (link::string_member(body, "capability") != "orvex.lifecycle.v1" ||
        link::string_member(body, "operation") != (drain ? "drain" : "inspect") ||
        link::string_member(body, "serviceSha256") != identity.service_sha256 ||
        link::string_member(body, "runtimeManifestSha256") != identity.runtime_manifest_sha256) {
        throw IncompatibleError("lifecycle response does not match the installed identity");
    }
    LifecycleResult result;
    result.service_sha256 = identity.service_sha256;
    result.runtime_manifest_sha256 = identity.runtime_manifest_sha256;
    result.drain = drain;
    result.accepted = link::boolean_member(body, "accepted");
    result.owner_pid = static_cast<std::uint32_t>(link::unsigned_member(body, "ownerPid", 1, 2147483647));
    result.active_clients = static_cast<std::uint16_t>(link::unsigned_member(body, "activeClients", 0, 64));
    result.active_graphs = static_cast<std::uint16_t>(link::unsigned_member(body, "activeGraphs", 0, 64));
    result.runtime_active = link::boolean_member(body, "runtimeActive");
    result.admission_stopped = link::boolean_member(body, "admissionStopped");
    if (result.owner_pid != static_cast<std::uint32_t>(peer_pid)) {
        throw AuthenticationError("lifecycle receipt owner PID does not match the socket peer");
    }
    const bool unsafe = result.admission_stopped != (drain && result.accepted) || (!drain && !result.accepted) ||
                        (result.admission_stopped &&
                         (result.active_clients != 0 || result.active_graphs != 0 || result.runtime_active));
    if (unsafe) throw IncompatibleError("lifecycle response has unsafe drain claims");
    return result;
}

}  // namespace orvex::service
