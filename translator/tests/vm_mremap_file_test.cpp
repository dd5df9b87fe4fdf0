// Guest mremap and file-backed mappings, checked through guest memory in both regimes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "a32_test_support.hpp"

using namespace a32test;

namespace {

// Checks guest mremap and file-backed mmap by their effects: bytes read through host(), range
// checks, record counts and the contents of the backing file. Most tests create a mapping, place a
// second one directly behind it when a move has to be forced, and then look at both the old and
// the new range. File tests fill a temporary file with a known byte pattern, so a page loaded from
// the file can be told from a zero-filled one. A change of the file's size has to be announced
// with a32_vmfile_sync_fd before the guest's view follows it. The last tests punch holes in the
// guest window to make a step fail, then fill them again.
uint32_t mremap_map_anon(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot = kMapRw, uint32_t extra = 0) {
    return a32_vm_mmap2(ctx, addr, len, prot, kAnonPrivate | extra, -1, 0);
}

// A temporary file whose byte i is (i * 7 + 3) & 0xff; removed by the destructor.
struct TempFile {
    explicit TempFile(size_t size) {
        char name[] = "/tmp/a32-vmfile-test-XXXXXX";
        // mkstemp replaces the X characters in the array, so the path can be taken only after this
        // call.
        fd = mkstemp(name);
        path = name;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) bytes[i] = pattern(i);
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
        // can't be used in a constructor.
        EXPECT_EQ(static_cast<ssize_t>(size), write(fd, bytes.data(), size));
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
    // Wraps at 256: byte 36 is 255, and byte 37 is 262 - 256 = 6.
    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }
    int fd = -1;
    std::string path;
};

// file_offset is the position in the file that p[0] should show. A length of 0 counts as a match.
bool bytes_follow_pattern(const uint8_t *p, size_t file_offset, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != TempFile::pattern(file_offset + i)) return false;
    return true;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

}  // namespace

class GuestMremap : public RegimeTest {};

TEST_P(GuestMremap, shrinking_keeps_the_address_and_moves_the_cursor_back) {
    const uint32_t a = mremap_map_anon(ctx, 0, 4 * kPage);
    // Shrinking needs no MAYMOVE flag, since the mapping stays where it is and gives up its last
    // three pages.
    EXPECT_EQ(a, a32_vm_mremap(ctx, a, 4 * kPage, kPage, 0, 0));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a, kPage, A32_ACCESS_RW));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage, 4, A32_ACCESS_MAPPED));
    // The cursor stood behind the fourth page. Moving it back makes the freed pages available to
    // the next mapping.
    EXPECT_EQ(a + kPage, ctx->mmap_cursor);
}

TEST_P(GuestMremap, grows_in_place_across_the_cursor) {
    const uint32_t a = mremap_map_anon(ctx, 0, kPage);
    host(a)[10] = 42;
    EXPECT_EQ(a, a32_vm_mremap(ctx, a, kPage, 3 * kPage, 0, 0));
    EXPECT_EQ(a + 3 * kPage, ctx->mmap_cursor);
    EXPECT_EQ(42, host(a)[10]);
    EXPECT_TRUE(a32_guest_range_ok(ctx, a, 3 * kPage, A32_ACCESS_RW));
    // The added pages join the existing region. Two regions would make a later mremap of the whole
    // range depend on them being treated as one.
    EXPECT_EQ(1u, ctx->region_count);
}

