// MMU regimes, soft TLB tags, the host backend's page handling and the exclusive monitor.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "a32_engine.h"
#include "a32_test_support.hpp"

using namespace a32test;

namespace {

// Drives the guest memory layer through its C entry points and checks regime choice, soft TLB
// tags, the host backend's page handling and load/store-exclusive. Tests outside the fixture start
// with fresh_vm(page size) when they need guest memory and then work on root_ctx(); the backend
// tests need no guest and set just the page size override. That override lives outside any context
// and outlasts a test body, so tests that set it put 0 back. ExclusiveMonitor runs under two page
// sizes and plays a second thread with a copied context. Translated-code drops are collected
// through an observer callback.
uint32_t monitor_map_anon(a32_guest_ctx *ctx, uint32_t len, uint32_t prot = kMapRw) {
    return a32_vm_mmap2(ctx, 0, len, prot, kAnonPrivate, -1, 0);
}

// Half-open guest range: 32 bytes written at code + 16 arrive here as code + 16 to code + 48.
struct Invalidation {
    uint32_t start, end;
};
// A global because the observer is a plain function and can't carry a test's own state. The test
// that uses it clears it before installing the observer.
std::vector<Invalidation> g_invalidations;
void record_invalidation(a32_guest_ctx *, uint32_t start, uint32_t end) { g_invalidations.push_back({start, end}); }

// The protection /proc/self/maps shows at a host address ("" when nothing is mapped there).
std::string host_perms(const void *p) {
    // Opened afresh on each call, so the answer shows the mappings as they are at that moment.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {0};
        // The upper bound is exclusive: an address equal to hi belongs to the next line, if that
        // one is adjacent. The width 7 leaves room in the 8-byte buffer for the terminator.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && (uintptr_t)p >= lo && (uintptr_t)p < hi)
            return perms;
    }
    return "";
}

}  // namespace

TEST(MmuRegime, follows_the_host_page_size) {
    EXPECT_EQ(A32_REGIME_DIRECT, a32_vm32_select_regime(4096));
    EXPECT_EQ(A32_REGIME_SOFT, a32_vm32_select_regime(16384));
    EXPECT_EQ(A32_REGIME_SOFT, a32_vm32_select_regime(65536));
    // 8192 belongs to neither regime, and the selector says so with 0 instead of a negative error.
    EXPECT_EQ(0u, a32_vm32_select_regime(8192));
    EXPECT_EQ(-22, a32_vm32_init(nullptr));

    // The two calls treat the same override differently: init refuses 8192, while the page size
    // query falls back to 16384. A caller that looks at the query alone doesn't learn of the
    // refusal.
    a32_backend_set_page_size_override(8192);
    EXPECT_EQ(-78, a32_vm32_init(root_ctx()));
    EXPECT_EQ(16384u, a32_backend_page_size()) << "unsupported sizes read as 16 KiB";
    a32_backend_set_page_size_override(0);
    fresh_vm(4096);
    EXPECT_EQ(A32_REGIME_DIRECT, a32_vm32_current_regime());
    // The direct regime has no tag table, which is why the tests further down ask for TLB hits
    // just when the page size isn't 4096.
    EXPECT_EQ(nullptr, a32_vm32_tlb_base);
    fresh_vm(16384);
    EXPECT_EQ(A32_REGIME_SOFT, a32_vm32_current_regime());
    EXPECT_NE(nullptr, a32_vm32_tlb_base);
    EXPECT_EQ(reinterpret_cast<void *>(root_ctx()->window_base), a32_vm32_arena_base());
    a32_backend_set_page_size_override(0);
}

