#pragma once
// The standalone application's side of the companion link: one background thread that
// serves admitted plug-in hosts one connection at a time with the application's one
// customer account and local library. It keeps a small record per client token so that
// multi-step actions continue across connections, keeps the per-effect scopes of
// lookups and installs, and rate-limits sign-ins.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
inline constexpr std::size_t email_limit = 320;
inline constexpr auto request_deadline = std::chrono::seconds(2);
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
    // and every secret taken from it are wiped.
    Reply dispatch(std::string& message, const AuditToken& peer, const detail::CancelFlag& cancel);

    // One accepted connection: the peer checks, one request, one reply. Never throws.
    void serve(Socket connection);
    // Accepts until the listener fails.
    void run(Socket listener);

    std::size_t record_count() const noexcept { return connections_.size(); }
    std::size_t effect_scope_count() const noexcept { return effect_scopes_.size(); }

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
    std::map<std::string, EffectConnection> connections_;
    std::map<EffectKey, EffectScope> effect_scopes_;
    std::optional<std::chrono::steady_clock::time_point> last_sign_in_;
    std::chrono::steady_clock::time_point sign_in_locked_until_{};
    bool restored_ = false;
};

}  // namespace orvex::plugin::hosted_commerce
