// The code cache and block table without running translated code: code-space
// allocation and reset, epochs, probing, linking through exit records and pending
// buckets, invalidation, the host-pc side table, pc-map staging, the executable test,
// and where the A32 translator ends blocks and drops flag updates.
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "interp_fixture.hpp"

extern "C" {
#include "a64_emit.h"
#include "jit_internal.h"
#include "jit_thumb.h"
void a32_jit_set_epoch_for_tests(uint32_t e);
void a32_jit_set_single_threaded_for_tests(void);
uint32_t a32_jit_stage_snapshot(a32_pc_map_record *out, uint32_t max);
int a32_jit_page_index_on_for_tests(void);
uint64_t a32_jit_range_tests_for_tests(void);
uint64_t a32_jit_epoch_walks_for_tests(void);
}

namespace {

using interptest::kCode;

class JitCache : public interptest::InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        ASSERT_EQ(0, a32_jit_init(c));
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
    }

    // Host code of a block whose only exit is a direct branch to target.
    std::vector<uint32_t> exit_code(uint32_t start, uint32_t target) {
        std::vector<uint32_t> w(64);
        a32_block_buf b;
        a32_block_buf_prepare(&b, w.data(), w.size(), nullptr, start, 0);
        b.cur_pc = start;
        a64_emit_exit_branch(&b, target);
        w.resize(b.count);
        return w;
    }

    a32_block_entry *publish(uint32_t start, uint32_t end, const std::vector<uint32_t> &words) {
        a32_jit_lock();
        uint32_t e = g_cache_epoch;
        a32_block_entry *r = a32_jit_find_ht_slot_for_insert_locked(start, e, nullptr);
        uint8_t *code = static_cast<uint8_t *>(
            a32_jit_allocate_code_space_locked(c, words.size() * 4 + A32_BLOCK_HEADER_BYTES)) + A32_BLOCK_HEADER_BYTES;
        memcpy(a32_backend_jit_writable(code), words.data(), words.size() * 4);
        a32_jit_populate_ht_entry_locked(r, start, (uint64_t)(uintptr_t)code, start, end, (uint32_t)words.size() * 4,
                                         0, 0, 0, e, words.data(), words.size());
        a32_jit_unlock();
        return r;
    }

    a32_block_entry *find(uint32_t key) {
        a32_jit_lock();
        a32_block_entry *r = a32_jit_find_ht_entry_locked(key, g_cache_epoch);
        a32_jit_unlock();
        return r;
    }
};

TEST_F(JitCache, code_space_is_handed_out_upward_and_a_full_cache_resets_under_a_new_epoch) {
    a32_jit_lock();
    uint8_t *a = static_cast<uint8_t *>(a32_jit_allocate_code_space_locked(c, A32_CODE_CACHE_BYTES - 0x100));
    uint8_t *b = static_cast<uint8_t *>(a32_jit_allocate_code_space_locked(c, 0x100));
    uint32_t e = g_cache_epoch;
    uint8_t *d = static_cast<uint8_t *>(a32_jit_allocate_code_space_locked(c, 1));
    EXPECT_EQ(g_code_cache, a);
    EXPECT_EQ(g_code_cache + A32_CODE_CACHE_BYTES - 0x100, b);
    EXPECT_EQ(g_code_cache, d);
    EXPECT_EQ(e + 1, g_cache_epoch);
    EXPECT_EQ(nullptr, a32_jit_allocate_code_space_locked(c, A32_CODE_CACHE_BYTES + 1));
    a32_jit_set_epoch_for_tests(0xFFFFFFFFu);
    a32_jit_reset_cache_locked(c);
    EXPECT_EQ(1u, g_cache_epoch);
    a32_jit_unlock();
    EXPECT_EQ(-1, a32_jit_flush_batch(nullptr));
    EXPECT_EQ(0, a32_jit_flush_batch(c));
}

// The branch a block's exit begins with, as it stands in the code.
uint32_t site_word(const a32_block_entry *r) { return *reinterpret_cast<const uint32_t *>(r->host_code); }
uint32_t branch_to(const a32_block_entry *from, const a32_block_entry *to) {
    return 0x14000000u | ((uint32_t)((int64_t)(to->host_code - from->host_code) / 4) & 0x3FFFFFFu);
}

