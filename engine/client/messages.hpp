#pragma once
// The payloads of the engine service link after the handshake: the single-effect
// instance messages (RESOLVE_EFFECT, CONTROL_MAPPING_NEGOTIATE, CREATE, SET_CONTROLS,
// PROCESS, DESTROY) and the graph messages (GRAPH_NEGOTIATE, GRAPH_CREATE with its
// typed rejections, GRAPH_CONTROLS_NEGOTIATE, GRAPH_CONTROLS, GRAPH_PROCESS, Q128_BURST).
//
// The encoders and parsers are shared by both ends: the client encodes requests and
// checks results, the service parses requests and encodes results with the same code.
// Every parser refuses with IncompatibleError and changes no state.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/link.hpp"
#include "gateway/effect_gateway.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::service {

// The audio route a graph client asks for.
enum class Q128Transport : std::uint32_t { standard = 0, private_q128 = 1, streamed_q128 = 2 };

// One block of a parsed Q128 burst.
struct PrivateBurstBlock {
    std::uint64_t deadline = 0;
    GraphProcessResult result;
};

namespace link {

inline constexpr std::size_t kProcessHeadBytes = 40;
inline constexpr std::size_t kGraphTrailerBytes = 16;
inline constexpr std::size_t kBurstHeadBytes = 8;
inline constexpr std::uint8_t kStreamedPrefixMarker = 5;

// ---- instance messages ----------------------------------------------------------------

std::vector<std::uint8_t> process_payload(const GatewayProcessRequest& request);
// The same appended to `bytes` (whose storage is then reused from block to block).
void append_process_payload(std::vector<std::uint8_t>& bytes, const GatewayProcessRequest& request);
// Writes the service's fields of a PROCESS_RESULT into bytes made by process_payload (the
// PROCESS part of a payload: its first 40 bytes).
void set_process_result_fields(std::span<std::uint8_t> bytes, std::uint64_t completed_at,
                               std::uint32_t processing_ns, bool bypassed);
GatewayProcessResult parse_process_payload(const Frame& frame, std::uint64_t expected_instance, bool result);
// The same on bare bytes with the header's sequence given.
GatewayProcessResult parse_process_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                         std::uint64_t expected_instance, bool result);

std::vector<std::uint8_t> destroy_payload(std::uint64_t instance_id, bool result);
std::uint64_t parse_destroy_payload(std::span<const std::uint8_t> bytes, bool result);

orvex::json::Value knob_json(const std::vector<GatewayKnobValue>& knobs);
orvex::json::Value switch_json(const std::vector<GatewaySwitchValue>& switches);

std::vector<std::uint8_t> resolve_effect_payload(std::string_view effect_sha256);
std::uint64_t parse_resolve_effect_result(std::span<const std::uint8_t> bytes, std::string_view effect_sha256);

std::vector<std::uint8_t> control_mapping_negotiate_payload();
void parse_control_mapping_negotiate_result(std::span<const std::uint8_t> bytes);

// True when the request's mapping is the default one (mask 1023, legacy-raw-pass).
bool is_default_mapping(std::uint16_t active_knobs, const appliance::ControlMapping& mapping) noexcept;
// Checks a CREATE before it is sent and returns its payload.
std::vector<std::uint8_t> create_payload(const GatewayCreateRequest& request);
GatewayInstanceInfo parse_create_result(std::span<const std::uint8_t> bytes, const GatewayCreateRequest& request);

// SET_CONTROLS as the client writes it (request checks are the client's).
std::vector<std::uint8_t> set_controls_payload(const GatewayControlRequest& request);
GatewayControlResult parse_control_result(std::span<const std::uint8_t> bytes, const GatewayControlRequest& request,
                                          std::uint64_t last_engine_state_revision);

// ---- graph messages ---------------------------------------------------------------------

std::vector<std::uint8_t> graph_negotiate_payload(std::uint32_t version, bool native_models, Q128Transport transport);
GraphLimits parse_graph_negotiate_result(std::span<const std::uint8_t> bytes, std::uint32_t version,
                                         bool native_models, Q128Transport transport);

GraphInstanceInfo parse_graph_create_result(std::span<const std::uint8_t> bytes,
                                            const pedalboard::Snapshot& snapshot);

