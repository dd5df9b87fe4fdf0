#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "app/processor/host_rate_adapter.hpp"

namespace orvex::plugin {
namespace {

AudioProfile fixed_profile(double rate, int block) {
    return select_audio_profile(rate, block, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, false);
}

float tone(std::size_t n, double rate) {
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / rate));
}

TEST(HostRateAdapter, at_the_guest_rate_it_only_delays_by_the_converter_delay) {
    AudioProfile profile = fixed_profile(44100, 256);
    profile.converter_delay = 96;  // as raised by a quantum phase
    auto adapter = std::make_unique<HostRateAdapter>(profile);
    std::vector<float> in(256), guest(512), out(256), played;
    for (std::size_t call = 0; call < 4; ++call) {
        for (std::size_t i = 0; i < 256; ++i) in[i] = static_cast<float>(call * 256 + i + 1);
        ASSERT_EQ(adapter->convert_host_input(in.data(), 256, guest.data()), 256);
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(guest[i], in[i]);
        ASSERT_TRUE(adapter->accept_guest_output(guest.data(), 256));
        ASSERT_TRUE(adapter->render_host_output(out.data(), 256));
        played.insert(played.end(), out.begin(), out.end());
    }
    for (std::size_t n = 0; n < played.size(); ++n) {
        const float expected = n < 96 ? 0.0f : static_cast<float>(n - 96 + 1);
        ASSERT_EQ(played[n], expected) << n;
    }
}

// Host audio converted to the guest rate and straight back plays the input delayed by
// exactly the profile's converter delay, at every rate and block size, without drift.
TEST(HostRateAdapter, round_trips_keep_a_fixed_latency_at_every_rate_and_block) {
    for (const double rate : {48000.0, 88200.0, 96000.0}) {
        for (const std::size_t block : {1u, 64u, 173u, 256u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << block << " frames");
            const AudioProfile profile = fixed_profile(rate, 256);
            ASSERT_TRUE(profile.ok);
            auto adapter = std::make_unique<HostRateAdapter>(profile);
            const std::size_t delay = profile.converter_delay;
            const std::size_t total = static_cast<std::size_t>(rate) / 4;  // a quarter second
            std::vector<float> in(block), guest(512), out(block), played;
            std::size_t fed = 0, short_calls = 0;
            std::uint64_t max_queue = 0;
            while (fed < total) {
                for (std::size_t i = 0; i < block; ++i) in[i] = tone(fed + i, rate);
                const std::uint16_t produced = adapter->convert_host_input(in.data(), block, guest.data());
                if (produced != 0) {
                    ASSERT_TRUE(adapter->accept_guest_output(guest.data(), produced));
                }
                if (!adapter->render_host_output(out.data(), block)) ++short_calls;
                max_queue = std::max(max_queue, adapter->queued());
                played.insert(played.end(), out.begin(), out.end());
                fed += block;
            }
            EXPECT_EQ(short_calls, 0u);
            EXPECT_LE(max_queue, delay + block + 3);  // no build-up: the queue stays near its preload
            double worst = 0.0;
            for (std::size_t n = delay + 64; n < played.size(); ++n)
                worst = std::max(worst, std::fabs(double(played[n]) - tone(n - delay, rate)));
            EXPECT_LT(worst, 2e-3);
            for (std::size_t n = 0; n < delay; ++n) ASSERT_EQ(played[n], 0.0f);
        }
    }
}

TEST(HostRateAdapter, steady_48k_blocks_give_235_or_236_guest_frames) {
    auto adapter = std::make_unique<HostRateAdapter>(fixed_profile(48000, 256));
    std::vector<float> in(256, 0.25f), guest(512);
    std::size_t guest_total = 0, host_total = 0;
    for (int call = 0; call < 200; ++call) {
        const std::uint16_t n = adapter->convert_host_input(in.data(), 256, guest.data());
        if (call >= 2) {
            EXPECT_TRUE(n == 235 || n == 236) << n;
            guest_total += n;
            host_total += 256;
        }
    }
    EXPECT_NEAR(double(host_total) / double(guest_total), 48000.0 / 44100.0, 1e-4);
}

