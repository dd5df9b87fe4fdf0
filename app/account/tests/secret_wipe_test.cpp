// Where the secrets of each sign-in road of the account page go: once a road has run, no block
// the program freed holds the password or the e-mailed code, and the page keeps neither in
// its own bytes (a short string lives inside its object). Passwords of both kinds are tried:
// one short enough to live inside a string object, one that lives in a buffer of its own.
//
// This program's operator new and delete are the freed-bytes probe's.

#include <cstring>

#include "page_fixture.hpp"
#include "support/freed_bytes.hpp"

namespace orvex::plugin::account_test {
namespace {

namespace freed = backend::testing::freed_bytes;

const std::string kShort = "Pw-6q!Zr";                                   // fits in a string object
const std::string kLong = "Qz7-a-much-longer-password-for-this-test";  // has a buffer of its own
const std::string kCode = "90817";

class SecretWipe : public PageFixture {
protected:
    // The page object's own bytes hold the text, or all of it but its first byte (what a
    // string moved from keeps of a short text).
    bool page_holds(const std::string& text) const {
        auto const found = [&](std::string_view t) {
            return ::memmem(page.get(), sizeof(AccountPanel), t.data(), t.size()) != nullptr;
        };
        return found(text) || found(std::string_view(text).substr(1));
    }
    // A create-account (form 1) or reset (form 2) flow up to its password step.
    void verify_code(AccountPanel& p, int form) {
        p.set_form(form);
        p.email.setText("new@example.com", juce::dontSendNotification);
        p.first_name.setText("Ann", juce::dontSendNotification);
        p.last_name.setText("Lee", juce::dontSendNotification);
        p.agreement.setToggleState(true, juce::dontSendNotification);
        p.submit_form();
        ASSERT_TRUE(idle());
        ASSERT_EQ(p.step, 1);
        p.email_code.setText(juce::String(kCode), juce::dontSendNotification);
        p.submit_form();
        ASSERT_TRUE(idle());
        ASSERT_EQ(p.step, 2);
    }
    void choose_password(AccountPanel& p, const std::string& secret) {
        p.password.setText(juce::String::fromUTF8(secret.c_str()), juce::dontSendNotification);
        p.confirm.setText(juce::String::fromUTF8(secret.c_str()), juce::dontSendNotification);
        p.update();
        p.submit_form();
        ASSERT_TRUE(idle());
    }
};

TEST_F(SecretWipe, the_probe_sees_a_string_freed_unwiped) {
    {
        freed::Watch watch;
        delete new std::string(kLong);
    }
    EXPECT_TRUE(freed::holds(kLong));
    {
        freed::Watch watch;
        auto* kept = new std::string(kLong);
        backend::clear_secret(*kept);
        delete kept;
    }
    EXPECT_FALSE(freed::holds(kLong));
}

TEST_F(SecretWipe, a_sign_in_leaves_no_copy_of_the_password) {
    for (const std::string* secret : {&kShort, &kLong}) {
        SCOPED_TRACE(*secret);
        cloud.password = *secret;
        auto& p = make();
        {
            freed::Watch watch;
            type_sign_in("ann@example.com", *secret);
            p.submit_form();
            ASSERT_TRUE(idle());
            drain();
        }
        ASSERT_TRUE(p.view.signed_in);
        EXPECT_FALSE(freed::overflowed());
        EXPECT_FALSE(freed::holds(*secret));
        EXPECT_FALSE(page_holds(*secret));
        p.sign_out_button.onClick();
        ASSERT_TRUE(idle());
    }
}

// The code is kept by the page only between its verification and the password step; the
// password and the code go to the service and nowhere else.
TEST_F(SecretWipe, creating_an_account_or_resetting_a_password_leaves_no_copy_of_code_or_password) {
    struct Case {
        const char* name;
        int form;
        const std::string* password;
    } const cases[] = {
        {"create, short password", 1, &kShort},
        {"create, long password", 1, &kLong},
        {"reset, short password", 2, &kShort},
        {"reset, long password", 2, &kLong},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.password = *c.password;
        auto& p = make();
        {
            freed::Watch watch;
            verify_code(p, c.form);
            EXPECT_TRUE(page_holds(kCode)) << "the verified code is kept for the password step";
            choose_password(p, *c.password);
            drain();
        }
        ASSERT_TRUE(p.view.signed_in);
        EXPECT_FALSE(freed::overflowed());
        EXPECT_FALSE(freed::holds(kCode));
        EXPECT_FALSE(freed::holds(*c.password));
        EXPECT_FALSE(page_holds(kCode));
        EXPECT_FALSE(page_holds(*c.password));
        p.sign_out_button.onClick();
        ASSERT_TRUE(idle());
    }
}

// A code given up (the setup cancelled after its verification) is wiped where it lay.
TEST_F(SecretWipe, a_cancelled_setup_wipes_the_verified_code) {
    auto& p = make();
    verify_code(p, 1);
    ASSERT_TRUE(page_holds(kCode));
    p.cancel_setup();
    EXPECT_TRUE(p.verified_code.empty());
    EXPECT_FALSE(page_holds(kCode));
}

}  // namespace
}  // namespace orvex::plugin::account_test
