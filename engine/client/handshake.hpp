#pragma once
// The four messages that open every connection of the engine service link (HELLO,
// HELLO_ACK, PING, PONG) and the ERROR that answers a wrong token: their envelopes,
// their payloads, the client's half of the exchange and the readers the service's half
// uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/link.hpp"
#include "client/location.hpp"

namespace orvex::service {

// What a client keeps from a valid HELLO_ACK.
struct HelloAck {
    std::uint64_t session_id = 0;
    std::string runtime_image_sha256;
    std::string arm_host_sha256;
    bool pooled_runtime = false;  // the server version is "0.5.0-pool-v2"
};

namespace link {

inline constexpr std::string_view kClientName = "Orvex Audio Desktop Plugin";
inline constexpr std::string_view kServerName = "Orvex Audio Engine Service Boundary";
inline constexpr std::string_view kProbeClientVersion = "0.2.0";
inline constexpr std::string_view kGatewayClientVersion = "0.3.0-gateway-v1";
inline constexpr std::string_view kLifecycleClientVersion = "0.4.0-lifecycle-v1";
inline constexpr std::string_view kPooledServerVersion = "0.5.0-pool-v2";
inline constexpr std::string_view kPlainServerVersion = "0.2.0";
inline constexpr std::string_view kPingNonce = "0000000000000001";

// The six capabilities, in the order they are written.
extern const std::array<std::string_view, 6> kCapabilities;

enum class SessionKind : std::uint8_t { probe, gateway, lifecycle };

// Fixed envelopes.
orvex::engine::protocol::FrameHeader hello_header();
orvex::engine::protocol::FrameHeader ping_header(std::uint64_t session_id);
orvex::engine::protocol::FrameHeader hello_ack_header(std::uint64_t session_id);
orvex::engine::protocol::FrameHeader pong_header(std::uint64_t session_id);
orvex::engine::protocol::FrameHeader authentication_error_header();

std::vector<std::uint8_t> hello_payload(std::string_view token, bool gateway, bool lifecycle);
std::vector<std::uint8_t> hello_ack_payload(std::uint64_t session_id, bool pooled_runtime,
                                            std::string_view runtime_image_sha256, std::string_view arm_host_sha256);
std::vector<std::uint8_t> ping_payload();
std::vector<std::uint8_t> pong_payload();
std::vector<std::uint8_t> authentication_error_payload();

HelloAck parse_hello_ack(const Frame& frame);
void validate_pong(const Frame& frame, std::uint64_t session_id);
void validate_required_capabilities(const orvex::json::Value& value);
// True for 1 to 32 printable ASCII characters (space to tilde).
bool is_version_text(std::string_view text) noexcept;

// The client handshake as its callers run it. Reads the token (wiped when this returns),
// connects with `timeout_ms`, exchanges HELLO/HELLO_ACK and PING/PONG, and returns the
// connected socket with the acknowledgement. `strict_error_envelope` is the probe's
// check of the ERROR envelope; `rejection_text` the AuthenticationError a token refusal
// raises.
struct ClientSession {
    Socket socket;
    HelloAck ack;
};
ClientSession client_handshake(const Location& location, std::int64_t timeout_ms, SessionKind kind,
                               bool strict_error_envelope, const char* rejection_text);

// ---- the service's reading of HELLO and PING ------------------------------------------

// Checks a HELLO frame and returns the session kind; the presented token is copied into
// `token` (which the caller guards with WipeOnExit).
SessionKind parse_hello(const Frame& frame, std::string& token);
void validate_ping(const Frame& frame, std::uint64_t session_id);

}  // namespace link
}  // namespace orvex::service
