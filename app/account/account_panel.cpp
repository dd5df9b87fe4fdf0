// The account page: construction, rebuilding from the view, layout and drawing, the hub and
// report buttons, sign-out, cancel and back, a rejected session and focusing an effect.

#include "app/account/account_panel.hpp"

#include "app/account/account_texts.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/transport.hpp"
#include "app/editor/customer_confirmation.hpp"
#include "app/shell/desktop_theme.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin {
namespace {

constexpr juce::uint32 kAccent = 0xff6976f5;
constexpr juce::uint32 kField = 0xff292526;
constexpr juce::uint32 kFieldText = 0xfff5f5f5;
constexpr juce::juce_wchar kBullet = 0x2022;

void style_field(juce::TextEditor& editor, char const* title, char const* id, int limit) {
    editor.setTitle(title);
    editor.setComponentID(id);
    editor.setInputRestrictions(limit);
    editor.setColour(juce::TextEditor::backgroundColourId, juce::Colour(kField));
    editor.setColour(juce::TextEditor::textColourId, juce::Colour(kFieldText));
    editor.setFont(DesktopTheme::font(16.0f, false));
}

// The download report as indented JSON with 15 decimal places.
juce::String indented(std::string const& text) {
    juce::var parsed;
    if (juce::JSON::parse(juce::String::fromUTF8(text.c_str()), parsed).failed()) return juce::String::fromUTF8(text.c_str());
    return juce::JSON::toString(parsed, false, 15);
}

}  // namespace

