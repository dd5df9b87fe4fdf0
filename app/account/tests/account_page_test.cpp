// The account page on the test keyring against the TLS stand-in, with a pumped message loop:
// sign-in, saved login, sign-out, the create-account and reset-password flows, the account
// queue's rules and the DAW face, and where secrets may go.

#include <fstream>
#include <future>

#include "engine/json/json.hpp"

#include "app/account/account_texts.hpp"
#include "page_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

using backend::testing::account_password;

// Signing in through the page is asynchronous: submit_form() queues a job on the account and
// returns, and idle() pumps the message loop until its result has been applied. Checks placed
// before idle() therefore see the page while it works, and those after it see the outcome. The
// helpers that use ASSERT macros return void, and a failure in them leaves just the helper, which
// is why some callers wrap them in ASSERT_NO_FATAL_FAILURE.
class AccountPage : public PageFixture {
protected:
    // Makes the sign-in route wait until the test releases it.
    void hold_sign_in() {
        // The handler waits before it takes cloud.mutex, so the lock stays free for others while
        // the request is held. A test that calls this has to call server.release() before it waits
        // for the page, or the sign-in has no reply to finish with.
        server.on("/Users/auth/email", [this](const httplib::Request& q, httplib::Response& r) {
            server.hold();
            std::lock_guard lock(cloud.mutex);
            const auto body = json::parse(q.body, 4);
            const std::string email = body.asObject().at("email").asString();
            r.set_content(cloud.reply(AccountCloud::id_for(email), email), "application/json");
        });
    }
    // Stands for a restart of the program: the new account shares the store but none of the old
    // one's memory, so a login it finds can only have come from the store. The clock lambda
    // captures the fixture and reads `now` at each call, so a test can move the time later.
    std::shared_ptr<backend::CustomerAccount> fresh_account() {
        return std::make_shared<backend::CustomerAccount>(store, backend::https_get, [this] { return now.load(); });
    }
    // The page showing the saved login signed in (made when there is none yet), its
    // callbacks' record emptied.
    void show_signed_in() {
        // Signs in on the account directly, not through the form, so the page has to learn of it
        // through the restore below.
        ASSERT_TRUE(sign_in().signed_in);
        // An existing page is kept, so a test can call this a second time and go on using its
        // reference to the page.
        if (!page) make();
        page->restore_saved_login_on_startup();
        ASSERT_TRUE(idle());
        ASSERT_TRUE(page->view.signed_in);
        // Drops the entries made by the restore, so a later comparison of `order` sees just what
        // the test itself causes.
        order.clear();
    }
    // A create-account flow brought to its password step.
    void reach_password_step(AccountPanel& p) {
        // Form 1 is account creation and its steps run 0 (details), 1 (code), 2 (password); each
        // submit_form() here moves one step on. The editors are filled without notification, so
        // their change handlers do not run, and submit_form() is called directly, so no update()
        // is needed for the button's state.
        p.set_form(1);
        p.email.setText("new@example.com", juce::dontSendNotification);
        p.first_name.setText("Ann", juce::dontSendNotification);
        p.last_name.setText("Lee", juce::dontSendNotification);
        p.agreement.setToggleState(true, juce::dontSendNotification);
        p.submit_form();
        ASSERT_TRUE(idle());
        // The last test searches the files and the page for this same code, so the two literals
        // have to change together.
        p.email_code.setText("48213", juce::dontSendNotification);
        p.submit_form();
        ASSERT_TRUE(idle());
        ASSERT_EQ(p.step, 2);
    }
};

