// Meter ballistics against synthetic level snapshots: peak fall and hold, RMS smoothing,
// RMS staleness, readout texts, clip handling, the footer glances and the strip layout.

#include <gtest/gtest.h>

#include <cmath>

#include "app/editor/board/level_meters.hpp"
#include "app/editor/board/master_strip.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {
namespace {

constexpr double kTick = 1.0 / 30.0;

// Decibels to amplitude: -20 gives 0.1 and -60 gives 0.001.
float linear(float db) { return std::pow(10.0f, db / 20.0f); }

class BoardUiMeters : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    LevelMeter meter{"Input", "master-input-meter"};

    // Gives both channels the same levels but sets the clip flag on channel 0 alone. Levels come
    // in decibels; one that is not finite is passed on unconverted, since linear would turn minus
    // infinity into an ordinary 0. The tests use -100 as silence, well under the -60 floor.
    void feed(float peak_db, float rms_db, double dt = kTick, bool clip = false, bool inactive = false) {
        float const p = std::isfinite(peak_db) ? linear(peak_db) : peak_db;
        float const r = std::isfinite(rms_db) ? linear(rms_db) : rms_db;
        meter.update({p, p}, {r, r}, {clip, false}, dt, inactive);
    }
    juce::String text(std::size_t c = 0) const { return meter.channel_labels[c].getText(); }
};

TEST_F(BoardUiMeters, readouts_show_one_decimal_with_the_floor_written_below_minus_60) {
    // 0.001 is -60 dB and already reads as the floor, as do NaN, infinity and a negative
    // amplitude. -0.04 dB rounds to 0.0 and is written without a minus sign.
    struct Case {
        float linear;
        char const* peak;
    } const cases[] = {{1.0f, "0.0"},   {0.001f, "<-60"}, {0.0005f, "<-60"}, {std::nanf(""), "<-60"},
                       {INFINITY, "<-60"}, {-1.0f, "<-60"}, {linear(-12.34f), "-12.3"}, {linear(-0.04f), "0.0"}};
    for (auto const& c : cases) {
        // A new meter for each case, because a peak falls slowly and the one before would still
        // show.
        LevelMeter fresh{"Input", "master-input-meter"};
        EXPECT_EQ(fresh.channel_labels[0].getText(), "<-60 / <-60");
        fresh.update({c.linear, c.linear}, {0.0f, 0.0f}, {false, false}, kTick, false);
        EXPECT_EQ(fresh.channel_labels[0].getText(), juce::String(c.peak) + " / <-60") << c.linear;
    }
    EXPECT_EQ(LevelMeter::readout(-20.06f), "-20.1");
    // The text switches where rounding to one decimal would give -60.0: -59.95 is written as the
    // floor, -59.94 still as -59.9.
    EXPECT_EQ(LevelMeter::readout(-59.95f), "<-60");
    EXPECT_EQ(LevelMeter::readout(-59.94f), "-59.9");
}

TEST_F(BoardUiMeters, a_single_peak_falls_24_db_per_second_while_the_hold_waits_a_second_then_falls_12) {
    // 32 updates a second keep every step exact: 0.75 dB of peak fall, 0.375 dB of hold fall.
    double const tick = 1.0 / 32.0;
    feed(-6.0f, -100.0f, tick);
    EXPECT_FLOAT_EQ(meter.peak_db[0], -6.0f);
    EXPECT_FLOAT_EQ(meter.hold_db[0], -6.0f);
    for (int n = 1; n <= 80; ++n) {
        feed(-100.0f, -100.0f, tick);
        SCOPED_TRACE(n);
        EXPECT_FLOAT_EQ(meter.peak_db[0], std::max(-6.0f - 0.75f * static_cast<float>(n), -60.0f));
        // The hold's one second is used up in the 32nd update, which already falls one step:
        // -6.375 at n = 32. The hold can't drop under the peak, hence the max. The peak itself
        // meets the floor at n = 72, where 72 x 0.75 = 54.
        float const hold = n < 32 ? -6.0f : std::max(-6.0f - 0.375f * static_cast<float>(n - 31), meter.peak_db[0]);
        EXPECT_FLOAT_EQ(meter.hold_db[0], hold);
    }
    // A louder peak rises at once and restarts the hold.
    feed(-3.0f, -100.0f, tick);
    EXPECT_FLOAT_EQ(meter.peak_db[0], -3.0f);
    EXPECT_FLOAT_EQ(meter.hold_time[0], 1.0f);
}

