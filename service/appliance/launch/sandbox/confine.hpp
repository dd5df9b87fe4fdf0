#pragma once
// Confines the calling process, and every program it runs afterwards, to the grants of a
// sandbox profile. On Linux: a fresh network namespace where the system permits one,
// PR_SET_NO_NEW_PRIVS, a Landlock ruleset for the file grants (and no TCP at all), and a
// seccomp filter that refuses every socket but AF_UNIX (when the profile allows those),
// tracing and inspecting other processes, signalling them, and the system
// administration calls.

#include "sandbox_profile.hpp"

#include <string>

namespace orvex::appliance::sandbox {

// Returns an empty text on success, else why the confinement could not be applied (the
// process must then not run the command).
std::string confine(const SandboxRules& rules);

// Landlock rights of the running kernel's ABI, 0 when Landlock is not available.
int landlock_abi() noexcept;

}  // namespace orvex::appliance::sandbox
