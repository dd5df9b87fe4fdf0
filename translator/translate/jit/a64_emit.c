/* A64 field packers and the short sequences built from them: immediates, the ARM
 * shifter with its carry, ARM flag updates and patched forward branches. */
#include <assert.h>
#include <string.h>

#include "a64_emit.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#define R(x) ((uint32_t)(x) & 31u)

void a32_block_buf_prepare(a32_block_buf *b, uint32_t *words, uint64_t cap, a32_guest_ctx *ctx,
                           uint32_t start_pc, int thumb) {
    memset(b, 0, sizeof *b);
    b->words = words;
    b->cap = cap;
    b->ctx = ctx;
    b->start_pc = start_pc;
    b->cur_pc = start_pc;
    b->thumb = (uint8_t)(thumb != 0);
    b->stats = ctx ? ctx->stats : 0;
}

int a32_block_add_dep(a32_block_buf *b, uint32_t start, uint32_t end) {
    if (end <= start) return 0;
    for (uint32_t i = 0; i < b->dep_count; i++) {
        if (start <= b->dep_end[i] && end >= b->dep_start[i]) {
            if (start < b->dep_start[i]) b->dep_start[i] = start;
            if (end > b->dep_end[i]) b->dep_end[i] = end;
            return 0;
        }
    }
    if (b->dep_count >= A32_MAX_DEPS) return -1;
    b->dep_start[b->dep_count] = start;
    b->dep_end[b->dep_count++] = end;
    return 0;
}

void a64_emit_word(a32_block_buf *b, uint32_t w) {
    if (b->count < b->cap && b->words) {
        b->words[b->count++] = w;
    } else if (!b->words && b->count < b->cap) {
        b->count++; /* sizing pass */
    } else {
        b->overflow = 1;
    }
}

void a64_emit_movz_w(a32_block_buf *b, int rd, uint32_t imm16, int hw) {
    assert(imm16 <= 0xFFFFu && (hw == 0 || hw == 1));
    a64_emit_word(b, 0x52800000u | ((uint32_t)hw << 21) | (imm16 << 5) | R(rd));
}
void a64_emit_movk_w(a32_block_buf *b, int rd, uint32_t imm16, int hw) {
    assert(imm16 <= 0xFFFFu && (hw == 0 || hw == 1));
    a64_emit_word(b, 0x72800000u | ((uint32_t)hw << 21) | (imm16 << 5) | R(rd));
}
void a64_emit_movz_x(a32_block_buf *b, int rd, uint32_t imm16, int hw) {
    a64_emit_word(b, 0xD2800000u | ((uint32_t)hw << 21) | ((imm16 & 0xFFFFu) << 5) | R(rd));
}
void a64_emit_movk_x(a32_block_buf *b, int rd, uint32_t imm16, int hw) {
    a64_emit_word(b, 0xF2800000u | ((uint32_t)hw << 21) | ((imm16 & 0xFFFFu) << 5) | R(rd));
}
void a64_emit_mov_imm64(a32_block_buf *b, int rd, uint64_t v) {
    a64_emit_movz_x(b, rd, (uint32_t)(v & 0xFFFFu), 0);
    for (int hw = 1; hw < 4; hw++) {
        uint32_t part = (uint32_t)(v >> (16 * hw)) & 0xFFFFu;
        if (part) a64_emit_movk_x(b, rd, part, hw);
    }
}

static uint32_t shifted(uint32_t base, int rd, int rn, int rm, int shift, int amount) {
    assert(shift >= 0 && shift <= 3 && amount >= 0 && amount <= 31);
    return base | ((uint32_t)shift << 22) | (R(rm) << 16) | ((uint32_t)amount << 10) | (R(rn) << 5) | R(rd);
}

