/* Advanced SIMD translation (the part that audio kernels use): VLD1/VST1 of whole D
 * registers, the modified-immediate moves, the bitwise group, integer add and subtract,
 * the integer three-register group (saturating, compares, max/min, multiplies), shifts by
 * an immediate with VSHLL/VMOVL, VEXT, VDUP of a lane, reversals, bit counts, VMVN, the
 * narrowing moves, and the single-precision add,
 * subtract, multiply and multiply-accumulate. Operands
 * come through the VFP register cache as D or Q registers.
 *
 * Advanced SIMD floating point always runs under the ARMv7 standard FPSCR (flush to
 * zero, default NaN, round to nearest, whatever FPSCR says): the host FPCR is switched
 * into that mode before such an instruction and left there lazily; scalar VFP code, an
 * exit, a conditional region and a loop's back edge switch it back to the guest's mode.
 * Everything else is refused and runs in the interpreter. */
#include "jit_vfp.h"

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

/* Before a forward conditional branch opens its region, and before a back edge. */
void a64_vfp_branch_open(a32_block_buf *b) {
    if (b->open_branch_depth == 0) a64_vfp_guest_fp_mode(b);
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
    if (a64_vfp_find_exact_slot(b, k, rn) >= 0 && a64_vfp_find_exact_slot(b, k, rm) >= 0 &&
        (!reads_d || a64_vfp_find_exact_slot(b, k, rd) >= 0)) {
        int hn = a64_vfp_src_reg(b, k, rn, 1), hm = a64_vfp_src_reg(b, k, rm, 2);
        int hd = a64_vfp_dst_reg(b, k, rd, 0);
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
static int neon_vld1_multi(a32_block_buf *b, uint32_t i) {
    static const uint32_t counts[16] = {0, 0, 4, 0, 0, 0, 3, 1, 0, 0, 2, 0, 0, 0, 0, 0};
    uint32_t count = counts[bits(i, 11, 8)], rn = bits(i, 19, 16), rm = bits(i, 3, 0);
    uint32_t load = bit(i, 21), d = nd(i);
    if (count == 0 || rn == 15 || d + count > 32u) return 0;
    uint32_t len = 8u * count;
    a64_vfp_cache_flush(b);
    a64_emit_guest_addr_x(b, 16, (int)rn, len, !load);
    /* An even pair of D registers moves as the Q register it forms, as the code that
     * uses it most likely treats it. */
    int as_q = !(d & 1u) && !(count & 1u);
    uint32_t units = as_q ? count / 2u : count;
    if (load && b->open_branch_depth == 0) {
        /* straight into the slots: the context is current (flushed above), so a fault on
         * a later register loses nothing */
        for (uint32_t k = 0; k < units; k++) {
            int h = a64_vfp_claim_for_write(b, as_q ? 3 : 2, as_q ? (d >> 1) + k : d + k);
            a64_emit_word(b, (as_q ? 0x3DC00000u : 0xFD400000u) | (k << 10) | (16u << 5) | (uint32_t)h);
        }
    } else if (load) {
        for (uint32_t k = 0; k < units; k++)
            a64_emit_word(b, (as_q ? 0x3DC00000u : 0xFD400000u) | (k << 10) | (16u << 5) | k); /* LDR Qk/Dk */
        for (uint32_t k = 0; k < units; k++) {
            if (as_q) vfp_str_ctx(b, 3, (int)k, (d >> 1) + k);
            else vfp_str_ctx(b, 2, (int)k, d + k);
        }
    } else {
        for (uint32_t k = 0; k < units; k++) {
            if (as_q) vfp_ldr_ctx(b, 3, 0, (d >> 1) + k);
            else vfp_ldr_ctx(b, 2, 0, d + k);
            a64_emit_word(b, (as_q ? 0x3D800000u : 0xFD000000u) | (k << 10) | (16u << 5) | 0u); /* STR Q0/D0 */
        }
    }
    if (rm == 13) a64_emit_add_imm_w(b, 0, (int)rn, (int)rn, len, 0);
    else if (rm != 15) a64_emit_add_reg_w(b, 0, (int)rn, (int)rn, (int)rm, 0, 0);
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
    int orr_bic = cmode < 12 && (cmode & 1u);
    uint64_t v = orr_bic ? imm : ((op && cmode != 14) ? ~imm : imm);
    a64_emit_mov_imm64(b, 17, v);
    if (q) a64_emit_word(b, 0x4E080C00u | (17u << 5) | 1u); /* DUP V1.2D, X17 */
    else a64_emit_word(b, 0x9E670000u | (17u << 5) | 1u);   /* FMOV D1, X17 */
    if (orr_bic) {
        src(b, (int)q, d, 0);
        vec3(b, op ? 0x0E601C00u : 0x0EA01C00u, (int)q, 0, 0, 1); /* BIC / ORR V0, V0, V1 */
        dst(b, (int)q, d, 0);
    } else {
        dst(b, (int)q, d, 1);
    }
    return 1;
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
    if (a != 8 && a < 12) { /* integer: saturating add/sub, compares, max/min, multiplies */
        uint32_t size = bits(i, 21, 20), base = 0;
        int acc = 0;
        if (size == 3 && !(q && (a == 0 || a == 2) && o)) return 0;
        switch ((a << 1) | o) {
        case 0x01: base = u ? 0x2E200C00u : 0x0E200C00u; break; /* VQADD: UQADD / SQADD */
        case 0x05: base = u ? 0x2E202C00u : 0x0E202C00u; break; /* VQSUB: UQSUB / SQSUB */
        case 0x06: base = u ? 0x2E203400u : 0x0E203400u; break; /* VCGT: CMHI / CMGT */
        case 0x07: base = u ? 0x2E203C00u : 0x0E203C00u; break; /* VCGE: CMHS / CMGE */
        case 0x0C: base = u ? 0x2E206400u : 0x0E206400u; break; /* VMAX: UMAX / SMAX */
        case 0x0D: base = u ? 0x2E206C00u : 0x0E206C00u; break; /* VMIN: UMIN / SMIN */
        case 0x12: base = u ? 0x2E209400u : 0x0E209400u; acc = 1; break; /* VMLS: MLS / VMLA: MLA */
        case 0x13:
            if (u) return 0; /* VMUL.P8 */
            base = 0x0E209C00u; /* MUL */
            break;
        default: return 0;
        }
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
        if (size == 3 && !q) return 0;
        neon3(b, (u ? 0x2E208400u : 0x0E208400u) | (size << 22), (int)q, d, n, m, 0);
        return 1;
    }
    if (a >= 12 && !bit(i, 20)) { /* single-precision floating point */
        uint32_t key = (u << 8) | (a << 4) | (bit(i, 21) << 1) | o;
        uint32_t op;
        int acc = 0, fused = 0;
        switch (key) {
        case 0x0D0: op = 0x0E20D400u; break;             /* VADD: FADD */
        case 0x0D2: op = 0x0EA0D400u; break;             /* VSUB: FSUB */
        case 0x1D1: op = 0x2E20DC00u; break;             /* VMUL: FMUL */
        case 0x0D1: op = 0x0E20D400u; acc = 1; break;    /* VMLA: FMUL, FADD */
        case 0x0D3: op = 0x0EA0D400u; acc = 1; break;    /* VMLS: FMUL, FSUB */
        case 0x0C1: op = 0x0E20CC00u; fused = 1; break;  /* VFMA: FMLA */
        case 0x0C3: op = 0x0EA0CC00u; fused = 1; break;  /* VFMS: FMLS */
        default: return 0;
        }
        int k = q ? 3 : 2;
        uint32_t rn = q ? n >> 1 : n, rm = q ? m >> 1 : m, rd = q ? d >> 1 : d;
        /* Straight on the slots when every operand is cached (no load can then evict a
         * slot already chosen as an operand); else through the scratch registers. */
        int cached = a64_vfp_find_exact_slot(b, k, rn) >= 0 && a64_vfp_find_exact_slot(b, k, rm) >= 0 &&
                     (!(acc || fused) || a64_vfp_find_exact_slot(b, k, rd) >= 0);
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
        neon_fp_fpcr_begin(b);
        if (acc) {
            vec3(b, 0x2E20DC00u, (int)q, 3, hn, hm);
            vec3(b, op, (int)q, hd, hd, 3);
        } else {
            vec3(b, op, (int)q, hd, hn, hm);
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
    if (q && ((d | m) & 1u)) return 0;
    if (l && !q) return 0; /* 64-bit lanes of a D register: the A64 scalar forms */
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
    default: return 0;
    }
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
        default: return 0;
        }
        if (q && ((d | m) & 1u)) return 0;
        src(b, (int)q, m, 1);
        a64_emit_word(b, base | (q << 30) | (size << 22) | (1u << 5) | 0u);
        dst(b, (int)q, d, 0);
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

int a32_decode_neon(a32_block_buf *b, uint32_t i, uint32_t pc) {
    (void)pc;
    if ((i & 0xFF100000u) == 0xF4000000u) { /* element and structure loads and stores */
        if (!bit(i, 23)) return neon_vld1_multi(b, i);
        return 0;
    }
    if ((i & 0xFE000000u) != 0xF2000000u) return 0;
    if (!bit(i, 23)) return neon_three_same(b, i);
    if ((i & 0x00B80090u) == 0x00800010u) return neon_modimm(b, i);
    if (bit(i, 4)) return neon_shift_imm(b, i);
    if (bits(i, 21, 20) == 3 && !(bit(i, 24) && !bit(i, 11))) return neon_ext_dup(b, i);
    if (bits(i, 21, 20) == 3 && bit(i, 24) && !bit(i, 11)) return neon_two_misc(b, i);
    return 0;
}
