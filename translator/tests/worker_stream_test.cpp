// End to end: the armhf effect host fxguest with the impulse-response effect, run by the
// worker on the reference interpreter and in the lock-step differential mode (the worker
// under qemu-aarch64), serves a stream
// peer block by block and gives the same samples as fxguest under qemu-arm. The sysroot
// is the system call corpus's (Debian's armhf loader and C library) with libstdc++,
// fxguest, the effect and a small impulse response copied in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "worker_stream_support.hpp"

namespace fs = std::filesystem;
using namespace a32_stream_test;

namespace {

const std::string kStreamWorker = A32_WORKER_PATH;
const std::string kStreamQemuAarch64 = A32_QEMU_AARCH64;
const std::string kStreamQemuArm = A32_QEMU_ARM;
const std::string kSyscallSysroot = std::string(A32_SYSCALL_PROGRAMS_DIR) + "/SyscallSysroot";
const std::string kFxguest = A32_FXGUEST_PATH;
const std::string kIrEffect = A32_IR_EFFECT_PATH;
const std::string kArmhfLibs = A32_ARMHF_USERSPACE;

constexpr int kBlockFrames = 64;
constexpr int kBlocks = 4;

// A 16-bit mono 48 kHz WAV of a short decaying response.
void write_ir(const std::string &path) {
    std::vector<double> r(96);
    for (int i = 0; i < 96; i++) r[(std::size_t)i] = std::exp(-0.05 * i) * std::cos(0.7 * i) * (i % 3 == 1 ? -0.6 : 0.9);
    write_wav16(path, 48000, r);
}

// Runs argv with the stream socket as its standard input and output and serves it.
StreamRun serve(const std::vector<std::string> &argv, const std::string &err_path) {
    StreamPlan plan;
    plan.blocks = kBlocks;
    plan.block_frames = kBlockFrames;
    plan.input = [](int n) { return (float)(0.5 * std::sin(0.031 * n) + (n % kBlockFrames == 3 ? 0.25 : 0.0)); };
    return a32_stream_test::serve(argv, {}, err_path, plan);
}

}  // namespace

TEST(WorkerStream, fxguest_serves_the_impulse_response_effect_like_qemu_arm_interpreted_and_in_lock_step) {
    for (const std::string &need : {kStreamWorker, kFxguest, kIrEffect, kSyscallSysroot + "/lib/libc.so.6"})
        if (!fs::exists(need)) GTEST_SKIP() << "cross output missing: " << need;
    if (kStreamQemuAarch64.empty() || kStreamQemuArm.empty()) GTEST_SKIP() << "qemu-aarch64-static or qemu-arm-static missing";
    if (!fs::exists(kArmhfLibs + "/libstdc++.so.6")) GTEST_SKIP() << "no armhf libstdc++ in " << kArmhfLibs;

    const fs::path root = fs::path(A32_TEST_WORK_DIR) / ("StreamSysroot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(kSyscallSysroot + "/lib", root / "lib", fs::copy_options::recursive);
    fs::copy_file(kArmhfLibs + "/libstdc++.so.6", root / "lib/libstdc++.so.6");
    fs::copy_file(kFxguest, root / "fxguest");
    fs::copy_file(kIrEffect, root / "orvex-veltrix-ir.so");
    fs::permissions(root / "fxguest", fs::perms::owner_all, fs::perm_options::add);
    write_ir((root / "ir.wav").string());

    // The worker sees the sysroot as its root and takes guest paths; qemu-arm takes host
    // paths (its -L prefix covers the loader and libraries only).
    auto stream_args = [&](const std::string &prefix) {
        return std::vector<std::string>{"stream", "--effect", prefix + "/orvex-veltrix-ir.so", "--sample-rate",
                                        "44100", "--channels", "1", "--block-frames", std::to_string(kBlockFrames),
                                        "--timeout-ms", std::to_string(kFrameWaitMs), "--file", "0=" + prefix + "/ir.wav"};
    };
    std::vector<std::string> ref_argv = {kStreamQemuArm, "-L", root.string(), (root / "fxguest").string()};
    const std::vector<std::string> ref_args = stream_args(root.string()), our_args = stream_args("");
    ref_argv.insert(ref_argv.end(), ref_args.begin(), ref_args.end());
    const StreamRun ref = serve(ref_argv, (root / "ref.err").string());
    ASSERT_EQ(kBlocks, ref.replies) << "reference run under qemu-arm failed:\n" << ref.err;
    ASSERT_EQ(0, ref.status) << ref.err;

    // the interpreter alone, and the interpreter and the translator in lock-step (any
    // divergence ends that run before its replies)
    for (const char *engine : {"--interp", "--difftest"}) {
        SCOPED_TRACE(engine);
        std::vector<std::string> our_argv = {kStreamQemuAarch64, kStreamWorker, engine, "--sysroot", root.string(),
                                             (root / "fxguest").string()};
        our_argv.insert(our_argv.end(), our_args.begin(), our_args.end());
        const StreamRun ours = serve(our_argv, (root / "ours.err").string());
        EXPECT_EQ(kBlocks, ours.replies) << ours.err;
        EXPECT_EQ(0, ours.status) << ours.err;
        EXPECT_EQ(std::string::npos, ours.err.find("DIVERGENCE")) << ours.err;
        ASSERT_EQ(ref.samples.size(), ours.samples.size());
        ASSERT_EQ((std::size_t)kBlocks * kBlockFrames, ours.samples.size());
        bool nonzero = false;
        for (std::size_t i = 0; i < ref.samples.size(); i++) {
            ASSERT_EQ(ref.samples[i], ours.samples[i]) << "sample " << i;
            nonzero |= (ref.samples[i] & 0x7fffffffu) != 0;
        }
        EXPECT_TRUE(nonzero) << "the effect answered silence";
    }
    fs::remove_all(root);
}
