// Runs under with_keyring.sh: the account against the loopback TLS stand-in of the cloud
// and a real keyring, on a clock the test moves.
#include "app/backend/account.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/backend/settings.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "engine/json/json.hpp"
#include "support/account_cloud.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
using orvex::plugin::backend::testing::failure;
using orvex::plugin::backend::testing::CloudTest;
namespace fs = std::filesystem;
namespace json = orvex::json;

namespace {

constexpr std::int64_t kStart = 1900000000;
constexpr const char* kPassword = orvex::plugin::backend::testing::account_password;

class BackendAccount : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        cloud.now = &now;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = fs::temp_directory_path() / ("orvex-account-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(folder);
        selected_slot = make_keyring_store("test." + name + ".selected");
        legacy_slot = make_keyring_store("test." + name + ".legacy");
        store = make_selected_login_store(legacy_slot, selected_slot, folder / "selected-session-v2");
        cloud.serve(server);
        account = make();
    }
    void TearDown() override {
        account.reset();
        try {
            selected_slot->erase();
            legacy_slot->erase();
        } catch (...) {
        }
        fs::remove_all(folder);
        CloudTest::TearDown();
    }

    std::unique_ptr<CustomerAccount> make(std::shared_ptr<CredentialStore> with = nullptr) {
        return std::make_unique<CustomerAccount>(with ? with : store, https_get, [this] { return now.load(); });
    }
    AccountView sign_in(const std::string& email = "ann@example.com", bool remember = true, CancelFlag cancel = nullptr,
                        bool replace = true, CustomerAccount* who = nullptr) {
        return (who ? who : account.get())->sign_in(email, kPassword, remember, std::move(cancel), replace);
    }
    std::size_t requests(const std::string& path) const { return server.count(path); }
    std::string selection() const {
        std::ifstream in(folder / "selected-session-v2", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    orvex::plugin::backend::testing::AccountCloud cloud;
    std::atomic<std::int64_t> now{kStart};
    fs::path folder;
    std::shared_ptr<CredentialStore> selected_slot, legacy_slot, store;
    std::unique_ptr<CustomerAccount> account;
};

TEST_F(BackendAccount, sign_in_remembers_the_login_in_the_keyring_only) {
    const AccountView v = sign_in();
    EXPECT_TRUE(v.signed_in);
    EXPECT_TRUE(v.remembered);
    EXPECT_EQ(v.outcome, 0);
    EXPECT_EQ(v.email, "ann@example.com");
    EXPECT_EQ(v.account_id, "7");
    EXPECT_EQ(v.status, "Signed in. Open My effects to see the effects available on your account.");
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_EQ(seen[0].body, R"({"email":"ann@example.com","password":"correct horse"})");

    const std::string token = cloud.access;
    ASSERT_TRUE(store->load().has_value());
    EXPECT_NE(store->load()->find(token), std::string::npos);
    EXPECT_EQ(account->session_snapshot(nullptr).access_token, token);
    // Nowhere else: not in the status, not in any file of ours or of the home folder.
    EXPECT_EQ(v.status.find(token), std::string::npos);
    for (const fs::path& root : {folder, fs::path(std::getenv("HOME"))}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
            EXPECT_EQ(content.find(kPassword), std::string::npos) << entry.path();
        }
    }
}

TEST_F(BackendAccount, sign_in_reports_rejection_failure_and_cancellation) {
    const auto before = account->view();
    const AccountView wrong = account->sign_in("ann@example.com", "wrong", true, nullptr, true);
    EXPECT_EQ(wrong.outcome, 1);
    EXPECT_FALSE(wrong.signed_in);
    EXPECT_EQ(wrong.status,
              "Sign-in failed or was cancelled. Check email/password and connection; no account library was loaded.");

    cloud.access_lifetime = 60;  // not more than 60 s of life
    EXPECT_EQ(sign_in().outcome, 1);
    cloud.access_lifetime = 3600;
    EXPECT_EQ(account->sign_in("not an e-mail", kPassword, true, nullptr, true).outcome, 2);

    EXPECT_TRUE(sign_in().signed_in);
    const auto scope = account->current_scope();
    const AccountView cancelled = sign_in("ann@example.com", true, std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(cancelled.status, "Sign-in cancelled.");
    EXPECT_EQ(account->current_scope(), scope) << "a sign-in cancelled before it began changes nothing";
    EXPECT_EQ(account->view().status, "Signed in. Open My effects to see the effects available on your account.");
    (void)before;
}

TEST_F(BackendAccount, a_second_account_conflicts_unless_replacing) {
    sign_in();
    const std::size_t logins = requests("/Users/auth/email");
    EXPECT_THROW(sign_in("other@example.com", true, nullptr, false), AccountSignInConflict);
    EXPECT_EQ(account->view().account_id, "7");
    const AccountView same = sign_in("ANN@Example.com", true, nullptr, false);
    EXPECT_EQ(same.outcome, 0);
    EXPECT_EQ(requests("/Users/auth/email"), logins) << "the same account needs no new sign-in";
    EXPECT_EQ(sign_in("other@example.com", true, nullptr, true).account_id, "8");
}

TEST_F(BackendAccount, refresh_happens_within_two_minutes_of_expiry_and_keeps_the_epoch) {
    sign_in();
    const CustomerSession first = account->session_snapshot(nullptr);
    const std::int64_t expiry = kStart + 3600;

    now = expiry - 121;
    EXPECT_EQ(account->session_snapshot(nullptr).access_token, first.access_token);
    EXPECT_EQ(requests("/Users/refresh"), 0u);

    now = expiry - 120;
    const CustomerSession second = account->session_snapshot(nullptr);
    EXPECT_EQ(requests("/Users/refresh"), 1u);
    EXPECT_NE(second.access_token, first.access_token);
    EXPECT_EQ(second.epoch, first.epoch);
    EXPECT_EQ(server.received().back().header("Authorization"), "Bearer " + first.access_token);
    EXPECT_TRUE(account->view().remembered);
    EXPECT_NE(store->load()->find(second.access_token), std::string::npos) << "the rotation was saved";

    // The session taken before the refresh is still current, but cannot reject the new login.
    EXPECT_TRUE(account->session_is_current(first));
    bool published = false;
    account->publish_if_current(first, [&] { published = true; }, nullptr);
    EXPECT_TRUE(published);
    EXPECT_FALSE(account->reject_if_current(first));
    EXPECT_TRUE(account->view().signed_in);
}

TEST_F(BackendAccount, refresh_replies_that_are_short_lived_or_for_another_person_are_rejected) {
    sign_in();
    const std::uint64_t epoch = account->current_scope()->epoch;
    now = kStart + 3600 - 100;
    {
        std::lock_guard lock(cloud.mutex);
        cloud.access_lifetime = 60;  // expires exactly 60 s after now
    }
    try {
        account->session_snapshot(nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_FALSE(account->view().signed_in);
    EXPECT_EQ(account->try_confirm_signed_out_epoch(epoch + 1), true);

    cloud.access_lifetime = 3600;
    now = kStart;
    sign_in();
    cloud.refresh_email = "mallory@example.com";
    now = kStart + 3600 - 100;
    EXPECT_THROW(account->session_snapshot(nullptr), HttpFailure);
}

TEST_F(BackendAccount, an_expired_login_is_never_refreshed) {
    sign_in();
    now = kStart + 3600;
    EXPECT_FALSE(account->current_scope().has_value());
    try {
        account->session_snapshot(nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 401);
    }
    EXPECT_EQ(requests("/Users/refresh"), 0u);
    EXPECT_EQ(account->view().status, "Signed out locally. Downloaded effects and boards remain.");
}

TEST_F(BackendAccount, sessions_from_before_a_sign_out_never_publish) {
    sign_in();
    const CustomerSession old = account->session_snapshot(nullptr);
    account->sign_out();
    EXPECT_EQ(selection(), "signed-out");
    EXPECT_EQ(store->load(), std::nullopt);
    const std::uint64_t signed_out = old.epoch + 1;
    EXPECT_TRUE(account->try_confirm_signed_out_epoch(signed_out));

    sign_in();
    EXPECT_FALSE(account->try_confirm_signed_out_epoch(signed_out));
    EXPECT_FALSE(account->session_is_current(old));
    EXPECT_EQ(failure([&] { account->publish_if_current(old, [] {}, nullptr); }),
              "Account changed before local publication");
    EXPECT_FALSE(account->try_commit_prepared(old.epoch, [] { return true; }));
    const std::uint64_t current = account->current_scope()->epoch;
    EXPECT_EQ(current, old.epoch + 2);
    EXPECT_EQ(account->try_commit_prepared_with_status(current, [] { return false; }), 2);
    EXPECT_EQ(account->try_commit_prepared_with_status(current, [] { return true; }), 0);
    now = kStart + 3600;
    EXPECT_EQ(account->try_commit_prepared_with_status(current, [] { return true; }), 2) << "expired by the clock";
}

// The message thread reads the account and commits results while a sign-in or a token
// refresh waits for the cloud on a worker: none of that may wait for the network.
TEST_F(BackendAccount, reading_and_committing_never_wait_for_a_sign_in_or_refresh) {
    const struct {
        const char* name;
        const char* path;
        bool signed_in_before;
    } cases[] = {{"sign-in", "/Users/auth/email", false}, {"refresh", "/Users/refresh", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account = make();
        now = kStart;
        if (c.signed_in_before) sign_in();
        const std::optional<AccountScope> scope = account->current_scope();
        const CustomerSession before = c.signed_in_before ? account->session_snapshot(nullptr) : CustomerSession();
        server.clear_received();
        server.rearm();
        cloud.hold = true;
        std::thread worker([&] {
            try {
                if (c.signed_in_before) {
                    now = kStart + 3600 - 100;  // inside the refresh window
                    account->session_snapshot(nullptr);
                } else {
                    sign_in();
                }
            } catch (...) {
            }
        });
        while (requests(c.path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        // Should a read wait for the held request after all, the watchdog lets it go on
        // after a long while, and the checks below report it.
        std::mutex m;
        std::condition_variable cv;
        bool read = false;
        std::atomic<bool> fired{false};
        std::thread watchdog([&] {
            std::unique_lock lock(m);
            if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return read; })) return;
            fired = true;
            server.release();
        });
        const AccountView v = account->view();
        const std::optional<AccountView> tried = account->try_view();
        const std::optional<AccountScope> current = account->current_scope();
        const bool subject = account->current_subject().has_value();
        const bool live = account->session_is_current(before);
        const int commit = account->try_commit_prepared_with_status(scope ? scope->epoch : 0, [] { return true; });
        EXPECT_FALSE(fired) << "the account was read only after the " << c.name << " came back";
        {
            std::lock_guard lock(m);
            read = true;
        }
        cv.notify_all();
        watchdog.join();
        cloud.hold = false;
        server.release();
        worker.join();

        EXPECT_TRUE(tried.has_value());
        EXPECT_EQ(v.signed_in, c.signed_in_before);
        EXPECT_EQ(subject, c.signed_in_before);
        EXPECT_EQ(current, scope);
        EXPECT_EQ(live, c.signed_in_before);
        EXPECT_EQ(commit, c.signed_in_before ? 0 : 2);
        EXPECT_TRUE(account->view().signed_in) << "the " << c.name << " went through";
    }
}

TEST_F(BackendAccount, with_session_drops_a_rejected_login_and_hides_other_failures) {
    sign_in();
    EXPECT_THROW(account->with_session([](const CustomerSession&) { throw HttpFailure(401, false, PresetRequestLimit::none); }, nullptr),
                 HttpFailure);
    EXPECT_EQ(account->view().status,
              "Customer session expired or was rejected. Sign in again. Signed out locally. Downloaded effects and "
              "boards remain.");
    EXPECT_FALSE(account->view().signed_in);

    sign_in();
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(failure([&] { account->session_snapshot(flag); }), "Customer operation cancelled");
    EXPECT_EQ(failure([&] { account->with_session([](const CustomerSession&) {}, flag); }),
              "Customer operation failed or was cancelled; local audio is unchanged");
    EXPECT_EQ(failure([&] { account->with_session([](const CustomerSession&) { throw std::runtime_error("x"); }, nullptr); }),
              "Customer operation failed or was cancelled; local audio is unchanged");
    EXPECT_TRUE(account->view().signed_in);
}

TEST_F(BackendAccount, restore_brings_back_a_saved_login_in_a_new_process) {
    sign_in();
    const std::uint64_t first_epoch = account->current_scope()->epoch;
    auto later = make();
    const AccountView restored = later->restore(nullptr);
    EXPECT_TRUE(restored.signed_in);
    EXPECT_TRUE(restored.remembered);
    EXPECT_EQ(restored.status, "Saved login restored. Open My effects to see the effects available on your account.");
    EXPECT_EQ(later->current_scope()->account_id, "7");
    (void)first_epoch;

    const std::size_t before = server.received().size();
    const AccountView again = later->restore(nullptr);
    EXPECT_EQ(server.received().size(), before) << "a live login needs no request";
    EXPECT_EQ(again.status, restored.status);

    auto empty = make(make_selected_login_store(make_keyring_store("test.none.legacy"),
                                                make_keyring_store("test.none.selected"), folder / "none"));
    EXPECT_EQ(empty->restore(nullptr).status, "No saved customer login. Sign in to continue.");

    // A saved login whose access token expired is left in the store.
    now = kStart + 3600;
    auto expired = make();
    const AccountView failed = expired->restore(nullptr);
    EXPECT_FALSE(failed.signed_in);
    EXPECT_EQ(failed.status,
              "Saved login could not be restored. Unlock Keychain or sign in again; expired access tokens require "
              "fresh sign-in.");
    EXPECT_TRUE(store->load().has_value());
}

TEST_F(BackendAccount, processes_sharing_the_saved_login_never_overwrite_each_other) {
    sign_in();  // this process saved ann's login
    auto other = make();
    sign_in("other@example.com", true, nullptr, true, other.get());  // another process saves another login
    const std::string theirs = *store->load();

    // Our refresh cannot replace their record: we keep our new tokens for this run only.
    now = kStart + 3600 - 100;
    account->session_snapshot(nullptr);
    EXPECT_FALSE(account->view().remembered);
    EXPECT_EQ(*store->load(), theirs);

    // Signing out here leaves their saved login and the selection alone.
    const std::string chosen = selection();
    account->sign_out();
    EXPECT_EQ(*store->load(), theirs);
    EXPECT_EQ(selection(), chosen);
}

TEST_F(BackendAccount, not_remembering_erases_an_earlier_saved_login) {
    sign_in();
    ASSERT_TRUE(store->load().has_value());
    const AccountView v = sign_in("ann@example.com", false);
    EXPECT_TRUE(v.signed_in);
    EXPECT_FALSE(v.remembered);
    EXPECT_EQ(store->load(), std::nullopt);
}

// A store that refuses every write, as a locked keyring does (fault injection).
class RefusingStore : public CredentialStore {
public:
    std::optional<std::string> load() override { throw std::runtime_error(kCredentialStorageFailure); }
    void save(const std::string&) override { throw std::runtime_error(kCredentialStorageFailure); }
    void erase() override { throw std::runtime_error(kCredentialStorageFailure); }
};

TEST_F(BackendAccount, a_locked_keyring_keeps_the_login_for_this_run_only) {
    auto locked = make(std::make_shared<RefusingStore>());
    AccountView v = sign_in("ann@example.com", true, nullptr, true, locked.get());
    EXPECT_TRUE(v.signed_in);
    EXPECT_FALSE(v.remembered);
    EXPECT_EQ(v.status,
              "Signed in for this app session. To remember this account, unlock Keychain and sign in again with "
              "Remember me selected.");
    v = sign_in("ann@example.com", false, nullptr, true, locked.get());
    EXPECT_EQ(v.status, "Signed in for this app session. Keychain could not finish removing the saved login.");
    const std::uint64_t epoch = locked->current_scope()->epoch;
    v = locked->sign_out();
    EXPECT_FALSE(v.signed_in);
    EXPECT_TRUE(locked->try_confirm_signed_out_epoch(epoch + 1));
    EXPECT_EQ(v.status,
              "Signed out of memory, but the saved login could not be removed. Unlock Keychain and retry Sign out / "
              "forget saved login.");
}

TEST_F(BackendAccount, e_mail_code_flows_validate_before_sending_and_need_an_acknowledgement) {
    AccountView v = account->register_email_code("new@example.com", "Ann", "Lee", true, nullptr);
    EXPECT_EQ(v.status, "Your code request was accepted. Enter the five-digit code from your email.");
    EXPECT_EQ(account->verify_email_code("new@example.com", "01234", nullptr).status,
              "Email verified. Choose a new password with at least eight characters.");
    EXPECT_EQ(server.received().back().body, R"({"email":"new@example.com","verificationCode":"01234"})");
    EXPECT_EQ(account->set_password_from_code("new@example.com", "01234",
                                              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr)
                  .status,
              "Password saved. Sign in with your new password.");
    EXPECT_EQ(server.received().back().body,
              "{\"email\":\"new@example.com\",\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
              "\xc3\xa9\",\"passwordRecoveryToken\":\"01234\"}");
    EXPECT_EQ(account->request_password_reset_code("new@example.com", nullptr).status,
              "Your reset code request was accepted. Enter the five-digit code from your email.");

    const std::size_t sent = server.received().size();
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } refused[] = {
        {"four digits", [&] { account->verify_email_code("a@b", "1234", nullptr); }, "Enter the five-digit code from your email"},
        {"six digits", [&] { account->verify_email_code("a@b", "123456", nullptr); }, "Enter the five-digit code from your email"},
        {"a letter", [&] { account->verify_email_code("a@b", "12a45", nullptr); }, "Enter the five-digit code from your email"},
        {"bad e-mail first", [&] { account->verify_email_code("ab", "12a45", nullptr); }, "Invalid customer authentication data"},
        {"seven characters", [&] { account->set_password_from_code("a@b", "12345", "1234567", nullptr); }, "Use at least eight characters for your password"},
        {"1025 bytes", [&] { account->set_password_from_code("a@b", "12345", std::string(1025, 'p'), nullptr); }, "Invalid customer authentication data"},
        {"no agreement", [&] { account->register_email_code("a@b", "A", "L", false, nullptr); }, "Invalid customer authentication data"},
        {"cancelled", [&] { account->request_password_reset_code("a@b", std::make_shared<std::atomic<bool>>(true)); }, "Customer operation cancelled"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.call), c.message);
    }
    EXPECT_EQ(server.received().size(), sent);

    const std::string status = account->view().status;
    for (const char* ack : {R"({"count":0,"data":{}})", "not json"}) {
        {
            std::lock_guard lock(cloud.mutex);
            cloud.ack = ack;
        }
        EXPECT_EQ(failure([&] { account->request_password_reset("a@b", nullptr); }),
                  "Account request could not be confirmed; check your email before retrying");
    }
    EXPECT_EQ(account->view().status, status);

    sign_in();
    now = kStart + 3600;  // expired, still held
    EXPECT_EQ(failure([&] { account->register_email("a@b", "A", "L", true, nullptr); }),
              "Sign out before creating another account");
    EXPECT_EQ(failure([&] { account->set_password_from_code("a@b", "12345", "password1", nullptr); }),
              "Sign out before setting a password");
}

}  // namespace
