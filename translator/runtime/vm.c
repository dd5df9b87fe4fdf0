/* Guest window and region table: the window reservation, region records and the guest's
 * brk, mmap2, munmap and mprotect (mremap lives in vm_mremap.c on the same cores). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "a32_vmfile.h"
#include "vm_internal.h"

static uint32_t g_vm_lock;
a32_guest_ctx *g_vm_root_ctx;
uint32_t g_vm_brk_base;
uint32_t g_vm_brk_curr;
uint32_t g_vm_mmap_cursor;
uint64_t g_vm_region_count;
/* Set by the first shared mapping since the table was last emptied (kept once the mapping
 * goes: a cheap answer to a question asked at many system calls). */
static int g_vm_shared_seen;
a32_region g_vm_regions[A32_MAX_REGIONS];

/* ---- lock and sync ---------------------------------------------------------------- */

void a32_vm_lock_acquire(void) {
    while (__atomic_exchange_n(&g_vm_lock, 1u, __ATOMIC_ACQUIRE)) sched_yield();
}

void a32_vm_lock_release(void) { __atomic_store_n(&g_vm_lock, 0u, __ATOMIC_RELEASE); }

void a32_vm_fork_child_reset(void) { __atomic_store_n(&g_vm_lock, 0u, __ATOMIC_RELEASE); }

uint32_t a32_vm_min_addr(const a32_guest_ctx *ctx) {
    const a32_guest_ctx *c = ctx ? ctx : g_vm_root_ctx;
    return (c && c->ios_guest) ? A32_VM_MIN_ADDR_MACHO : A32_VM_MIN_ADDR_LINUX;
}

void a32_vm_sync_from_ctx(a32_guest_ctx *ctx) {
    if (ctx && ctx->brk_base && ctx->brk_base != g_vm_brk_base) {
        g_vm_brk_base = ctx->brk_base;
        g_vm_brk_curr = ctx->brk_cur;
    }
}

static void publish_into(a32_guest_ctx *c) {
    c->brk_base = g_vm_brk_base;
    c->brk_cur = g_vm_brk_curr;
    c->mmap_cursor = g_vm_mmap_cursor;
    memcpy(c->regions, g_vm_regions, (size_t)g_vm_region_count * sizeof(a32_region));
    c->region_count = g_vm_region_count;
}

void a32_vm_sync_to_ctx(a32_guest_ctx *ctx) {
    if (ctx) publish_into(ctx);
    if (g_vm_root_ctx && g_vm_root_ctx != ctx) publish_into(g_vm_root_ctx);
}

void a32_vm_sync_ctx(a32_guest_ctx *ctx) {
    a32_vm_lock_acquire();
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
}

void a32_vm_invalidate_jit(a32_guest_ctx *ctx, uint32_t start, uint64_t end) {
    uint32_t from = start >= 4 ? start - 4 : 0;
    uint32_t to = end > UINT32_MAX ? UINT32_MAX : (uint32_t)end;
    a32_jit_invalidate_range(ctx, from, to);
}

/* ---- window reservation ------------------------------------------------------------ */

