#include "app/shell/platform/instance_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orvex::plugin::platform {

namespace {

bool private_folder(std::filesystem::path const& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

sockaddr_un address_of(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const& text = path.native();
    if (text.size() + 1 > sizeof(address.sun_path)) throw std::runtime_error("The instance socket path is too long.");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int const r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

int try_connect(std::filesystem::path const& path) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto const address = address_of(path);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::filesystem::path InstanceRelay::socket_path(std::string const& name) {
    std::string file;
    for (char c : name) file += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
    file += ".instance";
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        std::filesystem::path const folder(runtime);
        if (private_folder(folder)) return folder / file;
    }
    std::filesystem::path const folder = "/tmp/com.orvexaudio.desktop-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create the private instance folder.");
    if (!private_folder(folder)) throw std::runtime_error("The instance folder is not private to this user.");
    return folder / file;
}

InstanceRelay::InstanceRelay(std::filesystem::path path, std::function<void(std::string)> deliver)
    : path_(std::move(path)), deliver_(std::move(deliver)) {
    auto const address = address_of(path_);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        // Replace only a dead socket of ours; a live instance keeps its own.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            throw std::runtime_error("Something else holds the instance socket's name.");
        if (int const live = try_connect(path_); live >= 0) {
            ::close(live);
            throw std::runtime_error("Another instance is listening.");
        }
        ::unlink(path_.c_str());
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::runtime_error("Cannot create the instance socket.");
    mode_t const old = ::umask(077);
    int const bound = ::bind(listener_, reinterpret_cast<sockaddr const*>(&address), sizeof(address));
    ::umask(old);
    if (bound != 0 || ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
        throw std::runtime_error("Cannot listen on the instance socket.");
    }
    thread_ = std::thread([this] { run(); });
}

InstanceRelay::~InstanceRelay() {
    char const stop = 1;
    [[maybe_unused]] auto const written = ::write(wake_[1], &stop, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // Remove the socket only while it is still ours.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path_.c_str());
}

void InstanceRelay::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        int const fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!same_user(fd)) {
            ::close(fd);
            continue;
        }
        // One message per connection, ended by the peer's shutdown; a slow or oversized
        // sender is dropped.
        std::string text;
        bool complete = false;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buffer[4096];
        while (wait_for(fd, POLLIN, deadline)) {
            ssize_t const n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            if (text.size() + static_cast<std::size_t>(n) > kMaximumBytes) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (complete) {
            char const ack = 1;
            [[maybe_unused]] auto const sent = ::send(fd, &ack, 1, MSG_NOSIGNAL);
        }
        ::close(fd);
        if (complete && deliver_) deliver_(std::move(text));
    }
}

bool InstanceRelay::claim(std::filesystem::path const& socket) {
    std::string const path = socket.string() + ".lock";
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Held (the descriptor left open) for the rest of the process.
    return true;
}

bool InstanceRelay::send(std::filesystem::path const& path, std::string const& text, int wait_ms) {
    if (text.size() > kMaximumBytes) return false;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int const fd = try_connect(path);
        if (fd >= 0) {
            bool ok = same_user(fd);
            std::size_t done = 0;
            while (ok && done < text.size()) {
                ssize_t const n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ok = false;
                else done += static_cast<std::size_t>(n);
            }
            char ack = 0;
            ok = ok && ::shutdown(fd, SHUT_WR) == 0 && wait_for(fd, POLLIN, deadline) && ::read(fd, &ack, 1) == 1 && ack == 1;
            ::close(fd);
            return ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace orvex::plugin::platform
