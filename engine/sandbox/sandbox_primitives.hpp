// Building blocks of the Linux sandboxes (the model worker's, the ARM worker launcher's and
// the contained QEMU's): Landlock rulesets, seccomp rules and no-new-privileges. Each
// sandbox keeps its own profile and decides what it grants; these only speak to the
// kernel, and report failures as return values.
#pragma once

#include <seccomp.h>

#include <cstdint>
#include <span>

namespace orvex::sandbox {

namespace landlock {

// Rights and scopes of Landlock versions newer than the system's headers may describe.
inline constexpr std::uint64_t truncate = 1ULL << 14;   // version 3
inline constexpr std::uint64_t ioctl_dev = 1ULL << 15;  // version 5
inline constexpr std::uint64_t net_bind_tcp = 1ULL << 0;  // version 4
inline constexpr std::uint64_t net_connect_tcp = 1ULL << 1;
inline constexpr std::uint64_t scope_abstract_unix = 1ULL << 0;  // version 6
inline constexpr std::uint64_t scope_signal = 1ULL << 1;

// The Landlock version the kernel offers; 0 when it offers none.
int abi() noexcept;

// Every file access right of version `abi` (device ioctl, from version 5, only when
// `device_ioctl`).
std::uint64_t file_rights(int abi, bool device_ioctl) noexcept;

// A ruleset that handles every file right of `abi`, TCP bind and connect from version 4
// (no rule grants them: no TCP at all) and `scopes` from version 6. -1 when refused.
int create_ruleset(int abi, bool device_ioctl, std::uint64_t scopes) noexcept;

// Grants `rights` on, and beneath, the object open as `fd` (an O_PATH descriptor).
bool allow_beneath(int ruleset, int fd, std::uint64_t rights) noexcept;

// Confines this thread, and what it starts from now on, to the ruleset (which stays open).
bool restrict_self(int ruleset) noexcept;

}  // namespace landlock

namespace seccomp {

// Adds `action` for each of `calls`; a negative number (a call this architecture lacks)
// is skipped.
bool add_all(scmp_filter_ctx filter, std::uint32_t action, std::span<const int> calls) noexcept;

// Refuses (EPERM) each of `calls` whose first argument (a process id) is not this process.
bool signals_to_self_only(scmp_filter_ctx filter, std::span<const int> calls) noexcept;

// clone3 reports itself missing (ENOSYS): its flags lie in memory that a filter cannot
// read, and the C library then falls back to clone, whose flags it can.
bool clone3_missing(scmp_filter_ctx filter) noexcept;

}  // namespace seccomp

// PR_SET_NO_NEW_PRIVS: nothing this process runs gains privileges (set-user-id programs,
// file capabilities); Landlock and an unprivileged seccomp filter require it.
bool set_no_new_privileges() noexcept;

}  // namespace orvex::sandbox
