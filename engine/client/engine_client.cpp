// The engine client.

#include "client/engine_client.hpp"

#include "pedalboard/model_renderers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/handshake.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::service {

namespace proto = orvex::engine::protocol;
using proto::MessageType;

struct EngineClient::Impl {
    link::Socket socket;
    std::uint64_t session_id = 0;
    std::uint64_t next_message_id = 3;
    std::uint64_t owned_instance = 0;
    std::uint64_t client_revision = 0;
    std::uint64_t engine_state_revision = 0;
    bool graph_negotiated = false;
    bool graph_protocol2_offered = false;
    Q128Transport transport = Q128Transport::standard;
    std::uint8_t graph_channels = 0;
    GraphLimits limits{8, 0, false, 16, false, 1, 1};
    std::uint32_t required_workers = 0;
    bool nam_rejection_expected = false;
    bool native_models_negotiated = false;
    bool ir_rejection_expected = false;
    bool raw_effect_rejection_expected = false;
    bool graph_controls_negotiated = false;
    bool control_mapping_negotiated = false;
    std::uint64_t generation = 0;
    std::int64_t timeout_ms = 0;
    std::chrono::milliseconds create_wait{30000};
    // Per connection and reused from block to block: the reader, the replies it reads
    // into, and the request bytes.
    link::FrameReader reader;
    link::Frame reply;
    link::Frame tail;
    std::vector<std::uint8_t> request_bytes;

    bool large_payloads() const noexcept { return limits.graph_gateway_version == 2; }

    // The socket's time-out bounds every send and receive; the reader waits for replies
    // as long in poll.
    void set_timeout(std::int64_t milliseconds) {
        link::set_socket_timeout(socket.get(), milliseconds);
        reader.wait_in_poll(static_cast<int>(milliseconds));
    }
    bool owns_something() const noexcept { return owned_instance != 0; }

    // The reply stays valid until the next exchange.
    const link::Frame& exchange(MessageType type, MessageType expected, std::uint64_t sequence,
                                std::span<const std::uint8_t> payload, const link::GraphPreparationWait* wait = nullptr) {
        const std::uint64_t message_id = next_message_id++;
        proto::FrameHeader header;
        header.type = type;
        header.flags = proto::FrameFlag::request;
        header.session_id = session_id;
        header.message_id = message_id;
        header.correlation_id = 0;
        header.sequence = sequence;
        link::write_frame(socket.get(), header, payload, large_payloads(), wait);
        reader.read(reply, socket.get(), nullptr, large_payloads(), nullptr, 0, wait,
                    expected == MessageType::Q128_BURST_RESULT);
        if (wait != nullptr) wait->check();
        check_envelope(reply.header, expected, message_id, sequence);
        if (reply.header.type == MessageType::ERROR) {
            if (type == MessageType::GRAPH_PROCESS) link::throw_request_refusal(reply.payload, link::kGraphProcessRefused);
            if (type != MessageType::GRAPH_CREATE) throw std::runtime_error("effect gateway rejected the request");
            link::GraphRejectionExpectations expectations;
            expectations.raw_effect = raw_effect_rejection_expected;
            expectations.native_model = nam_rejection_expected;
            expectations.impulse_response = ir_rejection_expected;
            expectations.required_workers = required_workers;
            expectations.maximum_workers = limits.maximum_workers;
            link::throw_graph_rejection(reply.payload, expectations);
        }
        return reply;
    }

    void check_envelope(const proto::FrameHeader& header, MessageType expected, std::uint64_t message_id,
                        std::uint64_t sequence) const {
        if ((header.type != expected && header.type != MessageType::ERROR) ||
            header.flags != proto::FrameFlag::response || header.session_id != session_id ||
            header.message_id != message_id || header.correlation_id != message_id ||
            header.sequence != (header.type == MessageType::ERROR ? 0 : sequence)) {
            throw IncompatibleError("effect gateway response envelope is invalid");
        }
    }

    const link::Frame& exchange_create(MessageType type, MessageType expected, std::span<const std::uint8_t> payload,
                                       const std::function<bool()>& cancel) {
        if (cancel) {
            const link::GraphPreparationWait wait{&cancel, std::chrono::steady_clock::now() + create_wait};
            try {
                return exchange(type, expected, 0, payload, &wait);
            } catch (const GraphPreparationCanceled&) {
                socket.reset();
                throw;
            } catch (const ConnectionClosed&) {
                socket.reset();
                if (cancel()) throw GraphPreparationCanceled();
                throw;
            }
        }
        set_timeout(30000);
        try {
            const link::Frame& answer = exchange(type, expected, 0, payload);
            set_timeout(timeout_ms);
            return answer;
        } catch (...) {
            try {
                set_timeout(timeout_ms);
            } catch (...) {
            }
            throw;
        }
    }

