/*
 * Shows a panel that signs the user in to the companion service, looks up one effect or the
 * account, and installs the effect and hands it to the pedalboard. Each request runs as a job on a
 * shared thread pool; its reply returns to the message thread, where apply() turns the outcome
 * into flags such as busy, held and installed, and refresh_controls() derives the visible controls
 * from those flags. A lost link goes through link_down(), which opens the companion once, then
 * retries on the timer. All jobs share one cancel flag with the panel, raised on close and
 * destruction, so that a late reply is dropped. Callbacks to the owner may destroy the panel, so
 * they come last or are followed by a check.
 */
#include "app/companion/hosted_checkout_panel.hpp"

#include <cxxabi.h>

#include "app/juce/module_pools.hpp"

#include "app/backend/auth.hpp"
#include "app/model/artwork_address.hpp"
#include "app/shell/desktop_theme.hpp"

namespace orvex::plugin {

namespace {

using hosted_commerce::Action;
using hosted_commerce::Reply;
namespace Outcome = hosted_commerce::Outcome;

// The limit counts UTF-8 bytes, not characters: 342 euro signs take 1026 bytes and are already too
// long.
constexpr int password_limit = 1024;
constexpr juce::uint32 secondary_text = 0xffa9a3cc;

// The typed password in a shared allocation, wiped when its last owner lets it go.
struct SignInSecret {
    // Held through a shared pointer, so copies of the job that carries it share this one string
    // instead of duplicating the password.
    std::string text;
    ~SignInSecret() { backend::clear_secret(text); }
};

// A missing flag counts as raised: work that could not be cancelled is not started.
bool raised(HostedCheckoutPanel::CancelFlag const& flag) { return flag == nullptr || flag->load(); }

// The terminating zero is not counted, so an empty field gives 0.
int utf8_bytes(juce::String const& text) { return static_cast<int>(text.getNumBytesAsUTF8()); }

}  // namespace

// The effect's picture: the artwork when one was handed over, else the theme's pedal.
class HostedCheckoutPanel::PictureCard : public juce::Component {
public:
    // The catalog strings are UTF-8 and must go through fromUTF8; JUCE's plain char constructor
    // expects ASCII.
    explicit PictureCard(catalog::Effect const& effect)
        : name(juce::String::fromUTF8(effect.name.c_str())),
          colour(DesktopTheme::category_colour(juce::String::fromUTF8(effect.category.c_str()))) {
        setTitle(name + " artwork");
    }
    void paint(juce::Graphics& g) override {
        auto const area = getLocalBounds().toFloat().reduced(0.5f);
        DesktopTheme::draw_card(g, area, false, 16.0f);
        if (image.isValid())
            g.drawImage(image, area.reduced(12.0f), juce::RectanglePlacement::centred);
        else
            DesktopTheme::draw_pedal(g, area.reduced(18.0f), colour, name);
    }
    // May stay unset; paint() tests it on every call and draws the pedal until a valid image is
    // here, so whoever assigns it has to trigger a repaint.
    juce::Image image;

private:
    juce::String name;
    juce::Colour colour;
};

juce::ThreadPool& HostedCheckoutPanel::pool() {
    // Built on first use and shared by all panels, so the ceiling of eight jobs checked in
    // request() and sign_in() applies to them together.
    static orvex::ModulePool shared(2);
    return shared.get();
}

// The account form of the panel: it passes no effect, so signing in ends in on_signed_in instead
// of an install.
HostedCheckoutPanel::HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> c, std::function<void()> close,
                                         std::function<void()> signed_in)
    : HostedCheckoutPanel(std::move(c), std::nullopt, std::move(close), {}, {}, false, {}, std::move(signed_in), {}) {}

HostedCheckoutPanel::HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> c,
                                         std::optional<catalog::Effect> e, std::function<void()> close,
                                         std::function<void()> done, std::function<bool(std::string const&)> add,
                                         bool add_after)
    : HostedCheckoutPanel(std::move(c), std::move(e), std::move(close), std::move(done), std::move(add), add_after, {},
                          {}, {}) {}

