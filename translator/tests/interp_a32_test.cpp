// A32 instructions: one table of {words, input registers and flags, expected registers
// and flags} covering flags, shifts, multiplies, media, loads/stores with write-back,
// and the refusals the interpreter makes on purpose.
#include "interp_fixture.hpp"

using interptest::InterpTest;
using interptest::kCode;
using interptest::kData;

namespace {

// Steps A32 instruction words through the interpreter and compares registers, flags and memory
// with worked-out values. Two tables feed parameterised tests: one covers defined behaviour,
// status codes and flags, the other adds memory contents for forms the architecture leaves open. A
// case places its words as code, sets its inputs, steps, and then checks only what it lists.
// Sequences that need several stages, and a list of refused encodings, have tests of their own.
// All of them work on the fixture's context and data area, and the register pair type also serves
// as an offset and value pair for memory.
struct Reg {
    int n;
    uint32_t v;
};

struct A32Case {
    // The name becomes part of the gtest name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char *name;
    // The words run in order, and a later one may overwrite an earlier result: in the mul, mla and
    // mls case r0 goes 12, 112, 88 and only 88 is checked.
    std::vector<uint32_t> words;
    std::vector<Reg> in;
    uint32_t cpsr_in;
    // The status of the last step taken: 0 when all words ran, otherwise the code that stopped the
    // run.
    int result;
    // Registers not listed here are not compared, so a case has to name r15 if the place where
    // execution ends matters.
    std::vector<Reg> out;
    uint32_t cpsr_mask;  // flag bits checked
    // Must lie within the mask, because the flags are masked before the comparison. With a mask of
    // 0 it has to be 0 and the flags go unchecked.
    uint32_t cpsr_out;
};

using namespace interptest::cpsr;
// The four condition flags as one mask; with it a case checks that flags are clear as well as set.
constexpr uint32_t NZCV = N | Z | C | V;

// The expected values can be worked by hand. umaal gives 3 * 4 + 1 + 2 = 15 with a high word of 0.
// smlabb adds 0x3FFF0001 to 0x7FFFFFFF, which wraps to 0xBFFF0000 and sets Q. In the strexd case
// the store is the second word, at kCode + 4, so the pc it stores is kCode + 12. blx with the H
// bit adds 2 to the usual + 8 and so lands at kCode + 10. Bit 0x20 in a mask is the Thumb state
// bit.
const A32Case kCases[] = {
    {"adds_overflow", {0xE0910002u}, {{1, 0x7FFFFFFFu}, {2, 1}}, 0, 0, {{0, 0x80000000u}}, NZCV, N | V},
    {"subs_equal_sets_z_and_c", {0xE0510002u}, {{1, 5}, {2, 5}}, 0, 0, {{0, 0}}, NZCV, Z | C},
    {"adc_uses_carry", {0xE0A10002u}, {{1, 1}, {2, 2}}, C, 0, {{0, 4}}, 0, 0},
    {"rsc_borrow", {0xE0E10002u}, {{1, 1}, {2, 5}}, 0, 0, {{0, 3}}, 0, 0},
    {"movs_lsr_32_carry_from_bit31", {0xE1B00021u}, {{1, 0x80000000u}}, 0, 0, {{0, 0}}, NZCV, Z | C},
    {"movs_rrx", {0xE1B00061u}, {{1, 3}}, C, 0, {{0, 0x80000001u}}, NZCV, N | C},
    {"mov_asr_by_register_over_32", {0xE1A00251u}, {{1, 0x80000000u}, {2, 40}}, 0, 0, {{0, 0xFFFFFFFFu}}, 0, 0},
    {"ands_ror_immediate_carry", {0xE21104FFu}, {{1, 0xFFFFFFFFu}}, 0, 0, {{0, 0xFF000000u}}, NZCV, N | C},
    {"cmp_sets_flags_only", {0xE1510002u}, {{1, 1}, {2, 2}, {0, 77}}, 0, 0, {{0, 77}}, NZCV, N},
    {"tst_without_s_is_refused", {0xE1010002u}, {}, 0, A32_STEP_UNDEF, {}, 0, 0},
    {"condition_fails_and_skips", {0x03A00001u}, {{0, 9}}, 0, 0, {{0, 9}, {15, kCode + 4}}, 0, 0},
    {"mul_mla_mls", {0xE0000291u, 0xE0203291u, 0xE0603291u}, {{1, 3}, {2, 4}, {3, 100}}, 0, 0, {{0, 88}}, 0, 0},
    {"umull", {0xE0810392u}, {{2, 0xFFFFFFFFu}, {3, 2}}, 0, 0, {{0, 0xFFFFFFFEu}, {1, 1}}, 0, 0},
    {"smlals_sets_n_from_bit63", {0xE0F10392u}, {{0, 0}, {1, 0}, {2, 0xFFFFFFFFu}, {3, 1}}, C | V, 0,
     {{0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu}}, NZCV, N | C | V},
    {"umaal", {0xE0410392u}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 0, 0, {{0, 15}, {1, 0}}, 0, 0},
    {"smlabb_sets_q_on_overflow", {0xE1003281u}, {{1, 0x7FFF}, {2, 0x7FFF}, {3, 0x7FFFFFFFu}}, 0, 0,
     {{0, 0xBFFF0000u}}, Q, Q},
    {"smultt", {0xE16002E1u}, {{1, 0xFFFE0000u}, {2, 0x00030000u}}, 0, 0, {{0, 0xFFFFFFFAu}}, 0, 0},
    {"udiv_by_zero_gives_zero", {0xE730F211u}, {{1, 10}, {2, 0}}, 0, 0, {{0, 0}}, 0, 0},
    {"sdiv_min_by_minus_one", {0xE710F211u}, {{1, 0x80000000u}, {2, 0xFFFFFFFFu}}, 0, 0, {{0, 0x80000000u}}, 0, 0},
    {"ubfx_sbfx", {0xE7E703D1u, 0xE7A423D1u}, {{1, 0x00000F80u}}, 0, 0, {{0, 0x1F}, {2, 0xFFFFFFFFu}}, 0, 0},
    {"bfi_and_bfc", {0xE7C60191u, 0xE7C0001Fu}, {{0, 0xFFFFFFFFu}, {1, 0}}, 0, 0, {{0, 0xFFFFFF86u}}, 0, 0},
    {"rev_rev16_revsh", {0xE6BF0F31u, 0xE6BF2FB1u, 0xE6FF3FB1u}, {{1, 0x11223380u}}, 0, 0,
     {{0, 0x80332211u}, {2, 0x22118033u}, {3, 0xFFFF8033u}}, 0, 0},
    {"sxtab_rotated", {0xE6A20471u}, {{1, 0x00008000u}, {2, 1}}, 0, 0, {{0, 0xFFFFFF81u}}, 0, 0},
    {"clz", {0xE16F0F11u}, {{1, 0x00010000u}}, 0, 0, {{0, 15}}, 0, 0},
    {"movw_movt", {0xE3010234u, 0xE345067Du}, {}, 0, 0, {{0, 0x567D1234u}}, 0, 0},
    {"msr_immediate_sets_nzcvq", {0xE328F4F8u}, {}, 0, 0, {}, NZCV | Q, NZCV | Q},
    {"msr_register_g_changes_only_ge", {0xE124F000u}, {{0, 0xFFFFFFFFu}}, 0, 0, {}, 0xF80F0000u, 0x000F0000u},
    // The DSP and media group runs in A32 as it does in T32 (a valid ARMv7 program must not die of SIGILL).
    {"ssat_saturates_and_sets_q", {0xE6AF0151u}, {{1, 0x80FF7F01u}}, 0, 0, {{0, 0xFFFF8000u}}, Q, Q},
    {"qadd_saturates", {0xE1020051u}, {{1, 0x7FFFFFFFu}, {2, 1}}, 0, 0, {{0, 0x7FFFFFFFu}}, Q, Q},
    {"uadd8_sets_ge_per_byte", {0xE6510F92u}, {{1, 0x000000FFu}, {2, 0x00000101u}}, 0, 0, {{0, 0x00000100u}}, 0x000F0000u,
     0x00010000u},
    {"sel_picks_by_ge", {0xE6810FB2u}, {{1, 0x11111111u}, {2, 0x22222222u}}, 0x00050000u, 0, {{0, 0x22112211u}}, 0, 0},
    {"uxtb16_rotated", {0xE6CF0471u}, {{1, 0xAABBCCDDu}}, 0, 0, {{0, 0x00AA00CCu}}, 0, 0},
    {"smlad", {0xE7003211u}, {{1, 0x00020003u}, {2, 0x00040005u}, {3, 10}}, 0, 0, {{0, 33}}, 0, 0},
    // A32 names sp as any operand of the group, and a pc operand reads as the address + 8.
    {"qadd_into_sp", {0xE102D051u}, {{1, 5}, {2, 7}}, 0, 0, {{13, 12}, {15, kCode + 4}}, 0, 0},
    {"sel_reads_sp", {0xE68D0FB2u}, {{13, 0x11111111u}, {2, 0x22222222u}}, 0x00050000u, 0, {{0, 0x22112211u}}, 0, 0},
    {"smlad_accumulates_sp", {0xE700D211u}, {{1, 0x00020003u}, {2, 0x00040005u}, {13, 10}}, 0, 0, {{0, 33}}, 0, 0},
    {"uxtab16_adds_to_sp", {0xE6CD0071u}, {{1, 0x00FF00FFu}, {13, 0x00010001u}}, 0, 0, {{0, 0x01000100u}}, 0, 0},
    {"smlalbb_into_sp", {0xE14D0281u}, {{0, 1}, {13, 0}, {1, 0xFFFF}, {2, 2}}, 0, 0, {{0, 0xFFFFFFFFu}, {13, 0xFFFFFFFFu}}, 0, 0},
    {"usat_reads_pc_plus_8", {0xE6FF001Fu}, {}, 0, 0, {{0, kCode + 8}}, 0, 0},
    {"ssat_asr_32_saturates_the_sign", {0xE6AF0051u, 0xE6AF1052u}, {{1, 0x80000000u}, {2, 0x7FFFFFFFu}}, 0, 0,
     {{0, 0xFFFFFFFFu}, {1, 0}}, Q, 0},
    {"smulwb_ignores_its_should_be_zero_field", {0xE120F2A1u}, {{1, 0x00010000u}, {2, 3}}, 0, 0, {{0, 3}}, 0, 0},
    // STREXD with Rt = 14 stores lr and the pc (the address + 8); ldrd reads them back
    {"strexd_of_lr_and_pc", {0xE1B02F9Fu, 0xE1A01F9Eu, 0xE1C040D0u}, {{0, kData}, {14, 0x1234u}}, 0, 0,
     {{1, 0}, {4, 0x1234u}, {5, kCode + 12}}, 0, 0},
    {"bl_sets_lr", {0xEB000001u}, {}, 0, 0, {{14, kCode + 4}, {15, kCode + 12}}, 0, 0},
    {"blx_immediate_enters_thumb_with_h", {0xFB000000u}, {}, 0, 0, {{14, kCode + 4}, {15, kCode + 10}}, 0x20u, 0x20u},
    {"bx_to_thumb", {0xE12FFF11u}, {{1, 0x30001u}}, 0, 0, {{15, 0x30000u}}, 0x20u, 0x20u},
    {"data_processing_to_pc_interworks", {0xE2810000u | (15u << 12)}, {{1, 0x30001u}}, 0, 0, {{15, 0x30000u}}, 0x20u, 0x20u},
    {"bkpt_stays", {0xE1200070u}, {}, 0, A32_STEP_BKPT, {{15, kCode}}, 0, 0},
    {"ldc_on_other_coprocessor_is_refused", {0xED900500u}, {}, 0, A32_STEP_UNDEF, {}, 0, 0},
    {"strex_with_rt_pc_is_refused", {0xE1802F9Fu}, {{0, kData}}, 0, A32_STEP_UNDEF, {}, 0, 0},
    {"ldrex_unaligned_faults", {0xE1901F9Fu}, {{0, kData + 2}}, 0, A32_STEP_FAULT, {{15, kCode}}, 0, 0},
    {"mrrc_cntvct_distinct_registers", {0xEC510F1Eu}, {}, 0, 0, {{15, kCode + 4}}, 0, 0},
    {"mcr_mrc_tpidrurw", {0xEE0D1F50u, 0xEE1D2F50u}, {{1, 0xABCD}}, 0, 0, {{2, 0xABCD}}, 0, 0},
};

// Joins the interpreter fixture with gtest's parameter interface, so that the test body can use
// both the context and GetParam.
class A32Table : public InterpTest, public testing::WithParamInterface<A32Case> {};

}  // namespace

