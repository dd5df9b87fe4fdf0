// Runs under with_keyring.sh: the effects service with the real customer account, the
// keyring and the loopback TLS stand-in of the cloud, on a steady clock the test moves.
#include "app/companion/effects_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include "app/backend/credential_store.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "catalog/sha256.hpp"
#include "json/json.hpp"
#include "library_test_support.hpp"
#include "support/cloud_test.hpp"

extern char** environ;

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;
using backend::testing::CloudTest;
using std::chrono::steady_clock;

constexpr const char* password = "correct horse";

AuditToken process(std::uint8_t n) {
    AuditToken token{};
    token[0] = n;
    return token;
}

std::string token_of(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

std::string sign_in_message(const std::string& email, const std::string& secret) {
    return "L" + email + std::string(1, '\0') + secret;
}

catalog::Effect owned_effect(std::uint32_t id) {
    catalog::Effect effect;
    effect.id = id;
    effect.guid = "11111111-2222-3333-4444-" + std::string(12 - std::to_string(id).size(), '0') + std::to_string(id);
    effect.name = "Effect " + std::to_string(id);
    effect.author = "Maker";
    effect.version = "1.0.0";
    effect.category = "Drive";
    return effect;
}

class EffectsServiceTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = fs::temp_directory_path() / ("orvex-effects-service-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder / "Effects");
        slot = backend::make_keyring_store("test.effects-service." + name);
        store = backend::make_selected_login_store(backend::make_keyring_store("test.effects-service.legacy." + name),
                                                   slot, folder / "selected-session-v2");
        server.on("/Users/auth/email", [this](const httplib::Request& q, httplib::Response& r) {
            const json::Value body = json::parse(q.body, 4);
            const std::string email = body.asObject().at("email").asString();
            if (body.asObject().at("password").asString() != password) {
                r.status = 401;
                r.set_content("{}", "application/json");
                return;
            }
            const std::string id = email.rfind("other", 0) == 0 ? "8" : "7";
            ++issued;
            const std::string reply =
                R"({"data":{"authenticationData":{"id":")" + id + R"(","accessToken":{"value":"access-)" +
                std::to_string(issued) + R"(","expirationTime":4000000000},"refreshToken":{"value":"refresh-)" +
                std::to_string(issued) + R"(","expirationTime":4000000000}},"authenticatedUser":{"id":)" + id +
                R"(,"email":")" + email + "\"}}}";
            r.set_content(reply, "application/json");
        });
        server.on("/Purchases/desktop/effects", [this](const httplib::Request&, httplib::Response& r) {
            json::Array data;
            for (std::uint32_t id = 1; id <= owned_count; ++id)
                data.push_back(json::Object{{"purchasedEffect", json::Object{{"item", json::parse(owned_effect(id).to_json(), 64)}}}});
            r.set_content(json::stringify(json::Value(json::Object{{"data", data}, {"count", owned_count}})),
                          "application/json");
        });
        account = std::make_shared<backend::CustomerAccount>(store, backend::https_get);
        service = std::make_unique<EffectsService>(account, LocalEffectLibrary{folder / "Effects"},
                                                   [this] { return clock; });
    }
    void TearDown() override {
        service.reset();
        account.reset();
        try {
            slot->erase();
        } catch (...) {
        }
        fs::remove_all(folder);
        CloudTest::TearDown();
    }

    // The reply, or nothing when the service abandons the connection.
    std::optional<Reply> send(std::string message, AuditToken peer = process(1)) {
        try {
            return service->dispatch(message, peer, std::make_shared<std::atomic<bool>>(false));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<Reply> act(Request request, int client = 1, AuditToken peer = process(1)) {
        return send(detail::encode_request(token_of(client), request), peer);
    }
    static Request of(Action action) {
        Request request;
        request.action = action;
        return request;
    }
    static Request page(std::uint32_t offset) {
        Request request = of(Action::OwnedPage);
        request.ownedOffset = offset;
        return request;
    }
    void signed_in() {
        const auto reply = send(sign_in_message("ann@example.com", password));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->outcome, Outcome::done);
    }

    steady_clock::time_point clock = steady_clock::time_point{} + std::chrono::hours(1000);
    std::uint32_t owned_count = 100;
    int issued = 0;
    fs::path folder;
    std::shared_ptr<backend::CredentialStore> slot, store;
    std::shared_ptr<backend::CustomerAccount> account;
    std::unique_ptr<EffectsService> service;
};

