#include "platform/process_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Linux: /proc/<pid>/statm, "size resident shared text lib data dt" in pages, read with pread
// on a descriptor opened when the watch starts.
namespace orvex::platform {

namespace {

int open_statm(pid_t pid) noexcept {
    if (pid <= 0) return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

std::optional<std::uint64_t> read_statm(int fd) noexcept {
    if (fd < 0) return std::nullopt;
    char text[256];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, text + used, sizeof text - 1 - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        // The kernel gives the whole line in one read; a second read would only see its end.
        if (used == sizeof text - 1 || text[used - 1] == '\n') break;
    }
    // Seven decimal fields ending in a newline; the second is the resident page count.
    std::uint64_t fields[7] = {};
    std::size_t at = 0;
    for (int f = 0; f < 7; ++f) {
        if (at >= used || text[at] < '0' || text[at] > '9') return std::nullopt;
        std::uint64_t v = 0;
        while (at < used && text[at] >= '0' && text[at] <= '9') {
            if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        fields[f] = v;
        const char separator = f == 6 ? '\n' : ' ';
        if (at >= used || text[at] != separator) return std::nullopt;
        ++at;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    const std::uint64_t pages = fields[1];
    if (pages > UINT64_MAX / static_cast<std::uint64_t>(page)) return std::nullopt;
    return pages * static_cast<std::uint64_t>(page);
}

}  // namespace

ProcessMemory::ProcessMemory(pid_t pid) noexcept : fd_(open_statm(pid)) {}

ProcessMemory::ProcessMemory(ProcessMemory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProcessMemory& ProcessMemory::operator=(ProcessMemory&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProcessMemory::~ProcessMemory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> ProcessMemory::resident_bytes() const noexcept { return read_statm(fd_); }

}  // namespace orvex::platform
