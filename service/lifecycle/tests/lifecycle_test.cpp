// Lifecycle control between the client end and a real probe server.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <latch>
#include <thread>

#include "client/engine_client.hpp"
#include "client/handshake.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "json/json.hpp"
#include "service/lifecycle/lifecycle_control.hpp"
#include "service/probe_server.hpp"
#include "service/probe_server_impl.hpp"

namespace orvex::service {
namespace {

using namespace testing;
namespace proto = orvex::engine::protocol;

const LifecycleIdentity kIdentity{std::string(64, 'c'), std::string(64, 'd')};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        token = create_private_token_file(dir.location().token_file);
        ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        o.token = token;
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.lifecycle_identity = kIdentity;
        o.lifecycle_activity = [this] {
            if (hold_activity) client_gone.wait();
            return LifecycleActivity{graphs.load(), runtime.load()};
        };
        o.pooled_runtime = true;
        server = std::make_unique<ProbeServer>(std::move(o));
        server->start();
    }
    void TearDown() override { server->stop(); }

    PrivateDirectory dir;
    std::string token;
    std::atomic<std::uint16_t> graphs{0};
    std::atomic<bool> runtime{false};
    std::atomic<bool> hold_activity{false};
    std::latch client_gone{1};
    std::unique_ptr<ProbeServer> server;
};

TEST_F(Lifecycle, inspect_reports_and_changes_nothing) {
    const LifecycleResult result = lifecycle_control(dir.location(), kIdentity, false, 2000);
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.drain);
    EXPECT_EQ(result.active_clients, 0);
    EXPECT_FALSE(result.admission_stopped);
    EXPECT_EQ(result.owner_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(server->drain_requested());
    const auto text = lifecycle_json(result);
    EXPECT_EQ(orvex::json::parse(text, 8).asObject().size(), 11u);
    EXPECT_NE(text.find("\"capability\":\"orvex.lifecycle.v1\""), std::string::npos);
}

