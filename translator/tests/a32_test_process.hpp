#pragma once
// Runs a program for the worker tests: its standard output and error collected, TARVO_ and
// ORVEX_NATIVE_ARM_ variables of this process left out (and those the extra entries set),
// killed after a time-out.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// A tool or a cross output a whole-program test needs: `A32_REQUIRE(cond) << "reason";`. In a
// tree configured with the cross builds (A32_CROSS_BUILDS) a missing one fails the test with
// its reason; elsewhere the test is skipped.
#ifdef A32_CROSS_BUILDS
#define A32_REQUIRE(cond) \
    switch (0)            \
    case 0:               \
    default:              \
        if (cond) {       \
        } else            \
            GTEST_FAIL()
#else
#define A32_REQUIRE(cond) \
    switch (0)            \
    case 0:               \
    default:              \
        if (cond) {       \
        } else            \
            GTEST_SKIP()
#endif

namespace a32_test {

struct ProcResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

inline bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Runs argv with extra environment entries; kills it after timeout_s seconds.
inline ProcResult run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {},
        int timeout_s = 120) {
    ProcResult r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> env;
    auto set_by_extra = [&](const char *e) {
        for (const std::string &x : extra_env) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && strncmp(e, x.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "TARVO_", 6) != 0 && strncmp(*e, "ORVEX_NATIVE_ARM_", 17) != 0 && !set_by_extra(*e))
            env.push_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> a, e;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    time_t deadline = time(nullptr) + timeout_s;
    while (open_count > 0) {
        int n = poll(p, 2, 1000);
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)k);
            }
        }
    }
    for (auto &q : p)
        if (q.fd >= 0) close(q.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace a32_test
