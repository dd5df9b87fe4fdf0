#pragma once
// The master input and output gain with their stereo peak and RMS meters, shown in the
// editor's audio drawer. Levels come from the processor's level snapshot at 30 Hz; RMS
// values the processor stops publishing count as silence a quarter of a second later.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/editor/board/level_meters.hpp"
#include "app/plugin/processor.hpp"

namespace orvex::plugin {

class MasterIOStrip : public juce::Component, private juce::Timer {
public:
    explicit MasterIOStrip(Processor& processor);
    ~MasterIOStrip() override;
    void visibilityChanged() override;
    // On screen the 30 Hz refresh follows the display's vertical blank, which the window's
    // painting runs on anyway, instead of waking a timer of its own; off screen (no window)
    // the timer keeps the pace.
    void parentHierarchyChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    // Reads the processor's levels with the time since the previous refresh.
    void refresh_levels();
    // One refresh with a given snapshot and elapsed time (what refresh_levels does after
    // reading the clock and the processor).
    void apply_levels(LevelMeterSnapshot const& snapshot, double dt);

    static void configure_gain(juce::Slider& slider, char const* id, char const* title, char const* tooltip);

    std::function<void(LevelMeterSnapshot const&, bool, double)> on_levels;
    std::function<bool()> keep_refreshing;
    bool inactive = false;

    LevelMeter& input_level_meter() noexcept { return input_meter; }
    LevelMeter& output_level_meter() noexcept { return output_meter; }
    juce::TextButton& reset_button() noexcept { return reset_clips; }
    juce::Label const& output_caption() const noexcept { return output_label; }
    std::array<float, 2> const& held_input() const noexcept { return held_input_rms; }
    std::array<float, 2> const& held_output() const noexcept { return held_output_rms; }
    juce::Rectangle<int> input_area() const noexcept { return input_panel; }
    juce::Rectangle<int> output_area() const noexcept { return output_panel; }

private:
    void timerCallback() override;
    void vertical_blank();
    juce::VBlankAttachment vblank;
    double last_vblank_tick_ms = 0.0;

    Processor& processor;
    double last_refresh_ms = 0.0;
    bool has_rms_sequence = false;
    std::uint64_t rms_sequence = 0;
    double rms_age = 0.0;
    std::array<float, 2> held_input_rms{};
    std::array<float, 2> held_output_rms{};
    juce::Label input_label, output_label;
    juce::Rectangle<int> input_panel, output_panel;
    juce::Slider input_gain, output_gain;
    LevelMeter input_meter{"Input", "master-input-meter"};
    LevelMeter output_meter{"Output", "master-output-meter"};
    juce::TextButton reset_clips{"Reset clips"};
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> input_gain_attachment, output_gain_attachment;
};

}  // namespace orvex::plugin
