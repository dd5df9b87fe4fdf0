// The plug-in's client of the companion link, run as an ordinary user (as_test_user.sh).
// First against a listener of the suite's own on the user's private socket, which shows
// what reaches the socket and answers as told; then against the effects service of the
// running standalone application (the app driver on a virtual display), signed in through
// the link to the loopback stand-in of the cloud.
#include "app/plugin/hosted_commerce.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/companion/link_transport.hpp"
#include "app/companion/platform/code_check.hpp"
#include "app/companion/platform/installed_application.hpp"
#include "app/shell/tests/app_process.hpp"
#include "json/json.hpp"
#include "link_listener.hpp"
#include "running_app.hpp"

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;
using namespace std::chrono_literals;
using testing::owned_effect;
using testing::password;

using Flag = Client::CancelFlag;
using test_link::Listener;
Flag fresh() { return std::make_shared<std::atomic<bool>>(false); }

Request of(Action action) {
    Request request;
    request.action = action;
    return request;
}

std::string own_requirement() { return "sha256 " + platform::own_program_sha256(); }

std::string token_in(const std::string& request) { return json::parse(request, 4).asObject().at("token").asString(); }

TEST(CompanionClientSocket, a_client_mints_one_token_and_sends_it_on_every_call) {
    Listener listener(Listener::Answer::reply);
    Client first(own_requirement());
    Client second(own_requirement());
    EXPECT_EQ(first.request_effects(of(Action::AccountStatus), fresh()).outcome, Outcome::done);
    EXPECT_EQ(first.request_effects(of(Action::SavedBuilds), fresh()).outcome, Outcome::done);
    EXPECT_EQ(second.request_effects(of(Action::AccountStatus), fresh()).outcome, Outcome::done);
    const auto got = listener.received();
    ASSERT_EQ(got.size(), 3u);
    const std::string token = token_in(got[0]);
    EXPECT_TRUE(detail::valid_token(token));
    EXPECT_EQ(token_in(got[1]), token);
    EXPECT_NE(token_in(got[2]), token);
    EXPECT_TRUE(detail::valid_token(token_in(got[2])));
}

// Calls that must not connect; a following admitted call shows what reached the socket.
TEST(CompanionClientSocket, refused_calls_open_no_connection) {
    Listener listener(Listener::Answer::reply);
    Client client(own_requirement());
    const std::string address_320 = std::string(308, 'a') + "@example.com";
    const std::string address_321 = std::string(309, 'a') + "@example.com";
    struct Case {
        const char* name;
        std::function<Reply()> call;
        bool connects;
    };
    const Flag set = std::make_shared<std::atomic<bool>>(true);
    const Case cases[] = {
        {"action 6", [&] { return client.request_effects(of(static_cast<Action>(6)), fresh()); }, false},
        {"action 22", [&] { return client.request_effects(of(static_cast<Action>(22)), fresh()); }, false},
        {"action 11", [&] { return client.request_effects(of(static_cast<Action>(11)), fresh()); }, false},
        {"a set cancel flag", [&] { return client.request_effects(of(Action::AccountStatus), set); }, false},
        {"a cancelled sign-in", [&] { return client.sign_in_effects("ann@example.com", "secret", set); }, false},
        {"an e-mail of 320 bytes", [&] { return client.sign_in_effects(address_320, "secret", fresh()); }, true},
        {"an e-mail of 321 bytes", [&] { return client.sign_in_effects(address_321, "secret", fresh()); }, false},
        {"an empty e-mail", [&] { return client.sign_in_effects("", "secret", fresh()); }, false},
        {"a password of 1,024 bytes", [&] { return client.sign_in_effects("a@b.c", std::string(1024, 'p'), fresh()); }, true},
        {"a password of 1,025 bytes", [&] { return client.sign_in_effects("a@b.c", std::string(1025, 'p'), fresh()); }, false},
        {"an empty password", [&] { return client.sign_in_effects("a@b.c", "", fresh()); }, false},
        {"a zero byte in the password", [&] { return client.sign_in_effects("a@b.c", std::string("p\0q", 3), fresh()); }, false},
        {"a zero byte in the e-mail", [&] { return client.sign_in_effects(std::string("a\0@b.c", 6), "p", fresh()); }, false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = c.call();
        EXPECT_EQ(reply.outcome, c.connects ? Outcome::done : Outcome::unavailable);
        if (!c.connects) {
            EXPECT_EQ(reply, Reply{});
        }
        expected += c.connects ? 1 : 0;
        // The control call: exactly one more connection, carrying the control request.
        EXPECT_EQ(client.request_effects(of(Action::AccountStatus), fresh()).outcome, Outcome::done);
        ++expected;
        const auto got = listener.received();
        ASSERT_EQ(got.size(), expected);
        EXPECT_EQ(json::parse(got.back(), 4).asObject().at("action").asNumber(), 10);
    }
    // What a sign-in sends: "L", the address, a zero byte, the password.
    const auto got = listener.received();
    EXPECT_EQ(got[5], "L" + address_320 + std::string(1, '\0') + "secret");
}

TEST(CompanionClientSocket, a_lost_reply_to_action_13_is_outcome_6_only_after_the_request_was_written) {
    Client client(own_requirement());
    Request callback = of(Action::ToneCallback);
    callback.tone = "orvexaudio-desktop://tone3000/select-callback?api_key=k&tone_id=1";
    // Nobody listens: the request never left.
    {
        const Reply reply = client.request_effects(callback, fresh());
        EXPECT_EQ(reply, Reply{});
    }
    Listener listener(Listener::Answer::close);
    const Reply lost = client.request_effects(callback, fresh());
    EXPECT_EQ(lost.outcome, Outcome::pick_unconfirmed);
    Reply expected;
    expected.outcome = Outcome::pick_unconfirmed;
    EXPECT_EQ(lost, expected);
    // Another action that loses its reply is outcome 0.
    EXPECT_EQ(client.request_effects(of(Action::AccountStatus), fresh()), Reply{});
    ASSERT_EQ(listener.received().size(), 2u);
}

TEST(CompanionClientSocket, a_reply_of_65537_bytes_gives_an_empty_reply) {
    Listener listener(Listener::Answer::oversized);
    Client client(own_requirement());
    EXPECT_EQ(client.request_effects(of(Action::AccountStatus), fresh()), Reply{});
    EXPECT_EQ(listener.received().size(), 1u);
}

TEST(CompanionClientSocket, a_peer_whose_program_is_not_the_pinned_one_receives_no_byte) {
    Listener listener(Listener::Answer::reply);
    Client pinned_elsewhere("sha256 " + std::string(64, 'a'));
    EXPECT_EQ(pinned_elsewhere.request_effects(of(Action::AccountStatus), fresh()), Reply{});
    EXPECT_EQ(pinned_elsewhere.sign_in_effects("ann@example.com", "secret", fresh()), Reply{});
    // The listener records a connection once the client has closed it.
    ASSERT_TRUE(app_test::eventually([&] { return listener.received().size() == 2; }, 60s));
    const auto got = listener.received();
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "");
}

