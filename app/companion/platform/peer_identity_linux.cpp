#include "app/companion/platform/peer_identity.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace orvex::plugin::hosted_commerce::platform {

namespace {
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | at[i];
    return value;
}
}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<std::uint64_t> process_start_time(pid_t pid, bool* unavailable) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (unavailable != nullptr) *unavailable = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
        return std::nullopt;
    }
    char text[4096];
    ssize_t got = 0;
    do got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return std::nullopt;
    const std::string_view stat(text, static_cast<std::size_t>(got));
    // The command name (field 2) may hold spaces and parentheses: fields count from the
    // last ')'. Field 22 is the start time, the 20th field after it.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos) return std::nullopt;
    std::size_t at = close_paren + 1;
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string_view::npos) return std::nullopt;
    }
    ++at;
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(stat.data() + at, stat.data() + stat.size(), start);
    if (error != std::errc{} || end == stat.data() + at) return std::nullopt;
    return start;
}

std::optional<std::array<std::uint8_t, 32>> audit_token_of(const PeerCredentials& peer, bool* unavailable) {
    const auto start = process_start_time(peer.pid, unavailable);
    if (!start) return std::nullopt;
    std::array<std::uint8_t, 32> token{};
    put32(token.data(), static_cast<std::uint32_t>(peer.pid));
    put32(token.data() + 4, peer.uid);
    put32(token.data() + 8, peer.gid);
    put32(token.data() + 12, static_cast<std::uint32_t>(*start >> 32));
    put32(token.data() + 16, static_cast<std::uint32_t>(*start));
    return token;
}

bool process_running(const std::array<std::uint8_t, 32>& token) {
    const pid_t pid = token_pid(token);
    if (pid <= 0) return false;
    const auto start = process_start_time(pid);
    return start && *start == token_start_time(token);
}

pid_t token_pid(const std::array<std::uint8_t, 32>& token) { return static_cast<pid_t>(get32(token.data())); }

std::uint64_t token_start_time(const std::array<std::uint8_t, 32>& token) {
    return (static_cast<std::uint64_t>(get32(token.data() + 12)) << 32) | get32(token.data() + 16);
}

}  // namespace orvex::plugin::hosted_commerce::platform
