// VFP and Advanced SIMD: rounding modes, flush-to-zero, default NaN, FPSCR cumulative
// flags, conversions, compares, transfers and a representative NEON set.
#include <cmath>
#include <string>

#include "interp_fixture.hpp"

using interptest::InterpTest;
using interptest::kCode;
using interptest::kData;

namespace {
constexpr uint32_t IOC = 1, IXC = 0x10, UFC = 0x08, IDC = 0x80, FZ = 1u << 24, DN = 1u << 25, QC = 1u << 27;

uint32_t fbits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
uint64_t dbits(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return v;
}
}  // namespace

class VfpTest : public InterpTest {
protected:
    void set_s(int n, uint32_t v) {
        uint64_t &d = c->vfp_d[n / 2];
        d = (n & 1) ? ((d & 0xFFFFFFFFull) | ((uint64_t)v << 32)) : ((d & ~0xFFFFFFFFull) | v);
    }
    uint32_t s(int n) { return (n & 1) ? (uint32_t)(c->vfp_d[n / 2] >> 32) : (uint32_t)c->vfp_d[n / 2]; }
    int run1(uint32_t insn) {
        arm({insn});
        return step();
    }
};

TEST_F(VfpTest, single_precision_arithmetic_table) {
    struct Case {
        const char *name;
        uint32_t insn, fpscr_in, s1, s2, s0_in, expect, flags_mask, flags;
    } cases[] = {
        // vadd.f32 s0, s1, s2
        {"vadd_subnormals_flushed_with_fz", 0xEE300A81u, FZ, 0x00000001u, 0x80000002u, 0, 0x00000000u, IDC | UFC, IDC},
        {"vadd_subnormals_exact_without_fz", 0xEE300A81u, 0, 0x00000001u, 0x00000002u, 0, 0x00000003u, 0x9F, 0},
        // vmul.f32 s0, s1, s2
        {"vmul_underflow_flushed_sets_ufc", 0xEE200A81u, FZ, fbits(1e-20f), fbits(1e-20f), 0, 0, UFC, UFC},
        {"vmul_rounds_up_in_plus_mode", 0xEE200A81u, 1u << 22, fbits(1.0f + 0x1p-23f), fbits(1.0f + 0x1p-23f), 0,
         fbits(1.0f + 0x1p-22f) + 1, IXC, IXC},
        {"vmul_rounds_to_nearest", 0xEE200A81u, 0, fbits(1.0f + 0x1p-23f), fbits(1.0f + 0x1p-23f), 0,
         fbits(1.0f + 0x1p-22f), IXC, IXC},
        // vdiv.f32 s0, s1, s2 by zero
        {"vdiv_by_zero_sets_dzc", 0xEE800A81u, 0, fbits(1.0f), 0, 0, 0x7F800000u, 0x2, 0x2},
        // vmla.f32 s0, s1, s2 (not fused)
        {"vmla_accumulates", 0xEE000A81u, 0, fbits(2.0f), fbits(3.0f), fbits(1.0f), fbits(7.0f), 0, 0},
        // vfma.f32 s0, s1, s2
        {"vfma_fused", 0xEEA00A81u, 0, fbits(2.0f), fbits(3.0f), fbits(1.0f), fbits(7.0f), 0, 0},
        // vnmul.f32 s0, s1, s2
        {"vnmul", 0xEE200AC1u, 0, fbits(2.0f), fbits(3.0f), 0, fbits(-6.0f), 0, 0},
        // Flush-to-zero as the hardware does it: a result tiny before rounding is flushed
        // and reports underflow alone, also when the host rounded it to zero.
        {"vmul_flushed_reports_ufc_without_ixc", 0xEE200A81u, FZ, fbits(1e-20f), fbits(1e-20f), 0, 0, UFC | IXC, UFC},
        {"vfms_far_below_subnormals_flushed", 0xEEA00AC1u, FZ, 0x00800000u, 0x00800000u, 0x00100000u, 0x80000000u,
         UFC | IXC | IDC, UFC | IDC},
        // The product is negated after the default-NaN rule (vnmul, vmls): -(default NaN).
        {"vnmul_of_an_invalid_product_is_the_negated_default_nan", 0xEE200AC1u, DN, 0x7F800000u, 0, 0, 0xFFC00000u,
         IOC, IOC},
        {"vmls_negates_a_nan_product", 0xEE000AC1u, 0, 0x7FC00001u, fbits(1.0f), fbits(1.0f), 0xFFC00001u, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = k.fpscr_in;
        set_s(1, k.s1);
        set_s(2, k.s2);
        set_s(0, k.s0_in);
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect, s(0));
        EXPECT_EQ(k.flags, c->fpscr & k.flags_mask);
    }
}

