// A stand-in for qemu-system-aarch64 in the appliance process tests.
//
// It reads the QEMU arguments of a launch plan, writes what it sees to standard output
// (the session's QEMU log), one "fake-qemu: " line each: its environment, its open
// descriptors, and whether it can read a file beside the kernel that no profile grants,
// open an IP socket, signal its parent, make a namespace, read the auth file and reach the
// sockets the kernel image names. Then it acts as the kernel image says
// ("mode=serve", "mode=ignore-term" or "mode=exit"): it exits at once, or creates the
// KOVA socket, reports "ready" and waits for a signal (SIGTERM ends it unless ignored).
#include "service/appliance/launch/guest_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void say(const std::string& text) {
    const std::string line = "fake-qemu: " + text + "\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string read_all(const std::string& path, bool& ok) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0;
    if (!ok) return bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

std::string open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::string("unknown ") + std::strerror(errno);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (const int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// "visible=<yes|no|->" (whether the socket file exists here) and "connect=<ok|errno>".
std::string reach(const std::string& target) {
    const bool abstract = target.starts_with("@");
    struct stat st{};
    std::string result = abstract ? "visible=-" : (::lstat(target.c_str(), &st) == 0 ? "visible=yes" : "visible=no");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target.data(), std::min(target.size(), sizeof address.sun_path - 1));
    if (abstract) address.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::min(target.size(), sizeof address.sun_path - 1));
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return result + " connect=" + std::strerror(errno);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), size) == 0;
    const int error = errno;
    ::close(s);
    return result + " connect=" + (connected ? std::string("ok") : std::strerror(error));
}

extern "C" void on_term(int) { ::_exit(0); }

}  // namespace

int main(int argc, char** argv) {
    orvex::appliance::GuestLaunchView view;
    try {
        view = orvex::appliance::read_guest_launch(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& error) {
        say(std::string("bad arguments: ") + error.what());
        ::_exit(2);
    }
    bool ok = false;
    const std::string kernel = read_all(view.kernel, ok);
    if (!ok) {
        say("cannot read the kernel");
        ::_exit(3);
    }
    for (char** e = environ; *e != nullptr; ++e) say(std::string("env ") + *e);
    say("fds " + open_descriptors());
    const std::string outside = view.kernel.substr(0, view.kernel.find_last_of('/')) + "/native-packages.lock";
    read_all(outside, ok);
    say(std::string("outside-read ") + (ok ? "ok" : "denied"));
    const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    say(std::string("inet-socket ") + (inet >= 0 ? "ok" : "denied"));
    if (inet >= 0) ::close(inet);
    say(std::string("signal-parent ") + (::kill(::getppid(), 0) == 0 ? "ok" : "denied"));
    say(std::string("new-namespace ") + (::unshare(CLONE_NEWUTS) == 0 ? "ok" : "denied"));
    const std::string token = read_all(view.auth_file, ok);
    say(ok ? "auth ok " + std::to_string(token.size()) : std::string("auth denied"));
    // Every "reach=<socket>" line of the kernel image names a socket that is not its own
    // ("@name" for an abstract one): whether it sees the file and can connect to it.
    for (std::size_t at = kernel.find("\nreach="); at != std::string::npos; at = kernel.find("\nreach=", at + 1)) {
        const std::size_t begin = at + 7;
        const std::string target = kernel.substr(begin, kernel.find('\n', begin) - begin);
        say("reach " + target + " " + reach(target));
    }

    if (kernel.find("mode=exit") != std::string::npos) {
        say("exiting");
        ::_exit(0);
    }
    if (kernel.find("mode=ignore-term") != std::string::npos) {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        struct sigaction action{};
        action.sa_handler = on_term;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, view.endpoint.c_str(), sizeof address.sun_path - 1);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 1) != 0) {
        say(std::string("socket failed ") + std::strerror(errno));
    } else {
        say("socket ok");
    }
    say("ready");
    for (;;) ::pause();
}
