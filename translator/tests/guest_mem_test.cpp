// Guest memory access helpers: range checks, strings, string vectors, scatter lists,
// write-back and the guest time structures.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/mman.h>

#include "a32_signals.h"
#include "a32_test_support.hpp"

using namespace a32test;

namespace {

class GuestMem : public DirectTest {
protected:
    void SetUp() override {
        DirectTest::SetUp();
        data = a32_vm_mmap2(ctx, 0, 2 * kPage, kMapRw, kAnonPrivate, -1, 0);
        ASSERT_FALSE(a32_is_err(data));
    }
    void put_string(uint32_t addr, const std::string &s) { std::memcpy(host(addr), s.c_str(), s.size() + 1); }
    uint32_t data = 0;
};

}  // namespace

TEST_F(GuestMem, range_check_limits_holes_and_the_kernel_helper_page) {
    // Low pages are refused whatever the records say.
    ASSERT_EQ(0, a32_vm_record_region(ctx, 0x1000, 0x3000, kMapRw, kAnonPrivate, "low"));
    EXPECT_FALSE(a32_guest_range_ok(ctx, 4095, 1, A32_ACCESS_READ));
    EXPECT_TRUE(a32_guest_range_ok(ctx, 4096, 1, A32_ACCESS_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, 4096, 0, A32_ACCESS_READ)) << "empty range";

    ASSERT_EQ(0, a32_vm_record_region(ctx, A32_VM_KUSER_PAGE, 0xffff1000u, A32_PROT_READ | A32_PROT_EXEC,
                                      0x12, "[vectors]"));
    ASSERT_EQ(0, a32_vm_record_region(ctx, 0xfffe0000u, A32_VM_KUSER_PAGE, kMapRw, kAnonPrivate, "top"));
    EXPECT_TRUE(a32_guest_range_ok(ctx, 0xffff0fe0u, 4, A32_ACCESS_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, 0xffff0fe0u, 4, A32_ACCESS_WRITE)) << "helper page is not writable";
    EXPECT_FALSE(a32_guest_range_ok(ctx, 0xfffefffcu, 8, A32_ACCESS_WRITE)) << "crosses 0xffff0000";
    EXPECT_TRUE(a32_guest_range_ok(ctx, 0xfffefffcu, 4, A32_ACCESS_WRITE));

    // Two adjacent records pass together; a hole between records fails.
    const uint32_t next = a32_vm_mmap2(ctx, data + 2 * kPage, kPage, A32_PROT_READ, kAnonPrivate | A32_MAP_FIXED, -1, 0);
    ASSERT_EQ(data + 2 * kPage, next);
    EXPECT_TRUE(a32_guest_range_ok(ctx, data + kPage, 2 * kPage, A32_ACCESS_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, data + kPage, 2 * kPage, A32_ACCESS_WRITE));
    EXPECT_TRUE(a32_guest_range_ok(ctx, data, 3 * kPage, A32_ACCESS_MAPPED));
    ASSERT_EQ(0, a32_vm_munmap(ctx, data + kPage, kPage));
    EXPECT_FALSE(a32_guest_range_ok(ctx, data, 3 * kPage, A32_ACCESS_MAPPED));
    EXPECT_TRUE(a32_sys_guest_range_mapped(ctx, data, kPage, A32_ACCESS_RW));
    EXPECT_FALSE(a32_guest_range_ok(nullptr, data, 4, A32_ACCESS_READ));
}

TEST_F(GuestMem, the_record_the_last_access_used_is_read_again_each_time) {
    // The check starts at the record that covered the thread's previous access: once that
    // record is gone, narrowed or no longer writable, the same access is refused.
    const uint32_t a = a32_vm_mmap2(ctx, 0, 3 * kPage, kMapRw, kAnonPrivate, -1, 0);
    ASSERT_FALSE(a32_is_err(a));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a + kPage, 8, A32_ACCESS_WRITE));
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a + kPage, kPage, A32_PROT_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage, 8, A32_ACCESS_WRITE));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a + kPage, 8, A32_ACCESS_READ));
    ASSERT_EQ(0, a32_vm_munmap(ctx, a + kPage, kPage));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage, 8, A32_ACCESS_READ));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a, 8, A32_ACCESS_WRITE));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage - 4, 8, A32_ACCESS_READ)) << "runs into the hole";
    ASSERT_EQ(0, a32_vm_munmap(ctx, a, 3 * kPage));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a, 8, A32_ACCESS_READ));
}

