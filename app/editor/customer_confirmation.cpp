/*
 * Asks a two-button question in a modal window and reduces every way of closing it to a single 1
 * or 0. The show function checks the options, creates the window and gives JUCE's modal manager a
 * callback wrapped in a one-time guard. From then on the modal manager owns the window, and the
 * caller holds only a pointer that empties itself when the window is deleted.
 */
#include "app/editor/customer_confirmation.hpp"

#include <atomic>
#include <memory>

namespace orvex::plugin {

CustomerConfirmationWindow::CustomerConfirmationWindow(juce::MessageBoxOptions const& options)
    : juce::AlertWindow(options.getTitle(), options.getMessage(), juce::MessageBoxIconType::NoIcon,
                        options.getAssociatedComponent()) {
    theme.setColour(juce::AlertWindow::backgroundColourId, juce::Colour(0xff1c191a));
    theme.setColour(juce::AlertWindow::textColourId, juce::Colour(0xfff5f5f5));
    theme.setColour(juce::AlertWindow::outlineColourId, juce::Colour(0xffa9a3cc).withAlpha(0.25f));
    setLookAndFeel(&theme);
    addButton(options.getButtonText(0), 1, juce::KeyPress(juce::KeyPress::returnKey));
    addButton(options.getButtonText(1), 0, juce::KeyPress(juce::KeyPress::escapeKey));
    // addButton does not hand back the button, so the confirming one is found by its text. If both
    // buttons share a text, the first match is coloured.
    for (auto* child : getChildren()) {
        auto* button = dynamic_cast<juce::TextButton*>(child);
        if (button != nullptr && button->getButtonText() == options.getButtonText(0)) {
            button->setColour(juce::TextButton::buttonColourId, juce::Colour(0xff6976f5));
            break;
        }
    }
}

// The theme is a member and is destroyed before the AlertWindow base, so the window must let go of
// it first.
CustomerConfirmationWindow::~CustomerConfirmationWindow() { setLookAndFeel(nullptr); }

std::function<void(int)> customer_confirmation_callback(std::function<void(int)> callback) {
    // The flag is shared because std::function may be copied; all copies then count as one
    // callback, and the atomic exchange lets only the first call through.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, callback = std::move(callback)](int result) {
        if (done->exchange(true)) return;
        if (callback) callback(result == 1 ? 1 : 0);
    };
}

juce::Component::SafePointer<CustomerConfirmationWindow> show_customer_confirmation(juce::MessageBoxOptions options,
                                                                                    std::function<void(int)> callback) {
    // The refusal calls back before this function returns, so the caller must be ready for the
    // answer by then.
    if (options.getNumButtons() != 2 || options.getButtonText(0).isEmpty() || options.getButtonText(1).isEmpty()) {
        if (callback) callback(0);
        return {};
    }
    auto* window = new CustomerConfirmationWindow(options);
    auto once = customer_confirmation_callback(std::move(callback));
    // The last argument makes JUCE delete the window when the modal state ends, which is why it is
    // created with a bare new and must not be deleted by the caller.
    window->enterModalState(true, juce::ModalCallbackFunction::create([once](int result) { once(result); }), true);
    return juce::Component::SafePointer<CustomerConfirmationWindow>(window);
}

}  // namespace orvex::plugin
