/* Guest memory access helpers: range checks against the context's region copy, string
 * and vector reads, scatter lists, write-back with reservation and code invalidation. */
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include "a32_guest_mem.h"
#include "a32_vm.h"
#include "a32_vm32.h"

#define ADDR_SPACE (UINT64_C(1) << 32)
#define ACCESS_BITS (A32_ACCESS_READ | A32_ACCESS_WRITE | A32_ACCESS_EXEC)

_Static_assert(A32_ACCESS_READ == A32_PROT_READ && A32_ACCESS_WRITE == A32_PROT_WRITE &&
                   A32_ACCESS_EXEC == A32_PROT_EXEC,
               "access modes are checked against the region protection bits");

/* The region record that covered this thread's last access: accesses come in runs on one
 * region (the interpreter's loads, a call's buffer), which it answers without a search.
 * Only a hint: the record is read as it is now. */
static _Thread_local uint32_t t_region_hint;

/* Walks the context's region copy: 1 when [addr, end) is covered in mode. */
static int walk_regions(const a32_guest_ctx *ctx, uint32_t addr, uint64_t end, int mode) {
    uint64_t count = ctx->region_count;
    if (count > A32_MAX_REGIONS) count = A32_MAX_REGIONS;
    if (t_region_hint < count) {
        const a32_region *r = &ctx->regions[t_region_hint];
        if (addr >= r->start && end <= r->end && !((uint32_t)mode & ~r->prot & ACCESS_BITS)) return 1;
    }
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        if (ctx->regions[mid].end > addr)
            hi = mid;
        else
            lo = mid + 1;
    }
    uint64_t cur = addr;
    for (uint64_t i = lo; i < count; i++) {
        const a32_region *r = &ctx->regions[i];
        if (cur >= r->end) continue;
        if (cur < r->start) return 0;
        if ((uint32_t)mode & ~r->prot & ACCESS_BITS) return 0;
        if (end <= r->end) {
            if (cur == addr) t_region_hint = (uint32_t)i;
            return 1;
        }
        cur = r->end;
    }
    return 0;
}

int a32_guest_range_ok(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int mode) {
    if (!ctx || addr < 4096u || len == 0) return 0;
    const uint64_t end = (uint64_t)addr + len;
    uint64_t limit;
    if (mode != A32_ACCESS_MAPPED && !(mode & A32_ACCESS_WRITE)) {
        /* Reads and fetches reach the top of the address space (the helper page). */
        limit = ADDR_SPACE;
    } else {
        limit = A32_VM_MAP_LIMIT;
        if (addr >= A32_VM_MAP_LIMIT) {
            limit = ctx->ios_guest ? 0xffff8000u : 0xffff1000u;
            if (end > limit) limit = A32_VM_MAP_LIMIT;
        }
    }
    if (end > limit) return 0;
    if (!walk_regions(ctx, addr, end, mode)) {
        a32_vm_sync_ctx(ctx);
        if (!walk_regions(ctx, addr, end, mode)) return 0;
    }
    if (a32_vm32_current_regime() && !a32_vm32_range_prot_ok(addr, len, (uint32_t)mode & ACCESS_BITS)) return 0;
    return 1;
}

/* ---- guarded access ------------------------------------------------------------------------ */

/* One guarded access of a thread: where its fault returns to and which host addresses it
 * covers (the guest window and the bytes an access may run past its top). */
typedef struct guest_guard {
    sigjmp_buf env;
    struct guest_guard *prev;
    uintptr_t lo, hi;
    sigset_t mask;
} guest_guard;

static _Thread_local guest_guard *t_guard;

/* The steps around a guarded access. sigsetjmp itself stays in the guarding function (the
 * jump back must land in a frame that is still live); no signal mask is saved there (that
 * would be a system call per access): the handler hands back the mask it interrupted. */
static inline void guard_prepare(guest_guard *g, const a32_guest_ctx *ctx) {
    g->prev = t_guard;
    g->lo = (uintptr_t)ctx->window_base;
    g->hi = g->lo + (uintptr_t)ADDR_SPACE + 0x10000u;
}
static inline void guard_enter(guest_guard *g) {
    t_guard = g;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
static inline void guard_leave(guest_guard *g) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_guard = g->prev;
}
static inline void guard_caught(guest_guard *g) {
    t_guard = g->prev;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    pthread_sigmask(SIG_SETMASK, &g->mask, NULL);
}

