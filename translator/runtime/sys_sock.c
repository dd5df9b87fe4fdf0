/*
 * Sockets, select and poll: host sockets with guest pointers turned into host pointers,
 * converting socket time-outs (8-byte guest timevals), message headers and control
 * messages, descriptor sets larger than the host's fixed set, and the temporary signal
 * masks of pselect6 and ppoll. This is the third dispatch stage.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include "a32_guest_mem.h"
#include "a32_paths.h"
#include "a32_syscall.h"
#include "a32_vm.h"

#define EFAULT_L (-14)
#define EINVAL_L (-22)
#define ENOMEM_L (-12)
#define ENOSYS_L (-38)

static void *hp(a32_guest_ctx *ctx, uint32_t a) { return a ? a32_guest_hva(ctx, a) : NULL; }

/* ---- Unix socket addresses -----------------------------------------------------------------
 * A Unix socket address that names a file is a guest path: it is looked up in the guest's
 * view like any other, and the host is given a name through a descriptor of what the
 * walk reached ("/proc/self/fd/N" for the socket to connect to, "/proc/self/fd/N/name"
 * for the directory a socket is bound in), so it never looks up the guest's text itself.
 * Abstract and unnamed addresses are passed as they are. */

typedef struct unix_addr {
    struct sockaddr_un sun;
    socklen_t len;
    int hold; /* descriptor the host name goes through, closed after the call */
} unix_addr;

static void unix_addr_done(unix_addr *u) {
    if (u->hold >= 0) close(u->hold);
    u->hold = -1;
}

/* 1 with u filled when the address must be replaced, 0 when it is passed as it is, or a
 * negative Linux errno. bind creates the last component; the others reach a socket. */
static int32_t map_unix_addr(a32_guest_ctx *ctx, uint32_t addr, uint32_t alen, int bind_call, unix_addr *u) {
    u->hold = -1;
    if (!addr || alen < 3 || a32_sys_sysroot_prefix_len(ctx) == 0) return 0;
    uint16_t family;
    if (!guest_read(ctx, addr, &family, 2)) return EFAULT_L;
    if (family != AF_UNIX) return 0;
    if (alen > sizeof(struct sockaddr_un)) return EINVAL_L;
    char path[sizeof u->sun.sun_path + 1];
    memset(path, 0, sizeof path);
    if (!guest_read(ctx, addr + 2, path, alen - 2)) return EFAULT_L;
    if (path[0] == '\0') return 0;
    memset(&u->sun, 0, sizeof u->sun);
    u->sun.sun_family = AF_UNIX;
    int n;
    if (bind_call) {
        a32_path_ref p;
        int32_t r = a32_path_ref_open(ctx, A32_DIRFD_CWD, path, 0, &p);
        if (r != 0) return r;
        if (strcmp(p.name, ".") == 0) {
            a32_path_ref_close(&p);
            return -98; /* EADDRINUSE: the directory itself exists */
        }
        u->hold = a32_path_ref_take_dirfd(&p);
        if (u->hold < 0) return -24; /* EMFILE */
        n = snprintf(u->sun.sun_path, sizeof u->sun.sun_path, "/proc/self/fd/%d/%s", u->hold, p.name);
    } else {
        int fd = a32_path_open(ctx, A32_DIRFD_CWD, path, 1, O_PATH | O_CLOEXEC, 0);
        if (fd < 0) return fd;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            close(fd);
            return -111; /* ECONNREFUSED, as Linux answers for a file that is no socket */
        }
        n = snprintf(u->sun.sun_path, sizeof u->sun.sun_path, "/proc/self/fd/%d", fd);
        u->hold = fd;
    }
    if (n < 0 || (size_t)n >= sizeof u->sun.sun_path) {
        unix_addr_done(u);
        return -36;
    }
    u->len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + (size_t)n + 1);
    return 1;
}

