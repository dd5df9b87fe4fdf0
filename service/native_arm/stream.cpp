#include "native_arm/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "native_arm/texts.hpp"
#include "pedalboard/budget.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::service::native_arm {
namespace le = orvex::engine::protocol::le;
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool envelope_is_kova(const Frame& frame) noexcept {
    const std::uint8_t* h = frame.header.data();
    return std::memcmp(h, "KOVA", 4) == 0 && h[4] == 1 && h[5] == 0 && le::get16(h + 6) == kHeaderBytes;
}

const json::Value& member(const json::Value& object, const char* key) { return object.asObject().at(key); }

bool is_number(const json::Value& value, double expected) { return value.asNumber() == expected; }

}  // namespace

void check_cancel(const CancelCallback& cancel) {
    if (cancel && cancel()) throw GraphPreparationCanceled();
}

void Frame::set_header(const StreamHeader& f) noexcept {
    std::uint8_t* h = header.data();
    std::memcpy(h, "KOVA", 4);
    h[4] = 1;
    h[5] = 0;
    le::put16(h + 6, static_cast<std::uint16_t>(kHeaderBytes));
    le::put16(h + 8, f.type);
    le::put16(h + 10, f.flags);
    le::put32(h + 12, f.payload_bytes);
    le::put64(h + 16, f.session_id);
    le::put64(h + 24, f.message_id);
    le::put64(h + 32, f.correlation_id);
    le::put64(h + 40, f.sequence);
    length = kHeaderBytes + f.payload_bytes;
}

StreamHeader Frame::fields() const noexcept {
    const std::uint8_t* h = header.data();
    StreamHeader f;
    f.type = le::get16(h + 8);
    f.flags = le::get16(h + 10);
    f.payload_bytes = le::get32(h + 12);
    f.session_id = le::get64(h + 16);
    f.message_id = le::get64(h + 24);
    f.correlation_id = le::get64(h + 32);
    f.sequence = le::get64(h + 40);
    return f;
}

void Frame::clear() noexcept {
    header.fill(0);
    length = 0;
}

void await(int fd, short events, Deadline deadline, const CancelCallback& cancel) {
    const std::chrono::milliseconds slice(cancel ? 5 : 100);
    for (;;) {
        check_cancel(cancel);
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining < std::chrono::milliseconds(1)) fail(text::timed_out);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(remaining, slice).count()));
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno == EINTR) continue;
            fail(text::connection_closed);
        }
        if ((p.revents & events) != 0) return;
        fail(text::connection_closed);
    }
}

void send_frame(int fd, const Frame& frame, Deadline deadline) {
    // Header and payload leave in one call where the socket takes them whole.
    std::size_t sent = 0;
    const std::size_t total = frame.length;
    while (sent < total) {
        if (Clock::now() >= deadline) fail(text::timed_out);
        iovec parts[2];
        int count = 0;
        if (sent < kHeaderBytes) {
            parts[count++] = {const_cast<std::uint8_t*>(frame.header.data()) + sent, kHeaderBytes - sent};
        }
        const std::size_t payload_sent = sent > kHeaderBytes ? sent - kHeaderBytes : 0;
        if (total > kHeaderBytes + payload_sent) {
            parts[count++] = {const_cast<std::uint8_t*>(frame.payload.data()) + payload_sent,
                              total - kHeaderBytes - payload_sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            await(fd, POLLOUT, deadline, {});
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        fail(text::write_failed);
    }
}

void receive_exact(int fd, std::span<std::uint8_t> bytes, Deadline deadline, const CancelCallback& cancel) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        check_cancel(cancel);
        if (Clock::now() >= deadline) fail(text::timed_out);
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            await(fd, POLLIN, deadline, cancel);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        fail(text::read_failed);
    }
}

void receive_frame(int fd, Frame& frame, Deadline deadline, const CancelCallback& cancel) {
    frame.clear();
    receive_exact(fd, frame.header, deadline, cancel);
    if (!envelope_is_kova(frame)) fail(text::invalid_envelope);
    const std::uint32_t payload = le::get32(frame.header.data() + 12);
    if (payload > kMaximumPayloadBytes) fail(text::oversized_response);
    receive_exact(fd, std::span<std::uint8_t>(frame.payload.data(), payload), deadline, cancel);
    check_cancel(cancel);
    frame.length = kHeaderBytes + payload;
}

