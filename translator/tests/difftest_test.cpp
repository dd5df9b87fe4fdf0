// The lock-step differential tester: its verdicts on agreeing, refusing and faulty
// translators, faults and exits, and bounded random runs of A32 and Thumb code through the
// reference interpreter and the translator (on an AArch64 host the real translated code;
// elsewhere the translator's single step falls back to the interpreter, which still
// exercises the tester's mirror, hashes and verdicts) in both MMU regimes.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "interp_fixture.hpp"
#include "vfp_random.hpp"

extern "C" {
#include "a32_engine.h"
}

namespace {

using interptest::kCode;
using interptest::kData;

constexpr uint32_t kSvc = 0xEF000000u;   // svc #0
constexpr uint16_t kTSvc = 0xDF00u;      // Thumb svc #0
constexpr uint32_t kUnmapped = 0x00700000u;

// The guest's system calls in these tests: r7 == 1 ends the guest with r0, anything else
// returns 0 in r0 and goes on.
int guest_calls(a32_guest_ctx *c) {
    if (c->regs[7] == 1u) return 1;
    c->regs[0] = 0;
    return 0;
}

// System calls that change guest memory as the kernel does, on the reference side only:
// r7 == 3 writes a word at r1 as read(2) would, r7 == 192 maps a fresh page at kFresh
// with a word in it, r7 == 125 makes [r0, r0 + r1) read-only. The translator's side
// must see each change before its next step.
constexpr uint32_t kFresh = 0x00300000u;
int calls_that_change_memory(a32_guest_ctx *c) {
    if (c->regs[7] == 1u) return 1;
    if (c->regs[7] == 3u) {
        uint32_t v = 0x5A5A0000u | c->regs[2];
        memcpy(a32_guest_hva(c, c->regs[1]), &v, 4);
    } else if (c->regs[7] == 192u) {
        if (a32_vm_mmap2(c, kFresh, 0x1000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0) != kFresh)
            return 1;
        a32_vm_sync_ctx(c);
        uint32_t v = 0x77u;
        memcpy(a32_guest_hva(c, kFresh + 8u), &v, 4);
    } else if (c->regs[7] == 125u) {
        if (a32_vm_mprotect(c, c->regs[0], c->regs[1], A32_PROT_READ) != 0) return 1;
        a32_vm_sync_ctx(c);
    }
    c->regs[0] = 0;
    return 0;
}

// Translators with a known fault, to show that the tester finds it.
int corrupt_r3_on_movs(a32_guest_ctx *c) {
    uint32_t insn;
    memcpy(&insn, a32_guest_hva(c, c->regs[15]), 4);
    int r = a32_dbt_single_step(c);
    if ((insn & 0x0FFF0000u) == 0x03A00000u && ((insn >> 12) & 15u) == 3u) c->regs[3] ^= 1u;
    return r;
}

int store_wrong_byte(a32_guest_ctx *c) {
    uint32_t insn;
    memcpy(&insn, a32_guest_hva(c, c->regs[15]), 4);
    int r = a32_dbt_single_step(c);
    if ((insn & 0x0FF00000u) == 0x05800000u) {  // str rd, [rn, #imm]
        uint32_t addr = c->regs[(insn >> 16) & 15u] + (insn & 0xFFFu);
        static_cast<uint8_t *>(a32_guest_hva(c, addr))[0] ^= 0x40u;
    }
    return r;
}

int fault_one_word_late(a32_guest_ctx *c) {
    int r = a32_dbt_single_step(c);
    if (r == 5) c->fault_addr += 4u;
    return r;
}

int refuse_mul(a32_guest_ctx *c) {
    uint32_t insn;
    memcpy(&insn, a32_guest_hva(c, c->regs[15]), 4);
    if ((insn & 0x0FE000F0u) == 0x00000090u) return 4;
    return a32_dbt_single_step(c);
}

class Difftest : public interptest::InterpTest, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        if (GetParam() != 4096) {
            a32test::fresh_vm(GetParam());
            ASSERT_EQ(kCode, a32_vm_mmap2(c, kCode, 0x4000, interptest::kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
            ASSERT_EQ(kData, a32_vm_mmap2(c, kData, 0x4000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
            a32_vm_sync_ctx(c);
        }
        ASSERT_EQ(0, a32_jit_init(c));
        a32_difftest_set_syscall_handler(guest_calls);
        a32_difftest_set_dbt_step(a32_dbt_single_step);
        a32_signals_set_thread_ctx(c);
        ASSERT_EQ(0, a32_signals_init());  // host faults in translated code reach the tester
    }
    void TearDown() override {
        a32_difftest_set_syscall_handler(nullptr);
        a32_difftest_set_dbt_step(nullptr);
        a32_signals_set_thread_ctx(nullptr);
        a32_signals_reset_for_tests();
        a32_backend_set_page_size_override(0);
        InterpTest::TearDown();
    }

    // Places A32 words (an exit call appended) and runs the comparison.
    int run_arm(std::vector<uint32_t> words, a32_difftest_result &res, uint64_t budget = 0, bool exit_call = true) {
        if (exit_call)
            for (int i = 0; i < 3; i++) {  // forward branches land on an exit too
                words.push_back(0xE3A07001u);  // mov r7, #1
                words.push_back(kSvc);
            }
        memset(a32test::host(kCode), 0, 0x1000);
        arm(words);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        return a32_difftest_run_compare(c, budget, &res);
    }
    int run_thumb(std::vector<uint16_t> halves, a32_difftest_result &res) {
        for (int i = 0; i < 3; i++) {
            halves.push_back(0x2701u);  // movs r7, #1
            halves.push_back(kTSvc);
        }
        memset(a32test::host(kCode), 0, 0x1000);
        thumb(halves);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        return a32_difftest_run_compare(c, 0, &res);
    }
    void seed_registers(std::mt19937 &rng) {
        for (int i = 0; i < 13; i++) c->regs[i] = (rng() & 3u) == 0 ? rng() % 40u : rng();
        c->regs[0] = kData + 0x100u;                // memory operations go through r0 and r1
        c->regs[1] = kData + 0x800u + (rng() & 0xFCu);
        c->regs[13] = kData + 0x3000u;
        c->regs[14] = 0;
        c->cpsr = rng() & 0xF0000000u;
    }
};

TEST(DifftestModes, mode_words_and_names) {
    struct Case {
        const char *arg;
        int ok;
        int mode;
    } cases[] = {{"--interp", 1, 1}, {"interp", 1, 1}, {"--dbt", 1, 0}, {"dbt", 1, 0}, {"--difftest", 1, 2},
                 {"difftest", 1, 2}, {"--jit", 0, -1}, {"", 0, -1},      {nullptr, 0, -1}};
    for (const Case &k : cases) {
        int mode = -1;
        EXPECT_EQ(k.ok, a32_difftest_parse_arg(k.arg, &mode)) << (k.arg ? k.arg : "(null)");
        EXPECT_EQ(k.mode, mode);
    }
    EXPECT_EQ(0, a32_difftest_parse_arg("dbt", nullptr));
    EXPECT_STREQ("interp", a32_difftest_mode_name(1));
    EXPECT_STREQ("difftest", a32_difftest_mode_name(2));
    EXPECT_STREQ("dbt", a32_difftest_mode_name(0));
    EXPECT_STREQ("dbt", a32_difftest_mode_name(7));
    a32_difftest_result res;
    memset(&res, 0xAB, sizeof res);
    EXPECT_EQ(127, a32_difftest_run_compare(nullptr, 0, &res));
    EXPECT_EQ(0u, res.steps);
}

TEST_P(Difftest, agreeing_engines_end_with_the_guest_exit_status) {
    a32_difftest_result res;
    // mov r0, #42; str r0, [r1]; add r2, r0, r0; svc (write: goes on); exit(r0)
    c->regs[1] = kData;
    int st = run_arm({0xE3A0002Au, 0xE5810000u, 0xE0802000u, 0xE3A07004u, kSvc, 0xE3A0002Au}, res);
    EXPECT_EQ(42, st);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(2u, res.syscalls);
    EXPECT_EQ(8u, res.steps);
    EXPECT_EQ(res.reference_hash, res.translator_hash);
    EXPECT_EQ(42u, c->regs[0]);          // the caller receives the reference side's state
    EXPECT_EQ(84u, c->regs[2]);
    EXPECT_EQ(0, c->faults_as_exit);
    EXPECT_EQ(42u, word(kData));         // and its memory
}

TEST_P(Difftest, an_exit_before_any_translated_step_is_a_divergence) {
    a32_difftest_result res;
    c->regs[7] = 1;
    arm({kSvc});
    testing::internal::CaptureStderr();
    int st = a32_difftest_run_compare(c, 0, &res);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(1u, res.diverged);
    EXPECT_NE(std::string::npos, err.find("[difftest] DIVERGENCE on guest exit at pc=0x00010000 step=1")) << err;
}

TEST_P(Difftest, a_faulty_register_result_is_reported_at_its_step) {
    a32_difftest_set_dbt_step(corrupt_r3_on_movs);
    a32_difftest_result res;
    testing::internal::CaptureStderr();
    int st = run_arm({0xE3A01001u, 0xE3A02002u, 0xE3A03003u, 0xE3A04004u}, res);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(1u, res.diverged);
    EXPECT_EQ(kCode + 8u, res.divergence_pc);
    EXPECT_NE(res.reference_hash, res.translator_hash);
    EXPECT_NE(std::string::npos, err.find("DIVERGENCE at pc=0x00010008 step=3 rc_interp=0 rc_dbt=")) << err;
    EXPECT_EQ(3u, c->regs[3]);  // the reference side's state
}

TEST_P(Difftest, a_wrong_fault_address_is_reported_with_both_addresses) {
    a32_difftest_set_dbt_step(fault_one_word_late);
    a32_difftest_result res;
    c->regs[4] = kUnmapped;
    testing::internal::CaptureStderr();
    int st = run_arm({0xE3A00001u, 0xE5941000u}, res);  // ldr r1, [r4]
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(1u, res.diverged);
    EXPECT_EQ(kCode + 4u, res.divergence_pc);
    EXPECT_NE(std::string::npos, err.find("DIVERGENCE on fault at pc=0x00010004 step=2")) << err;
    EXPECT_NE(std::string::npos, err.find("fault address interp=0x00700000 dbt=0x00700004")) << err;
}

// A VLD1 of a register pair from unmapped memory faults at its first byte on both engines
// (a translation that probed the pair's last bytes first reported an address 8 bytes on).
TEST_P(Difftest, a_neon_register_pair_load_from_unmapped_memory_faults_alike) {
    for (uint32_t word : {0xF424028Fu /* vld1.32 {d0-d3}, [r4] */, 0xF4240A8Fu /* vld1.32 {d0-d1}, [r4] */}) {
        SCOPED_TRACE(word);
        c->regs[4] = kUnmapped;
        a32_difftest_result res;
        testing::internal::CaptureStderr();
        int st = run_arm({0xE3A00001u, word}, res);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, st) << err;
        EXPECT_EQ(0u, res.diverged) << err;
        EXPECT_EQ(1u, res.faults) << err;
    }
}

TEST_P(Difftest, a_wrong_store_is_found_at_the_next_system_call_not_at_the_store) {
    a32_difftest_set_dbt_step(store_wrong_byte);
    a32_difftest_result res;
    c->regs[1] = kData;
    testing::internal::CaptureStderr();
    int st = run_arm({0xE3A00011u, 0xE5810010u, 0xE3A02000u, 0xE3A07004u, kSvc}, res);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(1u, res.diverged);
    EXPECT_EQ(kCode + 16u, res.divergence_pc);
    EXPECT_NE(std::string::npos, err.find("DIVERGENCE in memory before syscall at pc=0x00010010 step=5")) << err;

    // the same store seen at the end of the budget instead
    res = {};
    testing::internal::CaptureStderr();
    st = run_arm({0xE3A00011u, 0xE5810010u, 0xE3A02000u}, res, 3, false);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(1u, res.diverged);
    EXPECT_NE(std::string::npos, err.find("[difftest] DIVERGENCE in final memory state")) << err;
}

// A step's translation is kept between steps: an instruction the guest rewrites runs as
// rewritten. The loop's first instruction is mov r0, #1 the first time round and the
// mov r0, #2 the loop stores over it the second time.
TEST_P(Difftest, an_instruction_the_guest_rewrites_is_translated_again) {
    a32_difftest_result res;
    c->regs[1] = kCode;
    c->regs[2] = 0xE3A00002u;  // mov r0, #2
    c->regs[3] = 0;
    c->regs[4] = 2;
    // mov r0, #1; add r3, r3, r0; str r2, [r1]; subs r4, r4, #1; bne the mov; add r0, r0, r3
    int st = run_arm({0xE3A00001u, 0xE0833000u, 0xE5812000u, 0xE2544001u, 0x1AFFFFFAu, 0xE0800003u}, res);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(5, st);  // 2 + (1 + 2)
}

// After each system call the translator's side holds what the call changed: a word
// written into a page both sides had, a page mapped afresh, a page made read-only.
TEST_P(Difftest, what_a_system_call_changes_in_memory_reaches_the_translator_side) {
    a32_difftest_set_syscall_handler(calls_that_change_memory);
    a32_difftest_result res;
    c->regs[1] = kData + 0x40u;
    c->regs[2] = 5;
    c->regs[8] = kFresh;
    c->regs[9] = kData + 0x1000u;
    c->regs[10] = 0x1000u;
    int st = run_arm({0xE3A07003u, kSvc,               // "read" into kData + 0x40
                      0xE5915000u,                     // ldr r5, [r1]
                      0xE3A070C0u, kSvc,               // "mmap" kFresh
                      0xE5986008u,                     // ldr r6, [r8, #8]
                      0xE1A00009u, 0xE1A0100Au,        // mov r0, r9; mov r1, r10
                      0xE3A0707Du, kSvc,               // "mprotect" kData + 0x1000 read-only
                      0xE5997000u,                     // ldr r7, [r9]
                      0xE0850006u},                    // add r0, r5, r6
                     res);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(4u, res.syscalls);
    EXPECT_EQ(static_cast<int>(0x5A5A0005u + 0x77u), st);
}

TEST_P(Difftest, refused_instructions_run_on_the_interpreter_and_are_counted) {
    a32_difftest_set_dbt_step(refuse_mul);
    a32_difftest_result res;
    c->regs[1] = 6;
    c->regs[2] = 7;
    int st = run_arm({0xE0000291u, 0xE0030291u, 0xE2800001u}, res);  // mul r0; mul r3; add r0, #1
    EXPECT_EQ(43, st);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(2u, res.refused);
    EXPECT_EQ(kCode, res.first_refused_pc);

    // an instruction neither engine runs stops the run without a divergence
    res = {};
    st = run_arm({0xE3A00001u, 0xE7F000F0u}, res);  // udf
    EXPECT_EQ(1, st);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(1u, res.refused);
    EXPECT_EQ(kCode + 4u, res.first_refused_pc);
}

// DSP, saturating, CRC and multiple-transfer forms that the translator once left to the
// interpreter: each runs translated (nothing refused) and agrees with the interpreter, from
// several register seeds (operands that saturate, overflow and carry included).
TEST_P(Difftest, dsp_crc_and_multiple_transfer_forms_are_translated_and_agree) {
    struct Case {
        const char *name;
        std::vector<uint32_t> arm;
        std::vector<uint16_t> thumb;
    } cases[] = {
        {"ssat16 #8, usat16 #7, ssat16 #16, usat16 #0, usat16 #15",
         {0xE6A71F32u, 0xE6E73F34u, 0xE6AF5F32u, 0xE6E06F34u, 0xE6EF7F32u}, {}},
        {"smmla, smmls, smmlsr, smmul, smmulr", {0xE7514312u, 0xE75143D2u, 0xE75143F2u, 0xE755F312u, 0xE755F332u}, {}},
        {"crc32b/h/w, crc32cb/ch/cw",
         {0xE1021043u, 0xE1221044u, 0xE1421045u, 0xE1016243u, 0xE1216244u, 0xE1416245u}, {}},
        {"str r1, [r1]; ldmia r1!, {r1, r2}; str r1, [r1, #4]; ldmib r1!, {r1, r3, r5}; stmdb r1!, {r1, r2}",
         {0xE5811000u, 0xE8B10006u, 0xE5811004u, 0xE9B1002Au, 0xE9210006u}, {}},
        {"mrc cntfrq", {0xEE1E1F10u}, {}},
        {"smlabb, smlatt, smulbt", {}, {0xFB12u, 0x4103u, 0xFB12u, 0x4133u, 0xFB12u, 0xF513u}},
        {"smlad, smladx, smuad, smlsd, smusdx",
         {}, {0xFB22u, 0x4103u, 0xFB22u, 0x4113u, 0xFB22u, 0xF503u, 0xFB42u, 0x4103u, 0xFB42u, 0xF513u}},
        {"smlawb, smlawt, smulwb", {}, {0xFB32u, 0x4103u, 0xFB32u, 0x4113u, 0xFB32u, 0xF503u}},
        {"smmla, smmlar, smmul, smmls, smmlsr",
         {}, {0xFB52u, 0x4103u, 0xFB52u, 0x4113u, 0xFB52u, 0xF503u, 0xFB62u, 0x4103u, 0xFB62u, 0x4113u}},
        {"usad8, usada8, umaal", {}, {0xFB72u, 0xF503u, 0xFB72u, 0x4103u, 0xFBE2u, 0x4563u}},
        {"smlalbb/tb/bt/tt, smlald, smlaldx, smlsld, smlsldx",
         {}, {0xFBC2u, 0x4583u, 0xFBC2u, 0x45A3u, 0xFBC2u, 0x4593u, 0xFBC2u, 0x45B3u, 0xFBC2u, 0x45C3u,
              0xFBC2u, 0x45D3u, 0xFBD2u, 0x45C3u, 0xFBD2u, 0x45D3u}},
        {"qadd, qdadd, qsub, qdsub", {}, {0xFA82u, 0xF183u, 0xFA82u, 0xF193u, 0xFA82u, 0xF1A3u, 0xFA82u, 0xF1B3u}},
        {"ssat16 #8, usat16 #7, ssat16 #1, usat16 #0",
         {}, {0xF322u, 0x0107u, 0xF3A4u, 0x0307u, 0xF322u, 0x0500u, 0xF3A4u, 0x0600u}},
        {"sxtab16 ror #8, uxtab16 ror #16, sxtb16, uxtb16 ror #24",
         {}, {0xFA22u, 0xF193u, 0xFA32u, 0xF1A3u, 0xFA2Fu, 0xF583u, 0xFA3Fu, 0xF5B3u}},
        {"crc32b/h/w, crc32cb/ch/cw",
         {}, {0xFAC2u, 0xF183u, 0xFAC2u, 0xF193u, 0xFAC2u, 0xF1A3u, 0xFAD2u, 0xF183u, 0xFAD2u, 0xF193u, 0xFAD2u, 0xF1A3u}},
        {"ldm.w r1, {r2, sp}; ldmia.w r1!, {r3, sp}; stmdb r1!, {r4, sp}; ldmia.w r1!, {r1, r2}",
         {}, {0xE891u, 0x2004u, 0xE8B1u, 0x2008u, 0xE921u, 0x2010u, 0xE8B1u, 0x0006u}},
    };
    std::mt19937 rng(0x0D5Fu ^ GetParam());
    for (const Case &k : cases) {
        for (int seed = 0; seed < 4; seed++) {
            SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(seed));
            seed_registers(rng);
            if (seed == 3)  // lanes and words at the edges of their ranges
                for (int r = 2; r <= 6; r++) c->regs[r] = (r & 1) ? 0x80008000u : 0x7FFF7FFFu;
            a32_difftest_result res;
            testing::internal::CaptureStderr();
            int st = k.arm.empty() ? run_thumb(k.thumb, res) : run_arm(k.arm, res);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(0u, res.diverged) << err;
            EXPECT_EQ(0u, res.refused) << "first refused at 0x" << std::hex << res.first_refused_pc;
            EXPECT_EQ(0u, res.faults);
            EXPECT_EQ((int)c->regs[0], st);
        }
    }
}

TEST_P(Difftest, a_fault_without_a_handler_stops_and_one_with_a_handler_goes_on) {
    a32_difftest_result res;
    c->regs[4] = kUnmapped;
    int st = run_arm({0xE3A00001u, 0xE5941000u}, res);  // ldr r1, [r4]
    EXPECT_EQ(1, st);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(1u, res.faults);
    EXPECT_EQ(kUnmapped, c->fault_addr);

    // SIGSEGV handler at kCode + 0x400: exit(55)
    const std::vector<uint32_t> handler = {0xE3A00037u, 0xE3A07001u, kSvc};
    memcpy(a32test::host(kCode + 0x400u), handler.data(), handler.size() * 4);
    const uint32_t act[5] = {kCode + 0x400u, 0, 0, 0, 0};
    memcpy(a32test::host(kData + 0x40u), act, sizeof act);
    ASSERT_EQ(0, a32_sys_rt_sigaction(c, 11, kData + 0x40u, 0, 8));
    c->regs[13] = kData + 0x3000u;
    c->regs[4] = kUnmapped;
    std::vector<uint32_t> prog = {0xE3A00001u, 0xE5941000u};
    arm(prog);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    res = {};
    st = a32_difftest_run_compare(c, 0, &res);
    EXPECT_EQ(55, st);
    EXPECT_EQ(0u, res.diverged);
    EXPECT_EQ(0u, res.faults);
}

// Regression: the first two programs of the random A32 run under the 16 KiB regime, run
// back to back. The tester's shadow window came back from the host 4 KiB- but not 16 KiB-
// aligned, and clearing it after the first comparison made the host page after it (the
// translator's entry trampoline) writable and not executable: the second comparison
// crashed on entering translated code. Every comparison here must end with the guest.
TEST_P(Difftest, comparisons_that_follow_each_other_leave_the_translated_code_runnable) {
    struct Case {
        const char *name;
        std::vector<uint32_t> arm;
        uint32_t r1, cpsr;
        uint32_t regs[11];  // r2..r12
        int status;
        uint32_t faults;
    } cases[] = {
        {"round 0: qadd16, bl, bl, orr, str, str, sadd16, tst, sbc, b, strbcc, ands",
         {0xE62A5F1Au, 0xEB000001u, 0xEB000000u, 0xE38AB8B2u, 0xE580808Cu, 0xE58030D8u, 0xE611CF13u, 0xE31C32E9u,
          0xE2C6AC55u, 0xEA000002u, 0x35C0205Eu, 0xE211840Fu},
         kData + 0x8B0u, 0xB0000000u,
         {0x00000005u, 0x75716D2Eu, kUnmapped, 0x49C01BF8u, 0x6D30200Cu, 0xD0F9F8C3u, 0xC3B17954u, 0xC3F88DF8u,
          0xADD157C1u, 0xE5CF7C30u, 0x5A9CB597u},
         0, 0},
        {"round 1: mvn, rev16, stmda, ldrex/strex, mulpl, ldmib!, mul, stmdb!, subs, cmpeq, ldr from unmapped",
         {0xE3E07857u, 0xE6BF2FB1u, 0xE281C0B4u, 0xE28CC040u, 0xE80C0034u, 0xE1916F9Fu, 0xE1812F97u, 0x500A0593u,
          0xE1917F9Fu, 0xE1812F93u, 0xE281C084u, 0xE9BC0C3Cu, 0xEA000001u, 0xE0090895u, 0xE281C064u, 0xE92C0654u,
          0xE056662Cu, 0x015AB224u, 0xE5942000u},
         kData + 0x81Cu, 0x60000000u,
         {0x15F05485u, 0x5E0FB27Du, kUnmapped, 0x00000016u, 0xA396A404u, 0x63991DCBu, 0x3A19ADB8u, 0x8CD6DB1Au,
          0x4DD0CCB5u, 0xE94F3AA9u, 0xCDB7BB8Fu},
         1, 1},
    };
    for (int pass = 0; pass < 3; pass++)
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + " pass " + std::to_string(pass));
            c->regs[0] = kData + 0x100u;
            c->regs[1] = k.r1;
            for (int r = 2; r <= 12; r++) c->regs[r] = k.regs[r - 2];
            c->regs[13] = kData + 0x3000u;
            c->regs[14] = 0;
            c->cpsr = k.cpsr;
            a32_difftest_result res;
            testing::internal::CaptureStderr();
            int st = run_arm(k.arm, res);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(k.status, st) << err;
            EXPECT_EQ(0u, res.diverged) << err;
            EXPECT_EQ(k.faults, res.faults);
            EXPECT_GT(res.steps, 5u);
        }
}

