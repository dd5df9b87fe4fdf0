/* Thumb translation: finds where a Thumb block ends, follows the IT state from
 * instruction to instruction, works out which flags each instruction must produce, and
 * emits the 16-bit instructions itself (the 32-bit ones through the Thumb-2 decoder).
 * Conditional instructions inside an IT block sit behind one conditional branch each.
 * Anything not handled leaves the block through an undefined exit at its pc, with the
 * IT state it would have run in stored first, so the reference interpreter runs it. */
#include <stdio.h>
#include <string.h>

#include "a64_emit.h"
#include "a32_gdb.h"
#include "jit_pred.h"
#include "jit_thumb.h"
#include "jit_divide.h"

#define T_LIMIT 128u
#define T_ENTRIES 136u
#define T_ROOM_WORDS 1536u
/* calls a block goes into, one inside another */
#define T_CALL_DEPTH 4u
/* Calls to division helpers a block computes in place. */
#define T_DIVIDES 4u

enum { FL_V = 1, FL_C = 2, FL_Z = 4, FL_N = 8, FL_ALL = 15 };

uint16_t a32_jit_fetch16(a32_guest_ctx *ctx, uint32_t pc) {
    uint16_t h;
    memcpy(&h, (const void *)(uintptr_t)(ctx->window_base + pc), 2);
    return h;
}

uint32_t a32_thumb_it_advance(uint32_t state) {
    if ((state & 7u) == 0) return 0;
    return (state & 0xE0u) | ((state << 1) & 0x1Fu);
}

void a32_thumb_store_it(a32_block_buf *b, uint32_t state) {
    if (state) {
        a64_emit_mov_imm32(b, 15, state);
        a64_emit_str_imm_w(b, 15, 19, (uint32_t)A32_CTX_OFF_IT);
    } else {
        a64_emit_str_imm_w(b, 31, 19, (uint32_t)A32_CTX_OFF_IT);
    }
}

/* The pc operand reads as the instruction's address + 4 (into the scratch given). */
static int t_reg(a32_block_buf *b, uint32_t r, uint32_t pc, int scratch) {
    if (r != 15) return (int)r;
    a64_emit_mov_pc32(b, scratch, pc + 4u);
    return scratch;
}

/* ---- flag liveness ------------------------------------------------------------------------- */

/* Flags a 16-bit instruction executed unconditionally outside an IT block writes for sure
 * (kill) and reads (use). Everything that can leave the block, fault or is not known here
 * reads all flags, so the state at any exit or fault is exact. */
static void t16_flags(uint32_t h, int in_it, uint32_t *use, uint32_t *kill) {
    *use = 0;
    *kill = 0;
    if (h < 0x1800u) { /* shifts by immediate */
        if (!in_it) *kill = (h >> 6 & 31u) || (h >> 11) ? (FL_N | FL_Z | FL_C) : (FL_N | FL_Z);
        return;
    }
    if (h < 0x2000u || (h >= 0x3000u && h < 0x4000u)) {
        if (!in_it) *kill = FL_ALL;
        return;
    }
    if (h < 0x2800u) {
        if (!in_it) *kill = FL_N | FL_Z;
        return;
    }
    if (h < 0x3000u) {
        *kill = FL_ALL;
        return;
    }
    if (h < 0x4400u) {
        uint32_t op = (h >> 6) & 15u;
        switch (op) {
        case 8: *kill = FL_N | FL_Z; return;                   /* TST */
        case 10: case 11: *kill = FL_ALL; return;              /* CMP, CMN */
        case 5: case 6: *use = FL_C; if (!in_it) *kill = FL_ALL; return; /* ADC, SBC */
        case 9: if (!in_it) *kill = FL_ALL; return;           /* NEG */
        case 2: case 3: case 4: case 7: if (!in_it) *kill = FL_N | FL_Z; return;
        default: if (!in_it) *kill = FL_N | FL_Z; return;     /* logical, MUL */
        }
    }
    if ((h & 0xFF00u) == 0x4500u) {
        *kill = FL_ALL;
        return;
    }
    if ((h & 0xFF00u) == 0x4400u || (h & 0xFF00u) == 0x4600u) {
        if ((h & 0x87u) == 0x87u) *use = FL_ALL; /* writes the pc */
        return;
    }
    if ((h & 0xF800u) == 0xA000u || (h & 0xF800u) == 0xA800u || (h & 0xFF00u) == 0xB000u ||
        (h & 0xFF00u) == 0xB200u || ((h & 0xFF00u) == 0xBA00u && ((h >> 6) & 3u) != 2u) ||
        (h & 0xFF0Fu) == 0xBF00u)
        return;
    *use = FL_ALL;
}

/* A single load or store that leaves the block only by faulting. */
static int plain_access(const a32_thumb_entry *e) {
    if (!e->wide) return e->h1 >= 0x4800u && e->h1 < 0xA000u;
    return (e->h1 & 0xFE00u) == 0xF800u && (e->h1 & 15u) != 15u && (e->h2 >> 12) != 15u;
}

/* The flags e reads and writes, as a fault reads them all (use_faults) and as a single
 * load or store reads none (use_plain); the decoding is done once for both. */
static void entry_flags2(const a32_thumb_entry *e, int fp_exact, uint32_t *use_faults, uint32_t *use_plain,
                         uint32_t *kill) {
    if (e->followed) {
        *use_faults = *use_plain = *kill = 0;
        return;
    }
    if (e->divide) { /* the helper's own code may take over: the flags stay exact */
        *use_faults = *use_plain = FL_ALL;
        *kill = 0;
        return;
    }
    uint32_t st = e->it_before, use;
    int in_it = (st & 0xFu) != 0;
    uint32_t cond = in_it ? st >> 4 : 14u;
    if (e->wide) a32_thumb_t32_flags(e->h1, e->h2, in_it, &use, kill);
    else t16_flags(e->h1, in_it, &use, kill);
    if (e->wide && !fp_exact && a32_pred_fp_flag_free_t32(e->h1, e->h2)) use = *kill = 0;
    uint32_t plain = plain_access(e) ? 0u : use;
    if (cond != 14u) {
        use |= a32_pred_cond_mask(cond);
        plain |= a32_pred_cond_mask(cond);
        *kill = 0;
    }
    *use_faults = use;
    *use_plain = plain;
}

/* live[i]: the flags read after instruction i with a fault reading them all (the state at
 * a fault is exact from NZCV); live_nf[i]: the same when a single load or store reads none.
 * One pass for both; use_nf and kill keep each entry's flags for the translation after it. */
static void liveness(const a32_thumb_entry *e, uint32_t n, uint8_t *live, uint8_t *live_nf, uint8_t *use_nf,
                     uint8_t *kill, int fp_exact) {
    uint32_t after = FL_ALL, after_nf = FL_ALL;
    for (uint32_t i = n; i-- > 0;) {
        live[i] = (uint8_t)after;
        live_nf[i] = (uint8_t)after_nf;
        use_nf[i] = kill[i] = 0;
        if (e[i].is_it) continue;
        uint32_t use, plain, k;
        entry_flags2(&e[i], fp_exact, &use, &plain, &k);
        after = (after & ~k) | use;
        after_nf = (after_nf & ~k) | plain;
        use_nf[i] = (uint8_t)plain;
        kill[i] = (uint8_t)k;
    }
}

