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

#include "a32_runtime_api.h"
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
        /* copied (guarded) before it is searched: another thread may unmap it */
        if (at + room > 0x100000000ull || !a32_guest_copyin(ctx, (uint32_t)at, buf + total, room)) return -14;
        if (memchr(buf + total, 0, room)) return 0;
        total += room;
        at += room;
    }
    buf[IOS_PATH_BUF - 1] = '\0';
    return -63;
}

/* The guest path at addr looked up from dirfd into the reference p, or the call fails
 * with the lookup's error. */
#define REF_OR_FAIL(p, dirfd, addr, follow)                            \
    a32_path_ref p;                                                    \
    do {                                                               \
        int pe_ = ios_path_ref(ctx, (dirfd), (addr), (follow), &p);    \
        if (pe_) {                                                     \
            err(ctx, pe_);                                             \
            return;                                                    \
        }                                                              \
    } while (0)

/* The result of a host call on a looked-up path, which is released. */
static void done(a32_guest_ctx *ctx, a32_path_ref *p, long r) {
    ios_path_done(p);
    ok_or_fail(ctx, r);
}

/* A descriptor of what the guest path names (O_PATH), or the call fails. */
#define FD_OR_FAIL(fd, dirfd, addr, follow, flags)                                  \
    int fd = ios_path_open(ctx, (dirfd), (addr), (follow), O_CLOEXEC | (flags), 0); \
    do {                                                                            \
        if (fd < 0) {                                                               \
            err(ctx, -fd);                                                          \
            return;                                                                 \
        }                                                                           \
    } while (0)

/* The result of a host call on a descriptor of ours, which is closed. */
static void done_fd(a32_guest_ctx *ctx, int fd, long r) {
    int e = errno;
    close(fd);
    errno = e;
    ok_or_fail(ctx, r);
}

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
    (void)guest_write(ctx, addr, r, size);
}

/* has_path 0: fstat of fd; else the object the guest path names from fd (opened, the
 * answer is its descriptor's, so it is the object the walk reached). */
static void stat_common(a32_guest_ctx *ctx, int fd, uint32_t path_addr, int has_path, int follow, uint32_t rec,
                        int is64) {
    if (!a32_guest_range_ok(ctx, rec, is64 ? 108u : 96u, A32_ACCESS_WRITE)) {
        err(ctx, E_FAULT);
        return;
    }
    int own = -1;
    if (has_path) {
        own = ios_path_open(ctx, fd, path_addr, follow, O_PATH | O_CLOEXEC, 0);
        if (own < 0) {
            err(ctx, -own);
            return;
        }
        fd = own;
    }
    ios_host_stat st;
    int rc = ios_abi_stat(fd, NULL, 0, &st);
    int e = errno;
    if (own >= 0) close(own);
    if (rc != 0) {
        errno = e;
        ios_fail(ctx);
        return;
    }
    ios_emit_stat(ctx, rec, &st, is64);
    ok(ctx, 0);
}

static void ios_do_stat(a32_guest_ctx *ctx, uint32_t path, uint32_t rec, int is64, int nofollow) {
    stat_common(ctx, AT_FDCWD, path, 1, !nofollow, rec, is64);
}

static void ios_do_fstat(a32_guest_ctx *ctx, int fd, uint32_t rec, int is64) {
    stat_common(ctx, fd, 0, 0, 0, rec, is64);
}

static void ios_do_fstatat(a32_guest_ctx *ctx, const uint32_t *a) {
    stat_common(ctx, ios_abi_at_fd(a[0]), a[1], 1, !(a[3] & IOS_DARWIN_AT_SYMLINK_NOFOLLOW), a[2], 1);
}

static void ios_statfs_one(a32_guest_ctx *ctx, const char *path, int fd, uint32_t rec, uint32_t result) {
    uint8_t r[IOS_STATFS64_SIZE];
    if (ios_abi_statfs64(path, fd, r) != 0) {
        ios_fail(ctx);
        return;
    }
    if (!guest_write(ctx, rec, r, sizeof r)) {
        err(ctx, 14);
        return;
    }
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
    FD_OR_FAIL(own, AT_FDCWD, path, 1, O_PATH);
    ios_statfs_one(ctx, NULL, own, rec, 0);
    close(own);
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
    int root = ios_path_open_str(ctx, AT_FDCWD, "/", 1, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (root < 0) {
        ios_statfs_one(ctx, "/", -1, a[0], 1);
        return;
    }
    ios_statfs_one(ctx, NULL, root, a[0], 1);
    close(root);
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
    /* the records are made in a host buffer and copied out at the end (another guest
     * thread may unmap the guest's meanwhile); a larger guest buffer takes what this holds */
    uint8_t out[64 * 1024];
    if (size > sizeof out) size = sizeof out;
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
        uint8_t w[8];
        put64(w, (uint64_t)pos);
        (void)guest_write(ctx, posw, w, 8);
    }
    if (used && !a32_guest_copyout(ctx, buf, out, used)) {
        err(ctx, E_FAULT);
        return;
    }
    ok(ctx, used);
}

