#include "app/shell/device_settings_window.hpp"

#include <algorithm>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

DeviceSettingsContent::DeviceSettingsContent(juce::AudioDeviceManager& manager)
    : selector_(manager, 0, 2, 0, 2, false, false, false, false) {
    viewport_.setScrollBarsShown(true, false);
    viewport_.setViewedComponent(&selector_, false);
    addAndMakeVisible(viewport_);
    selector_.addComponentListener(this);
    setSize(520, 430);
}

DeviceSettingsContent::~DeviceSettingsContent() { selector_.removeComponentListener(this); }

void DeviceSettingsContent::resized() {
    viewport_.setBounds(getLocalBounds());
    // The selector lays itself out for its width and takes the height it needs.
    selector_.setSize(viewport_.getMaximumVisibleWidth(), std::max(selector_.getHeight(), 1));
}

void DeviceSettingsContent::componentMovedOrResized(juce::Component&, bool, bool resized) {
    // A taller selector needs the scroll bar, which narrows the view: lay out again once.
    if (resized && selector_.getWidth() != viewport_.getMaximumVisibleWidth())
        selector_.setSize(viewport_.getMaximumVisibleWidth(), selector_.getHeight());
}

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
