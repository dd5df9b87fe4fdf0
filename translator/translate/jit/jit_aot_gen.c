/* Ahead-of-time generation (--aot): translates as much of the main image as can be found
 * without running the guest (its entry points, its function symbols, function starts
 * and branch targets found by scanning its executable code, then the ends of the blocks
 * made) and saves the translation cache. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "a32_elf.h"
#include "a32_vm.h"
#include "jit_aot.h"

static uint32_t rd32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#define GEN_MAX 4096u
#define GEN_SET 65536u

typedef struct gen {
    a32_guest_ctx *ctx;
    uint32_t addr[GEN_MAX];
    uint8_t thumb[GEN_MAX], done[GEN_MAX];
    uint32_t n, budget;
    uint32_t set[GEN_SET];
    uint32_t lo, hi;
    int ios;
    int skip_arm_prologues;
} gen;

static void add_target(gen *g, uint32_t a, int t) {
    if (g->n >= g->budget || g->n >= GEN_MAX) return;
    uint32_t key = t ? ((a & ~1u) | 1u) : (a & ~3u);
    uint32_t stored = key ? key : 0xFFFFFFFFu;
    for (uint32_t i = 0, s = (uint16_t)(key * 31153u);; i++, s = (s + 1u) & (GEN_SET - 1u)) {
        if (i == GEN_SET) return;
        if (g->set[s] == stored) return;
        if (!g->set[s]) {
            g->set[s] = stored;
            break;
        }
    }
    g->addr[g->n] = t ? (a & ~1u) : (a & ~3u);
    g->thumb[g->n] = (uint8_t)(t != 0);
    g->done[g->n] = 0;
    g->n++;
}

static void try_add(gen *g, uint32_t a, int t) {
    uint32_t size = t ? 2u : 4u;
    a = t ? (a & ~1u) : (a & ~3u);
    if (a < g->lo || (uint64_t)a + size > g->hi || !a32_jit_range_executable(g->ctx, a, size)) return;
    add_target(g, a, t);
}

static uint32_t gword(const gen *g, uint32_t a) {
    uint32_t w;
    memcpy(&w, (const void *)(uintptr_t)(g->ctx->window_base + a), 4);
    return w;
}
static uint32_t ghalf(const gen *g, uint32_t a) {
    uint16_t h;
    memcpy(&h, (const void *)(uintptr_t)(g->ctx->window_base + a), 2);
    return h;
}

static int32_t sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

static void scan_text_range(gen *g, uint32_t a, uint32_t b, int thumb) {
    if (b <= a || !a32_jit_range_executable(g->ctx, a, b - a)) return;
    if (!thumb) {
        for (uint32_t pc = (a + 3u) & ~3u; pc + 4u <= b && g->n < g->budget; pc += 4u) {
            uint32_t w = gword(g, pc), cond = w >> 28;
            int has_next = pc + 8u <= b;
            if (!g->skip_arm_prologues &&
                ((w & 0x0FFF4000u) == 0x092D4000u || w == 0xE52DE004u || (w & 0x0FFF0000u) == 0x024D0000u))
                try_add(g, pc, 0);
            if (has_next && cond != 0xFu &&
                ((w & 0x0E108000u) == 0x08108000u || (w & 0x0F000000u) == 0x0F000000u ||
                 (w & 0x0FFFFFFFu) == 0x012FFF1Eu))
                try_add(g, pc + 4u, 0);
            if (((w >> 25) & 7u) == 5u) {
                int32_t off = sext(w & 0xFFFFFFu, 24) * 4;
                if (cond != 0xFu) {
                    try_add(g, pc + 8u + (uint32_t)off, 0);
                    if ((w >> 24) & 1u) try_add(g, pc + 4u, 0);
                } else {
                    try_add(g, pc + 8u + (uint32_t)off + 2u * ((w >> 24) & 1u), 1);
                    try_add(g, pc + 4u, 0);
                }
            }
        }
        return;
    }
    for (uint32_t pc = (a + 1u) & ~1u; pc + 2u <= b && g->n < g->budget;) {
        uint32_t h = ghalf(g, pc);
        int wide = (h >> 11) >= 29u && pc + 4u <= b;
        uint32_t h2 = wide ? ghalf(g, pc + 2u) : 0, size = wide ? 4u : 2u;
        if (!wide) {
            if ((h & 0xFF00u) == 0xB500u || (h >= 0xB080u && h <= 0xB0FFu)) try_add(g, pc, 1);
            if (h == 0x4770u || (h & 0xFF00u) == 0xBD00u || (h & 0xFF00u) == 0xDF00u) {
                uint32_t q = pc + 2u;
                try_add(g, q, 1);
                while (q + 2u <= b && q - (pc + 2u) < 4u && ghalf(g, q) == 0xBF00u) try_add(g, q += 2u, 1);
            }
            if ((h & 0xF500u) == 0xB100u) try_add(g, pc + 4u + ((((h >> 9) & 1u) << 6) | (((h >> 3) & 0x1Fu) << 1)), 1);
            if (h >= 0xD000u && h <= 0xDDFFu) try_add(g, pc + 4u + (uint32_t)(sext(h & 0xFFu, 8) * 2), 1);
            if (h >= 0xE000u && h <= 0xE7FFu) try_add(g, pc + 4u + (uint32_t)(sext(h & 0x7FFu, 11) * 2), 1);
        } else {
            if (h == 0xE92Du && (h2 & 0x4000u)) try_add(g, pc, 1);
            if (h == 0xE8BDu && (h2 & 0x8000u)) try_add(g, pc + 4u, 1);
            if (h >= 0xF000u && h <= 0xF7FFu && (h2 & 0x8000u)) {
                uint32_t s = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
                int link = (h2 >> 14) & 1u, t4 = (h2 >> 12) & 1u;
                if (!link && !t4) {
                    uint32_t cond = (h >> 6) & 0xFu;
                    if (cond < 0xEu) {
                        uint32_t v = s << 20 | j2 << 19 | j1 << 18 | (h & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1;
                        try_add(g, pc + 4u + (uint32_t)sext(v, 21), 1);
                    }
                } else {
                    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
                    uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (h & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1;
                    int32_t off = sext(v, 25);
                    if (link && !t4) try_add(g, ((pc + 4u) & ~3u) + (uint32_t)off, 0);
                    else try_add(g, pc + 4u + (uint32_t)off, 1);
                    if (link) try_add(g, pc + 4u, 1);
                }
            }
        }
        pc += size;
    }
}

/* Function symbols of the image file: targets; counts ARM and Thumb functions. */
static void add_symbols(gen *g, int fd, uint32_t load_base, uint32_t *arm, uint32_t *thm) {
    uint8_t eh[52];
    if (fd < 0 || pread_full(fd, eh, sizeof eh, 0) != 0) return;
    if (rd32(eh) != 0x464C457Fu || eh[4] != 1 || eh[5] != 1 || rd32(eh + 20) != 1u) return;
    uint32_t shoff = rd32(eh + 32);
    uint32_t shentsize = (uint32_t)eh[46] | (uint32_t)eh[47] << 8, shnum = (uint32_t)eh[48] | (uint32_t)eh[49] << 8;
    if (!shoff || shentsize != 40u || shnum < 1 || shnum > 1024) return;
    static _Thread_local uint8_t chunk[4096];
    for (uint32_t i = 0; i < shnum; i++) {
        uint8_t sh[40];
        if (pread_full(fd, sh, sizeof sh, (off_t)shoff + (off_t)i * 40) != 0) return;
        uint32_t type = rd32(sh + 4), off = rd32(sh + 16), size = rd32(sh + 20), ent = rd32(sh + 36);
        if ((type != 2u && type != 11u) || ent != 16u || size < 1 || size > (16u << 20)) continue;
        for (uint32_t at = 0; at + 16u <= size && g->n < 1024u; at += sizeof chunk) {
            uint32_t k = size - at < sizeof chunk ? (size - at) & ~15u : (uint32_t)sizeof chunk;
            if (!k || pread_full(fd, chunk, k, (off_t)off + at) != 0) break;
            for (uint32_t j = 0; j + 16u <= k && g->n < 1024u; j += 16u) {
                uint32_t value = rd32(chunk + j + 4);
                uint8_t info = chunk[j + 12];
                uint16_t shndx = (uint16_t)(chunk[j + 14] | chunk[j + 15] << 8);
                if ((info & 0xFu) != 2u || !value || !shndx) continue;
                uint32_t a = value < load_base ? value + load_base : value;
                if (value & 1u) (*thm)++;
                else (*arm)++;
                try_add(g, a, (int)(value & 1u));
            }
        }
    }
}