static int32_t sys_bind_connect(a32_guest_ctx *ctx, int fd, uint32_t addr, uint32_t alen, int bind_call) {
    unix_addr u;
    int32_t m = map_unix_addr(ctx, addr, alen, bind_call, &u);
    if (m < 0) return m;
    const struct sockaddr *sa = m ? (const struct sockaddr *)&u.sun : (const struct sockaddr *)hp(ctx, addr);
    socklen_t len = m ? u.len : (socklen_t)alen;
    int rc = bind_call ? bind(fd, sa, len) : connect(fd, sa, len);
    int e = errno;
    unix_addr_done(&u);
    errno = e;
    return host_ret(rc);
}

/* ---- socket options ------------------------------------------------------------------ */

static int is_timeout_opt(uint32_t level, uint32_t name) {
    return level == 1 && (name == 20 || name == 21 || name == 66 || name == 67);
}

static int32_t sys_setsockopt(a32_guest_ctx *ctx, int fd, uint32_t level, uint32_t name, uint32_t val,
                              uint32_t len) {
    if (val >= 1 && val < 4096u) return EFAULT_L;
    if (is_timeout_opt(level, name)) {
        int is64 = name >= 66;
        if (len < (is64 ? 16u : 8u)) return EINVAL_L;
        a32_timeval64 tv;
        if (!a32_sys_read_guest_timeval(ctx, val, is64, &tv)) return EFAULT_L;
        if (tv.tv_usec >= 1000000 || tv.tv_usec < 0) return -33;
        struct timeval h = {(time_t)tv.tv_sec, (suseconds_t)tv.tv_usec};
        int opt = (name == 20 || name == 66) ? SO_RCVTIMEO : SO_SNDTIMEO;
        return host_ret(setsockopt(fd, SOL_SOCKET, opt, &h, sizeof h));
    }
    return host_ret(setsockopt(fd, (int)level, (int)name, hp(ctx, val), (socklen_t)len));
}

static int32_t sys_getsockopt(a32_guest_ctx *ctx, int fd, uint32_t level, uint32_t name, uint32_t val,
                              uint32_t lenp) {
    if ((val >= 1 && val < 4096u) || (lenp >= 1 && lenp < 4096u)) return EFAULT_L;
    if (is_timeout_opt(level, name) && val && lenp) {
        int is64 = name >= 66;
        if (!a32_guest_range_ok(ctx, lenp, 4, A32_ACCESS_RW)) return EFAULT_L;
        int32_t glen;
        if (!guest_read(ctx, lenp, &glen, 4)) return EFAULT_L;
        if (glen < 0) return EINVAL_L;
        struct timeval h;
        socklen_t hl = sizeof h;
        int opt = (name == 20 || name == 66) ? SO_RCVTIMEO : SO_SNDTIMEO;
        if (getsockopt(fd, SOL_SOCKET, opt, &h, &hl) != 0) return host_ret(-1);
        uint8_t out[16];
        memset(out, 0, sizeof out);
        if (is64) {
            int64_t s = h.tv_sec, u = h.tv_usec;
            memcpy(out, &s, 8);
            memcpy(out + 8, &u, 8);
        } else {
            int32_t s = (int32_t)h.tv_sec, u = (int32_t)h.tv_usec;
            memcpy(out, &s, 4);
            memcpy(out + 4, &u, 4);
        }
        uint32_t n = (uint32_t)glen < (is64 ? 16u : 8u) ? (uint32_t)glen : (is64 ? 16u : 8u);
        if (n && !guest_write(ctx, val, out, n)) return EFAULT_L;
        guest_write32(ctx, lenp, n);
        return 0;
    }
    return host_ret(getsockopt(fd, (int)level, (int)name, hp(ctx, val), (socklen_t *)hp(ctx, lenp)));
}

/* ---- send and receive ------------------------------------------------------------------ */

