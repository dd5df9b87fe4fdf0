#pragma once
// Programs of the install tests: one whose output goes to files and that is killed when it
// goes out of scope, and the test user's effective ids for the client's side.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"
#include "test_user.hpp"

namespace orvex::install_test {

// A program whose standard output and error go to files.
class Program {
public:
    Program(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err) : out_(out), err_(err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // Waits (bounded) until standard output holds `text`; false if the program ended first.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text) != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The client's side runs with the user's effective ids: the service admits only its own user.
class AsUser {
public:
    explicit AsUser(const User& user) {
        if (::setegid(user.gid) != 0 || ::seteuid(user.uid) != 0) throw std::runtime_error("cannot become the test user");
    }
    ~AsUser() {
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
    }
};

}  // namespace orvex::install_test
