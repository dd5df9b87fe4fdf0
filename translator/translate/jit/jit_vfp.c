/* VFP translation: the guest's scalar floating point (coprocessors 10 and 11) as AArch64
 * scalar floating-point code. Operands come through the VFP register cache into v0-v3,
 * one A64 instruction does the work under the guest's FPSCR mode (the host FPCR holds
 * its rounding, flush-to-zero and default-NaN bits while translated code runs, and the
 * host FPSR collects the cumulative flags), and the result goes back through the cache.
 *
 * What is not translated is refused before anything is emitted, and then runs in the
 * reference interpreter. The unconditional ARMv8 forms (VSEL, VMAXNM, VMINNM,
 * VRINTA-M, VCVTA-M) are translated here too. Advanced SIMD is in jit_neon.c, its
 * cryptographic instructions in jit_crypto.c. */
#include "jit_vfp.h"
#include "jit_crypto.h"

void inline_emit_fault(a32_block_buf *b, int a, uint32_t pc, uint32_t it);

static inline uint32_t bit(uint32_t w, int n) { return (w >> n) & 1u; }
static inline uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1u); }

#define KS 1
#define KD 2
#define KQ 3

#define FPSCR_CUMULATIVE 0x0800009Fu
#define FPSCR_MODE 0x07C00000u

static uint32_t dreg(uint32_t w, int hi_bit, int four_lo) { return (bit(w, hi_bit) << 4) | bits(w, four_lo + 3, four_lo); }
static uint32_t sreg(uint32_t w, int four_lo, int lo_bit) { return (bits(w, four_lo + 3, four_lo) << 1) | bit(w, lo_bit); }

/* Register operands of a data-processing word in the form coprocessor 11 (D) or 10 (S) selects. */
static uint32_t vd(uint32_t w, int dbl) { return dbl ? dreg(w, 22, 12) : sreg(w, 12, 22); }
static uint32_t vn(uint32_t w, int dbl) { return dbl ? dreg(w, 7, 16) : sreg(w, 16, 7); }
static uint32_t vm(uint32_t w, int dbl) { return dbl ? dreg(w, 5, 0) : sreg(w, 0, 5); }

/* A64 scalar floating point, type from dbl. */
static void fp3(a32_block_buf *b, uint32_t base, int dbl, int d, int n, int m) {
    a64_emit_word(b, base | (dbl ? 0x00400000u : 0u) | ((uint32_t)m << 16) | ((uint32_t)n << 5) | (uint32_t)d);
}
static void fp4(a32_block_buf *b, uint32_t base, int dbl, int d, int n, int m, int a) {
    a64_emit_word(b, base | (dbl ? 0x00400000u : 0u) | ((uint32_t)m << 16) | ((uint32_t)a << 10) |
                         ((uint32_t)n << 5) | (uint32_t)d);
}
static void fp2(a32_block_buf *b, uint32_t base, int dbl, int d, int n) { fp3(b, base, dbl, d, n, 0); }

static void fmov_w_to_s(a32_block_buf *b, int sd, int wn) { a64_emit_word(b, 0x1E270000u | ((uint32_t)wn << 5) | (uint32_t)sd); }
static void fmov_s_to_w(a32_block_buf *b, int wd, int sn) { a64_emit_word(b, 0x1E260000u | ((uint32_t)sn << 5) | (uint32_t)wd); }
static void fmov_x_to_d(a32_block_buf *b, int dd, int xn) { a64_emit_word(b, 0x9E670000u | ((uint32_t)xn << 5) | (uint32_t)dd); }

static uint32_t lane_imm5(uint32_t size_log2, uint32_t lane) { return (lane << (size_log2 + 1)) | (1u << size_log2); }

static int kind_of(int dbl) { return dbl ? KD : KS; }

/* The word just emitted wrote scratch v0 whole as a register of kind k (a store of v0 into
 * a slot right after it becomes its destination). */
static void result(a32_block_buf *b, int k) {
    b->vfp_result_at = b->count;
    b->vfp_result_h = 0;
    b->vfp_result_kind = (uint8_t)k;
}

/* The host registers the operands regs (of kind k) are read from: each one cached exactly
 * in its slot when no load for another operand can evict it any more, the others loaded
 * into their scratch registers through the cache. */
static void sources(a32_block_buf *b, int k, const uint32_t *regs, const int *scratch, int n, int *out) {
    int all = 1;
    for (int j = 0; j < n; j++) {
        out[j] = -1;
        if (a64_vfp_find_exact_slot(b, k, regs[j]) < 0) out[j] = a64_vfp_src(b, k, regs[j], scratch[j]);
    }
    for (int j = 0; j < n; j++)
        if (out[j] < 0 && a64_vfp_find_exact_slot(b, k, regs[j]) < 0) all = 0;
    for (int j = 0; j < n; j++) {
        if (out[j] >= 0) continue;
        out[j] = all ? 8 + a64_vfp_find_exact_slot(b, k, regs[j]) : a64_vfp_src(b, k, regs[j], scratch[j]);
    }
}

/* UMOV Wd, Vn.S[lane] and INS Vd.S[lane], Wn */
static void umov_s(a32_block_buf *b, int wd, int vn, uint32_t lane) {
    a64_emit_word(b, 0x0E003C00u | (lane_imm5(2, lane) << 16) | ((uint32_t)vn << 5) | (uint32_t)wd);
}
static void ins_s(a32_block_buf *b, int vd, uint32_t lane, int wn) {
    a64_emit_word(b, 0x4E001C00u | (lane_imm5(2, lane) << 16) | ((uint32_t)wn << 5) | (uint32_t)vd);
}

/* Core register from S register n, read in place where a slot holds it. */
static void s_to_core(a32_block_buf *b, int rt, uint32_t n) {
    uint32_t lane = 0;
    int hs = a64_vfp_src_lane(b, KS, n, 1, &lane);
    if (lane) umov_s(b, rt, hs, lane);
    else fmov_s_to_w(b, rt, hs);
}

