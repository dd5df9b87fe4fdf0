// The service's half of the handshake: authenticate one accepted connection, give it a
// session id and hand it to the handler of its session kind.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "client/handshake.hpp"
#include "gateway/service_log.hpp"
#include "pedalboard/budget.hpp"
#include "service/probe_server_impl.hpp"
#include "service/refusal.hpp"

namespace orvex::service {

namespace proto = orvex::engine::protocol;

namespace {

// Compares two texts in time that does not depend on where they differ.
bool same_token(const std::string& presented, const std::string& expected) noexcept {
    const std::size_t longer = presented.size() > expected.size() ? presented.size() : expected.size();
    unsigned difference = static_cast<unsigned>(presented.size() ^ expected.size());
    for (std::size_t i = 0; i < longer; ++i) {
        const auto a = static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
        const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

}  // namespace

void ProbeServer::Impl::log_session(std::uint64_t session_id, const std::string& text) const noexcept {
    if (!options.session_log) return;
    try {
        options.session_log("Engine session " + std::to_string(session_id) + " " + text);
    } catch (...) {
    }
}

void ProbeServer::Impl::serve_client(int descriptor, std::uint64_t place) {
    std::string token;
    std::uint64_t served_session = 0;
    link::Frame hello;
    bool in_session = false;  // holds one of the `maximum_clients` places
    try {
        link::WipeOnExit<std::string> token_guard(token);
        try {
            link::set_socket_timeout(descriptor, 2000);
            unsigned uid = 0;
            if (!link::peer_user(descriptor, uid)) {
                throw AuthenticationError("cannot verify local service peer identity");
            }
            if (uid != ::geteuid()) throw AuthenticationError("client belongs to a different user");

            // The whole handshake, however slowly its bytes come, has one deadline.
            const std::function<bool()> stopping = [this] { return stop_requested.load(std::memory_order_acquire); };
            const link::GraphPreparationWait handshake{
                &stopping, std::chrono::steady_clock::now() + std::chrono::milliseconds(options.handshake_timeout_ms)};
            hello = link::read_frame(descriptor, nullptr, false, nullptr, 0, &handshake);
            const link::SessionKind kind = link::parse_hello(hello, token);
            link::wipe_bytes(hello.payload);

            bool admitted = false;
            if (same_token(token, options.token)) {
                // Authenticated: from the pre-authentication queue to a session's place.
                std::lock_guard lock(mutex);
                leave_pending(place);
                if (sessions.load() < options.maximum_clients) {
                    sessions.fetch_add(1);
                    in_session = admitted = true;
                }
            }
            if (!same_token(token, options.token)) {
                link::write_frame(descriptor, link::authentication_error_header(),
                                  link::authentication_error_payload(), false);
                rejected_clients.fetch_add(1, std::memory_order_relaxed);
            } else if (!admitted) {
                // Every session's place is taken: closed unanswered.
                rejected_clients.fetch_add(1, std::memory_order_relaxed);
            } else {
                std::uint64_t session_id = next_session_id.fetch_add(1, std::memory_order_relaxed);
                if (session_id == 0) session_id = next_session_id.fetch_add(1, std::memory_order_relaxed);
                link::write_frame(descriptor, link::hello_ack_header(session_id),
                                  link::hello_ack_payload(session_id, options.pooled_runtime,
                                                          options.runtime_image_sha256, options.arm_host_sha256),
                                  false);
                authenticated_clients.fetch_add(1, std::memory_order_relaxed);
                const link::Frame ping = link::read_frame(descriptor, nullptr, false, nullptr, 0, &handshake);
                link::validate_ping(ping, session_id);
                link::write_frame(descriptor, link::pong_header(session_id), link::pong_payload(), false);
                link::WipeOnExit<std::string>::wipe(token);
                served_session = session_id;
                if (kind == link::SessionKind::gateway) {
                    // What the connection's workers log is logged once per connection.
                    const ScopedLogContext logging(std::make_shared<LogContext>());
                    serve_gateway(descriptor, session_id);
                } else if (kind == link::SessionKind::lifecycle) {
                    serve_lifecycle(descriptor, session_id);
                }
            }
        } catch (const AuthenticationError& error) {
            rejected_clients.fetch_add(1, std::memory_order_relaxed);
            log_session(served_session, std::string("refused a client: ") + error.what());
        } catch (const ConnectionClosed&) {
        } catch (const std::exception& error) {
            if (!stop_requested.load(std::memory_order_acquire)) {
                connection_failures.fetch_add(1, std::memory_order_relaxed);
                std::string line = std::string("ended on a failure: ") + error.what();
                const std::string detail = refusal_detail(error);
                if (!detail.empty()) line += " (" + detail + ")";
                log_session(served_session, line);
            }
        } catch (...) {
            if (!stop_requested.load(std::memory_order_acquire)) {
                connection_failures.fetch_add(1, std::memory_order_relaxed);
                log_session(served_session, "ended on an unknown failure");
            }
        }
    } catch (...) {
    }
    link::wipe_bytes(hello.payload);
    {
        // Out of the queue (or the session's place) before the descriptor goes, so that the
        // accept thread never shuts down a descriptor that is closed or reused.
        std::lock_guard lock(mutex);
        leave_pending(place);
        active_clients.fetch_sub(1);
        if (in_session) sessions.fetch_sub(1);
    }
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
}

}  // namespace orvex::service
