/*
 * Runs the workers of a private graph on one runtime per lane, under the owning gateway's rules. A
 * create first passes the owner's failure circuit, then resolves the effect, makes the lane's
 * runtime if it has none and records the worker in the next slot. Audio and control calls turn an
 * id back into lane and slot, call that runtime directly and add failures to the owner's circuit
 * counts. Ids follow creation order, so a stereo stage needs its left worker created just before
 * its right one.
 */
#include "gateways/private_q128_stages.hpp"

#include <mutex>
#include <stdexcept>

#include "gateway/effect_errors.hpp"
#include "gateways/recovering_gateway.hpp"
#include "gateways/steady_time.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::service {
namespace {

constexpr SharedRuntimeBackend::Timeout q128_destroy_timeout{2000};
constexpr SharedRuntimeBackend::Timeout q128_control_timeout{2000};
constexpr std::uint16_t quantum_frames = 128;

bool q128_canceled(const CancelTest& cancel) { return cancel && cancel(); }

// A turn is exactly one mono quantum; a zero deadline counts as missing and is refused.
bool quantum_shape(const GatewayProcessRequest& request) {
    return request.frames == quantum_frames && request.channels == 1 && request.samples.size() == quantum_frames &&
           request.deadline != 0;
}

}  // namespace

PrivateQ128RuntimeStages::PrivateQ128RuntimeStages(std::shared_ptr<RecoveringRuntimeGateway> owner,
                                                   std::uint64_t lanes, std::uint8_t channels)
    : owner_(std::move(owner)), channels_(channels), capacity_(lanes * channels), lanes_(lanes) {
    // A lane has two slots, and ids are divided by channels_ to find them, so only 1 or 2 can
    // work.
    if (!owner_ || (channels_ != 1 && channels_ != 2) || lanes < 1 || lanes > 64) {
        throw std::invalid_argument("Private Q128 lanes require the direct native owner");
    }
}

PrivateQ128RuntimeStages::~PrivateQ128RuntimeStages() = default;

std::uint64_t PrivateQ128RuntimeStages::resolve_effect(const std::string& effect_sha256) {
    return owner_->resolve_effect(effect_sha256);
}

void PrivateQ128RuntimeStages::resolve_assets(const std::vector<appliance::AssetReference>& assets) {
    owner_->resolve_assets(assets);
}

GatewayInstanceInfo PrivateQ128RuntimeStages::create_instance(const GatewayCreateRequest& request) {
    return create_prepared_instance(request, CancelTest{});
}

GatewayInstanceInfo PrivateQ128RuntimeStages::create_prepared_instance(const GatewayCreateRequest& request,
                                                                       const CancelTest& cancel) {
    if (q128_canceled(cancel)) throw GraphPreparationCanceled();
    // created_ counts successful creates only; with 3 stereo lanes the capacity is 6 and a seventh
    // create is refused.
    if (created_ >= capacity_ || request.block_frames != quantum_frames || request.channels != 1 ||
        request.sample_rate != 44100 || request.bypass) {
        throw std::invalid_argument("Invalid private native Q128 worker profile");
    }
    RecoveringRuntimeGateway& owner = *owner_;
    const std::string key = RecoveringRuntimeGateway::circuit_key(request);
    {
        // The counts belong to the owner, so failures of the same key elsewhere in that gateway
        // block this create too. With a limit of 3, three counted failures refuse the next
        // attempt. The lock ends with this block, before the resolver and the factory run.
        std::lock_guard lock(owner.instances_mutex_);
        const auto found = owner.circuit_failures_.find(key);
        if (found != owner.circuit_failures_.end() && found->second >= owner.limits_.maximum_effect_failures) {
            ++owner.counters_.circuit_rejections;
            throw std::runtime_error("effect recovery circuit is open");
        }
    }
    const appliance::ResolvedEffect effect = owner.effect_resolver_(request.effect_sha256);
    const appliance::LiveEffectOptions options = owner.make_options(request, effect);

    // With two channels and created_ at 3, this picks lane 1 and slot 1, and the worker gets id 4.
    Lane& lane = lanes_[created_ / channels_];
    const std::size_t slot = created_ % channels_;
    // The first worker of a lane makes the runtime and the second joins it, which lets
    // process_pair drive both in one call.
    if (!lane.runtime) {
        std::unique_ptr<SharedRuntimeBackend> runtime = owner.runtime_factory_();
        // Tested before the first worker is made, so a stereo lane is not found too small halfway.
        if (!runtime || runtime->maximum_instances() < channels_) {
            throw std::runtime_error("Native stage factory cannot admit the complete stage");
        }
        lane.runtime = std::move(runtime);
    }

    GatewayInstanceInfo out;
    appliance::LiveEffectInfo info;
    try {
        // Gives the runtime a callable test even when the caller passed an empty one.
        const CancelTest never = [] { return false; };
        info = lane.runtime->create_prepared_instance(options, SharedRuntimeBackend::Timeout(owner.limits_.create_timeout_ms), cancel ? cancel : never);
        // Id 0 marks an empty slot, and a repeated id would make both channels drive the same
        // worker.
        if (info.instance_id == 0 || (slot == 1 && info.instance_id == lane.slots[0].runtime_instance)) {
            throw std::runtime_error("Native stage factory returned an invalid worker identity");
        }
        RecoveringRuntimeGateway::validate_created(info, request);
        out = RecoveringRuntimeGateway::instance_info(created_ + 1, info);
    } catch (const GraphPreparationCanceled&) {
        // A cancellation, like an unsupported model below, is not counted against the effect and
        // leaves the lane's runtime and first worker in place.
        throw;
    } catch (const NativeModelUnsupported&) {
        throw;
    } catch (...) {
        // The lane's runtime goes with every worker in it.
        lane.runtime.reset();
        // With both slots cleared, find refuses a first worker that went with the runtime.
        lane.slots = {};
        note_failure(key);
        throw;
    }
    // Recorded only after validation; until then created_ is unchanged, so a retry gets the same
    // id.
    lane.slots[slot] = {info.instance_id, key};
    ++created_;
    return out;
}

