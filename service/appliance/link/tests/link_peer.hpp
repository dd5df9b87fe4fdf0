/*
 * Assembles 48-byte frame headers field by field, with no check that the fields agree, and passes
 * them over one end of a Unix stream pair while the code under test holds the other end as a
 * ByteStream. raw_frame makes the bytes, write pushes them out, and read_frame collects one client
 * frame using the length at offset 12. Calls on the peer end block with no timeout, so a test must
 * know that the client has sent a frame before reading one.
 */
#pragma once
// A socket pair whose far end the test writes by hand: raw headers and payloads, so a
// test can play a guest that lies about counts, ids and lengths.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/little_endian.hpp"
#include "transport.hpp"

namespace orvex::appliance::testing {

struct RawHeader {
    std::uint16_t type = 5;
    std::uint16_t flags = 2;
    std::uint64_t session_id = 0x1122334455667788ull;
    std::uint64_t message_id = 2;
    std::uint64_t correlation_id = 2;
    std::uint64_t sequence = 0;
    std::int64_t payload_bytes = -1;  // -1: the payload's length
    // raw_frame reads four characters through this pointer, so a replacement must have at least
    // four readable bytes.
    const char* magic = "KOVA";
    std::uint8_t major = 1;
};

inline std::vector<std::uint8_t> raw_frame(const RawHeader& h, const std::vector<std::uint8_t>& payload) {
    namespace le = orvex::engine::protocol::le;
    std::vector<std::uint8_t> bytes(48 + payload.size());
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h.magic[i]);
    bytes[4] = h.major;
    bytes[5] = 0;
    le::put16(bytes.data() + 6, 48);
    le::put16(bytes.data() + 8, h.type);
    le::put16(bytes.data() + 10, h.flags);
    // A non-negative payload_bytes changes the header alone: 10 payload bytes with payload_bytes
    // 20 give a 58-byte frame that announces 20.
    le::put32(bytes.data() + 12,
              static_cast<std::uint32_t>(h.payload_bytes < 0 ? static_cast<std::int64_t>(payload.size()) : h.payload_bytes));
    le::put64(bytes.data() + 16, h.session_id);
    le::put64(bytes.data() + 24, h.message_id);
    le::put64(bytes.data() + 32, h.correlation_id);
    le::put64(bytes.data() + 40, h.sequence);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 48);
    return bytes;
}

inline std::vector<std::uint8_t> raw_frame(const RawHeader& h, const std::string& text) {
    return raw_frame(h, std::vector<std::uint8_t>(text.begin(), text.end()));
}

class LinkPeer {
public:
    LinkPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client = detail::ByteStream(fds[0]);
        peer_ = fds[1];
    }
    ~LinkPeer() { close_peer(); }

    void write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // send may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed client
            // end into an exception here instead of a SIGPIPE that kills the test program.
            const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write");
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads one whole frame the client sent (header and payload).
    std::vector<std::uint8_t> read_frame() const {
        std::vector<std::uint8_t> header(48);
        read_exact(header.data(), 48);
        const std::uint32_t size = orvex::engine::protocol::le::get32(header.data() + 12);
        header.resize(48 + size);
        read_exact(header.data() + 48, size);
        return header;
    }
    void close_peer() {
        // Resetting to -1 lets a test hang up early: the destructor's second call then does
        // nothing, rather than closing a number the system may have reused.
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
    int peer_descriptor() const { return peer_; }

    detail::ByteStream client;

private:
    void read_exact(std::uint8_t* out, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::recv(peer_, out + done, size - done, 0);
            // A return of 0 means the client closed its end, so a frame cut short throws too.
            if (n <= 0) throw std::runtime_error("peer read");
            done += static_cast<std::size_t>(n);
        }
    }
    int peer_ = -1;
};

}  // namespace orvex::appliance::testing