TEST_F(AccountPage, signs_in_remembers_restores_and_signs_out) {
    auto& p = make();
    EXPECT_EQ(shown(), texts::initial);
    EXPECT_TRUE(p.submit.isVisible());
    EXPECT_EQ(p.submit.getButtonText(), "Sign in");
    EXPECT_FALSE(p.hub_button.isVisible());
    type_sign_in("ann@example.com", account_password);
    p.remember.setToggleState(true, juce::dontSendNotification);
    p.submit_form();
    // These checks come before idle(): they pin what the user sees while the request is still out,
    // and pumping the loop first would let the result replace it.
    EXPECT_TRUE(p.busy);
    EXPECT_TRUE(p.signing_in);
    EXPECT_TRUE(p.password.isEmpty()) << "the password editor is cleared at once";
    EXPECT_EQ(shown(), texts::working);
    EXPECT_TRUE(p.cancel_button.isVisible());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p.view.signed_in);
    // Before the sign-in, and again for a result of another account than the (empty) one shown.
    EXPECT_EQ(order, "invalidated;invalidated;ready;");
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the status is left open here.
    EXPECT_EQ(shown().rfind("Signed in as ann@example.com\n\n", 0), 0u) << shown();
    EXPECT_TRUE(p.hub_button.isVisible());
    EXPECT_FALSE(p.submit.isVisible());
    EXPECT_EQ(p.sign_out_button.getButtonText(), "Sign out / forget saved login");

    // The saved login comes back at the next start.
    page.reset();
    // The old page is destroyed first and the account replaced after it, so the new page starts
    // from the store and not from a login still held in memory.
    account = fresh_account();
    auto& restored = make();
    restored.restore_saved_login_on_startup();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(restored.view.signed_in);
    EXPECT_EQ(shown(), "Signed in as ann@example.com\n\nSaved login restored. Open My effects to see the effects "
                       "available on your account.");
    // A second start-up restore returns the current view and announces nothing new.
    order.clear();
    // No idle() follows because nothing may have been queued; busy would be true right after the
    // call if a job had been.
    restored.restore_saved_login_on_startup();
    EXPECT_FALSE(restored.busy) << "signed in: nothing is restored";

    restored.sign_out_button.onClick();
    EXPECT_FALSE(restored.view.signed_in) << "shown signed out at once";
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Signed out locally. Downloaded effects and boards remain.");
    // The record was emptied before the second restore, so this comparison covers that restore and
    // the sign-out together; a `ready;` from either would show up here.
    EXPECT_EQ(order, "invalidated;invalidated;");

    // Without "Remember me" nothing is saved.
    type_sign_in("ann@example.com", account_password);
    restored.submit_form();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(restored.view.signed_in);
    page.reset();
    // The account just used still holds its login in memory, so a new one is needed to ask the
    // store. The earlier sign-out removed the first saved login, which leaves the store empty
    // unless this last sign-in wrote to it.
    account = fresh_account();
    auto& again = make();
    again.restore_saved_login_on_startup();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(again.view.signed_in);
    EXPECT_EQ(shown(), "No saved customer login. Sign in to continue.");
}

TEST_F(AccountPage, a_refused_sign_in_and_invalid_input_keep_the_forms) {
    auto& p = make();
    type_sign_in("ann@example.com", "wrong password");
    // A wrong password has to travel to the server to be refused, hence the idle(). The inputs in
    // the loop below are refused by the page itself, so busy is already false when submit_form()
    // returns.
    p.submit_form();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_EQ(p.view.outcome, 1);
    EXPECT_TRUE(p.submit.isVisible());
    // One malformed address with a good password, then a good address with an empty password. Both
    // give the same text, so the message does not tell which field was wrong.
    for (auto const& [address, secret] : {std::pair<std::string, std::string>{"not-an-address", account_password},
                                          {"ann@example.com", ""}}) {
        type_sign_in(address, secret);
        p.submit_form();
        EXPECT_FALSE(p.busy);
        EXPECT_EQ(shown(), texts::bad_login);
        EXPECT_TRUE(p.password.isEmpty());
    }
}

TEST_F(AccountPage, the_password_byte_limit) {
    auto& p = make();
    struct Case {
        juce::String password;
        bool over;
    };
    // The limit counts UTF-8 bytes, not characters: 1024 letters `a` are 1024 bytes and pass, one
    // more fails. Character 0xe9 takes two bytes, so 600 of them make 1200 and fail although 600
    // characters would be well under the limit.
    const Case cases[] = {
        {juce::String::repeatedString("a", 1024), false},
        {juce::String::repeatedString("a", 1025), true},
        {juce::String::repeatedString(juce::String::charToString(0xe9), 600), true},  // 1200 bytes
    };
    for (auto const& c : cases) {
        p.email.setText("ann@example.com", juce::dontSendNotification);
        p.password.setText(c.password, juce::dontSendNotification);
        // setText() was told to send no notification, so the button and the status are brought up
        // to date by hand.
        p.update();
        EXPECT_EQ(p.password_exceeds_byte_limit(), c.over);
        EXPECT_EQ(p.submit.isEnabled(), !c.over);
        EXPECT_EQ(shown() == texts::password_too_long, c.over) << shown();
        if (c.over) {
            // Called past the disabled button, so submit_form() has to test the limit itself.
            p.submit_form();
            EXPECT_FALSE(p.busy) << "a password over the limit is never sent";
        }
    }
    // The 1024-byte password is not submitted either, so the count is zero for the whole table.
    EXPECT_EQ(server.count("/Users/auth/email"), 0u);
}

