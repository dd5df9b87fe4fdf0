// End to end: the native ARM runtime starts the cross-built translator (under the
// AArch64 emulator on this host) inside the sandbox launcher, the translator runs the
// armhf fxguest in stream mode, and fxguest plays the armhf gain test effect. Skips when
// the cross trees were not built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

#include "gateway/effect_errors.hpp"
#include "gateways/recovering_gateway.hpp"
#include "native_arm/native_arm_runtime.hpp"
#include "platform/private_files.hpp"
#include "service/tests/impulse_response.hpp"
#include "service/tests/worker_processes.hpp"
#include "worker_fixture.hpp"

namespace na = orvex::service::native_arm;
namespace ap = orvex::appliance;
namespace fs = std::filesystem;
using namespace na::testing;
using orvex::test::impulse_response_wav;

namespace {

using Clock = std::chrono::steady_clock;
// Loading the guest's libraries under the emulator can be slow on a loaded machine.
constexpr auto kStart = std::chrono::milliseconds(120000);
// The guest runs translated and, on an x86-64 host, under qemu-user as well: on a slow or
// loaded machine one block or control change can take seconds. The bounds only catch a hang.
constexpr auto kBlock = std::chrono::seconds(60);
constexpr auto kControls = std::chrono::milliseconds(60000);

bool have_cross_outputs(std::string& missing) {
    for (const char* path : {NATIVE_ARM_WORKER, NATIVE_ARM_FXGUEST, NATIVE_ARM_GAIN_EFFECT, NATIVE_ARM_NO_CREATE_EFFECT,
                             NATIVE_ARM_IR_EFFECT, NATIVE_ARM_GUEST_LIBS}) {
        if (!fs::exists(path)) {
            missing = path;
            return false;
        }
    }
    if (!fs::exists(std::string(NATIVE_ARM_ARMHF_USERSPACE) + "/libstdc++.so.6")) {
        missing = "armhf libstdc++";
        return false;
    }
    return true;
}

class NativeArmEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (!have_cross_outputs(missing)) GTEST_SKIP() << "cross output missing: " << missing;
        const fs::path sysroot = scratch.path() / "NativeArmSysroot";
        fs::create_directories(sysroot / "work");
        fs::copy(NATIVE_ARM_GUEST_LIBS, sysroot / "lib", fs::copy_options::recursive);
        fs::copy_file(std::string(NATIVE_ARM_ARMHF_USERSPACE) + "/libstdc++.so.6", sysroot / "lib/libstdc++.so.6",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(NATIVE_ARM_FXGUEST, sysroot / "work/fxguest");
        fs::permissions(sysroot / "work/fxguest", fs::perms::owner_all, fs::perm_options::add);

        helper.helper_path = NATIVE_ARM_WORKER;
        helper.sysroot = sysroot;
        helper.sandbox_launcher = NATIVE_ARM_SANDBOX;
#if !defined(__aarch64__)
        if (std::string(NATIVE_ARM_QEMU_AARCH64).empty()) GTEST_SKIP() << "qemu-aarch64-static missing";
        helper.emulator = NATIVE_ARM_QEMU_AARCH64;
#endif
        // helper.translator_engine stays at its default: the worker runs the effect translated.
        runtime = orvex::service::make_native_arm_runtime(helper, 2);
    }

    Scratch scratch;
    orvex::service::NativeArmHelper helper;
    std::unique_ptr<orvex::service::SharedRuntimeBackend> runtime;
};

}  // namespace

