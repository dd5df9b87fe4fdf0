#include "transport.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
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

void reply_in_place(std::uint8_t* message, std::uint32_t command, std::uint64_t sequence, std::size_t payload_bytes) {
    const auto h = nm::header(command, static_cast<std::uint32_t>(payload_bytes), sequence);
    std::memcpy(message, h.data(), h.size());
    write_exact(std::span<const std::uint8_t>(message, h.size() + payload_bytes));
}

std::span<const std::uint8_t> LinkReader::take(std::size_t count) {
    nm::need(count <= sizeof buffer_ / 2);
    if (end_ - begin_ < count) {
        if (begin_ != 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < count) {
            // Waiting in poll for input alone: a read blocked on the stream socket is also
            // woken when the service takes this worker's reply (the freed send space shares
            // the wait queue), a second sleep for every block.
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, -1) < 0) {
                nm::need(errno == EINTR);
                continue;
            }
            const ssize_t n = ::read(fd_, buffer_ + end_, sizeof buffer_ - end_);
            if (n < 0 && errno == EINTR) continue;
            nm::need(n > 0);
            end_ += static_cast<std::size_t>(n);
        }
    }
    const std::span<const std::uint8_t> out(buffer_ + begin_, count);
    begin_ += count;
    return out;
}

std::span<const std::uint8_t> LinkReader::header() { return take(nm::kHeaderBytes); }
std::span<const std::uint8_t> LinkReader::payload(std::size_t count) { return take(count); }

void reply(std::uint32_t command, std::uint64_t sequence, const nm::Writer& writer) {
    const auto h = nm::header(command, static_cast<std::uint32_t>(writer.size()), sequence);
    // One send per message: header and payload leave together.
    std::uint8_t message[nm::kHeaderBytes + nm::kMaxPayloadBytes];
    std::memcpy(message, h.data(), h.size());
    std::memcpy(message + h.size(), writer.bytes().data(), writer.size());
    write_exact(std::span<const std::uint8_t>(message, h.size() + writer.size()));
}

}  // namespace orvex::model_worker