typedef struct end_list {
    uint32_t start[GEN_MAX], end[GEN_MAX];
    uint8_t thumb[GEN_MAX];
    uint32_t n;
} end_list;

static void collect_end_pc_cb(uint32_t start, uint32_t end, int thumb, int call, uint64_t host, uint32_t words,
                              const a32_pc_map_record *map, uint32_t m, void *user) {
    (void)call;
    (void)host;
    (void)words;
    (void)map;
    (void)m;
    end_list *l = user;
    if (l->n >= GEN_MAX) return;
    l->start[l->n] = start;
    l->end[l->n] = end;
    l->thumb[l->n] = (uint8_t)thumb;
    l->n++;
}

int a32_aot_generate(a32_guest_ctx *ctx, const void *load_info, const char *p) {
    if (!ctx || !load_info || !p) return -1;
    const a32_load_info *li = load_info;
    gen *g = calloc(1, sizeof *g);
    end_list *ends = calloc(1, sizeof *ends);
    if (!g || !ends) {
        free(g);
        free(ends);
        return -1;
    }
    g->ctx = ctx;
    g->ios = ctx->ios_guest != 0;
    g->lo = g->ios ? 0x1000u : 0x10000u;
    g->hi = g->ios ? 0xFFFF8000u : 0xFFFF0000u;
    g->budget = GEN_MAX;
    uint32_t entry = li->entry, base = li->load_base;
    int et = (int)(entry & 1u);
    uint32_t me = et ? (entry & ~1u) : (entry & ~3u);
    if (me != base && a32_jit_range_executable(ctx, me, et ? 2u : 4u)) add_target(g, me, et);
    if (ctx->entry && ctx->entry != entry && (ctx->entry & ~3u) != base) {
        int ct = (int)(ctx->entry & 1u);
        uint32_t ce = ct ? (ctx->entry & ~1u) : (ctx->entry & ~3u);
        if (a32_jit_range_executable(ctx, ce, ct ? 2u : 4u)) add_target(g, ce, ct);
    }
    uint32_t arm = 0, thm = 0;
    int fd = a32_open_guest_ro(ctx, p);
    add_symbols(g, fd, base, &arm, &thm);
    if (fd >= 0) close(fd);
    int def = et;
    if ((arm || thm) && me == base) def = thm >= arm;
    if (g->ios && ctx->ios_func_starts) {
        for (uint64_t i = 0; i < ctx->ios_func_start_count; i++)
            try_add(g, ctx->ios_func_starts[i], (int)(ctx->ios_func_starts[i] & 1u));
        g->skip_arm_prologues = ctx->ios_func_start_count != 0;
    }
    /* executable regions outside the text range */
    a32_vm_sync_ctx(ctx);
    int scanned = 0;
    uint64_t nreg = ctx->region_count < A32_MAX_REGIONS ? ctx->region_count : A32_MAX_REGIONS;
    for (uint64_t i = 0; i < nreg; i++) {
        uint32_t rs = ctx->regions[i].start, re = ctx->regions[i].end;
        if (!(ctx->regions[i].prot & A32_PROT_EXEC) || rs < g->lo || re > g->hi || rs >= re) continue;
        if (li->text_lo < li->text_hi && rs < li->text_hi && re > li->text_lo) continue;
        g->budget = g->n + 1024u < GEN_MAX ? g->n + 1024u : GEN_MAX;
        scanned = 1;
        uint32_t ce = ctx->entry & ~1u;
        if (ctx->entry && ce >= rs && ce < re) {
            int ct = (int)(ctx->entry & 1u);
            scan_text_range(g, ce, re, ct);
            scan_text_range(g, rs, ce, ct);
        } else {
            scan_text_range(g, rs, re, def);
        }
    }
    if (li->text_lo < li->text_hi) {
        g->budget = scanned ? (g->n + 1280u < GEN_MAX ? g->n + 1280u : GEN_MAX) : 3584u;
        if (me >= li->text_lo && me < li->text_hi) {
            scan_text_range(g, me, li->text_hi, def);
            scan_text_range(g, li->text_lo, me, def);
        } else {
            scan_text_range(g, li->text_lo, li->text_hi, def);
        }
    }
    g->budget = GEN_MAX;
    uint32_t it = ctx->it_state, fault = ctx->fault_addr, reason = ctx->exit_reason;
    for (int round = 0; round < 6; round++) {
        uint32_t before = g->n;
        for (uint32_t i = 0; i < g->n; i++) {
            if (g->done[i]) continue;
            g->done[i] = 1;
            if (!a32_jit_range_executable(ctx, g->addr[i], g->thumb[i] ? 2u : 4u)) continue;
            ctx->it_state = 0;
            (void)a32_jit_compile_block(ctx, g->addr[i], g->thumb[i], NULL);
        }
        ends->n = 0;
        a32_jit_iter_blocks(collect_end_pc_cb, ends);
        for (uint32_t i = 0; i < ends->n; i++) {
            if (ends->end[i] - ends->start[i] <= 512u) scan_text_range(g, ends->start[i], ends->end[i], ends->thumb[i]);
            try_add(g, ends->end[i], ends->thumb[i]);
        }
        if (g->n == before) break;
    }
    ctx->it_state = it;
    ctx->fault_addr = fault;
    ctx->exit_reason = reason;
    (void)a32_jit_flush_batch(ctx);
    free(g);
    free(ends);
    return a32_aot_save_cache(ctx, p);
}
