#pragma once
// Confines the calling process, and every program it runs afterwards, to the grants of a
// sandbox profile. On Linux:
// - where the system permits namespaces (as root, or through a user namespace), a fresh
//   network namespace and a mount namespace whose root is a private, read-only tmpfs that
//   holds only what the profile grants: the granted files and folders, the program, the
//   loader's companions, /proc, and the folder of each socket the program serves. No other
//   socket file of the system exists in that view;
// - PR_SET_NO_NEW_PRIVS, a Landlock ruleset for the file grants (no TCP at all, and no
//   abstract Unix socket outside the sandbox where the kernel scopes them);
// - a seccomp filter that refuses every socket but AF_UNIX stream and sequenced-packet ones
//   (when the profile allows those), connect() (the profile grants no outbound connection,
//   so the program serves its own sockets and reaches no other), tracing and inspecting
//   other processes, signalling them, new namespaces, mounts and the system administration
//   calls.

#include "sandbox_profile.hpp"

#include <string>

namespace orvex::appliance::sandbox {

// Returns an empty text on success, else why the confinement could not be applied (the
// process must then not run the command). `program` is the path the caller will execute;
// it is part of the private view. `notice` receives what the system did not permit and was
// left out (the private view or the network namespace), else it is left empty.
std::string confine(const SandboxRules& rules, const std::string& program, std::string& notice);

// Landlock rights of the running kernel's ABI, 0 when Landlock is not available.
int landlock_abi() noexcept;

}  // namespace orvex::appliance::sandbox
