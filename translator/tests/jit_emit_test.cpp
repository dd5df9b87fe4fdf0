// A64 encoders checked bit for bit against known encodings (cross-checked with
// aarch64-linux-gnu-as), and the immediate, shifter and branch-patch rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

extern "C" {
#include "a64_emit.h"
}

namespace {

struct Buf {
    uint32_t words[64] = {};
    a32_block_buf b;
    Buf() { a32_block_buf_prepare(&b, words, 64, nullptr, 0x8000, 0); }
    std::vector<uint32_t> out() const { return std::vector<uint32_t>(words, words + b.count); }
};

struct Case {
    const char *text;
    void (*emit)(a32_block_buf *);
    std::vector<uint32_t> expect;
};

const Case kCases[] = {
    {"movz w3, #0x1234, lsl #16", [](a32_block_buf *b) { a64_emit_movz_w(b, 3, 0x1234, 1); }, {0x52A24683u}},
    {"movk w15, #0xbeef", [](a32_block_buf *b) { a64_emit_movk_w(b, 15, 0xBEEF, 0); }, {0x7297DDEFu}},
    {"orr w1, wzr, w2 (mov)", [](a32_block_buf *b) { a64_emit_mov_w(b, 1, 2); }, {0x2A0203E1u}},
    {"eor w0, w1, w2, lsr #3", [](a32_block_buf *b) { a64_emit_eor_reg_w(b, 0, 1, 2, 1, 3); }, {0x4A420C20u}},
    {"ands w4, w5, w6, asr #7", [](a32_block_buf *b) { a64_emit_and_reg_w(b, 1, 4, 5, 6, 2, 7); }, {0x6A861CA4u}},
    {"bic w1, w2, w3", [](a32_block_buf *b) { a64_emit_bic_reg_w(b, 0, 1, 2, 3, 0, 0); }, {0x0A230041u}},
    {"orn w7, wzr, w8, ror #4", [](a32_block_buf *b) { a64_emit_mvn_reg_w(b, 7, 8, 3, 4); }, {0x2AE813E7u}},
    {"adds w0, w1, w2, lsl #2", [](a32_block_buf *b) { a64_emit_add_reg_w(b, 1, 0, 1, 2, 0, 2); }, {0x2B020820u}},
    {"subs wzr, w3, w4", [](a32_block_buf *b) { a64_emit_sub_reg_w(b, 1, 31, 3, 4, 0, 0); }, {0x6B04007Fu}},
    {"add w1, w2, #0xfff", [](a32_block_buf *b) { a64_emit_add_imm_w(b, 0, 1, 2, 0xFFF, 0); }, {0x113FFC41u}},
    {"subs w1, w2, #1, lsl #12", [](a32_block_buf *b) { a64_emit_sub_imm_w(b, 1, 1, 2, 1, 1); }, {0x71400441u}},
    {"adcs w0, w1, w2", [](a32_block_buf *b) { a64_emit_adc_w(b, 1, 0, 1, 2); }, {0x3A020020u}},
    {"sbc w3, w4, w5", [](a32_block_buf *b) { a64_emit_sbc_w(b, 0, 3, 4, 5); }, {0x5A050083u}},
    {"add x23, x20, w22, uxtw", [](a32_block_buf *b) { a64_emit_add_uxtw_x(b, 23, 20, 22); }, {0x8B364297u}},
    {"ubfx w17, w2, #31, #1", [](a32_block_buf *b) { a64_emit_ubfx_w(b, 17, 2, 31, 1); }, {0x531F7C51u}},
    {"bfi x16, x1, #32, #32", [](a32_block_buf *b) { a64_emit_bfi_x(b, 16, 1, 32, 32); }, {0xB3607C30u}},
    {"ubfx x3, x15, #32, #32", [](a32_block_buf *b) { a64_emit_ubfx_x_to_w(b, 3, 15, 32, 32); }, {0xD360FDE3u}},
    {"clz w1, w2", [](a32_block_buf *b) { a64_emit_clz_w(b, 1, 2); }, {0x5AC01041u}},
    {"rev16 w1, w2", [](a32_block_buf *b) { a64_emit_rev16_w(b, 1, 2); }, {0x5AC00441u}},
    {"madd w0, w1, w2, wzr (mul)", [](a32_block_buf *b) { a64_emit_madd_w(b, 0, 1, 2, 31); }, {0x1B027C20u}},
    {"msub w0, w1, w2, w3", [](a32_block_buf *b) { a64_emit_msub_w(b, 0, 1, 2, 3); }, {0x1B028C20u}},
    {"umaddl x15, w1, w2, x16", [](a32_block_buf *b) { a64_emit_umaddl_x(b, 15, 1, 2, 16); }, {0x9BA2402Fu}},
    {"smaddl x15, w1, w2, xzr", [](a32_block_buf *b) { a64_emit_smaddl_x(b, 15, 1, 2, 31); }, {0x9B227C2Fu}},
    {"udiv w0, w1, w2", [](a32_block_buf *b) { a64_emit_udiv_w(b, 0, 1, 2); }, {0x1AC20820u}},
    {"sdiv w0, w1, w2", [](a32_block_buf *b) { a64_emit_sdiv_w(b, 0, 1, 2); }, {0x1AC20C20u}},
    {"crc32cw w0, w1, w2", [](a32_block_buf *b) { a64_emit_crc32_w(b, 0, 1, 2, 2, 1); }, {0x1AC25820u}},
    {"csel w16, w16, wzr, vs", [](a32_block_buf *b) { a64_emit_csel_w(b, 16, 16, 31, 6); }, {0x1A9F6210u}},
    {"csinc w0, w1, w2, eq", [](a32_block_buf *b) { a64_emit_csinc_w(b, 0, 1, 2, 0); }, {0x1A820420u}},
    {"mrs x21, nzcv", [](a32_block_buf *b) { a64_emit_mrs_nzcv(b, 21); }, {0xD53B4215u}},
    {"msr nzcv, x17", [](a32_block_buf *b) { a64_emit_msr_nzcv(b, 17); }, {0xD51B4211u}},
    {"msr fpcr, x23", [](a32_block_buf *b) { a64_emit_msr_fpcr(b, 23); }, {0xD51B4417u}},
    {"lsl w1, w2, #4", [](a32_block_buf *b) { a64_emit_lsl_imm_w(b, 1, 2, 4); }, {0x531C6C41u}},
    {"asr w1, w2, #31", [](a32_block_buf *b) { a64_emit_asr_imm_w(b, 1, 2, 31); }, {0x131F7C41u}},
    {"ror w1, w2, #8", [](a32_block_buf *b) { a64_emit_ror_imm_w(b, 1, 2, 8); }, {0x13822041u}},
    {"lsrv w1, w2, w22", [](a32_block_buf *b) { a64_emit_shiftv_w(b, 1, 1, 2, 22); }, {0x1AD62441u}},
    {"ldr x23, [x27, #0x98]", [](a32_block_buf *b) { a64_emit_ldr_imm_x(b, 23, 27, 0x98); }, {0xF9404F77u}},
    {"str w15, [x19, #60]", [](a32_block_buf *b) { a64_emit_str_imm_w(b, 15, 19, 60); }, {0xB9003E6Fu}},
    {"ldrh w1, [x2, #6]", [](a32_block_buf *b) { a64_emit_ldrh_imm_w(b, 1, 2, 6); }, {0x79400C41u}},
    {"ldp x17, x23, [x19, #16]", [](a32_block_buf *b) { a64_emit_ldp_x(b, 17, 23, 19, 16); }, {0xA9415E71u}},
    {"stp w0, w1, [x19]", [](a32_block_buf *b) { a64_emit_stp_w(b, 0, 1, 19, 0); }, {0x29000660u}},
    {"stp x29, x30, [sp, #-160]!", [](a32_block_buf *b) { a64_emit_stp_x_pre(b, 29, 30, 31, -160); }, {0xA9B67BFDu}},
    {"ldp d8, d9, [sp, #96]", [](a32_block_buf *b) { a64_emit_ldp_d(b, 8, 9, 31, 96); }, {0x6D4627E8u}},
    {"ldr w1, [x20, w22, uxtw]", [](a32_block_buf *b) { a64_emit_guest_ldr_w(b, 1, 22); }, {0xB8764A81u}},
    {"strb w1, [x20, w22, uxtw]", [](a32_block_buf *b) { a64_emit_guest_strb_w(b, 1, 22); }, {0x38364A81u}},
    // the W form: guest registers stay zero-extended in their host registers (host addressing)
    {"ldrsh w1, [x20, w22, uxtw]", [](a32_block_buf *b) { a64_emit_guest_ldrsh_w(b, 1, 22); }, {0x78F64A81u}},
    {"ldxr w15, [x22]", [](a32_block_buf *b) { a64_emit_ldxr_w(b, 15, 22); }, {0x885F7ECFu}},
    {"stxr w17, w16, [x22]", [](a32_block_buf *b) { a64_emit_stxr_w(b, 17, 16, 22); }, {0x88117ED0u}},
    {"ldxr x15, [x22]", [](a32_block_buf *b) { a64_emit_ldxr_x(b, 15, 22); }, {0xC85F7ECFu}},
    {"clrex / dmb ish / dsb ish / isb",
     [](a32_block_buf *b) {
         a64_emit_clrex(b);
         a64_emit_dmb_ish(b);
         a64_emit_dsb_ish(b);
         a64_emit_isb(b);
     },
     {0xD5033F5Fu, 0xD5033BBFu, 0xD5033B9Fu, 0xD5033FDFu}},
    {"ldar w21, [x28]", [](a32_block_buf *b) { a64_emit_ldar_w(b, 21, 28); }, {0x88DFFF95u}},
    {"and w16, w15, #0xfffffffc", [](a32_block_buf *b) { EXPECT_EQ(1, a64_emit_logical_imm_w(b, 0, 16, 15, 0xFFFFFFFCu)); }, {0x121E75F0u}},
    {"orr w16, w15, #1", [](a32_block_buf *b) { EXPECT_EQ(1, a64_emit_logical_imm_w(b, 1, 16, 15, 1)); }, {0x320001F0u}},
    {"eor x21, x21, x22, lsr #32", [](a32_block_buf *b) { a64_emit_eor_reg_x(b, 21, 21, 22, 1, 32); }, {0xCA5682B5u}},
    {"br x17; blr x17; ret",
     [](a32_block_buf *b) {
         a64_emit_br(b, 17);
         a64_emit_blr(b, 17);
         a64_emit_ret(b);
     },
     {0xD61F0220u, 0xD63F0220u, 0xD65F03C0u}},
    {"cbnz x17, +11; tbnz x23, #32, +5",
     [](a32_block_buf *b) {
         a64_emit_cbz_x(b, 1, 17, 11);
         a64_emit_tbnz(b, 1, 23, 32, 5);
     },
     {0xB5000171u, 0xB70000B7u}},
};

TEST(A64Encoders, every_encoder_matches_the_known_encoding) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        Buf b;
        c.emit(&b.b);
        EXPECT_FALSE(b.b.overflow);
        EXPECT_EQ(c.expect, b.out());
    }
}