TEST(SoftTlb, tags_follow_mappings_protections_and_unmaps) {
    fresh_vm(16384);
    a32_guest_ctx *ctx = root_ctx();
    // Three pages that end up read-write, read-only and write-only, so one mapping covers the
    // three tag combinations.
    const uint32_t a = monitor_map_anon(ctx, 3 * kPage);
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a + kPage, kPage, A32_PROT_READ));
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a + 2 * kPage, kPage, A32_PROT_WRITE));

    EXPECT_TRUE(a32_vm32_tlb_hit(a + 12, 0));
    // The last byte of the first page still hits for writing; the next byte would fall under the
    // read-only page's tag.
    EXPECT_TRUE(a32_vm32_tlb_hit(a + kPage - 1, 1));
    EXPECT_TRUE(a32_vm32_tlb_hit(a + kPage + 5, 0));
    EXPECT_FALSE(a32_vm32_tlb_hit(a + kPage + 5, 1)) << "read-only page";
    EXPECT_TRUE(a32_vm32_tlb_hit(a + 2 * kPage, 0)) << "write-only page reads through the soft TLB";
    EXPECT_TRUE(a32_vm32_tlb_hit(a + 2 * kPage, 1));
    EXPECT_FALSE(a32_vm32_tlb_hit(a + 3 * kPage, 0)) << "unmapped page";
    // The tag is the negated page base, so page base plus tag gives 0 on a match. For a =
    // 0x40003000 the tag is -0x40003000. The cast to int64_t comes first so that the negation
    // yields a negative number instead of wrapping in 32 bits.
    EXPECT_EQ(-(static_cast<int64_t>(a) >> 12 << 12), a32_vm32_tlb_entry_of(a).read_tag);

    ASSERT_EQ(0, a32_vm_munmap(ctx, a, kPage));
    EXPECT_FALSE(a32_vm32_tlb_hit(a, 0));
    EXPECT_FALSE(a32_vm32_tlb_hit(a, 1));
    // An empty entry holds 0, not a stale tag, so an access after the unmap can't match the old
    // page.
    EXPECT_EQ(0, a32_vm32_tlb_entry_of(a).read_tag);

    // By the tag formula above, page 0 would have tag 0, the same value an empty entry holds. A
    // bare comparison would therefore hit on an empty entry, and null-pointer accesses must miss.
    for (uint32_t addr : {0u, 1u, 0xfffu}) {
        EXPECT_FALSE(a32_vm32_tlb_hit(addr, 0)) << "page 0 never hits";
        EXPECT_FALSE(a32_vm32_tlb_hit(addr, 1));
    }
    // Both pages are still mapped here, so the miss below comes from the invalidation and not from
    // a protection change.
    a32_vm32_tlb_invalidate_range(a + kPage, a + 3 * kPage);
    EXPECT_FALSE(a32_vm32_tlb_hit(a + kPage, 0));
    a32_backend_set_page_size_override(0);
}

TEST(SoftTlb, write_only_page_is_not_readable_in_the_direct_regime) {
    fresh_vm(4096);
    a32_guest_ctx *ctx = root_ctx();
    const uint32_t a = monitor_map_anon(ctx, kPage, A32_PROT_WRITE);
    // The direct regime keeps the write bit by itself and doesn't add read, unlike the soft TLB,
    // which lets a write-only page be read.
    EXPECT_EQ(A32_PROTB_WRITE, a32_vm32_prot_byte(a));
    EXPECT_FALSE(a32_vm32_range_prot_ok(a, 4, A32_PROT_READ));
    EXPECT_TRUE(a32_vm32_range_prot_ok(a, 4, A32_PROT_WRITE));
    EXPECT_TRUE(a32_vm32_range_prot_ok(a, 0, A32_PROT_READ)) << "empty range";
    // 0xfffff000 + 0x2000 is 0x100001000, which wraps to 0x1000 in 32 bits. The range must be
    // refused even though no protection bit is asked for.
    EXPECT_FALSE(a32_vm32_range_prot_ok(0xfffff000u, 0x2000u, 0)) << "passes 2^32";
}

TEST(HostBackend, private_page_inside_a_larger_host_page_keeps_its_neighbours) {
    a32_backend_set_page_size_override(16384);
    // Three host pages leave room for rounding up: a block ending in 0x5000 is rounded to 0x8000,
    // and a full 16 KiB page still fits behind it.
    void *block = mmap(nullptr, 3 * 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, block);
    uint8_t *page = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(block) + 16383) & ~uintptr_t(16383));
    // A non-zero fill makes a lost neighbour visible, since freshly mapped anonymous memory would
    // read as 0.
    std::memset(page, 0xab, 16384);
    void *out = nullptr;
    // The request covers bytes 4096 to 8191 of one emulated host page. They must read as 0
    // afterwards, while the 12 KiB around them keep 0xab.
    ASSERT_EQ(0, a32_backend_map_anon(page + 4096, 4096, kMapRw, 1, 1, 0, &out));
    EXPECT_EQ(page + 4096, out);
    for (size_t i = 0; i < 16384; i++) {
        const uint8_t expected = (i >= 4096 && i < 8192) ? 0 : 0xab;
        ASSERT_EQ(expected, page[i]) << i;
    }
    EXPECT_EQ(-22, a32_backend_map_anon(page + 4096, 4096, kMapRw, 1, 1, 1, &out)) << "shared needs host pages";
    EXPECT_EQ(0, a32_backend_unmap(page + 4096, 4096)) << "unaligned unmap does nothing";
    EXPECT_EQ(0xab, page[0]);
    EXPECT_EQ(-22, a32_backend_unmap(nullptr, 4096));
    EXPECT_EQ(-22, a32_backend_map_anon(page, 0, kMapRw, 1, 1, 0, &out));
    a32_backend_set_page_size_override(0);
    // The block came straight from mmap, so it is released the same way, with its original address
    // and not the rounded one.
    munmap(block, 3 * 16384);
}

