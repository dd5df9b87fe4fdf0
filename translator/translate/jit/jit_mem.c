/* Guest loads and stores in translated code: host address = x20 + zero-extended guest
 * address; in the soft-TLB regime every access is probed first and a refused one leaves
 * the block with a fault exit. Also the exclusive, barrier and context accessors. */
#include <string.h>

#include "a64_emit.h"
#include "a32_vm32.h"

void inline_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it);
uint32_t cold_emit_wide_path(a32_block_buf *b, int a, uint32_t size, uint32_t word_off, uint32_t access,
                             uint32_t resume_hot, uint32_t pc, uint32_t it);

/* ---- access-site stage ------------------------------------------------------------------ */

typedef struct a32_mem_site {
    uint8_t bytes[24];
} a32_mem_site;

static _Thread_local a32_mem_site g_site_stage[A32_SITE_STAGE];
static _Thread_local uint32_t g_site_stage_count;
static _Thread_local uint32_t g_site_stage_base;
static _Thread_local uint8_t g_site_stage_valid;

void a32_emit_sites_reset_block(uint32_t pc);
void a32_emit_sites_flush(void);
uint32_t a32_emit_sites_staged(void);

void a32_emit_sites_reset_block(uint32_t pc) {
    if (g_site_stage_valid && g_site_stage_base == pc) {
        g_site_stage_count = 0;
        g_site_stage_valid = 0;
    }
}

/* Nothing reads the records until the ahead-of-time cache keeps them; publishing
 * empties the stage. */
void a32_emit_sites_flush(void) {
    g_site_stage_count = 0;
    g_site_stage_valid = 0;
}

uint32_t a32_emit_sites_staged(void) { return g_site_stage_valid ? g_site_stage_count : 0; }

static void put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void stage_site(a32_block_buf *b, uint32_t size, int store, int sign, int rt, int ra) {
    if (g_site_stage_valid && g_site_stage_base != b->start_pc) a32_emit_sites_flush();
    if (g_site_stage_count >= A32_SITE_STAGE) return;
    a32_mem_site *s = &g_site_stage[g_site_stage_count++];
    memset(s, 0, sizeof *s);
    put16(s->bytes + 2, (uint32_t)b->count);
    put16(s->bytes + 6, b->cur_pc - b->start_pc);
    s->bytes[8] = 4;
    s->bytes[19] = (uint8_t)size;
    s->bytes[20] = (uint8_t)((store ? 1u : 0u) | (sign ? 2u : 0u));
    s->bytes[21] = (uint8_t)rt;
    s->bytes[22] = (uint8_t)ra;
    g_site_stage_base = b->start_pc;
    g_site_stage_valid = 1;
}

/* ---- the soft-TLB check ----------------------------------------------------------------- */

static uint32_t cur_it(void) { return a32_jit_last_record_itstate(); }

void emit_soft_tlb_check(a32_block_buf *b, int ra, uint32_t size, int write, int addr_form, int xd,
                         uint32_t opcode) {
    uint32_t word_off = write ? 8u : 0u;
    uint32_t pc = b->cur_pc, it = cur_it();
    if (b->ctx) b->ctx->tlb_checks++;
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    uint32_t need_cold = size == 1 ? 12u : 48u, need_fix = size == 1 ? 1u : 2u;
    uint32_t access = addr_form ? (0x8B204000u | ((uint32_t)ra << 16) | (20u << 5) | (uint32_t)xd) : opcode;
    if (b->cold_count + need_cold <= 460u && b->fix_count + need_fix < 124u) {
        emit_hot_check(b, ra, size, word_off);
        uint64_t cbnz = b->count;
        a64_emit_cbz_x(b, 1, 23, 0);
        uint32_t cold_at;
        if (size == 1) {
            cold_at = (uint32_t)b->cold_count;
            cold_emit_fault(b, ra, pc, it);
        } else {
            cold_at = cold_emit_wide_path(b, ra, size, word_off, access, (uint32_t)(cbnz + 2), pc, it);
        }
        cold_add_fixup(b, (uint32_t)cbnz, cold_at, 0);
        return;
    }
    if (size == 1) {
        emit_hot_check(b, ra, 1, word_off);
        uint64_t ok = b->count;
        a64_emit_cbz_x(b, 0, 23, 0);
        inline_emit_fault(b, ra, pc, it);
        if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
        return;
    }
    emit_hot_check(b, ra, 1, word_off);
    uint64_t next = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    inline_emit_fault(b, ra, pc, it);
    if (!b->overflow) b->words[next] |= (((uint32_t)(b->count - next) & 0x7FFFFu) << 5);
    a64_emit_add_imm_w(b, 0, 17, ra, size - 1, 0);
    emit_hot_check(b, 17, 1, word_off);
    uint64_t ok = b->count;
    a64_emit_cbz_x(b, 0, 23, 0);
    inline_emit_fault(b, 17, pc, it);
    if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
}

