// The fxguest stream against a test peer of ours over a socket pair, written from the
// engine's side of the protocol: readiness status, PROCESS frames with control events and
// float samples, PROCESS_RESULT, STOP; and peers that lie, with hand-built raw frames.
//
// Wire layout (little-endian): 48-byte header
//   0 "KOVA" | 4 major | 5 minor | 6 header_bytes u16 | 8 type u16 | 10 flags u16 |
//   12 payload_bytes u32 | 16 session_id | 24 message_id | 32 correlation_id | 40 sequence
// PROCESS payload: 0 instance | 8 position | 16 deadline | 24 frames u16 | 26 channels |
//   27 format | 28 event_count u16 | 30 zero u16 | 32 audio_bytes u32 | 36 zero u32 |
//   40 events (offset u16, kind u8, index u8, value u32, zero u32) | samples f32
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guest_process.hpp"
#include "stream_frames.hpp"
#include "wav_test_files.hpp"

namespace fs = std::filesystem;
using orvex::json::Value;
using orvex::test::member;
namespace st = orvex::stream;

namespace {

struct Event {
    std::uint16_t offset;
    std::uint8_t kind;
    std::uint8_t index;
    std::uint32_t value;
    std::uint32_t reserved = 0;
};

std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

struct Frame {
    st::RawHeader header;
    std::vector<unsigned char> payload;
    Value json() const {
        return orvex::json::parse(std::string(payload.begin(), payload.end()), 64);
    }
};

// A PROCESS request as the engine's native ARM runtime writes it; fields can be bent.
struct Process {
    std::uint64_t instance = 7;
    std::uint64_t position = 0;
    std::uint16_t frames = 128;
    std::uint8_t channels = 1;
    std::uint8_t format = 1;
    std::vector<Event> events;
    std::vector<float> samples;
    std::int32_t eventCountOverride = -1;
    std::int64_t audioBytesOverride = -1;
    std::uint16_t reserved16 = 0;

    std::vector<unsigned char> payload() const {
        std::vector<unsigned char> p(40 + 12 * events.size() + 4 * samples.size(), 0);
        st::storeU64(&p[0], instance);
        st::storeU64(&p[8], position);
        st::storeU64(&p[16], 0);
        st::storeU16(&p[24], frames);
        p[26] = channels;
        p[27] = format;
        st::storeU16(&p[28], static_cast<std::uint16_t>(eventCountOverride >= 0 ? eventCountOverride : events.size()));
        st::storeU16(&p[30], reserved16);
        st::storeU32(&p[32], static_cast<std::uint32_t>(audioBytesOverride >= 0 ? audioBytesOverride : 4 * frames));
        for (std::size_t i = 0; i < events.size(); ++i) {
            unsigned char* e = &p[40 + 12 * i];
            st::storeU16(e, events[i].offset);
            e[2] = events[i].kind;
            e[3] = events[i].index;
            st::storeU32(e + 4, events[i].value);
            st::storeU32(e + 8, events[i].reserved);
        }
        for (std::size_t i = 0; i < samples.size(); ++i)
            st::storeU32(&p[40 + 12 * events.size() + 4 * i], bitsOf(samples[i]));
        return p;
    }
};

std::vector<float> tone(std::size_t n, std::size_t start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.4 * std::sin(0.05 * static_cast<double>(start + i)));
    return v;
}

class StreamPeer {
public:
    StreamPeer(const std::string& effect, std::vector<std::string> extra = {}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        sock = fds[0];
        errPath = "/tmp/fxguest-stream-err-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::vector<std::string> args = {"stream", "--effect", orvex::test::effectPath(effect), "--sample-rate", "44100",
                                         "--channels", "1", "--timeout-ms", "5000"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The child's copy of the socket is not close-on-exec once dup2'd onto 0 and 1.
        pid = orvex::test::spawnGuest(args, fds[1], errPath);
        ::close(fds[1]);
    }
    ~StreamPeer() {
        if (sock >= 0) ::close(sock);
        if (pid > 0) orvex::test::waitGuest(pid);
        ::unlink(errPath.c_str());
    }