TEST_P(A32Table, executes_as_the_manual_says) {
    const A32Case &t = GetParam();
    arm(t.words);
    // The inputs are written after the code is placed, so the case's values win over anything that
    // set-up left in the registers.
    for (const Reg &r : t.in) c->regs[r.n] = r.v;
    c->cpsr = t.cpsr_in;
    int r = 0;
    // The loop ends at the first non-zero status, which leaves the state as the refused or
    // faulting word left it. That is how the bkpt case can check that r15 still equals kCode.
    for (size_t k = 0; k < t.words.size() && r == 0; k++) r = step();
    EXPECT_EQ(t.result, r);
    for (const Reg &o : t.out) EXPECT_EQ(o.v, c->regs[o.n]) << "r" << o.n;
    // Flags outside the mask are ignored, so a case needs no opinion on bits it does not test.
    EXPECT_EQ(t.cpsr_out, c->cpsr & t.cpsr_mask);
}

// The last argument names each instance after its case instead of its index, so a failure or a
// filter shows the instruction at once.
INSTANTIATE_TEST_SUITE_P(Cases, A32Table, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<A32Case> &i) { return std::string(i.param.name); });

TEST_F(InterpTest, loads_and_stores_with_writeback_and_refusals_of_unsafe_forms) {
    put(kData + 8, 0x11223344u);
    // ldr r1, [r0, #8]!; ldrb r2, [r0], #1; strh r1, [r0, #2]; ldrsh r3, [r0, #2]
    arm({0xE5B01008u, 0xE4D02001u, 0xE1C010B2u, 0xE1D030F2u});
    c->regs[0] = kData;
    // The first load moves r0 to kData + 8. The byte load reads 0x44, the low byte in
    // little-endian order, and then adds 1. The halfword store and load both use kData + 11 and
    // leave r0 at kData + 9. Since 0x3344 has its top bit clear, the sign extension adds nothing.
    for (int k = 0; k < 4; k++) ASSERT_EQ(0, step()) << k;
    EXPECT_EQ(0x11223344u, c->regs[1]);
    EXPECT_EQ(0x44u, c->regs[2]);
    EXPECT_EQ(kData + 9, c->regs[0]);
    EXPECT_EQ(0x3344u, c->regs[3]);

    // ldrd r2, r3, [r0]! with an aligned base; strd to an unaligned address stores
    arm({0xE1E020D0u});
    c->regs[0] = kData + 8;
    // This has to come after the four steps above: the halfword store wrote to kData + 11 and
    // kData + 12, so it would have damaged a value put here earlier. It also changed the top byte
    // of the word at kData + 8, which now loads into r2.
    put(kData + 12, 0x55667788u);
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x55667788u, c->regs[3]);
    arm({0xE1C020F1u});  // strd r2, r3, [r0, #1]
    ASSERT_EQ(0, step());
    // The pair starts at kData + 9, so the second register lands 4 bytes on, at kData + 13.
    EXPECT_EQ(0x55667788u, word(kData + 13));

    // stmdb sp!, {r0, r1, lr}; ldmia sp!, {r4, r5, pc} with a Thumb return address
    arm({0xE92D4003u, 0xE8BD8030u});
    c->regs[13] = kData + 0x100;
    c->regs[0] = 1;
    c->regs[1] = 2;
    c->regs[14] = 0x30001u;
    ASSERT_EQ(0, step());
    // Three registers take 12 bytes, and 0x100 - 12 is 0xF4. The load adds the 12 back.
    EXPECT_EQ(kData + 0xF4, c->regs[13]);
    ASSERT_EQ(0, step());
    EXPECT_EQ(1u, c->regs[4]);
    EXPECT_EQ(2u, c->regs[5]);
    // Bit 0 of the loaded address selects Thumb state and is not part of the pc: 0x30001 becomes
    // 0x30000 with the T bit, 0x20, set in cpsr.
    EXPECT_EQ(0x30000u, c->regs[15]);
    EXPECT_EQ(0x20u, c->cpsr & 0x20u);
    EXPECT_EQ(kData + 0x100, c->regs[13]);
}

