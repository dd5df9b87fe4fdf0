// Translated A32 code against the reference interpreter: each program runs once through
// the JIT dispatcher and once through the interpreter from the same state (registers,
// flags, a data area), and registers, flags and memory must agree. On a mismatch the
// test prints both states side by side. Runs where the host is AArch64 (qemu-aarch64).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "gdb_client.hpp"
#include "interp_fixture.hpp"
#include "t32_form_cases.hpp"
#include "vfp_random.hpp"

extern "C" {
#include "a32_engine.h"
#include "a32_gdb.h"
#include "jit_internal.h"
void a32_jit_set_syscall_handler(a32_interp_syscall_fn fn);
uint32_t a32_jit_leases_for_tests(void);
}

namespace {

using interptest::kCode;
using interptest::kData;

constexpr uint32_t kSvcEnd = 0xEF000000u;  // svc #0: ends a run
constexpr uint32_t kDataBytes = 0x4000;     // the whole data area is compared

int stop_run(a32_guest_ctx *c) {
    c->regs[0] = 0;  // what the run returns does not matter; the state does
    return 1;
}

struct State {
    uint32_t regs[16];
    uint32_t cpsr;
    uint32_t fpscr;
    uint64_t vfp[32];
    std::vector<uint8_t> data;
};

std::string diff(const State &a, const State &b) {
    std::string out;
    char line[128];
    for (int i = 0; i < 16; i++) {
        snprintf(line, sizeof line, "r%-2d jit=0x%08x interp=0x%08x%s\n", i, a.regs[i], b.regs[i],
                 a.regs[i] != b.regs[i] ? "   <--" : "");
        out += line;
    }
    snprintf(line, sizeof line, "cpsr jit=0x%08x interp=0x%08x%s\n", a.cpsr, b.cpsr, a.cpsr != b.cpsr ? "   <--" : "");
    out += line;
    if (a.fpscr != b.fpscr) {
        snprintf(line, sizeof line, "fpscr jit=0x%08x interp=0x%08x   <--\n", a.fpscr, b.fpscr);
        out += line;
    }
    for (int i = 0; i < 32; i++)
        if (a.vfp[i] != b.vfp[i]) {
            snprintf(line, sizeof line, "d%-2d jit=0x%016llx interp=0x%016llx   <--\n", i, (unsigned long long)a.vfp[i],
                     (unsigned long long)b.vfp[i]);
            out += line;
        }
    for (size_t i = 0; i < a.data.size(); i += 4) {
        uint32_t x, y;
        memcpy(&x, &a.data[i], 4);
        memcpy(&y, &b.data[i], 4);
        if (x != y) {
            snprintf(line, sizeof line, "mem 0x%08zx jit=0x%08x interp=0x%08x\n", kData + i, x, y);
            out += line;
        }
    }
    return out;
}

// Parameter: the host page size the MMU layer assumes (4 KiB: direct mapping; 16 KiB:
// the soft TLB, so translated code checks every access itself).
class JitDiff : public interptest::InterpTest, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        if (GetParam() != 4096) {
            a32test::fresh_vm(GetParam());
            ASSERT_EQ(kCode, a32_vm_mmap2(c, kCode, 0x4000, interptest::kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
            ASSERT_EQ(kData, a32_vm_mmap2(c, kData, 0x4000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
            a32_vm_sync_ctx(c);
            ASSERT_EQ(A32_REGIME_SOFT, a32_vm32_current_regime());
        }
        ASSERT_EQ(0, a32_jit_init(c));
        a32_interp_set_syscall_handler(stop_run);
        a32_jit_set_syscall_handler(stop_run);
    }
    void TearDown() override {
        a32_jit_set_syscall_handler(nullptr);
        a32_backend_set_page_size_override(0);
        InterpTest::TearDown();
    }

    // Runs the translated code into its fault and checks `same` on the state the fault left.
    // Under the direct mapping the host fault is taken by the signal handler (in a child).
    template <class Same> void expect_fault_leaves(Same same) {
        if (GetParam() == 4096) {
            EXPECT_EXIT(
                {
                    a32_signals_set_thread_ctx(c);
                    a32_signals_init();
                    c->faults_as_exit = 1;
                    a32_jit_run(c);
                    exit(same() ? 0 : 1);
                },
                testing::ExitedWithCode(0), "");
            return;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_jit_run(c));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same());
    }

    // Rounds of random Thumb programs reshaped by `shape` (cut and laid out with branches
    // or calls), with random registers (r6 an address that faults every fourth round), each
    // checked against the interpreter; a mismatch is reported under `label`.
    void random_shaped_rounds(uint32_t seed, int rounds, const char *label, uint32_t bad,
                              std::vector<uint32_t> (*shape)(std::mt19937 &, const std::vector<uint32_t> &));

    // Words of check() are T32 encodings (two halfwords each) when set.
    bool thumb_code = false;
    std::string last_diff;  // of the last mismatch, for a report from a child process

    State capture() {
        State s;
        memcpy(s.regs, c->regs, sizeof s.regs);
        s.cpsr = c->cpsr & 0xF80F0020u;  // N Z C V Q, GE, T
        s.fpscr = c->fpscr;
        memcpy(s.vfp, c->vfp_d, sizeof s.vfp);
        s.data.assign(a32test::host(kData), a32test::host(kData) + kDataBytes);
        return s;
    }

    // Runs words from the given registers and flags through both engines: how the runs end
    // (the supervisor call at the end, a refused instruction, a fault), registers, flags and
    // memory must agree; a block that one engine runs and the other refuses is a mismatch.
    // With only_complete set, returns whether the interpreter reached the end (random
    // blocks count the rounds that did).
    bool check(const std::vector<uint32_t> &words, const uint32_t (&regs)[15], uint32_t nzcv, const char *name,
               bool only_complete = false) {
        SCOPED_TRACE(name);
        if (getenv("JIT_DIFF_VERBOSE")) fprintf(stderr, "run %s\n", name);
        std::vector<uint32_t> prog = words;
        prog.push_back(thumb_code ? 0xDF00DF00u : kSvcEnd);
        std::vector<uint8_t> data0(a32test::host(kData), a32test::host(kData) + kDataBytes);
        uint64_t vfp0[32];
        memcpy(vfp0, c->vfp_d, sizeof vfp0);
        const uint32_t fpscr0 = c->fpscr;
        auto start = [&] {
            if (thumb_code) thumb(vfprandom::halves(prog));
            else arm(prog);
            memcpy(c->vfp_d, vfp0, sizeof vfp0);
            c->fpscr = fpscr0;
            memcpy(c->regs, regs, sizeof regs);
            c->regs[15] = kCode;
            c->cpsr = (nzcv & 0xF0000000u) | (thumb_code ? 0x20u : 0u);
            c->it_state = 0;  // a program that faulted inside an IT block leaves its state behind
            memcpy(a32test::host(kData), data0.data(), data0.size());
        };
        start();
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        const int jit_end = a32_jit_run(c);
        State jit = capture();
        start();
        const int ref_end = a32_interp_run(c, 100000);
        State ref = capture();
        const uint32_t end = thumb_code ? kCode + 2u * (uint32_t)vfprandom::halves(prog).size() - 2u
                                        : kCode + 4u * (uint32_t)prog.size();
        bool same = jit_end == ref_end && memcmp(jit.regs, ref.regs, sizeof jit.regs) == 0 && jit.cpsr == ref.cpsr &&
                    jit.data == ref.data && jit.fpscr == ref.fpscr && memcmp(jit.vfp, ref.vfp, sizeof jit.vfp) == 0;
        std::string start_fp;
        if (!same && (jit.fpscr != ref.fpscr || memcmp(jit.vfp, ref.vfp, sizeof jit.vfp) != 0)) {
            char line[64];
            snprintf(line, sizeof line, "start: fpscr=0x%08x cpsr=0x%08x\n", fpscr0, nzcv);
            start_fp = line;
            for (int i = 0; i < 15; i++) {
                snprintf(line, sizeof line, "start: r%d 0x%08x\n", i, regs[i]);
                start_fp += line;
            }
            for (int i = 0; i < 32; i++) {
                snprintf(line, sizeof line, "start: d%-2d 0x%016llx\n", i, (unsigned long long)vfp0[i]);
                start_fp += line;
            }
        }
        std::string ends;
        if (jit_end != ref_end) ends = "run ended jit=" + std::to_string(jit_end) + " interp=" + std::to_string(ref_end) + "\n";
        if (!same) last_diff = ends + diff(jit, ref);
        EXPECT_TRUE(same) << "program " << name << "\n" << ends << diff(jit, ref) << start_fp;
        return !only_complete || ref.regs[15] == end;
    }
};

struct Program {
    const char *name;
    std::vector<uint32_t> words;
};

// Straight-line data processing, shifter and flag cases.
const Program kAlu[] = {
    {"adds/adcs/sbcs/rscs chain", {0xE0910002u, 0xE0B13003u, 0xE0D24004u, 0xE0F35005u}},
    {"subs then cmp/cmn/tst/teq", {0xE0510002u, 0xE1530004u, 0xE1750006u, 0xE1170008u, 0xE1390001u}},
    {"ands lsl #4 keeps V, C from bit 28", {0xE0110202u}},
    {"movs lsr #32 and asr #32", {0xE1B01022u, 0xE1B02043u}},
    {"movs rrx and rors", {0xE1B01062u, 0xE1B02463u}},
    {"register shifts by r4 (0, 32, 33, 255)",
     {0xE1B01412u, 0xE1B02433u, 0xE1B03455u, 0xE1B05476u, 0xE0116412u}},
    {"rsb/rsc/bic/mvn/orr/eor immediates",
     {0xE2610000u, 0xE2E21005u, 0xE3C330FFu, 0xE3E04000u, 0xE38554FFu, 0xE22664F1u, 0xE2777000u}},
    {"flag-setting immediates with rotation", {0xE21004FFu, 0xE3B01102u, 0xE2322102u}},
    {"mul/mla/muls/umull/smlal/umaal",
     {0xE0000192u, 0xE0213293u, 0xE0140192u, 0xE0821493u, 0xE0E43291u, 0xE0443192u}},
    {"clz/rev/rbit/ubfx/sbfx/bfi/bfc/uxtb/sxtah",
     {0xE16F1F12u, 0xE6BF2F33u, 0xE6FF3F34u, 0xE7E752D5u, 0xE7A76255u, 0xE7CB7491u, 0xE7C7801Fu,
      0xE6EF9075u, 0xE6B2A476u}},
    {"movw/movt/add pc-relative", {0xE3001234u, 0xE3451678u, 0xE28F2010u, 0xE24F3004u}},
    {"mrs/msr flags and GE", {0xE10F1000u, 0xE328F20Fu, 0xE10F2000u, 0xE12CF003u, 0xE10F3000u}},
    {"udiv/sdiv including division by zero", {0xE731F210u, 0xE713F312u, 0xE734F510u}},
    {"qadd/qsub saturation and usat/ssat", {0xE1012050u, 0xE1213052u, 0xE6E74011u, 0xE6A75012u}},
    {"parallel additions and subtractions, then sel",
     {0xE6121F13u, 0xE6524F93u, 0xE6225F73u, 0xE6326F33u, 0xE6527FF3u, 0xE6628F93u, 0xE6729F53u, 0xE612AFF3u,
      0xE682BFB3u}},
    {"pkh, dual and halfword multiplies, usada8, uxtab16",
     {0xE6821413u, 0xE6824253u, 0xE7054312u, 0xE706F372u, 0xE7487312u, 0xE7894312u, 0xE6C4A472u, 0xE12B4382u,
      0xE12C03E2u, 0xE14653A2u}},
    // Regression: a rotated register operand of an arithmetic instruction was computed
    // into w16 but the rotation was still applied as an A64 operand shift (ROR, which A64
    // arithmetic does not have: SIGILL on the host).
    {"regression: subs r7, r4, r7, ror #23", {0xE0547BE7u, 0xE0B12361u}},
    {"conditional execution on live flags",
     {0xE1510002u, 0x03A03001u, 0x13A03002u, 0xC2834005u, 0xB0445003u, 0xE3550000u, 0x1A000000u,
      0xE3A06007u, 0xE2866001u}},
};

// Loads, stores and their address modes against the data area in r0.
const Program kMem[] = {
    {"str/ldr immediate offsets and write-back",
     {0xE5801000u, 0xE5A02004u, 0xE4803008u, 0xE5904000u, 0xE5B05004u, 0xE4906004u}},
    {"ldr r1, [r1, #4]! loads without write-back; str r0, [r1], #4",
     {0xE1A01000u, 0xE5800004u, 0xE5B11004u, 0xE4810004u}},
    {"byte, halfword and signed loads",
     {0xE5C01003u, 0xE5D02003u, 0xE1C031B2u, 0xE1D041B2u, 0xE1D051D3u, 0xE1D061F2u, 0xE15070F2u}},
    {"register offsets with shifts", {0xE7801102u, 0xE7903102u, 0xE7804122u, 0xE7105182u, 0xE6906102u}},
    {"ldrd/strd", {0xE1C020F8u, 0xE1C040D8u, 0xE1E020F8u, 0xE0C060F8u}},
    {"stm/ldm all modes with write-back",
     {0xE8A0000Eu, 0xE9200070u, 0xE9B0000Eu, 0xE8300070u, 0xE9800003u, 0xE8100180u}},
    {"push/pop through sp", {0xE1A0D000u, 0xE28DDC01u, 0xE92D401Eu, 0xE3A01000u, 0xE3A02000u, 0xE8BD401Eu}},
    {"word accesses off one base register (one shared check in the soft-TLB regime)",
     {0xE5901000u, 0xE5902004u, 0xE5903008u, 0xE580100Cu, 0xE5805010u, 0xE5106004u, 0xE5908014u}},
    {"grouped accesses with a load into the base in the middle",
     {0xE5800004u, 0xE5901000u, 0xE5900004u, 0xE5902008u, 0xE590300Cu}},
    {"ldrex/strex and swp", {0xE1901F9Fu, 0xE2811001u, 0xE1802F91u, 0xE1003092u, 0xE1404092u}},
};

TEST_P(JitDiff, data_processing_matches_the_interpreter) {
    std::mt19937 rng(1234);
    for (const Program &p : kAlu) {
        for (uint32_t flags : {0x00000000u, 0x20000000u, 0x60000000u, 0x90000000u, 0xF0000000u}) {
            uint32_t regs[15];
            for (int i = 0; i < 15; i++) regs[i] = rng();
            regs[4] = (flags >> 28) * 11u;  // shift amounts 0, 22, 66, 99, 165
            regs[2] |= 1u;
            check(p.words, regs, flags, p.name);
        }
        uint32_t edges[15] = {0, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 32, 1, 33, 0xFFu, 0x100u,
                              0x80000001u, 2, 0xFFFF8000u, 0x12345678u, 0x55555555u, 4};
        check(p.words, edges, 0x20000000u, p.name);
    }
}

// Random data-processing, multiply and media instructions (no pc operands, no memory),
// eight to a block, conditions mixed in. Refused encodings go to the interpreter on
// both sides, so any difference is a translation fault.
uint32_t random_insn(std::mt19937 &rng) {
    auto reg = [&] { return rng() % 15u; };
    uint32_t cond = (rng() & 1u) ? 14u : rng() % 14u;
    switch (rng() % 4u) {
    case 0:
    case 1: {
        uint32_t cls = rng() & 1u, opc = rng() % 16u, sbit = rng() & 1u;
        if ((opc & 0xCu) == 0x8u) sbit = 1;
        uint32_t op2;
        if (cls) op2 = rng() & 0xFFFu;
        else if (rng() & 1u) op2 = ((rng() % 32u) << 7) | ((rng() % 4u) << 5) | reg();
        else op2 = (reg() << 8) | ((rng() % 4u) << 5) | 0x10u | reg();
        return (cond << 28) | (cls << 25) | (opc << 21) | (sbit << 20) | (reg() << 16) | (reg() << 12) | op2;
    }
    case 2: {
        static const uint32_t mul_ops[] = {0x00000090u, 0x00200090u, 0x00100090u, 0x00600090u, 0x00800090u,
                                           0x00A00090u, 0x00C00090u, 0x00E00090u, 0x00400090u};
        uint32_t base = mul_ops[rng() % 9u];
        return (cond << 28) | base | (reg() << 16) | (reg() << 12) | (reg() << 8) | reg();
    }
    default: {
        static const uint32_t media[] = {0x06100F10u, 0x06200F30u, 0x06300F50u, 0x06500F70u, 0x06600F90u,
                                         0x06700FF0u, 0x06800FB0u, 0x06800010u, 0x06800050u, 0x07000010u,
                                         0x07000050u, 0x07800010u, 0x06A00070u, 0x06E00070u, 0x06800070u,
                                         0x06B00070u, 0x06F00070u, 0x06C00070u, 0x016F0F10u, 0x06BF0F30u,
                                         0x06BF0FB0u, 0x06FF0F30u, 0x06FF0FB0u, 0x07400010u, 0x01200080u,
                                         0x012000A0u, 0x01400080u, 0x01000080u, 0x01600080u, 0x01000050u,
                                         0x01200050u, 0x06A00010u, 0x06E00010u, 0x075000D0u, 0x06A00F30u,
                                         0x06E00F30u, 0x01000040u};
        uint32_t base = media[rng() % (sizeof media / sizeof media[0])];
        uint32_t w = (cond << 28) | base;
        if ((base & 0x0FFF0FF0u) == 0x016F0F10u || (base & 0x0FBF0F70u) == 0x06BF0F30u)
            return w | (reg() << 12) | reg();
        if ((base & 0x0F800070u) == 0x06800070u) return w | (reg() << 16) | (reg() << 12) | ((rng() % 4u) << 10) | reg();
        if ((base & 0x0FF00030u) == 0x06800010u) return w | (reg() << 16) | (reg() << 12) | ((rng() % 32u) << 7) | reg();
        if ((base & 0x0FA00030u) == 0x06A00010u)
            return w | ((rng() % 32u) << 16) | (reg() << 12) | ((rng() % 32u) << 7) | ((rng() & 1u) << 6) | reg();
        if (base == 0x01000040u)  // crc32{c}: size in bits 22-21 (not 11), C in bit 9
            return w | ((rng() % 3u) << 21) | ((rng() & 1u) << 9) | (reg() << 16) | (reg() << 12) | reg();
        if ((base & 0x0F000000u) == 0x01000000u) {
            uint32_t xy = (rng() % 4u) << 5;
            return w | (reg() << 16) | (reg() << 12) | (reg() << 8) | ((base & 0x50u) == 0x50u ? 0u : xy) | reg();
        }
        if ((base & 0x0F000000u) == 0x07000000u)
            return w | (reg() << 16) | (reg() << 12) | (reg() << 8) | ((rng() & 1u) << 5) | reg();
        return w | (reg() << 16) | (reg() << 12) | reg();
    }
    }
}

TEST_P(JitDiff, random_alu_multiply_and_media_blocks_match_the_interpreter) {
    std::mt19937 rng(20261216);
    int compared = 0;
    const int rounds = getenv("JIT_DIFF_ROUNDS") ? atoi(getenv("JIT_DIFF_ROUNDS")) : 300;
    for (int round = 0; round < rounds; round++) {
        std::vector<uint32_t> words;
        for (int i = 0; i < 8; i++) words.push_back(random_insn(rng));
        uint32_t regs[15];
        for (int i = 0; i < 15; i++) regs[i] = (rng() & 3u) == 0 ? (rng() % 40u) : rng();
        char name[160];
        snprintf(name, sizeof name, "random block %d: %08x %08x %08x %08x %08x %08x %08x %08x", round, words[0],
                 words[1], words[2], words[3], words[4], words[5], words[6], words[7]);
        compared += check(words, regs, rng() & 0xF8000000u, name, true);
    }
    EXPECT_GT(compared, rounds / 3) << "too few random blocks ran to completion on the interpreter";
}

// Random loads and stores off r0 (a data-area pointer) with small offsets: every
// addressing mode, write-back, byte/halfword/signed/doubleword forms, LDM/STM and
// grouped word runs, mixed with conditions and ALU instructions on r4-r11.
uint32_t random_mem_insn(std::mt19937 &rng) {
    uint32_t cond = (rng() % 3u) ? 14u : rng() % 14u;
    uint32_t rt = 4u + rng() % 8u;
    switch (rng() % 6u) {
    case 0:
    case 1: { /* LDR/STR/LDRB/STRB immediate, any P/U/W (not the unprivileged form) */
        uint32_t p = rng() & 1u, u = rng() & 1u, bb = rng() & 1u, l = rng() & 1u, w = p ? (rng() & 1u) : 0u;
        return (cond << 28) | 0x04000000u | (p << 24) | (u << 23) | (bb << 22) | (w << 21) | (l << 20) | (rt << 12) |
               ((rng() % 64u) * 4u);
    }
    case 2: { /* register offset with a shift of r1-r3 (small values) */
        uint32_t p = 1, u = rng() & 1u, bb = rng() & 1u, l = rng() & 1u, w = rng() & 1u;
        return (cond << 28) | 0x06000000u | (p << 24) | (u << 23) | (bb << 22) | (w << 21) | (l << 20) | (rt << 12) |
               ((rng() % 3u) << 7) | ((rng() % 2u) << 5) | (1u + rng() % 3u);
    }
    case 3: { /* halfword, signed and doubleword immediate forms */
        static const uint32_t op[] = {0xB0u, 0xD0u, 0xF0u};
        uint32_t k = rng() % 3u, l = rng() & 1u, u = rng() & 1u;
        uint32_t t = (k != 0 && !l) ? (4u + 2u * (rng() % 4u)) : rt; /* LDRD/STRD: even rt */
        uint32_t imm = (rng() % 32u) * 4u;
        return (cond << 28) | 0x01400000u | (u << 23) | (l << 20) | (t << 12) | ((imm >> 4) << 8) | op[k] | (imm & 15u);
    }
    case 4: { /* LDM/STM of r4-r11 without write-back */
        static const uint32_t modes[] = {0x08800000u, 0x09800000u, 0x08000000u, 0x09000000u};
        uint32_t list = (rng() & 0xFF0u) | 0x10u;
        return (cond << 28) | modes[rng() % 4u] | ((rng() & 1u) << 20) | list;
    }
    default: /* ALU on r4-r11 */
        return (cond << 28) | 0x00800000u | ((rng() & 1u) << 20) | ((4u + rng() % 8u) << 16) | (rt << 12) |
               (4u + rng() % 8u);
    }
}

TEST_P(JitDiff, random_load_store_blocks_match_the_interpreter) {
    std::mt19937 rng(77);
    const int rounds = getenv("JIT_DIFF_ROUNDS") ? atoi(getenv("JIT_DIFF_ROUNDS")) : 200;
    int compared = 0;
    for (int round = 0; round < rounds; round++) {
        std::vector<uint32_t> words;
        for (int i = 0; i < 8; i++) words.push_back(random_mem_insn(rng));
        uint32_t regs[15];
        for (int i = 0; i < 15; i++) regs[i] = rng();
        regs[0] = kData + 0x1800 + (rng() % 64u) * 4u;
        regs[1] = rng() % 16u;
        regs[2] = rng() % 16u;
        regs[3] = rng() % 16u;
        char name[160];
        snprintf(name, sizeof name, "random memory block %d: %08x %08x %08x %08x %08x %08x %08x %08x", round,
                 words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]);
        compared += check(words, regs, rng() & 0xF0000000u, name, true);
    }
    EXPECT_GT(compared, rounds / 3);
}

TEST_P(JitDiff, loads_and_stores_match_the_interpreter) {
    std::mt19937 rng(99);
    for (const Program &p : kMem) {
        uint32_t regs[15];
        for (int i = 0; i < 15; i++) regs[i] = rng() & 0xFFu;
        regs[0] = kData + 0x100;
        regs[2] = 3;
        check(p.words, regs, 0x40000000u, p.name);
    }
}

TEST_P(JitDiff, branches_calls_and_loops_match_the_interpreter) {
    const Program progs[] = {
        // r1 counts down to zero in a self-loop; r2 accumulates
        {"subs/bne self loop", {0xE3A0100Au, 0xE0822001u, 0xE2511001u, 0x1AFFFFFCu}},
        // more rounds than the back edge runs between its pending and epoch checks
        {"subs/bne self loop of 300 rounds", {0xE3A01F4Bu, 0xE0822001u, 0xE2511001u, 0x1AFFFFFCu}},
        // bl to a leaf that returns with bx lr, twice
        {"bl and bx lr", {0xEB000002u, 0xEB000001u, 0xEA000002u, 0xE1A00000u, 0xE2833001u, 0xE12FFF1Eu}},
        // blx to Thumb code (adds r3, #1; bx lr) and back
        {"blx into Thumb and back", {0xE28F0005u, 0xE12FFF30u, 0xEA000000u, 0x47703301u}},
        // mov pc, lr style returns and a jump table through ldr pc
        {"ldr pc from a table", {0xE28F1008u, 0xE7910102u, 0xEA000002u, 0x00000000u, 0x00000000u,
                                 0xE3A05005u}},
        {"conditional skip over a store", {0xE3510000u, 0x15801000u, 0x05802000u}},
    };
    for (const Program &p : progs) {
        uint32_t regs[15] = {kData, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x800, 0};
        std::vector<uint32_t> w = p.words;
        if (std::string(p.name) == "ldr pc from a table") {
            w[3] = kCode + 20;  // both table entries jump to the mov r5, #5
            w[4] = kCode + 20;
            regs[2] = 1;
        }
        check(w, regs, 0, p.name);
    }
}

TEST_P(JitDiff, hot_loops_and_calls_stay_in_translated_code) {
    // r1 = 50; loop: bl leaf; subs r1, r1, #1; bne loop; svc. leaf: add r3, r3, #1; bx lr.
    // After the first round every transition is chained (exit records, chain slots,
    // the return-address stack or the IBTC), so the dispatcher sees only a few exits.
    const std::vector<uint32_t> words = {0xE3A01032u, 0xEB000002u, 0xE2511001u, 0x1AFFFFFCu,
                                         kSvcEnd,     0xE2833001u, 0xE12FFF1Eu};
    uint32_t regs[15] = {};
    check(words, regs, 0, "counted call loop");
    arm(words);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[15] = kCode;
    c->stats = 1;
    memset(c->exits, 0, sizeof c->exits);
    uint64_t chained0 = c->chain_hits + c->ibtc_hits + c->ras_hits;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    c->stats = 0;
    EXPECT_EQ(50u, c->regs[3]);
    EXPECT_LT(c->exits[1] + c->exits[2], 12u) << "block exits that returned to the dispatcher";
    EXPECT_GT(c->chain_hits + c->ibtc_hits + c->ras_hits - chained0, 90u);
}

TEST_P(JitDiff, calls_between_arm_and_thumb_code_stay_in_translated_code) {
    // r1 = 50; add r5, pc, #0x15 (the Thumb leaf at +0x20, bit 0 set); loop: blx r5;
    // subs r1, r1, #1; bne loop; svc. Leaf (Thumb): adds r3, #1; bx lr. Every call and
    // return changes the instruction set; after the first rounds the trampoline follows
    // them through chain slots, the IBTC or the return-address stack and commits the
    // Thumb bit itself, so the dispatcher sees only a few exits.
    const std::vector<uint32_t> words = {0xE3A01032u, 0xE28F5015u, 0xE12FFF35u, 0xE2511001u, 0x1AFFFFFCu,
                                         kSvcEnd,     0xE1A00000u, 0xE1A00000u, 0x47703301u};
    uint32_t regs[15] = {};
    check(words, regs, 0, "arm/thumb call loop");
    arm(words);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[15] = kCode;
    c->stats = 1;
    memset(c->exits, 0, sizeof c->exits);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    c->stats = 0;
    EXPECT_EQ(50u, c->regs[3]);
    EXPECT_EQ(0u, c->cpsr & 0x20u) << "the run ended in A32 code";
    EXPECT_LT(c->exits[1] + c->exits[2], 12u) << "block exits that returned to the dispatcher";
}

TEST_P(JitDiff, returns_that_miss_chain_slots_and_the_ibtc_are_found_on_the_return_address_stack) {
    // A leaf (add r3, r3, #1; mov pc, lr) called from four sites whose return addresses
    // are 2 KiB apart: they share one IBTC entry, and the leaf's two chain slots cannot
    // hold them all. The trampoline then finds the return on the return-address stack.
    auto branch = [](uint32_t op, uint32_t from, uint32_t to) { return op | (((to - from - 8u) >> 2) & 0xFFFFFFu); };
    std::vector<uint32_t> words(0x2808 / 4, 0xE1A00000u);
    auto at = [&](uint32_t off) -> uint32_t & { return words[off / 4]; };
    at(0x0) = 0xE3A0101Eu;                      // mov r1, #30
    at(0x4) = branch(0xEA000000u, 0x4, 0x7FC);  // b to the first site
    for (uint32_t site = 0x7FC; site < 0x2000; site += 0x800) {
        at(site) = branch(0xEB000000u, site, 0x2800);  // bl leaf
        if (site + 0x800 < 0x2000) at(site + 4) = branch(0xEA000000u, site + 4, site + 0x800);
    }
    at(0x2000) = 0xE2511001u;                         // subs r1, r1, #1
    at(0x2004) = branch(0x1A000000u, 0x2004, 0x7FC);  // bne to the first site
    at(0x2008) = kSvcEnd;
    at(0x2800) = 0xE2833001u;  // add r3, r3, #1
    at(0x2804) = 0xE1A0F00Eu;  // mov pc, lr
    uint32_t regs[15] = {};
    check(words, regs, 0, "four call sites");
    arm(words);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[15] = kCode;
    c->stats = 1;
    memset(c->exits, 0, sizeof c->exits);
    uint64_t ras0 = c->ras_hits;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    c->stats = 0;
    EXPECT_EQ(120u, c->regs[3]);
    EXPECT_GT(c->ras_hits - ras0, 20u);
    EXPECT_LT(c->exits[1] + c->exits[2], 20u) << "block exits that returned to the dispatcher";
}

TEST_P(JitDiff, grouped_accesses_across_a_page_and_up_to_a_refused_page) {
    // r4 = 8 bytes before a page boundary: the group straddles two mapped pages
    uint32_t regs[15] = {0, 1, 2, 3, kData + 0x1000 - 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint32_t> words = {0xE5841000u, 0xE5842004u, 0xE5843008u, 0xE594500Cu, 0xE5946000u};
    check(words, regs, 0, "straddling group");
    if (GetParam() == 4096) return;
    // the third member reaches the unmapped page: the first two ran, the fault names it
    arm({0xE5841000u, 0xE5842004u, 0xE5843008u, kSvcEnd});
    c->regs[1] = 0x11;
    c->regs[2] = 0x22;
    c->regs[3] = 0x33;
    c->regs[4] = kData + 0x4000 - 8;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_jit_run(c));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kData + 0x4000, c->fault_addr);
    EXPECT_EQ(kCode + 8, c->regs[15]);
    uint32_t v0, v1;
    memcpy(&v0, a32test::host(kData + 0x4000 - 8), 4);
    memcpy(&v1, a32test::host(kData + 0x4000 - 4), 4);
    EXPECT_EQ(0x11u, v0);
    EXPECT_EQ(0x22u, v1);
}

