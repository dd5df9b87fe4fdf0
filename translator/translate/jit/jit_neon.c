/* Advanced SIMD translation: the element and structure loads and stores (VLD1-VLD4 and
 * VST1-VST4 of multiple structures, of one lane and to all lanes), the modified-immediate
 * moves, the bitwise group, the integer three-register group (add, subtract, saturating,
 * compares, max/min, multiplies, the pairwise forms, shifts by register), shifts by an
 * immediate (with the saturating and narrowing ones and 64-bit lanes) with
 * VSHLL/VMOVL, the long, wide and narrowing three-register forms, the operations by a
 * scalar, VEXT, VDUP of a lane, the two-register group (reversals, bit counts, VMVN,
 * pairwise additions, saturating absolute and negate, compares with zero, VABS, VNEG,
 * VSWP, VTRN, VUZP, VZIP, the narrowing moves, VRECPE, VRSQRTE, the conversions with
 * 32-bit integers and half precision), VTBL,
 * VTBX, and the single-precision arithmetic (with VRECPS and VRSQRTS),
 * compares, maximum and minimum. Operands come through the VFP register cache as D or
 * Q registers.
 *
 * Advanced SIMD floating point always runs under the ARMv7 standard FPSCR (flush to
 * zero, default NaN, round to nearest, whatever FPSCR says): the host FPCR is switched
 * into that mode before such an instruction and left there lazily; scalar VFP code, an
 * exit, a conditional region and a loop's back edge switch it back to the guest's mode.
 * Everything else is refused and runs in the interpreter. */
#include "jit_vfp.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

/* VMULL.P64 needs the host's 64-bit polynomial multiply (not every AArch64 core has it). */
static int host_has_pmull64(void) {
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return 1; /* code emitted elsewhere is only inspected, never run */
#endif
}

/* VQRDMLAH and VQRDMLSH need the host's rounding doubling multiply-accumulate. */
static int host_has_rdm(void) {
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_ASIMDRDM) != 0;
#else
    return 1;
#endif
}

static inline uint32_t bit(uint32_t w, int n) { return (w >> n) & 1u; }
static inline uint32_t bits(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1u); }

static uint32_t nd(uint32_t i) { return (bit(i, 22) << 4) | bits(i, 15, 12); }
static uint32_t nn(uint32_t i) { return (bit(i, 7) << 4) | bits(i, 19, 16); }
static uint32_t nm(uint32_t i) { return (bit(i, 5) << 4) | bits(i, 3, 0); }

/* ---- floating-point mode ------------------------------------------------------------------------ */

static void emit_guest_mode(a32_block_buf *b) {
    a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_logical_imm_w(b, 0, 23, 23, 0x07C00000u);
    a64_emit_msr_fpcr(b, 23);
    if (b->ctx) b->ctx->fpcr_sw++;
}

static void neon_fp_fpcr_begin(a32_block_buf *b) {
    b->saw_neon_fp = 1;
    if (b->fpcr_neon_mode) return;
    a64_emit_ldr_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_logical_imm_w(b, 0, 16, 16, 0x04000000u);
    a64_emit_logical_imm_w(b, 1, 16, 16, 0x03000000u);
    a64_emit_msr_fpcr(b, 16);
    if (b->ctx) b->ctx->fpcr_sw++;
    if (b->open_branch_depth == 0) b->fpcr_neon_mode = 1;
}

static void neon_fp_fpcr_end(a32_block_buf *b) {
    if (b->open_branch_depth == 0 || b->fpcr_neon_mode) return;
    emit_guest_mode(b);
}

void a64_vfp_guest_fp_mode(a32_block_buf *b) {
    if (!b->fpcr_neon_mode) return;
    emit_guest_mode(b);
    if (b->open_branch_depth == 0) b->fpcr_neon_mode = 0;
}

/* At an exit the guest's mode comes back; the state stays for the code after a
 * conditional exit. */
void a64_vfp_exit_fp_mode(a32_block_buf *b) {
    if (b->fpcr_neon_mode) emit_guest_mode(b);
}

/* Before a forward conditional branch opens its region, and before a back edge. A loop
 * whose preheader switched to NEON mode stays in it. */
void a64_vfp_branch_open(a32_block_buf *b) {
    if (b->fpcr_switched_in_preheader && !b->saw_scalar_fp) return;
    if (b->open_branch_depth == 0) a64_vfp_guest_fp_mode(b);
}

void a64_vfp_loop_fp_mode(a32_block_buf *b) {
    if (!b->fpcr_switched_in_preheader || b->fpcr_neon_mode) return;
    a64_emit_ldr_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_logical_imm_w(b, 0, 16, 16, 0x04000000u);
    a64_emit_logical_imm_w(b, 1, 16, 16, 0x03000000u);
    a64_emit_msr_fpcr(b, 16);
    if (b->ctx) b->ctx->fpcr_sw++;
}

/* ---- helpers ----------------------------------------------------------------------------------- */

/* Source operand of a D (q = 0) or Q (q = 1) form into scratch h. */
static void src(a32_block_buf *b, int q, uint32_t d_number, int h) {
    if (q) vfp_ldr_ctx(b, 3, h, d_number >> 1);
    else vfp_ldr_ctx(b, 2, h, d_number);
}
static void dst(a32_block_buf *b, int q, uint32_t d_number, int h) {
    if (q) vfp_str_ctx(b, 3, h, d_number >> 1);
    else vfp_str_ctx(b, 2, h, d_number);
}

static void vec3(a32_block_buf *b, uint32_t base, int q, int d, int n, int m) {
    a64_emit_word(b, base | ((uint32_t)q << 30) | ((uint32_t)m << 16) | ((uint32_t)n << 5) | (uint32_t)d);
}

/* One A64 vector operation Vd = op(Vn, Vm) (reading Vd too when reads_d), on the slots
 * when every operand is cached, else through the scratch registers. */
static void neon3(a32_block_buf *b, uint32_t base, int q, uint32_t d, uint32_t n, uint32_t m, int reads_d) {
    int k = q ? 3 : 2;
    uint32_t rn = q ? n >> 1 : n, rm = q ? m >> 1 : m, rd = q ? d >> 1 : d;
    const uint32_t operands[3] = {rn, rm, rd};
    if ((a64_vfp_find_exact_slot(b, k, rn) >= 0 && a64_vfp_find_exact_slot(b, k, rm) >= 0 &&
         (!reads_d || a64_vfp_find_exact_slot(b, k, rd) >= 0)) ||
        a64_vfp_cache_exact(b, k, operands, reads_d ? 3 : 2, (int)rd)) {
        int hd = a64_vfp_dst_reg(b, k, rd, 0);
        if (hd == 0 && !reads_d && b->open_branch_depth == 0) {
            /* a destination held in narrower views: a slot of its own, written whole */
            int h = a64_vfp_claim_for_write(b, k, rd);
            if (h >= 0) hd = h;
        }
        /* the operands after the claim, which may have taken a clean operand's slot */
        int hn = a64_vfp_src_reg(b, k, rn, 1), hm = a64_vfp_src_reg(b, k, rm, 2);
        if (reads_d && hd == 0) vfp_ldr_ctx(b, k, 0, rd); /* inside a conditional region */
        vec3(b, base, q, hd, hn, hm);
        a64_vfp_dst_done(b, k, rd, 0, hd);
        return;
    }
    src(b, q, n, 1);
    src(b, q, m, 2);
    if (reads_d) src(b, q, d, 0);
    vec3(b, base, q, 0, 1, 2);
    dst(b, q, d, 0);
}

/* ---- loads and stores ------------------------------------------------------------------------- */

/* VLD1/VST1 of one to four whole D registers: one range check, all registers loaded
 * before any changes (a fault changes nothing), then the write-back. */
static void neon_writeback(a32_block_buf *b, uint32_t rn, uint32_t rm, uint32_t len);

uint16_t a32_jit_fetch16(a32_guest_ctx *ctx, uint32_t pc);

/* Bytes of a VLD1 of a register pair (two Q or two D registers, each one LDP unit) off base
 * rn that word i (A32 form) is, else 0. */
static uint32_t vld1_pair_bytes(uint32_t i, uint32_t rn, int as_q) {
    static const uint32_t counts[16] = {0, 0, 4, 0, 0, 0, 3, 1, 0, 0, 2, 0, 0, 0, 0, 0};
    if ((i & 0xFFB00000u) != 0xF4200000u || bits(i, 19, 16) != rn) return 0;
    uint32_t count = counts[bits(i, 11, 8)], d = nd(i);
    if (d + count > 32u) return 0;
    int q = !(d & 1u) && !(count & 1u);
    if (q != as_q || (q ? count / 2u : count) != 2u) return 0;
    return 8u * count;
}

/* The instruction right after the one being translated, when it is a VLD1 pair off rn
 * of the same register width: its bytes, else 0. Read from the same page only. */
