// Live effect session: start-up, effect loading, addressing, DESTROY and teardown.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "json_cursor.hpp"
#include "live_session_impl.hpp"
#include "pedalboard/asset_reference.hpp"

namespace orvex::appliance {
namespace detail {
namespace {

constexpr std::chrono::milliseconds kTeardownDestroy{750};
constexpr std::chrono::milliseconds kStopGrace{250};

[[noreturn]] void fail_session(const char* text) { throw std::runtime_error(text); }

std::string format_knob_value(float value) {
    if (!std::isfinite(value)) fail_session("control value must be finite");
    char buffer[64];
    const int written = std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof buffer) fail_session("cannot encode control value");
    return std::string(buffer, static_cast<std::size_t>(written));
}

}  // namespace

void validate_controls(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches) {
    if (knobs.size() > 10 || switches.size() > 5) fail_session("control update exceeds the Veltrix control surface");
    std::uint16_t seen = 0;
    for (const auto& knob : knobs) {
        if (knob.index > 9 || (seen & (1u << knob.index)) != 0 || !std::isfinite(knob.value)) {
            fail_session("knob controls must have unique indices 0..9 and finite values");
        }
        seen = static_cast<std::uint16_t>(seen | (1u << knob.index));
    }
    seen = 0;
    for (const auto& entry : switches) {
        if (entry.index > 4 || (seen & (1u << entry.index)) != 0 || entry.state > 2) {
            fail_session("switch controls must have unique indices 0..4 and values 0..2");
        }
        seen = static_cast<std::uint16_t>(seen | (1u << entry.index));
    }
}

std::string controls_json(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches) {
    validate_controls(knobs, switches);
    std::string text;
    bool first = true;
    for (const auto& knob : knobs) {
        if (!first) text += ',';
        first = false;
        text += R"({"index":)" + std::to_string(knob.index) + R"(,"value":)" + format_knob_value(knob.value) + "}";
    }
    text += R"(],"switches":[)";
    first = true;
    for (const auto& entry : switches) {
        if (!first) text += ',';
        first = false;
        text += R"({"index":)" + std::to_string(entry.index) + R"(,"value":)" + std::to_string(entry.state) + "}";
    }
    return text;
}

std::vector<KnobValue> raw_knobs(std::span<const KnobValue> knobs, const ControlMapping& mapping, std::uint16_t mask) {
    std::vector<KnobValue> raw;
    raw.reserve(knobs.size());
    for (const auto& knob : knobs) {
        if (knob.index >= 10) throw std::invalid_argument("Invalid knob index");
        if ((mask & (1u << knob.index)) == 0) continue;
        raw.push_back({knob.index, map_knob_value(mapping, knob.index, knob.value)});
    }
    return raw;
}

std::uint16_t mask_with_knobs(std::uint16_t mask, std::span<const KnobValue> knobs) {
    for (const auto& knob : knobs) {
        if (knob.index >= 10) throw std::invalid_argument("Invalid delivered knob index");
        mask = static_cast<std::uint16_t>(mask | (1u << knob.index));
    }
    return mask;
}

}  // namespace detail

using detail::fail_session;
using detail::JsonCursor;
using detail::MemberMap;
namespace link_type = detail::link_type;

LiveEffectSession::Impl::Impl(ApplianceLauncher launcher, const LiveEffectOptions& options,
                              std::chrono::milliseconds startup_timeout, bool automatic_abi, bool load) {
    current.active_knobs = 0x3FF;
    if (startup_timeout < std::chrono::milliseconds(1000) || startup_timeout > std::chrono::milliseconds(300000)) {
        fail_session("live effect startup timeout must be between 1 second and 5 minutes");
    }
    if (load) {
        if (options.effect_path.empty()) fail_session("live effect session needs an effect file");
        if (options.channels != 1 || options.block_frames < 1 || options.block_frames > 256 || options.stomp >= 3) {
            fail_session("live effect audio/control configuration is unsupported");
        }
        detail::validate_controls(options.knobs, options.switches);
    }
    if (!launcher) throw std::logic_error("live effect session needs an appliance launcher");

    // The launcher verifies the release and makes the session material before it starts the
    // process; the start-up time-out counts from that start (started_at), so a full rehash
    // of the release does not eat into it.
    appliance = launcher();
    if (!appliance) throw std::logic_error("appliance launcher returned no appliance");
    const Deadline deadline = appliance->started_at() + startup_timeout;
    try {
        stream.connect_until(appliance->kova_endpoint(), deadline);
        const std::string capability =
            automatic_abi ? std::string("abi.auto") : "abi." + std::string(effect_abi_protocol_name(options.abi));
        handshake = detail::perform_handshake(stream, appliance->auth_token_hex(), appliance->identities(), capability,
                                              deadline);
        appliance->erase_auth_file();
        if (load) load_effect(options, deadline);
    } catch (...) {
        appliance->erase_auth_file();
        appliance->terminate(detail::kStopGrace);
        throw;
    }
}

