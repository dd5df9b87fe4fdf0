#pragma once
// The engine gateway interface carries time points as nanoseconds of the steady clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace orvex::service::detail {

inline std::uint64_t steady_ns(std::chrono::steady_clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

inline std::chrono::steady_clock::time_point steady_time(std::uint64_t ns) {
    using Clock = std::chrono::steady_clock;
    const std::uint64_t bounded = std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max());
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(bounded))));
}

// A runtime's round trip as the gateway reports it: 0 to 2^32 - 1 nanoseconds.
inline std::uint32_t clamp_round_trip(std::int64_t ns) {
    if (ns < 0) return 0;
    if (static_cast<std::uint64_t>(ns) > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ns);
}

}  // namespace orvex::service::detail
