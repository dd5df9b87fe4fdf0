#include "app/companion/effects_service.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/backend/auth.hpp"
#include "app/editor/mobile_preset_files.hpp"

namespace orvex::plugin::hosted_commerce {

namespace {

using detail::CancelFlag;
using std::chrono::steady_clock;

[[noreturn]] void abandon() { fail_link(); }

// Wipes a string when it goes out of scope.
struct Wiped {
    std::string& text;
    ~Wiped() { backend::clear_secret(text); }
};

// Accepted connections on their way to the threads that read them.
class Waiting {
public:
    // Waits until there is room for one more.
    void wait_for_room() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < service_limits::waiting_connections; });
    }
    void push(Socket connection) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(connection));
        }
        ready_.notify_one();
    }
    // Nothing once closed.
    std::optional<Socket> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        Socket connection = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        return connection;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Socket> queue_;
    bool closed_ = false;
};

enum class AcceptFailure { retry, pause, stop };

AcceptFailure accept_failure(int error) {
    switch (error) {
        // The listener itself is unusable.
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT: return AcceptFailure::stop;
        // Out of descriptors or memory: accepting again at once would fail the same way.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::pause;
        // An interrupted call, or one connection that failed on its way in.
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM: return AcceptFailure::retry;
        default: return AcceptFailure::pause;
    }
}

}  // namespace

EffectsService::EffectsService(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library,
                               Clock clock)
    : account_(std::move(account)), library_(std::move(library)), clock_(std::move(clock)) {}

void EffectsService::restore_once(const CancelFlag& cancel) {
    if (restored_) return;
    restored_ = true;
    try {
        if (!account_->current_subject()) account_->restore(cancel);
    } catch (...) {
    }
}

std::size_t EffectsService::record_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t EffectsService::effect_scope_count() const {
    std::lock_guard lock(mutex_);
    return effect_scopes_.size();
}

Reply EffectsService::dispatch(std::string& message, const AuditToken& peer, const CancelFlag& cancel) {
    Wiped wipe{message};
    std::lock_guard lock(mutex_);
    if (!message.empty() && message.front() == 'L') return sign_in(message, cancel);
    return request(message, peer, cancel);
}

// "L", the e-mail address (1 to 319 bytes), one zero byte, the password (no zero byte).
Reply EffectsService::sign_in(std::string& message, const CancelFlag& cancel) {
    restore_once(cancel);
    if (message.size() < 2) abandon();
    const auto zero = message.find('\0', 1);
    if (zero == std::string::npos || zero < 2 || zero > service_limits::email_limit + 1) abandon();
    if (zero + 1 >= message.size() || message.find('\0', zero + 1) != std::string::npos) abandon();

    const auto at = now();
    if (at < sign_in_locked_until_) {
        Reply reply = outcome_only(Outcome::sign_in);
        reply.signInIssue = SignInIssue::rate_limited;
        return reply;
    }
    if (!account_->current_subject() && last_sign_in_ && at - *last_sign_in_ < service_limits::sign_in_spacing) {
        Reply reply = outcome_only(Outcome::sign_in);
        reply.signInIssue = SignInIssue::too_fast;
        return reply;
    }
    last_sign_in_ = at;
    std::string email = message.substr(1, zero - 1);
    std::string password = message.substr(zero + 1);
    backend::clear_secret(message);
    Wiped wipe_email{email};
    Wiped wipe_password{password};
    Reply reply;
    try {
        reply = detail::sign_in_reply(account_->sign_in(email, password, true, cancel, false));
    } catch (const backend::AccountSignInConflict&) {
        return outcome_only(Outcome::other_account);
    }
    if (reply.signInIssue == SignInIssue::rate_limited) sign_in_locked_until_ = at + service_limits::sign_in_lock;
    return reply;
}

Reply EffectsService::request(std::string& message, const AuditToken& peer, const CancelFlag& cancel) {
    auto [token, decoded] = detail::decode_request(message);
    Wiped wipe_token{token};
    Wiped wipe_tone{decoded.tone};
    const auto number = static_cast<std::uint32_t>(decoded.action);
    if (!(number == 0 || number == 5 || number == 10 || (number >= 12 && number <= 21))) abandon();
    if (decoded.action != Action::ModelArtwork) restore_once(cancel);
    if (!account_->current_subject()) {
        connections_.clear();
        effect_scopes_.clear();
        return outcome_only(Outcome::sign_in);
    }
    const auto at = now();
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (at - it->second.last_seen > service_limits::record_idle) {
            it = connections_.erase(it);
            continue;
        }
        if (it->second.owned_scope && at - it->second.owned_used > service_limits::owned_idle)
            it->second.owned_scope.reset();
        ++it;
    }
    for (auto it = effect_scopes_.begin(); it != effect_scopes_.end();)
        it = at - it->second.used > service_limits::effect_idle ? effect_scopes_.erase(it) : std::next(it);

    auto found = connections_.find(token);
    if (found == connections_.end()) {
        if (connections_.size() >= service_limits::client_records) {
            // Records of client processes that have ended give way.
            std::erase_if(connections_, [](const auto& entry) { return !peer_running(entry.second.peer_token); });
        }
        if (connections_.size() >= service_limits::client_records) abandon();
        found = connections_.emplace(token, EffectConnection{}).first;
        found->second.peer_token = peer;
    } else if (found->second.peer_token != peer) {
        abandon();  // a token works only for the process that first used it
    }
    found->second.last_seen = at;
    return run_action(decoded, found->second, at, cancel);
}

