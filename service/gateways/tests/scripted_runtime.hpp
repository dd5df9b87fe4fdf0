/*
 * Stands in for the runtimes behind the shared backend interface and lets a test steer and inspect
 * them through one Script. scripted_factory numbers each runtime and hands it the shared Script;
 * create, process and the other operations lock the Script, are recorded, and then fail, misreport
 * or answer as its fields say. Tests set the fields beforehand or through edit, and read the
 * outcome from calls_of and the counters. A Gate holds a create at a known point and has its own
 * mutex, so the Script stays usable meanwhile.
 */
#pragma once
// A scripted effect runtime for the gateway tests: it hosts instances in memory (a block
// comes back doubled), records every call, and fails, hangs or misreports on request.
// Several runtimes made by one factory share one Script, which outlives them, so a test
// sees what each runtime (by its serial, 1 for the first made) was asked.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/effect_errors.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "pedalboard/budget.hpp"
#include "platform/testing/error_of.hpp"

namespace orvex::test {

// The digest of the effect the gateway tests create their gateways for.
inline const std::string effect_a(64, 'a');

// A door a runtime call stops at while it is armed, until the test opens it.
class Gate {
public:
    // Arm before the call that is to stop. Arming also forgets an earlier open, so arm again only
    // after the call held last has returned: clearing open_ while that call is still waking would
    // send it back to waiting.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        open_ = false;
        entered_ = false;
    }
    void pass() {
        std::unique_lock lock(mutex_);
        if (!armed_) return;
        // One arming stops one call. Later calls find armed_ false and go straight through, even
        // while the first is held.
        armed_ = false;
        entered_ = true;
        changed_.notify_all();
        // The wait gives up the mutex, which lets open and wait_entered in. If open came after arm
        // but before this call, open_ is already true and the call does not stop.
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        // entered_ stays true until the next arm, so the call may arrive before or after this wait
        // begins.
        changed_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool open_ = false;
    bool entered_ = false;
};

struct RuntimeCall {
    std::string op;  // "create", "destroy", "process", "pair", "controls", "ping"
    int runtime = 0;
    // The runtime's own id, not the pool's. It is 0 for a ping and for a create, which is recorded
    // before an id is chosen.
    std::uint64_t instance = 0;
    std::uint64_t sequence = 0;
    // All ones for a set_controls without a position, which keeps it apart from position 0.
    std::uint64_t position = 0;
    std::optional<std::uint8_t> stomp;
};

struct Script {
    std::mutex mutex;
    // Notified by the runtimes' destructor, which is what wait_destroyed waits for.
    std::condition_variable changed;

    // What the factory does.
    int made = 0;
    int destroyed = 0;
    int factory_nulls = 0;  // the next n calls return nothing
    // Both what a runtime reports and the limit its creates enforce, read anew at each call.
    std::uint16_t maximum_instances = 16;

    // Failures of the next calls (counted down) and standing conditions.
    int create_failures = 0;
    bool raw_unsupported = false;
    bool model_unsupported = false;
    bool dead = false;  // every call and ping throws
    int process_failures = 0;
    int control_failures = 0;
    int destroy_failures = 0;
    // Values other than 0 change nothing: set_controls then answers the instance's own count.
    std::uint64_t revision_override = 1;  // 0: set_controls answers 0
    std::uint32_t reported_rate = 44100;
    std::uint16_t in_flight = 1;
    std::int64_t round_trip_ns = 1000;
    std::int64_t position_skew = 0;  // added to the echoed sample position
    bool zero_ids = false;
    bool repeat_ids = false;  // every create answers id 1
    Gate create_gate;

    std::vector<RuntimeCall> calls;
    std::vector<appliance::LiveEffectOptions> created_options;

    // Returns copies in call order, so the caller can look through them while runtimes go on
    // recording.
    std::vector<RuntimeCall> calls_of(const std::string& op) {
        std::lock_guard lock(mutex);
        std::vector<RuntimeCall> out;
        for (const auto& call : calls) {
            if (call.op == op) out.push_back(call);
        }
        return out;
    }
    void wait_destroyed(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return destroyed >= count; });
    }
    // The change runs with the mutex held, so it must work on the fields directly: calling
    // calls_of, wait_destroyed or a runtime from it would lock the same mutex twice.
    template <typename Edit>
    void edit(Edit&& change) {
        std::lock_guard lock(mutex);
        change(*this);
    }
};

class ScriptedRuntime final : public service::SharedRuntimeBackend {
public:
    ScriptedRuntime(std::shared_ptr<Script> script, int serial) : script_(std::move(script)), serial_(serial) {}
    ~ScriptedRuntime() override {
        std::lock_guard lock(script_->mutex);
        ++script_->destroyed;
        script_->changed.notify_all();
    }

