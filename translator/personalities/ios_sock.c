/* Sockets of iOS guests on host sockets: addresses, vectors, message headers and control
 * messages between the guest's 32-bit Darwin records and the host's; Unix socket paths
 * under the guest root; the socket-level options the guest may use. Numbers this group
 * does not serve go on to the kqueue group. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"
#include "ios_svc.h"

#define E_FAULT 14
#define E_MFILE 24
#define E_INVAL 22
#define E_NOPROTOOPT 42
#define E_AFNOSUPPORT 47
#define E_MFILE 24
#define E_ADDRINUSE 48
#define E_CONNREFUSED 61
#define E_NAMETOOLONG 63
#define SK_ADDR_MAX 128u
#define SK_CTRL_MAX 256u
#define SK_IOV_MAX 64u
#define SO_NOSIGPIPE_DARWIN 0x1022

static void ok(a32_guest_ctx *ctx, uint32_t v) { a32_ios_bsd_ok(ctx, v, 0, 0); }
static void err(a32_guest_ctx *ctx, int e) { a32_ios_bsd_err(ctx, e); }
static void sk_fail(a32_guest_ctx *ctx) { ios_fail(ctx); }

static int served_family(uint32_t f) {
    return f == IOS_DARWIN_AF_UNIX || f == IOS_DARWIN_AF_INET || f == IOS_DARWIN_AF_INET6;
}

static int has_sysroot(const a32_guest_ctx *ctx) { return ctx->sysroot && ctx->sysroot[0]; }

/* ---- Unix socket paths ------------------------------------------------------------------------
 * A Unix socket address that names a file is a guest path, looked up by the walker like any
 * other; the host gets a name through a descriptor of what the walk reached (the socket to
 * reach, or the directory to bind in: ios_abi_fd_name), never the guest's text to look up
 * again. The name a socket was bound by is that descriptor name, which the host reports
 * back: the bound sockets' names are kept to give the guest its own path instead. */

#define SK_BOUND 64u
typedef struct sk_bound {
    int fd;
    char host_name[SK_ADDR_MAX]; /* what the host reports */
    char path[A32_PATH_MAX]; /* the host path text of where the socket lies */
} sk_bound;
static sk_bound g_bound[SK_BOUND];
static unsigned g_bound_next;
static pthread_mutex_t g_bound_mu = PTHREAD_MUTEX_INITIALIZER;

static void bound_keep(int fd, const char *host_name, const char *path) {
    pthread_mutex_lock(&g_bound_mu);
    unsigned at = g_bound_next;
    for (unsigned i = 0; i < SK_BOUND; i++)
        if (g_bound[i].host_name[0] && g_bound[i].fd == fd) at = i;
    if (at == g_bound_next) g_bound_next = (g_bound_next + 1) % SK_BOUND;
    g_bound[at].fd = fd;
    snprintf(g_bound[at].host_name, sizeof g_bound[at].host_name, "%s", host_name);
    snprintf(g_bound[at].path, sizeof g_bound[at].path, "%s", path);
    pthread_mutex_unlock(&g_bound_mu);
}

/* The path kept for a host name (that fd was bound by, when fd is 0 or above): 1 with out. */
static int bound_path(int fd, const char *host_name, char *out, size_t cap) {
    int found = 0;
    pthread_mutex_lock(&g_bound_mu);
    for (unsigned i = 0; i < SK_BOUND && !found; i++) {
        const sk_bound *b = &g_bound[i];
        if (b->host_name[0] && strcmp(b->host_name, host_name) == 0 && (fd < 0 || b->fd == fd)) {
            snprintf(out, cap, "%s", b->path);
            found = 1;
        }
    }
    if (!found && fd >= 0) {
        pthread_mutex_unlock(&g_bound_mu);
        return bound_path(-1, host_name, out, cap);
    }
    pthread_mutex_unlock(&g_bound_mu);
    return found;
}

/* What a Unix socket address needs beyond its bytes: the descriptor its host name goes
 * through (closed after the call), and for bind the name to keep. */
typedef struct sk_addr_hold {
    int fd;
    char path[A32_PATH_MAX];
} sk_addr_hold;

static void hold_done(sk_addr_hold *h) {
    if (h->fd >= 0) close(h->fd);
    h->fd = -1;
}

/* The host name of a guest Unix socket path: bind makes the last component (it must not
 * exist), the others reach a socket. 0, or the Darwin error. */
