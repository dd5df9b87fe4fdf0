#include "app/companion/effects_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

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
#include "app/companion/platform/code_check.hpp"
#include "app/companion/platform/peer_identity.hpp"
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

// A request read whole, with its connection, on its way to the thread that answers it.
struct Received {
    Socket connection;
    AuditToken peer{};
    std::string message;
};

// Requests that wait for the answering thread, in the order they were read whole.
class Answering {
public:
    // False (the request dropped, its connection closed with no reply) when
    // `service_limits::waiting_requests` already wait.
    bool push(Received received) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= service_limits::waiting_requests) {
                backend::clear_secret(received.message);
                return false;
            }
            queue_.push_back(std::move(received));
        }
        ready_.notify_one();
        return true;
    }
    // Nothing once closed.
    std::optional<Received> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        Received received = std::move(queue_.front());
        queue_.pop_front();
        return received;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    void close() {
        std::deque<Received> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(queue_);
        }
        ready_.notify_all();
        for (Received& received : dropped) backend::clear_secret(received.message);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Received> queue_;
    bool closed_ = false;
};

// An accepted connection whose peer is being checked, a bounded step at a time.
struct Checking {
    Socket connection;
    platform::PeerCredentials credentials;
    std::optional<AuditToken> peer;
    std::optional<platform::ProgramCheck> check;
    steady_clock::time_point deadline{};
    steady_clock::time_point retry_at{};  // after a shortage of descriptors or memory

    enum class Step { pending, admitted, refused, short_of_resources };
    Step step(std::size_t budget) {
        if (!peer) {
            bool unavailable = false;
            peer = platform::audit_token_of(credentials, &unavailable);
            if (!peer) return unavailable ? Step::short_of_resources : Step::refused;
            check.emplace(*peer, companion_detail::host_requirement());
        }
        switch (check->step(budget)) {
            case platform::ProgramCheck::State::pending: return Step::pending;
            case platform::ProgramCheck::State::admitted: return Step::admitted;
            case platform::ProgramCheck::State::unavailable: return Step::short_of_resources;
            case platform::ProgramCheck::State::refused: break;
        }
        return Step::refused;
    }
};