TEST_P(GuestMremap, blocked_growth_needs_maymove_and_a_move_keeps_private_contents) {
    const uint32_t a = mremap_map_anon(ctx, 0, kPage);
    const uint32_t blocker = mremap_map_anon(ctx, 0, kPage, A32_PROT_READ);
    // The growth is blocked just when the second mapping lies directly behind the first, so the
    // test stops here if it doesn't.
    ASSERT_EQ(a + kPage, blocker);
    std::memset(host(a), 0x77, kPage);
    // Without MAYMOVE the call fails and leaves the mapping untouched; the next call moves the
    // same range with its contents.
    EXPECT_EQ(-12, err(a32_vm_mremap(ctx, a, kPage, 2 * kPage, 0, 0)));

    const uint32_t moved = a32_vm_mremap(ctx, a, kPage, 2 * kPage, A32_MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(a32_is_err(moved));
    EXPECT_NE(a, moved);
    EXPECT_EQ(0x77, host(moved)[0]);
    // First and last byte are checked, so a copy that stops short of the old length is caught.
    EXPECT_EQ(0x77, host(moved)[kPage - 1]);
    EXPECT_TRUE(all_zero(host(moved + kPage), kPage)) << "beyond the old length reads zeroes";
    EXPECT_FALSE(a32_guest_range_ok(ctx, a, 4, A32_ACCESS_MAPPED)) << "old range is gone";
}

TEST_P(GuestMremap, moved_read_only_mapping_is_read_only_again) {
    const uint32_t a = mremap_map_anon(ctx, 0, kPage);
    // Written while the page is still writable, since the mapping becomes read-only on the next
    // line.
    host(a)[0] = 9;
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a, kPage, A32_PROT_READ));
    // Occupies the page behind the mapping, so growing has to move it.
    ASSERT_EQ(a + kPage, mremap_map_anon(ctx, 0, kPage));
    const uint32_t moved = a32_vm_mremap(ctx, a, kPage, 2 * kPage, A32_MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(a32_is_err(moved));
    EXPECT_EQ(9, host(moved)[0]);
    EXPECT_TRUE(a32_guest_range_ok(ctx, moved, 2 * kPage, A32_ACCESS_READ));
    // The contents have to be carried into the new range, yet the guest must not be left with
    // write access there afterwards.
    EXPECT_FALSE(a32_guest_range_ok(ctx, moved, 4, A32_ACCESS_WRITE));
}

TEST_P(GuestMremap, refuses_bad_arguments_and_ranges_that_are_not_one_mapping) {
    const uint32_t a = mremap_map_anon(ctx, 0, 2 * kPage);
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a + kPage, kPage, A32_PROT_READ));
    // Page by page the layout is now: read-write, read-only, hole, read-write (b). The table below
    // takes its bad ranges from it.
    const uint32_t b = mremap_map_anon(ctx, a + 3 * kPage, kPage, kMapRw, A32_MAP_FIXED);
    ASSERT_EQ(a + 3 * kPage, b);
    // In the overlap row the target runs from b - kPage to b + kPage and so covers the old page at
    // b. In the last row the new length is a multiple of 4096, so it is refused for its size and
    // not for its alignment.
    struct Case {
        const char *what;
        uint32_t old_addr, old_len, new_len, flags, new_addr;
        int32_t expected;
    } cases[] = {
        {"fixed alone", a, kPage, kPage, A32_MREMAP_FIXED, 0x60000000, -22},
        {"unknown flags", a, kPage, kPage, 4, 0, -22},
        {"unaligned", a + 1, kPage, kPage, 0, 0, -22},
        {"zero new length", a, kPage, 0, 0, 0, -22},
        {"fixed onto the old range", b, kPage, 2 * kPage, A32_MREMAP_MAYMOVE | A32_MREMAP_FIXED, b - kPage, -22},
        {"two protections", a, 2 * kPage, 3 * kPage, A32_MREMAP_MAYMOVE, 0, -14},
        {"spans a hole", a + kPage, 3 * kPage, 4 * kPage, A32_MREMAP_MAYMOVE, 0, -14},
        {"too long", b, kPage, 0xffff1000u, A32_MREMAP_MAYMOVE, 0, -12},
    };
    // The rows share one layout, which works because a refused call leaves the mappings as they
    // were.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, err(a32_vm_mremap(ctx, c.old_addr, c.old_len, c.new_len, c.flags, c.new_addr)));
    }
}

TEST_P(GuestMremap, fixed_move_lands_at_the_requested_address) {
    const uint32_t a = mremap_map_anon(ctx, 0, kPage);
    host(a)[5] = 5;
    // The length stays the same, so it is the fixed address alone that forces the move.
    EXPECT_EQ(0x60000000u, a32_vm_mremap(ctx, a, kPage, kPage, A32_MREMAP_MAYMOVE | A32_MREMAP_FIXED, 0x60000000));
    EXPECT_EQ(5, host(0x60000000u)[5]);
}

