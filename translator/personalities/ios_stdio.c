/* The synthetic libSystem's standard I/O (unbuffered streams on host descriptors), its
 * formatter and the formatted-output entries, and the POSIX, time, sysctl, Mach and signal
 * entry points. Descriptors are the host's; paths go under the guest root. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "a32_personalities.h"
#include "a32_runtime_api.h"
#include "ios_abi.h"
#include "ios_bsd.h"
#include "ios_libsys.h"
#include "ios_svc.h"
#include "ios_synth.h"

#define TOKEN_IN 0xffff5600u
#define TOKEN_OUT 0xffff5680u
#define TOKEN_ERR 0xffff5700u
#define TOKEN_FILES 0xffff5800u
#define FILE_SLOTS 32u
#define CPSR_C (1u << 29)

enum { E_NOENT = 2, E_IO = 5, E_BADF = 9, E_NOMEM = 12, E_INVAL = 22 };

static pthread_mutex_t g_stdio_mu = PTHREAD_MUTEX_INITIALIZER;
static uint8_t g_fopen_used[FILE_SLOTS];
static uint32_t g_fopen_fd[FILE_SLOTS];
static pthread_mutex_t g_sigstub_mu = PTHREAD_MUTEX_INITIALIZER;

void a32_ios_stdio_locks(int op) {
    ios_lock_op(&g_stdio_mu, op);
    ios_lock_op(&g_sigstub_mu, op);
}

void a32_ios_stdio_reset_for_tests(void) {
    pthread_mutex_lock(&g_stdio_mu);
    memset(g_fopen_used, 0, sizeof g_fopen_used);
    pthread_mutex_unlock(&g_stdio_mu);
}

static int token_fd(uint32_t token) {
    if (token == TOKEN_IN) return 0;
    if (token == TOKEN_OUT) return 1;
    if (token == TOKEN_ERR) return 2;
    if (token < TOKEN_FILES || (token - TOKEN_FILES) % 64u) return -1;
    uint32_t i = (token - TOKEN_FILES) / 64u;
    if (i >= FILE_SLOTS) return -1;
    pthread_mutex_lock(&g_stdio_mu);
    int fd = g_fopen_used[i] ? (int)g_fopen_fd[i] : -1;
    pthread_mutex_unlock(&g_stdio_mu);
    return fd;
}

static void host_serr(a32_guest_ctx *ctx) { ios_serr(ctx, a32_ios_host_to_darwin_errno(errno)); }

/* Writes all n bytes (in as many host writes as it takes): 0, or -1 with errno. */
static int write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* A host descriptor of the guest path at addr (a valid guest string under 1024 bytes, else
 * ENOENT), looked up by the walker; O_NOFOLLOW, and O_CREAT with O_EXCL, leave a last link
 * unfollowed. Or minus the Darwin error. */
