// Plays arbitrary bytes as the guest's side of the appliance link: the client reads a
// correlated response (skipping fault events, decoding ERROR frames) and decodes paired
// process payloads. Only the link's documented exceptions may come out.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "handshake.hpp"
#include "process_pair.hpp"
#include "transport.hpp"

using namespace orvex::appliance::detail;

namespace {

// A connected stream whose peer has already sent `data` and shut down its writing side;
// returns the peer's descriptor (kept open so that the client can still write), or -1.
int stream_with_peer_bytes(const std::uint8_t* data, std::size_t size, ByteStream& stream) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    stream = ByteStream(fds[0]);
    return fds[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 200000) return 0;
    {
        // The bytes as the guest's answer to HELLO.
        ByteStream stream;
        const int peer = stream_with_peer_bytes(data, size, stream);
        if (peer >= 0) {
            try {
                (void)perform_handshake(stream, std::string(64, 'c'),
                                        {std::string(64, 'a'), std::string(64, 'b')}, "abi.auto",
                                        std::chrono::steady_clock::now() + std::chrono::seconds(1));
            } catch (const std::system_error&) {
            } catch (const std::runtime_error&) {
            }
            ::close(peer);
        }
    }
    try {
        (void)orvex::engine::protocol::decode_process_pair(data, size, 4096);
    } catch (const std::runtime_error&) {
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The whole input goes into the socket buffer up front, then the writer end closes.
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    ByteStream stream(fds[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::uint64_t last = 1;
    for (int round = 0; round < 4; ++round) {
        try {
            const std::uint16_t type = round % 2 == 0 ? link_type::pong : link_type::process_result;
            (void)read_correlated_response(stream, type, 0x1122334455667788ull, 2 + round, round % 2, last, 65536,
                                           4096, deadline);
        } catch (const std::system_error&) {
            break;
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