static int unix_name(a32_guest_ctx *ctx, const char *gp, int bind_call, char *out, size_t cap, sk_addr_hold *h) {
    if (bind_call) {
        a32_path_ref p;
        int pe = ios_path_ref_str(ctx, AT_FDCWD, gp, 0, &p);
        if (pe) return pe;
        if (strcmp(p.name, ".") == 0) {
            ios_path_done(&p);
            return E_ADDRINUSE; /* the directory itself exists */
        }
        snprintf(h->path, sizeof h->path, "%s", p.host);
        int r;
        if (p.confined) {
            h->fd = a32_path_ref_take_dirfd(&p); /* a descriptor of its own, closed after the call */
            r = h->fd < 0 ? -2 : ios_abi_fd_name(h->fd, p.name, out, cap);
        } else {
            r = snprintf(out, cap, "%s", p.name) >= (int)cap ? -1 : 0;
        }
        ios_path_done(&p);
        return r == -2 ? E_MFILE : r == 0 ? 0 : E_NAMETOOLONG;
    }
    int fd = ios_path_open_str(ctx, AT_FDCWD, gp, 1, O_PATH | O_CLOEXEC, 0);
    if (fd < 0) return -fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        close(fd);
        return E_CONNREFUSED; /* a file that is no socket */
    }
    h->fd = fd;
    return ios_abi_fd_name(fd, NULL, out, cap) == 0 ? 0 : E_NAMETOOLONG;
}

/* A guest address into the host's form: 0 and the host length, or the Darwin error. */
static int addr_in(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int bind_call, struct sockaddr_storage *host,
                   socklen_t *hlen, sk_addr_hold *hold) {
    hold->fd = -1;
    hold->path[0] = '\0';
    if (len < 2 || len > SK_ADDR_MAX) return E_INVAL;
    uint8_t g[SK_ADDR_MAX + 4];
    if (!guest_read(ctx, addr, g, len)) return E_FAULT;
    if (!served_family(g[1])) return E_AFNOSUPPORT;
    uint32_t eff = g[0] <= 1 ? len : (g[0] < len ? g[0] : len);
    if (g[1] == IOS_DARWIN_AF_UNIX && eff > 2 && g[2] != '\0' && has_sysroot(ctx)) {
        char gp[SK_ADDR_MAX], hn[sizeof(((struct sockaddr_un *)0)->sun_path)];
        size_t n = strnlen((const char *)g + 2, eff - 2);
        memcpy(gp, g + 2, n);
        gp[n] = '\0';
        int e = unix_name(ctx, gp, bind_call, hn, sizeof hn, hold);
        if (e) {
            hold_done(hold);
            return e;
        }
        size_t hl = strlen(hn);
        memcpy(g + 2, hn, hl + 1);
        eff = (uint32_t)(2 + hl + 1);
    }
    int r = ios_abi_sockaddr_to_host(g, eff, host, sizeof *host);
    if (r < 0) {
        hold_done(hold);
        return E_INVAL;
    }
    *hlen = (socklen_t)r;
    return 0;
}

/* A host address in the guest's form (a Unix socket's path as the guest bound it, with the
 * guest root's prefix taken off): its length, or -1. fd: the socket it belongs to (-1: a
 * peer's). */
static int addr_out_form(const a32_guest_ctx *ctx, int fd, const void *host, socklen_t hlen, uint8_t g[SK_ADDR_MAX]) {
    int n = ios_abi_sockaddr_to_guest(host, hlen, g);
    if (n > 2 && g[1] == IOS_DARWIN_AF_UNIX && has_sysroot(ctx) && g[2] == '/') {
        char path[A32_PATH_MAX], out[SK_ADDR_MAX];
        size_t pl = strnlen((const char *)g + 2, (size_t)n - 2);
        memcpy(path, g + 2, pl);
        path[pl] = '\0';
        char kept[A32_PATH_MAX];
        if (bound_path(fd, path, kept, sizeof kept)) snprintf(path, sizeof path, "%s", kept);
        if (a32_strip_sysroot_prefix(ctx->sysroot, path, out, sizeof out) && strlen(out) + 3 <= SK_ADDR_MAX) {
            size_t ol = strlen(out);
            memset(g + 2, 0, SK_ADDR_MAX - 2);
            memcpy(g + 2, out, ol + 1);
            n = (int)(2 + ol + 1);
            g[0] = (uint8_t)n;
        }
    }
    return n;
}