TEST_P(JitDiff, a_fault_in_translated_code_is_mapped_back_to_the_guest_instruction) {
    // ldr from an unmapped page in the middle of a block. Direct mapping: the host fault
    // is traced back through the side table to the guest pc of the load. Soft TLB: the
    // check leaves the block with a fault exit. Either way the guest gets SIGSEGV for
    // its own address, and without a handler the run ends with the same line and status
    // (the host's fault handler leaves the block with a fault exit for the dispatcher).
    std::vector<uint32_t> words = {0xE3A01001u, 0xE5902000u, kSvcEnd};
    arm(words);
    c->regs[0] = 0x00F00000u;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    if (GetParam() == 4096) {
        EXPECT_EXIT(
            {
                a32_signals_set_thread_ctx(c);
                a32_signals_init();
                const int r = a32_jit_run(c);
                exit(r == 139 && c->fault_addr == 0x00F00000u && c->regs[15] == kCode + 4 ? 139 : 1);
            },
            testing::ExitedWithCode(139), "^tarvo: guest fault at 0x00f00000\n$");
        return;
    }
    testing::internal::CaptureStderr();
    int r = a32_jit_run(c);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(139, r);
    EXPECT_EQ(0x00F00000u, c->fault_addr);
    EXPECT_EQ(kCode + 4, c->regs[15]);
    EXPECT_EQ(1u, c->regs[1]) << "the instruction before the fault ran";
    // the same line as a fault traced back from the host (and as the interpreter's)
    EXPECT_EQ("tarvo: guest fault at 0x00f00000\n", err);
}

