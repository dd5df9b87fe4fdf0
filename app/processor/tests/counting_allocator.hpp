#pragma once
// Counts the allocations made on the current thread while counting is switched on (the
// test program's global operator new is replaced in counting_allocator.cpp).

#include <cstddef>

namespace orvex::test {
extern thread_local bool counting_allocations;
extern thread_local std::size_t counted_allocations;
// False where the sanitizer runtime owns operator new (thread sanitizer).
extern const bool counting_available;
}  // namespace orvex::test