AccountPanel::AccountPanel(bool standalone_app, std::shared_ptr<backend::CustomerAccount> shared,
                           LocalEffectLibrary effects)
    : standalone(standalone_app), cancel_flag(std::make_shared<std::atomic<bool>>(false)), library(std::move(effects)) {
    if (standalone) {
        account = shared != nullptr ? std::move(shared)
                                    : std::make_shared<backend::CustomerAccount>(backend::make_credential_store(),
                                                                                 backend::https_get);
    }
    setComponentID("orvex-customer-account");
    heading.setComponentID("account-heading");
    heading.setText("My account / My effects", juce::dontSendNotification);
    heading.setFont(DesktopTheme::font(24.0f, true));
    DesktopTheme::head(heading, "person", kAccent);
    subtitle.setComponentID("account-subtitle");
    subtitle.setFont(DesktopTheme::font(14.0f, false));
    for (auto* l : {&email_label, &password_label, &code_label, &confirm_label}) l->setFont(DesktopTheme::font(15.0f, false));
    status.setComponentID("account-status");
    status.setFont(DesktopTheme::font(15.0f, false));
    status.setJustificationType(juce::Justification::topLeft);
    status.setMinimumHorizontalScale(1.0f);
    style_field(email, "Orvex Audio email", "account-email", 320);
    style_field(password, "Orvex Audio password", "account-password", 1025);
    password.setPasswordCharacter(kBullet);
    style_field(email_code, "Five-digit email code", "account-email-code", 0);
    email_code.setInputRestrictions(5, "0123456789");
    style_field(confirm, "Confirm new password", "account-confirm-password", 1025);
    confirm.setPasswordCharacter(kBullet);
    resend_button.setComponentID("account-resend-code");
    first_name_label.setFont(DesktopTheme::font(15.0f, false));
    last_name_label.setFont(DesktopTheme::font(15.0f, false));
    first_name.setTitle("First name");
    first_name.setComponentID("account-first-name");
    first_name.setInputRestrictions(256);
    first_name.setFont(DesktopTheme::font(16.0f, false));
    last_name.setTitle("Last name");
    last_name.setComponentID("account-last-name");
    last_name.setInputRestrictions(256);
    last_name.setFont(DesktopTheme::font(16.0f, false));
    agreement.setComponentID("account-agreement");
    create_button.setComponentID("account-create");
    forgot_button.setComponentID("account-reset-password");
    back_to_sign_in.setComponentID("account-back-sign-in");
    terms_button.setComponentID("account-terms");
    remember.setComponentID("account-remember");
    remember.setTooltip(
        "Optional: save this standalone login securely in your Mac Keychain. Your DAW projects never contain account "
        "credentials.");
    submit.setComponentID("account-sign-in");
    submit.setColour(juce::TextButton::buttonColourId, juce::Colour(kAccent));
    restore_button.setComponentID("account-restore");
    sign_out_button.setComponentID("account-sign-out");
    cancel_button.setComponentID("account-cancel");
    back_button.setComponentID("account-back");
    report_button.setComponentID("account-download-report");
    copy_report.setComponentID("account-copy-report");
    report.setTitle("Safe session download report");
    report.setComponentID("account-report-text");
    report.setMultiLine(true);
    report.setReadOnly(true);
    report.setFont(DesktopTheme::font(13.0f, false));
    hub_button.setComponentID("account-open-effects");

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &heading, &subtitle, &email_label, &password_label, &status, &email, &password, &code_label, &confirm_label,
             &email_code, &confirm, &resend_button, &first_name_label, &first_name, &last_name_label, &last_name,
             &agreement, &create_button, &forgot_button, &back_to_sign_in, &terms_button, &remember, &submit,
             &restore_button, &sign_out_button, &cancel_button, &back_button, &owned, &report_button, &copy_report,
             &report, &hub_button})
        addChildComponent(c);
    status.setVisible(true);

    auto const press_submit = [this] {
        if (submit.isEnabled()) submit_form();
    };
    password.onReturnKey = press_submit;
    email_code.onReturnKey = press_submit;
    confirm.onReturnKey = press_submit;
    email.onTextChange = [this] { email_changed(); };
    for (auto* e : {&email_code, &password, &confirm}) e->onTextChange = [this] { update(); };
    agreement.onClick = [this] { update(); };
    submit.onClick = [this] { submit_form(); };
    resend_button.onClick = [this] { send_setup_code(true); };
    create_button.onClick = [this] { set_form(1); };
    forgot_button.onClick = [this] { set_form(2); };
    back_to_sign_in.onClick = [this] { set_form(0); };
    terms_button.onClick = [this] { open_terms(); };
    restore_button.onClick = [this] { restore_pressed(); };
    sign_out_button.onClick = [this] { sign_out(); };
    cancel_button.onClick = [this] { cancel_pressed(); };
    back_button.onClick = [this] { back_pressed(); };
    hub_button.onClick = [this] {
        if (standalone && on_open_library) on_open_library();
    };
    report_button.onClick = [this] {
        if (!standalone || downloads.attempts.empty()) return;
        report_shown = !report_shown;
        update();
    };
    copy_report.onClick = [this] {
        if (!standalone || !report_shown || downloads.attempts.empty()) return;
        juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(downloads.support_report().c_str()));
        set_message(texts::report_copied);
        update();
    };

    owned.on_refresh = [this] { refresh_pressed(); };
    owned.on_download = [this](catalog::Effect e) { download_owned(std::move(e)); };
    owned.on_check_local = [this](catalog::Effect e) { check_local(std::move(e)); };
    owned.on_explore = [this] {
        if (on_explore_store) on_explore_store();
    };
    owned.on_add_to_board = [this](LibraryEffect e) {
        if (!busy && on_add_to_board) on_add_to_board(std::move(e));
    };

    view.status = texts::initial;
    update();
    if (account != nullptr) {
        rejections_seen = account->rejections();
        rejection_watch.startTimer(1000);
    }
}

AccountPanel::~AccountPanel() {
    rejection_watch.stopTimer();
    cancel_flag->store(true);
    verified_code.clear();
    email_code.clear();
    password.clear();
    confirm.clear();
}

void AccountPanel::set_message(juce::String const& message) { view.status = message.toStdString(); }

void AccountPanel::set_category(juce::String const& name) {
    owned.category = name;
    owned.selected_guid.clear();
    owned.search.setText({}, juce::dontSendNotification);
    owned.filter();
}

