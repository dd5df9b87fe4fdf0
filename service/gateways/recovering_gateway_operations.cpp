// The recovering gateway's effect operations: resolving, creating, processing blocks and
// pairs, control changes, destruction and the graph turns.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "gateway/effect_errors.hpp"
#include "gateways/recovering_gateway.hpp"
#include "gateways/steady_time.hpp"
#include "pedalboard/budget.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the runtime destroy call in two places: the rollback of a failed create and
// destroy_instance.
constexpr SharedRuntimeBackend::Timeout operation_destroy_timeout{2000};
constexpr SharedRuntimeBackend::Timeout operation_control_timeout{2000};
// A 128-frame block whose deadline lies further ahead than this is scheduled without a hint; see
// process_audio_turn.
constexpr auto realtime_hint_window = 10ms;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

using detail::clamp_round_trip;
using detail::steady_ns;

Clock::time_point time_of(std::uint64_t ns) { return detail::steady_time(ns); }

// Matching is exact and case-sensitive. make_options calls this before the client is admitted to
// the scheduler, so an unknown name fails a create with nothing to undo.
appliance::EffectAbi abi_of(const std::string& text) {
    if (text == "auto") return appliance::EffectAbi::automatic;
    if (text == "legacy") return appliance::EffectAbi::legacy;
    if (text == "direct-v2") return appliance::EffectAbi::direct_v2;
    if (text == "faust") return appliance::EffectAbi::faust;
    throw std::invalid_argument("unsupported effect ABI");
}

// Inverse of abi_of, used for the ABI the runtime reports. A value outside the four cases falls
// through the switch and throws; during a create that happens after the runtime instance exists,
// so the create's rollback destroys it.
std::string abi_text(appliance::EffectAbi abi) {
    switch (abi) {
        case appliance::EffectAbi::automatic: return "auto";
        case appliance::EffectAbi::legacy: return "legacy";
        case appliance::EffectAbi::direct_v2: return "direct-v2";
        case appliance::EffectAbi::faust: return "faust";
    }
    throw std::runtime_error("appliance returned an unknown effect ABI");
}

// 0x3FF sets bits 0 to 9, one for each of the ten knobs. Both conditions must hold: a raw-pass
// mapping with even one knob inactive counts as non-default, which changes the circuit key and
// tightens the checks in make_options.
bool default_controls(const appliance::ControlMapping& mapping, std::uint16_t active_knobs) {
    return mapping.mode == appliance::ControlMappingMode::legacy_raw_pass && active_knobs == 0x3FF;
}

// An empty test means "not canceled". create_instance relies on this when it passes a default
// CancelTest.
bool canceled(const CancelTest& cancel) { return cancel && cancel(); }

// Compares the resolver's answer with the reference field by field, so a catalog cannot substitute
// another slot, hash, kind or size. It does not read the asset's content.
void check_resolved_asset(const appliance::ResolvedAsset& resolved, const appliance::AssetReference& reference) {
    if (resolved.slot != reference.slot || resolved.sha256 != reference.sha256 || resolved.kind != reference.kind ||
        resolved.size_bytes != reference.size_bytes) {
        throw std::runtime_error("Asset resolver changed identity");
    }
}

}  // namespace

// ---- helpers shared with the private Q128 stages ----------------------------------------

std::string RecoveringRuntimeGateway::circuit_key(const GatewayCreateRequest& request) {
    // Builds the key under which create failures are counted. ABI, sample rate, block size,
    // channels and knob values are left out, so requests differing only in those share one failure
    // count.
    std::string key = request.effect_sha256;
    key += request.native_nam_required ? "|native-required" : "|legacy-compatible";
    std::vector<const appliance::AssetReference*> assets;
    assets.reserve(request.assets.size());
    for (const auto& asset : request.assets) assets.push_back(&asset);
    // Sorting by slot makes the key independent of request order: assets listed as slots 2, 0 and
    // as 0, 2 give the same key. Pointers are sorted because the request is const.
    std::stable_sort(assets.begin(), assets.end(), [](const auto* a, const auto* b) { return a->slot < b->slot; });
    for (const auto* asset : assets) {
        key += "|" + std::to_string(asset->slot) + ":" + asset->kind + ":" + asset->sha256 + ":" +
               std::to_string(asset->size_bytes);
    }
    // Default controls add nothing to the key, so only a request with a non-default mapping or
    // mask carries a fingerprint and gets its own count.
    if (!default_controls(request.control_mapping, request.active_knobs)) {
        key += "|controls:" + appliance::control_mapping_fingerprint(request.control_mapping);
    }
    return key;
}