class GuestFileMap : public RegimeTest {};

TEST_P(GuestFileMap, private_mapping_reads_the_file_zero_fills_and_cuts_past_the_end) {
    TempFile file(5000);
    // 5000 bytes under three pages: page 0 is full, page 1 holds 904 file bytes followed by 3192
    // zeroes, and page 2 lies wholly past the end and is cut.
    const uint32_t a = a32_vm_mmap2(ctx, 0, 3 * kPage, kMapRw, A32_MAP_PRIVATE, file.fd, 0);
    ASSERT_FALSE(a32_is_err(a));
    EXPECT_TRUE(bytes_follow_pattern(host(a), 0, kPage));
    EXPECT_TRUE(bytes_follow_pattern(host(a + kPage), kPage, 5000 - kPage));
    EXPECT_TRUE(all_zero(host(a + 5000), 2 * kPage - 5000));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a, 2 * kPage, A32_ACCESS_RW));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + 2 * kPage, 4, A32_ACCESS_READ)) << "page 2 is cut";
    EXPECT_TRUE(a32_vm32_page_eof_cut(a + 2 * kPage));

    // A private mapping does not see later writes to the file.
    const uint8_t changed = 0xee;
    ASSERT_EQ(1, pwrite(file.fd, &changed, 1, 0));
    // POSIX leaves it open whether a private mapping shows later changes to the file; this test
    // demands that the guest keeps the old byte.
    EXPECT_EQ(TempFile::pattern(0), host(a)[0]);

    // Truncation cuts page 1 and zeroes the rest of page 0; growing back uncuts page 1.
    ASSERT_EQ(0, ftruncate(file.fd, 100));
    // Truncating the file doesn't reach the guest's page state by itself. This call makes the
    // runtime compare its mappings with the new size.
    ASSERT_EQ(0, a32_vmfile_sync_fd(file.fd));
    EXPECT_TRUE(a32_vm32_page_eof_cut(a + kPage));
    EXPECT_FALSE(a32_guest_range_ok(ctx, a + kPage, 4, A32_ACCESS_READ));
    // Starts at byte 1, because byte 0 of the file was changed to 0xee above and no longer follows
    // the pattern.
    EXPECT_TRUE(bytes_follow_pattern(host(a + 1), 1, 99));
    EXPECT_TRUE(all_zero(host(a + 100), kPage - 100));

    // ftruncate fills the regrown part with zeroes, so bytes 100 to 4999 of the file no longer
    // hold the pattern.
    ASSERT_EQ(0, ftruncate(file.fd, 5000));
    ASSERT_EQ(0, a32_vmfile_sync_fd(file.fd));
    EXPECT_FALSE(a32_vm32_page_eof_cut(a + kPage));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a + kPage, 4, A32_ACCESS_READ));
    EXPECT_TRUE(a32_vm32_page_eof_cut(a + 2 * kPage));
    if (GetParam() != 4096) {
        // The regrown page is reloaded from the file (zeroes past the truncation point).
        EXPECT_TRUE(all_zero(host(a + kPage), 5000 - kPage));
    }
    EXPECT_EQ(0, a32_vm_munmap(ctx, a, 3 * kPage));
    // Unmapping the whole range must also drop its file record, or a later sync would act on
    // addresses that now belong to something else.
    EXPECT_EQ(0u, a32_vmfile_span_count());
}

TEST_P(GuestFileMap, read_only_private_mapping_at_a_page_offset_holds_the_file) {
    TempFile file(3 * kPage);
    // Offset one 4 KiB page: not a host page on a 16 KiB host, so it is staged there.
    const uint32_t a = a32_vm_mmap2(ctx, 0, 2 * kPage, A32_PROT_READ, A32_MAP_PRIVATE, file.fd, 1);
    ASSERT_FALSE(a32_is_err(a));
    EXPECT_TRUE(bytes_follow_pattern(host(a), kPage, 2 * kPage));
    EXPECT_TRUE(a32_guest_range_ok(ctx, a, 2 * kPage, A32_ACCESS_READ));
    // guest_write32 returns 0 when the page refuses the write, and the byte checked next is
    // unchanged.
    EXPECT_EQ(0, guest_write32(ctx, a, 1));
    EXPECT_EQ(TempFile::pattern(kPage), host(a)[0]);
    EXPECT_EQ(1u, a32_vmfile_span_count());

    // One page of the two becomes writable. The write that follows must change the guest's copy
    // and not the file.
    ASSERT_EQ(0, a32_vm_mprotect(ctx, a, kPage, kMapRw));
    EXPECT_EQ(1, guest_write32(ctx, a, 0x01020304));
    uint8_t byte = 0;
    ASSERT_EQ(1, pread(file.fd, &byte, 1, kPage));
    EXPECT_EQ(TempFile::pattern(kPage), byte) << "private writes stay out of the file";
}

