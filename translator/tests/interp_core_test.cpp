// Reference interpreter core: state hash and equality, decoder tables, run loop results,
// memory faults and the exclusive monitor.
#include <csignal>

#include "interp_fixture.hpp"

extern "C" {
#include "a32_engine.h"
// the interpreter's indexed table look-up (interp_internal.h)
int i_decode_find(const a32_interp_decode_entry *table, size_t count, uint64_t *index, uint32_t bits,
                  uint32_t insn);
}

using interptest::InterpTest;
using interptest::kCode;
using interptest::kData;
using interptest::kRwx;

TEST(InterpStateHash, all_zero_state_hashes_to_the_documented_value) {
    a32_guest_ctx *c = static_cast<a32_guest_ctx *>(std::calloc(1, sizeof(a32_guest_ctx)));
    EXPECT_EQ(0xC5113827A40A2534ull, a32_interp_state_hash(c));
    c->it_state = 0x18;
    c->ll_valid = 1;
    EXPECT_EQ(0xC5113827A40A2534ull, a32_interp_state_hash(c));
    c->regs[3] = 1;
    EXPECT_NE(0xC5113827A40A2534ull, a32_interp_state_hash(c));
    std::free(c);
}

TEST(InterpStateEqual, compares_registers_flags_fpscr_and_d_registers_only) {
    auto *a = static_cast<a32_guest_ctx *>(std::calloc(1, sizeof(a32_guest_ctx)));
    auto *b = static_cast<a32_guest_ctx *>(std::calloc(1, sizeof(a32_guest_ctx)));
    EXPECT_EQ(1, a32_interp_state_equal(a, b));
    b->it_state = 0x08;
    A32_CTX_TPIDRURW(b) = 7;
    EXPECT_EQ(1, a32_interp_state_equal(a, b));
    b->fpscr = 0x08000000u;  // QC alone
    EXPECT_EQ(0, a32_interp_state_equal(a, b));
    EXPECT_EQ(0, a32_interp_state_equal(a, nullptr));
    std::free(a);
    std::free(b);
}

// The decoders look entries up through an index by a field of the instruction: the entry
// found is the first one a linear search matches, for words made from every entry's
// fixed bits (with the other bits random) and for random words.
TEST(InterpDecodeTables, the_index_by_a_field_finds_the_first_matching_entry) {
    const a32_interp_decode_table *tables = nullptr;
    ASSERT_EQ(4u, a32_interp_decode_tables(&tables));
    struct Case {
        size_t table;
        uint32_t bits;   // the field the interpreter indexes it by
        uint32_t width;  // bits of an instruction word
    } cases[] = {{0, 0x0FF00000u, 32}, {2, 0xFF00u, 16}, {3, 0xFF800000u, 32}};
    uint64_t seed = 0x9E3779B97F4A7C15u;
    auto rnd = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return (uint32_t)seed;
    };
    for (const Case &k : cases) {
        const a32_interp_decode_table &t = tables[k.table];
        SCOPED_TRACE(t.name);
        ASSERT_LE(t.count, 63u);
        std::vector<uint64_t> index((k.bits >> __builtin_ctz(k.bits)) + 1u);
        const uint32_t word_mask = k.width == 32 ? ~0u : (1u << k.width) - 1u;
        for (int n = 0; n < 200000; n++) {
            const auto &e = t.entries[n % t.count];
            uint32_t w = (n & 1 ? (e.bits | (rnd() & ~e.mask)) : rnd()) & word_mask;
            int linear = -1;
            for (size_t i = 0; i < t.count && linear < 0; i++)
                if ((w & t.entries[i].mask) == t.entries[i].bits) linear = (int)i;
            ASSERT_EQ(linear, i_decode_find(t.entries, t.count, index.data(), k.bits, w)) << std::hex << w;
        }
    }
}