// A mapping the backend places itself (the differential tester's shadow window) is whole
// host pages of every regime: remapping it whole under emulated 16 KiB pages keeps the
// mapping after it as it was (a 4 KiB-aligned one once made the next host page, translated
// code, writable and not executable), and it can still be freed after the regime changed.
TEST(HostBackend, a_mapping_the_backend_places_is_whole_host_pages_in_every_regime) {
    a32_backend_set_page_size_override(16384);
    // The mappings are held until the loop ends, so a later placement can't reuse an address freed
    // by an earlier one.
    std::vector<std::pair<void *, uint64_t>> held;
    for (uint64_t i = 0; i < 8; i++) {  // lengths that leave the kernel's next address at each 4 KiB step
        void *p = nullptr;
        ASSERT_EQ(0, a32_backend_map_anon(nullptr, 4096 * (4 + i), kMapRw, 0, 0, 0, &p));
        // 65536 is the largest page size the regime selector accepts above. An address aligned to
        // it is aligned for 4 KiB and 16 KiB pages too.
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 65536u) << i;
        std::memset(p, 0x5a, 4096 * (4 + i));
        held.emplace_back(p, 4096 * (4 + i));
    }
    for (auto &h : held) EXPECT_EQ(0, munmap(h.first, h.second));

    // A placement whose next page another mapping of the process already holds cannot show
    // it: such placements are kept (so the next one lands elsewhere) until one has it free.
    const uint64_t len = 3 * 16384;
    void *window = nullptr;
    uint8_t *after = nullptr;
    void *next = MAP_FAILED;
    std::vector<void *> crowded;
    // The bound of 64 ends the search when no placement has a free page behind it; the assertion
    // after the loop then reports it.
    for (int attempt = 0; attempt < 64; attempt++) {
        ASSERT_EQ(0, a32_backend_map_anon(nullptr, len, 0, 0, 0, 0, &window));
        after = static_cast<uint8_t *>(window) + len;
        // MAP_FIXED_NOREPLACE makes the kernel refuse an occupied address. Plain MAP_FIXED would
        // silently replace whatever another part of the process has mapped there.
        next = mmap(after, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Leaving here keeps the current window out of crowded, so the cleanup loop doesn't free
        // the one the rest of the test needs.
        if (next == static_cast<void *>(after)) break;
        if (next != MAP_FAILED) munmap(next, 4096);  // a kernel that took the address as a hint
        crowded.push_back(window);
    }
    for (void *c : crowded) EXPECT_EQ(0, a32_backend_unmap(c, len));
    ASSERT_EQ(static_cast<void *>(after), next) << "a placement with the page after it free";
    void *again = nullptr;
    // The same 48 KiB are mapped again in place. If the length were rounded past the window's end,
    // the page at after would lose its r-x protection.
    ASSERT_EQ(0, a32_backend_map_anon(window, len, 0, 1, 1, 0, &again));
    EXPECT_EQ(window, again);
    EXPECT_EQ(std::string("r-xp"), host_perms(after)) << "the next mapping keeps its protection";
    EXPECT_EQ(std::string("---p"), host_perms(static_cast<uint8_t *>(window) + len - 1));
    munmap(next, 4096);

    // reserved under 4 KiB pages, freed under 16 KiB ones
    a32_backend_set_page_size_override(0);
    void *p = nullptr;
    ASSERT_EQ(0, a32_backend_map_anon(nullptr, len, 0, 0, 0, 0, &p));
    a32_backend_set_page_size_override(16384);
    EXPECT_EQ(0, a32_backend_unmap(p, len));
    // The return value isn't enough: an unaligned unmap also returns 0 and does nothing, as the
    // test above shows. The maps file proves that the range is gone.
    EXPECT_EQ(std::string(""), host_perms(p)) << "freed, not kept";
    EXPECT_EQ(0, a32_backend_unmap(window, len));
    a32_backend_set_page_size_override(0);
}

