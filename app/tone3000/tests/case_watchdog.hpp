// A watchdog for test programs that drive real processes (web views, the application): a
// case that makes no progress for `stall`, or runs longer than `whole`, fails there with a
// report of where it was (the step it last named, and every thread's stack of this process
// and of the processes it watches, through gdb when installed) instead of hanging until
// ctest's time-out. A stuck case cannot be unwound from another thread, so the report ends
// the program: the watched processes are killed and it exits with status 1.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>

namespace orvex::test_watch {

struct Limits {
    std::chrono::seconds stall;
    std::chrono::seconds whole;
};

inline std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// This process's children.
inline std::set<pid_t> own_children() {
    std::set<pid_t> found;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        const std::string stat = first_line(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) found.insert(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    return found;
}

// Every thread's stack of `process`, or what /proc tells of its threads without gdb.
inline std::string stacks(pid_t process) {
    namespace fs = std::filesystem;
    std::ostringstream out;
    out << "--- threads of process " << process << " ---\n";
    bool have_gdb = false;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            std::error_code missing;
            if (!dir.empty() && fs::exists(fs::path(dir) / "gdb", missing)) have_gdb = true;
        }
    }
    if (have_gdb) {
        // To a file: gdb stops this process while it writes, so a pipe could fill and wait forever.
        const fs::path file = fs::temp_directory_path() /
                              ("orvex-stacks-" + std::to_string(::getpid()) + "-" + std::to_string(process) + ".txt");
        const std::string command = "timeout 60 gdb -p " + std::to_string(process) +
                                    " -batch -nx -q -ex 'set pagination off' -ex 'thread apply all bt 25' > '" +
                                    file.string() + "' 2>&1";
        (void)std::system(command.c_str());
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Thread ", 0) == 0 || line.rfind("#", 0) == 0) out << line.substr(0, 240) << '\n';
        }
        std::error_code ignored;
        fs::remove(file, ignored);
        return out.str();
    }
    std::error_code failed;
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, failed)) {
        const std::string comm = first_line(task.path() / "comm"), wchan = first_line(task.path() / "wchan"),
                          stat = first_line(task.path() / "stat");
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out << "thread " << task.path().filename().string() << " \"" << comm << "\" state " << state << " in "
            << (wchan.empty() ? "-" : wchan) << '\n';
    }
    return out.str();
}

class Watchdog {
public:
    // Once, in main after InitGoogleTest: every case is watched with these limits. The
    // watchdog lives until the process ends (its thread too); gtest owns only the listener.
    static void install(Limits limits) {
        auto* dog = new Watchdog(limits);
        instance() = dog;
        ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(*dog));
        std::thread([dog] { dog->run(); }).detach();
    }
    // Names what the case does now (its file and line), which also counts as progress.
    static void step(const std::string& what, std::source_location at = std::source_location::current()) {
        if (auto* dog = instance()) dog->note(what, at);
    }
    static void beat() {
        if (auto* dog = instance()) {
            std::lock_guard lock(dog->mutex);
            dog->last_beat = Clock::now();
        }
    }
    // A process whose stacks the report shows and which it ends (its whole group when it
    // leads one).
    static void watch(pid_t process) {
        if (auto* dog = instance()) {
            std::lock_guard lock(dog->mutex);
            dog->watched.insert(process);
        }
    }
    static void forget(pid_t process) {
        if (auto* dog = instance()) {
            std::lock_guard lock(dog->mutex);
            dog->watched.erase(process);
        }
    }
    // Watches a stretch outside the cases (the program's shutdown) until `disarm`.
    static void phase(const std::string& name, Limits limits) {
        if (auto* dog = instance()) dog->arm(name, limits);
    }
    static void disarm() {
        if (auto* dog = instance()) {
            std::lock_guard lock(dog->mutex);
            dog->armed = false;
        }
    }

private:
    struct Listener : ::testing::EmptyTestEventListener {
        explicit Listener(Watchdog& dog) : dog(dog) {}
        void OnTestStart(const ::testing::TestInfo& info) override {
            dog.arm(std::string(info.test_suite_name()) + "." + info.name(), dog.limits);
        }
        void OnTestEnd(const ::testing::TestInfo&) override { disarm(); }
        Watchdog& dog;
    };

    using Clock = std::chrono::steady_clock;
    explicit Watchdog(Limits limits) : limits(limits) {
        // gdb, started from here, may attach to this process where Yama restricts it.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    }
    static Watchdog*& instance() {
        static Watchdog* dog = nullptr;
        return dog;
    }
    void arm(const std::string& name, Limits phase_limits) {
        std::lock_guard lock(mutex);
        current = name;
        current_limits = phase_limits;
        last_step = "(none named)";
        started = last_beat = Clock::now();
        armed = true;
    }
    void note(const std::string& what, std::source_location at) {
        std::lock_guard lock(mutex);
        last_step = std::filesystem::path(at.file_name()).filename().string() + ":" + std::to_string(at.line()) +
                    " " + what;
        last_beat = Clock::now();
    }
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_for(lock, std::chrono::seconds(1));
            if (!armed) continue;
            const auto now = Clock::now();
            std::string reason;
            if (now - last_beat >= current_limits.stall) {
                reason = "no progress for " + std::to_string(current_limits.stall.count()) + " s";
            } else if (now - started >= current_limits.whole) {
                reason = "still running after " + std::to_string(current_limits.whole.count()) + " s";
            } else {
                continue;
            }
            const std::string name = current, step_name = last_step;
            const std::set<pid_t> processes = watched;
            lock.unlock();
            fire(name, reason, step_name, processes);
        }
    }
    [[noreturn]] static void fire(const std::string& name, const std::string& reason, const std::string& step_name,
                                  const std::set<pid_t>& processes) {
        std::fflush(stdout);
        std::string report = "[ WATCHDOG ] " + name + ": " + reason + "; last step: " + step_name + "\n";
        report += stacks(::getpid());
        for (const pid_t process : processes) report += stacks(process);
        std::fputs(report.c_str(), stdout);
        for (const pid_t process : processes) ::kill(::getpgid(process) == process ? -process : process, SIGKILL);
        for (const pid_t child : own_children()) ::kill(child, SIGKILL);
        std::printf("[  FAILED  ] %s (stopped by the watchdog: %s)\n", name.c_str(), reason.c_str());
        std::fflush(stdout);
        ::_exit(1);
    }

    const Limits limits;
    std::mutex mutex;
    std::condition_variable wake;
    bool armed = false;
    std::string current;
    Limits current_limits{};
    std::string last_step;
    Clock::time_point started, last_beat;
    std::set<pid_t> watched;
};

}  // namespace orvex::test_watch
