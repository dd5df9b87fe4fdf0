// Processing modes (requests, the quiet host, the re-preparing pass) and the editor's
// status texts.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/processor/graph_runtime.hpp"
#include "app/processor/processing_modes.hpp"
#include "app/processor/status_texts.hpp"

namespace orvex::plugin {
namespace {

constexpr std::int64_t kMs = 1000000;

// The processor's side of a pass, with a hand-driven clock.
struct Pass {
    explicit Pass(ProcessingModes& modes) : modes(modes) {
        preparation.prepared = true;
        preparation.prepare = [this] {
            ++preparations;
            if (fail) throw std::runtime_error("device went away");
            this->modes.mark_applied();
        };
        preparation.set_engine_detail = [this](std::string text) { detail = std::move(text); };
        preparation.now_ns = [this] { return now; };
    }
    bool run() { return modes.apply_pending(activity, preparation); }

    ProcessingModes& modes;
    AudioCallbackActivity activity;
    ProcessingModes::Preparation preparation;
    std::int64_t now = 5 * kMs;
    int preparations = 0;
    bool fail = false;
    std::string detail;
};

TEST(ProcessingModes, a_fixed_processor_ignores_every_request) {
    ProcessingModes modes(ProcessingMode::Fixed);
    for (const ProcessingMode m : {ProcessingMode::Live, ProcessingMode::Mixing, ProcessingMode::Fixed}) {
        const ProcessingModes::Effect effect = modes.select(m);
        EXPECT_FALSE(effect.start_timer);
        EXPECT_FALSE(effect.announce_state);
    }
    EXPECT_FALSE(modes.pending());
    EXPECT_EQ(pending_mode_notice(modes.selected(), modes.applied()), "");
    ProcessingModes mixing(ProcessingMode::Mixing);
    EXPECT_FALSE(mixing.select(ProcessingMode::Fixed).announce_state);
    EXPECT_FALSE(mixing.pending());
}

TEST(ProcessingModes, a_request_waits_for_a_quiet_host_then_re_prepares) {
    ProcessingModes modes(ProcessingMode::Mixing);
    Pass pass(modes);
    const ProcessingModes::Effect effect = modes.select(ProcessingMode::Live);
    EXPECT_TRUE(effect.start_timer);
    EXPECT_TRUE(effect.announce_state);
    EXPECT_EQ(pending_mode_notice(modes.selected(), modes.applied()),
              "Live mode is selected and takes over when playback stops.");

    // Playing, callbacks moving: nothing happens.
    pass.activity.transport_playing = true;
    for (int i = 0; i < 5; ++i) {
        pass.activity.audio_callback_count += 10;
        pass.now += 25 * kMs;
        EXPECT_FALSE(pass.run());
        EXPECT_FALSE(modes.mode_switching());
    }
    // The host stops calling: quiet once a full second passed since the count last moved.
    pass.now += 999 * kMs;
    EXPECT_FALSE(pass.run());
    EXPECT_EQ(pass.preparations, 0);
    pass.now += 1 * kMs;
    EXPECT_TRUE(pass.run());
    EXPECT_EQ(pass.preparations, 1);
    EXPECT_FALSE(modes.pending());
    EXPECT_FALSE(modes.mode_switching());
    EXPECT_EQ(modes.applied(), ProcessingMode::Live);
    EXPECT_EQ(pending_mode_notice(modes.selected(), modes.applied()), "");
}

TEST(ProcessingModes, a_running_callback_defers_the_pass_and_failures_keep_silence) {
    ProcessingModes modes(ProcessingMode::Live);
    Pass pass(modes);
    modes.select(ProcessingMode::Mixing);
    pass.activity.in_audio_callback = true;
    EXPECT_FALSE(pass.run());
    EXPECT_TRUE(modes.mode_switching());
    EXPECT_EQ(pass.preparations, 0);
    pass.activity.in_audio_callback = false;
    EXPECT_TRUE(pass.run());
    EXPECT_EQ(pass.preparations, 1);
    EXPECT_FALSE(modes.mode_switching());

    // Offline preparations wait; an unprepared processor takes the mode at its next preparation.
    modes.select(ProcessingMode::Live);
    pass.preparation.prepared_offline = true;
    EXPECT_FALSE(pass.run());
    pass.preparation.prepared = false;
    EXPECT_TRUE(pass.run());
    EXPECT_TRUE(modes.pending());

    // A failed preparation stops the timer and leaves the callback silent.
    pass.preparation.prepared = true;
    pass.preparation.prepared_offline = false;
    pass.fail = true;
    EXPECT_TRUE(pass.run());
    EXPECT_TRUE(modes.mode_switching());
    EXPECT_EQ(pass.detail, "Mode preparation failed: device went away");
}

TEST(ProcessingModes, holding_back_live_turns_live_requests_into_mixing) {
    ProcessingModes modes(ProcessingMode::Mixing);
    modes.select(ProcessingMode::Live);
    const ProcessingModes::Effect effect = modes.hold_back_live();
    EXPECT_TRUE(effect.announce_state);
    EXPECT_FALSE(effect.start_timer);  // back to the applied mode
    EXPECT_EQ(modes.selected(), ProcessingMode::Mixing);
    modes.select(ProcessingMode::Live);
    EXPECT_EQ(modes.selected(), ProcessingMode::Mixing);
    EXPECT_FALSE(modes.pending());
}

TEST(StatusTexts, oversized_blocks_pending_modes_and_diagnostics) {
    EXPECT_EQ(oversized_block_status(ProcessingMode::Mixing, 512, 256),
              "Mixing host block 512 exceeds prepared mode limit of 256 frames; delayed dry");
    EXPECT_EQ(oversized_block_status(ProcessingMode::Fixed, 512, 1024),
              "This audio route expects 1024 frames. The host supplied 512. You\u2019re hearing unprocessed audio with "
              "the usual plug-in delay.");
    EXPECT_EQ(oversized_block_status(ProcessingMode::Fixed, 4096, 2048),
              "Effects are inactive. The audio callback contained 4096 frames. The limit at this sample rate is 2048 "
              "frames. You're hearing unprocessed audio with the usual plug-in delay.");

    HostBlockState s;
    EXPECT_EQ(host_block_notice(s), "");
    s.oversized = true;
    s.selected = s.applied = ProcessingMode::Mixing;
    s.frames = 512;
    s.limit = 256;
    EXPECT_EQ(host_block_notice(s),
              "Host block 512 exceeds the Mixing limit of 256 frames the host announced, so audio is latency-matched "
              "dry. Stop and restart playback.");
    s.selected = s.applied = ProcessingMode::Live;
    EXPECT_EQ(host_block_notice(s),
              "Host block 512 exceeds the Live limit of 256 frames at this sample rate, so audio is latency-matched "
              "dry. Use a host buffer of 256 frames or fewer, or Mixing mode.");
    s.selected = ProcessingMode::Mixing;
    EXPECT_EQ(host_block_notice(s),
              "Mixing mode is selected and takes over when playback stops. Until then: Host block 512 exceeds the Live "
              "limit of 256 frames at this sample rate, so audio is latency-matched dry.");
    s.fixed_mode = true;
    s.selected = s.applied = ProcessingMode::Fixed;
    s.limit = 2048;
    s.frames = 4096;
    s.host = HostKind::standalone;
    EXPECT_NE(host_block_notice(s).find(" In Device settings, choose a buffer"), std::string::npos);

    MonoEngineState m;
    m.discovery_status = "Engine service found";
    EXPECT_EQ(mono_engine_status(m), "Engine service found");
    m.engine_worker_started = true;
    m.engine_detail = "Compatibility engine connected";
    m.frames = 128;
    m.announced_block_size = 256;
    EXPECT_EQ(mono_engine_status(m), "Compatibility engine connected [host 128, ceiling 256]");
    m.selected = ProcessingMode::Live;
    m.applied = ProcessingMode::Mixing;
    m.latency = 256;
    EXPECT_EQ(mono_engine_status(m), "Mode pending: stop playback; awaiting safe reprepare (active latency 256 samples)");

    EXPECT_EQ(processing_diagnostics(384, 2, 0, 1), "Latency 384 \u2022 underruns 2 \u2022 stale 0 \u2022 overruns 1");
}

TEST(StatusTexts, graph_telemetry_without_work_reports_zero) {
    EXPECT_EQ(graph_telemetry(nullptr, 1).measured_blocks, 0u);
    AudioWorkgroupMailbox mailbox;
    const AudioProfile profile =
        select_audio_profile(44100, 128, 1, 1, RenderPolicy::non_realtime, ProcessingMode::Fixed, false);
    ASSERT_TRUE(profile.ok) << profile.error;
    GraphRuntime runtime(profile, 2, service::Location{}, [] { return GraphSelection{}; }, [] { return 0ull; }, mailbox,
                         true, 128, false);
    const GraphTelemetry t = graph_telemetry(&runtime, 1);
    EXPECT_EQ(t.mean_service_work_ns, 0u);
    EXPECT_EQ(t.graph_channels, 2);
    EXPECT_FALSE(t.private_route_active);
    EXPECT_FALSE(t.pedalboard_ready);
}

}  // namespace
}  // namespace orvex::plugin
