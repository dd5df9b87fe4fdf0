#pragma once
// The input tuner shown over the editor: the mute choice, its "Done" button and the
// reading area. Pitch reading is not part of this build yet, so the reading says so.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class Processor;

class TunerPanel : public juce::Component {
public:
    TunerPanel(Processor& processor, bool muted, std::function<void(bool)> on_mute, std::function<void()> on_done,
               juce::File settings_file);
    ~TunerPanel() override;

    // Shows and applies a mute state; with notify the mute callback hears it.
    void apply_mute(bool muted, bool notify);
    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::File const& settings_file() const noexcept { return settings; }
    juce::TextButton& done_button() noexcept { return done; }
    juce::TextButton& mute_button() noexcept { return mute; }
    juce::String reading_text() const { return reading.getText(); }

private:
    Processor& processor;
    std::function<void(bool)> on_mute;
    juce::File settings;
    juce::Label title, note, reading;
    juce::TextButton done{"Done"}, mute{"Mute"};
};

}  // namespace orvex::plugin