appliance::LiveEffectOptions RecoveringRuntimeGateway::make_options(const GatewayCreateRequest& request,
                                                                    const appliance::ResolvedEffect& effect) const {
    // The effect resolver must return the very hash that was asked for and a non-empty file;
    // everything below builds on that identity.
    if (effect.sha256 != request.effect_sha256 || effect.size_bytes == 0) {
        throw std::runtime_error("Effect resolver changed the requested identity");
    }
    appliance::validate_control_mapping(request.control_mapping, request.effect_sha256, request.active_knobs);
    std::uint16_t knob_mask = 0;
    for (const auto& knob : request.knobs) {
        // Must precede the shift: an index of 16 or more would lose its bit in the 16-bit mask,
        // and the knob would vanish from the comparison below.
        if (knob.index > 9) throw std::invalid_argument("Invalid initial knob index");
        knob_mask = static_cast<std::uint16_t>(knob_mask | (1u << knob.index));
    }
    const bool defaults = default_controls(request.control_mapping, request.active_knobs);
    // With non-default controls the initial knobs must cover exactly the active ones. Knobs 0 and
    // 3 give mask 0b1001, so active_knobs must be 9. Default controls skip this, so such a request
    // may list fewer than ten knobs.
    if (!defaults && knob_mask != request.active_knobs) {
        throw std::invalid_argument("Initial knob values do not match their active mask");
    }
    // The bundled "nam" and "ir" renderers are accepted only with the default mapping and all ten
    // knobs active.
    if ((appliance::model_renderers::matches(request.effect_sha256, "nam") ||
         appliance::model_renderers::matches(request.effect_sha256, "ir")) &&
        !defaults) {
        throw std::invalid_argument("Internal model renderers require normalized controls");
    }

    appliance::LiveEffectOptions options;
    options.effect_path = effect.path.string();
    options.effect_sha256 = effect.sha256;
    options.effect_size = effect.size_bytes;
    options.abi = abi_of(request.abi);
    options.block_frames = request.block_frames;
    options.channels = request.channels;
    options.stomp = request.stomp;
    options.bypass = request.bypass;
    options.native_nam_required = request.native_nam_required;
    options.control_mapping = request.control_mapping;
    options.active_knobs = request.active_knobs;
    options.knobs.reserve(request.knobs.size());
    for (const auto& knob : request.knobs) options.knobs.push_back({knob.index, knob.value});
    options.switches.reserve(request.switches.size());
    for (const auto& change : request.switches) options.switches.push_back({change.index, change.value});

    appliance::validate_assets(request.assets);
    // This renderer takes exactly one asset, of kind "ir" in slot 0, over direct-v2. The size test
    // comes before the assets[0] tests, so short-circuiting keeps the index in bounds.
    if (request.effect_sha256 == appliance::model_renderers::second_ir_renderer_identity() &&
        (request.abi != "direct-v2" || request.assets.size() != 1 || request.assets[0].slot != 0 ||
         request.assets[0].kind != "ir")) {
        throw std::invalid_argument("The bundled Cabinet IR requires one typed slot-0 WAV");
    }
    // A request without assets needs no catalog. Otherwise each reference is resolved and checked
    // in request order, and one failure abandons the whole set of options.
    if (!request.assets.empty()) {
        if (request.abi != "direct-v2" || !asset_resolver_) {
            throw std::runtime_error("File assets require direct-v2 and an asset catalog");
        }
        options.assets.reserve(request.assets.size());
        for (const auto& reference : request.assets) {
            appliance::ResolvedAsset resolved = asset_resolver_(reference);
            check_resolved_asset(resolved, reference);
            options.assets.push_back(std::move(resolved));
        }
    }
    return options;
}

