// Offline rendering of a single effect: one synchronous engine round trip per guest
// block (two when the controls changed).

#include "app/processor/offline_effect_session.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>

#include "app/processor/graph_runtime.hpp"
#include "client/engine_client.hpp"

namespace orvex::plugin {
namespace {

// Both are five seconds: the client gets the first in milliseconds when it is built, and process
// adds the second to the current clock to form a block's absolute deadline.
constexpr std::int64_t kTimeoutMs = 5000;
constexpr std::uint64_t kDeadlineNs = 5000000000ull;

}  // namespace

// Defined here because the header only forward-declares EngineClient, and unique_ptr needs the
// complete type to delete it.
OfflineEffectSession::Session::~Session() = default;

OfflineEffectSession::OfflineEffectSession(service::Location location) : location_(std::move(location)) {}

OfflineEffectSession::~OfflineEffectSession() { close(); }

// Can be called with no session open; the generation and the applied revisions keep their last
// values.
void OfflineEffectSession::close() noexcept {
    session_.reset();
    connected_.store(false, std::memory_order_release);
}

void OfflineEffectSession::set_detail(std::string text) {
    std::lock_guard lock(detail_mutex_);
    detail_ = std::move(text);
}

std::string OfflineEffectSession::detail() const {
    std::lock_guard lock(detail_mutex_);
    return detail_;
}

bool OfflineEffectSession::start(const service::GatewayCreateRequest& request) {
    if (request.effect_sha256.empty()) {
        set_detail("No local effect selected");
        return false;
    }
    try {
        // Built aside and moved into session_ after the profile check, so a throw midway destroys
        // the unfinished session; the catch block then closes an earlier open session as well.
        auto next = std::make_unique<Session>();
        next->client = std::make_unique<service::EngineClient>(location_, kTimeoutMs);
        next->client->resolve_effect(request.effect_sha256);
        next->instance = next->client->create_instance(request);
        const service::GatewayInstanceInfo& info = next->instance;
        // process sends mono blocks without resampling, so any other profile is refused by
        // throwing into the catch below.
        if (info.pipeline_latency_samples != 256 || info.sample_rate != 44100 || info.channels != 1 ||
            info.block_frames != request.block_frames)
            throw std::runtime_error("service negotiated an incompatible offline audio profile");
        session_ = std::move(next);
        set_detail("Compatibility engine connected for synchronous offline rendering");
        connected_.store(true, std::memory_order_release);
        generation_.fetch_add(1);
        return true;
    } catch (const std::exception& error) {
        close();
        set_detail("Offline compatibility engine unavailable: " + std::string(error.what()));
        return false;
    }
}

bool OfflineEffectSession::process(const float* input, float* output, std::uint16_t frames,
                                   const engine::ControlSnapshot& controls) {
    if (input == nullptr || output == nullptr || frames == 0 || !session_ || !session_->client) return false;
    Session& s = *session_;
    try {
        // Controls cost a second round trip, so they are sent when the revision differs from the
        // last one the engine confirmed. A new session starts at 0, so a snapshot with revision 0
        // sends nothing to it.
        if (controls.revision != s.control_revision) {
            service::GatewayControlRequest request;
            request.instance_id = s.instance.instance_id;
            request.client_revision = controls.revision;
            request.effective_sample_position = s.sample_position;
            // With active_knobs 0b101, knobs 0 and 2 are sent and the others left out, while the
            // five switches go with every control request.
            for (std::uint8_t k = 0; k < 10; ++k)
                if ((controls.active_knobs & (1u << k)) != 0) request.knobs.push_back({k, controls.knobs[k]});
            for (std::uint8_t i = 0; i < 5; ++i) request.switches.push_back({i, controls.switches[i]});
            request.stomp = controls.stomp;
            const service::GatewayControlResult result = s.client->set_controls(request);
            // Keeps the revision the engine reports, not the one asked for; if they differ, the
            // next block sends the controls again.
            s.control_revision = result.client_revision;
            applied_control_revision_.store(result.client_revision);
            applied_engine_state_revision_.store(result.engine_state_revision);
        }
        service::GatewayProcessRequest request;
        request.instance_id = s.instance.instance_id;
        request.sequence = s.sequence;
        request.sample_position = s.sample_position;
        request.deadline = private_q1024_now_ns() + kDeadlineNs;
        request.frames = frames;
        request.channels = 1;
        request.samples = std::span<const float>(input, frames);
        const service::GatewayProcessResult result = s.client->process_block(request);
        // Checked before the copy, which would otherwise read past the end of the reply.
        if (result.samples.size() < frames) throw std::runtime_error("offline engine reply is short");
        std::copy_n(result.samples.begin(), frames, output);
        // Moves on after a successful copy: after two blocks of 128 frames the third goes out as
        // sequence 3 at position 256.
        ++s.sequence;
        s.sample_position += frames;
        return true;
    } catch (const std::exception& error) {
        std::copy_n(input, frames, output);
        close();
        set_detail("Offline compatibility engine failed: " + std::string(error.what()));
        return false;
    }
}

}  // namespace orvex::plugin