TEST_F(VfpTest, vsqrt_of_minus_one_with_dn_gives_the_default_nan) {
    c->fpscr = DN;
    c->vfp_d[1] = dbits(-1.0);
    ASSERT_EQ(0, run1(0xEEB10BC1u));  // vsqrt.f64 d0, d1
    EXPECT_EQ(0x7FF8000000000000ull, c->vfp_d[0]);
    EXPECT_EQ(IOC, c->fpscr & IOC);
}

TEST_F(VfpTest, compares_and_vmrs_to_apsr) {
    set_s(0, 0x7FC00000u);
    set_s(1, fbits(1.0f));
    ASSERT_EQ(0, run1(0xEEB40A60u));  // vcmp.f32 s0, s1
    EXPECT_EQ(0x30000000u, c->fpscr & 0xF0000000u);
    EXPECT_EQ(0u, c->fpscr & IOC);
    ASSERT_EQ(0, run1(0xEEB40AE0u));  // vcmpe.f32 s0, s1
    EXPECT_EQ(IOC, c->fpscr & IOC);
    set_s(0, fbits(0.5f));
    c->cpsr = 0x08000000u | 0x000F0000u;
    ASSERT_EQ(0, run1(0xEEB40A60u));
    ASSERT_EQ(0, run1(0xEEF1FA10u));  // vmrs APSR_nzcv, fpscr
    EXPECT_EQ(0x80000000u | 0x08000000u | 0x000F0000u, c->cpsr);
    EXPECT_EQ(A32_STEP_UNDEF, run1(0xEEF80A10u));  // vmrs r0, fpexc
}

TEST_F(VfpTest, integer_conversions_round_and_saturate) {
    struct Case {
        const char *name;
        uint32_t insn, fpscr_in;
        uint64_t src;  // in s1, or d1 for f64 forms
        int dbl;
        uint32_t expect, flags;
    } cases[] = {
        {"vcvt_s32_f32_truncates", 0xEEBD0AE0u, 0, fbits(-2.5f), 0, 0xFFFFFFFEu, IXC},
        {"vcvtr_s32_f32_ties_to_even", 0xEEBD0A60u, 0, fbits(-2.5f), 0, 0xFFFFFFFEu, IXC},
        {"vcvt_u32_f64_minus_half", 0xEEBC0BC1u, 0, dbits(-0.5), 1, 0, IXC},
        {"vcvt_u32_f64_minus_one", 0xEEBC0BC1u, 0, dbits(-1.0), 1, 0, IOC},
        {"vcvt_s32_f32_large", 0xEEBD0AE0u, 0, fbits(3e9f), 0, 0x7FFFFFFFu, IOC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = k.fpscr_in;
        if (k.dbl)
            c->vfp_d[1] = k.src;
        else
            set_s(1, (uint32_t)k.src);
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect, s(0));
        EXPECT_EQ(k.flags, c->fpscr & 0x9F);
    }
}

TEST_F(VfpTest, fixed_point_conversion_saturates_infinities) {
    set_s(0, 0xFF800000u);
    ASSERT_EQ(0, run1(0xEEBE0AE8u));  // vcvt.s32.f32 s0, s0, #16
    EXPECT_EQ(0x80000000u, s(0));
    EXPECT_EQ(IOC, c->fpscr & 0x9F);
    c->fpscr = 0;
    set_s(0, 0x7F800000u);
    ASSERT_EQ(0, run1(0xEEBE0AE8u));
    EXPECT_EQ(0x7FFFFFFFu, s(0));
    EXPECT_EQ(IOC, c->fpscr & 0x9F);
}