TEST_F(NativeArmEndToEnd, streams_blocks_with_controls_through_the_translated_guest) {
    const StagedFile effect = scratch.copy("fx_gain.so", NATIVE_ARM_GAIN_EFFECT);
    ap::LiveEffectOptions options = options_for(effect, 64);
    options.knobs = {{0, 0.25f}};  // out = in * (1 + 2 * knob0)
    const ap::LiveEffectInfo info = runtime->create_instance(options, kStart);
    EXPECT_EQ(ap::EffectAbi::direct_v2, info.detected_abi);

    std::vector<float> in(64);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f - 0.015625f * static_cast<float>(i);
    auto block = [&](std::uint64_t n) {
        return runtime->process_block(info.instance_id, in, 64 * (n - 1), n, Clock::now() + kBlock);
    };
    auto scaled = [&](float gain) {
        std::vector<float> out(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * gain;
        return out;
    };

    ap::LiveProcessResult r = block(1);
    EXPECT_EQ(scaled(1.5f), r.samples);
    EXPECT_NE(0u, r.runtime_stamp);
    EXPECT_EQ(scaled(1.5f), block(2).samples);

    const ap::KnobValue louder[] = {{0, 1.0f}};
    const ap::SwitchValue invert[] = {{0, 2}};
    EXPECT_EQ(2u, runtime->set_controls(info.instance_id, louder, invert, std::nullopt, std::nullopt, 128,
                                        kControls));
    EXPECT_EQ(scaled(-3.0f), block(3).samples);

    EXPECT_EQ(3u, runtime->set_controls(info.instance_id, {}, {}, std::nullopt, true, std::nullopt,
                                        kControls));
    r = block(4);
    EXPECT_TRUE(r.bypassed);
    EXPECT_EQ(in, r.samples);

    runtime->destroy_instance(info.instance_id, std::chrono::milliseconds(2000));
    EXPECT_TRUE(leftover_staging(effect.sha256).empty());
}

TEST_F(NativeArmEndToEnd, an_effect_without_a_factory_is_an_unsupported_raw_effect) {
    const StagedFile effect = scratch.copy("fx_no_create.so", NATIVE_ARM_NO_CREATE_EFFECT);
    EXPECT_THROW(runtime->create_instance(options_for(effect, 64), kStart), orvex::service::RawEffectUnsupported);
}

TEST_F(NativeArmEndToEnd, the_impulse_response_effect_plays_its_staged_asset) {
    const StagedFile effect = scratch.copy("orvex-veltrix-ir.so", NATIVE_ARM_IR_EFFECT);
    const StagedFile ir = scratch.file("cabinet.wav", impulse_response_wav());
    ap::LiveEffectOptions options = options_for(effect, 64);
    options.assets.push_back({0, ir.sha256, "ir", ir.size, ir.path});
    const ap::LiveEffectInfo info = runtime->create_instance(options, kStart);

    std::vector<float> impulse(64, 0.0f);
    impulse[0] = 1.0f;
    const std::vector<float> silence(64, 0.0f);
    bool wet = false;
    for (std::uint64_t n = 1; n <= 4; ++n) {
        const ap::LiveProcessResult r = runtime->process_block(info.instance_id, n == 1 ? impulse : silence,
                                                               64 * (n - 1), n, Clock::now() + kBlock);
        ASSERT_EQ(64u, r.samples.size());
        for (std::size_t i = 0; i < r.samples.size(); ++i) {
            if (n == 1 && i == 0) continue;
            wet |= r.samples[i] != 0.0f;  // the response rings on after the impulse
        }
    }
    EXPECT_TRUE(wet) << "the effect answered silence after the impulse";
    runtime->destroy_instance(info.instance_id, std::chrono::milliseconds(2000));
}

// The impulse-response effect played through the service and the translated worker gives
// exactly the samples that fxguest gives for the same input and response under qemu-arm
// (the reference armhf machine), block for block: the floating-point and Advanced SIMD code
// of the convolution is translated bit-exactly.
TEST_F(NativeArmEndToEnd, the_impulse_response_effect_through_the_jit_matches_fxguest_under_qemu_arm) {
    if (std::string(NATIVE_ARM_QEMU_ARM).empty()) GTEST_SKIP() << "qemu-arm-static missing";
    const StagedFile effect = scratch.copy("orvex-veltrix-ir.so", NATIVE_ARM_IR_EFFECT);
    const StagedFile ir = scratch.file("cabinet.wav", impulse_response_wav());
    constexpr std::size_t kFrames = 128, kBlocks = 12;
    std::vector<float> input(kFrames * kBlocks);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < input.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        input[i] = 0.4f * std::sin(0.013f * static_cast<float>(i)) + 0.05f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
    }
    input[0] = 1.0f;

    ap::LiveEffectOptions options = options_for(effect, kFrames);
    options.assets.push_back({0, ir.sha256, "ir", ir.size, ir.path});
    const ap::LiveEffectInfo info = runtime->create_instance(options, kStart);
    std::vector<float> played;
    for (std::uint64_t n = 1; n <= kBlocks; ++n) {
        const std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(kFrames * (n - 1)),
                                       input.begin() + static_cast<std::ptrdiff_t>(kFrames * n));
        const ap::LiveProcessResult r = runtime->process_block(info.instance_id, block, kFrames * (n - 1), n,
                                                               Clock::now() + kBlock);
        ASSERT_EQ(kFrames, r.samples.size());
        played.insert(played.end(), r.samples.begin(), r.samples.end());
    }
    runtime->destroy_instance(info.instance_id, std::chrono::milliseconds(2000));

    const StagedFile in = scratch.file("input.f32", std::string(reinterpret_cast<const char*>(input.data()),
                                                                input.size() * sizeof(float)));
    const fs::path out = scratch.path() / "reference.f32";
    const std::string sysroot = (scratch.path() / "NativeArmSysroot").string();
    const std::string fxguest = (scratch.path() / "NativeArmSysroot/work/fxguest").string();
    const std::string file0 = "0=" + ir.path;
    std::vector<std::string> args = {NATIVE_ARM_QEMU_ARM, "-L", sysroot, fxguest, "process", "--effect",
                                     effect.path, "--input", in.path, "--output", out.string(),
                                     "--file", file0, "--block-frames", std::to_string(kFrames)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string diagnostics = (scratch.path() / "reference.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, diagnostics.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream log(diagnostics);
        FAIL() << "fxguest under qemu-arm: status " << status << "\n" << std::string(std::istreambuf_iterator<char>(log), {});
    }

    std::ifstream reference_file(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(reference_file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), played.size() * sizeof(float));
    std::vector<std::uint32_t> want(played.size()), got(played.size());
    std::memcpy(want.data(), bytes.data(), bytes.size());
    std::memcpy(got.data(), played.data(), bytes.size());
    std::size_t first = 0;
    while (first < want.size() && want[first] == got[first]) ++first;
    EXPECT_EQ(first, want.size()) << "first differing sample " << first;
    bool wet = false;
    for (std::size_t i = 1; i < played.size(); ++i) wet |= played[i] != input[i];
    EXPECT_TRUE(wet) << "the effect passed its input through";
}