void RecoveringRuntimeGateway::validate_created(const appliance::LiveEffectInfo& info,
                                                const GatewayCreateRequest& request) {
    // Checks that the runtime built what was requested, and that latency, in-flight depth and
    // state revision are non-zero. It runs after the runtime instance exists, so a throw here
    // relies on the caller's rollback to destroy that instance.
    if (info.effect_sha256 != request.effect_sha256 || info.sample_rate != request.sample_rate ||
        info.max_block_frames != request.block_frames || info.channels != request.channels ||
        !(info.control_mapping == request.control_mapping) || info.active_knobs != request.active_knobs ||
        info.pipeline_latency_samples == 0 || info.max_in_flight == 0 || info.state_revision == 0) {
        throw std::runtime_error("appliance changed or invalidated the requested effect profile");
    }
}

GatewayInstanceInfo RecoveringRuntimeGateway::instance_info(std::uint64_t id, const appliance::LiveEffectInfo& info) {
    GatewayInstanceInfo out;
    out.instance_id = id;
    out.effect_sha256 = info.effect_sha256;
    out.detected_abi = abi_text(info.detected_abi);
    out.sample_rate = info.sample_rate;
    out.block_frames = info.max_block_frames;
    out.pipeline_latency_samples = info.pipeline_latency_samples;
    // Callers are told of at most two blocks in flight whatever the runtime offers: 1 stays 1, 5
    // becomes 2.
    out.maximum_in_flight_blocks = std::min<std::uint16_t>(info.max_in_flight, 2);
    out.channels = info.channels;
    return out;
}

GatewayProcessResult RecoveringRuntimeGateway::result_of(const GatewayProcessRequest& request,
                                                         appliance::LiveProcessResult&& result,
                                                         std::uint64_t completed_at) const {
    // Sequence and position come from the client's request, not from the runtime, which is driven
    // by separate counters. The samples are moved out, so the runtime result must not be read
    // afterwards.
    GatewayProcessResult out;
    out.sequence = request.sequence;
    out.sample_position = request.sample_position;
    out.completed_at = completed_at;
    out.processing_ns = clamp_round_trip(result.round_trip_ns);
    out.frames = request.frames;
    out.channels = request.channels;
    out.bypassed = result.bypassed;
    out.samples = std::move(result.samples);
    return out;
}

// ---- turns and resolvers --------------------------------------------------------------

void RecoveringRuntimeGateway::process_turn(std::uint64_t instance_id, const TurnOperation& operation) {
    // The mutex covers only the client lookup and is released before the scheduler runs the
    // operation, so an operation that locks instances_mutex_ itself does not block on this call.
    // An unknown id throws std::out_of_range from at().
    std::uint64_t client = 0;
    {
        std::lock_guard lock(instances_mutex_);
        client = instances_.at(instance_id).client;
    }
    scheduler_.invoke(client, Clock::now() + timing_.audio_turn, operation);
}

void RecoveringRuntimeGateway::process_audio_turn(std::uint64_t instance_id, std::uint16_t frames,
                                                  std::uint64_t deadline, const TurnOperation& operation) {
    std::uint64_t client = 0;
    {
        std::lock_guard lock(instances_mutex_);
        client = instances_.at(instance_id).client;
    }
    // One clock reading serves both the hint test and the turn limit, so the two are measured from
    // the same instant.
    const Clock::time_point now = Clock::now();
    Clock::time_point hint{};
    // Only 128-frame blocks under a native owner can get a hint, and only when the deadline is in
    // the future and within the window. A deadline 3 ms ahead becomes the hint; one already past
    // or 15 ms ahead leaves the default time point.
    if (frames == 128 && limits_.native_owner) {
        const Clock::time_point due = time_of(deadline);
        if (due > now && due <= now + realtime_hint_window) hint = due;
    }
    scheduler_.invoke(client, now + timing_.audio_turn, operation, hint);
}

std::uint64_t RecoveringRuntimeGateway::resolve_effect(const std::string& effect_sha256) {
    // Runs the full resolver but returns only the size, so a caller can test that an effect
    // resolves without creating an instance. Resolver errors pass through.
    return effect_resolver_(effect_sha256).size_bytes;
}