    void forget_owned() noexcept {
        owned_instance = 0;
        generation = 0;
        graph_channels = 0;
        client_revision = 0;
        engine_state_revision = 0;
    }
};

namespace {
EngineClient::Impl& require(const std::unique_ptr<EngineClient::Impl>& impl) {
    if (!impl) throw std::logic_error("engine client was moved from");
    return *impl;
}
}  // namespace

EngineClient::EngineClient(const Location& location, std::int64_t timeout_ms) : impl_(std::make_unique<Impl>()) {
    link::ClientSession session = link::client_handshake(location, timeout_ms, link::SessionKind::gateway, false,
                                                         "local service rejected authentication");
    impl_->socket = std::move(session.socket);
    impl_->session_id = session.ack.session_id;
    impl_->graph_protocol2_offered = session.ack.pooled_runtime;
    impl_->timeout_ms = timeout_ms;
    impl_->reader.wait_in_poll(static_cast<int>(timeout_ms));  // the socket's, set by the handshake
}

EngineClient::EngineClient(EngineClient&& other) noexcept = default;

EngineClient& EngineClient::operator=(EngineClient&& other) noexcept {
    if (this != &other) impl_ = std::move(other.impl_);  // the previous connection closes unannounced
    return *this;
}

EngineClient::~EngineClient() {
    if (!impl_) return;
    try {
        destroy_instance();
    } catch (...) {
    }
}

std::uint64_t EngineClient::session_id() const noexcept { return impl_ ? impl_->session_id : 0; }

void EngineClient::set_create_wait_for_testing(std::chrono::milliseconds wait) { require(impl_).create_wait = wait; }

std::uint64_t EngineClient::resolve_effect(const std::string& effect_sha256) {
    Impl& impl = require(impl_);
    if (!link::is_digest_text(effect_sha256)) {
        throw std::invalid_argument("effect identity must be a lowercase SHA-256");
    }
    const auto& reply = impl.exchange(MessageType::RESOLVE_EFFECT, MessageType::RESOLVE_EFFECT_RESULT, 0,
                                     link::resolve_effect_payload(effect_sha256));
    return link::parse_resolve_effect_result(reply.payload, effect_sha256);
}

void EngineClient::negotiate_control_mapping() {
    Impl& impl = require(impl_);
    if (impl.control_mapping_negotiated) return;
    if (impl.owns_something()) throw std::logic_error("Control mappings must be negotiated before CREATE");
    const auto& reply = impl.exchange(MessageType::CONTROL_MAPPING_NEGOTIATE,
                                     MessageType::CONTROL_MAPPING_NEGOTIATE_RESULT, 0,
                                     link::control_mapping_negotiate_payload());
    link::parse_control_mapping_negotiate_result(reply.payload);
    impl.control_mapping_negotiated = true;
}

GatewayInstanceInfo EngineClient::create_instance(const GatewayCreateRequest& request) {
    Impl& impl = require(impl_);
    if (impl.owns_something()) throw std::logic_error("effect gateway client already owns an instance");
    if (!link::is_default_mapping(request.active_knobs, request.control_mapping)) negotiate_control_mapping();
    const std::vector<std::uint8_t> payload = link::create_payload(request);
    const auto& reply = impl.exchange_create(MessageType::CREATE, MessageType::CREATE_RESULT, payload, {});
    GatewayInstanceInfo info = link::parse_create_result(reply.payload, request);
    impl.owned_instance = info.instance_id;
    impl.generation = 0;
    return info;
}

GatewayControlResult EngineClient::set_controls(const GatewayControlRequest& request) {
    Impl& impl = require(impl_);
    if (impl.generation != 0 || impl.owned_instance == 0 || impl.owned_instance != request.instance_id ||
        request.client_revision <= impl.client_revision) {
        throw std::logic_error("effect gateway control does not advance its owned instance");
    }
    if (request.stomp > 2 || request.switches.empty() || (request.knobs.empty() && !impl.control_mapping_negotiated)) {
        throw std::invalid_argument("effect gateway control request is invalid");
    }
    const auto payload = link::set_controls_payload(request);
    const auto& reply = impl.exchange(MessageType::SET_CONTROLS, MessageType::CONTROL_RESULT, 0, payload);
    GatewayControlResult result = link::parse_control_result(reply.payload, request, impl.engine_state_revision);
    impl.client_revision = result.client_revision;
    impl.engine_state_revision = result.engine_state_revision;
    return result;
}

