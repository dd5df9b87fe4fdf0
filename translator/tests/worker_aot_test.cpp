// The worker (under qemu-aarch64) with automatic saving of its translation cache: a
// second start of the same program finds the cache and translates only what it lacks,
// with the same output; a damaged, truncated or foreign-version cache file is refused,
// never run, and written again by that run.
#include <gtest/gtest.h>

#include "a32_test_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using a32_test::ProcResult;
using a32_test::exists;

const std::string kAotWorker = A32_WORKER_PATH;
const std::string kAotQemuAarch64 = A32_QEMU_AARCH64;
const std::string kAotSysroot = std::string(A32_SYSCALL_PROGRAMS_DIR) + "/SyscallSysroot";

// The largest blocks_compiled of the statistics lines (a forked child prints its own).
long blocks_compiled(const std::string &err) {
    long best = -1;
    const std::string key = "[tarvo stats] blocks_compiled=";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1))
        best = std::max(best, std::stol(err.substr(at + key.size())));
    return best;
}

// Whether the statistics of a run report a cache file read: its blocks ready for when the
// guest reaches them, or installed at once (where code memory has one view).
bool cache_read(const std::string &err) {
    return err.find("blocks ready") != std::string::npos || err.find("blocks installed") != std::string::npos;
}

std::vector<uint8_t> slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void spit(const fs::path &p, const std::vector<uint8_t> &b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
}

class WorkerAot : public ::testing::Test {
protected:
    void SetUp() override {
        if (kAotQemuAarch64.empty() || !exists(kAotQemuAarch64)) GTEST_SKIP() << "qemu-aarch64-static is not installed";
        if (!exists(kAotWorker)) GTEST_SKIP() << "the aarch64 sub-build has not built " << kAotWorker;
        if (!exists(kAotSysroot + "/bin/sys_hello_arm")) GTEST_SKIP() << "the armhf sub-build has not built the programs";
        cache_ = fs::path(A32_TEST_WORK_DIR) / ("AotCache-" + std::to_string(::getpid()));
        fs::remove_all(cache_);
        fs::create_directories(cache_);
    }
    void TearDown() override {
        if (!cache_.empty()) fs::remove_all(cache_);
    }
    ProcResult run(const std::string &prog, std::vector<std::string> env = {"TARVO_AUTO_AOT=1"},
                   const std::string &option = "", const fs::path &cache = {}) {
        std::vector<std::string> argv = {kAotQemuAarch64, kAotWorker};
        if (!option.empty()) argv.push_back(option);
        for (const std::string &a : {std::string("--sysroot"), kAotSysroot, kAotSysroot + "/bin/" + prog,
                                     std::string("a"), std::string("b c")})
            argv.push_back(a);
        env.push_back("TARVO_EXEC_EMULATOR=" + kAotQemuAarch64);
        env.push_back("TARVO_STATS=1");
        env.push_back("TARVO_CACHE=" + (cache.empty() ? cache_ : cache).string());
        return a32_test::run(argv, env);
    }
    std::vector<fs::path> files(const std::string &prefix) {
        std::vector<fs::path> out;
        const fs::path sub = cache_ / "orvex-translator";
        if (fs::exists(sub))
            for (const auto &e : fs::directory_iterator(sub))
                if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
        return out;
    }
    fs::path cache_;
};

TEST_F(WorkerAot, a_second_start_installs_the_cache_and_translates_only_what_it_lacks) {
    for (const char *prog : {"sys_hello_arm", "sys_hello_thumb", "sys_fork_wait_arm"}) {
        SCOPED_TRACE(prog);
        fs::remove_all(cache_ / "orvex-translator");
        const ProcResult cold = run(prog);
        ASSERT_EQ(0, cold.status) << cold.err;
        const long cold_n = blocks_compiled(cold.err);
        ASSERT_GT(cold_n, 100) << cold.err;
        ASSERT_EQ(1u, files("tarvo-cache-").size()) << "the main image's cache";
        EXPECT_FALSE(files("tarvo-fdcache-").empty()) << "the C library's own cache";
        const ProcResult warm = run(prog);
        EXPECT_EQ(0, warm.status) << warm.err;
        EXPECT_EQ(cold.out, warm.out);
        EXPECT_TRUE(cache_read(warm.err)) << warm.err;
        const long warm_n = blocks_compiled(warm.err);
        if (std::string(prog).find("fork") == std::string::npos)
            EXPECT_EQ(0, warm_n) << warm.err;
        else  // parent and child save in turn: the last one's blocks are kept
            EXPECT_LT(warm_n, cold_n / 4) << warm.err;
    }
}

// Blocks translated with the guest window at address 0 reach guest memory through the guest
// registers alone: files saved so are not run by a worker whose window lies elsewhere (it
// translates afresh), and the other way round.
TEST_F(WorkerAot, a_cache_saved_with_the_window_at_zero_is_not_run_with_the_window_elsewhere) {
    const ProcResult cold = run("sys_hello_arm");
    ASSERT_EQ(0, cold.status) << cold.err;
    ASSERT_NE(std::string::npos, cold.err.find("window=0x0\n")) << "the premise: a window at 0 here\n" << cold.err;
    const ProcResult moved = run("sys_hello_arm", {"TARVO_AUTO_AOT=1", "TARVO_WINDOW=0x100000000"});
    EXPECT_EQ(0, moved.status) << moved.err;
    EXPECT_EQ(cold.out, moved.out);
    EXPECT_GT(blocks_compiled(moved.err), 100) << "translated afresh\n" << moved.err;
    const ProcResult back = run("sys_hello_arm");
    EXPECT_EQ(0, back.status) << back.err;
    EXPECT_EQ(cold.out, back.out);
}

