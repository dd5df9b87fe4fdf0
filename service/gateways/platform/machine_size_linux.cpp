/*
 * Reads memory through POSIX sysconf and threads through the C++ library, giving 0 when either is
 * unknown.
 */
#include "gateways/platform/machine_size.hpp"

#include <unistd.h>

#include <thread>

namespace orvex::service::platform {

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Widened before multiplying, so a 32-bit long cannot overflow.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint32_t hardware_thread_count() noexcept { return std::thread::hardware_concurrency(); }

}  // namespace orvex::service::platform