/* S register n from a core register, written in place where a slot holds it. */
static void core_to_s(a32_block_buf *b, uint32_t n, int rt) {
    uint32_t lane = 0;
    int hd = a64_vfp_dst_lane(b, KS, n, &lane);
    if (hd >= 0) {
        ins_s(b, hd, lane, rt);
        return;
    }
    fmov_w_to_s(b, 0, rt);
    result(b, KS);
    vfp_str_ctx(b, KS, 0, n);
}

/* ---- guest memory ---------------------------------------------------------------------------- */

static void fp_mem(a32_block_buf *b, int load, int dbl, int h, int xn, uint32_t off) {
    uint32_t base = dbl ? (load ? 0xFD400000u : 0xFD000000u) : (load ? 0xBD400000u : 0xBD000000u);
    a64_emit_word(b, base | ((off >> (dbl ? 3 : 2)) << 10) | ((uint32_t)xn << 5) | (uint32_t)h);
}

/* The access of VLDR/VSTR at guest address w22: [X16] after the check of the soft-TLB
 * regime, else [X20, W22, UXTW] directly. */
static void fp_mem_at(a32_block_buf *b, int load, int dbl, int h) {
    if (b->regime2) {
        fp_mem(b, load, dbl, h, 16, 0);
        return;
    }
    uint32_t base = dbl ? (load ? 0xFC604800u : 0xFC204800u) : (load ? 0xBC604800u : 0xBC204800u);
    a64_emit_word(b, base | (22u << 16) | (20u << 5) | (uint32_t)h);
}

/* Leaves with a fault at the address W<rn> + off when w17 is not zero (the address is formed
 * on the way out only). */
static void fault_unless_zero17_at(a32_block_buf *b, uint32_t rn, int32_t off) {
    uint32_t pc = b->cur_pc, it = a32_jit_last_record_itstate();
    if (b->cold_count + 13u + a64_vfp_fault_writeback_words(b) <= 460u && b->fix_count + 1u < 124u) {
        uint64_t at = b->count;
        a64_emit_cbz_w(b, 1, 17, 0);
        uint32_t cold_at = (uint32_t)b->cold_count;
        cold_emit_word(b, (off >= 0 ? 0x11000000u : 0x51000000u) | (((uint32_t)(off >= 0 ? off : -off) & 0xFFFu) << 10) |
                              (rn << 5) | 22u); /* ADD/SUB W22, Wn, #|off| */
        cold_emit_fault(b, 22, pc, it);
        cold_add_fixup(b, (uint32_t)at, cold_at, 0);
        return;
    }
    uint64_t ok = b->count;
    a64_emit_cbz_w(b, 0, 17, 0);
    if (off >= 0) a64_emit_add_imm_w(b, 0, 22, (int)rn, (uint32_t)off, 0);
    else a64_emit_sub_imm_w(b, 0, 22, (int)rn, (uint32_t)-off, 0);
    inline_emit_fault(b, 22, pc, it);
    if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
}

/* Leaves with a fault at the address in w22 when w17 is not zero. */
static void fault_unless_zero17(a32_block_buf *b) {
    uint32_t pc = b->cur_pc, it = a32_jit_last_record_itstate();
    if (b->cold_count + 12u + a64_vfp_fault_writeback_words(b) <= 460u && b->fix_count + 1u < 124u) {
        uint64_t at = b->count;
        a64_emit_cbz_w(b, 1, 17, 0);
        uint32_t cold_at = (uint32_t)b->cold_count;
        cold_emit_fault(b, 22, pc, it);
        cold_add_fixup(b, (uint32_t)at, cold_at, 0);
        return;
    }
    uint64_t ok = b->count;
    a64_emit_cbz_w(b, 0, 17, 0);
    inline_emit_fault(b, 22, pc, it);
    if (!b->overflow) b->words[ok] |= (((uint32_t)(b->count - ok) & 0x7FFFFu) << 5);
}

/* The access of a VLDR/VSTR (or of a one-register VLDM/VSTM) at W<rn> + off. The word
 * alignment the guest's instruction requires is checked once per base register in a run of
 * floating-point instructions (b->vfp_aligned: core registers known to be aligned, cleared
 * by every instruction that may write a core register); where the window is at 0 the access
 * is [X<rn>, #off] on the guest register. A refused alignment reports rn + off. */
static void vfp_single(a32_block_buf *b, uint32_t pc, uint32_t rn, int32_t off, int load, int dbl, uint32_t d,
                       int aligned_only) {
    int kind = kind_of(dbl);
    uint32_t size = dbl ? 8u : 4u;
    int host = rn != 15 && a64_host_addressing(b, (int)rn) &&
               ((off >= 0 && off % (int32_t)size == 0 && off / (int32_t)size <= 4095) || (off >= -256 && off <= 255));
    int check = aligned_only && rn != 15 && !(b->vfp_aligned & (1u << rn));
    uint32_t form = 0;
    if (host) {
        uint32_t base = dbl ? (load ? 0xFC400000u : 0xFC000000u) : (load ? 0xBC400000u : 0xBC000000u);
        if (off >= 0 && off % (int32_t)size == 0 && off / (int32_t)size <= 4095)
            form = base | 0x01000000u | (((uint32_t)off / size) << 10) | (rn << 5);
        else
            form = base | (((uint32_t)off & 0x1FFu) << 12) | (rn << 5);
    } else if (rn == 15) {
        a64_emit_mov_imm32(b, 22, (uint32_t)((pc & ~3u) + 8u + (uint32_t)off));
    } else if (off >= 0) {
        a64_emit_add_imm_w(b, 0, 22, (int)rn, (uint32_t)off, 0);
    } else {
        a64_emit_sub_imm_w(b, 0, 22, (int)rn, (uint32_t)-off, 0);
    }
    int h;
    if (load) {
        a64_vfp_access_begin(b);
        if (check) {
            a64_emit_logical_imm_w(b, 0, 17, (int)rn, 3u);
            if (host) fault_unless_zero17_at(b, rn, off);
            else fault_unless_zero17(b);
        }
        if (b->regime2 && !host) a64_emit_guest_addr_x_live(b, 16, 22, size, 0);
        h = b->open_branch_depth == 0 ? a64_vfp_claim_for_load(b, kind, d) : -1;
        if (h < 0) a64_vfp_live_site(b, b->vfp_dirty_mask);
        if (host) a64_emit_word(b, form | (uint32_t)(h >= 0 ? h : 0));
        else fp_mem_at(b, 1, dbl, h >= 0 ? h : 0); /* straight into the register's slot */
        if (h < 0) vfp_str_ctx(b, kind, 0, d);
    } else {
        h = a64_vfp_src_reg(b, kind, d, 0);
        a64_vfp_access_begin(b);
        if (check) {
            a64_emit_logical_imm_w(b, 0, 17, (int)rn, 3u);
            if (host) fault_unless_zero17_at(b, rn, off);
            else fault_unless_zero17(b);
        }
        if (b->regime2 && !host) a64_emit_guest_addr_x_live(b, 16, 22, size, 1);
        a64_vfp_live_site(b, b->vfp_dirty_mask);
        if (host) a64_emit_word(b, form | (uint32_t)h);
        else fp_mem_at(b, 0, dbl, h);
    }
    if (check && b->open_branch_depth == 0) b->vfp_aligned |= 1u << rn;
}