static int host_open(a32_guest_ctx *ctx, uint32_t addr, int flags, unsigned mode) {
    char path[A32_GUEST_PATH_MAX];
    long n = ios_gstr_read(ctx, addr, path, sizeof path);
    if (n < 0 || n >= (long)A32_GUEST_PATH_MAX) return -E_NOENT;
    int follow = !(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    return ios_path_open_str(ctx, AT_FDCWD, path, follow, flags, mode);
}

/* ---- standard I/O -------------------------------------------------------------------------------- */

static void stub_fopen(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    char mode[4] = "";
    long ml = ios_gstr_read(ctx, r[1], mode, sizeof mode);
    if (ml <= 0) mode[0] = 0;
    int plus = ml > 1 && mode[1] == '+';
    uint32_t dflags;
    switch (mode[0]) {
    case 'r': dflags = plus ? 2u : 0u; break;
    case 'w': dflags = plus ? 0x602u : 0x601u; break;
    case 'a': dflags = plus ? 0x20au : 0x209u; break;
    default: dflags = UINT32_MAX; break;
    }
    long pl = ios_gstr(ctx, r[0]);
    if (dflags == UINT32_MAX || pl < 0) {
        ios_set_errno(ctx, E_INVAL);
        r[0] = 0;
        return;
    }
    int fd = pl >= (long)A32_GUEST_PATH_MAX ? -E_NOENT : host_open(ctx, r[0], ios_abi_open_flags(dflags), 0644);
    if (fd < 0) {
        ios_set_errno(ctx, -fd);
        r[0] = 0;
        return;
    }
    pthread_mutex_lock(&g_stdio_mu);
    int slot = -1;
    for (unsigned i = 0; i < FILE_SLOTS && slot < 0; i++)
        if (!g_fopen_used[i]) slot = (int)i;
    if (slot >= 0) {
        g_fopen_used[slot] = 1;
        g_fopen_fd[slot] = (uint32_t)fd;
    }
    pthread_mutex_unlock(&g_stdio_mu);
    if (slot < 0) {
        close(fd);
        ios_set_errno(ctx, E_NOMEM);
        r[0] = 0;
        return;
    }
    r[0] = TOKEN_FILES + 64u * (uint32_t)slot;
}

static void stub_fclose(a32_guest_ctx *ctx) {
    uint32_t t = ctx->regs[0];
    if (t == TOKEN_IN || t == TOKEN_OUT || t == TOKEN_ERR) {
        ctx->regs[0] = 0;
        return;
    }
    int fd = -1;
    if (t >= TOKEN_FILES && (t - TOKEN_FILES) % 64u == 0 && (t - TOKEN_FILES) / 64u < FILE_SLOTS) {
        uint32_t i = (t - TOKEN_FILES) / 64u;
        pthread_mutex_lock(&g_stdio_mu);
        if (g_fopen_used[i]) {
            fd = (int)g_fopen_fd[i];
            g_fopen_used[i] = 0;
        }
        pthread_mutex_unlock(&g_stdio_mu);
    }
    if (fd >= 0) close(fd);
    ctx->regs[0] = fd >= 0 ? 0 : (uint32_t)-1;
}

static void stub_file(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 39: {
        long n = ios_gstr(ctx, r[0]);
        struct iovec v[2] = {{n > 0 ? a32_guest_hva(ctx, r[0]) : NULL, n > 0 ? (size_t)n : 0}, {"\n", 1}};
        ssize_t w = writev(1, v, 2);
        (void)w;
        r[0] = 0;
        break;
    }
    case 40: {
        char c = (char)r[0];
        ssize_t w = write(1, &c, 1);
        (void)w;
        r[0] &= 0xffu;
        break;
    }
    case 41: {
        long n = ios_gstr(ctx, r[0]);
        int fd = token_fd(r[1]);
        if (n < 0 || fd < 0) ios_serr(ctx, E_BADF);
        else if (write_all(fd, a32_guest_hva(ctx, r[0]), (size_t)n) != 0) host_serr(ctx);
        else r[0] = 0;
        break;
    }
    case 42: {
        int fd = token_fd(r[1]);
        char c = (char)r[0];
        if (fd < 0) ios_serr(ctx, E_BADF);
        else if (write(fd, &c, 1) != 1) host_serr(ctx);
        else r[0] &= 0xffu;
        break;
    }
    case 43: case 44: {
        uint32_t size = r[1], total = r[1] * r[2];
        int fd = token_fd(r[3]);
        int mode = index == 43 ? A32_ACCESS_READ : A32_ACCESS_WRITE;
        if (fd < 0 || (total && !a32_guest_range_ok(ctx, r[0], total, mode))) {
            ios_set_errno(ctx, E_BADF);
            r[0] = 0;
            break;
        }
        void *p = a32_guest_hva(ctx, r[0]);
        ssize_t n = total == 0 ? 0 : index == 43 ? write(fd, p, total) : read(fd, p, total);
        if (n > 0 && index == 44) a32_vm32_copyout_invalidate_exec(ctx, r[0], (uint64_t)n);
        r[0] = n <= 0 || size == 0 ? 0 : (uint32_t)n / size;
        break;
    }
    case 45: r[0] = 0; break;
    case 46: stub_fopen(ctx); break;
    default: stub_fclose(ctx); break;
    }
}

/* ---- the formatter ------------------------------------------------------------------------------- */

/* A private copy of the guest string at addr (the guest-string rule: up to 16 pages), at
 * most max bytes of it and a NUL: in local when it fits, else on the heap (free it when it
 * is not local). The formatter reads only such copies, never guest memory that another
 * guest thread could unmap while the output is written. NULL for an invalid string (one
 * that vanishes while it is copied included) or no memory; *len is the copied length. */
static char *gstr_copy(a32_guest_ctx *ctx, uint32_t addr, size_t max, char *local, size_t local_size, size_t *len) {
    return ios_gstr_dup(ctx, addr, max, local, local_size, len);
}

