/* Host memory for the guest window and the code cache.
 *
 * Linux layer: fixed-address mmap/mprotect/munmap/msync. Fork inheritance needs no call
 * here: private mappings are copied on fork and shared ones stay shared by default.
 * There is no per-thread JIT write protection on Linux, so the code cache is mapped
 * read-write-execute and sealing only flushes the instruction cache. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "a32_backend.h"

static uint32_t g_page_size_override;

void a32_backend_set_page_size_override(uint32_t page_size) {
    __atomic_store_n(&g_page_size_override, page_size, __ATOMIC_SEQ_CST);
}

uint32_t a32_backend_raw_page_size(void) {
    uint32_t override = __atomic_load_n(&g_page_size_override, __ATOMIC_SEQ_CST);
    if (override) return override;
    long ps = sysconf(_SC_PAGESIZE);
    return ps > 0 ? (uint32_t)ps : 4096u;
}

uint32_t a32_backend_page_size(void) {
    uint32_t ps = a32_backend_raw_page_size();
    return (ps == 4096u || ps == 16384u || ps == 65536u) ? ps : 16384u;
}

int a32_backend_kind(void) { return 2; }

int a32_backend_host_prot(uint32_t prot) {
    int host = 0;
    if (prot & (A32_PROT_READ | A32_PROT_EXEC)) host |= PROT_READ;
    if (prot & A32_PROT_WRITE) host |= PROT_WRITE;
    return host;
}

static inline uintptr_t round_down(uintptr_t v, uintptr_t a) { return v & ~(a - 1); }
static inline uintptr_t round_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

/* ---- an identity window mapped on demand ---------------------------------------------
 * With a32_backend_window_on_demand the low 4 GiB are not reserved: the 4 KiB pages this
 * layer mapped there for the guest are kept in a bitmap, and a fixed mapping over pages
 * it does not own is made with MAP_FIXED_NOREPLACE, so that it never replaces memory of
 * the host (an emulator's, say) but fails instead. Pages it owns are replaced as before. */
#define LOW_LIMIT (UINT64_C(1) << 32)
static uint64_t *g_owned; /* one bit per 4 KiB page below 4 GiB */

int a32_backend_window_on_demand(void) {
    if (g_owned) return 0;
    void *p = mmap(NULL, (size_t)(LOW_LIMIT >> 15), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    g_owned = p;
    return 0;
}

/* The part a reservation would have held: below 64 KiB (an iOS guest's low pages) fixed
 * mappings go on as they always did. */
#define LOW_FLOOR 0x10000u
static int in_low(uintptr_t a, uint64_t len) {
    return g_owned && a >= LOW_FLOOR && (uint64_t)a + len <= LOW_LIMIT;
}

static int page_owned(uint64_t page) { return (int)((g_owned[page >> 6] >> (page & 63u)) & 1u); }

static void mark_owned(uintptr_t a, uint64_t len, int on) {
    for (uint64_t p = (uint64_t)a >> 12, e = ((uint64_t)a + len + 0xfffu) >> 12; p < e; p++) {
        if (on) g_owned[p >> 6] |= UINT64_C(1) << (p & 63u);
        else g_owned[p >> 6] &= ~(UINT64_C(1) << (p & 63u));
    }
}

/* Unmaps the owned pages of [a, a + len); 1 when it held pages not owned. */
static int release_owned(uintptr_t a, uint64_t len) {
    int foreign = 0;
    uint64_t p = (uint64_t)a >> 12, e = ((uint64_t)a + len + 0xfffu) >> 12;
    while (p < e) {
        uint64_t q = p;
        int owned = page_owned(p);
        while (q < e && page_owned(q) == owned) q++;
        if (owned) (void)munmap((void *)(uintptr_t)(p << 12), (size_t)((q - p) << 12));
        else foreign = 1;
        p = q;
    }
    mark_owned(a, len, 0);
    return foreign;
}

/* The flags of a fixed mapping of [a, a + len): MAP_FIXED, or MAP_FIXED_NOREPLACE where the
 * range holds pages this layer does not own (its own pages there are unmapped first). */
static int fixed_flag(uintptr_t a, uint64_t len) {
    if (!in_low(a, len)) return MAP_FIXED;
    return release_owned(a, len) ? MAP_FIXED_NOREPLACE : MAP_FIXED;
}

/* After a fixed mmap: the result checked (a kernel without MAP_FIXED_NOREPLACE may map
 * elsewhere) and the pages marked. */
static int fixed_done(void *p, uintptr_t a, uint64_t len) {
    if (p == MAP_FAILED) return -errno;
    if ((uintptr_t)p != a) {
        munmap(p, (size_t)len);
        return -EEXIST;
    }
    if (in_low(a, len)) mark_owned(a, len, 1);
    return 0;
}

int a32_backend_release(void *addr, uint64_t len) {
    if (!addr || len == 0) return -EINVAL;
    if (in_low((uintptr_t)addr, len)) {
        (void)release_owned((uintptr_t)addr, len);
        return 0;
    }
    return munmap(addr, (size_t)len) == 0 ? 0 : -errno;
}

static int map_exact_anon(uintptr_t addr, uint64_t len, int host_prot, int shared) {
    int fixed = fixed_flag(addr, len);
    void *p = mmap((void *)addr, (size_t)len, host_prot,
                   fixed | MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE), -1, 0);
    return fixed_done(p, addr, len);
}