LiveEffectSession::Impl::~Impl() { teardown(); }

void LiveEffectSession::Impl::teardown() noexcept {
    if (!appliance) return;
    const auto keep = additional;
    for (const auto& [id, info] : keep) {
        LiveEffectInfo saved = current;
        const bool saved_flag = current_active;
        current = info;
        current_active = true;
        try {
            destroy(Clock::now() + detail::kTeardownDestroy);
        } catch (...) {
        }
        current = std::move(saved);
        current_active = saved_flag;
    }
    additional.clear();
    if (current_active) {
        try {
            destroy(Clock::now() + detail::kTeardownDestroy);
        } catch (...) {
        }
    }
    appliance->terminate(detail::kStopGrace);
    effect_blobs.clear();
    asset_blobs.clear();
    stream.close();
    appliance.reset();
}

detail::Frame LiveEffectSession::Impl::exchange(std::uint16_t type, std::uint64_t sequence,
                                                std::span<const std::uint8_t> payload, std::uint32_t limit,
                                                Deadline deadline) {
    const std::uint64_t message_id = next_message_id++;
    detail::send_request(stream, type, handshake.session_id, message_id, sequence, payload, limit, deadline);
    return detail::read_correlated_response(stream, static_cast<std::uint16_t>(type + 1), handshake.session_id,
                                            message_id, sequence, handshake.last_peer_message_id,
                                            handshake.max_control_payload_bytes, handshake.max_process_payload_bytes,
                                            deadline);
}

detail::Frame LiveEffectSession::Impl::exchange(std::uint16_t type, std::string_view payload, Deadline deadline) {
    return exchange(type, 0,
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                    handshake.max_control_payload_bytes, deadline);
}

