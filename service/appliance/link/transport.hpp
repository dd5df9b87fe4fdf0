#pragma once
// The lowest layer of the appliance link: the socket to the guest engine, KOVA/1.0 frames
// on it, and the guest's ERROR replies turned into exceptions.
//
// Frame on the wire (every multi-byte field little-endian):
//
//   offset size field
//        0    4 "KOVA"
//        4    1 major 1
//        5    1 minor 0
//        6    2 header bytes 48
//        8    2 type
//       10    2 flags            1 request, 2 response, 4 event
//       12    4 payload_bytes    1..65536 (audio results 44..4096)
//       16    8 session_id       0 only in HELLO and in an ERROR response
//       24    8 message_id       never 0; the guest's rise strictly
//       32    8 correlation_id   the request's message_id on responses, else 0
//       40    8 sequence         the block's sequence on audio results, else 0
//       48    n payload
//
// Everything is synchronous and bounded by an absolute steady-clock deadline; nothing is
// retried apart from connect attempts and interrupted system calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::appliance::detail {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kLinkPayloadLimit = 65536;
inline constexpr std::uint32_t kLinkAudioPayloadLimit = 4096;

namespace link_type {
inline constexpr std::uint16_t hello = 1;
inline constexpr std::uint16_t hello_ack = 2;
inline constexpr std::uint16_t error = 3;
inline constexpr std::uint16_t ping = 4;
inline constexpr std::uint16_t pong = 5;
inline constexpr std::uint16_t create = 256;
inline constexpr std::uint16_t create_result = 257;
inline constexpr std::uint16_t destroy = 258;
inline constexpr std::uint16_t destroy_result = 259;
inline constexpr std::uint16_t set_controls = 272;
inline constexpr std::uint16_t control_result = 273;
inline constexpr std::uint16_t blob_begin = 288;
inline constexpr std::uint16_t blob_begin_result = 289;
inline constexpr std::uint16_t blob_chunk = 290;
inline constexpr std::uint16_t blob_chunk_result = 291;
inline constexpr std::uint16_t blob_commit = 292;
inline constexpr std::uint16_t blob_commit_result = 293;
inline constexpr std::uint16_t process = 512;
inline constexpr std::uint16_t process_result = 513;
inline constexpr std::uint16_t process_pair = 514;
inline constexpr std::uint16_t process_pair_result = 515;
inline constexpr std::uint16_t instance_fault = 768;
}  // namespace link_type

namespace link_flag {
inline constexpr std::uint16_t request = 1;
inline constexpr std::uint16_t response = 2;
inline constexpr std::uint16_t event = 4;
}  // namespace link_flag

// The guest engine's error codes, in their documented order.
std::span<const std::string_view> link_error_codes() noexcept;
bool is_link_error_code(std::string_view code) noexcept;

// A Unix-domain stream socket to the guest engine; -1 while unconnected.
class ByteStream {
public:
    ByteStream() noexcept = default;
    // Takes ownership of an already connected stream socket (a socket pair in tests).
    explicit ByteStream(int descriptor) noexcept : fd_(descriptor) {}
    ByteStream(ByteStream&& other) noexcept;
    ByteStream& operator=(ByteStream&& other) noexcept;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ~ByteStream();

    // Connects to the socket at `path`, retrying every 20 ms at most while the file does not
    // exist yet or nobody listens, until the deadline.
    void connect_until(const std::string& path, Deadline deadline);
    // Sends all of `send` when it is not empty, else fills all of `receive`.
    void transfer(std::span<const std::uint8_t> send, std::span<std::uint8_t> receive, Deadline deadline);
    void close() noexcept;

    int descriptor() const noexcept { return fd_; }
    bool connected() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Header {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t payload_bytes = 0;
    std::uint64_t session_id = 0;
    std::uint64_t message_id = 0;
    std::uint64_t correlation_id = 0;
    std::uint64_t sequence = 0;
};

struct Frame : Header {
    std::vector<std::uint8_t> payload;

    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(payload.data()), payload.size()};
    }
};

// 48 header bytes followed by the payload.
std::vector<std::uint8_t> frame_bytes(const Header& header, std::span<const std::uint8_t> payload);

void send_request(ByteStream& stream, std::uint16_t type, std::uint64_t session_id, std::uint64_t message_id,
                  std::uint64_t sequence, std::span<const std::uint8_t> payload, std::uint32_t limit,
                  Deadline deadline);
void send_request(ByteStream& stream, std::uint16_t type, std::uint64_t session_id, std::uint64_t message_id,
                  std::uint64_t sequence, std::string_view payload, std::uint32_t limit, Deadline deadline);

// One frame whose header and envelope are checked; its payload is read only after the
// limits have been checked.
Frame read_frame(ByteStream& stream, Deadline deadline, std::uint32_t json_limit, std::uint32_t audio_limit);

// The response to the request `request_message_id`, skipping (after checking) the
// INSTANCE_FAULT events ahead of it. Raises `last_peer_message_id` with every frame it
// accepts. An ERROR response is thrown by throw_if_error.
Frame read_correlated_response(ByteStream& stream, std::uint16_t expected_type, std::uint64_t session_id,
                               std::uint64_t request_message_id, std::uint64_t expected_sequence,
                               std::uint64_t& last_peer_message_id, std::uint32_t json_limit,
                               std::uint32_t audio_limit, Deadline deadline);

// Returns when the frame is not an ERROR; otherwise throws
// "appliance returned KOVA error: <code>: <message>" (or the text of a malformed ERROR).
void throw_if_error(const Frame& frame);

// Throws "HELLO_ACK selected an invalid <what>" unless minimum <= value <= maximum.
void require_range(std::uint64_t value, std::uint64_t minimum, std::uint64_t maximum, std::string_view what);

}  // namespace orvex::appliance::detail
