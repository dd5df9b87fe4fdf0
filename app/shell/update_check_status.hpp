#pragma once
// The settings page's "Check for Updates" button and update status line, as the editor
// drives them: one check at a time, a completion that is dropped when the editor is gone or
// another check has started, and the failure text for a check that did not start.

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/update_module.hpp"

namespace orvex::plugin {

class UpdateCheckStatus {
public:
    static constexpr const char* idle_text = "Check for Updates";
    static constexpr const char* checking_text = "Checking for Updates\xe2\x80\xa6";
    static constexpr const char* failed_text = "Could not check for updates. Try again shortly.";

    using Completion = std::function<void(NativeUpdateResult)>;
    using CheckFunction = std::function<void(Completion)>;

    struct Hooks {
        std::function<void(const juce::String&)> set_status;  // Editor::set_update_status
        std::function<void()> show_settings_page;            // shows page 7 when not current
    };

    UpdateCheckStatus(juce::Button& button, Hooks hooks);
    ~UpdateCheckStatus();

    // Empty in a plug-in.
    CheckFunction check_function;

    // Editor::check_for_updates: only in the standalone application with a check function,
    // and only when the button is enabled.
    void check_for_updates(bool standalone);

    std::uint64_t generation() const noexcept { return *generation_; }

private:
    juce::Button& button_;
    Hooks hooks_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace orvex::plugin
