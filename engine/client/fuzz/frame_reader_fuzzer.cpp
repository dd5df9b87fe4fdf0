// Feeds arbitrary bytes through the frame readers (header checks, payload sizing; the plain
// reader and the buffered one that connections keep) over a socket pair, and every frame
// they accept through the handshake and audio parsers.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/handshake.hpp"
#include "client/link.hpp"
#include "client/messages.hpp"

using namespace orvex::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    link::Socket reader(pair[0]);
    {
        link::Socket writer(pair[1]);
        const int buffer = 1 << 20;
        ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t sent = ::send(writer.get(), data + done, size - done, MSG_NOSIGNAL);
            if (sent <= 0) return 0;
            done += static_cast<std::size_t>(sent);
        }
        ::shutdown(writer.get(), SHUT_WR);
    }
    const bool large = size > 0 && (data[0] & 1) != 0;
    const bool q128 = size > 0 && (data[0] & 2) != 0;
    // The connection's buffered reader (with the service's stop flag, or as the client
    // reads), or the plain one of the handshake.
    const bool buffered = size > 0 && (data[0] & 4) != 0;
    const std::atomic<bool> stop{false};
    const std::atomic<bool>* stop_flag = size > 0 && (data[0] & 8) != 0 ? &stop : nullptr;
    link::FrameReader frames;
    link::Frame frame;
    for (int i = 0; i < 4; ++i) {
        try {
            if (buffered) frames.read(frame, reader.get(), stop_flag, large, nullptr, 0, nullptr, q128);
            else frame = link::read_frame(reader.get(), nullptr, large, nullptr, 0, nullptr, q128);
            try {
                (void)link::parse_hello_ack(frame);
            } catch (const std::exception&) {
            }
            try {
                std::string token;
                (void)link::parse_hello(frame, token);
            } catch (const std::exception&) {
            }
            try {
                (void)link::parse_graph_audio(frame, frame.header.session_id, (frame.header.message_id & 1) != 0);
            } catch (const std::exception&) {
            }
            try {
                (void)link::parse_private_burst(frame, frame.header.session_id, frame.header.correlation_id,
                                                static_cast<std::uint8_t>(1 + (frame.header.message_id & 1)), true);
            } catch (const std::exception&) {
            }
        } catch (const std::exception&) {
            break;
        }
    }
    return 0;
}