TEST_F(EffectsServiceTest, sign_in_messages_are_bounded_and_spaced_while_nobody_is_signed_in) {
    struct Case {
        const char* name;
        std::string message;
        bool answered;
    };
    const Case cases[] = {
        {"an address of 320 bytes", sign_in_message(std::string(308, 'a') + "@example.com", "wrong"), true},
        {"an address of 321 bytes", sign_in_message(std::string(309, 'a') + "@example.com", "wrong"), false},
        {"an empty address", sign_in_message("", "wrong"), false},
        {"an empty password", sign_in_message("ann@example.com", ""), false},
        {"a zero byte in the password", sign_in_message("ann@example.com", std::string("a\0b", 3)), false},
        {"no separator", "Lann@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock += std::chrono::seconds(3);
        const auto reply = send(c.message);
        EXPECT_EQ(reply.has_value(), c.answered);
        if (reply) {
            EXPECT_EQ(reply->outcome, Outcome::sign_in);
            EXPECT_EQ(reply->signInIssue, SignInIssue::rejected);
        }
    }
    // A second attempt within 2 s does not reach the account.
    clock += std::chrono::seconds(3);
    ASSERT_EQ(send(sign_in_message("ann@example.com", "wrong"))->signInIssue, SignInIssue::rejected);
    const std::size_t sent = server.count("/Users/auth/email");
    clock += std::chrono::milliseconds(1999);
    const auto fast = send(sign_in_message("ann@example.com", password));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->outcome, Outcome::sign_in);
    EXPECT_EQ(fast->signInIssue, SignInIssue::too_fast);
    EXPECT_EQ(server.count("/Users/auth/email"), sent);
    clock += std::chrono::seconds(2);
    EXPECT_EQ(send(sign_in_message("ann@example.com", password))->outcome, Outcome::done);
    // Another account while one is signed in: outcome 8, and the first one stays.
    const auto other = send(sign_in_message("other@example.com", password));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->outcome, Outcome::other_account);
    EXPECT_EQ(account->current_subject().value_or(""), "7");
}

TEST_F(EffectsServiceTest, a_rate_limited_sign_in_locks_sign_ins_for_60_s) {
    server.on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) { r.status = 429; });
    const auto limited = send(sign_in_message("ann@example.com", password));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->outcome, Outcome::sign_in);
    EXPECT_EQ(limited->signInIssue, SignInIssue::rate_limited);
    const std::size_t sent = server.count("/Users/auth/email");
    for (const auto later : {std::chrono::seconds(3), std::chrono::seconds(56)}) {
        clock += later;
        const auto locked = send(sign_in_message("ann@example.com", password));
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->signInIssue, SignInIssue::rate_limited);
    }
    EXPECT_EQ(server.count("/Users/auth/email"), sent) << "a locked sign-in reached the account";
    clock += std::chrono::seconds(2);
    send(sign_in_message("ann@example.com", password));
    EXPECT_EQ(server.count("/Users/auth/email"), sent + 1);
}

TEST_F(EffectsServiceTest, requests_while_nobody_is_signed_in_answer_sign_in_and_drop_every_record) {
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::sign_in);
    signed_in();
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::done);
    EXPECT_EQ(act(page(0))->outcome, Outcome::done);
    EXPECT_EQ(service->record_count(), 1u);
    account->sign_out();
    const std::size_t before = server.received().size();
    EXPECT_EQ(act(page(48))->outcome, Outcome::sign_in);
    EXPECT_EQ(service->record_count(), 0u);
    EXPECT_EQ(server.received().size(), before) << "a request reached the cloud after the sign-out";
}