TEST_F(VfpTest, half_precision_conversion_follows_the_rounding_mode_and_raises_flags) {
    // vcvtb.f16.f32 s0, s1 of 65520 (half-way above the largest half): to nearest and
    // towards plus infinity overflow; towards minus infinity and zero give 65504
    const uint32_t overflow[4] = {0x7C00u, 0x7C00u, 0x7BFFu, 0x7BFFu};
    for (uint32_t mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        c->fpscr = mode << 22;
        set_s(1, fbits(65520.0f));
        ASSERT_EQ(0, run1(0xEEB30A60u));
        EXPECT_EQ(overflow[mode], s(0) & 0xFFFFu);
        EXPECT_EQ(overflow[mode] == 0x7C00u ? (IXC | 0x4u) : IXC, c->fpscr & 0x9F);
        c->fpscr = mode << 22;
        set_s(1, fbits(65504.0f));
        ASSERT_EQ(0, run1(0xEEB30A60u));
        EXPECT_EQ(0x7BFFu, s(0) & 0xFFFFu);
        EXPECT_EQ(0u, c->fpscr & 0x9F);
    }
    struct Case {
        const char *name;
        uint32_t insn, fpscr, src, expect, flags;  // s0 holds 0xBEEF before
    } cases[] = {
        {"tiny and inexact underflows", 0xEEB30A60u, 0, fbits(0x1.8p-25f), 0x0001u, UFC | IXC},
        {"a subnormal half is exact", 0xEEB30A60u, 0, fbits(0x1p-24f), 0x0001u, 0},
        {"flush-to-zero flushes the single operand", 0xEEB30A60u, FZ, 0x00000001u, 0x0000u, IDC},
        {"a signalling NaN is quietened", 0xEEB30A60u, 0, 0x7F802000u, 0x7E01u, IOC},
        {"the default NaN", 0xEEB30A60u, DN, 0xFFC02000u, 0x7E00u, 0},
        {"vcvtt writes the top half only", 0xEEB30AE0u, 0, fbits(1.0f), 0x3C00BEEFu, 0},
        {"vcvtb.f32.f16 of a signalling NaN", 0xEEB20A60u, 0, 0x7C01u, 0x7FC02000u, IOC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = k.fpscr;
        set_s(0, 0xBEEFu);
        set_s(1, k.src);
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect, s(0));
        EXPECT_EQ(k.flags, c->fpscr & 0x9F);
    }
    set_s(0, 0x3C00u);
    ASSERT_EQ(0, run1(0xEEB20A40u));  // vcvtb.f32.f16 s0, s0
    EXPECT_EQ(fbits(1.0f), s(0));
    c->fpscr = 0;
    set_s(2, 0x3555u);  // 1/3 in half precision
    ASSERT_EQ(0, run1(0xEEB20B41u));  // vcvtb.f64.f16 d0, s2
    EXPECT_EQ(dbits(0x1.554p-2), c->vfp_d[0]);
    c->vfp_d[1] = dbits(1.0 / 3.0);
    ASSERT_EQ(0, run1(0xEEB30B41u));  // vcvtb.f16.f64 s0, d1
    EXPECT_EQ(0x3555u, s(0) & 0xFFFFu);
    EXPECT_EQ(IXC, c->fpscr & 0x9F);
}

TEST_F(VfpTest, vldm_with_odd_count_on_d_registers_moves_one_and_writes_back_twelve) {
    uint64_t v = dbits(3.5);
    std::memcpy(a32test::host(kData), &v, 8);
    c->regs[0] = kData;
    ASSERT_EQ(0, run1(0xECB02B03u));  // vldmia r0!, {d2} with imm8 = 3
    EXPECT_EQ(v, c->vfp_d[2]);
    EXPECT_EQ(kData + 12, c->regs[0]);
    c->regs[0] = kData + 2;
    EXPECT_EQ(A32_STEP_FAULT, run1(0xED900A01u));  // vldr s0, [r0, #4] from an unaligned base
    EXPECT_EQ(kData + 6, c->fault_addr);
}

TEST_F(VfpTest, core_register_transfers) {
    c->regs[1] = 0x11111111u;
    c->regs[2] = 0x22222222u;
    ASSERT_EQ(0, run1(0xEC421B10u));  // vmov d0, r1, r2
    EXPECT_EQ(0x2222222211111111ull, c->vfp_d[0]);
    ASSERT_EQ(0, run1(0xEE103B30u));  // vmov.s16 r3, d0[0]
    EXPECT_EQ(0x00001111u, c->regs[3]);
    c->regs[4] = 0xAB;
    ASSERT_EQ(0, run1(0xEE404B10u));  // vmov.8 d0[0]... byte lane form
    ASSERT_EQ(0, run1(0xEE0E4A10u));  // vmov s28, r4
    EXPECT_EQ(0xABu, (uint32_t)c->vfp_d[14]);
}

