// Graph set-up on a gateway session: GRAPH_NEGOTIATE, GRAPH_CONTROLS_NEGOTIATE,
// GRAPH_CREATE with its four typed rejections and its answered refusals, and GRAPH_CONTROLS.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "catalog/sha256.hpp"
#include "client/messages.hpp"
#include "json/json.hpp"
#include "pedalboard/asset_reference.hpp"
#include "service/requests/gateway_session.hpp"

namespace orvex::service::requests {

using orvex::json::Object;
using orvex::json::Value;
using MT = proto::MessageType;

// True when the service is stopping or the client has gone away. Never blocks and never
// consumes the client's next request.
bool GatewaySession::preparation_canceled() const {
    // graph_create passes this method to the backend as its cancel test and calls it once more
    // after creation. The stop flag comes first, so a stopping service needs no look at the
    // socket.
    if (server_.stop_requested.load(std::memory_order_acquire)) return true;
    pollfd entry{descriptor_, POLLIN, 0};
    int ready;
    do {
        // The zero timeout makes this a pure look. A signal says nothing about the client, so an
        // interrupted call is repeated.
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A failing poll counts as a lost client. No event at all means the client is connected and
    // quiet.
    if (ready < 0) return true;
    if (ready == 0) return false;
    // Hang-up and error flags are tested before readability, so a client that sent more data and
    // then closed still counts as gone.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    if ((entry.revents & POLLIN) == 0) return false;
    char byte;
    ssize_t got;
    do {
        // A readable socket holds either data or an orderly close, and only recv tells them apart:
        // 0 bytes means closed. MSG_PEEK leaves the byte for the frame reader.
        got = ::recv(descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;
    // Having nothing to read after all is no sign of a lost client; other errors are.
    if (got < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
}

// ---- GRAPH_NEGOTIATE -----------------------------------------------------------------------

GatewaySession::Next GatewaySession::graph_negotiate() {
    // Limits and transport may be negotiated only while nothing is owned, because graph_create and
    // the audio handlers depend on them.
    if (!graph_ || owned_instance_ != 0) throw IncompatibleError("graph gateway is unavailable or already owns an instance");
    link::JsonDocument document(request_.payload, link::kControlJsonLimit);
    Object body = link::object_value(document.value());
    bool burst = false;
    bool stream = false;
    // The transport keys are checked and then erased, so that exact_keys below sees only the
    // remaining members and rejects unknown ones.
    if (body.contains("q128BurstVersion")) {
        link::unsigned_member(body, "q128BurstVersion", 1, 1);
        body.erase("q128BurstVersion");
        burst = true;
    }
    if (body.contains("q128StreamVersion")) {
        if (burst) throw IncompatibleError("Only one Q128 graph transport may be selected");
        link::unsigned_member(body, "q128StreamVersion", 1, 1);
        body.erase("q128StreamVersion");
        stream = true;
    }
    bool native_models = false;
    if (body.contains("nativeModelRuntimeVersion")) {
        link::exact_keys(body, {"graphGatewayVersion", "nativeModelRuntimeVersion"});
        link::unsigned_member(body, "nativeModelRuntimeVersion", 1, 1);
        native_models = true;
    } else {
        link::exact_keys(body, {"graphGatewayVersion"});
    }
    // Version 2 is accepted only with a pooled runtime; otherwise the range is just 1.
    const auto version = static_cast<std::uint32_t>(
        link::unsigned_member(body, "graphGatewayVersion", 1, server_.options.pooled_runtime ? 2 : 1));
    const auto& options = server_.options;
    // The burst transport needs the pinned digest because graph_create compares the graph with it.
    // Both transports need pedalboard_, through which their graphs are created and played.
    if (burst && (version != 2 || !pedalboard_ || options.pinned_graph_sha256.empty())) {
        throw IncompatibleError("Private Q128 audio is unavailable for this owner");
    }
    if (stream && (version != 2 || !pedalboard_ || !(options.graph_routes || options.require_pinned_graph))) {
        throw IncompatibleError("Installed Q128 streaming is unavailable for this owner");
    }
    const GraphLimits limits = graph_->graph_limits();
    // Version 1 always reports 8 nodes and at most 7 workers: a backend limit of 16 workers
    // becomes 7, while 4 stays 4. Version 2 passes the backend's limits on unchanged.
    const std::uint16_t nodes = version == 2 ? limits.maximum_nodes : std::uint16_t{8};
    const std::uint16_t workers =
        version == 2 ? limits.maximum_workers : std::min<std::uint16_t>(limits.maximum_workers, 7);

    Object answer{{"graphGatewayVersion", Value(std::uint64_t{version})},
                  {"maximumNodes", Value(std::uint64_t{nodes})},
                  {"maximumWorkers", Value(std::uint64_t{workers})}};
    // A version 1 client gets none of these members.
    if (version == 2) {
        answer.emplace("perApplianceWorkers", Value(std::uint64_t{limits.per_appliance_workers}));
        answer.emplace("capacityPolicy", Value(limits.machine_scaled ? "machine-scaled-v1" : "single-appliance-v1"));
        answer.emplace("capacityGeneration", Value(limits.capacity_generation));
    }
    if (native_models) {
        answer.emplace("nativeModelRuntimeVersion", Value(std::uint64_t{1}));
        answer.emplace("nativeNamDualMono", Value(limits.native_nam));
    }
    if (burst) answer.emplace("q128BurstVersion", Value(std::uint64_t{1}));
    if (stream) answer.emplace("q128StreamVersion", Value(std::uint64_t{1}));
    send_json(MT::GRAPH_NEGOTIATE_RESULT, Value(std::move(answer)));

    // Stored only after the answer has been sent. A second negotiation before a graph exists
    // replaces all seven values, so limits and transport flags stay in step.
    graph_negotiated_ = true;
    graph_protocol_version_ = version;
    node_limit_ = nodes;
    worker_limit_ = workers;
    native_models_negotiated_ = native_models;
    q128_burst_requested_ = burst;
    q128_stream_requested_ = stream;
    return Next::more;
}

// ---- GRAPH_CONTROLS_NEGOTIATE --------------------------------------------------------------

GatewaySession::Next GatewaySession::graph_controls_negotiate() {
    // Has to follow GRAPH_NEGOTIATE and precede GRAPH_CREATE; graph_controls later refuses to run
    // without it.
    if (!graph_negotiated_ || !graph_ || owned_instance_ != 0) {
        throw IncompatibleError("graph controls negotiation requires an unowned graph session");
    }
    link::parse_graph_controls_negotiate(request_.payload);
    send_json(MT::GRAPH_CONTROLS_NEGOTIATE_RESULT, Value(Object{{"graphControlVersion", Value(std::uint64_t{1})}}));
    graph_controls_negotiated_ = true;
    return Next::more;
}

// ---- GRAPH_CREATE --------------------------------------------------------------------------

GatewaySession::Next GatewaySession::graph_create() {
    if (!graph_negotiated_ || !graph_ || owned_instance_ != 0) {
        throw IncompatibleError("graph CREATE ownership or negotiation is invalid");
    }
    // A graph that breaks the negotiation (its schema or control mapping, its node count, the
    // pinned board, the streamed shape) ends the session unanswered. Until a graph is owned,
    // every other failure is answered: nothing is owned, the negotiation stays valid, and the
    // client may send another GRAPH_CREATE.
    const std::string_view text(reinterpret_cast<const char*>(request_.payload.data()), request_.payload.size());
    std::shared_ptr<const pedalboard::Snapshot> snapshot;
    try {
        // Schema 3 is looked for before the snapshot is built, so that it ends the session as a
        // negotiation error instead of being answered as an ordinary parse refusal.
        if (!control_mapping_negotiated_) {
            const Value document = orvex::json::parse(text, 8);
            if (document.asObject().at("schemaVersion").asNumber() == 3.0) {
                throw IncompatibleError("Control mapping was not negotiated");
            }
        }
        snapshot = pedalboard::Snapshot::from_json(text);
    } catch (const IncompatibleError&) {
        // This clause stands before the general one so that a broken negotiation leaves the method
        // as an exception.
        throw;
    } catch (const std::exception& error) {
        return refuse(link::kGraphCreateRefused, "refused a graph", error);
    }
    if (snapshot->nodes().size() > node_limit_) throw IncompatibleError("Graph exceeds the negotiated node limit");
    if (!control_mapping_negotiated_) {
        for (const auto& node : snapshot->nodes()) {
            // Without the mapping, each node must hold exactly these two values. A single
            // differing node ends the session.
            if (node.activeKnobs != 1023 || node.controlMapping.mode != appliance::ControlMappingMode::legacy_raw_pass) {
                throw IncompatibleError("Control mapping was not negotiated");
            }
        }
    }
    const auto& options = server_.options;
    if (q128_burst_requested_ || (q128_stream_requested_ && options.require_pinned_graph)) {
        const std::size_t count = snapshot->nodes().size();
        // The digest is taken over the snapshot's own serialisation, not the request text, and
        // written in lower-case hex. The configured digest must be made the same way to match.
        const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(snapshot->to_json()));
        if (snapshot->blockFrames() != 128 || snapshot->channels() != 2 || count < 1 || count > 8 ||
            digest != options.pinned_graph_sha256) {
            throw IncompatibleError("Graph does not match the pinned private stereo board");
        }
    }
    // Applies to pinned and unpinned streams alike. An unpinned stream is not tied to a digest or
    // to two channels.
    if (q128_stream_requested_ && (snapshot->blockFrames() != 128 || snapshot->nodes().empty())) {
        throw IncompatibleError("Installed Q128 streaming requires a nonempty Q128 graph");
    }

    GraphInstanceInfo info;
    try {
        const CancelTest cancel = [this] { return preparation_canceled(); };
        // One worker per node and channel: four mono nodes need 4, four stereo nodes need 8. With
        // the version 1 ceiling of 7 the stereo graph is refused here, before the backend is
        // asked.
        const std::uint64_t required = snapshot->nodes().size() * snapshot->channels();
        if (required > worker_limit_) {
            throw GraphCapacityError(GraphCapacityReason::configured_limit, static_cast<std::uint32_t>(required),
                                     worker_limit_);
        }
        // The two transport flags are never both set, and negotiation has already required
        // pedalboard_ for either of them.
        if (q128_stream_requested_) {
            info = pedalboard_->create_streamed_q128_graph(snapshot, cancel);
        } else if (q128_burst_requested_) {
            info = pedalboard_->create_private_q128_graph(snapshot, cancel);
        } else {
            info = graph_->create_graph(snapshot, cancel);
        }
    } catch (const GraphPreparationCanceled&) {
        // No answer is sent: preparation is canceled because the service is stopping or the client
        // is gone.
        return Next::end;
    } catch (const GraphCapacityError& error) {
        // The rejection is rebuilt with the negotiated worker limit, so the client sees the number
        // it was given earlier, whatever limit the backend's error carries.
        const std::uint32_t required = error.required_workers();
        server_.log_session(session_id_, "refused a graph (graph_capacity): " + std::string(error.what()));
        send_response(MT::ERROR, link::graph_capacity_rejection_payload(
                                     GraphCapacityError(error.reason(), required, worker_limit_)));
        return Next::more;
    } catch (const NativeModelUnsupported& error) {
        // The typed answer only where the client expects it; elsewhere the text.
        if (!snapshot || !link::permits_nam_rejection(*snapshot, native_models_negotiated_)) {
            return refuse(link::kGraphCreateRefused, "refused a graph", error);
        }
        server_.log_session(session_id_, "refused a graph (native_model_unsupported): " + std::string(error.what()));
        send_response(MT::ERROR, link::graph_rejection_payload("native_model_unsupported", error.what()));
        return Next::more;
    } catch (const RawEffectUnsupported& error) {
        const std::string reason =
            error.detail().empty() ? std::string(error.what()) : std::string(error.what()) + " (" + error.detail() + ")";
        server_.log_session(session_id_, "refused a graph (raw_effect_unsupported): " + reason);
        send_response(MT::ERROR, link::graph_rejection_payload("raw_effect_unsupported", reason));
        return Next::more;
    } catch (const appliance::ImpulseResponseUnavailable& error) {
        // The typed rejection goes out only for a graph that holds an impulse response; otherwise
        // the client gets the general refusal.
        if (!snapshot || !link::has_impulse_response(*snapshot)) {
            return refuse(link::kGraphCreateRefused, "refused a graph", error);
        }
        server_.log_session(session_id_, "refused a graph (ir_asset_unavailable): " + std::string(error.what()));
        send_response(MT::ERROR, link::graph_rejection_payload("ir_asset_unavailable", error.what()));
        return Next::more;
    } catch (const std::exception& error) {
        return refuse(link::kGraphCreateRefused, "refused a graph", error);
    }
    // Recorded before the checks below, so that a cancellation or an invalid identity still leaves
    // the session an instance id to destroy.
    owned_instance_ = info.instance_id;
    if (preparation_canceled()) return Next::end;
    if (info.instance_id == 0 || info.generation == 0 || info.channels != snapshot->channels() ||
        info.block_frames != snapshot->blockFrames()) {
        throw IncompatibleError("graph backend returned an invalid graph identity");
    }
    // Set only once the identity has passed. The audio and control handlers require a nonzero
    // generation, so they stay closed until then.
    owned_generation_ = info.generation;
    // A nonzero channel count is the switch between the audio paths: from here on graph_process
    // rejects this graph and q128_burst accepts it.
    if (q128_burst_requested_ || q128_stream_requested_) {
        q128_channels_ = info.channels;
        native_priority_enabled_ = false;
    } else {
        // The connection thread asks for the real-time policy when an imminent block is
        // due, not here: a thread made real-time now would create and control under it.
        native_priority_enabled_ =
            server_.options.graph_routes_permitted && info.block_frames == 128 && !snapshot->nodes().empty();
    }
    // Four bytes per sample plus a fixed 56: a stereo block of 128 frames gives 1024 + 56 = 1080
    // bytes, a mono one 568.
    expected_graph_payload_bytes_ = std::uint64_t{info.channels} * info.block_frames * 4 + 56;
    // The two identifiers go out as hex text, because a JSON number read as a double is exact only
    // up to 2^53.
    send_json(MT::GRAPH_CREATE_RESULT, Value(Object{{"graphGatewayVersion", Value(std::uint64_t{1})},
                                                    {"instanceId", Value(link::hex_u64(info.instance_id))},
                                                    {"generation", Value(link::hex_u64(info.generation))},
                                                    {"blockFrames", Value(std::uint64_t{info.block_frames})},
                                                    {"channels", Value(std::uint64_t{info.channels})}}));
    return Next::more;
}

// ---- GRAPH_CONTROLS ------------------------------------------------------------------------

GatewaySession::Next GatewaySession::graph_controls() {
    // owned_generation_ is set only after a valid creation, so testing it also covers the
    // instance.
    if (!graph_controls_negotiated_ || !graph_ || owned_generation_ == 0) {
        throw IncompatibleError("graph controls are not negotiated or owned");
    }
    const GraphControlRequest request =
        link::parse_graph_controls(request_.payload, control_mapping_negotiated_, graph_protocol_version_ == 2);
    // A foreign target ends the session, whereas an audio block with a stale generation is merely
    // refused.
    if (request.instance_id != owned_instance_ || request.generation != owned_generation_) {
        throw IncompatibleError("graph controls target a foreign generation");
    }
    // Not caught here, so a backend failure while setting controls ends the session too.
    const GraphControlResult result = graph_->set_graph_controls(request);
    // The echo must match in revision and sample position as well as identity, or the client would
    // credit the change to the wrong request or moment.
    if (result.instance_id != request.instance_id || result.generation != request.generation ||
        result.client_revision != request.client_revision ||
        result.effective_sample_position != request.effective_sample_position) {
        throw IncompatibleError("backend graph controls returned the wrong identity");
    }
    send_json(MT::GRAPH_CONTROLS_RESULT, link::graph_control_identity(result));
    return Next::more;
}

}  // namespace orvex::service::requests
