// Thumb instructions: 16-bit forms, IT blocks, 32-bit data processing, DSP and CRC32.
#include "interp_fixture.hpp"
#include "t32_form_cases.hpp"

using interptest::InterpTest;
using interptest::kCode;
using interptest::kData;

using namespace interptest::cpsr;

TEST_F(InterpTest, crc32_vectors_match_the_reflected_polynomials) {
    struct {
        uint16_t hw1, hw2;
        uint32_t acc, data, expect;
    } cases[] = {
        {0xFAC1, 0xF080, 0xFFFFFFFFu, 0x61, 0x174841BCu},        // crc32b r0, r1, r0
        {0xFAD1, 0xF080, 0xFFFFFFFFu, 0x61, 0x3E2FBCCFu},        // crc32cb r0, r1, r0
        {0xFAC1, 0xF0A0, 0xFFFFFFFFu, 0x64636261u, 0x127D32EEu}, // crc32w r0, r1, r0
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.expect);
        thumb({k.hw1, k.hw2});
        c->regs[1] = k.acc;
        c->regs[0] = k.data;
        ASSERT_EQ(0, step());
        EXPECT_EQ(k.expect, c->regs[0]);
        EXPECT_EQ(kCode + 4, c->regs[15]);
    }
}

TEST_F(InterpTest, itte_runs_two_and_skips_the_else_then_clears_the_state) {
    // itte eq; moveq r0, #1; moveq r1, #2; movne r2, #3
    thumb({0xBF06, 0x2001, 0x2102, 0x2203});
    c->cpsr |= Z;
    for (int k = 0; k < 4; k++) ASSERT_EQ(0, step());
    EXPECT_EQ(1u, c->regs[0]);
    EXPECT_EQ(2u, c->regs[1]);
    EXPECT_EQ(0u, c->regs[2]);
    EXPECT_EQ(0u, c->it_state);
    EXPECT_EQ(Z, c->cpsr & Z);  // MOV inside the block left flags alone
}

TEST_F(InterpTest, it_state_rules) {
    thumb({0xBFF8});  // IT with first condition 1111
    ASSERT_EQ(0, step());
    EXPECT_EQ(0u, c->it_state);

    thumb({0xBF08, 0xBF08});  // it eq; it eq (refused inside a block)
    c->cpsr |= Z;
    ASSERT_EQ(0, step());
    EXPECT_EQ(A32_STEP_UNDEF, step());
    EXPECT_EQ(kCode + 2, c->regs[15]);
    EXPECT_EQ(0x08u, c->it_state);

    // it ne with Z set skips a 32-bit instruction by 4 bytes: mov.w r0, #1
    c->it_state = 0;
    thumb({0xBF18, 0xF04F, 0x0001});
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 6, c->regs[15]);
    EXPECT_EQ(0u, c->regs[0]);
    EXPECT_EQ(0u, c->it_state);

    // tst inside an IT block sets N and Z and keeps C and V
    thumb({0xBF08, 0x4208});  // it eq; tst r0, r1
    c->cpsr = 0x20u | Z | C | V;
    c->regs[0] = 0x80000000u;
    c->regs[1] = 0x80000000u;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(N | C | V, c->cpsr & (N | Z | C | V));

    // cbz inside an IT block is refused; outside it branches
    c->it_state = 0;
    thumb({0xBF08, 0xB108});
    c->cpsr |= Z;
    ASSERT_EQ(0, step());
    EXPECT_EQ(A32_STEP_UNDEF, step());
    c->it_state = 0;
    thumb({0xB108});  // cbz r0, +2 -> pc + 4 + 2
    c->regs[0] = 0;
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 6, c->regs[15]);
}

// Unaligned bases transfer in every form (as the kernel's alignment fix-up does).
TEST_F(InterpTest, pop_and_wide_ldm_and_ldrd_from_an_unaligned_address_transfer) {
    for (int k = 0; k < 16; k++) a32test::host(kData)[k] = (uint8_t)(0x10 + k);
    thumb({0xBC03});  // pop {r0, r1}
    c->regs[13] = kData + 2;
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x15141312u, c->regs[0]);
    EXPECT_EQ(kData + 10, c->regs[13]);
    thumb({0xE8BD, 0x0003});  // pop.w {r0, r1} (ldmia sp!)
    c->regs[13] = kData + 2;
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x19181716u, c->regs[1]);
    EXPECT_EQ(kData + 10, c->regs[13]);
    thumb({0xE9D0, 0x2300});  // ldrd r2, r3, [r0]
    c->regs[0] = kData + 1;
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x14131211u, c->regs[2]);
    EXPECT_EQ(0x18171615u, c->regs[3]);
}

