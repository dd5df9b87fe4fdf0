// Warm-up hints: the SHA-256 that identifies an image, matching an open file against a
// table, translating a profile's hints inside a range within the statistics contract, and
// the main-image hint remembered at load and consumed once by its own context.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "a32_test_window.h"
#include "interp_fixture.hpp"

extern "C" {
#include "a32_elf.h"
#include "jit_hints.h"
#include "jit_internal.h"
#include "jit_sha256.h"
}

namespace {

std::string hex(const uint8_t *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::vector<uint8_t> digest_of(const std::string &bytes) {
    a32_sha256 h;
    std::vector<uint8_t> out(32);
    a32_sha256_init(&h);
    a32_sha256_update(&h, bytes.data(), bytes.size());
    a32_sha256_final(&h, out.data());
    return out;
}

orvex_hint_profile profile_of(const std::string &bytes, const std::vector<uint32_t> &hints) {
    orvex_hint_profile p{};
    p.file_size = bytes.size();
    std::vector<uint8_t> d = digest_of(bytes);
    std::memcpy(p.sha256, d.data(), 32);
    p.hints = hints.data();
    p.count = hints.size();
    return p;
}

TEST(HintDigest, sha256_gives_the_published_digests_whatever_the_pieces_and_the_kernel) {
    struct Case {
        std::string input;
        size_t piece;
        const char *digest;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), 8191, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(1000000, 'a'), 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::vector<std::pair<const char *, a32_sha256_blocks_fn>> kernels = {{"portable", a32_sha256_blocks_portable}};
    if (a32_sha256_arm_kernel()) kernels.push_back({"armv8-sha2", a32_sha256_arm_kernel()});
    for (const auto &[name, kernel] : kernels)
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(name) + ", " + std::to_string(c.input.size()) + " bytes");
        a32_sha256 h;
        uint8_t out[32];
        a32_sha256_init_with(&h, kernel);
        for (size_t at = 0; at < c.input.size(); at += c.piece)
            a32_sha256_update(&h, c.input.data() + at, std::min(c.piece, c.input.size() - at));
        a32_sha256_final(&h, out);
        EXPECT_EQ(c.digest, hex(out, 32));
    }
}

class HintMatch : public testing::Test {
protected:
    int open_file(const std::string &name, const std::string &bytes, int flags = O_RDONLY) {
        dir.write(name, bytes);
        int fd = ::open(dir.file(name).c_str(), flags);
        fds.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : fds) ::close(fd);
    }
    A32TempDir dir;
    std::vector<int> fds;
};

TEST_F(HintMatch, the_first_entry_of_the_same_size_and_digest_matches) {
    std::string image(20000, '\0');
    for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 7 + (i >> 9));
    std::string other = image;
    other[12345] ^= 1;
    const std::vector<uint32_t> none;
    const orvex_hint_profile right = profile_of(image, none), same_size = profile_of(other, none);
    orvex_hint_profile wrong_size = right;
    wrong_size.file_size += 1;
    const int fd = open_file("image", image);
    ASSERT_GE(fd, 0);

    struct Case {
        const char *what;
        std::vector<orvex_hint_profile> table;
        int expected;  // index of the match, -1 for none
    } cases[] = {
        {"digest and size", {right}, 0},
        {"after an entry of the same size with another digest", {same_size, right, right}, 1},
        {"same size, another digest", {same_size}, -1},
        {"the right digest under another size", {wrong_size}, -1},
        {"no entry", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const orvex_hint_profile *got = orvex_sealed_hint_for_descriptor(fd, c.table.data(), c.table.size());
        EXPECT_EQ(c.expected < 0 ? nullptr : &c.table[(size_t)c.expected], got);
    }
}