TEST_F(InterpTest, ldr_to_pc_with_writeback_writes_the_base_then_branches_to_thumb) {
    put(kData + 4, 0x30001u);
    arm({0xE5B0F004u});  // ldr pc, [r0, #4]!
    c->regs[0] = kData;
    ASSERT_EQ(0, step());
    // The base must be updated even though the same instruction leaves for another address. A
    // branch taken before the write-back would lose the new r0.
    EXPECT_EQ(kData + 4, c->regs[0]);
    EXPECT_EQ(0x30000u, c->regs[15]);
    EXPECT_EQ(0x20u, c->cpsr & 0x20u);
}

TEST_F(InterpTest, swp_exchanges_and_needs_alignment) {
    put(kData, 5);
    arm({0xE1002091u});  // swp r2, r1, [r0]
    c->regs[0] = kData;
    c->regs[1] = 9;
    ASSERT_EQ(0, step());
    EXPECT_EQ(5u, c->regs[2]);
    EXPECT_EQ(9u, word(kData));
    // The word is set up again because the first step has already executed it and moved the pc on.
    arm({0xE1002091u});
    // An address that is not a multiple of 4 must fault, although plain loads and stores accept
    // one.
    c->regs[0] = kData + 1;
    EXPECT_EQ(A32_STEP_FAULT, step());
}

