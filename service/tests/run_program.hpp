#pragma once
// Runs a program to its end, its standard output and error together in a log file: what
// tests of installs and command-line tools need of a child process.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvex::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramRun {
    int status = -1;     // the exit status; -1 when it did not exit
    std::string output;  // standard output and error
};

// argv[0] is the program's path.
inline ProgramRun run_program(std::vector<std::string> argv, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0) return ProgramRun{};
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(log)};
}

}  // namespace orvex::test