TEST_F(VfpTest, two_register_moves_to_one_core_register_keep_the_word_moved_last) {
    c->vfp_d[0] = 0x2222222211111111ull;
    c->vfp_d[1] = 0x4444444433333333ull;
    ASSERT_EQ(0, run1(0xEC511B10u));  // vmov r1, r1, d0
    EXPECT_EQ(0x22222222u, c->regs[1]);
    ASSERT_EQ(0, run1(0xEC533A11u));  // vmov r3, r3, s2, s3
    EXPECT_EQ(0x44444444u, c->regs[3]);
}

TEST_F(VfpTest, neon_saturating_add_sets_sticky_qc) {
    c->vfp_d[1] = 0x64;  // lane 0 = 100
    c->vfp_d[2] = 0x64;
    ASSERT_EQ(0, run1(0xF2010012u));  // vqadd.s8 d0, d1, d2
    EXPECT_EQ(0x7Fu, c->vfp_d[0] & 0xFF);
    EXPECT_EQ(QC, c->fpscr & QC);
    c->vfp_d[1] = 1;
    c->vfp_d[2] = 1;
    ASSERT_EQ(0, run1(0xF2010012u));
    EXPECT_EQ(2u, c->vfp_d[0] & 0xFF);
    EXPECT_EQ(QC, c->fpscr & QC);
}

TEST_F(VfpTest, neon_float_uses_the_standard_fpscr_value) {
    c->fpscr = 0;
    c->vfp_d[1] = ((uint64_t)fbits(1.0f) << 32) | 0x00000001u;  // lane 0 subnormal
    c->vfp_d[2] = ((uint64_t)fbits(2.0f) << 32) | fbits(1.0f);
    ASSERT_EQ(0, run1(0xF2010D02u));  // vadd.f32 d0, d1, d2
    EXPECT_EQ(fbits(1.0f), (uint32_t)c->vfp_d[0]);
    EXPECT_EQ(fbits(3.0f), (uint32_t)(c->vfp_d[0] >> 32));
    EXPECT_EQ(IDC, c->fpscr & IDC);
    c->vfp_d[1] = fbits(INFINITY);
    c->vfp_d[2] = 0;
    ASSERT_EQ(0, run1(0xF3010D12u));  // vmul.f32 d0, d1, d2
    EXPECT_EQ(0x7FC00000u, (uint32_t)c->vfp_d[0]);
}

TEST_F(VfpTest, neon_register_compares_set_no_flag_for_nan_lanes) {
    // lane 0: a NaN against 1.0 (false, no flag); lane 1: 2.0 against -2.0
    struct Case {
        const char *name;
        uint32_t insn;
        uint32_t lane1;
    } cases[] = {{"vceq.f32", 0xF2010E02u, 0}, {"vcge.f32", 0xF3010E02u, ~0u}, {"vcgt.f32", 0xF3210E02u, ~0u},
                 {"vacge.f32", 0xF3010E12u, ~0u}, {"vacgt.f32", 0xF3210E12u, 0}};
    for (uint32_t nan : {0x7FC00001u, 0xFFC00000u, 0x7F800001u}) {  // quiet, negative quiet, signalling
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + " nan " + std::to_string(nan));
            for (int side = 0; side < 2; side++) {
                c->fpscr = 0;
                uint32_t a0 = side ? fbits(1.0f) : nan, b0 = side ? nan : fbits(1.0f);
                c->vfp_d[1] = ((uint64_t)fbits(2.0f) << 32) | a0;
                c->vfp_d[2] = ((uint64_t)fbits(-2.0f) << 32) | b0;
                ASSERT_EQ(0, run1(k.insn));  // d0 = compare(d1, d2)
                EXPECT_EQ(0u, (uint32_t)c->vfp_d[0]);
                EXPECT_EQ(k.lane1, (uint32_t)(c->vfp_d[0] >> 32));
                EXPECT_EQ(0u, c->fpscr & IOC);
            }
        }
    }
    // the compares with zero still raise invalid operation for a quiet NaN
    c->fpscr = 0;
    c->vfp_d[1] = 0x7FC00000u;
    ASSERT_EQ(0, run1(0xF3B90482u));  // vcge.f32 d0, d1, #0
    EXPECT_EQ(IOC, c->fpscr & IOC);
}

