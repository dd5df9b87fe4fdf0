#pragma once
// Runs a test body in a forked child as an ordinary user (created with useradd when the
// suite runs as root), since the link refuses user ids below 500. The body returns an
// empty text on success or what went wrong.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace orvex::plugin::hosted_commerce::testing {

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The suite's user: ourselves when we are already an ordinary user, else a created one.
inline std::optional<TestUser> test_user(const char* name = "orvex-companion-test") {
    if (::geteuid() != 0) {
        if (::getuid() < 500) return std::nullopt;
        return TestUser{::getuid(), ::getgid()};
    }
    if (::getpwnam(name) == nullptr) {
        const std::string command =
            std::string("useradd --no-create-home --home-dir /nonexistent-orvex ") + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return std::nullopt;
    }
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr || entry->pw_uid < 500) return std::nullopt;
    return TestUser{entry->pw_uid, entry->pw_gid};
}

// Runs the body in a child whose real, effective and saved ids are the user's (or the
// given effective id). Returns the body's text, or a description of a crash.
inline std::string run_as(const TestUser& user, const std::function<std::string()>& body,
                          std::optional<uid_t> effective = std::nullopt) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(channel[0]);
        std::string result;
        if (::geteuid() == 0) {
            const uid_t euid = effective.value_or(user.uid);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                ::setresuid(user.uid, euid, euid) != 0)
                result = "could not become the test user";
        }
        if (result.empty()) {
            try {
                result = body();
            } catch (const std::exception& failure) {
                result = std::string("unexpected exception: ") + failure.what();
            }
        }
        std::size_t written = 0;
        while (written < result.size()) {
            const ssize_t sent = ::write(channel[1], result.data() + written, result.size() - written);
            if (sent <= 0) break;
            written += static_cast<std::size_t>(sent);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string result;
    char chunk[512];
    for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0) break;
        result.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the test child crashed";
    return result;
}

}  // namespace orvex::plugin::hosted_commerce::testing
