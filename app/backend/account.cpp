/*
 * Signs the customer in and out, keeps the access token fresh and stops work begun under one login
 * from being finished under another. The cloud exchanges go through exchange_wiped, and the parsed
 * login lands in auth_, from which sessions stamped with epoch_ are copied. Callers do slow work
 * with such a session, then come back through publish_if_current or the try_commit functions,
 * which compare the epoch again. Where both locks are needed, login_ is taken before mutex_, and
 * mutex_ is released before a request or store call. ensure_fresh, accept_refresh and forget take
 * mutex_ themselves, so they must be entered without it.
 */
#include "app/backend/account.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/backend/settings.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

// Seconds before expiry at which a token is renewed. With the clock at 1000, a token expiring at
// 1121 is used as it is, one expiring between 1001 and 1120 is refreshed first, and one expiring
// at 1000 is already dead.
constexpr std::int64_t kRefreshWindow = 120;
// A newly issued token must last longer than this many seconds. With the clock at 1000, an expiry
// of 1060 is refused and 1061 accepted. Being shorter than the refresh window, it lets in tokens
// that the next ensure_fresh will renew again.
constexpr std::int64_t kMinimumLifetime = 60;
constexpr std::uint64_t kAuthReplyBytes = 65536;

constexpr const char* kInitialStatus =
    "Sign in to access your owned effects. Local audio works without an account.";
constexpr const char* kCancelled = "Customer operation cancelled";
constexpr const char* kWithSessionFailed = "Customer operation failed or was cancelled; local audio is unchanged";
constexpr const char* kSignedOut = "Signed out locally. Downloaded effects and boards remain.";
constexpr const char* kForgetFailed =
    "Signed out of memory, but the saved login could not be removed. Unlock Keychain and retry Sign out / forget "
    "saved login.";
// Ends in a space because with_session puts it in front of the status that forget has just
// written.
constexpr const char* kSessionRejected = "Customer session expired or was rejected. Sign in again. ";
constexpr const char* kSignInCancelled = "Sign-in cancelled.";
constexpr const char* kSignInFailed =
    "Sign-in failed or was cancelled. Check email/password and connection; no account library was loaded.";
constexpr const char* kSignedIn = "Signed in. Open My effects to see the effects available on your account.";
constexpr const char* kRememberFailed =
    "Signed in for this app session. To remember this account, unlock Keychain and sign in again with Remember me "
    "selected.";
constexpr const char* kEraseFailed = "Signed in for this app session. Keychain could not finish removing the saved login.";
constexpr const char* kRefreshNotSaved =
    "Session refreshed for this app session. Sign in again after restarting if needed.";
constexpr const char* kNoSavedLogin = "No saved customer login. Sign in to continue.";
constexpr const char* kRestored = "Saved login restored. Open My effects to see the effects available on your account.";
constexpr const char* kRestoreFailed =
    "Saved login could not be restored. Unlock Keychain or sign in again; expired access tokens require fresh "
    "sign-in.";
constexpr const char* kStaleSession = "Account changed before local publication";

bool is_set(const CancelFlag& flag) { return cancelled(flag); }

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }
// Throws the same type as a 401 answer from the server, so a login found expired locally and one
// refused remotely take the same catch branches.
[[noreturn]] void rejected() { throw HttpFailure(401, false, PresetRequestLimit::none); }

// Whole seconds, with the fraction cut off: 1999 ms gives 1.
std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1000;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
               return lower(x) == lower(y);
           });
}

// Wipes a string on every way out of a scope.
struct Wiped {
    // Held by reference, so the string must be declared before its guard: locals are destroyed in
    // reverse order, and the wipe has to run while the string still exists.
    std::string& text;
    ~Wiped() { clear_secret(text); }
};

