#pragma once
// The resident memory of a worker process, as the system's task information reports it.

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace orvex::service::native_arm::platform {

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

    // Resident bytes of the live process; nullopt when it cannot be observed (no such
    // process, it has already exited and waits to be reaped, or a malformed answer).
    std::optional<std::uint64_t> resident_bytes() const noexcept;

private:
    int fd_ = -1;
};

}  // namespace orvex::service::native_arm::platform
