// Random VFP programs for the differential tests: scalar arithmetic (fused and not),
// moves, compares with VMRS, every conversion (double/single, integer, fixed point, half
// precision from single and double), rounding to integral, the ARMv8 unconditional forms
// (VSEL, VMAXNM, VMINNM, VRINTA-M, VCVTA-M), FPSCR reads and writes, core-register
// transfers, lane moves and VDUP, and
// VLDR/VSTR/VLDM/VSTM through r0, r1 and r12 (r12 sometimes misaligned), and Advanced
// SIMD: integer, floating point, shifts, long/wide/narrow and by-scalar forms, table
// lookups, conversions and the element and structure loads and stores. The words are A32 with a condition; for Thumb they are T32
// encodings, some made conditional by an IT instruction (a word whose low half is 0xFFFF
// stands for that one 16-bit instruction).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "crypto_programs.hpp"

namespace vfprandom {

// Operand values that reach the edges: zeros, subnormals, tiny and huge numbers,
// infinities, quiet and signalling NaNs, integral and half-way values.
inline uint64_t interesting_double(std::mt19937 &rng) {
    static const uint64_t d[] = {0x0000000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull,
                                 0x800FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x3FF0000000000000ull,
                                 0xBFF8000000000000ull, 0x4004000000000000ull, 0x7FEFFFFFFFFFFFFFull,
                                 0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
                                 0x7FF0000000000001ull, 0xFFF4000000000abcull, 0x41E0000000100000ull,
                                 0xC1E0000000000000ull, 0x41EFFFFFFFE00000ull, 0x3E112E0BE826D695ull};
    return d[rng() % (sizeof d / sizeof d[0])];
}

inline uint32_t interesting_single(std::mt19937 &rng) {
    static const uint32_t s[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x3F800000u,
                                 0xBFC00000u, 0x40200000u, 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                                 0x7F800001u, 0xFFA00123u, 0x4F000000u, 0xCF000000u, 0x1E3CE508u, 0x3EFFFFFFu,
                                 0x4B000001u, 0x477FE000u, 0x477FF000u, 0x33800000u};
    return s[rng() % (sizeof s / sizeof s[0])];
}

inline float any_float(std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    return u(rng);
}

// Fills D0-D31 with a mix of plain numbers, edge values and random bits.
inline void seed_registers(std::mt19937 &rng, uint64_t (&d)[32]) {
    for (auto &r : d) {
        uint32_t lo, hi;
        switch (rng() % 4u) {
        case 0: {
            uint64_t v = interesting_double(rng);
            lo = (uint32_t)v;
            hi = (uint32_t)(v >> 32);
            break;
        }
        case 1: lo = interesting_single(rng); hi = interesting_single(rng); break;
        case 2: {
            float a = any_float(rng), b = any_float(rng);
            std::memcpy(&lo, &a, 4);
            std::memcpy(&hi, &b, 4);
            break;
        }
        default: lo = rng(); hi = rng(); break;
        }
        r = ((uint64_t)hi << 32) | lo;
    }
}

// A random FPSCR: the modes half of the time (rounding, flush-to-zero, default NaN),
// compare flags and a few cumulative flags.
inline uint32_t random_fpscr(std::mt19937 &rng) {
    uint32_t v = (rng() & 1u) ? (rng() & 0x03C00000u) : 0u;
    if (rng() % 4u == 0) v |= rng() & 0xF000009Fu;
    return v;
}

// Register fields of a data-processing or transfer word: D form (cp 11) or S form (cp 10).
inline uint32_t fields_d(uint32_t d, uint32_t n, uint32_t m) {
    return ((d >> 4) << 22) | ((d & 15u) << 12) | ((n >> 4) << 7) | ((n & 15u) << 16) | ((m >> 4) << 5) | (m & 15u);
}
inline uint32_t fields_s(uint32_t d, uint32_t n, uint32_t m) {
    return ((d & 1u) << 22) | ((d >> 1) << 12) | ((n & 1u) << 7) | ((n >> 1) << 16) | ((m & 1u) << 5) | (m >> 1);
}

// n instructions; conditional ones (A32 only) when conditions is set. Core registers:
// r0 and r1 point at data and are never written; r2-r11 take results; r12 is an address.
inline uint32_t bit24(uint32_t w) { return (w >> 24) & 1u; }

inline std::vector<uint32_t> program(std::mt19937 &rng, int n, bool conditions, bool thumb = false,
                                     bool conditions_in_it = true) {
    std::vector<uint32_t> w;
    // r12 = r1 + imm (imm < 4096)
    auto add_r12 = [&](uint32_t imm) {
        if (thumb) w.push_back(0xF2010C00u | ((imm >> 11) << 26) | (((imm >> 8) & 7u) << 12) | (imm & 0xFFu));
        else w.push_back(0xE2810000u | (12u << 12) | (imm == 256u ? 0xC01u : imm));
    };
    auto cond = [&]() -> uint32_t { return (conditions && rng() % 4u == 0) ? rng() % 14u : 14u; };
    auto core = [&] { return 2u + rng() % 10u; };
    for (int i = 0; i < n; i++) {
        uint32_t c = (thumb ? 14u : cond()) << 28;
        // Thumb: an IT block of one makes the next instruction conditional
        const bool it = thumb && conditions_in_it && rng() % 5u == 0;
        if (it) w.push_back(((0xBF08u | ((rng() % 14u) << 4)) << 16) | 0xFFFFu);
        int dbl = (int)(rng() & 1u);
        uint32_t cp = dbl ? 0x0B00u : 0x0A00u;
        uint32_t lim = dbl ? 32u : 32u;
        uint32_t d = rng() % lim, nn = rng() % lim, m = rng() % lim;
        uint32_t regs = dbl ? fields_d(d, nn, m) : fields_s(d, nn, m);
        if (rng() % 3u == 0) {  // Advanced SIMD (unconditional; T32 forms for Thumb)
            uint32_t q = rng() & 1u, vdd = rng() % 32u, vnn = rng() % 32u, vmm = rng() % 32u;
            if (q) {
                vdd &= ~1u;
                vnn &= ~1u;
                vmm &= ~1u;
            }
            uint32_t regs3 = ((vdd >> 4) << 22) | ((vdd & 15u) << 12) | ((vnn >> 4) << 7) | ((vnn & 15u) << 16) |
                             ((vmm >> 4) << 5) | (vmm & 15u) | (q << 6);
            uint32_t a32;
            switch (rng() % 15u) {
            case 13: {  // vmaxnm, vminnm .f32; vqdmulh, vqrdmulh, vqrdmlah, vqrdmlsh .s16/.s32
                static const uint32_t f[] = {0xF3000F10u, 0xF3200F10u, 0xF2000B00u, 0xF3000B00u, 0xF3000B10u, 0xF3000C10u};
                uint32_t k = rng() % 6u;
                a32 = f[k] | regs3 | (k >= 2u ? (1u + (rng() & 1u)) << 20 : 0u);
                break;
            }
            case 14: {  // vrintn, x, a, z, m, p and vcvta, n, p, m (.s32/.u32) .f32
                static const uint32_t rint_ops[] = {0u, 1u, 2u, 3u, 5u, 7u};
                uint32_t base = (rng() & 1u) ? 0xF3BA0400u | (rint_ops[rng() % 6u] << 7) : 0xF3BB0000u | ((rng() % 8u) << 7);
                a32 = base | (regs3 & ~0x000F0080u);  // no Vn field
                break;
            }
            case 6: {  // integer: vqadd, vqsub, vcgt, vcge, vmax, vmin, vtst/vceq, vmla/vmls, vmul
                // and the pairwise vpmax, vpmin, vpadd (64-bit only)
                static const uint32_t ai[] = {0x010u, 0x210u, 0x300u, 0x310u, 0x600u, 0x610u, 0x810u, 0x900u,
                                              0x910u, 0xA00u, 0xA10u, 0xB10u, 0x000u, 0x100u, 0x200u, 0x400u,
                                              0x410u, 0x500u, 0x510u, 0x700u, 0x710u};  // and vhadd ... vaba
                uint32_t k = rng() % 21u;
                a32 = 0xF2000000u | ai[k] | ((rng() & 1u) << 24) | ((rng() % 4u) << 20) | regs3;
                if (k >= 9u && k <= 11u) a32 &= ~(0x40u | (k == 11u ? 1u << 24 : 0u));
                break;
            }
            case 7: {  // shifts by an immediate (vshr, vsra, vrshr, vrsra, vsri, vshl, vsli) and vshll
                uint32_t l = rng() % 4u == 0, esize = l ? 64u : 8u << (rng() % 3u), sh = rng() % esize;
                uint32_t op = rng() % 11u;
                if (op == 10) {  // narrowing shifts: vshrn, vrshrn, vqshrun, vqrshrun, vqshrn, vqrshrn (Dd from Qm)
                    uint32_t ne = 8u << (rng() % 3u), amount = 1u + rng() % ne;
                    a32 = 0xF2800010u | ((rng() & 1u) << 24) | ((2u * ne - amount) << 16) | ((8u + (rng() & 1u)) << 8) |
                          ((rng() & 1u) << 6) | ((vdd >> 4) << 22) | ((vdd & 15u) << 12) | (((vmm & ~1u) >> 4) << 5) |
                          ((vmm & ~1u) & 15u);
                    break;
                }
                if (op == 7) {  // vcvt between .f32 and fixed point with 1-32 fraction bits
                    a32 = 0xF2800E10u | ((rng() & 1u) << 24) | ((rng() & 1u) << 8) | ((32u + rng() % 32u) << 16) |
                          (q << 6) | ((vdd >> 4) << 22) | ((vdd & 15u) << 12) | ((vmm >> 4) << 5) | (vmm & 15u);
                    break;
                }
                if (op == 6) {  // vshll / vmovl: Qd from Dm
                    l = 0;
                    esize = 8u << (rng() % 3u);
                    sh = rng() % esize;
                    a32 = 0xF2800A10u | ((rng() & 1u) << 24) | ((esize + sh) << 16) | ((vdd & ~1u) >> 4 << 22) |
                          (((vdd & ~1u) & 15u) << 12) | ((vmm >> 4) << 5) | (vmm & 15u);
                    break;
                }
                static const uint32_t as[] = {0u, 1u, 2u, 3u, 4u, 5u};
                uint32_t a = op < 6u ? as[op] : (op == 8u ? 6u : 7u), u = (a == 4u || a == 6u) ? 1u : (rng() & 1u);
                uint32_t right = a <= 4u, field = right ? (2u * esize - 1u - sh) : (esize + sh);
                if (right && sh == esize - 1u) field = 2u * esize - esize;  // keep shifts 1..esize
                uint32_t imm7 = l ? (64u | (field & 63u)) : field;
                a32 = 0xF2800010u | (u << 24) | ((imm7 & 63u) << 16) | (a << 8) | ((imm7 >> 6) << 7) | (q << 6) |
                      ((vdd >> 4) << 22) | ((vdd & 15u) << 12) | ((vmm >> 4) << 5) | (vmm & 15u);
                if (!l && (imm7 & 63u) < 8u) a32 = 0xF2000110u | regs3;  // not a shift: a plain vand
                break;
            }
            case 9: {  // two registers, miscellaneous: vrev, vcls, vclz, vcnt, vmvn, vmovn, vqmovn, vqmovun
                // vpaddl, vpadal, vqabs, vqneg; compares with zero, vabs, vneg (integer and .f32);
                // vswp, vtrn, vuzp, vzip
                static const uint32_t ops[] = {0u, 1u, 2u, 8u, 9u, 10u, 11u, 4u, 5u, 12u, 13u, 14u, 15u};
                uint32_t size = rng() % 4u;
                if (rng() % 3u == 0) {  // and vrecpe, vrsqrte, vcvt between .f32 and 32-bit integers
                    uint32_t a = 1u + rng() % 3u, op = a == 3u ? 8u + rng() % 8u : rng() % (a == 1u ? 16u : 4u);
                    if (a == 2u && rng() % 4u == 0) {  // vshll by the element size: Qd from Dm
                        op = 6u;
                        q = 0;
                        vdd &= ~1u;
                    }
                    if ((a == 1u && op >= 8u) || a == 3u) size = 2u;
                    a32 = 0xF3B00000u | (size << 18) | (a << 16) | (op << 7) | (q << 6) | ((vdd >> 4) << 22) |
                          ((vdd & 15u) << 12) | ((vmm >> 4) << 5) | (vmm & 15u);
                } else if (rng() % 5u == 0) {  // vcvt.f16.f32 (Dd from Qm), vcvt.f32.f16 (Qd from Dm)
                    uint32_t to_half = rng() & 1u, dd = to_half ? vdd : vdd & ~1u, mm = to_half ? vmm & ~1u : vmm;
                    a32 = 0xF3B60000u | ((to_half ? 12u : 14u) << 7) | ((dd >> 4) << 22) | ((dd & 15u) << 12) |
                          ((mm >> 4) << 5) | (mm & 15u);
                } else if (rng() % 3u == 0) {  // narrowing: Dd from Qm
                    a32 = 0xF3B20200u | (size << 18) | ((4u + (rng() & 1u)) << 7) | ((rng() & 1u) << 6) |
                          ((vdd >> 4) << 22) | ((vdd & 15u) << 12) | (((vmm & ~1u) >> 4) << 5) | ((vmm & ~1u) & 15u);
                } else {
                    a32 = 0xF3B00000u | (size << 18) | (ops[rng() % 13u] << 7) | (q << 6) | ((vdd >> 4) << 22) |
                          ((vdd & 15u) << 12) | ((vmm >> 4) << 5) | (vmm & 15u);
                }
                break;
            }
            case 10: {  // by a scalar: vmla, vmls, vmul (integer and .f32), the long forms, vqdmulh
                static const uint32_t as[] = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u};
                uint32_t a = as[rng() % 16u], size = 1u + (rng() & 1u);  // 14, 15: vqrdmlah, vqrdmlsh
                if (a == 1u || a == 5u || a == 9u) size = 2u;
                bool lng = a == 2u || a == 3u || a == 6u || a == 7u || a == 10u || a == 11u;
                uint32_t u = (lng && (a & 1u)) ? 0u : (rng() & 1u), dd = (lng || u) ? vdd & ~1u : vdd;
                uint32_t nr = (!lng && u) ? vnn & ~1u : vnn;
                uint32_t mf = rng() % 32u;  // register and index bits of the scalar
                a32 = 0xF2800040u | (u << 24) | (size << 20) | (a << 8) | ((dd >> 4) << 22) | ((dd & 15u) << 12) |
                      ((nr >> 4) << 7) | ((nr & 15u) << 16) | ((mf >> 4) << 5) | (mf & 15u);
                break;
            }
            case 11: {  // three registers of different lengths: long, wide, narrowing, vqdmull, vmull.p8/p64
                uint32_t a = rng() % 15u, size = rng() % 3u, u = rng() & 1u;
                uint32_t dd = vdd & ~1u, nr = vnn, mr = vmm;
                if (a == 4u || a == 6u) {
                    dd = vdd;
                    nr &= ~1u;
                    mr &= ~1u;
                } else if (a == 1u || a == 3u) {
                    nr &= ~1u;
                }
                if (a == 9u || a == 11u || a == 13u) {
                    u = 0;
                    size = 1u + (rng() & 1u);
                }
                if (a == 14u) {
                    u = 0;
                    size = (rng() & 1u) ? 2u : 0u;
                }
                a32 = 0xF2800000u | (u << 24) | (size << 20) | (a << 8) | ((dd >> 4) << 22) | ((dd & 15u) << 12) |
                      ((nr >> 4) << 7) | ((nr & 15u) << 16) | ((mr >> 4) << 5) | (mr & 15u);
                break;
            }
            case 12: {  // vld2-4/vst2-4, one lane, to all lanes, through r12, with and without write-back
                add_r12(4u * (rng() % 32u) + (rng() % 4u == 0 ? 1u + rng() % 3u : 0u));
                uint32_t rm = (rng() & 1u) ? 13u : 15u, l = rng() & 1u, first = rng() % 32u;
                uint32_t kind = rng() % 3u;
                if (kind == 0) {
                    static const uint32_t types[] = {0u, 1u, 3u, 4u, 5u, 8u, 9u};
                    a32 = 0xF4000000u | (l << 21) | (types[rng() % 7u] << 8) | ((rng() % 4u) << 6) | ((rng() % 4u) << 4);
                } else if (kind == 1) {
                    a32 = 0xF4800000u | (l << 21) | ((rng() % 3u) << 10) | ((rng() % 4u) << 8) | ((rng() % 16u) << 4);
                } else {
                    a32 = 0xF4A00C00u | ((rng() % 4u) << 8) | ((rng() % 3u) << 6) | ((rng() % 4u) << 4);
                }
                a32 |= ((first >> 4) << 22) | (12u << 16) | ((first & 15u) << 12) | rm;
                break;
            }
            case 8:  // vext, vdup of a lane, vtbl, vtbx
                if (rng() % 3u == 0) {
                    a32 = 0xF3B00800u | ((rng() % 4u) << 8) | ((rng() & 1u) << 6) | (regs3 & ~0x40u);
                    if (rng() & 1u) {  // indices 0-31 first (vshr.u8 Dm, Dm, #3): in and out of the table
                        uint32_t mf = a32 & 0x2Fu;
                        uint32_t sh = 0xF38D0010u | ((mf >> 5) << 22) | ((mf & 15u) << 12) | mf;
                        w.push_back(thumb ? (0xEF000000u | (1u << 28) | (sh & 0x00FFFFFFu)) : sh);
                    }
                } else if (rng() & 1u) {
                    a32 = 0xF2B00000u | ((rng() % (q ? 16u : 8u)) << 8) | regs3;
                } else {
                    uint32_t lg = rng() % 3u, idx = rng() % (8u >> lg);
                    uint32_t imm4 = (idx << (lg + 1)) | (1u << lg);
                    a32 = 0xF3B00C00u | (imm4 << 16) | (regs3 & ~0x000F0080u);
                }
                break;
            case 0:
            case 1: {  // vadd, vsub, vmul, vmla, vmls, vfma, vfms .f32
                // and vpadd, vabd, vceq, vcge, vcgt, vacge, vacgt, vmax, vmin, vpmax, vpmin .f32
                static const uint32_t f[] = {0xF2000D00u, 0xF2200D00u, 0xF3000D10u, 0xF2000D10u, 0xF2200D10u,
                                             0xF2000C10u, 0xF2200C10u, 0xF3000D00u, 0xF3200D00u, 0xF2000E00u,
                                             0xF3000E00u, 0xF3200E00u, 0xF3000E10u, 0xF3200E10u, 0xF2000F00u,
                                             0xF2200F00u, 0xF3000F00u, 0xF3200F00u, 0xF2000F10u, 0xF2200F10u};
                uint32_t k = rng() % 20u;
                a32 = f[k] | regs3;
                if (k == 7u || k == 16u || k == 17u) a32 &= ~0x40u;  // the pairwise forms are 64-bit only
                break;
            }
            case 2: a32 = 0xF2000110u | ((rng() & 1u) << 24) | ((rng() % 4u) << 20) | regs3; break;  // bitwise
            case 3: a32 = 0xF2000800u | ((rng() & 1u) << 24) | ((rng() % (q ? 4u : 3u)) << 20) | regs3; break;  // vadd/vsub.i
            case 4: {  // modified immediate
                uint32_t imm8 = rng() & 0xFFu, cmode = rng() % 16u, op = rng() & 1u;
                if (cmode == 15u) op = 0;
                a32 = 0xF2800010u | ((imm8 >> 7) << 24) | (((imm8 >> 4) & 7u) << 16) | (imm8 & 15u) | (cmode << 8) |
                      (op << 5) | (q << 6) | ((vdd >> 4) << 22) | ((vdd & 15u) << 12);
                break;
            }
            default: {  // vld1/vst1 of 1-4 registers through r12, with and without write-back
                static const uint32_t types[] = {7u, 10u, 6u, 2u};
                uint32_t t = rng() % 4u, cnt = t + 1u, first = rng() % (33u - cnt);
                add_r12(4u * (rng() % 32u));
                uint32_t rm = (rng() & 1u) ? 13u : 15u;
                a32 = 0xF4000000u | ((rng() & 1u) << 21) | ((first >> 4) << 22) | (12u << 16) | ((first & 15u) << 12) |
                      (types[t] << 8) | ((rng() % 4u) << 6) | rm;
                break;
            }
            }
            if (thumb) {  // T32: 111U 1111 for data processing, 1111 1001 for element loads and stores
                if ((a32 >> 24) == 0xF4u) a32 = 0xF9000000u | (a32 & 0x00FFFFFFu);
                else a32 = 0xEF000000u | (bit24(a32) << 28) | (a32 & 0x00FFFFFFu);
            }
            w.push_back(a32);
            continue;
        }
        switch (rng() % 18u) {
        case 16: {  // the unconditional ARMv8 forms: vsel, vmaxnm, vminnm, vrinta/n/p/m, vcvta/n/p/m
            if (it) w.pop_back();  // not allowed in an IT block
            uint32_t r = regs & ~0x00300000u;
            switch (rng() % 4u) {
            case 0: w.push_back(0xFE000A00u | cp | ((rng() % 4u) << 20) | (r & ~0x40u)); break;
            case 1: w.push_back(0xFE800A00u | cp | ((rng() & 1u) << 6) | (regs & ~0x00300000u)); break;
            case 2: w.push_back(0xFEB80A40u | cp | ((rng() % 4u) << 16) | (regs & 0x0040F02Fu)); break;
            default: {  // to an integer in Sd
                uint32_t sd = rng() % 32u;
                w.push_back(0xFEBC0A40u | cp | ((rng() % 4u) << 16) | ((rng() & 1u) << 7) | ((sd & 1u) << 22) |
                            ((sd >> 1) << 12) | (regs & 0x2Fu));
                break;
            }
            }
            break;
        }
        case 17: {  // vrintr, vrintz, vrintx; vcvtb/vcvtt between half and double
            uint32_t r = regs & 0x0040F02Fu;
            if (rng() & 1u) {
                w.push_back(c | 0x0EB60A40u | cp | ((rng() & 1u) << 7) | r);  // vrintr, vrintz
                if (rng() & 1u) w.back() = c | 0x0EB70A40u | cp | r;       // vrintx
            } else {  // Dd from Sm, or Sd from Dm
                uint32_t to_half = rng() & 1u, sf = rng() % 32u, df = rng() % 32u;
                uint32_t sfield = to_half ? (((sf & 1u) << 22) | ((sf >> 1) << 12)) : (((sf & 1u) << 5) | (sf >> 1));
                uint32_t dfield = to_half ? (((df >> 4) << 5) | (df & 15u)) : (((df >> 4) << 22) | ((df & 15u) << 12));
                w.push_back(c | 0x0EB20B40u | (to_half << 16) | ((rng() & 1u) << 7) | sfield | dfield);
            }
            break;
        }
        case 0:
        case 1:
        case 2:
        case 3: {  // arithmetic rows 000-110 with op
            uint32_t row = rng() % 7u, op = rng() & 1u;
            if (row == 4) op = 0;
            w.push_back(c | 0x0E000000u | cp | ((row >> 2) << 23) | ((row & 3u) << 20) | (op << 6) | regs);
            break;
        }
        case 4: {  // moves, abs, neg, sqrt, immediates
            static const uint32_t forms[] = {0x00B00040u, 0x00B000C0u, 0x00B10040u, 0x00B100C0u};
            if (rng() % 3u == 0) {
                uint32_t imm8 = rng() & 0xFFu;
                w.push_back(c | 0x0EB00000u | cp | ((imm8 >> 4) << 16) | (imm8 & 15u) | (regs & 0x0040F000u));
            } else {
                w.push_back(c | 0x0E000000u | cp | forms[rng() % 4u] | (regs & ~0x000F0080u));
            }
            break;
        }
        case 5: {  // vcmp/vcmpe with a register or zero, then often vmrs APSR_nzcv
            uint32_t e = rng() & 1u, zero = rng() & 1u;
            uint32_t r = regs & ~0x000F0080u;
            if (zero) r &= ~0x2Fu;
            w.push_back(c | 0x0EB40040u | cp | (zero << 16) | (e << 7) | r);
            if (rng() & 1u) w.push_back(c | 0x0EF1FA10u);
            break;
        }
        case 6: {  // conversions: double/single, integer to float, float to integer (both roundings)
            uint32_t r = regs & ~0x000F0080u;
            switch (rng() % 4u) {
            case 0: w.push_back(c | 0x0EB70AC0u | cp | r); break;
            case 1: {  // from an integer in Sm
                uint32_t sm = rng() % 32u;
                w.push_back(c | 0x0EB80040u | cp | ((rng() & 1u) << 7) | (r & 0x0040F000u) | ((sm & 1u) << 5) | (sm >> 1));
                break;
            }
            default: {  // to an integer in Sd
                uint32_t sd = rng() % 32u;
                w.push_back(c | 0x0EBC0040u | cp | ((rng() & 1u) << 16) | ((rng() & 1u) << 7) | ((sd & 1u) << 22) |
                            ((sd >> 1) << 12) | (r & 0x2Fu));
                break;
            }
            }
            break;
        }
        case 7: {  // fixed point both ways, 16 and 32 bits
            uint32_t sx = rng() & 1u, size = sx ? 32u : 16u, imm5 = rng() % size;
            uint32_t opc2 = (rng() & 1u) ? 0xAu : 0xEu;
            w.push_back(c | 0x0EB80040u | cp | (opc2 << 16) | ((rng() & 1u) << 16) | (sx << 7) | ((imm5 & 1u) << 5) |
                        (imm5 >> 1) | (regs & 0x0040F000u));
            break;
        }
        case 8: {  // half precision (bottom or top), single only
            uint32_t r = fields_s(d, 0, m);
            w.push_back(c | 0x0EB20A40u | ((rng() & 1u) << 16) | ((rng() & 1u) << 7) | r);
            break;
        }
        case 9: {  // FPSCR: vmrs rX; vmsr from a register holding modes (and flags)
            uint32_t rt = core();
            if (rng() & 1u) {
                w.push_back(c | 0x0EF10A10u | (rt << 12));
            } else {
                uint32_t modes = rng() % 16u, flags = (rng() & 1u) ? rng() & 0x9Fu : 0u;
                // r11, not r12: r12 must stay an address where an IT block skips its setting
                if (thumb) {  // movw r11, #0; movt r11, #modes << 6; orr.w r11, r11, #flags
                    w.push_back(0xF2400B00u);
                    w.push_back(0xF2C00B00u | (((modes << 6) >> 8) << 12) | ((modes << 6) & 0xFFu));
                    w.push_back(0xF04B0B00u | flags);
                } else {  // mov r11, #modes << 22; orr r11, r11, #flags
                    w.push_back(0xE3A00500u | (11u << 12) | modes);
                    w.push_back(0xE3800000u | (11u << 16) | (11u << 12) | flags);
                }
                w.push_back(c | 0x0EE10A10u | (11u << 12));
            }
            break;
        }
        case 10: {  // core register transfers: vmov sN<->rT, two registers, lanes, vdup
            uint32_t rt = core(), rt2 = core();
            switch (rng() % 5u) {
            case 0: w.push_back(c | 0x0E000A10u | ((rng() & 1u) << 20) | (rt << 12) | ((nn >> 1) << 16) | ((nn & 1u) << 7)); break;
            case 1: {
                if (rt2 == rt) rt2 = rt == 2u ? 3u : 2u;
                uint32_t sm = rng() % 31u;
                uint32_t mfield = dbl ? (((m >> 4) << 5) | (m & 15u)) : (((sm & 1u) << 5) | (sm >> 1));
                w.push_back(c | 0x0C400A10u | cp | ((rng() & 1u) << 20) | (rt2 << 16) | (rt << 12) | mfield);
                break;
            }
            case 2: {  // vmov.8/16/32 to and from a lane
                uint32_t load = rng() & 1u, u = load ? (rng() & 1u) : 0u, o1, o2;
                switch (rng() % 3u) {
                case 0: o1 = 2u | (rng() & 1u); o2 = rng() & 3u; break;
                case 1: o1 = rng() & 1u; o2 = 1u | ((rng() & 1u) << 1); break;
                default: o1 = rng() & 1u; o2 = 0; u = 0; break;
                }
                w.push_back(c | 0x0E000B10u | (u << 23) | (o1 << 21) | (load << 20) | ((d & 15u) << 16) |
                            ((d >> 4) << 7) | (rt << 12) | (o2 << 5));
                break;
            }
            case 3: {  // vdup.8/16/32 to a D or Q register
                uint32_t q = rng() & 1u, be = rng() % 3u, dd = q ? d & ~1u : d;
                w.push_back(c | 0x0E800B10u | ((be >> 1) << 22) | (q << 21) | ((dd & 15u) << 16) | ((dd >> 4) << 7) |
                            (rt << 12) | ((be & 1u) << 5));
                break;
            }
            default: w.push_back(c | 0x0E100A10u | (rt << 12) | ((nn >> 1) << 16) | ((nn & 1u) << 7)); break;
            }
            break;
        }
        case 11:
        case 12: {  // vldr/vstr off r0 or r1
            uint32_t base = rng() & 1u, u = rng() & 1u, imm8 = rng() % 64u;
            if (!u && base == 0) u = 1;  // r0 sits at the start of its area
            w.push_back(c | 0x0D000000u | cp | (u << 23) | ((rng() & 1u) << 20) | (base << 16) | (regs & 0x0040F000u) |
                        imm8);
            break;
        }
        case 13: {  // vldr/vstr through r12 = r1 + small, sometimes misaligned
            add_r12(rng() % 8u == 0 ? 1u + rng() % 3u : 4u * (rng() % 16u));
            w.push_back(c | 0x0D800000u | cp | ((rng() & 1u) << 20) | (12u << 16) | (regs & 0x0040F000u) | (rng() % 16u));
            break;
        }
        default: {  // vldm/vstm ia/db with and without write-back through r12, and vpush/vpop
            add_r12(256u);
            uint32_t count = 1u + rng() % 6u, first = rng() % (33u - count);
            uint32_t df = dbl ? (((first >> 4) << 22) | ((first & 15u) << 12)) : (((first & 1u) << 22) | ((first >> 1) << 12));
            uint32_t imm8 = dbl ? 2u * count : count;
            uint32_t l = rng() & 1u;
            if (rng() % 4u == 0) {  // vpush then vpop of the same list
                w.push_back(c | 0x0D2D0000u | cp | df | imm8);
                w.push_back(c | 0x0CBD0000u | cp | df | imm8);
            } else if (rng() & 1u) {
                w.push_back(c | 0x0C800000u | cp | ((rng() & 1u) << 21) | (l << 20) | (12u << 16) | df | imm8);
            } else {
                w.push_back(c | 0x0D200000u | cp | (l << 20) | (12u << 16) | df | imm8);
            }
            break;
        }
        }
    }
    return w;
}