TEST(HostBackend, code_cache_and_wake_pipe) {
    void *code = a32_backend_jit_alloc(65536);
    ASSERT_NE(nullptr, code);
    a32_backend_jit_thread_init();
    a32_backend_jit_begin_write(code);
    // written through its own view: no page is writable and executable at once, except
    // where instruction fetch would not see it (an emulator's translation of this program):
    // one view there
    if (a32_backend_jit_views_possible()) {
        ASSERT_EQ(1, a32_backend_jit_views_separate(code));
        auto *rw = static_cast<uint8_t *>(a32_backend_jit_writable(code));
        ASSERT_NE(static_cast<void *>(rw), code);
        std::memset(rw, 0xA5, 64);
        // The byte was written through rw and is read through code, so the two addresses must be
        // views of the same memory. Index 63 is the last byte filled.
        EXPECT_EQ(0xA5, static_cast<const uint8_t *>(code)[63]);
        std::ifstream maps("/proc/self/maps");
        std::string line;
        int seen = 0;
        while (std::getline(maps, line)) {
            unsigned long lo = 0, hi = 0;
            char perms[8] = {0};
            if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
            auto in = [&](const void *p) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; };
            if (in(code)) {
                EXPECT_EQ(std::string("r-xs"), perms) << line;
                seen++;
            }
            if (in(rw)) {
                EXPECT_EQ(std::string("rw-s"), perms) << line;
                seen++;
            }
        }
        // Counting guards the checks inside the loop, which would pass unnoticed if neither view
        // showed up in the maps file. Two means one line for each view.
        EXPECT_EQ(2, seen);
        // The death test runs the write in a child process, so the fault on the read-execute view
        // doesn't end this one.
        EXPECT_DEATH(std::memset(code, 0, 4), "");
    } else {
        EXPECT_EQ(0, a32_backend_jit_views_separate(code));
        EXPECT_EQ(code, a32_backend_jit_writable(code));
    }
    EXPECT_EQ(0, a32_backend_jit_seal_rx(code, 64));
    EXPECT_EQ(-22, a32_backend_jit_seal_rx(nullptr, 64));
    a32_backend_jit_free(code, 65536);
    EXPECT_EQ(nullptr, a32_backend_jit_alloc(0));

    a32_worker_sync sync;
    ASSERT_EQ(0, a32_backend_worker_sync_init(&sync));
    a32_backend_worker_notify_signal(&sync);
    a32_backend_worker_notify_signal(&sync);
    EXPECT_EQ(2, sync.counter);
    char buf[4];
    // The read asks for up to 4 bytes and gets 2: each signal left its own byte in the pipe, and
    // the two weren't merged.
    EXPECT_EQ(2, read(sync.read_fd, buf, sizeof buf));
    a32_backend_worker_sync_destroy(&sync);
    EXPECT_EQ(-1, sync.read_fd);
    a32_backend_worker_notify_signal(&sync);  // closed: nothing happens
    EXPECT_EQ(-22, a32_backend_worker_sync_init(nullptr));
}

// Each test gets 0x20000 bytes of read-write guest memory, enough to hold both base and base +
// 0x10000 for the granule-sharing check. The second context stands in for another guest thread.
class ExclusiveMonitor : public RegimeTest {
protected:
    void SetUp() override {
        RegimeTest::SetUp();
        base = monitor_map_anon(ctx, 0x20000);
        ASSERT_FALSE(a32_is_err(base));
        // Copied after the mapping is made, so both contexts start from the same view of guest
        // memory. They differ in address, and that is what tells the reservation owners apart.
        std::memcpy(&other, ctx, sizeof other);
    }
    // Reads host memory directly, so looking at the result takes no reservation and disturbs none.
    uint32_t word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, host(addr), 4);
        return v;
    }
    uint32_t base = 0;
    a32_guest_ctx other{};
};

