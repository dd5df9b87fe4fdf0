// The ahead-of-time translation cache without running translated code: blocks saved and
// installed again, files that are damaged, foreign or stale refused (and deleted when
// damaged), the content-keyed cache moved to another load base, what is never saved,
// the private folder, and the per-block site records and site files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "interp_fixture.hpp"

extern "C" {
#include "a32_backend.h"
#include "a64_emit.h"
#include "jit_aot.h"
void a32_jit_set_single_threaded_for_tests(void);
}

namespace {

namespace fs = std::filesystem;
using interptest::kCode;

std::vector<uint8_t> slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void spit(const std::string &p, const std::vector<uint8_t> &b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
    ::chmod(p.c_str(), 0600);
}
uint32_t rd32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
void wr32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
// Recomputes the digest, so that a check behind it is what refuses the file.
void reseal(std::vector<uint8_t> &b) { a32_aot_image_digest(b.data(), b.size(), b.data() + 56); }

class JitAot : public interptest::InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        ASSERT_EQ(0, a32_jit_init(c));
        drop_all();
        a32_aot_site_clear();
        a32_aot_set_install_at_load(0);  // each block when first reached, unless a test says otherwise
        char tmpl[] = "/tmp/a32-aot-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        dir_c_ = dir_;
        c->cache_dir = dir_c_.data();
        c->image_base = 0x10000;
        c->interp_base = 0;
        c->entry = kCode;
        c->stats = 0;
        c->aot = 0;
        c->aot_abs64 = 0;
        image_ = dir_ + "/guest-image";
        spit(image_, std::vector<uint8_t>(64, 0x5A));
        // two A32 blocks: add, add, b +8 / add, bx lr
        arm({0xE2811001u, 0xE2822001u, 0xEA000000u, 0xE1A00000u, 0xE2833001u, 0xE12FFF1Eu});
    }
    void TearDown() override {
        a32_aot_set_install_at_load(-1);
        c->cache_dir = nullptr;
        drop_all();
        fs::remove_all(dir_);
        InterpTest::TearDown();
    }
    // as at a new start: no translated block, no cache file read
    void drop_all() {
        a32_jit_lock();
        a32_jit_reset_cache_locked(c);
        a32_jit_unlock();
        a32_aot_forget_pending();
    }
    bool present(uint32_t key) {
        a32_jit_lock();
        bool r = a32_jit_find_ht_entry_locked(key, g_cache_epoch) != nullptr;
        a32_jit_unlock();
        return r;
    }
    void compile_both() {
        ASSERT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
        ASSERT_NE(nullptr, a32_jit_compile_block(c, kCode + 16, 0, nullptr));
    }
    std::vector<std::string> cache_files(const std::string &prefix) {
        std::vector<std::string> out;
        const fs::path sub = fs::path(dir_) / "orvex-translator";
        if (!fs::exists(sub)) return out;
        for (const auto &e : fs::directory_iterator(sub))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
        return out;
    }
    std::string path_cache() {
        auto f = cache_files("tarvo-cache-");
        return f.size() == 1 ? f[0] : std::string();
    }

    std::string dir_, dir_c_, image_;
};