int sk_store_addr(a32_guest_ctx *ctx, const void *host, unsigned int hlen, uint32_t gaddr, uint32_t glenp) {
    return sk_store_addr_of(ctx, -1, host, hlen, gaddr, glenp);
}

int sk_store_addr_of(a32_guest_ctx *ctx, int fd, const void *host, unsigned int hlen, uint32_t gaddr, uint32_t glenp) {
    uint32_t cap;
    if (!guest_read(ctx, glenp, &cap, 4)) return -14;
    if (hlen == 0) return guest_write32(ctx, glenp, 0) ? 0 : -14;
    if (hlen == 1 || hlen > SK_ADDR_MAX) return -22;
    uint8_t g[SK_ADDR_MAX];
    int n = addr_out_form(ctx, fd, host, hlen, g);
    if (n < 0) return -22;
    if (cap > SK_ADDR_MAX) cap = SK_ADDR_MAX;
    if (cap > 0) {
        if (!a32_guest_range_ok(ctx, gaddr, cap, A32_ACCESS_WRITE)) return -14;
        uint32_t w = (uint32_t)n < cap ? (uint32_t)n : cap;
        if (!guest_write(ctx, gaddr, g, w)) return -14;
    }
    return guest_write32(ctx, glenp, (uint32_t)n) ? 0 : -14;
}

static void sk_socket(a32_guest_ctx *ctx, const uint32_t *a, int pair) {
    if (!served_family(a[0])) {
        err(ctx, E_AFNOSUPPORT);
        return;
    }
    int fam = ios_abi_family_to_host((int)a[0]);
    int type = (int)(a[1] & 0xfu);
    if (!pair) {
        int s = socket(fam, type, (int)a[2]);
        if (s < 0) sk_fail(ctx);
        else ok(ctx, (uint32_t)s);
        return;
    }
    int sv[2];
    if (socketpair(fam, type, (int)a[2], sv) != 0) {
        sk_fail(ctx);
        return;
    }
    uint32_t w[2] = {(uint32_t)sv[0], (uint32_t)sv[1]};
    if (!guest_write(ctx, a[3], w, 8)) {
        close(sv[0]);
        close(sv[1]);
        err(ctx, E_FAULT);
        return;
    }
    a32_vm32_copyout_invalidate_exec(ctx, a[3], 8);
    ok(ctx, 0);
}

static void sk_do_addrop(a32_guest_ctx *ctx, const uint32_t *a, int is_bind) {
    struct sockaddr_storage h;
    socklen_t hl;
    sk_addr_hold hold;
    int e = addr_in(ctx, a[1], a[2], is_bind, &h, &hl, &hold);
    if (e) {
        err(ctx, e);
        return;
    }
    int r = is_bind ? bind((int)a[0], (struct sockaddr *)&h, hl) : connect((int)a[0], (struct sockaddr *)&h, hl);
    int en = errno;
    if (r == 0 && is_bind && hold.path[0]) bound_keep((int)a[0], ((struct sockaddr_un *)&h)->sun_path, hold.path);
    hold_done(&hold);
    errno = en;
    if (r != 0) sk_fail(ctx);
    else ok(ctx, 0);
}

enum { SK_ACCEPT, SK_PEER, SK_NAME };

static void sk_do_getaddr(a32_guest_ctx *ctx, const uint32_t *a, int which) {
    int want = a[1] && a[2];
    struct sockaddr_storage h;
    memset(&h, 0, sizeof h);
    socklen_t hl = sizeof h;
    int r;
    if (which == SK_ACCEPT) r = accept((int)a[0], want ? (struct sockaddr *)&h : NULL, want ? &hl : NULL);
    else if (which == SK_PEER) r = getpeername((int)a[0], (struct sockaddr *)&h, &hl);
    else r = getsockname((int)a[0], (struct sockaddr *)&h, &hl);
    if (r < 0) {
        sk_fail(ctx);
        return;
    }
    if (want) {
        int se = sk_store_addr_of(ctx, which == SK_NAME ? (int)a[0] : -1, &h, hl > sizeof h ? (socklen_t)sizeof h : hl,
                                  a[1], a[2]);
        if (se) {
            if (which == SK_ACCEPT) close(r);
            err(ctx, -se);
            return;
        }
    }
    ok(ctx, which == SK_ACCEPT ? (uint32_t)r : 0);
}