// The other constructors end here. The request and sign-in functions, when given, replace the
// client's calls, which lets the panel work with a null client.
HostedCheckoutPanel::HostedCheckoutPanel(std::shared_ptr<hosted_commerce::Client> c,
                                         std::optional<catalog::Effect> e, std::function<void()> close,
                                         std::function<void()> done, std::function<bool(std::string const&)> add,
                                         bool add_after, RequestFunction requests, std::function<void()> signed_in,
                                         SignInFunction sign_ins)
    : client(std::move(c)),
      effect(std::move(e)),
      on_close(std::move(close)),
      on_installed(std::move(done)),
      on_add_to_board(std::move(add)),
      add_after_install(add_after),
      request_function(std::move(requests)),
      on_signed_in(std::move(signed_in)),
      sign_in_function(std::move(sign_ins)),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)) {
    setSize(670, 360);
    setComponentID(account_mode() ? "picker-account-dialog" : "hosted-checkout");
    setFocusContainerType(FocusContainerType::keyboardFocusContainer);
    if (effect_mode()) {
        picture = std::make_unique<PictureCard>(*effect);
        addChildComponent(*picture);
    }
    title_label.setText(effect_mode() ? juce::String::fromUTF8(effect->name.c_str()) : "Sign in to Orvex Audio",
                        juce::dontSendNotification);
    title_label.setFont(DesktopTheme::font(24.0f, true));
    badge_label.setComponentID("hosted-checkout-price");
    badge_label.setFont(DesktopTheme::font(25.0f, true));
    status_label.setComponentID("hosted-checkout-status");
    status_label.setFont(DesktopTheme::font(14.0f, false));
    status_label.setColour(juce::Label::textColourId, juce::Colour(secondary_text));
    status_label.setJustificationType(juce::Justification::centredLeft);
    for (auto* label : {&email_label, &password_label}) label->setFont(DesktopTheme::font(14.0f, false));

    details.setComponentID("hosted-checkout-details");
    details.setReadOnly(true);
    details.setMultiLine(true, true);
    details.setScrollbarsShown(true);
    details.setCaretVisible(false);
    details.setIndents(0, 0);
    details.setFont(DesktopTheme::font(15.0f, false));
    // A property set on the component for the look-and-feel to read; it changes nothing in this
    // class by itself.
    details.getProperties().set("orvex-plain", true);
    details.setColour(juce::TextEditor::textColourId, juce::Colour(secondary_text));
    details.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    details.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    details.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    // The read-only text can still hold the keyboard focus, so Escape is handled here as well.
    details.onEscapeKey = [this] { close_clicked(); };

    email.setComponentID("hosted-checkout-email");
    email.setTitle("Orvex Audio account email");
    email.setInputRestrictions(254);
    email.setFont(DesktopTheme::font(16.0f, false));
    password.setComponentID("hosted-checkout-password");
    password.setTitle("Orvex Audio account password");
    // One character more than the limit is let in, so that an overlong password is noticed and
    // reported instead of being silently cut to a different one: 1025 ASCII characters give 1025
    // bytes, which refresh_controls() refuses.
    password.setInputRestrictions(password_limit + 1);
    password.setPasswordCharacter(static_cast<juce::juce_wchar>(0x2022));
    password.setFont(DesktopTheme::font(16.0f, false));
    // A password belongs to the address it was typed under; editing the address drops it.
    email.onTextChange = [this] {
        password.clear();
        refresh_controls();
    };
    password.onTextChange = [this] { refresh_controls(); };
    // Return obeys the button's enabled state, so it cannot get round the checks for an empty
    // field, a long password or a running wait.
    password.onReturnKey = [this] {
        if (sign_in_button.isEnabled()) sign_in();
    };

    close_button.setComponentID("hosted-checkout-close");
    connect_button.setComponentID("hosted-checkout-connect");
    check_button.setComponentID("hosted-checkout-review");
    install_button.setComponentID("hosted-checkout-install");
    help_button.setComponentID("hosted-checkout-account-help");
    sign_in_button.setComponentID("hosted-checkout-sign-in");
    connect_button.getProperties().set("orvex-style", "primary");
    install_button.getProperties().set("orvex-style", "primary");
    sign_in_button.getProperties().set("orvex-style", "primary");
    close_button.onClick = [this] { close_clicked(); };
    connect_button.onClick = [this] { connect(); };
    check_button.onClick = [this] { status_request(); };
    install_button.onClick = [this] { install_or_add(); };
    help_button.onClick = [this] { account_help(); };
    sign_in_button.onClick = [this] { sign_in(); };

    addAndMakeVisible(title_label);
    addAndMakeVisible(badge_label);
    addAndMakeVisible(status_label);
    addChildComponent(email_label);
    addChildComponent(password_label);
    addAndMakeVisible(details);
    addChildComponent(email);
    addChildComponent(password);
    for (auto* button : {&close_button, &connect_button, &check_button, &install_button})
        addAndMakeVisible(*button);
    addChildComponent(help_button);
    addChildComponent(sign_in_button);
    // The first request leaves from the constructor, so whatever it uses must be set above this
    // line. Its reply is posted to the message thread and cannot arrive before construction has
    // ended.
    status_request();
}