TEST_F(HintMatch, files_that_cannot_be_hashed_match_nothing) {
    const std::vector<uint32_t> none;
    const std::string limit(ORVEX_HINT_MAX_FILE_BYTES, 'x'), above(ORVEX_HINT_MAX_FILE_BYTES + 1, 'x');
    const orvex_hint_profile at_limit = profile_of(limit, none), too_big = profile_of(above, none);
    const orvex_hint_profile empty = profile_of("", none), small = profile_of("abc", none);
    EXPECT_EQ(&at_limit, orvex_sealed_hint_for_descriptor(open_file("limit", limit), &at_limit, 1))
        << "8 MiB is still hashed";
    EXPECT_EQ(nullptr, orvex_sealed_hint_for_descriptor(open_file("above", above), &too_big, 1));
    EXPECT_EQ(nullptr, orvex_sealed_hint_for_descriptor(open_file("empty", ""), &empty, 1));
    EXPECT_EQ(nullptr, orvex_sealed_hint_for_descriptor(open_file("write-only", "abc", O_WRONLY), &small, 1))
        << "a read error";
    dir.mkdir("folder");
    const int folder = ::open(dir.file("folder").c_str(), O_RDONLY | O_DIRECTORY);
    fds.push_back(folder);
    EXPECT_EQ(nullptr, orvex_sealed_hint_for_descriptor(folder, &small, 1));
    EXPECT_EQ(nullptr, orvex_sealed_hint_for_descriptor(-1, &small, 1));
}

// Captures what the translator prints on descriptor 2.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    std::string take() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        const int fd = ::open(path_.c_str(), O_RDONLY);
        std::string text = a32_read_fd(fd);
        ::close(fd);
        return text;
    }
    ~StderrCapture() {
        if (saved_ >= 0) take();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// The budget's clock in tests: the given readings one by one, then the last one for
// ever (no time passes).
std::vector<uint64_t> g_readings;
size_t g_reading;
uint64_t test_clock() {
    return g_reading < g_readings.size() ? g_readings[g_reading++] : g_readings.back();
}
void set_readings(std::vector<uint64_t> r) {
    g_readings = std::move(r);
    g_reading = 0;
}

// A read-execute page at kImage with an A32 block at +0 and a Thumb block at +0x10, and
// a read-write page after it.
class HintCompile : public interptest::InterpTest {
protected:
    static constexpr uint32_t kImage = 0x40000;

    void SetUp() override {
        InterpTest::SetUp();
        ASSERT_EQ(0, a32_jit_init(c));
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
        ASSERT_EQ(kImage, a32_vm_mmap2(c, kImage, 0x2000, a32test::kMapRw, a32test::kAnonPrivate | A32_MAP_FIXED, -1, 0));
        const uint32_t arm[] = {0xE2811001u /* add r1, r1, #1 */, 0xE12FFF1Eu /* bx lr */};
        const uint16_t thumb[] = {0x3101 /* adds r1, #1 */, 0x4770 /* bx lr */};
        std::memcpy(a32test::host(kImage), arm, sizeof arm);
        std::memcpy(a32test::host(kImage + 0x10), thumb, sizeof thumb);
        ASSERT_EQ(0, a32_vm_mprotect(c, kImage, 0x1000, A32_PROT_READ | A32_PROT_EXEC));
        a32_vm_sync_ctx(c);
        c->stats = 1;
        set_readings({1000});
        a32_hints_set_clock_for_tests(test_clock);
    }
    void TearDown() override {
        a32_hints_set_clock_for_tests(nullptr);
        c->stats = 0;
        unsetenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES");
        unsetenv("ORVEX_NATIVE_ARM_SAMPLE_RATE");
        InterpTest::TearDown();
    }
    bool tabled(uint32_t key) {
        a32_jit_lock();
        bool found = a32_jit_find_ht_entry_locked(key, a32_jit_current_epoch()) != nullptr;
        a32_jit_unlock();
        return found;
    }
    // Runs f with descriptor 2 captured; returns what was printed.
    template <class F> std::string printed(F f) {
        StderrCapture capture(dir.file("stderr"));
        f();
        return capture.take();
    }
    void realtime(const char *period = "128") {
        setenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES", period, 1);
        setenv("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100", 1);
    }
    A32TempDir dir;
};

TEST_F(HintCompile, hints_inside_the_range_are_translated_and_the_others_skipped_one_by_one) {
    // +2 misaligned A32, +0 A32, +0x1000 not executable, +0x3000 past the range, +0x11 Thumb
    const std::vector<uint32_t> hints = {0x2, 0x0, 0x1000, 0x3000, 0x11};
    orvex_hint_profile p{};
    p.hints = hints.data();
    p.count = hints.size();
    c->it_state = 0x12;
    c->fault_addr = 0xDEAD0000u;
    c->exit_reason = 7;
    size_t n = 0;
    EXPECT_EQ("sealed code hints 2/5 rc=0\n", printed([&] { n = orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x2000); }));
    EXPECT_EQ(2u, n);
    EXPECT_TRUE(tabled(kImage)) << "tabled, so the first dispatch finds it";
    EXPECT_TRUE(tabled(kImage + 0x10 + 1));
    EXPECT_EQ(0x12u, c->it_state);
    EXPECT_EQ(0xDEAD0000u, c->fault_addr);
    EXPECT_EQ(7u, c->exit_reason);

    a32_jit_lock();
    a32_jit_reset_cache_locked(c);
    a32_jit_unlock();
    // a range that starts after the A32 block and ends inside the Thumb one
    EXPECT_EQ("sealed code hints 0/5 rc=0\n", printed([&] { n = orvex_compile_sealed_hints(c, &p, kImage, kImage + 4, 0x0D); }))
        << "one line even when nothing could be translated";
    // the image based one page lower: every offset moves with it
    EXPECT_EQ("sealed code hints 1/5 rc=0\n",
              printed([&] { n = orvex_compile_sealed_hints(c, &p, kImage - 0x1000, kImage, 0x1000); }))
        << "+0x1000 is now the A32 block";
    EXPECT_TRUE(tabled(kImage));
}