static int reserve_exact(uint64_t host, uint64_t len) {
    void *p = mmap((void *)(uintptr_t)host, (size_t)len, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return 0;
    if ((uint64_t)(uintptr_t)p != host) {
        munmap(p, (size_t)len);
        return 0;
    }
    return 1;
}

/* The identity window (guest address = host address, base 0) of a Linux guest is not
 * reserved whole when nothing of the host lies in the low 4 GiB: the guest's mappings are
 * made there as it maps memory (each fresh one with MAP_FIXED_NOREPLACE, so that it never
 * replaces memory of the host, a32_backend_window_on_demand) and removed when it unmaps
 * it, so an address the guest has not mapped faults as it does inside a reservation. The
 * host's own mappings do not come there later (the kernel places them top down from far
 * above), and reserving 4 GiB is costly under an emulator, which keeps a record per page
 * (and whose /proc/self/maps shows only its guest's view: the places the loader uses
 * first are tried too). */
static int g_vm_window_on_demand;

/* 1 when /proc/self/maps lists nothing that overlaps [lo, hi); 0 when it does or cannot
 * be read. */
static int host_range_free(uint64_t lo, uint64_t hi) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    size_t have = 0;
    int free_ok = 1, done = 0;
    while (free_ok && !done) {
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n < 0) {
            free_ok = 0;
            break;
        }
        done = n == 0;
        have += (size_t)n;
        buf[have] = '\0';
        char *line = buf, *nl;
        while (free_ok && (nl = strchr(line, '\n')) != NULL) {
            char *end = NULL;
            unsigned long long a = strtoull(line, &end, 16), b = 0;
            if (end && *end == '-') b = strtoull(end + 1, NULL, 16);
            else free_ok = 0; /* a line this parser does not understand: trust nothing */
            if (b > lo && a < hi) free_ok = 0;
            line = nl + 1;
        }
        have = (size_t)(buf + have - line);
        memmove(buf, line, have);
        if (have == sizeof buf - 1) free_ok = 0; /* a line longer than the buffer */
        if (done && have) free_ok = 0;
    }
    close(fd);
    return free_ok;
}

/* 1 when a page can be mapped, without replacing anything, at each place the loader and
 * the first mappings use. */
static int low_places_free(void) {
    static const uint32_t places[] = {A32_VM_MIN_ADDR_LINUX, 0x400000u, 0x3f000000u, 0x40000000u, 0xdf800000u,
                                      0xffff0000u};
    for (size_t i = 0; i < sizeof places / sizeof places[0]; i++) {
        void *want = (void *)(uintptr_t)places[i];
        void *p = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) return 0;
        munmap(p, 4096);
        if (p != want) return 0;
    }
    return 1;
}

static int reserve_window_at(uint64_t base) {
    if (base == 0) return reserve_exact(A32_VM_MIN_ADDR_LINUX, A32_WINDOW_SIZE - A32_VM_MIN_ADDR_LINUX);
    return reserve_exact(base, A32_WINDOW_SIZE);
}

/* Parses a number with a base prefix; refuses '-', overflow, trailing text, all ones. */
static int parse_window(const char *text, uint64_t *out) {
    if (!text || !*text || strchr(text, '-')) return 0;
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || !end || *end || v == UINT64_MAX) return 0;
    *out = (uint64_t)v;
    return 1;
}