TEST_F(EffectsServiceTest, continued_actions_without_a_live_scope_answer_no_context) {
    signed_in();
    Request callback = of(Action::ToneCallback);
    callback.tone = "orvexaudio-desktop://tone3000/select-callback?code=1";
    Request confirm = of(Action::SavedBuildConfirm);
    confirm.buildScope = std::string(32, 'a');
    for (const auto& request : {callback, confirm, page(48)}) {
        SCOPED_TRACE(static_cast<int>(request.action));
        const auto reply = act(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, Outcome::no_context);
    }
}

TEST_F(EffectsServiceTest, owned_effects_come_in_pages_of_48_48_and_4_and_a_listing_idle_for_20_s_ends) {
    signed_in();
    const std::pair<std::uint32_t, std::pair<std::size_t, int>> pages[] = {{0, {48, 48}}, {48, {48, 96}}, {96, {4, 0}}};
    for (const auto& [offset, expected] : pages) {
        const auto reply = act(page(offset));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->outcome, Outcome::done);
        ASSERT_TRUE(reply->ownedEffects);
        EXPECT_EQ(reply->ownedEffects->size(), expected.first);
        EXPECT_EQ(reply->nextOwnedOffset, expected.second);
        EXPECT_EQ(reply->ownedEffects->front().id, offset + 1);
    }
    EXPECT_EQ(server.count("/Purchases/desktop/effects"), 1u) << "later pages must come from the scope";
    EXPECT_EQ(act(page(48))->outcome, Outcome::no_context) << "the finished listing was kept";
    ASSERT_EQ(act(page(0))->outcome, Outcome::done);
    clock += std::chrono::seconds(21);
    EXPECT_EQ(act(page(48))->outcome, Outcome::no_context);
    // Out of order: fails, and the expected page still works.
    ASSERT_EQ(act(page(0))->outcome, Outcome::done);
    EXPECT_EQ(act(page(96))->outcome, Outcome::failed);
}

TEST_F(EffectsServiceTest, at_most_64_client_records_and_a_token_works_only_for_its_first_process) {
    signed_in();
    for (int client = 1; client <= 64; ++client) ASSERT_TRUE(act(of(Action::AccountStatus), client)) << client;
    EXPECT_FALSE(act(of(Action::AccountStatus), 65));
    EXPECT_FALSE(act(of(Action::AccountStatus), 1, process(2))) << "another process used the token";
    EXPECT_TRUE(act(of(Action::AccountStatus), 1, process(1)));
    clock += std::chrono::hours(8) + std::chrono::seconds(1);
    EXPECT_TRUE(act(of(Action::AccountStatus), 65)) << "idle records were not erased";
    EXPECT_EQ(service->record_count(), 1u);
}

TEST_F(EffectsServiceTest, undecodable_requests_and_actions_outside_the_set_are_abandoned) {
    signed_in();
    const std::string good = detail::encode_request(token_of(1), of(Action::AccountStatus));
    std::string other_action = good;
    other_action.replace(other_action.find("\"action\":10"), 11, "\"action\":6");
    EXPECT_FALSE(send(other_action));
    EXPECT_FALSE(send("{"));
    EXPECT_FALSE(send(""));
    Request install = of(Action::InstallEffect);
    install.effect = 9;
    install.guid = "11111111-2222-3333-4444-555555555555";
    install.version = "1.0.0";
    EXPECT_FALSE(act(install)) << "an install with no lookup before it";
}

