// The driver and the runtime against the real model worker program: generated WaveNet
// models play, unloadable models are refused as such, and the worker's own checks meet the
// driver's error mapping.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "gateways/recovering_gateway.hpp"
#include "native_model/model_process.hpp"
#include "native_model/native_model_runtime.hpp"
#include "test_support.hpp"
#include "service/tests/worker_processes.hpp"
#include "wavenet_gen.hpp"

namespace {

using namespace native_model_test;
using orvex::service::NativeModelUnsupported;
using orvex::service::SharedRuntimeBackend;
namespace nm = orvex::service::native_model;

#ifdef ORVEX_MODEL_WORKER
const fs::path kWorker = ORVEX_MODEL_WORKER;
#define REQUIRE_WORKER() (void)0
#else
const fs::path kWorker;
#define REQUIRE_WORKER() GTEST_SKIP() << "this tree does not build orvex-native-model-worker"
#endif

constexpr SharedRuntimeBackend::Timeout kTimeout{10000};

struct RealFixture {
    Scratch scratch;
    std::shared_ptr<BaseLog> log = std::make_shared<BaseLog>();

    fs::path write_model(const std::string& name, const std::string& bytes) {
        const fs::path p = scratch / name;
        write_file(p, bytes);
        return p;
    }
};

TEST(RealModelWorker, plays_a_generated_model_and_follows_its_controls) {
    REQUIRE_WORKER();
    RealFixture f;
    auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker)), recording_factory(f.log), 4, test_identity);
    const LiveEffectOptions options = model_options(f.write_model("a.nam", small_wavenet(3)), 256);
    const std::uint64_t id = runtime->create_instance(options, kTimeout).instance_id;
    std::vector<float> in(256);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    double energy = 0;
    std::uint64_t position = 0;
    for (std::uint64_t block = 1; block <= 4; ++block) {
        const LiveProcessResult r = runtime->process_block(id, in, position, block, soon(5000));
        ASSERT_EQ(r.samples.size(), 256u);
        EXPECT_NE(r.runtime_stamp, 0u);
        for (float s : r.samples) {
            ASSERT_TRUE(std::isfinite(s));
            energy += static_cast<double>(s) * s;
        }
        position += 256;
    }
    EXPECT_GT(energy, 0.0) << "the model produces sound";
    EXPECT_EQ(runtime->set_controls(id, {}, {}, std::nullopt, true, position, kTimeout), 2u);
    const LiveProcessResult bypassed = runtime->process_block(id, in, position, 5, soon(5000));
    EXPECT_TRUE(bypassed.bypassed);
    EXPECT_EQ(bypassed.samples, in);
    runtime->destroy_instance(id, kTimeout);
    EXPECT_EQ(f.log->built, 0);
}

TEST(RealModelWorker, unloadable_models_are_refused_as_such) {
    REQUIRE_WORKER();
    RealFixture f;
    struct Case {
        const char* name;
        std::string bytes;
        const char* kind;
    };
    const Case cases[] = {
        {"not JSON", "this is not a model", "nam"},
        {"a shape the worker does not run", "{\"version\":\"0.5.4\",\"architecture\":\"Linear\",\"config\":{},\"weights\":[1]}", "nam"},
        {"a model at another sample rate", small_wavenet(5, 44100.0), "nam"},
        {"a binary model without its header", std::string(400, '\x01'), "namb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LiveEffectOptions options = model_options(f.write_model(std::string("bad.") + c.kind, c.bytes), 128, c.kind);
        EXPECT_THROW(nm::ModelProcess(helper_for(staged_worker(kWorker)), options, kTimeout, {}), NativeModelUnsupported);
        // Through the runtime, a pedal that requires the worker tells the user; one that
        // does not falls back.
        auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker)), recording_factory(f.log), 4, test_identity);
        LiveEffectOptions required = options;
        required.native_nam_required = true;
        EXPECT_THROW(runtime->create_instance(required, kTimeout), NativeModelUnsupported);
        EXPECT_EQ(runtime->create_instance(options, kTimeout).session_id, 7u);
    }
}

TEST(RealModelWorker, a_digest_that_does_not_match_the_model_is_a_staging_refusal) {
    REQUIRE_WORKER();
    RealFixture f;
    LiveEffectOptions options = model_options(f.write_model("a.nam", small_wavenet(9)), 128);
    options.assets[0].sha256 = digest_of_bytes("something else");
    try {
        nm::ModelProcess p(helper_for(staged_worker(kWorker)), options, kTimeout, {});
        FAIL() << "loaded";
    } catch (const std::exception& e) {
        // The refusal names the stage; once the worker's exit status is collected, it is
        // reported as an exit (a worker slow to exit is stopped and keeps the refusal).
        const std::string what = e.what();
        EXPECT_TRUE(what == "Native model helper exited stage 2" || what == "Native model helper refused stage 2") << what;
    }
}

