#include "app/shell/tests/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvex::plugin::app_test {

namespace {

// The log files of the children alive now, in the order they started.
struct LiveLogs {
    std::mutex lock;
    std::vector<std::pair<std::string, std::filesystem::path>> logs;
};

LiveLogs& live() {
    static LiveLogs* logs = new LiveLogs;  // outlives every child, whatever the exit order
    return *logs;
}

void hold_log(std::string const& program, std::filesystem::path const& log) {
    std::lock_guard hold(live().lock);
    live().logs.emplace_back(program, log);
}

void drop_log(std::filesystem::path const& log) {
    std::lock_guard hold(live().lock);
    auto& logs = live().logs;
    auto const at = std::find_if(logs.begin(), logs.end(), [&](auto const& l) { return l.second == log; });
    if (at != logs.end()) logs.erase(at);
}

// The last `lines` lines of `path` (at most 16 KiB).
std::string tail(std::filesystem::path const& path, std::size_t lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(no log)\n";
    in.seekg(0, std::ios::end);
    auto const size = static_cast<std::streamoff>(in.tellg());
    auto const start = std::max<std::streamoff>(0, size - 16384);
    in.seekg(start);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = text.size(), seen = 0;
    while (at > 0 && seen <= lines) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            at = 0;
            break;
        }
        ++seen;
    }
    if (seen > lines) text.erase(0, at + 1);
    if (text.empty()) return "(empty)\n";
    if (text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

std::string live_logs() {
    std::vector<std::pair<std::string, std::filesystem::path>> logs;
    {
        std::lock_guard hold(live().lock);
        logs = live().logs;
    }
    std::ostringstream out;
    for (auto const& [program, path] : logs)
        out << "--- " << program << " (" << path.string() << "):\n" << tail(path, 60);
    return out.str();
}

ServerLog::ServerLog(std::string const& what) {
    static std::atomic<int> number{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orvex-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(number++) + ".log");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

ServerLog::~ServerLog() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
             std::filesystem::path const& log, Output output)
    : log_(log == "/dev/null" ? std::filesystem::path() : log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string const entry(*e);
        auto const eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& [k, v] : env) {
        if (v.empty())
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> entries;
    for (auto const& [k, v] : merged) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int log_fd = -1;
    if (!log.empty()) log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (log_fd >= 0) {
            ::dup2(log_fd, 2);
            if (output == Output::log) ::dup2(log_fd, 1);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    if (log_fd >= 0) ::close(log_fd);
    if (!log_.empty()) hold_log(std::filesystem::path(argv[0]).filename().string(), log_);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Child::~Child() {
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // Whatever the group left behind goes too.
    ::kill(-pid_, SIGKILL);
    if (!log_.empty()) drop_log(log_);
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void Child::send(std::string const& line) {
    if (in_ < 0) return;
    std::string const text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Child::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> Child::line(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto const nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t const n = ::read(out_, buffer, sizeof(buffer));
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Child::ask(std::string const& command, std::string const& prefix,
                                      std::chrono::milliseconds timeout) {
    send(command);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto l = line(left);
        if (!l) return std::nullopt;
        if (l->rfind(prefix, 0) == 0) return l;
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t const r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(20000);
    }
}

void Child::signal(int number) {
    if (!status_) ::kill(pid_, number);
}

bool Child::group_alive() const { return ::kill(-pid_, 0) == 0; }

VirtualDisplay::VirtualDisplay() {
    // Never display 0: a program with no DISPLAY (JUCE's headless tests among them) opens
    // ":0.0", and would lose its connection when this server ends. Each try names a display
    // of its own; Xvfb writes the number to the descriptor given with -displayfd once it
    // serves, or ends when the number is taken. A number is taken by its lock file or by its
    // socket (a server started with -displayfd writes no lock file): a server that was killed
    // leaves its socket behind, which Xvfb refuses to replace ("server already running") and
    // which a test user may not remove, so the numbers are drawn from a range that such
    // leftovers cannot fill.
    for (int attempt = 0; attempt < 64 && name_.empty(); ++attempt) {
        int const number = 100 + static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u +
                                                   static_cast<unsigned>(attempt) * 7919u) % 30000u);
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
            continue;
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(number), "-displayfd",
                                                 std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                                                 "1920x1280x24"},
                        std::map<std::string, std::string>{}, log_.path(), Child::Output::log);
        ::close(fds[1]);
        std::string written;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') written += c;
        ::close(fds[0]);
        if (written == std::to_string(number))
            name_ = ":" + written;
        else
            server_.reset();
    }
    if (name_.empty()) throw std::runtime_error("Xvfb did not start");
}

// Asked to end, the server removes its socket (killed, it would leave it behind).
VirtualDisplay::~VirtualDisplay() {
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(10));
    }
}

JackServer::JackServer(int rate, int period) {
    name_ = "orvex-test-" + std::to_string(::getpid());
    server_.emplace(std::vector<std::string>{"/usr/bin/jackd", "-n", name_, "-r", "-d", "dummy", "-r",
                                             std::to_string(rate), "-p", std::to_string(period), "-C", "2", "-P", "2"},
                    std::map<std::string, std::string>{{"JACK_NO_AUDIO_RESERVATION", "1"}}, log_.path(),
                    Child::Output::log);
    // A probe that finds no server must not start one of its own (a JACK client does by
    // default), which would race this one for the name.
    std::map<std::string, std::string> const env{{"JACK_DEFAULT_SERVER", name_}, {"JACK_NO_START_SERVER", "1"}};
    // Until the server answers or ends: on a loaded machine its start may take long, and
    // the guard is for a server that hangs.
    auto const guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!running_ && std::chrono::steady_clock::now() < guard) {
        if (server_->wait(std::chrono::milliseconds(0))) break;  // it ended: its log says why
        Child probe({"/usr/bin/jack_lsp"}, env, "/dev/null");
        auto const status = probe.wait(std::chrono::minutes(1));
        running_ = status && *status == 0;
        if (!running_) ::usleep(50000);
    }
}

JackServer::~JackServer() {
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(10));
    }
}

std::string after(std::string const& line, std::string const& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

std::string field(std::string const& line, std::string const& key) {
    auto const at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    auto const start = at + key.size() + 2;
    if (key == "engine") return line.substr(start);
    auto const end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

SessionFolders::SessionFolders(std::string const& kind)
    : root(std::filesystem::temp_directory_path() / ("orvex-app-" + kind + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root);
    for (auto const& f : {root / "home", root / "data", root / "runtime"}) {
        std::filesystem::create_directories(f);
        std::filesystem::permissions(f, std::filesystem::perms(0700));
    }
}

SessionFolders::~SessionFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::map<std::string, std::string> SessionFolders::env(std::string const& display, std::string const& jack,
                                                      bool keep_session_bus) const {
    std::map<std::string, std::string> vars{{"DISPLAY", display},
                                            {"HOME", (root / "home").string()},
                                            {"XDG_DATA_HOME", (root / "data").string()},
                                            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                            {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                                            {"JACK_NO_AUDIO_RESERVATION", "1"},
                                            // The test's own server or none: never one the
                                            // application's JACK client would start itself.
                                            {"JACK_NO_START_SERVER", "1"}};
    if (!keep_session_bus) vars["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    if (!jack.empty()) vars["JACK_DEFAULT_SERVER"] = jack;
    return vars;
}

}  // namespace orvex::plugin::app_test
