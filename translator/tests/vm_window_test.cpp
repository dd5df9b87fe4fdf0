// Guest window, region table and the guest's brk, mmap2, munmap and mprotect, checked
// by reading and writing guest memory, in both MMU regimes.
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "a32_test_support.hpp"

using namespace a32test;

namespace {

std::vector<a32_region> regions_of(const a32_guest_ctx *ctx) {
    return std::vector<a32_region>(ctx->regions, ctx->regions + ctx->region_count);
}

uint32_t map_anon(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot = kMapRw,
                  uint32_t extra_flags = 0) {
    return a32_vm_mmap2(ctx, addr, len, prot, kAnonPrivate | extra_flags, -1, 0);
}

}  // namespace

TEST(GuestWindow, is_reserved_at_the_fixed_host_address_and_refuses_a_second_reservation_there) {
    a32_guest_ctx *ctx = root_ctx();
    EXPECT_EQ(kWindowBase, ctx->window_base);
    EXPECT_EQ(ctx, g_vm_root_ctx);

    static a32_guest_ctx other;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, a32_vm_init(&other, kWindowBase));
    EXPECT_EQ(-1, a32_vm_init(&other, kWindowBase + 1));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, messages.find("tarvo: failed to reserve guest window at 0x"));
    EXPECT_EQ(ctx, g_vm_root_ctx);
}

TEST(GuestWindow, refuses_a_malformed_window_variable) {
    static a32_guest_ctx other;
    for (const char *value : {"-4096", "0x1000zz", "0xffffffffffffffff", "99999999999999999999999"}) {
        SCOPED_TRACE(value);
        setenv("TARVO_WINDOW", value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, a32_vm_init(&other, A32_WINDOW_CHOOSE));
        EXPECT_EQ("tarvo: invalid TARVO_WINDOW '" + std::string(value) + "'\n",
                  testing::internal::GetCapturedStderr());
    }
    unsetenv("TARVO_WINDOW");
}

namespace {

// Runs a window choice in a forked child (a process reserves its window once) and
// returns the base it got, or UINT64_MAX when the reservation failed.
uint64_t choose_in_child(void (*prepare)(a32_guest_ctx *)) {
    int fds[2];
    if (pipe(fds) != 0) return UINT64_MAX;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        static a32_guest_ctx c;
        prepare(&c);
        uint64_t base = a32_vm_init(&c, A32_WINDOW_CHOOSE) == 0 ? c.window_base : UINT64_MAX;
        ssize_t n = write(fds[1], &base, sizeof base);
        _exit(n == sizeof base ? 0 : 1);
    }
    close(fds[1]);
    uint64_t base = UINT64_MAX;
    if (read(fds[0], &base, sizeof base) != sizeof base) base = UINT64_MAX;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return base;
}

}  // namespace