TEST_P(JitDiff, code_reached_a_few_times_is_interpreted_and_translated_when_reached_more_often) {
    uint32_t regs[15] = {0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        int cold;
        uint32_t rounds;
        uint64_t compiled;  // blocks translated
    } cases[] = {
        {"every block translated", 0, 5, 3},
        {"a loop of three rounds interpreted", 1, 3, 0},
        {"a loop of four rounds interpreted", 1, 4, 0},
        {"the start and the end interpreted, a loop of ten rounds translated", 1, 10, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // mov r1, #rounds; loop: add r2, r2, r1; subs r1, r1, #1; bne loop; then the end
        const std::vector<uint32_t> loop = {0xE3A01000u | k.rounds, 0xE0822001u, 0xE2511001u, 0x1AFFFFFCu};
        a32_jit_set_cold_interpretation(k.cold);
        const uint64_t before = c->blocks_compiled;
        check(loop, regs, 0, "a loop");
        EXPECT_EQ(100u + k.rounds * (k.rounds + 1u) / 2u, c->regs[2]) << "the interpreter's run";
        EXPECT_EQ(k.compiled, c->blocks_compiled - before);
    }
    // a fault in code that runs interpreted ends the run as in translated code
    a32_jit_set_cold_interpretation(1);
    arm({0xE3A01001u, 0xE5902000u, kSvcEnd});
    c->regs[0] = 0x00F00000u;
    c->regs[15] = kCode;
    c->cpsr = 0;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_jit_run(c));
    EXPECT_EQ("tarvo: guest fault at 0x00f00000\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(kCode + 4, c->regs[15]);
    EXPECT_EQ(1u, c->regs[1]);
    a32_jit_set_cold_interpretation(0);
}

TEST_P(JitDiff, a_word_access_across_a_page_boundary_works_or_faults_at_its_last_byte) {
    // both pages mapped: the load straddles them (cold path in the soft-TLB regime)
    uint32_t regs[15] = {kData + 0xFFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    check({0xE5801000u, 0xE5902000u, 0xE1D030B1u}, regs, 0, "straddling str/ldr/ldrh");
    if (GetParam() == 4096) return;
    // second page unmapped: every path reports the access's last byte and loads nothing
    std::vector<uint32_t> cold_full;  // loads off eight bases: the checks fill the cold area
    for (int k = 0; k < 16; k++) cold_full.push_back(0xE5903000u | (uint32_t)(4 + k % 8) << 16);
    cold_full.push_back(0xE5902000u);
    struct Case {
        const char *what;
        std::vector<uint32_t> words;  // the last one straddles from r0
        int interpreted;
    } cases[] = {
        {"a load, translated (its cold path)", {0xE5902000u}, 0},
        {"a load, interpreted", {0xE5902000u}, 1},
        {"a store, translated", {0xE5802000u}, 0},
        {"a store, interpreted", {0xE5802000u}, 1},
        {"a load joining a group", {0xE5103008u, 0xE5902000u}, 0},  // ldr r3, [r0, #-8]; ldr r2, [r0]
        {"a load after the cold area is full (inline check)", cold_full, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint32_t> words = k.words;
        words.push_back(kSvcEnd);
        arm(words);
        memset(c->regs, 0, sizeof c->regs);
        for (int r = 4; r < 12; r++) c->regs[r] = kData + 0x100u * (uint32_t)r;
        c->regs[0] = kData + 0x3FFE;
        c->regs[2] = 0x5A5A;
        c->regs[15] = kCode;
        c->cpsr = 0;
        a32_jit_set_cold_interpretation(k.interpreted);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_jit_run(c));
        testing::internal::GetCapturedStderr();
        a32_jit_set_cold_interpretation(0);
        EXPECT_EQ(kData + 0x4001, c->fault_addr);
        EXPECT_EQ(kCode + 4u * (uint32_t)(k.words.size() - 1), c->regs[15]);
        EXPECT_EQ(0x5A5Au, c->regs[2]);
    }
    // a byte store to a read-only page faults, a byte load from it does not
    ASSERT_EQ(0, a32_vm_mprotect(c, kData + 0x3000, 0x1000, A32_PROT_READ));
    a32_vm_sync_ctx(c);
    arm({0xE5D03000u, 0xE5C03000u, kSvcEnd});
    c->regs[0] = kData + 0x3000;
    c->regs[3] = 0xFFFF;
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_jit_run(c));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kData + 0x3000, c->fault_addr);
    EXPECT_EQ(kCode + 4, c->regs[15]);
    EXPECT_EQ(0u, c->regs[3]);
}

TEST_P(JitDiff, structure_loads_and_stores_reaching_an_unmapped_page_change_nothing) {
    if (GetParam() == 4096) return;  // the direct regime has no unmapped page after the data
    // vld4.8 {d0[]-d3[]}, [r4]! whose fourth byte is unmapped; vst3.16 {d4-d6}, [r4]! whose
    // last 8 bytes are: both fault, no register, no byte and no base changes
    struct Case {
        uint32_t word, base;
    } cases[] = {{0xF4A40F0Du, kData + 0x4000 - 3}, {0xF404444Du, kData + 0x4000 - 16}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.word);
        arm({k.word, kSvcEnd});
        for (uint32_t r = 0; r < 8; r++) c->vfp_d[r] = 0x0101010101010101ull * (r + 1);
        memset(a32test::host(kData + 0x4000 - 16), 0x5A, 16);
        c->regs[4] = k.base;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_jit_run(c));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(k.base, c->regs[4]);
        EXPECT_GE(c->fault_addr, k.base);
        EXPECT_LE(c->fault_addr, kData + 0x4000);
        for (uint32_t r = 0; r < 8; r++) EXPECT_EQ(0x0101010101010101ull * (r + 1), c->vfp_d[r]) << "d" << r;
        for (uint32_t o = 0; o < 16; o++) EXPECT_EQ(0x5A, a32test::host(kData + 0x4000 - 16)[o]);
    }
}

// VLDM and VSTM move one register after another in both engines: the D register that runs
// into an unmapped page faults at that page's first byte, the one before it has moved, the
// base is not written back.
TEST_P(JitDiff, vfp_multiple_transfers_reaching_an_unmapped_page_fault_at_its_first_byte) {
    if (GetParam() == 4096) return;  // the direct regime has no unmapped page after the data
    const uint32_t base = kData + 0x4000 - 12;
    for (uint32_t word : {0xECA40B08u /* vstmia r4!, {d0-d3} */, 0xECB40B08u /* vldmia r4!, {d0-d3} */}) {
        const bool load = word & (1u << 20);
        for (int interpreted : {0, 1}) {
            SCOPED_TRACE(testing::Message() << std::hex << word << (interpreted ? " interpreted" : " translated"));
            arm({word, kSvcEnd});
            for (uint32_t r = 0; r < 4; r++) c->vfp_d[r] = 0x0101010101010101ull * (r + 1);
            memset(a32test::host(base), 0x5A, 12);
            c->regs[4] = base;
            c->regs[15] = kCode;
            a32_jit_set_cold_interpretation(interpreted);
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            testing::internal::CaptureStderr();
            EXPECT_EQ(139, a32_jit_run(c));
            testing::internal::GetCapturedStderr();
            a32_jit_set_cold_interpretation(0);
            EXPECT_EQ(kData + 0x4000, c->fault_addr);
            EXPECT_EQ(base, c->regs[4]);
            EXPECT_EQ(load ? 0x5A5A5A5A5A5A5A5Aull : 0x0101010101010101ull, c->vfp_d[0]);
            for (uint32_t r = 1; r < 4; r++) EXPECT_EQ(0x0101010101010101ull * (r + 1), c->vfp_d[r]) << "d" << r;
            for (uint32_t o = 0; o < 12; o++)
                EXPECT_EQ(!load && o < 8 ? 0x01 : 0x5A, a32test::host(base)[o]) << o;
        }
    }
}

// A doubleword store post-indexed by a register writes its base back by that register
// (the address register of the store is not the offset's).
TEST_P(JitDiff, strd_and_ldrd_post_indexed_by_a_register_write_back_their_base) {
    // (r0 is the closing supervisor call's result: the base is r6)
    uint32_t regs[15] = {0, 12, 5, 6, 0, 0, kData + 0x100, 0, 0, 0, 0, 0, 0, 0, 0};
    check({0xE08620F1u}, regs, 0, "strd r2, r3, [r6], r1");
    EXPECT_EQ(kData + 0x10Cu, c->regs[6]);
    EXPECT_EQ(5u, word(kData + 0x100));
    EXPECT_EQ(6u, word(kData + 0x104));
    check({0xE00620F1u, 0xE00620F1u}, regs, 0, "strd r2, r3, [r6], -r1 twice");
    EXPECT_EQ(kData + 0x100u - 24u, c->regs[6]);
    check({0xE08620F1u, 0xE00640D1u}, regs, 0, "strd r2, r3, [r6], r1; ldrd r4, r5, [r6], -r1");
    EXPECT_EQ(kData + 0x100u, c->regs[6]);
}

TEST_P(JitDiff, untranslated_instructions_run_on_the_interpreter_in_the_middle_of_a_block) {
    // add r5, pc, r1, lsl r2 (a register-shifted operand read from the pc) is not
    // translated: it runs interpreted and the block goes on, with the floating-point
    // registers cached before it written back and those after it read again.
    uint32_t regs[15] = {kData, 5, 0x40400000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    check({0xE2811001u, 0xEC421B10u, 0xEE102A10u, 0xE08F5211u, 0xEE303A00u, 0xEC543B10u, 0xE0833004u}, regs, 0,
          "vmov, an interpreted instruction, vadd round trip");
}

// VFP and NEON arithmetic reads no flags, so flags that only they stand between a setter
// and the next full flag setter are dead and left out. A refused one of them leaves its
// block for the interpreter, though, and the flags it hands over must be exact: the block
// is translated again with VFP and NEON instructions as flag readers. Here cmp r1, r2 and
// movs r3, #0 would both be left out (the last cmp overwrites everything they set).
TEST_P(JitDiff, a_refused_vfp_instruction_leaves_its_block_with_exact_flags) {
    struct Case {
        const char *name;
        bool thumb;
        std::vector<uint32_t> arm_words;
        std::vector<uint16_t> halves;
        uint32_t refused_at;
    } cases[] = {
        // cmp r1, r2; movs r3, #0; vmrs r0, fpexc (not translated); cmp r1, r1; svc
        {"arm", false, {0xE1510002u, 0xE3B03000u, 0xEEF80A10u, 0xE1510001u, kSvcEnd}, {}, kCode + 8u},
        {"thumb", true, {}, {0x4291u, 0x2300u, 0xEEF8u, 0x0A10u, 0x4289u, 0xDF00u}, kCode + 4u},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.thumb) thumb(k.halves);
        else arm(k.arm_words);
        c->regs[1] = 1;
        c->regs[2] = 2;
        c->cpsr = 0xA0000000u | (k.thumb ? 0x20u : 0u);  // N and C set: 1 - 2 gives N, no C; movs Z
        c->regs[15] = kCode;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        uint32_t size = 0;
        void *code = a32_jit_compile_block(c, kCode, k.thumb ? 1 : 0, &size);
        ASSERT_NE(nullptr, code);
        uint32_t reason = a32_jit_run_block(c, (uint64_t)(uintptr_t)code, &g_dummy_entry, &g_cache_epoch, g_cache_epoch);
        EXPECT_EQ((uint32_t)A32_EXIT_UNDEFINED, reason);
        EXPECT_EQ(k.refused_at, c->regs[15] & ~1u);
        EXPECT_EQ(0x40000000u, c->cpsr & 0xF0000000u) << std::hex << c->cpsr;
    }
}

// Whole blocks of random floating point: unlike the lock-step tester, values stay in the
// register cache from one instruction to the next (S halves of cached D registers, Q
// registers of VDUP, evictions past 22 registers, conditional instructions that must not
// leave a slot stale on the skipped path), and FPSCR is read back in the middle.
TEST_P(JitDiff, random_vfp_blocks_match_the_interpreter) {
    std::mt19937 rng(0xF10A7000u ^ GetParam());
    const char *e = getenv("DIFFTEST_ROUNDS");
    const int n = e ? atoi(e) : 150;
    for (int thumb = 0; thumb < 2; thumb++) {
        thumb_code = thumb != 0;
        int compared = 0;
        for (int round = 0; round < n; round++) {
            std::vector<uint32_t> prog = vfprandom::program(rng, 24, !thumb, thumb != 0);
            uint32_t regs[15];
            for (uint32_t &r : regs) r = rng();
            regs[0] = kData + 0x100u;
            regs[1] = kData + 0x800u + (rng() & 0xFCu);
            regs[12] = regs[1];  // an address also where an IT block skips the instruction that sets it
            regs[13] = kData + 0x3000u;
            vfprandom::seed_registers(rng, c->vfp_d);
            c->fpscr = vfprandom::random_fpscr(rng);
            {  // the data area holds floating-point values too (VLDR, VLD1 read them)
                uint64_t fill[kDataBytes / 8];
                vfprandom::seed_registers(rng, reinterpret_cast<uint64_t(&)[32]>(fill[0]));
                for (size_t k = 32; k < kDataBytes / 8; k++) fill[k] = fill[k % 32] ^ (k * 0x9E3779B97F4A7C15ull & 0x000F000F000F000Full);
                memcpy(a32test::host(kData), fill, sizeof fill);
            }
            const char *only = getenv("JIT_DIFF_ROUND");
            if (only && atoi(only) != round + thumb * 100000) continue;
            std::string words;
            char buf[12];
            for (uint32_t x : prog) {
                snprintf(buf, sizeof buf, " %08x", x);
                words += buf;
            }
            if (!check(prog, regs, rng() & 0xF0000000u, (std::string(thumb ? "thumb:" : "arm:") + words).c_str(), true))
                continue;
            if (HasFailure()) {
                fprintf(stderr, "JIT_DIFF_ROUND=%d reproduces it\n", round + thumb * 100000);
                return;
            }
            compared++;
        }
        // most programs end normally (the rest fault on a misaligned address, as they should)
        if (!getenv("JIT_DIFF_ROUND")) {
            EXPECT_GT(compared, n / 2) << (thumb ? "thumb" : "arm");
        }
    }
    thumb_code = false;
}