GatewayProcessResult EngineClient::process_block(const GatewayProcessRequest& request) {
    Impl& impl = require(impl_);
    if (impl.owned_instance == 0 || impl.owned_instance != request.instance_id || impl.generation != 0) {
        throw std::logic_error("effect gateway process does not own the instance");
    }
    const auto payload = link::process_payload(request);
    const auto& reply = impl.exchange(MessageType::PROCESS, MessageType::PROCESS_RESULT, request.sequence, payload);
    GatewayProcessResult result = link::parse_process_payload(reply, impl.owned_instance, true);
    if (result.sample_position != request.sample_position || result.frames != request.frames ||
        result.channels != request.channels) {
        throw IncompatibleError("effect gateway process result changed block identity");
    }
    return result;
}

void EngineClient::destroy_instance() {
    if (!impl_ || impl_->owned_instance == 0) return;
    Impl& impl = *impl_;
    const auto& reply = impl.exchange(MessageType::DESTROY, MessageType::DESTROY_RESULT, 0,
                                     link::destroy_payload(impl.owned_instance, false));
    if (link::parse_destroy_payload(reply.payload, true) != impl.owned_instance) {
        throw IncompatibleError("effect gateway destroyed the wrong instance");
    }
    impl.forget_owned();
}

GraphLimits EngineClient::negotiate_graph(bool native_models) {
    return negotiate_graph(native_models, Q128Transport::standard);
}

GraphLimits EngineClient::negotiate_graph(bool native_models, Q128Transport transport) {
    Impl& impl = require(impl_);
    if (impl.owns_something()) throw std::logic_error("negotiate graph before CREATE");
    if (transport != Q128Transport::standard && !impl.graph_protocol2_offered) {
        throw IncompatibleError("Q128 graph audio requires graph protocol version 2");
    }
    const std::uint32_t version = impl.graph_protocol2_offered ? 2 : 1;
    const auto& reply = impl.exchange(MessageType::GRAPH_NEGOTIATE, MessageType::GRAPH_NEGOTIATE_RESULT, 0,
                                     link::graph_negotiate_payload(version, native_models, transport));
    const GraphLimits limits = link::parse_graph_negotiate_result(reply.payload, version, native_models, transport);
    impl.graph_negotiated = true;
    impl.native_models_negotiated = native_models;
    impl.transport = transport;
    impl.limits = limits;
    return limits;
}

GraphLimits EngineClient::negotiate_private_q128_graph(bool native_models) {
    return negotiate_graph(native_models, Q128Transport::private_q128);
}

GraphLimits EngineClient::negotiate_streamed_q128_graph(bool native_models) {
    return negotiate_graph(native_models, Q128Transport::streamed_q128);
}

void EngineClient::negotiate_graph_controls() {
    Impl& impl = require(impl_);
    if (!impl.graph_negotiated || impl.owns_something()) {
        throw std::logic_error("negotiate graph controls before CREATE");
    }
    const auto& reply = impl.exchange(MessageType::GRAPH_CONTROLS_NEGOTIATE,
                                     MessageType::GRAPH_CONTROLS_NEGOTIATE_RESULT, 0,
                                     link::graph_controls_negotiate_payload());
    link::parse_graph_controls_negotiate(reply.payload);
    impl.graph_controls_negotiated = true;
}

