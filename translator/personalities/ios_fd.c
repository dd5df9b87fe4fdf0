/* Descriptor calls of iOS guests: open and openat, vectored and positioned reads and
 * writes, ioctl, fcntl, lseek, close, dup, dup2 and pipe, on host descriptors of the same
 * numbers. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"
#include "ios_svc.h"

#define E_NOENT 2
#define E_FAULT 14
#define E_INVAL 22
#define E_NOTTY 25
#define IOS_PATH_BUF 4096u
#define IOS_IOV_MAX 64u

static void ok(a32_guest_ctx *ctx, uint32_t v) { a32_ios_bsd_ok(ctx, v, 0, 0); }
static void err(a32_guest_ctx *ctx, int e) { a32_ios_bsd_err(ctx, e); }
static void ok_or_fail(a32_guest_ctx *ctx, long r) {
    if (r < 0) ios_fail(ctx);
    else ok(ctx, (uint32_t)r);
}

void ios_do_pread(a32_guest_ctx *ctx, const uint32_t *a, int is_write) {
    if (a[2] == 0) {
        ok(ctx, 0);
        return;
    }
    if (!a32_guest_range_ok(ctx, a[1], a[2], is_write ? A32_ACCESS_READ : A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    off_t off = (off_t)((uint64_t)a[4] << 32 | a[3]);
    void *buf = a32_guest_hva(ctx, a[1]);
    ssize_t n = is_write ? pwrite((int)a[0], buf, a[2], off) : pread((int)a[0], buf, a[2], off);
    if (n < 0) {
        ios_fail(ctx);
        return;
    }
    if (!is_write && n > 0) a32_vm32_copyout_invalidate_exec(ctx, a[1], (uint64_t)n);
    ok(ctx, (uint32_t)n);
}

void ios_do_readv(a32_guest_ctx *ctx, const uint32_t *a, int is_write) {
    uint32_t count = a[2];
    if (count < 1 || count > IOS_IOV_MAX) {
        err(ctx, E_INVAL);
        return;
    }
    uint32_t gv[IOS_IOV_MAX * 2];
    if (!guest_read(ctx, a[1], gv, count * 8u)) {
        err(ctx, E_FAULT);
        return;
    }
    struct iovec iov[IOS_IOV_MAX];
    for (uint32_t i = 0; i < count; i++) {
        uint32_t base = gv[2 * i], len = gv[2 * i + 1];
        if (len && !a32_guest_range_ok(ctx, base, len, is_write ? A32_ACCESS_READ : A32_ACCESS_WRITE)) {
            err(ctx, E_FAULT);
            return;
        }
        iov[i].iov_base = len ? a32_guest_hva(ctx, base) : NULL;
        iov[i].iov_len = len;
    }
    ssize_t n = is_write ? writev((int)a[0], iov, (int)count) : readv((int)a[0], iov, (int)count);
    if (n < 0) {
        ios_fail(ctx);
        return;
    }
    if (!is_write)
        for (uint32_t i = 0; i < count; i++)
            if (gv[2 * i + 1]) a32_vm32_copyout_invalidate_exec(ctx, gv[2 * i], gv[2 * i + 1]);
    ok(ctx, (uint32_t)n);
}

/* open and openat: the guest path looked up by the walker from dirfd; O_NOFOLLOW, and
 * O_CREAT with O_EXCL, leave a last link unfollowed (EEXIST for the latter, as the host's
 * own open answers). */
