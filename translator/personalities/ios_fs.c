/* File system calls of iOS guests: paths under the guest root, metadata records in their
 * 32-bit Darwin layouts, and directory listings. Guest buffers are tested before the
 * host touches them and the host works on them in place. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_vm32.h"
#include "ios_bsd.h"
#include "ios_svc.h"

#define E_NOENT 2
#define E_FAULT 14
#define E_INVAL 22
#define E_NAMETOOLONG 63
#define IOS_PATH_BUF 4096u

static void ok(a32_guest_ctx *ctx, uint32_t v) { a32_ios_bsd_ok(ctx, v, 0, 0); }
static void err(a32_guest_ctx *ctx, int e) { a32_ios_bsd_err(ctx, e); }
static void ok_or_fail(a32_guest_ctx *ctx, long r) {
    if (r < 0) ios_fail(ctx);
    else ok(ctx, (uint32_t)r);
}

int ios_cstr(a32_guest_ctx *ctx, uint32_t addr, char buf[4096]) {
    size_t total = 0;
    uint64_t at = addr;
    while (total < IOS_PATH_BUF - 1) {
        uint32_t room = 4096u - (uint32_t)(at & 4095u);
        if (room > IOS_PATH_BUF - 1 - total) room = (uint32_t)(IOS_PATH_BUF - 1 - total);
        if (at + room > 0x100000000ull || !a32_guest_range_ok(ctx, (uint32_t)at, room, A32_ACCESS_READ))
            return -14;
        const char *src = a32_guest_hva(ctx, (uint32_t)at);
        const char *nul = memchr(src, 0, room);
        if (nul) {
            memcpy(buf + total, src, (size_t)(nul - src) + 1);
            return 0;
        }
        memcpy(buf + total, src, room);
        total += room;
        at += room;
    }
    buf[IOS_PATH_BUF - 1] = '\0';
    return -63;
}

/* A guest path copied and placed under the guest root: 0 or the Darwin error. */
int ios_guest_path(a32_guest_ctx *ctx, uint32_t addr, char *host) {
    char g[IOS_PATH_BUF];
    if (ios_cstr(ctx, addr, g) != 0) return E_FAULT;
    if (a32_resolve_guest_path(ctx, g, host, IOS_PATH_BUF) != 0) return E_NOENT;
    return 0;
}

#define PATH_OR_FAIL(buf, addr)                 \
    char buf[IOS_PATH_BUF];                     \
    do {                                        \
        int pe_ = ios_guest_path(ctx, (addr), buf);    \
        if (pe_) {                              \
            err(ctx, pe_);                      \
            return;                             \
        }                                       \
    } while (0)

/* ---- metadata ----------------------------------------------------------------------------- */

static void put16(uint8_t *p, uint32_t v) {
    uint16_t w = (uint16_t)v;
    memcpy(p, &w, 2);
}
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
static void put_time(uint8_t *p, int64_t s, uint32_t ns) {
    put32(p, (uint32_t)s);
    put32(p + 4, ns);
}

void ios_emit_stat(a32_guest_ctx *ctx, uint32_t addr, const ios_host_stat *st, int is64) {
    uint8_t r[108];
    memset(r, 0, sizeof r);
    if (!is64) {
        put32(r + 0, (uint32_t)st->dev);
        put32(r + 4, (uint32_t)st->ino);
        put16(r + 8, st->mode);
        put16(r + 10, st->nlink);
        put32(r + 12, st->uid);
        put32(r + 16, st->gid);
        put32(r + 20, (uint32_t)st->rdev);
        put_time(r + 24, st->atime, st->atime_ns);
        put_time(r + 32, st->mtime, st->mtime_ns);
        put_time(r + 40, st->ctime, st->ctime_ns);
        put64(r + 48, st->size);
        put64(r + 56, st->blocks);
        put32(r + 64, st->blksize);
        put32(r + 68, st->flags);
        put32(r + 72, st->gen);
    } else {
        put32(r + 0, (uint32_t)st->dev);
        put16(r + 4, st->mode);
        put16(r + 6, st->nlink);
        put64(r + 8, st->ino);
        put32(r + 16, st->uid);
        put32(r + 20, st->gid);
        put32(r + 24, (uint32_t)st->rdev);
        put_time(r + 28, st->atime, st->atime_ns);
        put_time(r + 36, st->mtime, st->mtime_ns);
        put_time(r + 44, st->ctime, st->ctime_ns);
        put_time(r + 52, st->btime, st->btime_ns);
        put64(r + 60, st->size);
        put64(r + 68, st->blocks);
        put32(r + 76, st->blksize);
        put32(r + 80, st->flags);
        put32(r + 84, st->gen);
    }
    uint32_t size = is64 ? 108u : 96u;
    memcpy(a32_guest_hva(ctx, addr), r, size);
    a32_vm32_copyout_invalidate_exec(ctx, addr, size);
}

