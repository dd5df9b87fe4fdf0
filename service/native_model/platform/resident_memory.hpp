#pragma once
// Resident memory of another process of the same user.

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace orvex::service::native_model::platform {

// Watches one process; keeps the system's view of it open, so that each reading costs one
// read. Move-only.
class ResidentMemory {
public:
    ResidentMemory() = default;
    explicit ResidentMemory(pid_t pid) noexcept;
    ResidentMemory(ResidentMemory&& other) noexcept;
    ResidentMemory& operator=(ResidentMemory&& other) noexcept;
    ResidentMemory(const ResidentMemory&) = delete;
    ResidentMemory& operator=(const ResidentMemory&) = delete;
    ~ResidentMemory();

    // The resident size in bytes, or nothing when the system does not report it in full
    // (no such process, an unreadable or malformed answer).
    std::optional<std::uint64_t> bytes() const noexcept;

private:
    int fd_ = -1;
};

// One reading of `pid`'s resident size.
std::optional<std::uint64_t> resident_bytes(pid_t pid) noexcept;

}  // namespace orvex::service::native_model::platform
