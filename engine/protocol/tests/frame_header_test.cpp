/*
 * Checks the header codec from both ends: a table of valid and invalid headers is laid out as
 * bytes by an independent writer, read by decode_header and offered to encode_header. The
 * independent writer is needed because encode_header throws on an invalid header and so cannot
 * produce the bytes the reader must refuse. Further tests pin exact bytes, early refusals that
 * leave the output alone, payload bounds, type classes and names. Reader and writer may name
 * different rules for the same header, but they must agree on whether it is valid.
 */
#include "protocol/frame_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using namespace orvex::engine::protocol;

using Bytes = std::array<std::uint8_t, kFrameHeaderBytes>;

// The test's own writer: lays out any field values, valid or not, as a lying peer would.
Bytes raw_header(const FrameHeader& h, const char* magic = "KOVA") {
    Bytes out{};
    // Copies four characters without the terminator, so `magic` must hold at least four.
    std::memcpy(out.data(), magic, 4);
    out[4] = h.major;
    out[5] = h.minor;
    // Takes each value as 64 bits so that the largest shift, 56 for an eight-byte field, stays
    // below the type's width. A header_bytes of 48 with width 2 becomes 30 00.
    auto put = [&](std::size_t offset, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(6, h.header_bytes, 2);
    // Type and flags go out as plain numbers, so values with no enumerator, such as type 6 or
    // flags 3, reach the reader too.
    put(8, static_cast<std::uint16_t>(h.type), 2);
    put(10, static_cast<std::uint16_t>(h.flags), 2);
    put(12, h.payload_bytes, 4);
    put(16, h.session_id, 8);
    put(24, h.message_id, 8);
    put(32, h.correlation_id, 8);
    put(40, h.sequence, 8);
    return out;
}

// Keeps the default version and header size and sets a non-zero message id, so a header breaks
// only the rules its arguments break. Session 1 suits the types that need a session, while HELLO
// must pass 0. Responses must pass a correlation and audio types a sequence to be valid.
FrameHeader make(MessageType type, FrameFlag flags, std::uint32_t payload, std::uint64_t session = 1,
                 std::uint64_t correlation = 0, std::uint64_t sequence = 0) {
    FrameHeader h;
    h.type = type;
    h.flags = flags;
    h.payload_bytes = payload;
    h.session_id = session;
    h.message_id = 77;
    h.correlation_id = correlation;
    h.sequence = sequence;
    return h;
}

// Changes its own copy and returns it, so a table entry stays a single expression and can reach
// fields `make` has no parameter for, such as major or message_id. `change` is a plain function
// pointer, so only lambdas without captures fit.
FrameHeader with(FrameHeader h, void (*change)(FrameHeader&)) {
    change(h);
    return h;
}

constexpr auto kReq = FrameFlag::request;
constexpr auto kRes = FrameFlag::response;
constexpr auto kEvt = FrameFlag::event;

// One header with the outcome expected from each end. The two outcomes are separate because the
// ends check the rules in different orders. A null `encode_message` must go together with
// HeaderError::none, which the table test verifies. `large` is passed to both ends.
struct Case {
    const char* name;
    FrameHeader header;
    bool large;
    HeaderError decoded;
    const char* encode_message;  // nullptr when the header is valid
};

// These texts are compared in full, so rewording an exception fails the table test. They are
// coarser than the reader's codes: kVersion stands for a wrong major, minor or header size, and
// kLimit for both payload_too_large and audio_payload_too_large.
const char* const kVersion = "engine frame must use the negotiated KOVA/1.0 header";
const char* const kFlag = "engine frame must carry exactly one direction flag";
const char* const kUnknown = "unknown engine message type";
const char* const kDirection = "invalid direction for engine message type";
const char* const kLimit = "engine frame payload exceeds its protocol limit";
const char* const kCorrelation = "invalid request/response correlation identifier";
const char* const kSize = "invalid engine frame payload size";
const char* const kSession = "invalid engine frame session identifier";
const char* const kMessageId = "engine frame message identifier must be nonzero";
const char* const kSequence = "invalid engine frame sequence";

// Limits are tried on both sides: PROCESS passes with 44 and 4096 bytes and fails with 43 and
// 4097. The error for an excess depends on the order of checks. PROCESS gives
// audio_payload_too_large at 4097 but payload_too_large at 65537, because the general bound comes
// first. LIFECYCLE at 4097 gives bad_payload_size instead. Entries that break two rules fix the
// order: type 6 with flags 3 is an unknown type to the reader but a bad flag to the writer.
const Case kCases[] = {
    {"ping", make(MessageType::PING, kReq, 1), false, HeaderError::none, nullptr},
    {"hello", make(MessageType::HELLO, kReq, 100, 0), false, HeaderError::none, nullptr},
    {"hello with a session", make(MessageType::HELLO, kReq, 100, 5), false, HeaderError::bad_session, kSession},
    {"ping without a session", make(MessageType::PING, kReq, 1, 0), false, HeaderError::bad_session, kSession},
    {"error event without session or correlation", make(MessageType::ERROR, kEvt, 9, 0), false, HeaderError::none, nullptr},
    {"error response", make(MessageType::ERROR, kRes, 9, 0, 5), false, HeaderError::none, nullptr},
    {"error response without correlation", make(MessageType::ERROR, kRes, 9, 0, 0), false, HeaderError::bad_correlation, kCorrelation},
    {"error request", make(MessageType::ERROR, kReq, 9, 0), false, HeaderError::bad_direction, kDirection},
    {"request with correlation", make(MessageType::CREATE, kReq, 9, 1, 3), false, HeaderError::bad_correlation, kCorrelation},
    {"event with correlation", make(MessageType::INSTANCE_FAULT, kEvt, 9, 1, 3), false, HeaderError::bad_correlation, kCorrelation},
    {"instance fault as request", make(MessageType::INSTANCE_FAULT, kReq, 9), false, HeaderError::bad_direction, kDirection},
    {"response type sent as request", make(MessageType::PONG, kReq, 9), false, HeaderError::bad_direction, kDirection},
    {"request type sent as response", make(MessageType::GRAPH_CREATE, kRes, 9, 1, 2), false, HeaderError::bad_direction, kDirection},
    {"graph create of 100000 bytes", make(MessageType::GRAPH_CREATE, kReq, 100000), false, HeaderError::payload_too_large, kLimit},
    {"large graph create of 100000 bytes", make(MessageType::GRAPH_CREATE, kReq, 100000), true, HeaderError::none, nullptr},
    {"large graph create at its bound", make(MessageType::GRAPH_CREATE, kReq, 262144), true, HeaderError::none, nullptr},
    {"large graph create above its bound", make(MessageType::GRAPH_CREATE, kReq, 262145), true, HeaderError::payload_too_large, kLimit},
    {"large graph controls", make(MessageType::GRAPH_CONTROLS, kReq, 200000), true, HeaderError::none, nullptr},
    {"large graph create result", make(MessageType::GRAPH_CREATE_RESULT, kRes, 100000, 1, 4), true, HeaderError::payload_too_large, kLimit},
    {"general bound", make(MessageType::CREATE, kReq, 65536), false, HeaderError::none, nullptr},
    {"above the general bound", make(MessageType::CREATE, kReq, 65537), true, HeaderError::payload_too_large, kLimit},
    {"process of 43 bytes", make(MessageType::PROCESS, kReq, 43, 1, 0, 1), false, HeaderError::bad_payload_size, kSize},
    {"process of 44 bytes", make(MessageType::PROCESS, kReq, 44, 1, 0, 1), false, HeaderError::none, nullptr},
    {"process of 4096 bytes", make(MessageType::PROCESS, kReq, 4096, 1, 0, 1), false, HeaderError::none, nullptr},
    {"process of 4097 bytes", make(MessageType::PROCESS, kReq, 4097, 1, 0, 1), false, HeaderError::audio_payload_too_large, kLimit},
    {"process above the general bound", make(MessageType::PROCESS, kReq, 65537, 1, 0, 1), false, HeaderError::payload_too_large, kLimit},
    {"process pair of 119 bytes", make(MessageType::PROCESS_PAIR, kReq, 119, 1, 0, 1), false, HeaderError::bad_payload_size, kSize},
    {"process pair result of 120 bytes", make(MessageType::PROCESS_PAIR_RESULT, kRes, 120, 1, 8, 1), false, HeaderError::none, nullptr},
    {"graph process of 59 bytes", make(MessageType::GRAPH_PROCESS, kReq, 59, 1, 0, 1), false, HeaderError::bad_payload_size, kSize},
    {"graph process result of 60 bytes", make(MessageType::GRAPH_PROCESS_RESULT, kRes, 60, 1, 8, 1), false, HeaderError::none, nullptr},
    {"q128 burst of 575 bytes", make(MessageType::Q128_BURST, kReq, 575, 1, 0, 1), false, HeaderError::bad_payload_size, kSize},
    {"q128 burst of 8648 bytes", make(MessageType::Q128_BURST, kReq, 8648, 1, 0, 1), false, HeaderError::none, nullptr},
    {"q128 burst result of 8649 bytes", make(MessageType::Q128_BURST_RESULT, kRes, 8649, 1, 3, 1), false, HeaderError::audio_payload_too_large, kLimit},
    {"blob chunk of 24 bytes", make(MessageType::BLOB_CHUNK, kReq, 24), false, HeaderError::bad_payload_size, kSize},
    {"blob chunk of 25 bytes", make(MessageType::BLOB_CHUNK, kReq, 25), false, HeaderError::none, nullptr},
    {"lifecycle of 4096 bytes", make(MessageType::LIFECYCLE, kReq, 4096), false, HeaderError::none, nullptr},
    {"lifecycle of 4097 bytes", make(MessageType::LIFECYCLE, kReq, 4097), true, HeaderError::bad_payload_size, kSize},
    {"lifecycle result of 70000 bytes", make(MessageType::LIFECYCLE_RESULT, kRes, 70000, 1, 2), false, HeaderError::payload_too_large, kLimit},
    {"empty ping", make(MessageType::PING, kReq, 0), false, HeaderError::bad_payload_size, kSize},
    {"empty process", make(MessageType::PROCESS, kReq, 0, 1, 0, 1), false, HeaderError::bad_payload_size, kSize},
    {"process without sequence", make(MessageType::PROCESS, kReq, 44), false, HeaderError::bad_sequence, kSequence},
    {"ping with sequence", make(MessageType::PING, kReq, 1, 1, 0, 1), false, HeaderError::bad_sequence, kSequence},
    {"flags 3", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.flags = FrameFlag{3}; }), false, HeaderError::bad_flag, kFlag},
    {"flags 8", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.flags = FrameFlag{8}; }), false, HeaderError::bad_flag, kFlag},
    {"flags 0", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.flags = FrameFlag{0}; }), false, HeaderError::bad_flag, kFlag},
    {"major 2", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.major = 2; }), false, HeaderError::unsupported_major, kVersion},
    {"minor 1", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.minor = 1; }), false, HeaderError::unsupported_minor, kVersion},
    {"header size 64", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.header_bytes = 64; }), false, HeaderError::bad_header_size, kVersion},
    {"type 6", make(MessageType{6}, kReq, 1), false, HeaderError::unknown_message_type, kUnknown},
    {"type 0", make(MessageType{0}, kReq, 1), false, HeaderError::unknown_message_type, kUnknown},
    {"type 296", make(MessageType{296}, kReq, 1), false, HeaderError::unknown_message_type, kUnknown},
    {"type 294", make(MessageType{294}, kReq, 1), false, HeaderError::none, nullptr},
    {"type 295", make(MessageType{295}, kRes, 1, 1, 1), false, HeaderError::none, nullptr},
    {"zero message id", with(make(MessageType::PING, kReq, 1), [](FrameHeader& h) { h.message_id = 0; }), false, HeaderError::zero_message_id, kMessageId},
    // Where the two ends check in a different order.
    {"reader: sequence before session", make(MessageType::PING, kReq, 1, 0, 0, 1), false, HeaderError::bad_sequence, kSession},
    {"reader: sequence before message id",
     with(make(MessageType::PING, kReq, 1, 1, 0, 1), [](FrameHeader& h) { h.message_id = 0; }), false,
     HeaderError::bad_sequence, kMessageId},
    {"reader: payload size before correlation", make(MessageType::PROCESS_RESULT, kRes, 10, 1, 0, 1), false,
     HeaderError::bad_payload_size, kCorrelation},
    {"reader: type before flags", with(make(MessageType{6}, kReq, 1), [](FrameHeader& h) { h.flags = FrameFlag{3}; }),
     false, HeaderError::unknown_message_type, kFlag},
    {"version before everything",
     with(make(MessageType{6}, kReq, 0), [](FrameHeader& h) { h.major = 0; h.flags = FrameFlag{0}; }), false,
     HeaderError::unsupported_major, kVersion},
};

