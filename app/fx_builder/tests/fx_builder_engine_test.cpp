// The effect the FX builder builds, played through the real installed engine. As root the
// test installs the engine into a fresh prefix and starts the installed service as an
// ordinary user it creates (the engine socket is the user's); the build workflow builds,
// publishes and installs the ARM test gain effect from the scripted builder into a real
// library; its installed binary goes into the user's engine store; then, as that user, a
// board of the effect as Add to Pedalboard makes it plays a tone through the service, once
// with the effect on and once bypassed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "app/fx_builder/tests/fx_workflow_fixture.hpp"
#include "app/preset_builder/tests/support/installed_engine.hpp"
#include "client/engine_client.hpp"
#include "client/location.hpp"

namespace orvex::plugin::backend::testing {
namespace {

namespace fs = std::filesystem;
using preset_builder::testing::AsUser;
using preset_builder::testing::InstalledEngine;

constexpr std::uint16_t kFrames = 256;

class FxBuiltEffectOnTheEngine : public FxCloudTest {
protected:
    void SetUp() override {
        auto const why = engine.prepare();
        if (!why.empty()) GTEST_SKIP() << why;
        FxCloudTest::SetUp();
    }
    void TearDown() override {
        if (account) FxCloudTest::TearDown();
        engine.release();
    }

    // The peak of the output over blocks 8 to 31 of a 220 Hz tone at 0.1, and of that input.
    std::pair<float, float> play(pedalboard::Node const& node) {
        AsUser as(engine.user);
        service::EngineClient client(service::default_location(), 5000);
        client.negotiate_graph(false);
        auto const info = client.create_graph(pedalboard::Snapshot::create({node}, 1, kFrames), {});
        float in_peak = 0.0f, out_peak = 0.0f;
        for (std::uint32_t k = 0; k < 32; ++k) {
            std::vector<float> input(kFrames);
            for (std::uint32_t i = 0; i < kFrames; ++i)
                input[i] = 0.1f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * (k * kFrames + i) / 44100.0));
            service::GatewayProcessRequest request;
            request.instance_id = info.instance_id;
            request.sequence = k + 1;
            request.sample_position = static_cast<std::uint64_t>(k) * kFrames;
            request.deadline = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::steady_clock::now().time_since_epoch())
                                                              .count()) +
                               5'000'000'000ull;  // generous: the ARM route runs under emulation here
            request.frames = kFrames;
            request.channels = 1;
            request.samples = input;
            auto const result = client.process_graph(info.generation, request);
            EXPECT_EQ(result.status, service::GraphProcessStatus::processed) << "block " << k;
            if (k < 8) continue;
            for (float s : input) in_peak = std::max(in_peak, std::fabs(s));
            for (float s : result.samples) out_peak = std::max(out_peak, std::fabs(s));
        }
        client.destroy_instance();
        return {in_peak, out_peak};
    }

    InstalledEngine engine;
};

TEST_F(FxBuiltEffectOnTheEngine, the_built_effect_added_to_the_board_changes_the_sound) {
    // The published record's first knob spans 0 to 1: turned fully up the gain is 3.
    cloud->shape_effect = [](catalog::Effect& effect) {
        ASSERT_FALSE(effect.knobs.empty());
        effect.knobs[0].minimum = 0;
        effect.knobs[0].maximum = 1;
        effect.knobs[0].step = 0.01;
        effect.knobs[0].default_value = 0;
    };
    ASSERT_TRUE(engine.install());
    ASSERT_TRUE(engine.start());
    BuildView view = workflow->inspect(nullptr, nullptr);
    view = workflow->generate(view, "A warm overdrive", 2, nullptr, {}, {});
    view = workflow->publish(view, nullptr, {});
    view = workflow->install(view, nullptr, {});
    ASSERT_TRUE(view.effect && view.effect->binding);

    // The library's installed binary, into the user's engine store.
    fs::path binary;
    for (auto const& e : fs::recursive_directory_iterator(library.root))
        if (e.is_regular_file() && e.path().filename().string().find(view.effect->id) != std::string::npos &&
            e.path().extension() == ".so")
            binary = e.path();
    ASSERT_FALSE(binary.empty());
    fs::copy_file(binary, engine.work / "built.so");
    ::chmod((engine.work / "built.so").c_str(), 0644);
    EXPECT_EQ(engine.import({"effect", (engine.work / "built.so").string()}), view.effect->id);

    // As Add to Pedalboard makes it, the first knob turned fully up.
    auto node = new_effect_node(*view.effect);
    node.id = "built";
    node.knobs[0] = 1.0f;
    auto const [input, on] = play(node);
    node.bypass = true;
    auto const [same_input, bypassed] = play(node);
    std::cout << "input peak " << input << ", with the built effect " << on << ", bypassed " << bypassed << '\n';
    EXPECT_NEAR(bypassed, input, input * 0.05f);
    EXPECT_NEAR(on, 3.0f * input, input * 0.15f);  // the gain effect plays at 1 + 2 x its first knob
}

}  // namespace
}  // namespace orvex::plugin::backend::testing
