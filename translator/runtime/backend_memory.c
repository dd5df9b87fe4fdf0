/* Host memory for the guest window and the code cache.
 *
 * Linux layer: fixed-address mmap/mprotect/munmap/msync. Fork inheritance needs no call
 * here: private mappings are copied on fork and shared ones stay shared by default.
 * There is no per-thread JIT write protection on Linux, so the code cache is mapped
 * read-write-execute and sealing only flushes the instruction cache. */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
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

static int map_exact_anon(uintptr_t addr, uint64_t len, int host_prot, int shared) {
    void *p = mmap((void *)addr, (size_t)len, host_prot,
                   MAP_FIXED | MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE), -1, 0);
    return p == MAP_FAILED ? -errno : 0;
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

    void *p = mmap(addr, (size_t)len, host_prot, MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE),
                   -1, 0);
    if (p == MAP_FAILED) return -errno;
    if (exact && a && p != addr) {
        munmap(p, (size_t)len);
        return -EEXIST;
    }
    *out = p;
    return 0;
}

int a32_backend_map_file(void *addr, uint64_t len, uint32_t prot, int shared, int exact, int fixed,
                         int fd, uint64_t offset, void **out) {
    if (len == 0 || fd < 0 || !out) return -EINVAL;
    const uintptr_t ps = a32_backend_page_size();
    const uintptr_t a = (uintptr_t)addr;
    if (a && (exact || fixed) && ((a & (ps - 1)) || (offset & (ps - 1)))) return -EINVAL;
    int flags = (shared ? MAP_SHARED : MAP_PRIVATE) | (fixed ? MAP_FIXED : 0);
    void *p = mmap(addr, (size_t)len, a32_backend_host_prot(prot), flags, fd, (off_t)offset);
    if (p == MAP_FAILED) return -errno;
    if (!fixed && exact && a && p != addr) {
        munmap(p, (size_t)len);
        return -EEXIST;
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

void *a32_backend_jit_alloc(uint64_t len) {
    if (len == 0) return 0;
    void *p = mmap(0, (size_t)len, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? 0 : p;
}

void a32_backend_jit_thread_init(void) {}

void a32_backend_jit_begin_write(void *code) { (void)code; }

int a32_backend_jit_seal_rx(void *code, uint64_t len) {
    if (!code || len == 0) return -EINVAL;
    __builtin___clear_cache((char *)code, (char *)code + len);
    return 0;
}

void a32_backend_jit_free(void *addr, uint64_t len) {
    if (addr && len) munmap(addr, (size_t)len);
}
