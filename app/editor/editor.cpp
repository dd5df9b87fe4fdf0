// The plain plug-in editor: title, engine status and diagnostics.

#include "app/editor/editor.hpp"

#include "app/plugin/processor.hpp"

namespace orvex::plugin {

Editor::Editor(Processor& p) : juce::AudioProcessorEditor(p), processor(p) {
    title.setText("Veltrix Native", juce::dontSendNotification);
    title.setFont(juce::Font(28.0f, juce::Font::bold));
    for (juce::Label* l : {&title, &status, &diagnostics}) {
        l->setColour(juce::Label::textColourId, juce::Colours::white);
        addAndMakeVisible(*l);
    }
    timerCallback();
    setSize(kWidth, kHeight);
    startTimerHz(4);
}

Editor::~Editor() { stopTimer(); }

void Editor::remember_window_size() { setSize(kWidth, kHeight); }

void Editor::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff15171c)); }

void Editor::resized() {
    auto area = getLocalBounds().reduced(24);
    title.setBounds(area.removeFromTop(48));
    status.setBounds(area.removeFromTop(32));
    diagnostics.setBounds(area.removeFromTop(32));
}

void Editor::timerCallback() {
    status.setText(processor.engine_status(), juce::dontSendNotification);
    diagnostics.setText(processor.processing_diagnostics(), juce::dontSendNotification);
}

}  // namespace orvex::plugin