TEST_F(JitCache, exits_are_linked_when_their_target_appears_and_survive_invalidation_of_others) {
    const uint32_t A = 0x10000, B = 0x11000, C = 0x12000;
    a32_block_entry *ra = publish(A, A + 8, exit_code(A, B));
    EXPECT_EQ(B, ra->exit_pcs[0]);
    EXPECT_EQ(nullptr, ra->exit_recs[0]);
    EXPECT_EQ(0x14000001u, site_word(ra)) << "unlinked: the way to the dispatcher";
    EXPECT_EQ(reinterpret_cast<uint64_t>(ra), *reinterpret_cast<const uint64_t *>(ra->host_code - 8))
        << "the record the exits load";
    a32_block_entry *rb = publish(B, B + 8, exit_code(B, C));
    a32_block_entry *rc = publish(C, C + 8, exit_code(C, A));
    EXPECT_EQ(rb, ra->exit_recs[0]) << "the waiting predecessor is linked when its target is published";
    EXPECT_EQ(branch_to(ra, rb), site_word(ra)) << "its branch patched to the target's code";
    EXPECT_EQ(rb, ra->slot_rec[0]);
    EXPECT_EQ(rc, rb->exit_recs[0]);
    EXPECT_EQ(branch_to(rb, rc), site_word(rb));
    EXPECT_EQ(ra, rc->exit_recs[0]) << "an exit to a published block is linked at once";
    EXPECT_EQ(branch_to(rc, ra), site_word(rc));

    uint32_t e = a32_jit_current_epoch();
    a32_jit_invalidate_range(c, 0x30000, 0x30010);  // no translated page
    EXPECT_EQ(e, a32_jit_current_epoch());
    a32_jit_invalidate_range(c, B + 0x100, B + 0x104);  // a translated page, no block there
    EXPECT_EQ(e, a32_jit_current_epoch());

    a32_jit_invalidate_range(c, C, C);  // start = end: the 4 bytes at start
    EXPECT_EQ(e, a32_jit_current_epoch()) << "the block goes through its page: the epoch stays";
    EXPECT_EQ(nullptr, find(C));
    ASSERT_EQ(ra, find(A));
    ASSERT_EQ(rb, find(B));
    EXPECT_EQ(rb, ra->exit_recs[0]) << "links between surviving blocks stay";
    EXPECT_EQ(branch_to(ra, rb), site_word(ra));
    EXPECT_EQ(rb, ra->slot_rec[0]);
    EXPECT_EQ(a32_jit_current_epoch(), ra->slot_epoch[0]);
    EXPECT_EQ(nullptr, rb->exit_recs[0]) << "links into the dropped block are removed";
    EXPECT_EQ(0x14000001u, site_word(rb)) << "and patched back to the way to the dispatcher";
}

// The parent of a fork goes on translating at once: here it publishes the block a waiting
// exit of an older block goes to, which patches that exit. The child, which has no such
// block (its tables say the place is free, and it puts a block of its own there), keeps
// the exit as it was at the fork, however late it takes over its code memory.
TEST_F(JitCache, a_forked_child_keeps_its_code_as_it_was_at_the_fork_whatever_the_parent_links_after_it) {
    const uint32_t A = 0x10000, B = 0x11000;
    a32_block_entry *ra = publish(A, A + 8, exit_code(A, B));
    ASSERT_EQ(0x14000001u, site_word(ra));
    int linked[2];
    ASSERT_EQ(0, pipe(linked));
    a32_jit_fork_prepare();
    const pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        const int got = (int)read(linked[0], &byte, 1); // until the parent has linked the exit
        a32_jit_fork_child();
        _exit(got != 1 ? 2 : site_word(ra) == 0x14000001u ? 0 : 1);
    }
    a32_jit_fork_parent();
    ASSERT_GT(pid, 0);
    a32_block_entry *rb = publish(B, B + 8, exit_code(B, A));
    EXPECT_EQ(branch_to(ra, rb), site_word(ra)) << "the parent's exit is linked";
    EXPECT_EQ(1, write(linked[1], "x", 1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(linked[0]);
    close(linked[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the child's exit was patched to the parent's block";
    EXPECT_EQ(branch_to(ra, rb), site_word(ra)) << "and the parent's code stays its own";
}

// An invalidation compares the ranges of the blocks on the pages it covers, not of every
// block: with a thousand blocks on a thousand pages (each linked to the next), one that
// drops nothing on a page of blocks, one that drops a block, and one that drops a block
// through the bytes it rests on (a dependency on a page of no code) each look at a few
// records. With threads as in a process of one thread the epoch stays, no other block is
// visited, and the links into the block dropped are taken out through its page.
TEST_F(JitCache, an_invalidation_looks_only_at_the_blocks_of_the_pages_it_covers) {
    constexpr uint32_t kBase = 0x100000, kBlocks = 1000, kDep = 0x900000;
    const auto at = [&](uint32_t i) { return kBase + i * 0x1000u; };
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "one thread");
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
        if (threads) ASSERT_EQ(0, a32_jit_init(c));  // a second thread's start
        else a32_jit_set_single_threaded_for_tests();
        std::vector<a32_block_entry *> recs;
        for (uint32_t i = 0; i < kBlocks; i++) {
            if (i == 300) {
                const uint32_t ds = kDep + 0x10, de = kDep + 0x18;
                a32_jit_set_populate_deps(&ds, &de, 1);
            }
            recs.push_back(publish(at(i), at(i) + 8, exit_code(at(i), at(i + 1))));
        }
        ASSERT_EQ(1, a32_jit_page_index_on_for_tests());
        ASSERT_EQ(recs[700], recs[699]->exit_recs[0]);
        ASSERT_EQ(recs[700], recs[699]->slot_rec[0]);
        struct Case {
            const char *name;
            uint32_t start, end;
            int dropped;  // index of the block dropped, or -1
        };
        const Case cases[] = {
            {"a page of a block, past its end", at(500) + 0x800, at(500) + 0x804, -1},
            {"a block's first word", at(700), at(700) + 4, 700},
            {"the bytes a block rests on", kDep + 0x14, kDep + 0x15, 300},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            const uint32_t e = a32_jit_current_epoch();
            const uint64_t tests = a32_jit_range_tests_for_tests(), walks = a32_jit_epoch_walks_for_tests();
            a32_jit_invalidate_range(c, k.start, k.end);
            EXPECT_LE(a32_jit_range_tests_for_tests() - tests, 8u) << "the ranges of every block were compared";
            EXPECT_EQ(e, a32_jit_current_epoch());
            EXPECT_EQ(0u, a32_jit_epoch_walks_for_tests() - walks) << "every block was visited";
            for (uint32_t i : {0u, 299u, 300u, 301u, 499u, 500u, 501u, 699u, 700u, 701u, 999u}) {
                if ((int)i == k.dropped) EXPECT_EQ(nullptr, find(at(i))) << i;
                else if (i == 300 || i == 700) continue;  // dropped by an earlier case or not yet
                else EXPECT_EQ(recs[i], find(at(i))) << i;
            }
            if (k.dropped > 0) {
                const a32_block_entry *before = recs[(uint32_t)k.dropped - 1u];
                EXPECT_EQ(nullptr, before->exit_recs[0]) << "a link into the dropped block stays";
                EXPECT_EQ(0x14000001u, site_word(before)) << "its branch still goes to the dropped code";
                EXPECT_EQ(nullptr, before->slot_rec[0]);
                const a32_block_entry *after = recs[(uint32_t)k.dropped + 1u];
                EXPECT_EQ(recs[(uint32_t)k.dropped + 2u], after->exit_recs[0]) << "links between kept blocks stay";
                EXPECT_EQ(branch_to(after, recs[(uint32_t)k.dropped + 2u]), site_word(after));
            }
        }
        // a block published again where one was dropped is found, and linked into anew
        a32_block_entry *again = publish(at(700), at(700) + 8, exit_code(at(700), at(701)));
        ASSERT_EQ(again, find(at(700)));
        EXPECT_EQ(recs[701], again->exit_recs[0]);
        a32_jit_invalidate_range(c, at(700) + 4, at(700) + 8);
        EXPECT_EQ(nullptr, find(at(700)));
    }
}

// Code rewritten in place again and again (a guest JIT, a stub patched by a loader): each
// rewrite drops the block and translates it anew, most often into the same slot. The
// page's chain keeps only what is there now, so the last rewrite compares as few ranges
// as the first, with one thread and with several.
TEST_F(JitCache, a_page_rewritten_many_times_costs_each_invalidation_what_the_first_cost) {
    constexpr uint32_t F = 0x200000, Caller = 0x201000;
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "threads" : "one thread");
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
        if (threads) ASSERT_EQ(0, a32_jit_init(c));
        else a32_jit_set_single_threaded_for_tests();
        a32_block_entry *caller = publish(Caller, Caller + 8, exit_code(Caller, F));
        uint64_t first = 0, last = 0;
        for (int round = 0; round < 300; round++) {
            a32_block_entry *f = publish(F, F + 8, exit_code(F, Caller));
            ASSERT_EQ(f, caller->exit_recs[0]);
            const uint64_t tests = a32_jit_range_tests_for_tests();
            a32_jit_invalidate_range(c, F, F + 8);
            const uint64_t cost = a32_jit_range_tests_for_tests() - tests;
            if (round == 0) first = cost;
            last = cost;
            ASSERT_EQ(nullptr, find(F));
            ASSERT_EQ(caller, find(Caller));
        }
        EXPECT_LE(last, first) << "the page's chain grows with every rewrite";
        EXPECT_LE(last, 4u);
    }
}