/* path NULL: fstat of fd; else fstatat(fd, path, host flags). */
static void stat_common(a32_guest_ctx *ctx, int fd, uint32_t path_addr, int has_path, int at_flags, uint32_t rec,
                        int is64) {
    if (!a32_guest_range_ok(ctx, rec, is64 ? 108u : 96u, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    char host[IOS_PATH_BUF];
    if (has_path) {
        int pe = ios_guest_path(ctx, path_addr, host);
        if (pe) {
            err(ctx, pe);
            return;
        }
    }
    ios_host_stat st;
    if (ios_abi_stat(fd, has_path ? host : NULL, at_flags, &st) != 0) {
        ios_fail(ctx);
        return;
    }
    ios_emit_stat(ctx, rec, &st, is64);
    ok(ctx, 0);
}

static void ios_do_stat(a32_guest_ctx *ctx, uint32_t path, uint32_t rec, int is64, int nofollow) {
    stat_common(ctx, AT_FDCWD, path, 1, nofollow ? AT_SYMLINK_NOFOLLOW : 0, rec, is64);
}

static void ios_do_fstat(a32_guest_ctx *ctx, int fd, uint32_t rec, int is64) {
    stat_common(ctx, fd, 0, 0, 0, rec, is64);
}

static void ios_do_fstatat(a32_guest_ctx *ctx, const uint32_t *a) {
    stat_common(ctx, ios_abi_at_fd(a[0]), a[1], 1, ios_abi_at_flags(a[3] & IOS_DARWIN_AT_SYMLINK_NOFOLLOW), a[2],
                1);
}

static void ios_statfs_one(a32_guest_ctx *ctx, const char *path, int fd, uint32_t rec, uint32_t result) {
    uint8_t r[IOS_STATFS64_SIZE];
    if (ios_abi_statfs64(path, fd, r) != 0) {
        ios_fail(ctx);
        return;
    }
    memcpy(a32_guest_hva(ctx, rec), r, sizeof r);
    a32_vm32_copyout_invalidate_exec(ctx, rec, sizeof r);
    ok(ctx, result);
}

static void ios_do_statfs(a32_guest_ctx *ctx, uint32_t path, uint32_t rec, int by_fd, int fd) {
    if (!a32_guest_range_ok(ctx, rec, IOS_STATFS64_SIZE, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    if (by_fd) {
        ios_statfs_one(ctx, NULL, fd, rec, 0);
        return;
    }
    PATH_OR_FAIL(host, path);
    ios_statfs_one(ctx, host, -1, rec, 0);
}

static void ios_do_getfsstat(a32_guest_ctx *ctx, const uint32_t *a) {
    if (a[0] == 0) {
        ok(ctx, 1);
        return;
    }
    if (a[1] < IOS_STATFS64_SIZE) {
        err(ctx, E_INVAL);
        return;
    }
    if (!a32_guest_range_ok(ctx, a[0], IOS_STATFS64_SIZE, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    char host[IOS_PATH_BUF];
    if (a32_resolve_guest_path(ctx, "/", host, sizeof host) != 0) snprintf(host, sizeof host, "/");
    ios_statfs_one(ctx, host, -1, a[0], 1);
}

/* ---- directories ----------------------------------------------------------------------------- */

static void ios_do_getdirentries64(a32_guest_ctx *ctx, const uint32_t *a) {
    int fd = (int)a[0];
    uint32_t buf = a[1], size = a[2], posw = a[3];
    if ((size && !a32_guest_range_ok(ctx, buf, size, A32_ACCESS_WRITE)) ||
        (posw && !a32_guest_range_ok(ctx, posw, 8, A32_ACCESS_WRITE))) {
        err(ctx, E_FAULT);
        return;
    }
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        ios_fail(ctx);
        return;
    }
    int dupfd = dup(fd);
    if (dupfd < 0) {
        ios_fail(ctx);
        return;
    }
    DIR *d = fdopendir(dupfd);
    if (!d) {
        int e = errno;
        close(dupfd);
        errno = e;
        ios_fail(ctx);
        return;
    }
    /* The position before the next entry: where this call began, then after each entry
     * written (the stream's own position starts at 0 whatever the descriptor's is). */
    long pos = (long)start;
    uint32_t used = 0;
    int too_small = 0;
    uint8_t *out = size ? a32_guest_hva(ctx, buf) : NULL;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) break;
        size_t namlen = strlen(e->d_name);
        uint32_t reclen = (uint32_t)((namlen + 25u) & ~(size_t)3u);
        if (reclen > size - used) {
            too_small = used == 0;
            break;
        }
        long after = telldir(d);
        uint8_t *r = out + used;
        memset(r, 0, reclen);
        put64(r, (uint64_t)e->d_ino);
        put64(r + 8, (uint64_t)after);
        put16(r + 16, reclen);
        put16(r + 18, (uint32_t)namlen);
        r[20] = e->d_type;
        memcpy(r + 21, e->d_name, namlen + 1);
        used += reclen;
        pos = after;
    }
    closedir(d);
    if (lseek(fd, (off_t)pos, SEEK_SET) < 0) {
        ios_fail(ctx);
        return;
    }
    if (too_small) { /* not even the first entry fits: the guest would take 0 for the end */
        err(ctx, E_INVAL);
        return;
    }
    if (posw) {
        put64(a32_guest_hva(ctx, posw), (uint64_t)pos);
        a32_vm32_copyout_invalidate_exec(ctx, posw, 8);
    }
    if (used) a32_vm32_copyout_invalidate_exec(ctx, buf, used);
    ok(ctx, used);
}

/* ---- path calls --------------------------------------------------------------------------- */

static void ios_do_link(a32_guest_ctx *ctx, uint32_t p1, uint32_t p2) {
    PATH_OR_FAIL(h1, p1);
    PATH_OR_FAIL(h2, p2);
    ok_or_fail(ctx, link(h1, h2));
}

static void ios_do_linkat(a32_guest_ctx *ctx, const uint32_t *a) {
    PATH_OR_FAIL(h1, a[1]);
    PATH_OR_FAIL(h2, a[3]);
    ok_or_fail(ctx, linkat(ios_abi_at_fd(a[0]), h1, ios_abi_at_fd(a[2]), h2,
                           ios_abi_at_flags(a[4] & IOS_DARWIN_AT_SYMLINK_FOLLOW)));
}

static void ios_do_unlink(a32_guest_ctx *ctx, uint32_t p) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, unlink(h));
}

static void ios_do_unlinkat(a32_guest_ctx *ctx, const uint32_t *a) {
    PATH_OR_FAIL(h, a[1]);
    ok_or_fail(ctx, unlinkat(ios_abi_at_fd(a[0]), h, ios_abi_at_flags(a[2] & IOS_DARWIN_AT_REMOVEDIR)));
}

static void ios_do_chdir(a32_guest_ctx *ctx, uint32_t p) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, chdir(h));
}