TEST(A64Encoders, immediates_use_the_shortest_movz_movk_form_but_pcs_always_take_two_words) {
    struct {
        uint32_t v;
        std::vector<uint32_t> words;
    } cases[] = {
        {0x00010000u, {0x52A00020u}},               // movz w0, #1, lsl #16
        {0xFFFFFFFFu, {0x529FFFE0u, 0x72BFFFE0u}},  // movz #0xffff; movk #0xffff, lsl #16
        {0x1234u, {0x52824680u}},
        {0x12345678u, {0x528ACF00u, 0x72A24680u}},
    };
    for (auto &c : cases) {
        Buf b;
        a64_emit_mov_imm32(&b.b, 0, c.v);
        EXPECT_EQ(c.words, b.out()) << std::hex << c.v;
    }
    Buf pc;
    a64_emit_mov_pc32(&pc.b, 15, 0x1234);
    EXPECT_EQ((std::vector<uint32_t>{0x52A0000Fu, 0x7282468Fu}), pc.out());
    Buf same;
    a64_emit_mov_w(&same.b, 4, 4);
    EXPECT_EQ(0u, same.b.count);
}

TEST(A64Encoders, bitmask_immediates_encode_exactly_the_repeating_rotated_runs) {
    uint32_t imms = 0, immr = 0;
    ASSERT_TRUE(a64_encode_logical_imm32(0xFF00FF00u, &imms, &immr));
    EXPECT_EQ(0x27u, imms);
    EXPECT_EQ(8u, immr);
    for (uint32_t v : {0xFFFF0000u, 0x0000FFF0u, 0x55555555u, 0x07C00000u, 0x0FFFFFFFu, 0xF0000000u})
        EXPECT_TRUE(a64_encode_logical_imm32(v, nullptr, nullptr)) << std::hex << v;
    for (uint32_t v : {0u, 0xFFFFFFFFu, 0x12345678u, 0x0800009Fu})
        EXPECT_FALSE(a64_encode_logical_imm32(v, nullptr, nullptr)) << std::hex << v;
    Buf b;
    EXPECT_EQ(0, a64_emit_logical_imm_w(&b.b, 0, 1, 2, 0x12345678u));
    EXPECT_EQ(0u, b.b.count);
}

