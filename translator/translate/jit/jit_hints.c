/* Warm-up hints for known guest images. */
#include "jit_hints.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_diag.h"
#include "a32_elf.h"
#include "a32_engine.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "jit_internal.h"
#include "jit_sha256.h"

#define HASH_CHUNK_BYTES 8192u

/* The remembered main-image hint: its context (NULL = none), the image's load base and
 * its text range. Set and consumed on the thread that starts the guest. */
static a32_guest_ctx *guest_host_hints_ctx;
static uint32_t guest_host_hints_base;
static uint32_t guest_host_hints_text_start;
static uint32_t guest_host_hints_text_length;

/* The clock of the translation budget (tests give their own). */
static uint64_t (*hint_clock)(void) = a32_host_monotonic_ns;

void a32_hints_set_clock_for_tests(uint64_t (*clock)(void)) {
    hint_clock = clock ? clock : a32_host_monotonic_ns;
}

static int env_equals(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

int a32_realtime_audio_profile(const a32_guest_ctx *ctx) {
    return ctx && !ctx->ios_guest && !ctx->aot && !ctx->auto_aot && !ctx->single_step &&
           env_equals("ORVEX_NATIVE_ARM_PERIOD_FRAMES", "128") &&
           env_equals("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100");
}

/* SHA-256 of the first size bytes of fd; 0, or -1 on a read error or an early end. */
static int hash_file(int fd, uint64_t size, uint8_t out[32]) {
    uint8_t chunk[HASH_CHUNK_BYTES];
    a32_sha256 h;
    a32_sha256_init(&h);
    uint64_t at = 0;
    while (at < size) {
        size_t want = size - at < HASH_CHUNK_BYTES ? (size_t)(size - at) : HASH_CHUNK_BYTES;
        ssize_t got = pread(fd, chunk, want, (off_t)at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        a32_sha256_update(&h, chunk, (size_t)got);
        at += (uint64_t)got;
    }
    a32_sha256_final(&h, out);
    return 0;
}

const orvex_hint_profile *orvex_sealed_hint_for_descriptor(int fd, const orvex_hint_profile *table, size_t n) {
    struct stat st;
    if (fd < 0 || !table || n == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        (uint64_t)st.st_size > ORVEX_HINT_MAX_FILE_BYTES)
        return NULL;
    uint64_t size = (uint64_t)st.st_size;
    size_t i = 0;
    while (i < n && table[i].file_size != size) i++;
    if (i == n) return NULL;
    uint8_t digest[32];
    if (hash_file(fd, size, digest) != 0) return NULL;
    for (; i < n; i++)
        if (table[i].file_size == size && memcmp(table[i].sha256, digest, sizeof digest) == 0) return &table[i];
    return NULL;
}

size_t orvex_compile_sealed_hints(a32_guest_ctx *ctx, const orvex_hint_profile *profile, uint32_t base,
                                  uint32_t start, uint32_t length) {
    if (!ctx || !profile) return 0;
    uint64_t t0 = hint_clock();
    if (t0 == 0) return 0;
    uint32_t saved_it = ctx->it_state, saved_fault = ctx->fault_addr, saved_reason = ctx->exit_reason;
    const uint64_t limit = (uint64_t)start + length;
    size_t translated = 0;
    /* the clock is read before every hint, the first one too */
    for (uint64_t i = 0; profile->hints && i < profile->count; i++) {
        if (hint_clock() - t0 > ORVEX_HINT_BUDGET_NS) break;
        uint32_t word = profile->hints[i];
        int thumb = (int)(word & 1u);
        uint32_t size = thumb ? 2u : 4u;
        uint64_t addr = (uint64_t)(word & ~1u) + base;
        if (addr < start || addr >= 0x100000000ull || addr + size > limit || (addr & (size - 1u)) != 0 ||
            !a32_jit_range_executable(ctx, (uint32_t)addr, size))
            continue;
        ctx->it_state = 0;
        if (a32_jit_compile_block(ctx, (uint32_t)addr, thumb, NULL)) translated++;
    }
    ctx->it_state = saved_it;
    ctx->fault_addr = saved_fault;
    ctx->exit_reason = saved_reason;
    int rc = a32_jit_flush_batch(ctx);
    if (ctx->stats) a32_diag_printf("sealed code hints %zu/%zu rc=%d\n", translated, (size_t)profile->count, rc);
    return translated;
}

static void forget_main_hint(void) {
    guest_host_hints_ctx = NULL;
    guest_host_hints_base = guest_host_hints_text_start = guest_host_hints_text_length = 0;
}

/* A region record that is read-execute without write and holds [start, start + length). */
static int sealed_text_region(a32_guest_ctx *ctx, uint32_t start, uint32_t length) {
    uint64_t end = (uint64_t)start + length;
    for (int pass = 0; pass < 2; pass++) {
        uint64_t n = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
        for (uint64_t i = 0; i < n; i++) {
            const a32_region *r = &ctx->regions[i];
            if ((r->prot & 7u) == (A32_PROT_READ | A32_PROT_EXEC) && r->start <= start && end <= r->end) return 1;
        }
        a32_vm_sync_ctx(ctx);
    }
    return 0;
}

void a32_hints_prepare_main_with(a32_guest_ctx *ctx, int fd, const void *load_info,
                                 const orvex_hint_profile *profile, uint64_t text_length) {
    forget_main_hint();
    const a32_load_info *info = (const a32_load_info *)load_info;
    if (!info || !a32_realtime_audio_profile(ctx)) return;
    if (info->text_lo != info->load_base || info->text_hi < info->text_lo ||
        (uint64_t)(info->text_hi - info->text_lo) != text_length)
        return;
    if (!orvex_sealed_hint_for_descriptor(fd, profile, 1)) return;
    if (!sealed_text_region(ctx, info->text_lo, info->text_hi - info->text_lo)) return;
    guest_host_hints_ctx = ctx;
    guest_host_hints_base = info->load_base;
    guest_host_hints_text_start = info->text_lo;
    guest_host_hints_text_length = info->text_hi - info->text_lo;
}

void a32_prepare_sealed_host_hints(a32_guest_ctx *ctx, const void *image_desc, const void *load_info) {
    int fd = image_desc ? *(const int *)image_desc : -1;
    a32_hints_prepare_main_with(ctx, fd, load_info, &orvex_guest_host_profile, orvex_guest_host_text_length);
}

int a32_hints_load_cache_with(a32_guest_ctx *ctx, const orvex_hint_profile *profile) {
    if (ctx && guest_host_hints_ctx == ctx) {
        uint32_t base = guest_host_hints_base, start = guest_host_hints_text_start;
        uint32_t length = guest_host_hints_text_length;
        forget_main_hint();
        orvex_compile_sealed_hints(ctx, profile, base, start, length);
    }
    return -1;
}

int a32_sealed_hints_load_cache(a32_guest_ctx *ctx) {
    return a32_hints_load_cache_with(ctx, &orvex_guest_host_profile);
}

int a32_hints_load_fd_with(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr, uint32_t len,
                           uint32_t prot, const orvex_hint_profile *table, size_t n) {
    if (ctx && (prot & 7u) == (A32_PROT_READ | A32_PROT_EXEC))
        orvex_compile_sealed_hints(ctx, orvex_sealed_hint_for_descriptor(fd, table, n), image_base, map_addr, len);
    return -1;
}

int a32_sealed_hints_load_fd(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr,
                             uint32_t len, uint32_t prot) {
    return a32_hints_load_fd_with(ctx, fd, image_base, map_addr, len, prot, orvex_hint_profiles,
                                  orvex_hint_profile_count);
}

/* ---- the successors of what the first period ran ----------------------------------------- */

#define SUCCESSOR_KEYS 2048u
#define SUCCESSOR_ROUNDS 8u

size_t a32_jit_translate_successors(a32_guest_ctx *ctx, uint64_t budget_ns) {
    if (!ctx || !g_code_cache) return 0;
    uint64_t t0 = hint_clock();
    if (t0 == 0) return 0;
    static uint32_t keys[SUCCESSOR_KEYS];
    uint32_t saved_it = ctx->it_state, saved_fault = ctx->fault_addr, saved_reason = ctx->exit_reason;
    size_t translated = 0;
    int out_of_time = 0;
    for (uint32_t round = 0; round < SUCCESSOR_ROUNDS && !out_of_time; round++) {
        uint32_t n = 0;
        a32_jit_lock();
        uint32_t e = g_cache_epoch;
        for (uint64_t i = 0; e && i < g_active_ht_count && n < SUCCESSOR_KEYS; i++) {
            const a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
            if (!a32_jit_record_live(r, e)) continue;
            for (uint32_t k = 0; k < A32_MAX_EXITS && n < SUCCESSOR_KEYS; k++)
                if (r->exit_pcs[k] && !r->exit_recs[k]) keys[n++] = r->exit_pcs[k];
            if ((r->call_flag & 1u) && r->ret_pc && !r->ret_rec && n < SUCCESSOR_KEYS) keys[n++] = r->ret_pc;
        }
        a32_jit_unlock();
        size_t before = translated;
        for (uint32_t i = 0; i < n; i++) {
            if (hint_clock() - t0 > budget_ns) {
                out_of_time = 1;
                break;
            }
            uint32_t key = keys[i];
            int thumb = (int)(key & 1u);
            uint32_t addr = key & ~1u, size = thumb ? 2u : 4u;
            if (a32_jit_block_tabled(key) || !a32_jit_range_executable(ctx, addr, size)) continue;
            ctx->it_state = 0;
            if (a32_jit_compile_block(ctx, addr, thumb, NULL)) translated++;
        }
        if (translated == before) break;
    }
    ctx->it_state = saved_it;
    ctx->fault_addr = saved_fault;
    ctx->exit_reason = saved_reason;
    int rc = a32_jit_flush_batch(ctx);
    if (ctx->stats) a32_diag_printf("successors of the first period %zu rc=%d\n", translated, rc);
    return translated;
}
