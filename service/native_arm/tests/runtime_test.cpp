// The native ARM runtime over fake translator workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "native_arm/native_arm_runtime.hpp"
#include "pedalboard/budget.hpp"
#include "worker_fixture.hpp"
#include "error_of.hpp"
#include "service/tests/worker_processes.hpp"

namespace na = orvex::service::native_arm;
namespace ap = orvex::appliance;
namespace fs = std::filesystem;
using namespace na::testing;
using orvex::service::SharedRuntimeBackend;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::milliseconds(5000);

using orvex::service::native_arm::testing::error_of;

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() {
        fs::create_directories(scratch.path() / "sysroot");
        runtime = orvex::service::make_native_arm_runtime(fake_helper(scratch.path() / "sysroot"), 2);
        gain = scratch.file("gain.so", "\n");
    }

    ap::LiveProcessResult block(std::uint64_t id, const std::vector<float>& samples, std::uint64_t position,
                                std::uint64_t sequence) {
        return runtime->process_block(id, samples, position, sequence, Clock::now() + std::chrono::seconds(1));
    }

    Scratch scratch;
    std::unique_ptr<SharedRuntimeBackend> runtime;
    StagedFile gain;
};

}  // namespace

TEST(NativeArmRuntime, needs_a_worker_budget) {
    EXPECT_EQ("Native ARM runtime requires a worker budget",
              error_of([] { orvex::service::make_native_arm_runtime({}, 0); }));
}

TEST_F(RuntimeTest, reports_created_instances_as_the_gateway_expects) {
    ap::LiveEffectOptions options = options_for(gain, 128);
    options.active_knobs = 0x3;
    const ap::LiveEffectInfo info = runtime->create_instance(options, kTimeout);
    EXPECT_EQ(1u, info.session_id);
    EXPECT_EQ(1u, info.instance_id);
    EXPECT_EQ(gain.sha256, info.effect_sha256);
    EXPECT_EQ(ap::EffectAbi::direct_v2, info.detected_abi);
    EXPECT_EQ(44100u, info.sample_rate);
    EXPECT_EQ(128u, info.max_block_frames);
    EXPECT_EQ(256u, info.pipeline_latency_samples);
    EXPECT_EQ(1u, info.max_in_flight);
    EXPECT_EQ(64u, info.max_events_per_block);
    EXPECT_EQ(1u, info.channels);
    EXPECT_EQ(1u, info.state_revision);
    EXPECT_EQ(options.control_mapping, info.control_mapping);
    EXPECT_EQ(0x3u, info.active_knobs);
    EXPECT_EQ(2u, runtime->maximum_instances());
    EXPECT_EQ(0u, runtime->ping(std::chrono::milliseconds(250)));
}

TEST_F(RuntimeTest, keeps_to_its_budget_and_never_reuses_an_id) {
    EXPECT_EQ(1u, runtime->create_instance(options_for(gain), kTimeout).instance_id);
    const StagedFile broken = scratch.file("broken.so", "status=error\n");
    EXPECT_THROW(runtime->create_instance(options_for(broken), kTimeout), std::runtime_error);  // consumes id 2
    EXPECT_EQ(3u, runtime->create_instance(options_for(gain), kTimeout).instance_id);
    EXPECT_EQ("Native ARM worker capacity or profile unavailable",
              error_of([&] { runtime->create_instance(options_for(gain), kTimeout); }));
    runtime->destroy_instance(1, kTimeout);
    // A refusal for capacity happens before an id is taken.
    EXPECT_EQ(4u, runtime->create_instance(options_for(gain), kTimeout).instance_id);

    ap::LiveEffectOptions nam = options_for(gain);
    nam.native_nam_required = true;
    runtime->destroy_instance(4, kTimeout);
    EXPECT_EQ("Native ARM worker capacity or profile unavailable",
              error_of([&] { runtime->create_instance(nam, kTimeout); }));
    EXPECT_EQ("Native ARM worker is absent", error_of([&] { runtime->destroy_instance(4, kTimeout); }));
}

