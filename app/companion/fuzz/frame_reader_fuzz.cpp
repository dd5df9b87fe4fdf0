// The link's frame reader from outside bytes, as a peer sends them: in pieces of any size,
// with any length in the header. The input's first byte picks the reader's limit; the rest
// is a run of pieces, each a length byte and that many bytes, written one at a time to a
// socket the reader steps through. What it reports is checked against the whole stream: a
// complete frame is exactly the header's length of bytes after the header (1 to the limit),
// and once the sender has closed, a frame that is not complete has failed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/companion/link_transport.hpp"

namespace {

using orvex::plugin::hosted_commerce::FrameReader;

constexpr std::array<std::size_t, 6> limits{1, 4, 255, 256, 4096, 65536};

// The frame the whole stream holds, if it holds one within the limit.
bool expected_frame(const std::string& stream, std::size_t limit, std::string& frame) {
    if (stream.size() < 4) return false;
    const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(stream[0])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(stream[1])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(stream[2])} << 8) |
                                 static_cast<unsigned char>(stream[3]);
    if (length == 0 || length > limit || stream.size() - 4 < length) return false;
    frame = stream.substr(4, length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::size_t limit = limits[data[0] % limits.size()];
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const int buffer = 1 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    FrameReader reader(limit);
    std::string sent;
    FrameReader::Step step = FrameReader::Step::more;
    std::size_t at = 1;
    while (at < size && step == FrameReader::Step::more) {
        const std::size_t piece = std::min<std::size_t>(data[at], size - at - 1);
        const char* bytes = reinterpret_cast<const char*>(data + at + 1);
        at += 1 + piece;
        if (piece > 0 && ::send(ends[1], bytes, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) std::abort();
        sent.append(bytes, piece);
        step = reader.read_from(ends[0]);
    }
    if (step == FrameReader::Step::more) {
        ::shutdown(ends[1], SHUT_WR);
        step = reader.read_from(ends[0]);
    }
    std::string frame;
    const bool whole = expected_frame(sent, limit, frame);
    switch (step) {
    case FrameReader::Step::complete:
        if (!whole || reader.message() != frame) std::abort();
        break;
    case FrameReader::Step::failed:
        // Refused by its header, or ended before the frame was whole.
        if (whole) std::abort();
        break;
    case FrameReader::Step::more:
        std::abort();  // the sender closed: the reader may not wait for more
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