TEST_F(AccountPage, creating_an_account_runs_details_code_and_password) {
    auto& p = make();
    // Form 0 is sign-in, 1 is account creation and 2 is the password reset.
    p.set_form(1);
    EXPECT_EQ(shown(), texts::form_create);
    EXPECT_EQ(p.heading.getText(), "Create account");
    EXPECT_EQ(p.submit.getButtonText(), "Send verification code");
    EXPECT_TRUE(p.first_name.isVisible());
    EXPECT_FALSE(p.password.isVisible());
    EXPECT_FALSE(p.submit.isEnabled()) << "the agreement is off";

    // Names missing: refused before anything is sent.
    p.email.setText("new@example.com", juce::dontSendNotification);
    p.agreement.setToggleState(true, juce::dontSendNotification);
    p.update();
    EXPECT_TRUE(p.submit.isEnabled());
    // The button depends on the agreement here and not on the names, so missing names are caught
    // in submit_form(), which leaves the step at 0.
    p.submit_form();
    EXPECT_EQ(shown(), texts::bad_registration);
    EXPECT_EQ(p.step, 0);

    p.first_name.setText("Ann", juce::dontSendNotification);
    p.last_name.setText("Lee", juce::dontSendNotification);
    p.submit_form();
    // The page moves to the code step as soon as the request is queued, before the server has
    // answered. The reset test relies on the same rule when its code request fails.
    EXPECT_EQ(p.step, 1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), "Your code request was accepted. Enter the five-digit code from your email.");
    EXPECT_EQ(p.heading.getText(), "Verify your email");
    EXPECT_FALSE(p.email.isEnabled());
    EXPECT_EQ(server.count("/Users/register/email/code"), 1u);

    // "Send a new code" asks through the reset-code request.
    p.send_setup_code(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(server.count("/Users/register/email/code"), 1u);
    EXPECT_EQ(server.count("/Users/reset/verification/request/code"), 1u);

    p.email_code.setText("482", juce::dontSendNotification);
    p.update();
    EXPECT_FALSE(p.submit.isEnabled());
    // Three digits keep the button off, but submit_form() checks the length again and empties the
    // editor, so a short code has to be typed anew.
    p.submit_form();
    EXPECT_EQ(shown(), texts::code_not_five);
    EXPECT_TRUE(p.email_code.isEmpty());
    p.email_code.setText("48213", juce::dontSendNotification);
    p.update();
    EXPECT_TRUE(p.submit.isEnabled());
    p.submit_form();
    ASSERT_TRUE(idle());
    EXPECT_EQ(p.step, 2);
    EXPECT_EQ(p.heading.getText(), "Choose a password");
    EXPECT_EQ(p.password_label.getText(), "New password");
    EXPECT_EQ(shown(), "Email verified. Choose a new password with at least eight characters.");

    struct Entry {
        const char* password;
        const char* confirm;
        bool enabled;
    };
    // The button needs both conditions: `short` matches its confirmation but has five characters
    // where eight are required, and the second row is long enough but differs. The valid row has
    // to stay last, because the submit after the loop sends what it left in the editors.
    for (auto const& e : {Entry{"short", "short", false}, Entry{account_password, "different!", false},
                          Entry{account_password, account_password, true}}) {
        p.password.setText(e.password, juce::dontSendNotification);
        p.confirm.setText(e.confirm, juce::dontSendNotification);
        p.update();
        EXPECT_EQ(p.submit.isEnabled(), e.enabled) << e.password << " / " << e.confirm;
    }
    p.submit_form();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p.view.signed_in);
    EXPECT_EQ(p.form, 0);
    EXPECT_EQ(p.step, 0);
    // Once the password is set and the login made, the page drops the verified code, the address
    // and the editors' contents; form and step are back at sign-in.
    EXPECT_TRUE(p.verified_code.empty());
    EXPECT_TRUE(p.setup_email.empty());
    for (auto* editor : {&p.password, &p.confirm, &p.email_code}) EXPECT_TRUE(editor->isEmpty());
    auto const seen = server.received();
    auto const set = std::find_if(seen.begin(), seen.end(), [](auto const& r) { return r.path == "/Users/set/password"; });
    ASSERT_NE(set, seen.end());
    // The code is sent a second time along with the new password, so the page has to keep
    // verified_code from the code step until this request.
    EXPECT_NE(set->body.find("48213"), std::string::npos);
    // The account is signed in through the ordinary sign-in route, which can work only after the
    // password has been set, so that request comes last.
    EXPECT_EQ(seen.back().path, "/Users/auth/email");
}

