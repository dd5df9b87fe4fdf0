/*
 * File, descriptor and stat calls: guest descriptors are host descriptors, guest paths
 * go through the guest path resolver, and the structures whose Linux ARM layout differs
 * from the host's (open flags, stat64, statx, statfs64, record locks, large directory
 * positions, a few ioctl requests) are converted here.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "a32_diag.h"
#include "a32_dircache.h"
#include "a32_backend.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "a32_vmfile.h"

#define EFAULT_L (-14)
#define EINVAL_L (-22)
#define ENOSYS_L (-38)
#define EACCES_L (-13)
#define EBADF_L (-9)
#define EBUSY_L (-16)

static void w16(uint8_t *p, uint32_t off, uint16_t v) { memcpy(p + off, &v, 2); }
static void w32(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }
static void w64(uint8_t *p, uint32_t off, uint64_t v) { memcpy(p + off, &v, 8); }
static uint64_t u64of(uint32_t lo, uint32_t hi) { return (uint64_t)lo | (uint64_t)hi << 32; }

static int host_dirfd(uint32_t guest_dirfd) {
    int32_t d = (int32_t)guest_dirfd;
    return (d == -100 || d == -2) ? AT_FDCWD : d;
}

/* ---- flags and layouts --------------------------------------------------------------- */

int translate_open_flags(uint32_t f) {
    int h = (int)(f & 3u);
    if (f & 0x40u) h |= O_CREAT;
    if (f & 0x80u) h |= O_EXCL;
    if (f & 0x100u) h |= O_NOCTTY;
    if (f & 0x200u) h |= O_TRUNC;
    if (f & 0x400u) h |= O_APPEND;
    if (f & 0x800u) h |= O_NONBLOCK;
    if (f & 0x1000u) h |= O_DSYNC;
    if (f & 0x4000u) h |= O_DIRECTORY;
    if (f & 0x8000u) h |= O_NOFOLLOW;
    if (f & 0x80000u) h |= O_CLOEXEC;
    return h;
}

static int reports_effective_owner(const a32_guest_ctx *ctx) { return ctx && ctx->host_desc_valid; }

void a32_sys_fill_arm_stat64(const a32_guest_ctx *ctx, uint8_t g[104], const struct stat *st) {
    memset(g, 0, 104);
    w64(g, 0, (uint64_t)(int64_t)(int32_t)st->st_dev);
    w32(g, 12, (uint32_t)st->st_ino);
    w32(g, 16, st->st_mode);
    w32(g, 20, (uint32_t)st->st_nlink);
    uint32_t uid = st->st_uid, gid = st->st_gid;
    if (reports_effective_owner(ctx) && st->st_uid != 0) {
        uid = geteuid();
        gid = getegid();
    }
    w32(g, 24, uid);
    w32(g, 28, gid);
    w64(g, 32, (uint64_t)(int64_t)(int32_t)st->st_rdev);
    w64(g, 48, (uint64_t)st->st_size);
    w32(g, 56, (uint32_t)st->st_blksize);
    w64(g, 64, (uint64_t)st->st_blocks);
    w32(g, 72, (uint32_t)st->st_atim.tv_sec);
    w32(g, 76, (uint32_t)st->st_atim.tv_nsec);
    w32(g, 80, (uint32_t)st->st_mtim.tv_sec);
    w32(g, 84, (uint32_t)st->st_mtim.tv_nsec);
    w32(g, 88, (uint32_t)st->st_ctim.tv_sec);
    w32(g, 92, (uint32_t)st->st_ctim.tv_nsec);
    w64(g, 96, (uint64_t)st->st_ino);
}

static void fill_statx(const a32_guest_ctx *ctx, uint8_t g[256], const struct stat *st, uint32_t mask) {
    memset(g, 0, 256);
    w32(g, 0, mask & 0xfffu);
    w32(g, 4, (uint32_t)st->st_blksize);
    w32(g, 16, (uint32_t)st->st_nlink);
    uint32_t uid = st->st_uid, gid = st->st_gid;
    if (reports_effective_owner(ctx)) {
        uid = geteuid();
        gid = getegid();
    }
    w32(g, 20, uid);
    w32(g, 24, gid);
    w16(g, 28, (uint16_t)st->st_mode);
    w64(g, 32, (uint64_t)st->st_ino);
    w64(g, 40, (uint64_t)st->st_size);
    w64(g, 48, (uint64_t)st->st_blocks);
    const struct timespec *t[4] = {&st->st_atim, &st->st_ctim, &st->st_ctim, &st->st_mtim};
    for (int i = 0; i < 4; i++) {
        w64(g, 64u + 16u * (uint32_t)i, (uint64_t)t[i]->tv_sec);
        w32(g, 72u + 16u * (uint32_t)i, (uint32_t)t[i]->tv_nsec);
    }
    uint64_t rdev = (uint64_t)st->st_rdev, dev = (uint64_t)st->st_dev;
    w32(g, 128, (uint32_t)(rdev >> 24));
    w32(g, 132, (uint32_t)(rdev & 0xffffffu));
    w32(g, 136, (uint32_t)(dev >> 24));
    w32(g, 140, (uint32_t)(dev & 0xffffffu));
}

static void fill_statfs64(uint8_t g[84], const struct statfs *s) {
    memset(g, 0, 84);
    w32(g, 0, (uint32_t)s->f_type);
    w32(g, 4, (uint32_t)s->f_bsize);
    w64(g, 8, (uint64_t)s->f_blocks);
    w64(g, 16, (uint64_t)s->f_bfree);
    w64(g, 24, (uint64_t)s->f_bavail);
    w64(g, 32, (uint64_t)s->f_files);
    w64(g, 40, (uint64_t)s->f_ffree);
    memcpy(g + 48, &s->f_fsid, 8);
    w32(g, 56, 255);
    w32(g, 60, (uint32_t)s->f_bsize);
    w32(g, 64, (uint32_t)s->f_flags);
}