// Forms the manual leaves UNPREDICTABLE that ARMv7 code still meets (and the translator
// runs): the interpreter executes them the same way, so a program gives one result on
// either engine. A pc operand reads the instruction's address + 8; a result written to
// the pc is an interworking branch; a base written back to the pc branches to it.
struct A32MemCase {
    const char *name;
    // Only one step is taken, so the words after the first are never executed. The ldm and ldrex
    // cases put a zero at + 4 as filler and their value at + 8, where the pc points when it is
    // read as an operand.
    std::vector<uint32_t> code;  // the first word runs; the rest is data reachable as pc + 8
    std::vector<Reg> in;
    std::vector<Reg> mem_in;  // {address offset in the data area, value}
    // As in the first table, only the listed registers are compared; here r15 shows whether a
    // result written to the pc really branched.
    std::vector<Reg> out;
    std::vector<Reg> mem_out;
};

// Worked values: umull of 0xFFFFFFFF by 2 is 0x1FFFFFFFE, and with one register for both halves
// the high word, 1, remains. A register-shifted add of 4 and 4 << 2 into the pc branches to 20. A
// store indexed from its own base writes the old base, kData, and only then updates the register.
// The clz case expects 15, which holds only while kCode + 8 lies between 0x10000 and 0x1FFFF, so
// moving the code area means changing that number.
const A32MemCase kUnpredictableForms[] = {
    {"str_post_indexed_of_its_own_base_stores_the_old_value", {0xE4800004u}, {{0, kData}}, {},
     {{0, kData + 4}, {15, kCode + 4}}, {{0, kData}}},
    {"str_pre_indexed_of_its_own_base", {0xE5A00004u}, {{0, kData}}, {}, {{0, kData + 4}}, {{4, kData}}},
    {"swp_with_the_address_register_as_destination", {0xE1000091u}, {{0, kData}, {1, 9}}, {{0, 5}}, {{0, 5}}, {{0, 9}}},
    {"swp_storing_the_address_register", {0xE1001090u}, {{0, kData}}, {{0, 5}}, {{1, 5}}, {{0, kData}}},
    {"swp_storing_the_pc", {0xE100109Fu}, {{0, kData}}, {{0, 5}}, {{1, 5}}, {{0, kCode + 8}}},
    {"mul_with_a_pc_operand", {0xE000019Fu}, {{1, 2}}, {}, {{0, 2 * (kCode + 8)}}, {}},
    {"umull_with_one_destination_keeps_the_high_word", {0xE0800291u}, {{1, 0xFFFFFFFFu}, {2, 2}}, {}, {{0, 1}}, {}},
    {"register_shifted_operand_reads_the_pc", {0xE08F0211u}, {{1, 1}, {2, 4}}, {}, {{0, kCode + 8 + 16}}, {}},
    {"register_shifted_result_to_the_pc_branches", {0xE081F211u}, {{1, 4}, {2, 2}}, {}, {{15, 20}}, {}},
    {"blx_pc_calls_the_word_after_next", {0xE12FFF3Fu}, {}, {}, {{14, kCode + 4}, {15, kCode + 8}}, {}},
    {"clz_of_the_pc", {0xE16F0F1Fu}, {}, {}, {{0, 15}}, {}},
    {"ldr_register_offset_of_the_pc", {0xE790000Fu}, {{0, kData - (kCode + 8)}}, {{0, 77}}, {{0, 77}}, {}},
    {"ldrh_into_the_pc_branches", {0xE1D0F0B0u}, {{0, kData}}, {{0, 0x1234}}, {{15, 0x1234}}, {}},
    {"strh_of_the_pc", {0xE1C0F0B0u}, {{0, kData}}, {}, {}, {{0, (kCode + 8) & 0xFFFFu}}},
    {"ldrd_with_an_odd_first_register", {0xE1C010D0u}, {{0, kData}}, {{0, 1}, {4, 2}}, {{1, 1}, {2, 2}}, {}},
    {"strd_with_an_odd_first_register", {0xE1C010F0u}, {{0, kData}, {1, 3}, {2, 4}}, {}, {}, {{0, 3}, {4, 4}}},
    {"ldrht_acts_as_post_indexed", {0xE0F010B2u}, {{0, kData}}, {{0, 0xABCD}}, {{1, 0xABCD}, {0, kData + 2}}, {}},
    {"ldm_based_on_the_pc", {0xE89F0001u, 0, 0x12345678u}, {}, {}, {{0, 0x12345678u}, {15, kCode + 4}}, {}},
    {"movw_into_the_pc_branches", {0xE300F100u}, {}, {}, {{15, 0x100}}, {}},
    {"udiv_into_the_pc_branches", {0xE73FF110u}, {{0, 0x200}, {1, 2}}, {}, {{15, 0x100}}, {}},
    {"ldrex_based_on_the_pc", {0xE19F0F9Fu, 0, 0x55u}, {}, {}, {{0, 0x55u}}, {}},
};