// Sends a request that carries secrets and hands its answer as text to `read`; the
// request's bearer and body and every copy of the answer are wiped on the way out.
template <typename Read>
auto exchange_wiped(const FetchFunction& fetch, Request& request, Read read) {
    std::string text;
    Wiped wipe_text{text};
    Wiped wipe_bearer{request.bearer};
    Wiped wipe_body{request.body};
    // The guards are already in place here, so a request that throws still has its bearer and body
    // wiped.
    std::vector<std::uint8_t> bytes = fetch_checked(fetch, request);
    text.assign(bytes.begin(), bytes.end());
    // Zeroed before the parse, so that if `read` throws, the answer is left only in `text`, which
    // its guard wipes.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    // The result is built before the guards run. It must own its data, since a view into `text`
    // would point at wiped, destroyed memory.
    return read(text);
}

// The bearer is empty for sign-in and the account e-mail requests; only the refresh passes one.
Request auth_request(Resource kind, const char* path, std::string body, std::string bearer, CancelFlag cancel) {
    Request r;
    r.resource = kind;
    r.url = cloud_settings()->api_base + path;
    r.max_bytes = kAuthReplyBytes;
    r.bearer = std::move(bearer);
    r.cancel = std::move(cancel);
    r.body = std::move(body);
    return r;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: C3 is counted, A9 masked with C0 gives 80 and is not, so the result is 1. A combining accent
// counts separately.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string code_body(const std::string& email, const std::string& code, bool recovery) {
    // Built only for the checks made on the address while building it; the text itself is wiped at
    // once and never sent.
    std::string check = password_reset_body(email);
    clear_secret(check);
    // The digits are tested by range, which does not depend on the locale and is well defined for
    // negative char values. The code stays text throughout, so "01234" keeps its leading zero.
    if (code.size() != 5 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail("Enter the five-digit code from your email");
    }
    json::Object members;
    members.emplace("email", email);
    members.emplace(recovery ? "passwordRecoveryToken" : "verificationCode", code);
    return secret_json(std::move(members));
}

}  // namespace

// Nothing is read from the store here: the account starts signed out at epoch 0, and a saved login
// appears only after restore.
CustomerAccount::CustomerAccount(std::shared_ptr<CredentialStore> store, FetchFunction fetch_function, UnixClock clock)
    : fetch(std::move(fetch_function)),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : UnixClock(system_seconds)),
      status_(kInitialStatus) {}

CustomerAccount::~CustomerAccount() { clear_auth(auth_); }

// Call with mutex_ held. The expiry second itself no longer counts: a token expiring at 1000 is
// dead when the clock reads 1000. The refresh token's expiry plays no part.
bool CustomerAccount::live_locked(std::int64_t now) const noexcept {
    return !auth_.access_token.empty() && now < auth_.access_expiry;
}

// An expired login is shown as signed out, with e-mail and id left empty, although auth_ still
// holds it. Looking at the account never drops a login.
AccountView CustomerAccount::view_locked() {
    AccountView v;
    v.signed_in = live_locked(clock_());
    v.remembered = remembered_;
    v.status = status_;
    if (v.signed_in) {
        v.email = auth_.email;
        v.account_id = auth_.user_id;
    }
    return v;
}

AccountView CustomerAccount::view() {
    std::lock_guard state(mutex_);
    return view_locked();
}

// Only mutex_ is tried, so an empty result means the state was busy for a moment and says nothing
// about being signed out.
std::optional<AccountView> CustomerAccount::try_view() {
    std::unique_lock state(mutex_, std::try_to_lock);
    if (!state.owns_lock()) return std::nullopt;
    return view_locked();
}

// Takes the request by value, which gives exchange_wiped an object of its own to wipe.
AuthData CustomerAccount::authenticate(Request request) {
    return exchange_wiped(fetch, request, [](const std::string& text) { return parse_auth_response(text); });
}