Reply EffectsService::effect_action(const Request& request, steady_clock::time_point at, const CancelFlag& cancel) {
    const EffectKey key{request.effect, request.guid, request.version};
    auto found = effect_scopes_.find(key);
    if (found == effect_scopes_.end()) {
        if (request.action != Action::LookUpEffect) abandon();
        if (effect_scopes_.size() >= service_limits::effect_scopes) abandon();
        found = effect_scopes_.emplace(key, EffectScope{std::make_unique<detail::Scope>(account_, library_, false), at})
                    .first;
    }
    found->second.used = at;
    Reply reply = found->second.scope->execute(request, cancel);
    if (reply.outcome == Outcome::sign_in) effect_scopes_.erase(key);
    return reply;
}

Reply EffectsService::run_action(const Request& request, EffectConnection& record, steady_clock::time_point at,
                                 const CancelFlag& cancel) {
    const auto action = request.action;
    if (action == Action::AccountStatus) return outcome_only(Outcome::done);
    if (action == Action::LookUpEffect || action == Action::InstallEffect) return effect_action(request, at, cancel);
    if (action == Action::MobileExport) return detail::export_mobile_presets(request, account_, library_, cancel);
    if (action == Action::ModelArtwork) return detail::rehydrate_model_artwork(request, account_, library_, cancel);
    if (action == Action::PresetDependency)
        return detail::restore_preset_dependency(request, account_, library_, cancel);
    if (detail::saved_build_action(action)) {
        if (!record.saved_build_scope) {
            if (action != Action::SavedBuilds) return outcome_only(Outcome::no_context);
            record.saved_build_scope = detail::make_saved_build_scope(account_, library_);
            if (!record.saved_build_scope) return outcome_only(Outcome::failed);
        }
        return record.saved_build_scope->execute(request, cancel);
    }
    if (action == Action::OwnedPage) {
        if (request.ownedOffset == 0) record.owned_scope = std::make_unique<detail::Scope>(account_, library_, false);
        if (!record.owned_scope) return outcome_only(Outcome::no_context);
        Reply reply = record.owned_scope->execute(request, cancel);
        record.owned_used = now();
        if (!reply.ownedEffects || reply.nextOwnedOffset == 0) record.owned_scope.reset();
        return reply;
    }
    // Actions 12 to 14.
    if (record.tone_scope && at - record.tone_used > service_limits::tone_idle) record.tone_scope.reset();
    if (!record.tone_scope) {
        if (action != Action::TonePick) return outcome_only(Outcome::no_context);
        record.tone_scope = detail::make_tone_scope(account_, library_);
        if (!record.tone_scope) return outcome_only(Outcome::failed);
    }
    record.tone_used = at;
    return record.tone_scope->execute(request, cancel);
}

void EffectsService::serve(Socket connection) {
    try {
        protect_descriptor(connection.get());
        const AuditToken peer = peer_audit_token(connection.get());
        verify_code(peer, companion_detail::host_requirement());
        timeout(connection.get(), service_receive_seconds);
        std::string message = read_message(connection.get(), request_frame_limit,
                                           steady_clock::now() + service_limits::request_deadline);
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        const Reply reply = dispatch(message, peer, cancel);
        std::string encoded = detail::encode_reply(reply);
        Wiped wipe{encoded};
        write_message(connection.get(), encoded, reply_frame_limit);
    } catch (...) {
        // Closed with no reply; the records keep what they had.
    }
}

void EffectsService::run(Socket listener) {
    Waiting waiting;
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < service_limits::connections_at_once; ++i) {
        readers.emplace_back([this, &waiting] {
            while (std::optional<Socket> connection = waiting.pop()) serve(std::move(*connection));
        });
    }
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
        waiting.wait_for_room();
        const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            pause = std::chrono::milliseconds(0);
            waiting.push(Socket(accepted));
            continue;
        }
        const AcceptFailure failure = accept_failure(errno);
        if (failure == AcceptFailure::stop) break;
        if (failure == AcceptFailure::retry) continue;
        // A connection that arrived meanwhile stays queued in the kernel.
        ++accept_pauses_;
        pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(10)),
                                                    service_limits::accept_backoff_limit);
        std::this_thread::sleep_for(pause);
    }
    waiting.close();
    for (std::thread& reader : readers) reader.join();
}

void start_effects_service(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::signal(SIGPIPE, SIG_IGN);
        std::thread([account = std::move(account), library = std::move(library)]() mutable {
            try {
                EffectsService service(std::move(account), std::move(library));
                Socket listener = open_listener(address(true));
                service.run(std::move(listener));
            } catch (...) {
            }
        }).detach();
    });
}

}  // namespace orvex::plugin::hosted_commerce