/* The largest host page this layer handles. */
#define MAX_HOST_PAGE UINT64_C(65536)

/* A mapping at an address of the kernel's choice starts on a MAX_HOST_PAGE boundary: one
 * whose length is whole pages is then whole host pages in every regime, also when the page
 * size in force changes before it is remapped, protected or freed (tests switch regimes in
 * one process). A 16 KiB regime emulated on 4 KiB pages would otherwise get mappings that
 * start inside one of its pages, and fixed remaps and protection changes, which round out
 * to whole pages, would reach past both ends into the neighbouring mappings. */
static int map_anywhere(uint64_t len, int host_prot, int shared, void **out) {
    const uint64_t raw = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t slack = raw >= MAX_HOST_PAGE ? 0 : MAX_HOST_PAGE - raw;
    if (len + slack < len) return -ENOMEM;
    const int flags = MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE);
    uint8_t *p = mmap(NULL, (size_t)(len + slack), host_prot, flags, -1, 0);
    if (p == MAP_FAILED) return -errno;
    const uintptr_t start = round_up((uintptr_t)p, (uintptr_t)MAX_HOST_PAGE);
    const uintptr_t end = round_up(start + (uintptr_t)len, (uintptr_t)raw);
    const uintptr_t got_end = (uintptr_t)p + (uintptr_t)(len + slack);
    if (start > (uintptr_t)p) (void)munmap(p, start - (uintptr_t)p);
    if (end < got_end) (void)munmap((void *)end, got_end - end);
    *out = (void *)start;
    return 0;
}

int a32_backend_map_anon(void *addr, uint64_t len, uint32_t prot, int exact, int fixed, int shared,
                         void **out) {
    if (len == 0 || !out) return -EINVAL;
    const uintptr_t ps = a32_backend_page_size();
    const uintptr_t a = (uintptr_t)addr;
    const int host_prot = a32_backend_host_prot(prot);

    if (fixed && a) {
        if (shared && ps > 4096u && (a & (ps - 1))) return -EINVAL;
        const uintptr_t end = a + (uintptr_t)len;
        if (!(a & (ps - 1)) && !(end & (ps - 1))) {
            int rc = map_exact_anon(a, len, host_prot, shared);
            if (rc) return rc;
            *out = addr;
            return 0;
        }
        if (shared) return -EINVAL;
        /* A private range that starts or ends inside a host page: keep the host pages,
         * replace the ones wholly inside, zero the guest part of the partial ones. The
         * MMU layer applies the guest protection. */
        const uintptr_t lo = round_down(a, ps);
        const uintptr_t hi = round_up(end, ps);
        if (mprotect((void *)lo, hi - lo, PROT_READ | PROT_WRITE) != 0) return -errno;
        const uintptr_t inner_lo = round_up(a, ps);
        const uintptr_t inner_hi = round_down(end, ps);
        if (inner_lo < inner_hi) {
            int rc = map_exact_anon(inner_lo, inner_hi - inner_lo, PROT_READ | PROT_WRITE, 0);
            if (rc) return rc;
        }
        if (inner_lo > inner_hi) {
            /* Both ends inside one host page. */
            memset((void *)a, 0, (size_t)len);
        } else {
            if (a < inner_lo) memset((void *)a, 0, inner_lo - a);
            if (inner_hi < end && inner_hi >= inner_lo) memset((void *)inner_hi, 0, end - inner_hi);
        }
        *out = addr;
        return 0;
    }

    if (!a && !fixed) return map_anywhere(len, host_prot, shared, out);
    void *p = mmap(addr, (size_t)len, host_prot, MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE),
                   -1, 0);
    if (p == MAP_FAILED) return -errno;
    if (exact && a && p != addr) {
        munmap(p, (size_t)len);
        return -EEXIST;
    }
    if (in_low((uintptr_t)p, len)) mark_owned((uintptr_t)p, len, 1);
    *out = p;
    return 0;
}