    void sendRaw(const std::vector<unsigned char>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the guest may already have closed after an error
            done += static_cast<std::size_t>(n);
        }
    }

    static std::vector<unsigned char> header(std::uint16_t type, std::uint32_t payloadBytes, std::uint64_t messageId,
                                             std::uint64_t sequence, std::uint64_t session = 1, std::uint16_t flags = 1,
                                             std::uint64_t correlation = 0) {
        std::vector<unsigned char> h(48);
        st::Envelope e;
        e.type = type;
        e.flags = flags;
        e.payload_bytes = payloadBytes;
        e.session_id = session;
        e.message_id = messageId;
        e.correlation_id = correlation;
        e.sequence = sequence;
        st::writeHeader(h.data(), e);
        return h;
    }

    void sendProcess(const Process& p, std::uint64_t messageId, std::uint64_t sequence, std::uint64_t session = 1) {
        std::vector<unsigned char> bytes = p.payload();
        std::vector<unsigned char> frame = header(st::kTypeProcess, static_cast<std::uint32_t>(bytes.size()), messageId,
                                                  sequence, session);
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        sendRaw(frame);
    }
    void sendStop(std::uint64_t messageId, std::uint64_t sequence) { sendRaw(header(st::kTypeStop, 0, messageId, sequence)); }
    void closeInput() { ::shutdown(sock, SHUT_WR); }

    bool readExact(unsigned char* buffer, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            const ssize_t n = ::read(sock, buffer + got, count - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next frame, or nothing when the guest closed the stream.
    std::optional<Frame> readFrame() {
        unsigned char h[48];
        if (!readExact(h, 48)) return std::nullopt;
        Frame f;
        f.header = st::readHeader(h);
        f.payload.resize(f.header.envelope.payload_bytes);
        if (!f.payload.empty() && !readExact(f.payload.data(), f.payload.size())) return std::nullopt;
        return f;
    }
    Frame expectReady() {
        std::optional<Frame> f = readFrame();
        if (!f) throw std::runtime_error("no ready frame: " + orvex::test::readText(errPath));
        return *f;
    }
    int finish() {
        ::close(sock);
        sock = -1;
        const int status = orvex::test::waitGuest(pid);
        pid = -1;
        return status;
    }
    std::string diagnostics() const { return orvex::test::readText(errPath); }

    int sock = -1;
    int pid = -1;
    std::string errPath;
    static inline int counter = 0;
};

std::vector<float> resultSamples(const Frame& f) {
    std::vector<float> v((f.payload.size() - 40) / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint32_t bits = st::loadU32(&f.payload[40 + 4 * i]);
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

TEST(FxguestStream, announces_readiness_then_answers_blocks_and_stops) {
    const std::string resultPath = "/tmp/fxguest-stream-result-" + std::to_string(::getpid()) + ".json";
    StreamPeer peer("fx_gain", {"--block-frames", "128", "--result-json", resultPath});
    const Frame ready = peer.expectReady();
    EXPECT_EQ(ready.header.envelope.type, st::kTypeStreamStatus);
    EXPECT_EQ(ready.header.envelope.flags, st::kFlagEvent);
    EXPECT_EQ(ready.header.envelope.message_id, 1u);
    EXPECT_EQ(ready.header.envelope.correlation_id, 0u);
    EXPECT_EQ(ready.header.envelope.sequence, 0u);
    EXPECT_EQ(orvex::json::stringify(ready.json()),
              "{\"abi\":{\"dsp_version\":\"2.1.0\",\"legacy_dispatch\":false,\"profile\":\"direct_cpp_v2\"},"
              "\"operation\":\"stream\",\"protocol\":{\"magic\":\"KOVA\",\"major\":1,\"maximum_block_frames\":256,"
              "\"maximum_events\":64,\"minor\":0},\"schema_version\":1,\"status\":\"ready\"}");

    // Block 1: knob 0 -> 0.25 at frame 64 (gain 2 before, 1.5 after).
    Process first;
    first.samples = tone(128, 0);
    first.events = {{64, 1, 0, bitsOf(0.25f)}};
    peer.sendProcess(first, 10, 1);
    const std::optional<Frame> r1 = peer.readFrame();
    ASSERT_TRUE(r1);
    const st::Envelope& e1 = r1->header.envelope;
    EXPECT_EQ(e1.type, st::kTypeProcessResult);
    EXPECT_EQ(e1.flags, st::kFlagResponse);
    EXPECT_EQ(e1.session_id, 1u);
    EXPECT_EQ(e1.message_id, 2u);
    EXPECT_EQ(e1.correlation_id, 10u);
    EXPECT_EQ(e1.sequence, 1u);
    ASSERT_EQ(r1->payload.size(), 40u + 4 * 128);
    EXPECT_EQ(st::loadU64(&r1->payload[0]), 7u);
    EXPECT_EQ(st::loadU64(&r1->payload[8]), 0u);
    EXPECT_NE(st::loadU64(&r1->payload[16]), 0u);
    EXPECT_EQ(st::loadU16(&r1->payload[24]), 128);
    EXPECT_EQ(r1->payload[26], 1);
    EXPECT_EQ(r1->payload[27], 1);
    EXPECT_EQ(r1->payload[28], 0);
    EXPECT_EQ(st::loadU32(&r1->payload[32]), 512u);
    const std::vector<float> out1 = resultSamples(*r1);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(out1[i], first.samples[i] * (i < 64 ? 2.0f : 1.5f)) << i;

    // Block 2: bypass on at frame 32; frames before are processed, the rest pass through.
    Process second;
    second.position = 128;
    second.samples = tone(128, 128);
    second.events = {{32, 4, 0, 1}};
    peer.sendProcess(second, 11, 2);
    const std::optional<Frame> r2 = peer.readFrame();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->payload[28], 0);
    const std::vector<float> out2 = resultSamples(*r2);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(out2[i], second.samples[i] * (i < 32 ? 1.5f : 1.0f)) << i;

    // Block 3: bypass persists: the block passes unchanged and is reported fully bypassed.
    Process third;
    third.position = 256;
    third.frames = 64;
    third.samples = tone(64, 256);
    peer.sendProcess(third, 12, 3);
    const std::optional<Frame> r3 = peer.readFrame();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->payload[28], 1);
    EXPECT_EQ(resultSamples(*r3), third.samples);

    peer.sendStop(13, 4);
    const std::optional<Frame> stopped = peer.readFrame();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->header.envelope.flags, st::kFlagResponse);
    EXPECT_EQ(stopped->header.envelope.correlation_id, 13u);
    EXPECT_EQ(stopped->header.envelope.sequence, 4u);
    EXPECT_EQ(orvex::json::stringify(stopped->json()),
              "{\"blocks\":3,\"frames\":320,\"operation\":\"stream\",\"schema_version\":1,\"status\":\"stopped\"}");
    EXPECT_EQ(peer.finish(), 0);
    const Value result = orvex::test::jsonLines(orvex::test::readText(resultPath)).at(0);
    EXPECT_EQ(orvex::json::stringify(result),
              "{\"blocks\":3,\"dispatches\":3,\"events\":2,\"frames\":320,\"operation\":\"stream\",\"reason\":\"stopped\","
              "\"schema_version\":1,\"status\":\"ok\"}");
    ::unlink(resultPath.c_str());
}

