#pragma once
// Pending control changes of one native ARM worker and the knob mapping through catalog
// ranges. A pending value travels with the next PROCESS as a control event (12 bytes):
//
//    0 sample offset u16 (always 0) | 2 kind u8 (1 knob, 2 switch, 3 stomp, 4 bypass) |
//    3 index u8 | 4 value u32 (knob: float bits; switch, stomp: 0..2; bypass: 0/1) |
//    8 reserved u32
//
// Events are written knobs by ascending index, then switches by ascending index, then
// stomp, then bypass: at most 17 per block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "gateway/shared_runtime_backend.hpp"
#include "pedalboard/control_mapping.hpp"

namespace orvex::service::native_arm {

inline constexpr std::size_t kMaximumPendingEvents = 17;

enum class EventKind : std::uint8_t { knob = 1, switch_state = 2, stomp = 3, bypass = 4 };

struct Controls {
    std::array<std::optional<float>, 10> knobs{};  // mapped values
    std::array<std::optional<std::uint8_t>, 5> switches{};
    std::optional<std::uint8_t> stomp;
    std::optional<bool> bypass;

    // Maps and stores the changes; a later change of a control replaces a pending one.
    // Throws "Invalid native ARM knob index" (above 9 or twice in this call), "Invalid
    // native ARM switch" (index above 4, twice, or state above 2), "Invalid native ARM
    // stomp state", and the mapping's errors. May leave part of the call applied: callers
    // apply it to a copy and keep the copy only when it returns.
    void set(const appliance::ControlMapping& mapping, std::span<const appliance::KnobValue> knob_changes,
             std::span<const appliance::SwitchValue> switch_changes, std::optional<std::uint8_t> stomp_state,
             std::optional<bool> bypass_state);

    std::size_t event_count() const noexcept;
    // Writes event_count() events of 12 bytes to `out`; returns the bytes written.
    std::size_t write_events(std::uint8_t* out) const noexcept;
    void clear() noexcept { *this = Controls{}; }
};

}  // namespace orvex::service::native_arm
