/*
 * Replaces the program's global operator new and delete so that a test can tally heap allocations.
 * A thread raises the flag, runs the code under test and reads its own tally; frees are not
 * counted, and nothing here resets the tally. Under thread sanitizer the replacements drop out and
 * the tally stays at zero.
 */
#include "counting_allocator.hpp"

#include <cstdlib>
#include <new>

namespace orvex::test {
thread_local bool counting_allocations = false;
thread_local std::size_t counted_allocations = 0;
}  // namespace orvex::test

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_SANITIZER_OWNS_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
// Same value as above, so defining it twice is legal.
#define ORVEX_SANITIZER_OWNS_NEW 1
#endif

#ifdef ORVEX_SANITIZER_OWNS_NEW
const bool orvex::test::counting_available = false;
#else
const bool orvex::test::counting_available = true;

namespace {
void* counted(std::size_t size) {
    if (orvex::test::counting_allocations) ++orvex::test::counted_allocations;
    // A zero-byte request must still yield a non-null pointer, hence one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* counted_aligned(std::size_t size, std::align_val_t align) {
    if (orvex::test::counting_allocations) ++orvex::test::counted_allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
// free() accepts memory from both malloc and aligned_alloc, so every delete form can share it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
