// The master strip: gain sliders attached to the processor's master gain parameters, the
// RMS staleness clock and the strip's layout and drawing.

#include "app/editor/board/master_strip.hpp"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

MasterIOStrip::MasterIOStrip(Processor& p) : processor(p) {
    setComponentID("master-io-strip");
    setTitle("Master input and output levels");
    setDescription("Automatable input and output gain in decibels, with stereo digital peak and RMS meters. "
                   "Double-click a gain slider to restore zero decibels.");
    for (auto* label : {&input_label, &output_label}) {
        label->setFont(DesktopTheme::font(15.0f, true));
        label->setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
        addAndMakeVisible(*label);
    }
    input_label.setText("Input", juce::dontSendNotification);
    output_label.setText("Output", juce::dontSendNotification);
    output_label.setComponentID("master-output-monitor");
    addAndMakeVisible(input_gain);
    addAndMakeVisible(output_gain);
    addAndMakeVisible(input_meter);
    addAndMakeVisible(output_meter);
    addAndMakeVisible(reset_clips);
    output_meter.setDescription("Board output peak and RMS in dBFS after gain, before Tuner mute and MIDI volume.");
    configure_gain(input_gain, "master-input-gain", "Input gain (dB)",
                   "Before the Pedalboard. Host-automatable input trim; double-click to restore 0 dB.");
    configure_gain(output_gain, "master-output-gain", "Output gain (dB)",
                   "After the Pedalboard. Host-automatable output trim; double-click to restore 0 dB.");
    auto& tree = processor.parameter_state();
    input_gain_attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(tree, "runtime.inputGainDb", input_gain);
    output_gain_attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(tree, "runtime.outputGainDb", output_gain);
    reset_clips.setComponentID("reset-level-clips");
    reset_clips.setTitle("Reset input and output clipping indicators");
    reset_clips.setTooltip("Clear the sticky full-scale clip indicators. Does not change gain or processing. Meters "
                           "are dBFS, not calibrated hardware VU.");
    reset_clips.onClick = [this] {
        processor.reset_level_meter_clips();
        refresh_levels();
    };
    refresh_levels();
    startTimerHz(30);
    vblank = juce::VBlankAttachment(this, [this] { vertical_blank(); });
}

MasterIOStrip::~MasterIOStrip() { stopTimer(); }

void MasterIOStrip::parentHierarchyChanged() {
    if (getPeer() != nullptr)
        stopTimer();
    else if (!isTimerRunning())
        startTimerHz(30);
}

void MasterIOStrip::vertical_blank() {
    // 30 times a second, whatever the display's rate (a tick is due once 29 ms have passed).
    double const now = juce::Time::getMillisecondCounterHiRes();
    if (now - last_vblank_tick_ms < 1000.0 / 30.0 - 4.0) return;
    last_vblank_tick_ms = now;
    timerCallback();
}

void MasterIOStrip::configure_gain(juce::Slider& s, char const* id, char const* title, char const* tooltip) {
    s.setComponentID(id);
    s.setTitle(title);
    s.setName(title);
    s.setTooltip(tooltip);
    s.setSliderStyle(juce::Slider::LinearHorizontal);
    s.setTextBoxStyle(juce::Slider::TextBoxRight, false, 78, 26);
    s.setRange(-60.0, 18.0, 0.1);
    s.setDoubleClickReturnValue(true, 0.0);
    s.setColour(juce::Slider::trackColourId, juce::Colour(0xff6976f5));
    s.setColour(juce::Slider::thumbColourId, juce::Colour(0xff308ef2));
    s.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff1c191a));
}

void MasterIOStrip::visibilityChanged() {
    if (!isVisible()) return;
    last_refresh_ms = juce::Time::getMillisecondCounterHiRes();
    refresh_levels();
}

void MasterIOStrip::timerCallback() {
    if (shown_in_window(*this) || (keep_refreshing && keep_refreshing())) refresh_levels();
}

void MasterIOStrip::refresh_levels() {
    double const now = juce::Time::getMillisecondCounterHiRes();
    double const dt = last_refresh_ms > 0.0 ? (now - last_refresh_ms) / 1000.0 : 1.0 / 30.0;
    last_refresh_ms = now;
    apply_levels(processor.level_meters(), dt);
}