// One page of the owned listing as a service might answer it: `count` effects from
// `offset`, and the next offset it names.
Reply owned_page(std::uint32_t offset, std::uint32_t count, int next) {
    Reply reply = outcome_only(Outcome::done);
    reply.ownedEffects.emplace();
    for (std::uint32_t i = 0; i < count; ++i) reply.ownedEffects->push_back(owned_effect(offset + i + 1));
    reply.nextOwnedOffset = next;
    return reply;
}

TEST(CompanionClientSocket, fetching_the_owned_effects_checks_every_page_and_stops_when_cancelled) {
    const Flag cancel = fresh();
    struct Case {
        const char* name;
        Listener::Script script;
        int outcome;
        std::size_t effects;
        std::size_t requests;
    };
    const Case cases[] = {
        {"an empty list", [](const Request&) { return owned_page(0, 0, 0); }, Outcome::done, 0, 1},
        {"48 and 47", [](const Request& r) { return r.ownedOffset == 0 ? owned_page(0, 48, 48) : owned_page(48, 47, 0); },
         Outcome::done, 95, 2},
        {"a first page of 47 that names a next one", [](const Request&) { return owned_page(0, 47, 48); },
         Outcome::failed, 0, 1},
        {"a next offset that skips a page", [](const Request&) { return owned_page(0, 48, 96); }, Outcome::failed, 0, 1},
        {"a page that is no listing", [](const Request&) { return outcome_only(Outcome::done); }, Outcome::unavailable, 0, 1},
        {"a page refused as stale", [](const Request& r) { return r.ownedOffset == 0 ? owned_page(0, 48, 48) : outcome_only(Outcome::no_context); },
         Outcome::no_context, 0, 2},
        {"cancelled between pages",
         [cancel](const Request&) {
             cancel->store(true);
             return owned_page(0, 48, 48);
         },
         Outcome::unavailable, 0, 1},
    };
    Client client(own_requirement());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.script);
        cancel->store(false);
        const Reply all = client.fetch_owned_effects(cancel);
        EXPECT_EQ(all.outcome, c.outcome);
        if (c.outcome == Outcome::done) {
            ASSERT_TRUE(all.ownedEffects);
            ASSERT_EQ(all.ownedEffects->size(), c.effects);
            for (std::size_t i = 0; i < c.effects; ++i) EXPECT_EQ((*all.ownedEffects)[i].id, i + 1);
            EXPECT_EQ(all.nextOwnedOffset, 0);
        } else {
            EXPECT_EQ(all, outcome_only(c.outcome)) << "effects gathered before the failure were kept";
        }
        const auto got = listener.received();
        ASSERT_EQ(got.size(), c.requests);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(detail::decode_request(got[i]).second.ownedOffset, 48 * i);
    }
}