/* VLDM/VSTM of D registers off guest register rn, at the guest address in w<ra>, where the MMU regime is the direct
 * one: a range that reaches into another page is made sure of first (its first byte and the
 * start of that page), each a probe whose fault hands the instruction to the interpreter,
 * which transfers one register after another as the guest's does; a range in one page
 * faults, if at all, at its first access, before anything moved. So no transfer faults
 * part-way, and the registers of each Q register outside the homes go as one 16-byte
 * access. Where the window is at 0 the guest address is the host address. */
static void vfp_multi_wide(a32_block_buf *b, int rn, int ra, uint32_t d, uint32_t count, int load) {
    uint32_t bytes = count * 8u;
    int xa = ra;
    if (a64_host_addressing(b, rn)) {
        b->group_open = 0;
    } else {
        a64_emit_guest_addr_x(b, 16, ra, bytes, !load);
        xa = 16;
    }
    a64_emit_page_cross_touch(b, ra, xa, bytes, !load, 1, 23, 22);
    a64_vfp_access_begin(b);
    a64_vfp_live_site(b, b->vfp_dirty_mask);
    for (uint32_t k = 0; k < count;) {
        uint32_t r = d + k, off = k * 8u;
        if (k + 1u < count && !(r & 1u) && r >= A32_VFP_HOMES) {
            uint32_t q = r >> 1;
            if (load) {
                a64_emit_word(b, 0x3CC00000u | (off << 12) | ((uint32_t)xa << 5)); /* LDUR Q0, [Xa, #off] */
                b->vfp_result_at = b->count;
                b->vfp_result_h = 0;
                b->vfp_result_kind = 3;
                vfp_str_ctx(b, 3, 0, q);
                b->vfp_result_at = 0;
            } else {
                int i = a64_vfp_find_exact_slot(b, 3, q);
                if (i < 0) a64_emit_ldr_q_ctx(b, 0, q);
                a64_emit_word(b, 0x3C800000u | (off << 12) | ((uint32_t)xa << 5) |
                                     (uint32_t)(i >= 0 ? 8 + i : 0)); /* STUR Q, [Xa, #off] */
            }
            k += 2u;
            continue;
        }
        if (load) {
            fp_mem(b, 1, 1, 0, xa, off);
            vfp_str_ctx(b, 2, 0, r);
        } else {
            int i = a64_vfp_find_exact_slot(b, 2, r);
            if (i < 0) a64_emit_ldr_d_ctx(b, 0, r);
            fp_mem(b, 0, 1, i >= 0 ? 8 + i : 0, xa, off);
        }
        k++;
    }
}

/* VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP. */
static int vfp_ldst(a32_block_buf *b, uint32_t w, uint32_t pc, int dbl) {
    uint32_t rn = bits(w, 19, 16), load = bit(w, 20), imm8 = w & 0xFFu;
    uint32_t p = bit(w, 24), u = bit(w, 23), wb = bit(w, 21);
    uint32_t d = vd(w, dbl);
    int kind = kind_of(dbl);
    uint32_t size = dbl ? 8u : 4u;
    if (p && !wb) {
        uint32_t off = imm8 * 4u;
        uint64_t lit;
        if (rn == 15 && load && b->open_branch_depth == 0 &&
            a32_jit_literal_value(b, u ? (pc & ~3u) + 8u + off : (pc & ~3u) + 8u - off, size, &lit)) {
            /* a constant: loaded from the block's own code */
            int h = a64_vfp_claim_for_load(b, kind, d);
            if (h >= 0 && a64_emit_host_literal(b, dbl ? 0x5C000000u : 0x1C000000u, h, lit, dbl ? 2 : 1)) return 1;
            if (h >= 0) {
                a64_emit_mov_imm64(b, 15, lit);
                a64_emit_word(b, (dbl ? 0x9E670000u : 0x1E270000u) | (15u << 5) | (uint32_t)h); /* FMOV D/S, X/W15 */
                return 1;
            }
        }
        vfp_single(b, pc, rn, u ? (int32_t)off : -(int32_t)off, (int)load, dbl, d, 1);
        return 1;
    }
    /* one register with write-back (a pointer stepped over single values): as VLDR/VSTR at
     * the address the transfer uses (no alignment required), then the base */
    if (wb && rn != 15 && imm8 == (dbl ? 2u : 1u) && p != u) {
        vfp_single(b, pc, rn, u ? 0 : -(int32_t)size, (int)load, dbl, d, 0);
        if (u) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, size, 0);
        else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, size, 0);
        return 1;
    }
    /* multiple registers: increment after or decrement before */
    if (imm8 == 0 || p == u || rn == 15) return 0;
    uint32_t count = dbl ? imm8 / 2u : imm8;
    if (dbl && (imm8 & 1u)) return 0;
    if (d + count > 32u) return 0;
    uint32_t bytes = imm8 * 4u;
    if (dbl && count >= 2 && !b->regime2 && !b->vfp_pinned && b->open_branch_depth == 0 && b->ctx &&
        !b->ctx->single_step && a64_vfp_probe_room(b, load ? 2u : 4u)) {
        /* the guest address: the base itself when the range starts there */
        if (!u) a64_emit_sub_imm_w(b, 0, 21, (int)rn, bytes, 0);
        a64_vfp_cache_flush(b);
        vfp_multi_wide(b, (int)rn, u ? (int)rn : 21, d, count, (int)load);
        if (wb) {
            if (u) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, bytes, 0);
            else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, bytes, 0);
        }
        return 1;
    }
    if (u) a64_emit_mov_w(b, 21, (int)rn);
    else a64_emit_sub_imm_w(b, 0, 21, (int)rn, bytes, 0);
    a64_vfp_cache_flush(b);
    /* One transfer after another, as the interpreter does: a fault part-way leaves the
     * registers before it transferred and the base as it was. */
    if (!b->regime2) a64_emit_guest_addr_x(b, 16, 21, bytes, !load);
    for (uint32_t k = 0; k < count; k++) {
        uint32_t off = k * size;
        int xn = 16;
        if (b->regime2) {
            if (off) a64_emit_add_imm_w(b, 0, 22, 21, off, 0);
            else a64_emit_mov_w(b, 22, 21);
            a64_emit_guest_addr_x(b, 16, 22, size, !load);
            off = 0;
        }
        if (load) {
            /* the registers loaded so far stay in their slots: the fault site of each
             * access describes them (the soft TLB's checks write dirty slots back) */
            if (b->regime2) a64_vfp_cache_flush(b);
            a64_vfp_access_begin(b);
            a64_vfp_live_site(b, b->vfp_dirty_mask);
            fp_mem(b, 1, dbl, 0, xn, off);
            vfp_str_ctx(b, kind, 0, d + k);
        } else {
            /* the slot itself when the register has one, else straight from the context
             * (current: the slots were written back above) */
            int i = a64_vfp_find_exact_slot(b, kind, d + k);
            if (i < 0 && dbl) a64_emit_ldr_d_ctx(b, 0, d + k);
            else if (i < 0) a64_emit_ldr_s_ctx(b, 0, d + k);
            fp_mem(b, 0, dbl, i >= 0 ? 8 + i : 0, xn, off);
        }
    }
    if (wb) {
        if (u) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, bytes, 0);
        else a64_emit_sub_imm_w(b, 0, (int)rn, (int)rn, bytes, 0);
    }
    return 1;
}