void RecoveringRuntimeGateway::resolve_assets(const std::vector<appliance::AssetReference>& assets) {
    // Resolves each asset just to check its identity and discards the results; make_options
    // resolves them again at create time. An empty list succeeds even with no catalog configured.
    appliance::validate_assets(assets);
    if (assets.empty()) return;
    if (!asset_resolver_) throw std::runtime_error("No asset catalog configured");
    for (const auto& reference : assets) check_resolved_asset(asset_resolver_(reference), reference);
}

// ---- create ---------------------------------------------------------------------------

GatewayInstanceInfo RecoveringRuntimeGateway::create_instance(const GatewayCreateRequest& request) {
    // The empty cancel test also selects the runtime's plain create call instead of the cancelable
    // one.
    return create_prepared_instance(request, CancelTest{});
}

GatewayInstanceInfo RecoveringRuntimeGateway::create_prepared_instance(const GatewayCreateRequest& request,
                                                                       const CancelTest& cancel) {
    // Cancellation is polled between the steps, here and again around the runtime start inside the
    // turn, so a canceled preparation stops before beginning the next one.
    if (canceled(cancel)) throw GraphPreparationCanceled();
    const appliance::ResolvedEffect effect = effect_resolver_(request.effect_sha256);
    if (canceled(cancel)) throw GraphPreparationCanceled();

    // The circuit is checked before a client id is taken or the scheduler is involved, so a
    // refused request has nothing to release. With a limit of 3, stored counts 0 to 2 pass and 3
    // is refused.
    const std::string key = circuit_key(request);
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = circuit_failures_.find(key);
        if (found != circuit_failures_.end() && found->second >= limits_.maximum_effect_failures) {
            ++counters_.circuit_rejections;
            throw std::runtime_error("effect recovery circuit is open; explicit service relaunch is required");
        }
    }

    const std::uint64_t client = next_client_.fetch_add(1);
    // Options are built before admission because make_options can throw on bad input, and at this
    // point no scheduler entry exists that would need releasing.
    const appliance::LiveEffectOptions options = make_options(request, effect);
    // The admission outlives a successful create: destroy_instance releases it later. When the
    // create fails, the catch block below does so.
    scheduler_.admit(client);
    begin_create();

    appliance::LiveEffectInfo info;
    // Together with generation, this tells the catch block whether a runtime instance exists and
    // which runtime owns it.
    bool runtime_created = false;
    std::uint64_t generation = 0;
    try {
        scheduler_.invoke(client, Clock::now() + timing_.create_turn, [&] {
            std::unique_lock lock(runtime_mutex_);
            try {
                if (canceled(cancel)) throw GraphPreparationCanceled();
                ensure_runtime_locked();
                if (canceled(cancel)) throw GraphPreparationCanceled();
                info = cancel ? runtime_->create_prepared_instance(options, SharedRuntimeBackend::Timeout(limits_.create_timeout_ms), cancel)
                              : runtime_->create_instance(options, SharedRuntimeBackend::Timeout(limits_.create_timeout_ms));
                // Set before validate_created so that an instance the runtime built but which
                // fails validation is still destroyed by the rollback.
                runtime_created = true;
                generation = runtime_generation_.load();
                validate_created(info, request);
            } catch (const RawEffectUnsupported&) {
                // Unsupported effects, unsupported models and cancellations are rethrown without
                // being counted, so they do not push this key towards an open circuit. These
                // handlers must stay ahead of the std::exception one, which counts.
                throw;
            } catch (const NativeModelUnsupported&) {
                throw;
            } catch (const GraphPreparationCanceled&) {
                throw;
            } catch (const std::exception&) {
                note_create_failure_locked(key);
                throw;
            }
        });

        // Callers only see this external id. The runtime's own id is kept in the instance beside
        // its generation, and the two are meaningful only together.
        const std::uint64_t id = next_external_instance();
        GatewayInstanceInfo out = instance_info(id, info);
        Instance instance;
        instance.client = client;
        instance.runtime_instance = info.instance_id;
        instance.generation = generation;
        // Kept as the instance's current settings, not just its initial ones: set_controls reads
        // the mapping from here and writes accepted changes back.
        instance.options = options;
        instance.effect_sha256 = info.effect_sha256;
        instance.circuit_key = key;
        instance.profile = profile_of(info);
        instance.state_revision = info.state_revision;
        {
            std::lock_guard lock(instances_mutex_);
            // A throw here lands in the catch block below, which destroys the new runtime instance
            // and leaves the existing entry under this id untouched.
            if (instances_.contains(id)) throw std::runtime_error("gateway reused an active external instance ID");
            instances_.emplace(id, std::move(instance));
        }
        finish_create(true);
        await_create_cohort();
        return out;
    } catch (...) {
        if (runtime_created) {
            std::lock_guard lock(runtime_mutex_);
            // The runtime id is used only if the same runtime generation is still up and has not
            // failed; in another generation the number could belong to a different instance.
            if (runtime_ && !runtime_failed_ && runtime_generation_.load() == generation) {
                try {
                    // Errors from this cleanup are swallowed so that the client is still released
                    // and the caller receives the original exception.
                    runtime_->destroy_instance(info.instance_id, operation_destroy_timeout);
                } catch (...) {
                }
            }
        }
        scheduler_.release(client);
        finish_create(false);
        throw;
    }
}