HostedCheckoutPanel::~HostedCheckoutPanel() {
    stopTimer();
    // The jobs hold their own reference to the flag, so they can still read it after the panel is
    // gone.
    cancel_flag->store(true);
    // The handlers are removed before the field is cleared, so that clearing cannot run
    // refresh_controls() on a panel being destroyed.
    password.onTextChange = nullptr;
    email.onTextChange = nullptr;
    password.clear();
}

void HostedCheckoutPanel::status_request() {
    request(account_mode() ? Action::AccountStatus : Action::LookUpEffect);
}

void HostedCheckoutPanel::close_clicked() {
    // Nothing below lowers the flag again: a closed panel starts no more requests and ignores
    // replies on their way.
    cancel_flag->store(true);
    stopTimer();
    password.clear();
    // Last, because the owner may destroy the panel in this call.
    if (on_close) on_close();
}

// The same shutdown as close_clicked() without telling the owner, for when the owner is the one
// ending it.
void HostedCheckoutPanel::cancel() {
    cancel_flag->store(true);
    stopTimer();
    password.clear();
}

void HostedCheckoutPanel::set_status(juce::String const& text) {
    // Kept apart from the label, because refresh_controls() may cover it with the password warning
    // and must be able to bring it back.
    status_text = text;
    status_label.setText(text, juce::dontSendNotification);
}

void HostedCheckoutPanel::request(Action action) {
    // One request at a time, and none while the companion is being opened; callers must therefore
    // clear busy and connecting before they ask again.
    if (busy || connecting || (client == nullptr && !request_function) || raised(cancel_flag)) return;
    // The count includes running jobs as well as queued ones. The refusal leaves busy unset, so
    // the user can press the button again.
    if (pool().getNumJobs() >= 8) {
        set_status("The account connection is busy. Try again in a moment.");
        refresh_controls();
        return;
    }
    hosted_commerce::Request message;
    message.action = action;
    if (effect_mode()) {
        message.effect = effect->id;
        message.guid = effect->guid;
        message.version = effect->version;
        // The picker opens this panel for an effect the account owns.
        message.preferOwned = action == Action::LookUpEffect;
    }
    // Cleared again in apply(). If the panel is cancelled first it stays set, which no longer
    // matters.
    busy = true;
    set_status(action == Action::InstallEffect ? "Installing your effect..." : "Checking availability...");
    refresh_controls();
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    // The job captures copies and never touches the panel: it runs on a pool thread while the
    // panel may be closed or destroyed. The flag also goes to the call itself, so a cancel can
    // reach a request in progress.
    pool().addJob([self, c = client, message, flag = cancel_flag, requests = request_function] {
        Reply reply;
        if (!flag->load()) {
            try {
                reply = requests ? requests(message, flag) : c->request_effects(message, flag);
            } catch (abi::__forced_unwind&) {
                // Must come before the catch-all: swallowing a forced unwind would end the
                // process.
                throw;  // a thread's cancellation unwinds on
            } catch (...) {
                reply = hosted_commerce::outcome_only(Outcome::failed);
            }
        }
        // Panel state changes on the message thread only. Checking there, and not in the job,
        // means the panel cannot vanish between the check and the use.
        juce::MessageManager::callAsync([self, flag, action = message.action, reply = std::move(reply)] {
            if (self == nullptr || flag->load()) return;
            self->apply(action, reply);
        });
    });
}