int a32_guest_guarded(a32_guest_ctx *ctx, void (*fn)(void *arg), void *arg) {
    if (!ctx || !fn) return -EFAULT;
    guest_guard g;
    guard_prepare(&g, ctx);
    if (sigsetjmp(g.env, 0) != 0) {
        guard_caught(&g);
        return -EFAULT;
    }
    guard_enter(&g);
    fn(arg);
    guard_leave(&g);
    return 0;
}

#if defined(__aarch64__) && defined(__linux__)
/* The copy of a few bytes on AArch64 Linux hosts (where the worker runs): a loop of bytes
 * (of words where the length is a multiple of 4) whose loads and stores, when they fault,
 * resume at its fault exit, which returns 1; no guard to set up at all. */
#define FIXUP_COPY 1
extern const char a32_fixup_copy_loop[], a32_fixup_copy_loop_end[], a32_fixup_copy_fault[];
int a32_fixup_copy(void *dst, const void *src, size_t len);
__asm__(".text\n"
        ".p2align 2\n"
        ".global a32_fixup_copy, a32_fixup_copy_loop, a32_fixup_copy_loop_end, a32_fixup_copy_fault\n"
        ".hidden a32_fixup_copy, a32_fixup_copy_loop, a32_fixup_copy_loop_end, a32_fixup_copy_fault\n"
        ".type a32_fixup_copy, %function\n"
        "a32_fixup_copy:\n"
        "    cbz x2, 2f\n"
        "a32_fixup_copy_loop:\n"
        "    tst x2, #3\n"
        "    b.eq 3f\n"
        "1:  ldrb w3, [x1], #1\n"
        "    strb w3, [x0], #1\n"
        "    subs x2, x2, #1\n"
        "    b.ne 1b\n"
        "    b 2f\n"
        "3:  ldr w3, [x1], #4\n" /* whole words (the interpreter's transfers of registers) */
        "    str w3, [x0], #4\n"
        "    subs x2, x2, #4\n"
        "    b.ne 3b\n"
        "a32_fixup_copy_loop_end:\n"
        "2:  mov w0, #0\n"
        "    ret\n"
        "a32_fixup_copy_fault:\n"
        "    mov w0, #1\n"
        "    ret\n"
        ".size a32_fixup_copy, .-a32_fixup_copy\n");
#endif

#ifdef FIXUP_COPY
/* The exclusive loads of the interpreter (a32_guest_mem.h): the access, and the store of
 * what it loaded into the host's own memory, lie between a32_fixup_access and
 * a32_fixup_access_end, and a fault there resumes at the copy's fault exit. */
extern const char a32_fixup_access[], a32_fixup_access_end[];
__asm__(".text\n"
        ".p2align 2\n"
        ".global a32_fixup_atomic_load, a32_fixup_access, a32_fixup_access_end\n"
        ".hidden a32_fixup_atomic_load, a32_fixup_access, a32_fixup_access_end\n"
        ".type a32_fixup_atomic_load, %function\n"
        "a32_fixup_atomic_load:\n"
        "    cmp w2, #4\n"
        "    b.eq 4f\n"
        "    b.hi 8f\n"
        "    cmp w2, #2\n"
        "    b.eq 2f\n"
        "    b 1f\n"
        "a32_fixup_access:\n"
        "1:  ldarb w2, [x1]\n"
        "    str x2, [x0]\n"
        "    b 9f\n"
        "2:  ldarh w2, [x1]\n"
        "    str x2, [x0]\n"
        "    b 9f\n"
        "4:  ldar w2, [x1]\n"
        "    str x2, [x0]\n"
        "    b 9f\n"
        "8:  ldar x2, [x1]\n"
        "    str x2, [x0]\n"
        "a32_fixup_access_end:\n"
        "9:  mov w0, #0\n"
        "    ret\n");

/* The entries of the inline accesses (a32_guest_mem.h): {access, fault branch}, each an
 * offset from its own word. */
extern const int32_t __start_a32_guest_fixups[] __attribute__((weak, visibility("hidden")));
extern const int32_t __stop_a32_guest_fixups[] __attribute__((weak, visibility("hidden")));

/* Where a fault at host pc resumes when pc is an inline access, else 0. Looked up only
 * when a fault comes, so the table is searched in full. */
static uintptr_t fixup_of(uintptr_t pc) {
    for (const int32_t *e = __start_a32_guest_fixups; e && e + 1 < __stop_a32_guest_fixups; e += 2)
        if ((uintptr_t)e + (uintptr_t)(intptr_t)e[0] == pc) return (uintptr_t)(e + 1) + (uintptr_t)(intptr_t)e[1];
    return 0;
}
#endif

