// The driver and the runtime against the real model worker program: generated WaveNet
// models play, unloadable models are refused as such, and the worker's own checks meet the
// driver's error mapping.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "native_model/model_process.hpp"
#include "native_model/native_model_runtime.hpp"
#include "test_support.hpp"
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
    auto runtime = nm::make_native_model_runtime_with(helper_for(kWorker), recording_factory(f.log), 4, test_identity);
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
        EXPECT_THROW(nm::ModelProcess(helper_for(kWorker), options, kTimeout, {}), NativeModelUnsupported);
        // Through the runtime, a pedal that requires the worker tells the user; one that
        // does not falls back.
        auto runtime = nm::make_native_model_runtime_with(helper_for(kWorker), recording_factory(f.log), 4, test_identity);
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
        nm::ModelProcess p(helper_for(kWorker), options, kTimeout, {});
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
    auto runtime = nm::make_native_model_runtime_with(helper_for(kWorker, true), recording_factory(f.log), 4, test_identity);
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

}  // namespace
