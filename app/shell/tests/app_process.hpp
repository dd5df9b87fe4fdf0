#pragma once
// Child processes for the application's end-to-end tests: a program started with its own
// environment, its standard input and output as pipes (read line by line with a deadline),
// in a process group of its own so that what it leaves behind can be found.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::plugin::app_test {

class Child {
public:
    // Starts `argv` with the current environment changed by `env` (an empty value removes
    // the variable); standard error goes to `log` when given, else is inherited.
    Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
          std::filesystem::path const& log = {});
    ~Child();  // SIGKILLs the group when still running
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void send(std::string const& line);
    void close_input();
    // The next line of output, or nothing when none arrived in time (or the output ended).
    std::optional<std::string> line(std::chrono::milliseconds timeout);
    // Sends `command` and returns the first answer line starting with `prefix`.
    std::optional<std::string> ask(std::string const& command, std::string const& prefix,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the exit; the exit status (or 128 + signal), or nothing after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int number);
    // True when a process of the child's group still runs.
    bool group_alive() const;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(50000);
    }
}

// A virtual X display of its own (Xvfb), stopped when destroyed.
class VirtualDisplay {
public:
    VirtualDisplay();
    std::string const& name() const noexcept { return name_; }

private:
    std::optional<Child> server_;
    std::string name_;
};

// A JACK server on the dummy back end (a real clock), under a server name of its own.
class JackServer {
public:
    JackServer(int rate, int period);
    ~JackServer();
    std::string const& name() const noexcept { return name_; }
    bool running() const noexcept { return running_; }

private:
    std::optional<Child> server_;
    std::string name_;
    bool running_ = false;
};

// A fresh private home of an application under test (home, data and runtime folders, mode
// 0700, in the temporary folder under `name` and this process's id), removed when
// destroyed, and the environment that points the application at it.
class ScratchHome {
public:
    explicit ScratchHome(std::string const& name);
    ~ScratchHome();
    ScratchHome(ScratchHome const&) = delete;
    ScratchHome& operator=(ScratchHome const&) = delete;
    std::filesystem::path const& root() const noexcept { return root_; }
    // HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME and JACK_NO_AUDIO_RESERVATION.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path root_;
};

// The value of `key=` in a "status ..." line (up to the next space; the last key takes
// the rest of the line).
std::string field(std::string const& line, std::string const& key);

}  // namespace orvex::plugin::app_test
