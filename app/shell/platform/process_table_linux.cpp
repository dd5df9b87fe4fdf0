/*
 * Lists the machine's processes in one walk over /proc, filling a record of pid, end state and
 * names for each numeric folder whose stat file can be read. Processes may start or exit during
 * the walk, so the result is a snapshot: a vanished stat file drops the entry, while a failure in
 * the later reads only leaves names empty. An empty list is the answer when /proc cannot be
 * opened.
 */
#include "app/shell/platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace orvex::plugin::platform {
namespace {

// Up to `limit` bytes of a small /proc file; empty when it cannot be read.
std::string read_small(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        // A read may return fewer bytes than asked, so reading goes on until the limit, the end or
        // an error; an interrupted read is repeated.
        const ssize_t got = ::read(fd, out.data() + have, limit - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

std::string last_component(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<update::RunningProgram> running_programs() {
    std::vector<update::RunningProgram> programs;
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> proc(::opendir("/proc"));
    if (proc == nullptr) return programs;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        // Process folders have names made of digits only; entries such as "self" or "sys" are
        // passed over.
        if (name.empty() || name.size() > 10 || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            continue;
        }
        const std::string base = "/proc/" + name;
        update::RunningProgram program;
        program.pid = std::stoi(name);
        // The state letter after the command's closing parenthesis: Z and X are gone.
        const std::string stat = read_small(base + "/stat", 512);
        // The command name stands in parentheses and may itself contain one, so the last ")"
        // counts: in "42 (a) b) S 1" it is at index 8 and the state "S" at index 10.
        const std::size_t close = stat.rfind(')');
        if (stat.empty() || close == std::string::npos) continue;  // exited meanwhile
        const char state = close + 2 < stat.size() ? stat[close + 2] : '?';
        program.terminated = state == 'Z' || state == 'X';
        // The executable: the link when readable, else the first argument.
        char target[4096];
        // readlink adds no terminating zero, so the name is built from the returned length. It
        // fails for processes whose link this user may not read.
        const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        std::string executable;
        if (length > 0) {
            executable.assign(target, static_cast<std::size_t>(length));
            // The kernel adds this suffix once the running file has been unlinked or replaced;
            // "/opt/app (deleted)" becomes "/opt/app", so the name still matches.
            const std::string deleted = " (deleted)";
            if (executable.size() > deleted.size() &&
                executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
                executable.resize(executable.size() - deleted.size());
            }
        } else {
            const std::string arguments = read_small(base + "/cmdline", 4096);
            // Arguments are separated by zero bytes; the text up to the first one is the program
            // as it was started.
            executable = arguments.substr(0, arguments.find('\0'));
        }
        program.executable_name = last_component(executable);
        std::string command = read_small(base + "/comm", 64);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\0')) command.pop_back();
        // The name shown: the executable's own name, else the kernel's command name.
        program.display_name = !program.executable_name.empty() ? program.executable_name : command;
        programs.push_back(std::move(program));
    }
    return programs;
}

}  // namespace orvex::plugin::platform