TEST(InterpDecodeTables, no_entry_is_hidden_by_an_earlier_one) {
    const a32_interp_decode_table *tables = nullptr;
    size_t n = a32_interp_decode_tables(&tables);
    ASSERT_EQ(4u, n);
    for (size_t t = 0; t < n; t++) {
        for (size_t j = 0; j < tables[t].count; j++) {
            const auto &later = tables[t].entries[j];
            ASSERT_EQ(later.bits & ~later.mask, 0u) << tables[t].name << ": " << later.name;
            for (size_t i = 0; i < j; i++) {
                const auto &earlier = tables[t].entries[i];
                bool hidden = (earlier.mask & later.mask) == earlier.mask &&
                              (later.bits & earlier.mask) == earlier.bits;
                EXPECT_FALSE(hidden) << tables[t].name << ": " << later.name << " hidden by " << earlier.name;
            }
        }
    }
}

TEST_F(InterpTest, run_with_a_budget_of_one_stops_after_one_instruction) {
    arm({0xE3A00005u, 0xE3A01006u});  // mov r0, #5; mov r1, #6
    EXPECT_EQ(A32_RUN_BUDGET, a32_interp_run(c, 1));
    EXPECT_EQ(5u, c->regs[0]);
    EXPECT_EQ(kCode + 4, c->regs[15]);
    EXPECT_EQ(A32_RUN_NO_CONTEXT, a32_interp_run(nullptr, 0));
}

TEST_F(InterpTest, run_without_a_sigill_handler_returns_132_at_the_refused_instruction) {
    a32_signals_reset_for_tests();
    arm({0xE3A00001u, 0xE7F000F0u});  // mov r0, #1; udf
    EXPECT_EQ(A32_RUN_SIGILL, a32_interp_run(c, 0));
    EXPECT_EQ(kCode + 4, c->regs[15]);
}

static int exit_with_r0(a32_guest_ctx *ctx) { return ctx->regs[7] == 1 ? 1 : 0; }

TEST_F(InterpTest, run_hands_svc_to_the_system_call_entry_and_returns_the_guest_status) {
    a32_interp_set_syscall_handler(exit_with_r0);
    arm({0xE3A0002Au, 0xE3A07001u, 0xEF000000u});  // mov r0, #42; mov r7, #1; svc 0
    uint64_t before = c->syscalls;
    EXPECT_EQ(42, a32_interp_run(c, 0));
    EXPECT_EQ(before + 1, c->syscalls);
    EXPECT_EQ(0u, A32_CTX_SVC_IMM(c));
}

TEST_F(InterpTest, fetch_without_execute_permission_faults_at_the_rounded_pc) {
    c->regs[15] = kData + 2;
    EXPECT_EQ(A32_STEP_FAULT, step());
    EXPECT_EQ(kData, c->fault_addr);
    EXPECT_EQ(kData, c->regs[15]);
    a32_signals_reset_for_tests();
    c->regs[15] = kData;
    EXPECT_EQ(A32_RUN_SIGSEGV, a32_interp_run(c, 0));
}