TEST(FxguestStream, closing_the_input_after_readiness_ends_with_eof) {
    StreamPeer peer("fx_gain");
    peer.expectReady();
    peer.closeInput();
    const std::optional<Frame> eof = peer.readFrame();
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof->header.envelope.flags, st::kFlagEvent);
    EXPECT_EQ(eof->header.envelope.session_id, 0u);
    EXPECT_EQ(eof->header.envelope.sequence, 0u);
    EXPECT_EQ(member(eof->json(), "status").asString(), "eof");
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_FALSE(orvex::test::findDiagnostic(peer.diagnostics(), "stream_eof").isNull());
}

TEST(FxguestStream, dispatch_granularity_follows_the_profile) {
    struct Case {
        const char* effect;
        std::vector<std::string> extra;
        int dispatches;
    } cases[] = {
        {"fx_gain", {}, 2},            // 128-frame calls
        {"fx_legacy", {}, 16},         // 16-frame calls
        {"fx_gain", {"--file", "0=" FX_IR_EFFECT_PATH}, 1},  // file slots: the whole segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        const std::string resultPath = "/tmp/fxguest-stream-dispatch-" + std::to_string(::getpid()) + ".json";
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"--result-json", resultPath});
        StreamPeer peer(c.effect, extra);
        peer.expectReady();
        Process block;
        block.frames = 256;
        block.samples = tone(256, 0);
        peer.sendProcess(block, 1, 1);
        const std::optional<Frame> reply = peer.readFrame();
        ASSERT_TRUE(reply);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(resultSamples(*reply)[i], block.samples[i] * 2.0f);
        peer.sendStop(2, 2);
        ASSERT_TRUE(peer.readFrame());
        EXPECT_EQ(peer.finish(), 0);
        const Value result = orvex::test::jsonLines(orvex::test::readText(resultPath)).at(0);
        EXPECT_EQ(member(result, "dispatches").asNumber(), c.dispatches);
        ::unlink(resultPath.c_str());
    }
}