/* Guest vector entries into host ones: 0 or the Darwin error. */
static int sk_iov(a32_guest_ctx *ctx, uint32_t vec, int32_t count, int mode, struct iovec *iov, uint32_t *gv) {
    if (count < 1 || count > (int32_t)SK_IOV_MAX) return E_FAULT;
    if (!guest_read(ctx, vec, gv, (size_t)count * 8u)) return E_FAULT;
    for (int32_t i = 0; i < count; i++) {
        uint32_t base = gv[2 * i], len = gv[2 * i + 1];
        if (len && !a32_guest_range_ok(ctx, base, len, mode)) return E_FAULT;
        iov[i].iov_base = len ? a32_guest_hva(ctx, base) : NULL;
        iov[i].iov_len = len;
    }
    return 0;
}

/* msg 1: sendmsg (a1 header); else sendto (a1 buffer, a2 length, a4 address, a5 length). */
static void sk_do_send(a32_guest_ctx *ctx, const uint32_t *a, int msg) {
    struct iovec iov[SK_IOV_MAX];
    uint32_t gv[SK_IOV_MAX * 2];
    struct msghdr m;
    memset(&m, 0, sizeof m);
    struct sockaddr_storage dst;
    socklen_t dl = 0;
    uint8_t ctrl_g[SK_CTRL_MAX], ctrl_h[2 * SK_CTRL_MAX + 64];
    uint32_t flags, daddr = 0, dlen = 0;
    if (msg) {
        uint32_t h[7];
        if (!guest_read(ctx, a[1], h, sizeof h)) {
            err(ctx, E_FAULT);
            return;
        }
        int e = sk_iov(ctx, h[2], (int32_t)h[3], A32_ACCESS_READ, iov, gv);
        if (e) {
            err(ctx, e);
            return;
        }
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)(int32_t)h[3];
        daddr = h[0];
        dlen = h[1];
        if (h[4] && h[5]) {
            if (h[5] > SK_CTRL_MAX) {
                err(ctx, E_INVAL);
                return;
            }
            if (!guest_read(ctx, h[4], ctrl_g, h[5])) {
                err(ctx, E_FAULT);
                return;
            }
            long hn = ios_abi_cmsg_to_host(ctrl_g, h[5], ctrl_h, sizeof ctrl_h);
            if (hn < 0) {
                err(ctx, E_INVAL);
                return;
            }
            if (hn) {
                m.msg_control = ctrl_h;
                m.msg_controllen = hn;
            }
        }
        flags = a[2];
    } else {
        if (a[2] && !a32_guest_range_ok(ctx, a[1], a[2], A32_ACCESS_READ)) {
            err(ctx, E_FAULT);
            return;
        }
        iov[0].iov_base = a[2] ? a32_guest_hva(ctx, a[1]) : NULL;
        iov[0].iov_len = a[2];
        m.msg_iov = iov;
        m.msg_iovlen = 1;
        daddr = a[4];
        dlen = a[5];
        flags = a[3];
    }
    sk_addr_hold hold = {-1, ""};
    if (daddr && dlen) {
        int e = addr_in(ctx, daddr, dlen, 0, &dst, &dl, &hold);
        if (e) {
            err(ctx, e);
            return;
        }
        m.msg_name = &dst;
        m.msg_namelen = dl;
    }
    ssize_t n = sendmsg((int)a[0], &m, ios_abi_msg_flags_to_host(flags));
    int en = errno;
    hold_done(&hold);
    errno = en;
    if (n < 0) sk_fail(ctx);
    else ok(ctx, (uint32_t)n);
}

static void put_word(a32_guest_ctx *ctx, uint32_t addr, uint32_t v) {
    if (guest_write32(ctx, addr, v)) a32_vm32_copyout_invalidate_exec(ctx, addr, 4);
}