TEST_F(BoardUiMeters, rms_covers_63_percent_of_a_step_in_its_time_constant_rising_and_falling) {
    // Rising from -60 to -20 over 0.15 s.
    feed(-100.0f, -20.0f, 0.15);
    // One time constant covers 1 - 1/e of the step: 40 dB x 0.632 = 25.3, so the reading is near
    // -34.7.
    EXPECT_NEAR(meter.rms_db[0], -60.0f + 40.0f * (1.0f - std::exp(-1.0f)), 0.01f);
    for (int i = 0; i < 60; ++i) feed(-100.0f, -20.0f);
    EXPECT_NEAR(meter.rms_db[0], -20.0f, 0.01f);
    // Falling back to the floor over 0.4 s.
    feed(-100.0f, -100.0f, 0.4);
    EXPECT_NEAR(meter.rms_db[0], -20.0f - 40.0f * (1.0f - std::exp(-1.0f)), 0.01f);
    // Elapsed times are clamped to one second and bad ones count nothing.
    float const before = meter.rms_db[0];
    feed(-100.0f, -100.0f, std::nan(""));
    EXPECT_FLOAT_EQ(meter.rms_db[0], before);
    feed(-100.0f, -100.0f, -5.0);
    EXPECT_FLOAT_EQ(meter.rms_db[0], before);
    // 50 s counts as 1 s, which is 2.5 falling time constants: about 92 percent of the way to -60,
    // not all of it.
    feed(-100.0f, -100.0f, 50.0);
    EXPECT_NEAR(meter.rms_db[0], before + (-60.0f - before) * (1.0f - std::exp(-1.0f / 0.4f)), 0.01f);
}

TEST_F(BoardUiMeters, inactive_meters_rest_at_the_floor_but_keep_showing_clips_and_repaint_only_on_change) {
    feed(-3.0f, -10.0f, kTick, true);
    EXPECT_TRUE(text().startsWith("CLIP "));
    EXPECT_EQ(meter.channel_labels[0].findColour(juce::Label::textColourId), juce::Colour(0xffff6b72));
    // Going inactive drops peak and hold to -60 at once, where the normal peak fall in one tick
    // would be 0.8 dB. The clip flag is shown regardless.
    feed(-3.0f, -10.0f, kTick, true, true);
    EXPECT_EQ(text(), "CLIP <-60 / <-60");
    EXPECT_FLOAT_EQ(meter.peak_db[0], -60.0f);
    EXPECT_FLOAT_EQ(meter.hold_db[0], -60.0f);
    int const repaints = meter.repaints;
    feed(-3.0f, -10.0f, kTick, true, true);
    EXPECT_EQ(meter.repaints, repaints);
    // The levels are at the floor before and after, so the cleared clip is the one thing that
    // changes, and it costs one repaint.
    feed(-3.0f, -10.0f, kTick, false, true);
    EXPECT_EQ(meter.repaints, repaints + 1);
    EXPECT_EQ(meter.channel_labels[1].getText(), "<-60 / <-60");
}