static int32_t sys_sendto(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t len, uint32_t flags,
                          uint32_t addr, uint32_t alen, int with_addr) {
    if (len && !a32_guest_range_ok(ctx, buf, len, A32_ACCESS_READ)) return EFAULT_L;
    if (with_addr && addr) {
        if ((int32_t)alen < 0) return EINVAL_L;
        if (alen && !a32_guest_range_ok(ctx, addr, alen, A32_ACCESS_READ)) return EFAULT_L;
    } else {
        addr = 0;
        alen = 0;
    }
    unix_addr u;
    int32_t m = map_unix_addr(ctx, addr, alen, 0, &u);
    if (m < 0) return m;
    ssize_t rc = sendto(fd, hp(ctx, buf), len, (int)flags | MSG_NOSIGNAL,
                        m ? (const struct sockaddr *)&u.sun : (const struct sockaddr *)hp(ctx, addr),
                        m ? u.len : (socklen_t)alen);
    int e = errno;
    unix_addr_done(&u);
    errno = e;
    return host_ret(rc);
}

static int32_t sys_recvfrom(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t len, uint32_t flags,
                            uint32_t addr, uint32_t alenp, int with_addr) {
    if (len && !a32_guest_range_ok(ctx, buf, len, A32_ACCESS_WRITE)) return EFAULT_L;
    socklen_t hl = 0;
    if (with_addr && addr) {
        if (!alenp || !a32_guest_range_ok(ctx, alenp, 4, A32_ACCESS_RW)) return EFAULT_L;
        int32_t gl;
        if (!guest_read(ctx, alenp, &gl, 4)) return EFAULT_L;
        if (gl < 0) return EINVAL_L;
        if (gl > 0 && !a32_guest_range_ok(ctx, addr, (uint32_t)gl, A32_ACCESS_WRITE)) return EFAULT_L;
        hl = (socklen_t)gl;
    } else {
        addr = 0;
    }
    ssize_t r = recvfrom(fd, hp(ctx, buf), len, (int)flags, (struct sockaddr *)hp(ctx, addr),
                         addr ? &hl : NULL);
    if (r >= 0 && addr) guest_write32(ctx, alenp, (uint32_t)hl);
    if (r > 0) guest_note_written(ctx, buf, (size_t)r);
    return host_ret(r);
}

/* The host's control messages from a copy of the guest's (n bytes at g): into stack_ctl
 * (1024 bytes) or a buffer of their own (*ctl, to be freed when not stack_ctl). 0 or the
 * error. */
static int32_t control_from_guest(const uint8_t *g, uint32_t n, uint8_t *stack_ctl, uint8_t **ctl, size_t *ctl_len) {
    size_t pos = 0, total = 0;
    while (pos + 12 <= n) {
        uint32_t cl;
        memcpy(&cl, g + pos, 4);
        if (cl < 12 || cl > n - pos) return EINVAL_L;
        total += CMSG_SPACE(cl - 12);
        pos += (cl + 3u) & ~3u;
    }
    if (total > 65536) return -105;
    *ctl = stack_ctl;
    if (total > 1024) {
        *ctl = calloc(1, total);
        if (!*ctl) return -105;
    } else {
        memset(stack_ctl, 0, 1024);
    }
    pos = 0;
    while (pos + 12 <= n) {
        uint32_t cl;
        int32_t level, type;
        memcpy(&cl, g + pos, 4);
        memcpy(&level, g + pos + 4, 4);
        memcpy(&type, g + pos + 8, 4);
        struct cmsghdr *h = (struct cmsghdr *)(*ctl + *ctl_len);
        h->cmsg_len = CMSG_LEN(cl - 12);
        h->cmsg_level = level;
        h->cmsg_type = type;
        memcpy(CMSG_DATA(h), g + pos + 12, cl - 12);
        *ctl_len += CMSG_SPACE(cl - 12);
        pos += (cl + 3u) & ~3u;
    }
    return 0;
}