namespace {

// Whether host address a is mapped at all (mincore refuses unmapped memory).
bool host_mapped(uint64_t a) {
    unsigned char v;
    return mincore(reinterpret_cast<void *>(a), 4096, &v) == 0;
}

// Whether reading host address a kills a child with SIGSEGV.
bool read_faults(uint64_t a) {
    pid_t p = fork();
    if (p == 0) {
        volatile unsigned char x = *reinterpret_cast<volatile unsigned char *>(a);
        (void)x;
        _exit(0);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

}  // namespace

TEST(GuestWindow, the_identity_window_is_mapped_as_the_guest_maps_and_faults_where_it_does_not) {
    // In a process of its own: the low 4 GiB are not reserved up front; a guest mapping
    // appears there and goes again with its munmap, and an address the guest has not mapped
    // (or no longer has) faults.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        unsetenv("TARVO_WINDOW");
        static a32_guest_ctx c;
        char result = 'x';
        if (a32_vm_init(&c, A32_WINDOW_CHOOSE) != 0 || a32_vm32_init(&c) != 0) result = 'f';
        else if (c.window_base != 0) result = 's';  // the low 4 GiB were not free here
        else {
            const uint64_t a = 0x40000000u;
            bool ok = !host_mapped(a) && read_faults(a);
            ok = ok && a32_vm_mmap2(&c, 0, 8192, kMapRw, kAnonPrivate, -1, 0) == a;
            ok = ok && host_mapped(a) && !read_faults(a);
            ok = ok && a32_vm_munmap(&c, (uint32_t)a, 8192) == 0;
            ok = ok && !host_mapped(a) && read_faults(a);
            // memory of the host that lies there is never replaced: the guest's fixed
            // mapping over it fails, the host's bytes stay
            void *host = mmap(reinterpret_cast<void *>(0x50000000u), 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ok = ok && host == reinterpret_cast<void *>(0x50000000u);
            if (ok) std::memcpy(host, "host", 5);
            ok = ok && a32_is_err(a32_vm_mmap2(&c, 0x50000000u, 4096, kMapRw, kAnonPrivate | A32_MAP_FIXED, -1, 0));
            ok = ok && std::memcmp(host, "host", 5) == 0;
            result = ok ? 'y' : 'n';
        }
        ssize_t n = write(fds[1], &result, 1);
        _exit(n == 1 ? 0 : 1);
    }
    close(fds[1]);
    char result = 0;
    ASSERT_EQ(1, read(fds[0], &result, 1));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (result == 's') GTEST_SKIP() << "the host has mappings in the low 4 GiB";
    EXPECT_EQ('y', result);
}

TEST(GuestWindow, chooses_the_variable_the_host_descriptor_or_a_free_area) {
    const uint64_t from_variable = choose_in_child([](a32_guest_ctx *) { setenv("TARVO_WINDOW", "0x500000000", 1); });
    const uint64_t from_descriptor = choose_in_child([](a32_guest_ctx *c) {
        unsetenv("TARVO_WINDOW");
        const uint64_t base = 0x600000000ull;
        c->host_desc_valid = 1;
        std::memcpy(c->host_desc + 16, &base, sizeof base);
    });
    const uint64_t any = choose_in_child([](a32_guest_ctx *) { unsetenv("TARVO_WINDOW"); });
#ifndef A32_TEST_ASAN
    EXPECT_EQ(0x500000000ull, from_variable);
    EXPECT_EQ(0x600000000ull, from_descriptor);
#else
    (void)from_variable;
    EXPECT_NE(UINT64_MAX, from_descriptor) << "falls back to another area";
#endif
    ASSERT_NE(UINT64_MAX, any);
    EXPECT_EQ(0u, any & 0xfffu);
}

class GuestMmap : public RegimeTest {};

TEST_P(GuestMmap, places_mappings_from_0x40000000_and_moves_the_cursor_back_on_unmap) {
    const uint32_t a = map_anon(ctx, 0, 2 * kPage);
    const uint32_t b = map_anon(ctx, 0, kPage, A32_PROT_READ);
    EXPECT_EQ(0x40000000u, a);
    EXPECT_EQ(0x40002000u, b);
    EXPECT_EQ(0x40003000u, ctx->mmap_cursor);

    // Fresh anonymous memory reads zero and takes writes through the guest helpers.
    EXPECT_EQ(0, host(a)[0]);
    const char text[] = "guest bytes";
    ASSERT_EQ(1, guest_write(ctx, a + 100, text, sizeof text));
    EXPECT_STREQ(text, reinterpret_cast<const char *>(host(a + 100)));
    EXPECT_EQ(0, guest_write(ctx, b, text, sizeof text)) << "read-only mapping";

    EXPECT_EQ(0, a32_vm_munmap(ctx, b, kPage));
    EXPECT_EQ(0x40002000u, ctx->mmap_cursor);
    EXPECT_FALSE(a32_guest_range_ok(ctx, b, 4, A32_ACCESS_MAPPED));
    EXPECT_EQ(b, map_anon(ctx, 0, kPage));
}

TEST_P(GuestMmap, honours_free_hints_in_the_mapping_area_only) {
    EXPECT_EQ(0x40000000u, map_anon(ctx, 0x20000000, kPage)) << "hint below the area is ignored";
    EXPECT_EQ(0x50000000u, map_anon(ctx, 0x50000000, kPage));
    EXPECT_EQ(0x40001000u, map_anon(ctx, 0x50000000, kPage)) << "taken hint falls back to the cursor";
    EXPECT_EQ(0x40002000u, ctx->mmap_cursor) << "a hint does not move the cursor";
}

TEST_P(GuestMmap, refuses_bad_requests_with_linux_errors) {
    ASSERT_EQ(0x40000000u, map_anon(ctx, 0, kPage));
    struct Case {
        const char *what;
        uint32_t addr, len, prot, flags;
        int32_t expected;
    } cases[] = {
        {"fixed below the minimum", 0x8000, kPage, kMapRw, kAnonPrivate | A32_MAP_FIXED, -22},
        {"fixed unaligned", 0x40100010, kPage, kMapRw, kAnonPrivate | A32_MAP_FIXED, -22},
        {"shared and private", 0, kPage, kMapRw, A32_MAP_SHARED | A32_MAP_PRIVATE | A32_MAP_ANONYMOUS, -22},
        {"neither shared nor private", 0, kPage, kMapRw, A32_MAP_ANONYMOUS, -22},
        {"zero length", 0, 0, kMapRw, kAnonPrivate, -22},
        {"prot above 7", 0, kPage, 8, kAnonPrivate, -22},
        {"no replace over a mapping", 0x40000000, kPage, kMapRw, kAnonPrivate | A32_MAP_FIXED_NOREPLACE, -17},
        {"fixed above the limit", 0xfffef000, 2 * kPage, kMapRw, kAnonPrivate | A32_MAP_FIXED, -12},
        {"larger than the area", 0, 0xa0000000u, kMapRw, kAnonPrivate, -12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, err(a32_vm_mmap2(ctx, c.addr, c.len, c.prot, c.flags, -1, 0)));
    }
    EXPECT_EQ(1u, ctx->region_count);
}

TEST_P(GuestMmap, fixed_mapping_replaces_what_was_there) {
    const uint32_t a = map_anon(ctx, 0, 3 * kPage);
    std::memset(host(a), 0x5a, 3 * kPage);
    ASSERT_EQ(a + kPage, map_anon(ctx, a + kPage, kPage, A32_PROT_READ, A32_MAP_FIXED));
    EXPECT_EQ(0x5a, host(a)[0]);
    EXPECT_EQ(0, host(a + kPage)[0]) << "replaced page is fresh";
    EXPECT_EQ(0x5a, host(a + 2 * kPage)[0]);
    ASSERT_EQ(3u, ctx->region_count);
    EXPECT_EQ(A32_PROT_READ, ctx->regions[1].prot);
    EXPECT_EQ(kAnonPrivate, ctx->regions[1].flags) << "MAP_FIXED is not stored";
}

TEST_P(GuestMmap, merges_adjacent_equal_mappings_and_splits_them_on_mprotect) {
    const uint32_t a = map_anon(ctx, 0, kPage);
    const uint32_t b = map_anon(ctx, 0, 2 * kPage);
    ASSERT_EQ(a + kPage, b);
    auto regions = regions_of(ctx);
    ASSERT_EQ(1u, regions.size());
    EXPECT_EQ(a, regions[0].start);
    EXPECT_EQ(a + 3 * kPage, regions[0].end);
    EXPECT_STREQ("[mmap]", regions[0].name);

    EXPECT_EQ(0, a32_vm_mprotect(ctx, a + kPage, kPage, A32_PROT_READ));
    regions = regions_of(ctx);
    ASSERT_EQ(3u, regions.size());
    EXPECT_EQ(A32_PROT_READ, regions[1].prot);
    EXPECT_EQ(kMapRw, regions[2].prot);
    EXPECT_TRUE(a32_guest_range_ok(ctx, a + kPage, kPage, A32_ACCESS_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage, kPage, A32_ACCESS_WRITE));

    EXPECT_EQ(0, a32_vm_mprotect(ctx, a + kPage, kPage, kMapRw));
    EXPECT_EQ(1u, ctx->region_count) << "equal neighbours merge again";
    EXPECT_EQ(1, guest_write32(ctx, a + kPage, 7));
}

TEST_P(GuestMmap, mprotect_refuses_holes_and_low_addresses) {
    const uint32_t a = map_anon(ctx, 0, kPage);
    ASSERT_EQ(a + 2 * kPage, map_anon(ctx, a + 2 * kPage, kPage, kMapRw, A32_MAP_FIXED));
    EXPECT_EQ(-12, a32_vm_mprotect(ctx, a, 3 * kPage, A32_PROT_READ));
    EXPECT_EQ(-22, a32_vm_mprotect(ctx, 0, kPage, A32_PROT_READ));
    EXPECT_EQ(-22, a32_vm_mprotect(ctx, a + 1, kPage, A32_PROT_READ));
    EXPECT_EQ(0, a32_vm_mprotect(ctx, a, 0, A32_PROT_READ));
    EXPECT_EQ(kMapRw, ctx->regions[0].prot) << "nothing changed";
}

TEST_P(GuestMmap, refuses_the_513th_region_and_keeps_the_table_intact) {
    // Pages two apart never merge: 512 records fill the table.
    for (uint32_t i = 0; i < A32_MAX_REGIONS; i++) {
        const uint32_t addr = 0x40000000u + i * 2 * kPage;
        ASSERT_EQ(addr, map_anon(ctx, addr, kPage, kMapRw, A32_MAP_FIXED)) << i;
    }
    ASSERT_EQ(A32_MAX_REGIONS, ctx->region_count);
    const uint32_t extra = 0x40000000u + A32_MAX_REGIONS * 2 * kPage;
    EXPECT_EQ(-12, err(map_anon(ctx, extra, kPage, kMapRw, A32_MAP_FIXED)));
    EXPECT_EQ(A32_MAX_REGIONS, ctx->region_count);
    EXPECT_FALSE(a32_guest_range_ok(ctx, extra, 4, A32_ACCESS_MAPPED));
    // A gap cannot be filled while the table is full; freeing a record makes room.
    EXPECT_EQ(-12, err(map_anon(ctx, 0x40001000u, kPage, kMapRw, A32_MAP_FIXED)));
    ASSERT_EQ(0, a32_vm_munmap(ctx, 0x40004000u, kPage));
    EXPECT_EQ(extra, map_anon(ctx, extra, kPage, kMapRw, A32_MAP_FIXED));
    EXPECT_EQ(A32_MAX_REGIONS, ctx->region_count);
}

TEST_P(GuestMmap, brk_grows_and_shrinks_the_heap_and_refuses_what_it_cannot_do) {
    // The loader leaves the heap start in the context; the VM adopts it.
    ctx->brk_base = 0x00200000;
    ctx->brk_cur = 0x00200000;
    EXPECT_EQ(0x00200000u, a32_vm_brk(ctx, 0));
    EXPECT_EQ(0x00201800u, a32_vm_brk(ctx, 0x00201800));
    ASSERT_EQ(1u, ctx->region_count);
    EXPECT_STREQ("[heap]", ctx->regions[0].name);
    EXPECT_EQ(0x00202000u, ctx->regions[0].end);
    EXPECT_EQ(1, guest_write32(ctx, 0x00201ffc, 0xdeadbeef));

    EXPECT_EQ(0x00201800u, a32_vm_brk(ctx, 0x001ff000)) << "below the heap start";
    EXPECT_EQ(0x00201800u, a32_vm_brk(ctx, 0x40000001)) << "above 1 GiB for a low heap";

    ASSERT_EQ(0x00204000u, map_anon(ctx, 0x00204000, kPage, kMapRw, A32_MAP_FIXED));
    EXPECT_EQ(0x00201800u, a32_vm_brk(ctx, 0x00206000)) << "grows into a mapping";
    EXPECT_EQ(2u, ctx->region_count);

    EXPECT_EQ(0x00200100u, a32_vm_brk(ctx, 0x00200100));
    EXPECT_EQ(0x00201000u, ctx->regions[0].end);
    EXPECT_FALSE(a32_guest_range_ok(ctx, 0x00201000, 4, A32_ACCESS_MAPPED));
    EXPECT_EQ(0x00200100u, ctx->brk_cur);
}

TEST_P(GuestMmap, mapping_of_another_thread_is_seen_after_a_refresh) {
    static a32_guest_ctx thread_ctx;
    std::memcpy(&thread_ctx, ctx, sizeof thread_ctx);
    const uint32_t a = map_anon(ctx, 0, kPage);
    EXPECT_EQ(0u, thread_ctx.region_count) << "copy lags behind";
    EXPECT_TRUE(a32_guest_range_ok(&thread_ctx, a, kPage, A32_ACCESS_RW));
    EXPECT_EQ(1u, thread_ctx.region_count);
}

INSTANTIATE_TEST_SUITE_P(Regimes, GuestMmap, testing::Values(4096u, 16384u), regime_name);

TEST(GuestMmapShared, shared_mappings_take_whole_host_pages_in_the_soft_regime) {
    fresh_vm(16384);
    a32_guest_ctx *ctx = root_ctx();
    ASSERT_EQ(0x40000000u, map_anon(ctx, 0, kPage));
    const uint32_t s = a32_vm_mmap2(ctx, 0, kPage, kMapRw, A32_MAP_SHARED | A32_MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(0x40004000u, s) << "placed on the next 16 KiB host page";
    EXPECT_EQ(s + 16384u, ctx->regions[1].end);
    EXPECT_EQ(-22, err(map_anon(ctx, s + kPage, kPage, kMapRw, A32_MAP_FIXED)))
        << "a private page may not share a host page with a shared mapping";
    EXPECT_EQ(s + 16384u, map_anon(ctx, s + 16384u, kPage, kMapRw, A32_MAP_FIXED));
    a32_backend_set_page_size_override(0);
}