TEST_F(AccountPage, a_short_or_mismatched_new_password_is_refused_with_both_editors_cleared) {
    auto& p = make();
    reach_password_step(p);
    struct Entry {
        const char* password;
        const char* confirm;
    };
    // `short12` has seven characters, one below the minimum; the second row's confirmation
    // differs, and the third row's is empty.
    for (auto const& e : {Entry{"short12", "short12"}, Entry{account_password, "correct horsf"},
                          Entry{account_password, ""}}) {
        SCOPED_TRACE(std::string(e.password) + " / " + e.confirm);
        p.password.setText(e.password, juce::dontSendNotification);
        p.confirm.setText(e.confirm, juce::dontSendNotification);
        p.update();
        p.submit_form();  // as Return in the field does, whatever the button's state
        EXPECT_FALSE(p.busy);
        EXPECT_EQ(shown(), texts::bad_new_password);
        EXPECT_TRUE(p.password.isEmpty());
        EXPECT_TRUE(p.confirm.isEmpty());
        EXPECT_EQ(p.step, 2);
        EXPECT_FALSE(p.verified_code.empty()) << "the verified code stays for the next try";
    }
    // The earlier steps did send requests, so these counts look at the two routes that would have
    // carried the password.
    EXPECT_EQ(server.count("/Users/set/password"), 0u);
    EXPECT_EQ(server.count("/Users/auth/email"), 0u);
}

TEST_F(AccountPage, an_operation_that_throws_shows_the_failure_prefix_and_the_account_s_own_detail) {
    struct Case {
        bool signed_in;
        std::string shown;
    };
    const Case cases[] = {
        {true, "Signed in as ann@example.com\n\nAccount operation failed or was cancelled. Try again; local audio is "
               "unchanged."},
        {false, "Account operation failed or was cancelled. Signed out locally. Downloaded effects and boards remain."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.signed_in);
        ASSERT_TRUE(sign_in().signed_in);
        // Signing out after signing in gives the account the signed-out status that the second
        // case expects to find after the failure prefix.
        if (!c.signed_in) account->sign_out();
        auto& p = make();
        if (c.signed_in) {
            p.restore_saved_login_on_startup();
            ASSERT_TRUE(idle());
        }
        ASSERT_EQ(p.view.signed_in, c.signed_in);
        int failures = 0, successes = 0;
        // The body only throws, so the return type has to be written out; it would otherwise be
        // deduced as void. The exception's own text appears in neither expected status: the page
        // shows its fixed prefix, and the account adds the detail.
        ASSERT_TRUE(p.run([](backend::CustomerAccount&, backend::CancelFlag) -> backend::AccountView {
                throw std::runtime_error("the library could not be read");
            },
            false, [&] { ++successes; }, [&] { ++failures; }));
        // The callbacks write to locals of this pass by reference, so they have to run before the
        // pass ends.
        ASSERT_TRUE(idle());
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(p.view.signed_in, c.signed_in);
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(successes, 0);
        page.reset();
    }
}

