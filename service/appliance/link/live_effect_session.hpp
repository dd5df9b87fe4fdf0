#pragma once
// One running appliance with the effect instances created inside it: start-up (launch,
// connect, handshake, optional first effect), effect loading with blob uploads, audio
// blocks (several may be in flight), control updates, ping and dual-mono pairs.
//
// A session is driven by one caller at a time; SharedApplianceSession serialises callers.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "appliance_host.hpp"
#include "gateway/shared_runtime_backend.hpp"

namespace orvex::appliance {

// The control events of one PROCESS block; every event takes effect at the same frame.
struct LiveProcessControls {
    std::uint16_t event_frame_offset = 0;
    std::vector<KnobValue> knobs;
    std::vector<SwitchValue> switches;
    std::optional<std::uint8_t> stomp;
    std::optional<bool> bypass;
};

// A submitted block, handed back to receive its reply.
struct LiveProcessTicket {
    std::uint64_t message_id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_position = 0;
    std::uint64_t samples = 0;
    std::uint16_t frames = 0;
    std::chrono::steady_clock::time_point sent_at{};
    std::chrono::steady_clock::time_point deadline{};
};

class LiveEffectSession {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts an appliance with the options' ABI requested explicitly and loads the
    // options' effect.
    LiveEffectSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                      std::chrono::milliseconds startup_timeout);
    LiveEffectSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                      std::chrono::milliseconds startup_timeout, bool automatic_abi, bool load_effect);
    LiveEffectSession(LiveEffectSession&&) noexcept;
    LiveEffectSession& operator=(LiveEffectSession&&) noexcept;
    ~LiveEffectSession();

    LiveEffectInfo info() const;

    LiveProcessTicket submit_process_block(std::span<const float> samples, std::uint64_t sample_position,
                                           std::uint64_t sequence, Deadline deadline,
                                           const LiveProcessControls& controls);
    LiveProcessResult receive_process_block(const LiveProcessTicket& ticket);
    LiveProcessResult process_block(std::span<const float> samples, std::uint64_t sample_position,
                                    std::uint64_t sequence, Deadline deadline);
    std::uint64_t set_controls(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches,
                               std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                               std::optional<std::uint64_t> effective_sample_position,
                               std::chrono::milliseconds timeout);
    // Round trip in whole milliseconds.
    std::uint64_t ping(std::chrono::milliseconds timeout);

    class Impl;

private:
    Impl& impl();
    const Impl& impl() const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::appliance