// Returns only with a usable login in auth_. It throws the 401 HttpFailure when a new sign-in is
// needed, and leaves dropping the login to the caller.
void CustomerAccount::ensure_fresh(const CancelFlag& cancel) {
    if (is_set(cancel)) fail(kCancelled);
    const std::int64_t now = clock_();
    AuthData current;
    {
        std::lock_guard state(mutex_);
        if (auth_.access_token.empty()) rejected();
        if (auth_.access_expiry <= now) rejected();  // an expired login needs a new sign-in
        if (auth_.access_expiry > now + kRefreshWindow) return;
        // Within the window, a dead refresh token ends the login even if the access token has up
        // to 120 seconds left.
        if (auth_.refresh_expiry <= now) rejected();
        current = auth_;
    }
    // The refresh goes out with the state unlocked: only this thread (holding the login)
    // can change the login meanwhile.
    AuthData next = authenticate(auth_request(Resource::customer_refresh, "/Users/refresh",
                                              refresh_body(current.refresh_token), current.access_token, cancel));
    // Cancelling after the answer discards the new tokens; auth_ still holds the old ones.
    if (is_set(cancel)) fail(kCancelled);
    // A refresh keeps the epoch, so it must also keep the account. Accepting another user here
    // would let sessions with equal epochs belong to different people.
    if (next.user_id != current.user_id || next.email != current.email || next.access_token.empty() ||
        next.access_expiry <= now + kMinimumLifetime) {
        rejected();
    }
    accept_refresh(std::move(next));
}

// Switches the login in memory first and then brings the saved copy into line. The epoch stays, so
// sessions handed out before the refresh remain current.
void CustomerAccount::accept_refresh(AuthData next) {
    std::string old_text, new_text;
    Wiped wipe_old{old_text};
    Wiped wipe_new{new_text};
    bool remembered = false;
    {
        std::lock_guard state(mutex_);
        remembered = remembered_;
        if (remembered) {
            // Both records are made before the assignment, which overwrites the old login and
            // empties `next`. If serialising throws, the old login is still in place.
            old_text = serialize_stored_auth(auth_);
            new_text = serialize_stored_auth(next);
        }
        auth_ = std::move(next);
    }
    if (!remembered) return;
    bool replaced = false;
    bool failed = false;
    // The refreshed login already works in memory, so a store failure is noted and must not fail
    // the operation that asked for a fresh token.
    try {
        replaced = store_->replace(old_text, new_text);
    } catch (...) {
        failed = true;
    }
    std::lock_guard state(mutex_);
    // A refused replacement and a thrown error both end the remembered state, and later refreshes
    // then return early without touching the store. Only the thrown error changes the status text.
    remembered_ = replaced;
    if (failed) status_ = kRefreshNotSaved;
}

// Call with login_ held and mutex_ free. `force` matters only when no login is in memory: it lets
// sign_out remove whatever readable record is saved.
void CustomerAccount::forget(bool force) noexcept {
    // The login is dropped at once; the saved copy, when it is this login's, is erased after.
    AuthData dropped;
    std::uint64_t epoch = 0;
    {
        std::lock_guard state(mutex_);
        // Copied before clearing, because the saved record is compared with these tokens further
        // down.
        dropped = auth_;
        clear_auth(auth_);
        // Raised even when no login was held, so whatever was prepared under the earlier epoch
        // goes stale.
        epoch = ++epoch_;
        remembered_ = false;
        status_ = kSignedOut;
    }
    bool erase = false;
    bool failed = false;
    try {
        std::optional<std::string> saved = store_->load();
        if (saved) {
            Wiped wipe{*saved};
            const AuthData record = parse_stored_auth(*saved);
            // A saved record is erased only if user and both tokens match the dropped login. If
            // memory held user A without remembering and the store still has user B, B's record
            // stays.
            erase = (force && dropped.access_token.empty()) ||
                    (record.user_id == dropped.user_id && record.access_token == dropped.access_token &&
                     record.refresh_token == dropped.refresh_token);
        }
    } catch (...) {
        // A record that cannot be loaded or parsed cannot be matched either, so it is left in the
        // store and the status reports the failure.
        failed = true;
        erase = false;
    }
    if (erase) {
        try {
            store_->erase();
        } catch (...) {
            failed = true;
        }
    }
    if (!failed) return;
    std::lock_guard state(mutex_);
    if (epoch_ == epoch) status_ = kForgetFailed;
}

