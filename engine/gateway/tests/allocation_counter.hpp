// A test program's global operator new that counts the allocations made while counting is
// on. A program links allocation_counter.cpp to get it; under ThreadSanitizer, whose
// runtime owns the allocator, the program keeps that one and nothing is counted.
#pragma once

#include <atomic>

namespace orvex::test {

extern const bool allocation_counting_available;
extern std::atomic<bool> counting_allocations;
extern std::atomic<long> counted_allocations;
// When set, an allocation for which it answers true is not counted (a test backend's own
// result buffers, say). Set it before counting starts.
extern bool (*allocation_excluded)();

}  // namespace orvex::test
