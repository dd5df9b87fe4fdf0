/* The compiler's integer-division helpers (__aeabi_uidiv, __aeabi_ldivmod, __udivmoddi4
 * and their kin, statically linked into programs for processors without a divide
 * instruction) recognised by their code bytes and computed by the host's UDIV, SDIV and
 * MSUB. A helper is recognised only where all of its bytes, and those of the helper it
 * calls, lie on executable pages without write permission: they can then change only
 * through a protection change or an unmapping, which invalidates the block that relies
 * on them (the ranges are recorded as the block's dependencies).
 *
 * What the host computes is what the helper returns for a non-zero divisor: the quotient
 * and remainder of truncating division, the same by construction. A zero divisor, and any
 * memory access of the helper's that could fault (its stack frame, a remainder pointer),
 * is left to the guest's own code: the branch goes there (a refused soft-TLB check), or a
 * host fault at the access is a probe, after which the interpreter runs the guest's first
 * instruction and translated code goes on through the helper itself. The helper's scratch
 * registers (r12, and r2 and r3 of the 32-bit helpers) and the flags keep what they held,
 * which the calling convention leaves undefined after a call. */
#include <string.h>

#include "a32_guest_mem.h"
#include "a64_emit.h"
#include "jit_divide.h"
#include "jit_vfp.h"

static uint64_t g_divides_replaced;

uint64_t a32_jit_divides_replaced(void) { return __atomic_load_n(&g_divides_replaced, __ATOMIC_RELAXED); }

/* Every page of [a, a + n) executable and none writable. */
static int code_readonly(a32_guest_ctx *ctx, uint32_t a, uint32_t n) {
    if (!n || (uint64_t)a + n > 0xFFFFFFFFull || !a32_guest_range_ok(ctx, a, n, A32_ACCESS_EXEC)) return 0;
    for (uint64_t p = a & ~0xFFFull; p < (uint64_t)a + n; p += 0x1000u) {
        uint32_t lo = p < a ? a : (uint32_t)p;
        if (a32_guest_range_ok(ctx, lo, 1, A32_ACCESS_WRITE)) return 0;
    }
    return 1;
}

static int bytes_match(a32_guest_ctx *ctx, uint32_t at, const a32_divide_shape *s) {
    const uint8_t *g = (const uint8_t *)(uintptr_t)(ctx->window_base + at);
    for (uint32_t i = 0; i < s->size; i++)
        if ((g[i] ^ s->bytes[i]) & s->mask[i]) return 0;
    return 1;
}

/* The target of the Thumb BL at guest address at, or 0 when the word is not a BL. */
static uint32_t thumb_bl_target(a32_guest_ctx *ctx, uint32_t at) {
    uint16_t h1, h2;
    memcpy(&h1, (const void *)(uintptr_t)(ctx->window_base + at), 2);
    memcpy(&h2, (const void *)(uintptr_t)(ctx->window_base + at + 2u), 2);
    if ((h1 & 0xF800u) != 0xF000u || (h2 & 0xD000u) != 0xD000u) return 0;
    uint32_t s = (h1 >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    if (s) off |= 0xFE000000u;
    return at + 4u + off;
}

/* The shape k entered at pc, its bytes read-only and matching: the start of its bytes. */
static int shape_at(a32_guest_ctx *ctx, uint32_t pc, const a32_divide_shape *s, uint32_t *start) {
    if (pc < s->entry) return 0;
    uint32_t at = pc - s->entry;
    if (!code_readonly(ctx, at, s->size) || !bytes_match(ctx, at, s)) return 0;
    *start = at;
    return 1;
}

int a32_divide_recognise(a32_guest_ctx *ctx, uint32_t pc, int thumb, a32_divide_match *m) {
    if (!ctx || !thumb || (pc & 1u)) return 0;
    /* the first halfwords tell the shapes apart cheaply */
    if (!a32_guest_range_ok(ctx, pc, 4, A32_ACCESS_EXEC)) return 0;
    uint32_t first;
    memcpy(&first, (const void *)(uintptr_t)(ctx->window_base + pc), 4);
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        const a32_divide_shape *s = &a32_divide_shapes[k];
        uint32_t want, mask;
        memcpy(&want, s->bytes + s->entry, 4);
        memcpy(&mask, s->mask + s->entry, 4);
        uint32_t start;
        if (!s->thumb || ((first ^ want) & mask) || !shape_at(ctx, pc, s, &start)) continue;
        memset(m, 0, sizeof *m);
        m->shape = s;
        m->range_start[0] = start;
        m->range_end[0] = start + s->size;
        m->ranges = 1;
        if (s->calls) {
            const a32_divide_shape *c = &a32_divide_shapes[s->callee];
            uint32_t target = 0, cstart = 0;
            for (uint32_t i = 0; i < s->calls; i++) {
                uint32_t t = thumb_bl_target(ctx, start + s->call_at[i]);
                if (!t || (i && t != target)) return 0;
                target = t;
            }
            if (!shape_at(ctx, target, c, &cstart)) return 0;
            m->range_start[1] = cstart;
            m->range_end[1] = cstart + c->size;
            m->ranges = 2;
        }
        return 1;
    }
    return 0;
}