TEST(RealModelWorker, realtime_pairs_of_real_workers_play) {
    REQUIRE_WORKER();
    RealFixture f;
    testing::internal::CaptureStderr();
    auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker), true), recording_factory(f.log), 4, test_identity);
    const std::uint64_t a = runtime->create_instance(model_options(f.write_model("a.nam", small_wavenet(1))), kTimeout).instance_id;
    const std::uint64_t b = runtime->create_instance(model_options(f.write_model("b.nam", small_wavenet(2))), kTimeout).instance_id;
    testing::internal::GetCapturedStderr();
    const std::vector<float> in = ramp(128);
    for (std::uint64_t block = 1; block <= 3; ++block) {
        const auto deadline = soon(5000);
        const auto r = runtime->process_pair({orvex::appliance::LiveProcessRequest{a, in, (block - 1) * 128, block, deadline},
                                              orvex::appliance::LiveProcessRequest{b, in, (block - 1) * 128, block, deadline}});
        EXPECT_EQ(r[0].samples.size(), 128u);
        EXPECT_NE(r[0].samples, r[1].samples) << "two different models";
    }
}

// A worker stopped for a while in the middle of a stream (SIGSTOP, then SIGCONT: a worker
// preempted on a loaded machine) misses the deadlines of the blocks that come meanwhile;
// those come back dry, and every block after the stall's last is the model's again,
// exactly as an unstalled worker plays the same stream: the worker got every block once
// and in order. The blocks during the stall are due 2 ms after they are sent; the others
// get 5 s, so that only the stall makes a block late.
TEST(RealModelWorker, a_stopped_and_continued_worker_plays_every_block_after_the_stall) {
    REQUIRE_WORKER();
    RealFixture f;
    const fs::path model = f.write_model("a.nam", small_wavenet(3));
    constexpr std::uint64_t kBlocks = 160;
    std::vector<float> stream(kBlocks * 128);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = 0.4f * std::sin(static_cast<float>(i) * 0.031f);
    const auto block_of = [&](std::uint64_t block) {
        return std::span<const float>(stream.data() + (block - 1) * 128, 128);
    };
    // The unstalled reference.
    std::vector<std::vector<float>> reference;
    {
        auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker)), recording_factory(f.log), 4, test_identity);
        const std::uint64_t id = runtime->create_instance(model_options(model), kTimeout).instance_id;
        for (std::uint64_t block = 1; block <= kBlocks; ++block) {
            const LiveProcessResult r = runtime->process_block(id, block_of(block), (block - 1) * 128, block, soon(5000));
            reference.emplace_back(r.samples.begin(), r.samples.end());
        }
    }
    for (const int stall_ms : {10, 20, 50, 90}) {
        SCOPED_TRACE(std::to_string(stall_ms) + " ms");
        auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker)), recording_factory(f.log), 4, test_identity);
        const std::uint64_t id = runtime->create_instance(model_options(model), kTimeout).instance_id;
        const std::vector<pid_t> workers = orvex::test::descendants_named("orvex-native-mo");
        ASSERT_EQ(workers.size(), 1u);
        // play() leaves the block number alone: the comparisons below read it beside the
        // call, and the order in which a function's arguments are evaluated is the
        // compiler's.
        const auto play = [&](std::uint64_t block, std::chrono::steady_clock::time_point deadline) {
            const LiveProcessResult r = runtime->process_block(id, block_of(block), (block - 1) * 128, block, deadline);
            EXPECT_EQ(r.sample_position, (block - 1) * 128) << "block " << block;
            return std::vector<float>(r.samples.begin(), r.samples.end());
        };
        std::uint64_t block = 1;
        for (; block <= 40; ++block) ASSERT_EQ(play(block, soon(5000)), reference[block - 1]) << "block " << block;

        ASSERT_TRUE(orvex::test::stop_and_wait(workers[0]));
        const auto stalled = std::chrono::steady_clock::now();
        std::uint64_t dry = 0;
        for (; std::chrono::steady_clock::now() - stalled < std::chrono::milliseconds(stall_ms); ++block, ++dry) {
            const std::vector<float> expected(block_of(block).begin(), block_of(block).end());
            ASSERT_EQ(play(block, soon(2)), expected) << "block " << block << " of the stall is dry";
        }
        ASSERT_TRUE(orvex::test::continue_and_wait(workers[0]));
        EXPECT_GE(dry, 1u);
        const std::uint64_t last_of_stall = block - 1;
        ASSERT_LT(last_of_stall, kBlocks) << "blocks are left after the stall";
        for (; block <= kBlocks; ++block) {
            ASSERT_EQ(play(block, soon(5000)), reference[block - 1]) << "block " << block << " after the stall's last, " << last_of_stall;
        }
        runtime->destroy_instance(id, kTimeout);
    }
}

