/*
 * Routes every effect instance either to a native worker process of its own or to one shared base
 * runtime, behind a single SharedRuntimeBackend interface. Creation hashes the effect file and
 * decides the route. A NAM effect that native_nam_candidate accepts gets a ModelProcess; other
 * effects, and NAM models refused as unsupported, go to the base runtime unless the caller insists
 * on the native route. Later calls look the instance up by the id issued here and follow the route
 * stored in its record. The record, the id counter and the lazily made base runtime are shared by
 * these calls without a lock.
 */
#include "native_model/native_model_runtime.hpp"

#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "catalog/sha256.hpp"
#include "native_model/model_process.hpp"
#include "native_model/native_arm_refusal.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::service {

namespace native_model {

namespace {

// Read budget when hashing an effect file (128 MiB).
constexpr std::uint64_t kEffectHashBudget = 134217728;

// Both ends are allowed: 0 and 1 pass, 1.01 and NaN do not.
bool knob_value_ok(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// Overwrites just the knobs that are named, so the others keep what `controls` already held. A
// failure midway leaves the earlier entries written, which is why callers pass a local copy and
// drop it on a throw.
void apply_knobs(Controls& controls, std::span<const appliance::KnobValue> knobs) {
    bool seen[10] = {};
    for (const appliance::KnobValue& k : knobs) {
        // The index test must come first, as it keeps the read of `seen` in bounds. A knob named
        // twice is refused, not resolved to the last value: {3: 0.2, 3: 0.8} fails at its second
        // entry.
        need(k.index <= 9 && !seen[k.index] && knob_value_ok(k.value));
        seen[k.index] = true;
        controls.knobs[k.index] = k.value;
    }
}

// Same contract as apply_knobs, for switches 0 to 4 with states 0 to 2.
void apply_switches(Controls& controls, std::span<const appliance::SwitchValue> switches) {
    bool seen[5] = {};
    for (const appliance::SwitchValue& s : switches) {
        need(s.index <= 4 && !seen[s.index] && s.state <= 2);
        seen[s.index] = true;
        controls.switches[s.index] = s.state;
    }
}

// An empty `cancel` means the creation cannot be cancelled.
void check_runtime_cancel(const std::function<bool()>& cancel) {
    if (cancel && cancel()) throw GraphPreparationCanceled();
}

// The default EffectIdentity: the SHA-256 of the effect's content as lower-case hexadecimal, so a
// renamed or moved effect keeps its route.
std::string file_identity(const std::filesystem::path& path) {
    return appliance::detail::hex_lower(appliance::detail::sha256_file_bounded(path, kEffectHashBudget));
}

class CompositeRuntime final : public SharedRuntimeBackend {
public:
    CompositeRuntime(NativeModelHelper helper, SharedRuntimeMaker base_factory, std::uint16_t maximum_instances,
                     EffectIdentity identity)
        : helper_(std::move(helper)),
          base_factory_(std::move(base_factory)),
          maximum_instances_(maximum_instances),
          identity_(std::move(identity)) {}

    // Clearing the records first ends the workers before the base runtime goes. Instances on the
    // base are not destroyed one by one; they go with it.
    ~CompositeRuntime() override {
        records_.clear();
        base_.reset();
    }

    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout timeout) override {
        return create_prepared_instance(options, timeout, {});
    }

    appliance::LiveEffectInfo create_prepared_instance(const appliance::LiveEffectOptions& options, Timeout timeout,
                                                       const std::function<bool()>& cancel) override;
    void destroy_instance(std::uint64_t instance_id, Timeout timeout) override;
    appliance::LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                               std::uint64_t sample_position, std::uint64_t sequence,
                                               Deadline deadline) override;
    std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests) override;
    std::uint64_t set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                               std::span<const appliance::SwitchValue> switches, std::optional<std::uint8_t> stomp,
                               std::optional<bool> bypass, std::optional<std::uint64_t> effective_sample_position,
                               Timeout timeout) override;
    std::uint64_t ping(Timeout timeout) override;

