// Private paths, the token file, sockets, the frame transport and the JSON payload
// readers of the engine service link.

#include "client/link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "client/location.hpp"
#include "client/platform/link_platform.hpp"
#include "pedalboard/budget.hpp"
#include "platform/private_files.hpp"

namespace orvex::service {

namespace proto = orvex::engine::protocol;

namespace link {

namespace {

constexpr std::size_t kTokenBytes = 64;

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One slice of a stoppable wait: 100 ms, or less when a held graph request priority ends
// sooner (released here once its hold is over).
int wait_slice_ms(NativeGraphRequestPriority* priority) {
    if (priority == nullptr || !priority->armed) return 100;
    const std::int64_t now = steady_now_ns();
    const auto hold = static_cast<std::int64_t>(priority->hold_until_ns);
    if (now >= hold) {
        priority->release();
        return 100;
    }
    const std::int64_t ms = (hold - now + 999999) / 1000000;
    return static_cast<int>(ms > 100 ? 100 : ms);
}

}  // namespace

// ---- Socket -------------------------------------------------------------------------

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        descriptor_ = other.release();
    }
    return *this;
}

void Socket::reset() noexcept {
    if (descriptor_ >= 0) {
        ::shutdown(descriptor_, SHUT_RDWR);
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

void NativeGraphRequestPriority::release() noexcept {
    if (restore) {
        try {
            restore();
        } catch (...) {
        }
    }
    armed = false;
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

bool is_token_text(std::string_view text) noexcept {
    if (text.size() != kTokenBytes) return false;
    bool non_zero = false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        if (!digit && !lower) return false;
        if (c != '0') non_zero = true;
    }
    return non_zero;
}

// ---- private paths and the token file ---------------------------------------------

void validate_private_parent(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) throw AuthenticationError("local service path has no private parent");
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0) {
        if (errno == ENOENT) throw std::runtime_error("local engine service is not installed or running");
        throw AuthenticationError("cannot inspect local service directory");
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        throw AuthenticationError("local service directory must be owner-controlled mode 0700");
    }
}