TEST_F(EffectsServiceTest, the_account_scope_answers_a_cancelled_request_and_actions_it_does_not_serve_at_once) {
    signed_in();
    detail::Scope scope(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto cancelled = std::make_shared<std::atomic<bool>>(true);
    const std::size_t before = server.received().size();
    EXPECT_EQ(scope.execute(page(0), cancelled).outcome, Outcome::unavailable);
    Request pick = of(Action::TonePick);
    pick.tone = "nam";
    EXPECT_EQ(scope.execute(pick, std::make_shared<std::atomic<bool>>(false)).outcome, Outcome::failed);
    EXPECT_EQ(server.received().size(), before);
    // A scope made for one session answers "sign-in needed" once another one begins.
    account->sign_out();
    clock += std::chrono::seconds(3);
    signed_in();
    EXPECT_EQ(scope.execute(page(0), std::make_shared<std::atomic<bool>>(false)).outcome, Outcome::sign_in);
    EXPECT_THROW(detail::Scope(nullptr, LocalEffectLibrary{folder / "Effects"}, false), std::runtime_error);
}

TEST_F(EffectsServiceTest, a_401_to_a_public_request_is_reported_as_unavailable_metadata_and_keeps_the_session) {
    signed_in();
    server.on("/Effects/v2/9", [](const httplib::Request&, httplib::Response& r) { r.status = 401; });
    detail::Scope scope(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto session = account->session_snapshot(nullptr);
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto fetch = detail::guarded_fetch(scope, session, cancel);
    backend::Request request;
    request.resource = backend::Resource::public_catalog;
    request.url = backend::cloud_settings()->api_base + "/Effects/v2/9?withPedals=true";
    request.max_bytes = 262144;
    try {
        backend::fetch_checked(fetch, request);
        FAIL() << "no error";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Public commerce metadata is unavailable");
    }
    EXPECT_TRUE(account->session_is_current(session));
    // Once the cancel flag is set nothing more is sent.
    cancel->store(true);
    const std::size_t before = server.received().size();
    EXPECT_THROW(backend::fetch_checked(fetch, request), std::runtime_error);
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(EffectsServiceTest, per_effect_scopes_are_shared_made_only_by_a_lookup_and_the_least_recently_used_gives_way) {
    for (std::uint32_t id = 1; id <= 65; ++id) {
        server.on("/Effects/v2/" + std::to_string(id), [id](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":" + owned_effect(id).to_json() + "}", "application/json");
        });
    }
    signed_in();
    const auto request = [](Action action, std::uint32_t id, const char* version = "1.0.0") {
        Request r = of(action);
        const auto effect = owned_effect(id);
        r.effect = id;
        r.guid = effect.guid;
        r.version = version;
        return r;
    };
    // A catalog answer of another version than asked fails and opens nothing usable.
    EXPECT_EQ(act(request(Action::LookUpEffect, 1, "2.0.0"))->outcome, Outcome::failed);
    for (std::uint32_t id = 1; id <= 64; ++id) {
        clock += std::chrono::milliseconds(1);
        ASSERT_EQ(act(request(Action::LookUpEffect, id), static_cast<int>(id % 3))->outcome, Outcome::done) << id;
    }
    EXPECT_EQ(service->effect_scope_count(), 64u);
    clock += std::chrono::seconds(1);
    ASSERT_TRUE(act(request(Action::LookUpEffect, 2)));  // 2 is now the most recently used
    clock += std::chrono::seconds(1);
    ASSERT_EQ(act(request(Action::LookUpEffect, 65))->outcome, Outcome::done) << "a full table refused a lookup";
    EXPECT_EQ(service->effect_scope_count(), 64u);
    // The failed version-2 lookup gave way to identity 64, then identity 1 to identity 65.
    EXPECT_FALSE(act(request(Action::InstallEffect, 1, "2.0.0"))) << "an install without a lookup was served";
    EXPECT_FALSE(act(request(Action::InstallEffect, 1))) << "the least recently used scope was kept";
    // Another client installs what this one looked up: the download itself is not served
    // here, so the installs are answered as failed.
    for (const std::uint32_t id : {2u, 65u}) {
        const auto install = act(request(Action::InstallEffect, id), 9);
        ASSERT_TRUE(install) << id;
        EXPECT_EQ(install->outcome, Outcome::failed) << id;
    }
}

TEST_F(EffectsServiceTest, a_lookup_then_an_install_puts_the_checked_effect_into_the_shared_library) {
    const std::string binary = orvex::library_test::arm_shared_object(4000, 'q');
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(binary));
    const catalog::Effect effect = owned_effect(42);
    const std::string record = "{\"data\":" + effect.to_json() + "}";
    const std::string owned_record = "{\"data\":{\"purchasedEffect\":{\"item\":" + effect.to_json() + "}}}";
    server.on("/Effects/v2/42", [record](const httplib::Request&, httplib::Response& r) {
        r.set_content(record, "application/json");
    });
    for (const char* path : {"/Purchases/effects/42", "/Purchases/desktop/effects/42"})
        server.on(path, [owned_record](const httplib::Request&, httplib::Response& r) {
            r.set_content(owned_record, "application/json");
        });
    server.on("/Effects/v2/42/components", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"data\":[]}", "application/json");
    });
    const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e42.so\",\"size\":" +
                             std::to_string(binary.size()) + ",\"sha256\":\"" + digest + "\"}}";
    for (const char* path : {"/Purchases/effects/42/download", "/Purchases/desktop/effects/42/download",
                             "/Purchases/effects/42/versions/1.0.0/download",
                             "/Purchases/desktop/effects/42/versions/1.0.0/download"})
        server.on(path, [link](const httplib::Request&, httplib::Response& r) { r.set_content(link, "application/json"); });
    server.on("/orvex-audio-effect-files-v2/e42.so", [binary](const httplib::Request&, httplib::Response& r) {
        r.set_content(binary, "application/octet-stream");
    });
    signed_in();
    Request lookup = of(Action::LookUpEffect);
    lookup.effect = 42;
    lookup.guid = effect.guid;
    lookup.version = effect.version;
    ASSERT_EQ(act(lookup)->outcome, Outcome::done);
    Request install = lookup;
    install.action = Action::InstallEffect;
    const auto reply = act(install, 2);
    ASSERT_TRUE(reply);
    std::string asked;
    for (const auto& received : server.received()) asked += received.path + "\n";
    ASSERT_EQ(reply->outcome, Outcome::installed) << asked;
    EXPECT_EQ(reply->downloadedHash, digest);
    EXPECT_TRUE(LocalEffectLibrary{folder / "Effects"}.contains(digest));
    // Signed out between the lookup and the install: outcome 1, and the scope is dropped.
    ASSERT_EQ(act(lookup)->outcome, Outcome::done);
    account->sign_out();
    clock += std::chrono::seconds(3);
    signed_in();
    EXPECT_EQ(act(install)->outcome, Outcome::sign_in);
    EXPECT_FALSE(act(install)) << "the scope of the ended session was kept";
}