void a64_emit_mov_w(a32_block_buf *b, int rd, int rm) {
    if (rd == rm) return;
    a64_emit_word(b, shifted(0x2A000000u, rd, 31, rm, 0, 0));
}
void a64_emit_mov_x(a32_block_buf *b, int rd, int rm) {
    if (rd == rm) return;
    a64_emit_word(b, shifted(0xAA000000u, rd, 31, rm, 0, 0));
}
void a64_emit_orr_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(0x2A000000u, rd, rn, rm, shift, amount));
}
void a64_emit_orn_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(0x2A200000u, rd, rn, rm, shift, amount));
}
void a64_emit_eor_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(0x4A000000u, rd, rn, rm, shift, amount));
}
void a64_emit_mvn_reg_w(a32_block_buf *b, int rd, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(0x2A200000u, rd, 31, rm, shift, amount));
}
void a64_emit_and_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(s ? 0x6A000000u : 0x0A000000u, rd, rn, rm, shift, amount));
}
void a64_emit_bic_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount) {
    a64_emit_word(b, shifted(s ? 0x6A200000u : 0x0A200000u, rd, rn, rm, shift, amount));
}
void a64_emit_orr_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    assert(amount <= 63);
    a64_emit_word(b, 0xAA000000u | ((uint32_t)shift << 22) | (R(rm) << 16) | ((uint32_t)amount << 10) |
                         (R(rn) << 5) | R(rd));
}
void a64_emit_eor_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    assert(amount <= 63);
    a64_emit_word(b, 0xCA000000u | ((uint32_t)shift << 22) | (R(rm) << 16) | ((uint32_t)amount << 10) |
                         (R(rn) << 5) | R(rd));
}
void a64_emit_ands_reg_x(a32_block_buf *b, int rd, int rn, int rm) {
    a64_emit_word(b, 0xEA000000u | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_add_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount) {
    assert(shift <= 2);
    a64_emit_word(b, shifted(s ? 0x2B000000u : 0x0B000000u, rd, rn, rm, shift, amount));
}
void a64_emit_sub_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount) {
    assert(shift <= 2);
    a64_emit_word(b, shifted(s ? 0x6B000000u : 0x4B000000u, rd, rn, rm, shift, amount));
}
void a64_emit_add_uxtb_x(a32_block_buf *b, int rd, int rn, int rm, int amount) {
    a64_emit_word(b, 0x8B200000u | ((uint32_t)rm << 16) | ((uint32_t)amount << 10) | ((uint32_t)rn << 5) | (uint32_t)rd);
}

