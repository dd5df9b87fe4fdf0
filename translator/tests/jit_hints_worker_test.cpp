// End to end: the worker (under qemu-aarch64, translated engine) runs the built fxguest
// serving the built impulse-response effect in the real-time audio profile (128-frame
// periods at 44100 Hz) with statistics on. The worker's warm-up tables were generated
// from these very files and the armhf libraries of the sysroot, so the program, its four
// libraries and the effect each match and report one "sealed code hints" line; with
// 256-frame periods nothing is warmed up, and the samples are the same either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "worker_stream_support.hpp"

namespace fs = std::filesystem;
using namespace a32_stream_test;

namespace {

const std::string kHintsWorker = A32_WORKER_PATH;
const std::string kHintsQemuAarch64 = A32_QEMU_AARCH64;
const std::string kSyscallSysroot = std::string(A32_SYSCALL_PROGRAMS_DIR) + "/SyscallSysroot";
const std::string kHintsFxguest = A32_FXGUEST_PATH;
const std::string kHintsIrEffect = A32_IR_EFFECT_PATH;
const std::string kHintsArmhfLibs = A32_ARMHF_USERSPACE;

constexpr int kBlockFrames = 128;
constexpr int kBlocks = 2;

// A 16-bit mono 44.1 kHz WAV of a short decaying response.
void write_ir(const std::string &path) {
    std::vector<double> r(64);
    for (int i = 0; i < 64; i++) r[(std::size_t)i] = std::exp(-0.08 * i) * std::cos(0.5 * i) * (30000.0 / 32000.0);
    write_wav16(path, 44100, r);
}

StreamRun serve(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &err_path) {
    StreamPlan plan;
    plan.blocks = kBlocks;
    plan.block_frames = kBlockFrames;
    plan.input = [](int n) { return (float)(0.5 * std::sin(0.05 * n)); };
    return a32_stream_test::serve(argv, env, err_path, plan);
}

struct HintLine {
    unsigned long translated, listed;
    int rc;
};

std::vector<HintLine> hint_lines(const std::string &err) {
    std::vector<HintLine> out;
    const std::regex line("sealed code hints ([0-9]+)/([0-9]+) rc=(-?[0-9]+)");
    std::istringstream in(err);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line)) out.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoi(m[3])});
    return out;
}

TEST(WorkerHints, fxguest_its_libraries_and_the_effect_are_warmed_up_in_the_real_time_profile_only) {
    for (const std::string &need : {kHintsWorker, kHintsFxguest, kHintsIrEffect, kSyscallSysroot + "/lib/libc.so.6",
                                    kHintsArmhfLibs + "/libstdc++.so.6"})
        if (!fs::exists(need)) GTEST_SKIP() << "cross output missing: " << need;
    if (kHintsQemuAarch64.empty() || !fs::exists(kHintsQemuAarch64)) GTEST_SKIP() << "qemu-aarch64-static is not installed";

    const fs::path root = fs::path(A32_TEST_WORK_DIR) / ("HintSysroot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(kSyscallSysroot + "/lib", root / "lib", fs::copy_options::recursive);
    fs::copy_file(kHintsArmhfLibs + "/libstdc++.so.6", root / "lib/libstdc++.so.6");
    fs::copy_file(kHintsFxguest, root / "fxguest");
    fs::copy_file(kHintsIrEffect, root / "orvex-veltrix-ir.so");
    fs::permissions(root / "fxguest", fs::perms::owner_all, fs::perm_options::add);
    write_ir((root / "ir.wav").string());

    const std::vector<std::string> argv = {kHintsQemuAarch64, kHintsWorker, "--sysroot", root.string(), (root / "fxguest").string(),
                                           "stream", "--effect", "/orvex-veltrix-ir.so", "--sample-rate", "44100",
                                           "--channels", "1", "--block-frames", std::to_string(kBlockFrames),
                                           "--timeout-ms", std::to_string(kFrameWaitMs), "--file", "0=/ir.wav"};
    auto run = [&](const char *period) {
        return serve(argv,
                     {"PATH=/usr/bin:/bin", "TARVO_STATS=1", "TARVO_EXEC_EMULATOR=" + kHintsQemuAarch64,
                      "ORVEX_NATIVE_ARM_PERIOD_FRAMES=" + std::string(period), "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100"},
                     (root / "worker.err").string());
    };
    const StreamRun warm = run("128");
    const StreamRun plain = run("256");
    fs::remove_all(root);

    ASSERT_EQ(kBlocks, warm.replies) << warm.err;
    EXPECT_EQ(0, warm.status) << warm.err;
    const std::vector<HintLine> lines = hint_lines(warm.err);
    ASSERT_EQ(6u, lines.size()) << "fxguest, libstdc++, libm, libgcc_s, libc and the effect:\n" << warm.err;
    for (const HintLine &l : lines) {
        // the first hint is tried before any of the budget has gone
        EXPECT_GE(l.translated, 1u) << warm.err;
        EXPECT_LE(l.translated, l.listed);
        EXPECT_EQ(0, l.rc);
    }
    EXPECT_NE(std::string::npos, warm.err.find("[tarvo stats] blocks_compiled=")) << warm.err;

    ASSERT_EQ(kBlocks, plain.replies) << plain.err;
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_TRUE(hint_lines(plain.err).empty()) << plain.err;
    EXPECT_EQ(plain.samples, warm.samples) << "the warm-up changes nothing but when blocks are translated";
    EXPECT_EQ((std::size_t)kBlocks * kBlockFrames, warm.samples.size());
}

}  // namespace