// Accesses that went through on a page are not let through again once the page changed:
// each row reads, writes and runs code on the data page, changes it, then tries again.
TEST_F(InterpTest, a_page_that_was_accessible_faults_after_it_is_unmapped_or_protected) {
    struct Case {
        const char *what;
        uint32_t prot;  // the data page's protection after the change (~0u: unmapped)
        bool load, store, fetch;  // accessible after the change
    } cases[] = {
        {"unmapped", ~0u, false, false, false},
        {"no access", 0u, false, false, false},
        {"read only", A32_PROT_READ, true, false, false},
        {"read and execute", A32_PROT_READ | A32_PROT_EXEC, true, false, true},
        {"all again", kRwx, true, true, true},
    };
    const uint32_t page = kData + 0x1000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(page, a32_vm_mmap2(c, page, 0x1000, kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
        // ldr r1, [r0]; str r1, [r0, #4]; at page + 0x100: bx lr
        arm({0xE5901000u, 0xE5801004u});
        put(page + 0x100, 0xE12FFF1Eu);
        c->regs[0] = page;
        c->regs[14] = kCode + 8;
        EXPECT_EQ(A32_STEP_OK, step());
        EXPECT_EQ(A32_STEP_OK, step());
        c->regs[15] = page + 0x100;
        EXPECT_EQ(A32_STEP_OK, step()) << "the code on the page runs";
        if (k.prot == ~0u) ASSERT_EQ(0, a32_vm_munmap(c, page, 0x1000));
        else ASSERT_EQ(0, a32_vm_mprotect(c, page, 0x1000, k.prot));
        c->regs[15] = kCode;
        EXPECT_EQ(k.load ? A32_STEP_OK : A32_STEP_FAULT, step()) << "load";
        c->regs[15] = kCode + 4;
        EXPECT_EQ(k.store ? A32_STEP_OK : A32_STEP_FAULT, step()) << "store";
        c->regs[15] = page + 0x100;
        EXPECT_EQ(k.fetch ? A32_STEP_OK : A32_STEP_FAULT, step()) << "fetch";
        if (!k.fetch) {
            EXPECT_EQ(page + 0x100, c->fault_addr);
        }
    }
}

using InterpDeathTest = InterpTest;

TEST_F(InterpDeathTest, the_engine_mode_ends_the_process_by_the_signal_of_an_unhandled_stop) {
    a32_signals_reset_for_tests();
    c->regs[15] = kData;  // fetch from a page without execute permission
    EXPECT_EXIT(a32_difftest_run_interp(c, 0, nullptr), testing::KilledBySignal(SIGSEGV), "");
    arm({0xE7F000F0u});  // udf
    EXPECT_EXIT(a32_difftest_run_interp(c, 0, nullptr), testing::KilledBySignal(SIGILL), "");
    // A guest that exits with status 139 through the system call entry just returns it.
    a32_interp_set_syscall_handler([](a32_guest_ctx *ctx) { return ctx->regs[7] == 1 ? 1 : 0; });
    arm({0xE3A0008Bu, 0xE3A07001u, 0xEF000000u});  // mov r0, #139; mov r7, #1; svc 0
    EXPECT_EQ(139, a32_difftest_run_interp(c, 0, nullptr));
}

// An unaligned base transfers: what a 32-bit program sees from the kernel's alignment
// fix-up on an AArch64 host (and what translated code does).
TEST_F(InterpTest, ldm_past_4gib_faults_without_loading_and_an_unaligned_one_transfers) {
    arm({0xE8900006u});  // ldm r0, {r1, r2}
    c->regs[0] = 0xFFFFFFFCu;
    EXPECT_EQ(A32_STEP_FAULT, step());
    EXPECT_EQ(0xFFFFFFFCu, c->fault_addr);
    EXPECT_EQ(0u, c->regs[1]);
    put(kData, 0x44332211u);
    put(kData + 4, 0x88776655u);
    put(kData + 8, 0xCCBBAA99u);
    arm({0xE8900006u});
    c->regs[0] = kData + 2;
    ASSERT_EQ(0, step());
    EXPECT_EQ(0x66554433u, c->regs[1]);
    EXPECT_EQ(0xAA998877u, c->regs[2]);
    EXPECT_EQ(kCode + 4, c->regs[15]);
}

TEST_F(InterpTest, strex_fails_after_an_ordinary_store_to_the_granule_or_clrex) {
    put(kData, 7);
    // ldrex r1, [r0]; str r3, [r0, #4]; strex r2, r4, [r0]
    arm({0xE1901F9Fu, 0xE5803004u, 0xE1802F94u});
    c->regs[0] = kData;
    c->regs[4] = 99;
    ASSERT_EQ(0, step());
    EXPECT_EQ(7u, c->regs[1]);
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(1u, c->regs[2]);
    EXPECT_EQ(7u, word(kData));

    // ldrex; clrex; strex
    arm({0xE1901F9Fu, 0xF57FF01Fu, 0xE1802F94u});
    for (int k = 0; k < 3; k++) ASSERT_EQ(0, step());
    EXPECT_EQ(1u, c->regs[2]);

    // ldrex; strex succeeds
    arm({0xE1901F9Fu, 0xE1802F94u});
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(0u, c->regs[2]);
    EXPECT_EQ(99u, word(kData));
    EXPECT_EQ(0, c->ll_valid);

    // strexb after a word reservation: size differs
    arm({0xE1901F9Fu, 0xE1C02F94u});
    ASSERT_EQ(0, step());
    ASSERT_EQ(0, step());
    EXPECT_EQ(1u, c->regs[2]);
}