// An invalidation with threads keeps the epoch, so a translation another thread makes
// meanwhile without the lock cannot learn of it from the epoch: before it publishes, it
// asks whether the bytes it read (its range, its tails, the bytes it rests on, even where
// no block was yet) were rewritten since it began, and translates again only then.
TEST_F(JitCache, a_translation_under_way_learns_that_its_bytes_were_rewritten) {
    constexpr uint32_t F = 0x300000, G = 0x340000, Dep = 0x380000;
    a32_jit_lock();
    a32_jit_reset_cache_locked(c);
    a32_jit_unlock();
    ASSERT_EQ(0, a32_jit_init(c));  // a second thread's start
    for (uint32_t at : {F, G, Dep}) publish(at, at + 8, exit_code(at, at + 0x1000));
    a32_block_buf b;
    memset(&b, 0, sizeof b);  // the translation under way of F, resting on bytes at Dep
    b.guest_end = F + 8;
    b.dep_start[0] = Dep + 0x10;
    b.dep_end[0] = Dep + 0x14;
    b.dep_count = 1;
    struct Case {
        const char *name;
        uint32_t start, end;
        int again;
    } cases[] = {
        {"another block's page", G, G + 4, 0},
        {"the block's bytes", F + 4, F + 8, 1},
        {"the bytes it rests on", Dep + 0x10, Dep + 0x11, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a32_jit_lock();
        const uint32_t since = a32_jit_code_writes_locked();
        a32_jit_unlock();
        const uint32_t e = a32_jit_current_epoch();
        a32_jit_invalidate_range(c, k.start, k.end);
        EXPECT_EQ(e, a32_jit_current_epoch());
        a32_jit_lock();
        EXPECT_EQ(k.again, a32_jit_rewritten_since_locked(since, &b, F));
        a32_jit_unlock();
    }
    // more invalidations than are remembered: translated again, whatever they covered
    a32_jit_lock();
    const uint32_t since = a32_jit_code_writes_locked();
    a32_jit_unlock();
    for (int i = 0; i < 40; i++) {
        publish(G, G + 8, exit_code(G, G + 0x1000));
        a32_jit_invalidate_range(c, G, G + 4);
    }
    a32_jit_lock();
    EXPECT_EQ(1, a32_jit_rewritten_since_locked(since, &b, F));
    a32_jit_unlock();
}

TEST_F(JitCache, host_pcs_map_back_to_guest_instructions_only_inside_recorded_blocks) {
    a32_jit_stage_reset();
    a32_jit_record_pc_map(0, 0x10000, 0);
    a32_jit_record_pc_map(3, 0x10004, 0);
    a32_jit_record_pc_map(7, 0x10008, 0);
    a32_jit_lock();
    uint8_t *code = static_cast<uint8_t *>(a32_jit_allocate_code_space_locked(c, 40));
    a32_jit_stage_publish_locked();
    uint64_t first = 0, count = 0;
    a32_jit_commit_side_table_locked((uint64_t)(uintptr_t)code, 40, 0x10000, 0, &first, &count);
    uint8_t *gap = static_cast<uint8_t *>(a32_jit_allocate_code_space_locked(c, 64)) + 64;
    a32_jit_unlock();
    EXPECT_EQ(3u, count);
    uint32_t pc = 0, it = 9;
    EXPECT_EQ(1, a32_jit_lookup_host_pc((uintptr_t)code + 4, &pc, &it));
    EXPECT_EQ(0x10000u, pc);
    EXPECT_EQ(0u, it);
    EXPECT_EQ(1, a32_jit_lookup_host_pc((uintptr_t)code + 12, &pc, nullptr));
    EXPECT_EQ(0x10004u, pc);
    EXPECT_EQ(1, a32_jit_lookup_host_pc((uintptr_t)code + 39, &pc, nullptr));
    EXPECT_EQ(0x10008u, pc);
    EXPECT_EQ(0, a32_jit_lookup_host_pc((uintptr_t)code + 40, &pc, nullptr));
    EXPECT_EQ(0, a32_jit_lookup_host_pc((uintptr_t)gap, &pc, nullptr));
    EXPECT_EQ(0, a32_jit_lookup_host_pc((uintptr_t)&pc, &pc, nullptr));
}

TEST_F(JitCache, pc_map_staging_keeps_the_first_256_offsets_and_collapses_repeats) {
    a32_jit_stage_reset();
    for (uint32_t i = 0; i < 300; i++) a32_jit_record_pc_map(i, 0x10000 + 4 * i, 0);
    EXPECT_EQ(256u, a32_jit_stage_snapshot(nullptr, 0));
    a32_jit_stage_reset();
    a32_jit_record_pc_map(5, 0x10000, 0);
    a32_jit_record_pc_map(5, 0x10004, 0);
    a32_pc_map_record r[2];
    ASSERT_EQ(1u, a32_jit_stage_snapshot(r, 2));
    EXPECT_EQ(0x10004u, r[0].guest_pc);
    EXPECT_EQ(0x10004u, a32_jit_last_record_pc());
}

TEST_F(JitCache, the_executable_test_follows_the_region_table_and_the_helper_page) {
    EXPECT_EQ(1, a32_jit_range_executable(c, kCode, 0x4000));
    EXPECT_EQ(0, a32_jit_range_executable(c, kCode, 0x4001));
    EXPECT_EQ(0, a32_jit_range_executable(c, interptest::kData, 4));
    EXPECT_EQ(0, a32_jit_range_executable(c, kCode, 0));
    EXPECT_EQ(0, a32_jit_range_executable(c, 0xFFFFFFFCu, 4));
    EXPECT_EQ(1, a32_jit_range_executable(c, 0xFFFF0000u, 4));
    EXPECT_EQ(0, a32_jit_range_executable(nullptr, kCode, 4));
}

// ---- where the translator ends blocks ------------------------------------------------------

struct Translated {
    uint32_t guest_end;
    uint64_t words;
    uint8_t call, self_loop;
    uint64_t elided;
};

class JitTranslate : public JitCache {
protected:
    Translated translate(const std::vector<uint32_t> &insns) {
        arm(insns);
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
        uint64_t before = c->flags_elided;
        EXPECT_EQ(1, a32_translate_a32_block(c, &b, kCode));
        a64_buf_flush_cold_stubs(&b);
        EXPECT_FALSE(b.overflow);
        return {b.guest_end, b.count, b.call_flag, b.self_loop, c->flags_elided - before};
    }
};

TEST_F(JitTranslate, blocks_end_at_branches_returns_and_the_instruction_limit) {
    std::vector<uint32_t> straight(130, 0xE2811001u);  // add r1, r1, #1
    EXPECT_EQ(kCode + 512, translate(straight).guest_end);
    c->single_step = 1;
    EXPECT_EQ(kCode + 4, translate(straight).guest_end);
    c->single_step = 0;
    // bne back to the start ends the block after it; bne forward does not
    EXPECT_EQ(kCode + 8, translate({0xE2511001u, 0x1AFFFFFDu, 0xE2811001u, 0xEAFFFFFEu}).guest_end);
    EXPECT_TRUE(translate({0xE2511001u, 0x1AFFFFFDu, 0xE1A00000u}).self_loop);
    EXPECT_EQ(kCode + 16, translate({0xE2511001u, 0x1A000000u, 0xE1A00000u, 0xE12FFF1Eu}).guest_end);
    // bl is a call that ends the block; blne sets lr only on its taken path
    Translated bl = translate({0xE1A00000u, 0xEB000010u, 0xE1A00000u});
    EXPECT_EQ(kCode + 8, bl.guest_end);
    EXPECT_TRUE(bl.call);
    Translated blne = translate({0x1B000010u, 0xE12FFF1Eu});
    EXPECT_EQ(kCode + 8, blne.guest_end);
    EXPECT_FALSE(blne.call);
    for (uint32_t ender : {0xE1A0F00Eu, 0xE08FF100u, 0xE49DF004u, 0xE8BD8000u, 0xEF000000u, 0xE7F000F0u}) {
        EXPECT_EQ(kCode + 8, translate({0xE1A00000u, ender, 0xE1A00000u}).guest_end) << std::hex << ender;
    }
}

TEST_F(JitTranslate, flag_updates_that_nothing_reads_are_dropped) {
    // adds r0, r1, r2 then cmp r3, r4: the adds needs no flags
    EXPECT_EQ(1u, translate({0xE0910002u, 0xE1530004u, 0xEAFFFFFEu}).elided);
    // adds before a conditional instruction keeps its flags
    EXPECT_EQ(0u, translate({0xE0910002u, 0x03A03001u, 0xEAFFFFFEu}).elided);
    // adds before a load keeps its flags (the load may fault)
    EXPECT_EQ(0u, translate({0xE0910002u, 0xE5903000u, 0xE1530004u, 0xEAFFFFFEu}).elided);
}

class JitThumbTranslate : public JitCache {
protected:
    Translated translate(const std::vector<uint16_t> &halves, uint32_t entry_it = 0) {
        thumb(halves);
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 1);
        b.entry_it = (uint8_t)entry_it;
        uint64_t before = c->flags_elided;
        a32_jit_stage_reset();
        EXPECT_EQ(1, a32_translate_t32_block(c, &b, kCode | 1u));
        a64_buf_flush_cold_stubs(&b);
        EXPECT_FALSE(b.overflow);
        return {b.guest_end, b.count, b.call_flag, b.self_loop, c->flags_elided - before};
    }
};