static void sk_do_recv(a32_guest_ctx *ctx, const uint32_t *a, int msg) {
    struct iovec iov[SK_IOV_MAX];
    uint32_t gv[SK_IOV_MAX * 2], h[7] = {0};
    int32_t count = 1;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    uint8_t ctrl_h[2 * SK_CTRL_MAX + 64];
    uint32_t flags;
    int want_addr = 0;
    if (msg) {
        if (!guest_read(ctx, a[1], h, sizeof h)) {
            err(ctx, E_FAULT);
            return;
        }
        count = (int32_t)h[3];
        int e = sk_iov(ctx, h[2], count, A32_ACCESS_WRITE, iov, gv);
        if (e) {
            err(ctx, e);
            return;
        }
        want_addr = h[0] != 0;
        if (h[5]) { /* a control length with a null address as well */
            if (!h[4] || !a32_guest_range_ok(ctx, h[4], h[5], A32_ACCESS_WRITE)) {
                err(ctx, E_FAULT);
                return;
            }
            /* The host gets room for the largest guest area whatever this one holds: what
             * does not fit the guest is then dropped, and its descriptors closed, here
             * rather than by the host (an emulating host may keep them open). */
            m.msg_control = ctrl_h;
            m.msg_controllen = ios_abi_cmsg_host_room(SK_CTRL_MAX);
            if (m.msg_controllen > sizeof ctrl_h) m.msg_controllen = sizeof ctrl_h;
        }
        flags = a[2];
    } else {
        if (a[2] && !a32_guest_range_ok(ctx, a[1], a[2], A32_ACCESS_WRITE)) {
            err(ctx, E_FAULT);
            return;
        }
        iov[0].iov_base = a[2] ? a32_guest_hva(ctx, a[1]) : NULL;
        iov[0].iov_len = a[2];
        gv[0] = a[1];
        gv[1] = a[2];
        if (a[4] && a[5]) {
            uint32_t cap;
            if (!guest_read(ctx, a[5], &cap, 4)) {
                err(ctx, E_FAULT);
                return;
            }
            want_addr = 1;
        }
        flags = a[3];
    }
    m.msg_iov = iov;
    m.msg_iovlen = (size_t)count;
    if (want_addr) {
        m.msg_name = &from;
        m.msg_namelen = SK_ADDR_MAX;
    }
    ssize_t n = recvmsg((int)a[0], &m, ios_abi_msg_flags_to_host(flags));
    if (n < 0) {
        sk_fail(ctx);
        return;
    }
    for (int32_t i = 0; i < count; i++)
        if (gv[2 * i + 1]) a32_vm32_copyout_invalidate_exec(ctx, gv[2 * i], gv[2 * i + 1]);
    if (!msg) {
        if (want_addr) {
            int se = sk_store_addr(ctx, &from, m.msg_namelen, a[4], a[5]);
            if (se) {
                err(ctx, -se);
                return;
            }
        }
        ok(ctx, (uint32_t)n);
        return;
    }
    uint32_t hdr = a[1];
    if (want_addr) {
        socklen_t hl = m.msg_namelen;
        if (hl == 0) {
            put_word(ctx, hdr + 4, 0);
        } else if (hl > 1 && hl <= SK_ADDR_MAX) {
            uint8_t g[SK_ADDR_MAX];
            int gl = addr_out_form(ctx, -1, &from, hl, g);
            if (gl > 0 && h[1] == 0) {
                put_word(ctx, hdr + 4, (uint32_t)gl);
            } else if (gl > 0) {
                uint32_t w = (uint32_t)gl < h[1] ? (uint32_t)gl : h[1];
                if (guest_write(ctx, h[0], g, w)) {
                    a32_vm32_copyout_invalidate_exec(ctx, h[0], w);
                    put_word(ctx, hdr + 4, (uint32_t)gl);
                }
            }
        }
    }
    int truncated = 0;
    if (m.msg_control) {
        uint32_t gl = 0;
        if (m.msg_controllen >= sizeof(struct cmsghdr)) {
            /* made here and copied out (another guest thread may unmap the guest's area);
             * room for more than the host's records can ever make */
            uint8_t gc[4 * sizeof ctrl_h];
            gl = ios_abi_cmsg_to_guest(ctrl_h, m.msg_controllen, gc, h[5] < sizeof gc ? h[5] : (uint32_t)sizeof gc,
                                       &truncated);
            if (gl && !guest_write(ctx, h[4], gc, gl)) gl = 0;
        }
        put_word(ctx, hdr + 20, gl);
    } else if (h[4] || h[5]) {
        put_word(ctx, hdr + 20, 0);
    }
    uint32_t rf = ios_abi_msg_flags_to_darwin(m.msg_flags) & 0xffu;
    if (truncated) rf |= IOS_DARWIN_MSG_CTRUNC;
    put_word(ctx, hdr + 24, rf);
    ok(ctx, (uint32_t)n);
}

