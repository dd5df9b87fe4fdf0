// The probe server: listening socket, accept loop, connection threads, token upkeep.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/link.hpp"
#include "client/location.hpp"
#include "client/platform/link_platform.hpp"
#include "platform/thread_qos.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "service/probe_server_impl.hpp"

namespace orvex::service {

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_hex_identity(const std::string& text) { return link::is_token_text(text); }

// True when something accepts (or queues) connections on the socket at `path`; false
// when the kernel refuses the connection because no one listens any more.
bool someone_listens(const std::filesystem::path& path) {
    link::Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return true;  // cannot tell: treat it as live
    sockaddr_un address{};
    link::unix_address(path, address);
    int result;
    do {
        result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return !(result != 0 && errno == ECONNREFUSED);
}

}  // namespace

ProbeServer::Impl::Impl(ProbeServerOptions moved) : options(std::move(moved)) {
    std::array<std::uint8_t, 32> random{};
    std::uint64_t start = 1;
    if (platform::secure_random_bytes(random.data(), random.size())) std::memcpy(&start, random.data(), sizeof start);
    if (start == 0 || start == 1) start = 1;
    next_session_id.store(start, std::memory_order_relaxed);
}

ProbeServer::Impl::~Impl() { link::WipeOnExit<std::string>::wipe(options.token); }

ProbeServer::ProbeServer(ProbeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    const ProbeServerOptions& o = impl_->options;
    const bool pedalboard_gateway = dynamic_cast<PedalboardGateway*>(o.gateway.get()) != nullptr;
    bool valid = o.maximum_clients >= 1 && o.maximum_clients <= 64 && o.maximum_pending_handshakes >= 1 &&
                 o.handshake_timeout_ms >= 1 && o.handshake_timeout_ms <= 30000 && is_hex_identity(o.token) &&
                 is_hex_identity(o.runtime_image_sha256) && is_hex_identity(o.arm_host_sha256);
    if (!o.pinned_graph_sha256.empty()) {
        valid = valid && is_hex_identity(o.pinned_graph_sha256) && o.pooled_runtime && o.graph_routes_permitted &&
                pedalboard_gateway;
    }
    valid = valid && (!o.require_pinned_graph || !o.pinned_graph_sha256.empty());
    valid = valid && (!o.graph_routes || (o.pooled_runtime && o.graph_routes_permitted && pedalboard_gateway));
    if (!valid) {
        impl_.reset();
        throw std::invalid_argument("invalid local service probe configuration");
    }
}

ProbeServer::~ProbeServer() {
    if (impl_) stop();
}

void ProbeServer::start() {
    Impl& impl = *impl_;
    if (impl.listener >= 0) throw std::logic_error("local service is already running");
    const std::filesystem::path& endpoint = impl.options.endpoint;
    link::validate_private_parent(endpoint);

    struct stat existing {};
    if (::lstat(endpoint.c_str(), &existing) == 0) {
        // Only our own socket in our private directory on which nothing accepts any more
        // (left behind by a run that crashed or was killed) is taken away.
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid() || someone_listens(endpoint)) {
            throw std::runtime_error("local service endpoint already exists");
        }
        struct stat again {};
        if (::lstat(endpoint.c_str(), &again) == 0) {
            if (again.st_dev != existing.st_dev || again.st_ino != existing.st_ino ||
                ::unlink(endpoint.c_str()) != 0) {
                throw std::runtime_error("local service endpoint already exists");
            }
        } else if (errno != ENOENT) {
            throw std::runtime_error("local service endpoint already exists");
        }
    } else if (errno != ENOENT) {
        throw std::runtime_error("local service endpoint already exists");
    }

    sockaddr_un address{};
    link::unix_address(endpoint, address);
    link::Socket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!socket) throw std::runtime_error("cannot create local service listener");
    link::protect_socket_descriptor(socket.get());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind local service endpoint");
    }
    if (::chmod(endpoint.c_str(), 0600) != 0 || ::listen(socket.get(), impl.options.maximum_clients) != 0) {
        ::unlink(endpoint.c_str());
        throw std::runtime_error("cannot protect or listen on local service endpoint");
    }
    struct stat bound {};
    if (::lstat(endpoint.c_str(), &bound) != 0) {
        ::unlink(endpoint.c_str());
        throw std::runtime_error("cannot inspect the bound local service endpoint");
    }
    impl.bound_device = static_cast<std::uint32_t>(bound.st_dev);
    impl.bound_inode = static_cast<std::uint64_t>(bound.st_ino);
    impl.next_token_check_ns = 0;

    impl.endpoint_bound.store(true, std::memory_order_release);
    impl.stop_requested.store(false, std::memory_order_release);
    impl.admission_stopped.store(false, std::memory_order_release);
    impl.drain_requested.store(false, std::memory_order_release);
    impl.listener_failed.store(false, std::memory_order_release);
    impl.listener = socket.release();
    try {
        impl.accept_thread = std::thread([&impl] {
            orvex::platform::name_current_thread("engine-accept");
            impl.accept_loop();
        });
    } catch (...) {
        ::close(impl.listener);
        impl.listener = -1;
        ::unlink(endpoint.c_str());
        impl.endpoint_bound.store(false, std::memory_order_release);
        throw;
    }
}