/* VMOV between two core registers and a D register or two S registers. */
static int vfp_mov64(a32_block_buf *b, uint32_t w, int dbl) {
    uint32_t rt = bits(w, 15, 12), rt2 = bits(w, 19, 16), load = bit(w, 20);
    if (rt == 15 || rt2 == 15) return 0;
    if (load && rt == rt2) return 0;
    if (dbl) {
        uint32_t m = dreg(w, 5, 0), dl = 0;
        if (load) {
            uint32_t hs = (uint32_t)a64_vfp_src_lane(b, KD, m, 1, &dl);
            umov_s(b, (int)rt, (int)hs, 2u * dl);
            umov_s(b, (int)rt2, (int)hs, 2u * dl + 1u);
            return 1;
        }
        int hd = a64_vfp_dst_lane(b, KD, m, &dl);
        if (hd >= 0) {
            ins_s(b, hd, 2u * dl, (int)rt);
            ins_s(b, hd, 2u * dl + 1u, (int)rt2);
        } else {
            fmov_w_to_s(b, 0, (int)rt);
            ins_s(b, 0, 1, (int)rt2);
            vfp_str_ctx(b, KD, 0, m);
        }
        return 1;
    }
    uint32_t m = sreg(w, 0, 5);
    if (m == 31) return 0;
    for (uint32_t k = 0; k < 2; k++) {
        uint32_t r = k ? rt2 : rt;
        if (load) s_to_core(b, (int)r, m + k);
        else core_to_s(b, m + k, (int)r);
    }
    return 1;
}

/* ---- core register transfers ------------------------------------------------------------------- */