// Returns a copy of the login with more than 120 seconds left on the quick path; otherwise it
// queues for login_ and refreshes. The copy can go stale at once, so results must be checked
// against its epoch before they are published.
CustomerSession CustomerAccount::session_snapshot(CancelFlag cancel) {
    if (is_set(cancel)) fail(kCancelled);
    {
        // A login far from its expiry needs no refresh, so no wait for a sign-in elsewhere.
        std::lock_guard state(mutex_);
        if (!auth_.access_token.empty() && auth_.access_expiry > clock_() + kRefreshWindow) {
            return CustomerSession(auth_.access_token, auth_.user_id, epoch_);
        }
    }
    std::lock_guard login(login_);
    try {
        // The expiry is judged again inside, since another thread may have refreshed the login
        // while this one waited for login_.
        ensure_fresh(cancel);
    } catch (const HttpFailure& failure) {
        // Other HTTP failures and a cancellation leave the login alone, so being offline does not
        // sign the customer out.
        if (failure.status == 401) {
            forget(false);
            // Counted after forget, so whoever sees the new count finds the login already dropped.
            rejections_.fetch_add(1, std::memory_order_release);
        }
        throw;
    }
    if (is_set(cancel)) fail(kCancelled);
    std::lock_guard state(mutex_);
    return CustomerSession(auth_.access_token, auth_.user_id, epoch_);
}

// Keeps login_ for the whole callback, so sign-in, sign-out and refresh on other threads wait
// until it returns. A 401 thrown by the callback drops the login just as a failed refresh does.
void CustomerAccount::with_session(const std::function<void(const CustomerSession&)>& callback, CancelFlag cancel) {
    std::lock_guard login(login_);
    try {
        ensure_fresh(cancel);
        CustomerSession session;
        {
            // The session is copied and mutex_ released before the callback, so view and the
            // session checks still answer while it runs.
            std::lock_guard state(mutex_);
            session = CustomerSession(auth_.access_token, auth_.user_id, epoch_);
        }
        if (is_set(cancel)) fail(kCancelled);
        callback(session);
    } catch (const HttpFailure& failure) {
        if (failure.status == 401) {
            forget(false);
            rejections_.fetch_add(1, std::memory_order_release);
            std::lock_guard state(mutex_);
            // forget has already set its own text, so the result reads "Customer session expired
            // or was rejected. Sign in again. Signed out locally. ..." Writing the prefix earlier
            // would lose it.
            status_ = std::string(kSessionRejected) + status_;
        }
        throw;
    } catch (...) {
        // Every other exception, a cancellation included, becomes this one fixed message; the
        // caller cannot tell them apart.
        throw std::runtime_error(kWithSessionFailed);
    }
}

std::optional<std::string> CustomerAccount::current_subject() {
    std::lock_guard state(mutex_);
    if (!live_locked(clock_())) return std::nullopt;
    return auth_.user_id;
}

std::optional<AccountScope> CustomerAccount::current_scope() {
    std::lock_guard state(mutex_);
    if (!live_locked(clock_())) return std::nullopt;
    return AccountScope{auth_.user_id, epoch_};
}

// Ignores both the token and its expiry: a session taken before a refresh still counts, and so
// does one whose login has expired but is still held.
bool CustomerAccount::session_is_current(const CustomerSession& session) {
    std::lock_guard state(mutex_);
    return epoch_ == session.epoch && !auth_.access_token.empty() && auth_.user_id == session.account_id;
}

// The check and the callback share one hold of mutex_, so the login cannot change between them.
// The callback must be short, as every reader of the account waits for it. Unlike
// session_is_current, an expired login counts as stale here.
void CustomerAccount::publish_if_current(const CustomerSession& session, const std::function<void()>& callback,
                                         CancelFlag cancel) {
    std::lock_guard state(mutex_);
    if (is_set(cancel)) fail(kCancelled);
    if (epoch_ == session.epoch && !auth_.access_token.empty() && auth_.user_id == session.account_id &&
        clock_() < auth_.access_expiry) {
        callback();
        return;
    }
    fail(kStaleSession);
}

