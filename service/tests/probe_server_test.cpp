// The probe server with real engine clients over a real Unix socket.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "client/discovery.hpp"
#include "client/engine_client.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "service/probe_server.hpp"

namespace orvex::service {
namespace {

using namespace testing;

class ProbeServerTest : public ::testing::Test {
protected:
    void SetUp() override { token = create_private_token_file(dir.location().token_file); }

    ProbeServerOptions options(std::int64_t upkeep_ms = 2000) const {
        ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        o.token = token;
        o.runtime_image_sha256 = kDigestA;
        o.arm_host_sha256 = kDigestB;
        o.maximum_clients = 16;
        o.token_upkeep_interval = upkeep_ms;
        o.pooled_runtime = true;
        return o;
    }

    link::Socket raw_connection() const {
        link::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        link::unix_address(dir.location().endpoint, address);
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        return socket;
    }

    PrivateDirectory dir;
    std::string token;
};

TEST_F(ProbeServerTest, HandshakeWithARealEngineClient) {
    ProbeServer server(options());
    server.start();
    std::uint64_t first = 0;
    {
        EngineClient client(dir.location(), 2000);
        first = client.session_id();
        EXPECT_NE(first, 0u);
    }
    const HelloAck ack = probe(dir.location(), 750);
    EXPECT_EQ(ack.session_id, first + 1);
    EXPECT_TRUE(ack.pooled_runtime);
    EXPECT_EQ(ack.runtime_image_sha256, kDigestA);
    EXPECT_EQ(ack.arm_host_sha256, kDigestB);
    EXPECT_TRUE(eventually([&] { return server.stats().active_clients == 0; }));
    const ProbeServerStats stats = server.stats();
    EXPECT_EQ(stats.accepted_clients, 2u);
    EXPECT_EQ(stats.authenticated_clients, 2u);
    EXPECT_EQ(stats.rejected_clients, 0u);
    // This server has no gateway: the engine client's session goes on to the request loop
    // after its PONG and ends there as a failure; the plain probe ends cleanly.
    EXPECT_EQ(stats.connection_failures, 1u);
    EXPECT_GE(stats.peak_clients, 1);
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(dir.location().endpoint));
    server.stop();

    ProbeServerOptions plain = options();
    plain.pooled_runtime = false;
    ProbeServer second(std::move(plain));
    second.start();
    EXPECT_FALSE(probe(dir.location(), 750).pooled_runtime);
}

TEST_F(ProbeServerTest, RefusedHellosAndTheirCounters) {
    ProbeServer server(options());
    server.start();
    // A well-formed but wrong token gets the ERROR frame.
    PrivateDirectory other;
    create_private_token_file(other.location().token_file);
    Location wrong = dir.location();
    wrong.token_file = other.location().token_file;
    EXPECT_EQ(message_of([&] { EngineClient client(wrong, 2000); }), "local service rejected authentication");
    EXPECT_TRUE(eventually([&] { return server.stats().rejected_clients == 1; }));
    {
        // The ERROR frame itself, as the peer reads it, and then the end of the connection.
        link::Socket socket = raw_connection();
        send_frame(socket.get(), link::hello_header(), link::hello_payload(std::string(64, 'e'), true, false));
        const link::Frame error = receive(socket.get());
        EXPECT_EQ(error.header.type, proto::MessageType::ERROR);
        EXPECT_EQ(error.header.flags, proto::FrameFlag::response);
        EXPECT_EQ(error.header.session_id, 0u);
        EXPECT_EQ(error.header.message_id, 1u);
        EXPECT_EQ(error.header.correlation_id, 1u);
        EXPECT_EQ(error.header.sequence, 0u);
        EXPECT_EQ(orvex::json::parse(text_of(error.payload), 8),
                  orvex::json::parse(R"({"type":"error","code":"AUTHENTICATION_FAILED","message":"service authentication failed",)"
                                     R"("fatal":true,"retryable":false,"instanceId":null})",
                                     8));
        EXPECT_THROW(receive(socket.get()), ConnectionClosed);
        EXPECT_TRUE(eventually([&] { return server.stats().rejected_clients == 2; }));
    }

    const auto send_hello = [&](const std::string& from, const std::string& to) {
        link::Socket socket = raw_connection();
        std::string hello = text_of(link::hello_payload(token, true, false));
        hello = replace_once(hello, from, to);
        send_json(socket.get(), link::hello_header(), hello);
        char byte;
        return ::recv(socket.get(), &byte, 1, 0);  // 0: closed without an answer
    };
    EXPECT_EQ(send_hello(token, token.substr(1)), 0);  // 63 characters: no ERROR frame
    EXPECT_TRUE(eventually([&] { return server.stats().rejected_clients == 3; }));
    EXPECT_EQ(send_hello("0.3.0-gateway-v1", std::string(33, 'v')), 0);
    EXPECT_EQ(send_hello("\"maxEventsPerBlock\":64", "\"maxEventsPerBlock\":47"), 0);
    EXPECT_EQ(send_hello("[44100]", "[44100,48000]"), 0);
    EXPECT_TRUE(eventually([&] { return server.stats().connection_failures == 3; }));
    EXPECT_EQ(server.stats().authenticated_clients, 0u);

    // Any printable version is a probe session: acknowledged, ponged, then closed.
    link::Socket socket = raw_connection();
    send_json(socket.get(), link::hello_header(),
              replace_once(text_of(link::hello_payload(token, true, false)), "0.3.0-gateway-v1", "1.0"));
    const HelloAck ack = link::parse_hello_ack(receive(socket.get()));
    send_frame(socket.get(), link::ping_header(ack.session_id), link::ping_payload());
    link::validate_pong(receive(socket.get()), ack.session_id);
    char byte;
    EXPECT_EQ(::recv(socket.get(), &byte, 1, 0), 0);
}

TEST_F(ProbeServerTest, TokenFileIsPutBackWhileTheSocketIsOurs) {
    ProbeServer server(options(20));
    server.start();
    ::unlink(dir.location().token_file.c_str());
    ASSERT_TRUE(eventually([&] { return server.stats().token_repairs == 1; }));
    EXPECT_EQ(load_private_token_file(dir.location().token_file), token);
    std::ofstream(dir.location().token_file, std::ios::trunc) << std::string(64, 'f');
    ASSERT_TRUE(eventually([&] { return server.stats().token_repairs == 2; }));
    EXPECT_EQ(load_private_token_file(dir.location().token_file), token);
}

TEST_F(ProbeServerTest, TokenFileIsLeftAloneOnceTheSocketIsAnotherOne) {
    ProbeServer server(options(1));
    server.start();
    // Keep a second name for the server's socket, then let another socket take the path.
    PrivateDirectory side;
    const auto alias = side.path() / "kova.sock";
    ASSERT_EQ(::link(dir.location().endpoint.c_str(), alias.c_str()), 0);
    ::unlink(dir.location().endpoint.c_str());
    link::Socket other(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    link::unix_address(dir.location().endpoint, address);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::unlink(dir.location().token_file.c_str());
    std::ofstream(side.path() / "auth-token") << token;
    ::chmod((side.path() / "auth-token").c_str(), 0600);
    // Every accept-loop turn that admits a probe ran the token check before it (the
    // interval is 1 ms and the probes are further apart than that).
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_NO_THROW(probe(Location{alias, side.path() / "auth-token"}, 750));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.location().token_file));
    EXPECT_EQ(server.stats().token_repairs, 0u);
    EXPECT_EQ(server.stats().authenticated_clients, 3u);
    server.stop();
    EXPECT_TRUE(std::filesystem::exists(dir.location().endpoint));  // the other socket stays
}