/* ---- emission --------------------------------------------------------------------------- */

enum { FALLBACK_MAX = 8 };

typedef struct fallbacks {
    uint64_t at[FALLBACK_MAX];
    uint32_t n;
} fallbacks;

static void to_fallback(a32_block_buf *b, fallbacks *f, uint32_t word) {
    if (f->n < FALLBACK_MAX) f->at[f->n++] = b->count;
    a64_emit_word(b, word);
}

static void land_fallbacks(a32_block_buf *b, const fallbacks *f) {
    for (uint32_t i = 0; i < f->n; i++) {
        uint64_t at = f->at[i];
        if (b->overflow || !b->words || at >= b->count) continue;
        uint32_t w = b->words[at];
        int32_t d = (int32_t)(b->count - at);
        if ((w & 0x7E000000u) == 0x36000000u) b->words[at] = w | (((uint32_t)d & 0x3FFFu) << 5); /* TBZ/TBNZ */
        else b->words[at] = w | (((uint32_t)d & 0x7FFFFu) << 5);                                 /* CBZ/CBNZ */
    }
}

static uint32_t cbz_x(int nonzero, int rt) { return (nonzero ? 0xB5000000u : 0xB4000000u) | (uint32_t)rt; }
static uint32_t cbz_w(int nonzero, int rt) { return (nonzero ? 0x35000000u : 0x34000000u) | (uint32_t)rt; }

/* A guest access of the helper's own at [W<ra> + 0]: in the soft-TLB regime its check
 * sends a refusal to the guest's code; in the direct one a host fault at it is a probe. */
static void checked_access(a32_block_buf *b, fallbacks *f, int ra, uint32_t size, int write, uint32_t word) {
    if (b->regime2) {
        emit_hot_check(b, ra, size, write ? 8u : 0u);
        to_fallback(b, f, cbz_x(1, 23));
    } else {
        a64_vfp_probe_site(b);
    }
    a64_emit_word(b, word);
}

/* The stack bytes [sp - n, sp) the helper would write: a stack that cannot take them
 * makes the guest's own code take the fault. The words written are dead stack. */
static void stack_probe(a32_block_buf *b, fallbacks *f, uint32_t n) {
    if (!n) return;
    a64_emit_sub_imm_w(b, 0, 22, 13, n, 0);
    if (b->regime2) {
        emit_hot_check(b, 22, n, 8u);
        to_fallback(b, f, cbz_x(1, 23));
        return;
    }
    a64_vfp_probe_site(b);
    a64_emit_word(b, 0xB8204800u | (22u << 16) | (20u << 5) | 4u); /* STR W4, [X20, W22, UXTW] */
    a64_emit_sub_imm_w(b, 0, 22, 13, 4, 0);
    a64_vfp_probe_site(b);
    a64_emit_word(b, 0xB8204800u | (22u << 16) | (20u << 5) | 14u); /* STR W14, [X20, W22, UXTW] */
}

/* X<d> = W<hi>:W<lo> of two guest registers, which live zero-extended in their host
 * registers (one ORR: the low word's upper half is already 0). */
static void pair_to_x(a32_block_buf *b, int d, int lo, int hi) { a64_emit_orr_reg_x(b, d, lo, hi, 0, 32); }

static void x_to_pair(a32_block_buf *b, int lo, int hi, int x) {
    a64_emit_word(b, 0x2A0003E0u | ((uint32_t)x << 16) | (uint32_t)lo);
    a64_emit_lsr_imm_x(b, hi, x, 32);
}