/* ---- directory cookies ----------------------------------------------------------------- */

typedef struct dir_cookie {
    int32_t fd;
    uint64_t pos;
} dir_cookie;

static dir_cookie g_dir_cookies[A32_DIR_COOKIES];
static uint32_t g_dir_cookie_count;

uint32_t a32_sys_map_dir_cookie(int fd, uint64_t pos) {
    if (pos < A32_DIR_COOKIE_BASE) return (uint32_t)pos;
    uint32_t n = __atomic_load_n(&g_dir_cookie_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < n; i++)
        if (__atomic_load_n(&g_dir_cookies[i].fd, __ATOMIC_ACQUIRE) == fd && g_dir_cookies[i].pos == pos)
            return A32_DIR_COOKIE_BASE + i;
    uint32_t idx;
    if (n < A32_DIR_COOKIES) {
        idx = __atomic_fetch_add(&g_dir_cookie_count, 1, __ATOMIC_ACQ_REL);
        if (idx >= A32_DIR_COOKIES) {
            __atomic_store_n(&g_dir_cookie_count, A32_DIR_COOKIES, __ATOMIC_RELEASE);
            idx = (uint32_t)(pos & 0xfffu);
        }
    } else {
        idx = (uint32_t)(pos & 0xfffu);
    }
    __atomic_store_n(&g_dir_cookies[idx].fd, -1, __ATOMIC_RELEASE);
    g_dir_cookies[idx].pos = pos;
    __atomic_store_n(&g_dir_cookies[idx].fd, fd, __ATOMIC_RELEASE);
    return A32_DIR_COOKIE_BASE + idx;
}

int a32_sys_unmap_dir_cookie(int fd, uint32_t value, uint64_t *out) {
    if (value < A32_DIR_COOKIE_BASE) return 0;
    uint32_t idx = value - A32_DIR_COOKIE_BASE;
    if (idx >= A32_DIR_COOKIES || idx >= __atomic_load_n(&g_dir_cookie_count, __ATOMIC_ACQUIRE)) return 0;
    if (__atomic_load_n(&g_dir_cookies[idx].fd, __ATOMIC_ACQUIRE) != fd) return 0;
    *out = g_dir_cookies[idx].pos;
    return 1;
}

void a32_sys_forget_dir_cookies(int fd) {
    uint32_t n = __atomic_load_n(&g_dir_cookie_count, __ATOMIC_ACQUIRE);
    if (n > A32_DIR_COOKIES) n = A32_DIR_COOKIES;
    for (uint32_t i = 0; i < n; i++)
        if (__atomic_load_n(&g_dir_cookies[i].fd, __ATOMIC_ACQUIRE) == fd)
            __atomic_store_n(&g_dir_cookies[i].fd, -1, __ATOMIC_RELEASE);
}

static int is_directory_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

static int32_t sys_lseek(int fd, int32_t off, int whence) {
    uint64_t real;
    off_t o = off;
    if (whence == SEEK_SET && a32_sys_unmap_dir_cookie(fd, (uint32_t)off, &real)) o = (off_t)real;
    off_t r = lseek(fd, o, whence);
    if (r < 0) return host_ret(-1);
    if ((uint64_t)r < A32_DIR_COOKIE_BASE) return (int32_t)r;
    if (is_directory_fd(fd)) return (int32_t)a32_sys_map_dir_cookie(fd, (uint64_t)r);
    if ((uint64_t)r > 0x7fffffffu) return -75;
    return (int32_t)r;
}