static void ios_do_chmod(a32_guest_ctx *ctx, uint32_t p, uint32_t mode) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, chmod(h, (mode_t)(mode & 0xffffu)));
}

static void ios_do_chown(a32_guest_ctx *ctx, uint32_t p, uint32_t uid, uint32_t gid) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, chown(h, (uid_t)uid, (gid_t)gid));
}

static void ios_do_access(a32_guest_ctx *ctx, uint32_t p, uint32_t mode) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, access(h, (int)mode));
}

static void ios_do_faccessat(a32_guest_ctx *ctx, const uint32_t *a) {
    PATH_OR_FAIL(h, a[1]);
    ok_or_fail(ctx, faccessat(ios_abi_at_fd(a[0]), h, (int)a[2], ios_abi_at_flags(a[3] & 0x30u)));
}

/* The target is the link's text: copied, never resolved. */
static int link_target(a32_guest_ctx *ctx, uint32_t addr, char *out) {
    int r = ios_cstr(ctx, addr, out);
    return r == -63 ? E_NAMETOOLONG : r ? E_FAULT : 0;
}

static void ios_do_symlink(a32_guest_ctx *ctx, uint32_t target, uint32_t p) {
    char t[IOS_PATH_BUF];
    int te = link_target(ctx, target, t);
    if (te) {
        err(ctx, te);
        return;
    }
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, symlink(t, h));
}