TEST_F(AccountPage, the_reset_flow_and_its_failure_messages) {
    auto& p = make();
    p.set_form(2);
    EXPECT_EQ(shown(), texts::form_reset);
    EXPECT_EQ(p.submit.getButtonText(), "Send reset code");
    p.email.setText("nobody", juce::dontSendNotification);
    p.submit_form();
    EXPECT_EQ(shown(), texts::bad_email);

    // A code request the server does not confirm keeps the code step.
    cloud.ack = "nonsense";
    p.email.setText("ann@example.com", juce::dontSendNotification);
    p.submit_form();
    ASSERT_TRUE(idle());
    // The step stays at 1 after a failed request, so the user can still enter a code or ask for
    // another.
    EXPECT_EQ(p.step, 1);
    EXPECT_EQ(shown(), texts::code_request_failed);
    // A code the server does not confirm is wiped.
    p.email_code.setText("11111", juce::dontSendNotification);
    p.submit_form();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), texts::code_rejected);
    EXPECT_TRUE(p.verified_code.empty());
    EXPECT_EQ(p.step, 1);

    // An answer the client accepts as a confirmation; from here the code check passes and the flow
    // reaches step 2.
    cloud.ack = R"({"count":1,"data":{}})";
    p.email_code.setText("22222", juce::dontSendNotification);
    p.submit_form();
    ASSERT_TRUE(idle());
    ASSERT_EQ(p.step, 2);
    // Setting the password fails: back to the code step with the code wiped.
    cloud.ack = "nonsense";
    p.password.setText(account_password, juce::dontSendNotification);
    p.confirm.setText(account_password, juce::dontSendNotification);
    p.update();
    p.submit_form();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shown(), texts::password_setup_failed);
    // The page goes back to step 1 and not to 2, because setting a password needs a verified code
    // and that has just been wiped.
    EXPECT_EQ(p.step, 1);
    EXPECT_TRUE(p.verified_code.empty());
    EXPECT_FALSE(p.view.signed_in);

    // A changed address leaves the flow.
    p.email.setText("other@example.com", juce::dontSendNotification);
    // Run by hand, as the silent setText() above does not trigger it.
    p.email.onTextChange();
    EXPECT_EQ(shown(), texts::email_changed);
    EXPECT_EQ(p.form, 0);
    EXPECT_EQ(p.step, 0);

    // Cancelling a flow.
    p.set_form(1);
    // With no operation running, Cancel leaves the flow; during a sign-in the same button cancels
    // the request instead, as the tests below show.
    p.cancel_button.onClick();
    EXPECT_EQ(shown(), texts::setup_cancelled);
    EXPECT_EQ(p.form, 0);
}

TEST_F(AccountPage, the_terms_link) {
    auto& p = make();
    p.set_form(1);
    std::string opened;
    // The return value tells the page whether the browser opened. The terms address does not end
    // in `!`, so this gives false and leads to the fallback text, while `opened` records what was
    // asked for.
    p.open_url = [&](juce::URL const& url) {
        opened = url.toString(false).toStdString();
        return !opened.empty() && opened.back() == '!';
    };
    p.terms_button.onClick();
    EXPECT_EQ(opened, backend::cloud_settings()->web_base + "/terms-and-conditions");
    const std::string host = backend::cloud_settings()->web_base.substr(8);
    EXPECT_EQ(shown(), "Couldn't open your browser. Visit " + host + "/terms-and-conditions to review the terms.");
    p.open_url = [](juce::URL const&) { return true; };
    p.terms_button.onClick();
    EXPECT_EQ(shown(), texts::terms_opened);
}

TEST_F(AccountPage, a_cancelled_sign_in_ends_signed_out_and_announces_nothing) {
    hold_sign_in();
    auto& p = make();
    type_sign_in("ann@example.com", account_password);
    p.submit_form();
    // Waits until the request has reached the server, so that hiding the page cancels a sign-in
    // under way and not one still in the queue.
    ASSERT_TRUE(until_received("/Users/auth/email"));
    p.setVisible(false);  // hiding the page cancels a running sign-in
    EXPECT_TRUE(p.cancelling);
    EXPECT_EQ(shown(), texts::cancelling_sign_in);
    // Released only after the checks above, which need the cancelled sign-in to be still pending.
    server.release();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_EQ(shown(), texts::sign_in_cancelled);
    EXPECT_EQ(order.find("ready"), std::string::npos) << order;
}

