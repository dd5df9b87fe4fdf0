#pragma once
// The operating-system services the engine service link needs beyond POSIX sockets and
// files: the peer's user id on a Unix socket, the send flag that keeps a closed peer from
// raising SIGPIPE, and cryptographic random bytes for the service token.

#include <cstddef>
#include <cstdint>

namespace orvex::service::platform {

// The effective user id of the process at the other end of a connected Unix socket.
// False when the kernel cannot tell.
bool socket_peer_user(int descriptor, unsigned& uid) noexcept;
// The process id of that peer; false when the kernel cannot tell.
bool socket_peer_process(int descriptor, int& pid) noexcept;

// Switches off the broken-pipe signal for the socket where the platform has a socket
// option for it; returns false when that option fails. Every send also passes
// send_no_signal_flag().
bool suppress_socket_sigpipe(int descriptor) noexcept;
int send_no_signal_flag() noexcept;

// Fills `bytes` from the system's cryptographic random source; false on failure.
bool secure_random_bytes(std::uint8_t* bytes, std::size_t count) noexcept;

}  // namespace orvex::service::platform