static int32_t sys_sendmsg(a32_guest_ctx *ctx, int fd, uint32_t msg, uint32_t flags) {
    uint32_t m[7];
    if (!guest_read(ctx, msg, m, sizeof m)) return EFAULT_L;
    if (m[3] > 1024u) return -90;
    if (m[5] >= 1 && m[5] <= 11) return EINVAL_L;
    if (m[0] && m[0] < 4096u) return EFAULT_L;
    if (m[5] && !a32_guest_range_ok(ctx, m[4], m[5], A32_ACCESS_READ)) return EFAULT_L;
    _Alignas(struct cmsghdr) uint8_t stack_ctl[1024];
    uint8_t *ctl = stack_ctl;
    size_t ctl_len = 0;
    if (m[5]) {
        /* the guest's control data copied once, guarded, and read from the copy */
        if (m[5] > 65536u) return -105;
        uint8_t stack_in[1024], *g = m[5] > sizeof stack_in ? malloc(m[5]) : stack_in;
        if (!g) return -105;
        int32_t err = a32_guest_copyin(ctx, m[4], g, m[5]) ? control_from_guest(g, m[5], stack_ctl, &ctl, &ctl_len)
                                                           : EFAULT_L;
        if (g != stack_in) free(g);
        if (err) return err;
    }
    struct iovec local[16], *iov = NULL;
    int t = a32_sys_translate_guest_iov(ctx, m[2], m[3], local, 16, &iov, A32_ACCESS_READ);
    if (t < 0) {
        if (ctl != stack_ctl) free(ctl);
        return -host_errno_to_linux(-t);
    }
    unix_addr u;
    int32_t mapped = map_unix_addr(ctx, m[0], m[1], 0, &u);
    if (mapped < 0) {
        if (iov != local) free(iov);
        if (ctl != stack_ctl) free(ctl);
        return mapped;
    }
    struct msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = mapped ? (void *)&u.sun : hp(ctx, m[0]);
    h.msg_namelen = mapped ? u.len : m[1];
    h.msg_iov = iov;
    h.msg_iovlen = m[3];
    h.msg_control = ctl_len ? ctl : NULL;
    h.msg_controllen = ctl_len;
    ssize_t r = sendmsg(fd, &h, (int)flags | MSG_NOSIGNAL);
    int e = errno;
    unix_addr_done(&u);
    if (iov != local) free(iov);
    if (ctl != stack_ctl) free(ctl);
    errno = e;
    return host_ret(r);
}

static int32_t sys_recvmsg(a32_guest_ctx *ctx, int fd, uint32_t msg, uint32_t flags) {
    uint32_t m[7];
    if (!a32_guest_range_ok(ctx, msg, 28, A32_ACCESS_RW)) return EFAULT_L;
    if (!guest_read(ctx, msg, m, sizeof m)) return EFAULT_L;
    if (m[3] > 1024u) return -90;
    if (m[0] && m[0] < 4096u) return EFAULT_L;
    if (m[5] && !a32_guest_range_ok(ctx, m[4], m[5], A32_ACCESS_WRITE)) return EFAULT_L;
    struct iovec local[16], *iov = NULL;
    int t = a32_sys_translate_guest_iov(ctx, m[2], m[3], local, 16, &iov, A32_ACCESS_WRITE);
    if (t < 0) return -host_errno_to_linux(-t);
    _Alignas(struct cmsghdr) uint8_t ctl[1024];
    struct msghdr h;
    memset(&h, 0, sizeof h);
    h.msg_name = hp(ctx, m[0]);
    h.msg_namelen = m[1];
    h.msg_iov = iov;
    h.msg_iovlen = m[3];
    size_t offer = (size_t)m[5] * 2 < sizeof ctl ? (size_t)m[5] * 2 : sizeof ctl;
    h.msg_control = offer ? ctl : NULL;
    h.msg_controllen = offer;
    ssize_t r = recvmsg(fd, &h, (int)flags);
    int e = errno;
    if (r >= 0) {
        guest_iov_invalidate(ctx, iov, m[3]);
        uint32_t out_flags = (uint32_t)h.msg_flags;
        uint32_t written = 0, dropped = 0;
        const int g = m[5] != 0;
        for (struct cmsghdr *c = offer ? CMSG_FIRSTHDR(&h) : NULL; c; c = CMSG_NXTHDR(&h, c)) {
            size_t data_len = c->cmsg_len - CMSG_LEN(0);
            const uint8_t *data = CMSG_DATA(c);
            uint8_t tv32[8];
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == 29 && data_len == 16) {
                int64_t s, u;
                memcpy(&s, data, 8);
                memcpy(&u, data + 8, 8);
                int32_t s32 = (int32_t)s, u32 = (int32_t)u;
                memcpy(tv32, &s32, 4);
                memcpy(tv32 + 4, &u32, 4);
                data = tv32;
                data_len = 8;
            }
            uint32_t need = 12u + (uint32_t)data_len;
            uint32_t hdr[3] = {need, (uint32_t)c->cmsg_level, (uint32_t)c->cmsg_type};
            /* guarded copies: a buffer unmapped meanwhile takes nothing, as a truncation */
            if (!dropped && g && written + need <= m[5] && a32_guest_copyout_checked(ctx, m[4] + written, hdr, 12) &&
                a32_guest_copyout_checked(ctx, m[4] + written + 12, data, data_len)) {
                written += (need + 3u) & ~3u;
                if (written > m[5]) written = m[5];
            } else {
                dropped = 1;
                out_flags |= 0x20u;
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    for (size_t i = 0; i + 4 <= data_len; i += 4) {
                        int dfd;
                        memcpy(&dfd, data + i, 4);
                        close(dfd);
                    }
                }
            }
        }
        if (h.msg_flags & MSG_CTRUNC) out_flags |= 0x20u;
        if (written) guest_note_written(ctx, m[4], written);
        m[1] = h.msg_namelen;
        m[5] = written;
        m[6] = out_flags;
        /* a header unmapped meanwhile is the call's fault, as the kernel's own copy-out */
        if (!guest_write(ctx, msg, m, sizeof m)) {
            if (iov != local) free(iov);
            return EFAULT_L;
        }
    }
    if (iov != local) free(iov);
    errno = e;
    return host_ret(r);
}

