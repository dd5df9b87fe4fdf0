#pragma once
// The DAW's account panel: a plug-in holds no credentials, so this overlay reaches the
// account through the standalone application's effects service. It checks whether the
// standalone application is signed in (starting its effects service when it cannot be
// reached), lets the user sign in through it (the typed password is handed over once and
// wiped), opens its account setup, and in its effect mode installs one owned catalog effect
// into the shared library and hands its content hash to the editor to add to the board.
//
// Account mode (id "picker-account-dialog") ends by calling `on_signed_in`; effect mode
// (id "hosted-checkout") offers "Install effect" or "Add to pedalboard". Everything runs
// on the message thread except the blocking link calls, which run on one process-wide pool
// of two threads and post their results back.

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/juce/secret_text_editor.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/plugin/hosted_commerce.hpp"

namespace orvex::plugin {

class HostedCheckoutPanel : public juce::Component, public juce::Timer {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    using RequestFunction = std::function<hosted_commerce::Reply(hosted_commerce::Request const&, CancelFlag const&)>;
    using SignInFunction = std::function<hosted_commerce::Reply(std::string, std::string, CancelFlag const&)>;
    using Opener = std::function<void(std::function<void(CompanionOpenResult)>)>;

    // Account mode.
    HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> client, std::function<void()> on_close,
                        std::function<void()> on_signed_in);
    // Effect mode.
    HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> client, std::optional<catalog::Effect> effect,
                        std::function<void()> on_close, std::function<void()> on_installed,
                        std::function<bool(std::string const&)> on_add_to_board, bool add_after_install);
    // Every value; the short constructors leave the rest empty.
    HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> client, std::optional<catalog::Effect> effect,
                        std::function<void()> on_close, std::function<void()> on_installed,
                        std::function<bool(std::string const&)> on_add_to_board, bool add_after_install,
                        RequestFunction request_function, std::function<void()> on_signed_in,
                        SignInFunction sign_in_function);
    ~HostedCheckoutPanel() override;

    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void request(hosted_commerce::Action action);
    void apply(hosted_commerce::Action action, hosted_commerce::Reply const& reply);
    void connect();
    void sign_in();
    void account_help();
    void install_or_add();
    void notify_effect_ready();
    void add_failed(juce::String const& message);
    void cancel();
    void set_status(juce::String const& text);
    void refresh_controls();

    // Seams: the clock of the sign-in cool-downs (high-resolution milliseconds), the start
    // of the effects service and the opening of the account setup.
    std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    Opener connect_function;
    Opener open_account_function;

    // What the tests read.
    juce::String const& status() const noexcept { return status_text; }
    juce::String shown_status() const { return status_label.getText(); }
    bool is_busy() const noexcept { return busy; }
    bool sign_in_form() const noexcept { return sign_in_needed; }
    bool launching() const noexcept { return connecting; }
    std::uint32_t retries() const noexcept { return retry_count; }
    CancelFlag const& flag() const noexcept { return cancel_flag; }

    // The pool every panel shares (two threads, refusing work at 8 jobs).
    static juce::ThreadPool& pool();

private:
    bool account_mode() const noexcept { return static_cast<bool>(on_signed_in); }
    bool effect_mode() const noexcept { return effect.has_value(); }
    bool cooling_down() const { return sign_in_not_before > 0 && clock() < sign_in_not_before; }
    void status_request();
    void close_clicked();
    void link_down(int outcome);
    void install_finished_with(hosted_commerce::Reply const& reply);
    juce::String details_text() const;

    std::shared_ptr<hosted_commerce::Client> client;
    std::optional<catalog::Effect> effect;
    std::function<void()> on_close;
    std::function<void()> on_installed;
    std::function<bool(std::string const&)> on_add_to_board;
    bool add_after_install = false;
    RequestFunction request_function;
    std::function<void()> on_signed_in;
    SignInFunction sign_in_function;

    CancelFlag cancel_flag;
    juce::String status_text;
    bool busy = false;
    bool disconnected = false;
    bool connecting = false;
    bool launch_requested = false;
    bool retry_pending = false;
    std::uint32_t retry_count = 0;
    bool sign_in_needed = false;
    double sign_in_not_before = 0;
    bool opening_account_setup = false;
    bool continue_here = false;
    bool effect_known = false;
    bool held = false;
    bool installed = false;
    std::string installed_hash;
    bool install_finished = false;
    bool add_requested = false;
    bool adding = false;
    juce::Point<int> preferred_size{670, 360};

    juce::Label title_label, badge_label, status_label, email_label{{}, "Email"}, password_label{{}, "Password"};
    juce::TextEditor details, email;
    SecretTextEditor password;
    class PictureCard;
    std::unique_ptr<PictureCard> picture;
    juce::TextButton close_button{"Close"}, connect_button{"Connect account"}, check_button{"Check again"},
        install_button{"Install effect"}, help_button{"Create account or reset password"}, sign_in_button{"Sign in"};
};

}  // namespace orvex::plugin
