#pragma once
// The state of one live effect session (private to the appliance link).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handshake.hpp"
#include "live_effect_session.hpp"
#include "transport.hpp"

namespace orvex::appliance {

namespace detail {

// Throws std::runtime_error with the first broken rule of the Veltrix control surface.
void validate_controls(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches);
// The knob objects, "],"switches":[", and the switch objects (the caller adds the brackets).
std::string controls_json(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches);
// The mapped values of the knobs whose bit is set in `mask`, in the given order.
std::vector<KnobValue> raw_knobs(std::span<const KnobValue> knobs, const ControlMapping& mapping, std::uint16_t mask);
// `mask` with the bit of every knob added; an index of 10 or more throws
// std::invalid_argument "Invalid delivered knob index".
std::uint16_t mask_with_knobs(std::uint16_t mask, std::span<const KnobValue> knobs);

}  // namespace detail

class LiveEffectSession::Impl {
public:
    using Clock = std::chrono::steady_clock;

    Impl(ApplianceLauncher launcher, const LiveEffectOptions& options, std::chrono::milliseconds startup_timeout,
         bool automatic_abi, bool load_effect);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Effect loading and addressing.
    void load_effect(const LiveEffectOptions& options, Deadline deadline);
    std::pair<std::string, std::uint64_t> upload_blob(const std::string& path, const std::string& kind,
                                                      const std::string& expected_sha256, std::uint64_t expected_size,
                                                      Deadline deadline);
    LiveEffectInfo create_additional_effect(const LiveEffectOptions& options, std::chrono::milliseconds timeout);
    LiveEffectInfo lookup_effect(std::uint64_t instance_id) const;
    void with_effect(std::uint64_t instance_id, const std::function<void()>& operation);
    void destroy(Deadline deadline);

    // Audio and controls on the current slot.
    std::vector<std::uint8_t> make_process_payload(std::span<const float> samples, std::uint64_t sample_position,
                                                   std::uint64_t sequence, Deadline deadline,
                                                   const LiveProcessControls& controls, std::uint16_t* knob_bits);
    LiveProcessTicket submit_process_block(std::span<const float> samples, std::uint64_t sample_position,
                                           std::uint64_t sequence, Deadline deadline,
                                           const LiveProcessControls& controls);
    LiveProcessResult receive_process_block(const LiveProcessTicket& ticket);
    LiveProcessResult parse_process_result(std::span<const std::uint8_t> payload, const LiveProcessTicket& ticket,
                                           Clock::time_point received_at) const;
    std::uint64_t set_controls(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches,
                               std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                               std::optional<std::uint64_t> effective_sample_position,
                               std::chrono::milliseconds timeout);
    std::uint64_t ping(std::chrono::milliseconds timeout);
    std::array<LiveProcessResult, 2> process_pair(const std::array<LiveProcessRequest, 2>& requests);

    // One request and its correlated reply on the link.
    detail::Frame exchange(std::uint16_t type, std::uint64_t sequence, std::span<const std::uint8_t> payload,
                           std::uint32_t limit, Deadline deadline);
    detail::Frame exchange(std::uint16_t type, std::string_view payload, Deadline deadline);

    // State, in the order the session keeps it.
    std::unique_ptr<LaunchedAppliance> appliance;
    detail::ByteStream stream;
    HandshakeResult handshake;
    LiveEffectInfo current;
    std::uint64_t next_message_id = 2;
    std::atomic<std::uint16_t> in_flight{0};
    std::map<std::uint64_t, LiveEffectInfo> additional;
    std::map<std::string, std::uint64_t> effect_blobs;
    std::map<std::string, std::uint64_t> asset_blobs;
    bool current_active = false;

private:
    void teardown() noexcept;
};

}  // namespace orvex::appliance
