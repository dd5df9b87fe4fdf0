#pragma once
// A stand-in for the guest engine inside the appliance: the server end of the appliance
// link, good enough to drive the service's client. It keeps blobs in memory, "runs" an
// effect as a gain (knob 0 sets it; bypass passes the input through) and can be told to
// misbehave in the ways a broken or hostile guest would.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::appliance::fake {

enum class Fault {
    none,
    bad_handshake,   // HELLO_ACK names other artifacts than the launched ones
    auth_error,      // HELLO is refused with an ERROR "AUTH_FAILED"
    drop_link,       // the connection is closed instead of answering
    wrong_sequence,  // audio replies carry the next sequence, other replies repeat a message id
    slow_reply,      // a reply is held back until the peer gives up (or slow_reply_ms passes)
    fault_events,    // two INSTANCE_FAULT events precede every reply
    error_reply,     // requests are answered with an ERROR "INTERNAL_ERROR"
};

// "none", "bad-handshake", "auth-error", "drop-link", "wrong-sequence", "slow-reply",
// "fault-events", "error-reply". Throws std::invalid_argument for anything else.
Fault parse_fault(const std::string& name);

struct Behaviour {
    std::string boot_token;  // the authToken HELLO must carry
    std::string runtime_content_sha256 = std::string(64, 'a');
    std::string arm_host_sha256 = std::string(64, 'b');
    std::uint64_t session_id = 0x5eed00000000c0deull;

    std::uint32_t max_control_payload_bytes = 65536;
    std::uint32_t max_process_payload_bytes = 4096;
    std::uint16_t max_block_frames = 256;
    std::uint16_t max_events_per_block = 64;
    std::uint16_t max_instances = 16;
    std::uint16_t max_in_flight = 4;
    std::uint64_t max_session_blob_bytes = 1073741824;
    bool paired_mono = true;
    float gain = 0.5f;

    Fault fault = Fault::none;
    // Requests after the handshake served normally before the fault applies.
    std::uint32_t fault_after = 0;
    std::uint32_t slow_reply_ms = 30000;

    // Test hooks: rewrite a reply's JSON text or binary payload (by reply type) before it
    // is sent, to play a guest that lies in one particular way.
    std::function<void(std::uint16_t type, std::string& json)> tamper_json;
    std::function<void(std::uint16_t type, std::vector<std::uint8_t>& payload)> tamper_binary;
};

struct ReceivedFrame {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint64_t session_id = 0;
    std::uint64_t message_id = 0;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> payload;

    std::string text() const { return {payload.begin(), payload.end()}; }
};

class FakeGuestEngine {
public:
    explicit FakeGuestEngine(Behaviour behaviour);

    // Serves one connection until the peer closes it, a fault ends it, or the peer breaks
    // the protocol. Returns false when the link was dropped on purpose. Closes nothing.
    bool serve(int fd);

    // Every frame received so far, in order.
    std::vector<ReceivedFrame> transcript() const;

private:
    Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<ReceivedFrame> transcript_;
};

}  // namespace orvex::appliance::fake