// Handles the two outcomes that leave no usable session. Everything known about ownership and
// installation is forgotten and has to be established again by a later reply.
void HostedCheckoutPanel::link_down(int outcome) {
    password.clear();
    effect_known = held = installed = install_finished = adding = false;
    installed_hash.clear();
    sign_in_needed = outcome == Outcome::sign_in;
    if (outcome == Outcome::sign_in) {
        retry_pending = false;
        // A wait after a refused sign-in runs on the same timer, so it is stopped only when no
        // such wait is in progress.
        if (!cooling_down()) stopTimer();
        set_status(account_mode() ? "Your owned effects appear in Add effect when you sign in."
                                  : "Sign in to get this effect for your Orvex Audio account.");
        return;
    }
    // The first lost link opens the companion without being asked; once that has been tried, later
    // losses only repeat the request.
    if (!launch_requested) return connect();
    // Allows three retries after a launch: the replies that find the count at 0, 1 and 2 each
    // start the timer, which raises it by one, and the reply that finds 3 gives up and leaves the
    // connect button.
    if (retry_count <= 2) {
        retry_pending = true;
        set_status("Connecting your Orvex Audio account...");
        startTimer(600);
    } else {
        retry_pending = false;
        stopTimer();
        set_status("The account connection is unavailable. Try connecting again.");
    }
}

void HostedCheckoutPanel::apply(Action action, Reply const& reply) {
    // Cleared first, because several branches below send the next request, and request() refuses
    // while busy is set.
    busy = false;
    disconnected = reply.outcome == Outcome::unavailable || reply.outcome == Outcome::sign_in;
    if (reply.outcome >= 2) {
        sign_in_needed = false;
        retry_pending = false;
        stopTimer();
    }
    switch (reply.outcome) {
        case Outcome::unavailable:
        case Outcome::sign_in:
            link_down(reply.outcome);
            // Requests are not sent while connecting, so the flag can only be set here by the
            // connect() that link_down() just made.
            if (reply.outcome == Outcome::unavailable && connecting) return;  // connect() refreshed
            break;
        case Outcome::done:
            if (account_mode()) {
                // The owner may destroy the panel here, so nothing of it is touched afterwards.
                if (on_signed_in) on_signed_in();
                return;
            }
            effect_known = held = true;
            set_status("You own this effect.");
            // An owned effect goes straight on to its install when the caller asked for that. The
            // request follows the refresh because it sets its own status and busy state.
            if (add_after_install && on_add_to_board && !install_finished && !installed) {
                add_requested = true;
                refresh_controls();
                request(Action::InstallEffect);
                return;
            }
            break;
        case Outcome::installed:
            // Returned directly: install_finished_with() refreshes the controls itself, and its
            // callbacks may have destroyed the panel.
            if (effect_mode()) return install_finished_with(reply);
            [[fallthrough]];
        default:
            if (effect_mode() && action == Action::InstallEffect)
                set_status("The effect could not finish installing. Try again.");
            else if (!(effect_mode() && install_finished))
                set_status("Your account isn't available right now. Check again in a moment.");
            break;
    }
    refresh_controls();
}

