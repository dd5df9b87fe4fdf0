// PROCESS payload decoding: the rules a block must satisfy on its own, in their order.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "stream_frames.hpp"

namespace st = orvex::stream;
using orvex::host::Error;

namespace {

std::vector<unsigned char> payload(std::uint16_t frames, std::uint16_t events, std::uint8_t channels = 1,
                                   std::uint8_t format = 1) {
    std::vector<unsigned char> p(40 + 12 * events + 4 * frames, 0);
    st::storeU64(&p[0], 1);
    st::storeU16(&p[24], frames);
    p[26] = channels;
    p[27] = format;
    st::storeU16(&p[28], events);
    st::storeU32(&p[32], 4u * frames);
    return p;
}

std::string decodeError(const std::vector<unsigned char>& p, std::uint32_t maximum = 256, std::uint32_t payloadBytes = 0) {
    st::Envelope e;
    e.payload_bytes = payloadBytes ? payloadBytes : static_cast<std::uint32_t>(p.size());
    static st::ProcessBlock block;
    try {
        st::decodeProcess(e, p.data(), maximum, block);
    } catch (const Error& error) {
        return error.code + " " + orvex::json::stringify(orvex::json::Value(error.fields));
    }
    return "ok";
}

TEST(StreamDecode, accepts_the_smallest_block_and_reports_fields_of_refusals) {
    EXPECT_EQ(decodeError(payload(1, 0)), "ok");
    EXPECT_EQ(decodeError(payload(129, 0), 128),
              "invalid_stream_block_frames {\"frames\":129,\"negotiated_maximum\":128,\"protocol_maximum\":256}");
    EXPECT_EQ(decodeError(payload(4, 0, 2, 2)), "unsupported_stream_channels {\"channels\":2}");
    std::vector<unsigned char> tooMany = payload(4, 0);
    st::storeU16(&tooMany[28], 65);
    st::storeU32(&tooMany[32], 0);  // sizes are compared only after the event count
    EXPECT_EQ(decodeError(tooMany), "too_many_stream_events {\"event_count\":65,\"maximum\":64}");
    std::vector<unsigned char> audio = payload(4, 0);
    st::storeU32(&audio[32], 12);
    EXPECT_EQ(decodeError(audio), "invalid_stream_audio_size {\"declared_bytes\":12,\"expected_bytes\":16}");
    EXPECT_EQ(decodeError(payload(4, 0), 256, 60),
              "invalid_process_payload_size {\"declared_bytes\":60,\"expected_bytes\":56}");
}

TEST(StreamDecode, checks_events_in_order_and_samples_last) {
    std::vector<unsigned char> p = payload(8, 2);
    auto event = [&](int i, std::uint16_t offset, std::uint8_t kind, std::uint8_t index, std::uint32_t value) {
        unsigned char* e = &p[40 + 12 * i];
        st::storeU16(e, offset);
        e[2] = kind;
        e[3] = index;
        st::storeU32(e + 4, value);
    };
    event(0, 5, 1, 3, 0);
    event(1, 5, 1, 4, 0);
    EXPECT_EQ(decodeError(p), "ok");  // two knobs at one offset
    event(1, 5, 1, 3, 0);
    EXPECT_EQ(decodeError(p), "duplicate_stream_event {\"event\":1,\"previous_event\":0}");
    event(1, 3, 1, 3, 0);
    EXPECT_EQ(decodeError(p), "invalid_event_offset {\"event\":1,\"frames\":8,\"offset\":3}");
    event(1, 6, 1, 2, 0xBF800000u);  // -1.0 is finite: accepted here
    EXPECT_EQ(decodeError(p), "ok");
    event(1, 6, 1, 2, 0x7F800000u);
    EXPECT_EQ(decodeError(p), "invalid_knob {\"event\":1,\"index\":2}");
    event(1, 6, 2, 0, 3);
    EXPECT_EQ(decodeError(p), "switch_state_out_of_range {\"event\":1,\"value\":3}");
    event(1, 6, 3, 0, 3);
    EXPECT_EQ(decodeError(p), "invalid_stomp_event {\"event\":1}");
    event(1, 6, 4, 0, 1);
    const float nan = NAN;
    std::memcpy(&p[40 + 24 + 4 * 6], &nan, 4);
    EXPECT_EQ(decodeError(p), "nonfinite_input {\"frame\":6}");
}

}  // namespace