/* ---- single-register accesses ----------------------------------------------------------- */

static void emit_guest_mem(a32_block_buf *b, uint32_t opcode, int rt, int ra, int store, int sign) {
    b->group_open = 0;
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    uint32_t size = 1u << (opcode >> 30);
    stage_site(b, size, store, sign, rt, ra);
    uint32_t word = opcode | ((uint32_t)ra << 16) | (20u << 5) | (uint32_t)rt;
    if (b->regime2) emit_soft_tlb_check(b, ra, size, store, 0, 0, word);
    a64_emit_word(b, word);
}

void a64_emit_guest_ldr_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0xB8604800u, rt, ra, 0, 0); }
void a64_emit_guest_str_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0xB8204800u, rt, ra, 1, 0); }
void a64_emit_guest_ldrb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38604800u, rt, ra, 0, 0); }
void a64_emit_guest_ldrsb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38A04800u, rt, ra, 0, 1); }
void a64_emit_guest_strb_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x38204800u, rt, ra, 1, 0); }
void a64_emit_guest_ldrh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78604800u, rt, ra, 0, 0); }
void a64_emit_guest_ldrsh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78A04800u, rt, ra, 0, 1); }
void a64_emit_guest_strh_w(a32_block_buf *b, int rt, int ra) { emit_guest_mem(b, 0x78204800u, rt, ra, 1, 0); }

void a64_emit_guest_addr_x(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write) {
    b->group_open = 0;
    if (b->regime2) emit_soft_tlb_check(b, ra, bytes, write, 1, xd, 0);
    a64_emit_add_uxtw_x(b, xd, 20, ra);
}

void a64_emit_guest_ldrd_w(a32_block_buf *b, int rt, int rt2, int ra) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    a64_emit_guest_addr_x(b, 17, ra, 8, 0);
    if (rt == rt2) a64_emit_ldr_imm_w(b, rt, 17, 4);
    else a64_emit_ldp_w(b, rt, rt2, 17, 0);
}

void a64_emit_guest_strd_w(a32_block_buf *b, int rt, int rt2, int ra) {
    if (b->vfp_dirty_mask) a64_vfp_cache_flush(b);
    a64_emit_guest_addr_x(b, 17, ra, 8, 1);
    a64_emit_stp_w(b, rt, rt2, 17, 0);
}

/* ---- exclusives and barriers ---------------------------------------------------------------- */

void a64_emit_ldxr_b(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x085F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_h(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x485F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_w(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0x885F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
void a64_emit_ldxr_x(a32_block_buf *b, int rt, int xn) { a64_emit_word(b, 0xC85F7C00u | ((uint32_t)xn << 5) | (uint32_t)rt); }
static uint32_t stx(uint32_t base, int rs, int rt, int xn) {
    return base | ((uint32_t)rs << 16) | ((uint32_t)xn << 5) | (uint32_t)rt;
}
void a64_emit_stxr_b(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x08007C00u, rs, rt, xn)); }
void a64_emit_stxr_h(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x48007C00u, rs, rt, xn)); }
void a64_emit_stxr_w(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0x88007C00u, rs, rt, xn)); }
void a64_emit_stxr_x(a32_block_buf *b, int rs, int rt, int xn) { a64_emit_word(b, stx(0xC8007C00u, rs, rt, xn)); }
void a64_emit_clrex(a32_block_buf *b) { a64_emit_word(b, 0xD5033F5Fu); }
void a64_emit_dmb_ish(a32_block_buf *b) { a64_emit_word(b, 0xD5033BBFu); }
void a64_emit_dsb_ish(a32_block_buf *b) { a64_emit_word(b, 0xD5033B9Fu); }
void a64_emit_isb(a32_block_buf *b) { a64_emit_word(b, 0xD5033FDFu); }