TEST_F(BoardUiMeters, footer_glances_fall_36_db_per_second_and_repaint_in_steps_of_0_4_db) {
    LevelGlance glance("IN", true);
    EXPECT_FLOAT_EQ(glance.shown_db[0], -54.0f);
    glance.update({linear(-6.0f), 0.002f}, {false, false}, kTick, false);
    EXPECT_FLOAT_EQ(glance.level_db[0], -6.0f);
    EXPECT_FLOAT_EQ(glance.level_db[1], -54.0f);  // 0.002 is the floor
    EXPECT_FLOAT_EQ(glance.shown_db[0], -6.0f);
    glance.update({0.0f, std::nanf("")}, {false, false}, 0.01, false);  // 0.36 dB: below a redraw step
    EXPECT_NEAR(glance.level_db[0], -6.36f, 1e-4);
    EXPECT_FLOAT_EQ(glance.shown_db[0], -6.0f);
    int const repaints = glance.repaints;
    // This tick falls 36 / 30 = 1.2 dB, on top of the 0.36 dB that was not yet drawn: -6 - 1.56 =
    // -7.56.
    glance.update({0.0f, 0.0f}, {false, false}, kTick, false);
    EXPECT_NEAR(glance.shown_db[0], -7.56f, 1e-3);
    EXPECT_EQ(glance.repaints, repaints + 1);
    for (int i = 0; i < 60; ++i) glance.update({0.0f, 0.0f}, {false, false}, kTick, false);
    EXPECT_FLOAT_EQ(glance.shown_db[0], -54.0f);
    glance.update({1.0f, 1.0f}, {false, true}, kTick, false);
    EXPECT_TRUE(glance.clip[1]);
    glance.update({1.0f, 1.0f}, {false, true}, kTick, true);
    EXPECT_FLOAT_EQ(glance.shown_db[0], -54.0f);
    EXPECT_TRUE(glance.clip[1]);
}

TEST_F(BoardUiMeters, a_glance_narrower_than_its_label_draws_no_bar) {
    LevelGlance glance("OUT", false);
    glance.update({1.0f, 1.0f}, {false, false}, kTick, false);
    // The level is full scale, so a bar would be at its longest if one were drawn at this width.
    glance.setSize(20, 24);
    auto const narrow = glance.createComponentSnapshot(glance.getLocalBounds(), false);
    int coloured = 0;
    for (int x = 0; x < narrow.getWidth(); ++x)
        for (int y = 0; y < narrow.getHeight(); ++y)
            if (narrow.getPixelAt(x, y).getAlpha() > 0 && narrow.getPixelAt(x, y).getSaturation() > 0.5f) ++coloured;
    EXPECT_EQ(coloured, 0);
    glance.setSize(120, 24);
    auto const wide = glance.createComponentSnapshot(glance.getLocalBounds(), false);
    EXPECT_EQ(wide.getPixelAt(20, 9).getARGB(), juce::Colour(0xffffbd79).getARGB());  // above -3 dBFS: amber
}

class BoardUiStrip : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    Processor processor{ProcessingMode::Fixed};
    MasterIOStrip strip{processor};

    // The sequence number tells the strip whether the RMS values are newly published. Peaks and
    // clip flags keep their defaults.
    static LevelMeterSnapshot snapshot(float rms, std::uint64_t sequence) {
        LevelMeterSnapshot s;
        s.input_rms = {rms, rms};
        s.output_rms = {rms, rms};
        s.sequence = sequence;
        return s;
    }
};

TEST_F(BoardUiStrip, rms_that_stops_being_published_counts_as_silence_after_a_quarter_second) {
    strip.apply_levels(snapshot(0.1f, 7), kTick);
    EXPECT_FLOAT_EQ(strip.held_input()[0], 0.1f);
    // The same sequence for 0.25 s keeps the held value; past that it is silence.
    for (int i = 0; i < 7; ++i) strip.apply_levels(snapshot(0.5f, 7), kTick);
    // Seven ticks are 0.233 s, still within the limit; the eighth makes 0.267 s. The 0.5 is not
    // taken up because its sequence number is unchanged.
    EXPECT_FLOAT_EQ(strip.held_input()[0], 0.1f);
    strip.apply_levels(snapshot(0.5f, 7), kTick);
    EXPECT_FLOAT_EQ(strip.held_input()[0], 0.0f);
    EXPECT_FLOAT_EQ(strip.held_output()[1], 0.0f);
    // A new sequence brings the published value back at once.
    strip.apply_levels(snapshot(0.5f, 8), kTick);
    EXPECT_FLOAT_EQ(strip.held_output()[1], 0.5f);
    // Bad elapsed times add nothing to the staleness clock; huge ones count one second.
    for (int i = 0; i < 20; ++i) strip.apply_levels(snapshot(0.5f, 8), std::nan(""));
    strip.apply_levels(snapshot(0.5f, 8), -1.0);
    EXPECT_FLOAT_EQ(strip.held_input()[0], 0.5f);
    strip.apply_levels(snapshot(0.5f, 8), 1e9);
    EXPECT_FLOAT_EQ(strip.held_input()[0], 0.0f);

    // A -20 dBFS reading then needs about 0.4 x ln(800) = 2.7 s to read the floor.
    strip.apply_levels(snapshot(0.1f, 9), kTick);
    // Each tick carries a new sequence number, so the reading stays live for 5 s and settles at
    // -20.
    for (int i = 0; i < 150; ++i) strip.apply_levels(snapshot(0.1f, 10 + i), kTick);
    EXPECT_EQ(strip.input_level_meter().channel_labels[0].getText(), "<-60 / -20.0");
    int ticks = 0;
    // The first pass brings a new number, 500, and restarts the staleness clock; the repeats then
    // go stale after 0.25 s. From there a 40 dB distance must shrink to 0.05 dB, where the text
    // turns to the floor, and 40 / 0.05 = 800 is the ratio in the logarithm. That makes about 2.92
    // s, or 88 ticks. The cap of 200 ends the loop if the floor is not reached.
    while (!strip.input_level_meter().channel_labels[0].getText().endsWith("<-60") && ticks < 200) {
        strip.apply_levels(snapshot(0.1f, 500), kTick);
        ++ticks;
    }
    EXPECT_NEAR(ticks * kTick, 0.25 + 0.4 * std::log(800.0), 0.1);
}