int a32_guest_guard_catch(const void *fault_addr, void *host_signal_ctx) {
    if (!host_signal_ctx) return 0;
#ifdef FIXUP_COPY
    ucontext_t *uc = host_signal_ctx;
    uintptr_t pc = (uintptr_t)uc->uc_mcontext.pc;
    if ((pc >= (uintptr_t)a32_fixup_copy_loop && pc < (uintptr_t)a32_fixup_copy_loop_end) ||
        (pc >= (uintptr_t)a32_fixup_access && pc < (uintptr_t)a32_fixup_access_end)) {
        uc->uc_mcontext.pc = (uintptr_t)a32_fixup_copy_fault;
        return 1;
    }
    const uintptr_t resume = fixup_of(pc);
    if (resume) {
        uc->uc_mcontext.pc = resume;
        return 1;
    }
#endif
    guest_guard *g = t_guard;
    uintptr_t a = (uintptr_t)fault_addr;
    if (!g || a < g->lo || a >= g->hi) return 0;
    g->mask = ((const ucontext_t *)host_signal_ctx)->uc_sigmask;
    siglongjmp(g->env, 1);
}

typedef struct copy_job {
    void *dst;
    const void *src;
    size_t len;
    int byte, forward, result;
} copy_job;

static void job_copy(void *p) {
    copy_job *j = p;
    memcpy(j->dst, j->src, j->len);
}

static void job_move(void *p) {
    copy_job *j = p;
    if (!j->forward) {
        memmove(j->dst, j->src, j->len);
        return;
    }
    uint8_t *d = j->dst;
    const uint8_t *s = j->src;
    for (size_t i = 0; i < j->len; i++) d[i] = s[i];
}

static void job_fill(void *p) {
    copy_job *j = p;
    memset(j->dst, j->byte, j->len);
}

static void job_compare(void *p) {
    copy_job *j = p;
    j->result = memcmp(j->dst, j->src, j->len);
}

/* The guard of a32_guest_guarded written out for a plain copy: no call through a pointer
 * and no library call for the few bytes of a word or a record, which keeps the copies of the
 * library's hot paths (an object's signature, a block header) close to a plain load. */
#ifdef FIXUP_COPY
#define FIXUP_COPY_MAX 128u /* a multiple transfer of 16 registers, two of them in words */
#else
#define FIXUP_COPY_MAX 32u
#endif
static int guarded_copy(a32_guest_ctx *ctx, void *dst, const void *src, size_t len, int out) {
    if (len == 0) return 1;
    if (len > FIXUP_COPY_MAX) {
        copy_job j = {dst, src, len, 0, 0, 0};
        return a32_guest_guarded(ctx, job_copy, &j) == 0;
    }
#ifdef FIXUP_COPY
    (void)ctx;
    if (a32_guest_fixup_len_ok((uint32_t)len))
        return (out ? a32_guest_fixup_store(dst, src, (uint32_t)len) : a32_guest_fixup_load(dst, src, (uint32_t)len)) == 0;
    return a32_fixup_copy(dst, src, len) == 0;
#else
    (void)out;
#endif
    guest_guard g;
    guard_prepare(&g, ctx);
    if (sigsetjmp(g.env, 0) != 0) {
        guard_caught(&g);
        return 0;
    }
    guard_enter(&g);
    uint8_t *d = dst;
    const volatile uint8_t *s = src;
    for (size_t i = 0; i < len; i++) d[i] = s[i];
    guard_leave(&g);
    return 1;
}

int a32_guest_copyin(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len) {
    if (len == 0) return 1;
    if (len > UINT32_MAX || !a32_guest_range_ok(ctx, addr, (uint32_t)len, A32_ACCESS_READ)) return 0;
    return guarded_copy(ctx, dst, a32_guest_hva(ctx, addr), len, 0);
}

int a32_guest_copyout(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len) {
    if (len == 0) return 1;
    if (len > UINT32_MAX || !a32_guest_range_ok(ctx, addr, (uint32_t)len, A32_ACCESS_WRITE)) return 0;
    int ok = guarded_copy(ctx, a32_guest_hva(ctx, addr), src, len, 1);
    a32_vm32_copyout_invalidate_exec(ctx, addr, len);
    return ok;
}

int a32_guest_copyin_checked(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len) {
    return guarded_copy(ctx, dst, a32_guest_hva(ctx, addr), len, 0);
}

