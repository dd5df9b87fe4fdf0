#include "app/editor/tuner_panel.hpp"

#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

TunerPanel::TunerPanel(Processor& p, bool muted, std::function<void(bool)> mute_changed, std::function<void()> on_done,
                       juce::File file)
    : processor(p), on_mute(std::move(mute_changed)), settings(std::move(file)) {
    setComponentID("input-tuner");
    setTitle("Input tuner");
    done.setComponentID("close-input-tuner");
    done.setWantsKeyboardFocus(true);
    done.onClick = std::move(on_done);
    mute.setComponentID("tuner-mute");
    mute.setTitle("Mute the output while tuning");
    mute.setClickingTogglesState(true);
    mute.getProperties().set("orvex-glyph-only", true);
    mute.onClick = [this] { apply_mute(mute.getToggleState(), true); };
    title.setText("Tuner", juce::dontSendNotification);
    title.setFont(DesktopTheme::font(20.0f, true));
    note.setComponentID("tuner-note");
    note.setText(juce::String::fromUTF8("\xe2\x80\x93"), juce::dontSendNotification);
    note.setFont(DesktopTheme::font(98.0f, true));
    note.setJustificationType(juce::Justification::centred);
    note.setColour(juce::Label::textColourId, juce::Colour(0xff7f7c7e));
    reading.setComponentID("tuner-reading");
    reading.setFont(DesktopTheme::font(15.0f, false));
    reading.setJustificationType(juce::Justification::centred);
    reading.setColour(juce::Label::textColourId, juce::Colour(0xffa9a3cc));
    reading.setText("Pitch reading is not available in this build yet.", juce::dontSendNotification);
    title.setColour(juce::Label::textColourId, juce::Colour(0xfff5f5f5));
    for (auto* c : std::initializer_list<juce::Component*>{&title, &note, &reading, &done, &mute}) addAndMakeVisible(*c);
    setSize(560, 432);
    apply_mute(muted, false);
}

TunerPanel::~TunerPanel() = default;

void TunerPanel::apply_mute(bool muted, bool notify) {
    mute.setToggleState(muted, juce::dontSendNotification);
    mute.getProperties().set("orvex-glyph", muted ? "speaker-off" : "speaker");
    mute.setTooltip(muted ? "The output is muted while the tuner is open. Click to hear yourself."
                          : "Mute the output while you tune.");
    mute.repaint();
    processor.set_output_muted(muted);
    if (notify && on_mute) on_mute(muted);
}

void TunerPanel::paint(juce::Graphics&) {}

void TunerPanel::resized() {
    auto area = getLocalBounds().reduced(22);
    auto header = area.removeFromTop(36);
    done.setBounds(header.removeFromRight(std::min(header.getWidth(), 82)));
    header.removeFromRight(std::min(header.getWidth(), 8));
    mute.setBounds(header.removeFromRight(std::min(header.getWidth(), 36)));
    title.setBounds(header);
    reading.setBounds(area.removeFromBottom(std::min(area.getHeight(), 40)));
    note.setBounds(area);
}

}  // namespace orvex::plugin