// The real translated worker killed in the middle of a stream, seen through the gateway:
// the block that meets the dead worker fails, the instance is isolated ("gateway instance
// awaits recovery") while the runtime stays, and once the dead instance is destroyed a
// new one starts a new worker in its place and plays.
TEST_F(NativeArmEndToEnd, a_killed_worker_is_isolated_by_the_gateway_and_its_place_is_reused) {
    const StagedFile effect = scratch.copy("fx_gain.so", NATIVE_ARM_GAIN_EFFECT);
    namespace sv = orvex::service;
    sv::RecoveringRuntimeGateway gateway(
        [&](std::string_view sha) {
            return ap::ResolvedEffect{std::string(sha), effect.path, effect.size, {}};
        },
        // One worker at a time: the dead worker's place must come back. The emulated worker
        // can take longer to start than the default limit of 5000 ms.
        [&] { return orvex::service::make_native_arm_runtime(helper, 1); },
        sv::GatewayRecoveryLimits{1, 3, 3, 30000, true, static_cast<std::uint32_t>(kStart.count())},
        {});
    sv::GatewayCreateRequest create;
    create.effect_sha256 = effect.sha256;
    create.abi = "direct-v2";
    create.block_frames = 64;
    std::vector<float> in(64, 0.5f);
    std::uint64_t sequence = 0;
    const auto play = [&](std::uint64_t id) {
        sv::GatewayProcessRequest block;
        block.instance_id = id;
        block.sequence = ++sequence;
        block.sample_position = (sequence - 1) * 64;
        block.frames = 64;
        block.channels = 1;
        block.deadline = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        (Clock::now() + std::chrono::seconds(5)).time_since_epoch())
                                                        .count());
        block.samples = in;
        return gateway.process_block(block);
    };
    const auto refusal = [&](std::uint64_t id) {
        try {
            play(id);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("played");
    };

    const sv::GatewayInstanceInfo first = gateway.create_instance(create);
    EXPECT_EQ(play(first.instance_id).samples, in);  // the gain effect at its defaults
    const std::vector<pid_t> workers = orvex::test::descendants_named("");
    ASSERT_EQ(workers.size(), 1u) << "one worker process";
    // The worker's private directory is its TMPDIR (other programs may have workers of
    // their own in the same parent folder at the same time).
    std::vector<fs::path> ours;
    {
        std::ifstream environ("/proc/" + std::to_string(workers[0]) + "/environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0'))
            if (variable.rfind("TMPDIR=", 0) == 0) ours.emplace_back(variable.substr(7));
    }
    ASSERT_EQ(ours.size(), 1u) << "the worker's private directory";
    ASSERT_TRUE(fs::is_directory(ours[0]));
    ASSERT_TRUE(orvex::test::kill_and_wait(workers[0]));

    EXPECT_EQ(refusal(first.instance_id), "Could not write native ARM worker request");
    sv::GatewayRecoveryStats stats = gateway.recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 1u);
    EXPECT_EQ(stats.shared_runtime_failures, 0u);
    EXPECT_TRUE(stats.runtime_available);
    EXPECT_EQ(refusal(first.instance_id), "gateway instance awaits recovery");

    gateway.destroy_instance(first.instance_id);
    for (const fs::path& directory : ours) EXPECT_FALSE(fs::exists(directory)) << "the dead worker's directory is removed";
    sequence = 0;
    const sv::GatewayInstanceInfo second = gateway.create_instance(create);
    EXPECT_EQ(play(second.instance_id).samples, in);
    const std::vector<pid_t> now = orvex::test::descendants_named("");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], workers[0]);
    gateway.destroy_instance(second.instance_id);
}

