/* The cold area of a block: fault stubs and page-crossing slow paths written apart from
 * the straight-line code and appended after it, with the branch fixups between the two. */
#include "a64_emit.h"

void cold_emit_word(a32_block_buf *b, uint32_t w) {
    if (b->cold_count < A32_COLD_WORDS) b->cold[b->cold_count++] = w;
    else b->overflow = 1;
}

int cold_add_fixup(a32_block_buf *b, uint32_t src, uint32_t dst, int kind) {
    if (b->fix_count >= A32_COLD_FIXUPS) {
        b->overflow = 1;
        return 0;
    }
    b->fix_src[b->fix_count] = src;
    b->fix_dst[b->fix_count] = dst;
    b->fix_kind[b->fix_count] = (uint8_t)kind;
    b->fix_count++;
    return 1;
}

/* Emits into the cold area by pointing the buffer's word area at it for a moment. */
typedef struct cold_redirect {
    uint32_t *words;
    uint64_t count, cap;
    uint8_t overflow;
} cold_redirect;

static void cold_begin(a32_block_buf *b, cold_redirect *s) {
    s->words = b->words;
    s->count = b->count;
    s->cap = b->cap;
    s->overflow = b->overflow;
    b->words = b->cold;
    b->count = b->cold_count;
    b->cap = A32_COLD_WORDS;
    b->overflow = 0;
}

static void cold_end(a32_block_buf *b, cold_redirect *s) {
    uint8_t of = b->overflow;
    b->cold_count = b->count;
    b->words = s->words;
    b->count = s->count;
    b->cap = s->cap;
    b->overflow = (uint8_t)(s->overflow | of);
}

void emit_hot_check(a32_block_buf *b, int a, uint32_t size, uint32_t word_off) {
    a64_emit_lsr_imm_w(b, 23, a, 12);
    a64_emit_add_reg_x(b, 23, 25, 23, 0, 4);
    a64_emit_ldr_imm_x(b, 23, 23, word_off);
    a64_emit_add_uxtw_x(b, 23, 23, a);
    if (size > 1) a64_emit_add_imm_x(b, 23, 23, size - 1, 0);
    a64_emit_lsr_imm_x(b, 23, 23, 12);
}

/* The fault exit of an access at pc; it is the pc-map word there (the IT state and the
 * fix-up bits: N and Z left out of NZCV are put in before leaving). */
static void fault_tail(a32_block_buf *b, int a, uint32_t pc, uint32_t it) {
    if (it & 0xFu) {
        a64_emit_mov_imm32(b, 15, it & 0xFFu);
        a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_IT);
    }
    a64_emit_str_imm_w(b, a, 19, (uint32_t)A32_CTX_OFF_FAULT);
    if (it & A32_FIX_NZ) {
        a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_NZ);
        a64_emit_update_nz_keep_cv(b, 23);
    }
    a64_emit_mov_pc32(b, 15, pc);
    a64_emit_movz_w(b, 16, 5, 0);
    a64_vfp_emit_fault_writeback(b);
    a64_emit_word(b, A64_RET);
}

void cold_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it) {
    cold_redirect s;
    cold_begin(b, &s);
    fault_tail(b, a, pc, it);
    cold_end(b, &s);
}

/* Inline fault exit (used when the cold area is full). */
void inline_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it);
void inline_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it) { fault_tail(b, a, pc, it); }

/* Cold path of a wider access whose hot probe failed: both pages checked, the access
 * done here when both allow it, then back to the hot word after the access. Returns
 * the cold index the hot CBNZ must reach. */
uint32_t cold_emit_wide_path(a32_block_buf *b, int a, uint32_t size, uint32_t word_off, uint32_t access,
                             uint32_t resume_hot, uint32_t pc, uint32_t it, int multi);