void LiveEffectSession::Impl::load_effect(const LiveEffectOptions& options, Deadline deadline) {
    detail::validate_controls(options.knobs, options.switches);
    validate_control_mapping(options.control_mapping, options.control_mapping.effectSha256, options.active_knobs);
    if (!(options.control_mapping.mode == ControlMappingMode::legacy_raw_pass && options.active_knobs == 0x3FF)) {
        std::uint16_t delivered = 0;
        for (const auto& knob : options.knobs) {
            if (knob.index >= 10) throw std::invalid_argument("Invalid delivered knob index");
            delivered = static_cast<std::uint16_t>(delivered | (1u << knob.index));
        }
        if (delivered != options.active_knobs) {
            throw std::invalid_argument("Initial knob values do not match their active mask");
        }
    }
    (void)detail::raw_knobs(options.knobs, options.control_mapping, options.active_knobs);

    std::vector<AssetReference> references;
    references.reserve(options.assets.size());
    for (const auto& asset : options.assets) references.push_back({asset.slot, asset.sha256, asset.kind, asset.size_bytes});
    validate_assets(references);
    if (!options.assets.empty() && options.abi != EffectAbi::direct_v2) {
        throw std::invalid_argument("File assets require direct-v2 ABI");
    }
    for (const auto& asset : options.assets) {
        struct stat status {};
        if (::lstat(asset.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<std::uint64_t>(status.st_size) != asset.size_bytes) {
            fail_session("Asset changed or is unavailable");
        }
        if (detail::hex_lower(detail::sha256_file_bounded(asset.path, asset.size_bytes)) != asset.sha256) {
            fail_session("Asset changed or is unavailable");
        }
    }

    const auto [digest, size] =
        upload_blob(options.effect_path, "effect", options.effect_sha256, options.effect_size, deadline);

    std::string files = "[";
    bool first = true;
    for (const auto& asset : options.assets) {
        (void)upload_blob(asset.path.string(), asset.kind, asset.sha256, asset.size_bytes, deadline);
        if (!first) files += ',';
        first = false;
        files += R"({"index":)" + std::to_string(asset.slot) + R"(,"blob":{"kind":")" + asset.kind +
                 R"(","sha256":")" + asset.sha256 + R"(","sizeBytes":)" + std::to_string(asset.size_bytes) +
                 R"(},"extension":")" + asset_extension(asset.kind) + "\"}";
    }
    files += "]";

    validate_control_mapping(options.control_mapping, digest, options.active_knobs);
    const std::vector<KnobValue> knobs = detail::raw_knobs(options.knobs, options.control_mapping, options.active_knobs);

    std::string body = R"({"type":"createInstance","effect":{"kind":"effect","sha256":")" + digest +
                       R"(","sizeBytes":)" + std::to_string(size) +
                       R"(},"descriptor":null,"compatibilityProfile":"veltrix-v4-armhf","abiProfile":")" +
                       std::string(effect_abi_protocol_name(options.abi)) + R"(","audio":{"sampleRate":44100,"channels":)" +
                       std::to_string(options.channels) + R"(,"maxBlockFrames":)" +
                       std::to_string(options.block_frames) + R"(},"initialState":{"knobs":[)" +
                       detail::controls_json(knobs, options.switches) + R"(],"stomp":)" +
                       std::to_string(options.stomp) + R"(,"bypass":)" + (options.bypass ? "true" : "false") +
                       R"(,"files":)" + files + "}}";

    const detail::Frame reply = exchange(link_type::create, body, deadline);
    const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
        {"type", "instanceId", "effectSha256", "compatibilityProfile", "abiProfile", "stateRevision", "audio",
         "pipelineLatencySamples"},
        {});
    const MemberMap audio =
        JsonCursor(members.at("audio")).constrained_top_level_values({"sampleRate", "channels", "maxBlockFrames"}, {});
    if (detail::scalar_string(members, "type") != "createResult" ||
        detail::scalar_string(members, "effectSha256") != digest ||
        detail::scalar_string(members, "compatibilityProfile") != "veltrix-v4-armhf" ||
        detail::scalar_unsigned(members, "stateRevision") != 1 ||
        detail::scalar_unsigned(members, "pipelineLatencySamples") != 256 ||
        detail::scalar_unsigned(audio, "sampleRate") != 44100 ||
        detail::scalar_unsigned(audio, "channels") != options.channels ||
        detail::scalar_unsigned(audio, "maxBlockFrames") != options.block_frames) {
        fail_session("appliance returned an invalid CREATE_RESULT");
    }
    const std::uint64_t instance_id = detail::parse_session_id(detail::scalar_string(members, "instanceId"));
    const std::string abi = detail::scalar_string(members, "abiProfile");
    EffectAbi detected = EffectAbi::automatic;
    if (abi == "direct_cpp_legacy") {
        detected = EffectAbi::legacy;
    } else if (abi == "direct_cpp_v2") {
        detected = EffectAbi::direct_v2;
    } else if (abi == "faust_adaptor") {
        detected = EffectAbi::faust;
    } else {
        fail_session("appliance returned an unknown detected effect ABI");
    }

    LiveEffectInfo info;
    info.session_id = handshake.session_id;
    info.instance_id = instance_id;
    info.effect_sha256 = digest;
    info.detected_abi = detected;
    info.sample_rate = 44100;
    info.max_block_frames = options.block_frames;
    info.pipeline_latency_samples = 256;
    info.max_in_flight = handshake.max_in_flight;
    info.max_events_per_block = handshake.max_events_per_block;
    info.channels = options.channels;
    info.state_revision = 1;
    info.control_mapping = options.control_mapping;
    info.active_knobs = options.active_knobs;
    current = std::move(info);
    current_active = true;
}

LiveEffectInfo LiveEffectSession::Impl::create_additional_effect(const LiveEffectOptions& options,
                                                                 std::chrono::milliseconds timeout) {
    if (timeout < std::chrono::milliseconds(1000) || timeout > std::chrono::milliseconds(300000) ||
        in_flight.load(std::memory_order_acquire) != 0) {
        fail_session("shared CREATE needs a drained session and a 1 second to 5 minute timeout");
    }
    if (additional.size() + (current_active ? 1 : 0) >= handshake.max_instances) {
        fail_session("shared CREATE exceeds the appliance's negotiated instance limit");
    }
    LiveEffectInfo saved = current;
    const bool saved_flag = current_active;
    try {
        load_effect(options, Clock::now() + timeout);
        if (current.instance_id == saved.instance_id || additional.contains(current.instance_id)) {
            fail_session("appliance reused an active effect instance ID");
        }
        LiveEffectInfo created = current;
        additional.emplace(created.instance_id, created);
        current = std::move(saved);
        current_active = saved_flag;
        return created;
    } catch (...) {
        if (current_active && current.instance_id != saved.instance_id) {
            // The appliance created an instance that the session will not keep. An id that
            // collides with a live instance is not destroyed: that would end the live one.
            if (!additional.contains(current.instance_id)) {
                try {
                    destroy(Clock::now() + detail::kTeardownDestroy);
                } catch (...) {
                }
            }
        }
        current = std::move(saved);
        current_active = saved_flag;
        throw;
    }
}