void a64_emit_add_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount) {
    assert(shift <= 2 && amount <= 63);
    a64_emit_word(b, 0x8B000000u | ((uint32_t)shift << 22) | (R(rm) << 16) | ((uint32_t)amount << 10) |
                         (R(rn) << 5) | R(rd));
}
static uint32_t addsub_imm(uint32_t base, int rd, int rn, uint32_t imm12, int sh) {
    assert(imm12 <= 0xFFFu && (sh == 0 || sh == 1));
    return base | ((uint32_t)sh << 22) | (imm12 << 10) | (R(rn) << 5) | R(rd);
}
void a64_emit_add_imm_w(a32_block_buf *b, int s, int rd, int rn, uint32_t imm12, int sh) {
    a64_emit_word(b, addsub_imm(s ? 0x31000000u : 0x11000000u, rd, rn, imm12, sh));
}
void a64_emit_sub_imm_w(a32_block_buf *b, int s, int rd, int rn, uint32_t imm12, int sh) {
    a64_emit_word(b, addsub_imm(s ? 0x71000000u : 0x51000000u, rd, rn, imm12, sh));
}
void a64_emit_add_imm_x(a32_block_buf *b, int rd, int rn, uint32_t imm12, int sh) {
    a64_emit_word(b, addsub_imm(0x91000000u, rd, rn, imm12, sh));
}
void a64_emit_sub_imm_x(a32_block_buf *b, int rd, int rn, uint32_t imm12, int sh) {
    a64_emit_word(b, addsub_imm(0xD1000000u, rd, rn, imm12, sh));
}
void a64_emit_adc_w(a32_block_buf *b, int s, int rd, int rn, int rm) {
    a64_emit_word(b, (s ? 0x3A000000u : 0x1A000000u) | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_sbc_w(a32_block_buf *b, int s, int rd, int rn, int rm) {
    a64_emit_word(b, (s ? 0x7A000000u : 0x5A000000u) | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_add_uxtw_x(a32_block_buf *b, int xd, int xn, int wm) {
    a64_emit_word(b, 0x8B204000u | (R(wm) << 16) | (R(xn) << 5) | R(xd));
}
static uint32_t bitfield(uint32_t base, int rd, int rn, int immr, int imms) {
    return base | ((uint32_t)immr << 16) | ((uint32_t)imms << 10) | (R(rn) << 5) | R(rd);
}
void a64_emit_ubfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms) {
    assert(immr >= 0 && immr < 32 && imms >= 0 && imms < 32);
    a64_emit_word(b, bitfield(0x53000000u, rd, rn, immr, imms));
}
void a64_emit_sbfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms) {
    assert(immr >= 0 && immr < 32 && imms >= 0 && imms < 32);
    a64_emit_word(b, bitfield(0x13000000u, rd, rn, immr, imms));
}
void a64_emit_bfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms) {
    assert(immr >= 0 && immr < 32 && imms >= 0 && imms < 32);
    a64_emit_word(b, bitfield(0x33000000u, rd, rn, immr, imms));
}
void a64_emit_ubfm_x(a32_block_buf *b, int rd, int rn, int immr, int imms) {
    assert(immr >= 0 && immr < 64 && imms >= 0 && imms < 64);
    a64_emit_word(b, bitfield(0xD3400000u, rd, rn, immr, imms));
}
void a64_emit_ubfx_w(a32_block_buf *b, int rd, int rn, int lsb, int width) {
    a64_emit_ubfm_w(b, rd, rn, lsb, lsb + width - 1);
}
void a64_emit_sbfx_w(a32_block_buf *b, int rd, int rn, int lsb, int width) {
    a64_emit_sbfm_w(b, rd, rn, lsb, lsb + width - 1);
}
void a64_emit_bfi_w(a32_block_buf *b, int rd, int rn, int lsb, int width) {
    a64_emit_bfm_w(b, rd, rn, (32 - lsb) & 31, width - 1);
}
void a64_emit_ubfx_x_to_w(a32_block_buf *b, int rd, int xn, int lsb, int width) {
    a64_emit_ubfm_x(b, rd, xn, lsb, lsb + width - 1);
}
void a64_emit_bfi_x(a32_block_buf *b, int xd, int xn, int lsb, int width) {
    assert(lsb >= 0 && lsb < 64 && width >= 1 && lsb + width <= 64);
    a64_emit_word(b, bitfield(0xB3400000u, xd, xn, (64 - lsb) & 63, width - 1));
}
void a64_emit_lsl_imm_w(a32_block_buf *b, int rd, int rn, int n) {
    assert(n >= 0 && n < 32);
    a64_emit_ubfm_w(b, rd, rn, (32 - n) & 31, 31 - n);
}
void a64_emit_lsr_imm_w(a32_block_buf *b, int rd, int rn, int n) { a64_emit_ubfm_w(b, rd, rn, n, 31); }
void a64_emit_asr_imm_w(a32_block_buf *b, int rd, int rn, int n) { a64_emit_sbfm_w(b, rd, rn, n, 31); }
void a64_emit_ror_imm_w(a32_block_buf *b, int rd, int rn, int n) {
    assert(n >= 0 && n < 32);
    a64_emit_word(b, 0x13800000u | (R(rn) << 16) | ((uint32_t)n << 10) | (R(rn) << 5) | R(rd));
}
void a64_emit_lsr_imm_x(a32_block_buf *b, int rd, int rn, int n) { a64_emit_ubfm_x(b, rd, rn, n, 63); }
void a64_emit_shiftv_w(a32_block_buf *b, int type, int rd, int rn, int rm) {
    assert(type >= 0 && type <= 3);
    a64_emit_word(b, 0x1AC02000u | ((uint32_t)type << 10) | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_clz_w(a32_block_buf *b, int rd, int rn) { a64_emit_word(b, 0x5AC01000u | (R(rn) << 5) | R(rd)); }
void a64_emit_rbit_w(a32_block_buf *b, int rd, int rn) { a64_emit_word(b, 0x5AC00000u | (R(rn) << 5) | R(rd)); }
void a64_emit_rev_w(a32_block_buf *b, int rd, int rn) { a64_emit_word(b, 0x5AC00800u | (R(rn) << 5) | R(rd)); }
void a64_emit_rev16_w(a32_block_buf *b, int rd, int rn) { a64_emit_word(b, 0x5AC00400u | (R(rn) << 5) | R(rd)); }
static uint32_t dp3(uint32_t base, int rd, int rn, int rm, int ra) {
    return base | (R(rm) << 16) | (R(ra) << 10) | (R(rn) << 5) | R(rd);
}
void a64_emit_madd_w(a32_block_buf *b, int rd, int rn, int rm, int ra) { a64_emit_word(b, dp3(0x1B000000u, rd, rn, rm, ra)); }
void a64_emit_msub_w(a32_block_buf *b, int rd, int rn, int rm, int ra) { a64_emit_word(b, dp3(0x1B008000u, rd, rn, rm, ra)); }
void a64_emit_umaddl_x(a32_block_buf *b, int xd, int wn, int wm, int xa) { a64_emit_word(b, dp3(0x9BA00000u, xd, wn, wm, xa)); }
void a64_emit_smaddl_x(a32_block_buf *b, int xd, int wn, int wm, int xa) { a64_emit_word(b, dp3(0x9B200000u, xd, wn, wm, xa)); }
void a64_emit_smsubl_x(a32_block_buf *b, int xd, int wn, int wm, int xa) { a64_emit_word(b, dp3(0x9B208000u, xd, wn, wm, xa)); }
void a64_emit_udiv_w(a32_block_buf *b, int rd, int rn, int rm) {
    a64_emit_word(b, 0x1AC00800u | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_sdiv_w(a32_block_buf *b, int rd, int rn, int rm) {
    a64_emit_word(b, 0x1AC00C00u | (R(rm) << 16) | (R(rn) << 5) | R(rd));
}
void a64_emit_crc32_w(a32_block_buf *b, int rd, int rn, int rm, int size, int c) {
    assert(size >= 0 && size <= 2);
    a64_emit_word(b, 0x1AC04000u | (R(rm) << 16) | ((uint32_t)(c != 0) << 12) | ((uint32_t)size << 10) |
                         (R(rn) << 5) | R(rd));
}
static uint32_t csel(uint32_t base, int rd, int rn, int rm, int cond) {
    assert(cond >= 0 && cond <= 15);
    return base | (R(rm) << 16) | ((uint32_t)cond << 12) | (R(rn) << 5) | R(rd);
}
void a64_emit_csel_w(a32_block_buf *b, int rd, int rn, int rm, int cond) { a64_emit_word(b, csel(0x1A800000u, rd, rn, rm, cond)); }
void a64_emit_csinc_w(a32_block_buf *b, int rd, int rn, int rm, int cond) { a64_emit_word(b, csel(0x1A800400u, rd, rn, rm, cond)); }
void a64_emit_csinv_w(a32_block_buf *b, int rd, int rn, int rm, int cond) { a64_emit_word(b, csel(0x5A800000u, rd, rn, rm, cond)); }
void a64_emit_csneg_w(a32_block_buf *b, int rd, int rn, int rm, int cond) { a64_emit_word(b, csel(0x5A800400u, rd, rn, rm, cond)); }
void a64_emit_mrs_nzcv(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD53B4200u | R(xt)); }
void a64_emit_msr_nzcv(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD51B4200u | R(xt)); }
void a64_emit_mrs_fpcr(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD53B4400u | R(xt)); }
void a64_emit_msr_fpcr(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD51B4400u | R(xt)); }
void a64_emit_mrs_fpsr(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD53B4420u | R(xt)); }
void a64_emit_msr_fpsr(a32_block_buf *b, int xt) { a64_emit_word(b, 0xD51B4420u | R(xt)); }