// ---- audio ----------------------------------------------------------------------------

GatewayProcessResult RecoveringRuntimeGateway::process_block(const GatewayProcessRequest& request) {
    const std::uint64_t id = request.instance_id;
    std::uint64_t client = 0;
    {
        // Checks the client's timeline, which is separate from the runtime's. The first block may
        // start anywhere and fixes the origin: sequence 7 at position 1024 with 128 frames means
        // the next block must be sequence 8 at position 1152.
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(id);
        if (found == instances_.end()) throw std::runtime_error("gateway instance timeline is absent");
        Instance& instance = found->second;
        const std::uint64_t expected_position =
            instance.client_position_known ? instance.client_position : request.sample_position;
        const std::uint64_t expected_sequence =
            instance.client_sequence_known ? instance.client_sequence : request.sequence;
        if (request.sequence != expected_sequence || request.sample_position != expected_position) {
            throw std::runtime_error("plugin PROCESS timeline is not contiguous");
        }
        // The timeline advances before the block is processed. If processing then fails, the
        // client continues with the following block; sending the same one again is rejected as not
        // contiguous.
        instance.client_position_known = true;
        instance.client_sequence_known = true;
        instance.client_sequence = request.sequence + 1;
        instance.client_position = request.sample_position + request.frames;
        client = instance.client;
    }

    appliance::LiveProcessResult result;
    scheduler_.invoke(client, Clock::now() + timing_.audio_turn, [&] {
        // Lock order is runtime_mutex_ first, then instances_mutex_ nested inside it. The other
        // turns here nest them the same way; reversing the order in one place could deadlock.
        std::unique_lock lock(runtime_mutex_);
        std::uint64_t runtime_id = 0;
        std::uint64_t sequence = 0;
        std::uint64_t position = 0;
        {
            std::lock_guard guard(instances_mutex_);
            const auto found = instances_.find(id);
            // The instance is looked up again because it may have been destroyed or have failed
            // while this call waited for its turn. This throw lies outside the try block below, so
            // it is not recorded as an operation failure.
            if (found == instances_.end() || found->second.failed || !runtime_ || runtime_failed_ ||
                found->second.generation != runtime_generation_.load()) {
                throw std::runtime_error("gateway instance awaits recovery");
            }
            Instance& instance = found->second;
            runtime_id = instance.runtime_instance;
            // Claims the runtime's own sequence and position and advances them before the call.
            // They are not derived from the client's numbers.
            sequence = instance.runtime_sequence;
            position = instance.runtime_position;
            instance.runtime_sequence += 1;
            instance.runtime_position += request.frames;
        }
        try {
            // instances_mutex_ is already released here, so other threads can look up instances
            // while the runtime processes audio. runtime_mutex_ stays held, also for the failure
            // note.
            result = runtime_->process_block(runtime_id, request.samples, position, sequence, time_of(request.deadline));
        } catch (const std::exception&) {
            note_operation_failure_locked(id);
            throw;
        }
    });
    return result_of(request, std::move(result), steady_ns(Clock::now()));
}