TEST_F(JitThumbTranslate, blocks_end_at_branches_the_instruction_limit_and_after_a_straddling_it_block) {
    EXPECT_EQ(kCode + 256, translate(std::vector<uint16_t>(130, 0x3001u)).guest_end);  // adds r0, #1
    c->single_step = 1;
    EXPECT_EQ(kCode + 2, translate(std::vector<uint16_t>(130, 0x3001u)).guest_end);
    c->single_step = 0;
    // 126 adds, ittt eq with four movs, bx lr: the IT block is finished past the limit
    std::vector<uint16_t> straddle(126, 0x3001u);
    for (uint16_t h : {0xBF01u, 0x2001u, 0x2002u, 0x2003u, 0x2004u, 0x4770u}) straddle.push_back(h);
    EXPECT_EQ(kCode + 262, translate(straddle).guest_end);
    // subs; bne back to the start: the self-loop back edge
    Translated loop = translate({0x3801u, 0xD1FDu, 0x3001u});
    EXPECT_EQ(kCode + 4, loop.guest_end);
    EXPECT_TRUE(loop.self_loop);
    // blx r3 is a call
    Translated call = translate({0xBF00u, 0x4798u, 0xBF00u});
    EXPECT_EQ(kCode + 4, call.guest_end);
    EXPECT_TRUE(call.call);
    for (uint16_t ender : {0x4770u, 0xBD00u, 0xDF00u, 0xDE00u, 0xE7FEu, 0x46F7u, 0x44F7u})
        EXPECT_EQ(kCode + 4, translate({0xBF00u, ender, 0xBF00u}).guest_end) << std::hex << ender;
    // a conditional bx inside an IT block does not end it: itt eq; moveq; bxeq lr; movs; bx lr
    EXPECT_EQ(kCode + 10, translate({0xBF04u, 0x2001u, 0x4770u, 0x2003u, 0x4770u}).guest_end);
    // movs then cmp: the movs needs no flags; inside an IT block nothing is counted
    EXPECT_EQ(1u, translate({0x2001u, 0x2900u, 0xE7FEu}).elided);
    EXPECT_EQ(0u, translate({0xBF08u, 0x2001u, 0x2900u, 0xE7FEu}).elided);
}

