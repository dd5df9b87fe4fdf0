// Frames of the fxguest stream.
//
// Every frame is a 48-byte little-endian header followed by its payload:
//
//    0      4      5      6        8      10      12             16
//    +------+------+------+--------+------+-------+--------------+
//    |"KOVA"|major |minor |hdr=48  | type | flags | payload_bytes|
//    +------+------+------+--------+------+-------+--------------+
//    16 session_id (u64) | 24 message_id (u64) | 32 correlation_id (u64) | 40 sequence (u64)
//
// PROCESS payload (peer -> fxguest), 44 to 4096 bytes:
//    0 instance_id u64 | 8 sample_position u64 | 16 deadline_ns u64 | 24 frames u16 |
//    26 channels u8 | 27 format u8 | 28 event_count u16 | 30 reserved u16 |
//    32 audio_bytes u32 | 36 reserved u32 | 40 events (12 bytes each) | samples (f32le)
// control event: 0 offset u16 | 2 kind u8 | 3 index u8 | 4 value u32 | 8 reserved u32
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/json.hpp"
#include "protocol/frame_header.hpp"

namespace orvex::stream {

namespace protocol = orvex::engine::protocol;

// The engine protocol's header and limits. The stream reads and writes the header bytes
// itself: it has two frame types of its own (STOP, STREAM_STATUS, not engine message
// types) and checks incoming headers in its own order with its own codes.
inline constexpr std::size_t kHeaderBytes = protocol::kFrameHeaderBytes;
inline constexpr std::uint32_t kMaximumPayloadBytes = protocol::kMaximumPayloadBytes;
inline constexpr std::uint32_t kProcessMinimumPayload = 44;
inline constexpr std::uint32_t kProcessMaximumPayload = protocol::kMaximumAudioPayloadBytes;
inline constexpr std::uint32_t kProcessFixedBytes = 40;
inline constexpr std::uint32_t kEventBytes = 12;
inline constexpr std::uint32_t kMaximumEvents = 64;
inline constexpr std::uint32_t kProtocolMaximumFrames = 256;
inline constexpr std::size_t kResultMaximumBytes = kProcessFixedBytes + 4 * kProtocolMaximumFrames;

inline constexpr std::uint16_t kTypeProcess = static_cast<std::uint16_t>(protocol::MessageType::PROCESS);
inline constexpr std::uint16_t kTypeProcessResult = static_cast<std::uint16_t>(protocol::MessageType::PROCESS_RESULT);
inline constexpr std::uint16_t kTypeStop = 0x7F00;
inline constexpr std::uint16_t kTypeStreamStatus = 0x7F01;

inline constexpr std::uint16_t kFlagRequest = static_cast<std::uint16_t>(protocol::FrameFlag::request);
inline constexpr std::uint16_t kFlagResponse = static_cast<std::uint16_t>(protocol::FrameFlag::response);
inline constexpr std::uint16_t kFlagEvent = static_cast<std::uint16_t>(protocol::FrameFlag::event);

enum class EventKind : std::uint8_t { Knob = 1, Switch = 2, Stomp = 3, Bypass = 4 };

// The decoded header fields that travel with a request.
struct Envelope {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t payload_bytes = 0;
    std::uint64_t session_id = 0;
    std::uint64_t message_id = 0;
    std::uint64_t correlation_id = 0;
    std::uint64_t sequence = 0;
};

// The header exactly as it came, before any check.
struct RawHeader {
    unsigned char magic[4] = {};
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t header_bytes = 0;
    Envelope envelope;
};

inline std::uint16_t loadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t loadU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t loadU64(const unsigned char* p) {
    return static_cast<std::uint64_t>(loadU32(p)) | (static_cast<std::uint64_t>(loadU32(p + 4)) << 32);
}
inline void storeU16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void storeU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void storeU64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline RawHeader readHeader(const unsigned char* p) {
    RawHeader h;
    std::memcpy(h.magic, p, 4);
    h.major = p[4];
    h.minor = p[5];
    h.header_bytes = loadU16(p + 6);
    h.envelope.type = loadU16(p + 8);
    h.envelope.flags = loadU16(p + 10);
    h.envelope.payload_bytes = loadU32(p + 12);
    h.envelope.session_id = loadU64(p + 16);
    h.envelope.message_id = loadU64(p + 24);
    h.envelope.correlation_id = loadU64(p + 32);
    h.envelope.sequence = loadU64(p + 40);
    return h;
}

inline void writeHeader(unsigned char* p, const Envelope& e) {
    std::memcpy(p, "KOVA", 4);
    p[4] = 1;
    p[5] = 0;
    storeU16(p + 6, static_cast<std::uint16_t>(kHeaderBytes));
    storeU16(p + 8, e.type);
    storeU16(p + 10, e.flags);
    storeU32(p + 12, e.payload_bytes);
    storeU64(p + 16, e.session_id);
    storeU64(p + 24, e.message_id);
    storeU64(p + 32, e.correlation_id);
    storeU64(p + 40, e.sequence);
}

struct ControlEvent {
    std::uint16_t offset = 0;
    std::uint8_t kind = 0;
    std::uint8_t index = 0;
    std::uint32_t value = 0;
};

// One decoded PROCESS request; fixed size, reused for every block.
struct ProcessBlock {
    std::uint64_t instance_id = 0;
    std::uint64_t sample_position = 0;
    std::uint64_t deadline_ns = 0;
    std::uint16_t frames = 0;
    std::uint8_t channels = 0;
    std::uint8_t format = 0;
    std::uint16_t event_count = 0;
    std::uint32_t audio_bytes = 0;
    ControlEvent events[kMaximumEvents];
    float samples[kProtocolMaximumFrames];
};

// Fills `block` from a PROCESS payload (already read whole, payload_bytes within 44..4096)
// and enforces every rule of the payload; throws orvex::host::Error (exit 10). No allocation
// on success.
void decodeProcess(const Envelope& envelope, const unsigned char* payload, std::uint32_t negotiatedMaximumFrames,
                   ProcessBlock& block);

}  // namespace orvex::stream
