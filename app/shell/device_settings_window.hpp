#pragma once
// The "Audio device" window of the standalone application: a document window with only a
// close button around the device selector. Escape and the close button hide it, remove its
// content and run the close action (when it shows content).

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::plugin {

class DesktopTheme;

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