// Two real-time workers played as a pair, either of them stopped for a while: only the stopped
// worker's blocks come back dry; the other's are its model's output all along (both blocks
// are sent before either reply is awaited), and after the stall both play as an unstalled
// pair plays the same stream.
TEST(RealModelWorker, a_stopped_worker_of_a_pair_leaves_the_other_playing) {
    REQUIRE_WORKER();
    RealFixture f;
    const fs::path models[] = {f.write_model("a.nam", small_wavenet(1)), f.write_model("b.nam", small_wavenet(2))};
    constexpr std::uint64_t kBlocks = 30;
    std::vector<float> stream(kBlocks * 128);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = 0.4f * std::sin(static_cast<float>(i) * 0.031f);
    const auto block_of = [&](std::uint64_t block) {
        return std::span<const float>(stream.data() + (block - 1) * 128, 128);
    };
    struct Pair {
        std::unique_ptr<orvex::service::SharedRuntimeBackend> runtime;
        std::uint64_t ids[2] = {};
        pid_t workers[2] = {-1, -1};
    };
    const auto make_pair = [&] {
        Pair p;
        // 128-frame real-time workers: the pairs whose two blocks are computed at once.
        p.runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker), true), recording_factory(f.log),
                                                       4, test_identity);
        testing::internal::CaptureStderr();  // a worker left on standard scheduling says so
        for (int side = 0; side < 2; ++side) {
            const std::vector<pid_t> before = orvex::test::descendants_named("orvex-native-mo");
            p.ids[side] = p.runtime->create_instance(model_options(models[side]), kTimeout).instance_id;
            for (const pid_t pid : orvex::test::descendants_named("orvex-native-mo"))
                if (std::find(before.begin(), before.end(), pid) == before.end()) p.workers[side] = pid;
        }
        testing::internal::GetCapturedStderr();
        return p;
    };
    const auto play = [&](Pair& p, std::uint64_t block, std::chrono::steady_clock::time_point deadline) {
        const auto r = p.runtime->process_pair(
            {orvex::appliance::LiveProcessRequest{p.ids[0], block_of(block), (block - 1) * 128, block, deadline},
             orvex::appliance::LiveProcessRequest{p.ids[1], block_of(block), (block - 1) * 128, block, deadline}});
        return std::array<std::vector<float>, 2>{std::vector<float>(r[0].samples.begin(), r[0].samples.end()),
                                                 std::vector<float>(r[1].samples.begin(), r[1].samples.end())};
    };
    std::vector<std::array<std::vector<float>, 2>> reference;
    {
        Pair p = make_pair();
        for (std::uint64_t block = 1; block <= kBlocks; ++block) reference.push_back(play(p, block, soon(5000)));
    }
    for (const std::size_t stopped : {0u, 1u}) {
        SCOPED_TRACE(stopped == 0 ? "the first worker stopped" : "the second worker stopped");
        Pair p = make_pair();
        const pid_t* workers = p.workers;
        ASSERT_GT(workers[stopped], 0);
        std::uint64_t block = 1;
        for (; block <= 10; ++block) ASSERT_EQ(play(p, block, soon(5000)), reference[block - 1]) << "block " << block;
        ASSERT_TRUE(orvex::test::stop_and_wait(workers[stopped]));
        for (const std::uint64_t last = block + 2; block < last; ++block) {
            const auto r = play(p, block, soon(200));
            EXPECT_EQ(r[stopped], std::vector<float>(block_of(block).begin(), block_of(block).end()))
                << "block " << block << " of the stopped worker is dry";
            EXPECT_EQ(r[1 - stopped], reference[block - 1][1 - stopped]) << "block " << block << " of the other is played";
        }
        ASSERT_TRUE(orvex::test::continue_and_wait(workers[stopped]));
        for (; block <= kBlocks; ++block) ASSERT_EQ(play(p, block, soon(5000)), reference[block - 1]) << "block " << block;
    }
}