static int vfp_transfer(a32_block_buf *b, uint32_t w) {
    uint32_t cp = bits(w, 11, 8), opc1 = bits(w, 23, 21), rt = bits(w, 15, 12), load = bit(w, 20);
    if (cp == 10 && opc1 == 7) {
        if (bits(w, 19, 16) != 1) return 0; /* FPSID, FPEXC, MVFR0, MVFR1 */
        if (!load) { /* VMSR FPSCR, Rt */
            if (rt == 15) return 0;
            a64_emit_str_imm_w(b, (int)rt, 19, (uint32_t)A32_CTX_OFF_FPSCR);
            a64_emit_logical_imm_w(b, 0, 15, (int)rt, FPSCR_MODE);
            a64_emit_msr_fpcr(b, 15);
            a64_emit_mov_imm32(b, 16, FPSCR_CUMULATIVE);
            a64_emit_and_reg_w(b, 0, 15, (int)rt, 16, 0, 0);
            a64_emit_msr_fpsr(b, 15);
            b->saw_scalar_fp = 1;
            b->preheader_off = 1;
            b->neon_f32_guard_ok = 0;
            if (b->open_branch_depth == 0) b->fpcr_neon_mode = 0;
            return 1;
        }
        if (rt == 15 && b->fcmp_flags_end && b->fcmp_flags_end == b->count && b->cur_pc == b->fcmp_flags_pc + 4u &&
            !b->open_branch_depth) {
            /* VMRS APSR_nzcv, FPSCR right after a VCMP whose result is still in the host flags */
            b->fcmp_flags_end = 0;
            return 1;
        }
        a64_emit_ldr_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_FPSCR);
        if (rt == 15) { /* VMRS APSR_nzcv, FPSCR */
            a64_emit_logical_imm_w(b, 0, 15, 15, 0xF0000000u);
            a64_emit_msr_nzcv(b, 15);
            return 1;
        }
        a64_emit_mrs_fpsr(b, 16);
        a64_emit_mov_imm32(b, 17, FPSCR_CUMULATIVE);
        a64_emit_and_reg_w(b, 0, 16, 16, 17, 0, 0);
        a64_emit_orr_reg_w(b, 15, 15, 16, 0, 0);
        a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_FPSCR);
        a64_emit_mov_w(b, (int)rt, 15);
        return 1;
    }
    if (rt == 15) return 0;
    if (cp == 10 && opc1 == 0) { /* VMOV Sn, Rt / VMOV Rt, Sn */
        uint32_t n = sreg(w, 16, 7);
        if (load) s_to_core(b, (int)rt, n);
        else core_to_s(b, n, (int)rt);
        return 1;
    }
    if (cp != 11) return 0;
    if (!load && bit(w, 23)) { /* VDUP Dd/Qd, Rt */
        if ((w & 0x0F900F5Fu) != 0x0E800B10u) return 0;
        uint32_t be = (bit(w, 22) << 1) | bit(w, 5), q = bit(w, 21), d = dreg(w, 7, 16);
        if (be == 3 || (q && (d & 1u))) return 0;
        uint32_t lg = be == 0 ? 2u : be == 1 ? 1u : 0u;
        a64_emit_word(b, 0x0E000C00u | (q << 30) | (lane_imm5(lg, 0) << 16) | (rt << 5) | 0u);
        if (q) vfp_str_ctx(b, KQ, 0, d >> 1);
        else vfp_str_ctx(b, KD, 0, d);
        return 1;
    }
    uint32_t d = dreg(w, 7, 16), o1 = bits(w, 22, 21), o2 = bits(w, 6, 5);
    uint32_t lg, lane;
    if (o1 & 2u) {
        lg = 0;
        lane = ((o1 & 1u) << 2) | o2;
    } else if (o2 & 1u) {
        lg = 1;
        lane = ((o1 & 1u) << 1) | (o2 >> 1);
    } else if (o2 == 0) {
        lg = 2;
        lane = o1 & 1u;
    } else {
        return 0;
    }
    /* the lane in place when a slot holds the D register (or the Q register it is half of) */
    uint32_t dl = 0;
    if (load) {
        int uns = (int)bit(w, 23);
        if (uns && lg == 2) return 0;
        uint32_t hs = (uint32_t)a64_vfp_src_lane(b, KD, d, 1, &dl);
        uint32_t op = (lg == 2 || uns) ? 0x0E003C00u : 0x0E002C00u; /* UMOV / SMOV (32-bit) */
        a64_emit_word(b, op | (lane_imm5(lg, lane + dl * (8u >> lg)) << 16) | (hs << 5) | rt);
        return 1;
    }
    int hd = a64_vfp_dst_lane(b, KD, d, &dl);
    if (hd >= 0) {
        a64_emit_word(b, 0x4E001C00u | (lane_imm5(lg, lane + dl * (8u >> lg)) << 16) | (rt << 5) | (uint32_t)hd);
        return 1;
    }
    vfp_ldr_ctx(b, KD, 0, d);
    a64_emit_word(b, 0x4E001C00u | (lane_imm5(lg, lane) << 16) | (rt << 5) | 0u); /* INS V0.T[x], Wt */
    vfp_str_ctx(b, KD, 0, d);
    return 1;
}

/* ---- data processing ---------------------------------------------------------------------------- */

#define A64_FMUL 0x1E200800u
#define A64_FNMUL 0x1E208800u
#define A64_FADD 0x1E202800u
#define A64_FSUB 0x1E203800u
#define A64_FDIV 0x1E201800u
#define A64_FMADD 0x1F000000u
#define A64_FMSUB 0x1F008000u
#define A64_FNMADD 0x1F200000u
#define A64_FNMSUB 0x1F208000u
#define A64_FMOV 0x1E204000u
#define A64_FABS 0x1E20C000u
#define A64_FNEG 0x1E214000u
#define A64_FSQRT 0x1E21C000u

static int vfp_arith(a32_block_buf *b, uint32_t w, int dbl, uint32_t row, uint32_t op) {
    int k = kind_of(dbl);
    uint32_t d = vd(w, dbl), n = vn(w, dbl), m = vm(w, dbl);
    b->saw_scalar_fp = 1;
    int acc = row <= 1 || row >= 5;
    const uint32_t operands[3] = {n, m, d};
    if ((a64_vfp_find_exact_slot(b, k, n) >= 0 && a64_vfp_find_exact_slot(b, k, m) >= 0 &&
         (!acc || a64_vfp_find_exact_slot(b, k, d) >= 0)) ||
        a64_vfp_cache_exact(b, k, operands, acc ? 3 : 2, (int)d)) {
        /* every operand cached (uncached ones loaded straight into free slots): the
         * operation works on the slots (no load can evict one) */
        int hn = a64_vfp_src_reg(b, k, n, 1), hm = a64_vfp_src_reg(b, k, m, 2);
        int hd = a64_vfp_dst_reg(b, k, d, 0);
        if (acc && hd == 0) vfp_ldr_ctx(b, k, 0, d); /* inside a conditional region */
        switch (row) {
        case 0:
            fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, 3, hn, hm);
            fp3(b, A64_FADD, dbl, hd, hd, 3);
            break;
        case 1:
            fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, 3, hn, hm);
            fp2(b, A64_FNEG, dbl, 4, hd);
            fp3(b, A64_FADD, dbl, hd, 4, 3);
            break;
        case 2: fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, hd, hn, hm); break;
        case 3: fp3(b, op ? A64_FSUB : A64_FADD, dbl, hd, hn, hm); break;
        case 4: fp3(b, A64_FDIV, dbl, hd, hn, hm); break;
        case 5: fp4(b, op ? A64_FNMADD : A64_FNMSUB, dbl, hd, hn, hm, hd); break;
        default: fp4(b, op ? A64_FMSUB : A64_FMADD, dbl, hd, hn, hm, hd); break;
        }
        a64_vfp_dst_done(b, k, d, 0, hd);
        return 1;
    }
    const int scratch[3] = {1, 2, 3};
    int h[3];
    sources(b, k, operands, scratch, acc ? 3 : 2, h);
    switch (row) {
    case 0: /* VMLA, VMLS: the product rounded, then added (negated for VMLS) */
        fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, 0, h[0], h[1]);
        fp3(b, A64_FADD, dbl, 0, h[2], 0);
        break;
    case 1: /* VNMLS, VNMLA */
        fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, 0, h[0], h[1]);
        fp2(b, A64_FNEG, dbl, 4, h[2]);
        fp3(b, A64_FADD, dbl, 0, 4, 0);
        break;
    case 2: fp3(b, op ? A64_FNMUL : A64_FMUL, dbl, 0, h[0], h[1]); break;
    case 3: fp3(b, op ? A64_FSUB : A64_FADD, dbl, 0, h[0], h[1]); break;
    case 4: fp3(b, A64_FDIV, dbl, 0, h[0], h[1]); break;
    case 5: /* VFNMS: -d + n*m; VFNMA: -d - n*m */
        fp4(b, op ? A64_FNMADD : A64_FNMSUB, dbl, 0, h[0], h[1], h[2]);
        break;
    default: /* VFMA: d + n*m; VFMS: d - n*m */
        fp4(b, op ? A64_FMSUB : A64_FMADD, dbl, 0, h[0], h[1], h[2]);
        break;
    }
    result(b, k);
    a64_vfp_commit(b, k, d, 0);
    return 1;
}