TEST_F(JitTranslate, a_block_stops_before_a_page_that_cannot_be_executed) {
    // the last word of the code area runs into the data page (not executable)
    std::vector<uint32_t> code(0x4000 / 4, 0xE1A00000u);
    arm(code);
    std::vector<uint32_t> words(A32_BLOCK_WORDS);
    a32_block_buf b;
    uint32_t start = kCode + 0x4000 - 8;
    a32_block_buf_prepare(&b, words.data(), words.size(), c, start, 0);
    a32_translate_a32_block(c, &b, start);
    EXPECT_EQ(kCode + 0x4000, b.guest_end);
}

}  // namespace

namespace {

TEST_F(JitTranslate, dsp_multiply_and_status_instructions_are_translated_not_handed_to_the_interpreter) {
    const uint32_t translated[] = {
        0xE6121F13u, 0xE6524F93u, 0xE6225F73u, 0xE6326F33u, 0xE6527FF3u, 0xE6628F93u, 0xE6729F53u, 0xE612AFF3u,
        0xE682BFB3u, 0xE6821413u, 0xE6824253u, 0xE7054312u, 0xE706F372u, 0xE7487312u, 0xE7894312u, 0xE6C4A472u,
        0xE12B4382u, 0xE12C03E2u, 0xE14653A2u, 0xE1012050u, 0xE6E74011u, 0xE6A75012u, 0xE10F1000u, 0xE328F20Fu,
        0xE12CF003u, 0xE0821493u, 0xE0443192u, 0xE1901F9Fu, 0xE1003092u, 0xEE1D0F70u, 0xF57FF05Fu,
    };
    for (uint32_t insn : translated) {
        arm({insn, 0xEAFFFFFEu});
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
        a32_translate_a32_block(c, &b, kCode);
        bool undef = false;
        for (uint64_t i = 0; i < b.count; i++) undef |= words[i] == 0x52800090u;  // movz w16, #4
        EXPECT_FALSE(undef) << std::hex << insn;
    }
    // strex r2, r1, [r0] is translated to an STXR; only without its reservation (where it
    // may have to fault) does it go to the interpreter
    {
        arm({0xE1802F91u, 0xEAFFFFFEu});
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
        a32_translate_a32_block(c, &b, kCode);
        bool stxr = false;
        for (uint64_t i = 0; i < b.count; i++) stxr |= (words[i] & 0xFFE0FC00u) == 0x88007C00u;
        EXPECT_TRUE(stxr);
    }
    // refused encodings leave through the undefined exit at their pc
    for (uint32_t insn : {0xE1C010D0u /* ldrd r1, r2, [r0]: odd rt */, 0xF1010000u /* setend */, 0xEE100F10u /* mrc midr */,
                          0xE16FF000u /* msr spsr */}) {
        arm({insn});
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
        a32_translate_a32_block(c, &b, kCode);
        ASSERT_GE(b.count, 3u);
        EXPECT_EQ(0x52A0000Fu | ((kCode >> 16) << 5), words[0]) << std::hex << insn;
        EXPECT_EQ(0x52800090u, words[2]) << std::hex << insn;
    }
}

}  // namespace