static void gstr_release(char *c, const char *local) {
    if (c != local) free(c);
}

/* Output of the formatter: into a buffer of cap bytes (at most cap - 1 kept, then a NUL);
 * or through the buffer, flushed to the descriptor fd (fd at 0 or above) or copied out to
 * the guest destination of gcap bytes at gva (gcap above 0: at most gcap - 1 bytes, the
 * NUL after them is the caller's; failed when a copy found the destination gone). */
typedef struct pf_out {
    char *buf;
    size_t cap;
    size_t kept;
    size_t total;
    int fd;
    a32_guest_ctx *ctx;
    uint32_t gva;
    uint32_t gcap;
    uint32_t gdone;
    int failed;
} pf_out;

static void pf_flush(pf_out *o) {
    if (o->fd >= 0 && o->kept) (void)write_all(o->fd, o->buf, o->kept);
    if (o->gcap && o->kept) {
        if (!a32_guest_copyout(o->ctx, o->gva + o->gdone, o->buf, o->kept)) o->failed = 1;
        o->gdone += (uint32_t)o->kept;
    }
    o->kept = 0;
}

static void pf_put(pf_out *o, const char *s, size_t n) {
    o->total += n;
    while (n) {
        int streams = o->fd >= 0 || o->gcap;
        size_t room = streams ? o->cap - o->kept : (o->cap ? o->cap - 1 - o->kept : 0);
        if (o->gcap) {
            size_t left = o->gcap - 1u - o->gdone - o->kept; /* the destination's room */
            if (left == 0) return;
            if (room > left) room = left;
        }
        if (room == 0) {
            if (!streams) return;
            pf_flush(o);
            continue;
        }
        size_t k = n < room ? n : room;
        memcpy(o->buf + o->kept, s, k);
        o->kept += k;
        s += k;
        n -= k;
    }
}

static void pf_pad(pf_out *o, char c, size_t n) {
    char run[64];
    memset(run, c, sizeof run);
    while (n) {
        size_t k = n < sizeof run ? n : sizeof run;
        pf_put(o, run, k);
        n -= k;
    }
}

static uint32_t fetch_rs(a32_guest_ctx *ctx, uint32_t base, uint32_t n) {
    (void)base;
    return n < 3 ? ctx->regs[1 + n] : ios_sld(ctx, 4u * (n - 3));
}
static uint32_t fetch_rs2(a32_guest_ctx *ctx, uint32_t base, uint32_t n) {
    (void)base;
    return n < 2 ? ctx->regs[2 + n] : ios_sld(ctx, 4u * (n - 2));
}
static uint32_t fetch_rs3(a32_guest_ctx *ctx, uint32_t base, uint32_t n) {
    (void)base;
    return n < 1 ? ctx->regs[3] : ios_sld(ctx, 4u * (n - 1));
}
uint32_t ios_fetch_ap(a32_guest_ctx *ctx, uint32_t base, uint32_t n) {
    uint64_t a = (uint64_t)base + 4ull * n;
    uint32_t v;
    if (a > 0xfffffffcu || !guest_read(ctx, (uint32_t)a, &v, 4)) return 0;
    return v;
}

