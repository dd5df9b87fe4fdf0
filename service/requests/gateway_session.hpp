#pragma once
// One gateway session of the engine service link, served on its connection's thread:
// the connection state, the gateway views and the request handlers. A connection owns
// at most one effect instance or one graph, which is destroyed however the session ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/link.hpp"
#include "gateway/effect_gateway.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "platform/audio_thread_policy.hpp"
#include "service/probe_server_impl.hpp"

namespace orvex::service::requests {

namespace proto = orvex::engine::protocol;

// The connection thread's real-time policy for imminent 128-frame graph blocks. The
// frame reader's hold covers the policy and, while RealtimeKit's answer for the thread is
// awaited, that answer: both are given back at the same points.
struct GraphRequestPriority {
    ScopedAudioThreadPolicy policy;
    link::NativeGraphRequestPriority hold;  // what the frame reader sees
    bool unavailable = false;

    GraphRequestPriority() {
        hold.restore = [this] { policy.reset(); };
    }
    GraphRequestPriority(const GraphRequestPriority&) = delete;
    GraphRequestPriority& operator=(const GraphRequestPriority&) = delete;
    ~GraphRequestPriority() {
        hold.release();
        policy.reset();
    }
    bool armed() const noexcept { return policy.armed(); }
};

class GatewaySession {
public:
    GatewaySession(ProbeServer::Impl& server, int descriptor, std::uint64_t session_id);

    // Serves requests until the session ends; throws on every failure.
    void run();

    // Outcome of one handler.
    enum class Next : std::uint8_t { more, end };

private:
    // Single-instance requests.
    Next resolve_effect();
    Next negotiate_control_mapping();
    Next create();
    Next set_controls();
    Next process();
    Next destroy();
    // Graph set-up.
    Next graph_negotiate();
    Next graph_controls_negotiate();
    Next graph_create();
    Next graph_controls();
    // Graph audio.
    Next graph_process();
    Next q128_burst();

    bool preparation_canceled() const;
    // Answers the request being served with a refusal of `code` carrying the error's text
    // (logged with `what`); the session goes on.
    Next refuse(std::string_view code, const char* what, const std::exception& error);
    proto::FrameHeader response_header(proto::MessageType type) const;
    void send_response(proto::MessageType type, std::span<const std::uint8_t> payload);
    void send_json(proto::MessageType type, const orvex::json::Value& value);
    void send_burst_results(std::span<const pedalboard::BlockResult> results, std::size_t base,
                            std::uint64_t burst_sequence, std::uint64_t burst_position,
                            std::span<const std::int64_t> deadlines,
                            std::span<const std::vector<float>> inputs);

    ProbeServer::Impl& server_;
    int descriptor_;
    std::uint64_t session_id_;

    std::shared_ptr<EffectGatewayBackend> gateway_;
    std::shared_ptr<GraphGatewayBackend> graph_;
    std::shared_ptr<PedalboardGateway> pedalboard_;

    link::FrameReader reader_;
    link::Frame request_;
    std::vector<std::uint8_t> response_bytes_;  // reused from block to block

    std::uint64_t owned_instance_ = 0;
    std::uint64_t owned_generation_ = 0;
    bool control_mapping_negotiated_ = false;
    bool graph_negotiated_ = false;
    std::uint32_t graph_protocol_version_ = 1;
    std::uint16_t node_limit_ = 8;
    std::uint16_t worker_limit_ = 0;
    bool native_models_negotiated_ = false;
    bool q128_burst_requested_ = false;
    bool q128_stream_requested_ = false;
    bool graph_controls_negotiated_ = false;
    std::uint8_t q128_channels_ = 0;
    bool native_priority_enabled_ = false;
    std::uint64_t expected_graph_payload_bytes_ = 0;
    GraphRequestPriority priority_;
};

}  // namespace orvex::service::requests
