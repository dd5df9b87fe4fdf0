// Code shapes of the translator: the division helpers of the compiler's run-time library
// computed by host divide instructions, and the links between blocks. Each case runs through
// the JIT dispatcher and through the reference interpreter from the same state; what the
// guest may rely on must agree. Runs where the host is AArch64 (qemu-aarch64), under the
// direct mapping (4 KiB pages) and under the soft TLB (16 KiB).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <sys/mman.h>
#include <sys/time.h>
#include <vector>

// The window at host address 0, as the worker has it where it can: guest accesses may use the
// host's addressing modes on guest registers.
#define A32_TEST_WINDOW_BASE 0ull
#include "interp_fixture.hpp"

extern "C" {
#include "a32_backend.h"
#include "a32_engine.h"
#include "a32_signals.h"
#include "a64_emit.h"
#include "jit_divide.h"
#include "jit_thumb.h"
void a32_jit_set_syscall_handler(a32_interp_syscall_fn fn);
void a32_jit_set_single_threaded_for_tests(void);
}

namespace {

using interptest::kCode;
using interptest::kData;

// Above the window nothing can be mapped where the host forms' sums reach: reserved on
// hardware; under an emulator whose code memory has one view, all but the first 64 KiB left
// free (its own mappings lie far above), so a mapping there is possible but none exists.
void expect_guarded(uint64_t at) {
    void *above = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
    if (a32_backend_jit_views_possible() || at < 0x100010000ull)
        EXPECT_NE(reinterpret_cast<void *>(at), above) << std::hex << at << " is not reserved";
    else
        EXPECT_EQ(reinterpret_cast<void *>(at), above) << std::hex << at << " holds a mapping";
    if (above != MAP_FAILED) munmap(above, 4096);
}

int stop_run(a32_guest_ctx *c) {
    c->regs[0] = c->regs[0];  // the state is what is compared
    return 1;
}

class JitShapes : public interptest::InterpTest, public testing::WithParamInterface<uint32_t> {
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
        a32_interp_set_syscall_handler(stop_run);
        a32_jit_set_syscall_handler(stop_run);
    }
    void TearDown() override {
        a32_jit_set_syscall_handler(nullptr);
        a32_backend_set_page_size_override(0);
        InterpTest::TearDown();
    }

    void protect_code(uint32_t prot, uint32_t at = kCode, uint32_t len = 0x4000) {
        ASSERT_EQ(0, a32_vm_mprotect(c, at, len, prot));
        a32_vm_sync_ctx(c);
    }

    // Loads a NEON loop (A32 words, or Thumb halfwords) at kCode and seeds the floats of its
    // data and its VFP registers with the salts given and its core registers with `regs`
    // (the others 0).
    void start_neon_loop(const std::vector<uint32_t> &words, bool thumb_state, uint32_t data_salt, uint32_t vfp_salt,
                         std::initializer_list<std::pair<int, uint32_t>> regs);
};

// ---- division helpers -------------------------------------------------------------------

// Thumb BL (or B.W with link clear) from the instruction at `from` to `to`.
void put_thumb_branch(uint8_t *at, uint32_t from, uint32_t to, bool link) {
    uint32_t off = to - (from + 4u);
    uint32_t s = (off >> 24) & 1u, i1 = (off >> 23) & 1u, i2 = (off >> 22) & 1u;
    uint32_t j1 = (!i1) ^ s, j2 = (!i2) ^ s;
    uint16_t h1 = (uint16_t)(0xF000u | (s << 10) | ((off >> 12) & 0x3FFu));
    uint16_t h2 = (uint16_t)((link ? 0xD000u : 0x9000u) | (j1 << 13) | (j2 << 11) | ((off >> 1) & 0x7FFu));
    memcpy(at, &h1, 2);
    memcpy(at + 2, &h2, 2);
}

// Where the helpers' code lies: the caller's BL at kCode, its svc after it, the guest's
// division-by-zero handler at kZeroHandler (movs r2, #0x5a; bx lr), the helper objects from
// kHelpers on (one page), each with its calls and its branch to the handler filled in.
constexpr uint32_t kZeroHandler = kCode + 0x10;
constexpr uint32_t kHelpers = kCode + 0x1000;  // a page of their own

struct Layout {
    uint32_t entry[A32_DIVIDE_SHAPES];
};

Layout place_helpers() {
    Layout l{};
    uint32_t at = kHelpers;
    const uint8_t *placed_bytes[A32_DIVIDE_SHAPES] = {};
    uint32_t placed_at[A32_DIVIDE_SHAPES] = {};
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        const a32_divide_shape &s = a32_divide_shapes[k];
        uint32_t base = 0;
        for (uint32_t j = 0; j < k; j++)
            if (placed_bytes[j] == s.bytes) base = placed_at[j];
        if (!base) {
            base = at;
            memcpy(a32test::host(base), s.bytes, s.size);
            at = (at + s.size + 15u) & ~15u;
        }
        placed_bytes[k] = s.bytes;
        placed_at[k] = base;
        l.entry[k] = base + s.entry;
    }
    // every branch a relocation fills (masked in the shape) goes to the handler, then the
    // calls to the helper they need
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        const a32_divide_shape &s = a32_divide_shapes[k];
        uint32_t base = l.entry[k] - s.entry;
        for (uint32_t i = 0; i + 4 <= s.size; i += 2)
            if (s.mask[i] == 0x00 && s.mask[i + 1] == 0xF8) put_thumb_branch(a32test::host(base + i), base + i, kZeroHandler, false);
        for (uint32_t i = 0; i < s.calls; i++)
            put_thumb_branch(a32test::host(base + s.call_at[i]), base + s.call_at[i], l.entry[s.callee], true);
    }
    const uint16_t handler[] = {0x225A, 0x4770};  // movs r2, #0x5a; bx lr
    memcpy(a32test::host(kZeroHandler), handler, sizeof handler);
    return l;
}

struct DivideCase {
    uint64_t n, d;  // 32-bit helpers use the low words
};

const DivideCase kDivideCases[] = {
    {100, 7},
    {7, 100},
    {0xFFFFFFFFull, 1},
    {0x80000000ull, 0xFFFFFFFFull},                   // INT32_MIN / -1
    {0xFFFFFFF9ull, 2},                               // -7 / 2 (32 bits)
    {0x123456789ABCDEF0ull, 0x1234},
    {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull},   // INT64_MIN / -1
    {0xFFFFFFFFFFFFFFF9ull, 2},                       // -7 / 2 (64 bits)
    {0xFFFFFFFFFFFFFFFFull, 0x100000000ull},          // a divisor in the high word only
    {5, 0},                                           // the guest's own code for zero
    {0x100000000ull, 0},
};

struct Outcome {
    uint32_t regs[16];
    uint32_t nzcv;
    uint32_t rem[2];
    std::vector<uint8_t> data;
};

bool wide_op(uint8_t op) { return op >= A32_DIVMOD_U64; }

TEST_P(JitShapes, division_helpers_are_computed_by_the_host_and_leave_a_zero_divisor_to_the_guest) {
    Layout l = place_helpers();
    constexpr uint32_t kSp = kData + 0x2000, kRem = kData + 0x100;
    const uint16_t caller[] = {0, 0, 0xDF00};  // bl <helper>; svc #0
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        const a32_divide_shape &s = a32_divide_shapes[k];
        for (int through_call = 0; through_call < 2; through_call++) {
            for (const DivideCase &dc : kDivideCases) {
                for (int null_ptr = 0; null_ptr < (s.op == A32_DIVMOD_U64_PTR ? 2 : 1); null_ptr++) {
                    uint64_t d = wide_op(s.op) ? dc.d : (uint32_t)dc.d;
                    bool zero = d == 0;
                    // __udivmoddi4 and __divmoddi4 are reached only past their callers' checks
                    if (zero && (s.op == A32_DIVMOD_U64_PTR || s.op == A32_DIVMOD_S64_PTR)) continue;
                    char name[160];
                    snprintf(name, sizeof name, "%s %s n=0x%llx d=0x%llx%s", s.name,
                             through_call ? "through a call" : "entered itself", (unsigned long long)dc.n,
                             (unsigned long long)d, null_ptr ? " without a remainder pointer" : "");
                    SCOPED_TRACE(name);
                    protect_code(interptest::kRwx);
                    memcpy(a32test::host(kCode), caller, sizeof caller);
                    put_thumb_branch(a32test::host(kCode), kCode, l.entry[k], true);
                    protect_code(A32_PROT_READ | A32_PROT_EXEC);
                    auto run = [&](bool jit) {
                        memset(a32test::host(kData), 0xEE, 0x4000);
                        memset(c->regs, 0, sizeof c->regs);
                        for (int r = 4; r <= 12; r++) c->regs[r] = 0x1000u * (uint32_t)r + 0x11u;
                        c->regs[0] = (uint32_t)dc.n;
                        c->regs[1] = wide_op(s.op) ? (uint32_t)(dc.n >> 32) : (uint32_t)d;
                        c->regs[2] = wide_op(s.op) ? (uint32_t)d : 0x2222u;
                        c->regs[3] = wide_op(s.op) ? (uint32_t)(d >> 32) : 0x3333u;
                        c->regs[13] = kSp;
                        put(kSp, null_ptr ? 0u : kRem);
                        c->regs[14] = (kCode + 4u) | 1u;
                        c->regs[15] = through_call ? kCode : l.entry[k];
                        c->cpsr = 0xF0000020u;  // N and Z together: no compare leaves them
                        c->it_state = 0;
                        if (jit) {
                            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                            a32_jit_run(c);
                        } else {
                            a32_interp_run(c, 100000);
                        }
                        Outcome o;
                        memcpy(o.regs, c->regs, sizeof o.regs);
                        o.nzcv = c->cpsr & 0xF0000000u;
                        o.rem[0] = word(kRem);
                        o.rem[1] = word(kRem + 4);
                        // the helper's frame below sp is dead once it has returned
                        o.data.assign(a32test::host(kData), a32test::host(kData) + 0x4000);
                        memset(o.data.data() + (kSp - 64 - kData), 0, 64);
                        return o;
                    };
                    uint64_t replaced = a32_jit_divides_replaced();
                    Outcome jit = run(true);
                    Outcome ref = run(false);
                    EXPECT_GT(a32_jit_divides_replaced(), replaced) << "not recognised";
                    EXPECT_EQ(kCode + 6u, jit.regs[15]);
                    EXPECT_EQ(kCode + 6u, ref.regs[15]);
                    if (zero) {
                        // the guest's own code ran in both: everything agrees
                        EXPECT_EQ(0x5Au, ref.regs[2]) << "the guest's division-by-zero handler";
                        EXPECT_EQ(0, memcmp(jit.regs, ref.regs, sizeof jit.regs));
                        EXPECT_EQ(jit.nzcv, ref.nzcv);
                        EXPECT_TRUE(jit.data == ref.data);
                        continue;
                    }
                    EXPECT_EQ(0xF0000000u, jit.nzcv) << "the helper's own code ran";
                    EXPECT_NE(0xF0000000u, ref.nzcv);
                    int results = s.op == A32_DIV_U32 || s.op == A32_DIV_S32 ? 1
                                  : s.op == A32_DIVMOD_U32 || s.op == A32_DIVMOD_S32 ? 2
                                  : s.op == A32_DIVMOD_U64 || s.op == A32_DIVMOD_S64 ? 4
                                                                                     : 2;
                    for (int r = 0; r < results; r++) EXPECT_EQ(ref.regs[r], jit.regs[r]) << "r" << r;
                    for (int r = 4; r <= 11; r++) EXPECT_EQ(ref.regs[r], jit.regs[r]) << "r" << r;
                    EXPECT_EQ(ref.regs[13], jit.regs[13]);
                    EXPECT_EQ(ref.rem[0], jit.rem[0]);
                    EXPECT_EQ(ref.rem[1], jit.rem[1]);
                    EXPECT_TRUE(jit.data == ref.data) << "memory above the helper's frame";
                }
            }
        }
    }
}

// A remainder pointer the guest may not write: the fault is that of the helper's own store,
// at its pc, as on the interpreter (the host fault at the computed store is only a probe;
// the soft TLB's check sends the helper to its own code).
TEST_P(JitShapes, a_remainder_pointer_that_faults_faults_at_the_helpers_own_store) {
    Layout l = place_helpers();
    const uint16_t caller[] = {0, 0, 0xDF00};
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        const a32_divide_shape &s = a32_divide_shapes[k];
        if (s.op != A32_DIVMOD_U64_PTR && s.op != A32_DIVMOD_S64_PTR) continue;
        uint32_t store = l.entry[k] + (s.op == A32_DIVMOD_U64_PTR ? 0xE6u : 0x134u);  // strd r4, r5, [r7]
        ASSERT_EQ(0xE9C7u, a32_divide_shapes[k].bytes[store - l.entry[k] + s.entry] |
                               (a32_divide_shapes[k].bytes[store - l.entry[k] + s.entry + 1] << 8));
        for (int through_call = 0; through_call < 2; through_call++) {
            SCOPED_TRACE(std::string(s.name) + (through_call ? " through a call" : " entered itself"));
            protect_code(interptest::kRwx);
            memcpy(a32test::host(kCode), caller, sizeof caller);
            put_thumb_branch(a32test::host(kCode), kCode, l.entry[k], true);
            protect_code(A32_PROT_READ | A32_PROT_EXEC);
            memset(c->regs, 0, sizeof c->regs);
            c->regs[0] = 1000;
            c->regs[2] = 7;
            c->regs[13] = kData + 0x2000;
            put(kData + 0x2000, 0x10u);  // the remainder pointer: page 0
            c->regs[14] = (kCode + 4u) | 1u;
            c->regs[15] = through_call ? kCode : l.entry[k];
            c->cpsr = 0x20u;
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            const char *line = "tarvo: guest fault at 0x00000010\n";
            if (GetParam() == 4096) {
                // the host's fault handler leaves the block with a fault exit at the store
                EXPECT_EXIT(
                    {
                        a32_signals_set_thread_ctx(c);
                        a32_signals_init();
                        const int r = a32_jit_run(c);
                        exit(r == 139 && c->regs[15] == store ? 139 : 1);
                    },
                    testing::ExitedWithCode(139), line);
                continue;
            }
            testing::internal::CaptureStderr();
            EXPECT_EQ(139, a32_jit_run(c));
            EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(line));
            EXPECT_EQ(store, c->regs[15]);
        }
    }
}

