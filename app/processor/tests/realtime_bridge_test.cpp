#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "app/processor/realtime_bridge.hpp"

namespace orvex::engine {
namespace {

constexpr std::uint64_t kDeadline = 1000;

std::unique_ptr<RealtimeBridge> make(std::uint16_t frames, std::uint8_t channels, std::uint16_t latency,
                                     std::uint16_t crossfade = 32) {
    return std::make_unique<RealtimeBridge>(frames, channels, latency, crossfade, 1, 0);
}

// The worker's side in a test: every waiting block comes back negated (so engine output
// and dry audio differ), completed in time.
int negate_all(RealtimeBridge& bridge, const std::function<void(AudioBlock&)>& edit = {}) {
    AudioBlock block;
    int count = 0;
    while (bridge.try_take_input(block)) {
        for (std::size_t i = 0; i < std::size_t(block.frames) * block.channels; ++i) block.samples[i] = -block.samples[i];
        block.completed_ns = kDeadline - 1;
        if (edit) edit(block);
        EXPECT_TRUE(bridge.try_publish_output(block));
        ++count;
    }
    return count;
}

// A ramp input, distinct per frame and channel.
float input_at(std::uint64_t frame, std::size_t channel) { return 1.0f + float(frame) + 0.5f * float(channel); }

struct Played {
    std::vector<float> out;  // frame-major interleaved
    std::uint64_t frames = 0;
};

// Plays `callbacks` callbacks of `frames` frames; the worker answers after each one
// unless `serve` says otherwise.
Played play(RealtimeBridge& bridge, std::uint16_t frames, std::size_t callbacks,
         const std::function<bool(std::size_t)>& serve = {}, std::uint64_t generation = 0) {
    const std::uint8_t ch = bridge.channels();
    Played run;
    std::vector<float> in(std::size_t(frames) * ch), out(in.size());
    for (std::size_t k = 0; k < callbacks; ++k) {
        for (std::uint16_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < ch; ++c) in[f * ch + c] = input_at(run.frames + f, c);
        bridge.process_callback(in.data(), out.data(), frames, ch, kDeadline, nullptr, generation, nullptr);
        run.out.insert(run.out.end(), out.begin(), out.end());
        run.frames += frames;
        if (!serve || serve(k)) negate_all(bridge);
    }
    return run;
}

float delayed(std::uint64_t frame, std::size_t channel, std::uint16_t latency) {
    return frame < latency ? 0.0f : input_at(frame - latency, channel);
}

TEST(RealtimeBridge, constructor_refuses_arguments_outside_their_ranges) {
    struct Case {
        std::uint16_t frames;
        std::uint8_t channels;
        std::uint16_t latency, crossfade;
        std::uint64_t first, origin;
        const char* error;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {0, 1, 256, 0, 1, 0, "maximum callback frames must be in 1..256"},
        {257, 1, 512, 0, 1, 0, "maximum callback frames must be in 1..256"},
        {64, 0, 256, 0, 1, 0, "channels must be in 1..2"},
        {64, 3, 256, 0, 1, 0, "channels must be in 1..2"},
        {64, 1, 63, 0, 1, 0, "latency must be between the maximum block size and 8192"},
        {64, 1, 8193, 0, 1, 0, "latency must be between the maximum block size and 8192"},
        {64, 1, 256, 257, 1, 0, "crossfade cannot exceed the fixed latency"},
        {64, 1, 256, 0, 0, 0, "invalid remote stream timeline origin"},
        {64, 1, 256, 0, 1, max - 256 + 1, "invalid remote stream timeline origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            RealtimeBridge bridge(c.frames, c.channels, c.latency, c.crossfade, c.first, c.origin);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_NO_THROW(RealtimeBridge(64, 1, 256, 0, 1, max - 256));
}

TEST(RealtimeBridge, engine_output_plays_exactly_latency_frames_late_after_the_fade_in) {
    struct Case {
        std::uint16_t frames;
        std::uint8_t channels;
        std::uint16_t latency;
    };
    for (const Case c : {Case{1, 1, 40}, Case{256, 2, 256}, Case{64, 2, 200}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << int(c.channels) << " channels");
        auto bridge = make(c.frames, c.channels, c.latency);
        const Played run = play(*bridge, c.frames, (c.latency + 64 + 512) / c.frames + 1);
        for (std::uint64_t n = 0; n < run.frames; ++n) {
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                const float got = run.out[n * c.channels + ch];
                if (n < c.latency) {
                    ASSERT_EQ(got, delayed(n, ch, c.latency)) << n;  // dry, silent start
                } else if (n >= c.latency + 32u) {
                    ASSERT_EQ(got, -delayed(n, ch, c.latency)) << n;  // engine
                }
            }
        }
        const RealtimeStats stats = bridge->stats();
        EXPECT_EQ(stats.underruns, 0u);
        EXPECT_EQ(stats.rejected, 0u);
        EXPECT_EQ(stats.dry_callbacks, 0u);  // the first latency frames are not counted
        EXPECT_GT(stats.played, 0u);
    }
}

TEST(RealtimeBridge, non_finite_input_reaches_worker_and_dry_line_as_zero) {
    auto bridge = make(4, 1, 4, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float in[4] = {nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1.0f};
    float out[4];
    ASSERT_TRUE(bridge->submit_callback(in, 4, 1, kDeadline, nullptr, 0, nullptr, nullptr));
    AudioBlock block;
    ASSERT_TRUE(bridge->try_take_input(block));
    EXPECT_EQ(block.samples[0], 0.0f);
    EXPECT_EQ(block.samples[1], 0.0f);
    EXPECT_EQ(block.samples[2], 0.0f);
    EXPECT_EQ(block.samples[3], 1.0f);
    bridge->render_deferred_output(out);
    const float next[4] = {5, 5, 5, 5};
    bridge->process_callback(next, out, 4, 1, kDeadline, nullptr, 0, nullptr);  // no engine output: dry
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
}

TEST(RealtimeBridge, rejected_callbacks_play_silence_and_keep_the_timeline) {
    auto bridge = make(64, 1, 128);
    std::vector<float> in(130, 1.0f), out(130, 7.0f);
    ASSERT_TRUE(bridge->submit_callback(in.data(), 64, 1, kDeadline, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(bridge->submit_callback(in.data(), 64, 1, kDeadline, nullptr, 0, nullptr, nullptr));  // still armed
    EXPECT_FALSE(bridge->render_deferred_output(nullptr));  // null output leaves it armed
    EXPECT_FALSE(bridge->submit_callback(in.data(), 64, 1, kDeadline, nullptr, 0, nullptr, nullptr));
    bridge->discard_deferred_output();
    EXPECT_FALSE(bridge->process_callback(in.data(), out.data(), 65, 1, kDeadline, nullptr, 0, nullptr));
    EXPECT_FALSE(bridge->process_callback(in.data(), out.data(), 64, 2, kDeadline, nullptr, 0, nullptr));
    EXPECT_FALSE(bridge->process_callback(in.data(), out.data(), 64, 1, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(bridge->process_callback(nullptr, out.data(), 64, 1, kDeadline, nullptr, 0, nullptr));
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_FALSE(bridge->process_callback(in.data(), nullptr, 64, 1, kDeadline, nullptr, 0, nullptr));
    const RealtimeStats stats = bridge->stats();
    EXPECT_EQ(stats.rejected, 7u);
    EXPECT_EQ(stats.submitted, 1u);
    EXPECT_EQ(stats.callbacks, 8u);
}

TEST(RealtimeBridge, a_silent_worker_leaves_delayed_dry_audio_and_counts_misses) {
    auto bridge = make(64, 1, 128);
    const Played run = play(*bridge, 64, 8, [](std::size_t) { return false; });
    for (std::uint64_t n = 0; n < run.frames; ++n) ASSERT_EQ(run.out[n], delayed(n, 0, 128)) << n;
    const RealtimeStats stats = bridge->stats();
    EXPECT_EQ(stats.underruns, 6u);  // every callback after the first 128 frames
    EXPECT_EQ(stats.priming_underruns, 6u);
    EXPECT_EQ(stats.played, 0u);
}

TEST(RealtimeBridge, when_output_stops_the_last_frame_is_held_and_fades_to_dry) {
    for (const std::uint16_t crossfade : {std::uint16_t{32}, std::uint16_t{0}}) {
        SCOPED_TRACE(crossfade);
        auto bridge = make(64, 1, 128, crossfade);
        // Served for the first 6 callbacks (output through frame 64 x 6 - 1), then silence.
        const Played run = play(*bridge, 64, 12, [](std::size_t k) { return k < 6; });
        const std::uint64_t last = 6 * 64 + 128;  // first frame without engine output
        const float held = -delayed(last - 1, 0, 128);
        EXPECT_EQ(run.out[last - 1], held);
        for (std::uint64_t i = 0; i < 48; ++i) {
            const std::uint64_t n = last + i;
            const float d = delayed(n, 0, 128);
            const float g = crossfade == 0 ? 0.0f : std::max(0.0f, 1.0f - float(i + 1) / crossfade);
            ASSERT_FLOAT_EQ(run.out[n], d + g * (held - d)) << i;
        }
        EXPECT_GT(bridge->stats().underruns, 0u);
        EXPECT_EQ(bridge->stats().priming_underruns, 0u);
    }
}

TEST(RealtimeBridge, an_invalid_output_block_faults_the_stream_until_a_resume) {
    struct Case {
        const char* name;
        std::function<void(AudioBlock&)> spoil;
    };
    const Case cases[] = {
        {"sequence", [](AudioBlock& b) { b.sequence += 1; }},
        {"position", [](AudioBlock& b) { b.timeline_position += 1; }},
        {"generation", [](AudioBlock& b) { b.generation += 1; }},
        {"status", [](AudioBlock& b) { b.status = 2; }},
        {"sample", [](AudioBlock& b) { b.samples[3] = std::numeric_limits<float>::quiet_NaN(); }},
        {"completion", [](AudioBlock& b) { b.completed_ns = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = make(64, 1, 128, 0);
        std::vector<float> in(64, 1.0f), out(64);
        std::size_t k = 0;
        for (; k < 6; ++k) {
            bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
            negate_all(*bridge, k == 3 ? c.spoil : std::function<void(AudioBlock&)>{});
        }
        EXPECT_TRUE(bridge->stream_faulted());
        EXPECT_GE(bridge->stats().rejected, 1u);  // the bad block, and the ones after it
        for (float s : out) EXPECT_EQ(s, 1.0f);  // dry
        const std::uint64_t submitted = bridge->stats().submitted;
        bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
        EXPECT_EQ(bridge->stats().submitted, submitted);  // nothing goes out while faulted
        // A recovery clears the fault.
        bridge->request_recovery_pause();
        bridge->discard_deferred_output();
        bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
        ASSERT_TRUE(bridge->recovery_paused());
        ASSERT_TRUE(bridge->resume_after_recovery(bridge->acknowledged_pause().first));
        bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
        EXPECT_FALSE(bridge->stream_faulted());
        EXPECT_EQ(bridge->stats().submitted, submitted + 1);
    }
}

TEST(RealtimeBridge, a_stale_block_is_skipped_whole_and_a_passed_through_block_plays_dry) {
    auto bridge = make(64, 1, 128, 0);
    // The worker holds blocks 0 to 3 back and publishes them after callback 3: at callback
    // 4 playback stands at position 128, so blocks 0 and 1 are behind it.
    const Played run = play(*bridge, 64, 6, [](std::size_t k) { return k >= 3; });
    RealtimeStats stats = bridge->stats();
    EXPECT_EQ(stats.stale, 2u);
    EXPECT_EQ(stats.max_stale_gap, 128u);
    EXPECT_EQ(stats.rejected, 0u);
    EXPECT_FALSE(bridge->stream_faulted());
    for (std::uint64_t n = 256; n < run.frames; ++n) ASSERT_EQ(run.out[n], -delayed(n, 0, 128)) << n;

    // Passed-through blocks play dry without counting a miss.
    auto pass = make(64, 1, 128, 0);
    std::vector<float> in(64), out(64);
    for (std::size_t k = 0; k < 6; ++k) {
        for (std::size_t i = 0; i < 64; ++i) in[i] = input_at(k * 64 + i, 0);
        pass->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
        negate_all(*pass, [](AudioBlock& b) { b.status = 1; });
    }
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], delayed(5 * 64 + i, 0, 128));
    EXPECT_EQ(pass->stats().underruns, 0u);
    EXPECT_GT(pass->stats().played, 0u);
}

TEST(RealtimeBridge, pause_tokens_expire_with_newer_requests) {
    auto bridge = make(64, 1, 128);
    std::vector<float> in(64, 1.0f), out(64);
    bridge->request_recovery_pause();
    bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
    const auto [token, paused] = bridge->acknowledged_pause();
    ASSERT_TRUE(paused);
    bridge->request_recovery_pause();  // no effect while paused
    EXPECT_EQ(bridge->acknowledged_pause().first, token);
    bridge->request_timeline_reset();
    EXPECT_FALSE(bridge->resume_after_recovery(token));
    bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
    const auto [fresh, again] = bridge->acknowledged_pause();
    ASSERT_TRUE(again);
    EXPECT_NE(fresh, token);
    EXPECT_TRUE(bridge->resume_after_recovery(fresh));
    EXPECT_TRUE(bridge->recovery_active());
    bridge->process_callback(in.data(), out.data(), 64, 1, kDeadline, nullptr, 0, nullptr);
    EXPECT_FALSE(bridge->recovery_active());
}

TEST(RealtimeBridge, after_a_resume_the_first_latency_frames_are_dry_and_counted) {
    auto bridge = make(64, 1, 128, 32);
    play(*bridge, 64, 6);  // running, engine output audible
    bridge->request_recovery_pause();
    play(*bridge, 64, 1);  // acknowledges: dry
    const std::uint64_t dry_before = bridge->stats().dry_frames;
    ASSERT_TRUE(bridge->resume_after_recovery());
    const Played after = play(*bridge, 64, 6);
    // Resume callback plus the next one are warm-up: 128 frames, counted.
    EXPECT_EQ(bridge->stats().dry_frames - dry_before, 128u);
    EXPECT_EQ(bridge->stats().underruns, 0u);
    (void)after;
}

TEST(RealtimeBridge, a_reset_with_a_prepared_start_runs_at_once_from_sequence_one) {
    auto bridge = make(64, 1, 128);
    bridge->request_recovery_pause();
    std::vector<float> in(64, 1.0f), out(64);
    const std::uint64_t token = bridge->request_timeline_reset();
    RealtimeBridge::PreparedGraphStart start{token, false};
    ASSERT_TRUE(bridge->submit_callback(in.data(), 64, 1, kDeadline, nullptr, 7, nullptr, &start));
    EXPECT_TRUE(start.started);
    EXPECT_FALSE(bridge->recovery_active());
    AudioBlock block;
    ASSERT_TRUE(bridge->try_take_input(block));
    EXPECT_EQ(block.sequence, 1u);
    EXPECT_EQ(block.timeline_position, 0u);
    EXPECT_EQ(block.generation, 7u);
    bridge->render_deferred_output(out.data());

    // A stale token leaves the bridge paused.
    const std::uint64_t old = bridge->request_timeline_reset();
    bridge->request_timeline_reset();
    RealtimeBridge::PreparedGraphStart late{old, false};
    ASSERT_TRUE(bridge->submit_callback(in.data(), 64, 1, kDeadline, nullptr, 7, nullptr, &late));
    EXPECT_FALSE(late.started);
    EXPECT_TRUE(bridge->recovery_paused());
}

// The audio thread and a worker thread in lock-step through the rings: the worker must
// see every input block whole and the audio thread every output block whole.
TEST(RealtimeBridge, audio_and_worker_threads_exchange_blocks_through_the_rings) {
    auto bridge = make(128, 2, 256, 32);
    constexpr std::size_t kCallbacks = 400;
    std::atomic<std::size_t> served{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        AudioBlock block;
        while (!done.load(std::memory_order_acquire)) {
            if (!bridge->try_take_input(block)) {
                std::this_thread::yield();
                continue;
            }
            for (std::size_t i = 0; i < 256; ++i) block.samples[i] = -block.samples[i];
            block.completed_ns = kDeadline - 1;
            while (!bridge->try_publish_output(block)) std::this_thread::yield();
            served.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<float> in(256), out(256), all;
    for (std::size_t k = 0; k < kCallbacks; ++k) {
        for (std::size_t f = 0; f < 128; ++f)
            for (std::size_t c = 0; c < 2; ++c) in[f * 2 + c] = input_at(k * 128 + f, c);
        bridge->process_callback(in.data(), out.data(), 128, 2, kDeadline, nullptr, 0, nullptr);
        all.insert(all.end(), out.begin(), out.end());
        while (served.load(std::memory_order_acquire) < k + 1) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    worker.join();
    for (std::uint64_t n = 256 + 32; n < kCallbacks * 128; ++n)
        for (std::size_t c = 0; c < 2; ++c) ASSERT_EQ(all[n * 2 + c], -delayed(n, c, 256)) << n;
    EXPECT_EQ(bridge->stats().underruns, 0u);
    EXPECT_EQ(bridge->stats().submitted, kCallbacks);
}

}  // namespace
}  // namespace orvex::engine
