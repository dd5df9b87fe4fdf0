#pragma once
// The probe server's private state, shared by the accept loop, the handshake of each
// connection (serve_client) and the session handlers it hands connections to
// (serve_gateway, serve_lifecycle), each defined in its own source file.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/probe_server.hpp"

namespace orvex::service {

struct ProbeServer::Impl {
    struct ClientThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    explicit Impl(ProbeServerOptions moved);
    ~Impl();

    ProbeServerOptions options;
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint64_t> accepted_clients{0};
    std::atomic<std::uint64_t> authenticated_clients{0};
    std::atomic<std::uint64_t> rejected_clients{0};
    std::atomic<std::uint64_t> connection_failures{0};
    std::atomic<std::uint16_t> active_clients{0};
    std::atomic<std::uint16_t> peak_clients{0};
    std::atomic<std::uint16_t> sessions{0};  // authenticated connections (under `mutex`)
    std::atomic<std::uint64_t> next_session_id{1};
    std::atomic<bool> endpoint_bound{false};
    std::atomic<bool> admission_stopped{false};
    std::atomic<bool> drain_requested{false};
    std::atomic<std::uint64_t> token_repairs{0};
    std::atomic<std::uint64_t> graph_activations{0};
    std::atomic<std::uint64_t> graph_rejections{0};
    std::mutex mutex;
    int listener = -1;
    std::uint32_t bound_device = 0;
    std::uint64_t bound_inode = 0;
    std::int64_t next_token_check_ns = 0;
    std::thread accept_thread;
    std::list<ClientThread> clients;
    // Connections not yet authenticated, oldest first (under `mutex`): their descriptors,
    // so that the oldest can be shut down when a new one needs its place.
    std::map<std::uint64_t, int> pending;
    std::uint64_t next_pending = 0;
    // Set when the listener failed; the text under `mutex`.
    std::atomic<bool> listener_failed{false};
    std::string listener_failure;

    void accept_loop();
    void reap_clients();
    void token_upkeep();
    void fail_listener(const std::string& reason);

    // Handshake and dispatch of one accepted connection (`pending` names its place in the
    // pre-authentication queue); catches everything, closes it.
    void serve_client(int descriptor, std::uint64_t pending);
    // Under `mutex`: leaves the pre-authentication queue; true when it was still there.
    bool leave_pending(std::uint64_t pending) noexcept;
    // One line to the session log (when configured); never throws.
    void log_session(std::uint64_t session_id, const std::string& text) const noexcept;
    // The session handlers after the handshake (they return when the session ends).
    void serve_gateway(int descriptor, std::uint64_t session_id);
    void serve_lifecycle(int descriptor, std::uint64_t session_id);
};

}  // namespace orvex::service
