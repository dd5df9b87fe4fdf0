/*
 * Tests the framing layer of the link below any session: building request frames, reading and
 * checking replies, turning error replies into exceptions, and connecting to a Unix socket. A
 * LinkPeer holds both ends, so a test writes raw guest bytes at one end and reads them through the
 * code under test at the other. Most tables start from a frame or body that passes and break one
 * thing at a time, then compare the error text. The order of the checks matters, since it decides
 * which message is seen.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <system_error>

#include "link_peer.hpp"
#include "platform/private_files.hpp"

namespace orvex::appliance::detail {
namespace {

using testing::LinkPeer;
using testing::raw_frame;
using testing::RawHeader;
using Clock = std::chrono::steady_clock;

// Has to equal the session id a RawHeader starts with, because frames whose session_id is left
// alone are expected to match it.
constexpr std::uint64_t kSession = 0x1122334455667788ull;

Deadline soon() { return Clock::now() + std::chrono::seconds(5); }

// Also catches std::system_error, which derives from std::exception; tests that need the error
// code catch it themselves.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::string pong(const std::string& nonce = "0011223344556677") {
    return R"({"type":"pong","nonce":")" + nonce + "\"}";
}

// The defaults form a body that passes the checks, so a case that replaces the instance or the
// code breaks that one field.
std::string fault_body(const std::string& instance = "000000000000feed", const std::string& code = "INSTANCE_FAULTED") {
    return R"({"type":"instanceFault","instanceId":")" + instance + R"(","code":")" + code +
           R"(","message":"crashed","lastSequence":7})";
}

// The members are pasted in as raw JSON text, which lets a case leave out a required member or
// give one the wrong type.
std::string error_body(const std::string& members) {
    return R"({"type":"error",)" + members + "}";
}

TEST(LinkFrames, a_request_frame_has_the_kova_header_then_the_payload) {
    LinkPeer peer;
    send_request(peer.client, link_type::ping, kSession, 9, 0, std::string_view("{}"), 1024, soon());
    const std::vector<std::uint8_t> frame = peer.read_frame();
    // Fields not set here keep the RawHeader defaults, and the comparison covers the complete
    // frame, so a change in the layout or in a default value shows up.
    RawHeader expected;
    expected.type = link_type::ping;
    expected.flags = 1;
    expected.message_id = 9;
    expected.correlation_id = 0;
    EXPECT_EQ(frame, raw_frame(expected, std::string("{}")));
}

TEST(LinkFrames, request_payloads_outside_the_negotiated_bounds_are_not_sent) {
    LinkPeer peer;
    const std::string big(1025, 'x');
    // Both the payload and the limit are checked: an empty payload, 1025 bytes against 1024, a
    // limit of 0, a limit of 65537 although the payload is two bytes, and 65537 bytes against
    // 65536.
    for (const auto& entry : std::vector<std::pair<std::string, std::uint32_t>>{
             {"", 1024}, {big, 1024}, {"{}", 0}, {"{}", 65537}, {std::string(65537, 'x'), 65536}}) {
        EXPECT_EQ(error_of([&] {
                      send_request(peer.client, 4, kSession, 2, 0, std::string_view(entry.first), entry.second, soon());
                  }),
                  "outgoing KOVA request payload is outside negotiated bounds");
    }
    // The header announces 3 bytes and gets 2. Sent like that, the reader would take the first
    // byte of the next frame as payload.
    Header header;
    header.payload_bytes = 3;
    EXPECT_EQ(error_of([&] { (void)frame_bytes(header, std::vector<std::uint8_t>(2)); }),
              "internal KOVA payload size mismatch");
}

TEST(LinkFrames, refuses_headers_and_envelopes_that_break_a_rule) {
    // 44 bytes is one more than the refused 43-byte case below and well under the 4096 limit,
    // which leaves sequence 0 as the rule broken in the case that uses it.
    const std::vector<std::uint8_t> result44(44, 0);
    struct Case {
        const char* name;
        RawHeader header;
        std::vector<std::uint8_t> payload;
        const char* error;
    };
    // Applies one change to a fresh default header, so a case does not inherit what an earlier one
    // altered.
    auto with = [](auto change) {
        RawHeader h;
        change(h);
        return h;
    };
    const std::string pong_text = pong();
    const std::vector<std::uint8_t> json(pong_text.begin(), pong_text.end());
    const Case cases[] = {
        {"bad magic", with([](RawHeader& h) { h.magic = "KOVB"; }), json, "KOVA peer returned an invalid frame header"},
        {"major 2", with([](RawHeader& h) { h.major = 2; }), json, "KOVA peer returned an invalid frame header"},
        {"empty payload", with([](RawHeader& h) { h.payload_bytes = 0; }), {}, "KOVA peer returned an invalid frame envelope"},
        {"response without correlation", with([](RawHeader& h) { h.correlation_id = 0; }), json,
         "KOVA peer returned an invalid frame envelope"},
        {"pong with a sequence", with([](RawHeader& h) { h.sequence = 1; }), json,
         "KOVA peer returned an invalid frame envelope"},
        {"pong as an event", with([](RawHeader& h) { h.flags = 4; h.correlation_id = 0; }), json,
         "KOVA peer returned an invalid frame envelope"},
        {"a HELLO from the guest", with([](RawHeader& h) { h.type = 1; h.flags = 1; h.correlation_id = 0; }), json,
         "KOVA peer returned an invalid frame envelope"},
        {"message id 0", with([](RawHeader& h) { h.message_id = 0; }), json, "KOVA peer returned an invalid frame envelope"},
        {"session 0", with([](RawHeader& h) { h.session_id = 0; }), json, "KOVA peer returned an invalid frame envelope"},
        {"error event with session 0", with([](RawHeader& h) { h.type = 3; h.flags = 4; h.session_id = 0; h.correlation_id = 0; }),
         json, "KOVA peer returned an invalid frame envelope"},
        {"process result with sequence 0", with([](RawHeader& h) { h.type = 513; }), result44,
         "KOVA peer returned an invalid frame envelope"},
        {"process result of 43 bytes", with([](RawHeader& h) { h.type = 513; h.sequence = 1; }),
         std::vector<std::uint8_t>(43), "KOVA peer returned an invalid frame envelope"},
        {"process result of 4097 bytes", with([](RawHeader& h) { h.type = 513; h.sequence = 1; }),
         std::vector<std::uint8_t>(4097), "KOVA peer returned an invalid frame envelope"},
        {"payload over the JSON limit", with([](RawHeader& h) { h.payload_bytes = 1025; }), {},
         "KOVA peer exceeded the negotiated payload limit"},
    };
    // The last case announces 1025 bytes but sends none. It must be refused from the header alone;
    // a reader that waited for the payload first would run into the deadline and report that
    // instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case: a refused frame can leave its payload unread in the stream,
        // and the next read would take those bytes for a header.
        LinkPeer peer;
        peer.write(raw_frame(c.header, c.payload));
        // 1024 is the limit for JSON payloads and 4096 the one for binary payloads such as process
        // results, which is why 4097 bytes break the latter.
        EXPECT_EQ(error_of([&] { (void)read_frame(peer.client, soon(), 1024, 4096); }), c.error);
    }
}

TEST(LinkFrames, an_error_response_may_carry_session_zero) {
    LinkPeer peer;
    RawHeader h;
    h.type = 3;
    // An error reply may come before a session exists, for example when authentication fails. The
    // exception covers replies; the table above refuses an error event with session 0.
    h.session_id = 0;
    peer.write(raw_frame(h, error_body(R"("code":"AUTH_FAILED","message":"no","fatal":true,"retryable":false)")));
    const Frame frame = read_frame(peer.client, soon(), 65536, 4096);
    EXPECT_EQ(frame.type, 3);
    // Reading accepts the frame as well formed, and turning its content into an exception is this
    // separate step.
    EXPECT_EQ(error_of([&] { throw_if_error(frame); }), "appliance returned KOVA error: AUTH_FAILED: no");
}

TEST(LinkFrames, a_guest_that_closes_mid_frame_resets_the_read) {
    LinkPeer peer;
    std::vector<std::uint8_t> frame = raw_frame(RawHeader{}, pong());
    frame.resize(30);
    peer.write(frame);
    // Closing the other end makes the stream finish after 30 bytes. If it stayed open, the read
    // would wait for the rest until its deadline.
    peer.close_peer();
    try {
        (void)read_frame(peer.client, soon(), 65536, 4096);
        FAIL() << "read a truncated frame";
    } catch (const std::system_error& e) {
        // An orderly close in the middle of a frame is reported as a connection reset, so callers
        // see one kind of error for a guest that went away.
        EXPECT_EQ(e.code().value(), ECONNRESET);
        EXPECT_EQ(std::string(e.what()).rfind("read KOVA", 0), 0u) << e.what();
    }
}

TEST(LinkFrames, transfers_respect_the_deadline_and_empty_ones_never_wait) {
    LinkPeer peer;
    const Deadline past = Clock::now() - std::chrono::milliseconds(1);
    std::vector<std::uint8_t> none;
    // With nothing to move, the deadline is not looked at, even though it has passed.
    EXPECT_NO_THROW(peer.client.transfer({}, none, past));
    std::vector<std::uint8_t> buffer(4);
    // The first argument is the data to send and the second the buffer to fill, so these two lines
    // cover reading and writing.
    EXPECT_EQ(error_of([&] { peer.client.transfer({}, buffer, past); }), "KOVA I/O deadline expired");
    EXPECT_EQ(error_of([&] { peer.client.transfer(buffer, {}, past); }), "KOVA I/O deadline expired");
    // Nothing arrives: the read gives up at its deadline.
    EXPECT_EQ(error_of([&] { peer.client.transfer({}, buffer, Clock::now() + std::chrono::milliseconds(20)); }),
              "KOVA I/O deadline expired");
}

TEST(LinkFrames, fault_events_ahead_of_the_response_are_checked_and_skipped) {
    LinkPeer peer;
    RawHeader event;
    event.type = 768;
    event.flags = 4;
    event.correlation_id = 0;
    // Ids have to rise but may leave gaps: starting from 2, the events 3, 5 and 9 are accepted,
    // and the response with 10 still lies above them.
    for (std::uint64_t id : {3, 5, 9}) {
        event.message_id = id;
        peer.write(raw_frame(event, fault_body()));
    }
    RawHeader response;
    // An id of 9 or less would be refused here, because skipped events move the last seen id
    // forward too.
    response.message_id = 10;
    response.correlation_id = 4;
    peer.write(raw_frame(response, pong()));
    std::uint64_t last = 2;
    // last is read and updated: it goes in as 2 and comes out as 10, ready for the next call.
    // Passing a stale value would let old ids through.
    const Frame frame = read_correlated_response(peer.client, link_type::pong, kSession, 4, 0, last, 1024, 4096, soon());
    EXPECT_EQ(frame.message_id, 10u);
    EXPECT_EQ(last, 10u);
}

TEST(LinkFrames, refuses_fault_events_and_responses_that_do_not_fit_the_session) {
    // An event answers no request, so its correlation id is 0. Message id 3 is just above the last
    // id of 2 used below, so the order check passes unless a case changes it.
    auto event = [](auto change) {
        RawHeader h;
        h.type = 768;
        h.flags = 4;
        h.correlation_id = 0;
        h.message_id = 3;
        change(h);
        return h;
    };
    // Separate from the event builder because a response keeps the header's default type, flags
    // and correlation id; here too the id is 3 by default.
    auto response = [](auto change) {
        RawHeader h;
        h.message_id = 3;
        change(h);
        return h;
    };
    const struct {
        const char* name;
        RawHeader header;
        std::string body;
        const char* error;
    } cases[] = {
        {"event id not rising", event([](RawHeader& h) { h.message_id = 2; }), fault_body(),
         "appliance returned an invalid INSTANCE_FAULT envelope"},
        {"event of another session", event([](RawHeader& h) { h.session_id = 7; }), fault_body(),
         "appliance returned an invalid INSTANCE_FAULT envelope"},
        {"event with an unknown code", event([](RawHeader&) {}), fault_body("000000000000feed", "OOPS"),
         "appliance returned an invalid INSTANCE_FAULT body"},
        {"event with a zero instance", event([](RawHeader&) {}), fault_body("0000000000000000"),
         "HELLO_ACK contains an invalid sessionId"},
        {"event with an extra member", event([](RawHeader&) {}),
         R"({"type":"instanceFault","instanceId":"000000000000feed","code":"INSTANCE_FAULTED","message":"","lastSequence":1,"x":1})",
         "invalid KOVA JSON: unexpected JSON object member"},
        {"response id not rising", response([](RawHeader& h) { h.message_id = 2; }), pong(),
         "appliance returned an uncorrelated KOVA response"},
        {"response to another request", response([](RawHeader& h) { h.correlation_id = 1; }), pong(),
         "appliance returned an uncorrelated KOVA response"},
        {"response of another session", response([](RawHeader& h) { h.session_id = 8; }), pong(),
         "appliance returned an uncorrelated KOVA response"},
        {"guest ping", response([](RawHeader& h) { h.type = 4; h.flags = 1; h.correlation_id = 0; }), pong(),
         "appliance returned an uncorrelated KOVA response"},
        {"wrong type", response([](RawHeader& h) { h.type = 257; }), pong(),
         "appliance returned an unexpected KOVA response type or sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkPeer peer;
        peer.write(raw_frame(c.header, c.body));
        // Reset for each case, since the call advances it; with a value carried over, id 3 could
        // be refused as not rising.
        std::uint64_t last = 2;
        EXPECT_EQ(error_of([&] {
                      (void)read_correlated_response(peer.client, link_type::pong, kSession, 2, 0, last, 1024, 4096,
                                                     soon());
                  }),
                  c.error);
    }
}

TEST(LinkFrames, error_replies_carry_code_and_message_or_name_the_broken_field) {
    std::string text512;
    // Each round adds one character of two bytes, giving 512 characters in 1024 bytes. That
    // message is accepted and one more letter is refused, so a limit of 512 counted in bytes would
    // be wrong.
    for (int i = 0; i < 512; ++i) text512 += "\xC3\xA9";
    // The optional members differ in what they take: instanceId may be null, while detailCode may
    // be absent but not null, empty, lower case or 65 characters long. Numbers do not pass for
    // booleans, and leaving out retryable is an error.
    const struct {
        std::string members;
        std::string error;
    } cases[] = {
        {R"("code":"LIMIT_EXCEEDED","message":"too big","fatal":false,"retryable":true)",
         "appliance returned KOVA error: LIMIT_EXCEEDED: too big"},
        {R"("code":"SHUTTING_DOWN","message":"","fatal":true,"retryable":false,"instanceId":null,"detailCode":"X")",
         "appliance returned KOVA error: SHUTTING_DOWN: "},
        {R"("code":"ABI_ERROR","message":")" + text512 + R"(","fatal":true,"retryable":false)",
         "appliance returned KOVA error: ABI_ERROR: " + text512},
        {R"("code":"ABI_ERROR","message":")" + text512 + R"(x","fatal":true,"retryable":false)",
         "appliance returned an invalid ERROR message"},
        {R"("code":"NOPE","message":"m","fatal":true,"retryable":false)", "appliance returned an invalid ERROR code"},
        {R"("code":"ABI_ERROR","message":"m","fatal":1,"retryable":false)", "invalid KOVA JSON: expected boolean"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true,"retryable":false,"detailCode":"")",
         "appliance returned an invalid ERROR detailCode"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true,"retryable":false,"detailCode":"lower")",
         "appliance returned an invalid ERROR detailCode"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true,"retryable":false,"detailCode":")" + std::string(65, 'A') + "\"",
         "appliance returned an invalid ERROR detailCode"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true,"retryable":false,"detailCode":null)",
         "invalid KOVA JSON: unexpected token"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true,"retryable":false,"instanceId":"00000000000000FF")",
         "HELLO_ACK contains an invalid sessionId"},
        {R"("code":"ABI_ERROR","message":"m","fatal":true)", "invalid KOVA JSON: missing JSON object member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // The frame is filled in by hand, without a socket, so the cases concern the reading of
        // the body and not the envelope checks.
        Frame frame;
        frame.type = link_type::error;
        const std::string body = error_body(c.members);
        frame.payload.assign(body.begin(), body.end());
        EXPECT_EQ(error_of([&] { throw_if_error(frame); }), c.error);
    }
    // Frames of another type pass through untouched, whatever their body holds, so the function
    // can be called on a reply before its type is known.
    Frame other;
    other.type = link_type::pong;
    other.payload.assign({'{', '}'});
    EXPECT_NO_THROW(throw_if_error(other));
    // The frame type says error but the body calls itself "err"; both have to agree before code
    // and message are used.
    Frame wrong_type;
    wrong_type.type = link_type::error;
    const std::string body = R"({"type":"err","code":"ABI_ERROR","message":"m","fatal":true,"retryable":false})";
    wrong_type.payload.assign(body.begin(), body.end());
    EXPECT_EQ(error_of([&] { throw_if_error(wrong_type); }), "appliance returned an invalid ERROR body");
}

TEST(LinkConnect, refuses_long_paths_and_waits_for_a_listener_until_the_deadline) {
    ByteStream stream;
    // 104 characters is one too many. With its terminating zero, a path of 103 fills the 104-byte
    // sun_path of macOS and also fits the 108 bytes on Linux.
    EXPECT_EQ(error_of([&] { stream.connect_until(std::string(104, 'x'), soon()); }), "KOVA Unix socket path is too long");
    // The deadline has already passed, so the call gives up with the same message as one that
    // waited in vain.
    EXPECT_EQ(error_of([&] { stream.connect_until("/tmp/x", Clock::now() - std::chrono::milliseconds(1)); }),
              "timed out waiting for the appliance KOVA endpoint");
    const std::string directory = create_private_temp_directory();
    const std::string missing = directory + "/kova.sock";
    // The folder exists but the socket does not, which counts as an appliance that is not up yet:
    // the wait ends with the deadline, not with a file error.
    EXPECT_EQ(error_of([&] { stream.connect_until(missing, Clock::now() + std::chrono::milliseconds(50)); }),
              "timed out waiting for the appliance KOVA endpoint");
    // A failed attempt must leave the stream unconnected and usable, since the same object
    // connects successfully further down.
    EXPECT_FALSE(stream.connected());

    // A 103-byte path is accepted.
    std::string long_path = directory + "/";
    // Pads the path to exactly 103 characters. The subtraction is unsigned, so the folder part
    // must not be longer than that or the count wraps to a huge value.
    long_path += std::string(103 - long_path.size(), 's');
    ASSERT_EQ(long_path.size(), 103u);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the structure supplies the terminator, because the copy below brings over the
    // characters of the path without one.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(long_path.begin(), long_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the connection from the listen backlog, so no accept call or second
    // thread is needed.
    ASSERT_EQ(::listen(listener, 1), 0);
    stream.connect_until(long_path, soon());
    EXPECT_TRUE(stream.connected());
    ::close(listener);
    // Closing the listener does not delete its socket file; removing the folder does.
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace orvex::appliance::detail