private:
    // The route of one instance. A non-null `process` means a native worker and `base_id` is
    // unused; a null one means the base runtime knows the instance as `base_id`.
    struct Record {
        std::uint64_t base_id = 0;
        std::unique_ptr<ModelProcess> process;
    };

    // Unknown and already destroyed ids fail here. The reference stays good until that very record
    // is erased, since std::map does not move its nodes; process_pair relies on this when holding
    // two.
    Record& record(std::uint64_t id) {
        const auto it = records_.find(id);
        need(it != records_.end());
        return it->second;
    }
    appliance::LiveEffectInfo create_on_base(const appliance::LiveEffectOptions& options, Timeout timeout,
                                             const std::function<bool()>& cancel, std::uint64_t id, bool candidate);

    NativeModelHelper helper_;
    SharedRuntimeMaker base_factory_;
    // Null until an instance first needs the base route, then kept until destruction.
    std::unique_ptr<SharedRuntimeBackend> base_;
    std::map<std::uint64_t, Record> records_;
    // Grows with each attempt, so an id is not issued twice, even after a failed creation.
    std::uint64_t next_id_ = 1;
    std::uint16_t maximum_instances_;
    EffectIdentity identity_;
};

// Tries the native route first for a NAM effect and falls back to the base only on
// NativeModelUnsupported. Other failures of the worker, such as a time-out or a failed check,
// reach the caller without a second try.
appliance::LiveEffectInfo CompositeRuntime::create_prepared_instance(const appliance::LiveEffectOptions& options,
                                                                     Timeout timeout,
                                                                     const std::function<bool()>& cancel) {
    check_runtime_cancel(cancel);
    // The first test keeps the increment below from wrapping to 0. With a maximum of 2 and two
    // live instances, a third is refused before its file is hashed.
    need(next_id_ < UINT64_MAX && records_.size() < maximum_instances_);
    const std::string identity = identity_(options.effect_path);
    check_runtime_cancel(cancel);
    if (appliance::model_renderers::matches(identity, "nam") || appliance::model_renderers::matches(identity, "ir")) {
        // 0x3FF has bits 0 to 9 set, one for each of the ten knobs; a mask of 0x1FF, without bit
        // 9, is refused.
        if (options.control_mapping.mode != appliance::ControlMappingMode::legacy_raw_pass || options.active_knobs != 0x3FF) {
            throw std::invalid_argument("Internal model renderers require normalized controls");
        }
    }
    const std::uint64_t id = next_id_++;
    // The record goes in before either route starts, so that both have a place to store their
    // result. The outer catch removes it again, which also destroys a worker that had already
    // started.
    records_.emplace(id, Record{});
    try {
        bool candidate = false;
        if (appliance::model_renderers::matches(identity, "nam")) {
            try {
                candidate = native_nam_candidate(options, identity);
                // Thrown to reach the handler below, so a model that fails the checks and one that
                // the worker refuses take the same fallback.
                if (!candidate) throw NativeModelUnsupported();
                records_.at(id).process = std::make_unique<ModelProcess>(helper_, options, timeout, cancel);
                check_runtime_cancel(cancel);
                // The worker's route fills the description itself, while the base route returns
                // the base's own with the id replaced.
                appliance::LiveEffectInfo info;
                info.session_id = 1;
                info.instance_id = id;
                info.effect_sha256 = identity;
                info.detected_abi = appliance::EffectAbi::direct_v2;
                info.sample_rate = 44100;
                info.max_block_frames = options.block_frames;
                info.pipeline_latency_samples = 256;
                info.max_in_flight = 1;
                info.max_events_per_block = 16;
                info.channels = 1;
                info.state_revision = 1;
                info.control_mapping = appliance::ControlMapping{};
                info.active_knobs = 0x3FF;
                return info;
            } catch (const NativeModelUnsupported&) {
                // Cancellation wins over both the fallback and the refusal. `process` is still
                // null here, because the throw came before the assignment, so the record can serve
                // the base route.
                check_runtime_cancel(cancel);
                if (options.native_nam_required) throw;
            }
        } else {
            // An effect that is not NAM has no native route, so requiring one is an error.
            need(!options.native_nam_required);
        }
        return create_on_base(options, timeout, cancel, id, candidate);
    } catch (...) {
        records_.erase(id);
        throw;
    }
}