static uint32_t next_pair_bytes(a32_block_buf *b, uint32_t rn, int as_q) {
    uint32_t pc = b->cur_pc + 4u, w;
    if (!b->ctx || b->ctx->single_step || (b->cur_pc & 0xFFFu) > 0xFF8u) return 0;
    if (b->thumb) {
        uint32_t h1 = a32_jit_fetch16(b->ctx, pc), h2 = a32_jit_fetch16(b->ctx, pc + 2u);
        if ((h1 >> 8) != 0xF9u) return 0;
        w = 0xF4000000u | ((h1 & 0xFFu) << 16) | h2;
    } else {
        w = a32_jit_fetch32(b->ctx, pc);
    }
    return vld1_pair_bytes(w, rn, as_q);
}

/* A pc base (Rn = 15): its value in w22, read as the instruction's address + 8 (+ 4 in
 * Thumb), and no write-back. Returns the host register of the base. */
static int neon_base(a32_block_buf *b, uint32_t rn, uint32_t pc_value) {
    if (rn != 15) return (int)rn;
    a64_emit_mov_pc32(b, 22, pc_value);
    return 22;
}

static int neon_vld1_multi(a32_block_buf *b, uint32_t i, uint32_t pc_value) {
    static const uint32_t counts[16] = {0, 0, 4, 0, 0, 0, 3, 1, 0, 0, 2, 0, 0, 0, 0, 0};
    uint32_t count = counts[bits(i, 11, 8)], rn = bits(i, 19, 16), rm = bits(i, 3, 0);
    uint32_t load = bit(i, 21), d = nd(i);
    if (count == 0 || d + count > 32u) return 0;
    const int pc_base = rn == 15;
    if (pc_base) rm = 15;
    uint32_t len = 8u * count;
    /* An even pair of D registers moves as the Q register it forms, as the code that
     * uses it most likely treats it. */
    int as_q = !(d & 1u) && !(count & 1u);
    uint32_t units = as_q ? count / 2u : count;
    /* dirty slots stay live: each access word gets its fault site. One register without a
     * check is accessed at [X20, Wn, UXTW] directly. */
    int direct = !b->regime2 && units == 1 && !pc_base;
    /* A pair loaded right after a pair with write-back off the same base, both
     * unconditional: X16 still holds the first one's address, the new one lies len on (no
     * wrap: the first access succeeded and nothing is mapped in the last 60 KiB of the
     * guest's space). */
    int plain = b->open_branch_depth == 0 && (a32_jit_last_record_itstate() & 0xFu) == 0 && !b->regime2 && !pc_base;
    uint32_t scale = as_q ? 16u : 8u, off = 0;
    int pair = load && units == 2;
    /* With the window at 0 a pair addresses off the guest register itself: X16 is not formed,
     * and a pair after it goes on from the register as its write-back left it. */
    int hbase = pair && plain && a64_host_addressing(b, (int)rn);
    int reuse = pair && plain && b->vld_x16_at != 0 && b->vld_x16_at == b->count && b->vld_x16_reg == rn &&
                b->count != b->loop_body_start && b->vld_x16_off % scale == 0 && b->vld_x16_off / scale <= 63u &&
                b->vld_direct == hbase;
    /* this pair lies inside the range a probe of the pair just before covered */
    int covered = reuse && b->vld_cover_pc == b->cur_pc && b->vld_x16_off + len <= b->vld_cover_end;
    b->vld_x16_at = 0;
    b->vld_cover_pc = 0;
    /* A pair probes the last byte of its range first, so that its load cannot fault in
     * its second half; a pair with write-back followed by a pair off the same base probes
     * the range of both. Not in single steps, whose callers take an instruction sent to
     * the interpreter as refused. */
    int probe = pair && plain && !covered && b->ctx && !b->ctx->single_step;
    uint32_t ahead = 0;
    if (probe && rm == 13) {
        ahead = next_pair_bytes(b, rn, as_q);
        uint32_t first = reuse && !hbase ? b->vld_x16_off : 0u;
        if (first + len + ahead > 4096u || (first + len) / scale > 63u) ahead = 0;
    }
    int h1 = -1, h2 = -1;
    if (reuse) {
        off = hbase ? 0u : b->vld_x16_off;
        a64_vfp_access_begin(b);
        b->group_open = 0;
    } else if (hbase) {
        a64_vfp_access_begin(b);
        b->group_open = 0;
    } else if (!direct) {
        int ga = neon_base(b, rn, pc_value);
        if (!load && !b->regime2 && b->vfp_dirty_mask) a64_vfp_cache_flush(b); /* exact at the touch */
        a64_emit_guest_addr_x_live(b, 16, ga, len, !load);
        if (!load) a64_emit_guest_store_touch(b, ga, 16, len);
    }
    b->vld_direct = 0;
    if (direct) {
        a64_vfp_access_begin(b);
        uint32_t op = as_q ? (load ? 0x3CE04800u : 0x3CA04800u) : (load ? 0xFC604800u : 0xFC204800u);
        op |= (rn << 16) | (20u << 5);
        int k = as_q ? 3 : 2;
        uint32_t r = as_q ? d >> 1 : d;
        int h = load && b->open_branch_depth == 0 ? a64_vfp_claim_for_load(b, k, r) : -1;
        if (h < 0) {
            h = load ? 0 : a64_vfp_src_reg(b, k, r, 0); /* a store reads its slot directly */
            a64_vfp_live_site(b, b->vfp_dirty_mask);
        }
        a64_emit_word(b, op | (uint32_t)h);
        if (load && h == 0) vfp_str_ctx(b, k, 0, r);
        neon_writeback(b, rn, rm, len);
        return 1;
    }
    int h = -1;
    uint64_t ld1_word = b->vld_ld1_word;
    b->vld_ld1_word = UINT64_MAX;
    if (load && units == 2 && covered && hbase && rm == 13 && b->vfp_pinned && ld1_word + 1u == b->count &&
        b->words && !b->overflow) {
        /* A loop's pinned slots: a pair just on from the previous pair's post-indexed LD1, its
         * slots the two host registers after that one's, joins it: one LD1 of four registers
         * stepping over both (the previous pair's probe covered both ranges, and its fault
         * record, made before this pair's slots changed, describes the four-register load). */
        int k = as_q ? 3 : 2;
        uint32_t r = as_q ? d >> 1 : d, w = b->words[ld1_word], h0 = w & 31u;
        int p1 = a64_vfp_find_exact_slot(b, k, r), p2 = a64_vfp_find_exact_slot(b, k, r + 1u);
        if (w == (0x0CDFA000u | ((uint32_t)as_q << 30) | (rn << 5) | h0) && h0 + 3u <= 31u && p1 >= 0 && p2 >= 0 &&
            (uint32_t)p1 + 8u == h0 + 2u && (uint32_t)p2 + 8u == h0 + 3u) {
            (void)a64_vfp_claim_for_write(b, k, r);
            (void)a64_vfp_claim_for_write(b, k, r + 1u);
            b->words[ld1_word] = 0x0CDF2000u | ((uint32_t)as_q << 30) | (rn << 5) | h0; /* LD1 {4 registers}, [Xn], #2len */
            b->vld_x16_at = b->count;
            b->vld_x16_reg = (uint8_t)rn;
            b->vld_x16_off = len;
            b->vld_direct = 1;
            b->vld_wb_word = UINT64_MAX;
            return 1;
        }
    }
    if (load && units == 1 && b->open_branch_depth == 0)
        h = a64_vfp_claim_for_load(b, as_q ? 3 : 2, as_q ? d >> 1 : d); /* straight into the slot */
    if (h >= 0) {
        a64_emit_word(b, (as_q ? 0x3DC00000u : 0xFD400000u) | (16u << 5) | (uint32_t)h);
    } else if (load && units == 2 && (covered || probe) &&
               a64_vfp_claim_pair_probed(b, as_q ? 3 : 2, as_q ? d >> 1 : d, !covered, &h1, &h2)) {
        /* Both registers straight into their slots. The probed range (this pair, or this one
         * and the next just on) spans at most two pages: once its last byte reads (the
         * probe, whose fault sends this instruction to the interpreter) and the first unit
         * did, nothing else of it can fault, so a fault of this load leaves every register
         * as it was, with the interpreter's fault address (the first byte), and a pair it
         * covers cannot fault at all. */
        /* Off the guest register (the window at 0) with write-back and the slots in
         * consecutive host registers: one post-indexed LD1 of both, whose write-back happens
         * only when the load did (the sum stays below 4 GiB: the probed byte read, and nothing
         * is mapped in the guest's last 60 KiB). Otherwise an LDP; off the guest register a
         * covered pair lies len before where the previous pair's write-back (which steps over
         * this one too) leaves it. */
        uint32_t xb = hbase ? rn : 16u;
        int ld1 = hbase && rm == 13 && h2 == h1 + 1;
        int wb_merges = !ld1 && covered && rm == 13 && b->vld_wb_word < b->count && b->words &&
                        b->words[b->vld_wb_word] == (0x11000000u | (b->vld_wb_len << 10) | (rn << 5) | rn);
        int32_t at = hbase ? (wb_merges ? -(int32_t)len : 0) : (int32_t)off;
        if (!covered)
            a64_emit_word(b, 0x39400000u | (((uint32_t)at + len + ahead - 1u) << 10) | (xb << 5) | 17u); /* LDRB W17 */
        b->vld_direct = (uint8_t)hbase;
        if (ld1) {
            /* LD1 {Vh1.16B/8B, Vh2}, [Xn], #len */
            b->vld_ld1_word = b->count;
            a64_emit_word(b, 0x0CDFA000u | ((uint32_t)as_q << 30) | (rn << 5) | (uint32_t)h1);
            b->vld_wb_word = UINT64_MAX; /* no separate write-back word to extend */
            b->vld_x16_at = b->count;
            b->vld_x16_reg = (uint8_t)rn;
            b->vld_x16_off = len;
            if (ahead && !covered) {
                b->vld_cover_pc = b->cur_pc + 4u;
                b->vld_cover_end = len + ahead;
            }
            return 1;
        }
        a64_emit_word(b, (as_q ? 0xAD400000u : 0x6D400000u) | ((((uint32_t)(at / (int32_t)scale)) & 0x7Fu) << 15) |
                             ((uint32_t)h2 << 10) | (xb << 5) | (uint32_t)h1); /* LDP Vh1, Vh2, [Xb, #at] */
        if (wb_merges) {
            /* the previous pair's write-back steps over this one too: nothing in between can fault */
            b->vld_wb_len += len;
            b->words[b->vld_wb_word] = 0x11000000u | (b->vld_wb_len << 10) | (rn << 5) | rn;
            b->vld_x16_at = b->count;
            b->vld_x16_reg = (uint8_t)rn;
            b->vld_x16_off = off + len;
            return 1;
        }
        if (rm == 13 && plain) {
            b->vld_wb_word = b->count;
            b->vld_wb_len = len;
            a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, len, 0);
            b->vld_x16_at = b->count;
            b->vld_x16_reg = (uint8_t)rn;
            b->vld_x16_off = off + len;
            if (ahead) {
                b->vld_cover_pc = b->cur_pc + 4u;
                b->vld_cover_end = off + len + ahead;
            }
            return 1;
        }
    } else if (load && units == 2) {
        if (hbase) { /* no slots for the pair: through X16 after all, from where the register stands */
            a64_emit_add_uxtw_x(b, 16, 20, (int)rn);
            off = 0;
        }
        /* one LDP: the first register into scratch v0, the second straight into its slot
         * when it gets one (a fault leaves a load's destinations as they were, but for
         * the first of a pair, which may be written before the second faults) */
        int k = as_q ? 3 : 2;
        uint32_t r = as_q ? d >> 1 : d;
        if (probe && a64_vfp_probe_room(b, 1)) {
            /* its last byte first, as above: the load then faults only in its first half */
            a64_vfp_probe_site(b);
            a64_emit_word(b, 0x39400000u | ((off + len - 1u) << 10) | (16u << 5) | 17u); /* LDRB W17 */
        }
        h2 = b->open_branch_depth == 0 ? a64_vfp_claim_for_load(b, k, r + 1u) : -1;
        if (h2 < 0) {
            h2 = 1;
            a64_vfp_live_site(b, b->vfp_dirty_mask);
        }
        a64_emit_word(b, (as_q ? 0xAD400000u : 0x6D400000u) | ((off / scale) << 15) | ((uint32_t)h2 << 10) |
                             (16u << 5)); /* LDP Q0/D0, Vh2, [X16, #off] */
        vfp_str_ctx(b, k, 0, r);
        if (h2 == 1) vfp_str_ctx(b, k, 1, r + 1u);
        if (rm == 13 && plain) {
            a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, len, 0);
            b->vld_x16_at = b->count;
            b->vld_x16_reg = (uint8_t)rn;
            b->vld_x16_off = off + len;
            return 1;
        }
    } else if (load) {
        /* every register loaded before any changes, so a fault changes nothing */
        for (uint32_t k = 0; k < units; k++) {
            a64_vfp_live_site(b, b->vfp_dirty_mask);
            a64_emit_word(b, (as_q ? 0x3DC00000u : 0xFD400000u) | (k << 10) | (16u << 5) | k); /* LDR Qk/Dk */
        }
        for (uint32_t k = 0; k < units; k++) {
            if (as_q) vfp_str_ctx(b, 3, (int)k, (d >> 1) + k);
            else vfp_str_ctx(b, 2, (int)k, d + k);
        }
    } else {
        for (uint32_t k = 0; k < units; k++) {
            if (as_q) vfp_ldr_ctx(b, 3, 0, (d >> 1) + k);
            else vfp_ldr_ctx(b, 2, 0, d + k);
            a64_vfp_live_site(b, b->vfp_dirty_mask);
            a64_emit_word(b, (as_q ? 0x3D800000u : 0xFD000000u) | (k << 10) | (16u << 5) | 0u); /* STR Q0/D0 */
        }
    }
    if (rm == 13) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, len, 0);
    else if (rm != 15) a64_emit_add_reg_w(b, 0, (int)rn, (int)rn, (int)rm, 0, 0);
    return 1;
}