// A gateway that owns nothing: its sessions stay open, waiting for requests.
class IdleGateway : public EffectGatewayBackend {
public:
    std::uint64_t resolve_effect(const std::string&) override { return 0; }
    GatewayInstanceInfo create_instance(const GatewayCreateRequest&) override { throw std::runtime_error("idle"); }
    GatewayProcessResult process_block(const GatewayProcessRequest&) override { throw std::runtime_error("idle"); }
    GatewayControlResult set_controls(const GatewayControlRequest&) override { throw std::runtime_error("idle"); }
    void destroy_instance(std::uint64_t) override {}
};

TEST_F(ProbeServerTest, AtMostSixteenSessionsAreServed) {
    ProbeServerOptions o = options();
    o.gateway = std::make_shared<IdleGateway>();
    ProbeServer server(std::move(o));
    server.start();
    std::vector<std::unique_ptr<EngineClient>> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(std::make_unique<EngineClient>(dir.location(), 2000));
    ASSERT_TRUE(eventually([&] { return server.stats().sessions == 16; }));
    EXPECT_THROW(EngineClient(dir.location(), 2000), std::exception);  // closed unanswered
    ASSERT_TRUE(eventually([&] { return server.stats().active_clients == 16; }));
    const ProbeServerStats stats = server.stats();
    EXPECT_EQ(stats.accepted_clients, 17u);
    EXPECT_EQ(stats.rejected_clients, 1u);
    EXPECT_EQ(stats.sessions, 16);
    EXPECT_EQ(stats.peak_clients, 17);
    sessions.clear();
    ASSERT_TRUE(eventually([&] { return server.stats().active_clients == 0; }));
    EXPECT_EQ(server.stats().rejected_clients, 1u);
}

