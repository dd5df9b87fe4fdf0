#pragma once
// The first exchange on every appliance link: HELLO with the session's boot token, the
// capabilities and limits the service asks for, and the guest's HELLO_ACK, checked field
// by field. PING/PONG payloads are built and checked here too.

#include <cstdint>
#include <string>
#include <string_view>

#include "appliance_host.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "transport.hpp"

namespace orvex::appliance {

// What a session keeps of the handshake for all later exchanges.
struct HandshakeResult {
    bool paired_mono = false;
    std::uint64_t session_id = 0;
    std::uint64_t last_peer_message_id = 0;
    std::uint64_t max_session_blob_bytes = 0;
    std::uint32_t max_control_payload_bytes = 0;
    std::uint32_t max_process_payload_bytes = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t max_block_frames = 0;
    std::uint16_t max_in_flight = 0;
    std::uint16_t max_events_per_block = 0;
    std::uint16_t max_instances = 0;
};

// "auto", "direct_cpp_legacy", "direct_cpp_v2", "faust_adaptor"; "unknown" for other values.
std::string_view effect_abi_protocol_name(EffectAbi abi) noexcept;

}  // namespace orvex::appliance

namespace orvex::appliance::detail {

// Runs HELLO / HELLO_ACK on a fresh stream. `abi_capability` is empty or one of
// "abi.auto", "abi.direct_cpp_legacy", "abi.direct_cpp_v2", "abi.faust_adaptor".
HandshakeResult perform_handshake(ByteStream& stream, std::string_view boot_token,
                                  const ApplianceIdentities& identities, std::string_view abi_capability,
                                  Deadline deadline);

// The HELLO payload the service sends for a requested ABI capability.
std::string hello_payload(std::string_view boot_token, std::string_view abi_capability);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string make_ping_nonce();
std::string ping_payload(std::string_view nonce);
// Throws "appliance returned an invalid PONG body" unless the PONG echoes `nonce`.
void check_pong(const Frame& pong, std::string_view nonce);

}  // namespace orvex::appliance::detail