TEST_F(VfpTest, neon_integer_bitwise_dup_immediate_and_vld1) {
    c->vfp_d[2] = 0x00FF00FF00FF00FFull;
    c->vfp_d[4] = 0x0F0F0F0F0F0F0F0Full;
    ASSERT_EQ(0, run1(0xF2020154u));  // vand q0, q1, q2
    EXPECT_EQ(0x000F000F000F000Full, c->vfp_d[0]);
    c->vfp_d[2] = 0x0001000200030004ull;
    c->vfp_d[4] = 0x0001000100010001ull;
    ASSERT_EQ(0, run1(0xF3120844u));  // vsub.i16 q0, q1, q2
    EXPECT_EQ(0x0000000100020003ull, c->vfp_d[0]);
    c->regs[1] = 0x12345678u;
    ASSERT_EQ(0, run1(0xEEA01B10u));  // vdup.32 q0, r1
    EXPECT_EQ(0x1234567812345678ull, c->vfp_d[0]);
    EXPECT_EQ(0x1234567812345678ull, c->vfp_d[1]);
    ASSERT_EQ(0, run1(0xF2800E1Fu));  // vmov.i8 d0, #0x0F
    EXPECT_EQ(0x0F0F0F0F0F0F0F0Full, c->vfp_d[0]);
    for (int k = 0; k < 16; k++) a32test::host(kData + 1)[k] = (uint8_t)k;
    c->regs[0] = kData + 1;
    ASSERT_EQ(0, run1(0xF420070Du));  // vld1.8 {d0}, [r0]!
    EXPECT_EQ(0x0706050403020100ull, c->vfp_d[0]);
    EXPECT_EQ(kData + 9, c->regs[0]);
    c->regs[0] = kData + 0x4000 - 4;
    EXPECT_EQ(A32_STEP_FAULT, run1(0xF420070Du));
    EXPECT_EQ(kData + 0x4000 - 4, c->regs[0]);
    EXPECT_EQ(kData + 0x4000, c->fault_addr);  // the refused page's first byte, as translated code has it
}

// Element and structure loads based on the pc read the instruction's address + 8 and
// never write the base back (Rm = 13 asks for it); the data follows the instruction.
TEST_F(VfpTest, neon_transfers_based_on_the_pc_read_the_address_plus_8) {
    const uint32_t lo = 0x11223344u, hi = 0x55667788u;
    const struct {
        const char *name;
        uint32_t insn;
        int d;
        uint64_t expect;
    } cases[] = {
        {"vld1.32 {d0}, [pc]!", 0xF42F078Du, 0, (uint64_t)hi << 32 | lo},
        {"vld1.32 {d1[]}, [pc]", 0xF4AF1C8Fu, 1, (uint64_t)lo << 32 | lo},
        {"vld2.8 {d2, d3}, [pc] (the even bytes, then zeros)", 0xF42F280Fu, 2, 0x66882244ull},
        {"vld1.32 {d4[1]}, [pc]", 0xF4AF488Fu, 4, (uint64_t)lo << 32},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::memset(c->vfp_d, 0, sizeof c->vfp_d);
        arm({k.insn, 0xE1A00000u, lo, hi});
        ASSERT_EQ(0, step());
        EXPECT_EQ(k.expect, c->vfp_d[k.d]);
        EXPECT_EQ(kCode + 4, c->regs[15]);
    }
}