// A helper on a writable page may change at any time: its own code runs.
TEST_P(JitShapes, a_division_helper_on_a_writable_page_runs_as_it_is) {
    Layout l = place_helpers();
    const uint16_t caller[] = {0, 0, 0xDF00};
    memcpy(a32test::host(kCode), caller, sizeof caller);
    put_thumb_branch(a32test::host(kCode), kCode, l.entry[0], true);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[0] = 100;
    c->regs[1] = 7;
    c->regs[13] = kData + 0x2000;
    c->regs[15] = kCode;
    c->cpsr = 0xF0000020u;
    uint64_t replaced = a32_jit_divides_replaced();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    EXPECT_EQ(14u, c->regs[0]);
    EXPECT_EQ(replaced, a32_jit_divides_replaced());
    EXPECT_NE(0xF0000000u, c->cpsr & 0xF0000000u);
}

// The block of a call into __aeabi_uldivmod (on another page) rests on the bytes of
// __udivmoddi4 too: a protection change there (the one way read-only code changes) drops
// it, and code written in the meantime runs.
TEST_P(JitShapes, a_changed_callee_of_a_division_helper_drops_the_block_that_computed_it) {
    Layout l = place_helpers();
    uint32_t k_ul = 0, k_u4 = 0;
    for (uint32_t k = 0; k < A32_DIVIDE_SHAPES; k++) {
        if (a32_divide_shapes[k].op == A32_DIVMOD_U64) k_ul = k;
        if (a32_divide_shapes[k].op == A32_DIVMOD_U64_PTR) k_u4 = k;
    }
    const uint16_t caller[] = {0, 0, 0xDF00};
    memcpy(a32test::host(kCode), caller, sizeof caller);
    put_thumb_branch(a32test::host(kCode), kCode, l.entry[k_ul], true);
    protect_code(A32_PROT_READ | A32_PROT_EXEC);
    auto run = [&] {
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = 100;
        c->regs[2] = 7;
        c->regs[13] = kData + 0x2000;
        c->regs[15] = kCode;
        c->cpsr = 0x20u;
        a32_jit_run(c);
    };
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    run();
    EXPECT_EQ(14u, c->regs[0]);
    EXPECT_EQ(2u, c->regs[2]);
    // __udivmoddi4 now returns at once with r0 = 0x77: movs r0, #0x77; bx lr
    uint32_t u4 = l.entry[k_u4];
    ASSERT_EQ(kHelpers, u4 & ~0xFFFu);
    protect_code(interptest::kRwx, kHelpers, 0x1000);
    const uint16_t ret77[] = {0x2077, 0x4770};
    memcpy(a32test::host(u4), ret77, sizeof ret77);
    protect_code(A32_PROT_READ | A32_PROT_EXEC, kHelpers, 0x1000);
    run();
    EXPECT_EQ(0x77u, c->regs[0]) << "the block computed with the old bytes ran";
}

// ---- host addressing modes --------------------------------------------------------------------

struct Regs {
    uint32_t r[16];
    uint32_t nzcv;
    std::vector<uint8_t> data;
    bool operator==(const Regs &o) const { return !memcmp(r, o.r, sizeof r) && nzcv == o.nzcv && data == o.data; }
};

std::string show(const Regs &j, const Regs &i) {
    std::string out;
    char line[96];
    for (int k = 0; k < 16; k++)
        if (j.r[k] != i.r[k]) {
            snprintf(line, sizeof line, "r%d jit=0x%08x interp=0x%08x\n", k, j.r[k], i.r[k]);
            out += line;
        }
    for (size_t k = 0; k < j.data.size(); k += 4)
        if (memcmp(&j.data[k], &i.data[k], 4)) {
            snprintf(line, sizeof line, "mem 0x%08zx differs\n", (size_t)kData + k);
            out += line;
        }
    return out;
}

// Loads and stores off a base register with immediate offsets (positive, negative, pre- and
// post-indexed with write-back, doublewords, signed bytes and halfwords that later serve as
// values) in A32, 16-bit and 32-bit Thumb, against the interpreter. Under the direct
// mapping they take the host's addressing modes on the guest registers.
TEST_P(JitShapes, accesses_off_a_base_register_match_the_interpreter_in_the_hosts_addressing_modes) {
    struct Prog {
        const char *name;
        bool thumb;
        std::vector<uint32_t> words;  // A32 words, or Thumb halfwords
    };
    const Prog progs[] = {
        {"ldr/str immediate, negative, pre and post write-back",
         false,
         {0xE5901004u, 0xE5102008u, 0xE5803010u, 0xE5004004u, 0xE5B05008u, 0xE4906004u, 0xE5A07004u, 0xE4008004u,
          0xEF000000u}},
        {"bytes and halfwords, signed ones used as values", false,
         {0xE5D01003u, 0xE1D020F5u, 0xE1D030F6u, 0xE1D040B2u, 0xE0845003u, 0xE5C0200Cu, 0xE1C031BEu, 0xEF000000u}},
        {"ldrd/strd with offsets and write-back", false,
         {0xE1C020D8u, 0xE14040D8u, 0xE1C060F0u, 0xE1E020F8u, 0xE0C040F8u, 0xEF000000u}},
        {"ldm/stm: push and pop through sp, write-back both ways, decrement before", false,
         {0xE92D001Eu, 0xE8BD01E0u, 0xE8A00006u, 0xE9100018u, 0xE9A00600u, 0xE8100003u, 0xEF000000u}},
        // regression: a load into the base register, before the last transfer, addressed
        // the later ones from the loaded value
        {"ldm into its own base: ldmia r0, {r0-r2}", false, {0xE8900007u, 0xEF000000u}},
        {"thumb: push/pop, ldmia/stmia", true, {0xB50Eu, 0xBC70u, 0xC00Cu, 0xC860u, 0xB407u, 0xBC38u, 0xDF00u}},
        {"thumb: [rn, #imm5], [sp, #imm8], ldr.w imm12 and imm8 pre and post", true,
         {0x6841u, 0x7902u, 0x8883u, 0x9C02u, 0x9401u, 0xF8D0u, 0x5100u, 0xF850u, 0x2D04u, 0xF850u, 0x1B08u, 0xF840u,
          0x6F04u, 0xE9D0u, 0x2302u, 0xDF00u}},
        // register offsets: unshifted and scaled by the access size take the host's form; a
        // subtracted index, another shift and write-back keep the window's
        {"register offsets: ldr/str/ldrb/strb [rn, rm{, lsl #2}], halfwords and signed ones, -rm, lsl #1, "
         "write-back, then a load into the index",
         false,
         {0xE3A01008u, 0xE3A02006u, 0xE7903001u, 0xE7904101u, 0xE7803102u, 0xE7D05002u, 0xE7C04001u, 0xE7106001u,
          0xE7907081u, 0xE19080B2u, 0xE19090F1u, 0xE190A0D2u, 0xE18090B2u, 0xE089C00Au, 0xE7B0B101u, 0xE7901001u,
          0xEF000000u}},
        {"thumb: [rn, rm] of every size and sign, a load into the index", true,
         {0x2108u, 0x2206u, 0x5843u, 0x5083u, 0x5243u, 0x5483u, 0x5684u, 0x5A45u, 0x5C86u, 0x5E47u, 0x193Fu, 0x5841u,
          0xDF00u}},
        {"thumb: ldr.w/str.w [rn, rm, lsl #0-3] of every size and sign", true,
         {0x2108u, 0x2206u, 0xF850u, 0x3021u, 0xF850u, 0x4002u, 0xF840u, 0x3022u, 0xF830u, 0x5011u, 0xF820u, 0x5012u,
          0xF930u, 0x6012u, 0xF910u, 0x7001u, 0xF810u, 0x8002u, 0xF800u, 0x7001u, 0xF850u, 0x9011u, 0xF850u, 0xA032u,
          0xF830u, 0xB021u, 0x19F6u, 0xDF00u}},
    };
    for (const Prog &p : progs) {
        SCOPED_TRACE(p.name);
        auto run = [&](bool jit) {
            if (p.thumb) {
                std::vector<uint16_t> h(p.words.begin(), p.words.end());
                thumb(h);
            } else {
                arm(p.words);
            }
            for (uint32_t k = 0; k < 0x4000; k += 4) put(kData + k, 0x80F0E0D0u + k * 0x01010101u);
            memset(c->regs, 0, sizeof c->regs);
            c->regs[0] = kData + 0x100;
            for (int r = 1; r <= 12; r++) c->regs[r] = 0x1111u * (uint32_t)r;
            c->regs[13] = kData + 0x800;
            c->regs[15] = kCode;
            c->cpsr = p.thumb ? 0x20u : 0u;
            if (jit) {
                a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                a32_jit_run(c);
            } else {
                a32_interp_run(c, 1000);
            }
            Regs o;
            memcpy(o.r, c->regs, sizeof o.r);
            o.nzcv = c->cpsr & 0xF0000000u;
            o.data.assign(a32test::host(kData), a32test::host(kData) + 0x4000);
            return o;
        };
        uint64_t forms = a32_jit_host_forms(), indexed = a32_jit_index_forms();
        Regs j = run(true), i = run(false);
        EXPECT_TRUE(j == i) << show(j, i);
        if (GetParam() == 4096) {
            EXPECT_GT(a32_jit_host_forms(), forms) << "no host addressing mode used";
            if (strstr(p.name, "register offsets") || strstr(p.name, "[rn, rm")) {
                EXPECT_GT(a32_jit_index_forms(), indexed) << "no register-offset addressing mode used";
            }
        }
    }
}

// An address past the top of the guest's 4 GiB wraps, as on the guest: a load at r1 + 0x10
// with r1 = 0xFFFFFFF8 reads guest address 8 (page 0, which faults); one at r1 - 0x10 with
// r1 = 8 reads 0xFFFFFFF8. Both fault with the guest's address at the instruction's pc, and
// the instruction is noted to wrap.
TEST_P(JitShapes, an_address_past_4_gib_wraps_and_faults_at_the_guests_address) {
    struct Case {
        uint32_t insn, base, fault;
    };
    const Case cases[] = {{0xE5912010u, 0xFFFFFFF8u, 0x00000008u}, {0xE5112010u, 0x00000008u, 0xFFFFFFF8u}};
    for (const Case &w : cases) {
        arm({0xE3A03001u, w.insn, 0xEF000000u});
        memset(c->regs, 0, sizeof c->regs);
        c->regs[1] = w.base;
        c->regs[15] = kCode;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        char line[96];
        snprintf(line, sizeof line, "tarvo: guest fault at 0x%08x\n", w.fault);
        if (GetParam() == 4096) {
            EXPECT_EXIT(
                {
                    a32_signals_set_thread_ctx(c);
                    a32_signals_init();
                    a32_difftest_run_dbt(c, nullptr);  // the worker's run: a guest fault ends it by the signal
                    _exit(3);
                },
                testing::KilledBySignal(SIGSEGV), line);
            // nothing can be mapped just above the window: sums past it always fault
            expect_guarded(0x100000000ull);
            EXPECT_EXIT(
                {
                    a32_signals_set_thread_ctx(c);
                    a32_signals_init();
                    c->faults_as_exit = 1;
                    int r = a32_jit_run(c);
                    _exit(r == 139 && c->regs[3] == 1u && a32_jit_wrap_site(kCode + 4u) ? 0 : 5);
                },
                testing::ExitedWithCode(0), "");
            continue;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_jit_run(c));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(line));
        EXPECT_EQ(w.fault, c->fault_addr);
        EXPECT_EQ(1u, c->regs[3]) << "the instruction before it ran";
    }
}

