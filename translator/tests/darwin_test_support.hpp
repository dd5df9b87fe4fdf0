// Shared by the darwin-host tests: the step engine of this tree and a run in a child
// process (a bridged run owns its process: window, signal handlers, a worker's end).
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include "a32_darwin.h"
#include "a32_personality.h"
}

namespace darwin_test {

// The runtime reaches the bridge through the personality table: installed before any test,
// as the worker's start-up does (the tests enter the runtime's system call and signal
// paths directly, not only through the bridge's start).
inline const bool kTableInstalled = (a32_personalities_install(), true);

inline uint32_t get(const uint8_t *b, unsigned off) { return a32_darwin_get32(b, off); }

#ifdef A32_DARWIN_TRANSLATOR_STEPPING
constexpr int kTranslator = 1;
#else
constexpr int kTranslator = 0;
#endif

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs body in a child process with its standard output and error collected.
inline Outcome in_child(const std::function<int()> &body) {
    Outcome o;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return o;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        int st = body();
        fflush(nullptr);
        _exit(st & 0xff);
    }
    close(out[1]);
    close(err[1]);
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? o.out : o.err).append(buf, (size_t)k);
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

}  // namespace darwin_test