// The architecture's decoding of a 32-bit bitmask immediate (N = 0).
static uint32_t decode_bitmask32(uint32_t imms, uint32_t immr) {
    unsigned len = 31u - (unsigned)__builtin_clz(~imms & 0x3Fu);
    unsigned esize = 1u << len, levels = esize - 1u;
    unsigned s = imms & levels, r = immr & levels;
    uint32_t emask = esize == 32 ? 0xFFFFFFFFu : (1u << esize) - 1u;
    uint32_t welem = s + 1 == 32 ? 0xFFFFFFFFu : (1u << (s + 1)) - 1u;
    uint32_t elem = r == 0 ? welem : ((welem >> r) | (welem << (esize - r))) & emask;
    uint32_t v = 0;
    for (unsigned k = 0; k < 32; k += esize) v |= elem << k;
    return v;
}

TEST(A64Encoders, every_bitmask_immediate_encodes_and_nothing_else_does) {
    // All 1302 values of the form (a rotated run of ones in an element of 2 to 32 bits,
    // repeated) encode to fields that decode back to them; other values do not encode.
    std::set<uint32_t> valid;
    for (unsigned esize = 2; esize <= 32; esize *= 2)
        for (unsigned ones = 1; ones < esize; ones++)
            for (unsigned r = 0; r < esize; r++) {
                uint32_t imms = ((~(esize * 2u - 1u)) & 0x3Fu) | (ones - 1u);
                valid.insert(decode_bitmask32(imms, r));
            }
    ASSERT_EQ(1302u, valid.size());
    for (uint32_t v : valid) {
        uint32_t imms = 0, immr = 0;
        ASSERT_TRUE(a64_encode_logical_imm32(v, &imms, &immr)) << std::hex << v;
        EXPECT_EQ(v, decode_bitmask32(imms, immr)) << std::hex << v;
        for (uint32_t near : {v ^ 1u, v ^ 0x80000000u, v + 1u, v - 1u})
            EXPECT_EQ(valid.count(near) == 1, a64_encode_logical_imm32(near, nullptr, nullptr) == 1) << std::hex << near;
    }
    uint32_t x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = x * 1664525u + 1013904223u;
        EXPECT_EQ(valid.count(x) == 1, a64_encode_logical_imm32(x, nullptr, nullptr) == 1) << std::hex << x;
    }
}