std::string read_private_token(const std::filesystem::path& token_file) {
    validate_private_parent(token_file);
    struct stat info {};
    if (::lstat(token_file.c_str(), &info) != 0) {
        if (errno == ENOENT) throw std::runtime_error("local engine service token is absent");
        throw AuthenticationError("cannot inspect local service token");
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600 ||
        info.st_size != static_cast<off_t>(kTokenBytes)) {
        throw AuthenticationError("local service token file is not a private regular file");
    }
    Socket file(::open(token_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw AuthenticationError("cannot open local service token");
    std::string token(kTokenBytes, '\0');
    WipeOnExit<std::string> wipe_on_failure(token);
    std::size_t done = 0;
    while (done < kTokenBytes) {
        const ssize_t got = ::read(file.get(), token.data() + done, kTokenBytes - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw AuthenticationError("cannot read local service token");
        done += static_cast<std::size_t>(got);
    }
    char extra = 0;
    ssize_t more;
    do {
        more = ::read(file.get(), &extra, 1);
    } while (more < 0 && errno == EINTR);
    if (more != 0 || !is_token_text(token)) throw AuthenticationError("local service token is malformed");
    std::string result = token;  // the guard wipes the working copy
    return result;
}

void write_new_token_file(const std::filesystem::path& path, std::string_view token) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot exclusively create service token");
    const auto fail = [&](const char* message) {
        ::close(descriptor);
        ::unlink(path.c_str());
        throw std::runtime_error(message);
    };
    std::size_t done = 0;
    while (done < token.size()) {
        const ssize_t wrote = ::write(descriptor, token.data() + done, token.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail("cannot write local service token");
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(descriptor) != 0) fail("cannot persist local service token");
    ::close(descriptor);
}

// ---- sockets ------------------------------------------------------------------------

void unix_address(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string& text = path.native();
    if (text.empty() || text.size() > 103 || text.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("local service socket path is empty or too long");
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
}

void protect_socket_descriptor(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
        throw std::runtime_error("cannot prevent local service socket inheritance");
    }
    if (!platform::suppress_socket_sigpipe(descriptor)) {
        throw std::runtime_error("cannot suppress local service SIGPIPE");
    }
}

void set_socket_timeout(int descriptor, std::int64_t timeout_ms) {
    if (timeout_ms < 1 || timeout_ms > 30000) {
        throw std::invalid_argument("local service timeout is outside 1..30000 ms");
    }
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    const auto fail = [&](const char* prefix) {
        throw std::runtime_error(std::string(prefix) + std::strerror(errno) +
                                 " (timeout_ms=" + std::to_string(timeout_ms) + ")");
    };
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        fail("cannot bound local service socket receive I/O: ");
    }
    if (::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        fail("cannot bound local service socket send I/O: ");
    }
}

bool peer_user(int descriptor, unsigned& uid) noexcept { return platform::socket_peer_user(descriptor, uid); }

Socket connect_socket(const std::filesystem::path& endpoint, std::int64_t timeout_ms) {
    validate_private_parent(endpoint);
    struct stat info {};
    if (::lstat(endpoint.c_str(), &info) != 0) {
        if (errno == ENOENT) throw std::runtime_error("local engine service is not running");
        throw AuthenticationError("cannot inspect local service endpoint");
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        throw AuthenticationError("local service endpoint is not an owner-only socket");
    }
    Socket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!socket) throw std::runtime_error("cannot create local service socket");
    protect_socket_descriptor(socket.get());
    set_socket_timeout(socket.get(), timeout_ms);
    sockaddr_un address{};
    unix_address(endpoint, address);
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw std::runtime_error("cannot connect to local engine service");
    unsigned uid = 0;
    if (!peer_user(socket.get(), uid)) throw AuthenticationError("cannot verify local service peer identity");
    if (uid != ::geteuid()) throw AuthenticationError("local service belongs to a different user");
    return socket;
}

// ---- waits --------------------------------------------------------------------------

void GraphPreparationWait::check() const {
    if (cancel != nullptr && *cancel && (*cancel)()) throw GraphPreparationCanceled();
}

void GraphPreparationWait::wait(int descriptor, short events) const {
    for (;;) {
        check();
        const auto remaining = deadline - std::chrono::steady_clock::now();
        const auto remaining_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
        if (remaining_ns <= 0) throw ConnectionClosed();
        const std::int64_t remaining_ms = (remaining_ns + 999999) / 1000000;
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(remaining_ms < 10 ? remaining_ms : 10));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed();
        }
        if (ready == 0) continue;
        check();
        return;
    }
}

// ---- exact reads and writes -------------------------------------------------------

void write_exact(int descriptor, const void* bytes, std::size_t count, const GraphPreparationWait* wait) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::size_t done = 0;
    const int flags = platform::send_no_signal_flag() | (wait != nullptr ? MSG_DONTWAIT : 0);
    while (done < count) {
        if (wait != nullptr) wait->wait(descriptor, POLLOUT);
        const ssize_t sent = ::send(descriptor, data + done, count - done, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (wait != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            throw ConnectionClosed();
        }
        if (sent == 0) throw ConnectionClosed();
        done += static_cast<std::size_t>(sent);
    }
}

