#pragma once
// The application's side of the updater: its policy (nothing automatic, only package
// installers from the update server) and its user driver, which shows the standard prompts
// and, before anything is installed, waits until no audio application runs, with a small
// panel that asks the user to finish the session.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/update/updater.hpp"

namespace orvex::plugin::update {

// The standard prompts, as JUCE alert windows. `ask` is the one place they are shown, so a
// test can answer instead of a user.
class StandardUpdateDriver : public UpdateDriver {
public:
    // Buttons in order; the reply is the chosen button's value.
    struct Choice {
        juce::String text;
        int reply;
    };
    virtual void ask(const juce::String& title, const juce::String& message, std::vector<Choice> choices,
                     std::function<void(int)> reply);
    virtual void tell(const juce::String& title, const juce::String& message);

    void update_found(const FeedItem& item, Stage stage, std::function<void(int)> reply) override;
    void ready_to_install(const FeedItem& item, std::function<void(int)> reply) override;
    void up_to_date() override;
    void failed(const Error& error) override;
    void installed(const FeedItem& item, const juce::File& package) override;
    void show_update_in_focus() override;
    void dismiss_update_installation() override;

    ~StandardUpdateDriver() override;

private:
    // Shows one window at a time (a newer one replaces the older); `done` gets the button's
    // index, or nothing when the window was dismissed without a choice.
    void show(const juce::String& title, const juce::String& message, juce::StringArray buttons,
              std::function<void(std::optional<std::size_t>)> done);

    juce::Component::SafePointer<juce::AlertWindow> window_;
    // A window's answer after the driver is gone reaches no one.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class OrvexStandalonePellionDriver;
}  // namespace orvex::plugin::update

namespace orvex::plugin {
class DesktopTheme;
}

namespace orvex::plugin::update {

// "Finish your session to update": 460 by 210, a title label, the message and "Cancel Update"
// (Escape). Its close button cancels the wait.
class WaitingPanel : public juce::DocumentWindow {
public:
    WaitingPanel(OrvexStandalonePellionDriver& driver, bool add_to_desktop);
    ~WaitingPanel() override;
    void closeButtonPressed() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void set_message(const juce::String& text);
    juce::String message() const;
    juce::TextButton& cancel_button();

private:
    struct Content;
    OrvexStandalonePellionDriver& driver_;
    std::unique_ptr<DesktopTheme> theme_;
    Content* content_ = nullptr;
};

class OrvexStandalonePellionDriver : public StandardUpdateDriver, private juce::Timer {
public:
    using ProgramSource = std::function<std::vector<RunningProgram>()>;

    // Without a source: the process table.
    explicit OrvexStandalonePellionDriver(ProgramSource source = {}, bool panels_on_desktop = true);
    ~OrvexStandalonePellionDriver() override;

    std::vector<std::string> blocking_audio_applications();
    void wait_for_audio_applications(std::function<void()> install, std::function<void()> cancel);
    void poll_audio_applications();
    void cancel_install();
    void clear_waiting();

    bool waiting() const noexcept { return static_cast<bool>(install_when_ready); }

    void update_found(const FeedItem& item, Stage stage, std::function<void(int)> reply) override;
    void ready_to_install(const FeedItem& item, std::function<void(int)> reply) override;
    void show_update_in_focus() override;
    void dismiss_update_installation() override;

    std::unique_ptr<WaitingPanel> waiting_panel;
    std::function<void()> install_when_ready;
    std::function<void()> cancel_waiting_install;

private:
    void timerCallback() override { poll_audio_applications(); }

    ProgramSource source_;
    bool panels_on_desktop_;
    std::unique_ptr<WaitingPanel> retired_panel_;
};

class OrvexStandalonePellionPolicy : public UpdatePolicy {
public:
    explicit OrvexStandalonePellionPolicy(std::string feed_url) : feed_(std::move(feed_url)) {}
    std::optional<Error> may_check(CheckKind kind) override;
    std::optional<Error> should_proceed(const FeedItem& item, CheckKind kind) override;
    std::string feed_url() override { return feed_; }

    std::weak_ptr<OrvexStandalonePellionDriver> driver;

private:
    std::string feed_;
};

}  // namespace orvex::plugin::update