TEST(A64Encoders, arm_immediate_shifts_follow_the_arm_shifter_table) {
    struct {
        int type, amount;
        std::vector<uint32_t> words;
        int carry_reg;
    } cases[] = {
        {0, 0, {0x2A0203E1u}, 31},                            // mov w1, w2
        {0, 4, {0x531C7051u, 0x531C6C41u}, 17},               // ubfx w17, w2, #28, #1; lsl w1, w2, #4
        {1, 0, {0x531F7C51u, 0x52800001u}, 17},               // lsr w17, w2, #31; movz w1, #0
        {2, 0, {0x531F7C51u, 0x131F7C41u}, 17},               // lsr w17, w2, #31; asr w1, w2, #31
        {3, 0,
         {0x53000051u, 0xD53B4215u, 0x531D76B5u, 0x53017C41u, 0x2A157C21u},
         17},                                                // rrx
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type * 100 + c.amount);
        Buf b;
        int carry = -1;
        a64_emit_shift_imm_w(&b.b, 1, 2, c.type, c.amount, 1, &carry);
        EXPECT_EQ(c.words, b.out());
        EXPECT_EQ(c.carry_reg, carry);
    }
}

TEST(A64Encoders, full_buffers_only_set_the_overflow_flag) {
    uint32_t words[2] = {0, 0};
    a32_block_buf b;
    a32_block_buf_prepare(&b, words, 2, nullptr, 0, 0);
    a64_emit_mov_pc32(&b, 1, 0x12345678u);
    a64_emit_ret(&b);
    EXPECT_EQ(2u, b.count);
    EXPECT_TRUE(b.overflow);
    EXPECT_EQ(0x52A24681u, words[0]);
}

