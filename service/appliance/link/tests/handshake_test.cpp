/*
 * Checks the client side of the link's opening exchange: the hello it sends, the HELLO_ACK rules
 * it enforces and the PONG check. Ack holds a full acceptable answer as raw JSON pieces; a test
 * changes a piece, ack_header() supplies the matching envelope, and handshake_with() queues the
 * frame on a LinkPeer before calling perform_handshake(). Answers are written before the handshake
 * starts, so a test needs no second thread. Refusals are compared by their exact exception text,
 * so rewording a message in the handshake breaks these tests.
 */
#include <gtest/gtest.h>

#include "handshake.hpp"
#include "json_cursor.hpp"
#include "link_peer.hpp"

namespace orvex::appliance::detail {
namespace {

using testing::LinkPeer;
using testing::raw_frame;
using testing::RawHeader;

const std::string kToken(64, 'c');
// The same digests that Ack::server reports, runtime image first and ARM host second; a change to
// one side alone makes the default answer fail.
const ApplianceIdentities kIds{std::string(64, 'a'), std::string(64, 'b')};

// The parts of a HELLO_ACK, each the raw JSON text of its member.
struct Ack {
    std::string type = R"("helloAck")";
    std::string protocol = R"({"major":1,"minor":0})";
    // Has to agree with the session id in the frame header, which ack_header() leaves at
    // RawHeader's default.
    std::string session = R"("1122334455667788")";
    std::string server = R"({"name":"guest","version":"1.0","runtimeImageSha256":")" + std::string(64, 'a') +
                         R"(","armHostSha256":")" + std::string(64, 'b') + "\"}";
    std::string capabilities = R"(["engine.kova1","blob.sha256","effect.armv7.veltrix","audio.f32le.interleaved",)"
                               R"("latency.fixed","worker.disposable","audio.paired-mono"])";
    std::string limits_control = "65536";
    std::string limits_process = "4096";
    std::string limits_frames = "256";
    std::string limits_events = "64";
    // Holds members without the enclosing braces, so a case can append another one after a comma.
    std::string limits_rest = R"("maxInstances":16,"maxInFlightPerInstance":4,"maxActiveUploads":4,"maxSessionBlobBytes":1073741824)";
    std::string audio_frames = "256";
    std::string audio_rest = R"("pipelineLatencySamples":256,"live":true,"monotonicClock":"guest-monotonic-nanoseconds")";
    // Lands after the audio object, just before the last brace, so a value has to bring its own
    // leading comma.
    std::string extra;

