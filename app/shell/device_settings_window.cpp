#include "app/shell/device_settings_window.hpp"

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

StandaloneDeviceSettingsWindow::StandaloneDeviceSettingsWindow(juce::Colour colour, std::function<void()> close_action,
                                                               bool add_to_desktop)
    : juce::DocumentWindow("Audio device", colour, juce::DocumentWindow::closeButton, add_to_desktop),
      close_action(std::move(close_action)), theme_(std::make_unique<DesktopTheme>()) {
    setLookAndFeel(theme_.get());
    setUsingNativeTitleBar(true);
}

StandaloneDeviceSettingsWindow::~StandaloneDeviceSettingsWindow() {
    clearContentComponent();
    setLookAndFeel(nullptr);
}

bool StandaloneDeviceSettingsWindow::shows_content() const {
    return isVisible() && getContentComponent() != nullptr;
}

void StandaloneDeviceSettingsWindow::dismiss() {
    setVisible(false);
    clearContentComponent();
    if (close_action) close_action();
}

bool StandaloneDeviceSettingsWindow::keyPressed(const juce::KeyPress& key) {
    if (key.getKeyCode() == juce::KeyPress::escapeKey) {
        if (shows_content()) dismiss();
        return true;
    }
    return juce::DocumentWindow::keyPressed(key);
}

void StandaloneDeviceSettingsWindow::closeButtonPressed() {
    if (shows_content()) dismiss();
}

}  // namespace orvex::plugin
