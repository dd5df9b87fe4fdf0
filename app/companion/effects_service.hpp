#pragma once
// The standalone application's side of the companion link: a background thread that
// accepts admitted plug-in hosts and serves them with the application's one customer
// account and local library. Every connection is read at the same time by one thread,
// each under its own deadline from its admission, so that a silent or slow peer holds up
// only itself; the requests run one at a time. It keeps a small record per client token so that multi-step actions continue
// across connections, keeps the per-effect scopes of lookups and installs, and
// rate-limits sign-ins.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "app/companion/account_scope.hpp"
#include "app/companion/action_executors.hpp"
#include "app/companion/link_transport.hpp"

namespace orvex::plugin::hosted_commerce {

// Starts the service thread once per process; later calls do nothing.
void start_effects_service(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library);

// The limits of the service.
namespace service_limits {
inline constexpr std::size_t client_records = 64;
inline constexpr std::size_t effect_scopes = 64;
inline constexpr auto record_idle = std::chrono::hours(8);
inline constexpr auto owned_idle = std::chrono::seconds(20);
inline constexpr auto tone_idle = std::chrono::seconds(900);
inline constexpr auto effect_idle = std::chrono::seconds(86400);
inline constexpr auto sign_in_spacing = std::chrono::seconds(2);
inline constexpr auto sign_in_lock = std::chrono::seconds(60);
inline constexpr std::size_t email_limit = 319;
inline constexpr auto request_deadline = std::chrono::seconds(2);
// Accepted connections held at once: those whose peer is being checked, those whose
// request is still arriving and those read whole that wait for their answer.
inline constexpr std::size_t held_connections = 256;
// Requests read whole that wait for the answering thread; one more is dropped.
inline constexpr std::size_t waiting_requests = 32;
// A peer whose check has not ended by then is dropped.
inline constexpr auto check_deadline = std::chrono::seconds(10);
// The reading of large programs for their digests: a slice per check in turn, within a
// budget per turn of the service's waiting thread.
inline constexpr std::size_t check_slice = 256 * 1024;
inline constexpr auto check_turn_budget = std::chrono::milliseconds(2);
// The longest pause before accepting again after running out of descriptors or memory.
inline constexpr auto accept_backoff_limit = std::chrono::seconds(1);
}  // namespace service_limits

struct EffectConnection {
    AuditToken peer_token{};
    std::chrono::steady_clock::time_point last_seen{};
    std::unique_ptr<detail::ActionScope> tone_scope;
    std::chrono::steady_clock::time_point tone_used{};
    std::unique_ptr<detail::Scope> owned_scope;
    std::chrono::steady_clock::time_point owned_used{};
    std::unique_ptr<detail::ActionScope> saved_build_scope;
};

class EffectsService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An empty clock is the steady clock.
    EffectsService(std::shared_ptr<backend::CustomerAccount> account, LocalEffectLibrary library, Clock clock = {});

    // The reply to one received message; throws to abandon the connection. The message
    // and every secret taken from it are wiped. One message at a time: a call waits for
    // the one in progress.
    Reply dispatch(std::string& message, const AuditToken& peer, const detail::CancelFlag& cancel);

    // One accepted connection: the peer checks, one request, one reply. Never throws.
    void serve(Socket connection);
    // The peer checks of an accepted connection and its time-outs; throws when refused.
    AuditToken admit(const Socket& connection);
    // Dispatches one request read whole and writes the reply; wipes the message. Never
    // throws.
    void answer(const Socket& connection, std::string& message, const AuditToken& peer);
    // Accepts and serves until the listener itself is unusable (closed or shut down). A
    // connection that fails on its way in is dropped; a lack of descriptors or memory
    // pauses accepting for a moment, then it goes on.
    void run(Socket listener);

    std::size_t record_count() const;
    std::size_t effect_scope_count() const;
    // How often accepting paused for want of descriptors or memory.
    std::uint64_t accept_pauses() const noexcept { return accept_pauses_.load(); }

private:
    using EffectKey = std::tuple<std::uint32_t, std::string, std::string>;
    struct EffectScope {
        std::unique_ptr<detail::Scope> scope;
        std::chrono::steady_clock::time_point used{};
    };

    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    void restore_once(const detail::CancelFlag& cancel);
    Reply sign_in(std::string& message, const detail::CancelFlag& cancel);
    Reply request(std::string& message, const AuditToken& peer, const detail::CancelFlag& cancel);
    Reply run_action(const Request& request, EffectConnection& record, std::chrono::steady_clock::time_point at,
                     const detail::CancelFlag& cancel);
    Reply effect_action(const Request& request, std::chrono::steady_clock::time_point at,
                        const detail::CancelFlag& cancel);

    std::shared_ptr<backend::CustomerAccount> account_;
    LocalEffectLibrary library_;
    Clock clock_;
    mutable std::mutex mutex_;  // the records, scopes and sign-in state below
    std::atomic<std::uint64_t> accept_pauses_{0};
    std::map<std::string, EffectConnection> connections_;
    std::map<EffectKey, EffectScope> effect_scopes_;
    std::optional<std::chrono::steady_clock::time_point> last_sign_in_;
    std::chrono::steady_clock::time_point sign_in_locked_until_{};
    bool restored_ = false;
};

}  // namespace orvex::plugin::hosted_commerce