static void emit_fast_path(a32_block_buf *b, const a32_divide_shape *s, fallbacks *f) {
    int sign = s->op == A32_DIV_S32 || s->op == A32_DIVMOD_S32 || s->op == A32_DIVMOD_S64 ||
               s->op == A32_DIVMOD_S64_PTR;
    uint32_t div32 = sign ? 0x1AC00C00u : 0x1AC00800u, div64 = sign ? 0x9AC00C00u : 0x9AC00800u;
    switch (s->op) {
    case A32_DIV_U32:
    case A32_DIV_S32:
        to_fallback(b, f, cbz_w(0, 1));
        a64_emit_word(b, div32 | (1u << 16) | (0u << 5) | 0u); /* DIV W0, W0, W1 */
        return;
    case A32_DIVMOD_U32:
    case A32_DIVMOD_S32:
        to_fallback(b, f, cbz_w(0, 1));
        stack_probe(b, f, s->stack);
        a64_emit_word(b, div32 | (1u << 16) | (0u << 5) | 16u); /* DIV W16, W0, W1 */
        a64_emit_msub_w(b, 1, 16, 1, 0);                       /* W1 = W0 - W16 * W1 */
        a64_emit_word(b, 0x2A1003E0u);                          /* MOV W0, W16 */
        return;
    case A32_DIVMOD_U64:
    case A32_DIVMOD_S64:
        pair_to_x(b, 16, 2, 3);
        to_fallback(b, f, cbz_x(0, 16));
        stack_probe(b, f, s->stack);
        pair_to_x(b, 17, 0, 1);
        a64_emit_word(b, div64 | (16u << 16) | (17u << 5) | 21u);            /* DIV X21, X17, X16 */
        a64_emit_word(b, 0x9B008000u | (16u << 16) | (17u << 10) | (21u << 5) | 22u); /* MSUB X22, X21, X16, X17 */
        x_to_pair(b, 0, 1, 21);
        x_to_pair(b, 2, 3, 22);
        return;
    default: /* the remainder through the pointer at [sp] */
        pair_to_x(b, 16, 2, 3);
        to_fallback(b, f, cbz_x(0, 16));
        stack_probe(b, f, s->stack);
        checked_access(b, f, 13, 4, 0, 0xB8604800u | (13u << 16) | (20u << 5) | 15u); /* LDR W15, [X20, W13, UXTW] */
        pair_to_x(b, 17, 0, 1);
        a64_emit_word(b, div64 | (16u << 16) | (17u << 5) | 21u);
        a64_emit_word(b, 0x9B008000u | (16u << 16) | (17u << 10) | (21u << 5) | 22u);
        uint64_t no_ptr = b->count;
        if (s->op == A32_DIVMOD_U64_PTR) a64_emit_word(b, cbz_w(0, 15));
        checked_access(b, f, 15, 8, 1, 0xF8204800u | (15u << 16) | (20u << 5) | 22u); /* STR X22, [X20, W15, UXTW] */
        if (s->op == A32_DIVMOD_U64_PTR && !b->overflow && b->words)
            b->words[no_ptr] |= ((uint32_t)(b->count - no_ptr) & 0x7FFFFu) << 5;
        x_to_pair(b, 0, 1, 21);
        return;
    }
}

int a32_emit_divide(a32_block_buf *b, const a32_divide_match *m, uint32_t entry_pc, int exit_to_helper) {
    fallbacks f = {.n = 0};
    if (b->dep_count + m->ranges > A32_MAX_DEPS || !a64_vfp_probe_room(b, 3) || b->vfp_pinned || b->fpcr_neon_mode ||
        b->open_branch_depth || b->count + 96u >= b->cap)
        return -1;
    (void)__atomic_add_fetch(&g_divides_replaced, 1u, __ATOMIC_RELAXED);
    /* nothing of the VFP cache lives across: the guest's code may take over at any branch */
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    b->group_open = 0;
    for (uint32_t i = 0; i < m->ranges; i++) a32_block_add_dep(b, m->range_start[i], m->range_end[i]);
    emit_fast_path(b, m->shape, &f);
    if (!exit_to_helper) {
        a64_emit_exit_branch_reg(b, 14, 1);
        land_fallbacks(b, &f);
        return 0;
    }
    uint64_t over = b->count;
    a64_emit_b(b, 0);
    land_fallbacks(b, &f);
    a64_emit_exit_branch(b, entry_pc);
    if (!b->overflow && b->words) b->words[over] |= (uint32_t)(b->count - over) & 0x3FFFFFFu;
    return 0;
}
