// The standalone program's heap wipes what it is given back: every block freed (by our code,
// by JUCE's strings and text editors, by libcurl's request buffers, by the TLS library) is
// zeroed before the C library takes it, and a block that grows moves only after its old
// bytes are copied and wiped. So a password typed into a form, a request body or a callback
// address leaves no copy in freed memory, whoever made the copy. Live copies are the owners'
// to wipe (`clear_secret`, `SecretText`).
//
// glibc's `free` and `realloc` are replaced by definitions in the program (the dynamic
// linker binds every library's calls to them) that wipe, then call glibc's own entry points.
// Blocks glibc maps on their own (large ones) go back to the system whole and are not
// wiped: no process can read them afterwards. Linked into the standalone program (and the
// tests that measure it) only; a plug-in never replaces its host's heap.

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" {
void __libc_free(void* block);
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// glibc's chunk header: the size word just before the block; its bit 1 marks a chunk with
// a mapping of its own.
bool mapped_on_its_own(void* block) noexcept {
    std::size_t size_word;
    std::memcpy(&size_word, static_cast<char*>(block) - sizeof size_word, sizeof size_word);
    return (size_word & 2u) != 0;
}

}  // namespace

extern "C" {

void free(void* block) noexcept {
    if (block == nullptr) return;
    if (!mapped_on_its_own(block)) ::explicit_bzero(block, ::malloc_usable_size(block));
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (mapped_on_its_own(block)) return __libc_realloc(block, size);
    const std::size_t held = ::malloc_usable_size(block);
    if (size <= held) return block;
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, held);
    free(block);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

}  // extern "C"
