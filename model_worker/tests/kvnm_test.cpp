// The native model link codec: header limits, scalar order, the controls record and the
// message layouts, each encoded and decoded by the same definitions.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kvnm.hpp"

namespace nm = orvex::service::native_model;

namespace {

// All refusals share one text, so a test cannot tell which rule fired. Each case should therefore
// break a single rule in an otherwise valid message. An exception of another type escapes and
// fails the test.
void expect_protocol_error(const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid native model helper protocol");
    }
}

TEST(KvnmHeader, writes_the_layout_little_endian_and_reads_it_back) {
    const auto h = nm::header(nm::Command::process, 530, 0x0102030405060708ull);
    // The magic is at 0, the version at 4, the command at 8, the payload length at 12 and the
    // sequence at 16. The length 530 is 0x0212, hence 0x12, 0x02.
    const std::uint8_t expected[24] = {'K', 'V', 'N', 'M', 1, 0, 0, 0, 2, 0, 0, 0, 0x12, 0x02, 0, 0,
                                       8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(h.data(), expected, 24));
    const nm::Header p = nm::parse_header(h);
    EXPECT_EQ(p.command, 2u);
    EXPECT_EQ(p.payload_bytes, 530u);
    EXPECT_EQ(p.sequence, 0x0102030405060708ull);
}

TEST(KvnmHeader, refuses_lengths_sequences_magic_and_versions_outside_the_rules) {
    EXPECT_NO_THROW(nm::parse_header(nm::header(1u, 4096, 1)));
    // The limit is inclusive: 4096 passes above and 4097 is refused while the header is being
    // built. A sequence of 0 is refused there too.
    expect_protocol_error([] { nm::header(1u, 4097, 1); });
    expect_protocol_error([] { nm::header(1u, 0, 0); });
    auto h = nm::header(1u, 0, 1);
    // header() will not build an oversized length, so the bytes are patched in to show that
    // parse_header makes the check itself.
    h[12] = 0x01;
    h[13] = 0x10;  // 4097
    expect_protocol_error([&] { nm::parse_header(h); });
    h = nm::header(1u, 0, 1);
    // Clears the whole 8-byte sequence, since 0 is not a valid one.
    std::fill(h.begin() + 16, h.end(), 0);
    expect_protocol_error([&] { nm::parse_header(h); });
    h = nm::header(1u, 0, 1);
    h[0] = 'X';
    expect_protocol_error([&] { nm::parse_header(h); });
    h = nm::header(1u, 0, 1);
    h[4] = 2;
    expect_protocol_error([&] { nm::parse_header(h); });
    std::uint8_t longer[25] = {};
    // The first 24 bytes form a valid header, so the two refusals below come from the span's
    // length alone: it must be exactly 24.
    std::memcpy(longer, nm::header(1u, 0, 1).data(), 24);
    expect_protocol_error([&] { nm::parse_header(std::span<const std::uint8_t>(longer, 23)); });
    expect_protocol_error([&] { nm::parse_header(std::span<const std::uint8_t>(longer, 25)); });
    // The command is the caller's to judge.
    EXPECT_EQ(nm::parse_header(nm::header(77u, 0, 3)).command, 77u);
}

TEST(KvnmReader, reads_little_endian_and_fails_past_the_end_or_before_it) {
    const std::uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 9};
    nm::Reader r(bytes, sizeof bytes);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0x12345678u);
    // One byte is still unread, and done() accepts only a fully consumed buffer.
    expect_protocol_error([&] { r.done(); });
    // A read that does not fit must consume nothing: the last byte is still there for u8() on the
    // next line.
    expect_protocol_error([&] { r.u16(); });
    EXPECT_EQ(r.u8(), 9);
    EXPECT_NO_THROW(r.done());
    expect_protocol_error([&] { r.u8(); });
}

