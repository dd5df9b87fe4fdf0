#pragma once
// The resident memory of a worker process, as the system's task information reports it.

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace orvex::service::native_arm::platform {

// Resident bytes of the live process `pid`; nullopt when it cannot be observed (no such
// process, or it has already exited and waits to be reaped).
std::optional<std::uint64_t> resident_bytes(pid_t pid);

}  // namespace orvex::service::native_arm::platform