/* ---- N and Z left out of NZCV ---------------------------------------------------------------
 * A logical instruction outside an IT block whose N and Z only a fault could read before
 * they are written again (single loads and stores up to the next flag writer) leaves them
 * out of NZCV: it runs as the plain operation and stores its result into the context's
 * nz_value. Up to the next instruction that writes N and Z, the pc-map words say so
 * (A32_FIX_NZ) for the fault handler and the soft-TLB fault exits; anything else that
 * could see the flags (an instruction reading them or leaving the block, the end of the
 * block) first puts them into NZCV. */

/* 1 when N and Z may stay out of NZCV across e: it reads no flags (a fault aside), is not
 * in an IT block and leaves the block only by faulting. A 32-bit instruction other than a
 * single access with the pc in its Rn or Rd field is not trusted. */
static int nz_stays_out(const a32_thumb_entry *e, uint32_t use, int fp_exact) {
    (void)fp_exact;
    if (e->followed) return 1;
    if (use || (e->it_before & 0xFu)) return 0;
    if (!e->wide || plain_access(e)) return 1;
    int dp = ((e->h1 & 0xFA00u) == 0xF000u && !(e->h2 & 0x8000u)) || (e->h1 & 0xFE00u) == 0xEA00u;
    /* TST, TEQ, CMN, CMP (.W, immediate or register): 1111 in the Rd field, no destination */
    if (dp && (e->h1 & 0x10u) && (e->h1 & 15u) != 15u && ((e->h2 >> 8) & 15u) == 15u) {
        uint32_t op = (e->h1 >> 5) & 15u;
        if (op == 0u || op == 4u || op == 8u || op == 13u) return 1;
    }
    if (((e->h2 >> 8) & 15u) == 15u) return 0;
    /* MOV.W/MVN.W Rd, #imm (1111 in the Rn field: no register read), MOVW and MOVT */
    if (!(e->h2 & 0x8000u) && ((e->h1 & 0xFBEFu) == 0xF04Fu || (e->h1 & 0xFBEFu) == 0xF06Fu ||
                               (e->h1 & 0xFB70u) == 0xF240u))
        return 1;
    return (e->h1 & 15u) != 15u;
}

static void nz_put_in(a32_block_buf *b, int *nz_out) {
    if (!*nz_out) return;
    a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_NZ);
    a64_emit_update_nz_keep_cv(b, 23);
    *nz_out = 0;
}

/* ---- 16-bit instructions -------------------------------------------------------------------- */

static void emit_access_at(a32_block_buf *b, int load, int size, int sign, int rt, int ra) {
    if (load) {
        if (size == 4) a64_emit_guest_ldr_w(b, rt, ra);
        else if (size == 1) (sign ? a64_emit_guest_ldrsb_w : a64_emit_guest_ldrb_w)(b, rt, ra);
        else (sign ? a64_emit_guest_ldrsh_w : a64_emit_guest_ldrh_w)(b, rt, ra);
    } else {
        if (size == 4) a64_emit_guest_str_w(b, rt, ra);
        else if (size == 1) a64_emit_guest_strb_w(b, rt, ra);
        else a64_emit_guest_strh_w(b, rt, ra);
    }
}

static void emit_access(a32_block_buf *b, int load, int size, int sign, int rt) {
    emit_access_at(b, load, size, sign, rt, 22);
}

/* The NZ update of a logical result, with C and V kept (or cleared when both are dead). */
static void nz_update(a32_block_buf *b, int rd, uint32_t live) {
    if (!(live & (FL_C | FL_V))) a64_emit_and_reg_w(b, 1, 31, rd, rd, 0, 0);
    else a64_emit_update_nz_keep_cv(b, rd);
}

static int count_elided(a32_block_buf *b, int s, uint32_t live) {
    if (s && live == 0) {
        if (b->ctx) b->ctx->flags_elided++;
        return 0;
    }
    return s;
}

/* 1 when the N and Z of the result in d may stay out of NZCV (see above): noted. */
static int defer_nz(a32_block_buf *b, int s, int d) {
    if (!s || !b->nz_defer_ok) return 0;
    b->nz_deferred = (uint8_t)(d + 1);
    return 1;
}

static int t16_reg_group(a32_block_buf *b, uint32_t h, int in_it, uint32_t live) {
    uint32_t op = (h >> 6) & 15u;
    int m = (int)((h >> 3) & 7u), d = (int)(h & 7u);
    int s = !in_it;
    switch (op) {
    case 0: case 1: case 12: case 14: case 15: { /* AND EOR ORR BIC MVN */
        if (defer_nz(b, s, d)) s = 0;
        s = count_elided(b, s, live);
        int flag_form = s && !(live & (FL_C | FL_V)) && (op == 0 || op == 14);
        if (op == 0) a64_emit_and_reg_w(b, flag_form, d, d, m, 0, 0);
        else if (op == 1) a64_emit_eor_reg_w(b, d, d, m, 0, 0);
        else if (op == 12) a64_emit_orr_reg_w(b, d, d, m, 0, 0);
        else if (op == 14) a64_emit_bic_reg_w(b, flag_form, d, d, m, 0, 0);
        else a64_emit_orn_reg_w(b, d, 31, m, 0, 0);
        if (s && !flag_form) nz_update(b, d, live);
        return 1;
    }
    case 2: case 3: case 4: case 7: { /* LSL LSR ASR ROR by register */
        static const int types[8] = {0, 0, 0, 1, 2, 0, 0, 3};
        s = count_elided(b, s, live);
        int want_carry = s && (live & FL_C);
        a64_emit_arm_shift_reg_w(b, d, d, m, types[op], want_carry);
        if (s) {
            if (want_carry) a64_emit_update_nzc_keep_v_reg(b, d, 17);
            else a64_emit_update_nz_keep_cv(b, d);
        }
        return 1;
    }
    case 5: a64_emit_adc_w(b, s, d, d, m); return 1;
    case 6: a64_emit_sbc_w(b, s, d, d, m); return 1;
    case 8: /* TST */
        if (defer_nz(b, 1, 15)) a64_emit_and_reg_w(b, 0, 15, d, m, 0, 0);
        else if (!(live & (FL_C | FL_V))) a64_emit_and_reg_w(b, 1, 31, d, m, 0, 0);
        else {
            a64_emit_and_reg_w(b, 0, 15, d, m, 0, 0);
            a64_emit_update_nz_keep_cv(b, 15);
        }
        return 1;
    case 9: /* RSB #0 */
        s = count_elided(b, s, live);
        a64_emit_sub_reg_w(b, s, d, 31, m, 0, 0);
        return 1;
    case 10: a64_emit_sub_reg_w(b, 1, 31, d, m, 0, 0); return 1;
    case 11: a64_emit_add_reg_w(b, 1, 31, d, m, 0, 0); return 1;
    default: /* 13: MUL */
        if (defer_nz(b, s, d)) s = 0;
        s = count_elided(b, s, live);
        a64_emit_madd_w(b, d, m, d, 31);
        if (s) a64_emit_update_nz_keep_cv(b, d);
        return 1;
    }
}