void a64_emit_b(a32_block_buf *b, int32_t disp) { a64_emit_word(b, 0x14000000u | ((uint32_t)disp & 0x3FFFFFFu)); }
void a64_emit_b_cond(a32_block_buf *b, int cond, int32_t disp) {
    a64_emit_word(b, 0x54000000u | (((uint32_t)disp & 0x7FFFFu) << 5) | ((uint32_t)cond & 15u));
}
void a64_emit_cbz_w(a32_block_buf *b, int nonzero, int rt, int32_t disp) {
    a64_emit_word(b, (nonzero ? 0x35000000u : 0x34000000u) | (((uint32_t)disp & 0x7FFFFu) << 5) | R(rt));
}
void a64_emit_cbz_x(a32_block_buf *b, int nonzero, int rt, int32_t disp) {
    a64_emit_word(b, (nonzero ? 0xB5000000u : 0xB4000000u) | (((uint32_t)disp & 0x7FFFFu) << 5) | R(rt));
}
void a64_emit_tbnz(a32_block_buf *b, int nonzero, int rt, int bit, int32_t disp) {
    a64_emit_word(b, (nonzero ? 0x37000000u : 0x36000000u) | ((uint32_t)(bit >> 5) << 31) |
                         ((uint32_t)(bit & 31) << 19) | (((uint32_t)disp & 0x3FFFu) << 5) | R(rt));
}
void a64_emit_br(a32_block_buf *b, int rn) { a64_emit_word(b, 0xD61F0000u | (R(rn) << 5)); }
void a64_emit_blr(a32_block_buf *b, int rn) { a64_emit_word(b, 0xD63F0000u | (R(rn) << 5)); }

