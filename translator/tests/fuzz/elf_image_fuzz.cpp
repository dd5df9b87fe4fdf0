// Arbitrary bytes as a guest ELF image: the loader refuses or loads, never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "../a32_test_window.h"

extern "C" {
#include "a32_elf.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    static FILE *quiet = nullptr;
    if (!quiet) {
        // The refusals print one line each: send the loader's stream (not fd 2, where
        // the fuzzer and the sanitizers report) to /dev/null.
        quiet = fopen("/dev/null", "w");
        if (quiet) stderr = quiet;
    }
    if (fd < 0) fd = memfd_create("elf-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) return 0;
    a32_guest_ctx *ctx = a32_test_window_ctx();
    ctx->aot = size > 0 && (data[0] & 1u);
    a32_load_info info;
    load_elf32_image(ctx, fd, 0x400000u, "fuzz", &info);
    return 0;
}