static void neon_writeback(a32_block_buf *b, uint32_t rn, uint32_t rm, uint32_t len) {
    if (rm == 13) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, len, 0);
    else if (rm != 15) a64_emit_add_reg_w(b, 0, (int)rn, (int)rn, (int)rm, 0, 0);
}

/* VLD2-VLD4 and VST2-VST4 of multiple structures: one range check over the whole
 * transfer, then per group of n registers one A64 LDn/STn of 8-byte registers (post-index
 * on X16); the registers go through v0-v3 and the cache. */
static int neon_vldn_multi(a32_block_buf *b, uint32_t i, uint32_t pc_value) {
    static const uint8_t kinds[16][3] = {{4, 1, 1}, {4, 1, 2}, {0, 0, 0}, {2, 2, 2}, {3, 1, 1}, {3, 1, 2},
                                         {0, 0, 0}, {0, 0, 0}, {2, 1, 1}, {2, 1, 2}, {0, 0, 0}, {0, 0, 0},
                                         {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    uint32_t type = bits(i, 11, 8), size = bits(i, 7, 6), rn = bits(i, 19, 16), rm = bits(i, 3, 0);
    uint32_t load = bit(i, 21), d = nd(i), n = kinds[type][0], regs = kinds[type][1], inc = kinds[type][2];
    if (n == 0 || size == 3 || d + (regs - 1u) + (n - 1u) * inc > 31u) return 0;
    if (rn == 15) rm = 15;
    static const uint32_t opcode[5] = {0, 0, 8u, 4u, 0u}; /* LD2 1000, LD3 0100, LD4 0000 */
    uint32_t len = 8u * n * regs;
    a64_vfp_cache_flush(b);
    int ga = neon_base(b, rn, pc_value);
    a64_emit_guest_addr_x(b, 16, ga, len, !load);
    if (!load) a64_emit_guest_store_touch(b, ga, 16, len); /* a store that faults writes nothing */
    for (uint32_t r = 0; r < regs; r++) {
        uint32_t word = (load ? 0x0CDF0000u : 0x0C9F0000u) | (opcode[n] << 12) | (size << 10) | (16u << 5);
        if (load) {
            a64_emit_word(b, word); /* LDn {V0.T-Vn-1.T}, [X16], #8n */
            for (uint32_t j = 0; j < n; j++) vfp_str_ctx(b, 2, (int)j, d + r + j * inc);
        } else {
            for (uint32_t j = 0; j < n; j++) vfp_ldr_ctx(b, 2, (int)j, d + r + j * inc);
            a64_emit_word(b, word);
        }
    }
    neon_writeback(b, rn, rm, len);
    return 1;
}

/* VLDn/VSTn of one lane and VLDn to all lanes: one range check, then the A64 single
 * structure (LDn/STn {..}[index]) or replicating (LDnR) form on the registers in v0-v3. */
static int neon_vldn_lane(a32_block_buf *b, uint32_t i, uint32_t pc_value) {
    uint32_t rn = bits(i, 19, 16), rm = bits(i, 3, 0), load = bit(i, 21), d = nd(i);
    uint32_t size = bits(i, 11, 10), n = bits(i, 9, 8) + 1u;
    if (rn == 15) rm = 15;
    uint32_t r_bit = (n == 2u || n == 4u) ? 1u : 0u, hi = n >= 3u ? 1u : 0u;
    if (size == 3) { /* to all lanes */
        uint32_t esz = bits(i, 7, 6), t = bit(i, 5);
        if (esz == 3 && n == 4u && bit(i, 4)) esz = 2; /* VLD4 of 32-bit elements */
        if (!load || esz == 3) return 0;
        uint32_t regs = n == 1u ? (t ? 2u : 1u) : 1u, inc = n == 1u ? 1u : (t ? 2u : 1u);
        if (d + (n - 1u) * inc + (regs - 1u) > 31u) return 0;
        uint32_t len = n << esz;
        if (n == 1u && (regs == 1u || !(d & 1u))) {
            /* VLD1 to all lanes of one D register or of the Q register a pair forms: one LD1R
             * straight into its slot; dirty slots stay live (the access word gets its fault
             * site), so a loop keeps its registers in host registers through it. One element
             * cannot fault in part. */
            int as_q = regs == 2u, k = as_q ? 3 : 2;
            uint32_t r = as_q ? d >> 1 : d;
            a64_emit_guest_addr_x_live(b, 16, neon_base(b, rn, pc_value), len, 0);
            int h = b->open_branch_depth == 0 ? a64_vfp_claim_for_load(b, k, r) : -1;
            if (h < 0) {
                h = 0;
                a64_vfp_live_site(b, b->vfp_dirty_mask);
            }
            a64_emit_word(b, 0x0D40C000u | ((uint32_t)as_q << 30) | (esz << 10) | (16u << 5) | (uint32_t)h); /* LD1R */
            if (h == 0) vfp_str_ctx(b, k, 0, r);
            neon_writeback(b, rn, rm, len);
            return 1;
        }
        a64_vfp_cache_flush(b);
        a64_emit_guest_addr_x(b, 16, neon_base(b, rn, pc_value), len, 0);
        a64_emit_word(b, 0x0D40C000u | (r_bit << 21) | (hi << 13) | (esz << 10) | (16u << 5)); /* LDnR */
        for (uint32_t j = 0; j < n; j++)
            for (uint32_t k = 0; k < regs; k++) vfp_str_ctx(b, 2, (int)j, d + j * inc + k);
        neon_writeback(b, rn, rm, len);
        return 1;
    }
    uint32_t idx, inc = 1, s_bit, szf;
    if (size == 0) {
        idx = bits(i, 7, 5);
        s_bit = (idx >> 2) & 1u;
        szf = idx & 3u;
    } else if (size == 1) {
        idx = bits(i, 7, 6);
        inc = bit(i, 5) ? 2u : 1u;
        s_bit = (idx >> 1) & 1u;
        szf = (idx & 1u) << 1;
    } else {
        idx = bit(i, 7);
        inc = bit(i, 6) ? 2u : 1u;
        s_bit = idx;
        szf = 0;
    }
    if (d + (n - 1u) * inc > 31u) return 0;
    uint32_t len = n << size;
    a64_vfp_cache_flush(b);
    int ga = neon_base(b, rn, pc_value);
    a64_emit_guest_addr_x(b, 16, ga, len, !load);
    if (!load) a64_emit_guest_store_touch(b, ga, 16, len); /* a store that faults writes nothing */
    for (uint32_t j = 0; j < n; j++) vfp_ldr_ctx(b, 2, (int)j, d + j * inc);
    a64_emit_word(b, 0x0D000000u | (load << 22) | (r_bit << 21) | (((size << 1) | hi) << 13) | (s_bit << 12) |
                         (szf << 10) | (16u << 5)); /* LDn / STn {V0.T-..}[index], [X16] */
    if (load)
        for (uint32_t j = 0; j < n; j++) vfp_str_ctx(b, 2, (int)j, d + j * inc);
    neon_writeback(b, rn, rm, len);
    return 1;
}

/* ---- data processing ---------------------------------------------------------------------------- */

static uint64_t expand_simd_imm(uint32_t op, uint32_t cmode, uint32_t imm8, int *ok) {
    uint64_t imm = imm8;
    *ok = 1;
    switch (cmode >> 1) {
    case 0: return imm | (imm << 32);
    case 1: return (imm << 8) | (imm << 40);
    case 2: return (imm << 16) | (imm << 48);
    case 3: return (imm << 24) | (imm << 56);
    case 4: return imm * 0x0001000100010001ull;
    case 5: return (imm << 8) * 0x0001000100010001ull;
    case 6: {
        uint64_t w = (cmode & 1u) ? ((imm << 16) | 0xFFFFu) : ((imm << 8) | 0xFFu);
        return w | (w << 32);
    }
    default:
        if (!(cmode & 1u) && !op) return imm * 0x0101010101010101ull;
        if (!(cmode & 1u) && op) {
            uint64_t r = 0;
            for (int k = 0; k < 8; k++)
                if (imm8 & (1u << k)) r |= 0xFFull << (8 * k);
            return r;
        }
        if (!op) {
            uint32_t a = bit(imm8, 7), bb = bit(imm8, 6);
            uint32_t f = (a << 31) | ((uint32_t)!bb << 30) | (bb ? 0x3E000000u : 0u) | ((imm8 & 0x3Fu) << 19);
            return f | ((uint64_t)f << 32);
        }
        *ok = 0;
        return 0;
    }
}

/* VMOV, VMVN, VORR, VBIC with a modified immediate. */
static int neon_modimm(a32_block_buf *b, uint32_t i) {
    uint32_t cmode = bits(i, 11, 8), op = bit(i, 5), q = bit(i, 6), d = nd(i);
    uint32_t imm8 = (bit(i, 24) << 7) | (bits(i, 18, 16) << 4) | bits(i, 3, 0);
    int ok;
    uint64_t imm = expand_simd_imm(op, cmode, imm8, &ok);
    if (!ok || (q && (d & 1u))) return 0;
    (void)imm; /* the encodings this architecture refuses are refused */
    int orr_bic = cmode < 12 && (cmode & 1u);
    /* V1 = the constant: the host's MOVI/MVNI/FMOV (vector, immediate) expand op:cmode:imm8
     * as this architecture does (an ORR/BIC form's constant by the MOVI of its even cmode) */
    a64_emit_word(b, 0x0F000400u | (q << 30) | ((orr_bic ? 0u : op) << 29) | ((imm8 >> 5) << 16) |
                         ((orr_bic ? cmode & ~1u : cmode) << 12) | ((imm8 & 31u) << 5) | 1u);
    if (orr_bic) {
        src(b, (int)q, d, 0);
        vec3(b, op ? 0x0E601C00u : 0x0EA01C00u, (int)q, 0, 0, 1); /* BIC / ORR V0, V0, V1 */
        dst(b, (int)q, d, 0);
    } else {
        dst(b, (int)q, d, 1);
    }
    return 1;
}

/* VRECPS (2 - a x b) and VRSQRTS ((3 - a x b) / 2) of this architecture: the product is
 * rounded on its own (the host's FRECPS and FRSQRTS are fused), and infinity times zero
 * gives exactly 2.0 or 1.5 without Invalid Operation. FMULX is FMUL with that product
 * +-2.0 and no flag; the lanes where one operand is infinite and the product +-2.0 are
 * those, and get the constant. */
static void neon_recip_step(a32_block_buf *b, int q, uint32_t d, uint32_t n, uint32_t m, int rsqrt) {
    uint32_t qb = (uint32_t)q << 30;
    src(b, q, n, 1);
    src(b, q, m, 2);
    neon_fp_fpcr_begin(b);
    vec3(b, 0x0E20DC00u, q, 3, 1, 2);                       /* FMULX V3, V1, V2 */
    a64_emit_word(b, 0x0EA0F800u | qb | (1u << 5) | 4u);     /* FABS V4, V1 */
    a64_emit_word(b, 0x0EA0F800u | qb | (2u << 5) | 5u);     /* FABS V5, V2 */
    vec3(b, 0x0E20F400u, q, 4, 4, 5);                       /* FMAX V4, V4, V5 */
    a64_emit_mov_imm64(b, 16, 0x7F800000u);
    a64_emit_word(b, 0x0E040C00u | qb | (16u << 5) | 5u);    /* DUP V5.S, W16 */
    vec3(b, 0x2EA08C00u, q, 4, 4, 5);                       /* CMEQ V4.S: an infinite operand */
    a64_emit_word(b, 0x0F00F400u | qb | 5u);                 /* FMOV V5.S, #2.0 */
    a64_emit_word(b, 0x0EA0F800u | qb | (3u << 5) | 1u);     /* FABS V1, V3 */
    vec3(b, 0x0E20E400u, q, 1, 1, 5);                       /* FCMEQ V1, V1, V5 */
    vec3(b, 0x0E201C00u, q, 4, 4, 1);                       /* AND V4, V4, V1 */
    if (!rsqrt) {
        vec3(b, 0x0EA0D400u, q, 0, 5, 3); /* FSUB V0, V5, V3 */
    } else {
        a64_emit_word(b, 0x0F00F400u | qb | (8u << 5) | 0u);                      /* FMOV V0.S, #3.0 */
        vec3(b, 0x0EA0D400u, q, 0, 0, 3);                                          /* FSUB V0, V0, V3 */
        a64_emit_word(b, 0x0F00F400u | qb | (3u << 16) | (0u << 5) | 5u);          /* FMOV V5.S, #0.5 */
        vec3(b, 0x2E20DC00u, q, 0, 0, 5);                                          /* FMUL V0, V0, V5 */
        a64_emit_word(b, 0x0F00F400u | qb | (3u << 16) | (0x18u << 5) | 5u);       /* FMOV V5.S, #1.5 */
    }
    vec3(b, 0x2EA01C00u, q, 0, 5, 4); /* BIT V0, V5, V4 */
    neon_fp_fpcr_end(b);
    dst(b, q, d, 0);
}

static int neon_three_same(a32_block_buf *b, uint32_t i) {
    uint32_t q = bit(i, 6), d = nd(i), n = nn(i), m = nm(i);
    if (q && ((d | n | m) & 1u)) return 0;
    uint32_t a = bits(i, 11, 8), o = bit(i, 4), u = bit(i, 24);
    if (a == 1 && o == 1) { /* bitwise */
        static const uint32_t ops[8] = {0x0E201C00u, 0x0E601C00u, 0x0EA01C00u, 0x0EE01C00u,
                                        0x2E201C00u, 0x2E601C00u, 0x2EA01C00u, 0x2EE01C00u};
        uint32_t op = (u << 2) | bits(i, 21, 20);
        neon3(b, ops[op], (int)q, d, n, m, op >= 5); /* VBSL, VBIT, VBIF read the destination */
        return 1;
    }
    if (a == 4 || a == 5) { /* VSHL, VQSHL, VRSHL, VQRSHL by register: Vm shifted by Vn */
        static const uint32_t ops[4] = {0x0E204400u, 0x0E204C00u, 0x0E205400u, 0x0E205C00u}; /* SSHL SQSHL SRSHL SQRSHL */
        uint32_t size = bits(i, 21, 20), base = ops[((a - 4) << 1) | o] | (u << 29) | (size << 22);
        if (size == 3 && !q) base |= 0x50000000u; /* 64-bit: the scalar D form */
        neon3(b, base, (int)q, d, m, n, 0);
        return 1;
    }
    if (a <= 2 && !o) { /* VHADD, VRHADD, VHSUB */
        uint32_t size = bits(i, 21, 20);
        if (size == 3) return 0;
        neon3(b, (0x0E200400u | (a << 12)) | (u << 29) | (size << 22), (int)q, d, n, m, 0);
        return 1;
    }
    if (a == 7) { /* VABD, VABA */
        uint32_t size = bits(i, 21, 20);
        if (size == 3) return 0;
        neon3(b, (o ? 0x0E207C00u : 0x0E207400u) | (u << 29) | (size << 22), (int)q, d, n, m, (int)o);
        return 1;
    }
    if (a != 8 && a < 12) { /* integer: saturating add/sub, compares, max/min, multiplies */
        uint32_t size = bits(i, 21, 20), base = 0;
        int acc = 0;
        if (size == 3 && !((a == 0 || a == 2) && o)) return 0;
        switch ((a << 1) | o) {
        case 0x01: base = u ? 0x2E200C00u : 0x0E200C00u; break; /* VQADD: UQADD / SQADD */
        case 0x05: base = u ? 0x2E202C00u : 0x0E202C00u; break; /* VQSUB: UQSUB / SQSUB */
        case 0x06: base = u ? 0x2E203400u : 0x0E203400u; break; /* VCGT: CMHI / CMGT */
        case 0x07: base = u ? 0x2E203C00u : 0x0E203C00u; break; /* VCGE: CMHS / CMGE */
        case 0x0C: base = u ? 0x2E206400u : 0x0E206400u; break; /* VMAX: UMAX / SMAX */
        case 0x0D: base = u ? 0x2E206C00u : 0x0E206C00u; break; /* VMIN: UMIN / SMIN */
        case 0x12: base = u ? 0x2E209400u : 0x0E209400u; acc = 1; break; /* VMLS: MLS / VMLA: MLA */
        case 0x13:
            if (u && size) return 0;
            base = u ? 0x2E209C00u : 0x0E209C00u; /* VMUL.P8: PMUL; VMUL: MUL */
            break;
        case 0x14: if (q) return 0; base = u ? 0x2E20A400u : 0x0E20A400u; break; /* VPMAX: UMAXP / SMAXP */
        case 0x15: if (q) return 0; base = u ? 0x2E20AC00u : 0x0E20AC00u; break; /* VPMIN: UMINP / SMINP */
        case 0x17:
            if (u) { /* VQRDMLAH: SQRDMLAH (accumulates) */
                if ((size != 1 && size != 2) || !host_has_rdm()) return 0;
                base = 0x2E008400u;
                acc = 1;
                break;
            }
            if (q) return 0;
            base = 0x0E20BC00u; /* VPADD: ADDP */
            break;
        case 0x16: /* VQDMULH: SQDMULH / VQRDMULH: SQRDMULH (QC through the host FPSR) */
            if (size != 1 && size != 2) return 0;
            base = u ? 0x2E20B400u : 0x0E20B400u;
            break;
        default: return 0;
        }
        if (size == 3 && !q) base |= 0x50000000u; /* VQADD, VQSUB of one 64-bit lane: the scalar D form */
        neon3(b, base | (size << 22), (int)q, d, n, m, acc);
        return 1;
    }
    if (a == 8 && o == 1) { /* VTST: CMTST; VCEQ: CMEQ */
        uint32_t size = bits(i, 21, 20);
        if (size == 3) return 0;
        neon3(b, (u ? 0x2E208C00u : 0x0E208C00u) | (size << 22), (int)q, d, n, m, 0);
        return 1;
    }
    if (a == 8 && o == 0) { /* VADD, VSUB (integer) */
        uint32_t size = bits(i, 21, 20);
        uint32_t base = (u ? 0x2E208400u : 0x0E208400u) | (size << 22);
        if (size == 3 && !q) base |= 0x50000000u; /* the scalar D form */
        neon3(b, base, (int)q, d, n, m, 0);
        return 1;
    }
    if (a == 12 && o && u) { /* VQRDMLSH: SQRDMLSH (accumulates) */
        uint32_t size = bits(i, 21, 20);
        if ((size != 1 && size != 2) || !host_has_rdm()) return 0;
        neon3(b, 0x2E008C00u | (size << 22), (int)q, d, n, m, 1);
        return 1;
    }
    if (a >= 12 && !bit(i, 20)) { /* single-precision floating point */
        uint32_t key = (u << 8) | (a << 4) | (bit(i, 21) << 1) | o;
        uint32_t op;
        if (key == 0x0F1 || key == 0x0F3) {
            neon_recip_step(b, (int)q, d, n, m, key == 0x0F3);
            return 1;
        }
        int acc = 0, fused = 0, pair = 0;
        switch (key) {
        case 0x1D0: op = 0x2E20D400u; pair = 1; break;   /* VPADD: FADDP */
        case 0x1D2: op = 0x2EA0D400u; break;             /* VABD: FABD */
        case 0x0E0: op = 0x0E20E400u; break;             /* VCEQ: FCMEQ */
        case 0x1E0: op = 0x2E20E400u; break;             /* VCGE: FCMGE */
        case 0x1E2: op = 0x2EA0E400u; break;             /* VCGT: FCMGT */
        case 0x1E1: op = 0x2E20EC00u; break;             /* VACGE: FACGE */
        case 0x1E3: op = 0x2EA0EC00u; break;             /* VACGT: FACGT */
        case 0x0F0: op = 0x0E20F400u; break;            /* VMAX: FMAX */
        case 0x0F2: op = 0x0EA0F400u; break;            /* VMIN: FMIN */
        case 0x1F0: op = 0x2E20F400u; pair = 1; break;     /* VPMAX: FMAXP */
        case 0x1F2: op = 0x2EA0F400u; pair = 1; break;     /* VPMIN: FMINP */
        case 0x0D0: op = 0x0E20D400u; break;             /* VADD: FADD */
        case 0x0D2: op = 0x0EA0D400u; break;             /* VSUB: FSUB */
        case 0x1D1: op = 0x2E20DC00u; break;             /* VMUL: FMUL */
        case 0x0D1: op = 0x0E20D400u; acc = 1; break;    /* VMLA: FMUL, FADD */
        case 0x0D3: op = 0x0EA0D400u; acc = 1; break;    /* VMLS: FMUL, FSUB */
        case 0x0C1: op = 0x0E20CC00u; fused = 1; break;  /* VFMA: FMLA */
        case 0x0C3: op = 0x0EA0CC00u; fused = 1; break;  /* VFMS: FMLS */
        case 0x1F1: op = 0x0E20C400u; break;             /* VMAXNM: FMAXNM */
        case 0x1F3: op = 0x0EA0C400u; break;             /* VMINNM: FMINNM */
        default: return 0;
        }
        if (pair && q) return 0;
        int k = q ? 3 : 2;
        uint32_t rn = q ? n >> 1 : n, rm = q ? m >> 1 : m, rd = q ? d >> 1 : d;
        /* Straight on the slots when every operand is cached or can be loaded into a free
         * slot (no load can then evict a slot already chosen as an operand); else through
         * the scratch registers. */
        const uint32_t operands[3] = {rn, rm, rd};
        int cached = (a64_vfp_find_exact_slot(b, k, rn) >= 0 && a64_vfp_find_exact_slot(b, k, rm) >= 0 &&
                      (!(acc || fused) || a64_vfp_find_exact_slot(b, k, rd) >= 0)) ||
                     a64_vfp_cache_exact(b, k, operands, (acc || fused) ? 3 : 2, (int)rd);
        int hn = 1, hm = 2, hd = 0;
        if (cached) {
            hn = a64_vfp_src_reg(b, k, rn, 1);
            hm = a64_vfp_src_reg(b, k, rm, 2);
            hd = a64_vfp_dst_reg(b, k, rd, 0);
            if ((acc || fused) && hd == 0) vfp_ldr_ctx(b, k, 0, rd); /* inside a conditional region */
        } else {
            vfp_ldr_ctx(b, k, 1, rn);
            vfp_ldr_ctx(b, k, 2, rm);
            if (acc || fused) vfp_ldr_ctx(b, k, 0, rd);
        }
        /* A register compare answers false for a NaN lane without Invalid Operation (the
         * host's compares raise it): the cumulative flags are put back around it, keeping
         * only the input-denormal flag of a flushed operand. */
        int compare = key == 0x0E0 || key == 0x1E0 || key == 0x1E2 || key == 0x1E1 || key == 0x1E3;
        int guarded = key == 0x0D0 || key == 0x0D2 || key == 0x1D2 || key == 0x1D1; /* VADD VSUB VABD VMUL */
        if (guarded && a64_vfp_neon_f32_guard_usable(b)) {
            a64_vfp_emit_neon_f32_guarded(b, (int)q, op, hd, hn, hm);
            a64_vfp_dst_done(b, k, rd, 0, hd);
            return 1;
        }
        neon_fp_fpcr_begin(b);
        if (compare) a64_emit_mrs_fpsr(b, 17);
        if (acc) {
            vec3(b, 0x2E20DC00u, (int)q, 3, hn, hm);
            vec3(b, op, (int)q, hd, hd, 3);
        } else {
            vec3(b, op, (int)q, hd, hn, hm);
        }
        if (compare) {
            a64_emit_mrs_fpsr(b, 16);
            a64_emit_logical_imm_w(b, 0, 16, 16, 0x80u); /* IDC */
            a64_emit_orr_reg_w(b, 17, 17, 16, 0, 0);
            a64_emit_msr_fpsr(b, 17);
        }
        neon_fp_fpcr_end(b);
        a64_vfp_dst_done(b, k, rd, 0, hd);
        return 1;
    }
    return 0;
}

/* Two registers and a shift amount: VSHR, VSRA, VRSHR, VRSRA, VSRI, VSHL, VSLI and
 * VSHLL/VMOVL. The A64 immh:immb field equals the guest's L:imm6 for all of them. */
static int neon_shift_imm(a32_block_buf *b, uint32_t i) {
    uint32_t a = bits(i, 11, 8), u = bit(i, 24), l = bit(i, 7), q = bit(i, 6), imm6 = bits(i, 21, 16);
    uint32_t d = nd(i), m = nm(i), imm7 = (l << 6) | imm6;
    if (!l && imm6 < 8u) return 0;
    if (a == 10) { /* VSHLL (VMOVL with a zero shift) into Qd from Dm */
        if (l || q || (d & 1u)) return 0;
        uint32_t esize = (imm6 & 32u) ? 32u : (imm6 & 16u) ? 16u : 8u;
        if (imm6 - esize >= esize) return 0; /* the shift by the element size has its own form */
        vfp_ldr_ctx(b, 2, 1, m);
        a64_emit_word(b, (u ? 0x2F00A400u : 0x0F00A400u) | (imm7 << 16) | (1u << 5) | 0u);
        vfp_str_ctx(b, 3, 0, d >> 1);
        return 1;
    }
    if (a == 8 || a == 9) { /* the narrowing shifts: Dd from Qm */
        if (l || (m & 1u)) return 0;
        static const uint32_t ops[2][2][2] = {{{0x0F008400u, 0x0F008C00u}, {0x2F008400u, 0x2F008C00u}},   /* SHRN RSHRN / SQSHRUN SQRSHRUN */
                                              {{0x0F009400u, 0x0F009C00u}, {0x2F009400u, 0x2F009C00u}}};  /* SQSHRN SQRSHRN / UQSHRN UQRSHRN */
        vfp_ldr_ctx(b, 3, 1, m >> 1);
        a64_emit_word(b, ops[a - 8][u][q] | (imm6 << 16) | (1u << 5) | 0u);
        vfp_str_ctx(b, 2, 0, d);
        return 1;
    }
    if (q && ((d | m) & 1u)) return 0;
    if (a >= 14) { /* VCVT between single precision and 32-bit fixed point */
        if (l || !(imm6 & 32u)) return 0;
        static const uint32_t ops[4] = {0x0F00E400u, 0x2F00E400u, 0x0F00FC00u, 0x2F00FC00u}; /* SCVTF UCVTF FCVTZS FCVTZU */
        src(b, (int)q, m, 1);
        neon_fp_fpcr_begin(b);
        a64_emit_word(b, ops[((a - 14) << 1) | u] | (q << 30) | (imm6 << 16) | (1u << 5) | 0u);
        neon_fp_fpcr_end(b);
        dst(b, (int)q, d, 0);
        return 1;
    }
    uint32_t base;
    int acc = 0;
    switch (a) {
    case 0: base = u ? 0x2F000400u : 0x0F000400u; break;            /* VSHR: USHR / SSHR */
    case 1: base = u ? 0x2F001400u : 0x0F001400u; acc = 1; break;   /* VSRA: USRA / SSRA */
    case 2: base = u ? 0x2F002400u : 0x0F002400u; break;            /* VRSHR: URSHR / SRSHR */
    case 3: base = u ? 0x2F003400u : 0x0F003400u; acc = 1; break;   /* VRSRA: URSRA / SRSRA */
    case 4:
        if (!u) return 0;
        base = 0x2F004400u; acc = 1; /* VSRI: SRI */
        break;
    case 5: base = u ? 0x2F005400u : 0x0F005400u; acc = u != 0; break; /* VSLI: SLI; VSHL: SHL */
    case 6:
        if (!u) return 0;
        base = 0x2F006400u; /* VQSHLU: SQSHLU */
        break;
    case 7: base = u ? 0x2F007400u : 0x0F007400u; break; /* VQSHL: UQSHL / SQSHL */
    default: return 0;
    }
    if (l && !q) base |= 0x50000000u; /* 64-bit lanes of a D register: the A64 scalar D form */
    src(b, (int)q, m, 1);
    if (acc) src(b, (int)q, d, 0);
    a64_emit_word(b, base | (q << 30) | (imm7 << 16) | (1u << 5) | 0u);
    dst(b, (int)q, d, 0);
    return 1;
}

/* VEXT and VDUP (scalar). */
static int neon_ext_dup(a32_block_buf *b, uint32_t i) {
    uint32_t q = bit(i, 6), d = nd(i), n = nn(i), m = nm(i);
    if (!bit(i, 24)) { /* VEXT.8 */
        uint32_t imm = bits(i, 11, 8);
        if ((!q && imm > 7) || (q && ((d | n | m) & 1u))) return 0;
        src(b, (int)q, n, 1);
        src(b, (int)q, m, 2);
        a64_emit_word(b, 0x2E000000u | (q << 30) | (2u << 16) | (imm << 11) | (1u << 5) | 0u); /* EXT */
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (bits(i, 11, 10) == 2) { /* VTBL, VTBX: the table registers packed into v1 and v2 */
        uint32_t len = bits(i, 9, 8) + 1u, tbx = bit(i, 6);
        for (uint32_t k = 0; k < len; k++) {
            uint32_t reg = (n + k) & 31u;
            if (k & 1u) {
                vfp_ldr_ctx(b, 2, 3, reg);
                a64_emit_word(b, 0x6E180400u | (3u << 5) | (1u + k / 2u)); /* MOV Vt.D[1], V3.D[0] */
            } else {
                vfp_ldr_ctx(b, 2, (int)(1u + k / 2u), reg);
            }
        }
        vfp_ldr_ctx(b, 2, 4, m);
        if (len & 1u) { /* indices into the zeroed upper half are out of range too */
            a64_emit_mov_imm64(b, 16, 8u * len);
            a64_emit_word(b, 0x0E010C00u | (16u << 5) | 5u); /* DUP V5.8B, W16 */
            vec3(b, 0x2E203C00u, 0, 5, 4, 5);                /* CMHS V5.8B, V4.8B, V5.8B */
            vec3(b, 0x0EA01C00u, 0, 4, 4, 5);                /* ORR V4.8B, V4.8B, V5.8B */
        }
        if (tbx) vfp_ldr_ctx(b, 2, 0, d);
        a64_emit_word(b, 0x0E000000u | (tbx << 12) | (4u << 16) | ((len > 2u ? 1u : 0u) << 13) | (1u << 5) | 0u);
        vfp_str_ctx(b, 2, 0, d);
        return 1;
    }
    if (bits(i, 11, 7) == 0x18) { /* VDUP.<size> Dd/Qd, Dm[x] */
        uint32_t imm4 = bits(i, 19, 16), lg, index;
        if (imm4 & 1u) { lg = 0; index = imm4 >> 1; }
        else if (imm4 & 2u) { lg = 1; index = imm4 >> 2; }
        else if (imm4 & 4u) { lg = 2; index = imm4 >> 3; }
        else return 0;
        if (q && (d & 1u)) return 0;
        vfp_ldr_ctx(b, 2, 1, m);
        uint32_t imm5 = (index << (lg + 1)) | (1u << lg);
        a64_emit_word(b, 0x0E000400u | (q << 30) | (imm5 << 16) | (1u << 5) | 0u); /* DUP (element) */
        dst(b, (int)q, d, 0);
        return 1;
    }
    return 0;
}

/* Two registers, miscellaneous: the reversals, bit counts, VMVN, and the narrowing moves
 * VMOVN, VQMOVN and VQMOVUN (saturation sets QC through the host FPSR). */
static int neon_two_misc(a32_block_buf *b, uint32_t i) {
    uint32_t size = bits(i, 19, 18), op_a = bits(i, 17, 16), op = bits(i, 10, 7), q = bit(i, 6);
    uint32_t d = nd(i), m = nm(i), base;
    if (op_a == 0) {
        switch (op) {
        case 0: if (size > 2) return 0; base = 0x0E200800u; break;  /* VREV64: REV64 */
        case 1: if (size > 1) return 0; base = 0x2E200800u; break;  /* VREV32: REV32 */
        case 2: if (size > 0) return 0; base = 0x0E201800u; break;  /* VREV16: REV16 */
        case 8: if (size > 2) return 0; base = 0x0E204800u; break;  /* VCLS: CLS */
        case 9: if (size > 2) return 0; base = 0x2E204800u; break;  /* VCLZ: CLZ */
        case 10: if (size > 0) return 0; base = 0x0E205800u; break; /* VCNT: CNT */
        case 11: if (size > 0) return 0; base = 0x2E205800u; break; /* VMVN: NOT */
        case 4: case 5: if (size > 2) return 0; base = op == 5 ? 0x2E202800u : 0x0E202800u; break; /* VPADDL */
        case 12: case 13: if (size > 2) return 0; base = op == 13 ? 0x2E206800u : 0x0E206800u; break; /* VPADAL */
        case 14: case 15: if (size > 2) return 0; base = op == 15 ? 0x2E207800u : 0x0E207800u; break; /* VQABS, VQNEG */
        default: return 0;
        }
        if (q && ((d | m) & 1u)) return 0;
        src(b, (int)q, m, 1);
        if (op == 12 || op == 13) src(b, (int)q, d, 0); /* VPADAL accumulates */
        a64_emit_word(b, base | (q << 30) | (size << 22) | (1u << 5) | 0u);
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (op_a == 1) { /* compares with zero, VABS, VNEG (integer and single precision) */
        static const uint32_t ops[8] = {0x0E208800u, 0x2E208800u, 0x0E209800u, 0x2E209800u,
                                        0x0E20A800u, 0,           0x0E20B800u, 0x2E20B800u};
        uint32_t kind = op & 7u, f = op >> 3;
        if (kind == 5 || size == 3 || (f && size != 2) || (q && ((d | m) & 1u))) return 0;
        /* the single-precision forms: size field 1:0 and opcode + 4 (FCMGT ... FABS, FNEG) */
        base = f ? (ops[kind] + 0x00004000u) | 0x00800000u : ops[kind] | (size << 22);
        src(b, (int)q, m, 1);
        int arith = f && kind < 5; /* FABS and FNEG change bits only */
        if (arith) neon_fp_fpcr_begin(b);
        a64_emit_word(b, base | (q << 30) | (1u << 5) | 0u);
        if (arith) neon_fp_fpcr_end(b);
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (op_a == 2 && op == 6 && !q) { /* VSHLL by the element size: SHLL, Qd from Dm */
        if (size == 3 || (d & 1u)) return 0;
        vfp_ldr_ctx(b, 2, 1, m);
        a64_emit_word(b, 0x2E213800u | (size << 22) | (1u << 5) | 0u);
        vfp_str_ctx(b, 3, 0, d >> 1);
        return 1;
    }
    if (op_a == 2 && (op == 12 || op == 14) && !q) { /* VCVT.F16.F32 (Dd from Qm), VCVT.F32.F16 (Qd from Dm) */
        if (size != 1 || (op == 12 ? (m & 1u) : (d & 1u))) return 0;
        if (op == 12) vfp_ldr_ctx(b, 3, 1, m >> 1);
        else vfp_ldr_ctx(b, 2, 1, m);
        /* IEEE half precision under the standard mode: the alternative format is switched
         * off around the conversion */
        neon_fp_fpcr_begin(b);
        a64_emit_mrs_fpcr(b, 15);
        a64_emit_logical_imm_w(b, 0, 16, 15, 0xFBFFFFFFu);
        a64_emit_msr_fpcr(b, 16);
        a64_emit_word(b, (op == 12 ? 0x0E216800u : 0x0E217800u) | (1u << 5) | 0u); /* FCVTN / FCVTL */
        a64_emit_msr_fpcr(b, 15);
        neon_fp_fpcr_end(b);
        if (op == 12) vfp_str_ctx(b, 2, 0, d);
        else vfp_str_ctx(b, 3, 0, d >> 1);
        return 1;
    }
    if (op_a == 3 && op >= 8) { /* VRECPE, VRSQRTE (unsigned and single), VCVT with 32-bit integers */
        static const uint32_t ops[8] = {0x0EA1C800u, 0x2EA1C800u, 0x0EA1D800u, 0x2EA1D800u,  /* URECPE URSQRTE FRECPE FRSQRTE */
                                        0x0E21D800u, 0x2E21D800u, 0x0EA1B800u, 0x2EA1B800u}; /* SCVTF UCVTF FCVTZS FCVTZU */
        if (size != 2 || (q && ((d | m) & 1u))) return 0;
        src(b, (int)q, m, 1);
        neon_fp_fpcr_begin(b);
        a64_emit_word(b, ops[op - 8] | (q << 30) | (1u << 5) | 0u);
        neon_fp_fpcr_end(b);
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (op_a == 2 && op >= 8 && op != 12 && op != 14) { /* VRINTN, X, A, Z, M, P.F32: FRINTN, X, A, Z, M, P */
        static const uint32_t ops[8] = {0x0E218800u, 0x2E219800u, 0x2E218800u, 0x0EA19800u,
                                        0,           0x0E219800u, 0,           0x0EA18800u};
        if (size != 2 || (q && ((d | m) & 1u))) return 0;
        src(b, (int)q, m, 1);
        neon_fp_fpcr_begin(b);
        a64_emit_word(b, ops[op - 8] | (q << 30) | (1u << 5) | 0u);
        neon_fp_fpcr_end(b);
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (op_a == 3 && op < 8) { /* VCVTA, N, P, M.S32/U32.F32: FCVTAS/U, NS/U, PS/U, MS/U */
        static const uint32_t ops[4] = {0x0E21C800u, 0x0E21A800u, 0x0EA1A800u, 0x0E21B800u};
        if (size != 2 || (q && ((d | m) & 1u))) return 0;
        src(b, (int)q, m, 1);
        neon_fp_fpcr_begin(b);
        a64_emit_word(b, ops[op >> 1] | ((op & 1u) << 29) | (q << 30) | (1u << 5) | 0u);
        neon_fp_fpcr_end(b);
        dst(b, (int)q, d, 0);
        return 1;
    }
    if (op_a == 2 && op <= 3) { /* VSWP, VTRN, VUZP, VZIP */
        if ((op == 0 && size) || size == 3 || (op >= 2 && !q && size == 2) || (q && ((d | m) & 1u))) return 0;
        src(b, (int)q, d, 1);
        src(b, (int)q, m, 2);
        if (op == 0) {
            dst(b, (int)q, d, 2);
            dst(b, (int)q, m, 1);
            return 1;
        }
        static const uint32_t first[4] = {0, 0x0E002800u, 0x0E001800u, 0x0E003800u}; /* TRN1, UZP1, ZIP1 */
        vec3(b, first[op] | (size << 22), (int)q, 0, 1, 2);
        vec3(b, (first[op] | 0x4000u) | (size << 22), (int)q, 3, 1, 2); /* TRN2, UZP2, ZIP2 */
        dst(b, (int)q, d, 0);
        dst(b, (int)q, m, 3);
        return 1;
    }
    if (op_a == 2 && (op == 4 || op == 5)) { /* Dd from Qm */
        if (size == 3 || (m & 1u)) return 0;
        if (op == 4) base = q ? 0x2E212800u : 0x0E212800u; /* VQMOVUN: SQXTUN; VMOVN: XTN */
        else base = q ? 0x2E214800u : 0x0E214800u;         /* VQMOVN.U: UQXTN; .S: SQXTN */
        vfp_ldr_ctx(b, 3, 1, m >> 1);
        a64_emit_word(b, base | (size << 22) | (1u << 5) | 0u);
        vfp_str_ctx(b, 2, 0, d);
        return 1;
    }
    return 0;
}

/* ---- long, wide and narrow forms; operations by a scalar ---------------------------------------- */

/* Three registers of different lengths. The guest's operation field is the A64 opcode of
 * the same group (SADDL ... PMULL) and U its U bit. Long forms take Dn, Dm into Qd,
 * wide forms Qn, Dm into Qd, the narrowing ones Qn, Qm into Dd. */
static int neon_three_diff(a32_block_buf *b, uint32_t i) {
    uint32_t a = bits(i, 11, 8), u = bit(i, 24), size = bits(i, 21, 20);
    uint32_t d = nd(i), n = nn(i), m = nm(i);
    if (a == 15) return 0;
    if (a == 4 || a == 6) { /* VADDHN, VRADDHN, VSUBHN, VRSUBHN */
        if ((n | m) & 1u) return 0;
        vfp_ldr_ctx(b, 3, 1, n >> 1);
        vfp_ldr_ctx(b, 3, 2, m >> 1);
        vec3(b, 0x0E200000u | (u << 29) | (size << 22) | (a << 12), 0, 0, 1, 2);
        vfp_str_ctx(b, 2, 0, d);
        return 1;
    }
    if (d & 1u) return 0;
    if ((a == 9 || a == 11 || a == 13) && (u || size == 0)) return 0; /* VQDMLAL, VQDMLSL, VQDMULL */
    if (a == 14 && (u || size == 1)) return 0;                         /* VMULL.P8, VMULL.P64 */
    if (a == 14 && size == 2 && !host_has_pmull64()) return 0;
    int wide_n = a == 1 || a == 3, acc = a == 5 || a == 8 || a == 9 || a == 10 || a == 11;
    if (wide_n && (n & 1u)) return 0;
    if (wide_n) vfp_ldr_ctx(b, 3, 1, n >> 1);
    else vfp_ldr_ctx(b, 2, 1, n);
    vfp_ldr_ctx(b, 2, 2, m);
    if (acc) vfp_ldr_ctx(b, 3, 0, d >> 1);
    uint32_t sz = (a == 14 && size == 2) ? 3u : size; /* PMULL V0.1Q, V1.1D, V2.1D */
    vec3(b, 0x0E200000u | (u << 29) | (sz << 22) | (a << 12), 0, 0, 1, 2);
    vfp_str_ctx(b, 3, 0, d >> 1);
    return 1;
}

/* Two registers and a scalar: the element is broadcast into v2 and the vector form of the
 * operation runs on it. Bit 24 is Q for the same-length forms and U for the long ones. */
static int neon_by_scalar(a32_block_buf *b, uint32_t i) {
    uint32_t a = bits(i, 11, 8), size = bits(i, 21, 20), u = bit(i, 24);
    uint32_t d = nd(i), n = nn(i);
    if (size == 0 || size == 3 || (a >= 14 && !host_has_rdm())) return 0;
    uint32_t mreg = size == 1 ? bits(i, 2, 0) : bits(i, 3, 0);
    uint32_t index = size == 1 ? ((bit(i, 5) << 1) | bit(i, 3)) : bit(i, 5);
    uint32_t imm5 = size == 1 ? ((index << 2) | 2u) : ((index << 3) | 4u);
    int longop = a == 2 || a == 3 || a == 6 || a == 7 || a == 10 || a == 11;
    if (longop) {
        if ((d & 1u) || ((a == 3 || a == 7 || a == 11) && u)) return 0;
        static const uint32_t ops[12] = {0, 0, 0x0E208000u, 0x0E209000u, 0, 0, 0x0E20A000u, 0x0E20B000u,
                                         0, 0, 0x0E20C000u, 0x0E20D000u}; /* SMLAL SQDMLAL SMLSL SQDMLSL SMULL SQDMULL */
        vfp_ldr_ctx(b, 2, 1, n);
        vfp_ldr_ctx(b, 2, 2, mreg);
        a64_emit_word(b, 0x0E000400u | (imm5 << 16) | (2u << 5) | 2u); /* DUP V2, V2.T[index] */
        if (a != 10 && a != 11) vfp_ldr_ctx(b, 3, 0, d >> 1);
        vec3(b, ops[a] | (u << 29) | (size << 22), 0, 0, 1, 2);
        vfp_str_ctx(b, 3, 0, d >> 1);
        return 1;
    }
    uint32_t q = u;
    if (q && ((d | n) & 1u)) return 0;
    int fl = (a == 1 || a == 5 || a == 9);
    if (fl && size != 2) return 0;
    src(b, (int)q, n, 1);
    vfp_ldr_ctx(b, 2, 2, mreg);
    a64_emit_word(b, 0x0E000400u | (q << 30) | (imm5 << 16) | (2u << 5) | 2u);
    uint32_t base;
    int acc = 0;
    switch (a) {
    case 0: base = 0x0E209400u; acc = 1; break; /* MLA */
    case 4: base = 0x2E209400u; acc = 1; break; /* MLS */
    case 8: base = 0x0E209C00u; break;          /* MUL */
    case 12: base = 0x0E20B400u; break;         /* SQDMULH */
    case 13: base = 0x2E20B400u; break;         /* SQRDMULH */
    case 14: base = 0x2E008400u; acc = 1; break; /* SQRDMLAH */
    case 15: base = 0x2E008C00u; acc = 1; break; /* SQRDMLSH */
    case 1: case 5: base = a == 1 ? 0x0E20D400u : 0x0EA0D400u; acc = 1; break; /* FMUL then FADD / FSUB */
    default: base = 0x2E20DC00u; break;         /* FMUL */
    }
    if (acc) src(b, (int)q, d, 0);
    if (fl) {
        neon_fp_fpcr_begin(b);
        if (acc) {
            vec3(b, 0x2E20DC00u, (int)q, 3, 1, 2); /* the product rounds before the addition */
            vec3(b, base, (int)q, 0, 0, 3);
        } else {
            vec3(b, base, (int)q, 0, 1, 2);
        }
        neon_fp_fpcr_end(b);
    } else {
        vec3(b, base | (size << 22), (int)q, 0, 1, 2);
    }
    dst(b, (int)q, d, 0);
    return 1;
}

int a32_decode_neon(a32_block_buf *b, uint32_t i, uint32_t pc) {
    if ((i & 0xFF100000u) == 0xF4000000u) { /* element and structure loads and stores */
        int r;
        /* what a pc base reads (the Thumb caller passes its own pc rebased for literals) */
        const uint32_t pc_value = b->thumb ? b->cur_pc + 4u : pc + 8u;
        if (!bit(i, 23)) {
            uint32_t type = bits(i, 11, 8);
            r = (type == 7 || type == 10 || type == 6 || type == 2) ? neon_vld1_multi(b, i, pc_value)
                                                                      : neon_vldn_multi(b, i, pc_value);
        } else {
            r = neon_vldn_lane(b, i, pc_value);
        }
        return r;
    }
    if ((i & 0xFF000E10u) == 0xFE000A00u) return a32_decode_vfp_armv8(b, i); /* the unconditional VFP forms */
    if ((i & 0xFE000000u) != 0xF2000000u) return 0;
    if (!bit(i, 23)) return neon_three_same(b, i);
    if ((i & 0x00B80090u) == 0x00800010u) return neon_modimm(b, i);
    if (bit(i, 4)) return neon_shift_imm(b, i);
    if (bits(i, 21, 20) == 3 && !(bit(i, 24) && !bit(i, 11))) return neon_ext_dup(b, i);
    if (bits(i, 21, 20) == 3 && bit(i, 24) && !bit(i, 11)) return neon_two_misc(b, i);
    if (bits(i, 21, 20) != 3) return bit(i, 6) ? neon_by_scalar(b, i) : neon_three_diff(b, i);
    return 0;
}
