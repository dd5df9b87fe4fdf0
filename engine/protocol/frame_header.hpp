#pragma once

// The 48-byte KOVA/1.0 header that starts every engine-protocol frame, on the engine
// service link and on the appliance link, and the message types it names.
//
// Wire layout, all multi-byte fields little-endian:
//
//   offset size field           rule
//   ------ ---- --------------- ------------------------------------------------------
//        0    4 magic           "KOVA"
//        4    1 major           1
//        5    1 minor           0
//        6    2 header_bytes    48
//        8    2 type            a known MessageType
//       10    2 flags           exactly one FrameFlag, a direction the type allows
//       12    4 payload_bytes   within the type's bounds, never 0
//       16    8 session_id      0 for HELLO, any for ERROR, non-zero otherwise
//       24    8 message_id      non-zero
//       32    8 correlation_id  0 on requests and events, the request's message_id
//                               on responses
//       40    8 sequence        non-zero on audio types, 0 otherwise
//
// The codec holds every rule of the header: encode_header refuses to write a header
// that breaks one, decode_header names the first rule an incoming header breaks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::engine::protocol {

inline constexpr std::size_t kFrameHeaderBytes = 48;
inline constexpr std::uint32_t kMaximumPayloadBytes = 65536;
// GRAPH_CREATE and GRAPH_CONTROLS requests when large graph payloads are allowed.
inline constexpr std::uint32_t kMaximumLargeGraphPayloadBytes = 262144;
inline constexpr std::uint32_t kMaximumAudioPayloadBytes = 4096;
inline constexpr std::uint32_t kMaximumQ128BurstPayloadBytes = 8648;
inline constexpr std::uint32_t kMaximumLifecyclePayloadBytes = 4096;

// From 256 on, requests are even and each response is the next odd number. The pair
// 294/295 is known to the codec (general bounds) but sent by no operation.
enum class MessageType : std::uint16_t {
    HELLO = 1,
    HELLO_ACK = 2,
    ERROR = 3,
    PING = 4,
    PONG = 5,
    CREATE = 256,
    CREATE_RESULT = 257,
    DESTROY = 258,
    DESTROY_RESULT = 259,
    SET_CONTROLS = 272,
    CONTROL_RESULT = 273,
    BLOB_BEGIN = 288,
    BLOB_BEGIN_RESULT = 289,
    BLOB_CHUNK = 290,
    BLOB_CHUNK_RESULT = 291,
    BLOB_COMMIT = 292,
    BLOB_COMMIT_RESULT = 293,
    RESOLVE_EFFECT = 304,
    RESOLVE_EFFECT_RESULT = 305,
    GRAPH_NEGOTIATE = 320,
    GRAPH_NEGOTIATE_RESULT = 321,
    GRAPH_CREATE = 322,
    GRAPH_CREATE_RESULT = 323,
    GRAPH_CONTROLS_NEGOTIATE = 324,
    GRAPH_CONTROLS_NEGOTIATE_RESULT = 325,
    GRAPH_CONTROLS = 326,
    GRAPH_CONTROLS_RESULT = 327,
    CONTROL_MAPPING_NEGOTIATE = 328,
    CONTROL_MAPPING_NEGOTIATE_RESULT = 329,
    PROCESS = 512,
    PROCESS_RESULT = 513,
    PROCESS_PAIR = 514,
    PROCESS_PAIR_RESULT = 515,
    GRAPH_PROCESS = 528,
    GRAPH_PROCESS_RESULT = 529,
    Q128_BURST = 530,
    Q128_BURST_RESULT = 531,
    INSTANCE_FAULT = 768,
    LIFECYCLE = 1280,
    LIFECYCLE_RESULT = 1281,
};

// The direction of a frame; a frame carries exactly one.
enum class FrameFlag : std::uint16_t {
    request = 1,
    response = 2,
    event = 4,
};

enum class HeaderError : std::uint8_t {
    none = 0,
    wrong_size = 1,
    bad_magic = 2,
    unsupported_major = 3,
    unsupported_minor = 4,
    bad_header_size = 5,
    bad_flag = 6,
    bad_direction = 7,
    payload_too_large = 8,
    audio_payload_too_large = 9,
    bad_payload_size = 10,
    bad_correlation = 11,
    bad_sequence = 12,
    bad_session = 13,
    zero_message_id = 14,
    unknown_message_type = 15,
};

// The header's fields without the magic. The default is an ERROR event of KOVA/1.0
// with every other field zero.
struct FrameHeader {
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
    std::uint16_t header_bytes = 48;
    MessageType type = MessageType::ERROR;
    FrameFlag flags = FrameFlag::event;
    std::uint32_t payload_bytes = 0;
    std::uint64_t session_id = 0;
    std::uint64_t message_id = 0;
    std::uint64_t correlation_id = 0;
    std::uint64_t sequence = 0;

    bool operator==(const FrameHeader&) const = default;
};

// The 48 bytes of a valid header. `allowLargeGraphPayload` raises the bound of
// GRAPH_CREATE and GRAPH_CONTROLS requests to 262144 bytes. Throws
// std::invalid_argument naming the first broken rule; never writes a header that
// decode_header would refuse with the same flag.
std::array<std::uint8_t, kFrameHeaderBytes> encode_header(const FrameHeader& header, bool allowLargeGraphPayload);

// Reads `size` received bytes into `header` and returns the first rule they break, or
// HeaderError::none. Once the magic matched, every field is copied into `header`, also
// when a later rule refuses it. Throws nothing.
HeaderError decode_header(const void* bytes, std::size_t size, FrameHeader& header,
                          bool allowLargeGraphPayload) noexcept;

// The types of the table above, and 294 and 295.
bool is_known_message_type(MessageType type) noexcept;
// 512 to 515 and 528 to 531.
bool is_audio_message(MessageType type) noexcept;
// 530 and 531.
bool is_q128_burst_message(MessageType type) noexcept;

// "none", "wrong_size", ... ; "unknown" for a value above 15.
const char* header_error_name(HeaderError error) noexcept;
// "HELLO", "GRAPH_CREATE", ... for logs; "unknown" for a type the codec does not know.
const char* message_type_name(MessageType type) noexcept;

}  // namespace orvex::engine::protocol