TEST(KvnmControls, default_record_and_round_trip) {
    nm::Controls c;
    // Negative zero is in range and its sign has to survive. The memcmp below sees the sign bit,
    // which a float comparison would miss.
    c.knobs[3] = -0.0f;
    c.knobs[9] = 1.0f;
    c.switches[4] = 2;
    c.stomp = 0;
    c.bypass = 1;
    nm::Writer w;
    nm::write_controls(w, c);
    ASSERT_EQ(w.size(), nm::kControlsBytes);
    nm::Reader r(w.bytes());
    const nm::Controls back = nm::read_controls(r);
    // Shows that read_controls consumed the whole record, so fields placed after it would be read
    // from the right offset.
    EXPECT_NO_THROW(r.done());
    EXPECT_EQ(0, std::memcmp(&back, &c, sizeof c));
    const nm::Controls d;
    EXPECT_EQ(d.knobs[0], 0.5f);
    EXPECT_EQ(d.switches[0], 1);
    EXPECT_EQ(d.stomp, 1);
    EXPECT_EQ(d.bypass, 0);
}

TEST(KvnmControls, refuses_knobs_switches_and_bypass_out_of_range) {
    // The first two values sit just outside the range 0 to 1. The other two are non-finite, and
    // NaN needs care because every ordered comparison with it is false.
    for (float bad : {1.0000001f, -0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        nm::Controls c;
        c.knobs[2] = bad;
        nm::Writer w;
        expect_protocol_error([&] { nm::write_controls(w, c); });
    }
    nm::Controls s;
    // Switch positions run up to 2, which the round trip above accepts; 3 is the first value
    // refused.
    s.switches[1] = 3;
    nm::Writer w;
    expect_protocol_error([&] { nm::write_controls(w, s); });
    nm::Controls st;
    st.stomp = 3;
    expect_protocol_error([&] { nm::write_controls(w, st); });
    // bypass 2 is written without a check but never read back.
    nm::Controls b;
    b.bypass = 2;
    nm::Writer wb;
    EXPECT_NO_THROW(nm::write_controls(wb, b));
    nm::Reader r(wb.bytes());
    expect_protocol_error([&] { nm::read_controls(r); });
}

// A request that passes every check, with a 64-character digest and a 25-character directory name.
// The tests below change one field of it at a time.
nm::LoadRequest sample_load() {
    nm::LoadRequest q;
    q.asset_bytes = 1234;
    q.asset_sha256 = std::string(64, 'a');
    q.max_block_frames = 128;
    q.asset_kind = 1;
    q.private_dir_name = "orvex-native-model-a1B2c3";
    return q;
}

TEST(KvnmLoad, request_has_149_bytes_and_reads_back) {
    nm::Writer w;
    nm::write_load_request(w, sample_load());
    ASSERT_EQ(w.size(), nm::kLoadRequestBytes);
    const nm::LoadRequest q = nm::read_load_request(w.bytes());
    EXPECT_EQ(q.asset_bytes, 1234u);
    EXPECT_EQ(q.private_dir_name, "orvex-native-model-a1B2c3");
    EXPECT_EQ(q.asset_sha256, std::string(64, 'a'));
}

TEST(KvnmLoad, refuses_block_sizes_kinds_name_lengths_and_trailing_bytes) {
    struct Case {
        const char* what;
        std::function<void(nm::LoadRequest&)> change;
    } cases[] = {
        {"frames 192", [](nm::LoadRequest& q) { q.max_block_frames = 192; }},
        {"frames 0", [](nm::LoadRequest& q) { q.max_block_frames = 0; }},
        {"frames 384", [](nm::LoadRequest& q) { q.max_block_frames = 384; }},
        {"kind 3", [](nm::LoadRequest& q) { q.asset_kind = 3; }},
        {"name 24", [](nm::LoadRequest& q) { q.private_dir_name.pop_back(); }},
        {"name 26", [](nm::LoadRequest& q) { q.private_dir_name += "x"; }},
    };
    // 384 is a multiple of 128 and is still refused as a block size. The name cases miss the
    // required 25 characters by one on either side.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nm::LoadRequest q = sample_load();
        c.change(q);
        nm::Writer w;
        // This call is outside the expected-error wrapper, so it must not throw: these rules are
        // enforced by the reader, not by the writer.
        nm::write_load_request(w, q);
        expect_protocol_error([&] { nm::read_load_request(w.bytes()); });
    }
    nm::Writer w;
    nm::write_load_request(w, sample_load());
    // One extra byte after a complete request is enough for a refusal, so the payload length must
    // match exactly.
    w.u8(0);
    expect_protocol_error([&] { nm::read_load_request(w.bytes()); });
}