void AccountPanel::update() {
    bool const s = standalone;
    bool const v = view.signed_in;
    bool const f = s && !v;
    bool const r = report_shown;
    bool const running_download = downloads.has_running();

    owned.setVisible(s && v && library_mode && !r);
    owned.busy = busy;
    owned.refresh_button.setEnabled(!busy);
    owned.explore_button.setEnabled(!busy);
    owned.downloads_active = s && v && running_download && !cancelling;
    owned.selectedRowsChanged(owned.grid.selected_row);
    hub_button.setVisible(s && v && !library_mode && !r);

    juce::String title = library_mode ? "My effects" : "My account";
    if (f && flow_open())
        title = step == 2 ? "Choose a password" : step == 1 ? "Verify your email" : form == 1 ? "Create account" : "Reset password";
    heading.setText(title, juce::dontSendNotification);
    subtitle.setText(!s                   ? texts::subtitle_daw
                     : v                  ? texts::subtitle_signed_in
                     : for_update_check   ? texts::subtitle_update_check
                     : purpose.isNotEmpty() ? "Sign in to use " + purpose + "."
                                          : juce::String(texts::subtitle_signed_out),
                     juce::dontSendNotification);
    back_button.setButtonText(for_update_check                  ? "Back to Settings"
                              : purpose == "AI FX Builder"      ? "Back to FX Builder"
                              : purpose == "AI Preset Builder"  ? "Back to Preset Builder"
                              : library_mode                    ? "Back to board"
                                                                : "Back");
    heading.setVisible(!compact);
    subtitle.setVisible(!compact);
    back_button.setVisible(!compact);

    report_button.setVisible(s && !downloads.attempts.empty());
    report_button.setButtonText(!r ? "Download report" : library_mode ? "Back to my effects" : "Back to account");
    copy_report.setVisible(r);
    report.setVisible(r);
    if (r) {
        auto const text = indented(downloads.support_report());
        if (report.getText() != text) report.setText(text, false);
        report.setDescription(text);
    }

    // Forms: which components show in which form and step.
    bool const forms = f && !r;
    bool const sign_in_form = forms && form == 0;
    bool const details = forms && form != 0 && step == 0;
    bool const code = forms && form != 0 && step == 1;
    bool const pass = forms && form != 0 && step == 2;
    email_label.setVisible(forms);
    email.setVisible(forms);
    password_label.setVisible(sign_in_form || pass);
    password_label.setText(pass ? "New password" : "Password", juce::dontSendNotification);
    password.setVisible(sign_in_form || pass);
    confirm_label.setVisible(pass);
    confirm.setVisible(pass);
    remember.setVisible(sign_in_form || pass);
    bool const create_details = details && form == 1;
    for (juce::Component* c : std::initializer_list<juce::Component*>{&first_name_label, &first_name, &last_name_label,
                                                                     &last_name, &agreement, &terms_button})
        c->setVisible(create_details);
    code_label.setVisible(code);
    email_code.setVisible(code);
    resend_button.setVisible(code);
    restore_button.setVisible(sign_in_form);
    create_button.setVisible(sign_in_form);
    forgot_button.setVisible(sign_in_form);
    back_to_sign_in.setVisible(forms && form != 0);
    submit.setVisible(forms);
    submit.setButtonText(sign_in_form ? "Sign in"
                         : details    ? (form == 1 ? "Send verification code" : "Send reset code")
                         : code       ? "Verify email code"
                                      : "Set password and sign in");
    bool const too_long = password_exceeds_byte_limit();
    bool enabled = !busy;
    if (sign_in_form) enabled = enabled && !too_long;
    else if (details && form == 1) enabled = enabled && agreement.getToggleState();
    else if (code) enabled = enabled && email_code.getText().length() == 5;
    else if (pass)
        enabled = enabled && !verified_code.empty() && password.getText().length() >= 8 &&
                  confirm.getText() == password.getText() && !too_long;
    submit.setEnabled(enabled);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &password, &email_code, &confirm, &resend_button, &first_name, &last_name, &agreement, &create_button,
             &forgot_button, &back_to_sign_in, &terms_button, &remember, &restore_button})
        c->setEnabled(!busy);
    if (busy) submit.setEnabled(false);
    email.setEnabled(!busy && step == 0);

    sign_out_button.setVisible(s && (v || sign_in_form));
    sign_out_button.setButtonText(v ? "Sign out / forget saved login" : "Forget saved login");
    cancel_button.setVisible(s && (busy || (flow_open() && step != 0)));
    cancel_button.setButtonText(forms && form != 0 ? "Cancel setup" : "Cancel operation");

    juce::String message = juce::String::fromUTF8(view.status.c_str());
    if (forms && (sign_in_form || pass) && !busy && too_long) message = texts::password_too_long;
    juce::String const shown = !s  ? juce::String(texts::daw_status)
                               : v ? "Signed in as " + juce::String::fromUTF8(view.email.c_str()) + "\n\n" + message
                                   : message;
    status.setText(shown, juce::dontSendNotification);
    status.setTooltip(shown);
    resized();
    repaint();
}

void AccountPanel::session_rejected() {
    cancel_flag->store(true);
    ++generation;
    busy = signing_in = cancelling = false;
    cancel_setup();
    downloads.clear();
    forget_list();
    view = {};
    set_message(texts::session_rejected);
    if (on_account_changed) on_account_changed();
    update();
}

