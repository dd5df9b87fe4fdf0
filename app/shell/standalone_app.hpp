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
class QuitSignals;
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
    // One instance per user is kept by run_desktop_application before JUCE starts (JUCE's
    // own lock is machine-wide on Linux); JUCE is told not to take its lock too.
    bool moreThanOneInstanceAllowed() override { return true; }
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
    std::unique_ptr<platform::QuitSignals> quit_signals;
};

// The program's main: when this user's instance already runs, hands it the command line and
// returns 0; otherwise runs the application that `create` makes.
int run_desktop_application(int argc, char const* argv[], juce::JUCEApplicationBase* (*create)());

}  // namespace orvex::plugin
