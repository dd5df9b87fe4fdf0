#include "frame_header.hpp"
#include "little_endian.hpp"

#include <stdexcept>

namespace orvex::engine::protocol {
namespace {

// Direction masks, in FrameFlag bits.
constexpr std::uint16_t kRequest = static_cast<std::uint16_t>(FrameFlag::request);
constexpr std::uint16_t kResponse = static_cast<std::uint16_t>(FrameFlag::response);
constexpr std::uint16_t kEvent = static_cast<std::uint16_t>(FrameFlag::event);

enum class SessionRule : std::uint8_t { zero, any, nonzero };

// One line per message type: the single definition both directions of the codec use.
struct MessageRule {
    std::uint16_t type;
    const char* name;
    std::uint16_t directions;
    SessionRule session;
    std::uint32_t minimum_payload;
    // The audio, Q128 burst or lifecycle bound of the type (65536 for the others).
    std::uint32_t maximum_payload;
    // GRAPH_CREATE and GRAPH_CONTROLS: the general bound rises to 262144 bytes when
    // large graph payloads are allowed.
    bool large_graph;
};

constexpr std::uint32_t kGeneral = kMaximumPayloadBytes;
constexpr std::uint32_t kAudio = kMaximumAudioPayloadBytes;
constexpr std::uint32_t kBurst = kMaximumQ128BurstPayloadBytes;
constexpr std::uint32_t kLifecycle = kMaximumLifecyclePayloadBytes;
constexpr std::uint32_t kLargeGraph = kMaximumLargeGraphPayloadBytes;

constexpr MessageRule kRules[] = {
    {1, "HELLO", kRequest, SessionRule::zero, 1, kGeneral, false},
    {2, "HELLO_ACK", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {3, "ERROR", kResponse | kEvent, SessionRule::any, 1, kGeneral, false},
    {4, "PING", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {5, "PONG", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {256, "CREATE", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {257, "CREATE_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {258, "DESTROY", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {259, "DESTROY_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {272, "SET_CONTROLS", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {273, "CONTROL_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {288, "BLOB_BEGIN", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {289, "BLOB_BEGIN_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {290, "BLOB_CHUNK", kRequest, SessionRule::nonzero, 25, kGeneral, false},
    {291, "BLOB_CHUNK_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {292, "BLOB_COMMIT", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {293, "BLOB_COMMIT_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {294, "RESERVED_294", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {295, "RESERVED_295", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {304, "RESOLVE_EFFECT", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {305, "RESOLVE_EFFECT_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {320, "GRAPH_NEGOTIATE", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {321, "GRAPH_NEGOTIATE_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {322, "GRAPH_CREATE", kRequest, SessionRule::nonzero, 1, kGeneral, true},
    {323, "GRAPH_CREATE_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {324, "GRAPH_CONTROLS_NEGOTIATE", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {325, "GRAPH_CONTROLS_NEGOTIATE_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {326, "GRAPH_CONTROLS", kRequest, SessionRule::nonzero, 1, kGeneral, true},
    {327, "GRAPH_CONTROLS_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {328, "CONTROL_MAPPING_NEGOTIATE", kRequest, SessionRule::nonzero, 1, kGeneral, false},
    {329, "CONTROL_MAPPING_NEGOTIATE_RESULT", kResponse, SessionRule::nonzero, 1, kGeneral, false},
    {512, "PROCESS", kRequest, SessionRule::nonzero, 44, kAudio, false},
    {513, "PROCESS_RESULT", kResponse, SessionRule::nonzero, 44, kAudio, false},
    {514, "PROCESS_PAIR", kRequest, SessionRule::nonzero, 120, kAudio, false},
    {515, "PROCESS_PAIR_RESULT", kResponse, SessionRule::nonzero, 120, kAudio, false},
    {528, "GRAPH_PROCESS", kRequest, SessionRule::nonzero, 60, kAudio, false},
    {529, "GRAPH_PROCESS_RESULT", kResponse, SessionRule::nonzero, 60, kAudio, false},
    {530, "Q128_BURST", kRequest, SessionRule::nonzero, 576, kBurst, false},
    {531, "Q128_BURST_RESULT", kResponse, SessionRule::nonzero, 576, kBurst, false},
    {768, "INSTANCE_FAULT", kEvent, SessionRule::nonzero, 1, kGeneral, false},
    {1280, "LIFECYCLE", kRequest, SessionRule::nonzero, 1, kLifecycle, false},
    {1281, "LIFECYCLE_RESULT", kResponse, SessionRule::nonzero, 1, kLifecycle, false},
};

const MessageRule* find_rule(MessageType type) noexcept {
    const auto value = static_cast<std::uint16_t>(type);
    for (const MessageRule& rule : kRules) {
        if (rule.type == value) {
            return &rule;
        }
    }
    return nullptr;
}

bool is_single_flag(std::uint16_t flags) noexcept {
    return flags == kRequest || flags == kResponse || flags == kEvent;
}

// Above 65536, or above 262144 on a large graph request when those are allowed.
bool exceeds_general_bound(const MessageRule& rule, std::uint32_t payload, bool allow_large) noexcept {
    return payload > (allow_large && rule.large_graph ? kLargeGraph : kGeneral);
}

// Above 4096 on an audio type, above 8648 on a Q128 burst type.
bool exceeds_audio_bound(const MessageRule& rule, std::uint32_t payload) noexcept {
    return is_audio_message(static_cast<MessageType>(rule.type)) && payload > rule.maximum_payload;
}

// Zero, below the type's minimum, or above 4096 on LIFECYCLE and LIFECYCLE_RESULT.
bool bad_payload_size(const MessageRule& rule, std::uint32_t payload) noexcept {
    const bool lifecycle = rule.type == static_cast<std::uint16_t>(MessageType::LIFECYCLE) ||
                           rule.type == static_cast<std::uint16_t>(MessageType::LIFECYCLE_RESULT);
    return payload == 0 || payload < rule.minimum_payload || (lifecycle && payload > rule.maximum_payload);
}

bool correlation_ok(FrameFlag flags, std::uint64_t correlation) noexcept {
    return flags == FrameFlag::response ? correlation != 0 : correlation == 0;
}

bool session_ok(const MessageRule& rule, std::uint64_t session) noexcept {
    switch (rule.session) {
    case SessionRule::zero:
        return session == 0;
    case SessionRule::any:
        return true;
    case SessionRule::nonzero:
        return session != 0;
    }
    return false;
}

bool sequence_ok(const MessageRule& rule, std::uint64_t sequence) noexcept {
    return is_audio_message(static_cast<MessageType>(rule.type)) ? sequence != 0 : sequence == 0;
}

using le::get16;
using le::get32;
using le::get64;
using le::put16;
using le::put32;
using le::put64;

constexpr std::uint8_t kMagic[4] = {'K', 'O', 'V', 'A'};

}  // namespace

bool is_known_message_type(MessageType type) noexcept { return find_rule(type) != nullptr; }

bool is_audio_message(MessageType type) noexcept {
    const auto value = static_cast<std::uint16_t>(type);
    return (value >= 512 && value <= 515) || (value >= 528 && value <= 531);
}

bool is_q128_burst_message(MessageType type) noexcept {
    return type == MessageType::Q128_BURST || type == MessageType::Q128_BURST_RESULT;
}

const char* header_error_name(HeaderError error) noexcept {
    static constexpr const char* kNames[] = {
        "none",        "wrong_size",        "bad_magic",        "unsupported_major",
        "unsupported_minor", "bad_header_size", "bad_flag",     "bad_direction",
        "payload_too_large", "audio_payload_too_large", "bad_payload_size", "bad_correlation",
        "bad_sequence", "bad_session",      "zero_message_id",  "unknown_message_type",
    };
    const auto index = static_cast<std::size_t>(error);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

const char* message_type_name(MessageType type) noexcept {
    const MessageRule* rule = find_rule(type);
    return rule != nullptr ? rule->name : "unknown";
}

std::array<std::uint8_t, kFrameHeaderBytes> encode_header(const FrameHeader& header, bool allowLargeGraphPayload) {
    if (header.major != 1 || header.minor != 0 || header.header_bytes != kFrameHeaderBytes) {
        throw std::invalid_argument("engine frame must use the negotiated KOVA/1.0 header");
    }
    const auto flags = static_cast<std::uint16_t>(header.flags);
    if (!is_single_flag(flags)) {
        throw std::invalid_argument("engine frame must carry exactly one direction flag");
    }
    const MessageRule* rule = find_rule(header.type);
    if (rule == nullptr) {
        throw std::invalid_argument("unknown engine message type");
    }
    if ((rule->directions & flags) == 0) {
        throw std::invalid_argument("invalid direction for engine message type");
    }
    if (exceeds_general_bound(*rule, header.payload_bytes, allowLargeGraphPayload) ||
        exceeds_audio_bound(*rule, header.payload_bytes)) {
        throw std::invalid_argument("engine frame payload exceeds its protocol limit");
    }
    if (!correlation_ok(header.flags, header.correlation_id)) {
        throw std::invalid_argument("invalid request/response correlation identifier");
    }
    if (bad_payload_size(*rule, header.payload_bytes)) {
        throw std::invalid_argument("invalid engine frame payload size");
    }
    if (!session_ok(*rule, header.session_id)) {
        throw std::invalid_argument("invalid engine frame session identifier");
    }
    if (header.message_id == 0) {
        throw std::invalid_argument("engine frame message identifier must be nonzero");
    }
    if (!sequence_ok(*rule, header.sequence)) {
        throw std::invalid_argument("invalid engine frame sequence");
    }

    std::array<std::uint8_t, kFrameHeaderBytes> bytes{};
    std::uint8_t* out = bytes.data();
    out[0] = kMagic[0];
    out[1] = kMagic[1];
    out[2] = kMagic[2];
    out[3] = kMagic[3];
    out[4] = 1;
    out[5] = 0;
    put16(out + 6, static_cast<std::uint16_t>(kFrameHeaderBytes));
    put16(out + 8, static_cast<std::uint16_t>(header.type));
    put16(out + 10, flags);
    put32(out + 12, header.payload_bytes);
    put64(out + 16, header.session_id);
    put64(out + 24, header.message_id);
    put64(out + 32, header.correlation_id);
    put64(out + 40, header.sequence);
    return bytes;
}

HeaderError decode_header(const void* bytes, std::size_t size, FrameHeader& header,
                          bool allowLargeGraphPayload) noexcept {
    if (bytes == nullptr || size != kFrameHeaderBytes) {
        return HeaderError::wrong_size;
    }
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    if (in[0] != kMagic[0] || in[1] != kMagic[1] || in[2] != kMagic[2] || in[3] != kMagic[3]) {
        return HeaderError::bad_magic;
    }
    header.major = in[4];
    header.minor = in[5];
    header.header_bytes = get16(in + 6);
    header.type = static_cast<MessageType>(get16(in + 8));
    header.flags = static_cast<FrameFlag>(get16(in + 10));
    header.payload_bytes = get32(in + 12);
    header.session_id = get64(in + 16);
    header.message_id = get64(in + 24);
    header.correlation_id = get64(in + 32);
    header.sequence = get64(in + 40);

    if (header.major != 1) {
        return HeaderError::unsupported_major;
    }
    if (header.minor != 0) {
        return HeaderError::unsupported_minor;
    }
    if (header.header_bytes != kFrameHeaderBytes) {
        return HeaderError::bad_header_size;
    }
    const MessageRule* rule = find_rule(header.type);
    if (rule == nullptr) {
        return HeaderError::unknown_message_type;
    }
    const auto flags = static_cast<std::uint16_t>(header.flags);
    if (!is_single_flag(flags)) {
        return HeaderError::bad_flag;
    }
    if ((rule->directions & flags) == 0) {
        return HeaderError::bad_direction;
    }
    if (exceeds_general_bound(*rule, header.payload_bytes, allowLargeGraphPayload)) {
        return HeaderError::payload_too_large;
    }
    if (exceeds_audio_bound(*rule, header.payload_bytes)) {
        return HeaderError::audio_payload_too_large;
    }
    if (bad_payload_size(*rule, header.payload_bytes)) {
        return HeaderError::bad_payload_size;
    }
    if (!correlation_ok(header.flags, header.correlation_id)) {
        return HeaderError::bad_correlation;
    }
    if (!sequence_ok(*rule, header.sequence)) {
        return HeaderError::bad_sequence;
    }
    if (!session_ok(*rule, header.session_id)) {
        return HeaderError::bad_session;
    }
    if (header.message_id == 0) {
        return HeaderError::zero_message_id;
    }
    return HeaderError::none;
}

}  // namespace orvex::engine::protocol
