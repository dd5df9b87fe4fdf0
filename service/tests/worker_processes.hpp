#pragma once
// Finds the worker processes this test process started (its descendants, by the start of
// their command name) and kills one the way the kernel or a crash would: SIGKILL, then a
// bounded wait until it has really ended (a zombie or gone), so that the next call into
// its driver meets a dead worker and not a dying one.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvex::test {

struct ProcessEntry {
    pid_t parent = 0;
    char state = '?';
    std::string name;  // the kernel's command name (at most 15 characters)
};

inline bool read_process(pid_t pid, ProcessEntry& entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return false;
    entry.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> entry.state >> entry.parent;
    return static_cast<bool>(rest);
}

// Living descendants of this process whose command name starts with `name`.
inline std::vector<pid_t> descendants_named(std::string_view name) {
    std::map<pid_t, ProcessEntry> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            ProcessEntry entry;
            if (pid > 0 && *end == '\0' && read_process(static_cast<pid_t>(pid), entry)) all[static_cast<pid_t>(pid)] = entry;
        }
        ::closedir(proc);
    }
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : all) {
        if (entry.state == 'Z' || entry.name.rfind(name, 0) != 0) continue;
        for (pid_t up = entry.parent; up > 1;) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
            const auto it = all.find(up);
            if (it == all.end()) break;
            up = it->second.parent;
        }
    }
    return found;
}

// True once every thread of the process has ended: only the zombie of its first thread
// is left (or nothing), so its descriptors are closed. The first thread of a process
// with other threads turns zombie before the others have gone.
inline bool process_ended(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return true;
    bool ended = true;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (tid <= 0 || *end != '\0') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string line;
        const bool gone = !std::getline(in, line);
        const auto close = line.rfind(')');
        const char state = gone || close == std::string::npos || close + 2 >= line.size() ? 'X' : line[close + 2];
        if (static_cast<pid_t>(tid) != pid || (state != 'Z' && state != 'X')) ended = false;
    }
    ::closedir(dir);
    return ended;
}

// Waits (at most 10 s) until the process's state satisfies `wanted` (the state letter of
// /proc/PID/stat; '?' once it cannot be read).
template <typename Wanted>
inline bool wait_for_state(pid_t pid, Wanted wanted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        ProcessEntry entry;
        if (!read_process(pid, entry)) entry.state = '?';
        if (wanted(entry.state)) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// SIGSTOP, then waits until the process is stopped; SIGCONT, then waits until it is not.
inline bool stop_and_wait(pid_t pid) {
    return ::kill(pid, SIGSTOP) == 0 && wait_for_state(pid, [](char s) { return s == 'T'; });
}
inline bool continue_and_wait(pid_t pid) {
    return ::kill(pid, SIGCONT) == 0 && wait_for_state(pid, [](char s) { return s != 'T' && s != 't'; });
}

// SIGKILL, then waits (at most 10 s) until the process has ended.
inline bool kill_and_wait(pid_t pid) {
    if (::kill(pid, SIGKILL) != 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvex::test
