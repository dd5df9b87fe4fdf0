#pragma once
// A single effect rendered offline: when the host renders non-realtime, each guest block
// of the one selected effect goes to the engine service synchronously from the host's
// render thread, and the call waits for the reply. No bridge and no worker are involved.
//
// The render thread (or the state lock in prepare and release, which the host never
// runs beside the callback) drives the session; the flags, counters and the status text
// may be read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/processor/realtime_bridge.hpp"
#include "client/location.hpp"
#include "gateway/effect_gateway.hpp"

namespace orvex::service {
class EngineClient;
}

namespace orvex::plugin {

class OfflineEffectSession {
public:
    explicit OfflineEffectSession(service::Location location);
    ~OfflineEffectSession();
    OfflineEffectSession(const OfflineEffectSession&) = delete;
    OfflineEffectSession& operator=(const OfflineEffectSession&) = delete;

    // Opens (or re-opens) the session for `request`. False, with the reason in
    // `detail`, when no effect is selected or the engine cannot serve it.
    bool start(const service::GatewayCreateRequest& request);
    // One guest block. False when the output holds a copy of the input instead (nothing
    // is written when the pointers are null, `frames` is 0 or no session is open). A
    // failed block closes the session until the next `start`.
    bool process(const float* input, float* output, std::uint16_t frames, const engine::ControlSnapshot& controls);
    // Closes the session and its engine instance.
    void close() noexcept;

    bool open() const noexcept { return session_ != nullptr; }
    bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
    // +1 for every session opened.
    std::uint64_t generation() const noexcept { return generation_.load(); }
    std::uint64_t applied_control_revision() const noexcept { return applied_control_revision_.load(); }
    std::uint64_t applied_engine_state_revision() const noexcept { return applied_engine_state_revision_.load(); }
    std::string detail() const;
    // The instance of the open session (empty when none).
    service::GatewayInstanceInfo instance() const { return session_ ? session_->instance : service::GatewayInstanceInfo{}; }

private:
    struct Session {
        std::unique_ptr<service::EngineClient> client;
        service::GatewayInstanceInfo instance;
        std::uint64_t sequence = 1;
        std::uint64_t sample_position = 0;
        std::uint64_t control_revision = 0;
        ~Session();
    };

    void set_detail(std::string text);

    service::Location location_;
    std::unique_ptr<Session> session_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> applied_control_revision_{0};
    std::atomic<std::uint64_t> applied_engine_state_revision_{0};
    mutable std::mutex detail_mutex_;
    std::string detail_;
};

}  // namespace orvex::plugin