void HostedCheckoutPanel::install_finished_with(Reply const& reply) {
    install_finished = held = true;
    // Only a well-formed content hash counts as installed, since that hash is what is later handed
    // to the pedalboard. Without one the effect is owned and the install button stays.
    if (catalog::content_hash(reply.downloadedHash)) {
        installed_hash = reply.downloadedHash;
        installed = true;
    }
    // Taken before the callback, which may destroy the panel; no member may be read until this has
    // been checked.
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    if (on_installed) on_installed();
    if (self == nullptr) return;
    set_status(installed ? "Installed. Ready to add to your Pedalboard." : "Ready to install.");
    // Continues an add that was asked for before the install began; otherwise the panel waits for
    // the button.
    if (installed && add_requested)
        notify_effect_ready();
    else
        refresh_controls();
}

void HostedCheckoutPanel::connect() {
    if (busy || connecting || (client == nullptr && !connect_function)) return;
    connecting = launch_requested = true;
    retry_pending = false;
    // Each launch, whether automatic or by the button, brings a fresh set of retries.
    retry_count = 0;
    set_status("Connecting your Orvex Audio account...");
    refresh_controls();
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    auto done = [self, flag = cancel_flag](CompanionOpenResult result) {
        // The result is carried to the message thread before the panel is looked at, whichever
        // thread reports it.
        juce::MessageManager::callAsync([self, flag, result] {
            if (self == nullptr || flag->load()) return;
            // Has to be cleared before status_request(), which would otherwise do nothing.
            self->connecting = false;
            if (result == CompanionOpenResult::opened) return self->status_request();
            self->set_status("The account connection is unavailable. Try connecting again.");
            self->refresh_controls();
        });
    };
    if (connect_function)
        connect_function(std::move(done));
    else
        client->connect_effects(std::move(done));
}

// One timer serves two purposes: polling for the end of a sign-in wait, which keeps it running,
// and a single delayed retry, which stops it.
void HostedCheckoutPanel::timerCallback() {
    if (sign_in_needed && sign_in_not_before > 0) {
        if (clock() >= sign_in_not_before) {
            sign_in_not_before = 0;
            stopTimer();
            set_status("You can try signing in again.");
            refresh_controls();
        }
        return;
    }
    if (busy) return;
    stopTimer();
    if (retry_pending) {
        retry_pending = false;
        // Counted before the request, so that link_down() sees this attempt if it fails too.
        ++retry_count;
        status_request();
    }
}

void HostedCheckoutPanel::sign_in() {
    // The same conditions that grey out the button are tested again, because this can be called
    // without it.
    if (!(account_mode() || effect_mode()) || (client == nullptr && !sign_in_function) || busy || !sign_in_needed)
        return;
    if (cooling_down()) return;
    // The refresh puts the length warning in the status line; the typed text is left for the user
    // to shorten.
    if (utf8_bytes(password.getText()) > password_limit) return refresh_controls();
    auto secret = std::make_shared<SignInSecret>();
    {
        // Straight into the wiped holder: a temporary std::string of a short password would
        // keep its bytes in its own storage when moved from.
        const juce::String typed = password.getText();
        secret->text.assign(typed.toRawUTF8(), typed.getNumBytesAsUTF8());
    }
    std::string address = email.getText().trim().toStdString();
    // From here the password lives only in the secret, and every further attempt needs it typed
    // again.
    password.clear();
    try {
        // Built only so that login_body() can refuse bad input by throwing before a job is queued.
        // The body contains the password, so it is wiped at once.
        std::string body = backend::login_body(address, secret->text);
        backend::clear_secret(body);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread's cancellation unwinds on
    } catch (...) {
        set_status("Enter your account email and password.");
        return;
    }
    if (pool().getNumJobs() >= 8) {
        set_status("Sign-in is busy. Try again in a moment.");
        return;
    }
    busy = true;
    set_status("Signing in...");
    refresh_controls();
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    pool().addJob([self, c = client, sign_ins = sign_in_function, address = std::move(address), secret,
                   flag = cancel_flag]() mutable {
        // The reply starts as a failure, so a job cancelled before it sends anything still has a
        // defined result.
        Reply reply = hosted_commerce::outcome_only(Outcome::failed);
        if (!flag->load()) {
            try {
                reply = sign_ins ? sign_ins(address, std::move(secret->text), flag)
                                 : c->sign_in_effects(address, std::move(secret->text), flag);
            } catch (abi::__forced_unwind&) {
                throw;  // a thread's cancellation unwinds on
            } catch (...) {
                reply = hosted_commerce::outcome_only(Outcome::failed);
            }
        }
        // Wiped even after the move: a short string keeps its bytes in place when moved from, and
        // a cancelled job never moved it at all.
        backend::clear_secret(secret->text);
        secret.reset();
        juce::MessageManager::callAsync([self, flag, reply = std::move(reply)] {
            if (self == nullptr || flag->load()) return;
            auto& panel = *self;
            panel.busy = false;
            if (reply.outcome == Outcome::done) {
                panel.sign_in_needed = panel.disconnected = false;
                // A successful sign-in only opens the session; this request then finds out what
                // the account owns, and apply() takes over.
                return panel.status_request();
            }
            panel.set_status(hosted_commerce::detail::sign_in_status(reply));
            if (reply.signInIssue == hosted_commerce::SignInIssue::too_fast ||
                reply.signInIssue == hosted_commerce::SignInIssue::rate_limited) {
                // The two waits equal the service's two-second spacing and sixty-second lock. With
                // the clock at 10000, a too-fast reply gives 12000, and the first 250 ms tick at
                // or after that enables the form again.
                panel.sign_in_not_before =
                    panel.clock() + (reply.signInIssue == hosted_commerce::SignInIssue::too_fast ? 2000.0 : 60000.0);
                panel.startTimer(250);
            }
            panel.refresh_controls();
        });
    });
}