std::array<GatewayProcessResult, 2> RecoveringRuntimeGateway::process_pair(
    const std::array<GatewayProcessRequest, 2>& requests) {
    // Both blocks go to the runtime in one call, so they must address two different instances and
    // have equal frame counts.
    if (requests[0].instance_id == requests[1].instance_id || requests[0].frames != requests[1].frames) {
        throw std::runtime_error("invalid paired gateway instances or shape");
    }
    std::uint64_t client = 0;
    {
        std::lock_guard lock(instances_mutex_);
        // The pointers stay valid because instances_mutex_ is held until both timelines have been
        // updated.
        std::array<Instance*, 2> pair{};
        for (std::size_t n = 0; n < 2; ++n) {
            const GatewayProcessRequest& request = requests[n];
            const auto found = instances_.find(request.instance_id);
            if (found == instances_.end()) throw std::runtime_error("paired gateway instance is absent");
            Instance& instance = found->second;
            // Requires mono, finite audio that fills the block exactly. Excluding the maximum
            // sequence keeps the later +1 from wrapping, and subtracting on the right avoids
            // overflow in the test itself: with 128 frames, position u64_max - 128 passes and
            // u64_max - 127 fails.
            const bool valid =
                request.channels == 1 && request.frames >= 1 && request.frames <= instance.profile.max_block_frames &&
                request.samples.size() == request.frames && request.sequence != 0 && request.sequence != u64_max &&
                request.sample_position <= u64_max - request.frames &&
                (!instance.client_sequence_known || request.sequence == instance.client_sequence) &&
                (!instance.client_position_known || request.sample_position == instance.client_position) &&
                std::all_of(request.samples.begin(), request.samples.end(), [](float s) { return std::isfinite(s); });
            if (!valid) throw std::runtime_error("paired gateway audio or timeline is invalid");
            pair[n] = &instance;
        }
        // A second loop, so neither timeline moves unless both requests are valid. Merging it with
        // the first would leave instance 0 advanced when request 1 is rejected.
        for (std::size_t n = 0; n < 2; ++n) {
            Instance& instance = *pair[n];
            instance.client_sequence_known = true;
            instance.client_position_known = true;
            instance.client_sequence = requests[n].sequence + 1;
            instance.client_position = requests[n].sample_position + requests[n].frames;
        }
        // The pair takes a single scheduler turn, under the first instance's client.
        client = pair[0]->client;
    }

    std::array<appliance::LiveProcessResult, 2> results;
    scheduler_.invoke(client, Clock::now() + timing_.audio_turn, [&] {
        std::unique_lock lock(runtime_mutex_);
        std::array<appliance::LiveProcessRequest, 2> live;
        {
            std::lock_guard guard(instances_mutex_);
            // Both instances are checked before either runtime counter moves, for the same reason
            // as above. The overflow tests are repeated because the runtime counters differ from
            // the client's.
            for (std::size_t n = 0; n < 2; ++n) {
                const auto found = instances_.find(requests[n].instance_id);
                if (found == instances_.end() || found->second.failed || !runtime_ || runtime_failed_ ||
                    found->second.generation != runtime_generation_.load() ||
                    found->second.runtime_sequence == u64_max ||
                    found->second.runtime_position > u64_max - requests[n].frames) {
                    throw std::runtime_error("paired gateway instance awaits recovery");
                }
            }
            for (std::size_t n = 0; n < 2; ++n) {
                Instance& instance = instances_.find(requests[n].instance_id)->second;
                live[n] = {instance.runtime_instance, requests[n].samples, instance.runtime_position,
                           instance.runtime_sequence, time_of(requests[n].deadline)};
                instance.runtime_sequence += 1;
                instance.runtime_position += requests[n].frames;
            }
        }
        try {
            results = runtime_->process_pair(live);
        } catch (...) {
            // The shared call gives no separate outcome per instance, so a failure is noted
            // against both.
            note_operation_failure_locked(requests[0].instance_id);
            note_operation_failure_locked(requests[1].instance_id);
            throw;
        }
    });
    // Read once so both results carry the same completion time.
    const std::uint64_t completed_at = steady_ns(Clock::now());
    return {result_of(requests[0], std::move(results[0]), completed_at),
            result_of(requests[1], std::move(results[1]), completed_at)};
}