TEST_F(BoardUiStrip, reset_clips_is_enabled_by_any_clip_and_the_caption_names_tuner_mute) {
    LevelMeterSnapshot s;
    strip.apply_levels(s, kTick);
    EXPECT_FALSE(strip.reset_button().isEnabled());
    s.output_clipped[1] = true;
    strip.apply_levels(s, kTick);
    EXPECT_TRUE(strip.reset_button().isEnabled());
    EXPECT_EQ(strip.output_caption().getText(), "Output");
    processor.set_output_muted(true);
    strip.apply_levels(s, kTick);
    EXPECT_EQ(strip.output_caption().getText(), "Output / Tuner mute");
    // The output is still muted, but an inactive strip leaves that out of the caption.
    strip.inactive = true;
    strip.apply_levels(s, kTick);
    EXPECT_EQ(strip.output_caption().getText(), "Output");
    int calls = 0;
    // The callback gets the snapshot, the inactive flag and the elapsed time. Its checks would be
    // skipped silently if it were not called, which is why the calls are counted.
    strip.on_levels = [&](LevelMeterSnapshot const& seen, bool inactive, double dt) {
        ++calls;
        EXPECT_TRUE(seen.output_clipped[1]);
        EXPECT_TRUE(inactive);
        EXPECT_DOUBLE_EQ(dt, kTick);
    };
    strip.apply_levels(s, kTick);
    EXPECT_EQ(calls, 1);
}

TEST_F(BoardUiStrip, gain_sliders_are_attached_and_the_layout_splits_two_panels) {
    auto* input = dynamic_cast<juce::Slider*>(strip.findChildWithID("master-input-gain"));
    ASSERT_NE(input, nullptr);
    input->setValue(-6.0, juce::sendNotificationSync);
    EXPECT_NEAR(processor.parameter_state().getRawParameterValue("runtime.inputGainDb")->load(), -6.0f, 1e-4);
    EXPECT_EQ(input->getMinimum(), -60.0);
    EXPECT_EQ(input->getMaximum(), 18.0);
    strip.setSize(600, 160);
    // A 10-pixel gap leaves (600 - 10) / 2 = 295 for each panel, so the second starts at 305.
    EXPECT_EQ(strip.input_area(), (juce::Rectangle<int>(0, 0, 295, 122)));
    EXPECT_EQ(strip.output_area(), (juce::Rectangle<int>(305, 0, 295, 122)));
    EXPECT_EQ(strip.reset_button().getBounds(), (juce::Rectangle<int>(492, 132, 106, 26)));
    EXPECT_EQ(strip.input_level_meter().getBounds(), (juce::Rectangle<int>(14, 34, 267, 48)));
    // Label bounds are relative to the meter: 183 + 84 = 267 reaches its right edge.
    EXPECT_EQ(strip.input_level_meter().channel_labels[1].getBounds(), (juce::Rectangle<int>(183, 16, 84, 16)));
}

}  // namespace
}  // namespace orvex::plugin