TEST_F(VfpTest, thumb_forms_reach_the_same_handlers_with_thumb_pc) {
    c->vfp_d[1] = 0x0000000100000002ull;
    c->vfp_d[2] = 0x0000000300000004ull;
    thumb({0xEF21, 0x0802});  // vadd.i32 d0, d1, d2
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x0000000400000006ull, c->vfp_d[0]);
    EXPECT_EQ(kCode + 4, c->regs[15]);

    c->vfp_d[1] = 0x8000000000000010ull;
    thumb({0xFFBC, 0x0011});  // vshr.u32 d0, d1, #4
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x0800000000000001ull, c->vfp_d[0]);

    c->tls = 0xCAFE;
    thumb({0xEE1D, 0x0F70});  // mrc p15, 0, r0, c13, c0, 3
    ASSERT_EQ(0, step());
    EXPECT_EQ(0xCAFEu, c->regs[0]);

    // vldr d0, [pc, #8] reads from Align(pc, 4) + 4 + 8
    uint64_t v = 0x1122334455667788ull;
    std::memcpy(a32test::host(kCode + 12), &v, 8);
    thumb({0xED9F, 0x0B02});
    ASSERT_EQ(0, step());
    EXPECT_EQ(v, c->vfp_d[0]);

    // a failed IT condition skips the wide NEON instruction
    c->vfp_d[0] = 0;
    thumb({0xBF18, 0xEF21, 0x0802});  // it ne; vadd.i32 d0, d1, d2 (Z set)
    c->cpsr |= 0x40000000u;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(0u, c->vfp_d[0]);
    EXPECT_EQ(kCode + 6, c->regs[15]);
}

// Results checked against the same instructions run by qemu-arm on a fixed input pattern.
TEST_F(VfpTest, neon_operations_match_recorded_results) {
    struct Case {
        const char *name;
        uint32_t insn;
        uint64_t d1, d2, d3, d0_in;
        uint64_t expect_d0;
    } cases[] = {
        {"vshrn.i32", 0xF2980812u, 0x3F59999ABFE00000ull, 0x3FCCCCCDBF000000ull, 0x401666663F400000ull, 0,
         0x16664000CCCC0000ull},
        {"vshl.s16 (value Vm, amount Vn)", 0xF2120401u, 0x3F59999ABFE00000ull, 0x3FCCCCCDBF000000ull, 0, 0,
         0x0000FFFFBFE00000ull},
        {"vrecpe.f32", 0xF3BB0501u, 0x3F59999ABFE00000ull, 0, 0, 0, 0x3F968000BF120000ull},
        {"vrecpe.u32", 0xF3BB0401u, 0x3F59999ABFE00000ull, 0, 0, 0, 0xFFFFFFFFAB000000ull},
        {"vrecps.f32 (not fused)", 0xF2010F12u, 0x3F59999ABFE00000ull, 0x3FCCCCCDBF000000ull, 0, 0,
         0x3F23D70A3F900000ull},
        {"vcnt.8", 0xF3B00501u, 0x3F59999ABFE00000ull, 0, 0, 0, 0x0604040407030000ull},
        {"vtbl.8 two registers", 0xF3B10903u, 0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, 0x1000000F0E020100ull,
         0, 0x0000000F0E020100ull},
        {"vzip.16", 0xF3B60181u, 0x3F59999ABFE00000ull, 0, 0, 0x3DCCCCCDC0400000ull, 0xBFE0C04000000000ull},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = 0;
        c->vfp_d[0] = k.d0_in;
        c->vfp_d[1] = k.d1;
        c->vfp_d[2] = k.d2;
        c->vfp_d[3] = k.d3;
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect_d0, c->vfp_d[0]);
    }
}

TEST_F(VfpTest, invalid_operations_give_the_default_nan_whatever_the_host) {
    c->fpscr = 0;  // DN clear
    c->vfp_d[1] = dbits(-4.0);
    ASSERT_EQ(0, run1(0xEEB10BC1u));  // vsqrt.f64 d0, d1
    EXPECT_EQ(0x7FF8000000000000ull, c->vfp_d[0]);
    set_s(2, fbits(INFINITY));
    set_s(6, 0);
    ASSERT_EQ(0, run1(0xEE210A03u));  // vmul.f32 s0, s2, s6 -> inf * 0
    EXPECT_EQ(0x7FC00000u, s(0));
    EXPECT_EQ(IOC, c->fpscr & IOC);
}