int a32_translate_t16_insn(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t pc, uint32_t h, int in_it,
                           uint32_t state, uint32_t next, int uncond, uint32_t live, int *stop) {
    (void)ctx;
    *stop = 0;
    int s = !in_it;
    /* an instruction that leaves the block may only close an IT block */
    int may_exit = !in_it || next == 0;
    if (h < 0x1800u) { /* LSL, LSR, ASR #imm */
        int type = (int)(h >> 11), amount = (int)((h >> 6) & 31u), m = (int)((h >> 3) & 7u), d = (int)(h & 7u);
        int has_carry = !(type == 0 && amount == 0);
        /* C read only by a fault, N and Z left out of NZCV: the shifted-out bit straight into
         * the host's C from the source (RMIF, before the shift may overwrite it) */
        uint32_t k = type == 0 ? 32u - (uint32_t)amount : (amount == 0 ? 31u : (uint32_t)amount - 1u);
        uint32_t rmif_c = 0xBA000400u | (((k + 63u) & 63u) << 15) | ((uint32_t)m << 5) | 2u; /* RMIF Xm, #k-1, #C */
        if (s && has_carry && (live & FL_C) && b->nz_defer_c && a64_host_has_flagm() && defer_nz(b, s, d)) {
            a64_emit_word(b, rmif_c);
            int none = 31;
            a64_emit_shift_imm_w(b, d, m, type, amount, 0, &none);
            return 1;
        }
        /* the shifted-out bit goes to C: only for MOVS Rd, Rm or with C read by none */
        if (((type == 0 && amount == 0) || !(live & FL_C)) && defer_nz(b, s, d)) s = 0;
        s = count_elided(b, s, live);
        int want_carry = s && has_carry && (live & FL_C);
        if (want_carry && a64_host_has_flagm()) {
            /* C from the source, then N and Z from the result with C and V kept */
            a64_emit_word(b, rmif_c);
            int none = 31;
            a64_emit_shift_imm_w(b, d, m, type, amount, 0, &none);
            a64_emit_update_nz_keep_cv(b, d);
            return 1;
        }
        int creg = 31;
        a64_emit_shift_imm_w(b, d, m, type, amount, want_carry, &creg);
        if (s) {
            if (!want_carry && !(live & (FL_C | FL_V)) ) a64_emit_and_reg_w(b, 1, 31, d, d, 0, 0);
            else a64_emit_logical_flags(b, d, 0, 0, want_carry ? creg : 31);
        }
        return 1;
    }
    if (h < 0x2000u) { /* ADDS, SUBS register or imm3 */
        int sub = (int)((h >> 9) & 1u), n = (int)((h >> 3) & 7u), d = (int)(h & 7u);
        uint32_t mv = (h >> 6) & 7u;
        s = count_elided(b, s, live);
        if (h & 0x0400u) {
            if (sub) a64_emit_sub_imm_w(b, s, d, n, mv, 0);
            else a64_emit_add_imm_w(b, s, d, n, mv, 0);
        } else {
            if (sub) a64_emit_sub_reg_w(b, s, d, n, (int)mv, 0, 0);
            else a64_emit_add_reg_w(b, s, d, n, (int)mv, 0, 0);
        }
        return 1;
    }
    if (h < 0x4000u) { /* MOVS, CMP, ADDS, SUBS #imm8 */
        uint32_t op = (h >> 11) & 3u, imm = h & 0xFFu;
        int d = (int)((h >> 8) & 7u);
        if (op == 1) {
            a64_emit_sub_imm_w(b, 1, 31, d, imm, 0);
            return 1;
        }
        if (op == 0 && defer_nz(b, s, d)) s = 0;
        s = count_elided(b, s, live);
        if (op == 0) {
            a64_emit_movz_w(b, d, imm, 0);
            if (s) nz_update(b, d, live);
        } else if (op == 2) {
            a64_emit_add_imm_w(b, s, d, d, imm, 0);
        } else {
            a64_emit_sub_imm_w(b, s, d, d, imm, 0);
        }
        return 1;
    }
    if (h < 0x4400u) return t16_reg_group(b, h, in_it, live);
    if (h < 0x4800u) {
        uint32_t op = (h >> 8) & 3u;
        uint32_t dn = ((h >> 4) & 8u) | (h & 7u), m = (h >> 3) & 15u;
        if (op == 0 && m == 15 && dn < 15 && a32_jit_deps_allowed(ctx)) { /* ADD Rdn, PC */
            uint32_t v, pcv = pc + 4u;
            if (a32_known_const(b, (int)dn, &v)) { /* the address a literal's offset gives */
                a64_emit_const32(b, (int)dn, v + pcv);
                a32_note_const(b, (int)dn, v + pcv);
            } else if (pcv < 0x1000000u) {
                if (pcv & 0xFFFu) a64_emit_add_imm_w(b, 0, (int)dn, (int)dn, pcv & 0xFFFu, 0);
                if (pcv >> 12) a64_emit_add_imm_w(b, 0, (int)dn, (int)dn, pcv >> 12, 1);
            } else if (a64_emit_host_literal(b, 0x18000000u /* LDR W16, literal */, 16, pcv, 1)) {
                a64_emit_add_reg_w(b, 0, (int)dn, (int)dn, 16, 0, 0);
            } else {
                a64_emit_mov_pc32(b, 16, pcv);
                a64_emit_add_reg_w(b, 0, (int)dn, (int)dn, 16, 0, 0);
            }
            return 1;
        }
        if (op == 0) { /* ADD Rdn, Rm */
            if (dn == 15 && m == 15) return 0;
            if (dn == 15 && !may_exit) return 0;
            int nreg = t_reg(b, dn, pc, 15), mreg = t_reg(b, m, pc, 16);
            int dest = dn == 15 ? 15 : (int)dn;
            a64_emit_add_reg_w(b, 0, dest, nreg, mreg, 0, 0);
            if (dn == 15) {
                a64_emit_exit_branch_reg(b, 15, 0);
                if (uncond) *stop = 1;
            }
            return 1;
        }
        if (op == 1) { /* CMP Rn, Rm (two low registers too; Rm = pc reads pc + 4) */
            if (dn == 15) return 0;
            a64_emit_sub_reg_w(b, 1, 31, (int)dn, t_reg(b, m, pc, 16), 0, 0);
            return 1;
        }
        if (op == 2) { /* MOV Rd, Rm */
            if (dn == 15 && !may_exit) return 0;
            int src = t_reg(b, m, pc, 16);
            if (dn != 15) {
                a64_emit_mov_w(b, (int)dn, src);
                if (dn == 14 && m == 15 && uncond) b->pending_call = 1;
                return 1;
            }
            a64_emit_exit_branch_reg(b, src, 0);
            if (uncond) *stop = 1;
            return 1;
        }
        /* BX, BLX */
        if (h & 7u) return 0;
        if (!may_exit) return 0;
        if (h & 0x80u) {
            if (m == 15) return 0;
            a64_emit_mov_w(b, 15, (int)m);
            a64_emit_mov_pc32(b, 14, (pc + 2u) | 1u);
            if (uncond) b->call_flag = 1;
            a64_emit_exit_branch_reg(b, 15, 1);
        } else if (m == 15) {
            a64_emit_mov_pc32(b, 15, pc + 4u);
            a64_emit_exit_branch_reg(b, 15, 1);
        } else {
            a64_emit_exit_branch_reg(b, (int)m, 1);
        }
        if (uncond) *stop = 1;
        return 1;
    }
    if (h < 0x5000u) { /* LDR literal */
        if (a64_emit_literal_load(b, (int)((h >> 8) & 7u), ((pc + 4u) & ~3u) + (h & 0xFFu) * 4u, 4, 0)) return 1;
        a64_emit_mov_imm32(b, 22, ((pc + 4u) & ~3u) + (h & 0xFFu) * 4u);
        emit_access(b, 1, 4, 0, (int)((h >> 8) & 7u));
        return 1;
    }
    if (h < 0x6000u) { /* register offsets */
        static const struct { uint8_t load, size, sign; } ops[8] = {
            {0, 4, 0}, {0, 2, 0}, {0, 1, 0}, {1, 1, 1}, {1, 4, 0}, {1, 2, 0}, {1, 1, 0}, {1, 2, 1}};
        uint32_t op = (h >> 9) & 7u, v;
        int rn = (int)((h >> 3) & 7u), rm = (int)((h >> 6) & 7u);
        /* an offset (or base) register known to hold a constant: an immediate offset */
        if (a32_known_const(b, rm, &v) && v <= 0xFFFFu &&
            a64_emit_guest_access_at(b, ops[op].load, ops[op].size, ops[op].sign, (int)(h & 7u), rn, (int32_t)v))
            return 1;
        if (a32_known_const(b, rn, &v) && v <= 0xFFFFu &&
            a64_emit_guest_access_at(b, ops[op].load, ops[op].size, ops[op].sign, (int)(h & 7u), rm, (int32_t)v))
            return 1;
        if (a64_emit_guest_access_index(b, ops[op].load, ops[op].size, ops[op].sign, (int)(h & 7u), rn, rm, 0))
            return 1;
        a64_emit_add_reg_w(b, 0, 22, rn, rm, 0, 0);
        emit_access(b, ops[op].load, ops[op].size, ops[op].sign, (int)(h & 7u));
        return 1;
    }
    if (h < 0x9000u) { /* immediate offsets: word, byte, halfword */
        uint32_t imm5 = (h >> 6) & 31u;
        int size = h >= 0x8000u ? 2 : ((h & 0x1000u) ? 1 : 4);
        uint32_t off = imm5 * (uint32_t)size;
        int rn = (int)((h >> 3) & 7u);
        if (a64_emit_guest_access_at(b, (int)((h >> 11) & 1u), size, 0, (int)(h & 7u), rn, (int32_t)off)) return 1;
        if (a64_guest_base_is_address(b, rn, off, 0)) {
            emit_access_at(b, (int)((h >> 11) & 1u), size, 0, (int)(h & 7u), rn);
            return 1;
        }
        a64_emit_add_imm_w(b, 0, 22, rn, off, 0);
        emit_access(b, (int)((h >> 11) & 1u), size, 0, (int)(h & 7u));
        return 1;
    }
    if (h < 0xA000u) { /* STR, LDR [sp, #imm8 x 4] */
        if (a64_emit_guest_access_at(b, (int)((h >> 11) & 1u), 4, 0, (int)((h >> 8) & 7u), 13, (int32_t)((h & 0xFFu) * 4u)))
            return 1;
        a64_emit_add_imm_w(b, 0, 22, 13, (h & 0xFFu) * 4u, 0);
        emit_access(b, (int)((h >> 11) & 1u), 4, 0, (int)((h >> 8) & 7u));
        return 1;
    }
    if (h < 0xA800u) { /* ADR */
        a64_emit_mov_imm32(b, (int)((h >> 8) & 7u), ((pc + 4u) & ~3u) + (h & 0xFFu) * 4u);
        return 1;
    }
    if (h < 0xB000u) { /* ADD Rd, sp, #imm8 x 4 */
        a64_emit_add_imm_w(b, 0, (int)((h >> 8) & 7u), 13, (h & 0xFFu) * 4u, 0);
        return 1;
    }
    if (h < 0xC000u) {
        if ((h & 0xFF00u) == 0xB000u) { /* ADD, SUB sp, #imm7 x 4 */
            uint32_t imm = (h & 0x7Fu) * 4u;
            if (h & 0x80u) a64_emit_sub_imm_w(b, 0, 13, 13, imm, 0);
            else a64_emit_add_imm_w(b, 0, 13, 13, imm, 0);
            return 1;
        }
        if ((h & 0xF500u) == 0xB100u) { /* CBZ, CBNZ */
            if (in_it) return 0;
            uint32_t imm = (((h >> 9) & 1u) << 6) | (((h >> 3) & 31u) << 1);
            uint64_t at = a64_emit_cbz_w_placeholder(b, (h & 0x0800u) ? 0 : 1, (int)(h & 7u));
            a64_emit_exit_branch(b, pc + 4u + imm);
            a64_patch_cbz_w(b, at, b->count);
            return 1;
        }
        if ((h & 0xFF00u) == 0xB200u) { /* SXTH SXTB UXTH UXTB */
            uint32_t op = (h >> 6) & 3u;
            int m = (int)((h >> 3) & 7u), d = (int)(h & 7u);
            int imms = (op & 1u) ? 7 : 15;
            if (op < 2) a64_emit_sbfm_w(b, d, m, 0, imms);
            else a64_emit_ubfm_w(b, d, m, 0, imms);
            return 1;
        }
        if ((h & 0xFE00u) == 0xB400u) { /* PUSH */
            uint32_t list = (h & 0xFFu) | ((h & 0x100u) ? 0x4000u : 0u);
            int st = 0;
            if (!list) return 1; /* an empty list transfers nothing */
            return a64_emit_ldm_stm(b, 13, list, 0, 1, 0, 1, pc + 4u, uncond, &st);
        }
        if ((h & 0xFF00u) == 0xBA00u) { /* REV, REV16, REVSH */
            uint32_t op = (h >> 6) & 3u;
            int m = (int)((h >> 3) & 7u), d = (int)(h & 7u);
            if (op == 0) a64_emit_rev_w(b, d, m);
            else if (op == 1) a64_emit_rev16_w(b, d, m);
            else if (op == 3) {
                a64_emit_rev16_w(b, d, m);
                a64_emit_sbfm_w(b, d, d, 0, 15);
            } else {
                return 0;
            }
            return 1;
        }
        if ((h & 0xFE00u) == 0xBC00u) { /* POP */
            uint32_t list = (h & 0xFFu) | ((h & 0x100u) ? 0x8000u : 0u);
            if (!list) return 1; /* an empty list transfers nothing */
            if ((list & 0x8000u) && !may_exit) return 0;
            int st = 0;
            int ok = a64_emit_ldm_stm(b, 13, list, 1, 0, 1, 1, pc + 4u, uncond, &st);
            if (st) *stop = 1;
            return ok;
        }
        if ((h & 0xFF00u) == 0xBE00u) {
            a64_emit_exit_bkpt(b, pc);
            *stop = 1;
            return 1;
        }
        if ((h & 0xFF0Fu) == 0xBF00u && ((h >> 4) & 15u) <= 4u) return 1; /* NOP, YIELD, WFE, WFI, SEV */
        return 0;
    }
    if (h < 0xD000u) { /* STMIA, LDMIA Rn! */
        int n = (int)((h >> 8) & 7u), load = (int)((h >> 11) & 1u);
        uint32_t list = h & 0xFFu;
        int wb = !(load && (list & (1u << n)));
        int st = 0;
        return a64_emit_ldm_stm(b, n, list, load, 0, 1, wb, pc + 4u, uncond, &st);
    }
    if (h < 0xDE00u) { /* B<cond> */
        uint32_t cond = (h >> 8) & 15u;
        int32_t off = (int32_t)(int8_t)(h & 0xFFu) * 2;
        if (in_it) {
            /* as the last instruction of an IT block, under the block's condition and its own */
            if (!may_exit) return 0;
            uint64_t at = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
            a64_emit_exit_branch(b, pc + 4u + (uint32_t)off);
            a64_patch_b_cond(b, at, b->count);
            return 1;
        }
        if (a64_emit_cond_self_loop(b, cond, pc + 4u + (uint32_t)off)) return 1;
        uint64_t at = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
        b->cond_exit_set = 1;
        b->cond_exit_word = b->count;
        b->cond_exit_target = pc + 4u + (uint32_t)off;
        a64_emit_exit_branch(b, pc + 4u + (uint32_t)off);
        a64_patch_b_cond(b, at, b->count);
        return 1;
    }
    if (h < 0xDF00u) { /* UDF */
        if (in_it) a32_thumb_store_it(b, state);
        a64_emit_exit_undef(b, pc);
        if (uncond) *stop = 1;
        return 1;
    }
    if (h < 0xE000u) { /* SVC */
        if (next) a32_thumb_store_it(b, next);
        a64_emit_exit_svc(b, pc + 2u, h & 0xFFu);
        if (uncond) *stop = 1;
        return 1;
    }
    if (h < 0xE800u) { /* B */
        if (!may_exit) return 0;
        int32_t off = ((int32_t)((h & 0x7FFu) << 21)) >> 20;
        a64_emit_exit_branch(b, pc + 4u + (uint32_t)off);
        if (uncond) *stop = 1;
        return 1;
    }
    return 0;
}