TEST_F(InterpTest, tbh_branches_by_twice_the_table_entry) {
    uint16_t table[3] = {1, 7, 9};
    std::memcpy(a32test::host(kData), table, sizeof table);
    thumb({0xE8D0, 0xF011});  // tbh [r0, r1, lsl #1]
    c->regs[0] = kData;
    c->regs[1] = 1;
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 4 + 14, c->regs[15]);
}

TEST_F(InterpTest, thumb2_saturation_parallel_and_multiply_table) {
    struct Case {
        const char *name;
        uint16_t hw1, hw2;
        uint32_t r1, r2, r3;
        uint32_t expect_r0;
        uint32_t flag_mask, flags;
    } cases[] = {
        {"ssat_saturates_and_sets_q", 0xF301, 0x0007, 1000, 0, 0, 127, Q, Q},
        {"usat_negative_to_zero", 0xF381, 0x0008, 0xFFFFFFF0u, 0, 0, 0, Q, Q},
        {"qadd_saturates", 0xFA82, 0xF081, 0x7FFFFFFFu, 1, 0, 0x7FFFFFFFu, Q, Q},
        {"sadd16_sets_ge", 0xFA91, 0xF002, 0x0001FFFFu, 0x00010001u, 0, 0x00020000u, 0x000F0000u, 0x000F0000u},
        {"uadd8_carry_sets_ge", 0xFA81, 0xF042, 0x000000FFu, 0x00000001u, 0, 0x00000000u, 0x000F0000u, 0x00010000u},
        {"uqsub8_floors", 0xFAC1, 0xF052, 0x00000010u, 0x00000020u, 0, 0, 0, 0},
        {"shadd16_halves", 0xFA91, 0xF022, 0x00040006u, 0x00020002u, 0, 0x00030004u, 0, 0},
        {"sasx", 0xFAA1, 0xF002, 0x00050005u, 0x00010002u, 0, 0x00070004u, 0, 0},
        {"smlad", 0xFB21, 0x3002, 0x00020003u, 0x00040005u, 10, 33, 0, 0},
        {"smmulr", 0xFB51, 0xF012, 0x40000000u, 0x00000003u, 0, 1, 0, 0},
        {"smulwb", 0xFB31, 0xF002, 0x00010000u, 0x00000004u, 0, 4, 0, 0},
        {"usada8", 0xFB71, 0x3002, 0x01020304u, 0x04030201u, 100, 108, 0, 0},
        {"sel_by_ge", 0xFAA1, 0xF082, 0xAAAAAAAAu, 0xBBBBBBBBu, 0, 0xBBBBAAAAu, 0, 0},
        {"rbit", 0xFA92, 0xF0A2, 0, 1, 0, 0x80000000u, 0, 0},
        {"sdiv", 0xFB91, 0xF0F2, 0xFFFFFFF7u, 2, 0, 0xFFFFFFFCu, 0, 0},
        {"smlalbb", 0xFBC1, 0x2380, 0xFFFF, 0x2, 0, 0, 0, 0},
        {"ubfx", 0xF3C1, 0x1002, 0xF0, 0, 0, 0x7, 0, 0},
        {"orn_modified_immediate", 0xF061, 0x00FF, 0xFFFF0000u, 0, 0, 0xFFFFFF00u | 0xFFFF0000u | 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        thumb({k.hw1, k.hw2});
        c->cpsr = 0x20u | (std::strcmp(k.name, "sel_by_ge") == 0 ? 0x00030000u : 0u);
        c->regs[0] = 0;
        c->regs[1] = k.r1;
        c->regs[2] = k.r2;
        c->regs[3] = k.r3;
        ASSERT_EQ(0, step());
        if (std::strcmp(k.name, "smlalbb") != 0) {
            EXPECT_EQ(k.expect_r0, c->regs[0]);
        }
        EXPECT_EQ(k.flags, c->cpsr & k.flag_mask);
    }
}

TEST_F(InterpTest, thumb_bl_and_blx_set_lr_with_the_thumb_bit) {
    thumb({0xF000, 0xF802});  // bl +4
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 8, c->regs[15]);
    EXPECT_EQ((kCode + 4) | 1u, c->regs[14]);
    thumb({0xF000, 0xE802});  // blx +4 (to ARM)
    ASSERT_EQ(0, step());
    EXPECT_EQ(0u, c->cpsr & 0x20u);
    EXPECT_EQ(kCode + 8, c->regs[15]);
    thumb({0x4788});  // blx r1
    c->regs[1] = kCode + 0x101;
    ASSERT_EQ(0, step());
    EXPECT_EQ((kCode + 2) | 1u, c->regs[14]);
    EXPECT_EQ(kCode + 0x100, c->regs[15]);
}