int a32_backend_map_file(void *addr, uint64_t len, uint32_t prot, int shared, int exact, int fixed,
                         int fd, uint64_t offset, void **out) {
    if (len == 0 || fd < 0 || !out) return -EINVAL;
    const uintptr_t ps = a32_backend_page_size();
    const uintptr_t a = (uintptr_t)addr;
    if (a && (exact || fixed) && ((a & (ps - 1)) || (offset & (ps - 1)))) return -EINVAL;
    int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | (fixed ? fixed_flag(a, len) : 0);
    void *p = mmap(addr, (size_t)len, a32_backend_host_prot(prot), flags, fd, (off_t)offset);
    if (fixed) {
        int rc = fixed_done(p, a, len);
        if (rc) return rc;
    } else {
        if (p == MAP_FAILED) return -errno;
        if (exact && a && p != addr) {
            munmap(p, (size_t)len);
            return -EEXIST;
        }
        if (a && in_low(a, len)) mark_owned(a, len, 1);
    }
    *out = p;
    return 0;
}

int a32_backend_protect(void *addr, uint64_t len, uint32_t prot) {
    if (!addr || len == 0) return -EINVAL;
    const uintptr_t ps = a32_backend_page_size();
    const uintptr_t lo = round_down((uintptr_t)addr, ps);
    const uintptr_t hi = round_up((uintptr_t)addr + (uintptr_t)len, ps);
    /* On hosts with larger pages one host page holds guest pages of different
     * protections: the soft TLB enforces them, the host page stays read-write. */
    int host_prot = ps == 4096u ? a32_backend_host_prot(prot) : (PROT_READ | PROT_WRITE);
    if (mprotect((void *)lo, hi - lo, host_prot) != 0) return -errno;
    return 0;
}

int a32_backend_unmap(void *addr, uint64_t len) {
    if (!addr || len == 0) return -EINVAL;
    const uintptr_t ps = a32_backend_page_size();
    if (ps > 4096u && (((uintptr_t)addr & (ps - 1)) || (len & (ps - 1)))) return 0;
    if (in_low((uintptr_t)addr, len)) {
        (void)release_owned((uintptr_t)addr, len);
        return 0;
    }
    if (munmap(addr, (size_t)len) != 0) return -errno;
    return 0;
}

int a32_backend_msync(void *addr, uint64_t len) {
    if (!addr || len == 0) return -EINVAL;
    const uintptr_t rps = a32_backend_raw_page_size();
    const uintptr_t lo = round_down((uintptr_t)addr, rps);
    const uintptr_t hi = round_up((uintptr_t)addr + (uintptr_t)len, rps);
    if (msync((void *)lo, hi - lo, MS_SYNC) != 0) return -errno;
    return 0;
}

/* ---- code memory -------------------------------------------------------------------
 * Translated code lives in memory that is never writable and executable at once: one
 * memory file mapped twice, a read-execute view that runs and a read-write view that the
 * translator writes through (a32_backend_jit_writable). Where the kernel has no memory
 * files the code falls back to one read-write-execute mapping, and so it does where
 * instruction fetch does not see what is written through the other view of code that ran
 * before (an emulator that translates the host's code and watches only the pages it
 * executes), since the translator patches code that runs: the branches between blocks. */

#define JIT_VIEWS 8

typedef struct jit_view {
    uint8_t *rx;
    uint8_t *rw;
    uint64_t len;
} jit_view;

static jit_view g_jit_views[JIT_VIEWS];

