// Engine discovery: every final state with its exact status text, and the start/stop rules.

#include "client/discovery.hpp"
#include "link_fixture.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using State = AsyncDiscovery::State;

// Waits (joining the probe thread) and returns the final state.
State finish(AsyncDiscovery& discovery) {
    // After a started probe stop() changes the state to stopped, so a test that wants ready,
    // rejected, incompatible or unavailable has to read the state before calling this.
    discovery.stop();
    return discovery.state();
}

TEST(AsyncDiscovery, NewObjectIsIdle) {
    AsyncDiscovery discovery;
    EXPECT_EQ(discovery.state(), State::idle);
    EXPECT_FALSE(discovery.authenticated());
    EXPECT_EQ(discovery.session_id(), 0u);
    EXPECT_EQ(discovery.status_text(), "Engine not prepared");
}

TEST(AsyncDiscovery, ReadyWithTheGrantedSessionAndThenStopped) {
    PrivateDirectory dir;
    create_private_token_file(dir.location().token_file);
    // Atomic because the script increments it away from the test's thread.
    std::atomic<int> served{0};
    ScriptedServer server(dir.location(), [&](int fd) {
        serve_handshake(fd, 0xfeed);
        served++;
    });
    AsyncDiscovery discovery;
    // The loop below spins until the probe leaves `discovering`; calling stop() first would
    // replace the `ready` state that the test wants to see.
    discovery.start(dir.location());
    discovery.start(dir.location());  // a second start starts nothing
    while (discovery.state() == State::discovering) std::this_thread::yield();
    server.join();
    EXPECT_EQ(discovery.state(), State::ready);
    EXPECT_TRUE(discovery.authenticated());
    EXPECT_EQ(discovery.session_id(), 0xfeedu);
    EXPECT_EQ(discovery.status_text(), "Authenticated service ready; effect runtime not connected");
    // stop() changes the state alone: the status text of the finished probe stays readable.
    EXPECT_EQ(finish(discovery), State::stopped);
    EXPECT_EQ(discovery.status_text(), "Authenticated service ready; effect runtime not connected");
    EXPECT_EQ(served.load(), 1);
}

TEST(AsyncDiscovery, RejectedIncompatibleAndUnavailableTexts) {
    struct Case {
        const char* name;
        // A factory rather than a server, because the socket path is known only once the case has
        // its own directory. A null result means that nobody listens.
        std::function<std::unique_ptr<ScriptedServer>(const Location&)> server;
        bool token;
        // Clears the path in the location handed to discovery, although the token file itself
        // exists.
        bool empty_token_path;
        State state;
        std::string text;
    };
    const auto wrong_token = [](const Location& location) {
        return std::make_unique<ScriptedServer>(location, [](int fd) {
            receive(fd);
            send_frame(fd, link::authentication_error_header(), link::authentication_error_payload());
        });
    };
    // The same ERROR frame as in wrong_token except for session id 5. Discovery checks that
    // header, so the outcome moves from rejected to incompatible.
    const auto odd_error = [](const Location& location) {
        return std::make_unique<ScriptedServer>(location, [](int fd) {
            receive(fd);
            auto header = link::authentication_error_header();
            header.session_id = 5;
            send_frame(fd, header, link::authentication_error_payload());
        });
    };
    const auto grants_64 = [](const Location& location) {
        return std::make_unique<ScriptedServer>(location, [](int fd) {
            // The client closes on reading the changed grant, so the handshake's wait for PING
            // ends in ConnectionClosed. That is the expected course and must not count as a script
            // failure.
            try {
                serve_handshake(fd, 1, true, [](std::string ack) {
                    return replace_once(ack, "\"maxEventsPerBlock\":47", "\"maxEventsPerBlock\":64");
                });
            } catch (const ConnectionClosed&) {
            }
        });
    };
    // HELLO is read first, so the client is already waiting for its answer when the connection
    // ends. A lost connection counts as unavailable, not as incompatible.
    const auto drops = [](const Location& location) {
        return std::make_unique<ScriptedServer>(location, [](int fd) { receive(fd); ::shutdown(fd, SHUT_RDWR); });
    };
    const auto none = [](const Location&) { return std::unique_ptr<ScriptedServer>(); };
    // Only the unavailable texts carry the prefix "Engine service unavailable: "; rejected and
    // incompatible show the client's reason as it is.
    const Case cases[] = {
        {"wrong token", wrong_token, true, false, State::rejected, "local service rejected authentication"},
        {"odd error", odd_error, true, false, State::incompatible, "service authentication error is malformed"},
        {"64 events", grants_64, true, false, State::incompatible, "service JSON integer is invalid"},
        {"dropped", drops, true, false, State::unavailable,
         "Engine service unavailable: local service connection closed"},
        {"no socket", none, true, false, State::unavailable,
         "Engine service unavailable: local engine service is not running"},
        {"no token", none, false, false, State::unavailable,
         "Engine service unavailable: local engine service token is absent"},
        {"empty token path", none, true, true, State::unavailable,
         "Engine service unavailable: local service location is unavailable"},
    };
    for (const Case& c : cases) {
        PrivateDirectory dir;
        if (c.token) create_private_token_file(dir.location().token_file);
        // The server must be listening before start() probes. It is also declared before
        // `discovery`, so it is destroyed after it.
        auto server = c.server(dir.location());
        Location location = dir.location();
        if (c.empty_token_path) location.token_file.clear();
        AsyncDiscovery discovery;
        discovery.start(location);
        while (discovery.state() == State::discovering) std::this_thread::yield();
        EXPECT_EQ(discovery.state(), c.state) << c.name;
        EXPECT_EQ(discovery.status_text(), c.text) << c.name;
        EXPECT_EQ(finish(discovery), State::stopped) << c.name;
    }

    // This directory holds neither token nor socket, yet the text names its mode: the directory is
    // judged before its contents. Reading after finish() works because stop() keeps the text.
    PrivateDirectory unsafe;
    ::chmod(unsafe.path().c_str(), 0755);
    AsyncDiscovery discovery;
    discovery.start(unsafe.location());
    finish(discovery);
    EXPECT_EQ(discovery.status_text(), "local service directory must be owner-controlled mode 0700");
}

TEST(AsyncDiscovery, StopBeforeStartKeepsIdleAndBlocksALaterStart) {
    PrivateDirectory dir;
    AsyncDiscovery discovery;
    discovery.stop();
    EXPECT_EQ(discovery.state(), State::idle);
    // The directory has no token file, so a probe that did run would change the text to an "Engine
    // service unavailable" one. The unchanged text shows that the earlier stop() is permanent.
    discovery.start(dir.location());
    EXPECT_EQ(discovery.state(), State::idle);
    EXPECT_EQ(discovery.status_text(), "Engine not prepared");
}

}  // namespace
}  // namespace orvex::service