// The random blocks above as the body of a loop that runs three times back to its own
// start (subs lr, lr, #1; bne): the second translation's pinned registers carry values
// from one round to the next, through S, D and Q views, loads, stores and exits.
TEST_P(JitDiff, random_vfp_self_loops_match_the_interpreter) {
    std::mt19937 rng(0x5E1F100Fu ^ GetParam());
    const char *e = getenv("DIFFTEST_ROUNDS");
    const int n = e ? atoi(e) : 100;
    int compared = 0;
    for (int round = 0; round < n; round++) {
        std::vector<uint32_t> prog = vfprandom::program(rng, 16, true, false);
        prog.push_back(0xE25EE001u);  // subs lr, lr, #1 (the programs leave lr alone)
        prog.push_back(0x1A000000u | ((0u - (uint32_t)(prog.size() + 1)) & 0xFFFFFFu));  // bne to the start
        uint32_t regs[15];
        for (uint32_t &r : regs) r = rng();
        regs[0] = kData + 0x100u;
        regs[1] = kData + 0x800u + (rng() & 0xFCu);
        regs[12] = regs[1];
        regs[13] = kData + 0x3000u;
        regs[14] = 3;
        vfprandom::seed_registers(rng, c->vfp_d);
        c->fpscr = vfprandom::random_fpscr(rng);
        {
            uint64_t fill[kDataBytes / 8];
            vfprandom::seed_registers(rng, reinterpret_cast<uint64_t(&)[32]>(fill[0]));
            for (size_t k = 32; k < kDataBytes / 8; k++) fill[k] = fill[k % 32] ^ (k * 0x9E3779B97F4A7C15ull & 0x000F000F000F000Full);
            memcpy(a32test::host(kData), fill, sizeof fill);
        }
        const char *only = getenv("JIT_DIFF_ROUND");
        if (only && atoi(only) != round) continue;
        std::string words = "loop:";
        char buf[12];
        for (uint32_t x : prog) {
            snprintf(buf, sizeof buf, " %08x", x);
            words += buf;
        }
        if (!check(prog, regs, rng() & 0xF0000000u, words.c_str(), true)) continue;
        if (HasFailure()) {
            fprintf(stderr, "JIT_DIFF_ROUND=%d reproduces it\n", round);
            return;
        }
        compared++;
    }
    if (!getenv("JIT_DIFF_ROUND")) {
        EXPECT_GT(compared, n / 3);
    }
}

// Floating-point values for a data area and the register file: mostly ordinary, with
// subnormals now and then (NEON arithmetic flushes them, scalar VFP arithmetic does not).
void fill_floats(float *f, size_t n, uint32_t salt) {
    for (size_t i = 0; i < n; i++)
        f[i] = (i % 7u == 3u) ? 1e-39f * (float)(i % 5u + 1u) : 0.25f * (float)((i * 37u + salt) % 101u) - 12.0f;
}

// Loops that branch back to their own start keep their registers in host registers across
// iterations (a preheader loads them once): a NEON-only loop stays in NEON mode throughout,
// a mixed one switches; S, D and Q views of one register, loads into cached registers,
// stores from them and the loop exit all agree with the interpreter.
TEST_P(JitDiff, floating_point_self_loops_match_the_interpreter) {
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t regs[15];
    } cases[] = {
        {"neon: vld1, vmul, vadd, vmla accumulating in q8/q9, vst1 each round",
         {0xF2C00050u, 0xF2C02050u, 0xF4200A8Du, 0xF4212A8Du, 0xF3004D52u, 0xF2400DC4u, 0xF4204A8Fu, 0xF2442D52u,
          0xF4430A8Fu, 0xE2522001u, 0x1AFFFFF6u},
         {kData, kData + 0x800, 40, kData + 0x3000}},
        {"mixed: vldr s0/s1, vmla s2, neon vadd d2, vmov r5 from s5, vstr, vmul d5, vadd q3",
         {0xED900A00u, 0xEDD10A00u, 0xEE001A20u, 0xF2022D03u, 0xEE125A90u, 0xED831A00u, 0xF3025D12u, 0xF2066D48u,
          0xE2800004u, 0xE2811004u, 0xE2522001u, 0x1AFFFFF3u},
         {kData + 0x100, kData + 0x900, 50, kData + 0x3100}},
        {"neon loop of 150 rounds, past the back edge's periodic checks",
         {0xF2C00050u, 0xF2C02050u, 0xF4200A8Du, 0xF4212A8Du, 0xF3004D52u, 0xF2400DC4u, 0xF4204A8Fu, 0xF2442D52u,
          0xF4430A8Fu, 0xE2522001u, 0x1AFFFFF6u},
         {kData, kData + 0x800, 150, kData + 0x3000}},
        {"neon: vld1 of two Q registers with write-back into registers the loop keeps dirty",
         // loop: vld1.32 {d0-d3}, [r0]!; vmul.f32 q1, q1, q0; vadd.f32 q8, q8, q0;
         // vadd.f32 q9, q9, q1; subs r2, r2, #1; bne loop
         {0xF420028Du, 0xF3022D50u, 0xF2400DC0u, 0xF2422DC2u, 0xE2522001u, 0x1AFFFFF9u},
         {kData + 0x40, 0, 100}},
        {"neon: vld1 of two D registers (an odd first one) with write-back",
         // loop: vld1.32 {d21-d22}, [r0]!; vadd.f32 d16, d16, d21; vadd.f32 d17, d17, d22;
         // subs r2, r2, #1; bne loop
         {0xF4605A8Du, 0xF2400DA5u, 0xF2411DA6u, 0xE2522001u, 0x1AFFFFFAu},
         {kData + 0x44, 0, 100}},
    };
    for (const Case &k : cases) {
        fill_floats(reinterpret_cast<float *>(a32test::host(kData)), kDataBytes / 4, 0);
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 11);
        c->fpscr = 0;
        check(k.words, k.regs, 0, k.name);
        c->fpscr = 0x01000000u;  // flush-to-zero for the scalar arithmetic too
        check(k.words, k.regs, 0, k.name);
    }
    // The mixed loop translated while FPSCR's mode bits are zero: its NEON additions and
    // multiplications run under the guest's FPCR unless an operand is out of range (the
    // subnormals take the NEON-mode path, counted). Entered later with flush-to-zero set,
    // the block leaves at its start and the loop runs interpreted, with the same results.
    const Case &mixed = cases[1];
    auto start = [&](uint32_t fpscr) {
        arm(mixed.words);
        fill_floats(reinterpret_cast<float *>(a32test::host(kData)), kDataBytes / 4, 0);
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 11);
        c->fpscr = fpscr;
        memcpy(c->regs, mixed.regs, sizeof mixed.regs);
        c->regs[15] = kCode;
        c->cpsr = 0;
    };
    start(0);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    c->stats = 1;
    c->fpcr_slow = 0;
    a32_jit_run(c);
    c->stats = 0;
    EXPECT_GT(c->fpcr_slow, 0u) << "subnormal operands take the NEON-mode path";
    start(0x01000000u);
    a32_jit_run(c);  // the translation made for mode bits zero
    State jit = capture();
    start(0x01000000u);
    a32_interp_run(c, 100000);
    State ref = capture();
    EXPECT_TRUE(memcmp(jit.vfp, ref.vfp, sizeof jit.vfp) == 0 && jit.fpscr == ref.fpscr && jit.data == ref.data &&
                memcmp(jit.regs, ref.regs, sizeof jit.regs) == 0)
        << diff(jit, ref);
}

// A fault inside a translated loop while cached registers are dirty (newer than the
// context): the context, from which a guest signal handler's frame is built, holds every
// register's value at the faulting instruction. The load of the second round faults.
TEST_P(JitDiff, a_fault_inside_a_loop_leaves_the_dirty_registers_exact_in_the_context) {
    // loop: vld1.32 {d0-d1}, [r0]!; vadd.f32 q8, q8, q0; vmla.f32 s6, s0, s1; ldr r3, [r1];
    // add r1, r1, r4; subs r2, r2, #1; bne loop
    const std::vector<uint32_t> words = {0xF4200A8Du, 0xF2400DC0u, 0xEE003A20u, 0xE5913000u,
                                         0xE0811004u, 0xE2522001u, 0x1AFFFFF9u, kSvcEnd};
    const uint32_t bad = GetParam() == 4096 ? 0x00F00000u : kData + 0x4000u;
    auto start = [&] {
        arm(words);
        fill_floats(reinterpret_cast<float *>(a32test::host(kData)), kDataBytes / 4, 3);
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 5);
        c->fpscr = 0;
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = kData;
        c->regs[1] = kData + 0x10;
        c->regs[2] = 10;
        c->regs[4] = bad - (kData + 0x10);
        c->regs[15] = kCode;
        c->cpsr = 0;
    };
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_interp_run(c, 100000));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(kCode + 12, c->regs[15]) << "the interpreter stops at the second round's load";
    uint64_t want[32];
    memcpy(want, c->vfp_d, sizeof want);
    const uint32_t want_r0 = c->regs[0];
    start();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    auto same = [&] {
        bool ok = memcmp(want, c->vfp_d, sizeof want) == 0 && c->regs[15] == kCode + 12 && c->regs[0] == want_r0;
        for (int r = 0; r < 32 && !ok; r++)
            if (want[r] != c->vfp_d[r])
                fprintf(stderr, "d%d jit=0x%016llx interp=0x%016llx\n", r, (unsigned long long)c->vfp_d[r],
                        (unsigned long long)want[r]);
        return ok;
    };
    expect_fault_leaves(same);
}

// A load of two Q registers into cached registers that are dirty, whose second half lies
// in an unreadable page: it faults with every register as it was before the load, as in
// the interpreter. (Regression: the paired host load fills the first register before the
// second half faults, unless the end of the range is read first.)
TEST_P(JitDiff, a_paired_neon_load_that_faults_in_its_second_half_changes_no_register) {
    // loop: vld1.32 {d0-d3}, [r0]!; vmul.f32 q1, q1, q0; vadd.f32 q8, q8, q0;
    // vadd.f32 q9, q9, q1; subs r2, r2, #1; bne loop
    const std::vector<uint32_t> words = {0xF420028Du, 0xF3022D50u, 0xF2400DC0u, 0xF2422DC2u,
                                         0xE2522001u, 0x1AFFFFF9u, kSvcEnd};
    const uint32_t end = kData + kDataBytes;  // nothing readable from here
    if (GetParam() == 4096) {
        ASSERT_EQ(0, a32_vm_mprotect(c, end - 0x1000, 0x1000, 0));
    }
    auto start = [&] {
        arm(words);
        fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x3000 / 4, 7);
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 9);
        c->fpscr = 0;
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = (GetParam() == 4096 ? end - 0x1000 : end) - 16 - 3 * 32;  // the 4th round straddles
        c->regs[2] = 10;
        c->regs[15] = kCode;
        c->cpsr = 0;
    };
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_interp_run(c, 100000));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(kCode, c->regs[15]) << "the interpreter stops at the fourth round's load";
    uint64_t want[32];
    memcpy(want, c->vfp_d, sizeof want);
    const uint32_t want_r0 = c->regs[0];
    start();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    auto same = [&] {
        bool ok = memcmp(want, c->vfp_d, sizeof want) == 0 && c->regs[15] == kCode && c->regs[0] == want_r0;
        for (int r = 0; r < 32 && !ok; r++)
            if (want[r] != c->vfp_d[r])
                fprintf(stderr, "d%d jit=0x%016llx interp=0x%016llx\n", r, (unsigned long long)c->vfp_d[r],
                        (unsigned long long)want[r]);
        return ok;
    };
    expect_fault_leaves(same);
}

// A VLDM of four D registers inside a loop whose fourth round runs into the unreadable page
// half-way, while cached registers are dirty: the registers it loaded before the fault
// stay loaded, as on the interpreter, and the base, the fault address and every other
// register are the interpreter's.
TEST_P(JitDiff, a_multiple_load_that_faults_part_way_leaves_what_it_loaded) {
    // loop: vldmia r0!, {d0-d3}; vadd.f32 q8, q8, q0; vadd.f32 q9, q9, q1; subs r2, r2, #1;
    // bne loop
    const std::vector<uint32_t> words = {0xECB00B08u, 0xF2400DC0u, 0xF2422DC2u, 0xE2522001u, 0x1AFFFFFAu, kSvcEnd};
    const uint32_t end = (GetParam() == 4096 ? kData + kDataBytes - 0x1000 : kData + kDataBytes);
    if (GetParam() == 4096) {
        ASSERT_EQ(0, a32_vm_mprotect(c, end, 0x1000, 0));
    }
    auto start = [&] {
        arm(words);
        fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x3000 / 4, 5);
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 17);
        c->fpscr = 0;
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = end - 16 - 3 * 32;
        c->regs[2] = 10;
        c->regs[15] = kCode;
        c->cpsr = 0;
    };
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_interp_run(c, 100000));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(kCode, c->regs[15]) << "the interpreter stops at the fourth round's load";
    uint64_t want[32];
    memcpy(want, c->vfp_d, sizeof want);
    const uint32_t want_r0 = c->regs[0], want_fault = c->fault_addr;
    start();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    auto same = [&] {
        bool ok = memcmp(want, c->vfp_d, sizeof want) == 0 && c->regs[15] == kCode && c->regs[0] == want_r0 &&
                  c->fault_addr == want_fault;
        for (int r = 0; r < 32; r++)
            if (want[r] != c->vfp_d[r])
                fprintf(stderr, "d%d jit=0x%016llx interp=0x%016llx\n", r, (unsigned long long)c->vfp_d[r],
                        (unsigned long long)want[r]);
        if (!ok) fprintf(stderr, "r0 0x%08x (0x%08x) fault 0x%08x (0x%08x)\n", c->regs[0], want_r0, c->fault_addr, want_fault);
        return ok;
    };
    expect_fault_leaves(same);
}

// Two pair loads off one base with write-back: the second addresses from the first one's
// host address, and the first probes the range of both. Wherever the fourth round meets
// the unreadable page (in either load, in its second half or all of it) the registers, the
// base, the faulting instruction and the fault address are the interpreter's.
TEST_P(JitDiff, a_second_pair_load_off_the_same_base_faults_as_the_interpreter) {
    // loop: vld1.32 {d0-d3}, [r0]!; vld1.32 {d4-d7}, [r0]!; vadd.f32 q8, q8, q0;
    // vadd.f32 q9, q9, q2; subs r2, r2, #1; bne loop
    const std::vector<uint32_t> words = {0xF420028Du, 0xF420428Du, 0xF2400DC0u, 0xF2422DC4u,
                                         0xE2522001u, 0x1AFFFFF9u, kSvcEnd};
    const uint32_t end = (GetParam() == 4096 ? kData + kDataBytes - 0x1000 : kData + kDataBytes);
    if (GetParam() == 4096) {
        ASSERT_EQ(0, a32_vm_mprotect(c, end, 0x1000, 0));
    }
    struct Case {
        const char *name;
        uint32_t at;        // the first load of the faulting round
        uint32_t rounds;    // rounds before it
        uint32_t faulting;  // the load that faults: 0 the first, 4 the second
    } cases[] = {{"second load's second half unreadable", end - 48, 3, 4},
                 {"second load unreadable", end - 32, 3, 4},
                 {"first load's second half unreadable", end - 16, 3, 0},
                 {"first load unreadable", end, 3, 0},
                 // the probed last byte reads, the load's first half does not
                 {"first load's first half unreadable", kData - 16, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto start = [&] {
            arm(words);
            fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x3000 / 4, 7);
            fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 9);
            c->fpscr = 0;
            memset(c->regs, 0, sizeof c->regs);
            c->regs[0] = k.at - k.rounds * 64;
            c->regs[2] = 10;
            c->regs[15] = kCode;
            c->cpsr = 0;
        };
        start();
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_interp_run(c, 100000));
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(kCode + k.faulting, c->regs[15]) << "the interpreter stops at the fourth round";
        uint64_t want[32];
        memcpy(want, c->vfp_d, sizeof want);
        const uint32_t want_r0 = c->regs[0], want_fault = c->fault_addr;
        start();
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        auto same = [&] {
            bool ok = memcmp(want, c->vfp_d, sizeof want) == 0 && c->regs[15] == kCode + k.faulting &&
                      c->regs[0] == want_r0 && c->fault_addr == want_fault;
            if (!ok)
                fprintf(stderr, "pc 0x%08x r0 0x%08x (0x%08x) fault 0x%08x (0x%08x)\n", c->regs[15], c->regs[0], want_r0,
                        c->fault_addr, want_fault);
            return ok;
        };
        expect_fault_leaves(same);
    }
}

