// Linux: /proc/<pid>/statm, "size resident shared text lib data dt" in pages, read with one
// pread on a descriptor opened when the worker starts. A process that has exited (a zombie
// waiting to be reaped) reports no pages at all; a reaped one fails the read.
#include "native_arm/platform/process_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvex::service::native_arm::platform {

namespace {

int open_statm(pid_t pid) noexcept {
    if (pid <= 0) return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    return ::open(path, O_RDONLY | O_CLOEXEC);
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

std::optional<std::uint64_t> ProcessMemory::resident_bytes() const noexcept {
    if (fd_ < 0) return std::nullopt;
    char text[256];
    ssize_t n = -1;
    do {
        n = ::pread(fd_, text, sizeof text, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) return std::nullopt;
    const std::size_t used = static_cast<std::size_t>(n);
    // Seven decimal fields, the last ending in a newline; the second counts resident pages.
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
        if (at >= used || text[at] != (f == 6 ? '\n' : ' ')) return std::nullopt;
        ++at;
    }
    const std::uint64_t pages = fields[1];
    if (pages == 0) return std::nullopt;  // a live process always has resident pages
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || pages > UINT64_MAX / static_cast<std::uint64_t>(page)) return std::nullopt;
    return pages * static_cast<std::uint64_t>(page);
}

}  // namespace orvex::service::native_arm::platform