TEST_P(ExclusiveMonitor, store_exclusive_succeeds_once_after_a_load_exclusive) {
    guest_write32(ctx, base, 5);
    EXPECT_EQ(5u, a32_vm32_load_exclusive(ctx, base, 4));
    // 0 means stored and 1 means refused, as the guest's status register expects.
    EXPECT_EQ(0u, a32_vm32_store_exclusive(ctx, base, 4, 6));
    EXPECT_EQ(6u, word(base));
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 7)) << "reservation used up";
    EXPECT_EQ(6u, word(base));

    a32_vm32_load_exclusive(ctx, base, 4);
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 2, 7)) << "size differs";
    // The attempt calls report the other way round from store_exclusive: here 0 means nothing was
    // stored.
    EXPECT_EQ(0, a32_vm32_sc_attempt(ctx, base + 1, 2, 7)) << "unaligned";
    EXPECT_EQ(0, a32_vm32_sc_attempt(nullptr, base, 4, 7));
    EXPECT_EQ(0, a32_vm32_sc_attempt(ctx, base, 3, 7));

    const uint64_t wide = 0x1122334455667788ull;
    ASSERT_EQ(1, guest_write64(ctx, base + 8, wide));
    EXPECT_EQ(wide, a32_vm32_load_exclusive64(ctx, base + 8));
    EXPECT_EQ(0u, a32_vm32_store_exclusive64(ctx, base + 8, 42));
    uint64_t now;
    std::memcpy(&now, host(base + 8), 8);
    EXPECT_EQ(42u, now);
    // base + 4 would do for a 4-byte access, but the 64-bit form wants a multiple of 8.
    EXPECT_EQ(0, a32_vm32_sc_attempt64(ctx, base + 4, 1)) << "8-byte alignment";
}

TEST_P(ExclusiveMonitor, other_threads_stores_and_runtime_writes_break_reservations) {
    // Another thread's store-exclusive to the same granule.
    a32_vm32_load_exclusive(ctx, base, 4);
    a32_vm32_load_exclusive(&other, base + 8, 4);
    EXPECT_EQ(0u, a32_vm32_store_exclusive(&other, base + 8, 4, 1));
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 1));

    // A plain store changing the value between the two.
    a32_vm32_load_exclusive(ctx, base, 4);
    // This store goes past the monitor, so the changed value is what gives it away: 0 was loaded
    // and 99 is there now.
    __atomic_store_n(reinterpret_cast<uint32_t *>(host(base)), 99u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 1));
    EXPECT_EQ(99u, word(base));

    // Addresses 64 KiB apart share a granule.
    a32_vm32_load_exclusive(ctx, base, 4);
    a32_vm32_load_exclusive(&other, base + 0x10000, 4);
    EXPECT_EQ(0u, a32_vm32_store_exclusive(&other, base + 0x10000, 4, 3));
    // The word at base was never written in between. The refusal is a false conflict from the
    // shared granule, which a guest's retry loop absorbs.
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 1));

    // A runtime write (system call result) into the granule.
    a32_vm32_load_exclusive(ctx, base, 4);
    // Bytes 60 to 63 lie in the same granule as base, while the write at base + 64 further down
    // does not. The word at base keeps its value here, so comparing values would not be enough.
    ASSERT_EQ(1, guest_write32(ctx, base + 60, 0));
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 1));

    // Protection changes and dropping a thread's reservations.
    a32_vm32_load_exclusive(ctx, base, 4);
    // The protection is set to what it already was, and the reservation is dropped all the same.
    ASSERT_EQ(0, a32_vm_mprotect(ctx, base, kPage, kMapRw));
    EXPECT_EQ(1u, a32_vm32_store_exclusive(ctx, base, 4, 1));
    a32_vm32_load_exclusive(ctx, base, 4);
    a32_vm32_ll_clear_owner(ctx);
    EXPECT_EQ(0, a32_vm32_sc_attempt(ctx, base, 4, 1));

    // A write elsewhere leaves the reservation alone.
    a32_vm32_load_exclusive(ctx, base, 4);
    ASSERT_EQ(1, guest_write32(ctx, base + 64, 0));
    EXPECT_EQ(0u, a32_vm32_store_exclusive(ctx, base, 4, 1));
}