TEST_P(Difftest, a_multiple_transfer_that_faults_on_its_second_page_changes_nothing_first) {
    // ldm / stm of six registers starting 8 bytes below the end of the data area: the
    // fault on the unmapped page after it must leave registers and memory as they were
    struct Case {
        const char *name;
        std::vector<uint32_t> arm;
        std::vector<uint16_t> thumb;
    } cases[] = {
        {"ldmia r1!, {r2-r7}", {0xE8B100FCu}, {}},
        {"stmia r1, {r2-r7}", {0xE88100FCu}, {}},
        {"ldmia.w r1!, {r2-r7}", {}, {0xE8B1u, 0x00FCu}},
        {"stmia.w r1, {r2-r7}", {}, {0xE881u, 0x00FCu}},
        {"pop {r2-r7} (sp near the end)", {}, {0xBCFCu}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int i = 2; i < 8; i++) c->regs[i] = 0x1111u * (uint32_t)i;
        c->regs[1] = kData + 0x4000u - 8u;
        c->regs[13] = kData + 0x4000u - 8u;
        put(kData + 0x4000u - 8u, 0xAAAA5555u);
        a32_difftest_result res;
        testing::internal::CaptureStderr();
        int st = k.arm.empty() ? run_thumb(k.thumb, res) : run_arm(k.arm, res);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, st);
        EXPECT_EQ(0u, res.diverged) << err;
        EXPECT_EQ(1u, res.faults);
        EXPECT_EQ(kData + 0x4000u - 8u, c->regs[1]);
        EXPECT_EQ(0x2222u, c->regs[2]);
        EXPECT_EQ(0xAAAA5555u, word(kData + 0x4000u - 8u));
    }
}