/* ---- the block ------------------------------------------------------------------------------ */

static int is_it_insn(uint32_t h, uint32_t state) {
    if ((h & 0xFF00u) != 0xBF00u || !(h & 0xFu) || (state & 0xFu)) return 0;
    uint32_t cond = (h >> 4) & 15u, mask = h & 15u;
    if (cond == 15u) return 0;
    if (cond == 14u && mask != 8u) return 0;
    return 1;
}

static int ends_scan16(uint32_t h, uint32_t start, uint32_t pc, int in_it) {
    if ((h & 0xF800u) == 0xE000u) return 1;                          /* B */
    if ((h & 0xFF07u) == 0x4700u) return 1;                          /* BX, BLX */
    if ((h & 0xFF00u) == 0xBD00u) return 1;                          /* POP with pc */
    if ((h & 0xFF00u) == 0xBE00u || (h & 0xFF00u) == 0xDE00u || (h & 0xFF00u) == 0xDF00u) return 1;
    if ((h & 0xFF87u) == 0x4487u || (h & 0xFF87u) == 0x4687u) return 1;
    if (!in_it && (h & 0xF000u) == 0xD000u && ((h >> 8) & 15u) < 14u) {
        int32_t off = (int32_t)(int8_t)(h & 0xFFu) * 2;
        if (pc + 4u + (uint32_t)off == start) return 1;
    }
    return 0;
}