// ---- against the standalone application ----------------------------------------------

class CompanionClientService : public ::testing::Test {
protected:
    using Shared = testing::RunningApplication;
    inline static Shared* shared_ = nullptr;

    static void SetUpTestSuite() { shared_ = new Shared(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(shared_->ready) << "the application did not start";
        // The service answers once its socket is up: wait for that state.
        Client probe(shared_->requirement);
        ASSERT_TRUE(app_test::eventually(
            [&] { return probe.request_effects(of(Action::AccountStatus), fresh()).outcome != Outcome::unavailable; },
            120s));
    }

    // Signs in, waiting out the service's spacing of sign-ins (a state: the "too fast" sign-in reply ends).
    static Reply sign_in(Client& client, const std::string& email, const std::string& secret) {
        Reply reply;
        app_test::eventually(
            [&] {
                reply = client.sign_in_effects(email, secret, fresh());
                return !(reply.outcome == Outcome::sign_in && reply.signInIssue == SignInIssue::too_fast);
            },
            30s);
        return reply;
    }

};

TEST_F(CompanionClientService, signs_in_through_the_link_and_lists_every_owned_effect_in_pages) {
    Client client(shared_->requirement);
    // The client lets an address of 320 bytes through, but the service takes at most 319:
    // that exchange ends without a reply. The longest the service takes reaches the
    // account, which refuses it.
    EXPECT_EQ(client.sign_in_effects(std::string(308, 'a') + "@example.com", "wrong", fresh()).outcome,
              Outcome::unavailable);
    const Reply long_address = sign_in(client, std::string(307, 'a') + "@example.com", "wrong");
    EXPECT_EQ(long_address.outcome, Outcome::sign_in);
    EXPECT_EQ(long_address.signInIssue, SignInIssue::rejected);
    EXPECT_EQ(detail::sign_in_status(long_address), "Sign-in was not accepted. Check your email and password.");

    EXPECT_EQ(client.request_effects(of(Action::AccountStatus), fresh()).outcome, Outcome::sign_in);
    const Reply signed_in = sign_in(client, "ann@example.com", password);
    ASSERT_EQ(signed_in.outcome, Outcome::done);
    EXPECT_EQ(client.request_effects(of(Action::AccountStatus), fresh()).outcome, Outcome::done);

    const Reply all = client.fetch_owned_effects(fresh());
    ASSERT_EQ(all.outcome, Outcome::done);
    ASSERT_TRUE(all.ownedEffects);
    ASSERT_EQ(all.ownedEffects->size(), 100u);
    for (std::uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ((*all.ownedEffects)[i].id, i + 1);
        EXPECT_EQ((*all.ownedEffects)[i].name, owned_effect(i + 1).name);
    }
    EXPECT_EQ(shared_->server.count("/Purchases/desktop/effects"), 1u);

    // The listing continues for the token that began it, and only for that one.
    Request first_page = of(Action::OwnedPage);
    const Reply page = client.request_effects(first_page, fresh());
    ASSERT_EQ(page.outcome, Outcome::done);
    EXPECT_EQ(page.nextOwnedOffset, 48);
    Request next_page = of(Action::OwnedPage);
    next_page.ownedOffset = 48;
    Client other(shared_->requirement);
    EXPECT_EQ(other.request_effects(next_page, fresh()).outcome, Outcome::no_context);
    const Reply continued = client.request_effects(next_page, fresh());
    ASSERT_EQ(continued.outcome, Outcome::done);
    ASSERT_TRUE(continued.ownedEffects);
    EXPECT_EQ(continued.ownedEffects->front().id, 49u);

    // A set flag, and a pin that the application's program does not match: nothing.
    EXPECT_EQ(client.request_effects(of(Action::AccountStatus), std::make_shared<std::atomic<bool>>(true)), Reply{});
    Client pinned_elsewhere("sha256 " + std::string(64, 'b'));
    EXPECT_EQ(pinned_elsewhere.request_effects(of(Action::AccountStatus), fresh()), Reply{});
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
