// Our backend's TONE3000 endpoints over real TLS: what each call sends, the replies it
// accepts and refuses, a 401 rejecting the session, and a reply dropped when the account
// changed meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "app/tone3000/tone3000_client.hpp"
#include "link_status_cases.hpp"
#include "tone3000_cloud.hpp"

namespace orvex::tone3000_test {
namespace {

class Tone3000ClientTest : public Tone3000Cloud {
protected:
    ToneSelectRequest request(bool auth_only = false) const {
        ToneSelectRequest r;
        r.redirect_uri = tone3000_web_callback();
        r.code_challenge = std::string(43, 'C');
        r.state = "oad1_" + std::string(43, 'S');
        r.auth_only = auth_only;
        return r;
    }
    CustomerSession session() { return account->session_snapshot(nullptr); }
    Tone3000Client client() { return Tone3000Client(account); }
};

TEST_F(Tone3000ClientTest, reads_each_link_status_reply) {
    for (const LinkStatusCase& c : link_status_cases) {
        SCOPED_TRACE(c.reply);
        serve("status", c.reply);
        if (c.linked < 0) {
            EXPECT_EQ(refusal([&] { (void)client().status(session(), nullptr); }), tone3000_status_unverified);
        } else {
            EXPECT_EQ(client().status(session(), nullptr), c.linked == 1);
        }
    }
    const auto sent = server.received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().header("Authorization").rfind("Bearer access-", 0), 0u);
}

TEST_F(Tone3000ClientTest, returns_only_an_approved_sign_in_destination) {
    const ToneSelectRequest r = request();
    const std::string url = client().select_url(session(), r, nullptr);
    EXPECT_TRUE(tone3000_authorize_url_approved(url, r));
    EXPECT_EQ(server.received().back().path.rfind("/tone3000/select-url?", 0), 0u);

    const std::string good = url;
    const std::string refused[] = {
        R"({"data":{"selectUrl":")" + std::string("https://evil.example/api/v1/oauth/authorize") +
            good.substr(good.find('?')) + R"("},"count":1})",
        R"({"selectUrl":")" + good.substr(0, good.find("&state=")) + R"("})",
        R"({"selectUrl":")" + good + R"(&extra=1"})",
        R"({"selectUrl": 7})",
        R"({"data": "x"})",
        "not json",
    };
    for (const std::string& reply : refused) {
        SCOPED_TRACE(reply);
        serve("select", reply);
        EXPECT_EQ(refusal([&] { (void)client().select_url(session(), r, nullptr); }), tone3000_destination_unverified);
    }
    serve("select", "{}", 500);
    try {
        (void)client().select_url(session(), r, nullptr);
        ADD_FAILURE();
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 500);
    }
}

TEST_F(Tone3000ClientTest, sends_nothing_for_a_bad_verifier_or_code) {
    const ToneSelectRequest r = request();
    const std::pair<std::string, std::string> bad[] = {
        {"code", std::string(42, 'v')},
        {"code", std::string(129, 'v')},
        {"code", std::string(43, 'v') + "="},
        {"co\nde", std::string(43, 'v')},
        {"", std::string(43, 'v')},
        {std::string(2049, 'c'), std::string(43, 'v')},
    };
    for (const auto& [code, verifier] : bad) {
        EXPECT_EQ(refusal([&] { (void)client().exchange(session(), code, verifier, r, nullptr); }), tone3000_unverified);
    }
    EXPECT_EQ(sent("/tone3000/oauth/exchange"), 0u);
    EXPECT_EQ(refusal([&] { (void)client().import_pack(session(), "a.b", nullptr); }), tone3000_unverified);
    EXPECT_EQ(sent("/nam/tone-packs"), 0u);

    EXPECT_TRUE(client().exchange(session(), "the code", std::string(43, 'v'), r, nullptr));
    const auto body = json::parse(server.received().back().body, 4).asObject();
    EXPECT_EQ(body.at("code").asString(), "the code");
    EXPECT_EQ(body.at("codeVerifier").asString(), std::string(43, 'v'));
    EXPECT_EQ(body.at("redirectUri").asString(), tone3000_web_callback());
}

TEST_F(Tone3000ClientTest, imports_exactly_the_requested_tone) {
    const ModelPack pack = client().import_pack(session(), "41", nullptr);
    EXPECT_EQ(pack, tone_pack("41"));
    EXPECT_EQ(server.received().back().body, R"({"tone3000ToneId":"41"})");

    ModelPack broken = tone_pack("41");
    broken.models[0].packGuid = uuid(9);
    std::string twice = import_reply(tone_pack("41"));
    twice.replace(twice.find("\"count\":1"), 9, "\"count\":2");
    const std::string refused[] = {import_reply(tone_pack("42")), twice, import_reply(broken), "[]"};
    for (const std::string& reply : refused) {
        SCOPED_TRACE(reply.substr(0, 80));
        serve("import", reply);
        EXPECT_EQ(refusal([&] { (void)client().import_pack(session(), "41", nullptr); }), tone3000_import_unverified);
    }
    serve("import", std::string(262145, ' '));
    try {
        (void)client().import_pack(session(), "41", nullptr);
        ADD_FAILURE();
    } catch (const TransferError& error) {
        EXPECT_EQ(error.failure(), TransferFailure::size_limit);
    }
}

TEST_F(Tone3000ClientTest, a_401_on_any_endpoint_signs_the_account_out) {
    const ToneSelectRequest r = request();
    const std::pair<const char*, std::function<void(Tone3000Client&, const CustomerSession&)>> calls[] = {
        {"status", [](Tone3000Client& c, const CustomerSession& s) { (void)c.status(s, nullptr); }},
        {"select", [&](Tone3000Client& c, const CustomerSession& s) { (void)c.select_url(s, r, nullptr); }},
        {"exchange",
         [&](Tone3000Client& c, const CustomerSession& s) { (void)c.exchange(s, "code", std::string(43, 'v'), r, nullptr); }},
        {"import", [](Tone3000Client& c, const CustomerSession& s) { (void)c.import_pack(s, "41", nullptr); }},
    };
    for (const auto& [endpoint, call] : calls) {
        SCOPED_TRACE(endpoint);
        if (!account->view().signed_in) sign_in();
        serve(endpoint, "{}", 401);
        Tone3000Client c = client();
        try {
            call(c, session());
            ADD_FAILURE();
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.status, 401);
        }
        EXPECT_FALSE(account->view().signed_in);
    }
}

TEST_F(Tone3000ClientTest, drops_a_reply_when_the_account_changed_meanwhile) {
    stall("status");
    const CustomerSession before = session();
    std::string outcome;
    std::thread call([&] { outcome = refusal([&] { (void)client().status(before, nullptr); }); });
    while (sent("/tone3000/status") == 0) std::this_thread::yield();
    account->sign_out(nullptr);
    server.release();
    call.join();
    EXPECT_EQ(outcome, tone3000_unverified);

    sign_in();
    const CustomerSession stale = before;
    EXPECT_EQ(refusal([&] { (void)client().status(stale, nullptr); }), tone3000_unverified);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(refusal([&] { (void)client().status(session(), cancel); }), tone3000_unverified);
}

TEST_F(Tone3000ClientTest, refuses_a_missing_account) {
    EXPECT_THROW(Tone3000Client(nullptr), std::runtime_error);
}

}  // namespace
}  // namespace orvex::tone3000_test