int a32_vm_init(a32_guest_ctx *ctx, uint64_t window_base) {
    if (!ctx) return -1;
    uint64_t base = window_base;
    int explicit_base = window_base != A32_WINDOW_CHOOSE;
    if (!explicit_base) {
        const char *env = getenv("TARVO_WINDOW");
        if (env && *env) {
            if (!parse_window(env, &base)) {
                fprintf(stderr, "tarvo: invalid TARVO_WINDOW '%s'\n", env);
                return -1;
            }
            explicit_base = 1;
        }
    }
    int ok = 0;
    if (explicit_base) {
        if (base <= UINT64_C(0xfffffffeffffffff) && !(base & 0xfffu)) ok = reserve_window_at(base);
        if (!ok) {
            fprintf(stderr, "tarvo: failed to reserve guest window at 0x%llx\n", (unsigned long long)base);
            return -1;
        }
    } else {
        uint64_t desc_base = 0;
        if (ctx->host_desc_valid) memcpy(&desc_base, ctx->host_desc + 16, sizeof desc_base);
        if (desc_base && !(desc_base & 0xfffu) && desc_base <= UINT64_C(0xfffffffeffffffff) &&
            reserve_window_at(desc_base)) {
            base = desc_base;
            ok = 1;
        }
        if (!ok && !ctx->ios_guest && !g_vm_window_on_demand &&
            host_range_free(A32_VM_MIN_ADDR_LINUX, A32_WINDOW_SIZE) && low_places_free() &&
            a32_backend_window_on_demand() == 0) {
            base = 0;
            ok = 1;
            g_vm_window_on_demand = 1;
        }
        if (!ok && !ctx->ios_guest && !g_vm_window_on_demand && reserve_window_at(0)) {
            base = 0;
            ok = 1;
        }
        for (uint64_t cand = A32_WINDOW_SIZE; !ok && cand <= 63 * A32_WINDOW_SIZE; cand += A32_WINDOW_SIZE) {
            if (reserve_window_at(cand)) {
                base = cand;
                ok = 1;
            }
        }
        if (!ok) {
            void *p = mmap(NULL, (size_t)A32_WINDOW_SIZE, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) {
                uint64_t got = (uint64_t)(uintptr_t)p;
                if (got && !(got & (a32_backend_page_size() - 1u))) {
                    base = got;
                    ok = 1;
                } else {
                    munmap(p, (size_t)A32_WINDOW_SIZE);
                }
            }
        }
        if (!ok) {
            fputs("tarvo: unable to find free 4 GiB guest window\n", stderr);
            return -1;
        }
    }
    a32_vm_lock_acquire();
    ctx->window_base = base;
    g_vm_root_ctx = ctx;
    g_vm_brk_base = 0;
    g_vm_brk_curr = 0;
    g_vm_mmap_cursor = A32_VM_MMAP_LOW;
    g_vm_region_count = 0;
    __atomic_store_n(&g_vm_shared_seen, 0, __ATOMIC_RELEASE);
    ctx->mmap_cursor = A32_VM_MMAP_LOW;
    ctx->region_count = 0;
    a32_vm_lock_release();
    return 0;
}

/* ---- region table -------------------------------------------------------------------- */

static int same_kind(const a32_region *a, const a32_region *b) {
    return a->prot == b->prot && a->flags == b->flags && strcmp(a->name, b->name) == 0;
}

void vm_coalesce_locked(void) {
    if (g_vm_region_count < 2) return;
    uint64_t out = 0;
    for (uint64_t i = 1; i < g_vm_region_count; i++) {
        a32_region *prev = &g_vm_regions[out];
        a32_region *cur = &g_vm_regions[i];
        if (prev->end == cur->start && same_kind(prev, cur) && a32_vmfile_can_coalesce(cur->start, cur->start)) {
            prev->end = cur->end;
        } else {
            out++;
            if (out != i) g_vm_regions[out] = *cur;
        }
    }
    g_vm_region_count = out + 1;
}

static void insert_sorted(uint32_t start, uint32_t end, uint32_t prot, uint32_t flags, const char *name) {
    uint64_t pos = 0;
    while (pos < g_vm_region_count && g_vm_regions[pos].start < start) pos++;
    memmove(&g_vm_regions[pos + 1], &g_vm_regions[pos], (size_t)(g_vm_region_count - pos) * sizeof(a32_region));
    a32_region *r = &g_vm_regions[pos];
    memset(r, 0, sizeof *r);
    r->start = start;
    r->end = end;
    r->prot = prot;
    r->flags = flags & ~(A32_MAP_FIXED | A32_MAP_FIXED_NOREPLACE);
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    g_vm_region_count++;
}

int a32_vm_record_region_locked(uint32_t start, uint32_t end, uint32_t prot, uint32_t flags, const char *name) {
    if (end <= start) return -1;
    if (g_vm_region_count >= A32_MAX_REGIONS) {
        vm_coalesce_locked();
        if (g_vm_region_count >= A32_MAX_REGIONS) {
            vm_coalesce_locked();
            return -1;
        }
    }
    insert_sorted(start, end, prot, flags, name);
    if (flags & A32_MAP_SHARED) __atomic_store_n(&g_vm_shared_seen, 1, __ATOMIC_RELEASE);
    if (g_vm_region_count >= 2) vm_coalesce_locked();
    if (a32_vm32_sync_region(start, end, prot & A32_PROT_READ, prot & A32_PROT_WRITE, prot & A32_PROT_EXEC) != 0)
        return -5;
    return 0;
}