// The real translated worker stopped for a while in the middle of a stream (SIGSTOP, then
// SIGCONT: a first translation, a storm of page faults or a busy machine). The blocks that
// come meanwhile are due 2 ms after they are sent (each still waits the 100 ms every block
// gets) and come back dry; every block after the stall's last is the impulse response's
// again, exactly as an unstalled worker plays the same stream: the convolution, whose state
// runs on from block to block, got every block once and in order.
TEST_F(NativeArmEndToEnd, a_stopped_and_continued_worker_plays_every_block_after_the_stall) {
    const StagedFile effect = scratch.copy("orvex-veltrix-ir.so", NATIVE_ARM_IR_EFFECT);
    const StagedFile ir = scratch.file("cabinet.wav", impulse_response_wav());
    constexpr std::size_t kFrames = 128;
    constexpr std::uint64_t kBlocks = 100;
    std::vector<float> stream(kFrames * kBlocks);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = 0.4f * std::sin(0.031f * static_cast<float>(i));
    const auto block_of = [&](std::uint64_t n) {
        return std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(kFrames * (n - 1)),
                                  stream.begin() + static_cast<std::ptrdiff_t>(kFrames * n));
    };
    ap::LiveEffectOptions options = options_for(effect, kFrames);
    options.assets.push_back({0, ir.sha256, "ir", ir.size, ir.path});
    const auto play = [&](std::uint64_t id, std::uint64_t n, Clock::time_point deadline) {
        const ap::LiveProcessResult r = runtime->process_block(id, block_of(n), kFrames * (n - 1), n, deadline);
        EXPECT_EQ(kFrames * (n - 1), r.sample_position);
        return std::vector<float>(r.samples.begin(), r.samples.end());
    };

    std::vector<std::vector<float>> reference;
    {
        const std::uint64_t id = runtime->create_instance(options, kStart).instance_id;
        for (std::uint64_t n = 1; n <= kBlocks; ++n) reference.push_back(play(id, n, Clock::now() + kBlock));
        runtime->destroy_instance(id, std::chrono::milliseconds(2000));
    }
    bool wet = false;
    for (std::uint64_t n = 1; n <= kBlocks; ++n) wet |= reference[n - 1] != block_of(n);
    ASSERT_TRUE(wet) << "the effect passed its input through";

    for (const int stall_ms : {100, 200, 500, 1500}) {
        SCOPED_TRACE(std::to_string(stall_ms) + " ms");
        const std::uint64_t id = runtime->create_instance(options, kStart).instance_id;
        const std::vector<pid_t> workers = orvex::test::descendants_named("");
        ASSERT_EQ(workers.size(), 1u);
        std::uint64_t n = 1;
        for (; n <= 30; ++n) ASSERT_EQ(play(id, n, Clock::now() + kBlock), reference[n - 1]) << n;

        ASSERT_TRUE(orvex::test::stop_and_wait(workers[0]));
        const auto stalled = Clock::now();
        const auto stall = std::chrono::milliseconds(stall_ms);
        std::uint64_t dry = 0;
        do {
            ASSERT_EQ(play(id, n, Clock::now() + std::chrono::milliseconds(2)), block_of(n)) << "block " << n << " of the stall is dry";
            ++n;
            ++dry;
        } while (Clock::now() - stalled + std::chrono::milliseconds(100) <= stall);
        std::this_thread::sleep_until(stalled + stall);
        ASSERT_TRUE(orvex::test::continue_and_wait(workers[0]));
        const std::uint64_t last_of_stall = n - 1;
        for (; n <= kBlocks; ++n) {
            ASSERT_EQ(play(id, n, Clock::now() + kBlock), reference[n - 1])
                << "block " << n << " after the stall's last, " << last_of_stall << " (" << dry << " dry)";
        }
        runtime->destroy_instance(id, std::chrono::milliseconds(2000));
    }
}

