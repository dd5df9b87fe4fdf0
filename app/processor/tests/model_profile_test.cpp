// Whether a board's neural-amp-model nodes can run under a profile: a table over the
// processing mode, real-time or offline rendering, mono or dual mono, the engine's
// dual-mono capability and the number of model nodes, with the text of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/processor/model_profile.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

constexpr const char* kLive = "NAM requires Mixing mode for fixed-size DSP blocks. Board retained; audio is dry fallback.";
constexpr const char* kFour =
    "This engine can run up to four independent NAM workers in real time, including four mono models or two "
    "dual-mono models. Render larger NAM boards offline. Board retained; audio is dry fallback.";
constexpr const char* kOne =
    "This engine permits one mono NAM worker in real time. Render stereo or multiple NAMs offline. Board retained; "
    "audio is dry fallback.";

// A board of `models` model nodes and one plain effect.
std::shared_ptr<const pedalboard::Snapshot> board(std::size_t models, std::uint8_t channels) {
    std::vector<pedalboard::Node> nodes;
    pedalboard::Node plain;
    plain.id = "boost";
    plain.effectSha256 = std::string(64, 'a');
    nodes.push_back(plain);
    for (std::size_t i = 0; i < models; ++i) {
        pedalboard::Node model;
        model.id = "amp" + std::to_string(i);
        model.effectSha256 = std::string(appliance::model_renderers::nam_renderer_identity());
        model.abi = "direct-v2";
        model.assets = {{0, std::string(63, 'c') + static_cast<char>('0' + i), "nam", 1000}};
        nodes.push_back(model);
    }
    return pedalboard::Snapshot::create(std::move(nodes), channels, 256);
}

// The text validate_model_profile throws, or "" when the board may run.
std::string verdict(ProcessingMode mode, RenderPolicy policy, std::size_t models, std::uint8_t channels, bool dual) {
    const AudioProfile profile = select_audio_profile(44100, 128, 1, 1, policy, mode, false);
    EXPECT_TRUE(profile.ok) << profile.error;
    try {
        validate_model_profile(*board(models, channels), profile, channels, dual);
        return "";
    } catch (const ModelProfileError& error) {
        return error.what();
    }
}

TEST(ModelProfile, counts_model_workers_against_the_engines_limit_and_passes_offline_renders) {
    constexpr auto Fixed = ProcessingMode::Fixed;
    constexpr auto Mixing = ProcessingMode::Mixing;
    constexpr auto Live = ProcessingMode::Live;
    constexpr auto Realtime = RenderPolicy::realtime;
    constexpr auto Offline = RenderPolicy::non_realtime;
    const struct {
        ProcessingMode mode;
        RenderPolicy policy;
        std::size_t models;
        std::uint8_t channels;
        bool dual;
        const char* expected;
    } cases[] = {
        {Fixed, Realtime, 0, 2, false, ""},        // no model: nothing to count
        {Live, Realtime, 0, 1, false, ""},
        {Fixed, Realtime, 1, 1, false, ""},        // one mono worker without the capability
        {Fixed, Realtime, 2, 1, false, kOne},
        {Fixed, Realtime, 1, 2, false, kOne},      // dual mono is two workers
        {Fixed, Realtime, 4, 1, true, ""},         // four mono models with the capability
        {Mixing, Realtime, 2, 2, true, ""},        // two dual-mono models
        {Fixed, Realtime, 5, 1, true, kFour},
        {Mixing, Realtime, 3, 2, true, kFour},
        {Fixed, Offline, 8, 2, false, ""},         // an offline render takes any board
        {Mixing, Offline, 8, 1, true, ""},
        {Live, Realtime, 1, 1, true, kLive},       // Live mode has no fixed-size blocks
        {Live, Offline, 1, 1, false, kLive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << (c.policy == Offline ? " offline" : "")
                                          << ", " << c.models << " models, " << int{c.channels} << " channels"
                                          << (c.dual ? ", dual-mono capability" : ""));
        EXPECT_EQ(verdict(c.mode, c.policy, c.models, c.channels, c.dual), c.expected);
    }
}

}  // namespace
}  // namespace orvex::plugin