TEST_F(Lifecycle, drain_is_refused_while_busy_and_accepted_when_idle) {
    {
        // Another client connected: nothing changes.
        // Another connection, still in its handshake.
        link::Socket other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        link::unix_address(dir.location().endpoint, address);
        ASSERT_EQ(::connect(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(eventually([&] { return server->stats().active_clients == 1; }));
        const LifecycleResult busy = lifecycle_control(dir.location(), kIdentity, true, 2000);
        EXPECT_FALSE(busy.accepted);
        EXPECT_EQ(busy.active_clients, 1);
        EXPECT_FALSE(busy.admission_stopped);
    }
    ASSERT_TRUE(eventually([&] { return server->stats().active_clients == 0; }));
    graphs = 64;  // the gateway's session lock is held by a preparing graph
    const LifecycleResult preparing = lifecycle_control(dir.location(), kIdentity, true, 2000);
    EXPECT_FALSE(preparing.accepted);
    EXPECT_EQ(preparing.active_graphs, 64);
    EXPECT_EQ(preparing.active_clients, 0);
    graphs = 0;
    // The service counts a lifecycle connection until its own side has closed it, which may
    // come after this side has read the reply: wait for that before the next question.
    ASSERT_TRUE(eventually([&] { return server->stats().active_clients == 0; }));
    runtime = true;
    const LifecycleResult running = lifecycle_control(dir.location(), kIdentity, true, 2000);
    EXPECT_FALSE(running.accepted);
    EXPECT_TRUE(running.runtime_active);
    runtime = false;
    EXPECT_FALSE(server->drain_requested());
    ASSERT_TRUE(eventually([&] { return server->stats().active_clients == 0; }));

    const LifecycleResult drained = lifecycle_control(dir.location(), kIdentity, true, 2000);
    EXPECT_TRUE(drained.accepted);
    EXPECT_TRUE(drained.admission_stopped);
    EXPECT_TRUE(eventually([&] { return server->drain_requested(); }));
    // Admission has stopped: the next connection is closed unanswered.
    EXPECT_THROW(lifecycle_control(dir.location(), kIdentity, false, 2000), ConnectionClosed);
}

TEST_F(Lifecycle, an_accepted_drain_whose_reply_cannot_be_written_still_stops_the_service) {
    hold_activity = true;
    link::ClientSession session = link::client_handshake(dir.location(), 2000, link::SessionKind::lifecycle, false, "x");
    const auto request = link::json_bytes(
        orvex::json::Value(orvex::json::Object{{"schemaVersion", orvex::json::Value(std::uint64_t{1})},
                                               {"operation", orvex::json::Value("drain")},
                                               {"serviceSha256", orvex::json::Value(kIdentity.service_sha256)},
                                               {"runtimeManifestSha256",
                                                orvex::json::Value(kIdentity.runtime_manifest_sha256)}}),
        65536);
    proto::FrameHeader header;
    header.type = proto::MessageType::LIFECYCLE;
    header.flags = proto::FrameFlag::request;
    header.session_id = session.ack.session_id;
    header.message_id = 3;
    // Send the request and leave before the service answers: the reply cannot be written.
    link::write_frame(session.socket.get(), header, request, false);
    linger off{1, 0};
    ::setsockopt(session.socket.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    session.socket.reset();
    client_gone.count_down();
    EXPECT_TRUE(eventually([&] { return server->drain_requested(); }));
}

TEST_F(Lifecycle, refusals_on_both_ends) {
    EXPECT_EQ(message_of([&] { lifecycle_control(dir.location(), kIdentity, false, 0); }),
              "invalid installed lifecycle control identity/timeout");
    EXPECT_EQ(message_of([&] { lifecycle_control(dir.location(), kIdentity, false, 5001); }),
              "invalid installed lifecycle control identity/timeout");
    EXPECT_EQ(message_of([&] { lifecycle_control(dir.location(), {std::string(64, '0'), kIdentity.runtime_manifest_sha256}, false, 100); }),
              "invalid installed lifecycle control identity/timeout");
    // A foreign identity: the service closes the connection unanswered.
    EXPECT_THROW(lifecycle_control(dir.location(), {std::string(64, 'e'), kIdentity.runtime_manifest_sha256}, false, 2000),
                 ConnectionClosed);
    EXPECT_FALSE(server->drain_requested());
}

// What the service end refuses, and with which text. A refusal is never answered (the
// client sees its connection close) and changes nothing, so each case serves one
// lifecycle session on a socket pair, as the handshake hands it on after PONG.
TEST(LifecycleRefusals, the_service_end_refuses_with_its_text_and_changes_nothing) {
    constexpr std::uint64_t kSession = 0x1f1f;
    const auto request = [](std::string operation, std::string service, std::string extra = "",
                            std::string version = "1") {
        return "{\"schemaVersion\":" + version + ",\"operation\":\"" + operation + "\",\"serviceSha256\":\"" + service +
               "\",\"runtimeManifestSha256\":\"" + kIdentity.runtime_manifest_sha256 + "\"" + extra + "}";
    };
    const std::string inspect = request("inspect", kIdentity.service_sha256);
    struct Case {
        const char* name;
        std::string payload;
        std::uint64_t message_id;
        std::uint16_t graphs;       // what the activity reports
        bool offered;               // lifecycle control is configured
        bool admission_stopped;
        std::string text;
    };
    const Case cases[] = {
        {"control not offered", inspect, 3, 0, false, false, "installed lifecycle control is unavailable"},
        {"message id 4", inspect, 4, 0, true, false, "invalid lifecycle request envelope"},
        {"no object", "[1]", 3, 0, true, false, "service JSON value is not an object"},
        {"not JSON", "inspect", 3, 0, true, false, "service JSON payload is malformed"},
        {"a fifth key", request("inspect", kIdentity.service_sha256, ",\"force\":true"), 3, 0, true, false,
         "service JSON object has unexpected fields"},
        {"schema version 2", request("inspect", kIdentity.service_sha256, "", "2"), 3, 0, true, false,
         "service JSON integer is invalid"},
        {"another operation", request("restart", kIdentity.service_sha256), 3, 0, true, false,
         "lifecycle request does not match the installed owner identity"},
        {"a foreign service", request("drain", std::string(64, 'e')), 3, 0, true, false,
         "lifecycle request does not match the installed owner identity"},
        {"admission already stopped", request("drain", kIdentity.service_sha256), 3, 0, true, true,
         "owner lifecycle admission is already stopped"},
        {"65 graphs", inspect, 3, 65, true, false, "invalid owner lifecycle activity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeServerOptions o;
        o.token = std::string(64, 'c');
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.lifecycle_identity = kIdentity;
        if (c.offered) o.lifecycle_activity = [graphs = c.graphs] { return LifecycleActivity{graphs, false}; };
        ProbeServer::Impl server(std::move(o));
        server.active_clients = 1;  // this connection, as the accept loop counts it
        server.admission_stopped = c.admission_stopped;

        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        link::Socket client(pair[0]);
        link::Socket service(pair[1]);
        std::string thrown = "accepted";
        std::thread serving([&] {
            try {
                server.serve_lifecycle(service.get(), kSession);
            } catch (const std::exception& error) {
                thrown = error.what();
            }
            ::shutdown(service.get(), SHUT_RDWR);
        });
        proto::FrameHeader header;
        header.type = proto::MessageType::LIFECYCLE;
        header.flags = proto::FrameFlag::request;
        header.session_id = kSession;
        header.message_id = c.message_id;
        try {
            send_json(client.get(), header, c.payload);
        } catch (const ConnectionClosed&) {
            // Refused before the request was read.
        }
        EXPECT_THROW(receive(client.get()), ConnectionClosed) << "the refused request was answered";
        ::shutdown(client.get(), SHUT_RDWR);
        serving.join();
        EXPECT_EQ(thrown, c.text);
        EXPECT_EQ(server.admission_stopped.load(), c.admission_stopped);
        EXPECT_FALSE(server.drain_requested.load());
    }
}

}  // namespace
}  // namespace orvex::service
