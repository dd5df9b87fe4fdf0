#pragma once
// Resident memory of another process of the same user.

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace orvex::service::native_model::platform {

// The process's resident size in bytes, or nothing when the system does not report it in
// full (no such process, an unreadable or malformed answer).
std::optional<std::uint64_t> resident_bytes(pid_t pid) noexcept;

}  // namespace orvex::service::native_model::platform
