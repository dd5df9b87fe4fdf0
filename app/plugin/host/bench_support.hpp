// What the route benchmarks share: files read whole, the machine's load, CPU times, and the
// bare cost of one socket hop on this machine.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvex::bench {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The one-minute load average.
inline double load_average() {
    double one = 0.0;
    std::istringstream(read_text("/proc/loadavg")) >> one;
    return one;
}

// CPU seconds of this process (or of its waited-for children).
inline double cpu_of(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One hop's bare cost: a child echoes 1100-byte messages (a 128-frame stereo block with its
// headers) that this process sends and reads back. Microseconds of CPU per side per round
// trip (a send, a sleep, a wake-up and a read on each side); negative when the pair fails.
inline double hop_cpu_us() {
    constexpr int kTrips = 20000;
    constexpr std::size_t kBytes = 1100;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1.0;
    std::vector<char> buffer(kBytes);
    const auto read_all = [&](int fd) {
        for (std::size_t got = 0; got < kBytes;) {
            const ssize_t n = ::read(fd, buffer.data() + got, kBytes - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    const double children0 = cpu_of(RUSAGE_CHILDREN);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return -1.0;
    }
    if (child == 0) {
        ::close(pair[0]);
        while (read_all(pair[1]) && ::send(pair[1], buffer.data(), kBytes, MSG_NOSIGNAL) == static_cast<ssize_t>(kBytes)) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    const double self0 = cpu_of(RUSAGE_SELF);
    for (int i = 0; i < kTrips; ++i)
        if (::send(pair[0], buffer.data(), kBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kBytes) || !read_all(pair[0])) break;
    const double self = cpu_of(RUSAGE_SELF) - self0;
    ::close(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const double other = cpu_of(RUSAGE_CHILDREN) - children0;
    return (self + other) / 2.0 / kTrips * 1e6;
}

}  // namespace orvex::bench
