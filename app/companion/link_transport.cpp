/*
 * Carries length-prefixed frames over Unix-domain stream sockets and establishes which program is
 * at the other end. An address is built first, a listener or a connection is opened on it, and
 * frames then pass through write_message and read_message, or through FrameReader where one thread
 * polls several sockets. The peer's credentials are read from the socket and turned into a token,
 * and the program check is run on that token. Most failures end in fail_link, which throws, while
 * FrameReader and own_user_peer report theirs by return value. The last part finds the recorded
 * digest from which the requirement text for the standalone program is made.
 */
#include "app/companion/link_transport.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/companion/platform/code_check.hpp"
#include "app/companion/platform/peer_identity.hpp"
#include "app/companion/platform/private_directory.hpp"
#include "app/companion/platform/secure_random.hpp"

namespace orvex::plugin::hosted_commerce {

void fail_link() { throw std::runtime_error("Local commerce connection unavailable"); }

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its closed
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership without closing: the caller must now close the number returned, and the
// destructor finds -1 and does nothing.
int Socket::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Socket open_stream_socket() {
    // SOCK_CLOEXEC sets the flag in the call that makes the socket, so a fork and exec in another
    // thread cannot come in between and inherit it.
    Socket made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (made.get() < 0) fail_link();
    return made;
}

void protect_descriptor(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) fail_link();
}

sockaddr_un address_in(const std::string& directory, bool create) {
    if (!platform::prepare_private_directory(directory, create)) fail_link();
    const std::string path = directory + "/" + socket_file_name;
    // The copy below has no bound of its own and relies on this check.
    if (path.size() >= platform::socket_path_limit) fail_link();
    sockaddr_un where;
    // Zeroing supplies the path's terminating zero, since memcpy copies the characters alone;
    // length_of later finds the end with strlen.
    std::memset(&where, 0, sizeof where);
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path.data(), path.size());
    return where;
}

sockaddr_un address(bool create) {
    const uid_t real = ::getuid();
    if (real < 500 || real != ::geteuid()) fail_link();
    return address_in(platform::private_directory_path(), create);
}

namespace {

// Counts the family field, the path and its terminating zero, not the whole structure: with
// sun_path at offset 2, a path of 30 characters gives 33.
socklen_t length_of(const sockaddr_un& where) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(where.sun_path) + 1);
}

// Returns the error number instead of throwing, because open_listener has to tell ECONNREFUSED
// from every other result.
int connect_socket(int fd, const sockaddr_un& where) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length_of(where)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

Socket open_listener(const sockaddr_un& where) {
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link fails the socket test below instead of
    // being followed.
    if (::lstat(where.sun_path, &status) == 0) {
        if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) fail_link();
        {
            Socket probe = open_stream_socket();
            // A socket file whose listener is gone refuses connections. Result 0 means that
            // something is listening, and another error leaves its state unknown; in both cases
            // the file stays where it is.
            const int error = connect_socket(probe.get(), where);
            if (error != ECONNREFUSED) fail_link();  // alive, or not a socket we can judge
        }
        // bind fails when the path already exists, so the stale file has to go first.
        if (::unlink(where.sun_path) != 0) fail_link();
    } else if (errno != ENOENT) {
        fail_link();
    }
    Socket listener = open_stream_socket();
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&where), length_of(where)) != 0) fail_link();
    if (::listen(listener.get(), 4) != 0) fail_link();
    return listener;
}

Socket connect_to(const sockaddr_un& where, int receive_seconds) {
    Socket connection = open_stream_socket();
    // With 0 neither time-out is set, and a later read without a deadline may wait as long as the
    // peer stays silent.
    if (receive_seconds > 0) timeout(connection.get(), receive_seconds);
    if (connect_socket(connection.get(), where) != 0) fail_link();
    return connection;
}

// The limits hold for a single call, not for a whole message; that needs the deadline of
// read_bytes. An expired limit shows up as EAGAIN, which write_bytes and the read without a
// deadline treat as a failed link.
void timeout(int fd, int receive_seconds) {
    const timeval receive{receive_seconds, 0};
    const timeval send{send_seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0)
        fail_link();
}

void write_bytes(int fd, const void* bytes, std::size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; the default SIGPIPE would end the process.
        const ssize_t sent = ::send(fd, at, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) fail_link();
        at += sent;
        count -= static_cast<std::size_t>(sent);
    }
}