// gtest finds this overload through the type's namespace and prints the case name in failures;
// without it a case would be shown as raw bytes.
void PrintTo(const A32MemCase &t, std::ostream *os) { *os << t.name; }

class A32UnpredictableForms : public InterpTest, public testing::WithParamInterface<A32MemCase> {};

TEST_P(A32UnpredictableForms, execute_as_the_translator_runs_them) {
    const A32MemCase &t = GetParam();
    arm(t.code);
    for (const Reg &r : t.in) c->regs[r.n] = r.v;
    // Memory is filled after the code is placed and before the step. The offset is kept in a
    // signed register number field, hence the cast.
    for (const Reg &m : t.mem_in) put(kData + (uint32_t)m.n, m.v);
    // These forms must execute, so any status other than 0 ends the test before the results are
    // compared.
    ASSERT_EQ(0, step());
    for (const Reg &o : t.out) EXPECT_EQ(o.v, c->regs[o.n]) << "r" << o.n;
    // Checks the stored words as well, because for the store and swap forms the value that reaches
    // memory is the point in question: the old base, or the address + 8.
    for (const Reg &m : t.mem_out) EXPECT_EQ(m.v, word(kData + (uint32_t)m.n)) << "data + " << m.n;
}

INSTANTIATE_TEST_SUITE_P(Cases, A32UnpredictableForms, testing::ValuesIn(kUnpredictableForms),
                         [](const testing::TestParamInfo<A32MemCase> &i) { return std::string(i.param.name); });

TEST_F(InterpTest, the_refusals_the_interpreter_keeps) {
    struct {
        const char *name;
        uint32_t word;
    } cases[] = {
        {"swp into the pc", 0xE100F091u},
        {"ldrexd with rt = lr", 0xE1B0EF9Fu},
        {"ldm with an empty list", 0xE8900000u},
        {"ubfx past bit 31", 0xE7FF0FD1u},
        {"bfi with msb below lsb", 0xE7C00F91u},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        arm({k.word});
        // r0 holds a usable data address, so a memory form is refused for its encoding and not
        // because its address would fault.
        c->regs[0] = kData;
        EXPECT_EQ(A32_STEP_UNDEF, step());
        // A refused instruction leaves the pc on itself, so whoever handles the status can tell
        // which word was refused.
        EXPECT_EQ(kCode, c->regs[15]);
    }
}
