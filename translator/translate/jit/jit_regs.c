/* The core registers a Thumb instruction writes, for the facts the translator keeps about
 * guest registers along a block (known constants, word alignment of the bases of VFP
 * loads and stores). An instruction whose writes are not decoded here writes every register
 * as far as those facts go. A branch counts only for the registers it writes: the facts
 * are dropped where other code joins a block, and a block's exits leave them behind. */
#include "jit_thumb.h"

#define ALL 0xFFFFu

static inline uint32_t bit(uint32_t w, int n) { return (w >> n) & 1u; }
static inline uint32_t r(uint32_t n) { return 1u << (n & 15u); }

static uint32_t t32_mod_imm_value(uint32_t h1, uint32_t h2) {
    uint32_t imm12 = (bit(h1, 10) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu), imm8 = h2 & 0xFFu;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3u) {
        case 0: return imm8;
        case 1: return imm8 | (imm8 << 16);
        case 2: return (imm8 << 8) | (imm8 << 24);
        default: return imm8 * 0x01010101u;
        }
    }
    uint32_t unrot = 0x80u | (imm12 & 0x7Fu), rot = imm12 >> 7;
    return (unrot >> rot) | (unrot << (32u - rot));
}

static uint32_t t16_writes(uint32_t h, uint32_t *aligned) {
    if (h < 0x2000u) return r(h & 7u); /* shifts by immediate, ADD/SUB register and imm3 */
    if (h < 0x4000u) {                  /* MOV CMP ADD SUB imm8 */
        uint32_t op = (h >> 11) & 3u, rd = (h >> 8) & 7u;
        if (op == 1u) return 0;
        if (op >= 2u && (h & 3u) == 0) *aligned = r(rd);
        return r(rd);
    }
    if (h < 0x4400u) {
        uint32_t op = (h >> 6) & 15u;
        return (op == 8u || op == 10u || op == 11u) ? 0u : r(h & 7u);
    }
    if (h < 0x4800u) { /* ADD, CMP, MOV with high registers; BX, BLX */
        uint32_t op = (h >> 8) & 3u, rdn = (h & 7u) | ((h >> 4) & 8u);
        if (op == 1u) return 0;
        if (op == 3u) return (h & 0x80u) ? r(14) : 0u;
        return rdn == 15u ? ALL : r(rdn);
    }
    if (h < 0x5000u) return r((h >> 8) & 7u); /* LDR literal */
    if (h < 0x6000u) return ((h >> 9) & 7u) >= 3u ? r(h & 7u) : 0u;
    if (h < 0x9000u) return (h & 0x0800u) ? r(h & 7u) : 0u;
    if (h < 0xA000u) return (h & 0x0800u) ? r((h >> 8) & 7u) : 0u;
    if (h < 0xB000u) return r((h >> 8) & 7u); /* ADR, ADD Rd, SP */
    if (h < 0xC000u) {
        if ((h & 0xFF00u) == 0xB000u || (h & 0xFE00u) == 0xB400u) { /* SP -/+ a multiple of 4, PUSH */
            *aligned = r(13);
            return r(13);
        }
        if ((h & 0xF500u) == 0xB100u || (h & 0xFF00u) == 0xBF00u) return 0; /* CBZ, CBNZ, IT, hints */
        if ((h & 0xFF00u) == 0xB200u) return r(h & 7u);
        if ((h & 0xFF00u) == 0xBA00u && ((h >> 6) & 3u) != 2u) return r(h & 7u);
        if ((h & 0xFE00u) == 0xBC00u) { /* POP (with the pc: the control flow goes elsewhere) */
            *aligned = r(13);
            return (h & 0xFFu) | r(13);
        }
        return ALL;
    }
    if (h < 0xD000u) { /* STM, LDM */
        uint32_t rn = (h >> 8) & 7u, list = h & 0xFFu;
        if (!(h & 0x0800u)) {
            *aligned = r(rn);
            return r(rn);
        }
        if (list & r(rn)) return list;
        *aligned = r(rn);
        return list | r(rn);
    }
    if (h < 0xDE00u || (h >= 0xE000u && h < 0xE800u)) return 0; /* branches */
    return ALL;
}