/* ---- select and poll --------------------------------------------------------------------- */

static int32_t sys_select(a32_guest_ctx *ctx, int kind) {
    /* kind 0 _newselect, 1 pselect6, 2 pselect6_time64 */
    uint32_t *r = ctx->regs;
    int32_t nfds = (int32_t)r[0];
    if (nfds < 0) return EINVAL_L;
    uint64_t words = ((uint64_t)nfds + 31) / 32;
    if (words * 4 > (16u << 20)) return EINVAL_L;
    uint32_t gbytes = (uint32_t)(words * 4);
    uint32_t sets[3] = {r[1], r[2], r[3]};
    for (int i = 0; i < 3; i++)
        if (sets[i] && gbytes && !a32_guest_range_ok(ctx, sets[i], gbytes, A32_ACCESS_RW)) return EFAULT_L;
    struct timespec ts, *tsp = NULL;
    uint32_t tsa = r[4];
    if (tsa) {
        if (kind == 0) {
            a32_timeval64 tv;
            if (!a32_sys_read_guest_timeval(ctx, tsa, 0, &tv)) return EFAULT_L;
            if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec > 999999) return EINVAL_L;
            ts.tv_sec = (time_t)tv.tv_sec;
            ts.tv_nsec = (long)tv.tv_usec * 1000;
        } else {
            a32_timespec64 t;
            if (!a32_sys_read_guest_timespec(ctx, tsa, kind == 2, &t)) return EFAULT_L;
            if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec > 999999999) return EINVAL_L;
            ts.tv_sec = (time_t)t.tv_sec;
            ts.tv_nsec = (long)t.tv_nsec;
        }
        tsp = &ts;
    }
    int changed = 0;
    uint64_t saved = 0, installed = 0;
    if (kind != 0 && r[5]) {
        uint32_t sm[2];
        if (!guest_read(ctx, r[5], sm, sizeof sm)) return EFAULT_L;
        int e = a32_sys_pwait_sigmask_enter(ctx, sm[0], sm[1], &changed, &saved, &installed);
        if (e == 1) return A32_KEEP_R0;
        if (e) return -e;
    }
    size_t hbytes = nfds <= 1024 ? sizeof(fd_set) : (size_t)(((uint64_t)nfds + 63) / 64 * 8);
    uint8_t stack_sets[3][sizeof(fd_set)];
    uint8_t *hs[3] = {NULL, NULL, NULL};
    int32_t result = 0;
    for (int i = 0; i < 3; i++) {
        if (!sets[i]) continue;
        hs[i] = nfds <= 1024 ? stack_sets[i] : calloc(1, hbytes);
        if (!hs[i]) {
            result = ENOMEM_L;
            goto out;
        }
        memset(hs[i], 0, hbytes);
        if (!guest_read(ctx, sets[i], hs[i], gbytes)) {
            result = EFAULT_L;
            goto out;
        }
    }
    {
        /* The system call itself: the C library's wrapper may refuse sets above
         * FD_SETSIZE. */
        int n = (int)syscall(SYS_pselect6, nfds, hs[0], hs[1], hs[2], tsp, NULL);
        int e = errno;
        if (n >= 0)
            for (int i = 0; i < 3; i++)
                if (sets[i]) guest_write(ctx, sets[i], hs[i], gbytes);
        if (tsa && (n >= 0 || e == EINTR)) {
            a32_vm_sync_ctx(ctx);
            uint32_t sz = kind == 2 ? 16u : 8u;
            if (a32_guest_range_ok(ctx, tsa, sz, A32_ACCESS_RW)) {
                uint8_t keep[16];
                if (guest_read(ctx, tsa, keep, sz)) guest_write(ctx, tsa, keep, sz);
            }
        }
        errno = e;
        result = host_ret(n);
    }