void HostedCheckoutPanel::account_help() {
    if (busy || opening_account_setup || raised(cancel_flag)) return;
    // The button has two roles: once the setup has opened, the next press returns here and asks
    // for the account's state again.
    if (continue_here) {
        continue_here = false;
        return status_request();
    }
    opening_account_setup = true;
    set_status("Opening account setup...");
    refresh_controls();
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    auto done = [self, flag = cancel_flag](CompanionOpenResult result) {
        if (self == nullptr || flag->load()) return;
        self->opening_account_setup = false;
        self->continue_here = result == CompanionOpenResult::opened;
        self->set_status(self->continue_here
                             ? "Finish in the standalone app, then choose Continue here."
                             : juce::String::fromUTF8("Couldn't open account setup. Open the standalone app and "
                                                      "choose Settings \xe2\x86\x92 My account."));
        self->refresh_controls();
    };
    if (open_account_function)
        open_account_function(std::move(done));
    else
        open_installed_companion_for_commerce(CompanionCommerce::account, std::move(done));
}

void HostedCheckoutPanel::install_or_add() {
    if (!effect_mode() || busy || disconnected || !effect_known || !held) return;
    // Remembered across the install, so that one press both installs and adds. Without a
    // pedalboard callback the press only installs.
    if (on_add_to_board) add_requested = true;
    if (installed)
        notify_effect_ready();
    else
        request(Action::InstallEffect);
}

void HostedCheckoutPanel::notify_effect_ready() {
    // Hands over a hash at most once per request: add_requested falls when it is accepted, and
    // adding blocks a second call meanwhile.
    if (!add_requested || adding || !on_add_to_board || !installed || !catalog::content_hash(installed_hash)) return;
    juce::Component::SafePointer<HostedCheckoutPanel> self(this);
    bool const accepted = on_add_to_board(installed_hash);
    if (self == nullptr) return;
    // Stays set after an accepted add, keeping the button disabled until add_failed() or a lost
    // link clears it.
    adding = accepted;
    if (accepted) {
        add_requested = false;
        set_status("Adding to your pedalboard...");
    } else {
        set_status("Search for the installed effect under Add effect.");
    }
    refresh_controls();
}

