// The stream's frame reader and writer against a peer that writes hand-built bytes on a
// socket pair.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "native_arm/stream.hpp"
#include "pedalboard/budget.hpp"
#include "protocol/little_endian.hpp"
#include "error_of.hpp"

namespace na = orvex::service::native_arm;
namespace le = orvex::engine::protocol::le;

namespace {

using Clock = std::chrono::steady_clock;

struct SocketPair {
    int service = -1;
    int peer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        service = fds[0];
        peer = fds[1];
        ::fcntl(service, F_SETFL, ::fcntl(service, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        ::close(service);
        if (peer >= 0) ::close(peer);
    }
    void write(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(peer, bytes.data(), bytes.size()));
    }
    void close_peer() {
        ::close(peer);
        peer = -1;
    }
};

// The 48 header bytes as a guest would write them; `tweak` edits them before use.
std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t flags, std::uint32_t payload,
                                 std::uint64_t session, std::uint64_t message, std::uint64_t correlation,
                                 std::uint64_t sequence) {
    std::vector<std::uint8_t> h(48, 0);
    std::memcpy(h.data(), "KOVA", 4);
    h[4] = 1;
    h[5] = 0;
    le::put16(&h[6], 48);
    le::put16(&h[8], type);
    le::put16(&h[10], flags);
    le::put32(&h[12], payload);
    le::put64(&h[16], session);
    le::put64(&h[24], message);
    le::put64(&h[32], correlation);
    le::put64(&h[40], sequence);
    return h;
}

std::vector<std::uint8_t> status_frame(const std::string& json, std::uint16_t flags = 4, std::uint64_t session = 0,
                                       std::uint64_t message = 1, std::uint64_t correlation = 0,
                                       std::uint64_t sequence = 0) {
    std::vector<std::uint8_t> f = header(0x7F01, flags, static_cast<std::uint32_t>(json.size()), session, message,
                                         correlation, sequence);
    f.insert(f.end(), json.begin(), json.end());
    return f;
}

const std::string kReady =
    R"({"abi":{"profile":"direct_cpp_v2"},"operation":"stream","protocol":{"magic":"KOVA","major":1,)"
    R"("maximum_block_frames":256,"maximum_events":64,"minor":0},"schema_version":1,"status":"ready"})";

using orvex::service::native_arm::testing::error_of;

Clock::time_point soon() { return Clock::now() + std::chrono::milliseconds(30); }
Clock::time_point later() { return Clock::now() + std::chrono::seconds(5); }

}  // namespace

TEST(FxguestStream, refuses_broken_envelopes_before_reading_their_payload) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"magic", 0, {'K', 'O', 'V', 'B'}, "Invalid native ARM worker envelope"},
        {"major", 4, {2}, "Invalid native ARM worker envelope"},
        {"minor", 5, {1}, "Invalid native ARM worker envelope"},
        {"header size", 6, {47, 0}, "Invalid native ARM worker envelope"},
        // Only the header is written: reading a payload would time out instead.
        {"payload of 4097 bytes", 12, {0x01, 0x10, 0, 0}, "Oversized native ARM worker response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::vector<std::uint8_t> h = header(513, 2, 0, 1, 2, 1, 1);
        std::copy(c.bytes.begin(), c.bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(c.offset));
        pair.write(h);
        na::Frame frame;
        EXPECT_EQ(c.error, error_of([&] { na::receive_frame(pair.service, frame, later(), {}); }));
    }
}

TEST(FxguestStream, reads_a_whole_frame_and_reports_a_truncated_one_or_a_silent_peer) {
    SocketPair pair;
    std::vector<std::uint8_t> f = status_frame(kReady);
    // Split across two writes: the reader must wait for the rest.
    pair.write(std::vector<std::uint8_t>(f.begin(), f.begin() + 30));
    pair.write(std::vector<std::uint8_t>(f.begin() + 30, f.end()));
    na::Frame frame;
    na::receive_frame(pair.service, frame, later(), {});
    EXPECT_EQ(f.size(), frame.length);
    EXPECT_EQ(0x7F01, frame.fields().type);
    EXPECT_EQ("ready", na::payload_json(frame).asObject().at("status").asString());

    EXPECT_EQ("Native ARM worker timed out", error_of([&] { na::receive_frame(pair.service, frame, soon(), {}); }));

    pair.write(std::vector<std::uint8_t>(f.begin(), f.begin() + 60));
    pair.close_peer();
    EXPECT_EQ("Could not read native ARM worker response",
              error_of([&] { na::receive_frame(pair.service, frame, later(), {}); }));
}