TEST_F(AccountPage, a_cancelled_sign_in_on_a_signed_in_account_says_so) {
    ASSERT_TRUE(sign_in().signed_in);
    auto& p = make();  // shows signed out: nothing was restored
    // Another page's job occupies the account queue until the gate opens.
    auto gate = std::make_shared<std::promise<void>>();
    AccountPanel blocker(true, account, library);
    // Pages on one account share its queue, so this job holds back the sign-in submitted below. A
    // shared_future can be copied, which lets the lambda that holds it be copied too.
    ASSERT_TRUE(blocker.run(
        [opened = gate->get_future().share()](backend::CustomerAccount& a, backend::CancelFlag) {
            opened.wait();
            return a.view();
        },
        false, {}, {}));
    type_sign_in("ann@example.com", account_password);
    p.submit_form();
    ASSERT_TRUE(p.signing_in);
    // Cancelled while the gate is still closed, so the sign-in is stopped before its job begins.
    // The account keeps the login it had, and the page then shows that view.
    p.cancel_button.onClick();
    gate->set_value();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p.view.signed_in);
    EXPECT_EQ(shown(), "Signed in as ann@example.com\n\n" + std::string(texts::sign_in_cancelled_signed_in));
    EXPECT_EQ(order.find("ready"), std::string::npos) << order;
    // The blocker is a local of this test, so its own result is awaited before it is destroyed.
    ASSERT_TRUE(until([&] { return !blocker.busy; }));
}

TEST_F(AccountPage, stale_results_are_dropped_by_generation) {
    hold_sign_in();
    auto& p = make();
    type_sign_in("ann@example.com", account_password);
    p.submit_form();
    ASSERT_TRUE(until_received("/Users/auth/email"));
    auto const before = p.generation;
    // A rejected session raises the generation and frees the page at once, while the old request
    // is still held. The reply that comes later belongs to the older generation and is dropped.
    p.session_rejected();
    EXPECT_GT(p.generation, before);
    EXPECT_FALSE(p.busy);
    EXPECT_EQ(shown(), texts::session_rejected);
    server.release();
    // busy is already false, so it cannot tell when the old job has ended; drain() lets the late
    // result arrive before the checks.
    drain();
    EXPECT_FALSE(p.view.signed_in) << "the late sign-in result was applied";
    EXPECT_EQ(shown(), texts::session_rejected);
    // One entry from the start of the sign-in and one from the rejection; a late result that was
    // applied would add more.
    EXPECT_EQ(order, "invalidated;invalidated;");
}

TEST_F(AccountPage, the_account_queue_holds_eight_jobs) {
    hold_sign_in();
    auto& p = make();
    type_sign_in("ann@example.com", account_password);
    p.submit_form();
    ASSERT_TRUE(until_received("/Users/auth/email"));
    // Each sign-out cancels the running operation and queues another job behind the held one.
    for (int queued = 1; queued < AccountPanel::queue_limit; ++queued) {
        p.sign_out_button.onClick();
        EXPECT_NE(shown(), texts::sign_out_not_queued) << queued;
    }
    p.sign_out_button.onClick();
    EXPECT_EQ(shown(), texts::sign_out_not_queued);
    // Makes the page free again without emptying the queue, so the restore below is turned down
    // because the queue is full and not because the page is busy.
    p.session_rejected();
    p.restore_button.onClick();
    EXPECT_EQ(shown(), texts::queue_full);
    EXPECT_FALSE(p.busy);
    server.release();
    drain();
    EXPECT_FALSE(p.busy);
}

TEST_F(AccountPage, a_rejected_session_resets_the_signed_in_page) {
    ASSERT_NO_FATAL_FAILURE(show_signed_in());
    auto& p = *page;
    p.session_rejected();
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_TRUE(p.view.email.empty());
    EXPECT_EQ(shown(), texts::session_rejected);
    EXPECT_EQ(order, "invalidated;");
    EXPECT_TRUE(p.submit.isVisible());
}