// The bytes come from raw_header and not from encode_header, so a mistake shared by the codec's
// two halves cannot cancel itself out.
TEST(FrameHeader, each_rule_gives_its_error_when_read_and_its_message_when_written) {
    for (const Case& c : kCases) {
        // All entries fail on the same source lines, so the name is what tells them apart in the
        // output.
        SCOPED_TRACE(c.name);
        const Bytes bytes = raw_header(c.header);
        FrameHeader decoded;
        // The streamed second call runs only when the comparison fails, to add the readable name
        // of the code that came back.
        EXPECT_EQ(decode_header(bytes.data(), bytes.size(), decoded, c.large), c.decoded)
            << header_error_name(decode_header(bytes.data(), bytes.size(), decoded, c.large));
        // Once the magic matched every field is copied, even from a refused header.
        EXPECT_EQ(decoded, c.header);
        // For a valid header the two writers must agree on all 48 bytes, which ties encode_header
        // to the layout spelled out in raw_header.
        if (c.encode_message == nullptr) {
            EXPECT_EQ(encode_header(c.header, c.large), bytes);
        } else {
            try {
                encode_header(c.header, c.large);
                // Reached only if encode_header returned for a header it had to refuse. The
                // failure is recorded without leaving the loop, so later entries still run.
                ADD_FAILURE() << "encoded";
            } catch (const std::invalid_argument& error) {
                // Compares the characters; EXPECT_EQ on two C strings would compare their
                // addresses.
                EXPECT_STREQ(error.what(), c.encode_message);
            }
        }
        // The writer never writes what the reader refuses with the same flag.
        EXPECT_EQ(c.encode_message == nullptr, c.decoded == HeaderError::none);
    }
}

