#pragma once
// The system's cryptographically secure random source.

#include <cstddef>

namespace orvex::plugin::hosted_commerce::platform {

// Fills the buffer completely; false when the source fails.
bool secure_random(void* buffer, std::size_t count) noexcept;

}  // namespace orvex::plugin::hosted_commerce::platform