void ProbeServer::stop() {
    Impl& impl = *impl_;
    impl.stop_requested.store(true, std::memory_order_release);
    if (impl.accept_thread.joinable()) impl.accept_thread.join();
    if (impl.listener >= 0) {
        ::shutdown(impl.listener, SHUT_RDWR);
        ::close(impl.listener);
        impl.listener = -1;
    }
    for (auto& client : impl.clients) {
        if (client.thread.joinable()) client.thread.join();
    }
    impl.clients.clear();
    if (impl.endpoint_bound.exchange(false, std::memory_order_acq_rel)) {
        // Remove the socket file only while it is still the one this server bound: a
        // socket another process put at the path stays.
        struct stat info {};
        if (::lstat(impl.options.endpoint.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            static_cast<std::uint32_t>(info.st_dev) == impl.bound_device &&
            static_cast<std::uint64_t>(info.st_ino) == impl.bound_inode) {
            ::unlink(impl.options.endpoint.c_str());
        }
    }
}

ProbeServerStats ProbeServer::stats() const {
    const Impl& impl = *impl_;
    ProbeServerStats s;
    s.accepted_clients = impl.accepted_clients.load();
    s.authenticated_clients = impl.authenticated_clients.load();
    s.rejected_clients = impl.rejected_clients.load();
    s.connection_failures = impl.connection_failures.load();
    s.active_clients = impl.active_clients.load();
    s.peak_clients = impl.peak_clients.load();
    s.sessions = impl.sessions.load();
    {
        std::lock_guard lock(impl_->mutex);
        s.pending_handshakes = static_cast<std::uint16_t>(impl_->pending.size());
    }
    s.token_repairs = impl.token_repairs.load();
    s.graph_activations = impl.graph_activations.load();
    s.graph_rejections = impl.graph_rejections.load();
    return s;
}

bool ProbeServer::drain_requested() const noexcept { return impl_->drain_requested.load(std::memory_order_acquire); }

bool ProbeServer::listener_failed() const noexcept { return impl_->listener_failed.load(std::memory_order_acquire); }

std::string ProbeServer::listener_failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->listener_failure;
}

// ---- accept thread ----------------------------------------------------------------------

void ProbeServer::Impl::fail_listener(const std::string& reason) {
    connection_failures.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex);
        listener_failure = reason;
    }
    listener_failed.store(true, std::memory_order_release);
}

void ProbeServer::Impl::accept_loop() {
    while (!stop_requested.load(std::memory_order_acquire)) {
        token_upkeep();
        pollfd entry{listener, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 100);
        if (stop_requested.load(std::memory_order_acquire)) return;
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_listener(std::string("local service listener failed: ") + std::strerror(errno));
            return;
        }
        if (ready == 0) continue;
        if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (entry.revents & POLLIN) == 0) {
            fail_listener("local service listener failed: the listening socket reported an error");
            return;
        }
        const int descriptor = ::accept(listener, nullptr, nullptr);
        if (descriptor < 0) {
            if (errno != EINTR) connection_failures.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        link::Socket connection(descriptor);
        if (stop_requested.load(std::memory_order_acquire)) return;
        try {
            link::protect_socket_descriptor(connection.get());
        } catch (const std::exception&) {
            rejected_clients.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        reap_clients();
        std::uint64_t place = 0;
        {
            std::lock_guard lock(mutex);
            if (admission_stopped.load(std::memory_order_acquire) || stop_requested.load(std::memory_order_acquire)) {
                continue;
            }
            accepted_clients.fetch_add(1, std::memory_order_relaxed);
            const std::uint16_t now_active = static_cast<std::uint16_t>(active_clients.fetch_add(1) + 1);
            std::uint16_t peak = peak_clients.load();
            while (now_active > peak && !peak_clients.compare_exchange_weak(peak, now_active)) {
            }
            // An unauthenticated connection waits in the pre-authentication queue, never in
            // a session's place; when the queue is full the oldest waiter gives way.
            if (pending.size() >= options.maximum_pending_handshakes) {
                ::shutdown(pending.begin()->second, SHUT_RDWR);
                pending.erase(pending.begin());
                rejected_clients.fetch_add(1, std::memory_order_relaxed);
            }
            place = ++next_pending;
            pending.emplace(place, connection.get());
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        const int served = connection.release();
        try {
            std::thread thread([this, served, place, finished] {
                orvex::platform::name_current_thread("engine-session");
                serve_client(served, place);
                finished->store(true, std::memory_order_seq_cst);
            });
            try {
                clients.push_back(ClientThread{std::move(thread), finished});
            } catch (...) {
                // The thread owns the descriptor now; it ends by itself.
                thread.join();
                rejected_clients.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            leave_pending(place);
            active_clients.fetch_sub(1);
            rejected_clients.fetch_add(1, std::memory_order_relaxed);
            ::shutdown(served, SHUT_RDWR);
            ::close(served);
        }
    }
}

bool ProbeServer::Impl::leave_pending(std::uint64_t place) noexcept { return pending.erase(place) != 0; }

void ProbeServer::Impl::reap_clients() {
    for (auto it = clients.begin(); it != clients.end();) {
        if (it->finished->load(std::memory_order_seq_cst)) {
            if (it->thread.joinable()) it->thread.join();
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

void ProbeServer::Impl::token_upkeep() {
    if (options.token_upkeep_interval <= 0) return;
    const std::int64_t now = steady_now_ns();
    if (now < next_token_check_ns) return;
    next_token_check_ns = now + options.token_upkeep_interval * 1000000;
    const auto socket_is_ours = [this] {
        struct stat info {};
        return ::lstat(options.endpoint.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
               static_cast<std::uint32_t>(info.st_dev) == bound_device &&
               static_cast<std::uint64_t>(info.st_ino) == bound_inode;
    };
    if (!socket_is_ours()) return;
    try {
        if (keep_private_token_file(options.token_file, options.token, 21600) != TokenUpkeep::restored) return;
        if (socket_is_ours()) {
            token_repairs.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Another socket took the endpoint while the file was being restored: the token must
        // not stay where that socket's clients would read it.
        if (load_private_token_file(options.token_file) == options.token) ::unlink(options.token_file.c_str());
    } catch (...) {
    }
}

}  // namespace orvex::service