int a32_vm_record_region(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot, uint32_t flags,
                         const char *name) {
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    int rc = a32_vm_record_region_locked(start, end, prot, flags, name);
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    return rc;
}

int a32_vm_range_overlaps(uint32_t start, uint64_t end) {
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        if (r->start < end && r->end > start) return 1;
    }
    return 0;
}

/* Overlap test in which shared regions occupy whole host pages. */
int vm_range_overlaps_hostpages(uint32_t start, uint64_t end) {
    const uint64_t hp = a32_backend_page_size();
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        uint64_t rs = r->start, re = r->end;
        if ((r->flags & A32_MAP_SHARED) && hp > 4096u) {
            rs &= ~(hp - 1);
            re = (re + hp - 1) & ~(hp - 1);
        }
        if (rs < end && re > start) return 1;
    }
    return 0;
}

static int shared_overlaps(uint64_t start, uint64_t end) {
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        if ((r->flags & A32_MAP_SHARED) && r->start < end && r->end > start) return 1;
    }
    return 0;
}

int a32_vm_any_shared(void) { return __atomic_load_n(&g_vm_shared_seen, __ATOMIC_ACQUIRE); }

int a32_vm_mapped_range(uint32_t start, uint64_t end, uint32_t *out_prot, uint32_t *out_flags, char *out_name,
                        size_t name_size) {
    if (end <= start) return 0;
    uint64_t cur = start;
    const a32_region *first = NULL;
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        if (cur >= r->end) continue;
        if (cur < r->start) return 0;
        if (!first) {
            first = r;
        } else if (r->prot != first->prot || (r->flags & 0x23u) != (first->flags & 0x23u)) {
            return 0;
        }
        if (end <= r->end) {
            if (out_prot) *out_prot = first->prot;
            if (out_flags) *out_flags = first->flags;
            if (out_name && name_size) snprintf(out_name, name_size, "%s", first->name);
            return 1;
        }
        cur = r->end;
    }
    return 0;
}

int vm_unmap_regions_locked(uint32_t start, uint32_t end) {
    if (start >= end) return -EINVAL;
    uint64_t splits = 0;
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        if (r->start < start && r->end > end) splits++;
    }
    if (g_vm_region_count + splits > A32_MAX_REGIONS) return -ENOMEM;
    int rc = a32_vmfile_preflight_unmap(start, end);
    if (rc) return rc;
    rc = a32_vmfile_unmap_shared(start, end);
    if (rc) return rc;

    a32_region kept[A32_MAX_REGIONS];
    uint64_t n = 0;
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        a32_region r = g_vm_regions[i];
        if (r.end <= start || r.start >= end) {
            kept[n++] = r;
        } else if (r.start < start && r.end > end) {
            a32_region upper = r;
            r.end = start;
            upper.start = end;
            kept[n++] = r;
            kept[n++] = upper;
        } else if (r.start < start) {
            r.end = start;
            kept[n++] = r;
        } else if (r.end > end) {
            r.start = end;
            kept[n++] = r;
        }
    }
    memcpy(g_vm_regions, kept, (size_t)n * sizeof(a32_region));
    g_vm_region_count = n;
    if (a32_vm32_sync_unmap(start, end) != 0) return -5;
    return 0;
}

/* Replaces a host range of the window with fresh inaccessible memory. On hosts with
 * pages above 4 KiB only the host pages wholly inside the range are replaced: the guest
 * part of a partial host page is already inaccessible through its protection bytes, is
 * zeroed by whatever maps it next, and may share its host page with a shared mapping
 * whose file must not be touched. */
int vm_reserve_inaccessible(a32_guest_ctx *ctx, uint32_t start, uint64_t len) {
    const uint64_t hp = a32_backend_page_size();
    uint64_t lo = start, hi = (uint64_t)start + len;
    if (hp > 4096u) {
        lo = (lo + hp - 1) & ~(hp - 1);
        hi &= ~(hp - 1);
        if (lo >= hi) return 0;
    }
    void *host = a32_vm32_hva(ctx, (uint32_t)lo);
    if (g_vm_window_on_demand && ctx->window_base == 0) return a32_backend_release(host, hi - lo);
    void *out = NULL;
    return a32_backend_map_anon(host, hi - lo, 0, 1, 1, 0, &out);
}