static int ends_scan32(uint32_t h, uint32_t h2, uint32_t start, uint32_t pc, int in_it) {
    if ((h & 0xF800u) == 0xF000u &&
        ((h2 & 0xD000u) == 0x9000u || (h2 & 0xD000u) == 0xC000u || (h2 & 0xD000u) == 0xD000u))
        return 1;
    if ((h & 0xFFF0u) == 0xF7F0u && (h2 & 0xF000u) == 0xA000u) return 1;
    if ((h & 0xFFF0u) == 0xE8D0u && (h2 & 0xFFE0u) == 0xF000u) return 1;
    if ((h & 0xFE40u) == 0xE800u && (((h >> 7) & 3u) == 1u || ((h >> 7) & 3u) == 2u) && (h & 0x10u) &&
        (h2 & 0x8000u))
        return 1;
    if ((h & 0xFF70u) == 0xF850u && h2 >= 0xF000u) return 1;
    if ((h & 0xFA00u) == 0xF000u && !(h2 & 0x8000u) && !(h & 0x10u) && (h2 & 0x0F00u) == 0x0F00u) return 1;
    if ((h & 0xFE00u) == 0xEA00u && !(h & 0x10u) && (h2 & 0x0F00u) == 0x0F00u &&
        (h & 0xFFE0u) != 0xEAC0u)
        return 1;
    if (!in_it && (h & 0xF800u) == 0xF000u && (h2 & 0xD000u) == 0x8000u && ((h >> 6) & 15u) < 14u) {
        uint32_t s = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
        uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
        int32_t off = ((int32_t)(imm << 11)) >> 11;
        if (pc + 4u + (uint32_t)off == start) return 1;
    }
    return 0;
}