// `candidate` tells whether the model had passed native_nam_candidate before its worker refused
// it; it only affects how a rejection by the base is reported.
appliance::LiveEffectInfo CompositeRuntime::create_on_base(const appliance::LiveEffectOptions& options,
                                                           Timeout timeout, const std::function<bool()>& cancel,
                                                           std::uint64_t id, bool candidate) {
    check_runtime_cancel(cancel);
    // If the factory throws or returns null, `base_` stays null and the next creation asks it
    // again.
    if (!base_) {
        base_ = base_factory_();
        need(base_ != nullptr);
    }
    check_runtime_cancel(cancel);
    appliance::LiveEffectInfo info;
    try {
        info = base_->create_prepared_instance(options, timeout, cancel);
    } catch (const std::exception& failure) {
        if (!is_native_arm_nam_rejection(failure)) throw;
        check_runtime_cancel(cancel);
        // A model that passed the checks but was refused by both routes is reported as
        // unsupported; one that had failed the checks keeps the base's own error.
        if (candidate) throw NativeModelUnsupported();
        throw;
    }
    records_.at(id).base_id = info.instance_id;
    // Callers see only this runtime's ids. If the base answers 2 for the instance issued here as
    // 7, the record keeps 2 and the caller gets 7.
    info.instance_id = id;
    return info;
}

// The base is asked first: if it throws, the record stays and the call can be repeated. For a
// native instance, erasing the record destroys its ModelProcess.
void CompositeRuntime::destroy_instance(std::uint64_t instance_id, Timeout timeout) {
    Record& r = record(instance_id);
    if (!r.process) {
        need(base_ != nullptr);
        base_->destroy_instance(r.base_id, timeout);
    }
    records_.erase(instance_id);
}

appliance::LiveProcessResult CompositeRuntime::process_block(std::uint64_t instance_id, std::span<const float> samples,
                                                             std::uint64_t sample_position, std::uint64_t sequence,
                                                             Deadline deadline) {
    Record& r = record(instance_id);
    if (!r.process) {
        need(base_ != nullptr);
        return base_->process_block(r.base_id, samples, sample_position, sequence, deadline);
    }
    // A block that prepare refuses throws before anything is sent, and the worker goes on. A late
    // reply is no error: receive returns the input samples dry.
    ModelProcess::Ticket ticket = r.process->prepare(samples, sample_position, sequence, deadline);
    r.process->send_ticket(ticket);
    return r.process->receive(ticket);
}

// Pairs with both instances on the base go there as one call, and two real-time workers run side
// by side. Other combinations use the interface's general version.
std::array<appliance::LiveProcessResult, 2> CompositeRuntime::process_pair(
    const std::array<appliance::LiveProcessRequest, 2>& requests) {
    Record& first = record(requests[0].instance_id);
    Record& second = record(requests[1].instance_id);
    if (!first.process && !second.process) {
        need(base_ != nullptr);
        // The requests are const and carry this runtime's ids, so a copy takes the base's ids.
        std::array<appliance::LiveProcessRequest, 2> mapped = requests;
        mapped[0].instance_id = first.base_id;
        mapped[1].instance_id = second.base_id;
        return base_->process_pair(mapped);
    }
    if (first.process && second.process && first.process->realtime_q128() && second.process->realtime_q128()) {
        // The same instance given twice must be caught here. Stream counters advance only in
        // receive, so both prepare calls would accept the same block.
        need(first.process.get() != second.process.get());
        need(requests[0].samples.size() == requests[1].samples.size());
        ModelProcess& a = *first.process;
        ModelProcess& b = *second.process;
        // Both blocks are prepared outside the try, so an invalid second block throws with nothing
        // sent and both workers still running.
        ModelProcess::Ticket ta = a.prepare(requests[0].samples, requests[0].sample_position, requests[0].sequence,
                                            requests[0].deadline);
        ModelProcess::Ticket tb = b.prepare(requests[1].samples, requests[1].sample_position, requests[1].sequence,
                                            requests[1].deadline);
        // Both workers compute at once: both blocks go out before either reply is awaited.
        try {
            a.send_ticket(ta);
            b.send_ticket(tb);
            appliance::LiveProcessResult ra = a.receive(ta);
            appliance::LiveProcessResult rb = b.receive(tb);
            return {std::move(ra), std::move(rb)};
        } catch (...) {
            // One failure ends both workers, since the other may hold a block whose reply nobody
            // will read. Their records stay until destroy_instance.
            a.stop();
            b.stop();
            throw;
        }
    }
    // The qualified call avoids recursing into this override. It gets the requests with this
    // runtime's ids, not the base's.
    return SharedRuntimeBackend::process_pair(requests);
}

