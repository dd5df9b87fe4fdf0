// Linux: SO_PEERCRED for the peer's credentials, MSG_NOSIGNAL on every send (Linux has
// no per-socket SIGPIPE option), getrandom(2) for random bytes.

#include "client/platform/link_platform.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace orvex::service::platform {

bool socket_peer_user(int descriptor, unsigned& uid) noexcept {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return false;
    }
    uid = credentials.uid;
    return true;
}

bool socket_peer_process(int descriptor, int& pid) noexcept {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        credentials.pid <= 0) {
        return false;
    }
    pid = credentials.pid;
    return true;
}

bool suppress_socket_sigpipe(int) noexcept { return true; }

int send_no_signal_flag() noexcept { return MSG_NOSIGNAL; }

bool secure_random_bytes(std::uint8_t* bytes, std::size_t count) noexcept {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::getrandom(bytes + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace orvex::service::platform