static void ldst_uimm(a32_block_buf *b, uint32_t base, int rt, int rn, uint32_t off, unsigned scale) {
    assert((off & ((1u << scale) - 1u)) == 0 && (off >> scale) <= 0xFFFu);
    a64_emit_word(b, base | ((off >> scale) << 10) | (R(rn) << 5) | R(rt));
}
void a64_emit_ldr_imm_x(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0xF9400000u, rt, rn, off, 3); }
void a64_emit_str_imm_x(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0xF9000000u, rt, rn, off, 3); }
void a64_emit_ldr_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0xB9400000u, rt, rn, off, 2); }
void a64_emit_str_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0xB9000000u, rt, rn, off, 2); }
void a64_emit_ldrb_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0x39400000u, rt, rn, off, 0); }
void a64_emit_strb_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0x39000000u, rt, rn, off, 0); }
void a64_emit_ldrh_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0x79400000u, rt, rn, off, 1); }
void a64_emit_strh_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off) { ldst_uimm(b, 0x79000000u, rt, rn, off, 1); }

static void pair(a32_block_buf *b, uint32_t base, int rt, int rt2, int rn, int32_t off, unsigned scale) {
    int32_t imm = off >> scale;
    assert((off & ((1 << scale) - 1)) == 0 && imm >= -64 && imm <= 63);
    a64_emit_word(b, base | (((uint32_t)imm & 0x7Fu) << 15) | (R(rt2) << 10) | (R(rn) << 5) | R(rt));
}
void a64_emit_ldp_x(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0xA9400000u, rt, rt2, rn, off, 3); }
void a64_emit_stp_x(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0xA9000000u, rt, rt2, rn, off, 3); }
void a64_emit_ldp_w(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x29400000u, rt, rt2, rn, off, 2); }
void a64_emit_stp_w(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x29000000u, rt, rt2, rn, off, 2); }
void a64_emit_stp_x_pre(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0xA9800000u, rt, rt2, rn, off, 3); }
void a64_emit_ldp_x_post(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0xA8C00000u, rt, rt2, rn, off, 3); }
void a64_emit_stp_d_pre(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x6D800000u, rt, rt2, rn, off, 3); }
void a64_emit_ldp_d_post(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x6CC00000u, rt, rt2, rn, off, 3); }
void a64_emit_stp_d(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x6D000000u, rt, rt2, rn, off, 3); }
void a64_emit_ldp_d(a32_block_buf *b, int rt, int rt2, int rn, int32_t off) { pair(b, 0x6D400000u, rt, rt2, rn, off, 3); }
void a64_emit_ldar_w(a32_block_buf *b, int rt, int rn) { a64_emit_word(b, 0x88DFFC00u | (R(rn) << 5) | R(rt)); }

/* ---- immediates --------------------------------------------------------------------- */

void a64_emit_mov_imm32(a32_block_buf *b, int rd, uint32_t imm) {
    uint32_t lo = imm & 0xFFFFu, hi = imm >> 16;
    if (imm < 0x10000u) {
        a64_emit_movz_w(b, rd, lo, 0);
    } else if (lo == 0) {
        a64_emit_movz_w(b, rd, hi, 1);
    } else {
        a64_emit_movz_w(b, rd, lo, 0);
        a64_emit_movk_w(b, rd, hi, 1);
    }
}

void a64_emit_mov_pc32(a32_block_buf *b, int rd, uint32_t imm) {
    a64_emit_movz_w(b, rd, imm >> 16, 1);
    a64_emit_movk_w(b, rd, imm & 0xFFFFu, 0);
}

/* A bitmask immediate is an element of 2, 4, 8, 16 or 32 bits repeated over the word,
 * the element a run of ones rotated: found directly from the value (the smallest period,
 * the run's length and where it starts) rather than searched. */