static void ios_do_symlinkat(a32_guest_ctx *ctx, const uint32_t *a) {
    char t[IOS_PATH_BUF];
    int te = link_target(ctx, a[0], t);
    if (te) {
        err(ctx, te);
        return;
    }
    PATH_OR_FAIL(h, a[2]);
    ok_or_fail(ctx, symlinkat(t, ios_abi_at_fd(a[1]), h));
}

static void ios_do_readlink(a32_guest_ctx *ctx, int dirfd, uint32_t p, uint32_t buf, uint32_t size) {
    PATH_OR_FAIL(h, p);
    if (size && !a32_guest_range_ok(ctx, buf, size, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    char dummy[1];
    ssize_t n = readlinkat(dirfd, h, size ? (char *)a32_guest_hva(ctx, buf) : dummy, size ? size : 0);
    if (n < 0) {
        ios_fail(ctx);
        return;
    }
    if (n > 0) a32_vm32_copyout_invalidate_exec(ctx, buf, (uint64_t)n);
    ok(ctx, (uint32_t)n);
}

static void ios_do_rename(a32_guest_ctx *ctx, uint32_t p1, uint32_t p2) {
    PATH_OR_FAIL(h1, p1);
    PATH_OR_FAIL(h2, p2);
    ok_or_fail(ctx, rename(h1, h2));
}

static void ios_do_renameat(a32_guest_ctx *ctx, const uint32_t *a) {
    PATH_OR_FAIL(h1, a[1]);
    PATH_OR_FAIL(h2, a[3]);
    ok_or_fail(ctx, renameat(ios_abi_at_fd(a[0]), h1, ios_abi_at_fd(a[2]), h2));
}

static void ios_do_mkdir(a32_guest_ctx *ctx, uint32_t p, uint32_t mode) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, mkdir(h, (mode_t)(mode & 0xffffu)));
}

static void ios_do_mkdirat(a32_guest_ctx *ctx, const uint32_t *a) {
    PATH_OR_FAIL(h, a[1]);
    ok_or_fail(ctx, mkdirat(ios_abi_at_fd(a[0]), h, (mode_t)(a[2] & 0xffffu)));
}

static void ios_do_rmdir(a32_guest_ctx *ctx, uint32_t p) {
    PATH_OR_FAIL(h, p);
    ok_or_fail(ctx, rmdir(h));
}

static void ios_do_pathconf(a32_guest_ctx *ctx, uint32_t p, int fd, int by_fd, uint32_t name) {
    int hn = ios_abi_pathconf_name(name);
    if (hn < 0) {
        err(ctx, E_INVAL);
        return;
    }
    long r;
    errno = 0;
    if (by_fd) {
        r = fpathconf(fd, hn);
    } else {
        PATH_OR_FAIL(h, p);
        errno = 0;
        r = pathconf(h, hn);
    }
    if (r < 0 && errno) ios_fail(ctx);
    else ok(ctx, (uint32_t)r);
}