int a32_vm_unmap_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    if ((addr & 0xfffu) || len == 0) return -EINVAL;
    uint64_t len4k = ((uint64_t)len + 0xfffu) & ~UINT64_C(0xfff);
    uint64_t end = (uint64_t)addr + len4k;
    if (addr < a32_vm_min_addr(ctx) || end > A32_VM_MAP_LIMIT) return -EINVAL;
    int rc = vm_unmap_regions_locked(addr, (uint32_t)end);
    if (rc) return rc;
    rc = vm_reserve_inaccessible(ctx, addr, len4k);
    if (rc) return rc;
    if (addr >= A32_VM_MMAP_LOW && end == g_vm_mmap_cursor) g_vm_mmap_cursor = addr;
    return 0;
}

int a32_vm_munmap(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    if (!ctx) return -EINVAL;
    if ((addr & 0xfffu) || len == 0) return -EINVAL;
    uint64_t end = (uint64_t)addr + (((uint64_t)len + 0xfffu) & ~UINT64_C(0xfff));
    if (addr < a32_vm_min_addr(ctx) || end > A32_VM_MAP_LIMIT) return -EINVAL;
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    int rc = a32_vm_unmap_locked(ctx, addr, len);
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    a32_vm_invalidate_jit(ctx, addr, end);
    return rc;
}

/* ---- mmap -------------------------------------------------------------------------------- */

static inline uint64_t round_to(uint64_t v, uint64_t g) { return (v + g - 1) & ~(g - 1); }