TEST(FxguestStream, impulse_response_effect_matches_the_reference_convolution) {
    const std::string wav = "/tmp/fxguest-stream-ir-" + std::to_string(::getpid()) + ".wav";
    std::vector<double> decoded;
    orvex::test::writeFile(wav, orvex::test::makeWav({1, 2, 48000, 24, false},
                                                     [] {
                                                         std::vector<double> v;
                                                         for (double x : orvex::test::testResponse(2000, 5)) {
                                                             v.push_back(x);
                                                             v.push_back(0.0);
                                                         }
                                                         return v;
                                                     }(),
                                                     &decoded));
    const std::vector<double> h = orvex::test::referenceResponse(decoded, 48000);
    StreamPeer peer("orvex-veltrix-ir", {"--block-frames", "128", "--file", "0=" + wav});
    const Frame ready = peer.expectReady();
    EXPECT_EQ(member(member(ready.json(), "abi"), "dsp_version").asString(), "2.0.0");
    std::vector<float> all;
    std::vector<float> got;
    for (int b = 0; b < 12; ++b) {
        Process block;
        block.position = 128u * b;
        block.samples = tone(128, 128u * b);
        all.insert(all.end(), block.samples.begin(), block.samples.end());
        peer.sendProcess(block, 100 + b, b + 1);
        const std::optional<Frame> reply = peer.readFrame();
        ASSERT_TRUE(reply) << peer.diagnostics();
        const std::vector<float> s = resultSamples(*reply);
        got.insert(got.end(), s.begin(), s.end());
    }
    const std::vector<double> want = orvex::test::referenceConvolve(h, all, 1.0, 0.0);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5) << i;
    peer.sendStop(200, 13);
    ASSERT_TRUE(peer.readFrame());
    EXPECT_EQ(peer.finish(), 0);
    ::unlink(wav.c_str());
}

struct BadCase {
    const char* name;
    std::function<void(StreamPeer&)> send;  // runs after the ready status
    int exitCode;
    const char* code;
    std::vector<std::string> extra = {};
    const char* effect = "fx_gain";
};

Process good(std::uint64_t position = 0) {
    Process p;
    p.position = position;
    p.samples = tone(128, position);
    return p;
}