static void ios_do_truncate(a32_guest_ctx *ctx, const uint32_t *a, int by_fd) {
    off_t len = (off_t)((uint64_t)a[2] << 32 | a[1]);
    if (by_fd) {
        ok_or_fail(ctx, ftruncate((int)a[0], len));
        return;
    }
    PATH_OR_FAIL(h, a[0]);
    ok_or_fail(ctx, truncate(h, len));
}

void a32_ios_dispatch_bsd_fs(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 0;
    if (!ctx || !a) return;
    *handled = 1;
    switch (nr) {
    case 9: ios_do_link(ctx, a[0], a[1]); break;
    case 10: ios_do_unlink(ctx, a[0]); break;
    case 12: ios_do_chdir(ctx, a[0]); break;
    case 13: ok_or_fail(ctx, fchdir((int)a[0])); break;
    case 15: ios_do_chmod(ctx, a[0], a[1]); break;
    case 16: ios_do_chown(ctx, a[0], a[1], a[2]); break;
    case 33: ios_do_access(ctx, a[0], a[1]); break;
    case 57: ios_do_symlink(ctx, a[0], a[1]); break;
    case 58: ios_do_readlink(ctx, AT_FDCWD, a[0], a[1], a[2]); break;
    case 60: ok(ctx, (uint32_t)umask((mode_t)(a[0] & 0x1ffu))); break;
    case 95: case 408: ok_or_fail(ctx, fsync((int)a[0])); break;
    case 123: ok_or_fail(ctx, fchown((int)a[0], (uid_t)a[1], (gid_t)a[2])); break;
    case 124: ok_or_fail(ctx, fchmod((int)a[0], (mode_t)(a[1] & 0xffffu))); break;
    case 128: ios_do_rename(ctx, a[0], a[1]); break;
    case 136: ios_do_mkdir(ctx, a[0], a[1]); break;
    case 137: ios_do_rmdir(ctx, a[0]); break;
    case 188: ios_do_stat(ctx, a[0], a[1], 0, 0); break;
    case 189: ios_do_fstat(ctx, (int)a[0], a[1], 0); break;
    case 190: ios_do_stat(ctx, a[0], a[1], 0, 1); break;
    case 191: ios_do_pathconf(ctx, a[0], -1, 0, a[1]); break;
    case 192: ios_do_pathconf(ctx, 0, (int)a[0], 1, a[1]); break;
    case 200: ios_do_truncate(ctx, a, 0); break;
    case 201: ios_do_truncate(ctx, a, 1); break;
    case 338: ios_do_stat(ctx, a[0], a[1], 1, 0); break;
    case 339: ios_do_fstat(ctx, (int)a[0], a[1], 1); break;
    case 340: ios_do_stat(ctx, a[0], a[1], 1, 1); break;
    case 344: ios_do_getdirentries64(ctx, a); break;
    case 345: ios_do_statfs(ctx, a[0], a[1], 0, -1); break;
    case 346: ios_do_statfs(ctx, 0, a[1], 1, (int)a[0]); break;
    case 347: ios_do_getfsstat(ctx, a); break;
    case 465: ios_do_renameat(ctx, a); break;
    case 466: ios_do_faccessat(ctx, a); break;
    case 469: ios_do_fstatat(ctx, a); break;
    case 471: ios_do_linkat(ctx, a); break;
    case 472: ios_do_unlinkat(ctx, a); break;
    case 473: ios_do_readlink(ctx, ios_abi_at_fd(a[0]), a[1], a[2], a[3]); break;
    case 474: ios_do_symlinkat(ctx, a); break;
    case 475: ios_do_mkdirat(ctx, a); break;
    default: *handled = 0; break;
    }
}