void read_bytes(int fd, void* buffer, std::size_t count, SteadyDeadline deadline) {
    auto* at = static_cast<char*>(buffer);
    while (count > 0) {
        ssize_t got = 0;
        if (!deadline) {
            got = ::recv(fd, at, count, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail_link();
        } else {
            // The time left is worked out again on each pass, so interruptions and small pieces do
            // not extend the deadline.
            const auto left = *deadline - std::chrono::steady_clock::now();
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            if (nanos <= 0) fail_link();
            pollfd wait{fd, POLLIN, 0};
            // Rounded up to whole milliseconds: 1 ns left gives (1 + 999999) / 1000000 = 1, where
            // plain division would give 0 and poll would report a time-out before the deadline.
            const int ready = ::poll(&wait, 1, static_cast<int>((nanos + 999999) / 1000000));
            if (ready < 0 && errno == EINTR) continue;
            // POLLHUP is not refused here, since bytes sent before the peer hung up can still be
            // read; recv reports the end by returning 0.
            if (ready <= 0 || (wait.revents & (POLLERR | POLLNVAL)) != 0) fail_link();
            got = ::recv(fd, at, count, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) fail_link();
        }
        at += got;
        count -= static_cast<std::size_t>(got);
    }
}

void write_message(int fd, std::string_view payload, std::size_t limit) {
    // Tested before a byte is sent, so a refused payload leaves the stream untouched. The last
    // test keeps the length within the 4 header bytes, whatever limit the caller gives.
    if (payload.empty() || payload.size() > limit || payload.size() > 0xffffffffu) fail_link();
    const auto length = static_cast<std::uint32_t>(payload.size());
    // A payload of 300 bytes gives the header 0, 0, 1, 44, since 1 * 256 + 44 = 300.
    const unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    write_bytes(fd, header, sizeof header);
    write_bytes(fd, payload.data(), payload.size());
}

std::string read_message(int fd, std::size_t limit, SteadyDeadline deadline) {
    unsigned char header[4];
    read_bytes(fd, header, sizeof header, deadline);
    // The bytes are widened before the shift because a plain unsigned char becomes a signed int,
    // which 128 or more shifted by 24 would overflow.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    // Checked before the allocation, so that the peer's number cannot ask for more memory than the
    // limit.
    if (length == 0 || length > limit) fail_link();
    std::string payload(length, '\0');
    read_bytes(fd, payload.data(), payload.size(), deadline);
    // The last bytes may arrive just as the time runs out; a message completed at or after the
    // deadline counts as failed.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) fail_link();
    return payload;
}

FrameReader::~FrameReader() {
    // Writing through volatile keeps the compiler from dropping stores to memory that is about to
    // be freed.
    volatile char* at = payload_.data();
    for (std::size_t i = 0; i < payload_.size(); ++i) at[i] = 0;
}

// The two counters carry the progress from call to call. If 3 header bytes have come, the call
// returns `more`, and the next one asks for the 1 byte still due. After `complete`, a further call
// reads nothing and returns `complete` again.
FrameReader::Step FrameReader::read_from(int fd) {
    // Up to `count` bytes without waiting: how many came, 0 when none are there yet, -1 at
    // the end of the stream or on an error.
    auto take = [fd](void* into, std::size_t count) -> ssize_t {
        for (;;) {
            const ssize_t got = ::recv(fd, into, count, MSG_DONTWAIT);
            if (got > 0) return got;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            return -1;
        }
    };
    while (header_have_ < sizeof header_) {
        const ssize_t got = take(header_ + header_have_, sizeof header_ - header_have_);
        if (got < 0) return Step::failed;
        if (got == 0) return Step::more;
        header_have_ += static_cast<std::size_t>(got);
        if (header_have_ < sizeof header_) continue;
        const std::uint32_t length = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                                     (std::uint32_t{header_[2]} << 8) | header_[3];
        if (length == 0 || length > limit_) return Step::failed;
        // Sized to the whole payload, which gives the loop below its end and keeps it from reading
        // past the frame.
        payload_.assign(length, '\0');
    }
    while (payload_have_ < payload_.size()) {
        const ssize_t got = take(payload_.data() + payload_have_, payload_.size() - payload_have_);
        if (got < 0) return Step::failed;
        if (got == 0) return Step::more;
        payload_have_ += static_cast<std::size_t>(got);
    }
    return Step::complete;
}

std::optional<platform::PeerCredentials> own_user_peer(int fd) {
    const auto credentials = platform::peer_credentials(fd);
    if (!credentials || credentials->uid != ::geteuid() || credentials->pid <= 1) return std::nullopt;
    return credentials;
}

pid_t peer(int fd) {
    const auto credentials = own_user_peer(fd);
    if (!credentials) fail_link();
    return credentials->pid;
}

AuditToken peer_audit_token(int fd) {
    const auto credentials = own_user_peer(fd);
    if (!credentials) fail_link();
    const auto token = platform::audit_token_of(*credentials);
    if (!token) fail_link();
    return *token;
}

bool peer_running(const AuditToken& token) { return platform::process_running(token); }

// A program's first admission writes its path and digest; later ones are counted, and a
// line with the count is written at its 100th connection and every 1 000th, so that a
// flood of connections writes a few lines. The programs remembered are bounded: past 256,
// a new program's line is written each time.
void log_admitted_peer(const std::string& path, const std::string& sha256) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::uint64_t> connections;
    constexpr std::size_t remembered = 256;
    std::lock_guard lock(mutex);
    // The digest is part of the key, so a program replaced at the same path counts as a new one.
    const auto at = connections.find({path, sha256});
    if (at == connections.end()) {
        if (connections.size() < remembered) connections.emplace(std::pair{path, sha256}, 1);
        std::fprintf(stderr, "companion link: peer program %s sha256 %s\n", path.c_str(), sha256.c_str());
        return;
    }
    // The first connection was stored as 1, so this is the true total: lines come at 100, 1000,
    // 2000 and so on.
    const std::uint64_t count = ++at->second;
    if (count == 100 || count % 1000 == 0)
        std::fprintf(stderr, "companion link: peer program %s sha256 %s: %llu connections\n", path.c_str(),
                     sha256.c_str(), static_cast<unsigned long long>(count));
}