// A model worker that dies (killed as the kernel's memory killer would kill it) takes only
// its own pedal down: the gateway reports the block that met the dead worker, counts one
// isolated failure, answers the pedal's later blocks with "gateway instance awaits
// recovery", and the other pedal plays on. A new pedal gets a worker of its own.
TEST(RealModelWorker, a_killed_worker_fails_only_its_pedal_and_the_gateway_goes_on) {
    REQUIRE_WORKER();
    RealFixture f;
    const fs::path models[] = {f.write_model("a.nam", small_wavenet(3)), f.write_model("b.nam", small_wavenet(4))};
    namespace sv = orvex::service;
    namespace mr = orvex::appliance::model_renderers;
    sv::RecoveringRuntimeGateway gateway(
        [](std::string_view sha) { return orvex::appliance::ResolvedEffect{std::string(sha), "nam-renderer.so", 4096, {}}; },
        [&] { return nm::make_native_model_runtime_with(helper_for(staged_worker(kWorker)), recording_factory(f.log), 4, test_identity); },
        sv::GatewayRecoveryLimits{4, 3, 3, 30000, false},
        [&](const orvex::appliance::AssetReference& reference) {
            for (const fs::path& model : models) {
                if (asset_for(model).sha256 == reference.sha256) return asset_for(model);
            }
            throw std::runtime_error("unknown model");
        });
    const auto create = [&](const fs::path& model) {
        const ResolvedAsset asset = asset_for(model);
        sv::GatewayCreateRequest request;
        request.effect_sha256 = std::string(mr::nam_renderer_identity());
        request.abi = "direct-v2";
        request.block_frames = 256;
        request.native_nam_required = true;
        request.assets = {{asset.slot, asset.sha256, asset.kind, asset.size_bytes}};
        return gateway.create_instance(request).instance_id;
    };
    const std::vector<float> in = ramp(256);
    std::map<std::uint64_t, std::uint64_t> next_sequence;
    const auto play = [&](std::uint64_t id) {
        const std::uint64_t sequence = ++next_sequence[id];
        sv::GatewayProcessRequest block;
        block.instance_id = id;
        block.sequence = sequence;
        block.sample_position = (sequence - 1) * 256;
        block.frames = 256;
        block.channels = 1;
        block.deadline = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(soon(5000).time_since_epoch()).count());
        block.samples = in;
        return gateway.process_block(block);
    };
    const auto failure = [&](std::uint64_t id) {
        try {
            play(id);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("played");
    };

    const std::uint64_t a = create(models[0]);
    const std::vector<pid_t> first = orvex::test::descendants_named("orvex-native-mo");
    ASSERT_EQ(first.size(), 1u) << "one worker for the first pedal";
    const std::uint64_t b = create(models[1]);
    ASSERT_EQ(play(b).samples.size(), 256u);
    ASSERT_EQ(play(a).samples.size(), 256u);

    ASSERT_TRUE(orvex::test::kill_and_wait(first[0]));
    EXPECT_EQ(failure(a), kProtocol);  // the block that met the dead worker
    // One isolated failure: the runtime itself still answers, so it is not replaced.
    sv::GatewayRecoveryStats stats = gateway.recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 1u);
    EXPECT_EQ(stats.shared_runtime_failures, 0u);
    EXPECT_TRUE(stats.runtime_available);
    EXPECT_EQ(failure(a), "gateway instance awaits recovery");
    EXPECT_EQ(failure(a), "gateway instance awaits recovery");
    // The other pedal's worker is untouched and plays on where it was.
    const sv::GatewayProcessResult b_after = play(b);
    EXPECT_EQ(b_after.sample_position, 256u);
    EXPECT_EQ(b_after.samples.size(), 256u);
    EXPECT_NE(b_after.samples, std::vector<float>(256, 0.0f));

    // The dead pedal is destroyed; a new one gets a new worker and plays.
    gateway.destroy_instance(a);
    const std::uint64_t again = create(models[0]);
    EXPECT_NE(again, a);
    const auto workers = orvex::test::descendants_named("orvex-native-mo");
    EXPECT_EQ(workers.size(), 2u);
    for (const pid_t pid : workers) EXPECT_NE(pid, first[0]);
    EXPECT_EQ(play(again).samples.size(), 256u);
    stats = gateway.recovery_stats();
    EXPECT_EQ(stats.active_instances, 2u);
    EXPECT_EQ(stats.recovery_attempts, 0u);
    gateway.destroy_instance(again);
    gateway.destroy_instance(b);
}

}  // namespace