GraphInstanceInfo EngineClient::create_graph(std::shared_ptr<const pedalboard::Snapshot> snapshot,
                                             const std::function<bool()>& cancel) {
    Impl& impl = require(impl_);
    if (!snapshot || !impl.graph_negotiated || impl.owns_something()) {
        throw std::logic_error("graph CREATE requires negotiation and an unowned session");
    }
    const auto& nodes = snapshot->nodes();
    if (impl.transport != Q128Transport::standard) {
        if (snapshot->blockFrames() != 128 || nodes.empty()) {
            throw std::logic_error("Streamed graph requires a nonempty Q128 graph");
        }
        if (impl.transport == Q128Transport::private_q128 && (snapshot->channels() != 2 || nodes.size() > 8)) {
            throw std::logic_error("Private burst requires a bounded stereo Q128 graph");
        }
    }
    // What the service's graph preparation refuses is refused here, before anything is sent,
    // with the service's own text (the service would end the session without an answer).
    for (const auto& node : nodes) {
        if (node.assets.empty()) continue;
        if (node.abi != "direct-v2") throw std::invalid_argument("File assets require explicit direct-v2 ABI");
        if (appliance::model_renderers::is_nam_renderer(node.effectSha256) && snapshot->blockFrames() % 128 != 0) {
            throw std::invalid_argument("Veltrix NAM requires 128-sample-aligned guest blocks");
        }
    }
    for (const auto& node : nodes) {
        if (node.controlMapping.mode != appliance::ControlMappingMode::legacy_raw_pass || node.activeKnobs != 1023) {
            negotiate_control_mapping();
            break;
        }
    }
    if (nodes.size() > impl.limits.maximum_nodes) throw IncompatibleError("Graph exceeds the negotiated node limit");
    const auto required = static_cast<std::uint32_t>(nodes.size() * snapshot->channels());
    if (required > impl.limits.maximum_workers) {
        throw GraphCapacityError(GraphCapacityReason::configured_limit, required, impl.limits.maximum_workers);
    }
    impl.required_workers = required;
    impl.nam_rejection_expected = link::permits_nam_rejection(*snapshot, impl.native_models_negotiated);
    impl.ir_rejection_expected = link::has_impulse_response(*snapshot);
    impl.raw_effect_rejection_expected = link::expects_raw_effect_rejection(*snapshot);
    const std::string text = snapshot->to_json();
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto& reply = impl.exchange_create(MessageType::GRAPH_CREATE, MessageType::GRAPH_CREATE_RESULT, payload, cancel);
    GraphInstanceInfo info = link::parse_graph_create_result(reply.payload, *snapshot);
    impl.owned_instance = info.instance_id;
    impl.generation = info.generation;
    impl.graph_channels = info.channels;
    return info;
}

GraphControlResult EngineClient::set_graph_controls(const GraphControlRequest& request) {
    Impl& impl = require(impl_);
    if (!impl.graph_controls_negotiated || impl.generation == 0 || request.instance_id != impl.owned_instance ||
        request.generation != impl.generation || request.client_revision <= impl.client_revision) {
        throw std::logic_error("graph controls do not advance the owned generation");
    }
    if (!impl.control_mapping_negotiated) {
        for (const auto& node : request.nodes) {
            if (node.active_knobs != 1023) throw std::logic_error("Control masks require negotiation before CREATE");
        }
    }
    const bool protocol2 = impl.limits.graph_gateway_version == 2;
    const auto payload = link::graph_controls_payload(request, impl.control_mapping_negotiated, protocol2);
    // Refuse here, with the service's own message, what the service would refuse.
    (void)link::parse_graph_controls(payload, impl.control_mapping_negotiated, protocol2);
    const auto& reply = impl.exchange(MessageType::GRAPH_CONTROLS, MessageType::GRAPH_CONTROLS_RESULT, 0, payload);
    const GraphControlResult result = link::parse_graph_controls_result(reply.payload);
    if (result.instance_id != request.instance_id || result.generation != request.generation ||
        result.client_revision != request.client_revision ||
        result.effective_sample_position != request.effective_sample_position) {
        throw IncompatibleError("graph controls acknowledged the wrong boundary");
    }
    impl.client_revision = result.client_revision;
    return result;
}

GraphProcessResult EngineClient::process_graph(std::uint64_t generation, const GatewayProcessRequest& request) {
    Impl& impl = require(impl_);
    if (generation == 0 || impl.transport != Q128Transport::standard || generation != impl.generation ||
        request.instance_id != impl.owned_instance) {
        throw std::logic_error("graph PROCESS does not own this generation");
    }
    impl.request_bytes.clear();
    link::append_process_payload(impl.request_bytes, request);
    link::append_graph_trailer(impl.request_bytes, generation, GraphProcessStatus::processed);
    const auto& reply = impl.exchange(MessageType::GRAPH_PROCESS, MessageType::GRAPH_PROCESS_RESULT, request.sequence,
                                      impl.request_bytes);
    GraphProcessResult result = link::parse_graph_audio(reply, impl.owned_instance, true);
    const std::uint64_t deadline = [&] {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | reply.payload[16 + static_cast<std::size_t>(i)];
        return value;
    }();
    if (result.generation != generation || result.sequence != request.sequence ||
        result.sample_position != request.sample_position || result.frames != request.frames ||
        result.channels != request.channels || deadline != request.deadline) {
        throw IncompatibleError("graph PROCESS result changed its block identity");
    }
    return result;
}

