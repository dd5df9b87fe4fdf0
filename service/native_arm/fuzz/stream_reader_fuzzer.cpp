// Arbitrary guest bytes on the stream: the readiness reader and the frame reader must
// refuse them with an exception, never crash or hang (the peer has closed, so no read
// waits).
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "native_arm/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace na = orvex::service::native_arm;
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    try {
        const orvex::json::Value status = na::receive_readiness(fds[0], deadline, {});
        na::check_capabilities(status);
        na::Frame frame;
        for (;;) na::receive_frame(fds[0], frame, deadline, {});
    } catch (const std::exception&) {
    }
    ::close(fds[0]);
    return 0;
}