TEST(FxguestStream, a_cancel_callback_ends_the_wait) {
    SocketPair pair;
    int calls = 0;
    na::Frame frame;
    EXPECT_THROW(na::receive_frame(pair.service, frame, later(), [&] { return ++calls > 3; }),
                 orvex::service::GraphPreparationCanceled);
    EXPECT_GT(calls, 3);
}

TEST(FxguestStream, a_hung_up_peer_fails_the_write_and_a_dead_descriptor_the_wait) {
    SocketPair pair;
    pair.close_peer();
    na::Frame frame;
    frame.set_header({512, 1, 0, 1, 1, 0, 1});
    EXPECT_EQ("Could not write native ARM worker request", error_of([&] { na::send_frame(pair.service, frame, later()); }));
    const int gone = ::dup(pair.service);
    ::close(gone);
    EXPECT_EQ("Native ARM worker connection closed", error_of([&] { na::await(gone, POLLIN, later(), {}); }));
}

TEST(FxguestStream, readiness_must_carry_its_exact_header_schema_and_capabilities) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // empty: accepted
    };
    std::string diverged = kReady;
    diverged.replace(diverged.find("256"), 3, "128");
    std::string wrong_schema = kReady;
    wrong_schema.replace(wrong_schema.find("\"schema_version\":1"), 18, "\"schema_version\":2");
    std::string wrong_operation = kReady;
    wrong_operation.replace(wrong_operation.find("\"stream\""), 8, "\"inspect\"");
    const Case cases[] = {
        {"ready", status_frame(kReady), ""},
        {"message id 2", status_frame(kReady, 4, 0, 2), "Invalid native ARM worker readiness envelope"},
        {"response flag", status_frame(kReady, 2), "Invalid native ARM worker readiness envelope"},
        {"session 1", status_frame(kReady, 4, 1), "Invalid native ARM worker readiness envelope"},
        {"process result type", header(513, 4, 0, 0, 1, 0, 0), "Invalid native ARM worker readiness envelope"},
        {"schema 2", status_frame(wrong_schema), "Invalid native ARM worker readiness status"},
        {"operation", status_frame(wrong_operation), "Invalid native ARM worker readiness status"},
        {"capabilities", status_frame(diverged), "Native ARM worker capabilities diverged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.write(c.bytes);
        EXPECT_EQ(c.error, error_of([&] {
                      const auto status = na::receive_readiness(pair.service, later(), {});
                      na::check_capabilities(status);
                  }));
    }
    SocketPair pair;
    pair.write(status_frame("{not json"));
    EXPECT_THROW(na::receive_readiness(pair.service, later(), {}), orvex::json::ParseError);
}

TEST(FxguestStream, stop_needs_a_stopped_answer_to_that_stop) {
    const std::string stopped = R"({"operation":"stream","schema_version":1,"status":"stopped"})";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"answer", status_frame(stopped, 2, 1, 6, 5, 5), ""},
        {"repeated message id", status_frame(stopped, 2, 1, 4, 5, 5), "Invalid native ARM worker stop response"},
        {"other correlation", status_frame(stopped, 2, 1, 6, 4, 5), "Invalid native ARM worker stop response"},
        {"event flag", status_frame(stopped, 4, 1, 6, 5, 5), "Invalid native ARM worker stop response"},
        {"still streaming", status_frame(R"({"operation":"stream","schema_version":1,"status":"ok"})", 2, 1, 6, 5, 5),
         "Invalid native ARM worker stop response"},
        {"envelope", [] {
             auto f = header(0x7F01, 2, 0, 1, 6, 5, 5);
             f[4] = 3;
             return f;
         }(),
         "Invalid native ARM worker envelope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.write(c.bytes);
        EXPECT_EQ(c.error, error_of([&] { na::exchange_stop(pair.service, 5, 4, later()); }));
        std::uint8_t sent[48];
        ASSERT_EQ(48, ::read(pair.peer, sent, sizeof sent));
        EXPECT_EQ(0x7F00, le::get16(sent + 8));
        EXPECT_EQ(0u, le::get32(sent + 12));
        EXPECT_EQ(5u, le::get64(sent + 24));
        EXPECT_EQ(5u, le::get64(sent + 40));
    }
}

TEST(FxguestStream, a_peer_that_stops_reading_times_the_writer_out) {
    SocketPair pair;
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(pair.service, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    na::Frame frame;
    frame.set_header({512, 1, 4096, 1, 1, 0, 1});
    std::string error;
    for (int i = 0; i < 256 && error.empty(); ++i) error = error_of([&] { na::send_frame(pair.service, frame, soon()); });
    EXPECT_EQ("Native ARM worker timed out", error);
}
