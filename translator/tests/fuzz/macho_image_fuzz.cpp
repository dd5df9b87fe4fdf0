// Arbitrary bytes as an iOS program: the Mach-O loader refuses or loads a whole image into
// a test window (slice, commands, segments, linking against the synthetic libSystem),
// never crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "../a32_test_window.h"

extern "C" {
#include "a32_ios.h"
#include "a32_personalities.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    static FILE *quiet = nullptr;
    if (!quiet) {
        quiet = fopen("/dev/null", "w");
        if (quiet) stderr = quiet;
    }
    if (fd < 0) fd = memfd_create("macho-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) return 0;
    a32_guest_ctx *ctx = a32_test_window_ctx();
    ctx->ios_guest = 1;
    a32_load_info info;
    a32_ios_load(ctx, fd, "/fuzz/app", &info);
    return 0;
}