/* ---- path calls --------------------------------------------------------------------------- */

/* Two paths (link and rename): both looked up, the host call on both references. */
static void two_paths(a32_guest_ctx *ctx, int d1, uint32_t p1, int follow1, int d2, uint32_t p2, int is_link) {
    REF_OR_FAIL(a, d1, p1, follow1);
    a32_path_ref b;
    int pe = ios_path_ref(ctx, d2, p2, 0, &b);
    if (pe) {
        ios_path_done(&a);
        err(ctx, pe);
        return;
    }
    long r;
    if (is_link) /* a followed link was followed by the walk; the host links what it reached */
        r = linkat(a.dirfd, a.name, b.dirfd, b.name, follow1 && !a.confined ? AT_SYMLINK_FOLLOW : 0);
    else
        r = renameat(a.dirfd, a.name, b.dirfd, b.name);
    ios_path_done(&b);
    done(ctx, &a, r);
}

static void ios_do_unlinkat(a32_guest_ctx *ctx, int dirfd, uint32_t path, int host_flags) {
    REF_OR_FAIL(p, dirfd, path, 0);
    done(ctx, &p, unlinkat(p.dirfd, p.name, host_flags));
}

static void ios_do_chdir(a32_guest_ctx *ctx, uint32_t path) {
    FD_OR_FAIL(fd, AT_FDCWD, path, 1, O_PATH | O_DIRECTORY);
    done_fd(ctx, fd, fchdir(fd));
}

static void ios_do_chmod(a32_guest_ctx *ctx, uint32_t path, uint32_t mode) {
    REF_OR_FAIL(p, AT_FDCWD, path, 1);
    if (!p.confined) {
        done(ctx, &p, fchmodat(p.dirfd, p.name, (mode_t)(mode & 0xffffu), 0));
        return;
    }
    /* the host has no chmod that refuses a last link: the object is opened and named
     * through its descriptor */
    ios_path_done(&p);
    FD_OR_FAIL(fd, AT_FDCWD, path, 1, O_PATH);
    char name[64];
    if (ios_abi_fd_name(fd, NULL, name, sizeof name) != 0) {
        close(fd);
        err(ctx, E_INVAL);
        return;
    }
    done_fd(ctx, fd, chmod(name, (mode_t)(mode & 0xffffu)));
}

static void ios_do_chown(a32_guest_ctx *ctx, uint32_t path, uint32_t uid, uint32_t gid) {
    REF_OR_FAIL(p, AT_FDCWD, path, 1);
    done(ctx, &p, fchownat(p.dirfd, p.name, (uid_t)uid, (gid_t)gid, ios_path_nofollow(&p, 0)));
}

static void ios_do_faccessat(a32_guest_ctx *ctx, int dirfd, uint32_t path, uint32_t mode, uint32_t darwin_flags) {
    int nofollow = (darwin_flags & IOS_DARWIN_AT_SYMLINK_NOFOLLOW) != 0;
    REF_OR_FAIL(p, dirfd, path, !nofollow);
    int hf = ios_path_nofollow(&p, nofollow) | ios_abi_at_flags(darwin_flags & IOS_DARWIN_AT_EACCESS);
    done(ctx, &p, faccessat(p.dirfd, p.name, (int)mode, hf));
}

/* The target is the link's text: copied, never resolved. */
static int link_target(a32_guest_ctx *ctx, uint32_t addr, char *out) {
    int r = ios_cstr(ctx, addr, out);
    return r == -63 ? E_NAMETOOLONG : r ? E_FAULT : 0;
}

static void ios_do_symlinkat(a32_guest_ctx *ctx, uint32_t target, int dirfd, uint32_t path) {
    char t[IOS_PATH_BUF];
    int te = link_target(ctx, target, t);
    if (te) {
        err(ctx, te);
        return;
    }
    REF_OR_FAIL(p, dirfd, path, 0);
    done(ctx, &p, symlinkat(t, p.dirfd, p.name));
}

static void ios_do_readlink(a32_guest_ctx *ctx, int dirfd, uint32_t path, uint32_t buf, uint32_t size) {
    REF_OR_FAIL(p, dirfd, path, 0);
    if (size && !a32_guest_range_ok(ctx, buf, size, A32_ACCESS_WRITE)) {
        ios_path_done(&p);
        err(ctx, E_FAULT);
        return;
    }
    char dummy[1];
    ssize_t n = readlinkat(p.dirfd, p.name, size ? (char *)a32_guest_hva(ctx, buf) : dummy, size ? size : 0);
    ios_path_done(&p);
    if (n < 0) {
        ios_fail(ctx);
        return;
    }
    if (n > 0) a32_vm32_copyout_invalidate_exec(ctx, buf, (uint64_t)n);
    ok(ctx, (uint32_t)n);
}