TEST_P(JitDiff, the_generic_timer_reads_translated_in_both_instruction_sets) {
    // mrc p15, 0, r1, c14, c0, 0 (CNTFRQ); mrrc p15, 1, r2, r3, c14 twice (CNTVCT); and
    // the Thumb-2 mrrc. No undefined exit is taken: the reads are translated, not interpreted.
    uint64_t freq;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(freq));
    struct Case {
        const char *name;
        std::vector<uint32_t> arm;
        std::vector<uint16_t> thumb;
    } cases[] = {
        {"a32", {0xEE1E1F10u, 0xEC532F1Eu, 0xEC554F1Eu, kSvcEnd}, {}},
        {"t32", {}, {0xEC53u, 0x2F1Eu, 0xEC55u, 0x4F1Eu, 0xDF00u}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.arm.empty()) thumb(k.thumb);
        else arm(k.arm);
        memset(c->regs, 0, sizeof c->regs);
        c->regs[15] = kCode;
        c->stats = 1;
        memset(c->exits, 0, sizeof c->exits);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        c->stats = 0;
        EXPECT_EQ(0u, c->exits[4]) << "an undefined-instruction exit";
        if (!k.arm.empty()) {
            EXPECT_EQ((uint32_t)freq, c->regs[1]);
        }
        uint64_t t0 = (uint64_t)c->regs[3] << 32 | c->regs[2], t1 = (uint64_t)c->regs[5] << 32 | c->regs[4];
        EXPECT_NE(0u, t0);
        EXPECT_LE(t0, t1);
    }
}

TEST_P(JitDiff, a_signal_frame_written_onto_executable_code_waits_for_no_lock_in_the_handler) {
    // The guest counts in a translated self-loop until a flag is set, then faults; its
    // SIGSEGV frame lands on the stack, which is executable here. Another thread holds
    // the JIT lock from before the fault, as a reset does while it waits for every
    // execution lease. The faulting thread must give its lease back (the block leaves and
    // the frame's invalidation runs later) instead of waiting for the lock inside the host
    // signal handler; then the reset goes through and the guest's handler runs.
    const std::vector<uint32_t> loop = {0xE5940000u, 0xE2888001u, 0xE5848008u, 0xE3500000u, 0x15961000u,
                                        0xEAFFFFF9u};
    arm(loop);
    const uint32_t handler[] = {0xE3A03037u, kSvcEnd};  // mov r3, #55; svc
    memcpy(a32test::host(kCode + 0x400u), handler, sizeof handler);
    const uint32_t act[5] = {kCode + 0x400u, 0, 0, 0, 0};
    memcpy(a32test::host(kData + 0x40u), act, sizeof act);
    a32_signals_set_thread_ctx(c);
    ASSERT_EQ(0, a32_signals_init());
    ASSERT_EQ(0, a32_sys_rt_sigaction(c, 11, kData + 0x40u, 0, 8));
    memset(c->regs, 0, sizeof c->regs);
    c->regs[4] = kData;
    c->regs[6] = 0x00F00000u;       // unmapped
    c->regs[13] = kCode + 0x3800u;  // the stack lies in executable code
    c->regs[15] = kCode;
    auto *go = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData));
    auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData + 8u));
    go->store(0);
    count->store(0);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    bool looping = false, lease_returned = false;
    std::thread holder([&] {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::seconds(60);
        while (count->load() < 1000u && clock::now() < deadline) std::this_thread::yield();
        looping = count->load() >= 1000u;
        a32_jit_lock();
        go->store(1);
        deadline = clock::now() + std::chrono::seconds(30);
        while (a32_jit_leases_for_tests() != 0 && clock::now() < deadline) std::this_thread::yield();
        lease_returned = a32_jit_leases_for_tests() == 0;
        if (lease_returned) a32_jit_reset_cache_locked(nullptr);
        a32_jit_unlock();
    });
    a32_jit_run(c);
    holder.join();
    a32_signals_set_thread_ctx(nullptr);
    a32_signals_reset_for_tests();
    EXPECT_TRUE(looping);
    EXPECT_TRUE(lease_returned) << "the faulting thread kept its lease while it waited for the lock";
    EXPECT_EQ(55u, c->regs[3]) << "the guest's handler ran";
}

TEST_P(JitDiff, a_self_loop_leaves_for_a_reset_and_for_code_replaced_by_another_thread) {
    // loop: ldr r0, [r4]; add r8, r8, #1; str r8, [r4, #8]; cmp r0, #0; beq loop; svc.
    // Another thread resets the cache while the loop runs (the reset waits for the
    // loop's execution lease), then replaces the branch with mov r3, #55 and invalidates
    // the range: the loop must leave its block both times and run the new code. Should it
    // never leave, the flag at r4 ends it the old way after a while (r3 stays 0).
    const std::vector<uint32_t> loop = {0xE5940000u, 0xE2888001u, 0xE5848008u, 0xE3500000u, 0x0AFFFFFAu,
                                        kSvcEnd};
    arm(loop);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[4] = kData;
    c->regs[15] = kCode;
    auto *go = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData));
    auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData + 8u));
    go->store(0);
    count->store(0);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    using clock = std::chrono::steady_clock;
    bool ran_after_reset = false;
    double reset_seconds = 0;
    std::atomic<bool> finished{false};
    // a loop that never leaves would keep the reset waiting: the flag ends it after 40 s
    std::thread watchdog([&] {
        auto deadline = clock::now() + std::chrono::seconds(40);
        while (!finished.load() && clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        go->store(1);
    });
    std::thread other([&] {
        auto deadline = clock::now() + std::chrono::seconds(60);
        while (count->load() < 1000u && clock::now() < deadline) std::this_thread::yield();
        auto t0 = clock::now();
        a32_jit_lock();
        a32_jit_reset_cache_locked(nullptr);
        a32_jit_unlock();
        reset_seconds = std::chrono::duration<double>(clock::now() - t0).count();
        uint32_t at_reset = count->load();
        deadline = clock::now() + std::chrono::seconds(20);
        while (count->load() < at_reset + 1000u && clock::now() < deadline) std::this_thread::yield();
        ran_after_reset = count->load() >= at_reset + 1000u;
        const uint32_t mov_r3 = 0xE3A03037u;
        memcpy(a32test::host(kCode + 16u), &mov_r3, 4);
        a32_jit_invalidate_range(nullptr, kCode + 16u, kCode + 20u);
        // wait until the count stands still (the loop left), at most 30 s
        deadline = clock::now() + std::chrono::seconds(30);
        uint32_t last = count->load();
        auto still = clock::now();
        while (clock::now() < deadline && clock::now() - still < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            uint32_t now = count->load();
            if (now != last) {
                last = now;
                still = clock::now();
            }
        }
        go->store(1);
    });
    a32_jit_run(c);
    other.join();
    finished.store(true);
    watchdog.join();
    EXPECT_LT(reset_seconds, 30.0) << "the reset waited for the looping thread";
    EXPECT_TRUE(ran_after_reset);
    EXPECT_EQ(55u, c->regs[3]) << "the loop kept running the replaced code";
}

TEST_P(JitDiff, an_exclusive_pair_around_an_interpreted_instruction_succeeds) {
    // Thumb: loop: ldrex r1, [r0]; mrc p15, 0, r3, c14, c0, 0 (CNTFRQ: not translated in
    // Thumb code, the interpreter runs it); adds r1, #1; strex r2, r1, [r0]; adds r4, #1;
    // cmp r4, #200; beq out; cmp r2, #0; bne loop; out: svc. The trip through the
    // dispatcher and the interpreter between the two must not make every strex fail.
    thumb({0xE850u, 0x1F00u, 0xEE1Eu, 0x3F10u, 0x3101u, 0xE840u, 0x1200u, 0x3401u, 0x2CC8u, 0xD002u, 0x2A00u,
           0xD1F3u, 0xBF00u, 0xDF00u});
    memset(c->regs, 0, sizeof c->regs);
    c->regs[0] = kData + 0x200u;
    c->regs[15] = kCode;
    put(kData + 0x200u, 41);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    EXPECT_LT(c->regs[4], 200u) << "strex never succeeded";
    EXPECT_EQ(0u, c->regs[2]);
    EXPECT_EQ(42u, word(kData + 0x200u));
}

TEST_P(JitDiff, an_open_exclusive_reservation_is_re_armed_only_while_memory_holds_its_value) {
    // strex r2, r1, [r0] run on its own after a clrex: it can only succeed through the
    // reservation the context notes for an earlier ldrex (what the entry into translated
    // code re-arms after a trip through the dispatcher), and only while the word is unchanged.
    struct Case {
        const char *name;
        bool open;
        uint32_t noted;
        uint32_t status;
        uint32_t after;
    } cases[] = {{"open, memory unchanged", true, 7, 0, 99}, {"open, memory changed since", true, 8, 1, 7},
                 {"closed", false, 7, 1, 7}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        put(kData + 0x300u, 7);
        thumb({0xF3BFu, 0x8F2Fu, 0xDF00u});  // clrex; svc
        memset(c->regs, 0, sizeof c->regs);
        c->regs[15] = kCode;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        EXPECT_EQ(0u, c->excl_host) << "clrex closes the reservation";
        thumb({0xE840u, 0x1200u, 0xDF00u});  // strex r2, r1, [r0]; svc
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = kData + 0x300u;
        c->regs[1] = 99;
        c->regs[2] = 5;
        c->regs[15] = kCode;
        c->excl_host = k.open ? (uint64_t)(uintptr_t)a32test::host(kData + 0x300u) : 0;
        c->excl_value = k.noted;
        c->excl_size = 4;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        EXPECT_EQ(k.status, c->regs[2]);
        EXPECT_EQ(k.after, word(kData + 0x300u));
        EXPECT_EQ(0u, c->excl_host) << "strex closes the reservation";
    }
}

// Random Thumb integer code where flag-setting instructions meet loads and stores that may
// fault: 16-bit logical, move and shift instructions (whose N and Z translated code may
// keep out of NZCV while only a fault could read them), 16- and 32-bit single accesses
// off r0 and sp, and off r6, which points at an unmapped page in a third of the
// programs, and the flag readers that end such a stretch (ADCS, IT, a conditional
// branch). A program that faults stops at the access in both engines with the same
// registers and flags. Words in check()'s form: a 16-bit instruction is h << 16 | 0xFFFF.
uint32_t t16(uint32_t h) { return h << 16 | 0xFFFFu; }
uint32_t t32(uint32_t h1, uint32_t h2) { return h1 << 16 | h2; }

std::vector<uint32_t> random_thumb_flags_program(std::mt19937 &rng, int n) {
    auto lo = [&] { return 1u + rng() % 5u; };  // r1-r5
    std::vector<uint32_t> prog;
    while ((int)prog.size() < n) {
        uint32_t d = lo(), m = lo();
        switch (rng() % 10u) {
        case 0:
        case 1: { /* ANDS EORS TST ORRS MULS BICS MVNS */
            static const uint32_t ops[] = {0, 1, 8, 12, 13, 14, 15};
            prog.push_back(t16(0x4000u | ops[rng() % 7u] << 6 | m << 3 | d));
            break;
        }
        case 2: /* MOVS #imm8, now and then zero */
            prog.push_back(t16(0x2000u | d << 8 | ((rng() & 3u) ? rng() % 256u : 0u)));
            break;
        case 3: /* LSLS (MOVS Rd, Rm at #0), LSRS, ASRS #imm */
            prog.push_back(t16((rng() % 3u) << 11 | ((rng() & 1u) ? rng() % 32u : 0u) << 6 | m << 3 | d));
            break;
        case 4:
        case 5: { /* 16-bit single accesses */
            uint32_t base = (rng() % 3u) ? 0u : 6u, l = rng() & 1u;
            switch (rng() % 5u) {
            case 0: prog.push_back(t16(0x6000u | l << 11 | (rng() % 32u) << 6 | base << 3 | d)); break;
            case 1: prog.push_back(t16(0x7000u | l << 11 | (rng() % 32u) << 6 | base << 3 | d)); break;
            case 2: prog.push_back(t16(0x8000u | l << 11 | (rng() % 32u) << 6 | base << 3 | d)); break;
            case 3: prog.push_back(t16(0x9000u | l << 11 | d << 8 | rng() % 256u)); break; /* [sp, #imm8 x 4] */
            default: prog.push_back(t16(0x5000u | (rng() % 8u) << 9 | 7u << 6 | base << 3 | d)); break; /* [Rn, r7] */
            }
            break;
        }
        case 6: { /* AND.W EOR.W ORR.W BIC.W with a shifted register, into r1-r5 or r8-r12 */
            static const uint32_t ops[] = {0xEA00u, 0xEA80u, 0xEA40u, 0xEA20u};
            uint32_t rd = (rng() & 3u) ? d : 8u + rng() % 5u, sh = rng() % 32u;
            prog.push_back(t32(ops[rng() % 4u] | lo(), (sh >> 2) << 12 | rd << 8 | (sh & 3u) << 6 | (rng() % 4u) << 4 | m));
            break;
        }
        case 7: { /* LDR.W STR.W [Rn, #imm12] and LDR [r0, #4]! */
            uint32_t base = (rng() % 3u) ? 0u : 6u;
            if (rng() % 4u == 0) prog.push_back(t32(0xF850u, d << 12 | 0x0F04u));
            else prog.push_back(t32(((rng() & 1u) ? 0xF8D0u : 0xF8C0u) | base, d << 12 | (rng() % 256u) * 4u));
            break;
        }
        case 8: /* ADCS, CMP, or an IT block with one MOV */
            switch (rng() % 3u) {
            case 0: prog.push_back(t16(0x4140u | m << 3 | d)); break;
            case 1: prog.push_back(t16(0x4280u | m << 3 | d)); break;
            default:
                prog.push_back(t16(0xBF08u | (rng() % 14u) << 4));
                prog.push_back(t16(0x4600u | m << 3 | d));
                break;
            }
            break;
        default: /* a conditional branch over the next instruction */
            prog.push_back(t16(0xD000u | (rng() % 14u) << 8));
            prog.push_back(t16(0x3000u | d << 8 | rng() % 256u));  /* ADDS #imm8 */
            break;
        }
    }
    return prog;
}