static int is_int_conv(char c) { return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X'; }
static int is_float_conv(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

/* A host result padded to the width: zeros after the sign and 0x prefix where asked. */
static void pf_field(pf_out *o, const char *s, size_t n, int width, int left, int zeros) {
    size_t w = width > 0 ? (size_t)width : 0;
    if (n >= w) {
        pf_put(o, s, n);
        return;
    }
    if (left) {
        pf_put(o, s, n);
        pf_pad(o, ' ', w - n);
    } else if (zeros) {
        size_t lead = 0;
        if (n > 0 && (s[0] == ' ' || s[0] == '+' || s[0] == '-')) lead = 1;
        if (n >= lead + 2 && s[lead] == '0' && (s[lead + 1] == 'x' || s[lead + 1] == 'X')) lead += 2;
        pf_put(o, s, lead);
        pf_pad(o, '0', w - n);
        pf_put(o, s + lead, n - lead);
    } else {
        pf_pad(o, ' ', w - n);
        pf_put(o, s, n);
    }
}

/* The arguments are words in call order, as Apple's 32-bit ARM convention passes them: a
 * 64-bit value (a long long, or a double, which a variadic call passes in core registers)
 * takes the next two words, low word first, whether in registers, on the stack or across
 * both, with no padding to an even register or an 8-byte boundary. */
static void pfmt_out(a32_guest_ctx *ctx, pf_out *o, const char *f, ios_fetch_fn fetch, uint32_t base) {
    uint32_t argn = 0;
    while (*f) {
        if (*f != '%') {
            const char *pct = strchr(f, '%');
            size_t n = pct ? (size_t)(pct - f) : strlen(f);
            pf_put(o, f, n);
            f += n;
            continue;
        }
        f++;
        if (*f == '%') {
            pf_put(o, "%", 1);
            f++;
            continue;
        }
        char flags[16];
        unsigned nflags = 0, passed = 0;
        int left = 0, zero = 0;
        while (nflags < 30 && (*f == ' ' || *f == '#' || *f == '+' || *f == '-' || *f == '0')) {
            if (*f == '-') left = 1;
            else if (*f == '0') zero = 1;
            else if (passed < 15) flags[passed++] = *f;
            nflags++;
            f++;
        }
        if (passed > 14) passed = 0;
        int width = 0;
        if (*f == '*') {
            int32_t w = (int32_t)fetch(ctx, base, argn++);
            if (w < -4096) w = -4096;
            if (w > 4096) w = 4096;
            if (w < 0) left = 1, w = -w;
            width = w;
            f++;
        } else {
            while (*f >= '0' && *f <= '9') {
                if (width < 4096) width = width * 10 + (*f - '0');
                f++;
            }
        }
        int prec = -1;
        if (*f == '.') {
            f++;
            if (*f == '*') {
                int32_t p = (int32_t)fetch(ctx, base, argn++);
                prec = p < 0 ? -1 : p > 4096 ? 4096 : p;
                f++;
            } else {
                prec = 0;
                while (*f >= '0' && *f <= '9') {
                    if (prec < 4096) prec = prec * 10 + (*f - '0');
                    f++;
                }
            }
        }
        int ll = 0;
        for (;;) {
            if (*f == 'h') {
                f++;
            } else if (*f == 'l' && f[1] == 'l') {
                ll = 1;
                f += 2;
            } else if (*f == 'l') {
                f++;
            } else if (*f == 't' || *f == 'z') {
                f++;
                if (*f == 'h') f++;
            } else {
                break;
            }
        }
        char conv = *f;
        if (!conv) return;
        f++;
        if (conv != 's' && prec > 200) prec = 200;
        char hf[40], res[256];
        int hn = 0;
        hf[hn++] = '%';
        for (unsigned k = 0; k < passed; k++) hf[hn++] = flags[k];
        if (prec >= 0) hn += snprintf(hf + hn, sizeof hf - (size_t)hn, ".%d", prec);
        int len;
        if (is_int_conv(conv) || conv == 'c') {
            if (ll && conv != 'c') {
                uint32_t lo = fetch(ctx, base, argn), hi = fetch(ctx, base, argn + 1);
                argn += 2;
                hf[hn++] = 'l', hf[hn++] = 'l', hf[hn++] = conv, hf[hn] = 0;
                uint64_t v = (uint64_t)hi << 32 | lo;
                len = conv == 'd' || conv == 'i' ? snprintf(res, sizeof res, hf, (long long)v)
                                                 : snprintf(res, sizeof res, hf, (unsigned long long)v);
            } else {
                uint32_t v = fetch(ctx, base, argn++);
                hf[hn++] = conv, hf[hn] = 0;
                len = conv == 'd' || conv == 'i' || conv == 'c' ? snprintf(res, sizeof res, hf, (int)(int32_t)v)
                                                                : snprintf(res, sizeof res, hf, (unsigned)v);
            }
            if (len > 255) len = 255;
            pf_field(o, res, (size_t)len, width, left, zero && !left && prec < 0 && conv != 'c');
        } else if (is_float_conv(conv)) {
            uint64_t bits = (uint64_t)fetch(ctx, base, argn + 1) << 32 | fetch(ctx, base, argn);
            argn += 2;
            double d;
            memcpy(&d, &bits, sizeof d);
            hf[hn++] = conv, hf[hn] = 0;
            len = snprintf(res, sizeof res, hf, d);
            if (len > 255) len = 255;
            int finite = d - d == 0;
            pf_field(o, res, (size_t)len, width, left, zero && !left && finite);
        } else if (conv == 'p') {
            len = snprintf(res, sizeof res, "0x%lx", (unsigned long)fetch(ctx, base, argn++));
            pf_field(o, res, (size_t)len, width, left, zero && !left && prec < 0);
        } else if (conv == 's') {
            uint32_t s = fetch(ctx, base, argn++);
            char local[256];
            size_t tl = 0;
            char *text = gstr_copy(ctx, s, prec >= 0 ? (size_t)prec : SIZE_MAX, local, sizeof local, &tl);
            if (!text) pf_field(o, "(null)", prec >= 0 && prec < 6 ? (size_t)prec : 6, width, left, 0);
            else pf_field(o, text, tl, width, left, 0);
            if (text) gstr_release(text, local);
        } else {
            len = snprintf(res, sizeof res, "%%(%c)", conv);
            pf_put(o, res, (size_t)len);
        }
    }
}

size_t a32_ios_pfmt(a32_guest_ctx *ctx, char *dest, size_t size, const char *fmt, ios_fetch_fn fetch,
                    uint32_t base) {
    pf_out o = {dest, size, 0, 0, -1, ctx, 0, 0, 0, 0};
    pfmt_out(ctx, &o, fmt, fetch, base);
    if (size) dest[o.kept] = 0;
    return o.total;
}

/* printf and fprintf: the whole output to the descriptor, in pieces, formatted from a
 * copy of the format (the writes may block while another guest thread unmaps it). Output
 * longer than 2047 bytes is written whole, not cut: the count returned is what was
 * written, and nothing is lost without a word. */
static void print_to(a32_guest_ctx *ctx, int fd, uint32_t fmt, ios_fetch_fn fetch) {
    char local[4096];
    size_t fl;
    char *copy = fd < 0 ? NULL : gstr_copy(ctx, fmt, SIZE_MAX, local, sizeof local, &fl);
    if (!copy) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    char buf[2048];
    pf_out o = {buf, sizeof buf, 0, 0, fd, ctx, 0, 0, 0, 0};
    pfmt_out(ctx, &o, copy, fetch, 0);
    pf_flush(&o);
    gstr_release(copy, local);
    ctx->regs[0] = (uint32_t)o.total;
}

/* snprintf and its kinds: formatted from a copy of the format (it may lie inside the
 * destination) through a host buffer copied out to the destination piece by piece; a
 * destination that vanishes on the way fails the call as one that was not writable. */
static void sn_direct(a32_guest_ctx *ctx, uint32_t fmt, uint32_t buf, uint32_t size, ios_fetch_fn fetch,
                      uint32_t base) {
    char local[4096];
    size_t fl;
    char *copy = gstr_copy(ctx, fmt, SIZE_MAX, local, sizeof local, &fl);
    if (!copy || (size && !a32_guest_range_ok(ctx, buf, size, A32_ACCESS_WRITE))) {
        if (copy) gstr_release(copy, local);
        ios_serr(ctx, E_INVAL);
        return;
    }
    char out[2048];
    pf_out o = {out, sizeof out, 0, 0, -1, ctx, buf, size, 0, 0};
    if (size == 0) o.buf = NULL, o.cap = 0;
    pfmt_out(ctx, &o, copy, fetch, base);
    gstr_release(copy, local);
    if (size) {
        pf_flush(&o);
        if (!a32_guest_copyout(ctx, buf + o.gdone, "", 1)) o.failed = 1;
    }
    if (o.failed) ios_serr(ctx, E_INVAL);
    else ctx->regs[0] = (uint32_t)o.total;
}

static void stub_printf(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 48: print_to(ctx, 1, r[0], fetch_rs); break;
    case 49: print_to(ctx, token_fd(r[0]), r[1], fetch_rs2); break;
    case 50: sn_direct(ctx, r[2], r[0], r[1], fetch_rs3, 0); break;
    case 51: sn_direct(ctx, ios_sld(ctx, 0), r[0], r[1], ios_fetch_ap, r[13] + 4); break;
    default: sn_direct(ctx, r[2], r[0], r[1], ios_fetch_ap, r[3]); break;
    }
}

/* ---- POSIX calls --------------------------------------------------------------------------------- */

static void dostat(a32_guest_ctx *ctx, uint32_t path, uint32_t buf, int nofollow, int by_fd) {
    if (!a32_guest_range_ok(ctx, buf, 108, A32_ACCESS_WRITE)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    ios_host_stat st;
    int fd = (int)path;
    if (!by_fd) {
        fd = host_open(ctx, path, O_PATH | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), 0);
        if (fd < 0) {
            ios_serr(ctx, -fd);
            return;
        }
    }
    int rc = ios_abi_stat(fd, NULL, 0, &st);
    int e = errno;
    if (!by_fd) close(fd);
    if (rc != 0) {
        errno = e;
        host_serr(ctx);
        return;
    }
    ios_emit_stat(ctx, buf, &st, 1);
    ctx->regs[0] = 0;
}

static void do_mmap(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, len = r[1], flags = r[3];
    int fd = (int)ios_sld(ctx, 0);
    uint64_t off = (uint64_t)ios_sld(ctx, 4) | (uint64_t)ios_sld(ctx, 8) << 32;
    if (len == 0 || len > 0x80000000u || (off & 0xfffu)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    uint32_t lflags = flags & 0x13u;
    if (flags & 0x1000u) {
        lflags |= 0x20u;
        fd = -1;
    }
    uint32_t v = a32_vm_mmap2(ctx, r[0], len, r[2] & 7u, lflags, fd, (uint32_t)(off >> 12));
    if (a32_is_err(v)) ios_serr(ctx, a32_ios_host_to_darwin_errno(-(int32_t)v));
    else r[0] = v;
}

static void do_nanosleep(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, req = r[0], rem = r[1];
    if (!a32_guest_range_ok(ctx, req, 8, A32_ACCESS_READ)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    uint32_t w[2];
    if (!guest_read(ctx, req, w, 8)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    struct timespec in = {(time_t)w[0], (long)w[1]}, left = {0, 0};
    int rc = nanosleep(&in, &left);
    uint32_t out[2] = {(uint32_t)left.tv_sec, (uint32_t)left.tv_nsec};
    if (rc != 0) {
        int e = errno;
        if (e == EINTR && rem && a32_guest_range_ok(ctx, rem, 8, A32_ACCESS_WRITE)) guest_write(ctx, rem, out, 8);
        ios_serr(ctx, a32_ios_host_to_darwin_errno(e));
        return;
    }
    if (rem && a32_guest_range_ok(ctx, rem, 8, A32_ACCESS_WRITE)) {
        out[0] = out[1] = 0;
        guest_write(ctx, rem, out, 8);
    }
    r[0] = 0;
}

static void do_sysctl_stub(a32_guest_ctx *ctx, int by_name) {
    uint32_t *r = ctx->regs, a[8];
    if (by_name) {
        long n = ios_gstr(ctx, r[0]);
        if (n < 0) {
            ios_serr(ctx, E_INVAL);
            return;
        }
        const uint32_t w[8] = {r[0], (uint32_t)n, r[1], r[2], r[3], ios_sld(ctx, 0), 0, 0};
        memcpy(a, w, sizeof a);
    } else {
        const uint32_t w[8] = {r[0], r[1], r[2], r[3], ios_sld(ctx, 0), ios_sld(ctx, 4), ios_sld(ctx, 8), ios_sld(ctx, 12)};
        memcpy(a, w, sizeof a);
    }
    uint32_t cpsr = ctx->cpsr;
    uint8_t handled = 0;
    a32_ios_dispatch_bsd_proc_net(ctx, by_name ? 274u : 202u, a, &handled);
    int failed = (ctx->cpsr & CPSR_C) != 0;
    ctx->cpsr = cpsr;
    if (failed) ios_serr(ctx, (int)r[0]);
}

static void do_getentropy(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, buf = r[0], len = r[1];
    if (len > 256) {
        ios_serr(ctx, E_IO);
        return;
    }
    if (len == 0) {
        r[0] = 0;
        return;
    }
    if (!a32_guest_range_ok(ctx, buf, len, A32_ACCESS_WRITE)) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        host_serr(ctx);
        return;
    }
    uint8_t tmp[256];
    ssize_t n = read(fd, tmp, len);
    close(fd);
    if (n != (ssize_t)len) {
        ios_serr(ctx, E_IO);
        return;
    }
    guest_write(ctx, buf, tmp, len);
    r[0] = 0;
}

static void do_getenv(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs;
    char name_local[256], entry_local[512];
    size_t nl = 0;
    char *name = ios_gstr_dup(ctx, r[0], SIZE_MAX, name_local, sizeof name_local, &nl);
    if (!name) {
        ios_serr(ctx, E_INVAL);
        return;
    }
    uint32_t result = 0, vec;
    if (guest_read(ctx, A32_IOS_RT_ENVIRON, &vec, 4)) {
        for (uint32_t i = 0; i < 512 && !result; i++) {
            uint64_t at = (uint64_t)vec + 4u * i;
            uint32_t e;
            if (at > 0xfffffffcu || !guest_read(ctx, (uint32_t)at, &e, 4) || e == 0) break;
            /* only the name and its '=' are compared: a copy of that much */
            char *s = nl + 2 <= sizeof entry_local ? entry_local : malloc(nl + 2);
            if (!s) break;
            long el = ios_gstr_read(ctx, e, s, nl + 2);
            if (el > (long)nl && memcmp(s, name, nl) == 0 && s[nl] == '=') result = e + (uint32_t)nl + 1;
            if (s != entry_local) free(s);
        }
    }
    if (name != name_local) free(name);
    r[0] = result;
}

static uint64_t mono_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void signal_result(a32_guest_ctx *ctx, int32_t rc) {
    if (rc < 0) ios_serr(ctx, -rc);
    else ctx->regs[0] = 0;
    a32_ios_signals_check_pending(ctx);
}

static void do_sigaction_stub(a32_guest_ctx *ctx) {
    uint32_t *r = ctx->regs, act = r[1];
    pthread_mutex_lock(&g_sigstub_mu);
    uint32_t kact = 0;
    int32_t rc = 0;
    if (act) {
        uint32_t page = g_scratch_va(ctx);
        uint32_t u[3], k[4];
        if (!guest_read(ctx, act, u, 12)) rc = -E_INVAL;
        else if (!page) rc = -E_NOMEM;
        if (rc == 0) {
            k[0] = u[0], k[1] = 0, k[2] = u[1], k[3] = u[2];
            guest_write(ctx, page, k, sizeof k);
            kact = page;
        }
    }
    if (rc == 0) rc = a32_ios_sys_sigaction(ctx, r[0], kact, r[2]);
    pthread_mutex_unlock(&g_sigstub_mu);
    if (rc < 0) ios_serr(ctx, -rc);
    else r[0] = 0;
}

static void doposix(a32_guest_ctx *ctx, uint32_t index) {
    uint32_t *r = ctx->regs;
    switch (index) {
    case 53: {
        int flags = ios_abi_open_flags(r[1] & IOS_DARWIN_OPEN_MASK);
        int fd = host_open(ctx, r[0], flags, r[2] & 0xffffu);
        if (fd < 0) ios_serr(ctx, -fd);
        else r[0] = (uint32_t)fd;
        break;
    }
    case 54:
        if (a32_dircache_owns_fd((int)r[0])) { /* the runtime's kept directory, not the guest's */
            errno = EBADF;
            host_serr(ctx);
            break;
        }
        a32_ios_kq_close((int)r[0]);
        if (close((int)r[0]) != 0) host_serr(ctx);
        else r[0] = 0;
        break;
    case 55: {
        a32_path_ref p;
        char path[A32_GUEST_PATH_MAX];
        long n = ios_gstr_read(ctx, r[0], path, sizeof path);
        int pe = n < 0 || n >= (long)A32_GUEST_PATH_MAX ? E_NOENT : ios_path_ref_str(ctx, AT_FDCWD, path, 0, &p);
        if (pe) {
            ios_serr(ctx, pe);
            break;
        }
        int rc = unlinkat(p.dirfd, p.name, 0);
        ios_path_done(&p);
        if (rc != 0) host_serr(ctx);
        else r[0] = 0;
        break;
    }
    case 56: case 57: {
        if (r[2] == 0) {
            r[0] = 0;
            break;
        }
        if (!a32_guest_range_ok(ctx, r[1], r[2], index == 56 ? A32_ACCESS_WRITE : A32_ACCESS_READ)) {
            ios_serr(ctx, E_INVAL);
            break;
        }
        void *p = a32_guest_hva(ctx, r[1]);
        ssize_t n = index == 56 ? read((int)r[0], p, r[2]) : write((int)r[0], p, r[2]);
        if (n < 0) {
            host_serr(ctx);
            break;
        }
        if (index == 56 && n > 0) a32_vm32_copyout_invalidate_exec(ctx, r[1], (uint64_t)n);
        r[0] = (uint32_t)n;
        break;
    }
    case 58: {
        off_t o = lseek((int)r[0], (off_t)(int64_t)((uint64_t)r[1] | (uint64_t)r[2] << 32), (int)r[3]);
        if (o < 0) {
            host_serr(ctx);
            r[1] = (uint32_t)-1;
        } else {
            r[0] = (uint32_t)(uint64_t)o;
            r[1] = (uint32_t)((uint64_t)o >> 32);
        }
        break;
    }
    case 59: case 60: dostat(ctx, r[0], r[1], 0, 0); break;
    case 61: dostat(ctx, r[0], r[1], 0, 1); break;
    case 62: dostat(ctx, r[0], r[1], 1, 0); break;
    case 63: do_mmap(ctx); break;
    case 64: case 65: {
        int rc = index == 64 ? a32_vm_munmap(ctx, r[0], r[1]) : a32_vm_mprotect(ctx, r[0], r[1], r[2] & 7u);
        if (rc < 0) ios_serr(ctx, a32_ios_host_to_darwin_errno(-rc));
        else r[0] = 0;
        break;
    }
    case 66: r[0] = (uint32_t)getpid(); break;
    case 67: r[0] = (uint32_t)getppid(); break;
    case 68: r[0] = (uint32_t)getuid(); break;
    case 69: r[0] = (uint32_t)geteuid(); break;
    case 70: {
        struct timeval tv;
        gettimeofday(&tv, NULL);
        if (r[0] && !a32_guest_range_ok(ctx, r[0], 8, A32_ACCESS_WRITE)) {
            ios_serr(ctx, E_INVAL);
            break;
        }
        if (r[0]) {
            const uint32_t w[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
            guest_write(ctx, r[0], w, 8);
        }
        r[0] = 0;
        break;
    }
    case 71: usleep(r[0]); r[0] = 0; break;
    case 72: do_nanosleep(ctx); break;
    case 73: r[0] = sleep(r[0]); break;
    case 74: do_sysctl_stub(ctx, 0); break;
    case 75: do_sysctl_stub(ctx, 1); break;
    case 76: do_getentropy(ctx); break;
    case 77: do_getenv(ctx); break;
    case 78: {
        uint64_t t = mono_ns();
        r[0] = (uint32_t)t;
        r[1] = (uint32_t)(t >> 32);
        break;
    }
    case 79: {
        const uint32_t tb[2] = {1, 1};
        if (!a32_guest_range_ok(ctx, r[0], 8, A32_ACCESS_WRITE)) ios_serr(ctx, E_INVAL);
        else guest_write(ctx, r[0], tb, 8), r[0] = 0;
        break;
    }
    case 80: r[0] = A32_IOS_TASK_PORT; break;
    case 81: r[0] = A32_IOS_HOST_PORT; break;
    case 82: r[0] = a32_ios_mach_thread_self_port(ctx); break;
    case 83:
        if (r[1] == 0 || a32_guest_range_ok(ctx, r[0], r[1], A32_ACCESS_READ)) {
            if (r[1]) {
                uint64_t end = (uint64_t)r[0] + r[1];
                a32_engine_invalidate(ctx, r[0], end > 0xffffffffu ? 0xffffffffu : (uint32_t)end);
            }
            r[0] = 0;
        } else {
            ios_serr(ctx, E_INVAL);
        }
        break;
    case 84: do_sigaction_stub(ctx); break;
    case 85: signal_result(ctx, a32_ios_sys_sigprocmask(ctx, r[0], r[1], r[2])); break;
    case 86: signal_result(ctx, a32_ios_sys_kill(ctx, r[0], r[1], 1)); break;
    default: signal_result(ctx, a32_ios_sys_pthread_kill(ctx, 0, r[0])); break; /* 87 raise */
    }
}

int ios_stub_stdio_posix(a32_guest_ctx *ctx, uint32_t index) {
    if (index >= 39 && index <= 47) stub_file(ctx, index);
    else if (index >= 48 && index <= 52) stub_printf(ctx, index);
    else if (index >= 53 && index <= 87) doposix(ctx, index);
    else return 0;
    return 1;
}
