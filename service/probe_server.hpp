#pragma once
// The service end of the engine service link: owns the listening socket kova.sock in the
// private per-user directory, serves each accepted connection on a thread of its own,
// keeps the auth-token file in place, and counts what happens for the summaries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "gateway/effect_gateway.hpp"
#include "service/lifecycle.hpp"

namespace orvex::service {

struct ProbeServerOptions {
    std::filesystem::path endpoint;
    std::filesystem::path token_file;
    std::string token;
    std::string runtime_image_sha256;
    std::string arm_host_sha256;
    // Sessions served at once: authenticated connections. A connection that has not
    // authenticated yet waits in a queue of its own, of at most `maximum_pending_handshakes`
    // (the oldest gives way to a new one), and has `handshake_timeout_ms` from its accept
    // to finish the handshake; it never takes a session's place.
    std::uint16_t maximum_clients = 16;
    std::uint16_t maximum_pending_handshakes = 32;
    std::int64_t handshake_timeout_ms = 2000;
    std::shared_ptr<EffectGatewayBackend> gateway;
    LifecycleIdentity lifecycle_identity;
    std::function<LifecycleActivity()> lifecycle_activity;
    std::int64_t token_upkeep_interval = 2000;
    bool pooled_runtime = false;
    bool graph_routes_permitted = false;
    std::string pinned_graph_sha256;
    bool graph_routes = false;
    bool require_pinned_graph = false;
    // Receives one line (no newline) for every session that ends on a failure, and for
    // every graph the service refuses with a typed rejection: the session id and the
    // reason. Called from connection threads, one call per line; empty logs nothing.
    std::function<void(const std::string&)> session_log;
};

struct ProbeServerStats {
    std::uint64_t accepted_clients = 0;
    std::uint64_t authenticated_clients = 0;
    std::uint64_t rejected_clients = 0;
    std::uint64_t connection_failures = 0;
    std::uint16_t active_clients = 0;      // connections being served (handshakes included)
    std::uint16_t peak_clients = 0;
    std::uint16_t sessions = 0;            // of them authenticated (at most maximum_clients)
    std::uint16_t pending_handshakes = 0;  // of them not yet authenticated
    std::uint64_t token_repairs = 0;
    std::uint64_t graph_activations = 0;
    std::uint64_t graph_rejections = 0;
};

class ProbeServer {
public:
    explicit ProbeServer(ProbeServerOptions options);
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;
    ~ProbeServer();

    // Binds the endpoint and starts accepting. A leftover socket of ours on which nothing
    // accepts any more (a crashed or killed earlier run) is removed first; any other
    // object at the path is refused and left alone.
    void start();
    // Stops accepting, joins every thread and removes the socket file this server made.
    void stop();
    ProbeServerStats stats() const;
    bool drain_requested() const noexcept;
    // True once the listener failed and the server accepts no new connections; the
    // service program then stops with its failure line. listener_failure() names why.
    bool listener_failed() const noexcept;
    std::string listener_failure() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::service