static void open_from(a32_guest_ctx *ctx, int dirfd, uint32_t path, uint32_t darwin_flags, uint32_t mode) {
    int flags = ios_abi_open_flags(darwin_flags);
    int follow = !(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    int fd = ios_path_open(ctx, dirfd, path, follow, flags, mode & 0xffffu);
    if (fd < 0) err(ctx, -fd);
    else ok(ctx, (uint32_t)fd);
}

void ios_do_open(a32_guest_ctx *ctx, const uint32_t *a) { open_from(ctx, AT_FDCWD, a[0], a[1], a[2]); }

void ios_do_openat(a32_guest_ctx *ctx, const uint32_t *a) { open_from(ctx, ios_abi_at_fd(a[0]), a[1], a[2], a[3]); }

void ios_do_ioctl(a32_guest_ctx *ctx, const uint32_t *a) {
    unsigned long req = ios_abi_ioctl_request(a[1]);
    if (!req) {
        err(ctx, E_NOTTY);
        return;
    }
    uint32_t size = 0;
    int mode = 0;
    switch (a[1]) {
    case 0x4004667fu: size = 4; mode = A32_ACCESS_WRITE; break;
    case 0x40087468u: size = 8; mode = A32_ACCESS_WRITE; break;
    case 0x8004667eu: size = 4; mode = A32_ACCESS_READ; break;
    default: break;
    }
    if (size && !a32_guest_range_ok(ctx, a[2], size, mode)) {
        err(ctx, E_FAULT);
        return;
    }
    if (ioctl((int)a[0], req, size ? a32_guest_hva(ctx, a[2]) : NULL) < 0) {
        ios_fail(ctx);
        return;
    }
    if (size && mode == A32_ACCESS_WRITE) a32_vm32_copyout_invalidate_exec(ctx, a[2], size);
    ok(ctx, 0);
}

/* The guest's path of a descriptor: the host's, with the guest root's prefix taken off
 * (the guest resolves the text under its root again). */
static int guest_fd_path(const a32_guest_ctx *ctx, int fd, char *out, size_t cap) {
    char host[IOS_PATH_BUF];
    if (ios_abi_fd_path(fd, host, sizeof host) != 0) return -1;
    if (ctx->sysroot && ctx->sysroot[0] && a32_strip_sysroot_prefix(ctx->sysroot, host, out, cap)) return 0;
    if (ctx->sysroot && ctx->sysroot[0] && strcmp(host, ctx->sysroot) == 0) {
        snprintf(out, cap, "/");
        return 0;
    }
    size_t n = strlen(host);
    if (n + 1 > cap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, host, n + 1);
    return 0;
}

void ios_do_fcntl(a32_guest_ctx *ctx, const uint32_t *a) {
    int fd = (int)a[0];
    if (a[1] == 50) { /* F_GETPATH */
        if (fcntl(fd, F_GETFD) < 0) {
            ios_fail(ctx);
            return;
        }
        char path[1024];
        if (guest_fd_path(ctx, fd, path, sizeof path) != 0) {
            ios_fail(ctx);
            return;
        }
        uint32_t n = (uint32_t)strlen(path) + 1;
        if (!a32_guest_range_ok(ctx, a[2], n, A32_ACCESS_WRITE)) {
            err(ctx, E_FAULT);
            return;
        }
        if (!guest_write(ctx, a[2], path, n)) {
            err(ctx, E_FAULT);
            return;
        }
        ok(ctx, 0);
        return;
    }
    int cmd = ios_abi_fcntl_cmd(a[1]);
    if (cmd < 0) {
        err(ctx, E_INVAL);
        return;
    }
    if (cmd == F_GETFL) {
        int r = fcntl(fd, F_GETFL);
        if (r < 0) ios_fail(ctx);
        else ok(ctx, ios_abi_fl_to_darwin(r));
        return;
    }
    long arg = cmd == F_SETFL ? ios_abi_fl_to_host(a[2] & 0xfu) : (long)(int32_t)a[2];
    ok_or_fail(ctx, fcntl(fd, cmd, arg));
}

void ios_do_lseek(a32_guest_ctx *ctx, const uint32_t *a) {
    off_t off = (off_t)((uint64_t)a[2] << 32 | a[1]);
    int whence = (int)a[3];
    /* Darwin's SEEK_HOLE 3 and SEEK_DATA 4 */
    if (whence == 3) whence = SEEK_HOLE;
    else if (whence == 4) whence = SEEK_DATA;
    off_t r = lseek((int)a[0], off, whence);
    if (r < 0) {
        ios_fail(ctx);
        return;
    }
    a32_ios_bsd_ok(ctx, (uint32_t)r, (uint32_t)((uint64_t)r >> 32), 1);
}

void ios_do_close(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a32_dircache_owns_fd((int)a[0])) { /* the runtime's kept directory, not the guest's */
        errno = EBADF;
        ok_or_fail(ctx, -1);
        return;
    }
    a32_ios_kq_close((int)a[0]);
    ok_or_fail(ctx, close((int)a[0]));
}

void ios_do_dup(a32_guest_ctx *ctx, const uint32_t *a) { ok_or_fail(ctx, dup((int)a[0])); }

void ios_do_dup2(a32_guest_ctx *ctx, const uint32_t *a) {
    int from = (int)a[0], to = (int)a[1];
    if (a32_dircache_owns_fd(from) || a32_dircache_yield_fd(to) != 0) {
        errno = a32_dircache_owns_fd(from) ? EBADF : EBUSY;
        ios_fail(ctx);
        return;
    }
    if (from != to && fcntl(from, F_GETFD) >= 0) a32_ios_kq_close(to); /* the target closes as close does */
    if (dup2(from, to) < 0) {
        ios_fail(ctx);
        return;
    }
    ok(ctx, a[1]);
}

void ios_do_pipe(a32_guest_ctx *ctx) {
    int p[2];
    if (pipe(p) != 0) {
        ios_fail(ctx);
        return;
    }
    a32_ios_bsd_ok(ctx, (uint32_t)p[0], (uint32_t)p[1], 1);
}