TEST_P(Difftest, coverage_run_without_a_translator_reports_the_first_undefined_instruction) {
    a32_difftest_set_dbt_step(nullptr);
    a32_difftest_result res;
    testing::internal::CaptureStderr();
    int st = run_arm({0xE3A00005u, 0xE3A07004u, kSvc, 0xE7F000F0u}, res, 0, false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, st);
    EXPECT_EQ(4u, res.steps);
    EXPECT_EQ(1u, res.syscalls);
    EXPECT_EQ(1u, res.refused);
    EXPECT_EQ(kCode + 12u, res.first_refused_pc);
    EXPECT_NE(std::string::npos,
              err.find("[difftest] coverage: steps=4 svc=1 undef=1 fault=0 first_undef=0x0001000c")) << err;

    // an ending guest prints nothing
    testing::internal::CaptureStderr();
    st = run_arm({0xE3A00005u}, res);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, st);
    EXPECT_EQ("", err);
}

// ---- random programs -------------------------------------------------------------------------

// A32: data processing with conditions, multiplies, loads and stores off r0/r1 (never
// written), LDM/STM with and without write-back through r1 (re-based first), short forward
// branches, exclusives, and a final access that may fault.
std::vector<uint32_t> random_arm(std::mt19937 &rng, int n) {
    std::vector<uint32_t> w;
    auto dst = [&] { return 2u + rng() % 11u; };  // r2..r12
    auto src = [&] { return rng() % 13u; };
    for (int i = 0; i < n; i++) {
        uint32_t cond = (rng() & 3u) ? 14u : rng() % 14u;
        switch (rng() % 8u) {
        case 0:
        case 1: {
            uint32_t opc = rng() % 16u, s = rng() & 1u;
            if ((opc & 0xCu) == 0x8u) s = 1;
            uint32_t op2 = (rng() & 1u) ? (1u << 25) | (rng() & 0xFFFu)
                                        : ((rng() % 32u) << 7) | ((rng() % 4u) << 5) | src();
            w.push_back((cond << 28) | (opc << 21) | (s << 20) | (src() << 16) | (dst() << 12) | op2);
            break;
        }
        case 2:
            w.push_back((cond << 28) | 0x00000090u | ((rng() & 1u) << 20) | (dst() << 16) | (src() << 8) | src());
            break;
        case 3: {  // ldr/str/ldrb/strb/ldrh/strh off r0 or r1
            uint32_t base = rng() & 1u, rt = dst(), off = (rng() % 64u) * 4u;
            switch (rng() % 3u) {
            case 0: w.push_back((cond << 28) | 0x05800000u | ((rng() & 1u) << 20) | (base << 16) | (rt << 12) | off); break;
            case 1: w.push_back((cond << 28) | 0x05C00000u | ((rng() & 1u) << 20) | (base << 16) | (rt << 12) | (off + rng() % 4u)); break;
            default: w.push_back((cond << 28) | 0x01C000B0u | ((rng() & 1u) << 20) | (base << 16) | (rt << 12) | ((off & 0xF0u) << 4) | (off & 0xEu)); break;
            }
            break;
        }
        case 4: {  // ldm/stm through r12 set to a data address first
            w.push_back(0xE2810000u | (12u << 12) | (rng() & 0x3Fu) * 4u);  // add r12, r1, #imm
            uint32_t list = (rng() & 0x0FFCu) | 4u;
            list &= ~(1u << 12);
            uint32_t pu = rng() % 4u, wb = rng() & 1u, l = rng() & 1u;
            if (pu < 2) w.push_back(0xE2800000u | (12u << 16) | (12u << 12) | 0x40u);  // decrementing: room below
            w.push_back((cond << 28) | 0x08000000u | (pu << 23) | (wb << 21) | (l << 20) | (12u << 16) | list);
            break;
        }
        case 5:  // a short forward branch (sometimes with link)
            w.push_back((cond << 28) | 0x0A000000u | ((rng() & 1u) << 24) | (rng() % 3u));
            break;
        case 6:  // ldrex/strex pair on r1
            w.push_back(0xE1910F9Fu | (dst() << 12));
            w.push_back(0xE1810F90u | (2u << 12) | (3u + rng() % 10u));
            break;
        default: {  // media and saturating instructions
            static const uint32_t one_operand[] = {0x06BF0F30u, 0x06BF0FB0u, 0x016F0F10u, 0x06EF0070u, 0x06AF0070u};
            static const uint32_t two_operands[] = {0x06500F90u, 0x06200F10u, 0x06800FB0u, 0x06100F10u};
            if (rng() & 1u) w.push_back((cond << 28) | one_operand[rng() % 5u] | (dst() << 12) | src());
            else w.push_back((cond << 28) | two_operands[rng() % 4u] | (src() << 16) | (dst() << 12) | src());
            break;
        }
        }
    }
    if (rng() % 4u == 0) w.push_back(0xE5900000u | (rng() & 1u ? 0x40000u : 0u) | (2u << 12));  // ldr r2, [r0/r4]
    return w;
}