TEST_F(JitAot, translation_keeps_access_site_records_only_while_a_cache_may_be_written) {
    arm({0xE5910000u /* ldr r0, [r1] */, 0xE12FFF1Eu /* bx lr */});
    struct Case {
        const char *what;
        uint8_t aot, auto_aot, loaded;
        bool kept;
    } cases[] = {
        {"no cache to write", 0, 0, 0, false},
        {"saving at exit", 0, 1, 0, true},
        {"saving at exit, but a cache was read", 0, 1, 1, false},
        {"generation", 1, 0, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_all();
        a32_aot_site_clear();
        c->aot = k.aot;
        c->auto_aot = k.auto_aot;
        c->aot_cache_loaded = k.loaded;
        ASSERT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
        a32_emit_sites_flush();
        uint8_t back[64 * 24];
        uint32_t n = 0;
        EXPECT_EQ(k.kept ? 0 : -ENOENT, a32_aot_site_fetch(kCode, back, 64, &n));
    }
    c->aot = c->auto_aot = c->aot_cache_loaded = 0;
}

TEST_F(JitAot, a_saved_cache_installs_its_blocks_at_the_next_start) {
    compile_both();
    const uint8_t site[24] = {0, 0, 3, 0, 0, 0, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 22, 0};
    ASSERT_EQ(0, a32_aot_site_track(kCode, site, 1));
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    const std::string file = path_cache();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions() & fs::perms::all)
        << "cache files are private";
    EXPECT_EQ(fs::perms::owner_all, fs::status(fs::path(dir_) / "orvex-translator").permissions() & fs::perms::all);
    const std::vector<uint8_t> img = slurp(file);
    EXPECT_EQ(2u, rd32(img, 8)) << "block count";
    EXPECT_EQ(0x10000u, rd32(img, 12)) << "load base";
    char want[64];
    std::snprintf(want, sizeof want, "tarvo-cache-%016llx.bin", 0ull);
    EXPECT_EQ(std::strlen(want), fs::path(file).filename().string().size()) << "16 hexadecimal digits";

    drop_all();
    a32_aot_site_clear();
    ASSERT_FALSE(present(kCode));
    const uint64_t compiled = c->blocks_compiled;
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
    // each block is installed when it is first reached, not before
    EXPECT_FALSE(present(kCode));
    EXPECT_TRUE(a32_jit_block_tabled(kCode)) << "counted as there for the dispatcher";
    EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
    EXPECT_TRUE(present(kCode));
    EXPECT_FALSE(present(kCode + 16));
    EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode + 16, 0, nullptr));
    EXPECT_TRUE(present(kCode + 16));
    EXPECT_EQ(compiled, c->blocks_compiled) << "nothing translated";
    uint8_t back[64 * 24];
    uint32_t n = 0;
    ASSERT_EQ(0, a32_aot_site_fetch(kCode, back, 64, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0, std::memcmp(site, back, 24));
    EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
    EXPECT_EQ(compiled, c->blocks_compiled);
}

// Where code memory has one view (an emulator that write-protects the pages of the host code
// it translated), a file is installed whole when it is read, before any of its code runs, with
// one flush: no block is later written into a page whose code ran. With two views each block
// is installed when it is first reached. Either way nothing is translated again, and a block
// whose guest code changed is left to the translator.
TEST_F(JitAot, where_code_memory_has_one_view_a_cache_is_installed_whole_when_it_is_read) {
    a32_jit_set_single_threaded_for_tests();
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    a32_aot_set_install_at_load(-1);
    const bool one_view = !a32_backend_jit_views_separate(g_code_cache);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the first block's guest code changed" : "the guest code as saved");
        drop_all();
        if (changed) put(kCode + 4, 0xE2822002u);  // add r2, r2, #2 instead of #1
        const uint64_t flushes = c->icache_flushes, compiled = c->blocks_compiled;
        EXPECT_EQ(one_view && changed ? -1 : 0, a32_aot_load_cache(c, image_.c_str())) << "-1: stale blocks";
        EXPECT_EQ(one_view && !changed, present(kCode));
        EXPECT_EQ(one_view, present(kCode + 16));
        if (one_view) {
            EXPECT_EQ(flushes + 1, c->icache_flushes) << "one flush for the whole file";
        }
        EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode + 16, 0, nullptr));
        EXPECT_EQ(compiled, c->blocks_compiled) << "the unchanged block is the cache's";
        EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
        EXPECT_EQ(compiled + (changed ? 1u : 0u), c->blocks_compiled);
    }
}