/* The host's level and option of a guest one: 0, ENOPROTOOPT, or 1 for SO_NOSIGPIPE
 * (answered without the host). */
static int sk_opt(uint32_t level, uint32_t name, int *hl, int *hn) {
    if ((int32_t)level == IOS_DARWIN_SOL_SOCKET && (int32_t)name == SO_NOSIGPIPE_DARWIN) return 1;
    int n = ios_abi_sockopt_name((int32_t)level, (int32_t)name);
    if (n < 0) return E_NOPROTOOPT;
    *hl = ios_abi_sockopt_level((int32_t)level);
    *hn = n;
    return 0;
}

static void sk_setsockopt(a32_guest_ctx *ctx, const uint32_t *a) {
    int hl = 0, hn = 0, r = sk_opt(a[1], a[2], &hl, &hn);
    if (r == E_NOPROTOOPT) {
        err(ctx, r);
        return;
    }
    if (a[4] > SK_ADDR_MAX) {
        err(ctx, E_INVAL);
        return;
    }
    uint8_t v[SK_ADDR_MAX];
    if (a[4] && !guest_read(ctx, a[3], v, a[4])) {
        err(ctx, E_FAULT);
        return;
    }
    if (r == 1) {
        ok(ctx, 0);
        return;
    }
    if (setsockopt((int)a[0], hl, hn, v, a[4]) != 0) sk_fail(ctx);
    else ok(ctx, 0);
}

static void sk_getsockopt(a32_guest_ctx *ctx, const uint32_t *a) {
    int hl = 0, hn = 0, r = sk_opt(a[1], a[2], &hl, &hn);
    if (r == E_NOPROTOOPT) {
        err(ctx, r);
        return;
    }
    uint32_t cap;
    if (!a32_guest_range_ok(ctx, a[4], 4, A32_ACCESS_RW) || !guest_read(ctx, a[4], &cap, 4)) {
        err(ctx, E_FAULT);
        return;
    }
    uint32_t limit = r == 1 ? 4u : SK_ADDR_MAX;
    if (cap > limit) cap = limit;
    uint8_t v[SK_ADDR_MAX];
    memset(v, 0, sizeof v);
    socklen_t got = cap;
    if (r != 1 && getsockopt((int)a[0], hl, hn, v, &got) != 0) {
        sk_fail(ctx);
        return;
    }
    if (got > cap) got = cap;
    if (r != 1 && hl == SOL_SOCKET && hn == SO_ERROR && got >= 4) {
        int e;
        memcpy(&e, v, 4);
        if (e > 0) e = a32_ios_host_to_darwin_errno(e);
        memcpy(v, &e, 4);
    }
    if (got && !guest_write(ctx, a[3], v, got)) {
        err(ctx, E_FAULT);
        return;
    }
    if (got) a32_vm32_copyout_invalidate_exec(ctx, a[3], got);
    put_word(ctx, a[4], got);
    ok(ctx, 0);
}

void a32_ios_dispatch_bsd_sock(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled) {
    if (!handled) return;
    *handled = 0;
    if (!ctx || !a) return;
    *handled = 1;
    switch (nr) {
    case 27: case 401: sk_do_recv(ctx, a, 1); break;
    case 28: case 402: sk_do_send(ctx, a, 1); break;
    case 29: case 403: sk_do_recv(ctx, a, 0); break;
    case 30: case 404: sk_do_getaddr(ctx, a, SK_ACCEPT); break;
    case 31: sk_do_getaddr(ctx, a, SK_PEER); break;
    case 32: sk_do_getaddr(ctx, a, SK_NAME); break;
    case 97: sk_socket(ctx, a, 0); break;
    case 98: case 409: sk_do_addrop(ctx, a, 0); break;
    case 104: sk_do_addrop(ctx, a, 1); break;
    case 105: sk_setsockopt(ctx, a); break;
    case 106:
        if (listen((int)a[0], (int)a[1]) != 0) sk_fail(ctx);
        else ok(ctx, 0);
        break;
    case 118: sk_getsockopt(ctx, a); break;
    case 133: case 413: sk_do_send(ctx, a, 0); break;
    case 134:
        if (shutdown((int)a[0], (int)a[1]) != 0) sk_fail(ctx);
        else ok(ctx, 0);
        break;
    case 135: sk_socket(ctx, a, 1); break;
    default: a32_ios_dispatch_bsd_kevent(ctx, nr, a, handled); break;
    }
}
