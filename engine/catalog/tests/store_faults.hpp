#pragma once
// File-system faults for the store tests, each injected into a child process of its own (so
// that the test program keeps its limits and system calls): the store's call runs there, and
// the child reports the text of what it threw.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace orvex::test {

enum class StoreFault {
    exclusive_create_refused,  // every open with O_EXCL fails with EACCES
    file_size_limit,           // a write beyond 4096 bytes of a file fails (EFBIG)
    removal_refused,           // every unlink fails with EPERM
    sync_refused,              // every fsync and fdatasync fails with EIO
};

namespace detail {

inline bool inject(StoreFault fault) {
    if (fault == StoreFault::file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    std::vector<sock_filter> filter;
    const auto refuse = [&](int nr, __u32 error) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    };
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (fault == StoreFault::exclusive_create_refused) {
        // openat(dirfd, path, flags, mode): refused when the flags (low word) hold O_EXCL.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(SYS_openat), 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, static_cast<__u32>(O_EXCL), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
    } else if (fault == StoreFault::sync_refused) {
        refuse(SYS_fsync, EIO);
        refuse(SYS_fdatasync, EIO);
    } else {
#ifdef SYS_unlink
        refuse(SYS_unlink, EPERM);
#endif
        refuse(SYS_unlinkat, EPERM);
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace detail

// Runs `call` in a child under `fault`; returns the what() of what it threw, "" when it
// returned, or a text starting with "child:" when the child could not run it.
inline std::string error_under(StoreFault fault, const std::function<void()>& call) {
    int out[2];
    if (::pipe(out) != 0) return "child: no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "child: no fork";
    if (child == 0) {
        ::close(out[0]);
        std::string text;
        if (!detail::inject(fault)) {
            text = "child: the fault could not be injected";
        } else {
            try {
                call();
            } catch (const std::exception& error) {
                text = error.what();
            } catch (...) {
                text = "child: not a std::exception";
            }
        }
        const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: ended abnormally";
    return text;
}

}  // namespace orvex::test
