#pragma once
// A test effect backend: each instance multiplies its block by a factor (2 for the gain
// effect, -1 for the sign-flip effect), every call is recorded, and faults can be
// switched on: failures, short output, id 0, aliased ids, throwing destruction.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/effect_gateway.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::test {

inline const std::string gain_effect(64, 'a');
inline const std::string flip_effect(64, 'b');

class RecordingBackend : public service::EffectGatewayBackend, public service::IndependentGraphStages {
public:
    // Fault switches, set before use.
    bool schedules = false;
    bool allow_bursts = true;
    bool return_zero_id = false;
    bool alias_ids = false;
    bool throw_on_destroy = false;
    bool short_output = false;
    bool wrong_abi = false;
    bool accept_assets = false;
    std::uint64_t fail_on_sequence = 0;  // process_block throws for this sequence (0: never)
    std::function<void(const service::GatewayProcessRequest&)> on_process;  // runs inside process_block
    std::function<void()> on_create;

    struct Created {
        std::uint64_t id;
        service::GatewayCreateRequest request;
    };

    // Recorded calls.
    mutable std::mutex lock;
    std::vector<Created> created;
    std::vector<std::uint64_t> destroyed;
    std::vector<service::GatewayControlRequest> controls;
    std::vector<std::uint64_t> processed;  // instance ids, in call order
    std::vector<std::thread::id> process_threads;
    mutable std::vector<std::vector<std::uint64_t>> burst_admissions;
    int pairs = 0;
    int turns = 0;
    int audio_turns = 0;
    int resolved_effects = 0;

    void process_turn(std::uint64_t id, const service::TurnOperation& operation) override {
        {
            std::lock_guard guard(lock);
            ++turns;
        }
        EffectGatewayBackend::process_turn(id, operation);
    }
    void process_audio_turn(std::uint64_t id, std::uint16_t, std::uint64_t,
                            const service::TurnOperation& operation) override {
        {
            std::lock_guard guard(lock);
            ++audio_turns;
        }
        EffectGatewayBackend::process_turn(id, operation);
    }
    bool schedules_graph_turns() const override { return schedules; }
    std::uint64_t resolve_effect(const std::string& sha) override {
        std::lock_guard guard(lock);
        ++resolved_effects;
        return sha.empty() || sha == std::string(64, 'e') ? 0 : 4096;
    }
    void resolve_assets(const std::vector<appliance::AssetReference>& assets) override {
        if (!accept_assets) EffectGatewayBackend::resolve_assets(assets);
    }
    service::GatewayInstanceInfo create_instance(const service::GatewayCreateRequest& request) override {
        if (on_create) on_create();
        std::lock_guard guard(lock);
        std::uint64_t id = next_id_++;
        if (return_zero_id) id = 0;
        if (alias_ids && !created.empty()) id = created.back().id;
        created.push_back({id, request});
        service::GatewayInstanceInfo info;
        info.instance_id = id;
        info.effect_sha256 = request.effect_sha256;
        info.detected_abi = wrong_abi ? "faust" : (request.abi == "auto" ? "legacy" : request.abi);
        info.sample_rate = request.sample_rate;
        info.block_frames = request.block_frames;
        info.pipeline_latency_samples = 256;
        info.maximum_in_flight_blocks = 1;
        info.channels = request.channels;
        factors_[id] = request.effect_sha256 == flip_effect ? -1.0f : 2.0f;
        return info;
    }
    service::GatewayProcessResult process_block(const service::GatewayProcessRequest& request) override {
        if (on_process) on_process(request);
        float factor = 1.0f;
        {
            std::lock_guard guard(lock);
            processed.push_back(request.instance_id);
            process_threads.push_back(std::this_thread::get_id());
            factor = factors_.at(request.instance_id);
        }
        if (fail_on_sequence != 0 && request.sequence == fail_on_sequence) throw std::runtime_error("effect failed");
        service::GatewayProcessResult result;
        result.sequence = request.sequence;
        result.sample_position = request.sample_position;
        result.frames = request.frames;
        result.channels = request.channels;
        result.samples.resize(request.samples.size());
        std::transform(request.samples.begin(), request.samples.end(), result.samples.begin(),
                       [factor](float s) { return s * factor; });
        if (short_output) result.samples.pop_back();
        return result;
    }
    std::array<service::GatewayProcessResult, 2> process_pair(
        const std::array<service::GatewayProcessRequest, 2>& requests) override {
        {
            std::lock_guard guard(lock);
            ++pairs;
        }
        return EffectGatewayBackend::process_pair(requests);
    }
    service::GatewayControlResult set_controls(const service::GatewayControlRequest& request) override {
        std::lock_guard guard(lock);
        controls.push_back(request);
        return {request.instance_id, request.client_revision, request.effective_sample_position, ++state_revision_};
    }
    void destroy_instance(std::uint64_t id) override {
        std::lock_guard guard(lock);
        destroyed.push_back(id);
        if (throw_on_destroy) throw std::runtime_error("worker did not stop");
    }
    bool allows_q128_burst(std::span<const std::uint64_t> ids, std::uint8_t) const override {
        std::lock_guard guard(lock);
        burst_admissions.emplace_back(ids.begin(), ids.end());
        return allow_bursts;
    }

    std::vector<std::uint64_t> created_ids() const {
        std::lock_guard guard(lock);
        std::vector<std::uint64_t> ids;
        for (const Created& c : created) ids.push_back(c.id);
        return ids;
    }

private:
    std::uint64_t next_id_ = 1;
    std::uint64_t state_revision_ = 0;
    std::map<std::uint64_t, float> factors_;
};

inline pedalboard::Node node(const std::string& id, const std::string& effect) {
    pedalboard::Node n;
    n.id = id;
    n.effectSha256 = effect;
    return n;
}

// A chain of `count` gain nodes named n0, n1, ...
inline std::vector<pedalboard::Node> gain_chain(std::size_t count) {
    std::vector<pedalboard::Node> nodes;
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(node("n" + std::to_string(i), gain_effect));
    return nodes;
}

inline pedalboard::Resources unit_cost(const std::string&) { return {1, 64u << 20, 1}; }

// What the service's log (standard error) receives while `body` runs.
inline std::string logged_during(const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(file), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

}  // namespace orvex::test
