#pragma once
// Digital full-scale level displays: the stereo peak and RMS meter of the master strip and
// the small level buttons of the editor's footer. Both take levels as linear values and the
// elapsed time since their previous update, so their ballistics run on any clock.

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

// True when the component and every parent is visible and the top one is on the desktop:
// juce::Component::isShowing without its question whether the window is minimised, which on
// X11 is a round trip to the display server, too dear for a timer at 30 Hz.
bool shown_in_window(juce::Component const& component) noexcept;

class LevelMeter : public juce::Component {
public:
    LevelMeter(juce::String const& name, juce::String const& id);
    ~LevelMeter() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    // One ballistic step per channel with the elapsed seconds (clamped to 0..1).
    void update(std::array<float, 2> peak, std::array<float, 2> rms, std::array<bool, 2> clipped, double elapsed,
                bool inactive);

    // The readout texts: "peak / RMS", "<-60" at the floor, prefixed "CLIP " when clipped.
    static juce::String readout(float db);
    // A linear level in dBFS, -60 for anything at or below 0.001 or not finite.
    static float to_db(float linear);

    std::array<float, 2> peak_db{-60.0f, -60.0f};
    std::array<float, 2> rms_db{-60.0f, -60.0f};
    std::array<float, 2> hold_db{-60.0f, -60.0f};
    std::array<float, 2> hold_time{0.0f, 0.0f};
    std::array<bool, 2> clip{false, false};
    juce::Label units_label;
    std::array<juce::Label, 2> channel_labels;
    int repaints = 0;  // updates that changed what is drawn
};

class LevelGlance : public juce::Button {
public:
    LevelGlance(juce::String const& label, bool is_input);
    ~LevelGlance() override;
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    void update(std::array<float, 2> peak, std::array<bool, 2> clipped, double elapsed, bool inactive);

    bool const is_input;
    std::array<float, 2> level_db{-54.0f, -54.0f};
    std::array<float, 2> shown_db{-54.0f, -54.0f};
    std::array<bool, 2> clip{false, false};
    int repaints = 0;
};

}  // namespace orvex::plugin
