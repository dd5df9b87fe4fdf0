/* One-instruction blocks kept between single steps. The lock-step tester runs the
 * translator one guest instruction at a time, and a program passes the same instructions
 * over and over: translating each afresh filled the code space with copies (and, under an
 * emulator, made it translate every copy again). A step's block is kept in a slot keyed
 * by its pc, the IT state it starts in and the MMU regime it was built for, and reused
 * while the instruction's bytes are the ones it was translated from, the code space has
 * not been reset and the fault map still reaches it. Single steps are not in the block
 * table, so nothing else finds or links them. */
#include <string.h>

#include "jit_internal.h"
#include "a32_vm32.h"

#define STEP_SLOTS 65536u

typedef struct step_slot {
    uint32_t key; /* pc | Thumb bit */
    uint32_t it;
    uint8_t used;
    uint8_t regime2;
    uint8_t len;       /* bytes of the instruction, 2 or 4 */
    uint32_t insn;     /* those bytes, low ones first */
    uint32_t size;     /* host bytes */
    uint64_t host;
    uint64_t generation;
    uint64_t side_first; /* the block's fault-map records */
    uint64_t side_count;
} step_slot;

/* One thread's table: the first thread to single-step owns it, others translate each time. */
static step_slot g_slots[STEP_SLOTS];
static uint8_t g_slots_taken;
static _Thread_local uint8_t t_owns_slots;
static _Thread_local a32_block_entry t_step_scratch;

static int owns_slots(void) {
    if (t_owns_slots) return 1;
    uint8_t expected = 0;
    if (__atomic_compare_exchange_n(&g_slots_taken, &expected, 1u, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        t_owns_slots = 1;
    return t_owns_slots;
}

/* 2 or 4: a Thumb halfword of 0xE800 or above starts a 32-bit instruction. */
static uint32_t insn_length(const a32_guest_ctx *ctx, uint32_t p, int thumb) {
    if (!thumb) return 4u;
    uint16_t h;
    memcpy(&h, (const void *)(uintptr_t)(ctx->window_base + p), 2);
    return h >= 0xE800u ? 4u : 2u;
}

static uint32_t insn_bytes(const a32_guest_ctx *ctx, uint32_t p, uint32_t len) {
    uint32_t w = 0;
    memcpy(&w, (const void *)(uintptr_t)(ctx->window_base + p), len);
    return w;
}

/* The fault map keeps the newest A32_SIDE_SIZE records. */
static int side_records_kept(const step_slot *s) {
    uint64_t n = __atomic_load_n(&g_side_table_count, __ATOMIC_ACQUIRE);
    uint64_t oldest = n > A32_SIDE_SIZE ? n - A32_SIDE_SIZE : 0;
    return s->side_first >= oldest && s->side_first + s->side_count <= n;
}

void *a32_jit_single_step_code(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size) {
    uint32_t mask = thumb ? ~1u : ~3u;
    uint32_t p = pc & mask, key = p | (uint32_t)(thumb != 0);
    if (size) *size = 0;
    if (!ctx || !g_code_cache) return NULL;
    /* the entry IT state the translation is built for, as the block lookup decides it */
    if (!(thumb && (ctx->it_state & 0xFu) && (ctx->it_state >> 4) != 0xFu)) ctx->it_state = 0;
    uint32_t it = thumb ? ctx->it_state : 0u;
    uint8_t regime2 = (uint8_t)(a32_vm32_current_regime() == A32_REGIME_SOFT && a32_vm32_tlb_base != NULL);
    step_slot *s = NULL;
    uint32_t len = 0;
    if (owns_slots() && a32_jit_range_executable(ctx, p, thumb ? 2u : 4u)) {
        len = insn_length(ctx, p, thumb);
        if (len == 4u && thumb && !a32_jit_range_executable(ctx, p, 4u)) len = 0;
    }
    if (len) {
        s = &g_slots[a32_lowbias32(key ^ (it << 24)) & (STEP_SLOTS - 1u)];
        if (s->used && s->key == key && s->it == it && s->regime2 == regime2 && s->len == len &&
            s->insn == insn_bytes(ctx, p, len)) {
            a32_jit_lease_take();
            if (s->generation == __atomic_load_n(&g_code_generation, __ATOMIC_ACQUIRE) && side_records_kept(s) &&
                !a32_jit_batch_pending()) {
                if (size) *size = s->size;
                return (void *)(uintptr_t)s->host;
            }
            a32_jit_lease_release();
        }
    }
    a32_block_lookup l;
    memset(&l, 0, sizeof l);
    memset(&t_step_scratch, 0, sizeof t_step_scratch);
    a32_block_entry *r = a32_jit_lookup_or_compile_entry(ctx, pc, thumb, &t_step_scratch, 1, &l);
    if (!r) return NULL;
    if (size) *size = l.host_size;
    /* the lease now held keeps the code space from a reset until the step has run */
    if (s && r == &t_step_scratch && l.host_size) {
        s->used = 1;
        s->key = key;
        s->it = it;
        s->regime2 = regime2;
        s->len = (uint8_t)len;
        s->insn = insn_bytes(ctx, p, len);
        s->size = l.host_size;
        s->host = l.host;
        s->generation = __atomic_load_n(&g_code_generation, __ATOMIC_ACQUIRE);
        s->side_first = t_step_scratch.side_first;
        s->side_count = t_step_scratch.side_count;
    }
    return (void *)(uintptr_t)l.host;
}