// Register-offset sums past 4 GiB wrap as the guest's 32-bit address does, for each shift
// the host forms use, loads and stores, A32, 16-bit and 32-bit Thumb: at page 0 (or the top
// page, neither mapped) they fault at the guest's wrapped address and pc; in the data page
// they access the wrapped address as the interpreter does. Under the direct mapping the
// host's sum lands in the region reserved above the window (up to 16 GiB past it); the
// instruction runs on the interpreter, is noted, and its block is translated again without
// the form.
TEST_P(JitShapes, a_register_offset_sum_past_4_gib_wraps_to_the_guests_address) {
    struct Case {
        const char *name;
        bool thumb;
        std::vector<uint32_t> insn;  // one A32 word, or the Thumb halfwords
        uint32_t base, index;
        bool faults;
        uint32_t fault;
    };
    const Case cases[] = {
        {"ldr [r1, r4]", false, {0xE7912004u}, 0xFFFFFFF8u, 0x10u, true, 8u},
        {"ldr [r1, r4, lsl #2]", false, {0xE7912104u}, 0xFFFFFFFCu, 0xC0000003u, true, 8u},
        {"str [r1, r4, lsl #2], the largest sum", false, {0xE7812104u}, 0xFFFFFFFFu, 0xFFFFFFFFu, true, 0xFFFFFFFBu},
        {"thumb ldr [r1, r4]", true, {0x590Au}, 0xFFFFFFF8u, 0x10u, true, 8u},
        {"thumb str.w [r1, r4, lsl #2]", true, {0xF841u, 0x2024u}, 8u, 0x80000000u, true, 8u},
        {"thumb ldrh.w [r1, r4, lsl #1]", true, {0xF831u, 0x2014u}, 0xFFFFFFF0u, 0xFFFFFFFCu, true, 0xFFFFFFE8u},
        {"ldr [r1, r4, lsl #2] into the data page", false, {0xE7912104u}, kData + 0x40u, 0x40000001u, false, 0},
        {"strb [r1, r4] into the data page", false, {0xE7C12004u}, 0xFFFFFF00u, kData + 0x180u, false, 0},
        {"thumb strh [r1, r4] into the data page", true, {0x530Au}, kData + 0x20u, 0xFFFFFFF0u, false, 0},
        {"thumb ldrsb.w [r1, r4] from the data page", true, {0xF911u, 0x2004u}, 0x80000000u, 0x80000000u + kData + 0x33u,
         false, 0},
        {"thumb str.w [r1, r4, lsl #2] into the data page", true, {0xF841u, 0x2024u}, kData + 0x100u, 0xC0000010u, false,
         0},
    };
    if (GetParam() == 4096) {
        ASSERT_EQ(A32_HOST_FORMS_INDEXED, a32_jit_host_forms_tier());
        // nothing can be mapped anywhere the forms' sums reach past the window
        for (uint64_t at : {0x100000000ull, 0x100010000ull, 0x300000000ull, 0x4FFFFF000ull}) expect_guarded(at);
    }
    for (const Case &w : cases) {
        SCOPED_TRACE(w.name);
        const uint32_t pc = w.thumb ? kCode + 2u : kCode + 4u;
        auto start = [&] {
            if (w.thumb) {
                std::vector<uint16_t> h = {0x2301u};  // movs r3, #1
                for (uint32_t x : w.insn) h.push_back((uint16_t)x);
                h.push_back(0xDF00u);
                thumb(h);
            } else {
                arm({0xE3A03001u, w.insn[0], 0xEF000000u});
            }
            for (uint32_t k = 0; k < 0x1000; k += 4) put(kData + k, 0x8899AABBu + k * 0x01030507u);
            memset(c->regs, 0, sizeof c->regs);
            c->regs[1] = w.base;
            c->regs[2] = 0xA5B6C7D8u;
            c->regs[4] = w.index;
            c->regs[15] = kCode;
            c->fault_addr = 0;
        };
        auto state = [&] {
            Regs o;
            memcpy(o.r, c->regs, sizeof o.r);
            o.nzcv = 0;
            o.data.assign(a32test::host(kData), a32test::host(kData) + 0x1000);
            return o;
        };
        start();
        const int ir = a32_interp_run(c, 100);
        const Regs want = state();
        const uint32_t want_fault = c->fault_addr;
        if (w.faults) {
            EXPECT_EQ(w.fault, want_fault) << "the interpreter's fault";
        }
        if (GetParam() != 4096) {  // the soft TLB: no host forms, the same outcome
            start();
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            testing::internal::CaptureStderr();
            const int jr = a32_jit_run(c);
            (void)testing::internal::GetCapturedStderr();
            if (w.faults) {
                EXPECT_EQ(139, jr);
                EXPECT_EQ(w.fault, c->fault_addr);
                EXPECT_EQ(pc, c->regs[15]);
            } else {
                EXPECT_EQ(ir, jr);
                const Regs got = state();
                EXPECT_TRUE(got == want) << show(got, want);
            }
            continue;
        }
        EXPECT_EXIT(
            {
                a32_signals_set_thread_ctx(c);
                a32_signals_init();
                c->faults_as_exit = 1;
                for (int pass = 0; pass < 2; pass++) {
                    const uint64_t indexed = a32_jit_index_forms();
                    const uint64_t compiled = c->blocks_compiled;
                    start();
                    if (pass == 0) a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                    const int r = a32_jit_run(c);
                    if (w.faults && (r != 139 || c->fault_addr != w.fault || c->regs[15] != pc || c->regs[3] != 1u))
                        _exit(10 + pass);
                    if (!w.faults && !(state() == want)) _exit(20 + pass);
                    if (!a32_jit_wrap_site(pc)) _exit(30 + pass);
                    // the first translation took the host form; the second, after the wrap,
                    // translates the block again without it
                    if ((pass == 0) != (a32_jit_index_forms() > indexed)) _exit(40 + pass);
                    if (pass == 1 && c->blocks_compiled == compiled) _exit(50);
                }
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// However many sites wrap, each is noted once and for good: K register-offset loads whose
// sums pass 4 GiB, run round-robin in a loop of many rounds, wrap K times in all (each
// site's blocks are translated again once, without the form), and every load reads the
// wrapped address. Sites that the noting forgot would wrap again in later rounds.
TEST_P(JitShapes, every_wrapping_site_wraps_once_however_many_sites_there_are) {
    struct Case {
        uint32_t sites, rounds;
    };
    const Case cases[] = {{8, 50}, {16, 50}, {64, 200}, {400, 50}, {1500, 4}};
    const uint32_t want = 0x5EED0000u;
    put(kData + 0x40, want);
    auto place = [&](uint32_t at, const Case &k) {
        std::vector<uint32_t> prog(k.sites, 0xE7912004u);  // ldr r2, [r1, r4]
        prog.push_back(0xE2555001u);                       // subs r5, r5, #1
        prog.push_back(0x1A000000u | ((uint32_t)-(int32_t)(k.sites + 3u) & 0xFFFFFFu));  // bne top
        prog.push_back(0xEF000000u);                       // svc #0
        if (at + 4u * prog.size() > kCode + 0x4000u) return 0u;
        memcpy(a32test::host(at), prog.data(), 4u * prog.size());
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        memset(c->regs, 0, sizeof c->regs);
        c->regs[1] = 0x80000000u;
        c->regs[4] = 0x80000000u + kData + 0x40u;  // the 64-bit sum lies past 4 GiB
        c->regs[5] = k.rounds;
        c->regs[15] = at;
        return 4u * (uint32_t)prog.size();
    };
    if (GetParam() != 4096) {  // the soft TLB: no host forms, so nothing wraps on the host
        uint32_t at = kCode;
        for (const Case &k : cases) {
            SCOPED_TRACE(k.sites);
            const uint32_t len = place(at, k);
            ASSERT_NE(0u, len);
            const uint64_t wraps = a32_jit_wraps();
            a32_jit_run(c);
            EXPECT_EQ(0u, c->regs[5]);
            EXPECT_EQ(want, c->regs[2]);
            EXPECT_EQ(wraps, a32_jit_wraps());
            at += len;
        }
        return;
    }
    EXPECT_EXIT(
        {
            a32_signals_set_thread_ctx(c);
            a32_signals_init();
            c->faults_as_exit = 1;
            uint32_t at = kCode;  // each case at its own pcs
            for (const Case &k : cases) {
                const uint32_t len = place(at, k);
                if (!len) _exit(2);
                const uint64_t wraps = a32_jit_wraps();
                const uint32_t noted = a32_jit_wrap_sites();
                a32_jit_run(c);
                const uint64_t got = a32_jit_wraps() - wraps;
                printf("%u sites, %u rounds: %llu wraps\n", k.sites, k.rounds, (unsigned long long)got);
                fflush(stdout);
                if (c->regs[5] != 0 || c->regs[2] != want) _exit(3);
                if (got != k.sites || a32_jit_wrap_sites() - noted != k.sites) _exit(10);
                for (uint32_t i = 0; i < k.sites; i++)
                    if (!a32_jit_wrap_site(at + 4u * i)) _exit(11);
                at += len;
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Random programs of register-offset loads and stores (A32 with every shift and subtracted
// indexes, 16-bit Thumb, 32-bit Thumb with lsl #0-3; every size and sign) over registers
// whose sums land in the data page directly, after wrapping past 4 GiB (by the add or by the
// shift) or nowhere mapped, against the interpreter: registers, flags, the data page, and
// where one faults, the faulting pc and address. Each program has code of its own, so that no
// earlier program's wrapping site keeps its accesses out of the host's forms.
TEST_P(JitShapes, random_register_offset_accesses_match_the_interpreter_also_when_they_wrap_or_fault) {
    constexpr int kPrograms = 120, kSlot = 64;
    std::mt19937 rng(20261220u);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    struct Program {
        bool thumb;
        std::vector<uint16_t> code;  // halfwords (A32 words as two)
        uint32_t regs[8];
    };
    std::vector<Program> progs;
    for (int k = 0; k < kPrograms; k++) {
        Program p{};
        p.thumb = k % 3 != 0;
        auto put32 = [&](uint32_t w) {
            p.code.push_back((uint16_t)w);
            p.code.push_back((uint16_t)(w >> 16));
        };
        // bases r0-r2, indexes r3-r5, data r6-r7: the addresses stay what the registers were;
        // most pairs reach the page (directly, or wrapped by the add or by the shift)
        const uint32_t r5_kind = pick(4);
        for (int i = 0; i < 5; i++) {
            uint32_t rt = 6 + pick(2), rn = 0, rm = 3, sh = pick(4), kind = pick(10);
            if (kind < 4) {
            } else if (kind < 6 && !p.thumb) {
                rm = 4, sh = 2 + pick(2);
            } else if (kind < 8) {
                rn = r5_kind == 0 ? 2 : r5_kind == 1 ? 1 : 0, rm = 5, sh = 0;
            } else {
                rn = pick(3), rm = 3 + pick(3);
            }
            if (!p.thumb) {
                static const uint32_t half_ops[] = {0xB0u, 0xD0u, 0xF0u};  // h, sb, sh
                uint32_t up = pick(6) ? 1u << 23 : 0u, load = pick(2);
                if (pick(3)) {  // word or byte, shift 0-3
                    put32(0xE7000000u | 1u << 24 | up | pick(2) << 22 | load << 20 | rn << 16 | rt << 12 | sh << 7 | rm);
                } else {
                    uint32_t op = load ? half_ops[pick(3)] : 0xB0u;
                    put32(0xE1000000u | 1u << 24 | up | load << 20 | rn << 16 | rt << 12 | op | rm);
                }
            } else if (pick(2)) {
                p.code.push_back((uint16_t)(0x5000u | pick(8) << 9 | rm << 6 | rn << 3 | rt));
            } else {
                static const uint16_t t32_ops[] = {0xF800u, 0xF810u, 0xF820u, 0xF830u, 0xF840u, 0xF850u, 0xF910u, 0xF930u};
                p.code.push_back((uint16_t)(t32_ops[pick(8)] | rn));
                p.code.push_back((uint16_t)(rt << 12 | sh << 4 | rm));
            }
        }
        if (p.thumb) p.code.push_back(0xDF00u);
        else put32(0xEF000000u);
        p.regs[0] = kData + 0x200u + pick(0x600);           // with a small index: in the page
        p.regs[1] = 0xFFFFFF00u + pick(0x100);              // wraps by the add
        p.regs[2] = 0x80000000u + kData + 0x200u + pick(0x600);
        p.regs[3] = pick(0x40);
        p.regs[4] = 0x40000000u | pick(0x10);               // wraps by lsl #2 and #3
        switch (r5_kind) {
        case 0: p.regs[5] = 0x80000000u; break;             // with r2: wraps by the add into the page
        case 1: p.regs[5] = kData + 0x200u + pick(0x100); break;  // with r1: likewise
        case 2: p.regs[5] = 0u - pick(0x100); break;        // a negative index
        default: p.regs[5] = rng(); break;
        }
        p.regs[6] = rng();
        p.regs[7] = rng();
        progs.push_back(p);
    }
    auto start = [&](const Program &p, int k) {
        const uint32_t at = kCode + (uint32_t)(k * kSlot);
        memcpy(a32test::host(at), p.code.data(), p.code.size() * 2);
        for (uint32_t a = 0; a < 0x1000; a += 4) put(kData + a, 0x8899AABBu + a * 0x01030507u);
        memset(c->regs, 0, sizeof c->regs);
        memcpy(c->regs, p.regs, sizeof p.regs);
        c->regs[13] = kData + 0x2000;
        c->regs[15] = at;
        c->cpsr = p.thumb ? 0x20u : 0u;
        c->fault_addr = 0;
    };
    struct Outcome {
        Regs s;
        int rc;
        uint32_t fault;
    };
    auto outcome = [&](int rc) {
        Outcome o;
        memcpy(o.s.r, c->regs, sizeof o.s.r);
        o.s.nzcv = c->cpsr & 0xF0000020u;
        o.s.data.assign(a32test::host(kData), a32test::host(kData) + 0x1000);
        o.rc = rc;
        o.fault = rc == 139 ? c->fault_addr : 0;
        return o;
    };
    std::vector<Outcome> want;
    int faults = 0;
    for (int k = 0; k < kPrograms; k++) {
        start(progs[k], k);
        want.push_back(outcome(a32_interp_run(c, 100)));
        faults += want.back().rc == 139;
    }
    EXPECT_GT(faults, kPrograms / 10);
    EXPECT_LT(faults, kPrograms * 9 / 10);
    auto check = [&](int k, const Outcome &got) {
        const Outcome &w = want[(size_t)k];
        std::string why;
        if (got.rc != w.rc || got.fault != w.fault) {
            char line[96];
            snprintf(line, sizeof line, "rc jit=%d interp=%d fault jit=0x%08x interp=0x%08x\n", got.rc, w.rc, got.fault,
                     w.fault);
            why += line;
        }
        if (!(got.s == w.s)) why += show(got.s, w.s);
        return why;
    };
    if (GetParam() != 4096) {  // the soft TLB: in this process
        testing::internal::CaptureStderr();
        for (int k = 0; k < kPrograms; k++) {
            start(progs[k], k);
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            std::string why = check(k, outcome(a32_jit_run(c)));
            EXPECT_EQ("", why) << "program " << k;
        }
        (void)testing::internal::GetCapturedStderr();
        return;
    }
    const uint64_t indexed = a32_jit_index_forms();
    EXPECT_EXIT(
        {
            a32_signals_set_thread_ctx(c);
            a32_signals_init();
            c->faults_as_exit = 1;
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            for (int k = 0; k < kPrograms; k++) {
                start(progs[k], k);
                std::string why = check(k, outcome(a32_jit_run(c)));
                if (!why.empty()) {
                    fprintf(stderr, "program %d differs:\n%s", k, why.c_str());
                    _exit(1);
                }
            }
            _exit(a32_jit_index_forms() > indexed ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

void fill_floats(float *f, size_t n, uint32_t salt) {
    for (size_t k = 0; k < n; k++) f[k] = (float)((k * 37u + salt) % 201u) / 16.0f - 6.0f;
}

void JitShapes::start_neon_loop(const std::vector<uint32_t> &words, bool thumb_state, uint32_t data_salt,
                                uint32_t vfp_salt, std::initializer_list<std::pair<int, uint32_t>> regs) {
    if (thumb_state) thumb(std::vector<uint16_t>(words.begin(), words.end()));
    else arm(words);
    fill_floats(reinterpret_cast<float *>(a32test::host(kData)), 0x3000 / 4, data_salt);
    fill_floats(reinterpret_cast<float *>(c->vfp_d), 64, vfp_salt);
    c->fpscr = 0;
    memset(c->regs, 0, sizeof c->regs);
    for (const auto &r : regs) c->regs[r.first] = r.second;
    c->regs[15] = kCode;
    c->cpsr = thumb_state ? 0x20u : 0u;
    c->fault_addr = 0;
}

// The last page of the data (kData + 0x3000) made inaccessible; returns its start.
uint32_t refuse_last_data_page(a32_guest_ctx *c) {
    const uint32_t last = kData + 0x3000;
    EXPECT_EQ(0, a32_vm_mprotect(c, last, 0x1000, 0));
    a32_vm_sync_ctx(c);
    return last;
}

// A multiple transfer whose range crosses into a page that refuses it transfers nothing,
// as on the interpreter: the stores leave memory as it was, the loads their registers.
TEST_P(JitShapes, a_multiple_transfer_into_a_refused_page_transfers_nothing) {
    const uint32_t last = refuse_last_data_page(c);  // the page no access reaches starts here
    struct Case {
        const char *name;
        uint32_t insn;
    };
    const Case cases[] = {{"stmia r0, {r1-r4}", 0xE880001Eu}, {"ldmia r0, {r1-r4}", 0xE890001Eu}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        arm({k.insn, 0xEF000000u});
        for (uint32_t a = last - 0x10; a < last; a += 4) put(a, 0xA5A5A5A5u);
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = last - 8;  // two words fit, two do not
        for (int r = 1; r <= 4; r++) c->regs[r] = 0x100u * (uint32_t)r;
        c->regs[15] = kCode;
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        if (GetParam() == 4096) {
            EXPECT_EXIT(
                {
                    a32_signals_set_thread_ctx(c);
                    a32_signals_init();
                    c->faults_as_exit = 1;
                    int r = a32_jit_run(c);
                    bool untouched = word(last - 8) == 0xA5A5A5A5u && word(last - 4) == 0xA5A5A5A5u;
                    bool regs = c->regs[1] == 0x100u && c->regs[2] == 0x200u;
                    _exit(r == 139 && untouched && regs && c->regs[15] == kCode ? 0 : 5);
                },
                testing::ExitedWithCode(0), "");
            continue;
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_jit_run(c));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(0xA5A5A5A5u, word(last - 8));
        EXPECT_EQ(0xA5A5A5A5u, word(last - 4));
        EXPECT_EQ(0x100u, c->regs[1]);
        EXPECT_EQ(0x200u, c->regs[2]);
    }
}

// ---- literals -------------------------------------------------------------------------------

// A pc-relative load from a page without write permission is folded into its value; the
// block rests on the literal's bytes, so a protection change there drops it and the value
// written meanwhile is read (the literals lie on the page after the code's).
TEST_P(JitShapes, a_literal_is_folded_and_a_change_of_its_page_drops_the_block) {
    constexpr uint32_t kAt = kCode + 0xF00, kLit = kCode + 0x1000;
    // ldr.w r0, [pc, #0x100]; vldr d0, [pc, #0x100]; svc #0
    const uint16_t prog[] = {0xF8DF, 0x0100, 0xED9F, 0x0B40, 0xDF00};
    memcpy(a32test::host(kAt), prog, sizeof prog);
    auto set_literals = [&](uint32_t v, uint64_t d) {
        put(kLit + 4, v);
        memcpy(a32test::host(kLit + 8), &d, 8);
    };
    set_literals(0x12345678u, 0x400921FB54442D18ull);
    protect_code(A32_PROT_READ | A32_PROT_EXEC, kCode, 0x1000);
    protect_code(A32_PROT_READ, kLit, 0x1000);
    auto run = [&] {
        memset(c->regs, 0, sizeof c->regs);
        memset(c->vfp_d, 0, sizeof c->vfp_d);
        c->regs[15] = kAt;
        c->cpsr = 0x20u;
        a32_jit_run(c);
    };
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    uint64_t folded = a32_jit_literals_folded();
    run();
    EXPECT_EQ(0x12345678u, c->regs[0]);
    EXPECT_EQ(0x400921FB54442D18ull, c->vfp_d[0]);
    EXPECT_EQ(folded + 2, a32_jit_literals_folded());
    // the guest changes its read-only data the one way it can
    protect_code(A32_PROT_READ | A32_PROT_WRITE, kLit, 0x1000);
    set_literals(0x0BADF00Du, 0x3FF0000000000000ull);
    protect_code(A32_PROT_READ, kLit, 0x1000);
    run();
    EXPECT_EQ(0x0BADF00Du, c->regs[0]) << "the block folded with the old value ran";
    EXPECT_EQ(0x3FF0000000000000ull, c->vfp_d[0]);
    // a literal on a writable page is loaded
    protect_code(A32_PROT_READ | A32_PROT_WRITE, kLit, 0x1000);
    folded = a32_jit_literals_folded();
    run();
    EXPECT_EQ(folded, a32_jit_literals_folded());
    set_literals(7u, 0);
    run();
    EXPECT_EQ(7u, c->regs[0]);
}

// A literal on a page mapped shared without write permission is loaded, not folded: the
// file's page is written through a second, writable shared mapping (or by another process)
// with no call the translator sees, and each run reads the word written last (A32 and Thumb).
TEST_P(JitShapes, a_literal_of_a_shared_mapping_reads_what_another_mapping_wrote) {
    if (GetParam() != 4096) return;  // the mappings are of single 4 KiB pages
    constexpr uint32_t kAt = kCode + 0xF00, kLit = kCode + 0x1000, kAlias = kData + 0x1000;
    const int fd = memfd_create("literals", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 0x1000));
    ASSERT_EQ(kLit, a32_vm_mmap2(c, kLit, 0x1000, A32_PROT_READ, A32_MAP_SHARED | A32_MAP_FIXED, fd, 0));
    ASSERT_EQ(kAlias, a32_vm_mmap2(c, kAlias, 0x1000, a32test::kMapRw, A32_MAP_SHARED | A32_MAP_FIXED, fd, 0));
    a32_vm_sync_ctx(c);
    struct Form {
        const char *name;
        bool thumb;
        std::vector<uint32_t> arm;
        std::vector<uint16_t> halves;
    };
    const Form forms[] = {
        {"ldr r0, [pc, #0xfc]", false, {0xE59F00FCu, 0xEF000000u}, {}},
        {"ldr.w r0, [pc, #0x100]", true, {}, {0xF8DF, 0x0100, 0xDF00}},
        {"ldr r0, [pc, #0x100]", true, {}, {0x4840, 0xDF00}},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        protect_code(interptest::kRwx, kCode, 0x1000);
        if (f.thumb) memcpy(a32test::host(kAt), f.halves.data(), 2 * f.halves.size());
        else memcpy(a32test::host(kAt), f.arm.data(), 4 * f.arm.size());
        protect_code(A32_PROT_READ | A32_PROT_EXEC, kCode, 0x1000);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        const uint64_t folded = a32_jit_literals_folded();
        for (uint32_t v : {0x12345678u, 0x0BADF00Du, 0x7u, 0xCAFE0000u}) {
            put(kAlias + 4, v);  // the other mapping of the literal's page
            memset(c->regs, 0, sizeof c->regs);
            c->regs[15] = kAt;
            c->cpsr = f.thumb ? 0x20u : 0u;
            a32_jit_run(c);
            EXPECT_EQ(v, c->regs[0]) << "a literal taken into the translation was read";
        }
        EXPECT_EQ(folded, a32_jit_literals_folded());
    }
    ASSERT_EQ(0, a32_vm_munmap(c, kLit, 0x1000));
    ASSERT_EQ(kLit, a32_vm_mmap2(c, kLit, 0x1000, interptest::kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
    ASSERT_EQ(0, a32_vm_munmap(c, kAlias, 0x1000));
    ASSERT_EQ(kAlias, a32_vm_mmap2(c, kAlias, 0x1000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
    a32_vm_sync_ctx(c);
    close(fd);
}

// ---- facts about registers along a block ------------------------------------------------------

// Thumb's address idiom (a literal's offset plus the pc) is computed as one constant where
// the block knows the register's value, and a register offset (or base) known to be a
// constant becomes an immediate offset; what writes the register in between, or code that
// joins the block with another value, ends that knowledge. Against the interpreter, on a
// code page without write permission (so that literals fold).
TEST_P(JitShapes, a_known_constant_as_an_address_or_offset_matches_the_interpreter) {
    struct Prog {
        const char *name;
        std::vector<uint16_t> h;
        uint32_t r0;
    };
    const uint16_t lit[] = {0x2340, 0x0001};  // 0x00012340
    const Prog progs[] = {
        {"ldr r3, lit; ldr r7, [r5]; mov r5, r8; add r3, pc",
         {0x4B02, 0x682F, 0x4645, 0x447B, 0xDF00, 0x0000, lit[0], lit[1]}, 0},
        {"ldr r3, lit; movs r3, #5; add r3, pc", {0x4B01, 0x2305, 0x447B, 0xDF00, lit[0], lit[1]}, 0},
        {"ldr r3, lit; adds r3, #1; add r3, pc", {0x4B01, 0x3301, 0x447B, 0xDF00, lit[0], lit[1]}, 0},
        {"movw r3; movt r3; add r3, pc", {0xF241, 0x2334, 0xF2C5, 0x6378, 0x447B, 0xDF00}, 0},
        {"beq over the ldr r3, lit (taken): add r3, pc",
         {0x2800, 0xD000, 0x4B01, 0x447B, 0xDF00, 0x0000, lit[0], lit[1]}, 0},
        {"beq over the ldr r3, lit (not taken): add r3, pc",
         {0x2800, 0xD000, 0x4B01, 0x447B, 0xDF00, 0x0000, lit[0], lit[1]}, 1},
        // a known offset or base register becomes an immediate offset
        {"ldr r2, =8; ldr r2, [r5, r2]", {0x4A01, 0x58AA, 0xDF00, 0x0000, 0x0008, 0x0000}, 0},
        {"ldr r3, =8; ldrb r0, [r3, r5]; ldrsh r1, [r5, r3]",
         {0x4B01, 0x5D58, 0x5EE9, 0xDF00, 0x0008, 0x0000}, 0},
        {"ldr r2, =8; movs r2, #4; ldr r2, [r5, r2]", {0x4A01, 0x2204, 0x58AA, 0xDF00, 0x0008, 0x0000}, 0},
    };
    for (const Prog &p : progs) {
        SCOPED_TRACE(p.name);
        auto run = [&](bool jit) {
            protect_code(interptest::kRwx, kCode, 0x1000);
            thumb(p.h);
            protect_code(A32_PROT_READ | A32_PROT_EXEC, kCode, 0x1000);
            put(kData, 0xCAFEF00Du);
            put(kData + 4, 0x55667788u);
            put(kData + 8, 0x8899AABBu);
            memset(c->regs, 0, sizeof c->regs);
            for (int r = 1; r <= 12; r++) c->regs[r] = 0x1111u * (uint32_t)r;
            c->regs[0] = p.r0;
            c->regs[5] = kData;
            c->regs[15] = kCode;
            c->cpsr = 0x20u;
            if (jit) {
                a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                a32_jit_run(c);
            } else {
                a32_interp_run(c, 1000);
            }
            Regs o;
            memcpy(o.r, c->regs, sizeof o.r);
            o.nzcv = c->cpsr & 0xF0000000u;
            return o;
        };
        Regs j = run(true), i = run(false);
        EXPECT_TRUE(j == i) << show(j, i);
    }
    protect_code(interptest::kRwx, kCode, 0x1000);
}

// A floating-point compare whose flags the next instruction takes into NZCV (VMRS
// APSR_nzcv) leaves them in the host flags: the pair saves, restores and reloads nothing,
// while a compare followed by a reader of the guest's own flags keeps them, and a branch that
// lands on the VMRS (skipping the compare) reads FPSCR. Each outcome (less, equal, greater,
// unordered) in Thumb and A32, against the interpreter.
TEST_P(JitShapes, a_compare_whose_flags_go_to_nzcv_leaves_them_in_the_host_flags) {
    struct Prog {
        const char *name;
        std::vector<uint16_t> h;  // Thumb halves, or A32 words as pairs (low half first)
        bool is_thumb;
        uint32_t r2;
    };
    const Prog progs[] = {
        {"vcmpe s0, s1; vmrs APSR_nzcv; it gt; movgt r0, #1",
         {0xEEB4, 0x0AE0, 0xEEF1, 0xFA10, 0xBFC8, 0x2001, 0xDF00, 0x0000}, true, 0},
        {"vcmp s0, #0; vmrs APSR_nzcv", {0xEEB5, 0x0A40, 0xEEF1, 0xFA10, 0xDF00, 0x0000}, true, 0},
        {"cmp r2, r3; vcmpe s0, s1; it gt; movgt r0, #1 (the guest's flags)",
         {0x429A, 0xEEB4, 0x0AE0, 0xBFC8, 0x2001, 0xDF00}, true, 0},
        {"cmp r2, #0; beq to the vmrs (taken); vcmpe s0, s1; vmrs APSR_nzcv; it gt; movgt r0, #1",
         {0x2A00, 0xD001, 0xEEB4, 0x0AE0, 0xEEF1, 0xFA10, 0xBFC8, 0x2001, 0xDF00, 0x0000}, true, 0},
        {"cmp r2, #0; beq to the vmrs (not taken); vcmpe s0, s1; vmrs APSR_nzcv; it gt; movgt r0, #1",
         {0x2A00, 0xD001, 0xEEB4, 0x0AE0, 0xEEF1, 0xFA10, 0xBFC8, 0x2001, 0xDF00, 0x0000}, true, 1},
        {"A32: vcmpe s0, s1; vmrs APSR_nzcv; movgt r0, #1",
         {0x0AE0, 0xEEB4, 0xFA10, 0xEEF1, 0x0001, 0xC3A0, 0x0000, 0xEF00}, false, 0},
    };
    const float nan = __builtin_nanf("");
    const float s0s[] = {1.0f, 2.0f, 3.0f, nan, -0.0f};
    for (const Prog &p : progs)
        for (float s0 : s0s) {
            SCOPED_TRACE(std::string(p.name) + " s0=" + std::to_string(s0));
            auto run = [&](bool jit) {
                if (p.is_thumb) thumb(p.h);
                else memcpy(a32test::host(kCode), p.h.data(), p.h.size() * 2);
                memset(c->regs, 0, sizeof c->regs);
                memset(c->vfp_d, 0, sizeof c->vfp_d);
                float pair[2] = {s0, 2.0f};
                memcpy(&c->vfp_d[0], pair, sizeof pair);
                c->regs[2] = p.r2;
                c->regs[3] = 1;
                c->regs[15] = kCode;
                c->cpsr = p.is_thumb ? 0x20u : 0u;
                c->fpscr = 0x20000000u;  // C alone: what a VMRS reached past the compare reads
                if (jit) {
                    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                    a32_jit_run(c);
                } else {
                    a32_interp_run(c, 1000);
                }
                Regs o;
                memcpy(o.r, c->regs, sizeof o.r);
                o.nzcv = c->cpsr & 0xF0000000u;
                return std::make_pair(o, c->fpscr & 0xF0000000u);
            };
            auto j = run(true), i = run(false);
            EXPECT_TRUE(j.first == i.first) << show(j.first, i.first);
            EXPECT_EQ(i.second, j.second) << "FPSCR's flags";
        }
    // the pair's translation: one read of the host flags (the compare's, into FPSCR), no write
    for (const Prog *p : {&progs[0], &progs[5]}) {
        SCOPED_TRACE(p->name);
        memcpy(a32test::host(kCode), p->h.data(), p->h.size() * 2);
        std::vector<uint32_t> words(4096);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, p->is_thumb);
        ASSERT_EQ(1, p->is_thumb ? a32_translate_t32_block(c, &b, kCode | 1u) : a32_translate_a32_block(c, &b, kCode));
        int mrs = 0, msr = 0;
        for (uint64_t k = 0; k < b.count; k++) {
            if ((words[k] & ~31u) == 0xD53B4200u) mrs++;
            if ((words[k] & ~31u) == 0xD51B4200u) msr++;
        }
        EXPECT_EQ(1, mrs);
        EXPECT_EQ(0, msr);
    }
}

// A self-loop whose VFP base moves by multiples of 4 (or is computed from a register the loop
// does not write, plus a multiple of 4) checks that alignment once, before the loop; a base
// misaligned there, or one the loop moves by 2, still faults at the guest's instruction and
// iteration, as on the interpreter.
TEST_P(JitShapes, a_loops_vfp_base_checked_once_still_faults_where_the_guest_does) {
    // loop: vldr s0, [r1]; vadd.f32 s1, s1, s0; adds r1, #step; subs r2, #1; bne loop;
    // vstr s1, [r0]; svc #0
    auto stepping = [](uint16_t step) {
        return std::vector<uint16_t>{0xED91, 0x0A00, 0xEE70, 0x0A80, step, 0x3A01, 0xD1F8, 0xEDC0, 0x0A00, 0xDF00};
    };
    // loop: add.w r3, r5, r2, lsl #2; vldr s0, [r3]; vadd.f32 s1, s1, s0; subs r2, #1; bne loop;
    // vstr s1, [r0]; svc #0
    const std::vector<uint16_t> indexed = {0xEB05, 0x0382, 0xED93, 0x0A00, 0xEE70, 0x0A80,
                                           0x3A01, 0xD1F7, 0xEDC0, 0x0A00, 0xDF00};
    struct Case {
        const char *name;
        std::vector<uint16_t> prog;
        uint32_t r1, r5;
    };
    const Case cases[] = {{"aligned, step 4", stepping(0x3104), kData + 0x100, 0},
                          {"misaligned on entry, step 4", stepping(0x3104), kData + 0x102, 0},
                          {"aligned, step 2", stepping(0x3102), kData + 0x100, 0},
                          {"indexed off an aligned base", indexed, 0, kData + 0x100},
                          {"indexed off a misaligned base", indexed, 0, kData + 0x102}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        thumb(k.prog);
        struct Out {
            int rc;
            uint32_t r[4], pc, fault;
            uint32_t s1, stored;
        };
        auto run = [&](bool jit) {
            for (uint32_t a = 0; a < 0x40; a += 4) put(kData + 0x100 + a, 0x3F800000u + a);  // 1.0 and up
            put(kData, 0);
            memset(c->regs, 0, sizeof c->regs);
            memset(c->vfp_d, 0, sizeof c->vfp_d);
            c->regs[0] = kData;
            c->regs[1] = k.r1;
            c->regs[2] = 6;
            c->regs[5] = k.r5;
            c->regs[15] = kCode;
            c->cpsr = 0x20u;
            c->fault_addr = 0;
            Out o{};
            testing::internal::CaptureStderr();
            if (jit) {
                a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                o.rc = a32_jit_run(c);
            } else {
                o.rc = a32_interp_run(c, 1000);
            }
            testing::internal::GetCapturedStderr();
            memcpy(o.r, c->regs, sizeof o.r);
            o.pc = c->regs[15];
            o.fault = c->fault_addr;
            memcpy(&o.s1, reinterpret_cast<uint8_t *>(c->vfp_d) + 4, 4);
            o.stored = word(kData);
            return o;
        };
        Out j = run(true), i = run(false);
        for (int r = 1; r <= 3; r++) EXPECT_EQ(i.r[r], j.r[r]) << "r" << r << " (r2: the iterations before the fault)";
        EXPECT_EQ(i.pc, j.pc);
        EXPECT_EQ(i.fault, j.fault);
        EXPECT_EQ(i.s1, j.s1);
        EXPECT_EQ(i.stored, j.stored);
    }
}

// ---- PLT entries ------------------------------------------------------------------------------

// A PLT entry (ARM: add ip, pc, #0, 12; add ip, ip, #N, 20; ldr pc, [ip, #M]!) goes to its GOT
// slot's value at translation time through a compare and a direct exit; a slot changed since
// (lazy binding, another library) is followed wherever it points.
TEST_P(JitShapes, a_plt_entry_checks_its_got_slot_before_the_direct_exit_to_its_old_value) {
    constexpr uint32_t kEntry = kCode + 0x100, kThumbFn = kCode + 0x200, kArmFn = kCode + 0x300;
    const uint32_t slot = kData + 0x2010;
    const uint32_t ip_after = kEntry + 8u;  // add ip, pc, #0, 12
    const uint32_t hi = (slot - ip_after) & ~0xFFFu, lo = (slot - ip_after) & 0xFFFu;
    ASSERT_EQ(0u, hi & ~0xFF000u) << "the second add takes bits 12-19";
    arm({0xE3A00000u, 0xEA000000u + ((kEntry - (kCode + 4u) - 8u) >> 2)});  // mov r0, #0; b kEntry
    put(kEntry, 0xE28FC600u);                                                 // add ip, pc, #0, 12
    put(kEntry + 4, 0xE28CCA00u | (hi >> 12));                                // add ip, ip, #hi (ror 20)
    put(kEntry + 8, 0xE5BCF000u | lo);                                        // ldr pc, [ip, #lo]!
    const uint16_t thumb_fn[] = {0x202A, 0xDF00};                             // movs r0, #42; svc #0
    memcpy(a32test::host(kThumbFn), thumb_fn, sizeof thumb_fn);
    put(kArmFn, 0xE3A00007u);  // mov r0, #7
    put(kArmFn + 4, 0xEF000000u);
    auto run = [&] {
        memset(c->regs, 0, sizeof c->regs);
        c->regs[15] = kCode;
        c->cpsr = 0;
        a32_jit_run(c);
    };
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    put(slot, kThumbFn | 1u);
    uint64_t predicted = a32_jit_exits_predicted();
    run();
    run();  // linked by now
    EXPECT_EQ(42u, c->regs[0]);
    EXPECT_EQ(slot, c->regs[12]) << "ip as the entry leaves it";
    EXPECT_EQ(predicted + 1, a32_jit_exits_predicted()) << "the entry was not translated with its target";
    put(slot, kArmFn);
    run();
    EXPECT_EQ(7u, c->regs[0]) << "the direct exit was taken for a slot that changed";
    EXPECT_EQ(0u, c->cpsr & 0x20u);
    put(slot, kThumbFn | 1u);
    run();
    EXPECT_EQ(42u, c->regs[0]);
}

// ---- links ----------------------------------------------------------------------------------

// A self-loop's back edge is a plain branch: a signal posted to the thread reaches it by
// unlinking the edge, and the dispatcher delivers it (SIGUSR1's default action ends the
// process). Should the loop not leave, the other thread ends the process another way.
TEST_P(JitShapes, a_self_loop_is_interrupted_by_a_posted_signal_through_its_unlinked_back_edge) {
    EXPECT_EXIT(
        {
            // loop: add r1, r1, #1; str r1, [r4]; b loop
            arm({0xE2811001u, 0xE5841000u, 0xEAFFFFFCu});
            memset(c->regs, 0, sizeof c->regs);
            c->regs[4] = kData;
            c->regs[15] = kCode;
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData));
            count->store(0);
            std::thread other([&] {
                while (count->load() < 1000u) std::this_thread::yield();
                a32_ctx_post_signal(c, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::seconds(30));
                _exit(3);
            });
            other.detach();
            a32_jit_run(c);
            _exit(4);
        },
        testing::KilledBySignal(SIGUSR1), "");
}

// Register branches do not poll either: the post empties the thread's indirect-branch cache
// and return-address stack, so a loop closed by BX leaves at its next branch.
TEST_P(JitShapes, a_loop_through_a_register_branch_is_interrupted_by_a_posted_signal) {
    EXPECT_EXIT(
        {
            // loop: add r1, r1, #1; str r1, [r4]; bx r5 (r5 = loop)
            arm({0xE2811001u, 0xE5841000u, 0xE12FFF15u});
            memset(c->regs, 0, sizeof c->regs);
            c->regs[4] = kData;
            c->regs[5] = kCode;
            c->regs[15] = kCode;
            a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
            auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kData));
            count->store(0);
            std::thread other([&] {
                while (count->load() < 1000u) std::this_thread::yield();
                a32_ctx_post_signal(c, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::seconds(30));
                _exit(3);
            });
            other.detach();
            a32_jit_run(c);
            _exit(4);
        },
        testing::KilledBySignal(SIGUSR1), "");
}

// A conditional self-loop of a process with one thread closes with one B.cond to its head.
// The thread's own signal handler posting a signal reaches the loop by patching that B.cond
// to the way out; a second thread turns it into a branch to a plain back edge for good.
const std::vector<uint32_t> kCountingLoop = {
    // loop: add r1, r1, #1; str r1, [r4]; cmp r1, r2; bne loop; svc #0
    0xE2811001u, 0xE5841000u, 0xE1510002u, 0x1AFFFFFBu, 0xEF000000u};

struct CondEdge {
    uint32_t cond_word, stub;  // cond_word: 1 + word index, 0 when none
    uint32_t at_cond, at_stub;
    const uint32_t *code;
};

CondEdge cond_edge_of(uint32_t key) {
    a32_jit_lock();
    a32_block_entry *r = a32_jit_find_ht_entry_locked(key, g_cache_epoch);
    CondEdge e{};
    if (r && r->host_code) {
        e.cond_word = r->cond_edge_word;
        e.stub = r->cond_edge_stub;
        const uint32_t *w = reinterpret_cast<const uint32_t *>(r->host_code);
        e.code = w;
        if (e.cond_word) e.at_cond = w[e.cond_word - 1];
        e.at_stub = w[e.stub];
    }
    a32_jit_unlock();
    return e;
}

a32_guest_ctx *g_loop_ctx;

// The counting loop (r2 = 0: about 2^32 rounds) until a timer's handler on this thread posts
// SIGUSR1 to it, once the loop has counted past 1000; the handler ends the process with 3
// should the loop not leave.
void run_loop_until_own_handler_posts(a32_guest_ctx *c) {
    memset(c->regs, 0, sizeof c->regs);
    c->regs[4] = kData;
    c->regs[15] = kCode;
    memset(a32test::host(kData), 0, 4);
    g_loop_ctx = c;
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        static int ticks;
        if (++ticks > 500) _exit(3);
        uint32_t n;
        memcpy(&n, a32test::host(kData), 4);
        if (n > 1000u && ticks < 400) {
            a32_ctx_post_signal(g_loop_ctx, SIGUSR1);
            ticks = 400;
        }
    };
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{};
    it.it_interval.tv_usec = 10000;
    it.it_value.tv_usec = 10000;
    setitimer(ITIMER_REAL, &it, nullptr);
    a32_jit_run(c);
    _exit(4);
}

TEST_P(JitShapes, a_conditional_self_loop_is_interrupted_through_its_patched_conditional_branch) {
    a32_jit_set_single_threaded_for_tests();
    arm(kCountingLoop);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    memset(c->regs, 0, sizeof c->regs);
    c->regs[2] = 50;
    c->regs[4] = kData;
    c->regs[15] = kCode;
    a32_jit_run(c);
    EXPECT_EQ(50u, c->regs[1]);
    CondEdge e = cond_edge_of(kCode);
    ASSERT_NE(0u, e.cond_word) << "the loop was not closed by a B.cond";
    EXPECT_EQ(0x54000000u, e.at_cond & 0xFF000010u);
    EXPECT_EXIT(run_loop_until_own_handler_posts(c), testing::KilledBySignal(SIGUSR1), "");
    // a second thread: the B.cond goes to the stub, a plain (linked) back edge
    ASSERT_EQ(0, a32_jit_init(c));
    CondEdge after = cond_edge_of(kCode);
    EXPECT_EQ(0u, after.cond_word);
    ASSERT_EQ(e.code, after.code);
    uint32_t now = after.code[e.cond_word - 1];
    EXPECT_EQ(e.cond_word - 1 + (uint32_t)(((int32_t)(now << 8)) >> 13), e.stub) << "the B.cond does not go to the stub";
    EXPECT_EQ(0x14000000u, after.at_stub & 0xFC000000u);
    EXPECT_NE(0x14000001u, after.at_stub) << "the stub is not linked";
    memset(c->regs, 0, sizeof c->regs);
    c->regs[2] = 50;
    c->regs[4] = kData;
    c->regs[15] = kCode;
    a32_jit_run(c);
    EXPECT_EQ(50u, c->regs[1]);
}

// Returns through the return-address stack: calls nested deeper than its 64 entries (the
// top wraps, older entries are overwritten) and a leaf called in a loop return where the
// interpreter does; the pop addresses its entry from the top in two instructions (the
// decrement and the address; no separate wrap of the index).
TEST_P(JitShapes, returns_through_the_return_address_stack_wrap_and_pop_in_few_instructions) {
    // main: bl f; bl g; subs r3, #1; bne main (back to bl g); svc #0
    // f:    push {r4, lr}; cmp r0, #0; beq done; subs r0, #1; bl f; adds r1, #1; done: pop {r4, pc}
    // g:    adds r2, #1; bx lr
    constexpr uint32_t kF = kCode + 0x20, kG = kCode + 0x40;
    auto place = [&] {
        uint8_t *m = a32test::host(kCode);
        memset(m, 0, 0x60);
        put_thumb_branch(m, kCode, kF, true);
        put_thumb_branch(m + 4, kCode + 4, kG, true);
        const uint16_t tail[] = {0x3B01, 0xD1FB, 0xDF00, 0xBF00};  // subs r3, #1; bne kCode+4; svc #0; nop
        memcpy(m + 8, tail, sizeof tail);
        const uint16_t f_head[] = {0xB510, 0x2800, 0xD003, 0x3801};
        memcpy(m + 0x20, f_head, sizeof f_head);
        put_thumb_branch(m + 0x28, kF + 8, kF, true);
        const uint16_t f_tail[] = {0x3101, 0xBD10};
        memcpy(m + 0x2C, f_tail, sizeof f_tail);
        const uint16_t g[] = {0x3201, 0x4770};
        memcpy(m + 0x40, g, sizeof g);
    };
    for (uint32_t depth : {3u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        auto run = [&](bool jit) {
            place();
            memset(c->regs, 0, sizeof c->regs);
            c->regs[0] = depth;
            c->regs[3] = 40;
            c->regs[13] = kData + 0x3000;
            c->regs[15] = kCode;
            c->cpsr = 0x20u;
            if (jit) {
                a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                a32_jit_run(c);
            } else {
                a32_interp_run(c, 100000);
            }
            Regs o;
            memcpy(o.r, c->regs, sizeof o.r);
            o.nzcv = c->cpsr & 0xF0000000u;
            return o;
        };
        Regs j = run(true), i = run(false);
        EXPECT_TRUE(j == i) << show(j, i);
        EXPECT_EQ(depth, j.r[1]);
        EXPECT_EQ(40u, j.r[2]);
    }
    // the leaf's return: SUB W28, W28, #4; ADD X22, X19, W28, UXTB #3; LDR X23, [X22, #entry]
    // (the top lives in w28; the target stays in lr up to the probe)
    place();
    std::vector<uint32_t> words(4096);
    a32_block_buf b;
    a32_block_buf_prepare(&b, words.data(), words.size(), c, kG, 1);
    ASSERT_EQ(1, a32_translate_t32_block(c, &b, kG | 1u));
    const uint32_t ldr_top = 0xB9400000u | ((uint32_t)(A32_CTX_OFF_RAS_TOP / 4u) << 10) | (19u << 5);
    const uint32_t sub_top = 0x51000000u | (A32_RAS_TOP_STEP << 10) | (28u << 5) | 28u;
    const uint32_t ldr_entry = 0xF9400000u | ((uint32_t)(A32_CTX_OFF_RAS_REC / 8u) << 10) | (22u << 5) | 23u;
    const uint32_t mov_w15_lr = 0x2A0E03EFu;  // ORR W15, WZR, W14
    uint64_t at = b.count;
    for (uint64_t k = 0; k < b.count; k++) {
        if (words[k] == sub_top && at == b.count) at = k;
        EXPECT_NE(ldr_top, words[k] & ~31u) << "the top is loaded from the context at word " << k;
    }
    ASSERT_LT(at + 2, b.count) << "no pop of the return-address stack";
    EXPECT_EQ(ldr_entry, words[at + 2]) << "the entry is not addressed in two instructions";
    for (uint64_t k = 0; k < at; k++) EXPECT_NE(mov_w15_lr, words[k]) << "lr copied to w15 before the probe";
}

std::pair<int, bool> block_words(uint32_t key, uint32_t mask, uint32_t want);

// The translated run of what the interpreter ran, judged by same(rc): where a host fault ends
// it (faults), in a child with faults reported as exits, else in this process.
template <class Same>
void expect_translated_run(a32_guest_ctx *c, bool faults, Same same) {
    if (faults) {
        EXPECT_EXIT(
            {
                a32_signals_set_thread_ctx(c);
                a32_signals_init();
                c->faults_as_exit = 1;
                int rc = a32_jit_run(c);
                exit(same(rc) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        return;
    }
    testing::internal::CaptureStderr();
    int rc = a32_jit_run(c);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(same(rc));
}

// What a run leaves that a comparison with the interpreter looks at: status, core and D
// registers, the fault address, and the first mem_bytes of the data page.
struct RunState {
    int rc;
    uint32_t r[16], fault;
    uint64_t d[32];
    std::vector<uint8_t> mem;
};

RunState run_state(const a32_guest_ctx *c, int rc, uint32_t mem_bytes) {
    RunState o{};
    o.rc = rc;
    memcpy(o.r, c->regs, sizeof o.r);
    o.fault = rc == 139 ? c->fault_addr : 0;
    memcpy(o.d, c->vfp_d, sizeof o.d);
    o.mem.assign(a32test::host(kData), a32test::host(kData) + mem_bytes);
    return o;
}

bool same_state(const RunState &o, const RunState &want) {
    bool ok = o.rc == want.rc && !memcmp(o.r, want.r, sizeof o.r) && o.fault == want.fault &&
              !memcmp(o.d, want.d, sizeof o.d) && o.mem == want.mem;
    if (!ok)
        fprintf(stderr, "rc %d (%d) pc 0x%08x (0x%08x) r0 0x%08x (0x%08x) fault 0x%08x (0x%08x) d %s mem %s\n", o.rc,
                want.rc, o.r[15], want.r[15], o.r[0], want.r[0], o.fault, want.fault,
                memcmp(o.d, want.d, sizeof o.d) ? "differ" : "same", o.mem == want.mem ? "same" : "differ");
    return ok;
}

// The program start() sets up, run on the interpreter and then translated from the same
// start: the same state expected of both (a host fault in a child where child_on_fault).
// Returns the interpreter's.
template <class Start>
RunState expect_translated_as_interpreted(a32_guest_ctx *c, Start start, uint64_t steps, uint32_t mem_bytes,
                                          bool child_on_fault) {
    start();
    testing::internal::CaptureStderr();
    const RunState want = run_state(c, a32_interp_run(c, steps), mem_bytes);
    testing::internal::GetCapturedStderr();
    start();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    auto same = [&](int rc) { return same_state(run_state(c, rc, mem_bytes), want); };
    expect_translated_run(c, child_on_fault && want.rc == 139, same);
    return want;
}

// ---- flags a fault alone reads ----------------------------------------------------------------

// A 16-bit shift whose N, Z and C only a fault could read before a compare writes them again
// (lsls/lsrs/asrs by an immediate, #32 forms and the destination as the source included),
// with a MOV.W between the two loads after it and a CMP.W last: run to the end and with
// either load faulting, the registers and the flags (at the fault: the shift's) are the
// interpreter's. Where the host has FEAT_FlagM the carry goes straight into the host's C (one
// RMIF) and, under the direct mapping, no flag transfer through a register is left (the MOV.W
// and the CMP.W keep N and Z out of NZCV). With an MRS reading the flags after the loads, the
// carry also goes in by one RMIF before N and Z are set with C and V kept.
TEST_P(JitShapes, a_shift_whose_flags_only_a_fault_reads_leaves_them_exact_at_the_fault) {
    struct Case {
        const char *name;
        uint16_t shift;
    };
    const Case cases[] = {{"lsls r0, r0, #16", 0x0400u}, {"lsrs r6, r1, #1", 0x084Eu}, {"asrs r7, r1, #32", 0x100Fu},
                          {"lsls r2, r2, #1", 0x0052u},  {"lsrs r1, r1, #32", 0x0809u}};
    struct Out {
        int rc;
        uint32_t r[16], nzcv;
    };
    for (const Case &k : cases)
        for (bool read : {false, true})
        for (int faulting = 0; faulting < 3; faulting++)
            for (uint32_t flags : {0u, 0xF0000000u}) {
                static const char *const what[] = {", loads read", ", first load faults", ", second load faults"};
                SCOPED_TRACE(std::string(k.name) + (read ? ", flags read by mrs" : "") + what[faulting] +
                             (flags ? ", flags set before" : ""));
                auto start = [&] {
                    // shift; ldr r3, [r4]; mov.w r3, #0x55; ldr.w r3, [ip]; (mrs r8, apsr or two nops);
                    // cmp.w r0, #0x3f4; svc #0
                    thumb({k.shift, 0x6823u, 0xF04Fu, 0x0355u, 0xF8DCu, 0x3000u, uint16_t(read ? 0xF3EFu : 0xBF00u),
                           uint16_t(read ? 0x8800u : 0xBF00u), 0xF5B0u, 0x7F7Du, 0xDF00u, 0xBF00u});
                    memset(c->regs, 0, sizeof c->regs);
                    c->regs[0] = 0x00018001u;
                    c->regs[1] = 0x80000001u;
                    c->regs[2] = 0x7FFFFFFFu;
                    c->regs[4] = faulting == 1 ? kData - 16u : kData;
                    c->regs[5] = 3;
                    c->regs[12] = faulting == 2 ? kData - 16u : kData + 8u;
                    c->regs[15] = kCode;
                    c->cpsr = 0x20u | flags;
                };
                auto out = [&](int rc) {
                    Out o{};
                    o.rc = rc;
                    memcpy(o.r, c->regs, sizeof o.r);
                    o.nzcv = c->cpsr & 0xF0000000u;
                    return o;
                };
                start();
                testing::internal::CaptureStderr();
                const Out want = out(a32_interp_run(c, 1000));
                testing::internal::GetCapturedStderr();
                start();
                a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                auto same = [&](int rc) {
                    Out o = out(rc);
                    bool ok = o.rc == want.rc && !memcmp(o.r, want.r, sizeof o.r) && o.nzcv == want.nzcv;
                    if (!ok)
                        fprintf(stderr, "rc %d (%d) pc 0x%08x (0x%08x) nzcv 0x%08x (0x%08x)\n", o.rc, want.rc, o.r[15],
                                want.r[15], o.nzcv, want.nzcv);
                    return ok;
                };
                expect_translated_run(c, GetParam() == 4096 && want.rc == 139, same);
                if (a64_host_has_flagm() && want.rc != 139) {
                    EXPECT_EQ(1, block_words(kCode | 1u, 0xFFE07C1Fu, 0xBA000402u).first) << "RMIF into C";
                    if (GetParam() == 4096 && !read) {  // the soft TLB's check keeps the flags around it
                        EXPECT_EQ(0, block_words(kCode | 1u, 0xFFFFFFE0u, 0xD53B4200u).first) << "MRS NZCV";
                    }
                }
            }
}

// ---- NEON modified immediates ---------------------------------------------------------------------

// VMOV, VMVN, VORR and VBIC with a modified immediate, every cmode with both op values, D and
// Q forms, over immediates with the bits of every field set or clear, against the interpreter
// (all 32 D registers). The constant is one host MOVI/MVNI/FMOV (vector, immediate), not built
// in a core register and moved over.
TEST_P(JitShapes, neon_modified_immediates_match_the_interpreter) {
    for (uint32_t q = 0; q < 2; q++)
        for (uint32_t op = 0; op < 2; op++)
            for (uint32_t imm8 : {0x00u, 0x5Au, 0xA5u, 0xFFu, 0x81u}) {
                char what[48];
                snprintf(what, sizeof what, "q %u op %u imm8 0x%02x", q, op, imm8);
                SCOPED_TRACE(what);
                std::vector<uint32_t> prog;
                for (uint32_t cmode = 0; cmode < 16; cmode++) {
                    if (op && cmode == 15) {
                        prog.push_back(0xE320F000u);  // nop: no such encoding
                        continue;
                    }
                    const uint32_t vd = 2u * cmode;  // d0, d2, ... d30 (q0 ... q15)
                    prog.push_back(0xF2800010u | (imm8 >> 7) << 24 | (vd >> 4) << 22 | ((imm8 >> 4) & 7u) << 16 |
                                   (vd & 15u) << 12 | cmode << 8 | q << 6 | op << 5 | (imm8 & 15u));
                }
                prog.push_back(0xEF000000u);
                auto run = [&](bool jit) {
                    arm(prog);
                    for (int k = 0; k < 32; k++) c->vfp_d[k] = 0x0123456789ABCDEFull * (uint64_t)(k + 1) ^ 0xF0F0F0F00F0F0F0Full;
                    c->fpscr = 0;
                    memset(c->regs, 0, sizeof c->regs);
                    c->regs[15] = kCode;
                    c->cpsr = 0;
                    if (jit) {
                        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
                        a32_jit_run(c);
                    } else {
                        a32_interp_run(c, 1000);
                    }
                    std::vector<uint64_t> d(c->vfp_d, c->vfp_d + 32);
                    d.push_back(c->regs[15]);
                    return d;
                };
                std::vector<uint64_t> j = run(true), i = run(false);
                for (int k = 0; k < 33; k++) EXPECT_EQ(i[k], j[k]) << (k < 32 ? "d" : "pc ") << k;
                // no DUP V1.2D, X17 or FMOV D1, X17
                EXPECT_EQ(0, block_words(kCode, 0xFFFFFFFFu, 0x4E080E21u).first);
                EXPECT_EQ(0, block_words(kCode, 0xFFFFFFFFu, 0x9E670221u).first);
            }
}

// ---- NEON pair loads ----------------------------------------------------------------------------

// Words of the block at key with (word & mask) == want, and whether a B.cond closes it.
std::pair<int, bool> block_words(uint32_t key, uint32_t mask, uint32_t want) {
    a32_jit_lock();
    a32_block_entry *r = a32_jit_find_ht_entry_locked(key, g_cache_epoch);
    int n = 0;
    bool cond = false;
    if (r && r->host_code) {
        const uint32_t *w = reinterpret_cast<const uint32_t *>(r->host_code);
        for (uint32_t k = 0; k < r->host_size / 4u; k++) n += (w[k] & mask) == want;
        cond = r->cond_edge_word != 0;
    }
    a32_jit_unlock();
    return {n, cond};
}

// VLD1 pairs in loops whose preheader keeps the registers and NEON mode (two or three Q pairs
// off one base a round, D pairs, pairs without write-back and by a register, Thumb), against
// the interpreter: run to their end, and with the base placed so that a round's loads meet
// an unreadable page at every 16 bytes (a pair's second half, a whole pair, the second pair
// after a first that read, the first half of the range below the data), with every core
// and NEON register, the pc and the fault address as the interpreter leaves them. With the
// window at 0 a pair with write-back loads off the guest register itself (one post-indexed
// LD1 of both slots, no address formed; two such pairs one after the other into consecutive
// slots, one LD1 of four registers) and the loop closes with one B.cond.
TEST_P(JitShapes, neon_pair_loads_off_a_guest_register_run_and_fault_as_the_interpreter) {
    a32_jit_set_single_threaded_for_tests();
    struct Prog {
        const char *name;
        bool thumb;
        std::vector<uint32_t> words;  // A32 words, or Thumb halfwords
        uint32_t round;               // bytes a round moves the base
        int ld1_2, ld1_4;             // post-indexed LD1 words of 2 and of 4 registers (window at 0)
    };
    const Prog progs[] = {
        // loop: vld1.32 {d0-d3}, [r0]!; vld1.32 {d4-d7}, [r0]!; vadd.f32 q8, q8, q0;
        // vadd.f32 q9, q9, q2; subs r2, r2, #1; bgt loop; svc #0
        {"two Q pairs a round", false,
         {0xF420028Du, 0xF420428Du, 0xF2400DC0u, 0xF2422DC4u, 0xE2522001u, 0xCAFFFFF9u, 0xEF000000u}, 64, 0, 1},
        // a third pair, vld1.32 {d20-d23}, [r0]!, probing its own range; vmul.f32 q12, q12, q10
        {"three Q pairs a round", false,
         {0xF420028Du, 0xF420428Du, 0xF460428Du, 0xF2400DC0u, 0xF2422DC4u, 0xF3488DF4u, 0xE2522001u, 0x1AFFFFF7u,
          0xEF000000u},
         96, 1, 1},
        // vld1.32 {d1-d2}, [r0]!; vld1.32 {d3-d4}, [r0]!; vadd.f32 d16, d16, d1; vadd.f32 d17, d17, d4
        {"two D pairs a round", false,
         {0xF4201A8Du, 0xF4203A8Du, 0xF2400D81u, 0xF2411D84u, 0xE2522001u, 0x1AFFFFF9u, 0xEF000000u}, 32, 0, 1},
        // vld1.32 {d0-d3}, [r0]; vld1.32 {d4-d7}, [r0], r3 (r3 = 32)
        {"pairs without write-back and by a register", false,
         {0xF420028Fu, 0xF4204283u, 0xF2400DC0u, 0xF2422DC4u, 0xE2522001u, 0x1AFFFFF9u, 0xEF000000u}, 32, 0, 0},
        {"thumb: two Q pairs a round", true,
         {0xF920u, 0x028Du, 0xF920u, 0x428Du, 0xEF40u, 0x0DC0u, 0xEF42u, 0x2DC4u, 0x3A01u, 0xDCF5u, 0xDF00u, 0xBF00u},
         64, 0, 1},
    };
    const uint32_t last = refuse_last_data_page(c);  // the page no access reaches starts here
    for (const Prog &p : progs) {
        std::vector<uint32_t> bases = {kData + 0x100u, kData - 16u};
        for (uint32_t off = 0; off <= p.round; off += 16) bases.push_back(last - 4u * p.round + off);
        for (uint32_t base : bases) {
            char where[32];
            snprintf(where, sizeof where, ", base 0x%08x", base);
            SCOPED_TRACE(std::string(p.name) + where);
            auto start = [&] { start_neon_loop(p.words, p.thumb, 7, 9, {{0, base}, {2, 10}, {3, 32}}); };
            const RunState want = expect_translated_as_interpreted(c, start, 100000, 0, GetParam() == 4096);
            if (GetParam() == 4096 && want.rc != 139) {
                // LD1 {Vt, Vt2}, [Xn], #imm and LD1 {Vt-Vt4}, [Xn], #imm (16B or 8B arrangement)
                const uint32_t key = kCode | (p.thumb ? 1u : 0u);
                std::pair<int, bool> two = block_words(key, 0xBFFFFC00u, 0x0CDFA000u);
                EXPECT_EQ(p.ld1_2, two.first) << "post-indexed LD1 words of two registers";
                EXPECT_EQ(p.ld1_4, block_words(key, 0xBFFFFC00u, 0x0CDF2000u).first)
                    << "post-indexed LD1 words of four registers";
                EXPECT_TRUE(two.second) << "the loop is not closed by a B.cond";
            }
        }
    }
}

// Words of the loop body of the block at key (from where its closing B.cond branches back to
// that B.cond) with (word & mask) == want; -1 when the block has no such loop.
int loop_body_words(uint32_t key, uint32_t mask, uint32_t want) {
    a32_jit_lock();
    a32_block_entry *r = a32_jit_find_ht_entry_locked(key, g_cache_epoch);
    int n = -1;
    if (r && r->host_code && r->cond_edge_word) {
        const uint32_t *w = reinterpret_cast<const uint32_t *>(r->host_code);
        const uint32_t at = r->cond_edge_word - 1u;
        const int32_t back = (int32_t)(w[at] << 8) >> 13;  // imm19 of the B.cond
        if ((w[at] & 0xFF000010u) == 0x54000000u && back <= 0 && (uint32_t)-back <= at) {
            n = 0;
            for (uint32_t k = at - (uint32_t)-back; k <= at; k++) n += (w[k] & mask) == want;
        }
    }
    a32_jit_unlock();
    return n;
}

// A NEON loop that loads a vector, loads a scalar to all lanes with write-back (VLD1 to all
// lanes of a Q register or of a D register) and multiply-accumulates into a register kept
// across rounds, against the interpreter: run to its end and with either load meeting an
// unreadable page in one of its rounds, every core and NEON register, the pc and the fault
// address as the interpreter leaves them. Under the direct mapping the loop body stores no
// guest register into the context (the registers stay in host registers through the loop
// and reach the context on the way out).
TEST_P(JitShapes, a_neon_loop_over_a_scalar_loaded_to_all_lanes_keeps_its_registers_in_host_registers) {
    a32_jit_set_single_threaded_for_tests();
    struct Prog {
        const char *name;
        bool thumb;
        std::vector<uint32_t> words;  // A32 words, or Thumb halfwords
        uint32_t step;                // bytes a round moves the scalar's base
    };
    const Prog progs[] = {
        // loop: vld1.32 {d16-d17}, [r0]!; vld1.32 {d18[], d19[]}, [r1]!; vmla.f32 q10, q8, q9;
        // subs r2, r2, #1; bne loop; svc #0
        {"q register, f32", false, {0xF4600A8Du, 0xF4E12CADu, 0xF2404DF2u, 0xE2522001u, 0x1AFFFFFAu, 0xEF000000u}, 4},
        // vld1.16 {d18[], d19[]}, [r1]!; vmla.i16 q10, q8, q9
        {"q register, i16", false, {0xF4600A8Du, 0xF4E12C6Du, 0xF25049E2u, 0xE2522001u, 0x1AFFFFFAu, 0xEF000000u}, 2},
        // vld1.32 {d22[]}, [r1]!; vmla.f32 d24, d16, d22
        {"d register, f32", false, {0xF4600A8Du, 0xF4E16C8Du, 0xF2408DB6u, 0xE2522001u, 0x1AFFFFFAu, 0xEF000000u}, 4},
        // the registers in the homes: vld1.32 {d0-d1}, [r0]!; vld1.32 {d2[], d3[]}, [r1]!;
        // vmla.f32 q2, q0, q1
        {"q registers of the homes", false,
         {0xF4200A8Du, 0xF4A12CADu, 0xF2004D52u, 0xE2522001u, 0x1AFFFFFAu, 0xEF000000u}, 4},
        {"thumb: q register, f32", true,
         {0xF960u, 0x0A8Du, 0xF9E1u, 0x2CADu, 0xEF40u, 0x4DF2u, 0x3A01u, 0xD1F7u, 0xDF00u, 0xBF00u}, 4},
    };
    const uint32_t last = refuse_last_data_page(c);  // the page no access reaches starts here
    const uint32_t rounds = 10;
    for (const Prog &p : progs) {
        // {vector base, scalar base}: no fault; the scalar's page ends in round 3 or 9; the
        // vector's in round 4
        const std::pair<uint32_t, uint32_t> bases[] = {{kData + 0x100u, kData + 0x1000u},
                                                       {kData + 0x100u, last - 3u * p.step},
                                                       {kData + 0x100u, last - 9u * p.step},
                                                       {last - 4u * 16u, kData + 0x1000u}};
        for (const auto &base : bases) {
            char where[64];
            snprintf(where, sizeof where, ", bases 0x%08x 0x%08x", base.first, base.second);
            SCOPED_TRACE(std::string(p.name) + where);
            auto start = [&] {
                start_neon_loop(p.words, p.thumb, 5, 3, {{0, base.first}, {1, base.second}, {2, rounds}});
            };
            const RunState want = expect_translated_as_interpreted(c, start, 100000, 0, GetParam() == 4096);
            if (GetParam() == 4096 && want.rc != 139) {
                const uint32_t key = kCode | (p.thumb ? 1u : 0u);
                // STR Qt/Dt, [X19, #imm]
                EXPECT_EQ(0, loop_body_words(key, 0xFFC003E0u, 0x3D800260u)) << "Q registers stored in the loop";
                EXPECT_EQ(0, loop_body_words(key, 0xFFC003E0u, 0xFD000260u)) << "D registers stored in the loop";
            }
        }
    }
}

// A NEON loop closed by its B.cond (no write-back, so that it can run long), interrupted over
// and over by a timer whose handler unlinks every loop edge as a posted signal does: each time
// it leaves through its way out (the registers stored, the guest's FPCR back), the dispatcher
// enters it again, and the sums are the interpreter's.
a32_guest_ctx *g_neon_loop_ctx;
std::atomic<int> g_neon_loop_ticks;

TEST_P(JitShapes, a_neon_loop_closed_by_a_b_cond_leaves_and_comes_back_through_its_way_out) {
    a32_jit_set_single_threaded_for_tests();
    // loop: vld1.32 {d0-d3}, [r0]; vld1.32 {d4-d7}, [r0]; vadd.f32 q8, q8, q0;
    // vadd.f32 q9, q9, q2; subs r2, r2, #1; bne loop; svc #0
    const std::vector<uint32_t> words = {0xF420028Fu, 0xF420428Fu, 0xF2400DC0u, 0xF2422DC4u,
                                         0xE2522001u, 0x1AFFFFF9u, 0xEF000000u};
    auto start = [&] {
        arm(words);
        float *f = reinterpret_cast<float *>(a32test::host(kData));
        for (int k = 0; k < 16; k++) f[k] = (float)(k * 3 - 20) / 64.0f + (k % 5 == 0 ? 1e-39f : 0.0f);
        memset(c->vfp_d, 0, sizeof c->vfp_d);
        c->fpscr = 0;
        memset(c->regs, 0, sizeof c->regs);
        c->regs[0] = kData;
        c->regs[2] = 300000;
        c->regs[15] = kCode;
        c->cpsr = 0;
    };
    start();
    a32_interp_run(c, 10000000);
    ASSERT_EQ(0u, c->regs[2]) << "the interpreter ran the loop to its end";
    uint64_t want[32];
    memcpy(want, c->vfp_d, sizeof want);
    const uint32_t want_fpscr = c->fpscr;
    start();
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    g_neon_loop_ctx = c;
    g_neon_loop_ticks = 0;
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {
        if (g_neon_loop_ticks.fetch_add(1) < 2000) a32_jit_interrupt_loops(g_neon_loop_ctx);
    };
    sigaction(SIGALRM, &sa, &old);
    itimerval it{};
    it.it_interval.tv_usec = 500;
    it.it_value.tv_usec = 500;
    setitimer(ITIMER_REAL, &it, nullptr);
    a32_jit_run(c);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(0u, c->regs[2]);
    EXPECT_EQ(0, memcmp(want, c->vfp_d, sizeof want));
    EXPECT_EQ(want_fpscr, c->fpscr);
    if (GetParam() == 4096) {
        EXPECT_TRUE(block_words(kCode, 0, 0).second) << "the loop is not closed by a B.cond";
    }
}

// The guest's core and VFP registers: of a context, or of a signal frame at guest address f.
struct GuestState {
    uint32_t r[16];
    uint64_t d[32];
    bool operator==(const GuestState &o) const { return !memcmp(r, o.r, sizeof r) && !memcmp(d, o.d, sizeof d); }
};
using State = GuestState;

GuestState state_of(const a32_guest_ctx *c) {
    GuestState s;
    memcpy(s.r, c->regs, sizeof s.r);
    memcpy(s.d, c->vfp_d, sizeof s.d);
    return s;
}

GuestState of_frame(uint32_t f) {
    GuestState s;
    memcpy(s.r, a32test::host(f + A32_FRAME_REGS), sizeof s.r);
    memcpy(s.d, a32test::host(f + A32_FRAME_VFP_D), sizeof s.d);
    return s;
}

std::string diff(const GuestState &j, const GuestState &i) {
    std::string out;
    char line[96];
    for (int k = 0; k < 16; k++)
        if (j.r[k] != i.r[k]) snprintf(line, sizeof line, " r%d %08x/%08x", k, j.r[k], i.r[k]), out += line;
    for (int k = 0; k < 32; k++)
        if (j.d[k] != i.d[k])
            snprintf(line, sizeof line, " d%d %016llx/%016llx", k, (unsigned long long)j.d[k], (unsigned long long)i.d[k]),
                out += line;
    return "translated/interpreted:" + out;
}

// Guest D0.. live in host registers across every block boundary of translated code (their
// homes), and reach the context only where the guest or the runtime looks: a loop of linked
// blocks and a call whose floating-point values flow from block to block (home D registers in
// place, an S half and a Q view of homes in slots, registers without homes), then a host
// fault in it caught by the guest's SIGSEGV handler, then a signal posted to the running loop
// (its handler reads the registers from its frame), against the interpreter. The first block
// stores no home into the context, nor loads one.
TEST_P(JitShapes, vfp_registers_kept_in_host_registers_across_blocks_reach_the_guest_where_it_looks) {
    // start: vadd.f64 d0, d0, d4; vadd.f32 s3, s3, s2; vadd.f32 q1, q1, q6; b b1
    // b1:    vadd.f32 s3, s3, s2; bl fn
    //        vsub.f64 d10, d10, d8; vadd.f32 s11, s11, s2; ldr r5, [r6], r8; str r2, [r7];
    //        subs r2, r2, #1; bne start; svc #0
    // fn:    vmul.f64 d8, d0, d4; vadd.f32 s20, s20, s3; bx lr          (kCode + 0x100)
    // handler: mov r0, sp; svc #0                                      (kCode + 0x200)
    const std::vector<uint32_t> loop = {0xEE300B04u, 0xEE711A81u, 0xF2022D4Cu, 0xEAFFFFFFu, 0xEE711A81u,
                                        0xEB000039u, 0xEE3AAB48u, 0xEE755A81u, 0xE6965008u, 0xE5872000u,
                                        0xE2522001u, 0x1AFFFFF3u, 0xEF000000u};
    const uint32_t fn[] = {0xEE208B04u, 0xEE3AAA21u, 0xE12FFF1Eu};
    const uint32_t handler[] = {0xE1A0000Du, 0xEF000000u};
    // kStopped: the pc after the handler's svc
    constexpr uint32_t kCounter = kData + 0x10, kHandler = kCode + 0x200, kStopped = kHandler + 8,
                       kFaultPc = kCode + 0x20;
    const uint32_t bad = GetParam() == 4096 ? kData + 0x3000u : kData + 0x4000u;
    if (GetParam() == 4096) ASSERT_EQ(0, a32_vm_mprotect(c, bad, 0x1000, 0));
    else ASSERT_EQ(bad, a32_vm_mmap2(c, bad, 0x4000, 0, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
    a32_vm_sync_ctx(c);
    auto start = [&](uint32_t r2, uint32_t r6, uint32_t r8) {
        arm(loop);
        memcpy(a32test::host(kCode + 0x100), fn, sizeof fn);
        memcpy(a32test::host(kHandler), handler, sizeof handler);
        memset(c->regs, 0, sizeof c->regs);
        memset(c->vfp_d, 0, sizeof c->vfp_d);
        const float half = 0.5f, three = 3.0f, eighth[4] = {0.125f, 0.25f, -0.5f, 2.0f};
        const double one = 1.0;
        memcpy(reinterpret_cast<uint8_t *>(c->vfp_d) + 8, &half, 4);  // s2
        memcpy(&c->vfp_d[4], &one, 8);
        memcpy(&c->vfp_d[5], &three, 4);  // s10, beside s11 in the home of d5
        memcpy(&c->vfp_d[12], eighth, sizeof eighth);
        c->regs[2] = r2;
        c->regs[6] = r6;
        c->regs[7] = kCounter;
        c->regs[8] = r8;
        c->regs[13] = kData + 0x2800;
        c->regs[15] = kCode;
        c->cpsr = 0;
        c->fpscr = 0;
    };
    auto of_ctx = [&] { return state_of(c); };
    {
        SCOPED_TRACE("linked blocks and a call");
        start(40, kData, 0);
        EXPECT_EQ(0, a32_interp_run(c, 100000));
        const State want = of_ctx();
        start(40, kData, 0);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        EXPECT_TRUE(of_ctx() == want) << diff(of_ctx(), want);
    }
    State fault_want;
    {
        start(40, bad - 5u * 0x100u, 0x100);
        testing::internal::CaptureStderr();
        EXPECT_EQ(139, a32_interp_run(c, 100000));
        testing::internal::GetCapturedStderr();
        fault_want = of_ctx();
        ASSERT_EQ(kFaultPc, fault_want.r[15]) << "the interpreter stops at the sixth round's load";
    }
    a32_signals_set_thread_ctx(c);
    ASSERT_EQ(0, a32_signals_init());
    const uint32_t act[5] = {kHandler, 0, 0, 0, 0};
    memcpy(a32test::host(kData + 0x40u), act, sizeof act);
    ASSERT_EQ(0, a32_sys_rt_sigaction(c, SIGSEGV, kData + 0x40u, 0, 8));
    ASSERT_EQ(0, a32_sys_rt_sigaction(c, SIGUSR1, kData + 0x40u, 0, 8));
    {
        SCOPED_TRACE("a fault the guest's handler sees");
        start(40, bad - 5u * 0x100u, 0x100);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        ASSERT_EQ(kStopped, c->regs[15]) << "the guest's handler did not run";
        const State got = of_frame(c->regs[0]);
        EXPECT_TRUE(got == fault_want) << diff(got, fault_want);
        // the handler leaves the VFP registers alone: the context has them as at the fault
        EXPECT_EQ(0, memcmp(fault_want.d, c->vfp_d, sizeof fault_want.d)) << "after the handler";
    }
    State posted;
    {
        SCOPED_TRACE("a signal posted to the running loop");
        start(0, kData, 0);
        memset(a32test::host(kCounter), 0, 4);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        auto *count = reinterpret_cast<std::atomic<uint32_t> *>(a32test::host(kCounter));
        std::atomic<bool> done{false};
        std::thread other([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done.load() && (count->load() == 0 || count->load() > 0xFFFFFFFFu - 1000u) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            a32_ctx_post_signal(c, SIGUSR1);
        });
        a32_jit_run(c);
        done.store(true);
        other.join();
        ASSERT_EQ(kStopped, c->regs[15]) << "the guest's handler did not run";
        posted = of_frame(c->regs[0]);
    }
    a32_signals_set_thread_ctx(nullptr);
    a32_signals_reset_for_tests();
    {
        SCOPED_TRACE("the posted signal's frame against the interpreter");
        // the same number of rounds (15 instructions each) on the interpreter, then on to the
        // frame's pc in that round
        start(0, kData, 0);
        const uint32_t rounds = 0u - posted.r[2];
        if (rounds > 1) a32_interp_run(c, 15ull * (rounds - 1));
        for (int k = 0; k < 64 && !(c->regs[15] == posted.r[15] && c->regs[2] == posted.r[2]); k++) a32_interp_step(c);
        ASSERT_EQ(posted.r[15], c->regs[15]);
        State want = of_ctx();
        EXPECT_TRUE(posted == want) << diff(posted, want);
    }
    // the first block's code: the home of d0 written in place, the S halves and the Q view of
    // homes through their homes, never a context word of a home
    std::vector<uint32_t> words(4096);
    a32_block_buf b;
    start(40, kData, 0);
    a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
    ASSERT_EQ(1, a32_translate_a32_block(c, &b, kCode));
    const uint32_t homes_end = (uint32_t)A32_CTX_OFF_D0 + 8u * A32_VFP_HOMES;
    int home_words = 0;
    for (uint64_t k = 0; k < b.count; k++) {
        uint32_t w = words[k];
        if ((w & 0x3F000000u) != 0x3D000000u || ((w >> 5) & 31u) != 19u) continue;  // SIMD&FP LDR/STR [X19, #imm]
        uint32_t size = (w >> 30) | (((w >> 23) & 1u) << 2), off = ((w >> 10) & 0xFFFu) << size;
        if (off >= (uint32_t)A32_CTX_OFF_D0 && off < homes_end) home_words++;
    }
    EXPECT_EQ(0, home_words) << "the block moves a home through the context";
    // s2, the even half of d1's home (v9), is read in place: no FMOV Sd, S9 loads it
    int s2_loads = 0;
    for (uint64_t k = 0; k < b.count; k++) s2_loads += (words[k] & ~31u) == (0x1E204000u | (9u << 5));
    EXPECT_EQ(0, s2_loads) << "an even S half of a home is loaded before it is read";
}

// A self-loop over more VFP registers than the slots after the homes (sixteen Q registers, a
// D register in one of them) has the homes put in the context by its preheader and loaded
// again by its way out: the state after the loop, and a host fault in it that the guest's
// SIGSEGV handler sees (the block's fault table tells the repair where the homes are), match
// the interpreter.
TEST_P(JitShapes, a_loop_over_more_vfp_registers_than_slots_keeps_the_homes_in_the_context_meanwhile) {
    // loop: vadd.f32 q0, q0, q15; vadd.f32 q1, q1, q14; vadd.f32 q2, q2, q13;
    //       vadd.f32 q12, q12, q3 (q3 only read); vadd.f32 q4, q4, q11; ... vadd.f32 q7, q7, q8;
    //       vadd.f64 d1, d1, d16; ldr r5, [r6], r8; subs r2, r2, #1; bne loop; svc #0
    const std::vector<uint32_t> loop = {0xF2000D6Eu, 0xF2022D6Cu, 0xF2044D6Au, 0xF2488DC6u, 0xF2088D66u,
                                        0xF20AAD64u, 0xF20CCD62u, 0xF20EED60u, 0xEE311B20u, 0xE6965008u,
                                        0xE2522001u, 0x1AFFFFF3u, 0xEF000000u};
    const uint32_t handler[] = {0xE1A0000Du, 0xEF000000u};  // mov r0, sp; svc #0
    constexpr uint32_t kHandler = kCode + 0x200, kStopped = kHandler + 8, kFaultPc = kCode + 0x24;
    const uint32_t bad = GetParam() == 4096 ? kData + 0x3000u : kData + 0x4000u;
    if (GetParam() == 4096) ASSERT_EQ(0, a32_vm_mprotect(c, bad, 0x1000, 0));
    else ASSERT_EQ(bad, a32_vm_mmap2(c, bad, 0x4000, 0, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
    a32_vm_sync_ctx(c);
    auto start = [&](uint32_t r2, uint32_t r6, uint32_t r8) {
        arm(loop);
        memcpy(a32test::host(kHandler), handler, sizeof handler);
        memset(c->regs, 0, sizeof c->regs);
        float lanes[64];
        for (int i = 0; i < 64; i++) lanes[i] = 1.0f + 0.25f * (float)(i % 7);
        memcpy(c->vfp_d, lanes, sizeof lanes);
        c->regs[2] = r2;
        c->regs[6] = r6;
        c->regs[8] = r8;
        c->regs[13] = kData + 0x2800;
        c->regs[15] = kCode;
        c->cpsr = 0;
        c->fpscr = 0;
    };
    {
        SCOPED_TRACE("through the loop and out");
        start(20, kData, 0);
        EXPECT_EQ(0, a32_interp_run(c, 100000));
        const GuestState want = state_of(c);
        start(20, kData, 0);
        a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
        a32_jit_run(c);
        EXPECT_TRUE(state_of(c) == want) << diff(state_of(c), want);
        // the loop's translation: the last pair of homes (d6 and d7 in v14 and v15) into the
        // context, for the sixteen slots its Q registers need, and no other
        auto stp = [](uint32_t i) {
            return 0x6D000000u | ((uint32_t)(A32_CTX_OFF_D0 / 8u + i) << 15) | ((9u + i) << 10) | (19u << 5) | (8u + i);
        };
        a32_jit_lock();
        a32_block_entry *r = a32_jit_find_ht_entry_locked(kCode, g_cache_epoch);
        int stores[A32_VFP_HOMES] = {};
        if (r && r->host_code)
            for (uint32_t k = 0; k < r->host_size / 4u; k++)
                for (uint32_t i = 0; i < A32_VFP_HOMES; i += 2)
                    stores[i] += reinterpret_cast<const uint32_t *>(r->host_code)[k] == stp(i);
        a32_jit_unlock();
        EXPECT_EQ(1, stores[6]) << "the loop does not put the last homes in the context";
        EXPECT_EQ(0, stores[0] + stores[2] + stores[4]) << "the loop puts homes in the context that it does not need";
    }
    GuestState want;
    start(40, bad - 5u * 0x100u, 0x100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(139, a32_interp_run(c, 100000));
    testing::internal::GetCapturedStderr();
    want = state_of(c);
    ASSERT_EQ(kFaultPc, want.r[15]) << "the interpreter stops at the sixth round's load";
    a32_signals_set_thread_ctx(c);
    ASSERT_EQ(0, a32_signals_init());
    const uint32_t act[5] = {kHandler, 0, 0, 0, 0};
    memcpy(a32test::host(kData + 0x40u), act, sizeof act);
    ASSERT_EQ(0, a32_sys_rt_sigaction(c, SIGSEGV, kData + 0x40u, 0, 8));
    start(40, bad - 5u * 0x100u, 0x100);
    a32_jit_invalidate_range(c, kCode, kCode + 0x4000);
    a32_jit_run(c);
    a32_signals_set_thread_ctx(nullptr);
    a32_signals_reset_for_tests();
    ASSERT_EQ(kStopped, c->regs[15]) << "the guest's handler did not run";
    const GuestState got = of_frame(c->regs[0]);
    EXPECT_TRUE(got == want) << diff(got, want);
    EXPECT_EQ(0, memcmp(want.d, c->vfp_d, sizeof want.d)) << "after the handler";
}

// VLDM/VSTM/VPUSH/VPOP of D registers (the homes and the registers after them, an odd first
// register, D16 up), against the interpreter: run through, and with the range placed so that
// it meets an inaccessible page at every 8 bytes (the interpreter transfers one register after
// another, so a fault leaves those before it transferred): every core and D register, the
// memory, the pc and the fault address as the interpreter leaves them. Outside the homes two
// registers of one Q register move with one 16-byte access where the regime is direct.
TEST_P(JitShapes, multiple_d_register_transfers_run_and_fault_as_the_interpreter) {
    struct Prog {
        const char *name;
        uint32_t word;   // one A32 transfer, then svc #0
        int base;        // its base register
        uint32_t bytes;  // what it transfers
        bool down;       // decrement before (the range lies below the base)
        int wide;        // 16-byte accesses expected where the regime is direct
    };
    const Prog progs[] = {
        {"vldmia r0, {d1-d6}", 0xEC901B0Cu, 0, 48, false, 0},
        {"vldmia r0, {d7-d12}", 0xEC907B0Cu, 0, 48, false, 2},
        {"vldmia r0, {d16-d23}", 0xECD00B10u, 0, 64, false, 4},
        {"vstmia r1, {d3-d10}", 0xEC813B10u, 1, 64, false, 1},
        {"vpush {d8-d15}", 0xED2D8B10u, 13, 64, true, 4},
        {"vpop {d8-d15}", 0xECBD8B10u, 13, 64, false, 4},
    };
    const uint32_t last = refuse_last_data_page(c);  // the page no access reaches starts here
    for (const Prog &p : progs) {
        // the range's start: well inside, then reaching the page at every 8 bytes
        std::vector<uint32_t> starts = {kData + 0x200u};
        for (uint32_t off = 0; off < p.bytes; off += 8) starts.push_back(last - p.bytes + 8u + off);
        for (uint32_t at : starts) {
            char where[32];
            snprintf(where, sizeof where, ", range at 0x%08x", at);
            SCOPED_TRACE(std::string(p.name) + where);
            auto start = [&] {
                arm({p.word, 0xEF000000u});
                uint8_t *m = a32test::host(kData);
                for (uint32_t k = 0; k < 0x3000; k++) m[k] = (uint8_t)(k * 7u + 3u);
                for (int k = 0; k < 32; k++) c->vfp_d[k] = 0x4000000000000000ull + (uint64_t)k * 0x0101010101ull;
                c->fpscr = 0;
                memset(c->regs, 0, sizeof c->regs);
                c->regs[p.base] = p.down ? at + p.bytes : at;
                c->regs[15] = kCode;
                c->cpsr = 0;
                c->fault_addr = 0;
            };
            expect_translated_as_interpreted(c, start, 1000, 0x3000, true);
            if (GetParam() == 4096 && at == kData + 0x200u) {  // LDUR/STUR Q
                EXPECT_EQ(p.wide, block_words(kCode, 0xFFE00C00u, 0x3CC00000u).first +
                                      block_words(kCode, 0xFFE00C00u, 0x3C800000u).first)
                    << "16-byte accesses";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, JitShapes, testing::Values(4096u, 16384u),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                             return i.param == 4096 ? std::string("direct") : std::string("soft_tlb");
                         });

}  // namespace