// The ARMv8 additions and the doubling multiplies; results as the architecture defines
// them (and as qemu-arm gives them).
TEST_F(VfpTest, armv8_scalar_forms_table) {
    constexpr uint32_t NZCV_Z = 0x40000000u, NZCV_N = 0x80000000u;
    struct Case {
        const char *name;
        uint32_t insn, fpscr, cpsr, s1, s2, expect, flags;  // s0 = op(s1, s2) or op(s1)
    } cases[] = {
        {"vmaxnm quiet nan gives the number", 0xFE800A81u, 0, 0, 0x7FC00000u, fbits(1.0f), fbits(1.0f), 0},
        {"vminnm number against a quiet nan", 0xFE800AC1u, 0, 0, fbits(-3.0f), 0xFFC00000u, fbits(-3.0f), 0},
        {"vmaxnm signalling nan", 0xFE800A81u, 0, 0, fbits(1.0f), 0x7F800001u, 0x7FC00001u, IOC},
        {"vmaxnm signalling nan, default nan", 0xFE800A81u, DN, 0, fbits(1.0f), 0x7F800001u, 0x7FC00000u, IOC},
        {"vmaxnm two quiet nans gives the first", 0xFE800A81u, 0, 0, 0x7FC00001u, 0x7FC00002u, 0x7FC00001u, 0},
        {"vmaxnm of zeros", 0xFE800A81u, 0, 0, 0x80000000u, 0u, 0u, 0},
        {"vminnm of zeros", 0xFE800AC1u, 0, 0, 0u, 0x80000000u, 0x80000000u, 0},
        {"vmaxnm flushes a subnormal", 0xFE800A81u, FZ, 0, 0x00000001u, 0x80000000u, 0u, IDC},
        {"vrinta ties away", 0xFEB80A60u, 0, 0, fbits(-2.5f), 0, fbits(-3.0f), 0},
        {"vrinta keeps the sign of zero", 0xFEB80A60u, 0, 0, fbits(-0.3f), 0, 0x80000000u, 0},
        {"vrintn ties to even", 0xFEB90A60u, 0, 0, fbits(2.5f), 0, fbits(2.0f), 0},
        {"vrintp", 0xFEBA0A60u, 0, 0, fbits(-1.5f), 0, fbits(-1.0f), 0},
        {"vrintm", 0xFEBB0A60u, 0, 0, fbits(1.5f), 0, fbits(1.0f), 0},
        {"vrinta of a signalling nan", 0xFEB80A60u, 0, 0, 0xFF800001u, 0, 0xFFC00001u, IOC},
        {"vrintx raises inexact in the FPSCR mode", 0xEEB70A60u, 1u << 22, 0, fbits(1.25f), 0, fbits(2.0f), IXC},
        {"vrintz does not", 0xEEB60AE0u, 0, 0, fbits(-1.75f), 0, fbits(-1.0f), 0},
        {"vrintr in the FPSCR mode", 0xEEB60A60u, 2u << 22, 0, fbits(1.5f), 0, fbits(1.0f), 0},
        {"vcvta.s32 ties away", 0xFEBC0AE0u, 0, 0, fbits(-2.5f), 0, 0xFFFFFFFDu, IXC},
        {"vcvtm.u32 of a negative saturates", 0xFEBF0A60u, 0, 0, fbits(-0.5f), 0, 0u, IOC},
        {"vcvtp.u32 of a small negative is zero", 0xFEBE0A60u, 0, 0, fbits(-0.5f), 0, 0u, IXC},
        {"vcvtn.s32 of a nan", 0xFEBD0AE0u, 0, 0, 0x7FC00000u, 0, 0u, IOC},
        {"vselgt taken", 0xFE300A81u, 0, 0, fbits(1.0f), fbits(2.0f), fbits(1.0f), 0},
        {"vselgt not taken on Z", 0xFE300A81u, 0, NZCV_Z, fbits(1.0f), fbits(2.0f), fbits(2.0f), 0},
        {"vselge not taken on N", 0xFE200A81u, 0, NZCV_N, fbits(1.0f), fbits(2.0f), fbits(2.0f), 0},
        {"vseleq taken on Z", 0xFE000A81u, 0, NZCV_Z, fbits(1.0f), fbits(2.0f), fbits(1.0f), 0},
        {"vselvs not taken", 0xFE100A81u, 0, 0, fbits(1.0f), fbits(2.0f), fbits(2.0f), 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = k.fpscr;
        c->cpsr = k.cpsr;
        set_s(0, 0xDEADBEEFu);
        set_s(1, k.s1);
        set_s(2, k.s2);
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect, s(0));
        EXPECT_EQ(k.flags, c->fpscr & 0x9F);
    }
    // the double forms and the Thumb encoding (identical words)
    c->fpscr = 0;
    c->vfp_d[1] = dbits(1e10);
    ASSERT_EQ(0, run1(0xFEBD0BC1u));  // vcvtn.s32.f64 s0, d1
    EXPECT_EQ(0x7FFFFFFFu, s(0));
    EXPECT_EQ(IOC, c->fpscr & 0x9F);
    c->vfp_d[1] = dbits(-0.0);
    c->vfp_d[2] = dbits(0.0);
    thumb({0xFE81, 0x0B02});  // vmaxnm.f64 d0, d1, d2
    ASSERT_EQ(0, step());
    EXPECT_EQ(dbits(0.0), c->vfp_d[0]);
    EXPECT_EQ(kCode + 4, c->regs[15]);
}