// Thumb: 16-bit shifts, arithmetic, logic, compares, high-register moves, loads and stores
// off r0/r1, push/pop, IT blocks, short branches, and Thumb-2 data processing, loads and
// stores.
std::vector<uint16_t> random_thumb(std::mt19937 &rng, int n) {
    std::vector<uint16_t> h;
    auto lo = [&] { return 2u + rng() % 6u; };  // r2..r7
    auto any = [&] { return rng() % 8u; };
    auto t32 = [&](uint32_t w) {
        h.push_back((uint16_t)(w >> 16));
        h.push_back((uint16_t)w);
    };
    auto wd = [&] { uint32_t r = 2u + rng() % 12u; return r == 13u ? 14u : r; };  // r2..r12, lr
    auto ws = [&] { uint32_t r = rng() % 13u; return (rng() & 7u) == 0 ? 14u : r; };
    for (int i = 0; i < n; i++) {
        switch (rng() % 17u) {
        case 11: {  // Thumb-2 shifted-register data processing, flags set or not; MOV/MVN, TST/TEQ/CMN/CMP
            static const uint32_t ops[] = {0u, 1u, 2u, 3u, 4u, 8u, 10u, 11u, 13u, 14u};
            uint32_t op = ops[rng() % 10u], imm5 = rng() % 32u, s = rng() & 1u, rn = ws(), rd = wd();
            if ((op == 2u || op == 3u) && (rng() & 3u) == 0) rn = 15u;
            if (s && (op == 0u || op == 4u || op == 8u || op == 13u) && (rng() & 3u) == 0) rd = 15u;
            t32(0xEA000000u | op << 21 | s << 20 | rn << 16 | (imm5 >> 2) << 12 | rd << 8 | (imm5 & 3u) << 6 |
                (rng() % 4u) << 4 | ws());
            break;
        }
        case 12: {  // plain immediates: movw, movt, ubfx, sbfx, bfi, addw
            uint32_t rd = wd(), rn = ws(), lsb = rng() % 32u, wm1 = rng() % (32u - lsb);
            switch (rng() % 5u) {
            case 0: t32(0xF2400000u | (rng() & 0xFu) << 16 | (rng() & 7u) << 12 | rd << 8 | (rng() & 0xFFu)); break;
            case 1: t32(0xF2C00000u | (rng() & 0xFu) << 16 | (rng() & 7u) << 12 | rd << 8 | (rng() & 0xFFu)); break;
            case 2: t32(((rng() & 1u) ? 0xF3C00000u : 0xF3400000u) | rn << 16 | (lsb >> 2) << 12 | rd << 8 | (lsb & 3u) << 6 | wm1); break;
            case 3: t32(0xF3600000u | rn << 16 | (lsb >> 2) << 12 | rd << 8 | (lsb & 3u) << 6 | (lsb + wm1)); break;
            default: t32(0xF2000000u | rn << 16 | (rng() & 7u) << 12 | rd << 8 | (rng() & 0xFFu)); break;
            }
            break;
        }
        case 13: {  // register group: shifts by register, extends, reversals, multiplies, divisions
            static const uint32_t forms[] = {0xFA00F000u, 0xFA20F000u, 0xFA40F000u, 0xFA60F000u, 0xFA1FF080u,
                                             0xFA5FF080u, 0xFA0FF080u, 0xFA90F080u, 0xFA90F0A0u, 0xFAB0F080u,
                                             0xFB00F000u, 0xFB000000u, 0xFB000010u, 0xFBA00000u, 0xFB800000u,
                                             0xFBE00000u, 0xFB90F0F0u, 0xFBB0F0F0u, 0xFA80F040u, 0xFAA0F080u,
                                             0xFB100020u, 0xFB200010u, 0xFB400000u, 0xFB300010u, 0xFB500010u,
                                             0xFB600000u, 0xFB700000u, 0xFA80F0A0u, 0xFAD0F090u, 0xFA20F090u,
                                             0xFBC000A0u, 0xFBC000D0u, 0xFBE00060u};
            uint32_t f = forms[rng() % (sizeof forms / sizeof forms[0])], rn = ws(), rm = ws(), rd = wd();
            uint32_t w = f | rd << 8 | rm;
            if ((f & 0x000F0000u) == 0) w |= rn << 16;
            if ((f & 0xFFF0F0C0u) == 0xFA90F080u || (f & 0xFFF0F0C0u) == 0xFAB0F080u) w |= rm << 16;
            if ((f & 0xFF800000u) == 0xFB800000u || f == 0xFBE00000u) {
                uint32_t lo = wd();
                if (lo == rd) lo = rd == 2u ? 3u : 2u;
                w = (w & ~0xF000u) | lo << 12;
            } else if ((f & 0xFF00F000u) == 0xFB000000u) {
                w |= wd() << 12;
            }
            if (f == 0xFA00F000u || f == 0xFA20F000u || f == 0xFA40F000u || f == 0xFA60F000u) w |= (rng() & 1u) << 20;
            t32(w);
            break;
        }
        case 14: {  // ldr/str (pre, post, offset, register) off r1 through r12, ldrd/strd off r1
            uint32_t l = rng() & 1u, rt = 2u + rng() % 10u;
            t32(0xF1010C00u | ((rng() & 0x3Fu) * 4u));  // add.w r12, r1, #imm
            switch (rng() % 4u) {
            case 0: t32(0xF8400000u | l << 20 | 12u << 16 | rt << 12 | 0x0800u | (rng() % 8u) << 8 | (rng() & 0x3Fu)); break;
            case 1:  // [r1, r12, lsl #n] with a small r12
                t32(0xF04F0C00u | (rng() & 0x3Fu));
                t32(0xF8400000u | l << 20 | 1u << 16 | rt << 12 | (rng() % 3u) << 4 | 12u);
                break;
            case 2: t32(0xE9C00000u | l << 20 | 1u << 16 | 2u << 12 | 3u << 8 | (rng() & 0x3Fu)); break;
            default: t32(0xF8C00000u | l << 20 | 12u << 16 | rt << 12 | (rng() & 0xFCu)); break;
            }
            break;
        }
        case 15: {  // stm.w / ldm.w through r12 with and without write-back (db from above)
            uint32_t list = (rng() & 0x07FCu) | 4u, l = rng() & 1u, wb = rng() & 1u;
            t32(0xF1010C80u);  // add.w r12, r1, #128
            if (rng() & 1u) t32(0xE8800000u | wb << 21 | l << 20 | 12u << 16 | list);
            else t32(0xE9000000u | wb << 21 | l << 20 | 12u << 16 | list);
            break;
        }
        case 16: {  // Thumb-2 ldrex/strex on r1, and a conditional b.w forward
            if (rng() & 1u) {
                t32(0xE8510F00u | 2u << 12);
                t32(0xE8410000u | (3u + rng() % 9u) << 12 | 2u << 8);
            } else {
                t32(0xF0008000u | (rng() % 14u) << 22 | 1u);  // b<c>.w +2
                h.push_back(0xBF00u);
            }
            break;
        }
        case 0: h.push_back((uint16_t)((rng() % 3u) << 11 | (rng() % 32u) << 6 | any() << 3 | lo())); break;
        case 1: h.push_back((uint16_t)(0x1800u | (rng() % 4u) << 9 | any() << 6 | any() << 3 | lo())); break;
        case 2: h.push_back((uint16_t)(0x2000u | (rng() % 4u) << 11 | lo() << 8 | (rng() & 0xFFu))); break;
        case 3: h.push_back((uint16_t)(0x4000u | (rng() % 16u) << 6 | any() << 3 | lo())); break;
        case 4: h.push_back((uint16_t)(0x4240u | any() << 3 | lo())); break;  // negs
        case 5: {  // str/ldr/strb/ldrb/strh/ldrh immediate off r0 or r1
            uint32_t kind = rng() % 6u, base = rng() & 1u, off = rng() % 32u;
            static const uint16_t ops[] = {0x6000u, 0x6800u, 0x7000u, 0x7800u, 0x8000u, 0x8800u};
            h.push_back((uint16_t)(ops[kind] | off << 6 | base << 3 | lo()));
            break;
        }
        case 6: {  // IT block over two or three 16-bit arithmetic instructions
            uint32_t cond = rng() % 14u;
            uint32_t masks[] = {0x8u, 0x4u | ((cond & 1u) << 3), 0xCu, 0x2u | ((cond & 1u) << 3) | ((cond & 1u) << 2)};
            uint32_t mask = masks[rng() % 4u];
            int count = (mask & 1u) ? 4 : (mask & 2u) ? 3 : (mask & 4u) ? 2 : 1;
            h.push_back((uint16_t)(0xBF00u | cond << 4 | mask));
            for (int k = 0; k < count; k++) {
                if (rng() & 1u) h.push_back((uint16_t)(0x1800u | (rng() % 4u) << 9 | any() << 6 | any() << 3 | lo()));
                else h.push_back((uint16_t)(0x4000u | (rng() % 16u) << 6 | any() << 3 | lo()));
            }
            break;
        }
        case 7:  // short conditional or unconditional forward branch
            if (rng() & 1u) h.push_back((uint16_t)(0xD000u | (rng() % 14u) << 8 | (rng() % 2u)));
            else h.push_back((uint16_t)(0xE000u | (rng() % 2u)));
            h.push_back(0x4600u | (uint16_t)(lo()));  // mov rX, r0 (skipped or not)
            h.push_back(0xBF00u);                     // nop
            break;
        case 8:  // push then pop of the same low registers (and lr)
        {
            uint16_t list = (uint16_t)((rng() & 0xFCu) | 4u);
            h.push_back((uint16_t)(0xB400u | list));
            h.push_back((uint16_t)(0xBC00u | list));
            break;
        }
        case 9: {  // Thumb-2 data processing (modified immediate): and/orr/eor/add/sub/adc/sbc
            static const uint32_t ops[] = {0u, 2u, 4u, 8u, 10u, 11u, 13u, 14u};
            uint32_t op = ops[rng() % 8u], s = rng() & 1u, imm = rng() & 0xFFFu;
            uint32_t rd = 2u + rng() % 11u, rn = rng() % 13u;
            uint32_t first = 0xF000u | ((imm >> 11) & 1u) << 10 | op << 5 | s << 4 | rn;
            uint32_t second = ((imm >> 8) & 7u) << 12 | rd << 8 | (imm & 0xFFu);
            h.push_back((uint16_t)first);
            h.push_back((uint16_t)second);
            break;
        }
        default: {  // Thumb-2 ldr/str (12-bit immediate) off r0 or r1
            uint32_t l = rng() & 1u, base = rng() & 1u, rt = 2u + rng() % 11u, off = (rng() % 256u) * 4u;
            h.push_back((uint16_t)(0xF8C0u | l << 4 | base));
            h.push_back((uint16_t)(rt << 12 | off));
            break;
        }
        }
    }
    return h;
}