TEST_F(GuestMem, instruction_fetches_need_execute_permission) {
    // Readable data is not executable; an executable mapping and the helper page are.
    EXPECT_TRUE(a32_guest_range_ok(ctx, data, 4, A32_ACCESS_READ));
    EXPECT_FALSE(a32_guest_range_ok(ctx, data, 4, A32_ACCESS_EXEC)) << "read-write data fetched";
    const uint32_t code = a32_vm_mmap2(ctx, 0, 2 * kPage, A32_PROT_READ | A32_PROT_EXEC, kAnonPrivate, -1, 0);
    ASSERT_FALSE(a32_is_err(code));
    EXPECT_TRUE(a32_guest_range_ok(ctx, code, 2 * kPage, A32_ACCESS_EXEC));
    EXPECT_TRUE(a32_guest_range_ok(ctx, code, 4, A32_ACCESS_READ | A32_ACCESS_EXEC));
    EXPECT_FALSE(a32_guest_range_ok(ctx, code, 4, A32_ACCESS_WRITE | A32_ACCESS_EXEC));
    // Dropping execute permission on the second page stops a fetch that crosses into it.
    ASSERT_EQ(0, a32_vm_mprotect(ctx, code + kPage, kPage, A32_PROT_READ));
    EXPECT_TRUE(a32_guest_range_ok(ctx, code + kPage - 4, 4, A32_ACCESS_EXEC));
    EXPECT_FALSE(a32_guest_range_ok(ctx, code + kPage - 2, 4, A32_ACCESS_EXEC)) << "crosses into no-exec page";
    EXPECT_TRUE(a32_guest_range_ok(ctx, code + kPage, 4, A32_ACCESS_READ));

    ASSERT_EQ(0, a32_vm_record_region(ctx, A32_VM_KUSER_PAGE, 0xffff1000u, A32_PROT_READ | A32_PROT_EXEC,
                                      0x12, "[vectors]"));
    EXPECT_TRUE(a32_guest_range_ok(ctx, 0xffff0fe0u, 8, A32_ACCESS_EXEC)) << "kernel helper page";
    EXPECT_FALSE(a32_guest_range_ok(ctx, 0xfffffffcu, 8, A32_ACCESS_EXEC)) << "past the address space";
}

TEST_F(GuestMem, reads_strings_up_to_1023_characters_and_across_pages) {
    char buf[A32_GUEST_PATH_MAX];
    put_string(data, std::string(1023, 'p'));
    EXPECT_EQ(0, a32_sys_read_guest_cstr(ctx, data, buf, sizeof buf));
    EXPECT_EQ(1023u, std::strlen(buf));
    put_string(data, std::string(1024, 'q'));
    EXPECT_EQ(-36, a32_sys_read_guest_cstr(ctx, data, buf, sizeof buf));

    // A string whose NUL is the last byte before an unmapped page.
    const uint32_t tail = data + 2 * kPage - 6;
    put_string(tail, "edge!");
    EXPECT_EQ(0, a32_sys_read_guest_cstr(ctx, tail, buf, sizeof buf));
    EXPECT_STREQ("edge!", buf);
    std::memset(host(tail), 'x', 6);
    EXPECT_EQ(-14, a32_sys_read_guest_cstr(ctx, tail, buf, sizeof buf)) << "runs into the unmapped page";

    const uint32_t across = data + kPage - 3;
    put_string(across, "spans");
    EXPECT_EQ(0, a32_sys_read_guest_cstr(ctx, across, buf, sizeof buf));
    EXPECT_STREQ("spans", buf);
    EXPECT_EQ(-14, a32_sys_read_guest_cstr(ctx, 0xffff0000u, buf, sizeof buf));
    EXPECT_EQ(-14, a32_sys_read_guest_cstr(ctx, 100, buf, sizeof buf));
    EXPECT_EQ(-14, a32_sys_read_guest_cstr(ctx, data, buf, 0));
}