TEST_F(VfpTest, neon_maxnum_rounding_conversions_and_doubling_multiplies) {
    struct Case {
        const char *name;
        uint32_t insn;
        uint64_t d0_in, d1, d2, expect;
        uint32_t flags;  // IOC, IXC, IDC and QC
    } cases[] = {
        {"vmaxnm.f32: quiet nan, flushed subnormal", 0xF3010F12u, 0, ((uint64_t)1u << 32) | 0x7FC00000u,
         ((uint64_t)fbits(-1.0f) << 32) | fbits(2.0f), fbits(2.0f), IDC},
        {"vminnm.f32: signalling nan gives the default nan", 0xF3210F12u, 0, 0x7F800001u,
         ((uint64_t)fbits(-1.0f) << 32) | fbits(2.0f), ((uint64_t)fbits(-1.0f) << 32) | 0x7FC00000u, IOC},
        {"vqdmulh.s16", 0xF2110B02u, 0, 0xFFFF000140008000ull, 0x4000400040008000ull, 0xFFFF000020007FFFull, QC},
        {"vqrdmulh.s16", 0xF3110B02u, 0, 0xFFFF000140008000ull, 0x4000400040008000ull, 0x0000000120007FFFull, QC},
        {"vqdmulh.s32 without saturation", 0xF2210B02u, 0, 0x4000000000000002ull, 0x4000000040000000ull,
         0x2000000000000001ull, 0},
        {"vqrdmlah.s16", 0xF3110B12u, 0x0000000000017FFFull, 0xFFFF000140008000ull, 0x4000400040008000ull,
         0x0000000120017FFFull, QC},
        {"vrinta.f32: ties away, flushed subnormal", 0xF3BA0501u, 0, ((uint64_t)0x80000001u << 32) | fbits(2.5f), 0,
         ((uint64_t)0x80000000u << 32) | fbits(3.0f), IDC},
        {"vrintx.f32 rounds to nearest whatever FPSCR says", 0xF3BA0481u, 0,
         ((uint64_t)fbits(1.5f) << 32) | fbits(2.5f), 0, ((uint64_t)fbits(2.0f) << 32) | fbits(2.0f), IXC},
        {"vcvtm.u32.f32", 0xF3BB0381u, 0, ((uint64_t)fbits(-0.5f) << 32) | fbits(1.5f), 0, 1u, IOC | IXC},
        {"vcvta.s32.f32", 0xF3BB0001u, 0, ((uint64_t)fbits(-2.5f) << 32) | fbits(3e9f), 0,
         0xFFFFFFFD7FFFFFFFull, IOC | IXC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->fpscr = 3u << 22;  // round towards zero: the NEON forms ignore it
        c->vfp_d[0] = k.d0_in;
        c->vfp_d[1] = k.d1;
        c->vfp_d[2] = k.d2;
        ASSERT_EQ(0, run1(k.insn));
        EXPECT_EQ(k.expect, c->vfp_d[0]);
        EXPECT_EQ(k.flags, c->fpscr & (IOC | IXC | IDC | QC));
    }
    // by scalar: vqrdmulh.s16 d0, d1, d2[1], then vqrdmlah.s16 d0, d1, d2[1] onto lane 0 = 1
    c->fpscr = 0;
    c->vfp_d[1] = 0x0000000140008000ull;
    c->vfp_d[2] = 0x0000000040000000ull;  // lane 1 = 0x4000
    ASSERT_EQ(0, run1(0xF2910D4Au));
    EXPECT_EQ(0x000000012000C000ull, c->vfp_d[0]);
    c->vfp_d[0] = 1;
    ASSERT_EQ(0, run1(0xF2910E4Au));
    EXPECT_EQ(0x000000012000C001ull, c->vfp_d[0]);
    EXPECT_EQ(0u, c->fpscr & QC);
}
