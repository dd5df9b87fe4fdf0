// After a user's flows, the process's memory holds no copy of their secrets: a sign-in, a
// sign-out, a second sign-in, a password reset with its e-mailed code and a TONE3000 link,
// each typed key by key into the account page's fields or handed to the TONE3000 page as
// its sign-in window's callback address. Then every writable mapping of the process is read
// (/proc/self/mem, as a core dump would) and each secret's copies are counted.
//
// The program's heap is the standalone program's (every block freed is wiped). The secrets
// are drawn at random and kept masked, so the test itself holds no copy in plain text; the
// TLS stand-in in this process receives them on purpose: what it received is forgotten before
// the count, and its threads' stacks are not counted.

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/account/account_panel.hpp"
#include "app/tone3000/tone3000_panel.hpp"
#include "library_fixtures.hpp"
#include "process_memory.hpp"
#include "tone3000_cloud.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {

class SecretMemory : public Tone3000Cloud {
protected:
    template <typename Condition>
    [[nodiscard]] bool until(Condition condition) {
        const auto end = juce::Time::getMillisecondCounter() + 60000u;
        while (!condition()) {
            if (juce::Time::getMillisecondCounter() > end) return false;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
        }
        return true;
    }
    // Key by key, as a user types: each key reaches the field as a key event (the field then
    // keeps undo steps and the like of its own, as it does for a user), and the page sees
    // each change through the message loop before the next key.
    static void type(juce::TextEditor& field, const Masked& secret) {
        field.clear();
        for (std::size_t i = 0; i < secret.size(); ++i) {
            const juce::KeyPress key(0, juce::ModifierKeys(), static_cast<juce::juce_wchar>(secret.at(i)));
            field.keyPressed(key);
            while (juce::dispatchNextMessageOnSystemQueue(true)) {
            }
        }
    }
    void sign_in_on(plugin::AccountPanel& page) {
        page.email.setText("ann@example.com", juce::dontSendNotification);
        type(page.password, password);
        page.update();
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_TRUE(page.view.signed_in) << page.status.getText();
    }

    juce::ScopedJuceInitialiser_GUI runtime;
    library_test::DataFolder data;
    Masked password{24, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"};
    Masked code{5, "0123456789"};
    Masked authorization{40, "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"};
};

TEST_F(SecretMemory, no_copy_of_a_password_an_emailed_code_or_an_authorization_code_stays_in_memory) {
    for (const char* path : {"/Users/reset/verification/request/code", "/Users/verify/code", "/Users/set/password"}) {
        server.on(path, [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"count":1,"data":{}})", "application/json");
        });
    }
    // The stand-in's threads' stacks are not counted (it is given the secrets on purpose).
    const std::vector<Needle> secrets = {password.needle(), code.needle(), authorization.needle()};
    const auto count = [&] { return copies_in_memory("self", secrets, stack_pointers_of_threads("cloud-stand-in")); };
    const std::vector<int> before = count();
    account->sign_out(nullptr);
    {
        plugin::AccountPanel page(true, account, data.library());
        page.setSize(900, 700);
        page.setVisible(true);
        page.library_mode = false;
        page.update();

        // Sign in, out, and in again.
        sign_in_on(page);
        page.sign_out_button.onClick();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_FALSE(account->view().signed_in);
        sign_in_on(page);

        // A password reset: the e-mailed code, then the new password twice.
        page.sign_out_button.onClick();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        page.forgot_button.onClick();  // "Forgot password?"
        page.email.setText("ann@example.com", juce::dontSendNotification);
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_EQ(page.step, 1) << page.status.getText();
        type(page.email_code, code);
        page.update();
        page.submit_form();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_EQ(page.step, 2) << page.status.getText();
        type(page.password, password);
        type(page.confirm, password);
        page.update();
        // The sign-in with the new password is held at the stand-in: by then the job has
        // used the e-mailed code, and no copy of it is left while the job goes on.
        std::atomic<bool> signing_in{false};
        server.on("/Users/auth/email", [&](const httplib::Request&, httplib::Response& r) {
            signing_in = true;
            server.hold();
            signed_in_reply(r);
        });
        page.submit_form();
        ASSERT_TRUE(until([&] { return signing_in.load(); }));
        server.clear_received();
        EXPECT_EQ(count()[1], before[1]) << "copies of the e-mailed code while the job signs in";
        server.release();
        ASSERT_TRUE(until([&] { return !page.busy; }));
        ASSERT_TRUE(page.view.signed_in) << page.status.getText();

        // A TONE3000 link, its callback address handed over as the sign-in window does.
        std::vector<ToneLaunch> launches;
        std::vector<plugin::ToneNativeReplyFunction> replies;
        plugin::Tone3000Panel tone(
            true, account, true,
            [&](const ToneLaunch& launch, void*, plugin::ToneNativeReplyFunction reply) {
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                return std::function<void()>([] {});
            },
            600000, nullptr);
        tone.setSize(900, 760);
        for (auto* c : tone.getChildren()) {
            if (c->getComponentID() == "tone3000-link") dynamic_cast<juce::Button*>(c)->onClick();
        }
        ASSERT_TRUE(until([&] { return !launches.empty(); }));
        {
            std::string callback = std::string(tone3000_app_callback) + "?code=";
            for (std::size_t i = 0; i < authorization.size(); ++i) callback += authorization.at(i);
            callback += "&state=" + parameter(launches[0].url, "state");
            replies[0](plugin::ToneNativeReply{plugin::ToneNativeReply::callback, std::move(callback)});
        }
        ASSERT_TRUE(until([&] { return !tone.waiting; }));
        ASSERT_EQ(tone.shown_view().state, ToneViewState::linked) << tone.status_text();
        ASSERT_EQ(sent("/tone3000/oauth/exchange"), 1u);

        // The stand-in forgets what it received; the pages stay as the application keeps them.
        while (juce::dispatchNextMessageOnSystemQueue(true)) {
        }
        server.clear_received();
        const std::vector<int> after = count();
        EXPECT_EQ(after[0], before[0]) << "copies of the password";
        EXPECT_EQ(after[1], before[1]) << "copies of the e-mailed code";
        EXPECT_EQ(after[2], before[2]) << "copies of the TONE3000 authorization code";
        tone.invalidate_account();
    }
}

}  // namespace
}  // namespace orvex::tone3000_test