uint32_t cold_emit_wide_path(a32_block_buf *b, int a, uint32_t size, uint32_t word_off, uint32_t access,
                             uint32_t resume_hot, uint32_t pc, uint32_t it, int multi) {
    cold_redirect s;
    cold_begin(b, &s);
    uint32_t start = (uint32_t)b->count;
    /* first byte's page */
    a64_emit_lsr_imm_w(b, 23, a, 12);
    a64_emit_add_reg_x(b, 23, 25, 23, 0, 4);
    a64_emit_ldr_imm_x(b, 23, 23, word_off);
    a64_emit_add_uxtw_x(b, 23, 23, a);
    a64_emit_lsr_imm_x(b, 23, 23, 12);
    uint64_t cb1 = b->count;
    a64_emit_cbz_x(b, 1, 23, 0);
    /* top of the window */
    a64_emit_mov_w(b, 23, a);
    a64_emit_add_imm_x(b, 23, 23, size - 1, 0);
    uint64_t tb = b->count;
    a64_emit_tbnz(b, 1, 23, 32, 0);
    /* next page */
    a64_emit_lsr_imm_w(b, 23, a, 12);
    a64_emit_add_imm_w(b, 0, 23, 23, 1, 0);
    a64_emit_add_reg_x(b, 23, 25, 23, 0, 4);
    a64_emit_ldr_imm_x(b, 23, 23, word_off);
    a64_emit_add_uxtw_x(b, 23, 23, a);
    a64_emit_add_imm_x(b, 23, 23, size - 1, 0);
    a64_emit_lsr_imm_x(b, 23, 23, 12);
    uint64_t cb2 = b->count;
    a64_emit_cbz_x(b, 1, 23, 0);
    a64_emit_word(b, access);
    uint64_t back = b->count;
    a64_emit_b(b, 0);
    uint64_t stub1 = b->count;
    fault_tail(b, a, pc, it);
    /* a single access: its last byte, where the page it runs into (or the top of the
     * window) refused it, as the inline and the grouped checks report it; a transfer of
     * several words: the first byte of that page, where the interpreter's stops */
    uint64_t stub2 = b->count;
    a64_emit_add_imm_w(b, 0, 23, a, size - 1, 0);
    if (multi) (void)a64_emit_logical_imm_w(b, 0, 23, 23, 0xFFFFF000u);
    fault_tail(b, 23, pc, it);
    if (!b->overflow) {
        b->words[cb1] |= (((uint32_t)(stub1 - cb1) & 0x7FFFFu) << 5);
        b->words[cb2] |= (((uint32_t)(stub2 - cb2) & 0x7FFFFu) << 5);
        b->words[tb] |= (((uint32_t)(stub2 - tb) & 0x3FFFu) << 5);
    }
    cold_end(b, &s);
    cold_add_fixup(b, (uint32_t)back, resume_hot, 1);
    return start;
}

void a64_buf_flush_cold_stubs(a32_block_buf *b) {
    b->group_open = 0;
    if (b->cold_count == 0) return;
    if (b->cap < b->count + b->cold_count + 1 || !b->words) {
        b->overflow = 1;
        return;
    }
    uint64_t a = b->count;
    for (uint64_t i = 0; i < b->cold_count; i++) b->words[a + i] = b->cold[i];
    b->count += b->cold_count;
    for (uint64_t f = 0; f < b->fix_count; f++) {
        if (b->fix_kind[f] == 1) {
            uint64_t at = a + b->fix_src[f];
            int64_t d = (int64_t)b->fix_dst[f] - (int64_t)at;
            if (at >= b->count || d < -(1 << 25) || d >= (1 << 25)) {
                b->overflow = 1;
                continue;
            }
            b->words[at] = (b->words[at] & 0xFC000000u) | ((uint32_t)d & 0x3FFFFFFu);
        } else {
            uint64_t at = b->fix_src[f];
            int64_t d = (int64_t)(a + b->fix_dst[f]) - (int64_t)at;
            if (at >= a || d < -(1 << 18) || d >= (1 << 18)) {
                b->overflow = 1;
                continue;
            }
            b->words[at] = (b->words[at] & ~(0x7FFFFu << 5)) | (((uint32_t)d & 0x7FFFFu) << 5);
        }
    }
    if (b->words[b->count - 1] != A64_RET) a64_emit_word(b, A64_RET);
}