namespace {

// Counts the B.cond words of a translated block.
class JitIfConvert : public JitTranslate {
protected:
    int bconds(const std::vector<uint32_t> &insns, std::vector<uint32_t> *out = nullptr) {
        arm(insns);
        std::vector<uint32_t> words(A32_BLOCK_WORDS);
        a32_block_buf b;
        a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
        a32_translate_a32_block(c, &b, kCode);
        int n = 0;
        for (uint64_t i = 0; i < b.count; i++) n += (words[i] & 0xFF000010u) == 0x54000000u;
        if (out) out->assign(words.begin(), words.begin() + (long)b.count);
        return n;
    }
};

TEST_F(JitIfConvert, single_conditional_moves_become_selects_and_runs_share_one_branch) {
    std::vector<uint32_t> w;
    EXPECT_EQ(0, bconds({0x13A00001u, 0xEAFFFFFEu}, &w));  // movne r0, #1
    EXPECT_EQ(0x1A9F0400u, w[0]) << "csinc w0, w0, wzr, eq";
    EXPECT_EQ(1, bconds({0x10810362u, 0xEAFFFFFEu}));     // addne r0, r1, r2, ror #6: a skip branch
    // four NE loads and stores share one branch; ADDSNE (writes flags) is not a member
    EXPECT_EQ(1, bconds({0x15901000u, 0x15802004u, 0x15903008u, 0x1580400Cu, 0xEAFFFFFEu}));
    EXPECT_EQ(3, bconds({0x15901000u, 0x15802004u, 0x10911002u, 0x15903008u, 0xEAFFFFFEu}));
}

TEST_F(JitIfConvert, a_logical_s_whose_carry_and_overflow_die_uses_the_plain_flag_form) {
    // ands r0, r0, #1; moveq r1, #0; cmp r2, #0: only Z is read before the next full write
    std::vector<uint32_t> w;
    bconds({0xE2100001u, 0x03A01000u, 0xE3520000u, 0xEAFFFFFEu}, &w);
    EXPECT_EQ(0x72000000u, w[0] & 0xFF800000u) << "ands w0, w0, #1 first";
    EXPECT_NE(0xD53B4215u, w[0]);
    // followed by a conditional branch the sequence keeps C and V (reads NZCV first)
    bconds({0xE2100001u, 0x1AFFFFFDu, 0xEAFFFFFEu}, &w);
    EXPECT_EQ(0x12000000u, w[0]) << "and w0, w0, #1";
    EXPECT_EQ(0xD53B4215u, w[1]) << "then mrs x21, nzcv";
}

}  // namespace