static int jit_memfd(uint64_t len) {
    int fd = memfd_create("orvex-jit", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, (off_t)len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

#if defined(__aarch64__)
/* Code run once, changed through the writable view, run again: 1 when the change is seen. */
static int views_coherent_probe(void) {
    int fd = jit_memfd(4096);
    if (fd < 0) return 0;
    void *rx = mmap(0, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    void *rw = rx == MAP_FAILED ? MAP_FAILED : mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    int seen = 0;
    if (rx != MAP_FAILED && rw != MAP_FAILED) {
        uint32_t *w = (uint32_t *)rw;
        int (*fn)(void) = (int (*)(void))rx;
        w[0] = 0x52800020u; /* MOVZ W0, #1 */
        w[1] = 0xD65F03C0u; /* RET */
        __builtin___clear_cache((char *)rx, (char *)rx + 8);
        int first = fn();
        __atomic_store_n(&w[0], 0x52800040u, __ATOMIC_RELEASE); /* MOVZ W0, #2 */
        __builtin___clear_cache((char *)rx, (char *)rx + 8);
        seen = first == 1 && fn() == 2;
    }
    if (rw != MAP_FAILED) munmap(rw, 4096);
    if (rx != MAP_FAILED) munmap(rx, 4096);
    return seen;
}
#else
static int views_coherent_probe(void) { return 1; }
#endif

static int views_coherent(void) {
    static int state; /* 0 untried, 1 coherent, 2 not */
    int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
    if (!s) {
        s = views_coherent_probe() ? 1 : 2;
        __atomic_store_n(&state, s, __ATOMIC_RELEASE);
    }
    return s == 1;
}

/* Set once code memory has one view and the process runs under a tool that resumes the
 * emulator's handled faults with stale registers (see a32_backend_jit_will_write). */
static int g_prepare_writes = -1;

/* valgrind preloads its core into the program it runs (the emulator), whose environment
 * the emulator passes on to this process. */
static int under_stale_resuming_tool(void) {
    const char *preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "vgpreload") != 0;
}

void *a32_backend_jit_alloc(uint64_t len) {
    if (len == 0) return 0;
    if (__atomic_load_n(&g_prepare_writes, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&g_prepare_writes, !views_coherent() && under_stale_resuming_tool(), __ATOMIC_RELAXED);
    int slot = -1;
    for (int i = 0; i < JIT_VIEWS && slot < 0; i++)
        if (!__atomic_load_n(&g_jit_views[i].rx, __ATOMIC_ACQUIRE)) slot = i;
    int fd = slot >= 0 ? jit_memfd(len) : -1;
    if (fd >= 0) {
        /* one view where instruction fetch would not see writes through a second one */
        int two = views_coherent();
        void *rx = mmap(0, (size_t)len, PROT_READ | PROT_EXEC | (two ? 0 : PROT_WRITE), MAP_SHARED, fd, 0);
        void *rw = rx == MAP_FAILED || !two ? rx : mmap(0, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (rx != MAP_FAILED && rw != MAP_FAILED) {
            g_jit_views[slot].rw = rw;
            g_jit_views[slot].len = len;
            __atomic_store_n(&g_jit_views[slot].rx, (uint8_t *)rx, __ATOMIC_RELEASE);
            return rx;
        }
        if (rx != MAP_FAILED) munmap(rx, (size_t)len);
    }
    void *p = mmap(0, (size_t)len, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? 0 : p;
}

static const jit_view *view_of(const void *code) {
    const uint8_t *c = (const uint8_t *)code;
    for (int i = 0; i < JIT_VIEWS; i++) {
        const jit_view *v = &g_jit_views[i];
        uint8_t *rx = __atomic_load_n(&v->rx, __ATOMIC_ACQUIRE);
        if (rx && c >= rx && c < rx + v->len) return v;
    }
    return NULL;
}

void *a32_backend_jit_writable(void *code) {
    const jit_view *v = view_of(code);
    if (!v) return code;
    return v->rw + ((uint8_t *)code - v->rx);
}

int a32_backend_jit_views_separate(const void *code) {
    const jit_view *v = view_of(code);
    return v && v->rw != v->rx;
}

int a32_backend_jit_views_possible(void) { return views_coherent(); }

/* Code memory about to be written again from its start (nothing runs in it then): the
 * executable view is made writable and not executable for a moment and executable again,
 * so that nothing that watches it (an emulator's translations included) keeps what it
 * held. It is never writable and executable at once. */
void a32_backend_jit_recycle(void *code) {
    const jit_view *v = view_of(code);
    int one = v && v->rw == v->rx;
    if (v && v->rx == code && mprotect(v->rx, (size_t)v->len, PROT_READ | PROT_WRITE) == 0)
        (void)mprotect(v->rx, (size_t)v->len, PROT_READ | PROT_EXEC | (one ? PROT_WRITE : 0));
}

/* One view only where an emulator would not see writes through a second one. Such an
 * emulator keeps a page it translated code from write-protected; a store into it faults
 * and is resumed once the emulator has dropped the translations. A tool that runs the
 * emulator (valgrind) resumes such a handled fault with stale registers: the store
 * writes a wrong value, or faults again at a wrong address. Under such a tool, changing
 * the pages' protection (to what it is) first makes the emulator drop them and lift its
 * protection without a fault. Without one the emulator's own fault path is right and
 * costs no system call. */
void a32_backend_jit_will_write(void *code, uint64_t len) {
    if (__atomic_load_n(&g_prepare_writes, __ATOMIC_RELAXED) != 1) return;
    const jit_view *v = view_of(code);
    if (!v || v->rw != v->rx || !len) return;
    const uintptr_t ps = a32_backend_raw_page_size();
    uintptr_t lo = round_down((uintptr_t)code, ps), hi = round_up((uintptr_t)code + (uintptr_t)len, ps);
    const uintptr_t end = (uintptr_t)v->rx + (uintptr_t)v->len;
    if (hi > end) hi = end;
    if (lo < hi) (void)mprotect((void *)lo, hi - lo, PROT_READ | PROT_WRITE | PROT_EXEC);
}

/* A forked child gets code memory of its own at the same addresses: the views of a
 * memory file are shared with the parent, whose translator goes on writing into it (new
 * blocks, and links patched into blocks the child keeps too). The copy is taken in the
 * parent before the fork, while nothing writes code memory (the translator's lock is held
 * and host signals are blocked): a copy the child took after the fork could hold what the
 * parent wrote meanwhile, a link from one of its blocks into space the child's tables
 * call free, where the child then places a block of its own. */
static int g_fork_copy[JIT_VIEWS]; /* memory file holding a view's copy, plus one; 0 none */

/* A memory file of the view's size with its first bytes (the rest zero), or -1. */
static int copy_of_view(const jit_view *v, uint64_t bytes) {
    int fd = jit_memfd(v->len);
    if (bytes > v->len) bytes = v->len;
    for (uint64_t off = 0; fd >= 0 && off < bytes;) {
        ssize_t n = pwrite(fd, v->rx + off, (size_t)(bytes - off), (off_t)off);
        if (n > 0) {
            off += (uint64_t)n;
            continue;
        }
        close(fd);
        fd = -1;
    }
    return fd;
}

void a32_backend_jit_fork_prepare(const void *code, uint64_t used) {
    const uint64_t ps = a32_backend_raw_page_size();
    for (int i = 0; i < JIT_VIEWS; i++) {
        const jit_view *v = &g_jit_views[i];
        if (g_fork_copy[i]) close(g_fork_copy[i] - 1);
        uint64_t bytes = v->rx == code ? (used + ps - 1u) / ps * ps : v->len;
        g_fork_copy[i] = v->rx ? copy_of_view(v, bytes) + 1 : 0;
    }
}

void a32_backend_jit_fork_parent(void) {
    for (int i = 0; i < JIT_VIEWS; i++) {
        if (g_fork_copy[i]) close(g_fork_copy[i] - 1);
        g_fork_copy[i] = 0;
    }
}

void a32_backend_jit_fork_child(void) {
    for (int i = 0; i < JIT_VIEWS; i++) {
        jit_view *v = &g_jit_views[i];
        int fd = g_fork_copy[i] - 1;
        g_fork_copy[i] = 0;
        if (!v->rx) {
            if (fd >= 0) close(fd);
            continue;
        }
        if (fd < 0) fd = copy_of_view(v, v->len); /* none prepared: the best the child can do */
        int one = v->rw == v->rx;
        int ok = fd >= 0 &&
                 mmap(v->rx, (size_t)v->len, PROT_READ | PROT_EXEC | (one ? PROT_WRITE : 0), MAP_SHARED | MAP_FIXED,
                      fd, 0) == v->rx &&
                 (one || mmap(v->rw, (size_t)v->len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == v->rw);
        if (fd >= 0) close(fd);
        if (!ok) {
            static const char msg[] = "tarvo: cannot give the forked process its own code memory\n";
            ssize_t w = write(2, msg, sizeof msg - 1);
            (void)w;
            _exit(127);
        }
    }
}

void a32_backend_jit_thread_init(void) {}

void a32_backend_jit_begin_write(void *code) { (void)code; }

int a32_backend_jit_seal_rx(void *code, uint64_t len) {
    if (!code || len == 0) return -EINVAL;
    __builtin___clear_cache((char *)code, (char *)code + len);
    return 0;
}

void a32_backend_jit_free(void *addr, uint64_t len) {
    if (!addr || !len) return;
    for (int i = 0; i < JIT_VIEWS; i++) {
        jit_view *v = &g_jit_views[i];
        if (v->rx == addr) {
            if (v->rw != v->rx) munmap(v->rw, (size_t)v->len);
            v->rw = NULL;
            v->len = 0;
            __atomic_store_n(&v->rx, (uint8_t *)NULL, __ATOMIC_RELEASE);
        }
    }
    munmap(addr, (size_t)len);
}