TEST_P(GuestFileMap, shared_mapping_shows_file_writes_and_moves_without_a_copy) {
    TempFile file(4 * 16384);
    // 16384 bytes are a whole host page in both regimes, so the file can be mapped directly
    // instead of being copied in.
    const uint32_t a = a32_vm_mmap2(ctx, 0, 16384, kMapRw, A32_MAP_SHARED, file.fd, 0);
    ASSERT_FALSE(a32_is_err(a));
    EXPECT_TRUE(bytes_follow_pattern(host(a), 0, 16384));
    host(a)[1] = 0x11;
    uint8_t byte = 0;
    ASSERT_EQ(1, pread(file.fd, &byte, 1, 1));
    EXPECT_EQ(0x11, byte);

    // Takes the page behind the mapping, so the growth below has to move it.
    ASSERT_FALSE(a32_is_err(mremap_map_anon(ctx, a + 16384, kPage)));
    const uint32_t moved = a32_vm_mremap(ctx, a, 16384, 2 * 16384, A32_MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(a32_is_err(moved));
    EXPECT_EQ(0x11, host(moved)[1]);
    EXPECT_TRUE(bytes_follow_pattern(host(moved) + 16384, 16384, 16384));
    // A write after the move must still reach the file. Had the move copied the bytes into
    // anonymous memory, the pread would return the old value.
    host(moved)[2] = 0x22;
    ASSERT_EQ(1, pread(file.fd, &byte, 1, 2));
    EXPECT_EQ(0x22, byte);
}

TEST_P(GuestFileMap, unmapping_the_middle_of_a_shared_file_mapping_leaves_two_records) {
    TempFile file(3 * 16384);
    const uint32_t p = 16384;  // a whole host page in either regime
    const uint32_t a = a32_vm_mmap2(ctx, 0, 3 * p, kMapRw, A32_MAP_SHARED, file.fd, 0);
    ASSERT_FALSE(a32_is_err(a));
    ASSERT_EQ(0, a32_vm_munmap(ctx, a + p, p));
    EXPECT_EQ(2u, a32_vmfile_shared_count());
    // Starting values that a successful lookup must overwrite, so an output left unset fails the
    // checks below.
    int low_fd = -1, high_fd = -1;
    uint32_t low_off = 99, high_off = 99;
    ASSERT_EQ(1, a32_vmfile_lookup_shared(a, &low_fd, &low_off));
    ASSERT_EQ(1, a32_vmfile_lookup_shared(a + 2 * p, &high_fd, &high_off));
    EXPECT_EQ(0u, low_off);
    // Offsets are in 4096-byte units: 2 * 16384 / 4096 = 8. The upper record starts there and not
    // at 0.
    EXPECT_EQ(2 * p / kPage, high_off);
    EXPECT_NE(low_fd, high_fd) << "the upper record has its own descriptor";
    // The lookup accepts null outputs when just the presence of a record matters.
    EXPECT_EQ(0, a32_vmfile_lookup_shared(a + p, nullptr, nullptr));
}

TEST_P(GuestFileMap, private_file_mapping_moved_reads_the_file_beyond_the_old_length) {
    TempFile file(4 * kPage);
    const uint32_t a = a32_vm_mmap2(ctx, 0, kPage, kMapRw, A32_MAP_PRIVATE, file.fd, 0);
    ASSERT_FALSE(a32_is_err(a));
    host(a)[0] = 0x99;  // private change, kept by the move
    ASSERT_FALSE(a32_is_err(mremap_map_anon(ctx, a + kPage, kPage)));
    const uint32_t moved = a32_vm_mremap(ctx, a, kPage, 3 * kPage, A32_MREMAP_MAYMOVE, 0);
    ASSERT_FALSE(a32_is_err(moved));
    EXPECT_EQ(0x99, host(moved)[0]);
    // Byte 0 holds the private change, so the comparison with the file starts at byte 1.
    EXPECT_TRUE(bytes_follow_pattern(host(moved) + 1, 1, kPage - 1));
    // These two pages lie beyond the old length and within the four-page file, so they must come
    // from it and not read as zeroes.
    EXPECT_TRUE(bytes_follow_pattern(host(moved) + kPage, kPage, 2 * kPage));
}

INSTANTIATE_TEST_SUITE_P(Regimes, GuestMremap, testing::Values(4096u, 16384u), regime_name);
INSTANTIATE_TEST_SUITE_P(Regimes, GuestFileMap, testing::Values(4096u, 16384u), regime_name);

TEST(GuestSharedAnon, survives_fork_as_shared_memory_with_an_unnamed_backing_file) {
    fresh_vm(4096);
    a32_guest_ctx *ctx = root_ctx();
    const uint32_t a = a32_vm_mmap2(ctx, 0, kPage, kMapRw, A32_MAP_SHARED | A32_MAP_ANONYMOUS, -1, 0);
    ASSERT_FALSE(a32_is_err(a));
    int fd = -1;
    uint32_t off = 1;
    // Shared anonymous memory is recorded like a shared file mapping, which is how the test gets
    // at its descriptor.
    ASSERT_EQ(1, a32_vmfile_lookup_shared(a, &fd, &off));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    // With a link count of 0, the file disappears once its last descriptor and mapping are gone,
    // even if the process crashes.
    EXPECT_EQ(0u, st.st_nlink) << "the backing file has no name";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        host(a)[0] = 0x5c;
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // process.
        _exit(0);
    }
    int status = 0;
    // The parent has to wait first; otherwise it could read the byte before the child has written
    // it.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0x5c, host(a)[0]);
}