TEST_F(GuestMem, reads_string_vectors_into_copies_of_their_own) {
    put_string(data + 256, "first");
    put_string(data + kPage - 3, "across");  // runs into the next page
    const uint32_t vec[] = {data + 256, data + kPage - 3, 0};
    std::memcpy(host(data), vec, sizeof vec);
    char *out[4];
    char *block = nullptr;
    size_t count = 99;
    ASSERT_EQ(1, a32_sys_read_guest_strv(ctx, data, out, 3, &count, &block));
    EXPECT_EQ(2u, count);
    EXPECT_STREQ("first", out[0]);
    EXPECT_STREQ("across", out[1]);
    EXPECT_EQ(nullptr, out[2]);
    EXPECT_NE(reinterpret_cast<char *>(host(data + 256)), out[0]) << "a pointer into guest memory";
    put_string(data + 256, "later");
    EXPECT_STREQ("first", out[0]) << "the copy changes with the guest's bytes";
    free(block);
    EXPECT_EQ(0, a32_sys_read_guest_strv(ctx, data, out, 1, &count, &block)) << "more entries than room";
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(1, a32_sys_read_guest_strv(ctx, 0, out, 3, &count, &block));
    EXPECT_EQ(0u, count);
    free(block);
    const uint32_t bad[] = {0x30000000, 0};
    std::memcpy(host(data), bad, sizeof bad);
    EXPECT_EQ(0, a32_sys_read_guest_strv(ctx, data, out, 3, &count, &block));
}

TEST_F(GuestMem, translates_scatter_lists_and_checks_each_entry) {
    struct iovec local[4];
    struct iovec *out = nullptr;
    EXPECT_EQ(-22, a32_sys_translate_guest_iov(ctx, data, 1025, local, 4, &out, A32_ACCESS_WRITE));

    uint32_t entries[65 * 2];
    for (uint32_t i = 0; i < 65; i++) {
        entries[2 * i] = data + kPage + i * 8;
        entries[2 * i + 1] = 8;
    }
    std::memcpy(host(data), entries, sizeof entries);
    ASSERT_EQ(0, a32_sys_translate_guest_iov(ctx, data, 65, local, 4, &out, A32_ACCESS_WRITE));
    EXPECT_NE(local, out) << "allocated for 65 entries";
    EXPECT_EQ(host(data + kPage + 64 * 8), out[64].iov_base);
    EXPECT_EQ(8u, out[64].iov_len);
    std::free(out);

    const uint32_t empty_then_zero_base[] = {0, 0, data + kPage, 4};
    std::memcpy(host(data), empty_then_zero_base, sizeof empty_then_zero_base);
    ASSERT_EQ(0, a32_sys_translate_guest_iov(ctx, data, 2, local, 4, &out, A32_ACCESS_WRITE));
    EXPECT_EQ(local, out);
    EXPECT_EQ(nullptr, out[0].iov_base);
    const uint32_t zero_base_one_byte[] = {0, 1};
    std::memcpy(host(data), zero_base_one_byte, sizeof zero_base_one_byte);
    EXPECT_EQ(-14, a32_sys_translate_guest_iov(ctx, data, 1, local, 4, &out, A32_ACCESS_WRITE));
    EXPECT_EQ(-14, a32_sys_translate_guest_iov(ctx, 0x30000000, 1, local, 4, &out, A32_ACCESS_WRITE));
    ASSERT_EQ(0, a32_sys_translate_guest_iov(ctx, data, 0, local, 4, &out, A32_ACCESS_WRITE));
    EXPECT_EQ(local, out);
}

TEST_F(GuestMem, time_structures_in_both_widths) {
    const int32_t raw[] = {12, -1};
    std::memcpy(host(data), raw, sizeof raw);
    a32_timespec64 ts{};
    ASSERT_EQ(1, a32_sys_read_guest_timespec(ctx, data, 0, &ts));
    EXPECT_EQ(12, ts.tv_sec);
    EXPECT_EQ(-1, ts.tv_nsec) << "sign-extended";

    const a32_timespec64 wide{int64_t(1) << 40, 999};
    ASSERT_EQ(1, a32_sys_write_guest_timespec(ctx, data + 16, 1, &wide));
    a32_timespec64 back{};
    ASSERT_EQ(1, a32_sys_read_guest_timespec(ctx, data + 16, 1, &back));
    EXPECT_EQ(wide.tv_sec, back.tv_sec);
    EXPECT_EQ(999, back.tv_nsec);

    const a32_timeval64 tv{3, 4};
    ASSERT_EQ(1, a32_sys_write_guest_timeval(ctx, data + 64, 0, &tv));
    int32_t words[2];
    std::memcpy(words, host(data + 64), 8);
    EXPECT_EQ(3, words[0]);
    EXPECT_EQ(4, words[1]);

    // The second half of an itimerval past the end: the first half is still written.
    const uint32_t last = data + 2 * kPage - 8;
    const a32_itimerval64 it{{1, 2}, {3, 4}};
    EXPECT_EQ(0, a32_sys_write_guest_itimerval(ctx, last, &it));
    std::memcpy(words, host(last), 8);
    EXPECT_EQ(1, words[0]);
    EXPECT_EQ(2, words[1]);
    a32_itimerval64 read_back{};
    EXPECT_EQ(0, a32_sys_read_guest_itimerval(ctx, last, &read_back));
    EXPECT_EQ(1, read_back.it_interval.tv_sec);
    EXPECT_EQ(0, a32_sys_read_guest_timespec(ctx, 0x30000000, 0, &ts));
}

