#pragma once
// The transport of the companion link, shared by the effects service in the standalone
// application and the client in a plug-in: the private socket directory, the listener,
// one length-prefixed frame each way, the time-outs, the peer's identity and the client
// token.
//
// Wire layout of one frame (one request frame, then one reply frame per connection):
//
//   +---------------------------+--------------------------+
//   | length: 4 bytes, big-end. | payload: `length` bytes   |
//   +---------------------------+--------------------------+
//     1 <= length <= limit (4096 for requests, 65536 for replies)
//
// Every failure of every operation throws std::runtime_error with the one message
// "Local commerce connection unavailable"; no reason is reported.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/companion/platform/peer_identity.hpp"

namespace orvex::plugin::hosted_commerce {

inline constexpr std::size_t request_frame_limit = 4096;
inline constexpr std::size_t reply_frame_limit = 65536;
inline constexpr int service_receive_seconds = 2;
inline constexpr int client_receive_seconds = 90;
inline constexpr int send_seconds = 3;
inline constexpr const char* socket_file_name = "effects-v1.sock";

// Identifies one peer process for the life of that process: a reused process id gives
// another token.
using AuditToken = std::array<std::uint8_t, 32>;
using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

[[noreturn]] void fail_link();

// Owns one descriptor; closes it when destroyed.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int get() const noexcept { return fd_; }
    int release() noexcept;

private:
    int fd_ = -1;
};

// A stream socket with close-on-exec set (sends use MSG_NOSIGNAL).
Socket open_stream_socket();
// Sets close-on-exec on a descriptor received from accept.
void protect_descriptor(int fd);

// The address of the socket file in the private directory, creating that directory
// (mode 0700) first when `create` is true. Refuses a process whose real user id is below
// 500 or differs from its effective user id, and a directory that is not ours, 0700 and
// real.
sockaddr_un address(bool create);
// The same rules over a given private directory (tests and `address`).
sockaddr_un address_in(const std::string& directory, bool create);

// Binds and listens (backlog 4) at the address, replacing a stale socket file; a live
// listener or anything that is not our socket there is a failure.
Socket open_listener(const sockaddr_un& where);
// Connects to the address (the client side); with `receive_seconds` above 0 the time-outs
// are set first, so that the connect itself waits at most the send time-out.
Socket connect_to(const sockaddr_un& where, int receive_seconds = 0);

// Receive time-out in whole seconds; send time-out 3 s.
void timeout(int fd, int receive_seconds);

void write_bytes(int fd, const void* bytes, std::size_t count);
void read_bytes(int fd, void* buffer, std::size_t count, SteadyDeadline deadline = std::nullopt);
void write_message(int fd, std::string_view payload, std::size_t limit);
std::string read_message(int fd, std::size_t limit, SteadyDeadline deadline = std::nullopt);

// One frame read in steps from a socket that a poll found readable, so that one thread can
// read many connections at once. Each step takes what has arrived without waiting and
// never reads past the frame.
class FrameReader {
public:
    enum class Step {
        more,      // the frame is not complete yet: poll again
        complete,  // `message` holds the payload
        failed,    // closed early, a length of 0 or over the limit, or a socket error
    };
    explicit FrameReader(std::size_t limit) noexcept : limit_(limit) {}
    FrameReader(FrameReader&&) noexcept = default;
    FrameReader& operator=(FrameReader&&) noexcept = default;
    // Wipes what is left of the payload (it may hold a password).
    ~FrameReader();
    Step read_from(int fd);
    // The payload, once complete.
    std::string& message() noexcept { return payload_; }

private:
    std::size_t limit_;
    unsigned char header_[4]{};
    std::size_t header_have_ = 0;
    std::string payload_;
    std::size_t payload_have_ = 0;
};

// The peer's credentials when it runs as our effective user with a process id above 1
// (read from the socket, no descriptor needed); nothing otherwise.
std::optional<platform::PeerCredentials> own_user_peer(int fd);
// The process id of `own_user_peer`; fails the link when there is none.
pid_t peer(int fd);
// `own_user_peer`, then the token of that process.
AuditToken peer_audit_token(int fd);
// Whether the process a token was made from still runs.
bool peer_running(const AuditToken& token);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string mint_token();

}  // namespace orvex::plugin::hosted_commerce

namespace orvex::plugin::hosted_commerce {

// Checks the program of the peer named by the token against a requirement text
// (companion_detail::signature_requirement or companion_detail::host_requirement) and,
// when `log` is set (the service), logs the admitted program's path and digest once, then
// the count of its connections at the 100th and every 1 000th (a flood writes a few lines).
void verify_code(const AuditToken& token, std::string_view requirement, bool log = true);
// The service's record of an admitted peer's program: its path and digest once, then the count
// of its connections at the 100th and every 1 000th.
void log_admitted_peer(const std::string& path, const std::string& sha256);

}  // namespace orvex::plugin::hosted_commerce

namespace orvex::plugin::companion_detail {

// The file that records the standalone program's SHA-256, one lower-case line.
inline constexpr const char* standalone_digest_file = "orvex-standalone.sha256";
// The recorded digest for code at `module` in a process running `program`: the record in
// the Resources folder of the bundle that holds the module (a plug-in), else the record
// beside the program; empty when neither has one.
std::string recorded_standalone_digest(const std::string& module, const std::string& program);
// The standalone application as installed: its program's recorded digest, read once.
const std::string& signature_requirement();
// The plug-in hosts the effects service serves.
const std::string& host_requirement();

}  // namespace orvex::plugin::companion_detail