TEST_F(JitAot, damaged_truncated_foreign_or_extended_files_are_refused_and_deleted) {
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    const std::string file = path_cache();
    const std::vector<uint8_t> good = slurp(file);
    ASSERT_GT(good.size(), 200u);
    struct Case {
        const char *what;
        void (*edit)(std::vector<uint8_t> &);
    } cases[] = {
        {"a flipped code byte", [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x01; }},
        {"a flipped base byte", [](std::vector<uint8_t> &b) { b[13] ^= 0x80; }},
        {"a flipped digest byte", [](std::vector<uint8_t> &b) { b[70] ^= 0x10; }},
        {"a flipped last byte", [](std::vector<uint8_t> &b) { b.back() ^= 0xFF; }},
        {"one byte short", [](std::vector<uint8_t> &b) { b.pop_back(); }},
        {"cut inside the header", [](std::vector<uint8_t> &b) { b.resize(40); }},
        {"empty", [](std::vector<uint8_t> &b) { b.clear(); }},
        {"another version", [](std::vector<uint8_t> &b) { wr32(b, 4, A32_AOT_VERSION - 1); }},
        {"another version, resealed", [](std::vector<uint8_t> &b) { wr32(b, 4, A32_AOT_VERSION + 1), reseal(b); }},
        {"another translator build", [](std::vector<uint8_t> &b) { b[30] ^= 1, reseal(b); }},
        {"another regime", [](std::vector<uint8_t> &b) { wr32(b, 20, a32_vm32_current_regime() ^ 3u), reseal(b); }},
        {"a Mach-O writer", [](std::vector<uint8_t> &b) { wr32(b, 16, 1), reseal(b); }},
        {"a byte after the last block, resealed", [](std::vector<uint8_t> &b) { b.push_back(0), reseal(b); }},
        {"a count one too high, resealed", [](std::vector<uint8_t> &b) { wr32(b, 8, rd32(b, 8) + 1), reseal(b); }},
        {"a last word other than RET, resealed",
         [](std::vector<uint8_t> &b) {
             const uint32_t n = rd32(b, 88 + 12);
             wr32(b, 88 + 32 + 4 * (n - 1), 0xD503201Fu);
             reseal(b);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> bad = good;
        k.edit(bad);
        spit(file, bad);
        drop_all();
        EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
        EXPECT_FALSE(fs::exists(file)) << "a refused file is deleted";
        EXPECT_FALSE(a32_jit_block_tabled(kCode)) << "no block of a refused file is used";
        EXPECT_FALSE(a32_jit_block_tabled(kCode + 16));
    }
    // and the next save writes it again
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    drop_all();
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_TRUE(a32_jit_block_tabled(kCode));
}

TEST_F(JitAot, files_of_others_or_writable_by_others_are_refused_aloud_not_deleted) {
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    const std::string file = path_cache();
    const std::vector<uint8_t> good = slurp(file);
    const std::string name = fs::path(file).filename().string();
    const std::string refusal = "tarvo: refused the translation cache " + name +
                                " (damaged, foreign or of another version); it is rebuilt\n";
    struct Case {
        const char *what;
        bool needs_root;
        void (*make)(const std::string &file, const std::vector<uint8_t> &good);
    } cases[] = {
        {"writable by others", false, [](const std::string &f, const std::vector<uint8_t> &) { ::chmod(f.c_str(), 0602); }},
        {"writable by the group", false, [](const std::string &f, const std::vector<uint8_t> &) { ::chmod(f.c_str(), 0620); }},
        {"owned by another user", true,
         [](const std::string &f, const std::vector<uint8_t> &) { ASSERT_EQ(0, ::chown(f.c_str(), 65534, 65534)); }},
        {"a link to a good copy", false,
         [](const std::string &f, const std::vector<uint8_t> &g) {
             spit(f + ".copy", g);
             fs::remove(f);
             fs::create_symlink(f + ".copy", f);
         }},
        {"a folder in its place", false,
         [](const std::string &f, const std::vector<uint8_t> &) {
             fs::remove(f);
             fs::create_directory(f);
         }},
        {"a pipe in its place", false,
         [](const std::string &f, const std::vector<uint8_t> &) {
             fs::remove(f);
             ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
        fs::remove_all(file + ".copy");
        fs::remove_all(file);
        spit(file, good);
        k.make(file, good);
        drop_all();
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
        EXPECT_EQ(refusal, testing::internal::GetCapturedStderr());
        EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "not deleted";
        EXPECT_FALSE(present(kCode));
    }
    fs::remove_all(file + ".copy");
    fs::remove_all(file);
    // a missing file is no refusal
    drop_all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    spit(file, good);
    // a link in the folder's place, even to a private folder of this user, is refused aloud
    // (the line is printed once per process: this is the first refusal of a folder here)
    const std::string sub = dir_ + "/orvex-translator";
    fs::rename(sub, sub + ".real");
    fs::create_symlink(sub + ".real", sub);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_EQ("tarvo: cache folder " + dir_ + "/orvex-translator is not a private folder of this user; not used\n",
              testing::internal::GetCapturedStderr());
    fs::remove(sub);
    fs::rename(sub + ".real", sub);
    // a folder that others may write is not used at all, for reading or writing
    ::chmod(sub.c_str(), 0777);
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_EQ(-1, a32_aot_save_cache(c, image_.c_str()));
    ::chmod(sub.c_str(), 0700);
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
}

TEST_F(JitAot, the_key_follows_the_image_and_its_load_situation) {
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    drop_all();
    // a new modification time is another key: the old file is not found
    struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, image_.c_str(), ts, 0));
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_FALSE(present(kCode));
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    EXPECT_EQ(2u, cache_files("tarvo-cache-").size());
    drop_all();
    c->entry = kCode + 4;  // another entry point: another key
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    c->entry = kCode;
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
    // a path-keyed file whose base differs from the image's is left alone
    const std::string file = cache_files("tarvo-cache-")[0];
    std::vector<uint8_t> b = slurp(file);
    for (const std::string &f : cache_files("tarvo-cache-")) {
        std::vector<uint8_t> x = slurp(f);
        wr32(x, 12, 0x20000), reseal(x), spit(f, x);
    }
    drop_all();
    EXPECT_EQ(-1, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_EQ(2u, cache_files("tarvo-cache-").size());
}

TEST_F(JitAot, blocks_whose_guest_code_changed_are_not_installed) {
    compile_both();
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    drop_all();
    put(kCode + 4, 0xE2822002u);  // add r2, r2, #2 instead of #1
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
    c->aot_cache_loaded = 1;
    const uint64_t compiled = c->blocks_compiled;
    EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode + 16, 0, nullptr));
    EXPECT_EQ(compiled, c->blocks_compiled) << "the unchanged block is installed";
    EXPECT_EQ(1, c->aot_cache_loaded);
    EXPECT_NE(nullptr, a32_jit_compile_block(c, kCode, 0, nullptr));
    EXPECT_EQ(compiled + 1, c->blocks_compiled) << "the changed one is translated afresh";
    EXPECT_EQ(0, c->aot_cache_loaded) << "so that the run saves afresh";
    EXPECT_FALSE(path_cache().empty()) << "a stale file is replaced by the next save, not deleted";
    c->aot_cache_loaded = 0;
}

TEST_F(JitAot, blocks_holding_absolute_host_addresses_are_not_saved) {
    compile_both();
    // a block of its own with MOVZ X17, #1, LSL #32
    const std::vector<uint32_t> words = {0xD2C00031u, A64_RET};
    ASSERT_EQ(0, a32_jit_install_aot_block(c, kCode + 32, kCode + 36, 0, 0, words.data(), 2, nullptr, 0));
    ASSERT_TRUE(present(kCode + 32));
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    EXPECT_EQ(1u, c->aot_abs64);
    const std::vector<uint8_t> img = slurp(path_cache());
    EXPECT_EQ(2u, rd32(img, 8)) << "the header counts the blocks written";
    drop_all();
    EXPECT_EQ(0, a32_aot_load_cache(c, image_.c_str()));
    EXPECT_FALSE(a32_jit_block_tabled(kCode + 32));
    EXPECT_TRUE(a32_jit_block_tabled(kCode));
}

TEST(JitAotWords, relocation_moves_guest_address_pairs_only) {
    struct Case {
        uint32_t hi, lo;
        bool moved;
    } cases[] = {{0x0040, 0x0010, true}, {0x0040, 0xFFF8, true}, {0x0000, 0xFFF0, false}, {0xFFFF, 0x0FA0, false}};
    for (const Case &k : cases) {
        std::vector<uint32_t> w = {0x52A0000Fu | k.hi << 5, 0x7280000Fu | k.lo << 5, A64_RET};
        ASSERT_EQ(0, a32_aot_relocate_words(w.data(), 3, 0x10000, 0));
        const uint32_t v = ((w[0] >> 5) & 0xFFFF) << 16 | ((w[1] >> 5) & 0xFFFF);
        EXPECT_EQ((k.hi << 16 | k.lo) + (k.moved ? 0x10000u : 0u), v) << std::hex << k.hi << ":" << k.lo;
        EXPECT_EQ(15u, w[0] & 31u);
        EXPECT_EQ(A64_RET, w[2]);
    }
    // a 32-bit constant built low half first may be a guest address too: the block stays put
    std::vector<uint32_t> w = {0x52800016u | 0x0010u << 5, 0x72A00016u | 0x0040u << 5, A64_RET};
    EXPECT_EQ(-1, a32_aot_relocate_words(w.data(), 3, 0x10000, 0));
    std::vector<uint32_t> small = {0x52800016u | 0x0010u << 5, 0x72A00016u | 0x0000u << 5, A64_RET};
    EXPECT_EQ(0, a32_aot_relocate_words(small.data(), 3, 0x10000, 0));
    EXPECT_TRUE(a32_aot_is_abs64(0xD2C00031u));
    EXPECT_TRUE(a32_aot_is_abs64(0xF2E00031u));
    EXPECT_FALSE(a32_aot_is_abs64(0xD2C00011u & ~(0xFFFFu << 5)));
    EXPECT_FALSE(a32_aot_is_abs64(0xF2A00031u)) << "bits 16-31";
}

TEST_F(JitAot, a_content_keyed_cache_follows_its_file_to_another_base) {
    // a file of A32 code: add r1, r1, #1; b +8 (to offset 16); nop; nop; bx lr
    const std::string lib = dir_ + "/libcode.so";
    std::vector<uint8_t> code(4096, 0);
    const uint32_t insns[] = {0xE2811001u, 0xEA000001u, 0xE1A00000u, 0xE1A00000u, 0xE12FFF1Eu};
    std::memcpy(code.data(), insns, sizeof insns);
    spit(lib, code);
    const int fd = ::open(lib.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint32_t rx = A32_PROT_READ | A32_PROT_EXEC, flags = A32_MAP_PRIVATE | A32_MAP_FIXED;
    c->auto_aot = 1;  // a run that saves: mapped files are keyed even before the folder exists
    ASSERT_EQ(0x400000u, a32_vm_mmap2(c, 0x400000, 4096, rx, flags, fd, 0));
    c->auto_aot = 0;
    a32_vm_sync_ctx(c);
    ASSERT_NE(nullptr, a32_jit_compile_block(c, 0x400000, 0, nullptr));
    ASSERT_EQ(0, a32_aot_save_cache(c, image_.c_str()));
    ASSERT_EQ(1u, cache_files("tarvo-fdcache-").size()) << "the file's blocks have a file of their own";

    drop_all();
    ASSERT_EQ(0, a32_vm_munmap(c, 0x400000, 4096));
    const uint64_t compiled = c->blocks_compiled;
    c->stats = 1;
    ASSERT_EQ(0x410000u, a32_vm_mmap2(c, 0x410000, 4096, rx, flags, fd, 0));
    c->stats = 0;
    ::close(fd);
    ASSERT_NE(nullptr, a32_jit_compile_block(c, 0x410000, 0, nullptr));
    EXPECT_EQ(compiled, c->blocks_compiled) << "installed from the file, not translated";
    a32_jit_lock();
    a32_block_entry *r = a32_jit_find_ht_entry_locked(0x410000, g_cache_epoch);
    if (!r) a32_jit_unlock();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0x410008u, r->guest_end);
    bool exit_moved = false;
    for (uint32_t pc : r->exit_pcs) exit_moved |= pc == 0x410010u;
    a32_jit_unlock();
    EXPECT_TRUE(exit_moved) << "the branch target moved with the block";
    struct Maps {
        std::vector<uint32_t> pcs;
    } maps;
    a32_jit_iter_blocks(
        [](uint32_t, uint32_t, int, int, uint64_t, uint32_t, const a32_pc_map_record *map, uint32_t n, void *u) {
            for (uint32_t i = 0; i < n; i++) static_cast<Maps *>(u)->pcs.push_back(map[i].guest_pc);
        },
        &maps);
    ASSERT_FALSE(maps.pcs.empty());
    for (uint32_t pc : maps.pcs) EXPECT_TRUE(pc >= 0x410000u && pc < 0x410008u) << std::hex << pc;
    ASSERT_EQ(0, a32_vm_munmap(c, 0x410000, 4096));
}

TEST(JitAotSites, the_site_table_keeps_256_blocks_and_replaces_known_ones) {
    a32_aot_site_clear();
    uint8_t rec[64 * 24] = {};
    EXPECT_EQ(-EINVAL, a32_aot_site_track(1, rec, 0));
    EXPECT_EQ(-EINVAL, a32_aot_site_track(1, rec, 65));
    for (uint32_t i = 0; i < 256; i++) {
        rec[0] = (uint8_t)i;
        ASSERT_EQ(0, a32_aot_site_track(0x10000 + 4 * i, rec, 1));
    }
    EXPECT_EQ(-ENOSPC, a32_aot_site_track(0x20000, rec, 1));
    rec[0] = 0xAB;
    EXPECT_EQ(0, a32_aot_site_track(0x10000, rec, 2));
    uint8_t out[64 * 24];
    uint32_t n = 0;
    EXPECT_EQ(-E2BIG, a32_aot_site_fetch(0x10000, out, 1, &n));
    ASSERT_EQ(0, a32_aot_site_fetch(0x10000, out, 64, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(0xAB, out[0]);
    EXPECT_EQ(-ENOENT, a32_aot_site_fetch(0x20000, out, 64, &n));
    a32_aot_site_clear();
    EXPECT_EQ(-ENOENT, a32_aot_site_fetch(0x10000, out, 64, &n));
}

TEST(JitAotSites, site_files_round_trip_and_refuse_bad_images) {
    char tmpl[] = "/tmp/a32-sites-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string dir = tmpl;
    uint8_t rec[3 * 24];
    for (size_t i = 0; i < sizeof rec; i++) rec[i] = (uint8_t)(i * 7);
    ASSERT_EQ(0, a32_aot_site_save(dir.c_str(), 0x12340, rec, 3));
    const std::string file = dir + "/a3ts-00012340.bin";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(3u * 24 + 16, fs::file_size(file));
    uint8_t out[64 * 24];
    uint32_t n = 0;
    ASSERT_EQ(0, a32_aot_site_load(dir.c_str(), 0x12340, out, 64, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, std::memcmp(rec, out, sizeof rec));
    EXPECT_EQ(-EBADMSG, a32_aot_site_load(dir.c_str(), 0x12340, out, 2, &n)) << "more records than room";
    std::vector<uint8_t> img = slurp(file);
    img[20] ^= 1;
    spit(file, img);
    EXPECT_EQ(-EBADMSG, a32_aot_site_load(dir.c_str(), 0x12340, out, 64, &n)) << "hash mismatch";
    img[20] ^= 1;
    img.push_back(0);
    EXPECT_EQ(-EBADMSG, a32_aot_site_decode(img.data(), img.size(), out, 64, &n));
    img.resize(19);
    EXPECT_EQ(-EBADMSG, a32_aot_site_decode(img.data(), img.size(), out, 64, &n));
    EXPECT_EQ(-ENOENT, a32_aot_site_load(dir.c_str(), 0x99, out, 64, &n));
    EXPECT_EQ(-ENAMETOOLONG, a32_aot_site_save(std::string(600, 'd').c_str(), 1, rec, 1));
    EXPECT_EQ(-EINVAL, a32_aot_site_save(dir.c_str(), 1, rec, 0));
    fs::remove_all(dir);
}

}  // namespace