uint32_t a32_vm_mmap_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot, uint32_t flags,
                            int32_t fd, uint32_t pgoff, const char *name) {
    const int shared = (flags & A32_MAP_SHARED) != 0;
    const int priv = (flags & A32_MAP_PRIVATE) != 0;
    const int anon = (flags & A32_MAP_ANONYMOUS) != 0;
    const int fixed = (flags & (A32_MAP_FIXED | A32_MAP_FIXED_NOREPLACE)) != 0;
    const int file_backed = !anon && fd >= 0;
    if (len == 0 || prot > 7u || shared == priv) return (uint32_t)-EINVAL;
    if (shared) __atomic_store_n(&g_vm_shared_seen, 1, __ATOMIC_RELEASE);
    const uint64_t len4k = round_to(len, 4096u);
    if (len4k > A32_VM_MAP_LIMIT) return (uint32_t)-ENOMEM;
    const uint64_t hp = a32_backend_page_size();
    const uint64_t g = shared ? hp : 4096u;
    const uint64_t L = round_to(len4k, g);
    const uint32_t min_addr = a32_vm_min_addr(ctx);
    uint64_t start;
    int placed = 0;

    if (fixed) {
        if ((addr & 0xfffu) || addr < min_addr || (addr & (g - 1)) ||
            (shared && file_backed && (((uint64_t)pgoff * 4096u) & (g - 1))))
            return (uint32_t)-EINVAL;
        if ((uint64_t)addr + L > A32_VM_MAP_LIMIT) return (uint32_t)-ENOMEM;
        if ((flags & A32_MAP_FIXED_NOREPLACE) && a32_vm_range_overlaps(addr, (uint64_t)addr + L))
            return (uint32_t)-EEXIST;
        if (L > len4k && a32_vm_range_overlaps((uint32_t)(addr + len4k), (uint64_t)addr + L))
            return (uint32_t)-EINVAL;
        start = addr;
    } else {
        start = 0;
        if (addr) {
            uint64_t h = (uint64_t)addr & ~(g - 1) & ~UINT64_C(0xfff);
            if (h >= A32_VM_MMAP_LOW && h + L <= A32_VM_MMAP_HIGH && !a32_vm_range_overlaps((uint32_t)h, h + L))
                start = h;
        }
        if (!start) {
            if (L > A32_VM_MMAP_HIGH - A32_VM_MMAP_LOW) return (uint32_t)-ENOMEM;
            uint64_t cand = round_to(round_to(g_vm_mmap_cursor, 4096u), g);
            if (cand < A32_VM_MMAP_LOW) cand = A32_VM_MMAP_LOW;
            if (!(cand + L <= A32_VM_MMAP_HIGH && !a32_vm_range_overlaps((uint32_t)cand, cand + L))) {
                cand = A32_VM_MMAP_LOW;
                for (uint64_t i = 0; i < g_vm_region_count; i++) {
                    const a32_region *r = &g_vm_regions[i];
                    if (r->end <= cand) continue;
                    if (cand + L <= r->start) break;
                    uint64_t next = round_to(r->end, 4096u);
                    if ((r->flags & A32_MAP_SHARED) && hp > 4096u) next = round_to(next, hp);
                    cand = round_to(next, g);
                }
                if (cand + L > A32_VM_MMAP_HIGH) return (uint32_t)-ENOMEM;
            }
            start = cand;
            placed = 1;
        }
    }

    if (file_backed) {
        int rc = a32_vmfile_check_replace((uint32_t)start, (uint32_t)(start + L), shared);
        if (rc) return (uint32_t)-ENOMEM;
    }
    if (priv && hp > 4096u) {
        uint64_t lo = start & ~(hp - 1);
        uint64_t hi = round_to(start + len4k, hp);
        if (shared_overlaps(lo, start) || shared_overlaps(start + len4k, hi)) return (uint32_t)-EINVAL;
    }
    int rc = vm_unmap_regions_locked((uint32_t)start, (uint32_t)(start + len4k));
    if (rc) return (uint32_t)rc;
    if (file_backed) {
        rc = a32_vmfile_check_record((uint32_t)start, shared);
        if (rc) return (uint32_t)-ENOMEM;
    }
    uint32_t host_prot = prot | (prot >> 2);
    if (prot & A32_PROT_WRITE) host_prot = A32_PROT_READ | A32_PROT_WRITE;
    host_prot &= A32_PROT_READ | A32_PROT_WRITE;
    uint32_t cflags = (shared ? A32_VMFILE_SHARED_FLAG : A32_VMFILE_PRIVATE_FLAG) | (anon ? A32_VMFILE_ANON_FLAG : 0);
    int stage = a32_vm32_current_regime() == A32_REGIME_SOFT && priv && file_backed;
    void *out = NULL;
    rc = a32_vmfile_map_commit(a32_vm32_hva(ctx, (uint32_t)start), L, host_prot, anon ? -1 : fd,
                               (uint64_t)pgoff * 4096u, cflags, stage, &out);
    if (rc) {
        vm_reserve_inaccessible(ctx, (uint32_t)start, L);
        return (uint32_t)rc;
    }
    if (shared && file_backed) {
        rc = a32_vmfile_record_shared((uint32_t)start, (uint32_t)(start + L), fd, pgoff);
        if (rc) {
            vm_reserve_inaccessible(ctx, (uint32_t)start, L);
            return (uint32_t)rc;
        }
    }
    rc = a32_vm_record_region_locked((uint32_t)start, (uint32_t)(start + L), prot, flags,
                                     (name && *name) ? name : "[mmap]");
    if (rc) {
        a32_vmfile_unmap_shared((uint32_t)start, (uint32_t)(start + L));
        vm_unmap_regions_locked((uint32_t)start, (uint32_t)(start + L));
        vm_reserve_inaccessible(ctx, (uint32_t)start, L);
        return (uint32_t)-ENOMEM;
    }
    if (placed) g_vm_mmap_cursor = (uint32_t)(start + L);
    return (uint32_t)start;
}