TEST(FxguestStream, refuses_every_malformed_frame_with_its_code) {
    auto rawHeader = [](auto mutate) {
        return [mutate](StreamPeer& peer) {
            std::vector<unsigned char> h = StreamPeer::header(st::kTypeProcess, 40 + 512, 1, 1);
            mutate(h);
            peer.sendRaw(h);
        };
    };
    auto process = [](auto mutate) {
        return [mutate](StreamPeer& peer) {
            Process p = good();
            mutate(p);
            peer.sendProcess(p, 1, 1);
        };
    };
    const std::vector<BadCase> cases = {
        {"bad magic", rawHeader([](auto& h) { h[0] = 'X'; }), 10, "invalid_stream_magic"},
        {"version 2.0", rawHeader([](auto& h) { h[4] = 2; }), 10, "unsupported_stream_version"},
        {"header size 40", rawHeader([](auto& h) { h[6] = 40; }), 10, "invalid_stream_header_size"},
        {"payload over 64 KiB", rawHeader([](auto& h) { st::storeU32(&h[12], 65537); }), 10, "stream_payload_too_large"},
        {"response flags", rawHeader([](auto& h) { h[10] = 2; }), 10, "invalid_stream_flags"},
        {"correlation id set", rawHeader([](auto& h) { h[32] = 5; }), 10, "invalid_stream_identity"},
        {"zero session", rawHeader([](auto& h) { std::memset(&h[16], 0, 8); }), 10, "invalid_stream_identity"},
        {"first sequence 2", rawHeader([](auto& h) { h[40] = 2; }), 10, "nonmonotonic_stream_sequence"},
        {"unknown type", rawHeader([](auto& h) { h[8] = 0x99; }), 10, "unknown_stream_frame_type"},
        {"PROCESS of 43 bytes", rawHeader([](auto& h) { st::storeU32(&h[12], 43); }), 10, "invalid_process_payload_size"},
        {"PROCESS of 4097 bytes", rawHeader([](auto& h) { st::storeU32(&h[12], 4097); }), 10, "invalid_process_payload_size"},
        {"STOP with a payload", [](StreamPeer& p) { p.sendRaw(StreamPeer::header(st::kTypeStop, 4, 1, 1)); p.sendRaw({0, 0, 0, 0}); },
         10, "invalid_stop_payload"},
        {"header cut after 20 bytes", [](StreamPeer& p) { p.sendRaw(std::vector<unsigned char>(20, 'K')); p.closeInput(); }, 20,
         "truncated_stream_frame"},
        {"payload missing", [](StreamPeer& p) { p.sendRaw(StreamPeer::header(st::kTypeProcess, 552, 1, 1)); p.closeInput(); }, 20,
         "truncated_stream_frame"},
        {"payload cut short", [](StreamPeer& p) {
             p.sendRaw(StreamPeer::header(st::kTypeProcess, 552, 1, 1));
             p.sendRaw(std::vector<unsigned char>(100, 0));
             p.closeInput();
         }, 20, "truncated_stream_frame"},
        {"instance 0", process([](Process& p) { p.instance = 0; }), 10, "invalid_instance_id"},
        {"frames 0", process([](Process& p) { p.frames = 0; p.samples.resize(1); }), 10, "invalid_stream_block_frames"},
        {"frames above negotiated", process([](Process& p) { p.frames = 129; p.samples = tone(129, 0); }), 10,
         "invalid_stream_block_frames", {"--block-frames", "128"}},
        {"two channels", process([](Process& p) { p.channels = 2; p.format = 9; }), 10, "unsupported_stream_channels"},
        {"format 2", process([](Process& p) { p.format = 2; }), 10, "unsupported_stream_format"},
        {"65 events", process([](Process& p) { p.eventCountOverride = 65; }), 10, "too_many_stream_events"},
        {"reserved field", process([](Process& p) { p.reserved16 = 1; }), 10, "nonzero_stream_reserved"},
        {"audio bytes", process([](Process& p) { p.audioBytesOverride = 508; }), 10, "invalid_stream_audio_size"},
        {"payload size mismatch", process([](Process& p) { p.eventCountOverride = 1; }), 10, "invalid_process_payload_size"},
        {"event reserved", process([](Process& p) { p.events = {{0, 1, 0, bitsOf(0.5f), 9}}; }), 10, "nonzero_stream_reserved"},
        {"event offsets out of order", process([](Process& p) { p.events = {{5, 1, 0, 0}, {3, 1, 1, 0}}; }), 10,
         "invalid_event_offset"},
        {"event past the block", process([](Process& p) { p.events = {{128, 1, 0, 0}}; }), 10, "invalid_event_offset"},
        {"duplicate event", process([](Process& p) { p.events = {{5, 1, 2, 0}, {5, 1, 2, 0}}; }), 10, "duplicate_stream_event"},
        {"knob index 10", process([](Process& p) { p.events = {{0, 1, 10, 0}}; }), 10, "control_index_out_of_range"},
        {"knob NaN", process([](Process& p) { p.events = {{0, 1, 0, 0x7FC00000u}}; }), 10, "invalid_knob"},
        {"switch 3", process([](Process& p) { p.events = {{0, 2, 0, 3}}; }), 10, "switch_state_out_of_range"},
        {"stomp index 1", process([](Process& p) { p.events = {{0, 3, 1, 1}}; }), 10, "invalid_stomp_event"},
        {"bypass 2", process([](Process& p) { p.events = {{0, 4, 0, 2}}; }), 10, "invalid_bypass_event"},
        {"event kind 5", process([](Process& p) { p.events = {{0, 5, 0, 0}}; }), 10, "unknown_stream_event"},
        {"NaN sample", process([](Process& p) { p.samples[77] = NAN; }), 10, "nonfinite_input"},
        {"second block changes instance", [](StreamPeer& p) {
             p.sendProcess(good(), 1, 1);
             p.readFrame();
             Process next = good(128);
             next.instance = 8;
             p.sendProcess(next, 2, 2);
         }, 10, "stream_instance_changed"},
        {"second block skips samples", [](StreamPeer& p) {
             p.sendProcess(good(), 1, 1);
             p.readFrame();
             p.sendProcess(good(129), 2, 2);
         }, 10, "noncontiguous_sample_position"},
        {"second block sequence 3", [](StreamPeer& p) {
             p.sendProcess(good(), 1, 1);
             p.readFrame();
             p.sendProcess(good(128), 2, 3);
         }, 10, "nonmonotonic_stream_sequence"},
        {"message id repeats", [](StreamPeer& p) {
             p.sendProcess(good(), 5, 1);
             p.readFrame();
             p.sendProcess(good(128), 5, 2);
         }, 10, "nonmonotonic_stream_message_id"},
        {"session changes", [](StreamPeer& p) {
             p.sendProcess(good(), 1, 1);
             p.readFrame();
             p.sendProcess(good(128), 2, 2, 9);
         }, 10, "stream_session_changed"},
        // Effect faults while streaming.
        {"effect emits NaN", [](StreamPeer& p) { p.sendProcess(good(), 1, 1); }, 40, "nonfinite_output", {}, "fx_nan"},
        {"setKnob throws", process([](Process& p) { p.events = {{3, 1, 2, bitsOf(0.95f)}}; }), 40, "effect_control_exception",
         {}, "fx_control_throws"},
        {"compute throws", [](StreamPeer& p) { p.sendProcess(good(), 1, 1); }, 40, "effect_processing_exception", {},
         "fx_throw_compute"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPeer peer(c.effect, c.extra);
        peer.expectReady();
        c.send(peer);
        std::optional<Frame> last;
        while (std::optional<Frame> f = peer.readFrame()) last = f;
        ASSERT_TRUE(last) << peer.diagnostics();
        EXPECT_EQ(last->header.envelope.type, st::kTypeStreamStatus);
        EXPECT_EQ(last->header.envelope.flags, st::kFlagEvent);
        const Value status = last->json();
        EXPECT_EQ(member(status, "status").asString(), c.exitCode == 10 ? "rejected" : "error");
        EXPECT_EQ(member(member(status, "error"), "code").asString(), c.code) << orvex::json::stringify(status);
        EXPECT_EQ(peer.finish(), c.exitCode);
        EXPECT_FALSE(orvex::test::findDiagnostic(peer.diagnostics(), c.code).isNull());
    }
}

TEST(FxguestStream, failed_block_skips_its_reply_id_in_the_error_status) {
    StreamPeer peer("fx_nan");
    peer.expectReady();  // message id 1
    peer.sendProcess(good(), 1, 1);
    const std::optional<Frame> status = peer.readFrame();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.envelope.message_id, 3u);  // 2 was taken for the failed block
    EXPECT_EQ(status->header.envelope.session_id, 1u);
    EXPECT_EQ(status->header.envelope.correlation_id, 1u);
    EXPECT_EQ(status->header.envelope.sequence, 1u);
    EXPECT_EQ(peer.finish(), 40);
}

TEST(FxguestStream, load_failure_is_reported_in_a_status_frame) {
    StreamPeer peer("fx_throw_init");
    const Frame status = peer.expectReady();
    EXPECT_EQ(member(member(status.json(), "error"), "code").asString(), "effect_initialization_exception");
    EXPECT_EQ(status.header.envelope.message_id, 1u);
    EXPECT_EQ(peer.finish(), 40);
}

// The time-out runs from the start, loading included: two seconds leave a loaded machine room
// to load the effect, whose block then never ends.
TEST(FxguestStream, block_that_outlives_the_timeout_ends_with_124) {
    StreamPeer peer("fx_loop_compute", {"--timeout-ms", "2000"});
    peer.expectReady();
    peer.sendProcess(good(), 1, 1);
    EXPECT_FALSE(peer.readFrame());  // the time-out handler ends the process without a frame
    EXPECT_EQ(peer.finish(), 124);
    EXPECT_FALSE(orvex::test::findDiagnostic(peer.diagnostics(), "timeout").isNull());
}

}  // namespace