int a64_encode_logical_imm32(uint32_t value, uint32_t *imms, uint32_t *immr) {
    if (value == 0 || value == 0xFFFFFFFFu) return 0;
    unsigned size = 32;
    while (size > 2) {
        unsigned half = size / 2;
        uint32_t m = (1u << half) - 1u;
        if ((value & m) != ((value >> half) & m)) break;
        size = half;
    }
    uint32_t emask = size == 32 ? 0xFFFFFFFFu : (1u << size) - 1u;
    uint32_t elem = value & emask;
    unsigned ones = (unsigned)__builtin_popcount(elem);
    /* the bit where the run of ones starts (it wraps round when bit 0 is set) */
    uint32_t zeros = ~elem & emask;
    unsigned start = (elem & 1u) ? ((unsigned)__builtin_ctz(zeros) + (unsigned)__builtin_popcount(zeros)) % size
                                 : (unsigned)__builtin_ctz(elem);
    uint32_t run = start == 0 ? elem : ((elem >> start) | (elem << (size - start))) & emask;
    if (run != (1u << ones) - 1u) return 0;
    if (imms) *imms = ((~(size * 2u - 1u)) & 0x3Fu) | (ones - 1u);
    if (immr) *immr = (size - start) % size;
    return 1;
}

int a64_emit_logical_imm_w(a32_block_buf *b, int opc, int rd, int rn, uint32_t imm) {
    static const uint32_t base[4] = {0x12000000u, 0x32000000u, 0x52000000u, 0x72000000u};
    uint32_t imms, immr;
    assert(opc >= 0 && opc <= 3);
    if (!a64_encode_logical_imm32(imm, &imms, &immr)) return 0;
    a64_emit_word(b, base[opc] | (immr << 16) | (imms << 10) | (R(rn) << 5) | R(rd));
    return 1;
}

void a64_emit_logical_any_w(a32_block_buf *b, int opc, int rd, int rn, uint32_t imm, int scratch) {
    if (a64_emit_logical_imm_w(b, opc, rd, rn, imm)) return;
    a64_emit_mov_imm32(b, scratch, imm);
    switch (opc) {
    case 0: a64_emit_and_reg_w(b, 0, rd, rn, scratch, 0, 0); break;
    case 1: a64_emit_orr_reg_w(b, rd, rn, scratch, 0, 0); break;
    case 2: a64_emit_eor_reg_w(b, rd, rn, scratch, 0, 0); break;
    default: a64_emit_and_reg_w(b, 1, rd, rn, scratch, 0, 0); break;
    }
}

/* ---- ARM shifter -------------------------------------------------------------------- */

static void old_carry_to_w21(a32_block_buf *b) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_ubfx_w(b, 21, 21, 29, 1);
}

void a64_emit_shift_imm_w(a32_block_buf *b, int rd, int rm, int type, int amount, int want_carry,
                          int *carry_reg) {
    int creg = 31;
    switch (type) {
    case 0:
        if (amount == 0) {
            a64_emit_mov_w(b, rd, rm);
            break;
        }
        if (want_carry) {
            a64_emit_ubfx_w(b, 17, rm, 32 - amount, 1);
            creg = 17;
        }
        a64_emit_lsl_imm_w(b, rd, rm, amount);
        break;
    case 1:
        if (want_carry) {
            if (amount == 0) a64_emit_lsr_imm_w(b, 17, rm, 31);
            else a64_emit_ubfx_w(b, 17, rm, amount - 1, 1);
            creg = 17;
        }
        if (amount == 0) a64_emit_movz_w(b, rd, 0, 0);
        else a64_emit_lsr_imm_w(b, rd, rm, amount);
        break;
    case 2:
        if (want_carry) {
            if (amount == 0) a64_emit_lsr_imm_w(b, 17, rm, 31);
            else a64_emit_ubfx_w(b, 17, rm, amount - 1, 1);
            creg = 17;
        }
        a64_emit_asr_imm_w(b, rd, rm, amount == 0 ? 31 : amount);
        break;
    default:
        if (want_carry) {
            a64_emit_ubfx_w(b, 17, rm, amount == 0 ? 0 : amount - 1, 1);
            creg = 17;
        }
        if (amount == 0) {
            old_carry_to_w21(b);
            a64_emit_lsr_imm_w(b, rd, rm, 1);
            a64_emit_orr_reg_w(b, rd, rd, 21, 0, 31);
        } else {
            a64_emit_ror_imm_w(b, rd, rm, amount);
        }
        break;
    }
    if (carry_reg) *carry_reg = creg;
}

