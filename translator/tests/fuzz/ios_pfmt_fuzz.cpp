// The formatter from arbitrary bytes: the input is a format string (up to its first NUL)
// followed by argument words; the words lie in a guest window, so string arguments that
// point into it, outside it or at unmapped pages are all tried.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../a32_test_window.h"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_vm.h"
#include "ios_libsys.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static a32_guest_ctx *ctx = nullptr;
    constexpr uint32_t kBase = 0x400000, kSize = 0x10000;
    if (!ctx) {
        ctx = a32_test_window_ctx();
        ctx->ios_guest = 1;
        if (a32_vm_mmap2(ctx, kBase, kSize, 3, 0x32, -1, 0) != kBase) return 0;
    }
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t flen = nul ? (size_t)(nul - data) : size;
    if (flen >= kSize / 2) return 0;
    // the format in host memory, the argument words at the window's start, the rest zero
    char fmt[kSize / 2];
    memcpy(fmt, data, flen);
    fmt[flen] = 0;
    uint8_t *words = static_cast<uint8_t *>(a32_guest_hva(ctx, kBase));
    memset(words, 0, kSize);
    size_t rest = nul ? size - flen - 1 : 0;
    if (rest > kSize) rest = kSize;
    if (rest) memcpy(words, nul + 1, rest);
    static char out[8192];
    size_t sizes[] = {0, 1, 16, sizeof out};
    for (size_t cap : sizes) {
        size_t n = a32_ios_pfmt(ctx, out, cap, fmt, ios_fetch_ap, kBase);
        if (cap && strlen(out) >= cap) __builtin_trap();
        if (cap && n < cap - 1 && strlen(out) != n) __builtin_trap();
    }
    return 0;
}