void AccountPanel::notice_rejected_session() {
    // An operation of the page's own in flight reports its own 401 when it ends.
    if (account == nullptr || busy) return;
    const std::uint64_t rejections = account->rejections();
    if (rejections == rejections_seen) return;
    // Never waits: while another thread holds the account the next look decides.
    const std::optional<backend::AccountView> now = account->try_view();
    if (!now) return;
    rejections_seen = rejections;
    if (view.signed_in && !now->signed_in) session_rejected();
}

void AccountPanel::focus_effect(catalog::Effect const& effect) {
    if (!standalone) return;
    if (view.signed_in && owned.select_effect(effect.id, effect.guid)) {
        pending_focus.reset();
        report_shown = false;
        update();
        return;
    }
    pending_focus = std::make_pair(static_cast<std::int64_t>(effect.id), effect.guid);
    set_message("Sign in and refresh My effects to check whether " + juce::String::fromUTF8(effect.name.c_str()) +
                " is in your library.");
    update();
}

void AccountPanel::visibilityChanged() {
    if (isVisible()) return;
    cancel_sign_in();
    cancel_setup();
    password.clear();
}

void AccountPanel::sign_out() {
    if (!standalone) return;
    if (on_account_changed) on_account_changed();
    cancel_setup();
    password.clear();
    email.setText({}, juce::dontSendNotification);
    downloads.clear();
    pending_focus.reset();
    cancelling = report_shown = false;
    forget_list();
    view.signed_in = false;
    run([](backend::CustomerAccount& a, backend::CancelFlag cancel) { return a.sign_out(std::move(cancel)); }, true, {},
        {});
    update();
}

void AccountPanel::copy_attempts() {
    owned.attempts = downloads.attempts;
    owned.filter();
}

void AccountPanel::cancel_pressed() {
    if (!standalone) return;
    if (forms_shown() && form != 0) {
        cancel_setup();
        set_message(texts::setup_cancelled);
        update();
        return;
    }
    if (!busy) return;
    if (signing_in) {
        cancel_sign_in();
        return;
    }
    cancel_flag->store(true);
    cancelling = true;
    downloads.cancel_pending();
    copy_attempts();
    set_message(texts::cancellation_requested);
    update();
}

void AccountPanel::back_pressed() {
    if (signing_in && !cancelling) cancel_sign_in();
    cancel_setup();
    password.clear();
    if (on_back) on_back();
}

void AccountPanel::refresh_pressed() {
    if (!standalone) return;
    auto const asked = generation;
    juce::Component::SafePointer<AccountPanel> self(this);
    auto options = juce::MessageBoxOptions()
                       .withIconType(juce::MessageBoxIconType::QuestionIcon)
                       .withTitle("Refresh My effects?")
                       .withMessage("Check your Orvex Audio account for available effects. Older servers may also add "
                                    "free effects to your library.")
                       .withButton("Refresh My effects")
                       .withButton("Cancel")
                       .withAssociatedComponent(this);
    show_customer_confirmation(options, [self, asked](int answer) {
        if (answer != 1 || self == nullptr || self->generation != asked) return;
        self->sync_owned(backend::OwnedLibrarySource::desktop_or_legacy);
    });
}

void AccountPanel::paint(juce::Graphics& g) {
    if (getParentComponent() == nullptr) g.fillAll(juce::Colour(0xff1c191a));
    DesktopTheme::draw_card(g, card_bounds.toFloat(), false, 20.0f);
    if (brand_bounds.isEmpty()) return;
    auto block = brand_bounds;
    auto const top = block.removeFromTop(std::min(block.getHeight() - 24, 62));
    float const w = static_cast<float>(std::min(250, brand_bounds.getWidth() - 40));
    DesktopTheme::draw_orvex_wordmark(g, juce::Rectangle<float>(w, 36.0f).withCentre(top.toFloat().getCentre()),
                                      juce::RectanglePlacement::centred);
    g.setColour(juce::Colour(DesktopTheme::lavender_argb));
    g.setFont(DesktopTheme::font(16.0f, true));
    g.drawFittedText(form == 1 ? "Create your account" : form == 2 ? "Reset your password" : "Sign in to your account",
                     block, juce::Justification::centred, 1, 0.8f);
}

}  // namespace orvex::plugin