static void ios_do_mkdirat(a32_guest_ctx *ctx, int dirfd, uint32_t path, uint32_t mode) {
    REF_OR_FAIL(p, dirfd, path, 0);
    done(ctx, &p, mkdirat(p.dirfd, p.name, (mode_t)(mode & 0xffffu)));
}

static void ios_do_pathconf(a32_guest_ctx *ctx, uint32_t path, int fd, int by_fd, uint32_t name) {
    int hn = ios_abi_pathconf_name(name);
    if (hn < 0) {
        err(ctx, E_INVAL);
        return;
    }
    int own = -1;
    if (!by_fd) {
        own = ios_path_open(ctx, AT_FDCWD, path, 1, O_PATH | O_CLOEXEC, 0);
        if (own < 0) {
            err(ctx, -own);
            return;
        }
        fd = own;
    }
    errno = 0;
    long r = fpathconf(fd, hn);
    int e = errno;
    if (own >= 0) close(own);
    errno = e;
    if (r < 0 && errno) ios_fail(ctx);
    else ok(ctx, (uint32_t)r);
}

static void ios_do_truncate(a32_guest_ctx *ctx, const uint32_t *a, int by_fd) {
    off_t len = (off_t)((uint64_t)a[2] << 32 | a[1]);
    if (by_fd) {
        ok_or_fail(ctx, ftruncate((int)a[0], len));
        return;
    }
    FD_OR_FAIL(fd, AT_FDCWD, a[0], 1, O_WRONLY | O_NONBLOCK);
    done_fd(ctx, fd, ftruncate(fd, len));
}

void a32_ios_dispatch_bsd_fs(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 0;
    if (!ctx || !a) return;
    *handled = 1;
    switch (nr) {
    case 9: two_paths(ctx, AT_FDCWD, a[0], 0, AT_FDCWD, a[1], 1); break;
    case 10: ios_do_unlinkat(ctx, AT_FDCWD, a[0], 0); break;
    case 12: ios_do_chdir(ctx, a[0]); break;
    case 13: ok_or_fail(ctx, fchdir((int)a[0])); break;
    case 15: ios_do_chmod(ctx, a[0], a[1]); break;
    case 16: ios_do_chown(ctx, a[0], a[1], a[2]); break;
    case 33: ios_do_faccessat(ctx, AT_FDCWD, a[0], a[1], 0); break;
    case 57: ios_do_symlinkat(ctx, a[0], AT_FDCWD, a[1]); break;
    case 58: ios_do_readlink(ctx, AT_FDCWD, a[0], a[1], a[2]); break;
    case 60: ok(ctx, (uint32_t)umask((mode_t)(a[0] & 0x1ffu))); break;
    case 95: case 408: ok_or_fail(ctx, fsync((int)a[0])); break;
    case 123: ok_or_fail(ctx, fchown((int)a[0], (uid_t)a[1], (gid_t)a[2])); break;
    case 124: ok_or_fail(ctx, fchmod((int)a[0], (mode_t)(a[1] & 0xffffu))); break;
    case 128: two_paths(ctx, AT_FDCWD, a[0], 0, AT_FDCWD, a[1], 0); break;
    case 136: ios_do_mkdirat(ctx, AT_FDCWD, a[0], a[1]); break;
    case 137: ios_do_unlinkat(ctx, AT_FDCWD, a[0], AT_REMOVEDIR); break;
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
    case 465: two_paths(ctx, ios_abi_at_fd(a[0]), a[1], 0, ios_abi_at_fd(a[2]), a[3], 0); break;
    case 466: ios_do_faccessat(ctx, ios_abi_at_fd(a[0]), a[1], a[2], a[3] & 0x30u); break;
    case 469: ios_do_fstatat(ctx, a); break;
    case 471:
        two_paths(ctx, ios_abi_at_fd(a[0]), a[1], (a[4] & IOS_DARWIN_AT_SYMLINK_FOLLOW) != 0, ios_abi_at_fd(a[2]), a[3],
                  1);
        break;
    case 472: ios_do_unlinkat(ctx, ios_abi_at_fd(a[0]), a[1], ios_abi_at_flags(a[2] & IOS_DARWIN_AT_REMOVEDIR)); break;
    case 473: ios_do_readlink(ctx, ios_abi_at_fd(a[0]), a[1], a[2], a[3]); break;
    case 474: ios_do_symlinkat(ctx, a[0], ios_abi_at_fd(a[1]), a[2]); break;
    case 475: ios_do_mkdirat(ctx, ios_abi_at_fd(a[0]), a[1], a[2]); break;
    default: *handled = 0; break;
    }
}
