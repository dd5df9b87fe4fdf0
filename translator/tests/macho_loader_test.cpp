// The iOS Mach-O loader and linker on writer-made images (tests/macho/gen_fixtures.py),
// checked by reading a real guest window: slice choice, slides and library placement,
// dyld mode, the dependency search, initializers, every binding table, symbol lookup,
// and one row per malformed image with the loader's exact message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "a32_test_window.h"
#include "macho_test_support.hpp"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "ios_synth.h"
}

namespace {

using macho_test::StderrCapture;
using macho_test::kFx;
using macho_test::rd32;

class MachoLoader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!macho_test::fixtures_written()) GTEST_SKIP() << "fixtures not written: " << kFx;
        ctx_ = macho_test::ios_window();
        memset(&info_, 0, sizeof info_);
    }
    void TearDown() override {
        if (!ctx_) return;
        ctx_->sysroot = nullptr;
        ctx_->envp = nullptr;
    }
    int load(const std::string &rel, std::string *err = nullptr) {
        path_ = kFx + "/" + rel;
        StderrCapture cap;
        int rc = a32_ios_load(ctx_, -1, path_.c_str(), &info_);
        std::string e = cap.finish();
        if (err) *err = e;
        else if (!e.empty()) ADD_FAILURE() << e;
        return rc;
    }
    a32_ios_proc *proc() { return a32_ios_proc_of(ctx_); }
    const a32_region *region_at(uint32_t addr) {
        a32_vm_sync_ctx(ctx_);
        for (uint64_t i = 0; i < ctx_->region_count; i++)
            if (addr >= ctx_->regions[i].start && addr < ctx_->regions[i].end) return &ctx_->regions[i];
        return nullptr;
    }
    a32_guest_ctx *ctx_ = nullptr;
    a32_load_info info_;
    std::string path_;
};