int rounds(int fallback) {
    const char *e = getenv("DIFFTEST_ROUNDS");
    return e ? atoi(e) : fallback;
}

TEST_P(Difftest, random_arm_programs_run_in_lock_step_without_divergence) {
    std::mt19937 rng(0xD1FF0001u ^ GetParam());
    const int n = rounds(60);
    uint64_t steps = 0;
    for (int round = 0; round < n; round++) {
        std::vector<uint32_t> prog = random_arm(rng, 12);
        seed_registers(rng);
        c->regs[4] = kUnmapped;
        a32_difftest_result res;
        testing::internal::CaptureStderr();
        (void)run_arm(prog, res);
        std::string err = testing::internal::GetCapturedStderr();
        steps += res.steps;
        std::string words;
        char buf[12];
        for (uint32_t x : prog) {
            snprintf(buf, sizeof buf, " %08x", x);
            words += buf;
        }
        ASSERT_EQ(0u, res.diverged) << "round " << round << ":" << words << "\n" << err;
    }
    EXPECT_GT(steps, (uint64_t)n * 5u);
}

TEST_P(Difftest, random_thumb_programs_run_in_lock_step_without_divergence) {
    std::mt19937 rng(0xD1FF0002u ^ GetParam());
    const int n = rounds(60);
    uint64_t steps = 0, refused = 0;
    for (int round = 0; round < n; round++) {
        std::vector<uint16_t> prog = random_thumb(rng, 12);
        seed_registers(rng);
        a32_difftest_result res;
        testing::internal::CaptureStderr();
        (void)run_thumb(prog, res);
        std::string err = testing::internal::GetCapturedStderr();
        steps += res.steps;
        refused += res.refused;
        std::string halves;
        char buf[8];
        for (uint16_t x : prog) {
            snprintf(buf, sizeof buf, " %04x", x);
            halves += buf;
        }
        ASSERT_EQ(0u, res.diverged) << "round " << round << ":" << halves << "\n" << err;
    }
    EXPECT_GT(steps, (uint64_t)n * 5u);
    // the translator itself ran nearly all of it (floating point aside, nothing here is refused)
    EXPECT_LT(refused * 50u, steps);
}