// Takes instances_mutex_ itself, so the caller must not hold it.
void PrivateQ128RuntimeStages::note_failure(const std::string& key) {
    RecoveringRuntimeGateway& owner = *owner_;
    std::lock_guard lock(owner.instances_mutex_);
    owner.count_circuit_failure_locked(key);
}

// Ids start at 1, hence the subtraction: with two channels, id 4 becomes 3, which is lane 1, slot
// 1. An id in range can still name a worker that was destroyed or lost with its lane, and that
// gives the second error. The returned pointers stay valid because lanes_ is not resized after
// construction.
PrivateQ128RuntimeStages::Found PrivateQ128RuntimeStages::find(std::uint64_t id) {
    if (id == 0 || id > created_) throw std::invalid_argument("Unknown private native worker");
    Lane& lane = lanes_[(id - 1) / channels_];
    const Slot& slot = lane.slots[(id - 1) % channels_];
    if (!lane.runtime || slot.runtime_instance == 0) throw std::runtime_error("Private native worker is absent");
    return {&lane, &slot};
}

// Moves the samples out of the runtime's result. Another position means the audio is not for this
// quantum; both callers run this inside their try block, so a mismatch counts as an effect
// failure.
GatewayProcessResult PrivateQ128RuntimeStages::render(const GatewayProcessRequest& request,
                                                      appliance::LiveProcessResult&& result) const {
    if (result.sample_position != request.sample_position) {
        throw std::runtime_error("Private native worker returned a foreign position");
    }
    GatewayProcessResult out;
    out.sequence = request.sequence;
    out.sample_position = request.sample_position;
    out.completed_at = detail::steady_ns(std::chrono::steady_clock::now());
    out.processing_ns = detail::clamp_round_trip(result.round_trip_ns);
    out.frames = request.frames;
    out.channels = request.channels;
    out.bypassed = result.bypassed;
    out.samples = std::move(result.samples);
    return out;
}

GatewayProcessResult PrivateQ128RuntimeStages::process_block(const GatewayProcessRequest& request) {
    if (channels_ == 2) throw std::invalid_argument("A private stereo stage requires a paired turn");
    const Found found = find(request.instance_id);
    // The checks up to here stand outside the try block, so a caller's bad request is not charged
    // to the effect.
    if (!quantum_shape(request)) throw std::invalid_argument("Invalid private native Q128 audio or deadline");
    try {
        appliance::LiveProcessResult result =
            found.lane->runtime->process_block(found.slot->runtime_instance, request.samples, request.sample_position,
                                               request.sequence, detail::steady_time(request.deadline));
        return render(request, std::move(result));
    } catch (...) {
        note_failure(found.slot->circuit_key);
        throw;
    }
}