std::uint64_t CompositeRuntime::set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                                             std::span<const appliance::SwitchValue> switches,
                                             std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                                             std::optional<std::uint64_t> effective_sample_position, Timeout timeout) {
    Record& r = record(instance_id);
    if (!r.process) {
        need(base_ != nullptr);
        return base_->set_controls(r.base_id, knobs, switches, stomp, bypass, effective_sample_position, timeout);
    }
    ModelProcess& process = *r.process;
    // A change can take effect only at the stream's next block. After three blocks of 128 frames
    // that is position 384, and a request for 512 fails.
    if (effective_sample_position) need(*effective_sample_position == process.frame_position());
    // Edits a copy, so a rejected value leaves the current controls as they were. Absent options
    // keep their present value; the worker then gets the complete record.
    Controls next = process.controls();
    apply_knobs(next, knobs);
    apply_switches(next, switches);
    if (stomp) {
        need(*stomp <= 2);
        next.stomp = *stomp;
    }
    if (bypass) next.bypass = *bypass ? 1 : 0;
    return process.change_controls(next, timeout);
}

// Measures elapsed whole milliseconds. Workers are not contacted, so without a base runtime the
// result is close to 0.
std::uint64_t CompositeRuntime::ping(Timeout timeout) {
    const auto start = std::chrono::steady_clock::now();
    if (base_) {
        const auto deadline = start + timeout;
        const auto now = std::chrono::steady_clock::now();
        need(now <= deadline);
        // The base gets only what is left of the time-out.
        base_->ping(std::chrono::duration_cast<Timeout>(deadline - now));
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Starts from the defaults of Controls and throws on a value out of range or named twice.
Controls initial_controls(const appliance::LiveEffectOptions& options) {
    Controls controls;
    apply_knobs(controls, options.knobs);
    apply_switches(controls, options.switches);
    need(options.stomp <= 2);
    controls.stomp = options.stomp;
    controls.bypass = options.bypass ? 1 : 0;
    return controls;
}

// Decides from the options alone, without starting a worker or opening the asset. A throw from the
// checks inside counts as "no", so the caller falls back instead of failing.
bool native_nam_candidate(const appliance::LiveEffectOptions& options, std::string_view identity) noexcept {
    try {
        if (identity.size() != kDigestChars || !appliance::model_renderers::matches(identity, "nam")) return false;
        if (options.abi != appliance::EffectAbi::direct_v2 || options.channels != 1) return false;
        // Only whole multiples of 128 pass: 0 fails the lower bound, and 192 leaves a remainder of
        // 64.
        if (options.block_frames < 1 || options.block_frames > kMaxBlockFrames || options.block_frames % 128 != 0) {
            return false;
        }
        if (options.assets.size() != 1) return false;
        const appliance::ResolvedAsset& asset = options.assets.front();
        if (asset.slot != 0 || (asset.kind != "nam" && asset.kind != "namb") || asset.size_bytes > kMaxAssetBytes) {
            return false;
        }
        appliance::validate_asset(appliance::AssetReference{asset.slot, asset.sha256, asset.kind, asset.size_bytes});
        (void)initial_controls(options);
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the identity function as a parameter; an empty one selects file_identity. The base factory
// must be callable but is not called here.
std::unique_ptr<SharedRuntimeBackend> make_native_model_runtime_with(NativeModelHelper helper,
                                                                     SharedRuntimeMaker base_factory,
                                                                     std::uint16_t maximum_instances,
                                                                     EffectIdentity identity) {
    need(maximum_instances >= 1 && maximum_instances <= 128 && static_cast<bool>(base_factory));
    if (!identity) identity = file_identity;
    return std::make_unique<CompositeRuntime>(std::move(helper), std::move(base_factory), maximum_instances,
                                              std::move(identity));
}

}  // namespace native_model

std::unique_ptr<SharedRuntimeBackend> make_native_model_runtime(NativeModelHelper helper,
                                                                SharedRuntimeMaker base_factory,
                                                                std::uint16_t maximum_instances) {
    return native_model::make_native_model_runtime_with(std::move(helper), std::move(base_factory), maximum_instances,
                                                        {});
}

}  // namespace orvex::service