// Waiting for login_ first lets a running refresh finish before the comparison.
bool CustomerAccount::reject_if_current(const CustomerSession& session) {
    std::lock_guard login(login_);
    {
        std::lock_guard state(mutex_);
        // The token is compared too, because a refresh keeps the epoch. If a request sent with
        // token T1 gets its 401 after the login moved on to T2, the late answer returns false and
        // the login survives.
        if (epoch_ != session.epoch || auth_.user_id != session.account_id ||
            auth_.access_token != session.access_token) {
            return false;
        }
    }
    forget(false);
    rejections_.fetch_add(1, std::memory_order_release);
    return true;
}

// With 1 the callback has not run, so the caller may try again. A callback that returns false
// gives 2, the same as a changed or expired login.
int CustomerAccount::try_commit_prepared_with_status(std::uint64_t epoch, const std::function<bool()>& callback) {
    std::unique_lock state(mutex_, std::try_to_lock);
    if (!state.owns_lock()) return 1;
    if (epoch != epoch_ || !live_locked(clock_())) return 2;
    return callback() ? 0 : 2;
}

// Busy and dropped both become false; a caller that wants to retry when busy needs the status
// variant.
bool CustomerAccount::try_commit_prepared(std::uint64_t epoch, const std::function<bool()>& callback) {
    return try_commit_prepared_with_status(epoch, callback) == 0;
}

// An expired login that is still held does not count as signed out, since its fields are not
// empty. False can also mean that the mutex was busy.
bool CustomerAccount::try_confirm_signed_out_epoch(std::uint64_t epoch) {
    std::unique_lock state(mutex_, std::try_to_lock);
    if (!state.owns_lock()) return false;
    return epoch_ == epoch && auth_.user_id.empty() && auth_.access_token.empty() && auth_.refresh_token.empty();
}

AccountView CustomerAccount::sign_in(std::string email, std::string password, bool remember, CancelFlag cancel,
                                     bool replace_existing) {
    Wiped wipe_password{password};
    std::lock_guard login(login_);
    if (is_set(cancel)) {
        // Only the returned copy gets the cancelled text; the held login and status_ stay as they
        // were.
        AccountView v = view();
        v.status = kSignInCancelled;
        return v;
    }
    bool live = false;
    bool same_account = false;
    {
        std::lock_guard state(mutex_);
        live = live_locked(clock_());
        same_account = same_text_ignoring_case(email, auth_.email);
    }
    // With a live login and no wish to replace it, the same address just refreshes in place and
    // the password is not sent, while a different address throws. An expired login is not live and
    // goes on to a full sign-in.
    if (!replace_existing && live) {
        if (!same_account) throw AccountSignInConflict();
        AccountView v;
        try {
            ensure_fresh(cancel);
            v = view();
        } catch (const HttpFailure& failure) {
            v = view();
            v.outcome = failure.status == 401 ? 1 : 2;
        }
        return v;
    }

    {
        std::lock_guard state(mutex_);
        // The old login goes before the request is sent, so its sessions are stale while the new
        // one is under way, and a failed sign-in leaves the account signed out. The store is not
        // touched yet.
        ++epoch_;
        clear_auth(auth_);
        remembered_ = false;
    }
    AuthData next;
    try {
        if (is_set(cancel)) fail(kCancelled);
        const std::int64_t now = clock_();
        next = authenticate(
            auth_request(Resource::customer_login, "/Users/auth/email", login_body(email, password), {}, cancel));
        if (is_set(cancel)) fail(kCancelled);
        if (next.access_token.empty() || next.access_expiry <= now + kMinimumLifetime) rejected();
    } catch (const std::exception& failure) {
        clear_auth(next);
        std::lock_guard state(mutex_);
        clear_auth(auth_);
        remembered_ = false;
        status_ = kSignInFailed;
        AccountView v = view_locked();
        const auto* http = dynamic_cast<const HttpFailure*>(&failure);
        // A token with too little lifetime gives 1 like a server 401, because rejected() throws
        // that status. 429 gives 4; a 503, a lost connection or a cancellation gives 2.
        v.outcome = http && http->status == 401 ? 1 : http && http->status == 429 ? 4 : 2;
        return v;
    }

    std::string record;
    Wiped wipe_record{record};
    // Serialised now because `next` is moved from below.
    if (remember) record = serialize_stored_auth(next);
    std::uint64_t epoch = 0;
    {
        std::lock_guard state(mutex_);
        // The login becomes usable before the store is called, so a slow or locked keyring costs
        // only the remembering, not the sign-in.
        auth_ = std::move(next);
        remembered_ = remember;
        status_ = kSignedIn;
        epoch = epoch_;
    }
    bool stored = true;
    try {
        if (remember) {
            store_->save(record);
        } else {
            // Without "remember", an earlier saved login is removed too; otherwise the next
            // restore would bring it back.
            store_->erase();
        }
    } catch (...) {
        stored = false;
    }
    if (!stored) {
        std::lock_guard state(mutex_);
        if (epoch_ == epoch) {
            remembered_ = false;
            status_ = remember ? kRememberFailed : kEraseFailed;
        }
    }
    // By now the login is installed and perhaps saved. forget undoes both, as the saved record
    // carries the same tokens.
    if (is_set(cancel)) {
        forget(false);
        std::lock_guard state(mutex_);
        // The space goes in first and the text before it, giving "Sign-in cancelled. Signed out
        // locally. ..."
        status_.insert(0, " ").insert(0, kSignInCancelled);
    }
    return view();
}