static int32_t sys_llseek(a32_guest_ctx *ctx, int fd, uint32_t hi, uint32_t lo, uint32_t res, int whence) {
    if (!a32_guest_range_ok(ctx, res, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    int64_t off = (int64_t)u64of(lo, hi);
    uint64_t real;
    if (whence == SEEK_SET && hi == 0 && a32_sys_unmap_dir_cookie(fd, lo, &real)) off = (int64_t)real;
    off_t r = lseek(fd, (off_t)off, whence);
    if (r < 0) return host_ret(-1);
    uint64_t v = (uint64_t)r;
    if (v > 0x6fffffffu && is_directory_fd(fd)) v = a32_sys_map_dir_cookie(fd, v);
    guest_write64(ctx, res, v);
    return 0;
}

/* ---- record locks --------------------------------------------------------------------- */

int32_t a32_sys_handle_fcntl_flock(a32_guest_ctx *ctx, int fd, int cmd, uint32_t addr, int is64) {
    int get = cmd == 5 || cmd == 12 || cmd == 36;
    uint32_t size = is64 ? 32u : 16u;
    if (!a32_guest_range_ok(ctx, addr, size, get ? A32_ACCESS_RW : A32_ACCESS_READ)) return -EFAULT;
    uint8_t g[32];
    if (!guest_read(ctx, addr, g, size)) return -EFAULT;
    struct flock h;
    memset(&h, 0, sizeof h);
    int16_t type, whence;
    memcpy(&type, g, 2);
    memcpy(&whence, g + 2, 2);
    h.l_type = type;
    h.l_whence = whence;
    if (is64) {
        int64_t s, l;
        int32_t pid;
        memcpy(&s, g + 8, 8);
        memcpy(&l, g + 16, 8);
        memcpy(&pid, g + 24, 4);
        h.l_start = s;
        h.l_len = l;
        h.l_pid = pid;
    } else {
        int32_t s, l, pid;
        memcpy(&s, g + 4, 4);
        memcpy(&l, g + 8, 4);
        memcpy(&pid, g + 12, 4);
        h.l_start = s;
        h.l_len = l;
        h.l_pid = pid;
    }
    int hcmd;
    switch (cmd) {
    case 5: case 12: hcmd = F_GETLK; break;
    case 6: case 13: hcmd = F_SETLK; break;
    case 7: case 14: hcmd = F_SETLKW; break;
    default: hcmd = cmd; break; /* the open-file-description locks 36..38 */
    }
    if (fcntl(fd, hcmd, &h) != 0) return -errno;
    if (get) {
        memset(g, 0, sizeof g);
        int16_t t16 = (int16_t)h.l_type, w16v = (int16_t)h.l_whence;
        memcpy(g, &t16, 2);
        memcpy(g + 2, &w16v, 2);
        if (is64) {
            int64_t s = h.l_start, l = h.l_len;
            int32_t pid = h.l_pid;
            memcpy(g + 8, &s, 8);
            memcpy(g + 16, &l, 8);
            memcpy(g + 24, &pid, 4);
        } else {
            int32_t s = (int32_t)h.l_start, l = (int32_t)h.l_len, pid = h.l_pid;
            memcpy(g + 4, &s, 4);
            memcpy(g + 8, &l, 4);
            memcpy(g + 12, &pid, 4);
        }
        guest_write(ctx, addr, g, size);
    }
    return 0;
}

static int32_t sys_fcntl(a32_guest_ctx *ctx, int fd, int cmd, uint32_t arg) {
    switch (cmd) {
    case 5: case 6: case 7: {
        int32_t r = a32_sys_handle_fcntl_flock(ctx, fd, cmd, arg, 0);
        return r < 0 ? -host_errno_to_linux(-r) : r;
    }
    case 12: case 13: case 14: case 36: case 37: case 38: {
        int32_t r = a32_sys_handle_fcntl_flock(ctx, fd, cmd, arg, 1);
        return r < 0 ? -host_errno_to_linux(-r) : r;
    }
    case 15: case 16:
        if (arg < 4096u) return EFAULT_L;
        return host_ret(fcntl(fd, cmd, a32_guest_hva(ctx, arg)));
    default: return host_ret(fcntl(fd, cmd, (long)arg));
    }
}

/* ---- ioctl ----------------------------------------------------------------------------- */

static int32_t sys_ioctl(a32_guest_ctx *ctx, int fd, uint32_t req, uint32_t arg) {
    switch (req) {
    case 0x1260: case 0x1268: case 0x127b: {
        if (!a32_guest_range_ok(ctx, arg, 4, A32_ACCESS_WRITE)) return EFAULT_L;
        uint64_t v = 0;
        if (ioctl(fd, (unsigned long)req, &v) != 0) return host_ret(-1);
        guest_write32(ctx, arg, (uint32_t)v);
        return 0;
    }
    case 0x80041272u: case 0x80081272u: {
        if (!a32_guest_range_ok(ctx, arg, 8, A32_ACCESS_WRITE)) return EFAULT_L;
        uint64_t v = 0;
        if (ioctl(fd, 0x80081272ul, &v) != 0) return host_ret(-1);
        guest_write64(ctx, arg, v);
        return 0;
    }
    case 0x8910: case 0x8913: case 0x8915: case 0x8917: case 0x8919: case 0x891b: case 0x891d:
    case 0x8921: case 0x8927: case 0x8933: case 0x8942: {
        uint8_t rec[40];
        memset(rec, 0, sizeof rec);
        if (!guest_read(ctx, arg, rec, 32)) return EFAULT_L;
        if (ioctl(fd, (unsigned long)req, rec) != 0) return host_ret(-1);
        return guest_write(ctx, arg, rec, 32) ? 0 : EFAULT_L;
    }
    case 0x8912: {
        uint32_t pair[2];
        if (!guest_read(ctx, arg, pair, 8)) return EFAULT_L;
        struct {
            int len;
            void *buf;
        } ifc;
        if (pair[1] == 0) {
            ifc.len = 0;
            ifc.buf = NULL;
            if (ioctl(fd, 0x8912ul, &ifc) != 0) return host_ret(-1);
            pair[0] = (uint32_t)(ifc.len / 40 * 32);
            guest_write(ctx, arg, pair, 8);
            return 0;
        }
        if ((int32_t)pair[0] < 0) return EINVAL_L;
        if (!a32_guest_range_ok(ctx, pair[1], pair[0], A32_ACCESS_WRITE)) return EFAULT_L;
        uint32_t n = pair[0] / 32;
        if (n > 64) n = 64;
        uint8_t host[64 * 40];
        ifc.len = (int)(n * 40);
        ifc.buf = host;
        if (ioctl(fd, 0x8912ul, &ifc) != 0) return host_ret(-1);
        uint32_t got = (uint32_t)ifc.len / 40;
        for (uint32_t i = 0; i < got; i++) guest_write(ctx, pair[1] + 32 * i, host + 40 * i, 32);
        pair[0] = got * 32;
        guest_write(ctx, arg, pair, 8);
        return 0;
    }
    default:
        if (arg && req != 0x540e && req != 0x5450 && req != 0x5451 &&
            !a32_guest_range_ok(ctx, arg, 1, A32_ACCESS_READ))
            return EFAULT_L;
        return host_ret(ioctl(fd, (unsigned long)req, arg ? a32_guest_hva(ctx, arg) : NULL));
    }
}

/* ---- descriptor I/O --------------------------------------------------------------------- */

static int32_t sys_read(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t n) {
    if (a32_sigfd_lookup(fd, NULL, NULL)) return a32_sys_sigfd_read(ctx, fd, buf, n);
    if (n > 0 && !a32_guest_range_ok(ctx, buf, n, A32_ACCESS_WRITE)) return EFAULT_L;
    ssize_t r = read(fd, n ? a32_guest_hva(ctx, buf) : NULL, n);
    if (r > 0) guest_note_written(ctx, buf, (size_t)r);
    return host_ret(r);
}

static int32_t sys_write(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t n) {
    if (n > 0 && !a32_guest_range_ok(ctx, buf, n, A32_ACCESS_READ)) return EFAULT_L;
    ssize_t r = write(fd, n ? a32_guest_hva(ctx, buf) : NULL, n);
    if (r > 0) a32_vmfile_sync_fd(fd);
    return host_ret(r);
}

static int32_t sys_vec(a32_guest_ctx *ctx, uint32_t nr) {
    uint32_t *r = ctx->regs;
    int fd = (int)r[0];
    int is_read = nr == 145 || nr == 361;
    int positioned = nr == 361 || nr == 362;
    if (positioned && (int32_t)r[4] < 0) return EINVAL_L;
    struct iovec local[64], *iov = NULL;
    int t = a32_sys_translate_guest_iov(ctx, r[1], r[2], local, 64, &iov,
                                        is_read ? A32_ACCESS_WRITE : A32_ACCESS_READ);
    if (t < 0) return -host_errno_to_linux(-t);
    ssize_t res;
    off_t off = (off_t)u64of(r[3], r[4]);
    if (is_read) res = positioned ? preadv(fd, iov, (int)r[2], off) : readv(fd, iov, (int)r[2]);
    else res = positioned ? pwritev(fd, iov, (int)r[2], off) : writev(fd, iov, (int)r[2]);
    int e = errno;
    if (is_read && res >= 1) guest_iov_invalidate(ctx, iov, r[2]);
    if (!is_read && res > 0) a32_vmfile_sync_fd(fd);
    if (iov != local) free(iov);
    errno = e;
    return host_ret(res);
}

static int32_t sys_pread_pwrite(a32_guest_ctx *ctx, int is_read) {
    uint32_t *r = ctx->regs;
    int fd = (int)r[0];
    uint32_t buf = r[1], n = r[2];
    if (n != 0 && buf < 4096u) return EFAULT_L;
    off_t off = (off_t)u64of(r[4], r[5]);
    void *h = n ? a32_guest_hva(ctx, buf) : NULL;
    ssize_t res = is_read ? pread(fd, h, n, off) : pwrite(fd, h, n, off);
    if (res > 0) {
        if (is_read) guest_note_written(ctx, buf, (size_t)res);
        else a32_vmfile_sync_fd(fd);
    }
    return host_ret(res);
}

static int32_t sys_close(int fd) {
    if (fd >= 0 && fd == a32_diag_fd()) return EBADF_L; /* not the guest's */
    if (a32_dircache_owns_fd(fd)) return EBADF_L;
    a32_sigfd_untrack(fd);
    a32_sys_forget_dir_cookies(fd);
    return host_ret(close(fd));
}

/* ---- path calls ------------------------------------------------------------------------ */

/* The guest path at addr looked up to its last component (a32_path_ref_open). */
static int32_t ref_at(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t addr, int follow, a32_path_ref *p) {
    char g[A32_PATH_MAX];
    p->dirfd = -1;
    p->owned = 0;
    int r = a32_sys_read_guest_cstr(ctx, addr, g, sizeof g);
    if (r != 0) return r;
    return a32_path_ref_open(ctx, (int32_t)dirfd, g, follow, p);
}

/* A descriptor of the guest path at addr (a32_path_open), or a negative Linux errno. */
static int open_at(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t addr, int follow, int host_flags) {
    char g[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, addr, g, sizeof g);
    if (r != 0) return r;
    return a32_path_open(ctx, (int32_t)dirfd, g, follow, host_flags, 0);
}

/* AT_SYMLINK_NOFOLLOW when the host must not follow the last component. */
static int nofollow_at(const a32_path_ref *p, int guest_nofollow) {
    return (p->confined || guest_nofollow) ? AT_SYMLINK_NOFOLLOW : 0;
}

/* Result of a host call on a looked-up path, which is released. */
static int32_t done(a32_path_ref *p, long rc) {
    int e = errno;
    a32_path_ref_close(p);
    errno = e;
    return host_ret(rc);
}

/* Descriptor of the object itself for calls that have no "at" form without following. */
static int32_t via_proc_fd(int fd, int (*op)(const char *, void *), void *arg) {
    if (fd < 0) return fd;
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int rc = op(link, arg);
    int e = errno;
    close(fd);
    errno = e;
    return host_ret(rc);
}

static int chmod_op(const char *path, void *arg) { return chmod(path, *(mode_t *)arg); }

/* The virtual /proc file of a path whose directories the walk did not find on the host
 * (the sysroot has no /proc), or A32_PROC_NOT_VIRTUAL. */
static int virtual_when_missing(a32_guest_ctx *ctx, uint32_t dirfd, const char *gpath, int follow) {
    char host[A32_PATH_MAX];
    /* an absolute path that is not under /proc or /sys names no virtual file, whatever
     * its host path (no second lookup for it) */
    if (clean_guest_vpath(gpath, host) == 0 && strncmp(host, "/proc", 5) != 0 && strncmp(host, "/sys", 4) != 0)
        return A32_PROC_NOT_VIRTUAL;
    if (a32_sys_resolve_guest_path_str_at(ctx, (int32_t)dirfd, gpath, host, sizeof host, follow) != 0)
        return A32_PROC_NOT_VIRTUAL;
    return a32_sys_try_open_virtual_proc(ctx, gpath, host);
}

static int32_t open_dev(uint32_t flags, const char *path) {
    uint32_t acc = flags & 3u;
    if (acc == 3) return EACCES_L;
    int null_dev = strcmp(path, "/dev/null") == 0;
    /* O_CREAT, O_TRUNC, O_APPEND and O_NOCTTY change nothing on the device and are what
     * fopen(..., "w") and shell redirections pass. */
    uint32_t allowed = null_dev ? (1u | 2u | 0x40u | 0x100u | 0x200u | 0x400u | 0x800u | 0x8000u | 0x20000u | 0x80000u)
                                : (0x800u | 0x8000u | 0x20000u | 0x80000u);
    if (flags & ~allowed & ~3u) return EACCES_L;
    if (!null_dev && acc != 0) return EACCES_L;
    int h = (int)acc | O_CLOEXEC | O_NOFOLLOW | ((flags & 0x800u) ? O_NONBLOCK : 0);
    return host_ret(open(path, h));
}

static int32_t sys_openat(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t flags,
                          uint32_t mode) {
    char gpath[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, path_addr, gpath, sizeof gpath);
    if (r != 0) return r;
    if (ctx->sysroot && ctx->sysroot[0] &&
        (strcmp(gpath, "/dev/null") == 0 || strcmp(gpath, "/dev/urandom") == 0))
        return open_dev(flags, gpath);
    /* O_CREAT | O_EXCL never follows a last link (EEXIST), as on Linux. */
    int follow = !(flags & 0x8000u) && (flags & 0xc0u) != 0xc0u;
    for (int tries = 0;; tries++) {
        a32_path_ref p;
        r = a32_path_ref_open(ctx, (int32_t)dirfd, gpath, follow, &p);
        int v = r != 0 ? virtual_when_missing(ctx, dirfd, gpath, follow)
                       : a32_sys_try_open_virtual_proc(ctx, gpath, p.host);
        if (r != 0 && v == A32_PROC_NOT_VIRTUAL) return r;
        if (v != A32_PROC_NOT_VIRTUAL) {
            a32_path_ref_close(&p);
            return v >= 0 ? v : (v == -1 ? host_ret(-1) : v);
        }
        int hf = translate_open_flags(flags) | (p.confined ? O_NOFOLLOW : 0);
        int fd = openat(p.dirfd, p.name, hf, mode & 0xffffu);
        int e = errno;
        int raced = fd < 0 && e == ELOOP && follow && p.confined;
        a32_path_ref_close(&p);
        if (raced && tries < 15) continue;
        errno = e;
        return host_ret(fd);
    }
}

static int32_t sys_faccessat(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t mode,
                             uint32_t flags, int check_mode) {
    if (check_mode && mode > 7) return EINVAL_L;
    if (flags & ~0x1300u) return EINVAL_L;
    char gpath[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, path_addr, gpath, sizeof gpath);
    if (r != 0) return r;
    a32_path_ref p;
    r = a32_path_ref_open(ctx, (int32_t)dirfd, gpath, !(flags & 0x100u), &p);
    int v = r != 0 ? virtual_when_missing(ctx, dirfd, gpath, !(flags & 0x100u))
                   : a32_sys_try_open_virtual_proc(ctx, gpath, p.host);
    if (r != 0 && v == A32_PROC_NOT_VIRTUAL) return r;
    if (v >= 0) {
        close(v);
        int self = a32_sys_is_proc_self_exe(gpath, r == 0 ? p.host : NULL);
        a32_path_ref_close(&p);
        if (mode & 2u) return EACCES_L;
        if ((mode & 1u) && !self) return EACCES_L;
        return 0;
    }
    if (r != 0) return v == -2 ? -2 : r;
    if (v == -2 || a32_sys_path_denied(ctx, p.host)) {
        a32_path_ref_close(&p);
        return -2;
    }
    int hf = nofollow_at(&p, (flags & 0x100u) != 0);
    if (flags & 0x200u) hf |= AT_EACCESS;
    return done(&p, faccessat(p.dirfd, p.name, (int)mode, hf));
}

/* stat of the guest path at addr: the object is opened (O_PATH, the last component
 * never followed by the host) and its descriptor asked, so the answer is that of the
 * object the walk reached. 0 or a negative Linux errno. */
static int32_t stat_at(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, int follow, struct stat *st) {
    char g[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, path_addr, g, sizeof g);
    if (r != 0) return r;
    if (g[0] == '\0') {
        int d = host_dirfd(dirfd);
        return host_ret(d == AT_FDCWD ? stat(".", st) : fstat(d, st));
    }
    if (a32_sys_sysroot_prefix_len(ctx) == 0) {
        if (a32_sys_path_denied(ctx, g)) return -2;
        return host_ret(fstatat(host_dirfd(dirfd), g, st, follow ? 0 : AT_SYMLINK_NOFOLLOW));
    }
    int fd = a32_path_open(ctx, (int32_t)dirfd, g, follow, O_PATH | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    int rc = fstat(fd, st);
    int e = errno;
    close(fd);
    errno = e;
    return host_ret(rc);
}

static int32_t sys_fstatat(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t buf,
                           int nofollow) {
    if (!a32_guest_range_ok(ctx, buf, 104, A32_ACCESS_WRITE)) return EFAULT_L;
    struct stat st;
    int r = stat_at(ctx, dirfd, path_addr, !nofollow, &st);
    if (r != 0) return r;
    uint8_t g[104];
    a32_sys_fill_arm_stat64(ctx, g, &st);
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_fstat(a32_guest_ctx *ctx, int fd, uint32_t buf) {
    if (!a32_guest_range_ok(ctx, buf, 104, A32_ACCESS_WRITE)) return EFAULT_L;
    struct stat st;
    if (fstat(fd, &st) != 0) return host_ret(-1);
    uint8_t g[104];
    a32_sys_fill_arm_stat64(ctx, g, &st);
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_statx(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t flags,
                         uint32_t mask, uint32_t buf) {
    if (!a32_guest_range_ok(ctx, buf, 256, A32_ACCESS_WRITE) || path_addr == 0) return EFAULT_L;
    char gpath[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, path_addr, gpath, sizeof gpath);
    if (r != 0) return r;
    if (gpath[0] == '\0' && !(flags & 0x1000u)) return -2;
    struct stat st;
    r = stat_at(ctx, dirfd, path_addr, !(flags & 0x100u), &st);
    if (r != 0) return r;
    uint8_t g[256];
    fill_statx(ctx, g, &st, mask);
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_statfs(a32_guest_ctx *ctx, int by_fd, uint32_t a0, uint32_t size, uint32_t buf) {
    if (size != 84 && size != 88) return EINVAL_L;
    if (!a32_guest_range_ok(ctx, buf, 84, A32_ACCESS_WRITE)) return EFAULT_L;
    struct statfs s;
    if (by_fd) {
        if (fstatfs((int)a0, &s) != 0) return host_ret(-1);
    } else {
        int fd = open_at(ctx, (uint32_t)-100, a0, 1, O_PATH | O_CLOEXEC);
        if (fd < 0) return fd;
        int rc = fstatfs(fd, &s);
        int e = errno;
        close(fd);
        errno = e;
        if (rc != 0) return host_ret(-1);
    }
    uint8_t g[84];
    fill_statfs64(g, &s);
    guest_write(ctx, buf, g, sizeof g);
    return 0;
}

static int32_t sys_readlinkat(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t buf,
                              uint32_t n) {
    if ((int32_t)n <= 0) return EINVAL_L;
    char gpath[A32_PATH_MAX];
    if (a32_sys_read_guest_cstr(ctx, path_addr, gpath, sizeof gpath) != 0 ||
        !a32_guest_range_ok(ctx, buf, 1, A32_ACCESS_WRITE))
        return EFAULT_L;
    a32_path_ref p;
    int pr = a32_path_ref_open(ctx, (int32_t)dirfd, gpath, 0, &p);
    if (pr != 0 && !a32_sys_is_proc_self_exe(gpath, NULL)) return pr;
    const char *host = pr == 0 ? p.host : NULL;
    if (a32_sys_is_proc_self_exe(gpath, host)) {
        a32_path_ref_close(&p);
        const char *exe = a32_sys_get_guest_exe_path(ctx);
        size_t len = strlen(exe);
        if (len > n) len = n;
        if (!a32_guest_range_ok(ctx, buf, (uint32_t)len, A32_ACCESS_WRITE)) return EFAULT_L;
        guest_write(ctx, buf, exe, len);
        return (int32_t)len;
    }
    if (a32_sys_path_denied(ctx, host) || !a32_guest_range_ok(ctx, buf, n, A32_ACCESS_WRITE)) {
        int32_t e = a32_sys_path_denied(ctx, host) ? -2 : EFAULT_L;
        a32_path_ref_close(&p);
        return e;
    }
    ssize_t r = readlinkat(p.dirfd, p.name, a32_guest_hva(ctx, buf), n);
    if (r > 0) guest_note_written(ctx, buf, (size_t)r);
    return done(&p, r);
}

static int32_t sys_utimensat(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path_addr, uint32_t times,
                             uint32_t flags, int is64) {
    struct timespec ts[2], *tsp = NULL;
    if (times) {
        for (int i = 0; i < 2; i++) {
            a32_timespec64 t;
            if (!a32_sys_read_guest_timespec(ctx, times + (uint32_t)i * (is64 ? 16u : 8u), is64, &t))
                return EFAULT_L;
            ts[i].tv_sec = (time_t)t.tv_sec;
            ts[i].tv_nsec = (long)t.tv_nsec;
        }
        tsp = ts;
    }
    if (!path_addr) return host_ret(futimens((int)dirfd, tsp));
    a32_path_ref p;
    int r = ref_at(ctx, dirfd, path_addr, !(flags & 0x100u), &p);
    if (r != 0) return r;
    return done(&p, utimensat(p.dirfd, p.name, tsp, nofollow_at(&p, (flags & 0x100u) != 0)));
}

/* renameat2 flags the guest may pass: RENAME_NOREPLACE and RENAME_EXCHANGE, which the
 * host honours (or refuses itself); any other flag is refused, never dropped. */
#define RENAME_FLAGS_PASSED 3u

static int32_t sys_two_paths(a32_guest_ctx *ctx, uint32_t od, uint32_t op, uint32_t nd, uint32_t np,
                             int link_call, uint32_t flags) {
    if (link_call && (flags & ~0x1400u)) return EINVAL_L;
    if (!link_call && (flags & ~RENAME_FLAGS_PASSED)) return EINVAL_L;
    a32_path_ref a, b;
    int follow_old = link_call && (flags & 0x400u);
    int r = ref_at(ctx, od, op, follow_old, &a);
    if (r != 0) return r;
    r = ref_at(ctx, nd, np, 0, &b);
    if (r != 0) {
        a32_path_ref_close(&a);
        return r;
    }
    long rc;
    if (link_call) {
        /* A followed link was followed by the walk; the host links what it reached. */
        int hf = (follow_old && !a.confined) ? AT_SYMLINK_FOLLOW : 0;
        if (!a.name[0]) hf |= AT_EMPTY_PATH;
        rc = linkat(a.dirfd, a.name, b.dirfd, b.name, hf);
    } else if (flags) {
        rc = syscall(SYS_renameat2, a.dirfd, a.name, b.dirfd, b.name, flags);
    } else {
        rc = renameat(a.dirfd, a.name, b.dirfd, b.name);
    }
    int e = errno;
    a32_path_ref_close(&b);
    errno = e;
    return done(&a, rc);
}

static int32_t sys_chown(a32_guest_ctx *ctx, uint32_t dirfd, uint32_t path, uint32_t uid, uint32_t gid,
                         int nofollow, int ids16) {
    if (ids16) {
        uid = (uid & 0xffffu) == 0xffffu ? (uint32_t)-1 : (uid & 0xffffu);
        gid = (gid & 0xffffu) == 0xffffu ? (uint32_t)-1 : (gid & 0xffffu);
    }
    a32_path_ref p;
    int r = ref_at(ctx, dirfd, path, !nofollow, &p);
    if (r != 0) return r;
    return done(&p, fchownat(p.dirfd, p.name, uid, gid, nofollow_at(&p, nofollow)));
}

static int32_t sys_madvise(uint32_t addr, uint32_t len) {
    uint64_t end = (uint64_t)addr + len;
    uint64_t end_up = (end + 4095u) & ~(uint64_t)4095u;
    if (addr < 4096u || (addr & 4095u) || end > 0xffff0000u || end_up > 0xffff0000u) return EINVAL_L;
    return 0;
}

static int32_t sys_mlock(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int lock, int refuse) {
    if (len && !a32_guest_range_ok(ctx, addr, len, A32_ACCESS_MAPPED)) return EFAULT_L;
    if (refuse) return ENOSYS_L;
    void *h = a32_guest_hva(ctx, addr);
    return host_ret(lock ? mlock(h, len) : munlock(h, len));
}

static int32_t sys_getrandom(a32_guest_ctx *ctx, uint32_t buf, uint32_t n) {
    if (n == 0) return 0;
    if (!a32_guest_range_ok(ctx, buf, n, A32_ACCESS_WRITE)) return EFAULT_L;
    uint8_t *p = a32_guest_hva(ctx, buf);
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return host_ret(-1);
        }
        got += (uint32_t)r;
    }
    guest_note_written(ctx, buf, n);
    return (int32_t)n;
}

static int32_t sys_pipe(a32_guest_ctx *ctx, uint32_t addr) {
    if (!a32_guest_range_ok(ctx, addr, 8, A32_ACCESS_WRITE)) return EFAULT_L;
    int fds[2];
    if (pipe(fds) != 0) return host_ret(-1);
    guest_write(ctx, addr, fds, sizeof fds);
    return 0;
}

int32_t a32_sys_msync(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t flags) {
    if ((addr & 4095u) || (flags & ~7u) || ((flags & 1u) && (flags & 4u))) return EINVAL_L;
    if (len == 0) return 0;
    if (!a32_guest_range_ok(ctx, addr, len, A32_ACCESS_MAPPED)) return -12;
    int hf = ((flags & 1u) ? MS_ASYNC : 0) | ((flags & 2u) ? MS_INVALIDATE : 0) | ((flags & 4u) ? MS_SYNC : 0);
    uint64_t page = a32_backend_page_size();
    uint64_t start = (uint64_t)addr & ~(page - 1), end = ((uint64_t)addr + len + page - 1) & ~(page - 1);
    return host_ret(msync((char *)a32_guest_hva(ctx, 0) + start, end - start, hf));
}

/* ---- dispatch of the file calls ---------------------------------------------------------- */

int32_t a32_sys_file_call(a32_guest_ctx *ctx, uint32_t nr, int *handled) {
    uint32_t *r = ctx->regs;
    const uint32_t CWD = (uint32_t)-100;
    a32_path_ref p;
    int32_t e;
    *handled = 1;
    switch (nr) {
    case 3: return sys_read(ctx, (int)r[0], r[1], r[2]);
    case 4: return sys_write(ctx, (int)r[0], r[1], r[2]);
    case 5: return sys_openat(ctx, CWD, r[0], r[1], r[2]);
    case 322: return sys_openat(ctx, r[0], r[1], r[2], r[3]);
    case 6: return sys_close((int)r[0]);
    case 19: return sys_lseek((int)r[0], (int32_t)r[1], (int)r[2]);
    case 140: return sys_llseek(ctx, (int)r[0], r[1], r[2], r[3], (int)r[4]);
    case 195: return sys_fstatat(ctx, CWD, r[0], r[1], 0);
    case 196: return sys_fstatat(ctx, CWD, r[0], r[1], 1);
    case 197: return sys_fstat(ctx, (int)r[0], r[1]);
    case 327: return sys_fstatat(ctx, r[0], r[1], r[2], (r[3] & 0x100u) != 0);
    case 397: return sys_statx(ctx, r[0], r[1], r[2], r[3], r[4]);
    case 266: return sys_statfs(ctx, 0, r[0], r[1], r[2]);
    case 267: return sys_statfs(ctx, 1, r[0], r[1], r[2]);
    case 54: return sys_ioctl(ctx, (int)r[0], r[1], r[2]);
    case 55: case 221: return sys_fcntl(ctx, (int)r[0], (int)r[1], r[2]);
    case 145: case 146: case 361: case 362: return sys_vec(ctx, nr);
    case 180: return sys_pread_pwrite(ctx, 1);
    case 181: return sys_pread_pwrite(ctx, 0);
    case 384: return sys_getrandom(ctx, r[0], r[1]);
    case 33: return sys_faccessat(ctx, CWD, r[0], r[1], 0, 0);
    case 334: {
        uint32_t f = (r[3] & ~0x300u) ? 0 : r[3];
        return sys_faccessat(ctx, r[0], r[1], r[2], f, 1);
    }
    case 439: return sys_faccessat(ctx, r[0], r[1], r[2], r[3], 1);
    case 85: return sys_readlinkat(ctx, CWD, r[0], r[1], r[2]);
    case 332: return sys_readlinkat(ctx, r[0], r[1], r[2], r[3]);
    case 92: case 193: {
        int64_t len = nr == 92 ? (int64_t)(int32_t)r[1] : (int64_t)u64of(r[2], r[3]);
        if (len < 0) return EINVAL_L;
        int fd = open_at(ctx, CWD, r[0], 1, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fd;
        int rc = ftruncate(fd, (off_t)len);
        int err = errno;
        if (rc == 0) a32_vmfile_sync_fd(fd);
        close(fd);
        errno = err;
        return host_ret(rc);
    }
    case 93: case 194: {
        int64_t len = nr == 93 ? (int64_t)(int32_t)r[1] : (int64_t)u64of(r[2], r[3]);
        if (len < 0) return EINVAL_L;
        if (ftruncate((int)r[0], (off_t)len) != 0) return host_ret(-1);
        a32_vmfile_sync_fd((int)r[0]);
        return 0;
    }
    case 9: return sys_two_paths(ctx, CWD, r[0], CWD, r[1], 1, 0);
    case 330: return sys_two_paths(ctx, r[0], r[1], r[2], r[3], 1, r[4]);
    case 38: return sys_two_paths(ctx, CWD, r[0], CWD, r[1], 0, 0);
    case 329: return sys_two_paths(ctx, r[0], r[1], r[2], r[3], 0, 0);
    case 382: return sys_two_paths(ctx, r[0], r[1], r[2], r[3], 0, r[4]);
    case 10: case 40:
        if ((e = ref_at(ctx, CWD, r[0], 0, &p)) != 0) return e;
        return done(&p, unlinkat(p.dirfd, p.name, nr == 40 ? AT_REMOVEDIR : 0));
    case 328:
        if ((e = ref_at(ctx, r[0], r[1], 0, &p)) != 0) return e;
        return done(&p, unlinkat(p.dirfd, p.name, (r[2] & 0x200u) ? AT_REMOVEDIR : 0));
    case 39:
        if ((e = ref_at(ctx, CWD, r[0], 0, &p)) != 0) return e;
        return done(&p, mkdirat(p.dirfd, p.name, (mode_t)r[1]));
    case 323:
        if ((e = ref_at(ctx, r[0], r[1], 0, &p)) != 0) return e;
        return done(&p, mkdirat(p.dirfd, p.name, (mode_t)r[2]));
    case 83: case 331: {
        char target[A32_PATH_MAX];
        if ((e = a32_sys_read_guest_cstr(ctx, r[0], target, sizeof target)) != 0) return e;
        uint32_t dfd = nr == 83 ? CWD : r[1], pa = nr == 83 ? r[1] : r[2];
        if ((e = ref_at(ctx, dfd, pa, 0, &p)) != 0) return e;
        return done(&p, symlinkat(target, p.dirfd, p.name));
    }
    case 15: case 333: {
        uint32_t dfd = nr == 15 ? CWD : r[0], pa = nr == 15 ? r[0] : r[1];
        mode_t m = (mode_t)(nr == 15 ? r[1] : r[2]);
        if ((e = ref_at(ctx, dfd, pa, 1, &p)) != 0) return e;
        if (!p.confined) return done(&p, fchmodat(p.dirfd, p.name, m, 0));
        a32_path_ref_close(&p);
        return via_proc_fd(open_at(ctx, dfd, pa, 1, O_PATH | O_CLOEXEC), chmod_op, &m);
    }
    case 16: return sys_chown(ctx, CWD, r[0], r[1], r[2], 1, 1);
    case 182: return sys_chown(ctx, CWD, r[0], r[1], r[2], 0, 1);
    case 198: return sys_chown(ctx, CWD, r[0], r[1], r[2], 1, 0);
    case 212: return sys_chown(ctx, CWD, r[0], r[1], r[2], 0, 0);
    case 325: return sys_chown(ctx, r[0], r[1], r[2], r[3], (r[4] & 0x100u) != 0, 0);
    case 95: {
        uint32_t u = (r[1] & 0xffffu) == 0xffffu ? (uint32_t)-1 : (r[1] & 0xffffu);
        uint32_t g = (r[2] & 0xffffu) == 0xffffu ? (uint32_t)-1 : (r[2] & 0xffffu);
        return host_ret(fchown((int)r[0], u, g));
    }
    case 207: return host_ret(fchown((int)r[0], r[1], r[2]));
    case 12: {
        int fd = open_at(ctx, CWD, r[0], 1, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fd;
        int rc = fchdir(fd);
        int err = errno;
        close(fd);
        errno = err;
        return host_ret(rc);
    }
    case 133: return host_ret(fchdir((int)r[0]));
    case 348: return sys_utimensat(ctx, r[0], r[1], r[2], r[3], 0);
    case 412: return sys_utimensat(ctx, r[0], r[1], r[2], r[3], 1);
    case 60: return (int32_t)umask((mode_t)r[0]);
    case 94: return host_ret(fchmod((int)r[0], (mode_t)r[1]));
    case 118: case 148: return host_ret(fsync((int)r[0]));
    case 143: return host_ret(flock((int)r[0], (int)r[1]));
    case 41: return host_ret(dup((int)r[0]));
    case 63:
    case 358:
        if (nr == 358 && r[0] == r[1]) return EINVAL_L;
        if ((int)r[0] == a32_diag_fd()) return EBADF_L;
        if (a32_diag_make_room((int)r[1]) != 0) return EBUSY_L;
        if (a32_dircache_owns_fd((int)r[0])) return EBADF_L;
        if (a32_dircache_yield_fd((int)r[1]) != 0) return EBUSY_L;
        return host_ret(dup2((int)r[0], (int)r[1]));
    case 42: case 359: return sys_pipe(ctx, r[0]);
    case 141: case 217: return r[1] < 4096u ? EFAULT_L : ENOSYS_L;
    case 220: return sys_madvise(r[0], r[1]);
    case 150: return sys_mlock(ctx, r[0], r[1], 1, 0);
    case 151: return sys_mlock(ctx, r[0], r[1], 0, 0);
    case 390: return sys_mlock(ctx, r[0], r[1], 1, 1);
    case 436:
        if (r[1] < r[0] || (r[2] & ~6u)) return EINVAL_L;
        return ENOSYS_L;
    case 144: return a32_sys_msync(ctx, r[0], r[1], r[2]);
    case 270: case 341: case 389: return 0;
    default: *handled = 0; return 0;
    }
}
