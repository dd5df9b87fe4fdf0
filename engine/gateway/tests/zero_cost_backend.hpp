#pragma once
// An effect backend that does no work of its own: every instance returns its input. It
// marks the time spent inside it, so allocation counts can leave the backend's own
// result buffers out and measure the engine alone.

#include <algorithm>
#include <atomic>

#include "gateway/effect_gateway.hpp"

namespace orvex::test {

// True while the current thread runs inside ZeroCostBackend.
inline thread_local bool inside_backend = false;

class ZeroCostBackend : public service::EffectGatewayBackend {
public:
    std::uint64_t resolve_effect(const std::string&) override { return 4096; }
    service::GatewayInstanceInfo create_instance(const service::GatewayCreateRequest& request) override {
        return {++next_id_, request.effect_sha256, "legacy", request.sample_rate, request.block_frames, 256, 1,
                request.channels};
    }
    service::GatewayProcessResult process_block(const service::GatewayProcessRequest& request) override {
        struct Scope {
            Scope() { inside_backend = true; }
            ~Scope() { inside_backend = false; }
        } scope;
        service::GatewayProcessResult result;
        result.sequence = request.sequence;
        result.sample_position = request.sample_position;
        result.frames = request.frames;
        result.channels = request.channels;
        result.samples.assign(request.samples.begin(), request.samples.end());
        return result;
    }
    service::GatewayControlResult set_controls(const service::GatewayControlRequest& request) override {
        return {request.instance_id, request.client_revision, request.effective_sample_position, 1};
    }
    void destroy_instance(std::uint64_t) override {}

private:
    std::uint64_t next_id_ = 0;
};

}  // namespace orvex::test