TEST(GuestSharedAnon, grows_in_place_with_its_backing_file_extended) {
    fresh_vm(4096);
    a32_guest_ctx *ctx = root_ctx();
    const uint32_t a = a32_vm_mmap2(ctx, 0, kPage, kMapRw, A32_MAP_SHARED | A32_MAP_ANONYMOUS, -1, 0);
    ASSERT_FALSE(a32_is_err(a));
    ASSERT_EQ(a, a32_vm_mremap(ctx, a, kPage, 3 * kPage, 0, 0));
    EXPECT_EQ(1u, a32_vmfile_shared_count());
    EXPECT_EQ(1u, ctx->region_count);
    // If the backing file hadn't been extended, this write would touch a page past its end and
    // raise SIGBUS.
    host(a + 2 * kPage)[7] = 0x3c;
    int fd = -1;
    uint32_t off = 0;
    ASSERT_EQ(1, a32_vmfile_lookup_shared(a + 2 * kPage, &fd, &off));
    // The lookup gives the offset of the page asked for, not of the record's start: the third page
    // is unit 2.
    EXPECT_EQ(2u, off);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_GE(st.st_size, 3 * kPage);
    uint8_t byte = 0;
    ASSERT_EQ(1, pread(fd, &byte, 1, 2 * kPage + 7));
    EXPECT_EQ(0x3c, byte);
}

TEST(GuestSharedAnon, refuses_a_temporary_directory_path_that_is_too_long) {
    fresh_vm(4096);
    const char *old = getenv("TMPDIR");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TMPDIR", std::string(300, 'd').c_str(), 1);
    EXPECT_EQ(-36, err(a32_vm_mmap2(root_ctx(), 0, kPage, kMapRw, A32_MAP_SHARED | A32_MAP_ANONYMOUS, -1, 0)));
    // Restored before the last check; an unset variable is unset again, not left as an empty one.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // The failed call must not leave a region behind for memory it never got.
    EXPECT_EQ(0u, root_ctx()->region_count);
}