int a32_guest_copyout_checked(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len) {
    if (len == 0) return 1;
    int ok = guarded_copy(ctx, a32_guest_hva(ctx, addr), src, len, 1);
    a32_vm32_copyout_invalidate_exec(ctx, addr, len);
    return ok;
}

typedef struct word_job {
    uint32_t *p;
    uint32_t value;
} word_job;

#ifndef FIXUP_COPY
static void job_load32(void *p) {
    word_job *j = p;
    j->value = __atomic_load_n(j->p, __ATOMIC_SEQ_CST);
}
#endif

static void job_store32(void *p) {
    word_job *j = p;
    __atomic_store_n(j->p, j->value, __ATOMIC_SEQ_CST);
}

int a32_guest_atomic_load32(a32_guest_ctx *ctx, uint32_t addr, uint32_t *value) {
    if (!a32_guest_range_ok(ctx, addr, 4, A32_ACCESS_READ)) return 0;
#ifdef FIXUP_COPY
    uint64_t v;
    if (a32_fixup_atomic_load(&v, a32_guest_hva(ctx, addr), 4)) return 0;
    *value = (uint32_t)v;
    return 1;
#else
    word_job j = {a32_guest_hva(ctx, addr), 0};
    if (a32_guest_guarded(ctx, job_load32, &j) != 0) return 0;
    *value = j.value;
    return 1;
#endif
}

int a32_guest_atomic_store32(a32_guest_ctx *ctx, uint32_t addr, uint32_t value) {
    if (!a32_guest_range_ok(ctx, addr, 4, A32_ACCESS_WRITE)) return 0;
    word_job j = {a32_guest_hva(ctx, addr), value};
    const int ok = a32_guest_guarded(ctx, job_store32, &j) == 0;
    a32_vm32_copyout_invalidate_exec(ctx, addr, 4);
    return ok;
}

int a32_guest_move(a32_guest_ctx *ctx, uint32_t dst, uint32_t src, uint32_t len, int forward) {
    if (len == 0) return 1;
    if (!a32_guest_range_ok(ctx, src, len, A32_ACCESS_READ) || !a32_guest_range_ok(ctx, dst, len, A32_ACCESS_WRITE))
        return 0;
    copy_job j = {a32_guest_hva(ctx, dst), a32_guest_hva(ctx, src), len, 0, forward, 0};
    int ok = a32_guest_guarded(ctx, job_move, &j) == 0;
    a32_vm32_copyout_invalidate_exec(ctx, dst, len);
    return ok;
}

int a32_guest_fill(a32_guest_ctx *ctx, uint32_t dst, int byte, uint32_t len) {
    if (len == 0) return 1;
    if (!a32_guest_range_ok(ctx, dst, len, A32_ACCESS_WRITE)) return 0;
    copy_job j = {a32_guest_hva(ctx, dst), NULL, len, byte, 0, 0};
    int ok = a32_guest_guarded(ctx, job_fill, &j) == 0;
    a32_vm32_copyout_invalidate_exec(ctx, dst, len);
    return ok;
}

int a32_guest_compare(a32_guest_ctx *ctx, uint32_t a, uint32_t b, uint32_t len, int *result) {
    *result = 0;
    if (len == 0) return 1;
    if (!a32_guest_range_ok(ctx, a, len, A32_ACCESS_READ) || !a32_guest_range_ok(ctx, b, len, A32_ACCESS_READ))
        return 0;
    copy_job j = {a32_guest_hva(ctx, a), a32_guest_hva(ctx, b), len, 0, 0, 0};
    if (a32_guest_guarded(ctx, job_compare, &j) != 0) return 0;
    *result = j.result;
    return 1;
}

int a32_sys_guest_range_mapped(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int mode) {
    if (!ctx || len == 0) return 0;
    return walk_regions(ctx, addr, (uint64_t)addr + len, mode);
}

int a32_sys_read_guest_cstr(a32_guest_ctx *ctx, uint32_t addr, char *buf, size_t n) {
    if (n == 0 || !buf || !ctx || addr < 4096u || addr >= A32_VM_MAP_LIMIT) return -EFAULT;
    size_t copied = 0;
    uint64_t cur = addr;
    while (copied < n) {
        if (cur >= A32_VM_MAP_LIMIT) return -EFAULT;
        uint64_t page_end = (cur | 0xfffu) + 1;
        size_t chunk = (size_t)(page_end - cur);
        if (chunk > n - copied) chunk = n - copied;
        /* the chunk is copied first (guarded), then searched in the copy; in pieces of at
         * most 256 bytes, so that a short path costs a short copy */
        if (chunk > 256) chunk = 256;
        if (!a32_guest_copyin(ctx, (uint32_t)cur, buf + copied, chunk)) return -EFAULT;
        if (memchr(buf + copied, 0, chunk)) return 0;
        copied += chunk;
        cur += chunk;
    }
    return -ENAMETOOLONG;
}