TEST(A64Encoders, forward_branches_patch_their_displacement_and_refuse_out_of_range) {
    Buf b;
    uint64_t at = a64_emit_b_cond_placeholder(&b.b, 1);
    EXPECT_EQ(1u, b.b.open_branch_depth);
    a64_emit_ret(&b.b);
    a64_emit_ret(&b.b);
    a64_patch_b_cond(&b.b, at, b.b.count);
    EXPECT_EQ(0x54000061u, b.words[at]);  // b.ne +3
    EXPECT_EQ(0u, b.b.open_branch_depth);
    a64_patch_b_cond(&b.b, at, b.b.count);
    EXPECT_EQ(0u, b.b.open_branch_depth);
    EXPECT_FALSE(b.b.overflow);
    a64_patch_b_cond(&b.b, at, at + (1u << 18));
    EXPECT_TRUE(b.b.overflow);
}

// A direct exit: its link site (a branch to the next word until linked), then the way to
// the dispatcher: the target pc, the reason, the block's record from the literal before the
// block, and a return past the trampoline's chain following. The scan finds it again.
TEST(A64Exits, direct_exits_have_the_fixed_shape_that_the_link_scan_reads) {
    Buf b;
    b.b.cur_pc = 0x8000;
    a64_emit_exit_branch(&b.b, 0x9000);
    a64_emit_exit_branch(&b.b, 0x8004);  // backward: the same shape, no check
    auto w = b.out();
    ASSERT_EQ(14u, w.size());
    const std::vector<uint32_t> first = {0x14000001u, 0x52A0000Fu, 0x7292000Fu, 0x52800030u,
                                         0x58000000u | ((uint32_t)(-2 - 4) & 0x7FFFFu) << 5 | 27u, 0x910013DEu,
                                         0xD65F03C0u};
    EXPECT_EQ(first, std::vector<uint32_t>(w.begin(), w.begin() + 7));
    EXPECT_EQ(2u, b.b.succ_count);
    a64_emit_exit_branch(&b.b, 0x8004);  // same target, same slot
    EXPECT_EQ(2u, b.b.succ_count);
    a32_site_scan s;
    ASSERT_EQ(0, a32_jit_scan_sites(b.words, (uint32_t)b.b.count, 0x8000, 0, &s));
    ASSERT_EQ(3u, s.count);
    EXPECT_EQ(0u, s.word[0]);
    EXPECT_EQ(0x9000u, s.pc[0]);
    EXPECT_EQ(0x8004u, s.pc[2]);
    EXPECT_EQ(0u, s.kind[1]);
}