namespace {

// In the real-time profile and in a run that saves its translations, a leased lookup of
// read-only code also translates the block's known successors (what the first period
// misses would cost a later one; the saved file is to hold the entries later runs reach);
// elsewhere it translates the block alone.
TEST_F(JitCache, a_leased_lookup_translates_the_known_successors_in_the_real_time_profile_and_saving_runs) {
    a32_jit_set_single_threaded_for_tests();
    struct Case {
        uint32_t base;
        bool profile, saving;
    } cases[] = {{0x30000, false, false}, {0x31000, true, false}, {0x32000, false, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.profile ? "in the profile" : k.saving ? "saving" : "neither");
        c->auto_aot = k.saving;
        const uint32_t base = k.base;
        ASSERT_EQ(base, a32_vm_mmap2(c, base, 0x1000, interptest::kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
        const uint32_t code[] = {0x0A00003Eu /* beq base+0x100 */, 0xEA00007Du /* b base+0x200 */};
        memcpy(a32test::host(base), code, sizeof code);
        const uint32_t ret = 0xE12FFF1Eu;
        memcpy(a32test::host(base + 0x100), &ret, 4);
        memcpy(a32test::host(base + 0x200), &ret, 4);
        ASSERT_EQ(0, a32_vm_mprotect(c, base, 0x1000, A32_PROT_READ | A32_PROT_EXEC));
        a32_vm_sync_ctx(c);
        if (k.profile) {
            setenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES", "128", 1);
            setenv("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100", 1);
        }
        a32_block_entry scratch{};
        a32_block_lookup out{};
        a32_block_entry *r = a32_jit_lookup_or_compile_entry(c, base, 0, &scratch, 1, &out);
        unsetenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES");
        unsetenv("ORVEX_NATIVE_ARM_SAMPLE_RATE");
        ASSERT_NE(nullptr, r);
        a32_jit_lease_release();
        EXPECT_EQ(base, out.guest_start);
        EXPECT_EQ(base + 8, out.guest_end);
        c->auto_aot = 0;
        if (k.profile || k.saving) {
            EXPECT_NE(nullptr, find(base + 0x100));
            EXPECT_NE(nullptr, find(base + 0x200));
            EXPECT_EQ(find(base + 0x100), r->exit_recs[0]) << "the prefetched successors are linked";
            EXPECT_EQ(find(base + 0x200), r->exit_recs[1]);
        } else {
            EXPECT_EQ(nullptr, find(base + 0x100));
            EXPECT_EQ(nullptr, find(base + 0x200));
        }
    }
    // a pc that is not executable gives no block, exit reason 5 and the fault address
    a32_block_entry scratch{};
    c->exit_reason = 0;
    EXPECT_EQ(nullptr, a32_jit_lookup_or_compile_entry(c, interptest::kData + 2, 0, &scratch, 0, nullptr));
    EXPECT_EQ(5u, c->exit_reason);
    EXPECT_EQ(interptest::kData, c->fault_addr);
}

}  // namespace

namespace {

TEST_F(JitTranslate, word_loads_off_one_base_share_one_probe_in_the_soft_tlb_regime) {
    a32test::fresh_vm(16384);
    ASSERT_EQ(kCode, a32_vm_mmap2(c, kCode, 0x4000, interptest::kRwx, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
    a32_vm_sync_ctx(c);
    arm({0xE5941000u, 0xE5942004u, 0xE5943008u, 0xEAFFFFFEu});  // ldr r1,[r4]; ldr r2,[r4,#4]; ldr r3,[r4,#8]
    std::vector<uint32_t> words(A32_BLOCK_WORDS);
    a32_block_buf b;
    a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode, 0);
    b.regime2 = 1;
    uint64_t groups = c->tlb_groups;
    a32_translate_a32_block(c, &b, kCode);
    a64_buf_flush_cold_stubs(&b);
    a32_backend_set_page_size_override(0);
    ASSERT_FALSE(b.overflow);
    EXPECT_EQ(groups + 2, c->tlb_groups) << "one re-emission per joining access";
    EXPECT_EQ(0x2A0403F6u, words[0]) << "mov w22, w4";
    EXPECT_EQ(0x91002EF7u, words[5]) << "add x23, x23, #11: one probe of 12 bytes";
    EXPECT_EQ(0x8B364297u, words[8]) << "add x23, x20, w22, uxtw";
    EXPECT_EQ(0x29400AE1u, words[9]) << "ldp w1, w2, [x23]";
    EXPECT_EQ(0xB9400AE3u, words[10]) << "ldr w3, [x23, #8]";
    EXPECT_EQ(0x110022D6u, words[11]) << "add w22, w22, #8";
}

}  // namespace

namespace {

struct Seen {
    uint32_t start = 0, end = 0, words = 0, map_count = 0;
    int thumb = -1;
    int calls = 0;
};

TEST_F(JitCache, iteration_reports_live_blocks_with_their_pc_maps) {
    arm({0xE2811001u, 0xE2822001u, 0xE12FFF1Eu});
    a32_block_entry scratch{};
    ASSERT_NE(nullptr, a32_jit_lookup_or_compile_entry(c, kCode, 0, &scratch, 0, nullptr));
    Seen seen;
    a32_jit_iter_blocks(
        [](uint32_t start, uint32_t end, int thumb, int, uint64_t, uint32_t words, const a32_pc_map_record *map,
           uint32_t n, void *user) {
            Seen *s = static_cast<Seen *>(user);
            s->calls++;
            s->start = start;
            s->end = end;
            s->thumb = thumb;
            s->words = words;
            s->map_count = n;
            if (n) {
                EXPECT_EQ(start, map[0].guest_pc);
            }
        },
        &seen);
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(kCode, seen.start);
    EXPECT_EQ(kCode + 12, seen.end);
    EXPECT_EQ(0, seen.thumb);
    EXPECT_GT(seen.words, 3u);
    EXPECT_EQ(3u, seen.map_count);
    a32_jit_iter_blocks(nullptr, nullptr);
}

TEST_F(JitCache, thumb_blocks_inside_an_it_block_are_never_tabled) {
    thumb({0xBF00, 0xBF00});
    a32_block_entry scratch{};
    c->it_state = 0x08;
    uint64_t compiled = c->blocks_compiled;
    EXPECT_EQ(&scratch, a32_jit_lookup_or_compile_entry(c, kCode, 1, &scratch, 0, nullptr));
    EXPECT_EQ(&scratch, a32_jit_lookup_or_compile_entry(c, kCode, 1, &scratch, 0, nullptr));
    EXPECT_EQ(compiled + 2, c->blocks_compiled) << "translated afresh each time";
    c->it_state = 0xF8;
    a32_block_entry *r = a32_jit_lookup_or_compile_entry(c, kCode, 1, &scratch, 0, nullptr);
    EXPECT_NE(&scratch, r);
    EXPECT_EQ(0u, c->it_state);
    EXPECT_EQ(r, find(kCode | 1u));
}

}  // namespace

namespace {

// While a cache file may be written (here: saving at exit), every guest load and store of a
// translated block leaves a 24-byte site record, kept per block for the ahead-of-time cache
// once the next block's accesses are staged (or the stage is flushed); a second translation
// of the same block replaces its records.
TEST_F(JitTranslate, access_site_records_are_kept_per_block) {
    a32_emit_sites_flush();  // whatever earlier translations left staged
    a32_aot_site_clear();
    c->auto_aot = 1;
    // ldr r1, [r4]; strb r2, [r4, #4]; ldrsh r3, [r4, #6]; b .
    translate({0xE5941000u, 0xE5C42004u, 0xE1D430F6u, 0xEAFFFFFEu});
    uint8_t rec[64][24];
    uint32_t n = 0;
    EXPECT_EQ(-ENOENT, a32_aot_site_fetch(kCode, rec, 64, &n)) << "still staged";
    a32_emit_sites_flush();
    ASSERT_EQ(0, a32_aot_site_fetch(kCode, rec, 64, &n));
    ASSERT_EQ(3u, n);
    // the zero-offset load addresses through r4's own register; the others through w22
    const struct { uint32_t pc_off, size, flags, rt, ra; } want[] = {{0, 4, 0, 1, 4}, {4, 1, 1, 2, 22}, {8, 2, 2, 3, 22}};
    uint32_t last_word = 0;
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].pc_off, (uint32_t)(rec[i][6] | rec[i][7] << 8));
        EXPECT_EQ(4u, rec[i][8]);
        EXPECT_EQ(want[i].size, rec[i][19]);
        EXPECT_EQ(want[i].flags, rec[i][20]);
        EXPECT_EQ(want[i].rt, rec[i][21]);
        EXPECT_EQ(want[i].ra, rec[i][22]);
        uint32_t word = rec[i][2] | rec[i][3] << 8;
        if (i) {
            EXPECT_GT(word, last_word);
        }
        last_word = word;
    }
    EXPECT_EQ(-E2BIG, a32_aot_site_fetch(kCode, rec, 2, &n));

    // translating another block publishes the first one's new records: one load now
    translate({0xE5941000u, 0xEAFFFFFEu});
    const uint32_t second[] = {0xE5942000u, 0xE5943000u, 0xEAFFFFFEu};  // two loads at kCode + 0x100
    memcpy(a32test::host(kCode + 0x100), second, sizeof second);
    std::vector<uint32_t> words(A32_BLOCK_WORDS);
    a32_block_buf b;
    a32_block_buf_prepare(&b, words.data(), words.size(), c, kCode + 0x100, 0);
    ASSERT_EQ(1, a32_translate_a32_block(c, &b, kCode + 0x100));
    ASSERT_EQ(0, a32_aot_site_fetch(kCode, rec, 64, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(-ENOENT, a32_aot_site_fetch(kCode + 0x100, rec, 64, &n));
    a32_emit_sites_flush();
    ASSERT_EQ(0, a32_aot_site_fetch(kCode + 0x100, rec, 64, &n));
    EXPECT_EQ(2u, n);

    // the table holds 256 blocks; a known block is replaced, an unknown 257th refused
    a32_aot_site_clear();
    for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(0, a32_aot_site_track(0x40000u + 4u * i, rec, 1));
    EXPECT_EQ(-ENOSPC, a32_aot_site_track(0x50000u, rec, 1));
    EXPECT_EQ(0, a32_aot_site_track(0x40000u, rec, 5));
    ASSERT_EQ(0, a32_aot_site_fetch(0x40000u, rec, 64, &n));
    EXPECT_EQ(5u, n);
    EXPECT_EQ(-EINVAL, a32_aot_site_track(0x40000u, rec, 0));
    EXPECT_EQ(-EINVAL, a32_aot_site_track(0x40000u, rec, 65));
    EXPECT_EQ(-EINVAL, a32_aot_site_track(0x40000u, nullptr, 1));
    a32_aot_site_clear();
    EXPECT_EQ(-ENOENT, a32_aot_site_fetch(0x40000u, rec, 64, &n));
    c->auto_aot = 0;
}

}  // namespace
