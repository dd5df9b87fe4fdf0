#pragma once
// Starting a native model worker with fixed descriptors and environment.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orvex::service::native_model::platform {

// Spawns `path` with the argument list {path} and exactly `environment`, in a new process
// group that it leads. The child gets "/dev/null" on descriptors 0 (read) and 1 and 2
// (write), `link` on descriptor 3 and `asset` on descriptor 4, and no other descriptor.
// `link` and `asset` must be at least 5. Returns the process id, or -1 when the spawn
// failed (errno set).
pid_t spawn_worker(const std::string& path, int link, int asset, const std::vector<std::string>& environment) noexcept;

}  // namespace orvex::service::native_model::platform
