#include "support/freed_bytes.hpp"

#include <pthread.h>
#include <execinfo.h>
#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// Every block carries a header in front of it: its size and whether it is an array. The
// header keeps the block aligned for any fundamental type.
namespace {

struct alignas(alignof(std::max_align_t)) Header {
    std::size_t size;
    bool array;
};

constexpr std::size_t kLogBytes = std::size_t{64} << 20;

std::atomic<bool> watching{false};
std::atomic_flag log_lock = ATOMIC_FLAG_INIT;
char* log_bytes = nullptr;  // malloc'ed once; never freed through the replaced operators
std::size_t log_used = 0;
bool log_overflowed = false;

bool server_thread() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
    return std::strncmp(name, "cloud-stand-in", 14) == 0;
}

void keep(const void* block, std::size_t size) {
    while (log_lock.test_and_set(std::memory_order_acquire)) {
    }
    if (log_bytes == nullptr) log_bytes = static_cast<char*>(std::malloc(kLogBytes));
    if (log_bytes == nullptr || log_used + size > kLogBytes) {
        log_overflowed = true;
    } else {
        std::memcpy(log_bytes + log_used, block, size);
        log_used += size;
    }
    log_lock.clear(std::memory_order_release);
}

void* allocate(std::size_t size, bool array) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size == 0 ? 1 : size)));
    if (header == nullptr) throw std::bad_alloc();
    header->size = size;
    header->array = array;
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    if (!header->array && watching.load(std::memory_order_acquire) && !server_thread()) {
        keep(block, header->size);
        static const char* trace = std::getenv("ORVEX_FREED_TRACE");
        if (trace && ::memmem(block, header->size, trace, std::strlen(trace))) {
            void* frames[40];
            int n = backtrace(frames, 40);
            watching.store(false);
            fprintf(stderr, "---- freed with %s (%zu bytes)\n", trace, header->size);
            backtrace_symbols_fd(frames, n, 2);
            watching.store(true);
        }
    }
    std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, false);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, true);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace orvex::plugin::backend::testing::freed_bytes {

void start() {
    while (log_lock.test_and_set(std::memory_order_acquire)) {
    }
    log_used = 0;
    log_overflowed = false;
    log_lock.clear(std::memory_order_release);
    watching.store(true, std::memory_order_release);
}

void stop() { watching.store(false, std::memory_order_release); }

void resume() { watching.store(true, std::memory_order_release); }

bool holds(std::string_view bytes) {
    const auto found = [](std::string_view b) {
        return !b.empty() && log_bytes != nullptr && log_used >= b.size() &&
               ::memmem(log_bytes, log_used, b.data(), b.size()) != nullptr;
    };
    return found(bytes) || (bytes.size() > 4 && found(bytes.substr(1)));
}

bool overflowed() { return log_overflowed; }

}  // namespace orvex::plugin::backend::testing::freed_bytes