void a64_emit_arm_shift_reg_w(a32_block_buf *b, int rd, int rm, int rs, int type, int want_carry) {
    a64_emit_ubfm_w(b, 22, rs, 0, 7); /* UXTB W22, Ws */
    if (want_carry) {
        /* W21 = amount - 1; candidate bit into bit 0 of W17 */
        a64_emit_sub_imm_w(b, 0, 21, 22, 1, 0);
        if (type == 0) {
            a64_emit_shiftv_w(b, 0, 17, rm, 21);
            a64_emit_lsr_imm_w(b, 17, 17, 31);
        } else if (type == 2) {
            /* clamp amount - 1 to 31: W23 = (amount-1) | -((amount-1) >> 5) >> 31 via ORR ASR */
            a64_emit_sub_reg_w(b, 0, 23, 31, 21, 1, 5); /* NEG W23, W21, LSR #5 */
            a64_emit_orr_reg_w(b, 23, 21, 23, 2, 31);
            a64_emit_shiftv_w(b, 1, 17, rm, 23);
        } else {
            a64_emit_shiftv_w(b, 1, 17, rm, 21);
        }
        if (type == 0 || type == 1) {
            a64_emit_sub_reg_w(b, 0, 23, 31, 21, 1, 5); /* non-zero for 33 and above (and 0) */
            a64_emit_bic_reg_w(b, 0, 17, 17, 23, 2, 31);
        }
        a64_emit_mrs_nzcv(b, 23);
        a64_emit_ubfx_w(b, 23, 23, 29, 1);
        a64_emit_bfi_w(b, 17, 23, 1, 1);
        a64_emit_lsr_imm_w(b, 23, 21, 31); /* 1 exactly when the amount is 0 */
        a64_emit_shiftv_w(b, 1, 17, 17, 23);
        a64_emit_logical_imm_w(b, 0, 17, 17, 1);
    }
    switch (type) {
    case 0:
    case 1:
        a64_emit_sub_reg_w(b, 0, 21, 31, 22, 1, 5); /* NEG W21, W22, LSR #5 */
        a64_emit_shiftv_w(b, type, rd, rm, 22);
        a64_emit_bic_reg_w(b, 0, rd, rd, 21, 2, 31);
        break;
    case 2:
        a64_emit_sub_reg_w(b, 0, 21, 31, 22, 1, 5);
        a64_emit_orr_reg_w(b, 21, 22, 21, 2, 31);
        a64_emit_shiftv_w(b, 2, rd, rm, 21);
        break;
    default:
        a64_emit_shiftv_w(b, 3, rd, rm, 22);
        break;
    }
}

/* ---- flags ---------------------------------------------------------------------------- */

/* The host's flag manipulation instructions (RMIF, CFINV: FEAT_FlagM), where it has them:
 * a flag update that keeps C and V takes them back from the old NZCV in one instruction. */
int a64_host_has_flagm(void) {
#if defined(__aarch64__) && defined(__linux__)
    static int known = -1;
    int v = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (v < 0) {
        v = (getauxval(AT_HWCAP) & HWCAP_FLAGM) != 0;
        __atomic_store_n(&known, v, __ATOMIC_RELAXED);
    }
    return v;
#elif defined(__aarch64__)
    return 0;
#else
    return 1; /* code emitted elsewhere is only inspected, never run */
#endif
}

/* RMIF X<xn>, #shift, #mask: NZCV bits under mask from X<xn> rotated right by shift. */
static void rmif(a32_block_buf *b, int xn, uint32_t shift, uint32_t mask) {
    a64_emit_word(b, 0xBA000400u | (shift << 15) | (R(xn) << 5) | (mask & 15u));
}

void a64_emit_update_nz_keep_cv(a32_block_buf *b, int rd) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
    if (a64_host_has_flagm()) {
        rmif(b, 21, 28, 3u);
        return;
    }
    a64_emit_mrs_nzcv(b, 17);
    a64_emit_ubfx_w(b, 21, 21, 28, 2);
    a64_emit_orr_reg_w(b, 17, 17, 21, 0, 28);
    a64_emit_msr_nzcv(b, 17);
}