TEST_F(GuestMem, write_back_refuses_read_only_memory_and_leaves_it_unchanged) {
    ASSERT_EQ(0, a32_vm_mprotect(ctx, data, kPage, A32_PROT_READ));
    EXPECT_EQ(0, guest_write32(ctx, data, 0x12345678));
    EXPECT_EQ(0, host(data)[0]);
    uint32_t v = 1;
    EXPECT_EQ(1, guest_read(ctx, data, &v, 4));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(1, guest_write64(ctx, data + kPage, 0x0102030405060708ull));
    EXPECT_EQ(8, host(data + kPage)[0]);
}

// A page that goes away between the check and the copy (the host page taken away behind
// the region table's back, as another guest thread's munmap does): every guarded copy
// reports failure instead of a host fault, the signal mask is as it was, and the same
// copies work again once the page is back.
TEST_F(GuestMem, guarded_copies_fail_on_a_page_that_vanishes_after_the_check) {
    ASSERT_EQ(0, a32_signals_init());
    sigset_t before, after;
    sigemptyset(&before);
    sigemptyset(&after);
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
    uint8_t *page = host(data + kPage);
    put_string(data + kPage, "text");
    ASSERT_EQ(0, mprotect(page, kPage, PROT_NONE));
    ASSERT_TRUE(a32_guest_range_ok(ctx, data + kPage, 64, A32_ACCESS_RW)) << "the check still passes";
    uint8_t buf[64] = {};
    char str[64];
    int cmp = 7;
    // a vector before the page whose one string is on it (or the vector itself on it)
    const uint32_t vec[] = {data + kPage + 8, 0};
    std::memcpy(host(data + kPage - 16), vec, sizeof vec);
    auto read_vector = [&](uint32_t at) {
        char *out[4];
        char *block = nullptr;
        size_t n = 0;
        const int ok = a32_sys_read_guest_strv(ctx, at, out, 3, &n, &block);
        free(block);
        return ok;
    };
    struct Copy {
        const char *what;
        int ok;
    } copies[] = {
        {"guest_read of a word", guest_read(ctx, data + kPage, buf, 4)},
        {"guest_write of a word", guest_write32(ctx, data + kPage, 1)},
        {"copy in of 64 bytes", a32_guest_copyin(ctx, data + kPage, buf, sizeof buf)},
        {"copy out of 64 bytes", a32_guest_copyout(ctx, data + kPage, buf, sizeof buf)},
        {"checked copy in", a32_guest_copyin_checked(ctx, data + kPage, buf, 8)},
        {"move into it", a32_guest_move(ctx, data + kPage, data, 64, 0)},
        {"byte-wise move out of it", a32_guest_move(ctx, data, data + kPage, 64, 1)},
        {"fill", a32_guest_fill(ctx, data + kPage, 0, 64)},
        {"compare", a32_guest_compare(ctx, data, data + kPage, 64, &cmp)},
        {"string", a32_sys_read_guest_cstr(ctx, data + kPage, str, sizeof str) == 0},
        {"string vector", read_vector(data + kPage)},
        {"string of a vector", read_vector(data + kPage - 16)},
    };
    for (const Copy &c : copies) EXPECT_EQ(0, c.ok) << c.what;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
    for (int sig = 1; sig < SIGRTMIN; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "the mask the fault found is back: " << sig;
    ASSERT_EQ(0, mprotect(page, kPage, PROT_READ | PROT_WRITE));
    EXPECT_EQ(1, a32_guest_copyin(ctx, data + kPage, buf, 5));
    EXPECT_STREQ("text", reinterpret_cast<const char *>(buf));
    EXPECT_EQ(1, a32_guest_compare(ctx, data + kPage, data + kPage, 64, &cmp));
    EXPECT_EQ(0, cmp);
}