out:
    if (nfds > 1024)
        for (int i = 0; i < 3; i++) free(hs[i]);
    ctx->regs[0] = (uint32_t)result;
    a32_sys_pwait_sigmask_leave(ctx, changed, saved, installed);
    return A32_KEEP_R0;
}

static int32_t sys_poll(a32_guest_ctx *ctx, int kind) {
    /* kind 0 poll, 1 ppoll, 2 ppoll_time64 */
    uint32_t *r = ctx->regs;
    uint32_t fds = r[0], nfds = r[1];
    /* an array past 4 GiB of entries fits no guest: a count beyond any descriptor limit,
     * refused as the host refuses it (nfds * 8 below stays within 32 bits) */
    if (nfds > 0x1FFFFFFFu) return EINVAL_L;
    if (nfds && !a32_guest_range_ok(ctx, fds, 8, A32_ACCESS_RW)) return EFAULT_L;
    if (nfds && !a32_guest_range_ok(ctx, fds, nfds * 8u, A32_ACCESS_RW)) return EFAULT_L;
    if (kind == 0) {
        int n = poll((struct pollfd *)hp(ctx, fds), nfds, (int)r[2]);
        if (n > 0) guest_note_written(ctx, fds, nfds * 8u);
        return host_ret(n);
    }
    int timeout = -1;
    uint32_t tsa = r[2];
    if (tsa) {
        a32_timespec64 t;
        if (!a32_sys_read_guest_timespec(ctx, tsa, kind == 2, &t)) return EFAULT_L;
        if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec > 999999999) return EINVAL_L;
        int64_t ms = t.tv_nsec / 1000000 + t.tv_sec * 1000;
        timeout = ms > 0x7fffffff ? 0x7fffffff : (int)ms;
    }
    int changed = 0;
    uint64_t saved = 0, installed = 0;
    int e = a32_sys_pwait_sigmask_enter(ctx, r[3], r[4], &changed, &saved, &installed);
    if (e == 1) return A32_KEEP_R0;
    if (e) return -e;
    int n = poll((struct pollfd *)hp(ctx, fds), nfds, timeout);
    int he = errno;
    if (n > 0) guest_note_written(ctx, fds, nfds * 8u);
    if (tsa && (n >= 0 || he == EINTR)) {
        a32_vm_sync_ctx(ctx);
        uint32_t sz = kind == 2 ? 16u : 8u;
        if (a32_guest_range_ok(ctx, tsa, sz, A32_ACCESS_RW)) {
            uint8_t keep[16];
            if (guest_read(ctx, tsa, keep, sz)) guest_write(ctx, tsa, keep, sz);
        }
    }
    errno = he;
    ctx->regs[0] = (uint32_t)host_ret(n);
    a32_sys_pwait_sigmask_leave(ctx, changed, saved, installed);
    return A32_KEEP_R0;
}