LiveEffectInfo LiveEffectSession::Impl::lookup_effect(std::uint64_t instance_id) const {
    if (current_active && current.instance_id == instance_id) return current;
    const auto found = additional.find(instance_id);
    if (found == additional.end()) fail_session("shared effect instance is not active");
    return found->second;
}

void LiveEffectSession::Impl::with_effect(std::uint64_t instance_id, const std::function<void()>& operation) {
    if (current_active && current.instance_id == instance_id) {
        operation();
        return;
    }
    const auto found = additional.find(instance_id);
    if (found == additional.end()) fail_session("shared effect instance is not active");
    std::swap(found->second, current);
    const bool saved_flag = current_active;
    current_active = true;
    struct Restore {
        LiveEffectInfo& entry;
        LiveEffectInfo& current;
        bool& flag;
        bool saved;
        ~Restore() {
            std::swap(entry, current);
            flag = saved;
        }
    } restore{found->second, current, current_active, saved_flag};
    operation();
}

void LiveEffectSession::Impl::destroy(Deadline deadline) {
    if (in_flight.load(std::memory_order_acquire) != 0) fail_session("live DESTROY requires a drained PROCESS window");
    const std::string id = detail::session_id_text(current.instance_id);
    const detail::Frame reply =
        exchange(link_type::destroy, R"({"type":"destroyInstance","instanceId":")" + id + "\"}", deadline);
    const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values({"type", "instanceId"}, {});
    if (detail::scalar_string(members, "type") != "destroyResult" || detail::scalar_string(members, "instanceId") != id) {
        fail_session("appliance returned an invalid DESTROY_RESULT");
    }
    current_active = false;
}

// The public handle.

LiveEffectSession::LiveEffectSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                                     std::chrono::milliseconds startup_timeout)
    : LiveEffectSession(std::move(launcher), options, startup_timeout, false, true) {}

LiveEffectSession::LiveEffectSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                                     std::chrono::milliseconds startup_timeout, bool automatic_abi, bool load_effect)
    : impl_(std::make_unique<Impl>(std::move(launcher), options, startup_timeout, automatic_abi, load_effect)) {}

LiveEffectSession::LiveEffectSession(LiveEffectSession&&) noexcept = default;
LiveEffectSession& LiveEffectSession::operator=(LiveEffectSession&&) noexcept = default;
LiveEffectSession::~LiveEffectSession() = default;

LiveEffectSession::Impl& LiveEffectSession::impl() {
    if (!impl_) fail_session("live effect session was moved from");
    return *impl_;
}

const LiveEffectSession::Impl& LiveEffectSession::impl() const {
    if (!impl_) fail_session("live effect session was moved from");
    return *impl_;
}

LiveEffectInfo LiveEffectSession::info() const { return impl().current; }

LiveProcessTicket LiveEffectSession::submit_process_block(std::span<const float> samples, std::uint64_t sample_position,
                                                          std::uint64_t sequence, Deadline deadline,
                                                          const LiveProcessControls& controls) {
    return impl().submit_process_block(samples, sample_position, sequence, deadline, controls);
}

LiveProcessResult LiveEffectSession::receive_process_block(const LiveProcessTicket& ticket) {
    return impl().receive_process_block(ticket);
}

LiveProcessResult LiveEffectSession::process_block(std::span<const float> samples, std::uint64_t sample_position,
                                                   std::uint64_t sequence, Deadline deadline) {
    Impl& session = impl();
    const LiveProcessTicket ticket = session.submit_process_block(samples, sample_position, sequence, deadline, {});
    return session.receive_process_block(ticket);
}

std::uint64_t LiveEffectSession::set_controls(std::span<const KnobValue> knobs, std::span<const SwitchValue> switches,
                                              std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                                              std::optional<std::uint64_t> effective_sample_position,
                                              std::chrono::milliseconds timeout) {
    return impl().set_controls(knobs, switches, stomp, bypass, effective_sample_position, timeout);
}

std::uint64_t LiveEffectSession::ping(std::chrono::milliseconds timeout) { return impl().ping(timeout); }

}  // namespace orvex::appliance
