#include <cmath>

#include "error.hpp"
#include "stream_frames.hpp"

namespace orvex::stream {

using host::ExitCode;
using host::fail;

namespace {

float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

[[noreturn]] void invalid(const char* code, const char* message, json::Object fields = {}) {
    fail(ExitCode::InvalidInput, code, message, std::move(fields));
}

}  // namespace

void decodeProcess(const Envelope& envelope, const unsigned char* p, std::uint32_t negotiatedMaximumFrames,
                   ProcessBlock& block) {
    block.instance_id = loadU64(p + 0);
    block.sample_position = loadU64(p + 8);
    block.deadline_ns = loadU64(p + 16);
    block.frames = loadU16(p + 24);
    block.channels = p[26];
    block.format = p[27];
    block.event_count = loadU16(p + 28);
    const std::uint16_t reserved16 = loadU16(p + 30);
    block.audio_bytes = loadU32(p + 32);
    const std::uint32_t reserved32 = loadU32(p + 36);

    if (block.instance_id == 0) invalid("invalid_instance_id", "PROCESS instance_id must be non-zero");
    if (block.frames < 1 || block.frames > kProtocolMaximumFrames || block.frames > negotiatedMaximumFrames) {
        invalid("invalid_stream_block_frames", "PROCESS frames exceed the negotiated limit",
                {{"frames", json::Value(static_cast<int>(block.frames))},
                 {"negotiated_maximum", json::Value(negotiatedMaximumFrames)},
                 {"protocol_maximum", json::Value(kProtocolMaximumFrames)}});
    }
    if (block.channels != 1) {
        invalid("unsupported_stream_channels", "guest effect stream is mono only",
                {{"channels", json::Value(static_cast<int>(block.channels))}});
    }
    if (block.format != 1) {
        invalid("unsupported_stream_format", "PROCESS format must be f32le",
                {{"format", json::Value(static_cast<int>(block.format))}});
    }
    if (block.event_count > kMaximumEvents) {
        invalid("too_many_stream_events", "PROCESS event_count exceeds the limit",
                {{"event_count", json::Value(static_cast<int>(block.event_count))},
                 {"maximum", json::Value(kMaximumEvents)}});
    }
    if (reserved16 != 0 || reserved32 != 0) invalid("nonzero_stream_reserved", "PROCESS reserved fields must be zero");
    const std::uint32_t expectedAudio = 4u * block.frames;
    if (block.audio_bytes != expectedAudio) {
        invalid("invalid_stream_audio_size", "PROCESS audio_bytes does not match frames",
                {{"declared_bytes", json::Value(block.audio_bytes)}, {"expected_bytes", json::Value(expectedAudio)}});
    }
    const std::uint32_t expectedPayload = kProcessFixedBytes + kEventBytes * block.event_count + expectedAudio;
    if (envelope.payload_bytes != expectedPayload) {
        invalid("invalid_process_payload_size", "PROCESS payload_bytes does not match its declared contents",
                {{"declared_bytes", json::Value(envelope.payload_bytes)},
                 {"expected_bytes", json::Value(expectedPayload)}});
    }

    // From here on the payload size matches its declared contents, so every read is inside it.
    for (std::uint32_t i = 0; i < block.event_count; ++i) {
        const unsigned char* e = p + kProcessFixedBytes + kEventBytes * i;
        ControlEvent& event = block.events[i];
        event.offset = loadU16(e);
        event.kind = e[2];
        event.index = e[3];
        event.value = loadU32(e + 4);
        const json::Value eventIndex(i);
        if (loadU32(e + 8) != 0) {
            invalid("nonzero_stream_reserved", "control event reserved field must be zero", {{"event", eventIndex}});
        }
        if (event.offset >= block.frames || (i > 0 && event.offset < block.events[i - 1].offset)) {
            invalid("invalid_event_offset", "control event offsets must be ordered and inside the audio block",
                    {{"event", eventIndex},
                     {"offset", json::Value(static_cast<int>(event.offset))},
                     {"frames", json::Value(static_cast<int>(block.frames))}});
        }
        for (std::uint32_t j = 0; j < i; ++j) {
            const ControlEvent& earlier = block.events[j];
            if (earlier.offset == event.offset && earlier.kind == event.kind && earlier.index == event.index) {
                invalid("duplicate_stream_event", "PROCESS contains a duplicate control at the same sample offset",
                        {{"event", eventIndex}, {"previous_event", json::Value(j)}});
            }
        }
        switch (static_cast<EventKind>(event.kind)) {
            case EventKind::Knob:
                host::validateIndex(event.index, 10, "knob");
                if (!std::isfinite(floatFromBits(event.value))) {
                    invalid("invalid_knob", "stream knob values must be finite",
                            {{"event", eventIndex}, {"index", json::Value(static_cast<int>(event.index))}});
                }
                break;
            case EventKind::Switch:
                host::validateIndex(event.index, 5, "switch");
                if (event.value > 2) {
                    invalid("switch_state_out_of_range", "stream switch state must be 0, 1, or 2",
                            {{"event", eventIndex}, {"value", json::Value(event.value)}});
                }
                break;
            case EventKind::Stomp:
                if (event.index != 0 || event.value > 2) {
                    invalid("invalid_stomp_event", "stream stomp event requires index 0 and state 0, 1, or 2",
                            {{"event", eventIndex}});
                }
                break;
            case EventKind::Bypass:
                if (event.index != 0 || event.value > 1) {
                    invalid("invalid_bypass_event", "stream bypass event requires index 0 and boolean value bits",
                            {{"event", eventIndex}});
                }
                break;
            default:
                invalid("unknown_stream_event", "unknown stream control event kind",
                        {{"event", eventIndex}, {"kind", json::Value(static_cast<int>(event.kind))}});
        }
    }
    const unsigned char* audio = p + kProcessFixedBytes + kEventBytes * block.event_count;
    for (std::uint32_t i = 0; i < block.frames; ++i) {
        const float value = floatFromBits(loadU32(audio + 4 * i));
        if (!std::isfinite(value)) {
            invalid("nonfinite_input", "PROCESS audio contains NaN or infinity", {{"frame", json::Value(i)}});
        }
        block.samples[i] = value;
    }
}

}  // namespace orvex::stream