// ---- controls -------------------------------------------------------------------------

GatewayControlResult RecoveringRuntimeGateway::set_controls(const GatewayControlRequest& request) {
    const std::uint64_t id = request.instance_id;
    std::uint64_t client = 0;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(id);
        if (found == instances_.end()) throw std::runtime_error("gateway instance timeline is absent");
        Instance& instance = found->second;
        const appliance::ControlMapping& mapping = instance.options.control_mapping;
        // A catalog mapping permits only the knobs it has ranges for: ranges for 0 and 2 give
        // 0b101, so an update to knob 1 is refused. Other modes permit all ten.
        std::uint16_t allowed = 0x3FF;
        if (mapping.mode == appliance::ControlMappingMode::catalog_ranges) {
            allowed = 0;
            for (const auto& range : mapping.ranges) {
                if (range.index > 9) throw std::invalid_argument("Control range index exceeds ten knobs");
                allowed = static_cast<std::uint16_t>(allowed | (1u << range.index));
            }
        }
        std::uint16_t seen = 0;
        for (const auto& knob : request.knobs) {
            // An index above 9 gets bit 0 instead of an oversized shift, and the index test in the
            // next line rejects it. The seen mask rejects a knob listed twice in one request.
            const std::uint16_t bit = knob.index <= 9 ? static_cast<std::uint16_t>(1u << knob.index) : 0;
            if (knob.index > 9 || !std::isfinite(knob.value) || (seen & bit) != 0 || (allowed & bit) == 0) {
                throw std::invalid_argument("Knob update is outside its control contract");
            }
            seen = static_cast<std::uint16_t>(seen | bit);
            // Catalog mode accepts 0.0 to 1.0 inclusive. NaN would pass both comparisons, but the
            // finite test above has already refused it.
            if (mapping.mode == appliance::ControlMappingMode::catalog_ranges &&
                (knob.value < 0.0f || knob.value > 1.0f)) {
                throw std::invalid_argument("Mapped knob must be normalized");
            }
        }
        // Before the first block, a control change may fix where the timeline starts, and that
        // block must then begin at the same position. Afterwards a change must sit exactly where
        // the next block starts. The sequence number remains open.
        if (!instance.client_position_known) {
            instance.client_position_known = true;
            instance.client_position = request.effective_sample_position;
        } else if (request.effective_sample_position != instance.client_position) {
            throw std::runtime_error("plugin control is not on the next block boundary");
        }
        client = instance.client;
    }

    std::vector<appliance::KnobValue> knobs;
    knobs.reserve(request.knobs.size());
    for (const auto& knob : request.knobs) knobs.push_back({knob.index, knob.value});
    std::vector<appliance::SwitchValue> switches;
    switches.reserve(request.switches.size());
    for (const auto& change : request.switches) switches.push_back({change.index, change.value});

    std::uint64_t produced = 0;
    scheduler_.invoke(client, Clock::now() + timing_.control_turn, [&] {
        std::unique_lock lock(runtime_mutex_);
        std::uint64_t runtime_id = 0;
        std::uint64_t position = 0;
        {
            std::lock_guard guard(instances_mutex_);
            const auto found = instances_.find(id);
            if (found == instances_.end() || found->second.failed || !runtime_ || runtime_failed_ ||
                found->second.generation != runtime_generation_.load()) {
                throw std::runtime_error("gateway instance awaits recovery");
            }
            runtime_id = found->second.runtime_instance;
            // The change is applied at the runtime's next block position, not at the client's, and
            // does not advance it.
            position = found->second.runtime_position;
        }
        try {
            const std::uint64_t revision = runtime_->set_controls(runtime_id, knobs, switches, request.stomp,
                                                                  std::nullopt, position, operation_control_timeout);
            // Thrown inside the try block so that a zero revision is recorded as an operation
            // failure, just like an error from the call.
            if (revision == 0) throw std::runtime_error("appliance returned an invalid state revision");
        } catch (const std::exception&) {
            note_operation_failure_locked(id);
            throw;
        }
        std::lock_guard guard(instances_mutex_);
        const auto found = instances_.find(id);
        // instances_mutex_ was free during the runtime call, so the entry may have been erased
        // meanwhile. The caller then gets revision 0 and there are no settings to update.
        if (found == instances_.end()) {
            produced = 0;
            return;
        }
        Instance& instance = found->second;
        if (instance.state_revision == u64_max) throw std::runtime_error("gateway state revision space is exhausted");
        // Revisions returned to the client are counted here, starting from the runtime's value at
        // creation: if that was 1, the first change returns 2. The runtime's own returned revision
        // is only tested for zero.
        produced = ++instance.state_revision;
        appliance::LiveEffectOptions& options = instance.options;
        // Settings are stored only after the runtime has accepted them, so a failed call leaves
        // the previous ones in place. An updated knob is also marked active.
        for (const auto& knob : knobs) {
            options.active_knobs = static_cast<std::uint16_t>(options.active_knobs | (1u << knob.index));
            const auto same = std::find_if(options.knobs.begin(), options.knobs.end(),
                                           [&](const appliance::KnobValue& k) { return k.index == knob.index; });
            if (same != options.knobs.end()) same->value = knob.value;
            else options.knobs.push_back(knob);
        }
        // Switches are not checked for duplicates: if one index appears twice, the later state
        // overwrites the earlier.
        for (const auto& change : switches) {
            const auto same = std::find_if(options.switches.begin(), options.switches.end(),
                                           [&](const appliance::SwitchValue& s) { return s.index == change.index; });
            if (same != options.switches.end()) same->state = change.state;
            else options.switches.push_back(change);
        }
        options.stomp = request.stomp;
    });
    return {request.instance_id, request.client_revision, request.effective_sample_position, produced};
}

