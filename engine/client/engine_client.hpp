#pragma once
// The application's end of the engine service link: one authenticated connection to the
// per-user engine service, over which the client owns at most one effect instance or one
// pedalboard graph. Every operation sends one request and waits for its response on the
// calling thread; responses are checked strictly and refusals become typed exceptions.
//
// Not thread-safe: one thread uses a client at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/location.hpp"
#include "client/messages.hpp"
#include "gateway/effect_gateway.hpp"
#include "gateway/prepared_graph.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::service {

class EngineClient {
public:
    using Q128Transport = orvex::service::Q128Transport;

    // Connects with `timeout_ms` (1 to 30000) and runs the gateway handshake.
    EngineClient(const Location& location, std::int64_t timeout_ms);
    EngineClient(EngineClient&& other) noexcept;
    EngineClient& operator=(EngineClient&& other) noexcept;
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;
    // Sends DESTROY when something is owned (errors ignored), then closes.
    ~EngineClient();

    std::uint64_t session_id() const noexcept;

    std::uint64_t resolve_effect(const std::string& effect_sha256);
    void negotiate_control_mapping();
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& request);
    GatewayControlResult set_controls(const GatewayControlRequest& request);
    GatewayProcessResult process_block(const GatewayProcessRequest& request);
    void destroy_instance();

    GraphLimits negotiate_graph(bool native_models);
    GraphLimits negotiate_graph(bool native_models, Q128Transport transport);
    GraphLimits negotiate_private_q128_graph(bool native_models);
    GraphLimits negotiate_streamed_q128_graph(bool native_models);
    void negotiate_graph_controls();
    GraphInstanceInfo create_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                   const std::function<bool()>& cancel);
    GraphControlResult set_graph_controls(const GraphControlRequest& request);
    GraphProcessResult process_graph(std::uint64_t generation, const GatewayProcessRequest& request);
    std::vector<GraphProcessResult> process_private_q128_graph(
        std::uint64_t generation, std::uint64_t first_sequence, std::uint64_t first_sample_position,
        std::span<const pedalboard::BurstQuantum> quanta,
        const std::function<void(std::span<const GraphProcessResult>)>& deliver);

    // How long a cancellable create exchange may wait (30 s). Tests shorten it.
    void set_create_wait_for_testing(std::chrono::milliseconds wait);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::service