TEST_P(JitDiff, random_thumb_flag_and_access_blocks_match_the_interpreter_also_when_they_fault) {
    const uint32_t bad = GetParam() == 4096 ? 0x00F00000u : kData + 0x4000u;
    const int rounds = getenv("JIT_DIFF_ROUNDS") ? atoi(getenv("JIT_DIFF_ROUNDS")) : 400;
    const Program named[] = {
        // Regression: the host fault of the store left NZCV as the LSLS had set it (N from
        // r5 << 9): the MOVS's own N and Z were put into the context but not into the flags
        // the run leaves with.
        {"regression: lsls r5, r5, #9; movs r4, #0x2f; str.w r5, [r6, #0x9c] faults",
         {t16(0x026Du), t16(0x242Fu), t32(0xF8C6u, 0x509Cu)}},
        {"ands r1, r4; eor.w r1, r1, r11 (the result overwritten); ldr r2, [r6, #4] faults",
         {t16(0x4021u), t32(0xEA81u, 0x010Bu), t16(0x6872u)}},
        {"tst r2, r3; ldrb r1, [r0, #1]; ldr.w r4, [r6, #8] faults", {t16(0x421Au), t16(0x7841u), t32(0xF8D6u, 0x4008u)}},
        {"muls r1, r2; str r1, [sp, #4]; ldrh r3, [r6] faults; cmp r1, r2",
         {t16(0x4351u), t16(0x9101u), t16(0x8833u), t16(0x4291u)}},
        // VFP and NEON arithmetic reads no flags, but a fault after it reads them all
        {"cmp r4, r3; movs r1, #0; vadd.f64 d0, d1, d2; vmov r2, s1; ldr r4, [r6, #4] faults",
         {t16(0x429Cu), t16(0x2100u), t32(0xEE31u, 0x0B02u), t32(0xEE10u, 0x2A90u), t16(0x6874u)}},
        {"cmp r4, r3; vadd.i32 q0, q1, q2; vmov.32 r2, d0[1]; adcs r1, r2 (C from the cmp)",
         {t16(0x429Cu), t32(0xEF22u, 0x0844u), t32(0xEE30u, 0x2B10u), t16(0x4151u)}},
        {"movs r1, #200; loop: ands r3, r1; ldr r4, [r0, #4]; adds r2, r2, r4; subs r1, #1; bne loop",
         {t16(0x21C8u), t16(0x400Bu), t16(0x6844u), t16(0x1912u), t16(0x3901u), t16(0xD1FAu)}},
    };
    auto run_all = [&] {
        a32_signals_set_thread_ctx(c);
        a32_signals_init();
        c->faults_as_exit = 1;
        thumb_code = true;
        for (const Program &p : named) {
            uint32_t regs[15] = {kData + 0x800u, 0x80000001u, 0, 0xFFFFFFFFu, 5, 0x00400001u, bad, 0,
                                 0,              0,           0, 7,           0, kData + 0x2000u, 0};
            check(p.words, regs, 0x30000000u, p.name);
            if (HasFailure()) fprintf(stderr, "%s\n%s", p.name, last_diff.c_str());
        }
        std::mt19937 rng(0x7F1A6u ^ GetParam());
        for (int round = 0; round < rounds && !HasFailure(); round++) {
            std::vector<uint32_t> prog = random_thumb_flags_program(rng, 12);
            uint32_t regs[15];
            for (uint32_t &r : regs) r = (rng() & 3u) == 0 ? rng() % 3u : rng();
            regs[0] = kData + 0x800u;
            regs[6] = round % 3 == 0 ? bad : kData + 0x1000u;
            regs[7] = (rng() % 16u) * 4u;
            regs[13] = kData + 0x2000u;
            std::string name = "thumb round " + std::to_string(round) + ":";
            char buf[12];
            for (uint32_t x : prog) {
                snprintf(buf, sizeof buf, " %08x", x);
                name += buf;
            }
            check(prog, regs, rng() & 0xF0000000u, name.c_str());
            if (HasFailure()) fprintf(stderr, "%s\n%s", name.c_str(), last_diff.c_str());
        }
        exit(HasFailure() ? 1 : 0);
    };
    // the direct regime's faults come as host signals: handled in a child of the test
    EXPECT_EXIT(run_all(), testing::ExitedWithCode(0), "");
}

// A Q operation whose destination is held as its two D halves (just written from core
// registers), whose source is cached whole: the halves give way to the result.
TEST_P(JitDiff, a_q_operation_over_a_register_held_in_halves_writes_it_whole) {
    fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 13);
    // vmov d14, r0, r1; vmov d15, r2, r3; vadd.f32 q3, q3, q4; vorr q7, q3, q3 (vmov);
    // vmov r4, r5, d14; vmov r6, r7, d15
    const std::vector<uint32_t> prog = {0xEC410B1Eu, 0xEC432B1Fu, 0xF2066D48u, 0xF226E156u, 0xEC554B1Eu, 0xEC576B1Fu};
    const uint32_t regs[15] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
    check(prog, regs, 0, "vorr over d14 and d15");
}

// Loops entered through code before their head, with the back edge conditional or (a loop
// tested at its top) unconditional, in both instruction sets; the NEON one loads two pairs
// off one base each round.
TEST_P(JitDiff, loops_whose_head_lies_inside_a_block_run_alike) {
    fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x1000 / 4, 11);
    const Program arm_programs[] = {
        // mov r0, #0; mov r1, #5; loop: add r0, r0, r1; subs r1, r1, #1; bne loop; add r2, r0, #1
        {"a32 countdown", {0xE3A00000u, 0xE3A01005u, 0xE0800001u, 0xE2511001u, 0x1AFFFFFCu, 0xE2802001u}},
        // mov r0, #0; mov r1, #4; loop: cmp r1, #0; beq done; add r0, r0, r1; sub r1, r1, #1;
        // b loop; done: add r2, r0, #7
        {"a32 tested at the top",
         {0xE3A00000u, 0xE3A01004u, 0xE3510000u, 0x0A000002u, 0xE0800001u, 0xE2411001u, 0xEAFFFFFAu, 0xE2802007u}},
        // vmov.i32 q8, #0; loop: vld1.32 {d0-d3}, [r0]!; vld1.32 {d4-d7}, [r0]!;
        // vadd.f32 q8, q8, q0; vadd.f32 q9, q9, q2; subs r2, r2, #1; bne loop
        {"a32 pair loads", {0xF2C00050u, 0xF420028Du, 0xF420428Du, 0xF2400DC0u, 0xF2422DC4u, 0xE2522001u, 0x1AFFFFF9u}},
    };
    const Program thumb_programs[] = {
        // movs r0, #0; movs r1, #5; loop: adds r0, r0, r1; subs r1, #1; bne loop; adds r2, r0, #1
        {"t32 countdown", {t16(0x2000u), t16(0x2105u), t16(0x1840u), t16(0x3901u), t16(0xD1FCu), t16(0x1C42u)}},
        // the same pair loads, subs r2, #1 and bne loop
        {"t32 pair loads",
         {t32(0xEFC0u, 0x0050u), t32(0xF920u, 0x028Du), t32(0xF920u, 0x428Du), t32(0xEF40u, 0x0DC0u),
          t32(0xEF42u, 0x2DC4u), t16(0x3A01u), t16(0xD1F5u)}},
    };
    const uint32_t regs[15] = {kData + 0x100u, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
    for (const Program &p : arm_programs) check(p.words, regs, 0, p.name);
    thumb_code = true;
    for (const Program &p : thumb_programs) check(p.words, regs, 0, p.name);
}

// Thumb halfwords with branches between them: B.N, B.W and BL from halfword index `at` to
// index `to` (of a program that starts at kCode), in check()'s word form.
uint32_t t_b16(int at, int to) { return t16(0xE000u | (((uint32_t)(to - at - 2)) & 0x7FFu)); }
uint32_t t_b32(int at, int to, uint32_t kind) {
    const uint32_t off = (uint32_t)(to - at - 2) * 2u;
    const uint32_t s = (off >> 24) & 1u, i1 = (off >> 23) & 1u, i2 = (off >> 22) & 1u;
    const uint32_t j1 = !(i1 ^ s), j2 = !(i2 ^ s);
    return t32(0xF000u | s << 10 | ((off >> 12) & 0x3FFu), kind | j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FFu));
}

// A Thumb block goes on at the target of an unconditional branch instead of leaving there
// (up to A32_MAX_TAILS times); flags set before such a branch are read after it, loops keep
// their own blocks, and code changed in a later part of a block drops the whole block.
TEST_P(JitDiff, blocks_that_go_on_through_unconditional_branches_run_alike) {
    const uint32_t udf = t16(0xDE01u);
    const Program programs[] = {
        // adds r0, r1, r2; b.n 4; udf; udf; adcs r3, r4; b.w 9; udf; udf; sbcs r5, r6; b.n 12;
        // udf; adds r0, r5, r3
        {"flags across three joins",
         {t16(0x1888u), t_b16(1, 4), udf, udf, t16(0x4163u), t_b32(5, 9, 0x9000u), udf, udf, t16(0x41B5u),
          t_b16(10, 12), udf, t16(0x18E8u)}},
        // b.n 6; udf; udf; adds r0, #3; b.n 9; udf; movs r0, #1; b.n 3 (back); udf;
        // adds r1, r0, #1
        {"a branch back into code before the block",
         {t_b16(0, 6), udf, udf, t16(0x3003u), t_b16(4, 9), udf, t16(0x2001u), t_b16(7, 3), udf, t16(0x1C41u)}},
        // movs r1, #200; movs r0, #0; L: adds r0, r0, r1; b.n H; udf; udf; H: subs r1, #1;
        // bne L; adds r2, r0, #1
        {"a loop closed after a join",
         {t16(0x21C8u), t16(0x2000u), t16(0x1840u), t_b16(3, 6), udf, udf, t16(0x3901u), t16(0xD1F9u),
          t16(0x1C42u)}},
        // b.n 3; udf; udf; movs r0, #5; bl 8; adds r1, r0, #1; b.n 11; F: adds r0, #2; bx lr;
        // udf; adds r2, r1, #1
        {"a call after a join",
         {t_b16(0, 3), udf, udf, t16(0x2005u), t_b32(4, 8, 0xD000u), t16(0x1C41u), t_b16(7, 11), t16(0x3002u),
          t16(0x4770u), udf, t16(0x1C4Au)}},
        // cmp r1, r1; it ne; movne r0, #7; b.w 6; udf; subs r4, r0, r1; (N, Z, C, V of it)
        {"an IT block before the branch",
         {t16(0x4289u), t16(0xBF18u), t16(0x2007u), t_b32(3, 6, 0x9000u), udf, t16(0x1A44u)}},
    };
    thumb_code = true;
    const uint32_t regs[15] = {0, 0x80000000u, 0x7FFFFFFFu, 3, 0xFFFFFFF0u, 9, 4, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
    for (const Program &p : programs) check(p.words, regs, 0x20000000u, p.name);

    auto with_end = [](std::vector<uint32_t> w) {
        w.push_back(0xDF00DF00u);
        return vfprandom::halves(w);
    };
    // The first program is one block of four ranges.
    thumb(with_end(programs[0].words));
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    memcpy(c->regs, regs, sizeof regs);
    c->regs[15] = kCode;
    c->cpsr = 0x20u;
    a32_jit_run(c);
    a32_jit_lock();
    const a32_block_entry *r = a32_jit_find_ht_entry_locked(kCode | 1u, a32_jit_current_epoch());
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(kCode, r->guest_start);
    EXPECT_EQ(kCode + 4u, r->guest_end);
    const uint32_t tails = r->tail_count;
    const uint32_t expected[3][2] = {{8u, 14u}, {18u, 22u}, {24u, 28u}};
    for (uint32_t k = 0; k < 3 && k < tails; k++) {
        EXPECT_EQ(kCode + expected[k][0], r->tail_start[k]) << "range " << k;
        EXPECT_EQ(kCode + expected[k][1], r->tail_end[k]) << "range " << k;
    }
    a32_jit_unlock();
    ASSERT_EQ(3u, tails);

    // The second program, translated, then its adds r0, #3 (in the block's last range,
    // apart from its first one) becomes adds r0, #9: invalidating those two bytes drops
    // the block.
    std::vector<uint16_t> code = with_end(programs[1].words);
    thumb(code);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    for (uint32_t add : {3u, 9u}) {
        if (add == 9u) {
            code[3] = 0x3009u;
            thumb(code);
            a32_jit_invalidate_range(c, kCode + 6u, kCode + 8u);
        }
        memcpy(c->regs, regs, sizeof regs);
        c->regs[15] = kCode;
        c->cpsr = 0x20u;
        a32_jit_run(c);
        EXPECT_EQ(2u + add, c->regs[1]);  // r1 = 1 + add + 1 (r0 is the end's call result)
    }
}

// A random Thumb program cut in three pieces laid out out of order (C, A, B) and joined by
// B.N or B.W: A, B and C run in a block that goes on through the branches, and the forward
// conditional branches of the programs jump to code of the block. Cuts never part an IT or
// a conditional branch from the instruction it governs.
// Cuts prog in three pieces at two random places that never part an IT or a conditional
// branch from the instruction it governs; false when there are no two such places.
bool cut_in_three(std::mt19937 &rng, const std::vector<uint32_t> &prog, std::vector<uint32_t> &a,
                  std::vector<uint32_t> &b, std::vector<uint32_t> &c) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < prog.size(); i++) {
        const uint32_t prev = prog[i - 1] >> 16;
        const bool governs = (prog[i - 1] & 0xFFFFu) == 0xFFFFu && ((prev & 0xFF00u) == 0xBF00u || (prev >> 12) == 0xDu);
        if (!governs) cuts.push_back(i);
    }
    if (cuts.size() < 2) return false;
    size_t c1 = cuts[rng() % cuts.size()], c2 = cuts[rng() % cuts.size()];
    if (c1 == c2) return false;
    if (c1 > c2) std::swap(c1, c2);
    a.assign(prog.begin(), prog.begin() + (long)c1);
    b.assign(prog.begin() + (long)c1, prog.begin() + (long)c2);
    c.assign(prog.begin() + (long)c2, prog.end());
    return true;
}

// Halfwords of words in check()'s Thumb form.
int halves_of(const std::vector<uint32_t> &v) {
    int n = 0;
    for (uint32_t w : v) n += (w & 0xFFFFu) == 0xFFFFu ? 1 : 2;
    return n;
}

std::vector<uint32_t> joined_by_branches(std::mt19937 &rng, const std::vector<uint32_t> &prog) {
    std::vector<uint32_t> a, b, c;
    if (!cut_in_three(rng, prog, a, b, c)) return prog;
    bool wide[4];
    for (bool &w : wide) w = rng() & 1u;
    // J0 C J3 udf A J1 udf B J2 udf END
    const int j0 = 0, c_at = j0 + (wide[0] ? 2 : 1), j3 = c_at + halves_of(c), a_at = j3 + (wide[3] ? 2 : 1) + 1,
              j1 = a_at + halves_of(a), b_at = j1 + (wide[1] ? 2 : 1) + 1, j2 = b_at + halves_of(b),
              end = j2 + (wide[2] ? 2 : 1) + 1;
    auto branch = [&](int k, int at, int to) { return wide[k] ? t_b32(at, to, 0x9000u) : t_b16(at, to); };
    const uint32_t udf = t16(0xDE01u);
    std::vector<uint32_t> out = {branch(0, j0, a_at)};
    out.insert(out.end(), c.begin(), c.end());
    out.push_back(branch(3, j3, end));
    out.push_back(udf);
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(branch(1, j1, b_at));
    out.push_back(udf);
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(branch(2, j2, c_at));
    out.push_back(udf);
    return out;
}

// A random Thumb program cut in three pieces A, B, C, with B made a function that A calls
// by BL and that returns to C by BX LR or by PUSH {lr} ... POP {pc}: the block goes into the
// call and on after the return. Random code may change the link register or the stack
// pointer, so that the return goes elsewhere (it then leaves), faults included.
std::vector<uint32_t> joined_by_a_call(std::mt19937 &rng, const std::vector<uint32_t> &prog) {
    std::vector<uint32_t> a, b, c;
    if (!cut_in_three(rng, prog, a, b, c)) return prog;
    const bool pop = rng() & 1u, wide_end = rng() & 1u;
    const uint32_t udf = t16(0xDE01u);
    // A BL(F) C B.N(END) udf F: [push {lr}] B (bx lr | pop {pc}) udf END
    const int call_at = halves_of(a), c_at = call_at + 2, jump_at = c_at + halves_of(c), f_at = jump_at + 2,
              ret_at = f_at + (pop ? 1 : 0) + halves_of(b), end = ret_at + 2;
    std::vector<uint32_t> out(a);
    out.push_back(t_b32(call_at, f_at, 0xD000u));
    out.insert(out.end(), c.begin(), c.end());
    out.push_back(wide_end ? t_b32(jump_at, end, 0x9000u) : t_b16(jump_at, end));
    if (!wide_end) out.push_back(udf);
    if (pop) out.push_back(t16(0xB500u));
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(t16(pop ? 0xBD00u : 0x4770u));
    out.push_back(udf);
    return out;
}

void JitDiff::random_shaped_rounds(uint32_t seed, int rounds, const char *label, uint32_t bad,
                                   std::vector<uint32_t> (*shape)(std::mt19937 &, const std::vector<uint32_t> &)) {
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds && !HasFailure(); round++) {
        std::vector<uint32_t> prog = shape(rng, random_thumb_flags_program(rng, 14));
        uint32_t regs[15];
        for (uint32_t &r : regs) r = (rng() & 3u) == 0 ? rng() % 3u : rng();
        regs[0] = kData + 0x800u;
        regs[6] = round % 4 == 0 ? bad : kData + 0x1000u;
        regs[7] = (rng() % 16u) * 4u;
        regs[13] = kData + 0x2000u;
        std::string name = std::string(label) + " round " + std::to_string(round) + ":";
        char buf[12];
        for (uint32_t x : prog) {
            snprintf(buf, sizeof buf, " %08x", x);
            name += buf;
        }
        check(prog, regs, rng() & 0xF0000000u, name.c_str());
        if (HasFailure()) fprintf(stderr, "%s\n%s", name.c_str(), last_diff.c_str());
    }
}