TEST_F(MachoLoader, recognises_thin_and_fat_arm_images_only) {
    struct Case {
        const char *rel;
        int macho;
    } cases[] = {{"slide/pie_at_1000", 1}, {"fat/sub9_sub11", 1}, {"two/libone.dylib", 1}, {"fat/cpu7_only", 0},
                 {"hostile/truncated_header/app", 0}, {"hostile/fat_count_33/app", 0}, {"hostile.txt", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(a32_ios_is_macho_fd(-1, (kFx + "/" + c.rel).c_str(), ctx_), c.macho);
    }
}

TEST_F(MachoLoader, picks_the_best_ranked_fat_slice) {
    struct Case {
        const char *rel;
        uint32_t marker;
    } cases[] = {{"fat/sub9_sub11", 11}, {"fat/sub9_sub9", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        ASSERT_EQ(load(c.rel), 0);
        EXPECT_EQ(rd32(ctx_, 0x5000), c.marker);  // the slice's first __DATA word
    }
    std::string err;
    EXPECT_EQ(load("fat/cpu7_only", &err), -1);
    EXPECT_EQ(err, "tarvo: '" + path_ + "' is not an ARM32 Mach-O\n");
}

TEST_F(MachoLoader, slides_executables_by_their_lowest_address_and_pie_flag) {
    struct Case {
        const char *rel;
        uint32_t text, slide, pointer;
    } cases[] = {
        {"slide/pie_at_1000", 0x4000, 0x3000, 0x4801},    // rebased: 0x1801 + slide
        {"slide/fixed_at_1000", 0x1000, 0, 0x1801},       // not moved, no rebase
        {"slide/at_zero", 0x4000, 0x4000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        ASSERT_EQ(load(c.rel), 0);
        EXPECT_EQ(info_.load_base, c.slide);
        EXPECT_EQ(proc()->main_header, c.text);
        EXPECT_EQ(ctx_->image_base, c.text);
        EXPECT_EQ(rd32(ctx_, c.text), 0xfeedfaceu);
        EXPECT_EQ(rd32(ctx_, c.text + 0x1000), c.pointer);
        EXPECT_EQ(info_.text_lo, c.text);
        EXPECT_EQ(info_.text_hi, c.text + 0x1000);
        EXPECT_EQ(info_.mapped_end, c.text + 0x3000);
        EXPECT_EQ(ctx_->brk_base, c.text + 0x3000);
        // LC_MAIN: the trampoline starts the program, the load result names main.
        EXPECT_EQ(ctx_->entry, 0xffff1001u);
        EXPECT_EQ(info_.entry, c.text + 0x801);
        EXPECT_EQ(proc()->start_through_trampoline, 1);
        const a32_region *r = region_at(c.text);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->prot, A32_PROT_READ | A32_PROT_EXEC);
    }
    ASSERT_EQ(load("slide/pie_at_1000"), 0);
    ASSERT_EQ(ctx_->ios_func_start_count, 2u);  // the third start lies outside the text
    EXPECT_EQ(ctx_->ios_func_starts[0], 0x4800u);
    EXPECT_EQ(ctx_->ios_func_starts[1], 0x4802u);
}

TEST_F(MachoLoader, a_segment_longer_than_its_file_bytes_reads_zero_past_them) {
    // what the window held there before does not show through
    ASSERT_EQ(a32_vm_mmap2(ctx_, 0x2000, 0x4000, 3, 0x32, -1, 0), 0x2000u);
    memset(a32_guest_hva(ctx_, 0x2000), 0xaa, 0x4000);
    ASSERT_EQ(load("slide/bss"), 0);
    EXPECT_EQ(rd32(ctx_, 0x2000), 0x11111111u);
    for (uint32_t a = 0x2004; a < 0x5000; a += 4) ASSERT_EQ(rd32(ctx_, a), 0u) << std::hex << a;
    const a32_region *r = region_at(0x4000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->end, 0x5000u);
}

TEST_F(MachoLoader, places_dylibs_and_binds_every_stream) {
    ASSERT_EQ(load("two/app"), 0);
    const uint32_t one = 0x10000000u, two = one + 0x3000 + 0x10000, data = 0x5000;
    EXPECT_EQ(rd32(ctx_, one), 0xfeedfaceu);
    EXPECT_EQ(rd32(ctx_, two), 0xfeedfaceu);
    EXPECT_EQ(rd32(ctx_, one + 0x1000), 0x1234u);
    struct Slot {
        uint32_t off, value;
        const char *what;
    } slots[] = {
        {0x00, one + 0x801, "trie export (offset with bit 0 as written)"},
        {0x04, two + 0x800 + 1, "nlist Thumb definition"},
        {0x08, two + 0x1004 + 8, "addend"},
        {0x0c, 0xffff23c9u, "___udivdi3 helper stub"},
        {0x10, 0xffff5540u, "_optind"},
        {0x14, 0, "missing weak library"},
        {0x18, 0, "weak import found nowhere"},
        {0x1c, one + 0x1000, "flat lookup"},
        {0x20, 0xffff2818u, "_strlen leaf (lazy)"},
        {0x24, 0xffff2069u, "_free stub (lazy)"},
        {0x28, 0x4801u, "program export through ordinal -1 (lazy)"},
        {0x2c, one + 0x1000, "weak stream: first image defining it"},
        {0x30, 0xabcdef01u, "weak stream: non-weak definition left alone"},
        {0x34, 0xffff28ecu, "/usr/lib/system/lib*.dylib is the synthetic libSystem"},
        {0x38, 0xffff2051u - 1, "the largest addend: its low 32 bits"},
        {0x3c, 0xffff2069u, "the smallest addend: its low 32 bits (0)"},
    };
    for (const Slot &s : slots) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(rd32(ctx_, data + s.off), s.value);
    }
    EXPECT_EQ(rd32(ctx_, two + 0x1000), 0xffff2818u);  // libtwo's own bind against libSystem
    const a32_region *r = region_at(two + 0x1000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->prot, A32_PROT_READ | A32_PROT_WRITE);
    EXPECT_EQ(std::string(r->name).substr(0, 10), std::string((kFx + "/two/libtwo.dylib").substr(0, 10)));
}

TEST_F(MachoLoader, dyld_mode_maps_the_linker_and_leaves_libraries_to_it) {
    std::string err;
    EXPECT_EQ(load("dyld/root/bin/app", &err), -1);  // without a sysroot the built-in loader looks for them
    EXPECT_NE(err.find("cannot find required dylib '/usr/lib/libnot_in_tree.dylib'"), std::string::npos) << err;
    std::string root = kFx + "/dyld/root";
    ctx_->sysroot = &root[0];
    ASSERT_EQ(a32_ios_load(ctx_, -1, "/bin/app", &info_), 0);
    EXPECT_EQ(proc()->dyld_mode, 1);
    EXPECT_EQ(proc()->init_count, 0u);
    EXPECT_EQ(proc()->main_header, 0x4000u);
    EXPECT_EQ(rd32(ctx_, 0x2fe00000u), 0xfeedfaceu);
    EXPECT_EQ(ctx_->entry, 0x2fe00801u);
    EXPECT_EQ(info_.entry, 0x2fe00801u);
    for (int r = 0; r < 13; r++) EXPECT_EQ(ctx_->regs[r], 0x100u + r);
    EXPECT_EQ(ctx_->regs[14], 0xe0u);
}

TEST_F(MachoLoader, searches_dependencies_in_the_documented_order) {
    const std::string d = kFx + "/search";
    std::string lib_path = "DYLD_LIBRARY_PATH=" + d + "/nothing:" + d + "/env";
    std::string fallback = "DYLD_FALLBACK_LIBRARY_PATH=" + d + "/fallback";
    struct Case {
        std::vector<std::string> env;
        int rc;
        uint32_t marker;
    } cases[] = {
        {{fallback}, 0, 1},               // libA's own @loader_path run path before the program's
        {{fallback, lib_path}, 0, 3},     // DYLD_LIBRARY_PATH first
        {{}, -1, 0},                      // libF only through the fallback list
    };
    for (Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        std::vector<char *> env;
        for (auto &e : c.env) env.push_back(&e[0]);
        env.push_back(nullptr);
        ctx_->envp = env.data();
        std::string err;
        ASSERT_EQ(load("search/bin/app", &err), c.rc) << err;
        ctx_->envp = nullptr;
        if (c.rc != 0) {
            EXPECT_EQ(err, "tarvo: cannot find required dylib '@rpath/libF.dylib' for '" + path_ + "'\n");
            continue;
        }
        // libA is the first library; its first data word points at libC's marker.
        uint32_t slot = rd32(ctx_, 0x10000000u + 0x1000);
        EXPECT_EQ(rd32(ctx_, slot), c.marker);
    }
}

TEST_F(MachoLoader, searches_only_inside_the_guest_tree_when_one_is_set) {
    const std::string outside = kFx + "/two/libone.dylib";
    ASSERT_EQ(load("confine/root/bin/app"), 0);  // no guest tree: host paths are the paths
    EXPECT_EQ(rd32(ctx_, 0x10000000u), 0xfeedfaceu);
    std::string root = kFx + "/confine/root", lib_path = "DYLD_LIBRARY_PATH=" + kFx + "/two";
    ctx_->sysroot = &root[0];
    std::vector<char *> env = {&lib_path[0], nullptr};
    for (char **e : {static_cast<char **>(nullptr), env.data()}) {
        ctx_->envp = e;
        StderrCapture cap;
        EXPECT_EQ(a32_ios_load(ctx_, -1, "/bin/app", &info_), -1);
        EXPECT_EQ(cap.finish(), "tarvo: cannot find required dylib '" + outside + "' for '/bin/app'\n");
    }
}

TEST_F(MachoLoader, refuses_a_library_in_the_hosts_shared_tmp_when_a_guest_tree_is_set) {
    // The guest reaches the host's /tmp through its own paths, but anyone can write there:
    // with a guest tree only the tree's own /tmp counts for libraries.
    A32TempDir dep, root;
    const std::string lib = dep.file("libone.dylib");
    auto bytes = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    std::string lib_bytes = bytes(kFx + "/two/libone.dylib"), app = bytes(kFx + "/confine/tmp_dependency_app");
    ASSERT_FALSE(lib_bytes.empty() || app.empty());
    const std::string placeholder = "/tmp/a32-test-XXXXXX/libone.dylib";
    size_t at = app.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(dep.path().rfind("/tmp/", 0), 0u) << dep.path();
    ASSERT_EQ(lib.size(), placeholder.size()) << lib;
    app.replace(at, lib.size(), lib);
    dep.write("libone.dylib", lib_bytes);
    root.mkdir("bin");
    root.write("bin/app", app);
    auto load_app = [&](const std::string &path, std::string *err) {
        StderrCapture cap;
        int rc = a32_ios_load(ctx_, -1, path.c_str(), &info_);
        *err = cap.finish();
        return rc;
    };
    std::string err;
    ASSERT_EQ(load_app(root.file("bin/app"), &err), 0) << err;  // no guest tree: host paths are the paths
    EXPECT_EQ(rd32(ctx_, 0x10000000u), 0xfeedfaceu);
    std::string sysroot = root.path();
    ctx_->sysroot = &sysroot[0];
    EXPECT_EQ(load_app("/bin/app", &err), -1);
    EXPECT_EQ(err, "tarvo: cannot find required dylib '" + lib + "' for '/bin/app'\n");
    // the tree's own file of that name is the one loaded
    root.mkdir("tmp");
    root.mkdir(dep.path().substr(1));
    root.write(lib.substr(1), lib_bytes);
    ASSERT_EQ(load_app("/bin/app", &err), 0) << err;
    EXPECT_EQ(rd32(ctx_, 0x10000000u), 0xfeedfaceu);
}

TEST_F(MachoLoader, loads_a_library_reached_by_two_paths_once) {
    ASSERT_EQ(load("search/twice/app"), 0);
    EXPECT_EQ(rd32(ctx_, 0x5000), 0x10001000u);
    EXPECT_EQ(rd32(ctx_, 0x5004), 0x10001000u);
    EXPECT_EQ(region_at(0x10013000u), nullptr);  // no second copy
}

TEST_F(MachoLoader, collects_initializers_up_to_the_limit) {
    for (uint32_t n : {110u, 111u, 256u}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(load("inits/app_" + std::to_string(n)), 0);
        ASSERT_EQ(proc()->init_count, n);
        for (uint32_t i = 0; i < n; i++) ASSERT_EQ(proc()->inits[i], (0x4800u + 2 * i) | 1u);
        EXPECT_EQ(ctx_->entry, 0xffff1001u);
    }
    std::string err;
    EXPECT_EQ(load("inits/app_257", &err), -1);
    EXPECT_EQ(err, "");
    ASSERT_EQ(load("inits/thread_no_inits"), 0);
    EXPECT_EQ(proc()->start_through_trampoline, 0);
    EXPECT_EQ(ctx_->entry, 0x4801u);
    EXPECT_EQ(info_.entry, 0x4801u);
}

TEST_F(MachoLoader, links_images_without_dyld_information_through_classic_tables) {
    ASSERT_EQ(load("classic/app"), 0);
    const uint32_t data = 0x5000;
    EXPECT_EQ(rd32(ctx_, data + 0x00), 0x4800u);       // local relocation
    EXPECT_EQ(rd32(ctx_, data + 0x04), 0x11111111u + 0x3000);  // local indirect entry
    EXPECT_EQ(rd32(ctx_, data + 0x08), 0x22222222u);   // absolute entry untouched
    EXPECT_EQ(rd32(ctx_, data + 0x0c), 0xffff2818u);   // _strlen
    EXPECT_EQ(rd32(ctx_, data + 0x10), 0x44444444u);   // unresolved name keeps the word
    EXPECT_EQ(rd32(ctx_, data + 0x14), 0x100u + 0xffff2069u);  // external relocation adds _free once
}

TEST_F(MachoLoader, follows_reexports_eight_deep_and_no_deeper) {
    ASSERT_EQ(load("reexport_8/app"), 0);
    uint32_t slot = rd32(ctx_, 0x5000);
    EXPECT_EQ(rd32(ctx_, slot), 9u);  // the ninth library's marker
    std::string err;
    EXPECT_EQ(load("reexport_9/app", &err), -1);
    EXPECT_EQ(err, "tarvo: " + path_ + ": cannot resolve '_deep'\n");
}

TEST_F(MachoLoader, refuses_each_malformed_image_with_its_message) {
    std::ifstream manifest(kFx + "/hostile.txt");
    std::string line;
    int rows = 0;
    while (std::getline(manifest, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::string name = line.substr(0, tab);
        std::string expect = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        std::string dir = kFx + "/hostile/" + name;
        for (size_t p; (p = expect.find("{dir}")) != std::string::npos;) expect.replace(p, 5, dir);
        SCOPED_TRACE(name);
        std::string err;
        EXPECT_EQ(load("hostile/" + name + "/app", &err), -1);
        EXPECT_EQ(err, expect.empty() ? "" : expect + "\n");
        rows++;
    }
    EXPECT_GT(rows, 30);
}

TEST(MachoLeb, reads_unsigned_and_signed_numbers_within_ten_bytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        int uok, sok;
        uint64_t u;
        int64_t s;
        size_t end;
    } cases[] = {
        {{0x00}, 1, 1, 0, 0, 1},
        {{0xe5, 0x8e, 0x26}, 1, 1, 624485, 624485, 3},
        {{0x7f}, 1, 1, 127, -1, 1},
        {{0x80, 0x7f}, 1, 1, 0x3f80, -128, 2},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 1, 1, UINT64_MAX, -1, 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, 0, 0, 0},  // eleven bytes
        {{0x81, 0x81}, 0, 1, 0, 0x81, 2},  // cut off: signed keeps the bits read so far
        {{}, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        size_t pos = 0;
        uint64_t u = 0;
        EXPECT_EQ(a32_ios_rd_uleb(c.bytes.data(), c.bytes.size(), &pos, &u), c.uok);
        if (c.uok) {
            EXPECT_EQ(u, c.u);
            EXPECT_EQ(pos, c.end);
        }
        pos = 0;
        int64_t s = 0;
        EXPECT_EQ(a32_ios_rd_sleb(c.bytes.data(), c.bytes.size(), &pos, &s), c.sok);
        if (c.sok) {
            EXPECT_EQ(s, c.s);
        }
    }
}

TEST(MachoSynth, binds_names_to_stubs_leafs_and_data_cells) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    struct Case {
        const char *name;
        int found;
        uint32_t addr;
    } cases[] = {
        {"_strlen", 1, 0xffff2818u}, {"_free", 1, 0xffff2069u},  {"___udivdi3", 1, 0xffff23c9u},
        {"_optind", 1, 0xffff5540u}, {"_exit", 1, 0xffff2029u},  {"_strtoul", 1, 0xffff2129u},
        {"___stack_chk_guard", 1, 0xffff5510u}, {"_pthread_getspecific", 1, 0xffff2349u},
        {"_memmove", 1, 0xffff2910u}, {"_no_such_name", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int found = -1;
        EXPECT_EQ(a32_ios_lookup_synth_sym(ctx, c.name, &found), c.addr);
        EXPECT_EQ(found, c.found);
    }
}

uint64_t far_counter() { return 1; }

TEST(MachoSynth, time_imports_use_the_counter_leafs_only_when_it_is_the_host_clock) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    struct Case {
        uint64_t (*counter)(void);
        uint8_t trapping;
        uint32_t abs, pid;
    } cases[] = {
        {nullptr, 0, 0, 0},                        // whatever this host gives (decided below)
        {far_counter, 0, 0xffff2000u + 8 * 78 + 1, 0xffff2951u},
    };
    for (const Case &c : cases) {
        a32_ios_test_set_counter(c.counter);
        int found = 0;
        uint32_t abs = a32_ios_lookup_synth_sym(ctx, "_mach_absolute_time", &found);
        uint32_t pid = a32_ios_lookup_synth_sym(ctx, "___getpid", &found);
        EXPECT_EQ(pid, 0xffff2951u);
        if (c.counter) {
            EXPECT_EQ(abs, c.abs);
        } else {
            EXPECT_TRUE(abs == 0xffff295du || abs == 0xffff2271u) << std::hex << abs;
        }
    }
    // A counter that is the host clock binds the leaf unless the context asks for traps.
    a32_ios_test_set_counter([]() -> uint64_t {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    });
    int found = 0;
    EXPECT_EQ(a32_ios_lookup_synth_sym(ctx, "_mach_absolute_time", &found), 0xffff295du);
    EXPECT_EQ(a32_ios_lookup_synth_sym(ctx, "_mach_timebase_info", &found), 0xffff2963u);
    a32_ios_proc_of(ctx)->time_trapping = 1;
    EXPECT_EQ(a32_ios_lookup_synth_sym(ctx, "_mach_absolute_time", &found), 0xffff2271u);
    a32_ios_proc_of(ctx)->time_trapping = 0;
    a32_ios_test_set_counter(nullptr);
}

}  // namespace