// An admitted connection whose request is still arriving, under its own deadline.
struct Reading {
    Socket connection;
    AuditToken peer{};
    steady_clock::time_point deadline{};
    FrameReader frame{request_frame_limit};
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

AuditToken EffectsService::admit(const Socket& connection) {
    protect_descriptor(connection.get());
    const AuditToken peer = peer_audit_token(connection.get());
    verify_code(peer, companion_detail::host_requirement());
    timeout(connection.get(), service_receive_seconds);
    return peer;
}

void EffectsService::answer(const Socket& connection, std::string& message, const AuditToken& peer) {
    try {
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        const Reply reply = dispatch(message, peer, cancel);
        std::string encoded = detail::encode_reply(reply);
        Wiped wipe{encoded};
        write_message(connection.get(), encoded, reply_frame_limit);
    } catch (...) {
        // Closed with no reply; the records keep what they had.
    }
    backend::clear_secret(message);
}

void EffectsService::serve(Socket connection) {
    try {
        const AuditToken peer = admit(connection);
        std::string message = read_message(connection.get(), request_frame_limit,
                                           steady_clock::now() + service_limits::request_deadline);
        answer(connection, message, peer);
    } catch (...) {
    }
}

// One thread waits on the listener and on every connection whose request is still
// arriving, all at once: each connection's deadline runs from its admission, so a peer
// that sends slowly or not at all holds up only itself. The same thread checks the peers'
// programs in bounded steps: the quick part of every new check first, then the reading of
// large programs for their digests in slices within a small budget per turn, so that no
// peer's check holds up another's for more than about `check_turn_budget`. A check that
// finds no descriptor or memory left is not a refusal: accepting pauses, and the check
// runs again after the pause. Requests read whole go, in turn, to the one thread that
// answers them, at most `waiting_requests` waiting.
void EffectsService::run(Socket listener) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    Answering answering;
    std::thread answerer([this, &answering] {
        while (std::optional<Received> received = answering.pop())
            answer(received->connection, received->message, received->peer);
    });
    std::deque<Checking> checking;  // in turn
    std::deque<Reading> reading;    // oldest first
    std::vector<pollfd> waits;
    auto pause = std::chrono::milliseconds(0);
    steady_clock::time_point accept_again{};
    // Out of descriptors or memory: accepting waits a while, longer each time in a row.
    const auto short_of_resources = [&](steady_clock::time_point at) {
        ++accept_pauses_;
        pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(10)),
                                                    service_limits::accept_backoff_limit);
        accept_again = at + pause;
        return accept_again;
    };
    const auto held = [&] { return checking.size() + reading.size() + answering.size(); };

    for (;;) {
        auto at = steady_clock::now();
        std::erase_if(reading, [at](const Reading& r) { return r.deadline <= at; });
        std::erase_if(checking, [at](const Checking& c) { return c.deadline <= at; });

        // The peers' checks: every one not reading its program yet takes its quick step,
        // then the slow ones share the turn's budget a slice each, in turn (the next turn
        // goes on where this one stopped).
        const auto step_check = [&](Checking c, std::size_t budget) {
            switch (c.step(budget)) {
                case Checking::Step::pending: checking.push_back(std::move(c)); return;
                case Checking::Step::short_of_resources:
                    c.retry_at = short_of_resources(steady_clock::now());
                    checking.push_back(std::move(c));
                    return;
                case Checking::Step::refused: return;  // dropped before a byte of it is read
                case Checking::Step::admitted: break;
            }
            try {
                timeout(c.connection.get(), service_receive_seconds);
                log_admitted_peer(c.check->program().path, c.check->program().sha256);
                reading.push_back(
                    Reading{std::move(c.connection), *c.peer, steady_clock::now() + service_limits::request_deadline});
            } catch (...) {
            }
        };
        const auto slow = [](const Checking& c) { return c.check && c.check->hashing(); };
        for (std::size_t i = 0, n = checking.size(); i < n; ++i) {
            Checking c = std::move(checking.front());
            checking.pop_front();
            if (c.retry_at > at || slow(c))
                checking.push_back(std::move(c));
            else
                step_check(std::move(c), 0);
        }
        const auto turn_end = steady_clock::now() + service_limits::check_turn_budget;
        for (std::size_t i = 0, n = checking.size(); i < n && steady_clock::now() < turn_end; ++i) {
            Checking c = std::move(checking.front());
            checking.pop_front();
            if (c.retry_at > at || !slow(c))
                checking.push_back(std::move(c));
            else
                step_check(std::move(c), service_limits::check_slice);
        }
        at = steady_clock::now();

        const bool accepting = at >= accept_again;
        waits.clear();
        if (accepting) waits.push_back({listener.get(), POLLIN, 0});
        for (const Reading& r : reading) waits.push_back({r.connection.get(), POLLIN, 0});
        // Deadlines come in the order of admission: the oldest is the next to end.
        auto wake = reading.empty() ? steady_clock::time_point::max() : reading.front().deadline;
        if (!accepting) wake = std::min(wake, accept_again);
        for (const Checking& c : checking) wake = std::min({wake, c.deadline, std::max(c.retry_at, at)});
        int wait_ms = -1;
        if (wake != steady_clock::time_point::max()) {
            const auto left = wake <= at ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(wake - at).count() + 1;
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
        }
        const int ready = ::poll(waits.data(), static_cast<nfds_t>(waits.size()), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        at = steady_clock::now();

        // The connections first, so that each step reads only what arrived before the poll.
        std::size_t slot = accepting ? 1 : 0;
        for (auto it = reading.begin(); it != reading.end(); ++slot) {
            if (waits[slot].revents == 0) {
                ++it;
                continue;
            }
            const FrameReader::Step step = it->frame.read_from(it->connection.get());
            if (step == FrameReader::Step::more) {
                ++it;
                continue;
            }
            if (step == FrameReader::Step::complete && at < it->deadline)
                answering.push(Received{std::move(it->connection), it->peer, std::move(it->frame.message())});
            it = reading.erase(it);
        }

        if (!accepting || waits[0].revents == 0) continue;
        // A listener that was shut down reports a hang-up (its accept then only says "try
        // again").
        if ((waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
        // Every connection that waits in the kernel's queue, a bounded number at a time.
        bool stop = false;
        for (int taken = 0; taken < 16; ++taken) {
            const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                const AcceptFailure failure = accept_failure(errno);
                if (failure == AcceptFailure::stop) stop = true;
                if (failure != AcceptFailure::pause) break;
                // A connection that arrived meanwhile stays queued in the kernel; the
                // connections being read go on meanwhile.
                short_of_resources(steady_clock::now());
                break;
            }
            pause = std::chrono::milliseconds(0);
            Socket connection(accepted);
            // At the limit the connection that has waited longest gives way: it is the
            // nearest to its deadline, and a crowd of silent peers cannot keep a new client
            // out. With every held connection waiting for its answer, the new one goes.
            if (held() >= service_limits::held_connections) {
                if (!reading.empty())
                    reading.pop_front();
                else if (!checking.empty())
                    checking.pop_front();
                else
                    continue;
            }
            // Only a process of our own user; its program is checked in the steps above.
            const auto credentials = own_user_peer(connection.get());
            if (!credentials) continue;
            checking.push_back(Checking{std::move(connection), *credentials, std::nullopt, std::nullopt,
                                        steady_clock::now() + service_limits::check_deadline, {}});
        }
        if (stop) break;
    }
    checking.clear();
    reading.clear();
    answering.close();
    answerer.join();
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