TEST_F(HintCompile, the_list_stops_once_more_than_8_ms_have_passed) {
    const std::vector<uint32_t> hints = {0x0, 0x11, 0x0, 0x11};
    orvex_hint_profile p{};
    p.hints = hints.data();
    p.count = hints.size();
    set_readings({1000, 1000, 1000 + 3000000, 1000 + 9000000});  // the start, then before each hint
    EXPECT_EQ("sealed code hints 2/4 rc=0\n", printed([&] { orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000); }));
    set_readings({1000, 1000, 1000, 1000 + 7999999, 1000 + 8000000});
    EXPECT_EQ("sealed code hints 3/4 rc=0\n", printed([&] { orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000); }))
        << "7,999,999 ns are still inside the budget";
    // The budget gone before the first hint (a thread preempted right after the start):
    // nothing is tried, not even the first hint that could be translated.
    const std::vector<uint32_t> skipped_first = {0x3000, 0x0, 0x11};
    p.hints = skipped_first.data();
    p.count = skipped_first.size();
    set_readings({1000, 1000 + 20000000});
    EXPECT_EQ("sealed code hints 0/3 rc=0\n", printed([&] { orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000); }));
    set_readings({1000, 1000, 1000 + 8000000});
    EXPECT_EQ("sealed code hints 0/3 rc=0\n", printed([&] { orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000); }))
        << "the skipped hint read the clock too";
    p.hints = hints.data();
    p.count = hints.size();
    set_readings({0});
    EXPECT_EQ("", printed([&] { EXPECT_EQ(0u, orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000)); }))
        << "a clock that reads 0";
}

TEST_F(HintCompile, nothing_is_printed_without_a_profile_or_without_statistics) {
    const std::vector<uint32_t> hints = {0x0};
    orvex_hint_profile p{};
    p.hints = hints.data();
    p.count = 1;
    EXPECT_EQ("", printed([&] { EXPECT_EQ(0u, orvex_compile_sealed_hints(c, nullptr, kImage, kImage, 0x1000)); }));
    c->stats = 0;
    EXPECT_EQ("", printed([&] { EXPECT_EQ(1u, orvex_compile_sealed_hints(c, &p, kImage, kImage, 0x1000)); }));
}