void verify_code(const AuditToken& token, std::string_view requirement, bool log) {
    // A refused program and a check that could not run both come back empty, and both fail the
    // link.
    const auto admitted = platform::check_peer_program(token, requirement);
    if (!admitted) fail_link();
    if (log) log_admitted_peer(admitted->path, admitted->sha256);
}

std::string mint_token() {
    unsigned char bytes[16];
    if (!platform::secure_random(bytes, sizeof bytes)) fail_link();
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (const unsigned char byte : bytes) {
        // The high half comes first: the byte 167 is 10 * 16 + 7 and becomes "a7".
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 15]);
    }
    std::memset(bytes, 0, sizeof bytes);
    return token;
}

}  // namespace orvex::plugin::hosted_commerce

namespace orvex::plugin::companion_detail {

namespace {

// A missing or unreadable file gives an empty string, which the caller takes as no record. The
// line is not trimmed, so trailing blanks would become part of the digest.
std::string first_line(const std::string& path) {
    std::ifstream recorded(path);
    std::string line;
    std::getline(recorded, line);
    return line;
}

// Keeps the final slash: "/a/b.so" gives "/a/". Without a slash, npos + 1 wraps to 0 and the
// result is empty.
std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

}  // namespace

std::string recorded_standalone_digest(const std::string& module, const std::string& program) {
    std::string digest;
    // A relative module path is passed over, as it would be resolved against the current
    // directory.
    if (!module.empty() && module[0] == '/')
        digest = first_line(folder_of(module) + "../Resources/" + standalone_digest_file);
    if (digest.empty() && !program.empty()) digest = first_line(folder_of(program) + standalone_digest_file);
    return digest;
}

// The standalone program's digest is recorded at install time (and by the build tree for
// its own program): inside the plug-in's bundle, for a plug-in loaded by a host, and beside
// the program for the standalone application's own programs.
const std::string& signature_requirement() {
    static const std::string text = [] {
        Dl_info module{};
        std::string module_path;
        // dladdr on this function's own address names the module that contains it, which in a
        // plug-in is the plug-in's library and not the host's program.
        if (::dladdr(reinterpret_cast<const void*>(&signature_requirement), &module) != 0 && module.dli_fname != nullptr)
            module_path = module.dli_fname;
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string program = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
        // Without a record the text ends after "sha256 ", which the program check refuses, so a
        // missing record admits no program.
        return "sha256 " + recorded_standalone_digest(module_path, program);
    }();
    return text;
}

const std::string& host_requirement() {
    static const std::string text = hosted_commerce::platform::host_requirement_text;
    return text;
}


}  // namespace orvex::plugin::companion_detail