// n instructions of the cryptographic group (cryptoprog::random_insn, with the undefined
// encodings when invalid is set) mixed with ordinary ones of program() above, so that
// the Q registers the group works on are also cached as D and S registers around it;
// in Thumb some of them sit in an IT block of one.
inline std::vector<uint32_t> crypto_program(std::mt19937 &rng, int n, bool thumb, bool invalid = false) {
    std::vector<uint32_t> w;
    for (int i = 0; i < n; i++) {
        if (rng() % 3u == 0) {
            std::vector<uint32_t> other = program(rng, 1, !thumb, thumb);
            w.insert(w.end(), other.begin(), other.end());
            continue;
        }
        uint32_t a32 = cryptoprog::random_insn(rng, invalid);
        if (thumb && rng() % 5u == 0) w.push_back(((0xBF08u | ((rng() % 14u) << 4)) << 16) | 0xFFFFu);
        w.push_back(thumb ? cryptoprog::thumb_word(a32) : a32);
    }
    return w;
}

inline std::vector<uint16_t> halves(const std::vector<uint32_t> &words) {
    std::vector<uint16_t> h;
    for (uint32_t x : words) {
        h.push_back((uint16_t)(x >> 16));
        if ((x & 0xFFFFu) != 0xFFFFu) h.push_back((uint16_t)x);  // 0xFFFF: a 16-bit instruction (IT)
    }
    return h;
}

}  // namespace vfprandom