TEST_F(RuntimeTest, a_canceled_preparation_starts_nothing) {
    EXPECT_THROW(runtime->create_prepared_instance(options_for(gain), kTimeout, [] { return true; }),
                 orvex::service::GraphPreparationCanceled);
    EXPECT_TRUE(leftover_staging(gain.sha256).empty());
    EXPECT_EQ(1u, runtime->create_prepared_instance(options_for(gain), kTimeout, [] { return false; }).instance_id);
}

TEST_F(RuntimeTest, controls_travel_with_the_next_block) {
    const std::uint64_t id = runtime->create_instance(options_for(gain), kTimeout).instance_id;
    const std::vector<float> in = ramp(64, 0.2f);
    EXPECT_EQ(2.0f * in[1], block(id, in, 0, 1).samples[1]);

    const ap::KnobValue first[] = {{0, 0.25f}};
    const ap::KnobValue second[] = {{0, 1.0f}};
    EXPECT_EQ(2u, runtime->set_controls(id, first, {}, std::nullopt, std::nullopt, 64, kTimeout));
    EXPECT_EQ(3u, runtime->set_controls(id, second, {}, std::nullopt, std::nullopt, std::nullopt, kTimeout));
    // A refused change keeps the earlier pending ones and the revision.
    const ap::KnobValue twice[] = {{0, 0.1f}, {0, 0.2f}};
    EXPECT_EQ("Invalid native ARM knob index",
              error_of([&] { runtime->set_controls(id, twice, {}, std::nullopt, std::nullopt, 64, kTimeout); }));
    EXPECT_EQ("Invalid native ARM control timeline",
              error_of([&] { runtime->set_controls(id, first, {}, std::nullopt, std::nullopt, 0, kTimeout); }));
    EXPECT_EQ(3.0f * in[1], block(id, in, 64, 2).samples[1]);

    const ap::SwitchValue invert[] = {{0, 2}};
    EXPECT_EQ(4u, runtime->set_controls(id, {}, invert, std::nullopt, true, 128, kTimeout));
    const ap::LiveProcessResult bypassed = block(id, in, 128, 3);
    EXPECT_TRUE(bypassed.bypassed);
    EXPECT_EQ(in, bypassed.samples);
    EXPECT_EQ(5u, runtime->set_controls(id, {}, {}, std::nullopt, false, std::nullopt, kTimeout));
    EXPECT_EQ(-3.0f * in[1], block(id, in, 192, 4).samples[1]);
}

TEST_F(RuntimeTest, a_failed_block_kills_the_worker_which_then_refuses_everything_but_destroy) {
    const StagedFile gone = scratch.file("gone.so", "fault=close\nfault_block=2\n");
    const std::uint64_t id = runtime->create_instance(options_for(gone), kTimeout).instance_id;
    const std::vector<float> in = ramp(64, 0.0f);
    block(id, in, 0, 1);
    EXPECT_EQ("Could not read native ARM worker response", error_of([&] { block(id, in, 64, 2); }));
    const ap::KnobValue knob[] = {{0, 0.5f}};
    EXPECT_EQ("Invalid native ARM control timeline",
              error_of([&] { runtime->set_controls(id, knob, {}, std::nullopt, std::nullopt, std::nullopt, kTimeout); }));
    EXPECT_EQ("Invalid native ARM process timeline or audio", error_of([&] { block(id, in, 128, 3); }));
    EXPECT_EQ(0u, runtime->ping(std::chrono::milliseconds(250)));
    runtime->destroy_instance(id, kTimeout);
    EXPECT_EQ("Native ARM worker is absent", error_of([&] { block(id, in, 128, 3); }));
}

TEST_F(RuntimeTest, destroying_a_guest_that_ignores_stop_is_bounded_by_the_timeout) {
    const StagedFile stubborn = scratch.file("stubborn.so", "stop=ignore\n");
    const std::uint64_t id = runtime->create_instance(options_for(stubborn), kTimeout).instance_id;
    runtime->destroy_instance(id, std::chrono::milliseconds(20));
    EXPECT_EQ("Native ARM worker is absent", error_of([&] { runtime->destroy_instance(id, kTimeout); }));
    const std::uint64_t clean = runtime->create_instance(options_for(gain), kTimeout).instance_id;
    runtime->destroy_instance(clean, kTimeout);
}

