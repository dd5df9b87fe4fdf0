/* Memory calls of iOS guests on the guest memory manager: mmap with Darwin's flags, and
 * munmap, mprotect, msync, madvise and mincore clipped to guest and host page bounds. */
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"
#include "ios_svc.h"

#define E_NOMEM 12
#define E_INVAL 22
#define GUEST_END 0xffff0000ull

void ios_do_mmap(a32_guest_ctx *ctx, const uint32_t *a) {
    if ((int32_t)a[1] < 1 || (a[5] & 4095u) != 0) {
        a32_ios_bsd_err(ctx, E_INVAL);
        return;
    }
    uint32_t f = a[3];
    uint32_t flags = (f & (A32_MAP_SHARED | A32_MAP_PRIVATE | A32_MAP_FIXED)) | ((f & 0x1000u) ? A32_MAP_ANONYMOUS : 0);
    int32_t fd = (f & 0x1000u) ? -1 : (int32_t)a[4];
    uint64_t off = (uint64_t)a[6] << 32 | a[5];
    uint32_t r = a32_vm_mmap2(ctx, a[0], a[1], a[2] & 7u, flags, fd, (uint32_t)(off / 4096u));
    if (r >= 0xfffff001u) a32_ios_bsd_err(ctx, -(int32_t)r);
    else a32_ios_bsd_ok(ctx, r, 0, 0);
}

/* The range of msync, madvise and mincore: 0, or the Darwin error. */
static int range_check(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    uint64_t lowest = ctx->ios_guest ? 0x1000u : 0x10000u;
    if (addr < lowest || (uint64_t)addr + len > GUEST_END) return E_INVAL;
    if (!a32_guest_range_ok(ctx, addr, len, A32_ACCESS_READ)) return E_NOMEM;
    return 0;
}

void a32_ios_bsd_vm_simple(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a) {
    uint32_t addr = a[0], len = a[1];
    uint64_t hp = (uint64_t)a32_host_page_size();
    if (hp == 0) hp = 4096;
    int r;
    switch (nr) {
    case 73: /* munmap */
        r = a32_vm_munmap(ctx, addr, len);
        if (r) a32_ios_bsd_err(ctx, -r);
        else a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    case 74: /* mprotect */
        r = a32_vm_mprotect(ctx, addr, len, a[2] & 7u);
        if (r) a32_ios_bsd_err(ctx, -r);
        else a32_ios_bsd_ok(ctx, 0, 0, 0);
        return;
    case 65: { /* msync */
        if (len == 0) break;
        if ((r = range_check(ctx, addr, len)) != 0) {
            a32_ios_bsd_err(ctx, r);
            return;
        }
        uint64_t s = addr & ~(hp - 1), e = ((uint64_t)addr + len + hp - 1) & ~(hp - 1);
        if (e > GUEST_END) e = GUEST_END;
        if (msync((char *)(uintptr_t)ctx->window_base + s, (size_t)(e - s), ios_abi_msync_flags(a[2] & 0x13u)) != 0 &&
            errno != ENOMEM) {
            ios_fail(ctx);
            return;
        }
        break;
    }
    case 75: { /* madvise */
        if (len == 0) break;
        if ((r = range_check(ctx, addr, len)) != 0) {
            a32_ios_bsd_err(ctx, r);
            return;
        }
        if (a[2] >= 10) {
            a32_ios_bsd_err(ctx, E_INVAL);
            return;
        }
        if (a[2] >= 4) break;
        uint64_t s = ((uint64_t)addr + hp - 1) & ~(hp - 1), e = ((uint64_t)addr + len) & ~(hp - 1);
        if (e <= s) break;
        /* normal, random, sequential and will-need keep their numbers on both sides */
        if (madvise((char *)(uintptr_t)ctx->window_base + s, (size_t)(e - s), (int)a[2]) != 0) {
            ios_fail(ctx);
            return;
        }
        break;
    }
    case 78: { /* mincore */
        uint64_t lowest = ctx->ios_guest ? 0x1000u : 0x10000u;
        if (len == 0 || (addr & 4095u) || (uint64_t)addr + len > GUEST_END || addr < lowest) {
            a32_ios_bsd_err(ctx, E_INVAL);
            return;
        }
        if (!a32_guest_range_ok(ctx, addr, len, A32_ACCESS_READ)) {
            a32_ios_bsd_err(ctx, E_NOMEM);
            return;
        }
        uint32_t vec_len = (uint32_t)(((uint64_t)len + 4095u) / 4096u);
        if (!a32_guest_range_ok(ctx, a[2], vec_len, A32_ACCESS_WRITE)) {
            a32_ios_bsd_err(ctx, E_INVAL);
            return;
        }
        /* the host fills one byte per host page; the guest counts 4 KiB pages */
        uint64_t s = addr & ~(hp - 1), e = ((uint64_t)addr + len + hp - 1) & ~(hp - 1);
        size_t host_pages = (size_t)((e - s) / hp);
        unsigned char *hv = malloc(host_pages);
        if (!hv) {
            a32_ios_bsd_err(ctx, E_NOMEM);
            return;
        }
        if (mincore((char *)(uintptr_t)ctx->window_base + s, (size_t)(e - s), hv) != 0) {
            int er = errno;
            free(hv);
            errno = er;
            ios_fail(ctx);
            return;
        }
        /* the guest's vector made here and copied out (another thread may unmap it) */
        unsigned char *gv = malloc(vec_len);
        if (gv)
            for (uint32_t i = 0; i < vec_len; i++) gv[i] = hv[((uint64_t)addr + (uint64_t)i * 4096u - s) / hp] & 1u;
        free(hv);
        int made = gv != NULL, copied = made && guest_write(ctx, a[2], gv, vec_len);
        free(gv);
        if (!copied) {
            a32_ios_bsd_err(ctx, made ? E_INVAL : E_NOMEM);
            return;
        }
        break;
    }
    default: a32_ios_bsd_err(ctx, 78); return;
    }
    a32_ios_bsd_ok(ctx, 0, 0, 0);
}