TEST_F(WorkerAot, two_workers_saving_at_once_leave_whole_files) {
    ProcResult a, b;
    std::thread other([&] { b = run("sys_fork_wait_thumb"); });
    a = run("sys_fork_wait_thumb");
    other.join();
    ASSERT_EQ(0, a.status) << a.err;
    ASSERT_EQ(0, b.status) << b.err;
    const ProcResult warm = run("sys_fork_wait_thumb");
    EXPECT_EQ(0, warm.status) << warm.err;
    EXPECT_EQ(std::string::npos, warm.err.find("refused")) << warm.err;
    EXPECT_TRUE(cache_read(warm.err)) << warm.err;
    for (const auto &e : fs::directory_iterator(cache_ / "orvex-translator"))
        EXPECT_EQ(std::string::npos, e.path().string().find(".tmp.")) << "no temporary file is left: " << e.path();
}

TEST_F(WorkerAot, a_damaged_cache_file_is_refused_and_written_again) {
    const ProcResult cold = run("sys_hello_arm");
    ASSERT_EQ(0, cold.status) << cold.err;
    ASSERT_EQ(1u, files("tarvo-cache-").size());
    ASSERT_FALSE(files("tarvo-fdcache-").empty());
    struct Case {
        const char *what;
        const char *prefix;
        void (*edit)(std::vector<uint8_t> &);
    } cases[] = {
        {"a flipped byte", "tarvo-cache-", [](std::vector<uint8_t> &b) { b[b.size() / 3] ^= 0x40; }},
        {"truncated", "tarvo-cache-", [](std::vector<uint8_t> &b) { b.resize(b.size() - 100); }},
        {"another version", "tarvo-cache-", [](std::vector<uint8_t> &b) { b[4] = 10; }},
        {"a flipped byte in the C library's cache", "tarvo-fdcache-",
         [](std::vector<uint8_t> &b) { b[b.size() - 7] ^= 0x01; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path file = files(k.prefix).at(0);
        std::vector<uint8_t> bytes = slurp(file);
        k.edit(bytes);
        spit(file, bytes);
        const ProcResult damaged = run("sys_hello_arm");
        EXPECT_EQ(0, damaged.status) << damaged.err;
        EXPECT_EQ(cold.out, damaged.out);
        EXPECT_NE(std::string::npos, damaged.err.find("refused the translation cache")) << damaged.err;
        EXPECT_GT(blocks_compiled(damaged.err), 0) << "what the file held is translated afresh";
        ASSERT_TRUE(fs::exists(file)) << "written again at the end of the run";
        EXPECT_NE(bytes, slurp(file));
        const ProcResult again = run("sys_hello_arm");
        EXPECT_EQ(0, again.status) << again.err;
        EXPECT_EQ(std::string::npos, again.err.find("refused")) << again.err;
        EXPECT_EQ(0, blocks_compiled(again.err)) << again.err;
    }
}

TEST_F(WorkerAot, generation_translates_the_image_without_running_it) {
    const fs::path empty = cache_ / "empty";
    fs::create_directories(empty);
    const ProcResult plain = run("sys_hello_thumb", {}, "", empty);
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_FALSE(fs::exists(empty / "orvex-translator")) << "without automatic saving nothing is written";
    const ProcResult gen = run("sys_hello_thumb", {}, "--aot");
    ASSERT_EQ(0, gen.status) << gen.err;
    EXPECT_EQ("", gen.out) << "the guest does not run";
    ASSERT_EQ(1u, files("tarvo-cache-").size());
    EXPECT_EQ(1u, files("tarvo-fdcache-").size()) << "the image's content-keyed name";
    const ProcResult warm = run("sys_hello_thumb", {});
    EXPECT_EQ(0, warm.status) << warm.err;
    EXPECT_EQ(plain.out, warm.out);
    EXPECT_TRUE(cache_read(warm.err)) << warm.err;
    EXPECT_LT(blocks_compiled(warm.err), blocks_compiled(plain.err)) << warm.err;
}

TEST_F(WorkerAot, the_reference_interpreter_leaves_the_cache_alone) {
    const ProcResult cold = run("sys_hello_arm");
    ASSERT_EQ(0, cold.status) << cold.err;
    const std::vector<fs::path> before = files("tarvo-");
    ASSERT_GE(before.size(), 2u);
    const ProcResult interp = run("sys_hello_arm", {"TARVO_AUTO_AOT=1"}, "--interp");
    EXPECT_EQ(0, interp.status) << interp.err;
    EXPECT_EQ(cold.out, interp.out);
    EXPECT_EQ(std::string::npos, interp.err.find("refused")) << interp.err;
    EXPECT_EQ(before, files("tarvo-"));
}

TEST_F(WorkerAot, the_real_time_audio_profile_reads_no_cache_file) {
    const ProcResult cold = run("sys_hello_arm");
    ASSERT_EQ(0, cold.status) << cold.err;
    const ProcResult rt = run("sys_hello_arm", {"ORVEX_NATIVE_ARM_PERIOD_FRAMES=128", "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100"});
    EXPECT_EQ(0, rt.status) << rt.err;
    EXPECT_FALSE(cache_read(rt.err)) << rt.err;
    EXPECT_GT(blocks_compiled(rt.err), 100);
    const ProcResult other = run("sys_hello_arm", {"ORVEX_NATIVE_ARM_PERIOD_FRAMES=256", "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100"});
    EXPECT_EQ(0, other.status) << other.err;
    EXPECT_TRUE(cache_read(other.err)) << other.err;
    EXPECT_EQ(0, blocks_compiled(other.err));
}

}  // namespace