// ---- destroy --------------------------------------------------------------------------

void RecoveringRuntimeGateway::destroy_instance(std::uint64_t instance_id) {
    std::uint64_t client = 0;
    {
        std::lock_guard lock(instances_mutex_);
        const auto found = instances_.find(instance_id);
        // An id that is unknown or already erased is not an error, so repeating a destroy returns
        // without touching the scheduler.
        if (found == instances_.end()) return;
        client = found->second.client;
    }
    // Destroying is best effort towards the runtime. A scheduler timeout or runtime error is
    // swallowed, and the gateway's own entry is removed below regardless.
    try {
        scheduler_.invoke(client, Clock::now() + timing_.control_turn, [&] {
            std::unique_lock lock(runtime_mutex_);
            std::uint64_t runtime_id = 0;
            bool call = false;
            {
                std::lock_guard guard(instances_mutex_);
                const auto found = instances_.find(instance_id);
                // A failed instance is destroyed in the runtime as well while that runtime
                // still answers: its slot there (a dead worker's record and directory, an
                // appliance instance) would otherwise stay taken for the runtime's life.
                if (found != instances_.end() && runtime_ && !runtime_failed_) {
                    runtime_id = found->second.runtime_instance;
                    // An instance left from an earlier runtime generation is only forgotten here;
                    // passing its old id to the current runtime could hit an unrelated instance.
                    call = found->second.generation == runtime_generation_.load();
                }
            }
            if (call) runtime_->destroy_instance(runtime_id, operation_destroy_timeout);
        });
    } catch (...) {
    }
    bool erased = false;
    {
        std::lock_guard lock(instances_mutex_);
        // Erased only after the turn, because the turn reads the runtime id and generation from
        // this entry. If two destroys overlap, only the one that actually removed it gives back
        // the active-instance count.
        erased = instances_.erase(instance_id) != 0;
    }
    // Must follow the turn, which was scheduled under this client.
    scheduler_.release(client);
    if (erased) release_active_instance();
}

}  // namespace orvex::service
