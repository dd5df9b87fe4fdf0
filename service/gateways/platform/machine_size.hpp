#pragma once
// The size of the machine the service runs on, for sizing its runtime pool.

#include <cstdint>

namespace orvex::service::platform {

// Physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory_bytes() noexcept;
// Hardware threads; 0 when unknown.
std::uint32_t hardware_thread_count() noexcept;

}  // namespace orvex::service::platform