// Keeps a live login, refreshing it if needed, and reads the store only when there is none.
// Failures and cancellations come back as a view with the restore-failed status, not as
// exceptions.
AccountView CustomerAccount::restore(CancelFlag cancel) {
    std::lock_guard login(login_);
    std::string saved_text;
    Wiped wipe{saved_text};
    // Clears memory only; the saved record is not erased here, so a later restore can try again.
    // It locks mutex_, so it runs from the catch block, where the guards of the try block are
    // already released.
    const auto failed = [this] {
        std::lock_guard state(mutex_);
        clear_auth(auth_);
        remembered_ = false;
        status_ = kRestoreFailed;
        return view_locked();
    };
    try {
        bool live = false;
        {
            std::lock_guard state(mutex_);
            live = live_locked(clock_());
            if (!live) {
                ++epoch_;
                clear_auth(auth_);
                remembered_ = false;
            }
        }
        if (live) {
            ensure_fresh(cancel);
            return view();
        }
        if (is_set(cancel)) fail(kCancelled);
        std::optional<std::string> saved = store_->load();
        if (!saved) {
            std::lock_guard state(mutex_);
            status_ = kNoSavedLogin;
            return view_locked();
        }
        saved_text = std::move(*saved);
        // Moving a string may copy short text and leave the source in an unspecified state, so the
        // source is wiped as well.
        clear_secret(*saved);
        AuthData loaded = parse_stored_auth(saved_text);
        {
            std::lock_guard state(mutex_);
            // Installed before the freshness check because ensure_fresh works on auth_. With
            // remembered_ set, a refresh also updates the saved record. A saved access token that
            // has expired is rejected there and ends in the failed view.
            auth_ = std::move(loaded);
            remembered_ = true;
        }
        if (is_set(cancel)) fail(kCancelled);
        ensure_fresh(cancel);
        std::lock_guard state(mutex_);
        status_ = kRestored;
        return view_locked();
    } catch (...) {
        return failed();
    }
}

// The cancel flag is ignored: once begun, a sign-out runs to its end.
AccountView CustomerAccount::sign_out(CancelFlag) {
    std::lock_guard login(login_);
    forget(true);
    return view();
}

// login_ stays held during the save, so no sign-in or refresh can change the login between the
// copy and the write. Store errors reach the caller.
void CustomerAccount::persist() {
    std::lock_guard login(login_);
    std::string record;
    Wiped wipe{record};
    {
        std::lock_guard state(mutex_);
        record = serialize_stored_auth(auth_);
    }
    store_->save(record);
}

void CustomerAccount::account_setup(Request request) {
    exchange_wiped(fetch, request, [](const std::string& text) { validate_account_acknowledgement(text); });
}

