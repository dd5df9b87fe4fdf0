#pragma once
// The task's registered ports: the small list of port names a task registers so that a
// child started afterwards inherits them. The appliance hands the host's audio workgroup
// to QEMU this way.
//
// Linux has no task ports: the list is kept in this process (three slots, all 0 at start)
// so the hand-over keeps its order of lookup, register and restore, and QEMU receives no
// workgroup (an empty workgroup whose join does nothing). Callers serialise changes
// through registered_ports_mutex.

#include <cstdint>
#include <span>
#include <vector>

namespace orvex::appliance::platform {

using PortName = std::uint32_t;

// The registered ports as the system returns them; false when they cannot be read. The
// caller owns a send right to each non-zero name until release_port_rights.
bool lookup_registered_ports(std::vector<PortName>& ports);
// Registers exactly this list for the task. False when the system refuses it.
bool register_ports(std::span<const PortName> ports);
// Releases the rights that lookup_registered_ports handed out.
void release_port_rights(std::span<const PortName> ports) noexcept;

}  // namespace orvex::appliance::platform