int32_t a32_sys_sock_call(a32_guest_ctx *ctx, uint32_t nr, int *handled) {
    uint32_t *r = ctx->regs;
    int fd = (int)r[0];
    *handled = 1;
    switch (nr) {
    case 281: return host_ret(socket((int)r[0], (int)r[1], (int)r[2]));
    case 282: return sys_bind_connect(ctx, fd, r[1], r[2], 1);
    case 283: return sys_bind_connect(ctx, fd, r[1], r[2], 0);
    case 284: return host_ret(listen(fd, (int)r[1]));
    case 285: case 366:
        return host_ret(accept(fd, (struct sockaddr *)hp(ctx, r[1]), (socklen_t *)hp(ctx, r[2])));
    case 286: return host_ret(getsockname(fd, (struct sockaddr *)hp(ctx, r[1]), (socklen_t *)hp(ctx, r[2])));
    case 287: return host_ret(getpeername(fd, (struct sockaddr *)hp(ctx, r[1]), (socklen_t *)hp(ctx, r[2])));
    case 288:
        if (r[3] < 4096u) return EFAULT_L;
        if (!a32_guest_range_ok(ctx, r[3], 8, A32_ACCESS_WRITE)) return EFAULT_L;
        return host_ret(socketpair((int)r[0], (int)r[1], (int)r[2], (int *)hp(ctx, r[3])));
    case 289: return sys_sendto(ctx, fd, r[1], r[2], r[3], 0, 0, 0);
    case 290: return sys_sendto(ctx, fd, r[1], r[2], r[3], r[4], r[5], 1);
    case 291: return sys_recvfrom(ctx, fd, r[1], r[2], r[3], 0, 0, 0);
    case 292: return sys_recvfrom(ctx, fd, r[1], r[2], r[3], r[4], r[5], 1);
    case 293: return host_ret(shutdown(fd, (int)r[1]));
    case 294: return sys_setsockopt(ctx, fd, r[1], r[2], r[3], r[4]);
    case 295: return sys_getsockopt(ctx, fd, r[1], r[2], r[3], r[4]);
    case 296: return sys_sendmsg(ctx, fd, r[1], r[2]);
    case 297: return sys_recvmsg(ctx, fd, r[1], r[2]);
    case 239: return (r[2] >= 1 && r[2] < 4096u) ? EFAULT_L : ENOSYS_L;
    case 142: return sys_select(ctx, 0);
    case 335: return sys_select(ctx, 1);
    case 413: return sys_select(ctx, 2);
    case 168: return sys_poll(ctx, 0);
    case 336: return sys_poll(ctx, 1);
    case 414: return sys_poll(ctx, 2);
    default: *handled = 0; return 0;
    }
}

int a32_sys_dispatch_sock(a32_guest_ctx *ctx) {
    uint32_t nr = ctx->regs[7];
    if (nr >= 92 && nr <= 436) {
        int handled = 0;
        int32_t v = a32_sys_sock_call(ctx, nr, &handled);
        if (!handled) {
            switch (nr) {
            case 92: case 93: case 193: case 194: case 180: case 181: case 338: case 339:
            case 397: case 241: case 242: case 436:
                v = nr == 338 || nr == 339 || nr == 241 || nr == 242 ? a32_sys_proc_call(ctx, nr, &handled)
                                                                     : a32_sys_file_call(ctx, nr, &handled);
                break;
            default: break;
            }
        }
        if (handled) {
            if (v != A32_KEEP_R0) ctx->regs[0] = (uint32_t)v;
            return 0;
        }
    }
    return a32_sys_dispatch_fs_arm(ctx);
}
