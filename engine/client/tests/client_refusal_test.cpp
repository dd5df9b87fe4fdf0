// What the client refuses before it trusts a service: unsafe socket and token files, a
// peer of another user, a refused token.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "client/engine_client.hpp"
#include "link_fixture.hpp"

namespace orvex::service {
namespace {

using namespace testing;

// Turns the outcome of a connection attempt into one string, so that EXPECT_EQ checks class and
// text together. An exception of class Error gives its bare text, another std::exception gets the
// prefix "wrong class: ", and a constructor that returns gives "accepted". An exception derived
// from Error matches as well.
template <typename Error>
std::string refusal(const Location& location) {
    try {
        EngineClient client(location, 1000);
    } catch (const Error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("wrong class: ") + error.what();
    }
    return "accepted";
}

TEST(ClientRefusals, UnsafeEndpointAndToken) {
    PrivateDirectory dir;
    const Location location = dir.location();
    // The token file exists from the start, so the first refusal can only be about the absent
    // socket.
    create_private_token_file(location.token_file);
    EXPECT_EQ(refusal<std::runtime_error>(location), "local engine service is not running");

    // A regular file with the right mode 0600: the one thing left to refuse is that it is not a
    // socket.
    std::ofstream(location.endpoint) << "x";
    ::chmod(location.endpoint.c_str(), 0600);
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service endpoint is not an owner-only socket");
    ::unlink(location.endpoint.c_str());

    // bind() on a Unix socket fails while its path exists, so the plain file has to be unlinked
    // before the server takes the same path. The script is empty because the two refusals below
    // need no frame from the service.
    ScriptedServer server(location, [](int) {});
    ::chmod(location.endpoint.c_str(), 0660);
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service endpoint is not an owner-only socket");
    ::chmod(location.endpoint.c_str(), 0600);
    ::chmod(location.token_file.c_str(), 0644);
    // The socket is back at 0600 before the token file is opened up to 0644; otherwise the
    // endpoint would remain a second ground for refusal.
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service token file is not a private regular file");
}

TEST(ClientRefusals, ServiceAnsweringTheTokenWithError) {
    PrivateDirectory dir;
    create_private_token_file(dir.location().token_file);
    ScriptedServer server(dir.location(), [](int fd) {
        receive(fd);
        // AsyncDiscovery calls this same altered frame malformed and ends as incompatible;
        // EngineClient must still report it as an AuthenticationError.
        auto header = link::authentication_error_header();
        header.session_id = 5;  // the engine client acts on the type alone
        send_frame(fd, header, link::authentication_error_payload());
    });
    EXPECT_EQ(refusal<AuthenticationError>(dir.location()), "local service rejected authentication");
}

TEST(ClientRefusals, PeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    PrivateDirectory dir;
    const Location location = dir.location();
    create_private_token_file(location.token_file);
    // The child writes its setup status to `ready`; the parent writes to `release` once the client
    // has been refused, which keeps the listener alive during the attempt.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel records a listener's credentials when it calls listen(): bind as
        // ourselves (so the socket file is ours and owner-only), listen as "nobody".
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        link::unix_address(location.endpoint, address);
        char byte = 0;
        // The chain stops at the first failing call. The group is changed before the user, because
        // a process that has given up root may no longer change its group. The child reports
        // failure as a byte of 1, since a test assertion made there would be lost to the parent.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(location.endpoint.c_str(), 0600) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 1) != 0) {
            byte = 1;
        }
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    // Starts at 1 so that only a byte from the child can make it 0. The blocking read also delays
    // the client until the child has called listen().
    char status = 1;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 0) << "the child could not listen as another user";
    // The child never calls accept(): the connection completes through the listen backlog, so the
    // refusal cannot depend on any answer from the service.
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service belongs to a different user");
    (void)!::write(release[1], &status, 1);
    // Reaping the child here leaves no zombie behind in the test process.
    int exit_status = 0;
    ::waitpid(child, &exit_status, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvex::service

namespace orvex::service {
namespace {

using namespace testing;

// A service whose HELLO_ACK or PONG the test alters: the engine client refuses each with
// its own text and sends nothing more.
TEST(ClientRefusals, HelloAckAndPongThatBreakTheirContract) {
    using Header = std::function<void(proto::FrameHeader&)>;
    using Body = std::function<std::string(std::string)>;
    // An empty function leaves that header or body as the link helpers build it. A row that alters
    // the ACK also tells the script to expect the close before PING; a row that alters only the
    // PONG lets the exchange go one step further.
    struct Case {
        const char* name;
        Header ack_header;
        Body ack;
        Header pong_header;
        Body pong;
        std::string text;
    };
    // The strings are captured by value because the returned function outlives this call.
    const auto edit = [](std::string from, std::string to) {
        return Body([from, to](std::string text) { return replace_once(std::move(text), from, to); });
    };
    const auto whole = [](std::string text) { return Body([text](std::string) { return text; }); };
    const auto header = [](auto change) { return Header(change); };
    // Keeps the length of kDigestA and uses a valid hexadecimal digit, so only the letter case can
    // be refused.
    std::string upper = kDigestA;
    for (char& c : upper) c = 'A';
    // Each row spoils one property. Rows that change the message id change the correlation id with
    // it, so the pair stays consistent and still fails. The extra member is put in by cutting the
    // closing brace and appending ",\"extra\":1}", which keeps the text valid JSON. The session
    // rows edit the 16-digit form of 0x1234: one makes it 0x1235, the other drops a zero to leave
    // 15 digits.
    const Case cases[] = {
        {"ack correlated to another message", header([](proto::FrameHeader& h) { h.correlation_id = 2; }), {}, {}, {},
         "service HELLO_ACK envelope is invalid"},
        {"ack under message id 2", header([](proto::FrameHeader& h) { h.message_id = 2; h.correlation_id = 2; }), {}, {},
         {}, "service HELLO_ACK envelope is invalid"},
        {"ack as a PONG", header([](proto::FrameHeader& h) { h.type = proto::MessageType::PONG; }), {}, {}, {},
         "service HELLO_ACK envelope is invalid"},
        {"ack that is no object", {}, whole("[1]"), {}, {}, "service JSON value is not an object"},
        {"ack with an extra member", {}, Body([](std::string text) { return text.substr(0, text.size() - 1) + ",\"extra\":1}"; }), {}, {},
         "service JSON object has unexpected fields"},
        {"ack of another type", {}, edit("\"helloAck\"", "\"hello\""), {}, {}, "service HELLO_ACK body is invalid"},
        {"protocol minor 1", {}, edit("\"minor\":0", "\"minor\":1"), {}, {}, "service JSON integer is invalid"},
        {"another session id in the body", {}, edit("0000000000001234", "0000000000001235"), {}, {},
         "service session identity is inconsistent"},
        {"a 15-digit session id", {}, edit("0000000000001234", "000000000001234"), {}, {}, "invalid service session ID"},
        {"upper-case runtime digest", {}, edit(kDigestA, upper), {}, {}, "service runtime provenance is invalid"},
        {"another server name", {}, edit("Orvex Audio Engine Service Boundary", "Orvex Audio Engine"), {}, {},
         "service implementation identity is incompatible"},
        {"a 33-character server version", {}, edit("0.5.0-pool-v2", std::string(33, 'v')), {}, {},
         "service implementation identity is incompatible"},
        {"a capability replaced", {}, edit("latency.fixed", "latency.variable"), {}, {}, "service capability set is invalid"},
        {"64 events granted", {}, edit("\"maxEventsPerBlock\":47", "\"maxEventsPerBlock\":64"), {}, {},
         "service JSON integer is invalid"},
        {"live that is no boolean", {}, edit("\"live\":false", "\"live\":0"), {}, {}, "service JSON boolean is invalid"},
        {"live audio", {}, edit("\"live\":false", "\"live\":true"), {}, {}, "service audio selection is invalid"},
        {"another clock", {}, edit("host-monotonic-nanoseconds", "wall-clock-nanoseconds"), {}, {},
         "service audio selection is invalid"},
        {"pong under message id 3", {}, {}, header([](proto::FrameHeader& h) { h.message_id = 3; h.correlation_id = 3; }),
         {}, "service PONG envelope is invalid"},
        {"pong of another session", {}, {}, header([](proto::FrameHeader& h) { h.session_id = 0x4321; }), {},
         "service PONG envelope is invalid"},
        {"pong as a HELLO_ACK", {}, {}, header([](proto::FrameHeader& h) { h.type = proto::MessageType::HELLO_ACK; }), {},
         "service PONG envelope is invalid"},
        {"pong that is no object", {}, {}, {}, whole("[1]"), "service JSON value is not an object"},
        {"pong of another nonce", {}, {}, {}, edit("0000000000000001", "0000000000000002"), "service PONG body is invalid"},
        {"pong typed ping", {}, {}, {}, edit("\"pong\"", "\"ping\""), "service PONG body is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateDirectory dir;
        create_private_token_file(dir.location().token_file);
        // The script runs on the server's side and reads `c` by reference, so the server has to be
        // joined within this iteration.
        ScriptedServer server(dir.location(), [&](int fd) {
            std::string token;
            link::parse_hello(receive(fd), token);
            proto::FrameHeader ack = link::hello_ack_header(0x1234);
            if (c.ack_header) c.ack_header(ack);
            // Built for the same session as the header, 0x1234; the edits above search for exactly
            // this text.
            std::string body = text_of(link::hello_ack_payload(0x1234, true, kDigestA, kDigestB));
            if (c.ack) body = c.ack(body);
            send_json(fd, ack, body);
            // After a refusal the client sends nothing more and closes.
            const auto expect_close = [fd] {
                // Receiving a frame here is the failure: only ConnectionClosed returns normally,
                // otherwise control falls through to the throw.
                try {
                    receive(fd);
                } catch (const ConnectionClosed&) {
                    return;
                }
                throw std::runtime_error("the client went on after a refused answer");
            };
            // After a bad ACK the client must not send PING, so waiting for one would be wrong.
            if (c.ack_header || c.ack) return expect_close();
            link::validate_ping(receive(fd), 0x1234);
            proto::FrameHeader pong = link::pong_header(0x1234);
            if (c.pong_header) c.pong_header(pong);
            std::string pong_body = text_of(link::pong_payload());
            if (c.pong) pong_body = c.pong(pong_body);
            send_json(fd, pong, pong_body);
            expect_close();
        });
        // The constructor has thrown by now and its connection is closed, which is what lets
        // expect_close() finish and the join below return.
        EXPECT_EQ(refusal<IncompatibleError>(dir.location()), c.text);
        server.join();
        EXPECT_EQ(server.failure(), "");
    }
}

}  // namespace
}  // namespace orvex::service