// A 401 met outside the page (the companion link's actions for a plug-in, which share the
// application's account) drops the login; the page, still showing it signed in, takes the
// rejected-session path once at its next look. A rejection the page has already shown, or
// one while nobody is signed in, changes nothing.
TEST_F(AccountPage, a_session_rejected_elsewhere_resets_the_page_at_its_next_look) {
    ASSERT_NO_FATAL_FAILURE(show_signed_in());
    auto& p = *page;
    p.notice_rejected_session();
    EXPECT_TRUE(p.view.signed_in) << "nothing was rejected yet";
    EXPECT_EQ(order, "");

    // This changes the account alone; the page still shows its login until
    // notice_rejected_session() looks.
    ASSERT_TRUE(account->reject_if_current(account->session_snapshot(nullptr)));  // as a guarded fetch does on a 401
    p.notice_rejected_session();
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_EQ(shown(), texts::session_rejected);
    EXPECT_EQ(order, "invalidated;");
    EXPECT_TRUE(p.submit.isVisible());
    p.notice_rejected_session();
    EXPECT_EQ(order, "invalidated;") << "reported twice";

    // Signed in again, then rejected and reported by the page itself: no second report.
    ASSERT_NO_FATAL_FAILURE(show_signed_in());
    ASSERT_TRUE(account->reject_if_current(account->session_snapshot(nullptr)));
    p.session_rejected();
    p.notice_rejected_session();
    // show_signed_in() emptied the record, so the single entry belongs to session_rejected(), and
    // the look after it added none.
    EXPECT_EQ(order, "invalidated;");
}

TEST_F(AccountPage, the_daw_face_has_no_account_and_no_forms) {
    auto& p = make(false);
    EXPECT_EQ(p.shared_account(), nullptr);
    EXPECT_EQ(shown(), texts::daw_status);
    EXPECT_EQ(p.subtitle.getText(), texts::subtitle_daw);
    for (juce::Component* c : std::initializer_list<juce::Component*>{&p.email, &p.password, &p.submit, &p.sign_out_button,
                                                                     &p.restore_button, &p.hub_button, &p.owned})
        EXPECT_FALSE(c->isVisible()) << c->getComponentID();
    // Each way into an account operation is tried on a page without an account; they must do
    // nothing, and run() reports this by returning false.
    type_sign_in("ann@example.com", account_password);
    p.submit_form();
    p.set_form(1);
    p.restore_saved_login_on_startup();
    EXPECT_FALSE(p.run([](backend::CustomerAccount& a, backend::CancelFlag) { return a.view(); }, false, {}, {}));
    EXPECT_FALSE(p.busy);
    EXPECT_EQ(p.form, 0);
    int backs = 0;
    p.on_back = [&] { ++backs; };
    p.back_button.onClick();
    EXPECT_EQ(backs, 1) << "Back works in a DAW too";
    p.session_rejected();
    EXPECT_EQ(shown(), texts::daw_status);
    EXPECT_EQ(server.received().size(), 0u);
}

// Reads every file under `root` and reports those holding `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
    std::vector<std::string> out;
    std::error_code error;
    // The error_code form gives an empty walk when `root` cannot be opened, where the other form
    // would throw.
    for (auto const& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error)) {
        if (!entry.is_regular_file(error)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        // Each file is read whole and in binary, so a match cannot be split between two reads. An
        // empty needle would match every file.
        if (text.find(needle) != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
}

TEST_F(AccountPage, no_password_code_or_token_is_shown_or_written_outside_the_keyring) {
    auto& p = make();
    reach_password_step(p);
    p.password.setText(account_password, juce::dontSendNotification);
    p.confirm.setText(account_password, juce::dontSendNotification);
    p.remember.setToggleState(true, juce::dontSendNotification);
    p.update();
    p.submit_form();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(p.view.signed_in);
    // Read after the sign-in has finished, so these are the tokens the server issued for it.
    // Remember me was on, so the login has also been through the store by now.
    const std::string token = cloud.access;
    for (const std::string& secret : {std::string(account_password), std::string("48213"), token, cloud.refresh}) {
        SCOPED_TRACE(secret);
        for (auto* child : p.getChildren()) {
            if (auto* label = dynamic_cast<juce::Label*>(child)) {
                EXPECT_EQ(label->getText().indexOf(juce::String(secret)), -1) << label->getComponentID();
            }
            if (auto* editor = dynamic_cast<juce::TextEditor*>(child)) {
                EXPECT_EQ(editor->getText().indexOf(juce::String(secret)), -1) << editor->getComponentID();
            }
        }
        // Compared with an empty list, not by size, so a failure prints the paths of the files
        // that hold the secret.
        EXPECT_EQ(files_holding(data.path(), secret), std::vector<std::string>{});
        EXPECT_EQ(p.view.status.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace orvex::plugin::account_test