// A self-loop's back edge goes to the loop head from the start; a call exit switches
// between its return-address push and the way out; the scan tells them apart.
TEST(A64Exits, a_branch_to_the_block_start_is_a_back_edge_unless_the_block_calls) {
    Buf b;
    b.b.cur_pc = 0x8008;
    a64_emit_word(&b.b, A64_NOP);
    a64_emit_exit_branch(&b.b, 0x8000);
    EXPECT_TRUE(b.b.self_loop);
    EXPECT_EQ(0u, b.b.succ_count);
    EXPECT_EQ(0x17FFFFFFu, b.words[1]) << "b to the loop head";
    Buf c;
    c.b.cur_pc = 0x8008;
    c.b.call_flag = 1;
    a64_emit_exit_branch(&c.b, 0x8000);
    EXPECT_FALSE(c.b.self_loop);
    EXPECT_EQ(1u, c.b.succ_count);
    EXPECT_EQ(2u + A32_RAS_PUSH_WORDS + 6u, c.b.count);
    EXPECT_EQ(0x14000000u | (2u + A32_RAS_PUSH_WORDS), c.words[0]) << "unlinked: past the push";
    a32_site_scan s;
    ASSERT_EQ(0, a32_jit_scan_sites(b.words, (uint32_t)b.b.count, 0x8000, 0, &s));
    ASSERT_EQ(1u, s.count);
    EXPECT_EQ(A32_SITE_LOOP, s.kind[0]);
    EXPECT_EQ(0u, s.link[0]);
    ASSERT_EQ(0, a32_jit_scan_sites(c.words, (uint32_t)c.b.count, 0x8000, 0, &s));
    ASSERT_EQ(1u, s.count);
    EXPECT_EQ(A32_SITE_CALL, s.kind[0]);
    EXPECT_EQ(1u + A32_RAS_PUSH_WORDS, s.word[0]);
}

TEST(A64Exits, svc_and_bkpt_exits_carry_their_pcs) {
    Buf b;
    a64_emit_exit_svc(&b.b, 0x8004, 0);
    auto w = b.out();
    ASSERT_EQ(6u, w.size());
    EXPECT_EQ(0x52800070u, w[4]);  // movz w16, #3
    Buf k;
    a64_emit_exit_bkpt(&k.b, 0x8000);
    EXPECT_EQ(0xB9000000u | ((uint32_t)(A32_CTX_OFF_PC / 4) << 10) | (19u << 5) | 15u, k.words[2]);
}

TEST(A64Cold, an_empty_cold_area_leaves_the_block_unchanged_and_fixups_are_resolved) {
    Buf b;
    a64_emit_ret(&b.b);
    a64_buf_flush_cold_stubs(&b.b);
    EXPECT_EQ(1u, b.b.count);
    Buf c;
    uint64_t cbnz = c.b.count;
    a64_emit_cbz_x(&c.b, 1, 23, 0);
    a64_emit_word(&c.b, A64_NOP);
    cold_add_fixup(&c.b, (uint32_t)cbnz, 0, 0);
    cold_emit_fault(&c.b, 22, 0x8000, 0);
    a64_buf_flush_cold_stubs(&c.b);
    EXPECT_FALSE(c.b.overflow);
    EXPECT_EQ(0xB5000057u, c.words[0]);  // cbnz x23, +2 (the stub after the hot code)
    EXPECT_EQ(A64_RET, c.words[c.b.count - 1]);
}

}  // namespace
