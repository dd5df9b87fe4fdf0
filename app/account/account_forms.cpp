// The sign-in, create-account and reset-password forms. Typed secrets are read once, their
// editors cleared at once, taken into `SecretText` holders (which wipe every copy and every
// object moved from), and travel to the account queue only inside them.

#include "app/account/account_panel.hpp"

#include "app/account/account_texts.hpp"
#include "app/backend/auth.hpp"
#include "app/backend/settings.hpp"

namespace orvex::plugin {
namespace {

using backend::SecretText;

std::string utf8(juce::String const& text) { return text.toStdString(); }

// The editor's text as a secret; the editor is cleared at once.
SecretText take_from(juce::TextEditor& editor) {
    std::string typed = utf8(editor.getText());
    editor.clear();
    return SecretText::take(typed);
}

// Wipes a job's copy of a secret straight after its use (also when the use throws), rather
// than when the job and its captures end.
struct WipedAfterUse {
    SecretText& secret;
    ~WipedAfterUse() { secret.clear(); }
};

// Runs `check` and reports whether it accepted; the body it built is wiped.
template <typename Check>
bool accepted(Check&& check) {
    try {
        std::string body = check();
        backend::clear_secret(body);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool AccountPanel::password_exceeds_byte_limit() const {
    auto const bytes = [](juce::TextEditor const& e) { return e.getText().getNumBytesAsUTF8(); };
    return bytes(password) > password_byte_limit || (form != 0 && bytes(confirm) > password_byte_limit);
}

void AccountPanel::clear_setup_secrets() {
    verified_code.clear();
    email_code.clear();
    password.clear();
    confirm.clear();
}

void AccountPanel::cancel_setup() {
    if (flow_open()) {
        cancel_flag->store(true);
        ++generation;
        busy = cancelling = false;
        agreement.setToggleState(false, juce::dontSendNotification);
        remember.setToggleState(false, juce::dontSendNotification);
    }
    step = 0;
    setup_email.clear();
    form = 0;
    clear_setup_secrets();
}

void AccountPanel::cancel_sign_in() {
    if (!signing_in || cancelling) return;
    cancel_flag->store(true);
    cancelling = true;
    set_message(texts::cancelling_sign_in);
    update();
}

void AccountPanel::set_form(int next) {
    if (!standalone || busy || view.signed_in || next < 0 || next > 2) return;
    cancel_setup();
    form = next;
    agreement.setToggleState(false, juce::dontSendNotification);
    remember.setToggleState(false, juce::dontSendNotification);
    set_message(next == 1 ? texts::form_create : next == 2 ? texts::form_reset : texts::form_sign_in);
    update();
    if (email.isShowing()) email.grabKeyboardFocus();
}

void AccountPanel::email_changed() {
    if (!setup_email.empty() && utf8(email.getText().trim()) != setup_email) {
        cancel_setup();
        set_message(texts::email_changed);
    }
    update();
}

void AccountPanel::send_setup_code(bool resend) {
    if (!standalone || busy || view.signed_in || form == 0) return;
    if (resend && step != 1) return;
    std::string const address = resend ? setup_email : utf8(email.getText().trim());
    std::string const first = utf8(first_name.getText().trim());
    std::string const last = utf8(last_name.getText().trim());
    bool const agreed = agreement.getToggleState();
    bool const register_first = form == 1 && !resend;
    bool const valid = register_first ? accepted([&] { return backend::registration_body(address, first, last, agreed); })
                                      : accepted([&] { return backend::password_reset_body(address); });
    if (!valid) {
        set_message(register_first ? texts::bad_registration : texts::bad_email);
        update();
        return;
    }
    clear_setup_secrets();
    setup_email = address;
    step = 1;
    auto const focus_code = [self = juce::Component::SafePointer<AccountPanel>(this)] {
        if (self != nullptr && self->email_code.isShowing() && juce::Process::isForegroundProcess())
            self->email_code.grabKeyboardFocus();
    };
    Operation operation = register_first
                              ? Operation([address, first, last, agreed](backend::CustomerAccount& a, backend::CancelFlag c) {
                                    return a.register_email_code(address, first, last, agreed, std::move(c));
                                })
                              : Operation([address](backend::CustomerAccount& a, backend::CancelFlag c) {
                                    return a.request_password_reset_code(address, std::move(c));
                                });
    bool const queued = run(
        std::move(operation), false, [focus_code] { focus_code(); },
        [this, focus_code] {
            set_message(texts::code_request_failed);
            update();
            focus_code();
        });
    if (!queued) {
        step = 0;
        setup_email.clear();
        update();
    }
}

void AccountPanel::submit_form() {
    if (!standalone || busy || view.signed_in) return;
    bool const in_flow = form != 0;
    if (in_flow && step == 0) {
        send_setup_code(false);
        return;
    }
    std::string const address = in_flow ? setup_email : utf8(email.getText().trim());

    if (in_flow && step == 1) {
        SecretText code = take_from(email_code);
        if (code.size() != 5) {
            set_message(texts::code_not_five);
            update();
            return;
        }
        verified_code = code;
        bool const queued = run(
            [address, code = std::move(code)](backend::CustomerAccount& a, backend::CancelFlag c) mutable {
                const WipedAfterUse wipe_code{code};  // the page keeps its own copy for the next step
                return a.verify_email_code(address, code.str(), std::move(c));
            },
            false,
            [this] {
                step = 2;
                password.clear();
                confirm.clear();
                update();
                if (password.isShowing()) password.grabKeyboardFocus();
            },
            [this] {
                verified_code.clear();
                set_message(texts::code_rejected);
            });
        if (!queued) verified_code.clear();
        return;
    }

    if (password_exceeds_byte_limit()) {
        update();
        return;
    }
    int const characters = password.getText().length();
    SecretText secret = take_from(password);
    SecretText again = take_from(confirm);
    bool const setting = in_flow && step == 2;
    bool valid = accepted([&] { return backend::login_body(address, secret.view()); });
    if (setting) valid = valid && characters >= 8 && again.view() == secret.view() && !verified_code.empty();
    again.clear();
    if (!valid) {
        set_message(setting ? texts::bad_new_password : texts::bad_login);
        update();
        return;
    }
    // The page keeps no copy of the code once it is on its way.
    SecretText code = std::move(verified_code);
    bool const keep = remember.getToggleState();
    if (on_account_changed) on_account_changed();
    downloads.clear();
    forget_list();
    report_shown = false;
    bool const queued = run(
        [address, secret = std::move(secret), code = std::move(code), keep, setting](backend::CustomerAccount& a,
                                                                                      backend::CancelFlag c) mutable {
            // Each secret is wiped straight after its use, not when the job ends.
            {
                const WipedAfterUse wipe_code{code};
                if (setting) a.set_password_from_code(address, code.str(), secret.str(), c);
            }
            const WipedAfterUse wipe_password{secret};
            return a.sign_in(address, secret.str(), keep, std::move(c), true);
        },
        false,
        [this, setting] {
            if (!setting) return;
            step = 0;
            setup_email.clear();
            form = 0;
            clear_setup_secrets();
        },
        [this, setting] {
            if (!setting) return;
            clear_setup_secrets();
            step = 1;
            set_message(texts::password_setup_failed);
        });
    signing_in = queued && !setting;
    if (setting && !queued) {
        step = 1;
        update();
    }
}

void AccountPanel::restore_saved_login_on_startup() {
    if (!standalone || busy || view.signed_in) return;
    run(
        [](backend::CustomerAccount& a, backend::CancelFlag c) {
            auto current = a.view();
            return current.signed_in ? current : a.restore(std::move(c));
        },
        false, {}, {});
}

void AccountPanel::restore_pressed() {
    if (!standalone || busy || view.signed_in) return;
    if (on_account_changed) on_account_changed();
    downloads.clear();
    forget_list();
    report_shown = false;
    run([](backend::CustomerAccount& a, backend::CancelFlag c) { return a.restore(std::move(c)); }, false, {}, {});
}

void AccountPanel::open_terms() {
    if (!standalone || busy || form != 1 || step != 0) return;
    std::string const address = backend::cloud_settings()->web_base + "/terms-and-conditions";
    juce::URL const url(juce::String::fromUTF8(address.c_str()));
    bool const opened = open_url ? open_url(url) : url.launchInDefaultBrowser();
    set_message(opened ? juce::String(texts::terms_opened)
                       : "Couldn't open your browser. Visit " +
                             juce::String::fromUTF8(address.c_str()).fromFirstOccurrenceOf("://", false, false) +
                             " to review the terms.");
    update();
}

}  // namespace orvex::plugin
