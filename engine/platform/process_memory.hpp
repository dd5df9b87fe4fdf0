#pragma once
// The resident memory of another process of the same user, as the system's task information
// reports it.

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace orvex::platform {

// Watches one process: the system's view of it stays open, so that each reading is one
// system call and allocates nothing (the audio path samples it). Move-only.
class ProcessMemory {
public:
    ProcessMemory() = default;
    explicit ProcessMemory(pid_t pid) noexcept;
    ProcessMemory(ProcessMemory&& other) noexcept;
    ProcessMemory& operator=(ProcessMemory&& other) noexcept;
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;
    ~ProcessMemory();

    // The resident size in bytes, or nothing when the system does not report it in full (no
    // such process, an unreadable or malformed answer). A process that has exited and waits
    // to be reaped reports 0.
    std::optional<std::uint64_t> resident_bytes() const noexcept;

private:
    int fd_ = -1;
};

}  // namespace orvex::platform