/* Target of a branch (B, B<cond>, 16 or 32 bits) at pc, else 0. */
static uint32_t branch_target(const a32_thumb_entry *en) {
    uint32_t h = en->h1, h2 = en->h2, pc = en->pc;
    if (!en->wide) {
        if ((h & 0xF000u) == 0xD000u && ((h >> 8) & 15u) < 14u)
            return pc + 4u + (uint32_t)((int32_t)(int8_t)(h & 0xFFu) * 2);
        if ((h & 0xF800u) == 0xE000u) return pc + 4u + (uint32_t)(((int32_t)(h << 21)) >> 20);
        return 0;
    }
    if ((h & 0xF800u) != 0xF000u) return 0;
    uint32_t s = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
    if ((h2 & 0xD000u) == 0x8000u && ((h >> 6) & 15u) < 14u) {
        uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((h & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
        return pc + 4u + (uint32_t)(((int32_t)(imm << 11)) >> 11);
    }
    if ((h2 & 0xD000u) == 0x9000u) {
        uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
        return pc + 4u + (uint32_t)(((int32_t)(imm << 7)) >> 7);
    }
    return 0;
}

/* Entries of a block that holds the head of a loop (the target of a later branch back,
 * outside an IT block): the block stops before the head, so that the loop runs as a
 * block of its own from its first round. */
static uint32_t entries_before_loop_head(const a32_thumb_entry *e, uint32_t n) {
    uint32_t keep = n;
    for (uint32_t j = 1; j < n; j++) {
        uint32_t t = e[j].it_before ? 0u : branch_target(&e[j]);
        if (t <= e[0].pc || t >= e[j].pc) continue;
        for (uint32_t k = 1; k < j && k < keep; k++)
            if (e[k].pc == t && e[k].it_before == 0) keep = k;
    }
    return keep;
}

typedef struct emit_mark {
    uint64_t count, cold, fix;
    uint32_t succ_count, vfp_sites;
    uint8_t call_flag, pending_call;
} emit_mark;

static void mark(const a32_block_buf *b, emit_mark *m) {
    m->count = b->count;
    m->cold = b->cold_count;
    m->fix = b->fix_count;
    m->succ_count = b->succ_count;
    m->vfp_sites = b->vfp_site_words;
    m->call_flag = b->call_flag;
    m->pending_call = b->pending_call;
}

static void rewind_to(a32_block_buf *b, const emit_mark *m) {
    b->count = m->count;
    b->cold_count = m->cold;
    b->fix_count = m->fix;
    b->succ_count = m->succ_count;
    b->vfp_site_words = m->vfp_sites;
    b->call_flag = m->call_flag;
    b->pending_call = m->pending_call;
}

/* A block that stops inside an IT block: the state is stored and the exit goes back to
 * the dispatcher without chaining, since the next block must be built for that state. */
static void exit_inside_it(a32_block_buf *b, uint32_t state, uint32_t next_pc) {
    a32_thumb_store_it(b, state);
    a64_emit_mov_pc32(b, 15, next_pc);
    a64_emit_movz_w(b, 16, A32_EXIT_BRANCH, 0);
    a64_emit_movz_x(b, 27, 0, 0);
    a64_emit_ret(b);
}

/* An unconditional branch outside an IT block (B, B.W): its target, else 0. */
static uint32_t plain_branch_target(const a32_thumb_entry *en) {
    if (en->it_before || en->is_it) return 0;
    int b = en->wide ? ((en->h1 & 0xF800u) == 0xF000u && (en->h2 & 0xD000u) == 0x9000u)
                     : (en->h1 & 0xF800u) == 0xE000u;
    return b ? branch_target(en) : 0;
}

/* BL (immediate, staying in Thumb) outside an IT block: its target, else 0. */
static uint32_t plain_call_target(const a32_thumb_entry *en) {
    if (en->it_before || en->is_it || !en->wide) return 0;
    if ((en->h1 & 0xF800u) != 0xF000u || (en->h2 & 0xD000u) != 0xD000u) return 0;
    uint32_t h = en->h1, h2 = en->h2, pc = en->pc;
    uint32_t s = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    return pc + 4u + (uint32_t)(((int32_t)(imm << 7)) >> 7);
}

/* A return outside an IT block: BX LR, POP with the pc (16 and 32 bits), LDR pc, [sp], #4. */
static int is_return(const a32_thumb_entry *en) {
    if (en->it_before || en->is_it) return 0;
    if (!en->wide) return en->h1 == 0x4770u || (en->h1 & 0xFF00u) == 0xBD00u;
    return (en->h1 == 0xE8BDu && (en->h2 & 0x8000u)) || (en->h1 == 0xF85Du && en->h2 == 0xFB04u);
}

/* The block goes on past the entry: through a branch or call, or after a return. */
static int goes_on(const a32_thumb_entry *en) { return en->followed || en->inline_ret; }

/* BL, BLX (immediate) and BLX (register). */
static int is_call(const a32_thumb_entry *en) {
    if (!en->wide) return (en->h1 & 0xFF87u) == 0x4780u;
    return (en->h1 & 0xF800u) == 0xF000u && ((en->h2 & 0xD000u) == 0xD000u || (en->h2 & 0xD000u) == 0xC000u);
}

static uint32_t entry_size(const a32_thumb_entry *en) { return en->wide ? 4u : 2u; }

/* Going on through unconditional branches: the ranges scanned so far, so that no branch is
 * followed back into code the block already holds (a loop stays a block of its own). */
typedef struct scan_ranges {
    uint32_t start[A32_MAX_TAILS + 1];
    uint32_t end[A32_MAX_TAILS + 1];
    uint32_t count; /* ranges closed so far; the open one is [cur, pc) */
    uint32_t cur;
} scan_ranges;

static int in_scanned(const scan_ranges *r, uint32_t pc, uint32_t t) {
    if (t >= r->cur && t < pc) return 1;
    for (uint32_t i = 0; i < r->count; i++)
        if (t >= r->start[i] && t < r->end[i]) return 1;
    return 0;
}

/* After the scan: a followed branch that is the block's last entry leaves as a branch, and
 * a block that ends with a call (its end is the return address) does not go past a branch.
 * Then the ranges the kept entries come from. */
static uint32_t settle_tails(a32_block_buf *b, a32_thumb_entry *e, uint32_t n, uint32_t *scan_end) {
    for (;;) {
        uint32_t last = n;
        for (uint32_t k = 0; k < n; k++)
            if (goes_on(&e[k])) last = k;
        if (last == n || (last + 1u < n && !is_call(&e[n - 1u]))) break;
        e[last].followed = 0;
        e[last].inline_ret = 0;
        n = last + 1u;
        *scan_end = e[last].pc + entry_size(&e[last]);
    }
    b->tail_count = 0;
    for (uint32_t k = 0; k < n; k++) {
        if (!goes_on(&e[k])) continue;
        uint32_t end = e[k].pc + entry_size(&e[k]);
        if (b->tail_count == 0) b->head_end = end;
        else b->tail_end[b->tail_count - 1u] = end;
        b->tail_start[b->tail_count++] = e[k + 1u].pc;
    }
    if (b->tail_count) b->tail_end[b->tail_count - 1u] = e[n - 1u].pc + entry_size(&e[n - 1u]);
    return n;
}

/* Forward conditional branches to code further on in the same block: the taken way jumps
 * there instead of leaving, where the host state is the same on both ways (no VFP register
 * cached or floating point seen, N and Z in NZCV, no access group or open branch). Its
 * exit sequence stays, its first word a branch to that code. */
#define T_JOINS 8u
typedef struct pending_join {
    uint64_t word;
    uint32_t entry;
} pending_join;

static int join_state_clean(const a32_block_buf *b, int nz_out, uint32_t state) {
    if (nz_out || state || b->vfp_pinned || b->vfp_dirty_mask || b->open_branch_depth || b->group_open ||
        b->saw_scalar_fp || b->saw_neon_fp || b->fpcr_neon_mode)
        return 0;
    uint64_t any = 0, w;
    for (unsigned i = 0; i + 8u <= sizeof b->vfp_slot_kind; i += 8u) {
        memcpy(&w, &b->vfp_slot_kind[i], 8);
        any |= w;
    }
    _Static_assert(sizeof b->vfp_slot_kind % 8u == 0, "whole words");
    return any == 0;
}

/* At entry j's code, before anything of it is emitted: the pending joins to it land here. */
static void land_joins(a32_block_buf *b, pending_join *joins, uint32_t *count, uint32_t j, int clean) {
    for (uint32_t i = 0; i < *count;) {
        if (joins[i].entry != j) {
            i++;
            continue;
        }
        b->fcmp_flags_end = 0; /* code reached from elsewhere: the host flags are not the compare's */
        if (clean && b->words && !b->overflow && joins[i].word < b->count)
            b->words[joins[i].word] = 0x14000000u | ((uint32_t)(b->count - joins[i].word) & 0x3FFFFFFu);
        joins[i] = joins[--*count];
    }
    if (clean) {
        b->vld_x16_at = 0;
        b->vld_cover_pc = 0;
        b->vfp_aligned = b->vfp_aligned_fixed; /* code reached from elsewhere */
        b->kconst_mask = 0;
        b->kconst_live = 0;
    }
}

static int translate_entries(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start_pc);

/* A block goes on at the target of an unconditional branch (up to A32_MAX_TAILS times)
 * instead of leaving there; its guest end stays that of its first range, the others are
 * recorded beside it for invalidation. */
int a32_translate_t32_block(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start_pc) {
    int ok = translate_entries(ctx, b, start_pc);
    if (b->tail_count) b->guest_end = b->head_end;
    return ok;
}

static int translate_entries(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start_pc) {
    uint32_t start = start_pc & ~1u;
    a32_thumb_entry e[T_ENTRIES];
    uint8_t live[T_ENTRIES], live_nf[T_ENTRIES];
    uint32_t s0 = b->entry_it;
    if ((s0 & 0xFu) == 0 || (s0 >> 4) == 0xFu) s0 = 0;
    int single = ctx && ctx->single_step;
    uint32_t limit = single ? 1u : T_LIMIT;
    /* a run that saves its translations keeps every block to one range, the form the
     * ahead-of-time files hold */
    int follow = !single && !(ctx && (ctx->aot || ctx->auto_aot));
    if (s0) a64_emit_str_imm_w(b, 31, 19, (uint32_t)A32_CTX_OFF_IT);

    uint32_t pc = start, state = s0, n = 0, last_page = start >> 12;
    scan_ranges ranges = {.count = 0, .cur = start};
    /* the return addresses of the calls the block went into, innermost last */
    uint32_t calls[T_CALL_DEPTH], depth = 0;
    /* calls to division helpers computed in place */
    a32_divide_match divides[T_DIVIDES];
    uint32_t n_divides = 0;
    int divide_ok = !single && a32_jit_deps_allowed(ctx) && !ctx->gdb_attached;
    for (uint32_t j = 0;; j++) {
        if (j < limit) {
            if (!(n <= T_ENTRIES - 1u && (j == 0 || state != 0 || pc - ranges.cur <= 495u))) break;
        } else if (single || state == 0 || n > T_ENTRIES - 1u) {
            break;
        }
        if (j > 0) {
            if ((pc >> 12) != last_page && !a32_jit_range_executable(ctx, pc, 2)) break;
            if (ctx && ctx->gdb_attached && a32_gdb_has_breakpoint(pc)) break;
        }
        last_page = pc >> 12;
        uint32_t h = a32_jit_fetch16(ctx, pc);
        a32_thumb_entry *en = &e[n];
        memset(en, 0, sizeof *en);
        en->pc = pc;
        en->h1 = (uint16_t)h;
        en->it_before = (uint8_t)state;
        if (is_it_insn(h, state)) {
            en->is_it = 1;
            state = h & 0xFFu;
            n++;
            pc += 2u;
            continue;
        }
        int in_it = (state & 0xFu) != 0;
        uint32_t cond = in_it ? state >> 4 : 14u;
        if ((h >> 11) >= 29u) {
            if (((pc + 2u) >> 12) != (pc >> 12) && !a32_jit_range_executable(ctx, pc + 2u, 2)) {
                if (j > 0) break;
                if (s0) a32_thumb_store_it(b, s0);
                a64_emit_exit_undef(b, start);
                b->guest_end = start + 2u;
                return 1;
            }
            en->wide = 1;
            en->h2 = a32_jit_fetch16(ctx, pc + 2u);
        }
        uint32_t size = en->wide ? 4u : 2u;
        n++;
        if (in_it && cond != 14u) {
            state = a32_thumb_it_advance(state);
            pc += size;
            if (!en->wide && (h & 0xFF00u) == 0xBE00u) break;
            continue;
        }
        int ends = en->wide ? ends_scan32(h, en->h2, start, pc, in_it) : ends_scan16(h, start, pc, in_it);
        if (in_it) state = a32_thumb_it_advance(state);
        pc += size;
        if (ends && divide_ok && !state && n_divides < T_DIVIDES && j + 1u < limit) {
            uint32_t t = plain_call_target(en);
            if (t && a32_divide_recognise(ctx, t, 1, &divides[n_divides])) {
                en->divide = (uint8_t)(++n_divides);
                continue;
            }
        }
        if (ends) {
            /* a direct call goes on into the callee, its return address set as the call sets
             * it; the callee's return to that address goes on after the call */
            uint32_t t = follow ? plain_branch_target(en) : 0;
            uint32_t call = !t && follow && depth < T_CALL_DEPTH ? plain_call_target(en) : 0;
            uint32_t ret = !t && !call && follow && depth && is_return(en) ? calls[depth - 1u] : 0;
            if (call) t = call;
            if (ret) t = ret;
            if (!t || state || ranges.count >= A32_MAX_TAILS || t == start || in_scanned(&ranges, pc, t) ||
                j + 1u >= limit)
                break;
            if (ret) {
                en->inline_ret = ret;
                depth--;
            } else {
                en->followed = 1;
            }
            if (call) calls[depth++] = en->pc + 4u;
            ranges.start[ranges.count] = ranges.cur;
            ranges.end[ranges.count++] = pc;
            ranges.cur = t;
            pc = t;
        }
    }
    uint32_t scan_end = pc;
    const uint32_t scanned_to = pc; /* the open range of the scan ends here */
    uint32_t before_head = entries_before_loop_head(e, n);
    if (before_head < n) {
        n = before_head;
        scan_end = e[n].pc;
    }
    n = settle_tails(b, e, n, &scan_end);
    uint8_t use_nf[T_ENTRIES], kill_of[T_ENTRIES];
    liveness(e, n, live, live_nf, use_nf, kill_of, b->fp_flags_exact);
    /* bases of VFP accesses that the block moves only by multiples of 4: if it is a
     * self-loop, checked once before the loop (a second pass) */
    uint32_t vfp_bases = 0, moved = 0, written = 0, sources = 0;
    for (uint32_t j = 0; j < n; j++) {
        int rn = a32_thumb_vfp_base(&e[j]);
        if (rn >= 0) vfp_bases |= 1u << rn;
    }
    /* Alignment facts are read by VFP loads and stores alone: a block without them keeps
     * none (the registers each entry writes are then only asked while constants are known). */
    const int align_facts = vfp_bases != 0;
    uint32_t writes_of[T_ENTRIES], keep_of[T_ENTRIES];
    uint8_t def_rd_of[T_ENTRIES];
    uint32_t def_srcs_of[T_ENTRIES];
    if (align_facts) {
        for (uint32_t j = 0; j < n; j++) {
            uint32_t keep = 0, w = a32_thumb_writes(&e[j], &keep);
            writes_of[j] = w;
            keep_of[j] = keep;
            moved |= w & ~keep;
            written |= w;
            uint32_t rd, srcs;
            def_rd_of[j] = 0xFFu;
            def_srcs_of[j] = 0;
            if (a32_thumb_aligned_def(&e[j], &rd, &srcs)) {
                def_rd_of[j] = (uint8_t)rd;
                def_srcs_of[j] = srcs;
            }
        }
        /* and the registers the block never writes that such a base is computed from */
        for (uint32_t j = 0; j < n; j++)
            if (def_rd_of[j] != 0xFFu && (vfp_bases & (1u << def_rd_of[j])) && !(def_srcs_of[j] & written))
                sources |= def_srcs_of[j];
    }
    b->loop_align_candidates = ((vfp_bases & ~moved) | sources) & 0x7FFFu;

    state = s0;
    int nz_out = 0;
    pending_join joins[T_JOINS];
    uint32_t n_joins = 0;
    for (uint32_t j = 0; j < n; j++) {
        const a32_thumb_entry *en = &e[j];
        uint32_t ipc = en->pc, size = en->wide ? 4u : 2u;
        b->cur_pc = ipc;
        /* what the instruction writes ends the facts about those registers (those it moves
         * by multiples of 4 stay aligned) */
        uint32_t writes = 0;
        if (align_facts) {
            uint32_t made = 0;
            writes = writes_of[j];
            if (!b->open_branch_depth && def_rd_of[j] != 0xFFu && (b->vfp_aligned & def_srcs_of[j]) == def_srcs_of[j])
                made = 1u << def_rd_of[j]; /* an aligned value from aligned ones */
            b->vfp_aligned = (b->vfp_aligned & ~(writes & ~keep_of[j])) | b->vfp_aligned_fixed | made;
        } else if (b->kconst_mask) {
            writes = a32_thumb_writes(en, NULL);
        }
        b->kconst_live = b->kconst_mask;
        b->kconst_mask = (uint16_t)(b->kconst_mask & ~writes);
        if (en->followed) {
            if (plain_call_target(en)) {
                a32_jit_record_pc_map((uint32_t)b->count, ipc, state | (nz_out ? A32_FIX_NZ : 0u));
                a64_emit_mov_imm32(b, 14, (ipc + 4u) | 1u);
            }
            b->in_tail = 1;
            continue;
        }
        if (j > 0 && state == 0 && b->count + T_ROOM_WORDS >= b->cap) {
            nz_put_in(b, &nz_out);
            b->guest_end = ipc;
            a64_emit_exit_branch_imm(b, ipc, 0);
            return 1;
        }
        if (en->is_it) {
            state = en->h1 & 0xFFu;
            continue;
        }
        if (n_joins) land_joins(b, joins, &n_joins, j, join_state_clean(b, nz_out, state));
        b->cond_exit_set = 0;
        if (nz_out && !nz_stays_out(en, use_nf[j], b->fp_flags_exact)) nz_put_in(b, &nz_out);
        int nz_before = nz_out;
        a32_jit_record_pc_map((uint32_t)b->count, ipc, state | (nz_out ? A32_FIX_NZ : 0u));
        if (en->divide) {
            /* the call's return address as the call sets it, then the helper's result; a
             * block without room for it leaves through the call instead */
            emit_mark dm;
            mark(b, &dm);
            a64_emit_mov_imm32(b, 14, (ipc + 4u) | 1u);
            if (a32_emit_divide(b, &divides[en->divide - 1u], plain_call_target(en), 1) == 0) continue;
            rewind_to(b, &dm);
        }
        int in_it = (state & 0xFu) != 0;
        if (!en->wide && (en->h1 & 0xFF00u) == 0xBE00u) {
            if (in_it) a32_thumb_store_it(b, state);
            a64_emit_exit_bkpt(b, ipc);
            b->guest_end = ipc + 2u;
            return 1;
        }
        uint32_t next = in_it ? a32_thumb_it_advance(state) : 0;
        uint32_t cond = in_it ? state >> 4 : 14u;
        int uncond = cond == 14u;
        uint64_t skip = 0;
        int has_skip = in_it && !uncond;
        if (has_skip) skip = a64_emit_b_cond_placeholder(b, (int)(cond ^ 1u));
        emit_mark m;
        mark(b, &m);
        int stop = 0, ok;
        b->nz_defer_ok = (uint8_t)(!in_it && (live[j] & (FL_N | FL_Z)) && !(live_nf[j] & (FL_N | FL_Z)));
        b->nz_defer_c = (uint8_t)(b->nz_defer_ok && !(live_nf[j] & FL_C));
        b->nz_deferred = 0;
        b->inline_ret_key = en->inline_ret ? en->inline_ret | 1u : 0u;
        b->inline_ret_set = 0;
        b->kconst_ok = (uint8_t)(uncond && !in_it);
        b->flags_dead_after = (uint8_t)(uncond && !in_it && live[j] == 0);
        if (en->wide)
            ok = a32_translate_t32_insn(ctx, b, ipc, en->h1, en->h2, state, uncond, live[j], &stop);
        else
            ok = a32_translate_t16_insn(ctx, b, ipc, en->h1, in_it, state, next, uncond, live[j], &stop);
        b->nz_defer_ok = b->nz_defer_c = 0;
        b->kconst_ok = 0;
        b->flags_dead_after = 0;
        b->inline_ret_key = 0;
        if (ok) {
            if ((kill_of[j] & (FL_N | FL_Z)) == (FL_N | FL_Z)) nz_out = 0;
            if (b->nz_deferred) {
                a64_emit_str_imm_w(b, b->nz_deferred - 1, 19, (uint32_t)A32_CTX_OFF_NZ);
                nz_out = 1;
            }
        }
        if (!ok) {
            rewind_to(b, &m);
            if (!align_facts && b->kconst_mask) writes = a32_thumb_writes(en, NULL);
            b->kconst_mask = (uint16_t)(b->kconst_mask & ~writes);
            nz_out = nz_before;
            nz_put_in(b, &nz_out);
            if (ctx && ctx->trace == 1) {
                if (en->wide)
                    fprintf(stderr, "tarvo: unhandled T32 instruction 0x%04x 0x%04x at pc=0x%08x\n", en->h1, en->h2,
                            ipc);
                else
                    fprintf(stderr, "tarvo: unhandled T16 instruction 0x%04x at pc=0x%08x\n", en->h1, ipc);
            }
            if (en->wide && !b->fp_flags_exact && a32_pred_fp_flag_free_t32(en->h1, en->h2))
                b->fp_flag_free_refused = 1; /* its exit needs exact flags: translated again */
            if (in_it) a32_thumb_store_it(b, state);
            a64_emit_exit_undef(b, ipc);
            stop = uncond;
        }
        if (has_skip) a64_patch_b_cond(b, skip, b->count);
        if (ok && b->cond_exit_set && n_joins < T_JOINS && in_scanned(&ranges, scanned_to, b->cond_exit_target) &&
            join_state_clean(b, nz_out, in_it ? next : state)) {
            for (uint32_t k = j + 1u; k < n; k++) {
                if (e[k].pc != b->cond_exit_target) continue;
                if (!e[k].is_it && !goes_on(&e[k]) && !e[k].it_before) {
                    joins[n_joins].word = b->cond_exit_word;
                    joins[n_joins++].entry = k;
                }
                break;
            }
        }
        b->cond_exit_set = 0;
        if (in_it) state = next;
        if (ok && stop && en->inline_ret && b->inline_ret_set) {
            /* the return to the call the block went into lands here: the code after it */
            if (b->words && !b->overflow && b->inline_ret_word < b->count)
                b->words[b->inline_ret_word] |= ((uint32_t)(b->count - b->inline_ret_word) & 0x7FFFFu) << 5;
            b->inline_ret_set = 0;
            b->in_tail = 1;
            b->vld_x16_at = 0;
            b->vld_cover_pc = 0;
            continue;
        }
        b->inline_ret_set = 0;
        if (stop && (uncond || state == 0)) {
            b->guest_end = ipc + size;
            return 1;
        }
    }
    nz_put_in(b, &nz_out);
    b->guest_end = scan_end;
    if (state) exit_inside_it(b, state, scan_end);
    else a64_emit_exit_branch_imm(b, scan_end, 0);
    return 1;
}