TEST(HostRateAdapter, refuses_bad_counts_and_sanitises_input) {
    auto adapter = std::make_unique<HostRateAdapter>(fixed_profile(48000, 256));
    std::vector<float> in(600, 0.1f), guest(512), out(256, 1.0f);
    EXPECT_EQ(adapter->convert_host_input(in.data(), 257, guest.data()), 0);
    EXPECT_EQ(adapter->convert_host_input(in.data(), 0, guest.data()), 0);
    EXPECT_EQ(adapter->convert_host_input(nullptr, 16, guest.data()), 0);
    EXPECT_FALSE(adapter->accept_guest_output(in.data(), 0));
    EXPECT_FALSE(adapter->accept_guest_output(in.data(), 513));
    EXPECT_EQ(adapter->queued(), adapter->profile().converter_delay);  // nothing changed

    in[3] = std::numeric_limits<float>::quiet_NaN();
    in[9] = std::numeric_limits<float>::infinity();
    for (int call = 0; call < 4; ++call) {
        const std::uint16_t n = adapter->convert_host_input(in.data(), 256, guest.data());
        for (std::uint16_t i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(guest[i]));
    }

    auto empty = std::make_unique<HostRateAdapter>(fixed_profile(44100, 256));
    EXPECT_FALSE(empty->render_host_output(out.data(), 256));
    for (float s : out) EXPECT_EQ(s, 0.0f);
}

// The resampler takes outputs four at a time where it can; asked for one output per call
// it takes them one at a time. Both ways must give the same bits, through the first
// outputs after a reset (taps before the first sample), odd call sizes, non-finite input
// and samples near the largest float.
TEST(HostRateAdapter, the_resampler_gives_the_same_bits_four_at_a_time_as_one_at_a_time) {
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {
        {48000, 44100}, {44100, 48000}, {96000, 44100}, {44100, 96000}, {88200, 44100}, {8000, 44100}};
    for (const auto& [from, to] : rates) {
        SCOPED_TRACE(::testing::Message() << from << " -> " << to);
        auto batched = std::make_unique<HostRateAdapter::SincResampler>();
        auto single = std::make_unique<HostRateAdapter::SincResampler>();
        batched->configure(from, to);
        single->configure(from, to);
        std::uint64_t state = 12345;
        std::vector<float> in(251), a(4096), b(4096);
        for (int call = 0; call < 60; ++call) {
            const std::size_t count = 17 + static_cast<std::size_t>(call * 37) % 235;
            for (std::size_t i = 0; i < count; ++i) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                in[i] = static_cast<float>(static_cast<double>(state >> 40) / 8388608.0 - 1.0);
            }
            if (call == 5) in[3] = std::numeric_limits<float>::quiet_NaN();
            if (call == 7) in[4] = -std::numeric_limits<float>::infinity();
            if (call == 9)
                for (std::size_t i = 0; i < count; ++i) in[i] = i % 2 == 0 ? 3.3e38f : -3.3e38f;
            ASSERT_TRUE(batched->push(in.data(), count));
            ASSERT_TRUE(single->push(in.data(), count));
            const std::size_t made = batched->produce(a.data(), a.size());
            std::size_t one = 0;
            while (one < b.size() && single->produce(b.data() + one, 1) == 1) ++one;
            ASSERT_EQ(made, one);
            for (std::size_t i = 0; i < made; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "call " << call << ", output " << i;
        }
    }
}

TEST(HostRateAdapter, refuses_profiles_it_cannot_serve) {
    EXPECT_THROW(HostRateAdapter{select_audio_profile(44100, 64, 1, 2, RenderPolicy::realtime, ProcessingMode::Fixed, false)},
                 std::invalid_argument);
    AudioProfile two = fixed_profile(44100, 64);
    two.host_channels = 2;
    try {
        HostRateAdapter adapter(two);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid host-rate adapter profile");
    }
    HostRateAdapter::SincResampler resampler;
    EXPECT_THROW(resampler.configure(0, 44100), std::invalid_argument);
}

}  // namespace
}  // namespace orvex::plugin