    std::string text() const {
        return R"({"type":)" + type + R"(,"selectedProtocol":)" + protocol + R"(,"sessionId":)" + session +
               R"(,"server":)" + server + R"(,"capabilities":)" + capabilities + R"(,"limits":{"maxControlPayloadBytes":)" +
               limits_control + R"(,"maxProcessPayloadBytes":)" + limits_process + R"(,"maxBlockFrames":)" +
               limits_frames + R"(,"maxEventsPerBlock":)" + limits_events + "," + limits_rest +
               R"(},"audio":{"sampleRate":44100,"maxChannels":1,"maxBlockFrames":)" + audio_frames + "," + audio_rest +
               "}" + extra + "}";
    }
};

// Correlation id 1 points at the hello, which goes out as message 1; the answer is itself the
// guest's first message.
RawHeader ack_header() {
    RawHeader h;
    h.type = 2;
    h.message_id = 1;
    h.correlation_id = 1;
    return h;
}

// Each call uses a fresh peer, so message numbering starts anew and one case cannot affect the
// next. The five-second deadline is there to turn a missing reply into an error instead of a hang.
HandshakeResult handshake_with(const std::string& payload, const RawHeader& header = ack_header(),
                               std::string_view abi = "") {
    LinkPeer peer;
    peer.write(raw_frame(header, payload));
    return perform_handshake(peer.client, kToken, kIds, abi, std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::string handshake_error_of(const std::string& payload, const RawHeader& header = ack_header(), std::string_view abi = "") {
    try {
        (void)handshake_with(payload, header, abi);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Returned as a value rather than reported as a failure, so a case that should have been
    // refused shows up in the caller's comparison as "accepted".
    return "accepted";
}

// The required names without brackets, so that callers can append more before closing the array.
const std::string kBaseCapabilities =
    R"("engine.kova1","blob.sha256","effect.armv7.veltrix","audio.f32le.interleaved","latency.fixed","worker.disposable")";

TEST(Handshake, sends_hello_and_keeps_what_the_guest_selected) {
    LinkPeer peer;
    Ack ack;
    // Both this and the audio frames are below what the hello offers (64 events and 256 frames),
    // which shows that the guest may choose less.
    ack.limits_events = "16";
    ack.audio_frames = "128";
    // With abi.auto all three ABI names must be present; two of them are refused in the table
    // below.
    ack.capabilities = "[" + kBaseCapabilities + R"(,"audio.paired-mono","abi.direct_cpp_legacy","abi.direct_cpp_v2","abi.faust_adaptor"])";
    peer.write(raw_frame(ack_header(), ack.text()));
    const HandshakeResult result = perform_handshake(peer.client, kToken, kIds, "abi.auto",
                                                     std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(result.paired_mono);
    EXPECT_EQ(result.session_id, 0x1122334455667788ull);
    EXPECT_EQ(result.last_peer_message_id, 1u);
    EXPECT_EQ(result.max_control_payload_bytes, 65536u);
    EXPECT_EQ(result.max_process_payload_bytes, 4096u);
    // Comes from the audio object's 128, not from the 256 that the limits object still carries.
    EXPECT_EQ(result.max_block_frames, 128u);
    EXPECT_EQ(result.max_events_per_block, 16u);
    EXPECT_EQ(result.max_instances, 16u);
    EXPECT_EQ(result.max_in_flight, 4u);
    EXPECT_EQ(result.sample_rate, 44100u);
    EXPECT_EQ(result.channels, 1u);
    EXPECT_EQ(result.max_session_blob_bytes, 1073741824u);

    const std::vector<std::uint8_t> hello = peer.read_frame();
    RawHeader expected;
    expected.type = 1;
    expected.flags = 1;
    expected.session_id = 0;
    expected.message_id = 1;
    expected.correlation_id = 0;
    const std::string body(hello.begin() + 48, hello.end());
    // Framing the received body again under the expected header and comparing whole frames checks
    // each header byte, without picking out fields.
    EXPECT_EQ(hello, raw_frame(expected, body));
    // The text is compared byte for byte, so member order and spacing count. abi.auto itself is
    // not sent: it expands to the three ABI names at the end of the list.
    EXPECT_EQ(body,
              R"({"type":"hello","protocol":{"major":1,"minMinor":0,"maxMinor":0},"client":{"name":"orvex-appliance-launcher",)"
              R"("version":"0.1.0"},"authToken":")" + kToken +
                  R"(","requestedCapabilities":["engine.kova1","blob.sha256","effect.armv7.veltrix",)"
                  R"("audio.f32le.interleaved","latency.fixed","worker.disposable","audio.paired-mono",)"
                  R"("abi.direct_cpp_legacy","abi.direct_cpp_v2","abi.faust_adaptor"],"limits":{"maxControlPayloadBytes":65536,)"
                  R"("maxProcessPayloadBytes":4096,"maxBlockFrames":256,"maxEventsPerBlock":64,"maxInstances":16,)"
                  R"("maxInFlightPerInstance":4,"maxActiveUploads":4,"maxSessionBlobBytes":1073741824},)"
                  R"("audioOffer":{"sampleRates":[44100],"maxChannels":1,"maxBlockFrames":256,)"
                  R"("maxPipelineLatencySamples":256,"live":true}})");
}

TEST(Handshake, checks_its_own_arguments_before_sending) {
    LinkPeer peer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto error = [&](std::string_view token, std::string_view abi, const ApplianceIdentities& ids) {
        try {
            (void)perform_handshake(peer.client, token, ids, abi, deadline);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // No answer has been written yet, so these three must fail before the handshake waits for one;
    // otherwise the deadline would pass and another error would come back.
    EXPECT_EQ(error(std::string(64, 'C'), "", kIds), "boot authentication token is malformed");
    EXPECT_EQ(error(std::string(63, 'c'), "", kIds), "boot authentication token is malformed");
    EXPECT_EQ(error(kToken, "abi.unknown", kIds), "requested effect ABI capability is malformed");
    // Identities are checked against the guest's answer.
    peer.write(raw_frame(ack_header(), Ack{}.text()));
    EXPECT_EQ(error(kToken, "", {"short", std::string(64, 'b')}), "selected appliance identities are malformed");
}

TEST(Handshake, an_error_answer_reports_the_guest_code_and_message) {
    RawHeader h = ack_header();
    // An error frame is taken in place of a HELLO_ACK with session id 0, since no session exists
    // yet; its code and message are joined with a colon in the exception.
    h.type = 3;
    h.session_id = 0;
    EXPECT_EQ(handshake_error_of(R"({"type":"error","code":"AUTH_FAILED","message":"bad token","fatal":true,"retryable":false})", h),
              "appliance returned KOVA error: AUTH_FAILED: bad token");
}

TEST(Handshake, refuses_a_hello_ack_that_breaks_a_rule) {
    // Starts from an acceptable answer and changes one thing, so the expected error can only stem
    // from that change.
    auto ack = [](auto change) {
        Ack a;
        change(a);
        return a.text();
    };
    // Replaces the whole list, so audio.paired-mono is gone and `more` has to start with a comma.
    auto caps = [&](const std::string& more) {
        return ack([&](Ack& a) { a.capabilities = "[" + kBaseCapabilities + more + "]"; });
    };
    RawHeader id2 = ack_header();
    id2.message_id = 2;
    RawHeader corr2 = ack_header();
    corr2.correlation_id = 2;
    // Goes out with a valid HELLO_ACK body, so the refusal shows that the envelope is judged on
    // its own.
    RawHeader pong = ack_header();
    pong.type = 5;
    // Several rows pin which check fires. Five capabilities fail the count, while six with one
    // required name replaced pass it and fail as an omission. The altered runtime digest is still
    // 64 hex digits, so it fails as a mismatch, not as malformed. The control character in the
    // server name is a JSON escape, so the JSON parses and the identity text check refuses it. The
    // process limit 1831 is one byte short of 40 + 4 * 256 + 12 * 64 = 1832.
    const struct {
        const char* name;
        std::string payload;
        RawHeader header;
        // Empty means that no ABI capability is requested, and then one offered by the guest is
        // refused.
        std::string abi;
        std::string error;
    } cases[] = {
        {"message id 2", Ack{}.text(), id2, "", "appliance returned an invalid HELLO_ACK envelope"},
        {"correlation 2", Ack{}.text(), corr2, "", "appliance returned an invalid HELLO_ACK envelope"},
        {"a PONG", Ack{}.text(), pong, "", "appliance returned an invalid HELLO_ACK envelope"},
        {"type", ack([](Ack& a) { a.type = R"("hello")"; }), ack_header(), "", "appliance returned an invalid HELLO_ACK body"},
        {"extra member", ack([](Ack& a) { a.extra = R"(,"x":1)"; }), ack_header(), "", "invalid KOVA JSON: unexpected JSON object member"},
        {"extra server member", ack([](Ack& a) { a.server.insert(1, R"("x":1,)"); }), ack_header(), "",
         "invalid KOVA JSON: unexpected JSON object member"},
        {"extra limits member", ack([](Ack& a) { a.limits_rest += R"(,"x":1)"; }), ack_header(), "",
         "invalid KOVA JSON: unexpected JSON object member"},
        {"extra audio member", ack([](Ack& a) { a.audio_rest += R"(,"x":1)"; }), ack_header(), "",
         "invalid KOVA JSON: unexpected JSON object member"},
        {"minor 1", ack([](Ack& a) { a.protocol = R"({"major":1,"minor":1})"; }), ack_header(), "",
         "appliance did not select KOVA/1.0"},
        {"other session id", ack([](Ack& a) { a.session = R"("1122334455667789")"; }), ack_header(), "",
         "HELLO_ACK session IDs do not agree"},
        {"upper-case session id", ack([](Ack& a) { a.session = R"("11223344556677AA")"; }), ack_header(), "",
         "HELLO_ACK contains an invalid sessionId"},
        {"unprintable server name", ack([](Ack& a) { a.server.replace(a.server.find("guest"), 5, "gu\\u0001st"); }),
         ack_header(), "", "HELLO_ACK server identity text is malformed"},
        {"other runtime image", ack([](Ack& a) { a.server.replace(a.server.find("aaaa"), 4, "aaab"); }), ack_header(), "",
         "HELLO_ACK does not identify the selected appliance artifact"},
        {"capabilities not an array", ack([](Ack& a) { a.capabilities = "{}"; }), ack_header(), "",
         "invalid KOVA JSON: unexpected token"},
        {"five capabilities", ack([](Ack& a) { a.capabilities = R"(["engine.kova1","blob.sha256","effect.armv7.veltrix","audio.f32le.interleaved","latency.fixed"])"; }),
         ack_header(), "", "HELLO_ACK capability count is invalid"},
        {"doubled separator", caps(R"(,"audio..mono")"), ack_header(), "", "HELLO_ACK capabilities are malformed"},
        {"leading separator", caps(R"(,".audio")"), ack_header(), "", "HELLO_ACK capabilities are malformed"},
        {"upper case", caps(R"(,"Audio.mono")"), ack_header(), "", "HELLO_ACK capabilities are malformed"},
        {"no separator", caps(R"(,"audiomono")"), ack_header(), "", "HELLO_ACK capabilities are malformed"},
        {"duplicate", caps(R"(,"blob.sha256")"), ack_header(), "", "HELLO_ACK capabilities are malformed"},
        {"missing required", ack([](Ack& a) { a.capabilities = R"(["engine.kova1","blob.sha256","effect.armv7.veltrix","audio.f32le.interleaved","latency.fixed","audio.paired-mono"])"; }),
         ack_header(), "", "HELLO_ACK omitted a required capability"},
        {"unrequested ABI", caps(R"(,"abi.direct_cpp_v2")"), ack_header(), "", "HELLO_ACK advertised an unrequested capability"},
        {"partial automatic ABI", caps(R"(,"abi.direct_cpp_v2","abi.faust_adaptor")"), ack_header(), "abi.auto",
         "appliance did not advertise automatic ABI detection"},
        {"requested ABI absent", Ack{}.text(), ack_header(), "abi.faust_adaptor",
         "appliance did not advertise the requested effect ABI"},
        {"control limit 1023", ack([](Ack& a) { a.limits_control = "1023"; }), ack_header(), "",
         "HELLO_ACK selected an invalid control payload limit"},
        {"audio frames above the limit", ack([](Ack& a) { a.limits_frames = "128"; }), ack_header(), "",
         "HELLO_ACK selected an invalid audio block-frame limit"},
        {"process limit 1831", ack([](Ack& a) { a.limits_process = "1831"; }), ack_header(), "",
         "HELLO_ACK process payload limit cannot carry selected audio"},
        {"no live audio", ack([](Ack& a) { a.audio_rest = R"("pipelineLatencySamples":256,"live":false,"monotonicClock":"guest-monotonic-nanoseconds")"; }),
         ack_header(), "", "appliance did not negotiate live audio"},
        {"other clock", ack([](Ack& a) { a.audio_rest = R"("pipelineLatencySamples":256,"live":true,"monotonicClock":"host")"; }),
         ack_header(), "", "appliance did not identify its private guest clock domain"},
        {"latency 128", ack([](Ack& a) { a.audio_rest = R"("pipelineLatencySamples":128,"live":true,"monotonicClock":"guest-monotonic-nanoseconds")"; }),
         ack_header(), "", "HELLO_ACK selected an invalid pipeline latency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handshake_error_of(c.payload, c.header, c.abi), c.error);
    }
}

TEST(Handshake, accepts_the_edges_of_the_negotiable_ranges) {
    Ack ack;
    // With no events the 12 bytes for each event drop out of the process limit, so 1064 is enough
    // to carry 256 frames.
    ack.limits_events = "0";
    ack.limits_process = "1064";  // 40 + 4 * 256
    ack.limits_control = "1024";
    ack.capabilities = "[" + kBaseCapabilities + "]";
    const HandshakeResult result = handshake_with(ack.text());
    EXPECT_FALSE(result.paired_mono);
    EXPECT_EQ(result.max_events_per_block, 0u);
    EXPECT_EQ(result.max_process_payload_bytes, 1064u);
    Ack exact;
    // The same sum with the default 64 events: 1064 + 12 * 64 = 1832.
    exact.limits_process = "1832";
    EXPECT_EQ(handshake_with(exact.text()).max_process_payload_bytes, 1832u);
}

TEST(Handshake, a_pong_must_echo_the_nonce_exactly) {
    const std::string nonce = make_ping_nonce();
    ASSERT_EQ(nonce.size(), 16u);
    EXPECT_EQ(ping_payload(nonce), R"({"type":"ping","nonce":")" + nonce + "\"}");
    auto frame = [](const std::string& text) {
        Frame f;
        f.payload.assign(text.begin(), text.end());
        return f;
    };
    EXPECT_NO_THROW(check_pong(frame(R"({"type":"pong","nonce":"00000000000000ab"})"), "00000000000000ab"));
    // The nonce is compared as text: AB and ab are the same number but not the same echo. The
    // second body has the right nonce under the wrong type.
    for (const std::string bad : {R"({"type":"pong","nonce":"00000000000000AB"})", R"({"type":"ping","nonce":"00000000000000ab"})"}) {
        try {
            check_pong(frame(bad), "00000000000000ab");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "appliance returned an invalid PONG body");
        }
    }
    // A member too many or too few is a JSON failure, with the scanner's own text; the PONG
    // text covers the values.
    const std::pair<std::string, std::string> members[] = {
        {R"({"type":"pong","nonce":"00000000000000ab","x":1})", "invalid KOVA JSON: unexpected JSON object member"},
        {R"({"type":"pong"})", "invalid KOVA JSON: missing JSON object member"},
        {R"({"type":"pong","nonce":"00000000000000ab","nonce":"00000000000000ab"})", "invalid KOVA JSON: duplicate JSON key"},
    };
    // The third body repeats the nonce with an equal value, so a duplicate key is refused even
    // when nothing conflicts.
    for (const auto& [bad, text] : members) {
        try {
            check_pong(frame(bad), "00000000000000ab");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text) << bad;
        }
    }
}

// Apart from unknown, the names are the capability names without their abi. prefix, as in
// abi.auto.
TEST(Handshake, names_each_effect_interface_on_the_link) {
    EXPECT_EQ(effect_abi_protocol_name(EffectAbi::automatic), "auto");
    EXPECT_EQ(effect_abi_protocol_name(EffectAbi::legacy), "direct_cpp_legacy");
    EXPECT_EQ(effect_abi_protocol_name(EffectAbi::direct_v2), "direct_cpp_v2");
    EXPECT_EQ(effect_abi_protocol_name(EffectAbi::faust), "faust_adaptor");
    EXPECT_EQ(effect_abi_protocol_name(static_cast<EffectAbi>(9)), "unknown");
}

}  // namespace
}  // namespace orvex::appliance::detail
