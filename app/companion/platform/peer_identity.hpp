#pragma once
// The identity of the process on the other end of a connected local socket.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace orvex::plugin::hosted_commerce::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The kernel's credentials of the peer; nothing when they cannot be read.
std::optional<PeerCredentials> peer_credentials(int fd);

// The start time of a process (clock ticks since boot), which tells a reused process id
// apart; nothing when the process is gone, or when it could not be read for want of
// descriptors or memory (then `unavailable`, when given, is set).
std::optional<std::uint64_t> process_start_time(pid_t pid, bool* unavailable = nullptr);

// 32 bytes: pid, uid, gid (4 bytes each, big-endian), the start time (8 bytes,
// big-endian), then zeros. Nothing when the process is gone or its start time could not be
// read now (`unavailable` as for `process_start_time`).
std::optional<std::array<std::uint8_t, 32>> audit_token_of(const PeerCredentials& peer, bool* unavailable = nullptr);

// Whether the process a token was made from still runs (the same process id with the same
// start time).
bool process_running(const std::array<std::uint8_t, 32>& token);

// The process id a token was made from.
pid_t token_pid(const std::array<std::uint8_t, 32>& token);
std::uint64_t token_start_time(const std::array<std::uint8_t, 32>& token);

}  // namespace orvex::plugin::hosted_commerce::platform
