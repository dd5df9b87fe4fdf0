#pragma once
// The service's end of the fxguest stream: one Unix stream socket whose far end is the
// guest's standard input and output. Every message is a KOVA/1.0 frame:
//
//    0      4      5      6        8      10      12             16
//    +------+------+------+--------+------+-------+--------------+
//    |"KOVA"|major |minor |hdr=48  | type | flags | payload_bytes|
//    +------+------+------+--------+------+-------+--------------+
//    16 session_id u64 | 24 message_id u64 | 32 correlation_id u64 | 40 sequence u64
//
// The guest first sends a readiness STREAM_STATUS (session 0, message id 1); the service
// sends one PROCESS per block, answered by PROCESS_RESULT, and finally STOP, answered by a
// STREAM_STATUS response. The stream checks these headers itself (it has two frame types
// of its own, STOP and STREAM_STATUS), not through the engine link's header codec.
//
// The service's descriptor is non-blocking: every wait is a poll against an absolute
// deadline, and a cancel callback can cut a wait short.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "json/json.hpp"

namespace orvex::service::native_arm {

using Deadline = std::chrono::steady_clock::time_point;
// Returns true when the caller gave up; an empty callback never cancels.
using CancelCallback = std::function<bool()>;

inline constexpr std::size_t kHeaderBytes = 48;
inline constexpr std::size_t kMaximumPayloadBytes = 4096;
inline constexpr std::size_t kProcessFixedBytes = 40;
inline constexpr std::size_t kEventBytes = 12;
inline constexpr std::uint16_t kMaximumBlockFrames = 256;
inline constexpr std::uint16_t kGuestMaximumEvents = 64;
inline constexpr std::size_t kStatusJsonDepth = 8;

inline constexpr std::uint16_t kTypeProcess = 512;
inline constexpr std::uint16_t kTypeProcessResult = 513;
inline constexpr std::uint16_t kTypeStop = 0x7F00;
inline constexpr std::uint16_t kTypeStreamStatus = 0x7F01;

inline constexpr std::uint16_t kFlagRequest = 1;
inline constexpr std::uint16_t kFlagResponse = 2;
inline constexpr std::uint16_t kFlagEvent = 4;

// The session id of every service request on the stream.
inline constexpr std::uint64_t kStreamSession = 1;

// The header fields after the fixed magic, versions and header size.
struct StreamHeader {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t payload_bytes = 0;
    std::uint64_t session_id = 0;
    std::uint64_t message_id = 0;
    std::uint64_t correlation_id = 0;
    std::uint64_t sequence = 0;
};

// One frame in memory: the 48 header bytes, a fixed payload buffer and the total length
// (48 + payload bytes). No frame on the stream carries more than 4096 payload bytes.
struct Frame {
    std::array<std::uint8_t, kHeaderBytes> header{};
    std::array<std::uint8_t, kMaximumPayloadBytes> payload{};
    std::size_t length = 0;

    // Writes a KOVA/1.0 header with these fields and sets the length from payload_bytes
    // (which must be at most 4096).
    void set_header(const StreamHeader& fields) noexcept;
    // The header fields as they stand in the bytes (magic and versions not checked).
    StreamHeader fields() const noexcept;
    std::size_t payload_size() const noexcept { return length > kHeaderBytes ? length - kHeaderBytes : 0; }
    void clear() noexcept;
};

// Writes the whole frame before the deadline. "Native ARM worker timed out", or "Could not
// write native ARM worker request" when a send returns 0 or fails. Never raises SIGPIPE.
void send_frame(int fd, const Frame& frame, Deadline deadline);

// Reads one frame into `frame`: the header must be KOVA 1.0 with 48 header bytes ("Invalid
// native ARM worker envelope") and at most 4096 payload bytes ("Oversized native ARM worker
// response", before any payload byte is read). After the payload, a set cancel callback
// that returns true raises GraphPreparationCanceled.
void receive_frame(int fd, Frame& frame, Deadline deadline, const CancelCallback& cancel);

// A frame read across several waits: what has arrived stays for the next call.
struct FrameReader {
    Frame frame;
    std::size_t received = 0;  // header and payload bytes so far
    void reset() noexcept;
};

// Reads into `reader` until its frame is complete (true) or `due` has come (false; what
// arrived is kept for the next call). The envelope and size checks of receive_frame apply
// once the header is in, and its read and connection errors. The wait polls in slices of
// at most 100 ms and allocates nothing.
bool receive_frame_until(int fd, FrameReader& reader, Deadline due);

// Reads exactly bytes.size() bytes. "Native ARM worker timed out", "Could not read native
// ARM worker response" (end of file, read error), GraphPreparationCanceled.
void receive_exact(int fd, std::span<std::uint8_t> bytes, Deadline deadline, const CancelCallback& cancel);

// Waits until the descriptor reports `events` (POLLIN or POLLOUT). Polls in slices of 5 ms
// with a cancel callback, else 100 ms. "Native ARM worker timed out" once less than 1 ms
// remains; "Native ARM worker connection closed" on hang-up, error or a failed poll.
void await(int fd, short events, Deadline deadline, const CancelCallback& cancel);

// The payload parsed as JSON (nesting depth at most 8); the parser's errors pass through.
json::Value payload_json(const Frame& frame);

// Reads the readiness status: header exactly STREAM_STATUS, flags 4, session 0, message
// id 1, correlation 0, sequence 0 ("Invalid native ARM worker readiness envelope"), JSON
// with schema_version 1 and operation "stream" ("Invalid native ARM worker readiness
// status"). Returns the status object.
json::Value receive_readiness(int fd, Deadline deadline, const CancelCallback& cancel);

// Throws "Native ARM worker capabilities diverged" unless the status's protocol object
// announces magic "KOVA", major 1, minor 0, maximum_block_frames 256, maximum_events 64.
void check_capabilities(const json::Value& status);

// Sends STOP (message id and sequence `message_id`) and reads its answer: STREAM_STATUS,
// flags 2, session 1, correlation and sequence equal to the STOP's id, a message id above
// `last_peer_message`, and JSON schema_version 1, operation "stream", status "stopped".
// Envelope errors give "Invalid native ARM worker envelope", all others "Invalid native
// ARM worker stop response". Returns the answer's message id.
std::uint64_t exchange_stop(int fd, std::uint64_t message_id, std::uint64_t last_peer_message, Deadline deadline);

// Cancel check shared by the stream and the worker: throws GraphPreparationCanceled.
void check_cancel(const CancelCallback& cancel);

}  // namespace orvex::service::native_arm