TEST_P(ExclusiveMonitor, counter_incremented_by_two_threads_loses_no_update) {
    constexpr int kRounds = 20000;
    guest_write32(ctx, base, 0);
    auto worker = [this](a32_guest_ctx *c) {
        for (int i = 0; i < kRounds; i++) {
            uint32_t status;
            do {
                // The new value is built from this load. If the other thread stores in between,
                // the status is 1 and the loop loads again, so no increment is based on an old
                // count.
                uint32_t v = a32_vm32_load_exclusive(c, base, 4);
                status = a32_vm32_store_exclusive(c, base, 4, v + 1);
            } while (status != 0);
        }
    };
    // Each thread needs its own context, because the monitor keeps reservations by context. With a
    // shared one, the threads could use up each other's reservation.
    std::thread t1(worker, ctx), t2(worker, &other);
    t1.join();
    t2.join();
    EXPECT_EQ(2u * kRounds, word(base));
}

TEST_P(ExclusiveMonitor, writes_into_executable_pages_drop_translated_code) {
    const uint32_t code = a32_vm_mmap2(ctx, 0, 2 * kPage, A32_PROT_READ | A32_PROT_EXEC, kAnonPrivate, -1, 0);
    ASSERT_FALSE(a32_is_err(code));
    // Cleared and observed only after the mapping exists, so what mapping it may report doesn't
    // count towards the three entries expected below.
    g_invalidations.clear();
    a32_jit_set_invalidate_observer(record_invalidation);
    // The runtime filling an executable page, as a read system call does.
    a32_vm32_copyout_invalidate_exec(ctx, code + 16, 32);
    a32_vm32_copyout_invalidate_exec(ctx, base, 32);  // not executable
    // A host readv straight into the window reports its entries the same way.
    struct iovec filled = {host(code + kPage), 8};
    guest_iov_invalidate(ctx, &filled, 1);
    // Unmapping drops the code of the range and the 4 bytes before it.
    ASSERT_EQ(0, a32_vm_munmap(ctx, code, 2 * kPage));
    // Removed before the assertions, because a failed ASSERT returns at once and would leave the
    // observer installed for later tests.
    a32_jit_set_invalidate_observer(nullptr);
    // Four events were triggered but three are expected: the copy to base hit a page without
    // execute permission and reports nothing.
    ASSERT_EQ(3u, g_invalidations.size());
    EXPECT_EQ(code + 16, g_invalidations[0].start);
    EXPECT_EQ(code + 48, g_invalidations[0].end);
    EXPECT_EQ(code + kPage, g_invalidations[1].start);
    EXPECT_EQ(code + kPage + 8, g_invalidations[1].end);
    EXPECT_EQ(code - 4, g_invalidations[2].start);
    EXPECT_EQ(code + 2 * kPage, g_invalidations[2].end);
}

TEST_P(ExclusiveMonitor, end_of_file_cut_blocks_every_access) {
    // A length of 1 still cuts the whole page, as the check at offset 100 shows.
    ASSERT_EQ(0, a32_vm32_set_eof_cut(base + kPage, 1, 1));
    EXPECT_TRUE(a32_vm32_page_eof_cut(base + kPage + 100));
    // No protection bit is asked for, and the range is still refused: a cut outweighs the page's
    // protection.
    EXPECT_FALSE(a32_vm32_range_prot_ok(base + kPage, 4, 0));
    EXPECT_FALSE(a32_guest_range_ok(ctx, base + kPage, 4, A32_ACCESS_READ));
    EXPECT_TRUE(a32_guest_range_ok(ctx, base, 4, A32_ACCESS_READ));
    if (GetParam() != 4096) {
        EXPECT_FALSE(a32_vm32_tlb_hit(base + kPage, 0));
    }
    // Passing 0 as the last argument lifts the cut. The page then gets back the read-write access
    // it had before, with no new mprotect.
    ASSERT_EQ(0, a32_vm32_set_eof_cut(base + kPage, kPage, 0));
    EXPECT_TRUE(a32_guest_range_ok(ctx, base + kPage, 4, A32_ACCESS_RW));
    EXPECT_EQ(1, guest_write32(ctx, base + kPage, 1)) << "host protection restored";
    if (GetParam() != 4096) {
        EXPECT_TRUE(a32_vm32_tlb_hit(base + kPage, 1));
    }
}

// 4096 selects the direct regime and 16384 the soft one, so each test above runs once in both.
INSTANTIATE_TEST_SUITE_P(Regimes, ExclusiveMonitor, testing::Values(4096u, 16384u), regime_name);
