// The service end of lifecycle control, run on a probe server connection after the
// handshake of a lifecycle session.

#include <unistd.h>

#include "client/link.hpp"
#include "json/json.hpp"
#include "service/lifecycle/lifecycle_control.hpp"
#include "service/probe_server_impl.hpp"

namespace orvex::service {

namespace proto = orvex::engine::protocol;
using orvex::json::Object;

void ProbeServer::Impl::serve_lifecycle(int descriptor, std::uint64_t session_id) {
    if (!options.lifecycle_activity || !valid_lifecycle_identity(options.lifecycle_identity)) {
        throw IncompatibleError("installed lifecycle control is unavailable");
    }
    const link::Frame request = link::read_frame(descriptor, &stop_requested, false);
    const auto& h = request.header;
    if (h.type != proto::MessageType::LIFECYCLE || h.flags != proto::FrameFlag::request || h.session_id != session_id ||
        h.message_id != 3 || h.correlation_id != 0 || h.sequence != 0 ||
        request.payload.size() > proto::kMaximumLifecyclePayloadBytes) {
        throw IncompatibleError("invalid lifecycle request envelope");
    }
    LifecycleResult result;
    {
        link::JsonDocument document(request.payload, 65536);
        const Object& body = link::object_value(document.value());
        link::exact_keys(body, {"schemaVersion", "operation", "serviceSha256", "runtimeManifestSha256"});
        const std::string operation = link::string_member(body, "operation");
        link::unsigned_member(body, "schemaVersion", 1, 1);
        if ((operation != "inspect" && operation != "drain") ||
            link::string_member(body, "serviceSha256") != options.lifecycle_identity.service_sha256 ||
            link::string_member(body, "runtimeManifestSha256") != options.lifecycle_identity.runtime_manifest_sha256) {
            throw IncompatibleError("lifecycle request does not match the installed owner identity");
        }
        result.drain = operation == "drain";
    }
    result.service_sha256 = options.lifecycle_identity.service_sha256;
    result.runtime_manifest_sha256 = options.lifecycle_identity.runtime_manifest_sha256;
    result.owner_pid = static_cast<std::uint32_t>(::getpid());
    {
        std::lock_guard lock(mutex);
        const std::uint16_t clients = active_clients.load();
        if (clients == 0 || admission_stopped.load(std::memory_order_acquire)) {
            throw IncompatibleError("owner lifecycle admission is already stopped");
        }
        result.active_clients = static_cast<std::uint16_t>(clients - 1);
        const LifecycleActivity activity = options.lifecycle_activity();
        if (activity.active_graphs > 64) throw IncompatibleError("invalid owner lifecycle activity");
        result.active_graphs = activity.active_graphs;
        result.runtime_active = activity.runtime_active;
        if (result.drain) {
            result.accepted = result.active_clients == 0 && result.active_graphs == 0 && !result.runtime_active;
            if (result.accepted) {
                admission_stopped.store(true, std::memory_order_release);
                result.admission_stopped = true;
            }
        } else {
            result.accepted = true;
        }
    }
    const std::string text = lifecycle_json(result);
    proto::FrameHeader header;
    header.type = proto::MessageType::LIFECYCLE_RESULT;
    header.flags = proto::FrameFlag::response;
    header.session_id = session_id;
    header.message_id = 3;
    header.correlation_id = h.message_id;
    try {
        link::write_frame(descriptor, header,
                          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          false);
    } catch (...) {
        // The caller went away after the drain was accepted: admission is already
        // stopped, so no one could ever ask again. Stop anyway.
        if (result.admission_stopped) drain_requested.store(true, std::memory_order_release);
        throw;
    }
    if (result.admission_stopped) drain_requested.store(true, std::memory_order_release);
}

}  // namespace orvex::service
