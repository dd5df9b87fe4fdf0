#pragma once
// Test hook of the probe build of the worker: right after entering the sandbox it tries what
// the sandbox must refuse and reports each outcome on standard error as
// "sandbox-probe <what> refused <errno>" or "sandbox-probe <what> allowed".
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex::model_worker {

inline void probe_report(const char* what, bool allowed, int error) {
    if (allowed) {
        std::fprintf(stderr, "sandbox-probe %s allowed\n", what);
    } else {
        std::fprintf(stderr, "sandbox-probe %s refused %d\n", what, error);
    }
    std::fflush(stderr);
}

inline void probe_open(const char* what, const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    const int error = errno;
    probe_report(what, fd >= 0, error);
    if (fd >= 0) {
        ::close(fd);
        if (flags & O_CREAT) ::unlink(path.c_str());
    }
}

inline void probe_sandbox(const std::string& asset, const std::string& directory) {
    probe_open("read-asset", asset, O_RDONLY);
    probe_open("read-other-file", "/etc/hostname", O_RDONLY);
    probe_open("read-own-executable", "/proc/self/exe", O_RDONLY);
    probe_open("create-file-in-directory", directory + "/other", O_WRONLY | O_CREAT | O_EXCL);
    probe_open("create-file-in-tmp", "/tmp/orvex-model-worker-probe", O_WRONLY | O_CREAT | O_EXCL);
    {
        // A folder the test made in the shared temporary folder, named after the private
        // directory with "-sibling" appended.
        const std::string sibling = "/tmp" + directory.substr(directory.find_last_of('/')) + "-sibling";
        const int rc = ::rmdir(sibling.c_str());
        probe_report("remove-sibling-directory", rc == 0, errno);
    }
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        probe_report("socket-unix", s >= 0, errno);
        if (s >= 0) ::close(s);
    }
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        probe_report("socket-inet", s >= 0, errno);
        if (s >= 0) ::close(s);
    }
    {
        int pair[2];
        const int rc = ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        probe_report("socketpair", rc == 0, errno);
        if (rc == 0) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
    {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        probe_report("fork", child > 0, errno);
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
    {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        char* const envp[] = {nullptr};
        ::execve("/bin/true", argv, envp);
        probe_report("exec", false, errno);
    }
}

}  // namespace orvex::model_worker