// Floating point in lock-step: every VFP instruction the translator takes must leave the
// registers, FPSCR (modes, compare flags, cumulative flags) and memory as the interpreter
// does, from random operands (subnormals, NaNs, infinities) under random FPSCR modes.
TEST_P(Difftest, random_vfp_programs_run_in_lock_step_without_divergence) {
    for (int thumb = 0; thumb < 2; thumb++) {
        std::mt19937 rng(0xD1FF0F00u ^ GetParam() ^ (uint32_t)thumb);
        const int n = rounds(60) / 2;  // per instruction set
        uint64_t steps = 0, refused = 0;
        for (int round = 0; round < n; round++) {
            std::vector<uint32_t> prog = vfprandom::program(rng, 12, !thumb, thumb != 0);
            seed_registers(rng);
            vfprandom::seed_registers(rng, c->vfp_d);
            c->fpscr = vfprandom::random_fpscr(rng);
            c->it_state = 0;  // a round that faulted inside an IT block leaves its state behind
            a32_difftest_result res;
            testing::internal::CaptureStderr();
            if (thumb) (void)run_thumb(vfprandom::halves(prog), res);
            else (void)run_arm(prog, res);
            std::string err = testing::internal::GetCapturedStderr();
            steps += res.steps;
            refused += res.refused;
            std::string words;
            char buf[12];
            for (uint32_t x : prog) {
                snprintf(buf, sizeof buf, " %08x", x);
                words += buf;
            }
            ASSERT_EQ(0u, res.diverged) << (thumb ? "thumb" : "arm") << " round " << round << ":" << words << "\n"
                                        << err;
        }
        EXPECT_GT(steps, (uint64_t)n * 5u);
        // a few conversions and VQRDMLAH/VQRDMLSH (on older hosts) are left to the interpreter;
        // the rest is translated
        EXPECT_LT(refused * 8u, steps) << (thumb ? "thumb" : "arm");
    }
}