void a64_emit_update_nz64_keep_cv(a32_block_buf *b, int xd) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_ands_reg_x(b, 31, xd, xd);
    if (a64_host_has_flagm()) {
        rmif(b, 21, 28, 3u);
        return;
    }
    a64_emit_mrs_nzcv(b, 17);
    a64_emit_ubfx_w(b, 21, 21, 28, 2);
    a64_emit_orr_reg_w(b, 17, 17, 21, 0, 28);
    a64_emit_msr_nzcv(b, 17);
}

void a64_emit_update_nzc_keep_v_imm(a32_block_buf *b, int rd, int carry) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
    if (a64_host_has_flagm()) {
        rmif(b, 21, 28, 1u);
        if (carry) a64_emit_word(b, 0xD500401Fu); /* CFINV: the TST left C clear */
        return;
    }
    a64_emit_mrs_nzcv(b, 17);
    a64_emit_ubfx_w(b, 21, 21, 28, 1);
    a64_emit_orr_reg_w(b, 17, 17, 21, 0, 28);
    if (carry) {
        a64_emit_movz_w(b, 21, 0x2000, 1);
        a64_emit_orr_reg_w(b, 17, 17, 21, 0, 0);
    }
    a64_emit_msr_nzcv(b, 17);
}

void a64_emit_update_nzc_keep_v_reg(a32_block_buf *b, int rd, int rc) {
    a64_emit_mrs_nzcv(b, 21);
    if (a64_host_has_flagm()) {
        a64_emit_bfi_w(b, 21, rc, 29, 1);
        a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
        rmif(b, 21, 28, 3u);
        return;
    }
    a64_emit_ubfx_w(b, 21, 21, 28, 1);
    a64_emit_bfi_w(b, 21, rc, 1, 1);
    a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
    a64_emit_mrs_nzcv(b, 17);
    a64_emit_orr_reg_w(b, 17, 17, 21, 0, 28);
    a64_emit_msr_nzcv(b, 17);
}

void a64_emit_logical_flags(a32_block_buf *b, int rd, int carry_known, int carry_bit, int carry_reg) {
    if (carry_known) a64_emit_update_nzc_keep_v_imm(b, rd, carry_bit);
    else if (carry_reg != 31) a64_emit_update_nzc_keep_v_reg(b, rd, carry_reg);
    else a64_emit_update_nz_keep_cv(b, rd);
}

void a64_emit_set_q_cond(a32_block_buf *b, int cond) {
    a64_emit_movz_w(b, 16, 0x0800, 1);
    a64_emit_csel_w(b, 16, 16, 31, cond);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
    a64_emit_str_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_CPSR);
}

/* ---- forward branches ------------------------------------------------------------------ */


static void close_group(a32_block_buf *b) { b->group_open = 0; }

uint64_t a64_emit_b_cond_placeholder(a32_block_buf *b, int cond) {
    close_group(b);
    if (b->vfp_dirty_mask && !b->vfp_pinned) a64_vfp_cache_flush(b);
    a64_vfp_branch_open(b);
    b->open_branch_depth++;
    uint64_t at = b->count;
    a64_emit_b_cond(b, cond, 0);
    return at;
}

static int patch19(a32_block_buf *b, uint64_t index, uint64_t target) {
    int64_t d = (int64_t)target - (int64_t)index;
    if (index >= b->count || index >= b->cap || !b->words || d < -(1 << 18) || d >= (1 << 18)) {
        b->overflow = 1;
        return 0;
    }
    b->words[index] = (b->words[index] & ~(0x7FFFFu << 5)) | (((uint32_t)d & 0x7FFFFu) << 5);
    return 1;
}

void a64_patch_b_cond(a32_block_buf *b, uint64_t index, uint64_t target) {
    close_group(b);
    if (b->vfp_dirty_mask && !b->vfp_pinned) a64_vfp_cache_flush(b);
    if (b->open_branch_depth > 0) b->open_branch_depth--;
    (void)patch19(b, index, target);
}

uint64_t a64_emit_cbz_w_placeholder(a32_block_buf *b, int nonzero, int rt) {
    close_group(b);
    if (b->vfp_dirty_mask && !b->vfp_pinned) a64_vfp_cache_flush(b);
    a64_vfp_branch_open(b);
    b->open_branch_depth++;
    uint64_t at = b->count;
    a64_emit_cbz_w(b, nonzero, rt, 0);
    return at;
}

void a64_patch_cbz_w(a32_block_buf *b, uint64_t index, uint64_t target) { a64_patch_b_cond(b, index, target); }
