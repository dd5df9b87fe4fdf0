/*
 * Locks the button for the length of one check and restores it from the completion, which may
 * arrive on another thread or after this object is gone. The shared generation counter serves as
 * both lifetime token and check number.
 */
#include "app/shell/update_check_status.hpp"

namespace orvex::plugin {

UpdateCheckStatus::UpdateCheckStatus(juce::Button& button, Hooks hooks) : button_(button), hooks_(std::move(hooks)) {}

UpdateCheckStatus::~UpdateCheckStatus() = default;

void UpdateCheckStatus::check_for_updates(bool standalone) {
    if (!standalone || !check_function) return;
    if (!button_.isEnabled()) return;
    if (hooks_.show_settings_page) hooks_.show_settings_page();
    if (hooks_.set_status) hooks_.set_status({});
    button_.setEnabled(false);
    button_.setButtonText(juce::String::fromUTF8(checking_text));
    // From 0 this check becomes number 1, and its completion raises the counter to 2, so a
    // repeated call of the same completion no longer matches and does nothing.
    const std::uint64_t started = ++*generation_;
    std::weak_ptr<std::uint64_t> alive = generation_;
    juce::Component::SafePointer<juce::Button> button(&button_);
    // Copied because the completion must not reach through this object, which may no longer exist.
    auto hooks = hooks_;
    check_function([alive, started, button, hooks](NativeUpdateResult result) {
        auto apply = [alive, started, button, hooks, result] {
            const std::shared_ptr<std::uint64_t> generation = alive.lock();
            if (generation == nullptr || *generation != started || button == nullptr) return;
            ++*generation;
            button->setButtonText(idle_text);
            button->setEnabled(true);
            if (result == native_update_not_started && hooks.set_status) hooks.set_status(failed_text);
        };
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
            juce::MessageManager::getInstance()->isThisTheMessageThread()) {
            apply();
        } else {
            juce::MessageManager::callAsync(apply);
        }
    });
}

}  // namespace orvex::plugin
