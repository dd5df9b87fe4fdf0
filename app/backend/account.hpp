#pragma once

// The one customer account of the process: it holds the login, hands sessions to every
// cloud client, and lets them publish results only under the login they started with.
//
// The epoch changes whenever the login held is replaced or dropped (a fresh sign-in,
// restoring a saved login, every sign-out or rejection), never on a token refresh; two
// sessions with equal epochs belong to the same login.
//
// Two locks. The state mutex guards the login, epoch and status and is only ever held for
// a moment: no request or keyring call runs under it, so reading the account (`view`,
// `current_scope`, the session checks) never waits for the network, also on the message
// thread. The login lock serialises what changes the login through the cloud or the
// keyring (sign-in, refresh, restore, sign-out, rejection, the account e-mail requests)
// and is held across those calls; only worker threads wait for it.
// Callbacks given to `publish_if_current` and `try_commit_prepared*` run under the state
// mutex, the one given to `with_session` under the login lock; none may call the account.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/backend/auth.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/transport.hpp"

namespace orvex::plugin::backend {

struct CustomerSession {
    std::string access_token;
    std::string account_id;
    std::uint64_t epoch = 0;

    CustomerSession() = default;
    CustomerSession(std::string token, std::string id, std::uint64_t epoch)
        : access_token(std::move(token)), account_id(std::move(id)), epoch(epoch) {}
    CustomerSession(const CustomerSession&) = default;
    CustomerSession(CustomerSession&&) noexcept = default;
    CustomerSession& operator=(const CustomerSession&) = default;
    CustomerSession& operator=(CustomerSession&&) noexcept = default;
    ~CustomerSession() { clear_secret(access_token); }
};

struct AccountScope {
    std::string account_id;
    std::uint64_t epoch = 0;
    bool operator==(const AccountScope&) const = default;
};

struct AccountView {
    bool signed_in = false;
    bool remembered = false;
    std::string email;
    std::string status;
    std::string account_id;
    int outcome = 0;  // sign-in only: 0 none or success, 1 rejected (401), 2 failed, 4 rate-limited (429)
};

class AccountSignInConflict : public std::runtime_error {
public:
    AccountSignInConflict() : std::runtime_error("Another Orvex Audio account is already signed in") {}
};

class CustomerAccount {
public:
    using UnixClock = std::function<std::int64_t()>;  // seconds

    // An empty clock is the system clock in unix seconds.
    CustomerAccount(std::shared_ptr<CredentialStore> store, FetchFunction fetch, UnixClock clock = {});
    ~CustomerAccount();
    CustomerAccount(const CustomerAccount&) = delete;
    CustomerAccount& operator=(const CustomerAccount&) = delete;

    // The transport; other components send their own requests through it.
    const FetchFunction fetch;

    AccountView view();
    // Never blocks: nothing while another thread holds the account (a sign-in, refresh,
    // restore or sign-out in flight). For the message thread.
    std::optional<AccountView> try_view();
    CustomerSession session_snapshot(CancelFlag cancel);
    void with_session(const std::function<void(const CustomerSession&)>& callback, CancelFlag cancel);
    std::optional<std::string> current_subject();
    std::optional<AccountScope> current_scope();
    bool session_is_current(const CustomerSession& session);
    void publish_if_current(const CustomerSession& session, const std::function<void()>& callback, CancelFlag cancel);
    bool reject_if_current(const CustomerSession& session);
    // How many logins a 401 has dropped so far (here or through reject_if_current, whoever
    // sent the request): the account page compares it to notice a rejection that another
    // part of the application met.
    std::uint64_t rejections() const noexcept { return rejections_.load(std::memory_order_acquire); }

    // Never block: 1 when the mutex is busy, 0 when committed, 2 when dropped.
    int try_commit_prepared_with_status(std::uint64_t epoch, const std::function<bool()>& callback);
    bool try_commit_prepared(std::uint64_t epoch, const std::function<bool()>& callback);
    bool try_confirm_signed_out_epoch(std::uint64_t epoch);

    AccountView sign_in(std::string email, std::string password, bool remember, CancelFlag cancel,
                        bool replace_existing);
    AccountView restore(CancelFlag cancel);
    AccountView sign_out(CancelFlag cancel = nullptr);
    // Saves the held login to the store.
    void persist();

    AccountView register_email(const std::string& email, const std::string& first_name, const std::string& last_name,
                               bool agreed, CancelFlag cancel);
    AccountView request_password_reset(const std::string& email, CancelFlag cancel);
    AccountView register_email_code(const std::string& email, const std::string& first_name,
                                    const std::string& last_name, bool agreed, CancelFlag cancel);
    AccountView request_password_reset_code(const std::string& email, CancelFlag cancel);
    AccountView verify_email_code(const std::string& email, std::string code, CancelFlag cancel);
    AccountView set_password_from_code(const std::string& email, std::string code, std::string password,
                                       CancelFlag cancel);

private:
    bool live_locked(std::int64_t now) const noexcept;
    AccountView view_locked();
    // The three below run with the login lock held.
    void ensure_fresh(const CancelFlag& cancel);
    void accept_refresh(AuthData next);
    void forget(bool force) noexcept;
    AuthData authenticate(Request request);
    void account_setup(Request request);
    AccountView code_flow(const char* refusal, const char* success, Resource kind, const char* path,
                          const std::function<std::string()>& body, const CancelFlag& cancel);

    std::shared_ptr<CredentialStore> store_;
    UnixClock clock_;
    std::mutex login_;
    std::mutex mutex_;  // the state
    AuthData auth_;
    std::uint64_t epoch_ = 0;
    std::atomic<std::uint64_t> rejections_{0};
    bool remembered_ = false;
    std::string status_;
};

}  // namespace orvex::plugin::backend