// What a client may accept as a typed rejection of the graph it sent.
struct GraphRejectionExpectations {
    bool raw_effect = false;
    bool native_model = false;
    bool impulse_response = false;
    std::uint32_t required_workers = 0;
    std::uint32_t maximum_workers = 0;
};
// True when the snapshot has a node without file assets whose mapping is not catalog-ranges.
bool expects_raw_effect_rejection(const pedalboard::Snapshot& snapshot) noexcept;
bool permits_nam_rejection(const pedalboard::Snapshot& snapshot, bool native_models_negotiated) noexcept;
bool has_impulse_response(const pedalboard::Snapshot& snapshot) noexcept;
// Reads the ERROR payload answering GRAPH_CREATE and throws the typed exception (or the
// IncompatibleError of an unexpected or malformed rejection). Never returns.
[[noreturn]] void throw_graph_rejection(std::span<const std::uint8_t> bytes,
                                        const GraphRejectionExpectations& expected);
// Refusals answered with an ERROR object of "code" and "message" (the service's text, at
// most `kRefusalMessageBytes` bytes of UTF-8): a GRAPH_CREATE whose preparation failed
// (nothing is owned) and a GRAPH_PROCESS block that was not played (the graph stays).
inline constexpr std::string_view kGraphCreateRefused = "graph_create_refused";
inline constexpr std::string_view kGraphProcessRefused = "graph_process_refused";
inline constexpr std::size_t kRefusalMessageBytes = 1024;
// The payload, with `message` cut to the bound at a character boundary and any byte that
// is not well-formed UTF-8 replaced by "?".
std::vector<std::uint8_t> request_refusal_payload(std::string_view code, std::string_view message);
// Reads a refusal whose code must be `code` and throws GatewayRequestRefused with its text;
// anything else is IncompatibleError "invalid gateway request refusal". Never returns.
[[noreturn]] void throw_request_refusal(std::span<const std::uint8_t> bytes, std::string_view code);
// The ERROR payloads of the typed rejections: the code alone (as a service of an earlier
// build writes them), or, as the service writes them, the code and the service's text
// (bounded and cleaned as request_refusal_payload does). The client accepts both.
std::vector<std::uint8_t> graph_rejection_payload(std::string_view code);
std::vector<std::uint8_t> graph_rejection_payload(std::string_view code, std::string_view message);
std::vector<std::uint8_t> graph_capacity_rejection_payload(const GraphCapacityError& error);

std::vector<std::uint8_t> graph_controls_negotiate_payload();
void parse_graph_controls_negotiate(std::span<const std::uint8_t> bytes);

orvex::json::Value graph_control_identity(const GraphControlResult& identity);
GraphControlResult parse_graph_control_identity(const orvex::json::Object& object);
std::vector<std::uint8_t> graph_controls_payload(const GraphControlRequest& request, bool mapping_negotiated,
                                                 bool protocol2);
GraphControlRequest parse_graph_controls(std::span<const std::uint8_t> bytes, bool mapping_negotiated,
                                         bool protocol2);
GraphControlResult parse_graph_controls_result(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> graph_audio_payload(std::vector<std::uint8_t> process_bytes, std::uint64_t generation,
                                              GraphProcessStatus status);
// Appends the graph trailer to PROCESS bytes (in place: nothing is copied).
void append_graph_trailer(std::vector<std::uint8_t>& bytes, std::uint64_t generation, GraphProcessStatus status);
GraphProcessResult parse_graph_audio(const Frame& frame, std::uint64_t expected_instance, bool result);
GraphProcessResult parse_graph_audio_bytes(std::span<const std::uint8_t> bytes, std::uint64_t sequence,
                                           std::uint64_t expected_instance, bool result);

// A Q128 burst head followed by the blocks (each a GRAPH_PROCESS payload of 128 frames).
std::vector<std::uint8_t> burst_head(std::uint8_t count, std::uint8_t prefix_marker);
void append_burst_head(std::vector<std::uint8_t>& bytes, std::uint8_t count, std::uint8_t prefix_marker);
std::vector<PrivateBurstBlock> parse_private_burst(const Frame& frame, std::uint64_t expected_instance,
                                                   std::uint64_t expected_generation, std::uint8_t channels,
                                                   bool result);

}  // namespace link
}  // namespace orvex::service