std::array<GatewayProcessResult, 2> PrivateQ128RuntimeStages::process_pair(
    const std::array<GatewayProcessRequest, 2>& requests) {
    const GatewayProcessRequest& left = requests[0];
    const GatewayProcessRequest& right = requests[1];
    // An odd left id followed by the next id keeps both workers in one lane: 3 and 4 share lane 1,
    // while 2 and 3 would span lanes 0 and 1.
    if (channels_ != 2 || left.instance_id % 2 != 1 || right.instance_id != left.instance_id + 1 ||
        left.sequence != right.sequence || left.sample_position != right.sample_position ||
        left.deadline != right.deadline) {
        throw std::invalid_argument("Invalid private native stereo turn");
    }
    const Found found = find(left.instance_id);
    // find has checked only the left worker; the right one may already be destroyed, so its slot
    // is tested separately.
    const Slot& second = found.lane->slots[1];
    if (!quantum_shape(left) || !quantum_shape(right) || second.runtime_instance == 0) {
        throw std::invalid_argument("Invalid private native Q128 audio or deadline");
    }
    const auto deadline = detail::steady_time(left.deadline);
    try {
        // The right request can take the left one's position, sequence and deadline because they
        // were found equal above.
        std::array<appliance::LiveProcessResult, 2> results = found.lane->runtime->process_pair(
            {appliance::LiveProcessRequest{found.slot->runtime_instance, left.samples, left.sample_position,
                                           left.sequence, deadline},
             appliance::LiveProcessRequest{second.runtime_instance, right.samples, left.sample_position,
                                           left.sequence, deadline}});
        GatewayProcessResult first = render(left, std::move(results[0]));
        GatewayProcessResult other = render(right, std::move(results[1]));
        return {std::move(first), std::move(other)};
    } catch (...) {
        // A failed pair counts once, under the left worker's key.
        note_failure(found.slot->circuit_key);
        throw;
    }
}

GatewayControlResult PrivateQ128RuntimeStages::set_controls(const GatewayControlRequest& request) {
    const Found found = find(request.instance_id);
    std::vector<appliance::KnobValue> knobs;
    knobs.reserve(request.knobs.size());
    for (const auto& knob : request.knobs) knobs.push_back({knob.index, knob.value});
    std::vector<appliance::SwitchValue> switches;
    switches.reserve(request.switches.size());
    for (const auto& change : request.switches) switches.push_back({change.index, change.value});
    std::uint64_t revision = 0;
    try {
        revision = found.lane->runtime->set_controls(found.slot->runtime_instance, knobs, switches, request.stomp,
                                                     std::nullopt, request.effective_sample_position,
                                                     q128_control_timeout);
    } catch (...) {
        note_failure(found.slot->circuit_key);
        throw;
    }
    return {request.instance_id, request.client_revision, request.effective_sample_position, revision};
}

// Looks the slot up without find, which throws for an absent worker, so destroying the same worker
// twice returns quietly.
void PrivateQ128RuntimeStages::destroy_instance(std::uint64_t instance_id) {
    if (instance_id == 0 || instance_id > created_) throw std::invalid_argument("Unknown private native worker");
    Lane& lane = lanes_[(instance_id - 1) / channels_];
    Slot& slot = lane.slots[(instance_id - 1) % channels_];
    if (slot.runtime_instance == 0) return;
    if (lane.runtime) {
        try {
            lane.runtime->destroy_instance(slot.runtime_instance, q128_destroy_timeout);
        } catch (...) {
            // A failed destroy drops the whole runtime, including the other channel's worker. The
            // slot keeps its id, so a repeated call skips the runtime and just clears the slot.
            lane.runtime.reset();
            throw;
        }
    }
    slot = {};
    // In a mono lane slot 1 is never filled, so the runtime goes with its single worker. created_
    // does not fall, and the lane is not filled again.
    if (lane.slots[0].runtime_instance == 0 && lane.slots[1].runtime_instance == 0) lane.runtime.reset();
}

// True only for the complete graph in creation order: with 2 stereo lanes, exactly ids 1, 2, 3, 4,
// each still present. A subset, another order or a destroyed worker gives false.
bool PrivateQ128RuntimeStages::allows_q128_burst(std::span<const std::uint64_t> instance_ids,
                                                 std::uint8_t channels) const {
    if (channels != channels_ || instance_ids.size() != capacity_ || instance_ids.size() != created_) return false;
    for (std::size_t i = 0; i < instance_ids.size(); ++i) {
        if (instance_ids[i] != i + 1) return false;
        const Lane& lane = lanes_[i / channels_];
        if (!lane.runtime || lane.slots[i % channels_].runtime_instance == 0) return false;
    }
    return true;
}

}  // namespace orvex::service