uint32_t a32_vm_mmap2(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot, uint32_t flags, int32_t fd,
                      uint32_t pgoff) {
    if (!ctx) return (uint32_t)-EINVAL;
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    uint32_t result = a32_vm_mmap_locked(ctx, addr, len, prot, flags, fd, pgoff, NULL);
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    if (!a32_is_err(result)) {
        uint64_t end = (uint64_t)result + (((uint64_t)len + 0xfffu) & ~UINT64_C(0xfff));
        if ((prot & A32_PROT_EXEC) || (flags & (A32_MAP_FIXED | A32_MAP_FIXED_NOREPLACE)))
            a32_vm_invalidate_jit(ctx, result, end);
        if ((prot & A32_PROT_EXEC) && !(flags & A32_MAP_ANONYMOUS) && fd >= 0)
            a32_aot_load_fd(ctx, fd, result - pgoff * 4096u, result, len, prot);
    }
    return result;
}

/* ---- mprotect ----------------------------------------------------------------------------- */

int vm_mprotect_regions_locked(uint32_t start, uint32_t end, uint32_t prot) {
    a32_region out[A32_MAX_REGIONS];
    uint64_t n = 0;
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        a32_region r = g_vm_regions[i];
        if (r.end <= start || r.start >= end) {
            if (n >= A32_MAX_REGIONS) return -ENOMEM;
            out[n++] = r;
            continue;
        }
        if (r.start < start) {
            if (n >= A32_MAX_REGIONS) return -ENOMEM;
            a32_region lower = r;
            lower.end = start;
            out[n++] = lower;
            r.start = start;
        }
        a32_region upper = r;
        int has_upper = r.end > end;
        if (has_upper) {
            r.end = end;
            upper.start = end;
        }
        if (n >= A32_MAX_REGIONS) return -ENOMEM;
        r.prot = prot;
        out[n++] = r;
        if (has_upper) {
            if (n >= A32_MAX_REGIONS) return -ENOMEM;
            out[n++] = upper;
        }
    }
    memcpy(g_vm_regions, out, (size_t)n * sizeof(a32_region));
    g_vm_region_count = n;
    vm_coalesce_locked();
    return 0;
}

int a32_vm_protect_locked(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot) {
    if (addr < 0x1000u || (addr & 0xfffu) || prot > 7u) return -EINVAL;
    if (len == 0) return 0;
    uint64_t end = (uint64_t)addr + round_to(len, 4096u);
    if (addr < a32_vm_min_addr(ctx) || end > A32_VM_MAP_LIMIT) return -ENOMEM;
    /* Covered without gaps, counting the records the change splits. */
    uint64_t cur = addr;
    uint64_t splits = 0;
    for (uint64_t i = 0; i < g_vm_region_count && cur < end; i++) {
        const a32_region *r = &g_vm_regions[i];
        if (r->end <= cur) continue;
        if (r->start > cur) return -ENOMEM;
        if (r->start < addr) splits++;
        if (r->end > end) splits++;
        cur = r->end;
    }
    if (cur < end) return -ENOMEM;
    if (g_vm_region_count + splits > A32_MAX_REGIONS) return -ENOMEM;
    int rc = a32_vm32_protect(ctx, addr, end - addr, prot);
    if (rc) return rc;
    if (prot & A32_PROT_WRITE) a32_vmfile_promote_range(addr, end, prot & A32_PROT_READ, 1);
    a32_region saved[A32_MAX_REGIONS];
    uint64_t saved_count = g_vm_region_count;
    memcpy(saved, g_vm_regions, (size_t)saved_count * sizeof(a32_region));
    rc = vm_mprotect_regions_locked(addr, (uint32_t)end, prot);
    if (rc) {
        memcpy(g_vm_regions, saved, (size_t)saved_count * sizeof(a32_region));
        g_vm_region_count = saved_count;
        return -ENOMEM;
    }
    if (a32_vm32_sync_region(addr, end, prot & A32_PROT_READ, prot & A32_PROT_WRITE, prot & A32_PROT_EXEC) != 0)
        return -5;
    return 0;
}

