#pragma once
// How the appliance's QEMU child is contained at spawn.
//
// The sandbox program runs a command under a profile, called as
//   <program> -p <profile text> <command> <arguments...>
// On Linux it is our launcher orvex-appliance-sandbox: it turns the profile's rules into a
// Landlock ruleset, a seccomp filter, a network namespace and a private root that shows
// only what the profile grants (see sandbox/confine.hpp), drops a leading
// /usr/sbin/taskpolicy and its options (no such program here), and runs the command.

#include <spawn.h>

#include <string>

namespace orvex::appliance::platform {

// The sandbox program: the path set with set_sandbox_program, else the launcher that
// lies beside this process's executable.
std::string sandbox_program();
// Process-wide; set before the first launch (the service's start-up, tests).
void set_sandbox_program(std::string path);

// Adds the action that closes, in the child, every descriptor above standard error.
// Returns 0 or the error number.
int close_other_descriptors(posix_spawn_file_actions_t* actions) noexcept;

}  // namespace orvex::appliance::platform
