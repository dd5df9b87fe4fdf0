#pragma once
// Child processes for the application's end-to-end tests: a program started with its own
// environment, its standard input and output as pipes (read line by line with a deadline),
// in a process group of its own so that what it leaves behind can be found.
//
// What the programs a test starts write to their logs (the application and the engine
// service it starts, jackd, Xvfb) is kept in files while they run; at a test's first failed
// expectation, the end of every log of a program still held is printed below it.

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
    // the variable); standard error goes to `log` when given, else is inherited. A server,
    // whose output no test reads, writes its standard output to `log` too.
    enum class Output { pipe, log };
    Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
          std::filesystem::path const& log = {}, Output output = Output::pipe);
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
    std::filesystem::path log_;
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

// The logs of the programs started with one and still held, as "name:\n<last lines>" each.
std::string live_logs();

// A log file of a server a test starts, in the temporary folder, removed when destroyed.
class ServerLog {
public:
    explicit ServerLog(std::string const& what);
    ~ServerLog();
    ServerLog(ServerLog const&) = delete;
    ServerLog& operator=(ServerLog const&) = delete;
    std::filesystem::path const& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A virtual X display of its own (Xvfb), stopped when destroyed.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(VirtualDisplay const&) = delete;
    VirtualDisplay& operator=(VirtualDisplay const&) = delete;
    std::string const& name() const noexcept { return name_; }

private:
    ServerLog log_{"xvfb"};
    std::optional<Child> server_;
    std::string name_;
};

// A JACK server on the dummy back end (a real clock), under a server name of its own.
// running() is false only when the server ended before it answered a client (or did not
// answer within a guard of minutes); its log says why.
class JackServer {
public:
    JackServer(int rate, int period);
    ~JackServer();
    std::string const& name() const noexcept { return name_; }
    bool running() const noexcept { return running_; }

private:
    ServerLog log_{"jackd"};
    std::optional<Child> server_;
    std::string name_;
    bool running_ = false;
};

// A fresh home, data and runtime folder (mode 0700) for one run of the application under
// the temporary folder, named after `kind` and this process; removed when destroyed.
struct SessionFolders {
    explicit SessionFolders(std::string const& kind);
    ~SessionFolders();
    SessionFolders(SessionFolders const&) = delete;
    SessionFolders& operator=(SessionFolders const&) = delete;
    // The application's environment: those folders, the display, the JACK server when one
    // is named, and no session bus unless `keep_session_bus` (a test on the keyring keeps
    // its own).
    std::map<std::string, std::string> env(std::string const& display, std::string const& jack = {},
                                           bool keep_session_bus = false) const;
    std::filesystem::path app_data() const { return root / "data" / "Orvex Audio Desktop"; }
    std::filesystem::path root;
};

// What follows `prefix` at the start of a driver's answer, or empty when it starts otherwise.
std::string after(std::string const& line, std::string const& prefix);

// The value of `key=` in a "status ..." line (up to the next space; the last key takes
// the rest of the line).
std::string field(std::string const& line, std::string const& key);

}  // namespace orvex::plugin::app_test