std::vector<GraphProcessResult> EngineClient::process_private_q128_graph(
    std::uint64_t generation, std::uint64_t first_sequence, std::uint64_t first_sample_position,
    std::span<const pedalboard::BurstQuantum> quanta,
    const std::function<void(std::span<const GraphProcessResult>)>& deliver) {
    Impl& impl = require(impl_);
    if (impl.transport == Q128Transport::standard || impl.generation == 0 || generation != impl.generation) {
        throw std::logic_error("Private Q128 audio does not own this generation");
    }
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t n = quanta.size();
    if (n < 1 || n > 8 || first_sequence == 0 || first_sequence > most - n ||
        first_sample_position > most - 128 * n) {
        throw IncompatibleError("Invalid private Q128 audio timeline");
    }
    const bool streamed = static_cast<bool>(deliver);
    if (streamed && n != 8) throw std::invalid_argument("A streamed private Q128 burst requires eight quanta");
    std::vector<std::uint8_t> payload = link::burst_head(static_cast<std::uint8_t>(n),
                                                         streamed ? link::kStreamedPrefixMarker : 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        const auto& quantum = quanta[j];
        if (quantum.deadline < 0) {
            throw std::invalid_argument("Private Q128 audio deadline overflows the monotonic clock");
        }
        GatewayProcessRequest block;
        block.instance_id = impl.owned_instance;
        block.sequence = first_sequence + j;
        block.sample_position = first_sample_position + 128 * j;
        block.deadline = static_cast<std::uint64_t>(quantum.deadline);
        block.frames = 128;
        block.channels = impl.graph_channels;
        block.samples = quantum.samples;
        const auto bytes = link::graph_audio_payload(link::process_payload(block), generation,
                                                     GraphProcessStatus::processed);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    std::vector<GraphProcessResult> results;
    results.reserve(n);
    const auto read_results = [&](const link::Frame& frame, std::uint64_t offset, std::uint64_t count) {
        auto blocks = link::parse_private_burst(frame, impl.owned_instance, generation, impl.graph_channels, true);
        if (blocks.size() != count) throw IncompatibleError("Private Q128 audio changed the quantum count");
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto& quantum = quanta[offset + i];
            auto& block = blocks[i];
            const bool faulted_pcm_ok =
                block.result.status != GraphProcessStatus::faulted ||
                (block.result.samples.size() == quantum.samples.size() &&
                 std::equal(block.result.samples.begin(), block.result.samples.end(), quantum.samples.begin(),
                            [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
            if (block.deadline != static_cast<std::uint64_t>(quantum.deadline) ||
                block.result.sample_position != first_sample_position + 128 * (offset + i) || !faulted_pcm_ok) {
                throw IncompatibleError("Private Q128 audio changed its deadline, timeline or faulted PCM");
            }
            results.push_back(std::move(block.result));
        }
    };
    const link::Frame& first = impl.exchange(MessageType::Q128_BURST, MessageType::Q128_BURST_RESULT, first_sequence,
                                             payload);
    const std::uint64_t head_count = streamed ? 5 : n;
    read_results(first, 0, head_count);
    if (streamed) {
        deliver(std::span<const GraphProcessResult>(results.data(), results.size()));
        link::Frame& tail = impl.tail;
        impl.reader.read(tail, impl.socket.get(), nullptr, impl.large_payloads(), nullptr, 0, nullptr, true);
        if (tail.header.type != first.header.type || tail.header.flags != proto::FrameFlag::response ||
            tail.header.session_id != first.header.session_id || tail.header.message_id != first.header.message_id ||
            tail.header.correlation_id != first.header.correlation_id ||
            tail.header.sequence != first_sequence + 5) {
            throw IncompatibleError("Private Q128 tail response envelope is invalid");
        }
        read_results(tail, 5, 3);
        if (results[0].status == GraphProcessStatus::faulted && results[7].status != GraphProcessStatus::faulted) {
            throw IncompatibleError("Private Q128 tail cannot recover a faulted prefix");
        }
    }
    if (results.back().status == GraphProcessStatus::faulted) {
        impl.owned_instance = 0;
        impl.generation = 0;
        impl.graph_channels = 0;
    }
    return results;
}

}  // namespace orvex::service
