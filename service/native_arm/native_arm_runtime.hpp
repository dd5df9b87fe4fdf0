#pragma once
// The native ARM runtime: every ARM effect instance in a sandboxed translator process of
// its own, running fxguest in stream mode. It holds no lock: its owner (the recovering
// shared gateway) serialises every call.

#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "gateway/shared_runtime_backend.hpp"
#include "native_arm/helper.hpp"

namespace orvex::service {

// Checks the configured helper before the service builds the runtime: user ids, digest
// and path form, every ancestor's owner and mode, the helper file itself, its pinned
// SHA-256. Throws std::runtime_error with the first broken rule.
void verify_native_arm_helper(const NativeArmHelper& helper);

// A new runtime hosting at most `budget` instances; "Native ARM runtime requires a worker
// budget" for 0.
std::unique_ptr<SharedRuntimeBackend> make_native_arm_runtime(NativeArmHelper helper, std::uint16_t budget);

// Start-up times of the ARM workers this process started (all runtimes together): from
// staging to the guest's readiness, successful starts only.
struct NativeArmStartupStats {
    std::uint64_t workers = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t maximum_ns = 0;
    std::uint64_t failed = 0;  // starts that ended in an error (a time-out among them)
};
NativeArmStartupStats native_arm_startup_stats() noexcept;

namespace native_arm::detail {

// verify_native_arm_helper with the process's user ids given, so that the file rules can
// be exercised apart from the account they run under.
void verify_helper_as(const NativeArmHelper& helper, uid_t real_uid, uid_t effective_uid);

}  // namespace native_arm::detail

}  // namespace orvex::service