/* VCMP{E}: FPSCR N Z C V from the host compare; the guest's own flags stay unless no flag
 * is read before they are all written again (a VMRS APSR_nzcv after it), which then finds
 * the compare's result in the host flags. */
static void vfp_compare(a32_block_buf *b, int dbl, uint32_t d, uint32_t m, int with_zero, int e) {
    int k = kind_of(dbl);
    const uint32_t regs[2] = {d, m};
    const int scratch[2] = {1, 2};
    int h[2];
    sources(b, k, regs, scratch, with_zero ? 1 : 2, h);
    int keep = !b->flags_dead_after;
    if (keep) a64_emit_mrs_nzcv(b, 16);
    uint32_t word = 0x1E202000u | (dbl ? 0x00400000u : 0u) | ((uint32_t)h[0] << 5) | (e ? 0x10u : 0u) |
                    (with_zero ? 0x8u : 0u);
    if (!with_zero) word |= (uint32_t)h[1] << 16;
    a64_emit_word(b, word);
    a64_emit_mrs_nzcv(b, 15);
    a64_emit_ldr_imm_w(b, 17, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_word(b, 0x33006E2Fu); /* BFXIL W15, W17, #0, #28: FPSCR's other bits */
    a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    if (keep) {
        a64_emit_msr_nzcv(b, 16);
        return;
    }
    b->fcmp_flags_end = b->count;
    b->fcmp_flags_pc = b->cur_pc;
}

/* A conversion whose out-of-range result is an invalid operation only: the manual's
 * FPToFixed raises IOC for a result it saturates and IXC only for an inexact result it
 * keeps, where the host's rounding or conversion may raise both. The cumulative flags are
 * set aside (X22) and cleared; after the conversion, IOC among the new flags takes IXC
 * away, and the flags set aside come back. */
static void fpsr_fresh(a32_block_buf *b) {
    a64_emit_mrs_fpsr(b, 22);
    a64_emit_msr_fpsr(b, 31); /* XZR */
}
static void fpsr_merge(a32_block_buf *b, int extra_ioc_w17) {
    a64_emit_mrs_fpsr(b, 16);
    if (extra_ioc_w17) a64_emit_orr_reg_x(b, 16, 16, 17, 0, 0);
    a64_emit_word(b, 0xD3400211u); /* UBFX X17, X16, #0, #1 (IOC) */
    a64_emit_word(b, 0x8A311210u); /* BIC X16, X16, X17, LSL #4 (IXC) */
    a64_emit_orr_reg_x(b, 16, 16, 22, 0, 0);
    a64_emit_msr_fpsr(b, 16);
}

/* W15 (a 32-bit conversion) saturated to the 16-bit range, W17 = 1 where it saturated. The
 * guest's flags in NZCV are kept in X21 across the compares. */
static void saturate_16(a32_block_buf *b, int uns) {
    a64_emit_mrs_nzcv(b, 21);
    a64_emit_mov_imm32(b, 16, uns ? 0xFFFFu : 0x7FFFu);
    a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
    a64_emit_csel_w(b, 15, 16, 15, 12 /* GT */);
    a64_emit_csinc_w(b, 17, 31, 31, 13 /* LE: W17 = GT */);
    a64_emit_mov_imm32(b, 16, uns ? 0u : 0xFFFF8000u);
    a64_emit_sub_reg_w(b, 1, 31, 15, 16, 0, 0);
    a64_emit_csel_w(b, 15, 16, 15, 11 /* LT */);
    a64_emit_csinc_w(b, 17, 17, 31, 10 /* GE: W17 stays, else 1 */);
    a64_emit_msr_nzcv(b, 21);
}

/* VCVT between floating point and 32-bit or 16-bit fixed point. */
static int vfp_fixed(a32_block_buf *b, uint32_t w, int dbl) {
    int to_fixed = (int)bit(w, 18), uns = (int)bit(w, 16);
    uint32_t size = bit(w, 7) ? 32u : 16u, imm5 = (bits(w, 3, 0) << 1) | bit(w, 5);
    if (imm5 >= size) return 0;
    uint32_t frac = size - imm5, scale = 64u - frac;
    int k = kind_of(dbl);
    uint32_t d = vd(w, dbl);
    if (!to_fixed) {
        a64_vfp_src(b, k, d, 1);
        fmov_s_to_w(b, 15, 1);
        if (size == 16) {
            if (uns) a64_emit_ubfm_w(b, 15, 15, 0, 15);
            else a64_emit_sbfm_w(b, 15, 15, 0, 15);
        }
        fp2(b, (uns ? 0x1E030000u : 0x1E020000u) | (scale << 10), dbl, 0, 15);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    a64_vfp_src(b, k, d, 1);
    if (size == 16) {
        /* a signed 32-bit conversion (exact across the 16-bit ranges), then the 16-bit
         * saturation, which raises IOC itself */
        fpsr_fresh(b);
        fp2(b, 0x1E180000u | (scale << 10), dbl, 15, 1); /* FCVTZS W15, S1/D1, #frac */
        saturate_16(b, uns);
        fpsr_merge(b, 1);
    } else {
        fp2(b, (uns ? 0x1E190000u : 0x1E180000u) | (scale << 10), dbl, 15, 1);
    }
    if (dbl) {
        if (!uns) a64_emit_word(b, 0x93407C00u | (15u << 5) | 15u); /* SXTW X15, W15 */
        fmov_x_to_d(b, 0, 15);
    } else {
        fmov_w_to_s(b, 0, 15);
    }
    result(b, k);
    a64_vfp_commit(b, k, d, 0);
    return 1;
}

static int vfp_other(a32_block_buf *b, uint32_t w, int dbl) {
    uint32_t opc2 = bits(w, 19, 16), opc3 = bits(w, 7, 6);
    int k = kind_of(dbl);
    uint32_t d = vd(w, dbl), m = vm(w, dbl);
    if (opc3 == 0) { /* VMOV immediate: the VFP and A64 8-bit immediates coincide */
        uint32_t imm8 = (opc2 << 4) | bits(w, 3, 0);
        a64_emit_word(b, (dbl ? 0x1E601000u : 0x1E201000u) | (imm8 << 13) | 0u);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    if (opc3 == 2) return 0;
    if (opc2 == 2 || opc2 == 3) { /* VCVTB, VCVTT: the half in the bottom or top of Sm or Sd */
        uint32_t shift = opc3 == 3 ? 16u : 0u, sd = sreg(w, 12, 22), sm = sreg(w, 0, 5);
        b->saw_scalar_fp = 1;
        if (opc2 == 2) { /* to single or double */
            a64_vfp_src(b, KS, sm, 1);
            fmov_s_to_w(b, 15, 1);
            a64_emit_ubfm_w(b, 15, 15, (int)shift, (int)shift + 15); /* UBFX W15, W15, #shift, #16 */
            fmov_w_to_s(b, 1, 15);
            a64_emit_word(b, (dbl ? 0x1EE2C000u : 0x1EE24000u) | (1u << 5) | 0u); /* FCVT S0/D0, H1 */
            result(b, k);
            a64_vfp_commit(b, k, d, 0);
        } else { /* from single or double; the other half of Sd stays */
            a64_vfp_src(b, k, m, 1);
            a64_vfp_src(b, KS, sd, 2);
            a64_emit_word(b, (dbl ? 0x1E63C000u : 0x1E23C000u) | (1u << 5) | 0u); /* FCVT H0, S1/D1 */
            fmov_s_to_w(b, 15, 0);
            fmov_s_to_w(b, 16, 2);
            a64_emit_bfi_w(b, 16, 15, (int)shift, 16);
            fmov_w_to_s(b, 0, 16);
            result(b, KS);
            a64_vfp_commit(b, KS, sd, 0);
        }
        return 1;
    }
    if (opc2 == 6 || (opc2 == 7 && opc3 == 1)) { /* VRINTR, VRINTZ, VRINTX: FRINTI, FRINTZ, FRINTX */
        b->saw_scalar_fp = 1;
        int hm = a64_vfp_src_reg(b, k, m, 1);
        fp2(b, opc2 == 7 ? 0x1E274000u : opc3 == 3 ? 0x1E25C000u : 0x1E27C000u, dbl, 0, hm);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    switch (opc2) {
    case 0x0:
    case 0x1: {
        uint32_t op = opc2 == 0 ? (opc3 == 1 ? A64_FMOV : A64_FABS) : (opc3 == 1 ? A64_FNEG : A64_FSQRT);
        b->saw_scalar_fp = 1;
        const uint32_t operands[1] = {m};
        if ((a64_vfp_find_exact_slot(b, k, m) >= 0 && a64_vfp_find_exact_slot(b, k, d) >= 0) ||
            a64_vfp_cache_exact(b, k, operands, 1, (int)d)) {
            /* slot to slot */
            int hm = a64_vfp_src_reg(b, k, m, 1), hd = a64_vfp_dst_reg(b, k, d, 0);
            fp2(b, op, dbl, hd, hm);
            a64_vfp_dst_done(b, k, d, 0, hd);
            return 1;
        }
        int hm = a64_vfp_src_reg(b, k, m, 1);
        fp2(b, op, dbl, 0, hm);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    case 0x4:
    case 0x5:
        b->saw_scalar_fp = 1;
        vfp_compare(b, dbl, d, m, opc2 == 5, opc3 == 3);
        return 1;
    case 0x7: { /* VCVT between double and single */
        if (opc3 != 3) return 0;
        b->saw_scalar_fp = 1;
        if (dbl) {
            int hm = a64_vfp_src_reg(b, KD, m, 1);
            a64_emit_word(b, 0x1E624000u | ((uint32_t)hm << 5) | 0u); /* FCVT S0, Dm */
            result(b, KS);
            a64_vfp_commit(b, KS, sreg(w, 12, 22), 0);
        } else {
            int hm = a64_vfp_src_reg(b, KS, m, 1);
            a64_emit_word(b, 0x1E22C000u | ((uint32_t)hm << 5) | 0u); /* FCVT D0, Sm */
            result(b, KD);
            a64_vfp_commit(b, KD, dreg(w, 22, 12), 0);
        }
        return 1;
    }
    case 0x8: { /* VCVT to floating point from a signed (opc3 11) or unsigned 32-bit integer */
        b->saw_scalar_fp = 1;
        int hm = a64_vfp_src_reg(b, KS, sreg(w, 0, 5), 1);
        if (dbl) {
            fmov_s_to_w(b, 15, hm);
            fp2(b, opc3 == 3 ? 0x1E220000u : 0x1E230000u, dbl, 0, 15);
        } else { /* SCVTF / UCVTF S0, Sm */
            a64_emit_word(b, (opc3 == 3 ? 0x5E21D800u : 0x7E21D800u) | ((uint32_t)hm << 5) | 0u);
        }
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    case 0xA:
    case 0xB:
    case 0xE:
    case 0xF:
        return vfp_fixed(b, w, dbl);
    case 0xC:
    case 0xD: { /* VCVT (toward zero) or VCVTR (FPSCR rounding) to a 32-bit integer in Sd */
        int sgn = opc2 == 0xD, toward_zero = opc3 == 3;
        /* VCVTR: FRINTX, then the conversion. Where the rounded value leaves the range (a
         * negative single to an unsigned integer, or a double) the rounding's IXC goes
         * again, as the conversion saturates. */
        int fresh = !toward_zero && (dbl || !sgn);
        b->saw_scalar_fp = 1;
        int hm = a64_vfp_src_reg(b, k, m, 1);
        if (fresh) fpsr_fresh(b);
        if (!toward_zero) {
            fp2(b, 0x1E274000u, dbl, 1, hm); /* FRINTX */
            hm = 1;
        }
        if (dbl || fresh) {
            fp2(b, sgn ? 0x1E380000u : 0x1E390000u, dbl, 15, hm); /* FCVTZS / FCVTZU W15 */
            if (fresh) fpsr_merge(b, 0);
            fmov_w_to_s(b, 0, 15); /* v0 written last: the word result() names */
        } else { /* FCVTZS / FCVTZU S0, Sm */
            a64_emit_word(b, (sgn ? 0x5EA1B800u : 0x7EA1B800u) | ((uint32_t)hm << 5) | 0u);
        }
        result(b, KS);
        a64_vfp_commit(b, KS, sreg(w, 12, 22), 0);
        return 1;
    }
    default:
        return 0; /* reserved */
    }
}

/* The unconditional ARMv8 forms: VSEL, VMAXNM, VMINNM, VRINTA/N/P/M and VCVTA/N/P/M, one
 * A64 instruction each under the guest's mode. */
int a32_decode_vfp_armv8(a32_block_buf *b, uint32_t w) {
    uint32_t cp = bits(w, 11, 8);
    if (cp != 10 && cp != 11) return 0;
    int dbl = cp == 11, k = kind_of(dbl);
    uint32_t d = vd(w, dbl), n = vn(w, dbl), m = vm(w, dbl);
    if ((w & 0xFF800E50u) == 0xFE000A00u) { /* VSEL<cc>: FCSEL on the guest's flags (bit copies) */
        static const uint32_t conds[4] = {0u, 6u, 10u, 12u}; /* EQ VS GE GT */
        a64_vfp_src(b, k, n, 1);
        a64_vfp_src(b, k, m, 2);
        fp3(b, 0x1E200C00u | (conds[bits(w, 21, 20)] << 12), dbl, 0, 1, 2);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    a64_vfp_guest_fp_mode(b);
    b->saw_scalar_fp = 1;
    if ((w & 0xFFB00E10u) == 0xFE800A00u) { /* VMAXNM / VMINNM: FMAXNM / FMINNM */
        a64_vfp_src(b, k, n, 1);
        a64_vfp_src(b, k, m, 2);
        fp3(b, bit(w, 6) ? 0x1E207800u : 0x1E206800u, dbl, 0, 1, 2);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    if ((w & 0xFFBC0ED0u) == 0xFEB80A40u) { /* VRINTA / N / P / M: FRINTA / N / P / M */
        static const uint32_t ops[4] = {0x1E264000u, 0x1E244000u, 0x1E24C000u, 0x1E254000u};
        int hm = a64_vfp_src_reg(b, k, m, 1);
        fp2(b, ops[bits(w, 17, 16)], dbl, 0, hm);
        result(b, k);
        a64_vfp_commit(b, k, d, 0);
        return 1;
    }
    if ((w & 0xFFBC0E50u) == 0xFEBC0A40u) { /* VCVTA / N / P / M to a 32-bit integer in Sd */
        static const uint32_t ops[4] = {0x1E240000u, 0x1E200000u, 0x1E280000u, 0x1E300000u}; /* FCVTAS NS PS MS */
        a64_vfp_src(b, k, m, 1);
        fp2(b, ops[bits(w, 17, 16)] | (bit(w, 7) ? 0u : 0x00010000u), dbl, 15, 1); /* unsigned: FCVT*U */
        fmov_w_to_s(b, 0, 15);
        result(b, KS);
        a64_vfp_commit(b, KS, sreg(w, 12, 22), 0);
        return 1;
    }
    return 0;
}

static int vfp_cdp(a32_block_buf *b, uint32_t w) {
    int dbl = bits(w, 11, 8) == 11;
    a64_vfp_guest_fp_mode(b);
    uint32_t row = (bit(w, 23) << 2) | bits(w, 21, 20), op = bit(w, 6);
    if (row != 7) {
        if (row == 4 && op) return 0;
        return vfp_arith(b, w, dbl, row, op);
    }
    return vfp_other(b, w, dbl);
}

int a32_decode_vfp(a32_block_buf *b, uint32_t w, uint32_t pc) {
    uint32_t cp = bits(w, 11, 8);
    if ((w >> 28) == 15u || (cp != 10 && cp != 11)) return 0;
    int dbl = cp == 11;
    if (bits(w, 27, 25) == 6) {
        if ((w & 0x0FE000D0u) == 0x0C400010u) return vfp_mov64(b, w, dbl);
        return vfp_ldst(b, w, pc, dbl);
    }
    if (bits(w, 27, 24) == 14) {
        if (!bit(w, 4)) return vfp_cdp(b, w);
        return vfp_transfer(b, w);
    }
    return 0;
}

int a32_decode_vfp_neon_a32(a32_block_buf *b, uint32_t insn, uint32_t pc) {
    if ((insn >> 28) == 15u) {
        int crypto = a32_decode_neon_crypto(b, insn);
        return crypto >= 0 ? crypto : a32_decode_neon(b, insn, pc);
    }
    return a32_decode_vfp(b, insn, pc);
}

int a32_decode_vfp_neon_t32(a32_block_buf *b, uint32_t h1, uint32_t h2, uint32_t pc) {
    uint32_t w;
    uint32_t top = h1 >> 8;
    if (top == 0xFFu) w = ((h1 << 16) | h2) & ~(3u << 26);
    else if (top == 0xF9u) w = 0xF4000000u | ((h1 & 0xFFu) << 16) | h2;
    else if (top == 0xEFu) w = 0xF2000000u | ((h1 & 0xFFu) << 16) | h2;
    else w = (h1 << 16) | h2;
    /* the A32 rules read the pc as the address + 8; Thumb reads Align(pc, 4) + 4 */
    return a32_decode_vfp_neon_a32(b, w, (pc & ~3u) - 4u);
}
