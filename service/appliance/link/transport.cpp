/*
 * Moves KOVA frames over one Unix-domain stream socket and checks what the peer sends before
 * handing it on. A request goes through send_request, which lays it out with frame_bytes and
 * writes it with ByteStream::transfer; its answer comes back through read_correlated_response,
 * which builds on read_frame and throw_if_error. The caller picks the message ids and must carry
 * last_peer_message_id from one read to the next on the same connection. Failures leave as
 * exceptions, and nothing here resynchronises the stream, so a frame cut off midway leaves it out
 * of step.
 */
#include "transport.hpp"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "json_cursor.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance::detail {
namespace le = orvex::engine::protocol::le;
namespace {

// A name added without raising the count does not compile; a count raised without a name leaves an
// empty entry, and is_link_error_code would then accept an empty code.
constexpr std::array<std::string_view, 23> kErrorCodes = {
    "PROTOCOL_MALFORMED", "VERSION_UNSUPPORTED",    "AUTH_FAILED",    "UNSUPPORTED_MESSAGE",
    "CAPABILITY_UNAVAILABLE", "LIMIT_EXCEEDED",     "QUOTA_EXCEEDED", "UPLOAD_NOT_FOUND",
    "UPLOAD_STATE",       "HASH_MISMATCH",          "BLOB_NOT_FOUND", "EFFECT_REJECTED",
    "INSTANCE_NOT_FOUND", "INSTANCE_FAULTED",       "REVISION_CONFLICT", "SEQUENCE_ERROR",
    "DEADLINE_MISSED",    "ABI_ERROR",              "INVALID_AUDIO",  "RESOURCE_LIMIT",
    "RUNTIME_UNAVAILABLE", "INTERNAL_ERROR",        "SHUTTING_DOWN",
};

// frame_bytes writes this length as a literal 48 at offset 6 and read_frame compares against the
// same literal, so the three change together.
constexpr std::size_t kHeaderBytes = 48;

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// overwrite it.
[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Whole milliseconds left until the deadline, capped at 59999; negative once it has passed.
long long remaining_ms(Deadline deadline) {
    // The cast truncates toward zero, so 0.7 ms left gives 0; callers that sleep or poll add 1 to
    // make up for it. The cap keeps the result within the int that poll takes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::min<long long>(left.count(), 59999);
}

// Flags are compared for equality, so a combination such as 3 (request and response) is refused.
// Types that this side sends, such as hello or create, fall to the default and are refused when
// the peer sends them.
bool admitted(std::uint16_t type, std::uint16_t flags) noexcept {
    switch (type) {
        case link_type::hello_ack:
        case link_type::pong:
        case link_type::create_result:
        case link_type::destroy_result:
        case link_type::control_result:
        case link_type::blob_begin_result:
        case link_type::blob_chunk_result:
        case link_type::blob_commit_result:
        case 295:
        case link_type::process_result:
        case link_type::process_pair_result: return flags == link_flag::response;
        // An ERROR event and a PING are admitted, but read_correlated_response skips
        // INSTANCE_FAULT events alone, so either one arriving during a wait ends in its
        // uncorrelated-response exception.
        case link_type::error: return flags == link_flag::response || flags == link_flag::event;
        case link_type::ping: return flags == link_flag::request;
        case link_type::instance_fault: return flags == link_flag::event;
        default: return false;
    }
}

bool is_audio_result(std::uint16_t type) noexcept {
    return type == link_type::process_result || type == link_type::process_pair_result;
}

// Expects the caller to have matched type and flags already, and leaves raising
// last_peer_message_id to the caller. With 7 as the last id, a fault numbered 7 or lower is
// refused and 8 passes.
void check_instance_fault(const Frame& frame, std::uint64_t session_id, std::uint64_t last_peer_message_id) {
    if (frame.session_id != session_id || frame.correlation_id != 0 || frame.sequence != 0 ||
        frame.message_id <= last_peer_message_id) {
        throw std::runtime_error("appliance returned an invalid INSTANCE_FAULT envelope");
    }
    const MemberMap members =
        JsonCursor(frame.text()).constrained_top_level_values({"type", "instanceId", "code", "message", "lastSequence"}, {});
    const std::string type = scalar_string(members, "type");
    const std::string instance = scalar_string(members, "instanceId");
    const std::string code = scalar_string(members, "code");
    const std::string message = scalar_string(members, "message");
    (void)scalar_unsigned(members, "lastSequence");
    if (type != "instanceFault") throw std::runtime_error("appliance returned an invalid INSTANCE_FAULT body");
    (void)parse_session_id(instance);
    // The code must be in kErrorCodes, and the length limit applies to code_points(message), not
    // to its size in bytes: 512 passes, 513 throws.
    if (!is_link_error_code(code) || code_points(message) > 512) {
        throw std::runtime_error("appliance returned an invalid INSTANCE_FAULT body");
    }
}

// Checks the form alone, not a list of known codes: "E_42" passes, while "e42", an empty code and
// one of 65 characters fail. The explicit ranges keep the result independent of the locale.
bool valid_detail_code(std::string_view code) noexcept {
    if (code.empty() || code.size() > 64) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// The view refers to static storage, so it stays valid for the life of the program.
std::span<const std::string_view> link_error_codes() noexcept { return kErrorCodes; }

bool is_link_error_code(std::string_view code) noexcept {
    return std::find(kErrorCodes.begin(), kErrorCodes.end(), code) != kErrorCodes.end();
}

// The source is set to -1 so that its destructor does not close the descriptor that now belongs to
// this object.
ByteStream::ByteStream(ByteStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object unconnected.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ByteStream::~ByteStream() { close(); }

// Can be called repeatedly, since the first call leaves -1 behind. Descriptor 0 is valid and is
// closed too.
void ByteStream::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void ByteStream::connect_until(const std::string& path, Deadline deadline) {
    // At most 103 bytes are copied into the zeroed address, so a terminating zero remains after
    // the path.
    if (path.size() >= 104) throw std::runtime_error("KOVA Unix socket path is too long");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    // The deadline is tested before each attempt, so one that has already passed throws without
    // trying to connect.
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a new socket, because the state of a stream socket after a failed
        // connect is unspecified.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw_errno(errno, "create KOVA socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            // A connection held from before is closed only now, so a failed call leaves it in
            // place.
            close();
            fd_ = fd;
            return;
        }
        // Saved before ::close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // These three can clear up while the peer starts or after a signal; another error, such as
        // EACCES, ends the wait at once.
        if (error != ENOENT && error != EINTR && error != ECONNREFUSED) throw_errno(error, "connect KOVA socket");
        const long long left = remaining_ms(deadline);
        // With 300 ms left the pause is 20 ms; with 5.3 ms left it is 6 ms, so the last sleep
        // reaches the deadline instead of waking just short of it.
        const int pause = left < 0 ? 0 : static_cast<int>(std::min<long long>(20, left + 1));
        ::poll(nullptr, 0, pause);
    }
    throw std::runtime_error("timed out waiting for the appliance KOVA endpoint");
}

// Loops because one send or recv may move just part of the data. With both spans empty it returns
// at once without touching the socket.
void ByteStream::transfer(std::span<const std::uint8_t> send, std::span<std::uint8_t> receive, Deadline deadline) {
    const bool sending = !send.empty();
    const std::size_t total = sending ? send.size() : receive.size();
    std::size_t done = 0;
    while (done < total) {
        // Compared at full clock resolution, since remaining_ms would already report 0 with 0.4 ms
        // left.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) throw std::runtime_error("KOVA I/O deadline expired");
        pollfd entry{fd_, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        // The added 1 turns 0.4 ms left into a 1 ms wait; a timeout of 0 could return at once and
        // be reported as an expired deadline too early.
        const int timeout = static_cast<int>(std::max<long long>(remaining_ms(deadline), 0) + 1);
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("KOVA I/O deadline expired");
        // The socket is left blocking for its owner; each call here only takes what is ready.
        const ssize_t count = sending ? ::send(fd_, send.data() + done, total - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                      : ::recv(fd_, receive.data() + done, total - done, MSG_DONTWAIT);
        if (count < 0) {
            // Readiness can be gone by the time of the call; going round again polls with a
            // freshly computed timeout.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw_errno(errno, sending ? "write KOVA" : "read KOVA");
        }
        // At least one byte is requested on each pass, so a recv result of 0 means that the peer
        // has closed its side.
        if (count == 0) throw_errno(ECONNRESET, sending ? "write KOVA" : "read KOVA");
        done += static_cast<std::size_t>(count);
    }
}

std::vector<std::uint8_t> frame_bytes(const Header& header, std::span<const std::uint8_t> payload) {
    // A length field that disagrees with the payload would make the receiver look for the next
    // header in the wrong place.
    if (payload.size() != header.payload_bytes) throw std::runtime_error("internal KOVA payload size mismatch");
    std::vector<std::uint8_t> bytes(kHeaderBytes + payload.size());
    std::uint8_t* out = bytes.data();
    out[0] = 'K';
    out[1] = 'O';
    out[2] = 'V';
    out[3] = 'A';
    out[4] = 1;
    out[5] = 0;
    le::put16(out + 6, 48);
    le::put16(out + 8, header.type);
    le::put16(out + 10, header.flags);
    le::put32(out + 12, header.payload_bytes);
    le::put64(out + 16, header.session_id);
    le::put64(out + 24, header.message_id);
    le::put64(out + 32, header.correlation_id);
    le::put64(out + 40, header.sequence);
    std::copy(payload.begin(), payload.end(), out + kHeaderBytes);
    return bytes;
}

void send_request(ByteStream& stream, std::uint16_t type, std::uint64_t session_id, std::uint64_t message_id,
                  std::uint64_t sequence, std::span<const std::uint8_t> payload, std::uint32_t limit,
                  Deadline deadline) {
    // Runs before any byte is written, so a refusal leaves the stream usable. With a limit of
    // 4096, 4096 bytes go out and 4097 throw. It also makes the narrowing cast of the size below
    // lossless.
    if (payload.empty() || payload.size() > kLinkPayloadLimit || payload.size() > limit || limit < 1 ||
        limit > kLinkPayloadLimit) {
        throw std::runtime_error("outgoing KOVA request payload is outside negotiated bounds");
    }
    Header header;
    header.type = type;
    header.flags = link_flag::request;
    header.payload_bytes = static_cast<std::uint32_t>(payload.size());
    header.session_id = session_id;
    header.message_id = message_id;
    header.sequence = sequence;
    std::vector<std::uint8_t> bytes = frame_bytes(header, payload);
    // The destructor clears the frame copy of a blob_chunk even when transfer throws. It must be
    // declared after the vector, so that it runs before the memory is released; explicit_bzero is
    // used because a plain memset there could be optimised away. The caller's own payload is left
    // as it is.
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        bool active;
        ~Wipe() {
            if (active) explicit_bzero(bytes.data(), bytes.size());
        }
    } wipe{bytes, type == link_type::blob_chunk};
    stream.transfer(bytes, {}, deadline);
}

void send_request(ByteStream& stream, std::uint16_t type, std::uint64_t session_id, std::uint64_t message_id,
                  std::uint64_t sequence, std::string_view payload, std::uint32_t limit, Deadline deadline) {
    send_request(stream, type, session_id, message_id, sequence,
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                 limit, deadline);
}

Frame read_frame(ByteStream& stream, Deadline deadline, std::uint32_t json_limit, std::uint32_t audio_limit) {
    std::array<std::uint8_t, kHeaderBytes> raw{};
    stream.transfer({}, raw, deadline);
    if (raw[0] != 'K' || raw[1] != 'O' || raw[2] != 'V' || raw[3] != 'A' || raw[4] != 1 || raw[5] != 0 ||
        le::get16(raw.data() + 6) != 48) {
        throw std::runtime_error("KOVA peer returned an invalid frame header");
    }
    Frame frame;
    frame.type = le::get16(raw.data() + 8);
    frame.flags = le::get16(raw.data() + 10);
    frame.payload_bytes = le::get32(raw.data() + 12);
    frame.session_id = le::get64(raw.data() + 16);
    frame.message_id = le::get64(raw.data() + 24);
    frame.correlation_id = le::get64(raw.data() + 32);
    frame.sequence = le::get64(raw.data() + 40);

    const bool audio = is_audio_result(frame.type);
    const bool error_response = frame.type == link_type::error && frame.flags == link_flag::response;
    // Each equality ties two facts both ways: a response needs a correlation id and other frames
    // must have 0, and an audio result needs a sequence and other frames must have 0. Session 0
    // passes for an ERROR response but not for an ERROR event.
    const bool envelope_ok = admitted(frame.type, frame.flags) &&
                             ((frame.correlation_id != 0) == (frame.flags == link_flag::response)) &&
                             ((frame.sequence != 0) == audio) && frame.payload_bytes >= 1 &&
                             frame.payload_bytes <= kLinkPayloadLimit && (frame.session_id != 0 || error_response) &&
                             frame.message_id != 0 &&
                             (!audio || (frame.payload_bytes >= 44 && frame.payload_bytes <= kLinkAudioPayloadLimit));
    if (!envelope_ok) throw std::runtime_error("KOVA peer returned an invalid frame envelope");

    const std::uint32_t limit = audio ? audio_limit : json_limit;
    // The caller's limit is checked as well, but just the one for the kind of frame that arrived:
    // an audio_limit of 0 makes an audio result throw and does not affect JSON frames. This stands
    // before the resize, so a length claimed by the peer cannot trigger a larger allocation.
    if (limit == 0 || limit > kLinkPayloadLimit || (audio && limit > kLinkAudioPayloadLimit) ||
        frame.payload_bytes > limit) {
        throw std::runtime_error("KOVA peer exceeded the negotiated payload limit");
    }
    frame.payload.resize(frame.payload_bytes);
    stream.transfer({}, frame.payload, deadline);
    return frame;
}

Frame read_correlated_response(ByteStream& stream, std::uint16_t expected_type, std::uint64_t session_id,
                               std::uint64_t request_message_id, std::uint64_t expected_sequence,
                               std::uint64_t& last_peer_message_id, std::uint32_t json_limit,
                               std::uint32_t audio_limit, Deadline deadline) {
    Frame frame = read_frame(stream, deadline, json_limit, audio_limit);
    // The deadline is absolute, so a run of fault events does not extend the wait.
    while (frame.type == link_type::instance_fault && frame.flags == link_flag::event) {
        check_instance_fault(frame, session_id, last_peer_message_id);
        last_peer_message_id = frame.message_id;
        frame = read_frame(stream, deadline, json_limit, audio_limit);
    }
    // Ids must rise but may skip: after 7, a fault 8 and a response 12 are fine. With session_id 0
    // just an ERROR response can match, because read_frame refuses session 0 on other frames.
    if (frame.flags != link_flag::response || frame.session_id != session_id ||
        frame.correlation_id != request_message_id || frame.message_id <= last_peer_message_id) {
        throw std::runtime_error("appliance returned an uncorrelated KOVA response");
    }
    // Raised before throw_if_error, so the counter is already correct when a caller goes on using
    // the connection after an ERROR.
    last_peer_message_id = frame.message_id;
    // Comes before the type check, which an ERROR frame would fail, hiding the message from the
    // appliance.
    throw_if_error(frame);
    if (frame.type != expected_type || frame.sequence != expected_sequence) {
        throw std::runtime_error("appliance returned an unexpected KOVA response type or sequence");
    }
    return frame;
}

void throw_if_error(const Frame& frame) {
    if (frame.type != link_type::error) return;
    const MemberMap members = JsonCursor(frame.text()).constrained_top_level_values(
        {"type", "code", "message", "fatal", "retryable"}, {"instanceId", "detailCode"});
    const std::string type = scalar_string(members, "type");
    const std::string code = scalar_string(members, "code");
    const std::string message = scalar_string(members, "message");
    (void)scalar_boolean(members, "fatal");
    (void)scalar_boolean(members, "retryable");
    if (type != "error") throw std::runtime_error("appliance returned an invalid ERROR body");
    if (!is_link_error_code(code)) throw std::runtime_error("appliance returned an invalid ERROR code");
    if (code_points(message) > 512) throw std::runtime_error("appliance returned an invalid ERROR message");
    // A null instanceId is treated like an absent one; another value must get through
    // parse_session_id.
    if (const auto instance = members.find("instanceId"); instance != members.end() && instance->second != "null") {
        (void)parse_session_id(scalar_string(members, "instanceId"));
    }
    if (members.contains("detailCode") && !valid_detail_code(scalar_string(members, "detailCode"))) {
        throw std::runtime_error("appliance returned an invalid ERROR detailCode");
    }
    // fatal, retryable, instanceId and detailCode are checked above but not passed on. The
    // exception type is the same as for a malformed body, so a caller can tell the two apart by
    // the text alone.
    throw std::runtime_error("appliance returned KOVA error: " + code + ": " + message);
}

// Both bounds are allowed: with 1 and 65536, the value 65536 passes and 0 throws. If minimum
// exceeds maximum, no value passes.
void require_range(std::uint64_t value, std::uint64_t minimum, std::uint64_t maximum, std::string_view what) {
    if (value < minimum || value > maximum) {
        throw std::runtime_error("HELLO_ACK selected an invalid " + std::string(what));
    }
}

}  // namespace orvex::appliance::detail
