#pragma once
// The account page of the editor, which also serves the "My effects" page. In the standalone
// application it holds the sign-in, create-account and reset-password forms, the signed-in
// hub, the "My effects" list with its synchronisation and download queue, the download report
// and the account queue: the one background lane on which every operation on the shared
// customer account runs. In a plug-in inside a DAW it has no account, shows no form and every
// operation returns at once. Message thread only; results come back checked against
// `generation`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/owned_inventory.hpp"
#include "app/account/owned_library_panel.hpp"
#include "app/backend/account.hpp"
#include "app/backend/download_workflow.hpp"
#include "app/backend/secret.hpp"
#include "app/juce/secret_text_editor.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

class AccountPanel : public juce::Component {
public:
    // An account queue operation: runs on the queue's thread and returns the view to show.
    using Operation = std::function<backend::AccountView(backend::CustomerAccount&, backend::CancelFlag)>;
    static constexpr int queue_limit = 8;
    static constexpr std::size_t password_byte_limit = 1024;

    AccountPanel(bool standalone, std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);
    ~AccountPanel() override;

    std::shared_ptr<backend::CustomerAccount> const& shared_account() const noexcept { return account; }

    // ---- the page (account_panel.cpp) ------------------------------------------------------
    void update();
    void session_rejected();
    // A login that a 401 elsewhere dropped (the companion link's actions, a page's own
    // requests): a page still showing it signed in takes the rejected-session path once.
    // The standalone page looks every second; tests call it.
    void notice_rejected_session();
    void focus_effect(catalog::Effect const& effect);
    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    // Writes the "My effects" list's category, empties its selection and search, re-filters.
    void set_category(juce::String const& name);

    // ---- the account queue (account_queue.cpp) --------------------------------------------
    bool run(Operation operation, bool cancel_current, std::function<void()> on_success,
             std::function<void()> on_failure);

    // ---- forms (account_forms.cpp) --------------------------------------------------------
    void restore_saved_login_on_startup();
    void submit_form();
    void send_setup_code(bool resend);
    void set_form(int next);
    void cancel_setup();
    void cancel_sign_in();
    void clear_setup_secrets();
    bool password_exceeds_byte_limit() const;

    // ---- My effects (account_my_effects.cpp) ----------------------------------------------
    void opened_library();
    void sync_owned(backend::OwnedLibrarySource source);
    void check_local(catalog::Effect effect);
    void download_owned(catalog::Effect effect);
    void start_next_download();

    // Callbacks (the editor fills those it uses).
    std::function<void()> on_back;
    std::function<void()> on_library_changed;
    std::function<void(LibraryEffect const&)> on_add_to_board;
    std::function<void()> on_open_library;
    std::function<void()> on_explore_store;
    std::function<bool(juce::URL const&)> open_url;
    std::function<void()> on_account_changed;
    std::function<void()> on_account_ready;

    // State.
    bool const standalone;
    std::shared_ptr<backend::CustomerAccount> account;
    backend::AccountView view;
    bool busy = false;
    bool signing_in = false;
    bool cancelling = false;
    bool for_update_check = false;
    juce::String purpose;
    std::uint64_t generation = 0;
    backend::CancelFlag cancel_flag;
    int form = 0;
    int step = 0;
    std::string setup_email;
    backend::SecretText verified_code;  // the e-mailed code once the service accepted it
    LocalEffectLibrary library;
    backend::DownloadWorkflow downloads;
    bool report_shown = false;
    bool library_mode = true;
    bool compact = false;
    std::optional<std::pair<std::int64_t, std::string>> pending_focus;
    std::string synced_account;
    juce::Rectangle<int> card_bounds, brand_bounds;

    // Components, in creation order.
    juce::Label heading, subtitle, email_label{{}, "Email"}, password_label{{}, "Password"}, status;
    juce::TextEditor email;
    SecretTextEditor password;
    juce::Label code_label{{}, "Email code"}, confirm_label{{}, "Confirm password"};
    SecretTextEditor email_code, confirm;
    juce::TextButton resend_button{"Send a new code"};
    juce::Label first_name_label{{}, "First name"};
    juce::TextEditor first_name;
    juce::Label last_name_label{{}, "Last name"};
    juce::TextEditor last_name;
    juce::ToggleButton agreement{"I agree to the Terms and Conditions"};
    juce::TextButton create_button{"Create an account"}, forgot_button{"Forgot password?"},
        back_to_sign_in{"Back to sign in"}, terms_button{"Read Terms and Conditions"};
    juce::ToggleButton remember{"Remember me"};
    juce::TextButton submit{"Sign in"}, restore_button{"Restore saved login"},
        sign_out_button{"Sign out / forget saved login"}, cancel_button{"Cancel operation"}, back_button{"Back to board"};
    OwnedLibraryPanel owned;
    juce::TextButton report_button{"Download report"}, copy_report{"Copy safe report"};
    juce::TextEditor report;
    juce::TextButton hub_button{"Browse My effects"};

private:
    struct RejectionWatch final : juce::Timer {
        explicit RejectionWatch(AccountPanel& p) : page(p) {}
        void timerCallback() override { page.notice_rejected_session(); }
        AccountPanel& page;
    };
    std::uint64_t rejections_seen = 0;
    RejectionWatch rejection_watch{*this};

    bool forms_shown() const { return standalone && !view.signed_in; }
    bool flow_open() const { return form != 0 || step != 0; }
    void apply(std::uint64_t job_generation, backend::AccountView result, bool success,
               std::function<void()> const& on_success, std::function<void()> const& on_failure);
    void sign_out();
    // Empties the "My effects" list and forgets which account it was synchronised for, so
    // that the next opening for a signed-in account lists its effects again.
    void forget_list();
    void cancel_pressed();
    void back_pressed();
    void restore_pressed();
    void open_terms();
    void refresh_pressed();
    void copy_attempts();
    void set_message(juce::String const& message);
    void layout_forms(juce::Rectangle<int> inner);
    void layout_status(juce::Rectangle<int> rest, bool failure_note);
    void email_changed();
};

}  // namespace orvex::plugin