    std::uint16_t maximum_instances() const override {
        std::lock_guard lock(script_->mutex);
        return script_->maximum_instances;
    }

    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout) override {
        // Stops before the Script is locked. A lock held here would block calls_of, edit and the
        // other runtimes until the gate opened. A create held at the gate is therefore not on
        // record yet.
        script_->create_gate.pass();
        std::lock_guard lock(script_->mutex);
        // Recorded before the checks, so a create that fails below is counted as well.
        script_->calls.push_back({"create", serial_, 0, 0, 0, {}});
        script_->created_options.push_back(options);
        fail_if_dead();
        if (script_->create_failures > 0) {
            --script_->create_failures;
            throw std::runtime_error("scripted create failure");
        }
        if (script_->raw_unsupported) throw service::RawEffectUnsupported();
        if (script_->model_unsupported) throw service::NativeModelUnsupported();
        if (instances_.size() >= script_->maximum_instances) throw std::runtime_error("scripted runtime is full");
        // zero_ids wins over repeat_ids, and neither advances next_id_, so normal numbering later
        // goes on where it stopped.
        const std::uint64_t id = script_->zero_ids ? 0 : script_->repeat_ids ? 1 : next_id_++;
        // The state revision starts at 1, as the info below reports. An id given out again
        // overwrites its earlier entry.
        instances_[id] = 1;
        appliance::LiveEffectInfo info;
        info.session_id = 1;
        info.instance_id = id;
        info.effect_sha256 = options.effect_sha256;
        info.detected_abi =
            options.abi == appliance::EffectAbi::automatic ? appliance::EffectAbi::legacy : options.abi;
        info.sample_rate = script_->reported_rate;
        info.max_block_frames = options.block_frames;
        info.pipeline_latency_samples = 256;
        info.max_in_flight = script_->in_flight;
        info.max_events_per_block = 64;
        info.channels = options.channels;
        info.state_revision = 1;
        info.control_mapping = options.control_mapping;
        info.active_knobs = options.active_knobs;
        return info;
    }

    appliance::LiveEffectInfo create_prepared_instance(const appliance::LiveEffectOptions& options, Timeout timeout,
                                                       const std::function<bool()>& cancel) override {
        // cancel is asked once, before the gate, so a cancellation while the create is held there
        // goes unnoticed. A canceled create leaves no record.
        if (cancel()) throw service::GraphPreparationCanceled();
        return create_instance(options, timeout);
    }

    void destroy_instance(std::uint64_t id, Timeout) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back({"destroy", serial_, id, 0, 0, {}});
        fail_if_dead();
        // Thrown before the erase, so the instance lives on and a second destroy can succeed.
        if (script_->destroy_failures > 0) {
            --script_->destroy_failures;
            throw std::runtime_error("scripted destroy failure");
        }
        if (instances_.erase(id) == 0) throw std::invalid_argument("scripted instance is unknown");
    }

    appliance::LiveProcessResult process_block(std::uint64_t id, std::span<const float> samples,
                                               std::uint64_t position, std::uint64_t sequence,
                                               Deadline) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back({"process", serial_, id, sequence, position, {}});
        return process_locked(id, samples, position);
    }

    std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back({"pair", serial_, requests[0].instance_id, requests[0].sequence,
                                  requests[0].sample_position, {}});
        script_->calls.push_back({"pair", serial_, requests[1].instance_id, requests[1].sequence,
                                  requests[1].sample_position, {}});
        // Both halves are on record by now. If either throws, the caller gets neither result:
        // process_failures = 1 fails the first half, and the second is not played.
        appliance::LiveProcessResult first = process_locked(requests[0].instance_id, requests[0].samples,
                                                            requests[0].sample_position);
        appliance::LiveProcessResult second = process_locked(requests[1].instance_id, requests[1].samples,
                                                             requests[1].sample_position);
        return {std::move(first), std::move(second)};
    }

    std::uint64_t set_controls(std::uint64_t id, std::span<const appliance::KnobValue>,
                               std::span<const appliance::SwitchValue>, std::optional<std::uint8_t> stomp,
                               std::optional<bool>, std::optional<std::uint64_t> position, Timeout) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back({"controls", serial_, id, 0, position.value_or(~0ull), stomp});
        fail_if_dead();
        if (script_->control_failures > 0) {
            --script_->control_failures;
            throw std::runtime_error("scripted control failure");
        }
        const auto found = instances_.find(id);
        if (found == instances_.end()) throw std::invalid_argument("scripted instance is unknown");
        // Leaves the stored revision as it was. Otherwise the first change after a create answers
        // 2.
        if (script_->revision_override == 0) return 0;
        return ++found->second;
    }

    std::uint64_t ping(Timeout) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back({"ping", serial_, 0, 0, 0, {}});
        fail_if_dead();
        return 0;
    }

private:
    // The caller holds the Script's mutex, here and in process_locked. A std::mutex must not be
    // locked again by the thread that has it, so neither helper locks.
    void fail_if_dead() const {
        if (script_->dead) throw std::runtime_error("scripted runtime does not answer");
    }

    appliance::LiveProcessResult process_locked(std::uint64_t id, std::span<const float> samples,
                                                std::uint64_t position) {
        fail_if_dead();
        if (script_->process_failures > 0) {
            --script_->process_failures;
            throw std::runtime_error("scripted process failure");
        }
        if (!instances_.contains(id)) throw std::invalid_argument("scripted instance is unknown");
        appliance::LiveProcessResult result;
        result.samples.reserve(samples.size());
        for (const float s : samples) result.samples.push_back(s * 2.0f);
        // Unsigned arithmetic wraps, so a negative skew works: position 128 with skew -64 gives
        // 64.
        result.sample_position = position + static_cast<std::uint64_t>(script_->position_skew);
        result.runtime_stamp = 1;
        result.round_trip_ns = script_->round_trip_ns;
        return result;
    }

    std::shared_ptr<Script> script_;
    int serial_;
    std::map<std::uint64_t, std::uint64_t> instances_;  // id -> state revision
    std::uint64_t next_id_ = 1;
};

inline std::function<std::unique_ptr<service::SharedRuntimeBackend>()> scripted_factory(
    std::shared_ptr<Script> script) {
    return [script]() -> std::unique_ptr<service::SharedRuntimeBackend> {
        int serial = 0;
        {
            std::lock_guard lock(script->mutex);
            if (script->factory_nulls > 0) {
                // A null answer takes no serial, so the first runtime made after it is still 1.
                --script->factory_nulls;
                return nullptr;
            }
            serial = ++script->made;
        }
        return std::make_unique<ScriptedRuntime>(script, serial);
    };
}

}  // namespace orvex::test
