#pragma once
// The plug-in editor. Until the editor's pages exist it shows the board's name, the engine
// status line and the diagnostics line of its processor, refreshed by a timer.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace orvex::plugin {

class Processor;

class Editor : public juce::AudioProcessorEditor, private juce::Timer {
public:
    static constexpr int kWidth = 990;
    static constexpr int kHeight = 700;

    explicit Editor(Processor& processor);
    ~Editor() override;

    // Applies the remembered editor size.
    void remember_window_size();
    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::String status_line() const { return status.getText(); }

private:
    void timerCallback() override;

    Processor& processor;
    juce::Label title;
    juce::Label status;
    juce::Label diagnostics;
};

}  // namespace orvex::plugin