void FrameReader::reset() noexcept {
    frame.clear();
    received = 0;
}

bool receive_frame_until(int fd, FrameReader& reader, Deadline due) {
    Frame& frame = reader.frame;
    for (;;) {
        std::size_t wanted = kHeaderBytes;
        if (reader.received >= kHeaderBytes) {
            wanted += le::get32(frame.header.data() + 12);
            if (reader.received == wanted) {
                frame.length = wanted;
                return true;
            }
        }
        std::uint8_t* into = reader.received < kHeaderBytes
                                 ? frame.header.data() + reader.received
                                 : frame.payload.data() + (reader.received - kHeaderBytes);
        const ssize_t n = ::read(fd, into, wanted - reader.received);
        if (n > 0) {
            const bool header_done = reader.received < kHeaderBytes && reader.received + static_cast<std::size_t>(n) == kHeaderBytes;
            reader.received += static_cast<std::size_t>(n);
            if (header_done) {
                if (!envelope_is_kova(frame)) fail(text::invalid_envelope);
                if (le::get32(frame.header.data() + 12) > kMaximumPayloadBytes) fail(text::oversized_response);
            }
            continue;
        }
        if (n == 0) fail(text::read_failed);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(text::read_failed);
        // Nothing more has arrived: what already had is taken before the deadline counts.
        const Clock::time_point now = Clock::now();
        if (now >= due) return false;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 1, 100)));
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno == EINTR) continue;
            fail(text::connection_closed);
        }
        if ((p.revents & POLLIN) == 0) fail(text::connection_closed);
    }
}

json::Value payload_json(const Frame& frame) {
    const std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload_size());
    return json::parse(text, kStatusJsonDepth);
}

json::Value receive_readiness(int fd, Deadline deadline, const CancelCallback& cancel) {
    Frame frame;
    receive_frame(fd, frame, deadline, cancel);
    const StreamHeader h = frame.fields();
    if (h.type != kTypeStreamStatus || h.flags != kFlagEvent || h.session_id != 0 || h.message_id != 1 ||
        h.correlation_id != 0 || h.sequence != 0) {
        fail(text::invalid_readiness_envelope);
    }
    json::Value status = payload_json(frame);
    if (!is_number(member(status, "schema_version"), 1) || member(status, "operation").asString() != "stream") {
        fail(text::invalid_readiness_status);
    }
    return status;
}

void check_capabilities(const json::Value& status) {
    const json::Value& protocol = member(status, "protocol");
    if (member(protocol, "magic").asString() != "KOVA" || !is_number(member(protocol, "major"), 1) ||
        !is_number(member(protocol, "minor"), 0) ||
        !is_number(member(protocol, "maximum_block_frames"), kMaximumBlockFrames) ||
        !is_number(member(protocol, "maximum_events"), kGuestMaximumEvents)) {
        fail(text::capabilities_diverged);
    }
}

std::uint64_t exchange_stop(int fd, std::uint64_t message_id, std::uint64_t last_peer_message, Deadline deadline) {
    Frame stop;
    stop.set_header({kTypeStop, kFlagRequest, 0, kStreamSession, message_id, 0, message_id});
    send_frame(fd, stop, deadline);
    Frame reply;
    receive_frame(fd, reply, deadline, {});
    const StreamHeader h = reply.fields();
    if (h.type != kTypeStreamStatus || h.flags != kFlagResponse || h.session_id != kStreamSession ||
        h.correlation_id != message_id || h.sequence != message_id || h.message_id <= last_peer_message) {
        fail(text::invalid_stop_response);
    }
    bool stopped = false;
    try {
        const json::Value status = payload_json(reply);
        stopped = is_number(member(status, "schema_version"), 1) && member(status, "operation").asString() == "stream" &&
                  member(status, "status").asString() == "stopped";
    } catch (const std::exception&) {
        stopped = false;
    }
    if (!stopped) fail(text::invalid_stop_response);
    return h.message_id;
}

}  // namespace orvex::service::native_arm