TEST_F(HintCompile, a_mapped_file_gets_its_hints_only_when_mapped_read_execute) {
    const std::string file(0x1800, 'f');
    const std::vector<uint32_t> hints = {0x800, 0x811};  // file offsets
    const orvex_hint_profile table[] = {profile_of("another", hints), profile_of(file, hints)};
    dir.write("lib.so", file);
    const int fd = ::open(dir.file("lib.so").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    realtime();
    const uint32_t base = kImage - 0x800;  // the page at kImage maps file offset 0x800
    EXPECT_EQ("", printed([&] { EXPECT_EQ(-1, a32_hints_load_fd_with(c, fd, base, kImage, 0x1000, 7, table, 2)); }))
        << "a writable mapping";
    EXPECT_EQ("", printed([&] { EXPECT_EQ(-1, a32_hints_load_fd_with(c, fd, base, kImage, 0x1000, 5, table, 1)); }))
        << "no entry for the file";
    EXPECT_EQ("sealed code hints 2/2 rc=0\n",
              printed([&] { EXPECT_EQ(-1, a32_hints_load_fd_with(c, fd, base, kImage, 0x1000, 5, table, 2)); }));
    ::close(fd);
}

TEST_F(HintCompile, the_main_image_hint_is_remembered_when_everything_matches_and_consumed_once) {
    const std::string file(0x2345, 'm');
    const std::vector<uint32_t> hints = {0x0, 0x11};
    const orvex_hint_profile profile = profile_of(file, hints), other = profile_of("x", hints);
    dir.write("fxguest", file);
    const int fd = ::open(dir.file("fxguest").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    a32_load_info good{};
    good.load_base = good.text_lo = kImage;
    good.text_hi = kImage + 0x20;
    a32_load_info offset = good;
    offset.text_lo += 4;
    offset.text_hi += 4;

    struct Case {
        const char *what;
        const char *period;  // nullptr: outside the real-time audio profile
        const a32_load_info *info;
        const orvex_hint_profile *profile;
        uint64_t text_length;
        uint32_t text_prot;
        const char *expected;
    } cases[] = {
        {"everything matches", "128", &good, &profile, 0x20, 5, "sealed code hints 2/2 rc=0\n"},
        {"256-frame periods", "256", &good, &profile, 0x20, 5, ""},
        {"no real-time settings", nullptr, &good, &profile, 0x20, 5, ""},
        {"no load info", "128", nullptr, &profile, 0x20, 5, ""},
        {"text not at the load base", "128", &offset, &profile, 0x20, 5, ""},
        {"another text length", "128", &good, &profile, 0x24, 5, ""},
        {"another file", "128", &good, &other, 0x20, 5, ""},
        {"text mapped writable", "128", &good, &profile, 0x20, 7, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
        ASSERT_EQ(0, a32_vm_mprotect(c, kImage, 0x1000, k.text_prot));
        a32_vm_sync_ctx(c);
        if (k.period)
            realtime(k.period);
        else
            unsetenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES");
        a32_hints_prepare_main_with(c, fd, k.info, k.profile, k.text_length);
        ASSERT_EQ(0, a32_vm_mprotect(c, kImage, 0x1000, 5));
        a32_vm_sync_ctx(c);
        EXPECT_EQ(k.expected, printed([&] { EXPECT_EQ(-1, a32_hints_load_cache_with(c, &profile)); }));
        EXPECT_EQ("", printed([&] { a32_hints_load_cache_with(c, &profile); })) << "consumed once";
    }

    realtime();
    a32_hints_prepare_main_with(c, fd, &good, &profile, 0x20);
    a32_guest_ctx *stranger = static_cast<a32_guest_ctx *>(std::calloc(1, sizeof(a32_guest_ctx)));
    stranger->stats = 1;
    EXPECT_EQ("", printed([&] { a32_hints_load_cache_with(stranger, &profile); })) << "another context";
    std::free(stranger);
    EXPECT_EQ("sealed code hints 2/2 rc=0\n", printed([&] { a32_hints_load_cache_with(c, &profile); }))
        << "still there for its own context";
    a32_hints_prepare_main_with(c, fd, &good, &profile, 0x20);
    a32_hints_prepare_main_with(c, fd, &good, &other, 0x20);  // a second, unknown main image
    EXPECT_EQ("", printed([&] { a32_hints_load_cache_with(c, &profile); })) << "the second image forgets the first";
    ::close(fd);
}

}  // namespace