static uint32_t t32_writes(uint32_t h1, uint32_t h2, uint32_t *aligned) {
    uint32_t rn = h1 & 15u, rd = (h2 >> 8) & 15u, rt = h2 >> 12;
    if ((h1 & 0xFA00u) == 0xF000u && !(h2 & 0x8000u)) { /* data processing, modified immediate */
        uint32_t op = (h1 >> 5) & 15u;
        if (rd == 15u) return (bit(h1, 4) && (op == 0u || op == 4u || op == 8u || op == 13u)) ? 0u : ALL;
        if ((op == 8u || op == 13u) && rn == rd && (t32_mod_imm_value(h1, h2) & 3u) == 0) *aligned = r(rd);
        return r(rd);
    }
    if ((h1 & 0xFA00u) == 0xF200u && !(h2 & 0x8000u)) { /* plain binary immediate */
        uint32_t op = (h1 >> 4) & 31u, imm12 = (bit(h1, 10) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
        if (rd == 15u) return ALL;
        if ((op == 0u || op == 10u) && rn == rd && (imm12 & 3u) == 0) *aligned = r(rd);
        return r(rd);
    }
    if ((h1 & 0xFE00u) == 0xEA00u) { /* data processing, shifted register */
        uint32_t op = (h1 >> 5) & 15u;
        if (rd == 15u) return (bit(h1, 4) && (op == 0u || op == 4u || op == 8u || op == 13u)) ? 0u : ALL;
        return r(rd);
    }
    if (((h1 & 0xFF00u) == 0xFA00u && (h2 & 0xF000u) == 0xF000u) || (h1 & 0xFF80u) == 0xFB00u)
        return rd == 15u ? ALL : r(rd); /* register shifts, extends, misc; multiplies */
    if ((h1 & 0xFF80u) == 0xFB80u) { /* long multiplies, divides */
        uint32_t op1 = (h1 >> 4) & 7u;
        if (rd == 15u || (!(op1 == 1u || op1 == 3u) && rt == 15u)) return ALL;
        return (op1 == 1u || op1 == 3u) ? r(rd) : (r(rd) | r(rt));
    }
    if ((h1 & 0xFF10u) == 0xF900u) /* element and structure loads and stores */
        return (h2 & 15u) == 15u ? 0u : r(rn);
    if ((h1 & 0xFE00u) == 0xF800u) { /* single loads and stores */
        int load = (int)bit(h1, 4);
        if (load && rt == 15u) return ALL;
        uint32_t w = load ? r(rt) : 0u;
        if (rn != 15u && !(h1 & 0x80u) && (h2 & 0x0900u) == 0x0900u) {
            w |= r(rn);
            if ((h2 & 3u) == 0 && !(load && rt == rn)) *aligned = r(rn);
        }
        return w;
    }
    if ((h1 & 0xFE40u) == 0xE840u && (h1 & 0x0120u)) { /* LDRD, STRD */
        uint32_t rt2 = rd, w = 0;
        if (bit(h1, 4)) {
            if (rt == 15u || rt2 == 15u) return ALL;
            w = r(rt) | r(rt2);
        }
        if (bit(h1, 5)) {
            w |= r(rn);
            if (!(bit(h1, 4) && (rn == rt || rn == rt2))) *aligned = r(rn);
        }
        return w;
    }
    if ((h1 & 0xFE40u) == 0xE800u && ((h1 & 0x0180u) == 0x0080u || (h1 & 0x0180u) == 0x0100u)) { /* LDM, STM */
        int load = (int)bit(h1, 4);
        uint32_t list = h2, w = load ? list : 0u;
        if (load && (list & 0x8000u)) return ALL;
        if (bit(h1, 5)) {
            if (!(load && (list & r(rn)))) *aligned = r(rn);
            w |= r(rn);
        }
        return w;
    }
    if ((h1 & 0xEC00u) == 0xEC00u) { /* coprocessor, floating point, Advanced SIMD */
        if ((h1 & 0xEF00u) == 0xEF00u) return 0; /* Advanced SIMD data processing */
        if ((h2 & 0x0E00u) != 0x0A00u) return ALL;
        if (a32_vfp_keeps_core_regs(0xE0000000u | ((h1 & 0x0FFFu) << 16) | h2)) return 0;
        if ((h1 & 0xFFE0u) == 0xEC40u) { /* VMOV of two core registers */
            if (!bit(h1, 4)) return 0;
            return (rt == 15u || rn == 15u) ? ALL : (r(rt) | r(rn));
        }
        if ((h1 & 0xEE00u) == 0xEC00u) { /* VLDM, VSTM, VPUSH, VPOP, VLDR, VSTR */
            if (!bit(h1, 5)) return 0;
            *aligned = r(rn);
            return r(rn);
        }
        if ((h1 & 0xFF00u) == 0xEE00u && (h2 & 0x10u)) { /* transfers with a core register */
            if (!bit(h1, 4)) return 0;
            return rt == 15u ? 0u : r(rt); /* VMRS APSR_nzcv writes only the flags */
        }
        return ALL;
    }
    if ((h1 & 0xF800u) == 0xF000u && (h2 & 0x8000u)) { /* branches and miscellaneous control */
        if ((h2 & 0xD000u) == 0x8000u && ((h1 >> 6) & 15u) < 14u) return 0; /* B.cond */
        if ((h2 & 0xD000u) == 0x9000u) return 0;                             /* B */
        if ((h2 & 0xC000u) == 0xC000u) return r(14);                          /* BL, BLX */
        if (h1 == 0xF3AFu && (h2 & 0xFF00u) == 0x8000u) return 0;            /* hints */
        if (h1 == 0xF3BFu && (h2 & 0xFF00u) == 0x8F00u) return 0;            /* barriers */
        return ALL;
    }
    return ALL;
}

uint32_t a32_thumb_writes(const a32_thumb_entry *e, uint32_t *aligned) {
    uint32_t a = 0, w;
    if (e->is_it) w = 0;
    else if (e->divide) w = 0x500Fu; /* the helper's result or its own code: r0-r3, r12, lr */
    else if (e->followed) w = r(14);
    else if (e->wide) w = t32_writes(e->h1, e->h2, &a);
    else w = t16_writes(e->h1, &a);
    if (aligned) *aligned = a & w;
    return w & ALL;
}

int a32_thumb_vfp_base(const a32_thumb_entry *e) {
    if (!e->wide || e->is_it || e->followed || e->divide) return -1;
    uint32_t h1 = e->h1, h2 = e->h2;
    if ((h1 & 0xEE00u) != 0xEC00u || (h2 & 0x0E00u) != 0x0A00u) return -1;
    if ((h1 & 0xFE00u) == 0xEC00u && (h1 & 0x01A0u) == 0) return -1; /* transfers of two core registers */
    return (h1 & 15u) == 15u ? -1 : (int)(h1 & 15u);
}

/* ADD/SUB/MOV forms whose result is word-aligned when the registers of *srcs are (0: always):
 * rd = rn + (rm << k) for k >= 2, rd = rn + rm, rd = rn +/- a multiple of 4, rd = rm, rd = rm << k
 * for k >= 2. */
int a32_thumb_aligned_def(const a32_thumb_entry *e, uint32_t *rd, uint32_t *srcs) {
    if (e->is_it || e->followed || e->divide || e->it_before) return 0;
    uint32_t h = e->h1, h2 = e->h2;
    if (!e->wide) {
        if (h < 0x0800u) { /* LSL (MOVS when 0) */
            uint32_t k = (h >> 6) & 31u;
            if (k == 1u) return 0;
            *rd = h & 7u;
            *srcs = k ? 0u : r((h >> 3) & 7u);
            return 1;
        }
        if ((h & 0xFC00u) == 0x1800u) { /* ADD, SUB register */
            if (h & 0x0200u) return 0; /* SUB */
            *rd = h & 7u;
            *srcs = r((h >> 3) & 7u) | r((h >> 6) & 7u);
            return 1;
        }
        if ((h & 0xFC00u) == 0x1C00u) { /* ADD, SUB imm3 */
            if (((h >> 6) & 3u) != 0) return 0;
            *rd = h & 7u;
            *srcs = r((h >> 3) & 7u);
            return 1;
        }
        if ((h & 0xFF00u) == 0x4400u || (h & 0xFF00u) == 0x4600u) { /* ADD, MOV with high registers */
            uint32_t dn = (h & 7u) | ((h >> 4) & 8u), m = (h >> 3) & 15u;
            if (dn == 15u || m == 15u) return 0;
            *rd = dn;
            *srcs = ((h & 0xFF00u) == 0x4400u ? r(dn) : 0u) | r(m);
            return 1;
        }
        if ((h & 0xF800u) == 0xA800u) { /* ADD Rd, SP, #imm8 x 4 */
            *rd = (h >> 8) & 7u;
            *srcs = r(13);
            return 1;
        }
        return 0;
    }
    uint32_t rn = h & 15u, d = (h2 >> 8) & 15u;
    if (d >= 13u) return 0;
    if ((h & 0xFA00u) == 0xF000u && !(h2 & 0x8000u)) { /* ADD, SUB modified immediate */
        uint32_t op = (h >> 5) & 15u;
        if ((op != 8u && op != 13u) || rn == 15u || (t32_mod_imm_value(h, h2) & 3u)) return 0;
        *rd = d;
        *srcs = r(rn);
        return 1;
    }
    if ((h & 0xFA00u) == 0xF200u && !(h2 & 0x8000u)) { /* ADDW, SUBW */
        uint32_t op = (h >> 4) & 31u, imm12 = (bit(h, 10) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFFu);
        if ((op != 0u && op != 10u) || rn == 15u || (imm12 & 3u)) return 0;
        *rd = d;
        *srcs = r(rn);
        return 1;
    }
    if ((h & 0xFE00u) == 0xEA00u && !(h2 & 0x8000u)) { /* ADD, SUB, MOV shifted register */
        uint32_t op = (h >> 5) & 15u, rm = h2 & 15u, type = (h2 >> 4) & 3u;
        uint32_t k = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u);
        if (rm >= 13u || type != 0u || k == 1u) return 0;
        uint32_t shifted = k ? 0u : r(rm);
        if (op == 2u && rn == 15u) { /* MOV, LSL */
            *rd = d;
            *srcs = shifted;
            return 1;
        }
        if ((op != 8u && op != 13u) || rn == 15u) return 0;
        *rd = d;
        *srcs = r(rn) | shifted;
        return 1;
    }
    return 0;
}
