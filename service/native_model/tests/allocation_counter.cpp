// The program's global operator new, counting while `counting_allocations` is set (for the
// per-block path of the model worker driver); left to the sanitizer runtime where it owns it.
#include <atomic>
#include <cstdlib>
#include <new>

namespace native_model_test {
std::atomic<bool> counting_allocations{false};
std::atomic<long> counted_allocations{0};
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORVEX_SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ORVEX_SANITIZER_OWNS_NEW 1
#endif
#endif
#ifdef ORVEX_SANITIZER_OWNS_NEW
extern const bool counting_available = false;
#else
extern const bool counting_available = true;
#endif
}  // namespace native_model_test

#ifndef ORVEX_SANITIZER_OWNS_NEW
void* operator new(std::size_t size) {
    if (native_model_test::counting_allocations.load(std::memory_order_relaxed))
        native_model_test::counted_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