// The cryptographic group in lock-step: the known-answer programs (AES-128 both ways,
// SHA-1 and SHA-256 digests) run translated, nothing refused, and end with the known
// answers; random runs of the group among other vector code agree at every step.
TEST_P(Difftest, crypto_instructions_run_translated_in_lock_step) {
    uint8_t rk[11][16], out[16];
    cryptoprog::aes128_expand(cryptoprog::kAesKey, rk);
    for (int thumb = 0; thumb < 2; thumb++) {
        SCOPED_TRACE(thumb ? "thumb" : "arm");
        auto run = [&](const std::vector<uint32_t> &p, a32_difftest_result &res) {
            testing::internal::CaptureStderr();
            if (thumb) (void)run_thumb(vfprandom::halves(cryptoprog::thumb(p)), res);
            else (void)run_arm(p, res);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(0u, res.diverged) << err;
            EXPECT_EQ(0u, res.refused) << "first refused at 0x" << std::hex << res.first_refused_pc;
        };
        a32_difftest_result res;
        memset(c->vfp_d, 0, sizeof c->vfp_d);
        for (uint32_t r = 0; r < 11; r++) cryptoprog::set_q_bytes(c->vfp_d, 1 + r, rk[r]);
        cryptoprog::set_q_bytes(c->vfp_d, 0, cryptoprog::kAesPlain);
        run(cryptoprog::aes128_encrypt(), res);
        cryptoprog::get_q_bytes(c->vfp_d, 0, out);
        EXPECT_EQ(0, memcmp(out, cryptoprog::kAesCipher, 16));
        run(cryptoprog::aes128_decrypt(), res);
        cryptoprog::get_q_bytes(c->vfp_d, 0, out);
        EXPECT_EQ(0, memcmp(out, cryptoprog::kAesPlain, 16));
        for (const cryptoprog::HashCase &k : cryptoprog::kHashCases) {
            SCOPED_TRACE(k.name);
            memset(c->vfp_d, 0, sizeof c->vfp_d);
            std::vector<uint32_t> prog =
                cryptoprog::hash_setup(k, a32test::host(kData + 0x200), a32test::host(kData + 0x1000), c->vfp_d);
            c->regs[0] = kData + 0x200;
            c->regs[1] = kData + 0x1000;
            run(prog, res);
            for (int i = 0; i < cryptoprog::digest_words(k); i++)
                EXPECT_EQ(k.digest[i], cryptoprog::digest_word(k, c->vfp_d, i)) << "word " << i;
        }
    }
    for (int thumb = 0; thumb < 2; thumb++) {
        std::mt19937 rng(0xD1FFC0DEu ^ GetParam() ^ (uint32_t)thumb);
        const int n = rounds(40) / 2;
        uint64_t steps = 0;
        for (int round = 0; round < n; round++) {
            std::vector<uint32_t> prog = vfprandom::crypto_program(rng, 12, thumb != 0, round % 4 == 3);
            seed_registers(rng);
            vfprandom::seed_registers(rng, c->vfp_d);
            c->fpscr = vfprandom::random_fpscr(rng);
            c->it_state = 0;
            a32_difftest_result res;
            testing::internal::CaptureStderr();
            if (thumb) (void)run_thumb(vfprandom::halves(prog), res);
            else (void)run_arm(prog, res);
            std::string err = testing::internal::GetCapturedStderr();
            steps += res.steps;
            std::string words;
            char buf[12];
            for (uint32_t x : prog) {
                snprintf(buf, sizeof buf, " %08x", x);
                words += buf;
            }
            ASSERT_EQ(0u, res.diverged) << (thumb ? "thumb" : "arm") << " round " << round << ":" << words << "\n"
                                        << err;
        }
        EXPECT_GT(steps, (uint64_t)n * 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Regimes, Difftest, testing::Values(4096u, 16384u), a32test::regime_name);

}  // namespace