/* The longest string and the most bytes a vector's strings copy (the kernel's limit of one
 * argument, and a bound of the whole well above what its stack takes). */
#define STRV_STRING_MAX (32u * 4096u)
#define STRV_TOTAL_MAX (8u << 20)

/* Appends the guest string at addr with its NUL to the block (*block, *used of *cap bytes):
 * copied in guarded pieces of at most a page, so a string another thread unmaps meanwhile
 * fails the read instead of the worker. 1, or 0 (unreadable, too long, no memory). */
static int strv_append(a32_guest_ctx *ctx, uint32_t addr, char **block, size_t *used, size_t *cap) {
    uint64_t cur = addr;
    for (size_t len = 0;;) {
        if (cur >= ADDR_SPACE || len >= STRV_STRING_MAX) return 0;
        size_t chunk = (size_t)(((cur | 0xfffu) + 1u) - cur);
        if (chunk > 256) chunk = 256; /* a short string costs a short copy */
        if (*used + chunk > *cap) {
            size_t want = *cap ? *cap * 2 : 4096;
            while (want < *used + chunk) want *= 2;
            if (want > STRV_TOTAL_MAX) return 0;
            char *grown = realloc(*block, want);
            if (!grown) return 0;
            *block = grown;
            *cap = want;
        }
        char *at = *block + *used;
        if (!a32_guest_copyin(ctx, (uint32_t)cur, at, chunk)) return 0;
        const char *nul = memchr(at, 0, chunk);
        if (nul) {
            *used += (size_t)(nul - at) + 1u;
            return 1;
        }
        *used += chunk;
        len += chunk;
        cur += chunk;
    }
}

int a32_sys_read_guest_strv(a32_guest_ctx *ctx, uint32_t vec_addr, char **out, size_t max, size_t *count_out,
                            char **block) {
    if (!ctx || !out || !block) return 0;
    *block = NULL;
    size_t count = 0, used = 0, cap = 0;
    if (vec_addr != 0) {
        for (uint64_t slot = vec_addr;; slot += 4) {
            uint32_t ptr;
            if (slot + 4 > ADDR_SPACE || !guest_read(ctx, (uint32_t)slot, &ptr, 4)) goto fail;
            if (ptr == 0) break;
            if (count >= max) goto fail;
            out[count++] = (char *)(uintptr_t)used; /* its offset in the block, until the end */
            if (!strv_append(ctx, ptr, block, &used, &cap)) goto fail;
        }
    }
    for (size_t i = 0; i < count; i++) out[i] = *block + (uintptr_t)out[i];
    out[count] = NULL;
    if (count_out) *count_out = count;
    return 1;
fail:
    free(*block);
    *block = NULL;
    return 0;
}

int a32_sys_translate_guest_iov(a32_guest_ctx *ctx, uint32_t iov_addr, uint32_t count, struct iovec *local,
                                size_t local_cap, struct iovec **out, int mode) {
    if (count > A32_GUEST_IOV_MAX) return -EINVAL;
    if (count == 0) {
        *out = local;
        return 0;
    }
    if (!ctx || !a32_guest_range_ok(ctx, iov_addr, count * 8u, A32_ACCESS_READ)) return -EFAULT;
    struct iovec *host = local;
    if (count > local_cap || !local) {
        host = calloc(count, sizeof *host);
        if (!host) return -ENOMEM;
    }
    const uint8_t *guest = (const uint8_t *)a32_guest_hva(ctx, iov_addr);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t base, len;
        memcpy(&base, guest + i * 8u, 4);
        memcpy(&len, guest + i * 8u + 4, 4);
        if (len == 0) {
            host[i].iov_base = NULL;
            host[i].iov_len = 0;
            continue;
        }
        if (base < 4096u || (uint64_t)base + len > ADDR_SPACE || !a32_guest_range_ok(ctx, base, len, mode)) {
            if (host != local) free(host);
            return -EFAULT;
        }
        host[i].iov_base = a32_guest_hva(ctx, base);
        host[i].iov_len = len;
    }
    *out = host;
    return 0;
}