TEST_P(JitDiff, random_thumb_pieces_joined_by_branches_or_a_call_match_the_interpreter_also_when_they_fault) {
    const uint32_t bad = GetParam() == 4096 ? 0x00F00000u : kData + 0x4000u;
    const int rounds = getenv("JIT_DIFF_ROUNDS") ? atoi(getenv("JIT_DIFF_ROUNDS")) : 300;
    auto run_all = [&] {
        a32_signals_set_thread_ctx(c);
        a32_signals_init();
        c->faults_as_exit = 1;
        thumb_code = true;
        // A forward conditional branch jumps to code of its own block only where both ways
        // bring the same state: here N and Z of the ANDS are kept out of NZCV up to the load
        // the branch lands on, which faults (taken and not).
        for (uint32_t r2 : {6u, 5u}) {
            // cmp r1, r2; bne L; ands r3, r4; L: ldr r5, [r6] faults; movs r0, #1
            const std::vector<uint32_t> p = {t16(0x4291u), t16(0xD100u), t16(0x4023u), t16(0x6835u), t16(0x2001u)};
            uint32_t regs[15] = {kData + 0x800u, 5, r2, 0x80000000u, 0x80000001u, 0, bad, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
            check(p, regs, 0x40000000u, r2 == 6u ? "bne over a deferred ands taken" : "bne over a deferred ands not taken");
        }
        random_shaped_rounds(0x51D3Bu ^ GetParam(), rounds, "joined", bad, joined_by_branches);
        random_shaped_rounds(0xCA11u ^ GetParam(), rounds, "call", bad, joined_by_a_call);
        exit(HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(run_all(), testing::ExitedWithCode(0), "");
}


// A loop closed through a range below the block's start (S: adds r0, #1; str r0, [r4];
// b.n T; ... T: b.n S, with T before S) branches up to S, yet checks for pending work like
// any branch back: a signal raised by another thread ends the run. Should the loop never
// look, the signal is taken back after a while and replacing T's branch (which drops the
// block) ends the run without it.
TEST_P(JitDiff, a_loop_closed_through_a_lower_range_leaves_for_a_pending_signal) {
    EXPECT_EXIT(
        {
            // 0: b.n 3; 1 T: b.n 3; 2: udf; 3 S: adds r0, #1; 4: str r0, [r4]; 5: b.n 1; 6: udf
            thumb({0xE001u, 0xE000u, 0xDE01u, 0x3001u, 0x6020u, 0xE7FAu, 0xDE01u, 0xDF00u});
            memset(c->regs, 0, sizeof c->regs);
            c->regs[4] = kData;
            c->regs[15] = kCode;
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData));
            count->store(0);
            std::thread other([&] {
                using clock = std::chrono::steady_clock;
                while (count->load() < 1000u) std::this_thread::yield();
                // posted as the runtime posts signals: translated code does not poll, the
                // post unlinks the loop's back edge
                a32_ctx_post_signal(c, SIGUSR1);
                const auto deadline = clock::now() + std::chrono::seconds(30);
                while (clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                __atomic_and_fetch(&c->sig_pending, ~(UINT64_C(1) << (SIGUSR1 - 1)), __ATOMIC_SEQ_CST);
                const uint16_t svc = 0xDF00u;
                memcpy(a32test::host(kCode + 2u), &svc, 2);
                a32_jit_invalidate_range(nullptr, kCode + 2u, kCode + 4u);
            });
            other.detach();
            a32_jit_run(c);
            exit(0);
        },
        testing::KilledBySignal(SIGUSR1), "");
}

// A conditional pair load in an IT block that is skipped computes no address for the
// unconditional one after it, which addresses from its base afresh.
TEST_P(JitDiff, a_pair_load_after_a_skipped_one_addresses_from_its_own_base) {
    thumb_code = true;
    fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x1000 / 4, 3);
    // it eq; vld1.32eq {d0-d3}, [r0]!; vld1.32 {d4-d7}, [r0]!; vadd.f32 q0, q0, q2
    const std::vector<uint32_t> prog = {t16(0xBF08u), t32(0xF920u, 0x028Du), t32(0xF920u, 0x428Du),
                                        t32(0xEF00u, 0x0D44u)};
    for (uint32_t nzcv : {0x00000000u, 0x40000000u}) {
        uint32_t regs[15] = {kData + 0x100u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
        check(prog, regs, nzcv, nzcv ? "eq: both load" : "ne: the first is skipped");
    }
    thumb_code = false;
}

// Core register transfers with S registers, D registers and lanes of a Q register held in
// a host register: read and written in place there, the Q register used again after.
TEST_P(JitDiff, core_transfers_with_parts_of_a_cached_q_register_match_the_interpreter) {
    // vadd.f32 q0, q1, q2; vmov.32 r2, d1[1]; vmov s1, r3; vmov.32 d0[0], r4; vmov r5, r6, d1;
    // vmov d1, r7, r8; vmov r9, s3; vadd.f32 q3, q0, q0 (NEON words as A32, else as T32)
    const uint32_t neon_add[2][2] = {{0xF2020D44u, 0xF2006D40u}, {0xEF020D44u, 0xEF006D40u}};
    for (int thumb = 0; thumb < 2; thumb++) {
        thumb_code = thumb != 0;
        fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, 5);
        c->fpscr = 0;
        const std::vector<uint32_t> prog = {neon_add[thumb][0], 0xEE312B10u, 0xEE003A90u, 0xEE004B10u,
                                            0xEC565B11u,        0xEC487B11u, 0xEE119A90u, neon_add[thumb][1]};
        uint32_t regs[15] = {0, 0, 0, 0x40490FDBu, 0x3F800000u, 0, 0, 0xC0000000u, 0x41200000u, 0, 0, 0, 0,
                             kData + 0x2000u, 0};
        check(prog, regs, 0, thumb ? "thumb" : "arm");
    }
    thumb_code = false;
}

INSTANTIATE_TEST_SUITE_P(Regimes, JitDiff, testing::Values(4096u, 16384u), a32test::regime_name);

// Forms the manual leaves unpredictable, which both engines run alike: a store of its own
// base with write-back, pc operands of multiplies and register-shifted operands, LDRD/STRD
// with an odd first register, SWP over its address register.
TEST_P(JitDiff, unpredictable_forms_both_engines_run_match_the_interpreter) {
    uint32_t regs[15] = {kData + 0x100u, 0x11, 3, 0x33, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0};
    check({0xE1A05000u, 0xE4855004u, 0xE006029Fu, 0xE08F7212u, 0xE1C030D8u, 0xE1C031F0u, 0xE1000091u}, regs,
          0x40000000u, "str of its own base, pc operands, odd ldrd/strd, swp over its base");
}

// The Thumb-2 form table through the translator (a form it refuses runs in the
// interpreter from the undefined exit): every case ends with the table's values.
TEST_P(JitDiff, thumb2_form_table_gives_its_values_translated) {
    a32_jit_set_syscall_handler([](a32_guest_ctx *) { return 1; });  // the svc ends the run, r0 kept
    for (const t32forms::Case &k : t32forms::cases()) {
        if (k.refused) continue;
        SCOPED_TRACE(k.name);
        std::memset(a32test::host(kData), 0, 0x100);
        for (const t32forms::Reg &m : k.mem_in) put(kData + (uint32_t)m.n, m.v);
        std::vector<uint16_t> code = k.code;
        code.push_back(0xDF00u);  // svc #0 ends the run
        thumb(code);
        std::memset(c->regs, 0, sizeof c->regs);
        std::memset(c->vfp_d, 0, sizeof c->vfp_d);
        for (const t32forms::Reg &r : k.in) c->regs[r.n] = r.v;
        c->regs[15] = kCode;
        c->cpsr = 0x20u | k.cpsr_in;
        c->it_state = 0;
        c->ll_valid = 0;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        EXPECT_EQ(kCode + 2u * (uint32_t)code.size(), c->regs[15]);
        for (const t32forms::Reg &o : k.out) EXPECT_EQ(o.v, c->regs[o.n]) << "r" << o.n;
        for (const t32forms::Reg &m : k.mem_out) EXPECT_EQ(m.v, word(kData + (uint32_t)m.n)) << "data + " << m.n;
        for (const t32forms::DReg &d : k.d_out) EXPECT_EQ(d.v, c->vfp_d[d.n]) << "d" << d.n;
        EXPECT_EQ(k.cpsr_out, c->cpsr & k.cpsr_mask);
    }
    a32_jit_set_syscall_handler(stop_run);
}

// A Thumb store-exclusive without its reservation goes to the interpreter (which faults
// where the access must, here it reports failure) with the IT state and the flags of a
// compare just before it: the rest of the IT block runs as it would have.
TEST_P(JitDiff, thumb_strex_without_a_reservation_in_an_it_block_matches_the_interpreter) {
    thumb_code = true;
    uint32_t regs[15] = {7, 0x66, kData + 0x40u, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
    // cmp r5, r5; itt eq; strexeq r7, r1, [r2]; moveq r3, #5; movs r4, #6
    check({t16(0x42ADu), t16(0xBF04u), t32(0xE842u, 0x1700u), t16(0x2305u), t16(0x2406u)}, regs, 0, "no reservation");
    EXPECT_EQ(1u, c->regs[7]);
    EXPECT_EQ(5u, c->regs[3]);
    EXPECT_EQ(0u, word(kData + 0x40u));
    // ldrex r6, [r2]; strexb r7, r1, [r2]: a reservation of another size
    check({t32(0xE852u, 0x6F00u), t32(0xE8C2u, 0x1F47u)}, regs, 0, "a word reservation, a byte store");
    EXPECT_EQ(1u, c->regs[7]);
    thumb_code = false;
}

// NEON loads based on the pc, A32 (address + 8) and Thumb (address + 4, here at an
// address that is not a multiple of 4): both engines load the words after the instruction
// and write no base back.
TEST_P(JitDiff, neon_loads_based_on_the_pc_match_the_interpreter) {
    const uint32_t lo = 0x11223344u, hi = 0x55667788u;
    uint32_t regs[15] = {kData, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x2000u, 0};
    // <load>; b over the two data words
    for (uint32_t load : {0xF42F078Du /* vld1.32 {d0}, [pc]! */, 0xF4AF0C8Fu /* vld1.32 {d0[]}, [pc] */,
                          0xF4AF088Fu /* vld1.32 {d0[1]}, [pc] */}) {
        std::memset(c->vfp_d, 0, sizeof c->vfp_d);
        check({load, 0xEA000001u, lo, hi}, regs, 0, "arm");
        EXPECT_NE(0u, c->vfp_d[0]);
    }
    EXPECT_EQ((uint64_t)lo << 32, c->vfp_d[0]);
    // nop; vld1.32 {d0}, [pc]; b.n over the data (halfwords as check() takes them)
    thumb_code = true;
    std::memset(c->vfp_d, 0, sizeof c->vfp_d);
    check({t16(0xBF00u), t32(0xF92Fu, 0x078Fu), t16(0xE003u), t32(0xAAAAu, 0xBBBBu), t32(0xCCCCu, 0xDDDDu)}, regs, 0,
          "thumb");
    EXPECT_EQ(0xCCCCBBBBAAAAE003ull, c->vfp_d[0]);
    thumb_code = false;
}

// Forms the translator ran and the interpreter refused (a program died of SIGILL on their
// first, interpreted, visits): sp operands of the DSP and media group, SSAT with ASR #32,
// SMULW with its should-be-zero field set, unaligned multiple and pair transfers (which
// transfer), STREXD of lr and the pc, and a Thumb c7 barrier naming the pc.
TEST_P(JitDiff, forms_translated_code_runs_run_alike_interpreted) {
    uint32_t regs[15] = {kData + 0x101u, 0x00010000u, 3, 0x80000000u, kData + 0x200u, 5, 6, 7, 8, 9, 10, 11, 12,
                         0x00020003u, 0x1234u};
    const Program arm_progs[] = {
        {"qadd sp, r1, r2; sel r5, sp, r2; smlad r6, r1, r2, sp; smlalbb r7, sp, r1, r2",
         {0xE102D051u, 0xE68D5FB2u, 0xE706D211u, 0xE14D7281u}},
        {"ssat r8, #16, r3, asr #32; smulwb r9, r1, r2 (should-be-zero field 0xf)", {0xE6AF8053u, 0xE129F2A1u}},
        {"ldm r0, {r5-r7}; ldrd r8, r9, [r0, #4]; stm r0, {r1, r2}; strd r2, r3, [r0, #12]",
         {0xE89000E0u, 0xE1C080D4u, 0xE8800006u, 0xE1C020FCu}},
        {"ldrexd r2, r3, [r4]; strexd r1, lr, pc, [r4]; ldrd r8, r9, [r4]", {0xE1B42F9Fu, 0xE1A41F9Eu, 0xE1C480D0u}},
    };
    for (const Program &p : arm_progs) check(p.words, regs, 0x60000000u, p.name);
    thumb_code = true;
    // mcr p15, 0, pc, c7, c10, 5 (dmb); adds r1, #1
    check({0xEE07FFBAu, 0x3101FFFFu}, regs, 0, "thumb mcr p15 c7 barrier naming the pc");
    thumb_code = false;
}

// Forms the translator runs itself rather than leaving to the interpreter: each program
// runs translated (no instruction of it goes to the interpreter, which the trace flag
// would name) and ends as the interpreter ends it.
class JitTranslates : public JitDiff {
  protected:
    void expect_translated(const std::vector<uint32_t> &words, const uint32_t (&regs)[15], uint32_t nzcv,
                           const char *name) {
        c->trace = 1;
        testing::internal::CaptureStderr();
        check(words, regs, nzcv, name);
        const std::string err = testing::internal::GetCapturedStderr();
        c->trace = 0;
        EXPECT_EQ(std::string::npos, err.find("unhandled")) << name << "\n" << err;
    }
};

TEST_P(JitTranslates, flag_setting_data_processing_into_the_pc) {
    // add lr, pc, #4; movs pc, lr (flags from the result, no change of instruction set);
    // mov r1, #1 (skipped); mov r2, #2
    uint32_t regs[15] = {kData, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expect_translated({0xE28FE004u, 0xE1B0F00Eu, 0xE3A01001u, 0xE3A02002u}, regs, 0x30000000u, "movs pc, lr");
    // subs pc, r5, #0 (r5 the mov r2 below); mov r1, #1 (skipped); mov r2, #2
    regs[5] = kCode + 8u;
    expect_translated({0xE255F000u, 0xE3A01001u, 0xE3A02002u}, regs, 0, "subs pc, r5, #0");
}

TEST_P(JitTranslates, pc_operands_of_multiplies_clz_and_blx) {
    uint32_t regs[15] = {kData, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // mul r3, pc, r1; umull r4, r5, r2, pc; clz r6, pc; mla r7, r1, pc, r2
    expect_translated({0xE003019Fu, 0xE0854F92u, 0xE16F6F1Fu, 0xE0272F91u}, regs, 0, "multiplies and clz of the pc");
    // blx pc: lr = the next instruction, on at the address + 8 (mov r1, #1 skipped); mov r2, #2
    expect_translated({0xE12FFF3Fu, 0xE3A01001u, 0xE3A02002u}, regs, 0, "blx pc");
}

TEST_P(JitTranslates, thumb_compares_pc_targets_sp_forms_and_a_multiple_load_of_lr_and_pc) {
    thumb_code = true;
    uint32_t regs[15] = {kData, 5, 5, 0, 0, 7, 0x80000000u, 0, 0, 0, 0, 0, 0, kData + 0x107u, 0};
    const struct {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t r5;
    } cases[] = {
        {"cmp r1, r2 in the wide-register encoding", {t16(0x4511u)}, 7},
        {"cmp r6, pc", {t16(0x457Eu)}, 7},
        // add.w pc, r5, #0 (to the movs r2 at +6); movs r1, #7 (skipped); movs r2, #8
        {"add.w pc, r5, #0", {t32(0xF105u, 0x0F00u), t16(0x2107u), t16(0x2208u)}, kCode + 6u},
        // mov.w pc, r5 to the movs r2 at +6
        {"mov.w pc, r5", {t32(0xEA4Fu, 0x0F05u), t16(0x2107u), t16(0x2208u)}, kCode + 6u},
        // bic.w sp, sp, #7; mov.w r1, sp; addw sp, r1, #4; orr.w r2, sp, #1; sub.w r3, sp, r0
        {"sp forms",
         {t32(0xF02Du, 0x0D07u), t32(0xEA4Fu, 0x010Du), t32(0xF201u, 0x0D04u), t32(0xF04Du, 0x0201u),
          t32(0xEBADu, 0x0300u)},
         7},
        // str r5, [r0, #8]; ldmia.w r0!, {r4, lr, pc} (to the movs r2 at +8); movs r1, #7;
        // movs r2, #8
        {"ldmia.w r0!, {r4, lr, pc}", {t16(0x6085u), t32(0xE8B0u, 0xC010u), t16(0x2107u), t16(0x2208u)},
         kCode + 9u},
        // cmp r1, r2; it eq; beq to the movs r2 (the last instruction of its IT block)
        {"beq closing an IT block", {t16(0x4291u), t16(0xBF08u), t16(0xD000u), t16(0x2107u), t16(0x2208u)}, 7},
        // push {}; pop {} transfer nothing
        {"empty push and pop", {t16(0xB400u), t16(0xBC00u), t16(0x2107u)}, 7},
        // and.w r1, pc, #0xff; eor.w r3, pc, #1; sub.w r4, pc, #1; adds.w r5, pc, #4: a pc
        // operand reads as the instruction's address + 4
        {"pc operands of wide data processing",
         {t32(0xF00Fu, 0x01FFu), t32(0xF08Fu, 0x0301u), t32(0xF1AFu, 0x0401u), t32(0xF11Fu, 0x0504u)},
         7},
    };
    for (const auto &k : cases) {
        regs[5] = k.r5;
        expect_translated(k.words, regs, 0x20000000u, k.name);
    }
    thumb_code = false;
}

TEST_P(JitTranslates, conversions_to_16_bit_fixed_point_and_with_the_fpscr_rounding) {
    const uint32_t singles[] = {0x501502F9u /* 1e10 */, 0xD01502F9u /* -1e10 */, 0x42C98000u /* 100.75 */,
                                0xBE800000u /* -0.25 */, 0xBFC00000u /* -1.5 */, 0x7FC00000u /* NaN */,
                                0x46FFFE00u /* 32767 */, 0x47800000u /* 65536 */, 0x4F000000u /* 2^31 */};
    const uint64_t doubles[] = {0x4202A05F20000000ull /* 1e10 */, 0xC202A05F20000000ull /* -1e10 */,
                                0x4059300000000000ull /* 100.75 */, 0xBFF8000000000000ull /* -1.5 */,
                                0x41EFFFFFFFF66666ull /* 4294967295.7 */, 0xC1E0000000100000ull,
                                0x7FF8000000000000ull /* NaN */, 0x400C000000000000ull /* 3.5 */};
    // vmov s0, r1; <conversion of s0 or s1 into s0>; vmov r2, s0
    const struct {
        const char *name;
        uint32_t insn;
    } single_forms[] = {
        {"vcvt.s16.f32 s0, s0, #1", 0xEEBE0A67u},  {"vcvt.u16.f32 s0, s0, #1", 0xEEBF0A67u},
        {"vcvt.s16.f32 s0, s0, #16", 0xEEBE0A40u}, {"vcvt.u16.f32 s0, s0, #8", 0xEEBF0A44u},
        {"vcvtr.u32.f32 s0, s0", 0xEEBC0A40u},
    };
    // vmov d0, r1, r2; <conversion>; vmov r3, r4, d0
    const struct {
        const char *name;
        uint32_t insn;
    } double_forms[] = {
        {"vcvt.s16.f64 d0, d0, #1", 0xEEBE0B67u}, {"vcvt.u16.f64 d0, d0, #3", 0xEEBF0B66u},
        {"vcvtr.s32.f64 s0, d0", 0xEEBD0B40u},    {"vcvtr.u32.f64 s0, d0", 0xEEBC0B40u},
    };
    const uint32_t fpscrs[] = {0u, 0x00400000u /* toward +inf */, 0x00C00000u /* toward zero */,
                               0x0000009Fu /* every cumulative flag already set */};
    for (uint32_t fpscr : fpscrs) {
        for (const auto &f : single_forms)
            for (uint32_t v : singles) {
                c->fpscr = fpscr;
                uint32_t regs[15] = {kData, v, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                char name[96];
                snprintf(name, sizeof name, "%s of 0x%08x, fpscr 0x%08x", f.name, v, fpscr);
                expect_translated({0xEE001A10u, f.insn, 0xEE102A10u}, regs, 0, name);
            }
        for (const auto &f : double_forms)
            for (uint64_t v : doubles) {
                c->fpscr = fpscr;
                uint32_t regs[15] = {kData, (uint32_t)v, (uint32_t)(v >> 32), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                char name[96];
                snprintf(name, sizeof name, "%s of 0x%016llx, fpscr 0x%08x", f.name, (unsigned long long)v, fpscr);
                expect_translated({0xEC421B10u, f.insn, 0xEC543B10u}, regs, 0, name);
            }
    }
    c->fpscr = 0;
}

// Thumb-2 forms with a base written back into itself, sp operands and pc operands that
// the translator emits itself (the pc reads the address + 4).
TEST_P(JitTranslates, thumb2_base_write_back_sp_and_pc_operand_forms) {
    thumb_code = true;
    uint32_t regs[15] = {kData, kData + 0x10, 4, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 0, kData + 0x80, 0};
    const struct {
        const char *name;
        std::vector<uint32_t> words;
    } cases[] = {
        {"ldr r1, [r1], #4", {t32(0xF851u, 0x1B04u)}},
        {"ldr r1, [r1, #4]!", {t32(0xF851u, 0x1F04u)}},
        {"str r1, [r1, #4]!", {t32(0xF841u, 0x1F04u)}},
        {"ldrd r1, r1, [r0]", {t32(0xE9D0u, 0x1100u)}},
        {"strd r1, r2, [r1, #8]!", {t32(0xE9E1u, 0x1202u)}},
        {"ldrex r2, [r1]; strex r0, r0, [r1]", {t32(0xE851u, 0x2F00u), t32(0xE841u, 0x0000u)}},
        {"ldrexb r2, [r1]; strexb r0, r0, [r1]", {t32(0xE8D1u, 0x2F4Fu), t32(0xE8C1u, 0x0F40u)}},
        {"msr apsr_nzcvqg, pc; mrs sp, apsr", {t32(0xF38Fu, 0x8C00u), t32(0xF3EFu, 0x8D00u)}},
        {"lsl.w r0, sp, r2; mla r4, r0, r2, sp; umull r5, sp, r4, r2", {t32(0xFA0Du, 0xF002u), t32(0xFB00u, 0xD402u),
                                                                        t32(0xFBA4u, 0x5D02u)}},
        {"add.w r0, r1, pc, lsl #1; adds.w r4, pc, r2", {t32(0xEB01u, 0x004Fu), t32(0xEB1Fu, 0x0402u)}},
        {"pkhbt r0, pc, r3, lsl #16; pkhtb r4, r3, pc, asr #16", {t32(0xEACFu, 0x4003u), t32(0xEAC3u, 0x442Fu)}},
        {"ssat r0, #16, pc; usat r4, #31, pc", {t32(0xF30Fu, 0x000Fu), t32(0xF38Fu, 0x041Fu)}},
    };
    for (const auto &k : cases) expect_translated(k.words, regs, 0x20000000u, k.name);
    thumb_code = false;
}

INSTANTIATE_TEST_SUITE_P(Regimes, JitTranslates, testing::Values(4096u, 16384u), a32test::regime_name);

// The translated engine with its system calls ending the run (r0 is the run's result).
class InterpTestJitDebugger : public interptest::InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        ASSERT_EQ(0, a32_jit_init(c));
        a32_jit_set_syscall_handler([](a32_guest_ctx *) { return 1; });
    }
    void TearDown() override {
        a32_jit_set_syscall_handler(nullptr);
        InterpTest::TearDown();
    }
};

// A debugger attached to translated code, driven over TCP while the guest runs in a child.
// Each stop the dispatcher gives at a breakpoint is one report: when the debugger resumes
// at the pc it stopped at, the guest goes on from there instead of stopping again before
// it has run anything; once the pc moved, or the guest comes back later, it stops again.
TEST_F(InterpTestJitDebugger, a_stop_is_reported_once_until_the_pc_moves_or_the_guest_returns) {
    // mov r0, #0; L: add r0, r0, #1; P: bkpt; cmp r0, #4; blt L; svc (ends the run with r0)
    arm({0xE3A00000u, 0xE2800001u, 0xE1200070u, 0xE3500004u, 0xBAFFFFFBu, kSvcEnd});
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    int port = gdbtest::free_loopback_port();
    ASSERT_GT(port, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        if (a32_gdb_init(c, port) != 0) _exit(100);
        _exit(a32_jit_run(c));
    }
    close(err[1]);
    gdbtest::read_line(err[0]);  // listening: the stub accepts from here on
    {
        gdbtest::Debugger gdb(port);
        ASSERT_TRUE(gdb.connected());
        // pc and r0 as the stub sends them (little-endian hex)
        auto at = [&](const char *pc, const char *r0) {
            EXPECT_EQ(gdb.ask("pf"), pc);
            EXPECT_EQ(gdb.ask("p0"), r0);
        };
        const char *L = "04000100", *P = "08000100", *after_p = "0c000100";
        const std::string nop = "0000a0e1", bkpt = "700020e1";
        EXPECT_EQ(gdb.ask("?"), "S05");  // stopped before the first instruction
        EXPECT_EQ(gdb.ask("c"), "S05");  // the bkpt
        at(P, "01000000");
        {
            SCOPED_TRACE("the debugger moves pc to a breakpoint: it stops there before running it");
            EXPECT_EQ(gdb.ask("Z0,10004,4"), "OK");
            EXPECT_EQ(gdb.ask("Pf=04000100"), "OK");
            EXPECT_EQ(gdb.ask("c"), "S05");
            at(L, "01000000");
            EXPECT_EQ(gdb.ask("z0,10004,4"), "OK");
            EXPECT_EQ(gdb.ask("c"), "S05");  // the bkpt again
            at(P, "02000000");
        }
        {
            SCOPED_TRACE("stepping from the bkpt's pc with the bkpt replaced runs the instruction now there");
            EXPECT_EQ(gdb.ask("M10008,4:" + nop), "OK");
            EXPECT_EQ(gdb.ask("s"), "S05");
            at(after_p, "02000000");
            EXPECT_EQ(gdb.ask("M10008,4:" + bkpt), "OK");
            EXPECT_EQ(gdb.ask("c"), "S05");  // reached through the loop
            at(P, "03000000");
        }
        {
            SCOPED_TRACE("continuing from a breakpoint's own pc runs on; the loop brings the guest back to it");
            EXPECT_EQ(gdb.ask("Z0,10008,4"), "OK");
            EXPECT_EQ(gdb.ask("M10008,4:" + nop), "OK");
            EXPECT_EQ(gdb.ask("c"), "S05");
            at(P, "04000000");
            EXPECT_EQ(gdb.ask("z0,10008,4"), "OK");
        }
        gdb.send("c");  // the loop ends: the run returns r0
    }  // a script that went astray: the guest runs on without its debugger
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    close(err[0]);
}

}  // namespace

namespace {

// The cryptographic group translated: AES-128 (FIPS-197 C.1) both ways and the SHA-1 and
// SHA-256 digests of the FIPS 180 examples, computed by instruction sequences in one
// block, agree with the interpreter and give the known answers, in both instruction sets.
TEST_P(JitDiff, crypto_programs_give_the_known_answers_translated) {
    uint8_t rk[11][16], out[16];
    cryptoprog::aes128_expand(cryptoprog::kAesKey, rk);
    uint32_t regs[15] = {};
    for (int t = 0; t < 2; t++) {
        thumb_code = t != 0;
        auto words = [&](std::vector<uint32_t> p) { return thumb_code ? cryptoprog::thumb(p) : p; };
        SCOPED_TRACE(thumb_code ? "thumb" : "arm");
        memset(c->vfp_d, 0, sizeof c->vfp_d);
        for (uint32_t r = 0; r < 11; r++) cryptoprog::set_q_bytes(c->vfp_d, 1 + r, rk[r]);
        cryptoprog::set_q_bytes(c->vfp_d, 0, cryptoprog::kAesPlain);
        check(words(cryptoprog::aes128_encrypt()), regs, 0, "aes-128 encryption");
        cryptoprog::get_q_bytes(c->vfp_d, 0, out);
        EXPECT_EQ(0, memcmp(out, cryptoprog::kAesCipher, 16));
        check(words(cryptoprog::aes128_decrypt()), regs, 0, "aes-128 decryption");
        cryptoprog::get_q_bytes(c->vfp_d, 0, out);
        EXPECT_EQ(0, memcmp(out, cryptoprog::kAesPlain, 16));
        for (const cryptoprog::HashCase &k : cryptoprog::kHashCases) {
            memset(c->vfp_d, 0, sizeof c->vfp_d);
            std::vector<uint32_t> prog =
                cryptoprog::hash_setup(k, a32test::host(kData + 0x200), a32test::host(kData + 0x1000), c->vfp_d);
            regs[0] = kData + 0x200;
            regs[1] = kData + 0x1000;
            check(words(prog), regs, 0, k.name);
            for (int i = 0; i < cryptoprog::digest_words(k); i++)
                EXPECT_EQ(k.digest[i], cryptoprog::digest_word(k, c->vfp_d, i)) << k.name << " word " << i;
        }
    }
    thumb_code = false;
}

// Random blocks of the group among ordinary floating-point and vector instructions, from
// random register contents, undefined encodings included (both engines refuse them).
TEST_P(JitDiff, random_crypto_blocks_match_the_interpreter) {
    std::mt19937 rng(0xC0DE5EC0u ^ GetParam());
    const char *e = getenv("DIFFTEST_ROUNDS");
    const int n = e ? atoi(e) : 100;
    for (int thumb = 0; thumb < 2; thumb++) {
        thumb_code = thumb != 0;
        int compared = 0;
        for (int round = 0; round < n; round++) {
            std::vector<uint32_t> prog = vfprandom::crypto_program(rng, 20, thumb != 0, round % 4 == 3);
            uint32_t regs[15];
            for (uint32_t &r : regs) r = rng();
            regs[0] = kData + 0x100u;
            regs[1] = kData + 0x800u + (rng() & 0xFCu);
            regs[12] = regs[1];
            regs[13] = kData + 0x3000u;
            vfprandom::seed_registers(rng, c->vfp_d);
            c->fpscr = vfprandom::random_fpscr(rng);
            std::string words;
            char buf[12];
            for (uint32_t x : prog) {
                snprintf(buf, sizeof buf, " %08x", x);
                words += buf;
            }
            if (!check(prog, regs, rng() & 0xF0000000u, (std::string(thumb ? "thumb:" : "arm:") + words).c_str(), true))
                continue;
            if (HasFailure()) return;
            compared++;
        }
        EXPECT_GT(compared, n / 2) << (thumb ? "thumb" : "arm");
    }
    thumb_code = false;
}

}  // namespace