void read_exact(int descriptor, void* buffer, std::size_t count, const std::atomic<bool>* stop,
                NativeGraphRequestPriority* priority, const GraphPreparationWait* wait) {
    auto* data = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    if (wait != nullptr) {
        while (done < count) {
            wait->wait(descriptor, POLLIN);
            const ssize_t got = ::recv(descriptor, data + done, count - done, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) throw ConnectionClosed();
            done += static_cast<std::size_t>(got);
        }
        return;
    }
    if (stop != nullptr) {
        while (done < count) {
            if (stop->load(std::memory_order_acquire)) throw std::runtime_error("local service is stopping");
            const int timeout = wait_slice_ms(priority);
            pollfd entry{descriptor, POLLIN, 0};
            const int ready = ::poll(&entry, 1, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("cannot wait for local service traffic");
            }
            if (ready == 0) continue;
            ssize_t got;
            do {
                got = ::recv(descriptor, data + done, count - done, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) throw ConnectionClosed();
            done += static_cast<std::size_t>(got);
        }
        return;
    }
    while (done < count) {
        const ssize_t got = ::recv(descriptor, data + done, count - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw ConnectionClosed();
        done += static_cast<std::size_t>(got);
    }
}

// ---- frames -------------------------------------------------------------------------

void write_frame(int descriptor, proto::FrameHeader header, std::span<const std::uint8_t> payload,
                 bool allowLargeGraphPayload, const GraphPreparationWait* wait) {
    if (payload.empty() || payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("invalid local service frame payload");
    }
    header.payload_bytes = static_cast<std::uint32_t>(payload.size());
    const auto bytes = proto::encode_header(header, allowLargeGraphPayload);
    iovec parts[2] = {{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    const std::size_t total = bytes.size() + payload.size();
    const int flags = platform::send_no_signal_flag() | (wait != nullptr ? MSG_DONTWAIT : 0);
    std::size_t done = 0;
    while (done < total) {
        if (wait != nullptr) wait->wait(descriptor, POLLOUT);
        // The parts not yet sent.
        iovec rest[2];
        int count = 0;
        std::size_t skip = done;
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count++] = {static_cast<std::uint8_t*>(part.iov_base) + skip, part.iov_len - skip};
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = rest;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(descriptor, &message, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (wait != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            throw ConnectionClosed();
        }
        if (sent == 0) throw ConnectionClosed();
        done += static_cast<std::size_t>(sent);
    }
}

namespace {

// The checks made on every header as it is read (the same for every reader).
void check_frame_header(const std::uint8_t* bytes, Frame& frame, bool allowLargeGraphPayload,
                        NativeGraphRequestPriority* priority, std::uint32_t expected_graph_request_bytes,
                        bool allow_q128_bursts) {
    frame.header = proto::FrameHeader{};
    const proto::HeaderError error = proto::decode_header(bytes, proto::kFrameHeaderBytes, frame.header,
                                                          allowLargeGraphPayload);
    if (error != proto::HeaderError::none) {
        throw IncompatibleError(std::string("invalid KOVA header: ") + proto::header_error_name(error));
    }
    if (!allow_q128_bursts && proto::is_q128_burst_message(frame.header.type)) {
        throw IncompatibleError("Private Q128 audio was not negotiated");
    }
    if (priority != nullptr && priority->armed &&
        !(frame.header.type == proto::MessageType::GRAPH_PROCESS && frame.header.flags == proto::FrameFlag::request &&
          frame.header.payload_bytes == expected_graph_request_bytes)) {
        priority->release();
    }
}

}  // namespace

void read_frame_into(Frame& frame, int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
                     NativeGraphRequestPriority* priority, std::uint32_t expected_graph_request_bytes,
                     const GraphPreparationWait* wait, bool allow_q128_bursts) {
    std::array<std::uint8_t, proto::kFrameHeaderBytes> bytes{};
    read_exact(descriptor, bytes.data(), bytes.size(), stop, priority, wait);
    check_frame_header(bytes.data(), frame, allowLargeGraphPayload, priority, expected_graph_request_bytes,
                       allow_q128_bursts);
    frame.payload.resize(frame.header.payload_bytes);
    read_exact(descriptor, frame.payload.data(), frame.payload.size(), stop, priority, wait);
}

// ---- the buffered frame reader ---------------------------------------------------------

FrameReader::FrameReader() : buffer_(std::make_unique<std::uint8_t[]>(kCapacity)) {}

void FrameReader::wait_in_poll(int milliseconds) noexcept { wait_ms_ = milliseconds; }

std::size_t FrameReader::receive(int descriptor, std::uint8_t* buffer, std::size_t count,
                                 const std::atomic<bool>* stop, NativeGraphRequestPriority* priority,
                                 const GraphPreparationWait* wait) {
    for (;;) {
        if (wait != nullptr) {
            wait->wait(descriptor, POLLIN);
            const ssize_t got = ::recv(descriptor, buffer, count, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) throw ConnectionClosed();
            return static_cast<std::size_t>(got);
        }
        if (stop == nullptr && wait_ms_ < 0) {
            const ssize_t got = ::recv(descriptor, buffer, count, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw ConnectionClosed();
            return static_cast<std::size_t>(got);
        }
        int timeout = wait_ms_;
        if (stop != nullptr) {
            if (stop->load(std::memory_order_acquire)) throw std::runtime_error("local service is stopping");
            timeout = wait_slice_ms(priority);
        }
        // Waiting in poll for input alone: a receive blocked on a stream socket is also
        // woken when the peer takes what this side sent (the freed send space shares the
        // socket's wait queue), which costs a second sleep for every message.
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot wait for local service traffic");
        }
        if (ready == 0) {
            if (stop != nullptr) continue;  // a wait slice
            throw ConnectionClosed();       // the connection's receive time-out
        }
        const ssize_t got = ::recv(descriptor, buffer, count, MSG_DONTWAIT);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        throw ConnectionClosed();
    }
}

void FrameReader::read(Frame& frame, int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
                       NativeGraphRequestPriority* priority, std::uint32_t expected_graph_request_bytes,
                       const GraphPreparationWait* wait, bool allow_q128_bursts) {
    if (buffered() < proto::kFrameHeaderBytes) {
        if (begin_ != 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < proto::kFrameHeaderBytes) {
            end_ += receive(descriptor, buffer_.get() + end_, kCapacity - end_, stop, priority, wait);
        }
    }
    check_frame_header(buffer_.get() + begin_, frame, allowLargeGraphPayload, priority, expected_graph_request_bytes,
                       allow_q128_bursts);
    begin_ += proto::kFrameHeaderBytes;
    const std::size_t size = frame.header.payload_bytes;
    frame.payload.resize(size);
    std::size_t have = std::min(size, buffered());
    if (have > 0) std::memcpy(frame.payload.data(), buffer_.get() + begin_, have);
    begin_ += have;
    if (begin_ == end_) begin_ = end_ = 0;
    // The rest of the payload goes straight into the frame: nothing beyond it is taken.
    while (have < size) have += receive(descriptor, frame.payload.data() + have, size - have, stop, priority, wait);
}

Frame read_frame(int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
                 NativeGraphRequestPriority* priority, std::uint32_t expected_graph_request_bytes,
                 const GraphPreparationWait* wait, bool allow_q128_bursts) {
    Frame frame;
    read_frame_into(frame, descriptor, stop, allowLargeGraphPayload, priority, expected_graph_request_bytes, wait,
                    allow_q128_bursts);
    return frame;
}

// ---- JSON payloads --------------------------------------------------------------------

namespace {

// The documents alive on this thread, innermost first.
thread_local JsonDocument* current_documents = nullptr;

constexpr double kTwoTo53 = 9007199254740992.0;

// Walks a JSON text that orvex::json::parse accepted, in step with the parsed tree, and
// records the exact value of every canonical unsigned integer the double cannot hold.
class ExactIntegerScan {
public:
    ExactIntegerScan(std::string_view text, std::vector<JsonDocument::ExactInteger>& out) : text_(text), out_(out) {}

    void value(const orvex::json::Value& node) {
        skip_space();
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            skip_space();
            if (text_[at_] == '}') {
                ++at_;
                return;
            }
            for (;;) {
                skip_space();
                const std::string key = string_text();
                skip_space();
                ++at_;  // ':'
                value(node.asObject().at(key));
                skip_space();
                if (text_[at_++] == '}') return;
            }
        }
        if (c == '[') {
            ++at_;
            skip_space();
            if (text_[at_] == ']') {
                ++at_;
                return;
            }
            std::size_t index = 0;
            for (;;) {
                value(node.asArray().at(index++));
                skip_space();
                if (text_[at_++] == ']') return;
            }
        }
        if (c == '"') {
            (void)string_text();
            return;
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
        if (node.isNumber() && node.hasCanonicalUnsignedIntegerSyntax() && node.asNumber() >= kTwoTo53) {
            std::uint64_t exact = 0;
            bool overflow = false;
            for (std::size_t i = start; i < at_; ++i) {
                const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
                if (exact > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                    break;
                }
                exact = exact * 10 + digit;
            }
            out_.push_back({&node, exact, overflow});
        } else if (c == 't' || c == 'f' || c == 'n') {
            while (at_ < text_.size() && text_[at_] >= 'a' && text_[at_] <= 'z') ++at_;
        }
    }

private:
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::uint32_t hex4() {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return code;
    }

    // The decoded text of the string that starts at the current '"'.
    std::string string_text() {
        std::string out;
        ++at_;
        for (;;) {
            const char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = text_[at_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t code = hex4();
                    if (code >= 0xD800 && code < 0xDC00 && at_ + 6 <= text_.size() && text_[at_] == '\\' &&
                        text_[at_ + 1] == 'u') {
                        at_ += 2;
                        const std::uint32_t low = hex4();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: out += e; break;
            }
        }
    }

    std::string_view text_;
    std::vector<JsonDocument::ExactInteger>& out_;
    std::size_t at_ = 0;
};

// True when the text has a run of 16 or more digits: only then can a canonical integer
// lie at or above 2^53 (which has 16 digits).
bool has_long_digit_run(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 16) return true;
    }
    return false;
}

}  // namespace

JsonDocument::JsonDocument(std::span<const std::uint8_t> bytes, std::size_t limit) {
    if (bytes.empty() || bytes.size() > limit || std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
        throw IncompatibleError("service JSON payload is invalid");
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        root_ = std::make_unique<orvex::json::Value>(orvex::json::parse(text, 32));
    } catch (const orvex::json::ParseError&) {
        throw IncompatibleError("service JSON payload is malformed");
    }
    if (has_long_digit_run(text)) {
        try {
            ExactIntegerScan(text, exact_).value(*root_);
        } catch (const std::exception&) {
            exact_.clear();  // unresolved large integers are then refused by unsigned_member
        }
    }
    previous_ = current_documents;
    current_documents = this;
}

JsonDocument::~JsonDocument() {
    // Documents end in reverse order of their making on one thread.
    if (current_documents == this) {
        current_documents = previous_;
    } else {
        for (JsonDocument* d = current_documents; d != nullptr; d = d->previous_) {
            if (d->previous_ == this) {
                d->previous_ = previous_;
                break;
            }
        }
    }
}

std::vector<std::uint8_t> json_bytes(const orvex::json::Value& value, std::size_t limit) {
    const std::string text = orvex::json::stringify(value);
    if (text.empty() || text.size() > limit) throw std::runtime_error("service JSON response exceeds protocol limits");
    return {text.begin(), text.end()};
}

const orvex::json::Object& object_value(const orvex::json::Value& value) {
    if (!value.isObject()) throw IncompatibleError("service JSON value is not an object");
    return value.asObject();
}

void exact_keys(const orvex::json::Object& object, std::span<const std::string_view> names) {
    if (object.size() != names.size()) throw IncompatibleError("service JSON object has unexpected fields");
    for (const std::string_view name : names) {
        if (object.find(std::string(name)) == object.end()) {
            throw IncompatibleError("service JSON object has unexpected fields");
        }
    }
}

void exact_keys(const orvex::json::Object& object, std::initializer_list<std::string_view> names) {
    exact_keys(object, std::span<const std::string_view>(names.begin(), names.size()));
}

const orvex::json::Value& member(const orvex::json::Object& object, std::string_view name) {
    const auto found = object.find(std::string(name));
    if (found == object.end()) throw IncompatibleError("service JSON field is missing");
    return found->second;
}

std::uint64_t unsigned_member(const orvex::json::Object& object, std::string_view name, std::uint64_t minimum,
                              std::uint64_t maximum) {
    const orvex::json::Value& value = member(object, name);
    if (!value.isNumber() || !value.hasCanonicalUnsignedIntegerSyntax()) {
        throw IncompatibleError("service JSON integer is invalid");
    }
    const double number = value.asNumber();
    std::uint64_t exact = 0;
    if (number < kTwoTo53) {
        exact = static_cast<std::uint64_t>(number);
    } else {
        bool found = false;
        for (JsonDocument* d = current_documents; d != nullptr && !found; d = d->previous_) {
            for (const auto& entry : d->exact_) {
                if (entry.node == &value) {
                    if (entry.overflow) throw IncompatibleError("service JSON integer is invalid");
                    exact = entry.value;
                    found = true;
                    break;
                }
            }
        }
        // Not from a live document: the double alone cannot say which integer it was.
        if (!found) throw IncompatibleError("service JSON integer is invalid");
    }
    if (exact < minimum || exact > maximum) throw IncompatibleError("service JSON integer is invalid");
    return exact;
}

std::string string_member(const orvex::json::Object& object, std::string_view name) {
    const orvex::json::Value& value = member(object, name);
    if (!value.isString()) throw IncompatibleError("service JSON string is invalid");
    return value.asString();
}

bool boolean_member(const orvex::json::Object& object, std::string_view name) {
    const orvex::json::Value& value = member(object, name);
    if (!value.isBool()) throw IncompatibleError("service JSON boolean is invalid");
    return value.asBool();
}

// ---- hex identifiers --------------------------------------------------------------------

std::string hex_u64(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

namespace {
bool parse_hex_digits(std::string_view text, std::uint64_t& value) {
    if (text.size() != 16) return false;
    value = 0;
    for (const char c : text) {
        std::uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return false;
        }
        value = (value << 4) | digit;
    }
    return true;
}
}  // namespace

std::uint64_t parse_hex_u64(std::string_view text) {
    std::uint64_t value = 0;
    if (!parse_hex_digits(text, value) || value == 0) throw IncompatibleError("invalid service session ID");
    return value;
}

std::uint64_t parse_hex_u64_or_zero(std::string_view text) {
    std::uint64_t value = 0;
    if (!parse_hex_digits(text, value)) throw IncompatibleError("invalid hexadecimal gateway integer");
    return value;
}

}  // namespace link

// ---- public: location and the token file ------------------------------------------------

std::filesystem::path default_private_directory() {
    return std::filesystem::path(std::string(orvex::appliance::detail::private_temp_root)) /
           ("com.orvexaudio.engine-" + std::to_string(::geteuid()));
}

Location default_location() {
    const std::filesystem::path directory = default_private_directory();
    return Location{directory / "kova.sock", directory / "auth-token"};
}

std::string create_private_token_file(const std::filesystem::path& token_file) {
    link::validate_private_parent(token_file);
    std::array<std::uint8_t, 32> random{};
    if (!platform::secure_random_bytes(random.data(), random.size())) {
        throw std::runtime_error("cannot draw a local service token");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (const std::uint8_t byte : random) {
        token += digits[byte >> 4];
        token += digits[byte & 0xF];
    }
    volatile std::uint8_t* wipe = random.data();
    for (std::size_t i = 0; i < random.size(); ++i) wipe[i] = 0;
    try {
        link::write_new_token_file(token_file, token);
    } catch (...) {
        link::WipeOnExit<std::string>::wipe(token);
        throw;
    }
    return token;
}

std::string load_private_token_file(const std::filesystem::path& token_file) {
    return link::read_private_token(token_file);
}

TokenUpkeep keep_private_token_file(const std::filesystem::path& token_file, const std::string& expected_token,
                                    std::int64_t refresh_age_seconds) {
    if (!link::is_token_text(expected_token)) throw std::invalid_argument("invalid local service token");
    link::validate_private_parent(token_file);
    struct stat info {};
    if (::lstat(token_file.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            link::write_new_token_file(token_file, expected_token);
            return TokenUpkeep::restored;
        }
        throw AuthenticationError("cannot inspect local service token");
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        throw AuthenticationError("local service token path holds a foreign object");
    }
    bool same = false;
    try {
        std::string current = link::read_private_token(token_file);
        link::WipeOnExit<std::string> wipe(current);
        same = current.size() == expected_token.size() &&
               std::memcmp(current.data(), expected_token.data(), current.size()) == 0;
    } catch (const std::exception&) {
        same = false;
    }
    if (same) {
        const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
        if (static_cast<std::int64_t>(info.st_mtim.tv_sec) >= now - refresh_age_seconds) return TokenUpkeep::unchanged;
        if (::utimensat(AT_FDCWD, token_file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::runtime_error("cannot refresh local service token");
        }
        return TokenUpkeep::refreshed;
    }
    std::filesystem::path staging = token_file;
    staging += ".new";
    ::unlink(staging.c_str());
    link::write_new_token_file(staging, expected_token);
    if (::rename(staging.c_str(), token_file.c_str()) != 0) {
        ::unlink(staging.c_str());
        throw std::runtime_error("cannot restore local service token");
    }
    return TokenUpkeep::restored;
}

std::string serialize_control_mapping(const appliance::ControlMapping& mapping) {
    return orvex::json::stringify(detail::mapping_json(mapping));
}

appliance::ControlMapping parse_control_mapping(const std::string& text) {
    if (text.size() > 4096) throw std::invalid_argument("Control mapping exceeds its size limit");
    return detail::mapping_from_json(orvex::json::parse(text, 6));
}

}  // namespace orvex::service