TEST(GuestFileEofKeep, keeps_whole_pages_inside_the_rounded_file_size) {
    // The file size is rounded up to 4096, the offset is subtracted, and the result is limited to
    // the range from 0 to len. For size 20000 and offset 4096: 20480 - 4096 = 16384, limited to
    // 8192. For size 5000 and offset 8192 nothing is left, so 0.
    struct Case {
        uint64_t len, offset;
        int64_t size;
        uint64_t keep;
    } cases[] = {
        {3 * 4096, 0, 5000, 2 * 4096}, {3 * 4096, 8192, 5000, 0}, {4096, 0, 0, 0},
        {2 * 4096, 4096, 20000, 2 * 4096}, {4096, 0, 1, 4096},
    };
    for (const Case &c : cases) EXPECT_EQ(c.keep, a32_vmfile_eof_keep(c.len, c.offset, c.size));
}

// A shared file mapping whose pages past the end of the file cannot be cut off (the host
// refuses to protect them) is refused with the host's error, and nothing of it is recorded:
// the guest never keeps access the file does not give.
TEST(GuestSharedFile, a_failed_cut_at_the_end_of_the_file_fails_the_record) {
    fresh_vm(4096);
    TempFile file(100);  // one page of file, the second page lies past its end
    const uint32_t at = 0x40000000u;
    uint8_t *second = host(at + kPage);
    // mprotect fails with ENOMEM on unmapped addresses, so this hole makes the cut of the second
    // page fail.
    ASSERT_EQ(0, munmap(second, kPage)) << "a hole in the window the cut cannot protect";
    EXPECT_EQ(-ENOMEM, a32_vmfile_record_shared(at, at + 2 * kPage, file.fd, 0));
    EXPECT_EQ(0, a32_vmfile_lookup_shared(at, nullptr, nullptr));
    // A cut mark left on this page would block whatever the guest maps there later.
    EXPECT_EQ(0, a32_vm32_page_eof_cut(at + kPage));
    // Puts the inaccessible reservation back, so that later tests find the guest window without a
    // hole.
    ASSERT_EQ(static_cast<void *>(second),
              mmap(second, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0));
}

// A shared file mapping grown in place takes one record for the whole range; where that
// record cannot be made (here its cut past the end of the file meets a hole in the window
// the cut cannot protect), the call fails with the record's error and the extension goes.
TEST(GuestSharedFile, growing_in_place_fails_when_the_whole_range_cannot_be_recorded) {
    fresh_vm(4096);
    a32_guest_ctx *ctx = root_ctx();
    TempFile file(100);  // one page of file: the second page of the mapping lies past its end
    const uint32_t at = 0x40000000u;
    ASSERT_EQ(at, a32_vm_mmap2(ctx, at, 2 * kPage, kMapRw, A32_MAP_SHARED | A32_MAP_FIXED, file.fd, 0));
    // The first mapping succeeds with its second page cut, so the failure below comes from the
    // hole made afterwards.
    ASSERT_EQ(1, a32_vm32_page_eof_cut(at + kPage));
    uint8_t *second = host(at + kPage);
    ASSERT_EQ(0, munmap(second, kPage)) << "a hole in the window the cut cannot protect";
    // Growing makes a new record for three pages, and that record has to cut the second page
    // again, where the hole now is.
    const uint32_t r = a32_vm_mremap(ctx, at, 2 * kPage, 3 * kPage, 0, 0);
    EXPECT_EQ(static_cast<uint32_t>(-ENOMEM), r) << "the record's error is passed on";
    EXPECT_FALSE(a32_guest_range_ok(ctx, at + 2 * kPage, 1, A32_ACCESS_MAPPED)) << "the extension stays mapped";
    EXPECT_TRUE(a32_guest_range_ok(ctx, at, 1, A32_ACCESS_MAPPED));
    // The old record must outlive the failed attempt, or the guest's remaining mapping would lose
    // its tie to the file.
    EXPECT_EQ(1, a32_vmfile_lookup_shared(at, nullptr, nullptr)) << "the old range keeps its record";
    // The hole is filled before the unmap, so the cleanup runs over an intact window.
    ASSERT_EQ(static_cast<void *>(second),
              mmap(second, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0));
    EXPECT_EQ(0, a32_vm_munmap(ctx, at, 2 * kPage));
}
