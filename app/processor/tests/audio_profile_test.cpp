/*
 * Pins the numbers and error texts that `select_audio_profile` returns for a host rate, block
 * size, bus layout, render policy and mode. One table covers accepted realtime setups and a second
 * covers refusals, each row being an independent call. The last test covers rate rounding, offline
 * rendering and the conversion of guest delays to host samples. Expected values are literals
 * rather than recomputed formulas, so a change to the latency arithmetic shows up as a failing
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/processor/audio_profile.hpp"

namespace orvex::plugin {
namespace {

// The first four fields are inputs, the last five the expected results. Rows are filled by
// position, so a new field must go in at the same place in each row.
struct ProfileCase {
    ProcessingMode mode;
    double rate;
    int block;
    bool standalone;
    int latency, bridge, converter, guest, limit;
};

TEST(AudioProfile, realtime_profiles_divide_the_latency_as_documented) {
    // At 44100 the converter adds nothing and the parts can be checked by hand: Fixed gives 224 +
    // 128 = 352, Mixing 2048 + 256 = 2304, and Live's 256 is the bridge alone. The Fixed limit of
    // 557 at 96000 matches 256 guest frames scaled by 96000 / 44100 (557.28) and rounded down.
    const ProfileCase cases[] = {
        {ProcessingMode::Live, 44100, 128, false, 256, 256, 0, 128, 256},
        {ProcessingMode::Live, 48000, 128, false, 256, 202, 36, 202, 219},
        {ProcessingMode::Live, 88200, 128, false, 256, 103, 50, 103, 206},
        {ProcessingMode::Live, 96000, 128, false, 256, 93, 54, 93, 202},
        {ProcessingMode::Mixing, 44100, 256, false, 2304, 2048, 0, 256, 256},
        {ProcessingMode::Mixing, 48000, 256, false, 2304, 1827, 37, 256, 256},
        {ProcessingMode::Mixing, 96000, 1024, false, 3072, 1130, 55, 256, 1024},
        {ProcessingMode::Fixed, 44100, 64, true, 352, 224, 0, 128, 64},
        {ProcessingMode::Fixed, 44100, 1024, false, 384, 256, 0, 128, 256},
        {ProcessingMode::Fixed, 48000, 64, true, 400, 206, 36, 128, 64},
        {ProcessingMode::Fixed, 48000, 256, false, 454, 256, 36, 128, 256},
        {ProcessingMode::Fixed, 88200, 128, true, 690, 192, 50, 128, 128},
        {ProcessingMode::Fixed, 88200, 256, false, 818, 256, 50, 128, 256},
        {ProcessingMode::Fixed, 96000, 1024, false, 889, 256, 53, 128, 557},
    };
    for (const ProfileCase& c : cases) {
        // All rows fail at the same source lines, so the trace names the row. The mode is cast
        // because a scoped enum has no stream output of its own.
        SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.rate << " [" << c.block << "]");
        const AudioProfile p = select_audio_profile(c.rate, c.block, 1, 1, RenderPolicy::realtime, c.mode, c.standalone);
        // A refused row ends the whole test here, leaving later rows unchecked; the mismatches
        // below let the loop carry on.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.latency, c.latency);
        EXPECT_EQ(p.bridge_latency, c.bridge);
        EXPECT_EQ(p.converter_delay, c.converter);
        EXPECT_EQ(p.guest_block, c.guest);
        EXPECT_EQ(p.host_block_limit, static_cast<std::uint32_t>(c.limit));
        // The rates are whole numbers that a double holds exactly, so the direct comparison is
        // reliable.
        EXPECT_EQ(p.resampling, c.rate != 44100);
    }
}

TEST(AudioProfile, refusals_name_the_first_broken_rule) {
    struct Refusal {
        double rate;
        int block, in, out;
        RenderPolicy policy;
        ProcessingMode mode;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Some rows break two rules to fix the order of the checks: the first has both a NaN rate and
    // 2-in, 1-out buses, and the bus message must win.
    const Refusal cases[] = {
        {nan, 64, 2, 1, RenderPolicy::realtime, ProcessingMode::Fixed, "Veltrix effects require matching mono input and output buses"},
        {44100, 64, 1, 2, RenderPolicy::realtime, ProcessingMode::Fixed, "Veltrix effects require matching mono input and output buses"},
        {44099.4, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, "supported host rates are 44.1, 48, 88.2, and 96 kHz"},
        {nan, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, "supported host rates are 44.1, 48, 88.2, and 96 kHz"},
        {inf, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, "supported host rates are 44.1, 48, 88.2, and 96 kHz"},
        {44100, 0, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, "the host block limit must be positive"},
        {44100, 5000, 1, 1, RenderPolicy::realtime, ProcessingMode::Mixing, "mixing host ceiling exceeds 4096 samples"},
        {44100, 257, 1, 1, RenderPolicy::realtime, ProcessingMode::Live, "realtime host blocks must contain no more than 256 samples"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.error);
        const AudioProfile p = select_audio_profile(c.rate, c.block, c.in, c.out, c.policy, c.mode, false);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
    }
    // A refused Mixing block still sizes the latency from its clamped value.
    const AudioProfile big = select_audio_profile(44100, 5000, 1, 1, RenderPolicy::realtime, ProcessingMode::Mixing, false);
    // 5000 is clamped to 4096, and 2048 + 4096 gives the latency of 6144.
    EXPECT_EQ(big.host_block_limit, 4096u);
    EXPECT_EQ(big.latency, 6144);
    const AudioProfile zero = select_audio_profile(44100, 0, 1, 1, RenderPolicy::realtime, ProcessingMode::Mixing, false);
    // Zero is raised to 1, yet the latency equals that of a 256-frame block (2048 + 256), so small
    // blocks do not shrink it further.
    EXPECT_EQ(zero.host_block_limit, 1u);
    EXPECT_EQ(zero.latency, 2304);
}

TEST(AudioProfile, near_rates_round_and_offline_live_takes_large_blocks) {
    // Rounds to the nearest whole rate; the refusal table holds the other side, where 44099.4
    // becomes 44099 and is rejected.
    EXPECT_EQ(select_audio_profile(44099.6, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, false).host_rate, 44100u);
    EXPECT_EQ(select_audio_profile(47999.6, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, false).host_rate, 48000u);
    // The same 257-frame Live block is refused under the realtime policy. Offline it passes, with
    // no bridge latency.
    const AudioProfile offline = select_audio_profile(44100, 257, 1, 1, RenderPolicy::non_realtime, ProcessingMode::Live, false);
    ASSERT_TRUE(offline.ok);
    EXPECT_EQ(offline.guest_block, 256);
    EXPECT_EQ(offline.bridge_latency, 0);
    EXPECT_EQ(offline.converter_delay, 256);
    // The Mixing ceiling is inclusive.
    EXPECT_TRUE(select_audio_profile(44100, 4096, 1, 1, RenderPolicy::realtime, ProcessingMode::Mixing, false).ok);
    // 128 × 48000 / 44100 is 139.32, which must come out as 139 and not be rounded up; at 88200
    // the factor is exactly 2.
    EXPECT_EQ(guest_delay_in_host_samples(128, 48000), 139);
    EXPECT_EQ(guest_delay_in_host_samples(128, 88200), 256);
}

}  // namespace
}  // namespace orvex::plugin
