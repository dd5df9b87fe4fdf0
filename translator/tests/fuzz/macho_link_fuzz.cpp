// The linker's inputs from arbitrary bytes: the input's first byte picks the rebase, bind,
// lazy bind or weak bind stream or the export trie, the rest is its content, read from a
// file by an image record made here (one data page at 0x10000000, ordinal 1 the synthetic
// libSystem, ordinal 2 a dependency that did not load); the image is bound and two names
// are looked up. The seeds are the writer's own streams (gen_fixtures.py link_seeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "../a32_test_window.h"

extern "C" {
#include "a32_backend.h"
#include "a32_ios.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = nullptr;
    if (!quiet) {
        quiet = fopen("/dev/null", "w");
        if (quiet) stderr = quiet;
    }
    if (size < 1) return 0;
    int fd = memfd_create("macho-link-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // A stream file: offset 0 holds the bytes the image records point at.
    if (pwrite(fd, data + 1, size - 1, 0) != (ssize_t)(size - 1)) {
        close(fd);
        return 0;
    }
    a32_guest_ctx *ctx = a32_test_window_ctx();
    ctx->ios_guest = 1;
    static ios_image imgs[3];
    memset(imgs, 0, sizeof imgs);
    // Image 0: one writable page at 0x10000000 that every slot and rebase may reach.
    ios_image *img = &imgs[0];
    strcpy(img->path, "/fuzz/app");
    img->fd = fd;
    img->slice_size = size - 1;
    img->slide = 0x1000;
    img->header_addr = 0x10000000u;
    img->seg_count = 1;
    img->segs[0] = a32_ios_segment{"__DATA", 0x10000000u, 0x1000, 0, 0, 3, 3, 0};
    void *out = nullptr;
    a32_backend_map_anon((void *)(uintptr_t)(ctx->window_base + 0x10000000u), 0x1000, 3, 1, 1, 0, &out);
    img->has_dyld_info = 1;
    uint32_t n = (uint32_t)(size - 1);
    switch (data[0] % 5) {
    case 0: img->dyld.rebase_size = n; break;
    case 1: img->dyld.bind_size = n; break;
    case 2: img->dyld.lazy_bind_size = n; break;
    case 3: img->dyld.weak_bind_size = n; break;
    default: img->dyld.export_size = n; break;
    }
    img->dep_count = 2;
    img->dep_index[0] = 1;
    img->dep_index[1] = -1;
    imgs[1].synthetic = 1;
    imgs[1].fd = -1;
    strcpy(imgs[1].path, "/usr/lib/libSystem.B.dylib");
    a32_ios_bind_all(ctx, imgs, 2);
    int found = 0;
    a32_ios_resolve_in(ctx, imgs, 2, 0, "_strlen", 0, &found);
    a32_ios_resolve_in(ctx, imgs, 2, 0, "_a", 0, &found);
    a32_ios_free_image_caches(imgs, 2);
    close(fd);
    return 0;
}