TEST_F(RuntimeTest, pairs_two_independent_turns) {
    const std::uint64_t a = runtime->create_instance(options_for(gain), kTimeout).instance_id;
    ap::LiveEffectOptions quiet = options_for(gain);
    quiet.knobs = {{0, 0.0f}};
    const std::uint64_t b = runtime->create_instance(quiet, kTimeout).instance_id;
    const std::vector<float> in = ramp(64, 0.3f);
    const std::vector<float> shorter = ramp(32, 0.3f);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    const auto results = runtime->process_pair({ap::LiveProcessRequest{a, in, 0, 1, deadline},
                                                ap::LiveProcessRequest{b, in, 0, 1, deadline}});
    EXPECT_EQ(2.0f * in[4], results[0].samples[4]);
    EXPECT_EQ(in[4], results[1].samples[4]);
    const char* refused = "Native ARM pairing requires two independent and matching mono turns";
    EXPECT_EQ(refused, error_of([&] {
                  runtime->process_pair({ap::LiveProcessRequest{a, in, 64, 2, deadline},
                                         ap::LiveProcessRequest{a, in, 64, 2, deadline}});
              }));
    EXPECT_EQ(refused, error_of([&] {
                  runtime->process_pair({ap::LiveProcessRequest{a, in, 64, 2, deadline},
                                         ap::LiveProcessRequest{b, shorter, 64, 2, deadline}});
              }));
    EXPECT_EQ("Native ARM worker is absent", error_of([&] {
                  runtime->process_pair({ap::LiveProcessRequest{a, in, 64, 2, deadline},
                                         ap::LiveProcessRequest{99, in, 64, 2, deadline}});
              }));
    EXPECT_EQ(in.size(), block(a, in, 64, 2).samples.size());
}

TEST_F(RuntimeTest, destroying_the_runtime_ends_every_worker_and_removes_its_files) {
    const StagedFile asset = scratch.file("model.bin", "weights of a unique test asset");
    ap::LiveEffectOptions options = options_for(gain);
    options.assets.push_back({0, asset.sha256, "asset", asset.size, asset.path});
    runtime->create_instance(options, kTimeout);
    runtime->create_instance(options, kTimeout);
    EXPECT_EQ(2u, leftover_staging(asset.sha256, "asset-0.bin").size());
    runtime.reset();
    EXPECT_TRUE(leftover_staging(asset.sha256, "asset-0.bin").empty());
}

// A worker stopped in the middle of a stream (SIGSTOP, then SIGCONT: a translated worker
// preempted on a loaded machine) misses the deadlines of the blocks that come meanwhile.
// Those come back dry and the worker keeps running; once it runs again its late reply is
// read as its own block's, the held blocks follow in order, and every later block is the
// effect's output again.
TEST_F(RuntimeTest, a_late_block_is_dry_and_the_blocks_after_it_are_processed_again) {
    const std::uint64_t id = runtime->create_instance(options_for(gain), kTimeout).instance_id;
    const std::vector<float> in = ramp(64, 0.2f);
    EXPECT_EQ(2.0f * in[3], block(id, in, 0, 1).samples[3]);
    const std::vector<pid_t> workers = orvex::test::descendants_named("");
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(orvex::test::stop_and_wait(workers[0]));
    // Due at once: each block still waits its 100 ms for the stopped worker.
    for (std::uint64_t n = 2; n <= 5; ++n) {
        const ap::LiveProcessResult dry = runtime->process_block(id, in, 64 * (n - 1), n, Clock::now());
        EXPECT_EQ(in, dry.samples) << n;
        EXPECT_EQ(64 * (n - 1), dry.sample_position);
        EXPECT_FALSE(dry.bypassed);
    }
    // A control change meanwhile travels with the next block, after the held ones.
    const ap::KnobValue louder[] = {{0, 1.0f}};
    EXPECT_EQ(2u, runtime->set_controls(id, louder, {}, std::nullopt, std::nullopt, 320, kTimeout));
    ASSERT_TRUE(orvex::test::continue_and_wait(workers[0]));
    for (std::uint64_t n = 6; n <= 9; ++n) {
        const ap::LiveProcessResult r = block(id, in, 64 * (n - 1), n);
        EXPECT_EQ(3.0f * in[3], r.samples[3]) << n;
        EXPECT_EQ(64 * (n - 1), r.sample_position);
    }
    runtime->destroy_instance(id, kTimeout);
}

