/*
 * Holds the control changes waiting for a worker and turns them into 12-byte events. set fills the
 * optional slots, and event_count and write_events visit the same slots, so a buffer of
 * event_count() times 12 bytes fits what is written. Writing does not empty the slots; that takes
 * a call to clear.
 */
#include "native_arm/controls.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "native_arm/texts.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::service::native_arm {
namespace le = orvex::engine::protocol::le;

void Controls::set(const appliance::ControlMapping& mapping, std::span<const appliance::KnobValue> knob_changes,
                   std::span<const appliance::SwitchValue> switch_changes, std::optional<std::uint8_t> stomp_state,
                   std::optional<bool> bypass_state) {
    std::uint16_t seen = 0;
    for (const appliance::KnobValue& knob : knob_changes) {
        // The range test comes first because it guards both the shift and the array access. seen
        // keeps one bit per index: after knobs 0 and 3 it is binary 1001, so a second 3 throws.
        if (knob.index > 9 || (seen & (1u << knob.index)) != 0) throw std::runtime_error(text::invalid_knob_index);
        seen = static_cast<std::uint16_t>(seen | (1u << knob.index));
        knobs[knob.index] = appliance::map_knob_value(mapping, knob.index, knob.value);
    }
    // Knobs and switches are numbered separately, so knob 2 and switch 2 may arrive in one call.
    seen = 0;
    for (const appliance::SwitchValue& change : switch_changes) {
        if (change.index > 4 || (seen & (1u << change.index)) != 0 || change.state > 2) {
            throw std::runtime_error(text::invalid_switch);
        }
        seen = static_cast<std::uint16_t>(seen | (1u << change.index));
        switches[change.index] = change.state;
    }
    if (stomp_state) {
        if (*stomp_state > 2) throw std::runtime_error(text::invalid_stomp);
        stomp = *stomp_state;
    }
    if (bypass_state) bypass = *bypass_state;
}

std::size_t Controls::event_count() const noexcept {
    std::size_t n = 0;
    for (const auto& k : knobs) n += k.has_value();
    for (const auto& s : switches) n += s.has_value();
    return n + stomp.has_value() + bypass.has_value();
}

std::size_t Controls::write_events(std::uint8_t* out) const noexcept {
    std::uint8_t* p = out;
    auto event = [&p](EventKind kind, std::uint8_t index, std::uint32_t value) {
        le::put16(p, 0);
        p[2] = static_cast<std::uint8_t>(kind);
        p[3] = index;
        le::put32(p + 4, value);
        le::put32(p + 8, 0);
        p += 12;
    };
    for (std::uint8_t i = 0; i < knobs.size(); ++i) {
        if (!knobs[i]) continue;
        std::uint32_t bits;
        // Sends the float's bit pattern rather than a converted integer: 1.0f becomes 0x3F800000.
        std::memcpy(&bits, &*knobs[i], sizeof bits);
        event(EventKind::knob, i, bits);
    }
    for (std::uint8_t i = 0; i < switches.size(); ++i) {
        if (switches[i]) event(EventKind::switch_state, i, *switches[i]);
    }
    if (stomp) event(EventKind::stomp, 0, *stomp);
    if (bypass) event(EventKind::bypass, 0, *bypass ? 1u : 0u);
    return static_cast<std::size_t>(p - out);
}

}  // namespace orvex::service::native_arm
