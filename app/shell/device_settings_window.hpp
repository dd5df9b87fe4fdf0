#pragma once
// The "Audio device" window of the standalone application: a document window with only a
// close button around the device selector. Escape and the close button hide it, remove its
// content and run the close action (when it shows content).

#include <functional>
#include <memory>

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class DesktopTheme;

// The window's content: the device selector (0 to 2 inputs and outputs, no MIDI, channels not
// paired, the advanced settings shown) at 520 by 430. The selector sizes itself to what it
// shows; it scrolls inside the content when it grows taller, so the window keeps its size
// whichever channels are ticked.
class DeviceSettingsContent : public juce::Component, private juce::ComponentListener {
public:
    explicit DeviceSettingsContent(juce::AudioDeviceManager& manager);
    ~DeviceSettingsContent() override;
    void resized() override;
    juce::AudioDeviceSelectorComponent& device_selector() noexcept { return selector_; }

private:
    void componentMovedOrResized(juce::Component& component, bool moved, bool resized) override;

    juce::AudioDeviceSelectorComponent selector_;
    juce::Viewport viewport_;
};

class StandaloneDeviceSettingsWindow : public juce::DocumentWindow {
public:
    StandaloneDeviceSettingsWindow(juce::Colour colour, std::function<void()> close_action, bool add_to_desktop);
    ~StandaloneDeviceSettingsWindow() override;

    bool keyPressed(const juce::KeyPress& key) override;
    void closeButtonPressed() override;

    // True while the window is visible with content.
    bool shows_content() const;

    std::function<void()> close_action;

private:
    void dismiss();

    std::unique_ptr<DesktopTheme> theme_;  // the application's look, installed on this window
};

}  // namespace orvex::plugin