// The owner's way to report that an accepted add did not work out. The installed hash is kept, so
// another press offers it again without a new install.
void HostedCheckoutPanel::add_failed(juce::String const& message) {
    add_requested = adding = false;
    set_status(message.isEmpty() ? juce::String("Search for the installed effect under Add effect.") : message);
    refresh_controls();
}

void HostedCheckoutPanel::visibilityChanged() {
    // A hidden panel keeps no typed password.
    if (!isVisible()) password.clear();
}

juce::String HostedCheckoutPanel::details_text() const {
    if (account_mode()) return "Find and add effects from your Orvex Audio library.";
    if (!effect_mode()) return {};
    if (sign_in_needed) return "Sign in to your Orvex Audio account.";
    auto const text = [](std::string const& s) { return juce::String::fromUTF8(s.c_str()); };
    // Parts that are empty drop out with their separators. Category Delay, author A and version
    // 1.2 give "Delay by A · Version 1.2"; without the category it starts "By A", and with the
    // version alone it is "Version 1.2".
    juce::String line = text(effect->category);
    if (!effect->author.empty()) line += (line.isEmpty() ? "By " : " by ") + text(effect->author);
    if (!effect->version.empty())
        line += (line.isEmpty() ? juce::String() : juce::String::fromUTF8(" \xc2\xb7 ")) + "Version " + text(effect->version);
    if (held) {
        if (line.isNotEmpty()) line += "\n";
        line += installed ? "Ready to add to your Pedalboard." : "Install this effect on your Mac.";
    } else if (!effect->description.empty()) {
        line += "\n" + text(effect->description);
    }
    return line;
}

// Derives every control from the state flags, so it has to run after each change to them. It
// starts no requests and changes no flags.
void HostedCheckoutPanel::refresh_controls() {
    bool const form = (account_mode() || effect_mode()) && sign_in_needed;
    // Offered only when nothing else will restore the link: not during a launch, before a pending
    // retry or beside the sign-in form.
    connect_button.setVisible(disconnected && !connecting && !retry_pending && !form);
    connect_button.setEnabled(!busy);
    // Until ownership is known this stays available as the manual way to repeat a failed lookup.
    check_button.setVisible(!busy && !disconnected && !install_finished && !(effect_mode() && effect_known));
    check_button.setEnabled(!busy);
    // With no pedalboard to add to, the button has nothing left to do once the effect is
    // installed.
    install_button.setVisible(effect_mode() && effect_known && held && !disconnected &&
                              (!installed || static_cast<bool>(on_add_to_board)));
    install_button.setEnabled(!busy && !adding);
    install_button.setButtonText(!on_add_to_board ? "Install effect" : adding ? "Adding..." : "Add to pedalboard");
    for (juce::Component* c : {static_cast<juce::Component*>(&email_label), static_cast<juce::Component*>(&password_label),
                               static_cast<juce::Component*>(&email), static_cast<juce::Component*>(&password),
                               static_cast<juce::Component*>(&sign_in_button), static_cast<juce::Component*>(&help_button)})
        c->setVisible(form);
    email.setEnabled(!busy);
    password.setEnabled(!busy);
    int const password_bytes = utf8_bytes(password.getText());
    sign_in_button.setEnabled(!busy && email.getText().trim().isNotEmpty() && password_bytes > 0 &&
                              password_bytes <= password_limit && !cooling_down());
    help_button.setEnabled(!busy && !opening_account_setup);
    help_button.setButtonText(continue_here ? "Continue here" : "Create account or reset password");
    // The warning goes to the label alone, so shortening the password brings the previous status
    // back.
    if (form && !busy && password_bytes > password_limit)
        status_label.setText("Password is too long. The limit is " + juce::String(password_limit) + " UTF-8 bytes.",
                             juce::dontSendNotification);
    else
        status_label.setText(status_text, juce::dontSendNotification);
    if (auto const text = details_text(); details.getText() != text) details.setText(text, false);
    badge_label.setVisible(effect_mode() && !form);
    badge_label.setText(installed ? "Installed" : held ? "Owned" : "", juce::dontSendNotification);
    if (picture != nullptr) picture->setVisible(effect_mode() && !form);

    juce::Point<int> const size{670, form ? 430 : effect_mode() ? 416 : 360};
    if (size != preferred_size) {
        preferred_size = size;
        setSize(size.x, size.y);
    }
    // Laid out again even when the size is unchanged, because the rows depend on which controls
    // are visible.
    resized();
    repaint();
}

