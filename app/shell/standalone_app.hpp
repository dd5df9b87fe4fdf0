#pragma once
// The standalone program "Veltrix Native": the application object that JUCE's framework
// runs, and its one main window. It keeps the program to one instance (a second start hands
// its command line to the first and ends), creates the process's customer account, opens
// the window and turns deep links into editor actions. Every request to quit goes through
// the window's content, which may refuse while the session is not saved. Message thread.

#include <memory>
#include <optional>
#include <string_view>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/companion/companion_link.hpp"

namespace orvex::plugin {

namespace backend {
class CustomerAccount;
}
namespace platform {
class InstanceRelay;
}
class DesktopContent;

// The destination named by a deep link; the whole text must be one of the five links.
std::optional<CompanionCommerce> parse_companion_commerce_url(std::string_view text);

inline constexpr char kUpdateCheckUrl[] = "orvexaudio-desktop://updates/production/check";
inline constexpr char kEffectServiceArgument[] = "--effect-account-service";

class DesktopApplication : public juce::JUCEApplication, public juce::Timer {
public:
    class Window : public juce::DocumentWindow {
    public:
        explicit Window(std::shared_ptr<backend::CustomerAccount> account);
        void closeButtonPressed() override;
        DesktopContent& content() noexcept;
    };

    DesktopApplication();
    ~DesktopApplication() override;

    const juce::String getApplicationName() override { return "Veltrix Native"; }
    const juce::String getApplicationVersion() override { return "0.2.34"; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise(juce::String const& command_line) override;
    void shutdown() override;
    void anotherInstanceStarted(juce::String const& command_line) override;
    void systemRequestedQuit() override;
    void timerCallback() override;

    void show_window();
    Window* main_window() noexcept { return window.get(); }

    // The running application, or null (for the window and tests).
    static DesktopApplication* running() noexcept;

protected:
    // Deep-link handling, after the window is shown.
    void follow_link(juce::String const& command_line);

private:
    std::shared_ptr<backend::CustomerAccount> account;
    std::unique_ptr<Window> window;
    std::unique_ptr<platform::InstanceRelay> relay;
    bool initialised = false;
};

}  // namespace orvex::plugin
