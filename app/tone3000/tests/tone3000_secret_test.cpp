// Where the secrets of the TONE3000 page's sign-in roads go: the password of the DAW sign-in
// to the standalone application, and the OAuth state, authorize address, callback address,
// authorization code and PKCE verifier of a TONE3000 link. Once a road has run, no block the
// program freed holds any of them.
//
// This program's operator new and delete are the freed-bytes probe's.

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/tone3000/tone3000_panel.hpp"
#include "library_test_support.hpp"
#include "support/freed_bytes.hpp"
#include "tone3000_cloud.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::tone3000_test {
namespace {

namespace freed = plugin::backend::testing::freed_bytes;
using plugin::Tone3000Panel;
using plugin::ToneNativeReply;

const std::string kShort = "Pw-6q!Zr";
const std::string kLong = "Qz7-a-much-longer-password-for-this-test";
const std::string kCode = "c0de-9Xq-the-authorization-code";

class Tone3000Secrets : public Tone3000Cloud {
protected:
    void SetUp() override {
        Tone3000Cloud::SetUp();
        server.on("/tone3000/oauth/exchange", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mutex);
            verifier = json::parse(q.body, 4).asObject().at("codeVerifier").asString();
            r.set_content(R"({"data":{"isLinked":true},"count":1})", "application/json");
        });
    }
    std::unique_ptr<Tone3000Panel> page() {
        auto p = std::make_unique<Tone3000Panel>(
            true, account, true,
            [this](const ToneLaunch& launch, void*, plugin::ToneNativeReplyFunction reply) {
                launches.push_back(launch);
                replies.push_back(std::move(reply));
                return std::function<void()>([] {});
            },
            600000, nullptr);
        p->setSize(900, 760);
        return p;
    }
    // Runs the message loop until the condition holds; false after a minute without it.
    template <typename Condition>
    bool until(Condition condition) {
        const auto end = juce::Time::getMillisecondCounter() + 60000;
        while (!condition()) {
            if (juce::Time::getMillisecondCounter() > end) return false;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
        }
        return true;
    }
    static juce::Button& button(juce::Component& page, const char* id) {
        for (auto* c : page.getChildren())
            if (c->getComponentID() == id) return *dynamic_cast<juce::Button*>(c);
        throw std::runtime_error(id);
    }

    juce::ScopedJuceInitialiser_GUI runtime;
    std::vector<ToneLaunch> launches;
    std::vector<plugin::ToneNativeReplyFunction> replies;
    std::string verifier;  // as the service received it
};

TEST_F(Tone3000Secrets, linking_leaves_no_copy_of_state_address_callback_code_or_verifier) {
    auto p = page();
    std::string callback;
    {
        freed::Watch watch;
        button(*p, "tone3000-browse").onClick();
        ASSERT_TRUE(until([&] { return !launches.empty(); }));
        freed::stop();  // the test's own copies are not the page's
        callback = tone3000_returns(launches[0], kCode, "41");
        ToneNativeReply reply{ToneNativeReply::callback, callback};
        freed::resume();
        replies[0](std::move(reply));
        ASSERT_TRUE(until([&] { return !p->waiting; }));
    }
    ASSERT_EQ(p->shown_view().state, ToneViewState::selected);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(verifier.empty());
    EXPECT_FALSE(freed::overflowed());
    const std::string secrets[] = {launches[0].request.state, launches[0].url, callback, kCode, verifier};
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(freed::holds(secret));
    }
}

// Callback addresses the page refuses (one parameter too many, a repeated name, a bad escape
// after the code): the code decoded before the refusal is wiped with it.
TEST_F(Tone3000Secrets, a_refused_callback_address_leaves_no_copy_of_its_code) {
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"thirteen parameters", "&a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10"},
        {"a repeated name", "&code=" + kCode},
        {"a bad escape", "&tone_name=%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launches.clear();
        replies.clear();
        auto p = page();
        button(*p, "tone3000-browse").onClick();
        ASSERT_TRUE(until([&] { return !launches.empty(); }));
        ToneNativeReply reply{ToneNativeReply::callback, tone3000_returns(launches[0], kCode, "41") + c.tail};
        {
            freed::Watch watch;
            replies[0](std::move(reply));
            ASSERT_TRUE(until([&] { return !p->waiting; }));
        }
        EXPECT_NE(p->shown_view().state, ToneViewState::selected);
        EXPECT_FALSE(freed::overflowed());
        EXPECT_FALSE(freed::holds(kCode));
    }
}

// The DAW page signs in to the standalone application over the companion link; the link's
// client gets a copy it wipes itself (as the real client does).
TEST_F(Tone3000Secrets, the_daw_sign_in_leaves_no_copy_of_the_password) {
    using namespace plugin::hosted_commerce;
    library_test::DataFolder data;
    for (const std::string* secret : {&kShort, &kLong}) {
        SCOPED_TRACE(*secret);
        auto p = page();
        p->enable_direct_add(data.library(), std::make_shared<Client>());
        p->request_function = [](const plugin::hosted_commerce::Request&, const plugin::backend::CancelFlag&) {
            return outcome_only(Outcome::sign_in);
        };
        p->connect_function = [](std::function<void(plugin::CompanionOpenResult)> done) {
            done(plugin::CompanionOpenResult::opened);
        };
        bool signed_in = false;
        p->sign_in_function = [&](std::string, std::string password, const plugin::backend::CancelFlag&) {
            signed_in = password == *secret;
            plugin::backend::clear_secret(password);
            return outcome_only(Outcome::sign_in);
        };
        p->setVisible(true);
        p->open_discovery(false);
        ASSERT_TRUE(until([&] { return !p->waiting; }));
        auto* email = dynamic_cast<juce::TextEditor*>(p->findChildWithID("tone3000-orvex-email"));
        auto* password = dynamic_cast<juce::TextEditor*>(p->findChildWithID("tone3000-orvex-password"));
        ASSERT_TRUE(email != nullptr && password != nullptr);
        {
            freed::Watch watch;
            email->setText("ann@example.com");
            password->setText(juce::String::fromUTF8(secret->c_str()));
            button(*p, "tone3000-host-sign-in").onClick();
            ASSERT_TRUE(until([&] { return !p->waiting; }));
        }
        EXPECT_TRUE(signed_in);
        EXPECT_FALSE(freed::overflowed());
        EXPECT_FALSE(freed::holds(*secret));
    }
}

}  // namespace
}  // namespace orvex::tone3000_test