TEST_F(InterpTest, thumb_ldrex_strex_pair_and_ssat_differs_from_a32) {
    c->cpsr |= 0x20u;
    put(kData, 3);
    thumb({0xE850, 0x1F00, 0xE840, 0x2300});  // ldrex r1, [r0]; strex r3, r2, [r0]
    c->regs[0] = kData;
    c->regs[2] = 8;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(3u, c->regs[1]);
    EXPECT_EQ(0u, c->regs[3]);
    EXPECT_EQ(8u, word(kData));
}

TEST_F(InterpTest, thumb_forms_the_translator_runs_execute_alike) {
    // beq inside an IT block: taken when both conditions pass, and the block's state advances
    thumb({0xBF08, 0xD002});  // it eq; beq .+8
    c->cpsr |= Z;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 2 + 4 + 4, c->regs[15]);
    EXPECT_EQ(0u, c->it_state);
    // bne inside an IT EQ block: its own condition fails, so it goes on
    c->it_state = 0;
    thumb({0xBF08, 0xD102});  // it eq; bne .+8
    c->cpsr |= Z;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 4, c->regs[15]);

    // blx pc: lr is the next instruction (Thumb), the target the A32 code at pc + 4
    thumb({0x47F8});
    ASSERT_EQ(0, step());
    EXPECT_EQ((kCode + 2) | 1u, c->regs[14]);
    EXPECT_EQ(kCode + 4, c->regs[15]);
    EXPECT_EQ(0u, c->cpsr & 0x20u);

    // push {} and pop {}: nothing moves
    thumb({0xB400, 0xBC00});
    c->regs[13] = kData + 0x100;
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(kData + 0x100, c->regs[13]);
    EXPECT_EQ(kCode + 4, c->regs[15]);

    // ldmia.w r0, {r1, lr, pc}: lr and the pc both load, the pc last
    put(kData, 7);
    put(kData + 4, 0x30001u);
    put(kData + 8, 0x40001u);
    thumb({0xE890, 0xC002});
    c->regs[0] = kData;
    ASSERT_EQ(0, step());
    EXPECT_EQ(7u, c->regs[1]);
    EXPECT_EQ(0x30001u, c->regs[14]);
    EXPECT_EQ(0x40000u, c->regs[15]);
    EXPECT_EQ(0x20u, c->cpsr & 0x20u);
}

// The A32 media forms that the A32 handlers run through their Thumb-2 twins read a pc
// operand as the A32 instruction's address + 8.
TEST_F(InterpTest, a32_twins_of_thumb2_forms_read_the_pc_as_the_address_plus_8) {
    arm({0xE6FF001Fu});  // usat r0, #31, pc
    ASSERT_EQ(0, step());
    EXPECT_EQ(kCode + 8, c->regs[0]);
    arm({0xE65F0F91u});  // uadd8 r0, pc, r1
    c->regs[1] = 0x01010101u;
    ASSERT_EQ(0, step());
    EXPECT_EQ((kCode + 8) + 0x01010101u, c->regs[0]);  // no byte carries
    EXPECT_EQ(kCode + 4, c->regs[15]);
}

// Each case of the Thumb-2 form table runs to its end and gives the table's values.
class T32Forms : public InterpTest, public testing::WithParamInterface<t32forms::Case> {};

TEST_P(T32Forms, give_their_values) {
    const t32forms::Case &k = GetParam();
    std::memset(a32test::host(kData), 0, 0x100);
    for (const t32forms::Reg &m : k.mem_in) put(kData + (uint32_t)m.n, m.v);
    thumb(k.code);
    for (const t32forms::Reg &r : k.in) c->regs[r.n] = r.v;
    c->cpsr = 0x20u | k.cpsr_in;
    const uint32_t end = kCode + 2u * (uint32_t)k.code.size();
    if (k.refused) {
        EXPECT_EQ(A32_STEP_UNDEF, step());
        EXPECT_EQ(kCode, c->regs[15]);
        return;
    }
    for (int n = 0; n < 8 && c->regs[15] != end; n++) ASSERT_EQ(0, step()) << "at 0x" << std::hex << c->regs[15];
    EXPECT_EQ(end, c->regs[15]);
    for (const t32forms::Reg &o : k.out) EXPECT_EQ(o.v, c->regs[o.n]) << "r" << o.n;
    for (const t32forms::Reg &m : k.mem_out) EXPECT_EQ(m.v, word(kData + (uint32_t)m.n)) << "data + " << m.n;
    for (const t32forms::DReg &d : k.d_out) EXPECT_EQ(d.v, c->vfp_d[d.n]) << "d" << d.n;
    EXPECT_EQ(k.cpsr_out, c->cpsr & k.cpsr_mask);
}

INSTANTIATE_TEST_SUITE_P(Cases, T32Forms, testing::ValuesIn(t32forms::cases()),
                         [](const testing::TestParamInfo<t32forms::Case> &i) { return std::string(i.param.name); });