// Literal bytes pin the wire format, so a layout change shows even if reader, writer and
// raw_header all changed alike. The long ids use bytes that differ from each other, which exposes
// a swapped or shifted one.
TEST(FrameHeader, encodes_golden_bytes) {
    // Type 322 is 0x0142 and goes out as 42 01, payload 0x1234 as 34 12 00 00. A non-audio request
    // has neither correlation nor sequence, so the last sixteen bytes are zero.
    FrameHeader request = make(MessageType::GRAPH_CREATE, kReq, 0x1234, 0x0102030405060708ULL);
    request.message_id = 0x1112131415161718ULL;
    const Bytes expected_request = {
        'K', 'O', 'V', 'A', 0x01, 0x00, 0x30, 0x00, 0x42, 0x01, 0x01, 0x00, 0x34, 0x12, 0x00, 0x00,
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(encode_header(request, false), expected_request);

    // Fills the two fields the request leaves zero. The payload sits at the burst bound: 8648 is
    // 0x21C8, sent as C8 21 00 00. The sequence with all bits set shows that the whole 64-bit
    // range is accepted.
    FrameHeader response = make(MessageType::Q128_BURST_RESULT, kRes, 8648, 7, 0xA0B0C0D0E0F00102ULL,
                                0xFFFFFFFFFFFFFFFFULL);
    response.message_id = 9;
    const Bytes expected_response = {
        'K', 'O', 'V', 'A', 0x01, 0x00, 0x30, 0x00, 0x13, 0x02, 0x02, 0x00, 0xC8, 0x21, 0x00, 0x00,
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x01, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    EXPECT_EQ(encode_header(response, false), expected_response);

    FrameHeader decoded;
    // Reads the literal bytes, not the writer's output, so the reader is checked against the
    // format by itself. ASSERT stops here because comparing fields after a refusal would say
    // nothing more.
    ASSERT_EQ(decode_header(expected_response.data(), expected_response.size(), decoded, false), HeaderError::none);
    EXPECT_EQ(decoded, response);
}

TEST(FrameHeader, refuses_wrong_sizes_and_magic_before_reading_fields) {
    const Bytes valid = encode_header(make(MessageType::PING, kReq, 1), false);
    // Stays at the defaults for the last check. `out` is reused by all the calls below, so a field
    // written by one of them would show there: the PING type, for example, differs from the
    // default ERROR.
    const FrameHeader untouched;
    FrameHeader out;
    EXPECT_EQ(decode_header(valid.data(), 47, out, false), HeaderError::wrong_size);
    // The first 48 bytes are a valid header, so only the extra byte can cause the refusal. Callers
    // must pass exactly the header's bytes, without the payload behind it.
    std::array<std::uint8_t, 49> longer{};
    std::memcpy(longer.data(), valid.data(), valid.size());
    EXPECT_EQ(decode_header(longer.data(), longer.size(), out, false), HeaderError::wrong_size);
    // A null pointer is reported as wrong_size even when the size given is right.
    EXPECT_EQ(decode_header(nullptr, 48, out, false), HeaderError::wrong_size);
    // Differs from the real magic in the last character only, so a comparison of fewer than four
    // bytes would let it through.
    const Bytes wrong_magic = raw_header(make(MessageType::PING, kReq, 1), "KOVB");
    EXPECT_EQ(decode_header(wrong_magic.data(), wrong_magic.size(), out, false), HeaderError::bad_magic);
    const Bytes lower_magic = raw_header(make(MessageType::PING, kReq, 1), "kova");
    EXPECT_EQ(decode_header(lower_magic.data(), lower_magic.size(), out, false), HeaderError::bad_magic);
    EXPECT_EQ(out, untouched);
}

// Searches the whole 16-bit range for known types instead of listing them, so a type added to the
// codec is tested here too and must fit the direction, session and bounds worked out below.
TEST(FrameHeader, every_known_type_round_trips_at_its_payload_bounds) {
    int known = 0;
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
        const auto type = static_cast<MessageType>(value);
        if (!is_known_message_type(type)) {
            continue;
        }
        ++known;
        SCOPED_TRACE(message_type_name(type));
        // From 256 on an odd number means a response: 323 answers 322. The low types do not follow
        // this, since PONG is 5 but PING is 4, so they are named. ERROR may be an event or a
        // response and is tried here as a response.
        const bool response = value >= 256 ? (value % 2 == 1)
                                           : (type == MessageType::HELLO_ACK || type == MessageType::PONG ||
                                              type == MessageType::ERROR);
        // INSTANCE_FAULT is 768, even, and would count as a request, so it is picked out first. It
        // keeps correlation 0, as an event must.
        const FrameFlag flags = type == MessageType::INSTANCE_FAULT ? kEvt : response ? kRes : kReq;
        // Fills the fields so that all rules but the payload's hold: no session for HELLO, a
        // correlation for responses only, a sequence for audio types only. A refusal below can
        // then come only from the payload size.
        FrameHeader h = make(type, flags, 1, type == MessageType::HELLO ? 0 : 42, response ? 41 : 0,
                             is_audio_message(type) ? 3 : 0);
        std::uint32_t minimum = 1;
        std::uint32_t maximum = 65536;
        if (type == MessageType::BLOB_CHUNK) minimum = 25;
        if (type == MessageType::PROCESS || type == MessageType::PROCESS_RESULT) minimum = 44;
        if (type == MessageType::PROCESS_PAIR || type == MessageType::PROCESS_PAIR_RESULT) minimum = 120;
        if (type == MessageType::GRAPH_PROCESS || type == MessageType::GRAPH_PROCESS_RESULT) minimum = 60;
        // Must come before the burst line: burst types are audio types too, and their 8648 has to
        // replace the 4096 set here.
        if (is_audio_message(type)) maximum = 4096;
        if (is_q128_burst_message(type)) minimum = 576, maximum = 8648;
        if (type == MessageType::LIFECYCLE || type == MessageType::LIFECYCLE_RESULT) maximum = 4096;
        for (const std::uint32_t payload : {minimum, maximum}) {
            h.payload_bytes = payload;
            const Bytes bytes = encode_header(h, false);
            FrameHeader back;
            ASSERT_EQ(decode_header(bytes.data(), bytes.size(), back, false), HeaderError::none);
            EXPECT_EQ(back, h);
        }
        // One byte below the minimum must fail, which for most types means an empty payload. The
        // large flag is on here to show that it relaxes no lower bound.
        h.payload_bytes = minimum - 1;
        EXPECT_THROW(encode_header(h, true), std::invalid_argument);
        h.payload_bytes = maximum + 1;
        // These two are left out because the flag raises their bound to 262144, so 65537 bytes
        // would be accepted. For the other types, GRAPH_CREATE_RESULT included, the flag must
        // change nothing.
        if (type != MessageType::GRAPH_CREATE && type != MessageType::GRAPH_CONTROLS) {
            EXPECT_THROW(encode_header(h, true), std::invalid_argument);
        }
    }
    // Guards against a type being dropped or added unnoticed, as the loop skips unknown values
    // silently. The count includes 294 and 295, which have no enumerator. Adding a type means
    // raising this number.
    EXPECT_EQ(known, 42);
}

// Numbers next to the known ranges are tried because a range check that is off by one would show
// there: 296 follows 295, and 1282 follows LIFECYCLE_RESULT.
TEST(FrameHeader, classifies_message_types) {
    EXPECT_TRUE(is_known_message_type(MessageType{294}));
    EXPECT_FALSE(is_known_message_type(MessageType{296}));
    EXPECT_FALSE(is_known_message_type(MessageType{1282}));
    // The loop variable must be uint16_t, the enum's underlying type: braces refuse a narrowing
    // conversion, so MessageType{value} would not compile with an int.
    for (std::uint16_t value : {512, 513, 514, 515, 528, 529, 530, 531}) {
        EXPECT_TRUE(is_audio_message(MessageType{value})) << value;
    }
    // 516 and 527 lie in the gap between the two audio ranges, so one test from 512 to 531 would
    // fail here. 3 and 1280 are known types that carry no audio.
    for (std::uint16_t value : {511, 516, 527, 532, 3, 1280}) {
        EXPECT_FALSE(is_audio_message(MessageType{value})) << value;
    }
    EXPECT_TRUE(is_q128_burst_message(MessageType::Q128_BURST));
    EXPECT_TRUE(is_q128_burst_message(MessageType::Q128_BURST_RESULT));
    EXPECT_FALSE(is_q128_burst_message(MessageType::GRAPH_PROCESS));
}

// The array index is the numeric error code, so the order of the names must follow the enum's
// values.
TEST(FrameHeader, names_every_header_error) {
    const char* const names[] = {"none", "wrong_size", "bad_magic", "unsupported_major", "unsupported_minor",
                                 "bad_header_size", "bad_flag", "bad_direction", "payload_too_large",
                                 "audio_payload_too_large", "bad_payload_size", "bad_correlation",
                                 "bad_sequence", "bad_session", "zero_message_id", "unknown_message_type"};
    for (std::uint8_t value = 0; value < 16; ++value) {
        EXPECT_STREQ(header_error_name(HeaderError{value}), names[value]);
    }
    // 16 is the first value past the last error and 255 the largest the underlying type holds;
    // both must still give a printable string.
    EXPECT_STREQ(header_error_name(HeaderError{16}), "unknown");
    EXPECT_STREQ(header_error_name(HeaderError{255}), "unknown");
}

// Other tests compare against a default header to detect writes, so its values matter. It cannot
// be sent as it stands: the payload size and the message id are zero, and the codec requires both
// to be non-zero.
TEST(FrameHeader, default_header_is_an_empty_error_event) {
    const FrameHeader h;
    EXPECT_EQ(h.major, 1);
    EXPECT_EQ(h.minor, 0);
    EXPECT_EQ(h.header_bytes, 48);
    EXPECT_EQ(h.type, MessageType::ERROR);
    EXPECT_EQ(h.flags, FrameFlag::event);
    EXPECT_EQ(h.payload_bytes, 0u);
    // The OR of the four fields is zero only if each of them is zero.
    EXPECT_EQ(h.session_id | h.message_id | h.correlation_id | h.sequence, 0u);
}

}  // namespace
