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
    create_private_token_file(location.token_file);
    EXPECT_EQ(refusal<std::runtime_error>(location), "local engine service is not running");

    std::ofstream(location.endpoint) << "x";
    ::chmod(location.endpoint.c_str(), 0600);
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service endpoint is not an owner-only socket");
    ::unlink(location.endpoint.c_str());

    ScriptedServer server(location, [](int) {});
    ::chmod(location.endpoint.c_str(), 0660);
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service endpoint is not an owner-only socket");
    ::chmod(location.endpoint.c_str(), 0600);
    ::chmod(location.token_file.c_str(), 0644);
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service token file is not a private regular file");
}

TEST(ClientRefusals, ServiceAnsweringTheTokenWithError) {
    PrivateDirectory dir;
    create_private_token_file(dir.location().token_file);
    ScriptedServer server(dir.location(), [](int fd) {
        receive(fd);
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
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(location.endpoint.c_str(), 0600) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 1) != 0) {
            byte = 1;
        }
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char status = 1;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 0) << "the child could not listen as another user";
    EXPECT_EQ(refusal<AuthenticationError>(location), "local service belongs to a different user");
    (void)!::write(release[1], &status, 1);
    int exit_status = 0;
    ::waitpid(child, &exit_status, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvex::service