TEST_F(EffectsServiceTest, model_artwork_as_the_first_message_does_not_restore_the_saved_login) {
    signed_in();  // saves the login to the keyring
    account = std::make_shared<backend::CustomerAccount>(store, backend::https_get);
    service = std::make_unique<EffectsService>(account, LocalEffectLibrary{folder / "Effects"}, [this] { return clock; });
    Request artwork = of(Action::ModelArtwork);
    artwork.asset = appliance::AssetReference{0, std::string(64, 'c'), "nam", 1000};
    EXPECT_EQ(act(artwork)->outcome, Outcome::sign_in);
    EXPECT_FALSE(account->current_subject());
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::done) << "the saved login was not restored";
    // A model with no stored presentation needs no artwork.
    EXPECT_EQ(act(artwork)->outcome, Outcome::failed);
}

#ifdef ORVEX_COMPANION_TEST_PEER
TEST_F(EffectsServiceTest, serves_one_frame_from_a_host_over_its_socket) {
    signed_in();
    char pattern[] = "/tmp/orvex-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const auto where = address_in(pattern, false);
    Socket listener = open_listener(where);
    const std::string request = detail::encode_request(token_of(3), of(Action::AccountStatus));
    char* arguments[] = {const_cast<char*>(ORVEX_COMPANION_TEST_PEER), const_cast<char*>(where.sun_path),
                         const_cast<char*>(request.c_str()), nullptr};
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, ORVEX_COMPANION_TEST_PEER, &actions, nullptr, arguments, environ), 0);
    ::close(output[1]);
    service->serve(Socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    std::string printed;
    char chunk[256];
    for (ssize_t got; (got = ::read(output[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, got);
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(detail::decode_reply(printed).outcome, Outcome::done) << printed;
    fs::remove_all(pattern);
}
#endif

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