void HostedCheckoutPanel::resized() {
    // Every extent passes through this, so a panel smaller than its contents gets empty bounds,
    // not negative ones.
    auto const clamp = [](int v) { return std::max(0, v); };
    int const width = clamp(getWidth() - 48);
    int const left = 24;
    int const close_width = std::min(76, width);
    close_button.setBounds(left + width - close_width, 23, close_width, 36);
    title_label.setBounds(left, 20, clamp(width - close_width - 10), 42);
    int top = 20 + 42 + 14;
    int bottom = getHeight() - 20;

    std::vector<juce::Component*> row;
    for (auto* b : {&connect_button, &check_button, &install_button, &help_button, &sign_in_button})
        if (b->isVisible()) row.push_back(b);
    if (!row.empty()) {
        int const n = static_cast<int>(row.size());
        // At the usual width of 622, two buttons reach the 230 cap and three get (622 - 16) / 3 =
        // 202 each.
        int const each = std::min(230, clamp((width - 8 * (n - 1)) / n));
        int x = left + width;
        int const y = clamp(bottom - 42);
        // Filled from the right edge, so the last visible button of the list, such as sign-in, is
        // the rightmost.
        for (auto it = row.rbegin(); it != row.rend(); ++it) {
            int const w = std::min(each, clamp(x - left));
            x -= w;
            (*it)->setBounds(x, y, w, std::min(42, clamp(bottom - top)));
            x -= 8;
        }
        bottom = clamp(bottom - 42 - 10);
    }
    int const status_height = std::min(52, clamp(bottom - top));
    status_label.setBounds(left, bottom - status_height, width, status_height);
    bottom = clamp(bottom - status_height - 10);

    int column_left = left;
    int column_width = width;
    if (picture != nullptr && picture->isVisible()) {
        // For a width of 622 the card takes 261, and the text column gets 622 - 261 - 14 = 347.
        int const card = width * 42 / 100;
        picture->setBounds(left, top, card, clamp(bottom - top));
        column_left = left + card + 14;
        column_width = clamp(width - card - 14);
    }
    int y = top;
    // Stacks a control under the previous one and cuts it to the room left; when none is left it
    // gets no height.
    auto take = [&](juce::Component& c, int height) {
        int const h = std::min(height, clamp(bottom - y));
        c.setBounds(column_left, y, column_width, h);
        y += h;
    };
    int details_height = 48;
    if (picture != nullptr && picture->isVisible()) {
        int const remaining = clamp(bottom - y);
        // Beside the picture the text takes all but 48 pixels, kept for the badge below it. With
        // 206 left it gets 158; under 123 it holds at 74 and the badge shrinks instead.
        details_height = remaining < 123 ? 74 : remaining - 48;
    }
    take(details, details_height);
    if (badge_label.isVisible()) take(badge_label, 44);
    if (email.isVisible()) {
        y += 4;
        take(email_label, 24);
        take(email, 38);
        y += 8;
        take(password_label, 24);
        take(password, 38);
    }
}

void HostedCheckoutPanel::paint(juce::Graphics& g) {
    auto const bounds = getLocalBounds().toFloat();
    juce::Path shape;
    shape.addRoundedRectangle(bounds, 20.0f);
    g.setColour(juce::Colour(0xff231f20));
    g.fillPath(shape);
    // Clips the strip drawn below to the rounded corners.
    g.reduceClipRegion(shape);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff6976f5), 0.0f, 0.0f, juce::Colour(0xffcc4bfa),
                                           bounds.getWidth(), 0.0f, false));
    g.fillRect(bounds.withHeight(3.0f));
}

}  // namespace orvex::plugin
