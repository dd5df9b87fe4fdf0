#include "transport.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::model_worker {

namespace nm = service::native_model;

void read_exact(int fd, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        nm::need(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

void write_exact(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(kLinkDescriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        nm::need(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

void reply(std::uint32_t command, std::uint64_t sequence, const nm::Writer& writer) {
    const auto h = nm::header(command, static_cast<std::uint32_t>(writer.size()), sequence);
    // One send per message: header and payload leave together.
    std::uint8_t message[nm::kHeaderBytes + nm::kMaxPayloadBytes];
    std::memcpy(message, h.data(), h.size());
    std::memcpy(message + h.size(), writer.bytes().data(), writer.size());
    write_exact(std::span<const std::uint8_t>(message, h.size() + writer.size()));
}

}  // namespace orvex::model_worker