TEST(KvnmLoad, reply_has_12_bytes_or_13_with_the_realtime_flag) {
    nm::Writer w;
    nm::write_load_reply(w, {});
    EXPECT_EQ(w.size(), 12u);
    // The flag byte is optional and its presence follows from the length: 12 bytes mean
    // has_realtime is false, 13 mean it is set.
    EXPECT_FALSE(nm::read_load_reply(w.bytes()).has_realtime);
    nm::Writer r;
    nm::LoadReply a;
    a.has_realtime = true;
    a.realtime_applied = 1;
    nm::write_load_reply(r, a);
    EXPECT_EQ(r.size(), 13u);
    EXPECT_EQ(nm::read_load_reply(r.bytes()).realtime_applied, 1);
}

TEST(KvnmProcess, round_trips_and_refuses_nonfinite_samples_and_trailing_bytes) {
    float samples[128];
    for (int i = 0; i < 128; ++i) samples[i] = std::sin(0.1f * i);
    nm::Writer w;
    nm::write_process_request(w, {5, 512, 128}, samples);
    // 18 fixed bytes plus 4 per sample give 530 for 128 frames, the payload length used in the
    // header test.
    ASSERT_EQ(w.size(), 18u + 4 * 128);
    float back[256];
    const nm::ProcessFields f = nm::read_process_request(w.bytes(), back, 256);
    EXPECT_EQ(f.block_index, 5u);
    EXPECT_EQ(f.frame_position, 512u);
    EXPECT_EQ(0, std::memcmp(back, samples, sizeof samples));
    // The last argument is the room in the sample buffer. 128 frames do not fit in 64, so the
    // message is refused.
    expect_protocol_error([&] { nm::read_process_request(w.bytes(), back, 64); });
    samples[17] = std::numeric_limits<float>::quiet_NaN();
    nm::Writer bad;
    // The request writer lets a NaN through and the reader refuses it.
    nm::write_process_request(bad, {5, 512, 128}, samples);
    expect_protocol_error([&] { nm::read_process_request(bad.bytes(), back, 256); });
    nm::Writer reply;
    // The reply writer, unlike the request writer, checks the samples itself.
    expect_protocol_error([&] { nm::write_process_reply(reply, {1, 0, 1, 1, 128, 0}, samples); });
    samples[17] = 0;
    // A fresh writer, because the refused one may already hold part of a message.
    nm::Writer ok;
    nm::write_process_reply(ok, {1, 0, 99, 3, 128, 1}, samples);
    // A reply has 35 fixed bytes, so 128 frames take 35 + 512 = 547.
    EXPECT_EQ(ok.size(), 35u + 4 * 128);
    ok.u8(0);
    expect_protocol_error([&] { nm::read_process_reply(ok.bytes(), back, 256); });
}

TEST(KvnmControlsMessage, request_has_55_bytes_reply_16) {
    nm::Writer w;
    nm::write_controls_request(w, {256, {}});
    EXPECT_EQ(w.size(), nm::kControlsRequestBytes);
    EXPECT_EQ(nm::read_controls_request(w.bytes()).frame_position, 256u);
    nm::Writer r;
    nm::write_controls_reply(r, {2, 256});
    EXPECT_EQ(r.size(), nm::kControlsReplyBytes);
    EXPECT_EQ(nm::read_controls_reply(r.bytes()).control_generation, 2u);
}

}  // namespace