// Two paired workers, either of them stopped: only the stopped one's blocks come back dry,
// the other's are processed (both workers are sent their blocks before either is awaited),
// and both play on once it runs again.
TEST_F(RuntimeTest, a_stopped_worker_of_a_pair_is_dry_while_the_other_plays) {
    for (const std::size_t stopped : {0u, 1u}) {
        SCOPED_TRACE(stopped == 0 ? "the first worker stopped" : "the second worker stopped");
        const std::uint64_t a = runtime->create_instance(options_for(gain), kTimeout).instance_id;
        const std::vector<pid_t> first = orvex::test::descendants_named("");
        ASSERT_EQ(first.size(), 1u);
        const std::uint64_t b = runtime->create_instance(options_for(gain), kTimeout).instance_id;
        const std::vector<float> in = ramp(64, 0.3f);
        const auto pair = [&](std::uint64_t n, Clock::time_point deadline) {
            return runtime->process_pair({ap::LiveProcessRequest{a, in, 64 * (n - 1), n, deadline},
                                          ap::LiveProcessRequest{b, in, 64 * (n - 1), n, deadline}});
        };
        pair(1, Clock::now() + std::chrono::seconds(1));
        const std::vector<pid_t> workers = orvex::test::descendants_named("");
        ASSERT_EQ(workers.size(), 2u);
        const pid_t second = workers[0] == first[0] ? workers[1] : workers[0];
        const pid_t late = stopped == 0 ? first[0] : second;
        ASSERT_TRUE(orvex::test::stop_and_wait(late));
        for (std::uint64_t n = 2; n <= 4; ++n) {
            const auto r = pair(n, Clock::now());
            EXPECT_EQ(in, r[stopped].samples) << n;
            EXPECT_EQ(2.0f * in[4], r[1 - stopped].samples[4]) << n;
        }
        ASSERT_TRUE(orvex::test::continue_and_wait(late));
        for (std::uint64_t n = 5; n <= 7; ++n) {
            const auto r = pair(n, Clock::now() + std::chrono::seconds(1));
            EXPECT_EQ(2.0f * in[4], r[0].samples[4]) << n;
            EXPECT_EQ(2.0f * in[4], r[1].samples[4]) << n;
        }
        runtime->destroy_instance(a, kTimeout);
        runtime->destroy_instance(b, kTimeout);
    }
}

// A worker that leaves a block unanswered past the stuck limit is given up: the block that
// finds it so fails with the stream's time-out, the log says what happened, which limit
// decided it and what the service did, and the worker is gone.
TEST_F(RuntimeTest, a_worker_silent_past_its_limit_is_given_up_and_the_log_says_why) {
    const StagedFile hang = scratch.file("hang.so", "fault=hang\nfault_block=2\n");
    const std::uint64_t id = runtime->create_instance(options_for(hang), kTimeout).instance_id;
    const std::vector<float> in = ramp(64, 0.0f);
    block(id, in, 0, 1);
    testing::internal::CaptureStderr();
    std::string failure;
    std::uint64_t n = 2;
    const auto started = Clock::now();
    for (; failure.empty() && Clock::now() - started < std::chrono::seconds(30); ++n) {
        failure = error_of([&] { EXPECT_EQ(in, runtime->process_block(id, in, 64 * (n - 1), n, Clock::now()).samples); });
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Native ARM worker timed out", failure);
    EXPECT_GE(n, 4u) << "the blocks before the limit were answered dry";
    EXPECT_NE(log.find("Native ARM worker of instance 1 did not answer the block at sample 64 for 2.0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("past its limit of 2 s; the service stops the worker and fails the block"), std::string::npos)
        << log;
    EXPECT_EQ("Invalid native ARM control timeline", error_of([&] {
                  const ap::KnobValue knob[] = {{0, 0.5f}};
                  runtime->set_controls(id, knob, {}, std::nullopt, std::nullopt, std::nullopt, kTimeout);
              }));
    runtime->destroy_instance(id, kTimeout);
}