// Connections that send part of a header and then nothing wait in a bounded queue of
// their own with their own deadline: they never hold a session's place, the oldest gives
// way to a new one, and the application's client is served while they wait.
TEST_F(ProbeServerTest, UnauthenticatedConnectionsNeverTakeASessionsPlace) {
    ProbeServerOptions o = options();
    o.gateway = std::make_shared<IdleGateway>();
    o.maximum_pending_handshakes = 8;
    o.handshake_timeout_ms = 2000;
    ProbeServer server(std::move(o));
    server.start();
    std::vector<link::Socket> stalled;
    const std::array<std::uint8_t, 10> part{'K', 'O', 'V', 'A'};
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(raw_connection());
        ASSERT_EQ(::send(stalled.back().get(), part.data(), part.size(), MSG_NOSIGNAL), 10);
    }
    ASSERT_TRUE(eventually([&] { return server.stats().accepted_clients == 20; }));
    EXPECT_LE(server.stats().pending_handshakes, 8);
    EXPECT_EQ(server.stats().rejected_clients, 12u);  // the oldest gave way
    EXPECT_EQ(server.stats().sessions, 0);
    std::vector<std::unique_ptr<EngineClient>> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(std::make_unique<EngineClient>(dir.location(), 2000));
    EXPECT_EQ(server.stats().sessions, 16);
    // The stalled ones are dropped at their deadline.
    EXPECT_TRUE(eventually([&] { return server.stats().pending_handshakes == 0; }));
    for (link::Socket& socket : stalled) {
        char byte;
        EXPECT_EQ(::recv(socket.get(), &byte, 1, 0), 0);
    }
}

TEST_F(ProbeServerTest, StaleSocketOfOursIsReplacedAnythingElseRefused) {
    const auto& endpoint = dir.location().endpoint;
    {
        // A socket whose listener is gone, as after a crash.
        link::Socket dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        link::unix_address(endpoint, address);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(dead.get(), 1), 0);
    }
    {
        ProbeServer server(options());
        server.start();
        EXPECT_EQ(probe(dir.location(), 750).arm_host_sha256, kDigestB);
        // A second server finds a live socket and leaves it alone.
        ProbeServer rival(options());
        EXPECT_EQ(message_of([&] { rival.start(); }), "local service endpoint already exists");
        EXPECT_NO_THROW(probe(dir.location(), 750));
    }
    std::ofstream(endpoint) << "not a socket";
    ProbeServer server(options());
    EXPECT_EQ(message_of([&] { server.start(); }), "local service endpoint already exists");
    EXPECT_TRUE(std::filesystem::is_regular_file(endpoint));
}

TEST_F(ProbeServerTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ProbeServer server(options());
    server.start();
    // Another user cannot reach the private directory; give it a second name for the
    // socket in a directory it may enter, and let it connect there.
    std::string pattern = "/tmp/orvex-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path open_dir = pattern;
    ::chmod(open_dir.c_str(), 0755);
    const auto alias = open_dir / "kova.sock";
    ASSERT_EQ(::link(dir.location().endpoint.c_str(), alias.c_str()), 0);
    ::chmod(alias.c_str(), 0666);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        link::unix_address(alias, address);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        char byte;
        ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 4);  // closed without an answer
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually([&] { return server.stats().rejected_clients == 1; }));
    EXPECT_EQ(server.stats().authenticated_clients, 0u);
    std::filesystem::remove_all(open_dir);
}

// The descriptor of the listening socket bound at `path`.
int find_listener(const std::filesystem::path& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_un address{};
        socklen_t address_size = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
            address.sun_family == AF_UNIX && path == address.sun_path) {
            return fd;
        }
    }
    return -1;
}

TEST_F(ProbeServerTest, ListenerFailureIsReported) {
    ProbeServer server(options());
    server.start();
    EXPECT_FALSE(server.listener_failed());
    const int listener = find_listener(dir.location().endpoint);
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    ASSERT_TRUE(eventually([&] { return server.listener_failed(); }));
    EXPECT_EQ(server.listener_failure(), "local service listener failed: the listening socket reported an error");
    EXPECT_EQ(server.stats().connection_failures, 1u);
    server.stop();
}

TEST_F(ProbeServerTest, ConfigurationAndEndpointChecks) {
    ProbeServerOptions bad = options();
    bad.maximum_clients = 0;
    EXPECT_EQ(message_of([&] { ProbeServer s(bad); }), "invalid local service probe configuration");
    bad = options();
    bad.token = std::string(64, 'A');
    EXPECT_EQ(message_of([&] { ProbeServer s(bad); }), "invalid local service probe configuration");
    bad = options();
    bad.graph_routes = true;  // needs the pedalboard gateway
    EXPECT_EQ(message_of([&] { ProbeServer s(bad); }), "invalid local service probe configuration");
    bad = options();
    bad.require_pinned_graph = true;
    EXPECT_EQ(message_of([&] { ProbeServer s(bad); }), "invalid local service probe configuration");

    ProbeServer idle(options());
    idle.stop();  // before start: nothing happens

    ProbeServerOptions long_path = options();
    long_path.endpoint = dir.path() / std::string(104, 'x');
    ProbeServer server(std::move(long_path));
    EXPECT_EQ(message_of([&] { server.start(); }), "local service socket path is empty or too long");

    ProbeServer running(options());
    running.start();
    EXPECT_EQ(message_of([&] { running.start(); }), "local service is already running");
}

}  // namespace
}  // namespace orvex::service