// Two real translated workers played as a pair, either of them stopped for a while: only the
// stopped worker's blocks come back dry; the other's are its effect's output all along, and
// both play their effect again once the stopped one runs.
TEST_F(NativeArmEndToEnd, a_stopped_worker_of_a_pair_leaves_the_other_playing) {
    const StagedFile effect = scratch.copy("fx_gain.so", NATIVE_ARM_GAIN_EFFECT);
    constexpr std::size_t kFrames = 128;
    ap::LiveEffectOptions options = options_for(effect, kFrames);
    options.knobs = {{0, 0.25f}};  // out = in * 1.5
    std::vector<float> in(kFrames);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f - 0.00390625f * static_cast<float>(i);
    std::vector<float> wet(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) wet[i] = in[i] * 1.5f;

    for (const std::size_t stopped : {0u, 1u}) {
        SCOPED_TRACE(stopped == 0 ? "the first worker stopped" : "the second worker stopped");
        const std::uint64_t a = runtime->create_instance(options, kStart).instance_id;
        const std::vector<pid_t> first = orvex::test::descendants_named("");
        ASSERT_EQ(first.size(), 1u);
        const std::uint64_t b = runtime->create_instance(options, kStart).instance_id;
        const std::vector<pid_t> both = orvex::test::descendants_named("");
        ASSERT_EQ(both.size(), 2u);
        const pid_t late = stopped == 0 ? first[0] : (both[0] == first[0] ? both[1] : both[0]);
        std::uint64_t n = 1;
        const auto pair = [&](Clock::time_point deadline) {
            const auto r = runtime->process_pair({ap::LiveProcessRequest{a, in, kFrames * (n - 1), n, deadline},
                                                  ap::LiveProcessRequest{b, in, kFrames * (n - 1), n, deadline}});
            ++n;
            return r;
        };
        for (; n <= 10;) {
            const auto r = pair(Clock::now() + kBlock);
            ASSERT_EQ(r[0].samples, wet) << n - 1;
            ASSERT_EQ(r[1].samples, wet) << n - 1;
        }
        ASSERT_TRUE(orvex::test::stop_and_wait(late));
        // Each block of the stall waits up to its deadline for the stopped worker; the other
        // worker's reply has come meanwhile. Two such blocks stay within the stuck limit.
        for (int k = 0; k < 2; ++k) {
            const auto r = pair(Clock::now() + std::chrono::milliseconds(500));
            EXPECT_EQ(r[stopped].samples, in) << "block " << n - 1 << " of the stopped worker is dry";
            EXPECT_EQ(r[1 - stopped].samples, wet) << "block " << n - 1 << " of the other worker is played";
        }
        ASSERT_TRUE(orvex::test::continue_and_wait(late));
        for (const std::uint64_t last = n + 5; n <= last;) {
            const auto r = pair(Clock::now() + kBlock);
            ASSERT_EQ(r[0].samples, wet) << n - 1;
            ASSERT_EQ(r[1].samples, wet) << n - 1;
        }
        runtime->destroy_instance(a, std::chrono::milliseconds(2000));
        runtime->destroy_instance(b, std::chrono::milliseconds(2000));
    }
}