int a32_vm_mprotect(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot) {
    if (!ctx) return -EINVAL;
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    int rc = a32_vm_protect_locked(ctx, addr, len, prot);
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    if (rc == 0 && len) a32_vm_invalidate_jit(ctx, addr, (uint64_t)addr + round_to(len, 4096u));
    return rc;
}

/* ---- brk ---------------------------------------------------------------------------------- */

uint32_t a32_vm_brk(a32_guest_ctx *ctx, uint32_t new_brk) {
    if (!ctx) return 0;
    a32_vm_lock_acquire();
    a32_vm_sync_from_ctx(ctx);
    const uint32_t base = g_vm_brk_base;
    const uint32_t cur = g_vm_brk_curr;
    const uint64_t limit = base < A32_VM_MMAP_LOW ? A32_VM_MMAP_LOW : A32_VM_MMAP_HIGH;
    const uint64_t old_top = round_to(cur, 4096u);
    const uint64_t new_top = round_to(new_brk, 4096u);
    int ok = base != 0 && new_brk != 0 && new_brk >= base && new_brk <= limit && new_top <= limit;
    int shrunk = 0;
    if (ok && new_top > old_top) {
        void *out = NULL;
        ok = !vm_range_overlaps_hostpages((uint32_t)old_top, new_top) &&
             a32_backend_map_anon(a32_vm32_hva(ctx, (uint32_t)old_top), new_top - old_top, 3, 1, 1, 0, &out) == 0;
        if (ok && a32_vm_record_region_locked((uint32_t)old_top, (uint32_t)new_top, 3, 0x22, "[heap]") != 0) {
            vm_unmap_regions_locked((uint32_t)old_top, (uint32_t)new_top);
            vm_reserve_inaccessible(ctx, (uint32_t)old_top, new_top - old_top);
            ok = 0;
        }
    } else if (ok && new_top < old_top) {
        ok = vm_unmap_regions_locked((uint32_t)new_top, (uint32_t)old_top) == 0;
        if (ok && vm_reserve_inaccessible(ctx, (uint32_t)new_top, old_top - new_top) != 0) {
            a32_vm_record_region_locked((uint32_t)new_top, (uint32_t)old_top, 3, 0x22, "[heap]");
            ok = 0;
        }
        shrunk = ok;
    }
    if (ok) g_vm_brk_curr = new_brk;
    const uint32_t result = g_vm_brk_curr;
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
    if (shrunk) a32_vm_invalidate_jit(ctx, (uint32_t)new_top, old_top);
    return result;
}

/* ---- cursor and test support ------------------------------------------------------------- */

void a32_vm_note_grown(uint32_t start, uint32_t end) {
    if (g_vm_mmap_cursor >= start && g_vm_mmap_cursor < end && end <= A32_VM_MMAP_HIGH) g_vm_mmap_cursor = end;
}

void a32_vm_reset_for_tests(a32_guest_ctx *ctx) {
    a32_vm_lock_acquire();
    for (uint64_t i = 0; i < g_vm_region_count; i++) {
        const a32_region *r = &g_vm_regions[i];
        /* The protection bytes go with the memory: a stale byte would let a later load
         * read a page that is no longer there. */
        a32_vm32_sync_unmap(r->start, r->end);
        vm_reserve_inaccessible(ctx, r->start, (uint64_t)r->end - r->start);
    }
    g_vm_region_count = 0;
    __atomic_store_n(&g_vm_shared_seen, 0, __ATOMIC_RELEASE);
    a32_vmfile_reset_for_tests();
    g_vm_brk_base = 0;
    g_vm_brk_curr = 0;
    g_vm_mmap_cursor = A32_VM_MMAP_LOW;
    g_vm_root_ctx = ctx;
    if (ctx) {
        ctx->brk_base = 0;
        ctx->brk_cur = 0;
    }
    a32_vm_sync_to_ctx(ctx);
    a32_vm_lock_release();
}
