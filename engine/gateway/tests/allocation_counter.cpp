#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define ORVEX_SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_SANITIZER_OWNS_NEW 1
#endif
#endif

namespace orvex::test {
#ifdef ORVEX_SANITIZER_OWNS_NEW
const bool allocation_counting_available = false;
#else
const bool allocation_counting_available = true;
#endif
std::atomic<bool> counting_allocations{false};
std::atomic<long> counted_allocations{0};
bool (*allocation_excluded)() = nullptr;
}  // namespace orvex::test

#ifndef ORVEX_SANITIZER_OWNS_NEW
void* operator new(std::size_t size) {
    if (orvex::test::counting_allocations.load(std::memory_order_relaxed) &&
        (orvex::test::allocation_excluded == nullptr || !orvex::test::allocation_excluded()))
        orvex::test::counted_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