void MasterIOStrip::apply_levels(LevelMeterSnapshot const& s, double dt) {
    if (has_rms_sequence && s.sequence == rms_sequence) {
        rms_age += std::isfinite(dt) && dt > 0.0 ? std::min(dt, 1.0) : 0.0;
        if (rms_age > 0.25) held_input_rms = held_output_rms = {0.0f, 0.0f};
    } else {
        has_rms_sequence = true;
        rms_sequence = s.sequence;
        rms_age = 0.0;
        held_input_rms = s.input_rms;
        held_output_rms = s.output_rms;
    }
    juce::String caption = "Output";
    if (!inactive) {
        if (processor.tuner_mutes_output())
            caption << " / Tuner mute";
        else if (processor.midi_volume() == 0)
            caption << " / MIDI volume 0";
    }
    output_label.setText(caption, juce::dontSendNotification);
    input_meter.update(s.input_peak, held_input_rms, s.input_clipped, dt, inactive);
    output_meter.update(s.output_peak, held_output_rms, s.output_clipped, dt, inactive);
    reset_clips.setEnabled(s.input_clipped[0] || s.input_clipped[1] || s.output_clipped[0] || s.output_clipped[1]);
    if (on_levels) on_levels(s, inactive, dt);
}

void MasterIOStrip::resized() {
    auto area = getLocalBounds();
    auto bottom = area.removeFromBottom(std::min(area.getHeight(), 30));
    auto reset_cell = bottom.removeFromRight(std::min(bottom.getWidth(), 110));
    reset_clips.setBounds(reset_cell.withSizeKeepingCentre(106, 26));
    area.removeFromBottom(std::min(area.getHeight(), 8));
    int const w = area.getWidth();
    input_panel = area.removeFromLeft(std::min(w, (w - 10) / 2));
    area.removeFromLeft(std::min(area.getWidth(), 10));
    output_panel = area;
    auto place = [](juce::Rectangle<int> panel, juce::Label& label, LevelMeter& meter, juce::Slider& slider) {
        juce::Rectangle<int> inner(panel.getX() + 14, panel.getY() + 10, std::max(panel.getWidth() - 28, 0),
                                   std::max(panel.getHeight() - 20, 0));
        label.setBounds(inner.removeFromTop(std::min(inner.getHeight(), 20)));
        inner.removeFromTop(std::min(inner.getHeight(), 4));
        meter.setBounds(inner.removeFromTop(std::min(inner.getHeight(), 48)));
        slider.setBounds(inner.removeFromBottom(std::min(inner.getHeight(), 32)));
    };
    place(input_panel, input_label, input_meter, input_gain);
    place(output_panel, output_label, output_meter, output_gain);
}

void MasterIOStrip::paint(juce::Graphics& g) {
    for (auto const* meter : {&input_meter, &output_meter}) {
        auto const panel = meter == &input_meter ? input_panel : output_panel;
        auto const r = panel.toFloat();
        g.setColour(juce::Colours::black.withAlpha(0.22f));
        g.fillRoundedRectangle(r, 14.0f);
        g.setGradientFill(juce::ColourGradient::vertical(juce::Colours::white.withAlpha(0.04f), r.getY(),
                                                         juce::Colours::white.withAlpha(0.0f), r.getY() + 70.0f));
        g.fillRoundedRectangle(r, 14.0f);
        g.setColour(juce::Colour(0x14ffffff));
        g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1, 0.0f),
                               std::max(r.getHeight() - 1, 0.0f), 14.0f, 1.0f);
        g.setColour(juce::Colour(0xff7f7c7e));
        g.setFont(DesktopTheme::font(11.0f, true));
        // In a short panel the caption stays below the meter's scale.
        float const top = std::max(r.getBottom() - 50, static_cast<float>(meter->getBottom()));
        g.drawText("GAIN", juce::Rectangle<float>(r.getX() + 14, top, std::max(r.getWidth() - 28, 0.0f), 14),
                   juce::Justification::centredLeft, false);
    }
}

}  // namespace orvex::plugin
