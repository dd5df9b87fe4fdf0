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
    // The output may hold NUL bytes of its own (%c of 0): what was stored ends at
    // min(n, cap - 1) with a NUL, and nothing past cap is touched.
    static char out[8192 + 1];
    const size_t sizes[] = {0, 1, 16, sizeof out - 1};
    for (size_t cap : sizes) {
        memset(out, 0x5a, sizeof out);
        size_t n = a32_ios_pfmt(ctx, out, cap, fmt, ios_fetch_ap, kBase);
        if (out[cap] != 0x5a) __builtin_trap();
        if (cap && out[n < cap - 1 ? n : cap - 1] != 0) __builtin_trap();
    }
    return 0;
}
