#pragma once
// A small modal yes/no window for confirmations outside the editor's overlays (the account
// page asks through it before it refreshes My effects). The caller's callback runs exactly
// once, with 1 when the first button confirmed and 0 for anything else.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

class CustomerConfirmationWindow : public juce::AlertWindow {
public:
    explicit CustomerConfirmationWindow(juce::MessageBoxOptions const& options);
    ~CustomerConfirmationWindow() override;

private:
    DesktopTheme theme;
};

// Wraps a callback so that it runs at most once and sees only 1 or 0.
std::function<void(int)> customer_confirmation_callback(std::function<void(int)> callback);

// Shows the window for options with exactly two non-empty buttons; otherwise calls back 0 at
// once and returns an empty pointer. Message thread.
juce::Component::SafePointer<CustomerConfirmationWindow> show_customer_confirmation(juce::MessageBoxOptions options,
                                                                                    std::function<void(int)> callback);

}  // namespace orvex::plugin