// Shared course of the account e-mail requests, allowed only while no login is held. `body` is a
// callback so that it is built, and its input checked, after the cancel and signed-out tests but
// before anything is sent. A failure throws and leaves status_ unchanged.
AccountView CustomerAccount::code_flow(const char* refusal, const char* success, Resource kind, const char* path,
                                       const std::function<std::string()>& body, const CancelFlag& cancel) {
    std::lock_guard login(login_);
    if (is_set(cancel)) fail(kCancelled);
    {
        std::lock_guard state(mutex_);
        // Tests for a held token, not a live one, so an expired login also has to be signed out
        // first.
        if (!auth_.access_token.empty()) fail(refusal);
    }
    account_setup(auth_request(kind, path, body(), {}, cancel));
    // The server has already acknowledged the request here; cancelling only keeps the success
    // status from being shown.
    if (is_set(cancel)) fail(kCancelled);
    std::lock_guard state(mutex_);
    status_ = success;
    return view_locked();
}

AccountView CustomerAccount::register_email(const std::string& email, const std::string& first_name,
                                            const std::string& last_name, bool agreed, CancelFlag cancel) {
    return code_flow("Sign out before creating another account",
                     "Account request accepted. Check your email for a password setup link, then sign in. Email "
                     "delivery is not yet confirmed.",
                     Resource::customer_register, "/Users/register/email",
                     [&] { return registration_body(email, first_name, last_name, agreed); }, cancel);
}

AccountView CustomerAccount::request_password_reset(const std::string& email, CancelFlag cancel) {
    return code_flow("Sign out before requesting a password reset",
                     "Password reset requested. Check your email for the secure reset link, then sign in. Email "
                     "delivery is not yet confirmed.",
                     Resource::customer_password_reset, "/Users/reset/password/request",
                     [&] { return password_reset_body(email); }, cancel);
}

AccountView CustomerAccount::register_email_code(const std::string& email, const std::string& first_name,
                                                 const std::string& last_name, bool agreed, CancelFlag cancel) {
    return code_flow("Sign out before creating another account",
                     "Your code request was accepted. Enter the five-digit code from your email.",
                     Resource::customer_register_code, "/Users/register/email/code",
                     [&] { return registration_body(email, first_name, last_name, agreed); }, cancel);
}

AccountView CustomerAccount::request_password_reset_code(const std::string& email, CancelFlag cancel) {
    return code_flow("Sign out before resetting a password",
                     "Your reset code request was accepted. Enter the five-digit code from your email.",
                     Resource::customer_reset_code, "/Users/reset/verification/request/code",
                     [&] { return password_reset_body(email); }, cancel);
}

AccountView CustomerAccount::verify_email_code(const std::string& email, std::string code, CancelFlag cancel) {
    // The guard outlives code_flow, which calls the lambda before returning, so the captured code
    // is wiped only after its last use.
    Wiped wipe_code{code};
    return code_flow("Sign out before verifying setup",
                     "Email verified. Choose a new password with at least eight characters.",
                     Resource::customer_verify_code, "/Users/verify/code",
                     [&] { return code_body(email, code, false); }, cancel);
}

AccountView CustomerAccount::set_password_from_code(const std::string& email, std::string code, std::string password,
                                                    CancelFlag cancel) {
    Wiped wipe_code{code};
    Wiped wipe_password{password};
    return code_flow("Sign out before setting a password", "Password saved. Sign in with your new password.",
                     Resource::customer_set_password, "/Users/set/password",
                     [&] {
                         // Built for its checks on address and password, then wiped; the body
                         // actually sent is put together below.
                         std::string check = login_body(email, password);
                         clear_secret(check);
                         // Characters are counted, not bytes: eight "é" pass with 16 bytes, and
                         // seven of them fail although they take 14.
                         if (code_points(password) < 8) fail("Use at least eight characters for your password");
                         std::string base = code_body(email, code, true);  // checks the address and the code
                         clear_secret(base);
                         json::Object members;
                         members.emplace("email", email);
                         members.emplace("password", password);
                         members.emplace("passwordRecoveryToken", code);
                         return secret_json(std::move(members));
                     },
                     cancel);
}

}  // namespace orvex::plugin::backend