void guest_note_written(a32_guest_ctx *ctx, uint32_t addr, size_t len) {
    if (len) a32_vm32_copyout_invalidate_exec(ctx, addr, len);
}

int guest_write(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len) {
    if (len > UINT32_MAX || !a32_guest_range_ok(ctx, addr, (uint32_t)len, A32_ACCESS_WRITE)) return 0;
    int ok = guarded_copy(ctx, a32_guest_hva(ctx, addr), src, len, 1);
    a32_vm32_copyout_invalidate_exec(ctx, addr, len);
    return ok;
}

int guest_write64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value) { return guest_write(ctx, addr, &value, 8); }

int guest_write32(a32_guest_ctx *ctx, uint32_t addr, uint32_t value) { return guest_write(ctx, addr, &value, 4); }

int guest_read(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len) {
    if (len > UINT32_MAX || !a32_guest_range_ok(ctx, addr, (uint32_t)len, A32_ACCESS_READ)) return 0;
    return guarded_copy(ctx, dst, a32_guest_hva(ctx, addr), len, 0);
}

void guest_iov_invalidate(a32_guest_ctx *ctx, const struct iovec *host_iov, size_t count) {
    if (!ctx || !host_iov) return;
    for (size_t i = 0; i < count; i++) {
        if (!host_iov[i].iov_len || !host_iov[i].iov_base) continue;
        uint32_t addr = (uint32_t)((uintptr_t)host_iov[i].iov_base - (uintptr_t)ctx->window_base);
        a32_vm32_copyout_invalidate_exec(ctx, addr, host_iov[i].iov_len);
    }
}

/* ---- time structures ------------------------------------------------------------------------ */

static int read_pair(a32_guest_ctx *ctx, uint32_t addr, int is64, int64_t *a, int64_t *b) {
    const uint32_t size = is64 ? 16u : 8u;
    uint8_t p[16];
    if (!guest_read(ctx, addr, p, size)) return 0;
    if (is64) {
        memcpy(a, p, 8);
        memcpy(b, p + 8, 8);
    } else {
        int32_t x, y;
        memcpy(&x, p, 4);
        memcpy(&y, p + 4, 4);
        *a = x;
        *b = y;
    }
    return 1;
}

static int write_pair(a32_guest_ctx *ctx, uint32_t addr, int is64, int64_t a, int64_t b) {
    uint8_t buf[16];
    if (is64) {
        memcpy(buf, &a, 8);
        memcpy(buf + 8, &b, 8);
        return guest_write(ctx, addr, buf, 16);
    }
    int32_t x = (int32_t)a, y = (int32_t)b;
    memcpy(buf, &x, 4);
    memcpy(buf + 4, &y, 4);
    return guest_write(ctx, addr, buf, 8);
}

int a32_sys_read_guest_timespec(a32_guest_ctx *ctx, uint32_t addr, int is64, a32_timespec64 *out) {
    return out && read_pair(ctx, addr, is64, &out->tv_sec, &out->tv_nsec);
}

int a32_sys_write_guest_timespec(a32_guest_ctx *ctx, uint32_t addr, int is64, const a32_timespec64 *in) {
    return in && write_pair(ctx, addr, is64, in->tv_sec, in->tv_nsec);
}

int a32_sys_read_guest_timeval(a32_guest_ctx *ctx, uint32_t addr, int is64, a32_timeval64 *out) {
    return out && read_pair(ctx, addr, is64, &out->tv_sec, &out->tv_usec);
}

int a32_sys_write_guest_timeval(a32_guest_ctx *ctx, uint32_t addr, int is64, const a32_timeval64 *in) {
    return in && write_pair(ctx, addr, is64, in->tv_sec, in->tv_usec);
}

int a32_sys_read_guest_itimerval(a32_guest_ctx *ctx, uint32_t addr, a32_itimerval64 *out) {
    if (!out) return 0;
    if (!a32_sys_read_guest_timeval(ctx, addr, 0, &out->it_interval)) return 0;
    return a32_sys_read_guest_timeval(ctx, addr + 8u, 0, &out->it_value);
}

int a32_sys_write_guest_itimerval(a32_guest_ctx *ctx, uint32_t addr, const a32_itimerval64 *in) {
    if (!in) return 0;
    if (!a32_sys_write_guest_timeval(ctx, addr, 0, &in->it_interval)) return 0;
    return a32_sys_write_guest_timeval(ctx, addr + 8u, 0, &in->it_value);
}
