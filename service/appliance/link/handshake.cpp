#include "handshake.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <vector>

#include "catalog/sha256.hpp"
#include "json_cursor.hpp"
#include "platform/private_files.hpp"

namespace orvex::appliance {

std::string_view effect_abi_protocol_name(EffectAbi abi) noexcept {
    switch (abi) {
        case EffectAbi::automatic: return "auto";
        case EffectAbi::legacy: return "direct_cpp_legacy";
        case EffectAbi::direct_v2: return "direct_cpp_v2";
        case EffectAbi::faust: return "faust_adaptor";
    }
    return "unknown";
}

}  // namespace orvex::appliance

namespace orvex::appliance::detail {
namespace {

constexpr std::array<std::string_view, 7> kBaseCapabilities = {
    "engine.kova1",       "blob.sha256",       "effect.armv7.veltrix", "audio.f32le.interleaved",
    "latency.fixed",      "worker.disposable", "audio.paired-mono",
};
constexpr std::size_t kRequiredCapabilities = 6;
constexpr std::array<std::string_view, 3> kAbiCapabilities = {"abi.direct_cpp_legacy", "abi.direct_cpp_v2",
                                                              "abi.faust_adaptor"};

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> requested_capabilities(std::string_view abi_capability) {
    std::vector<std::string_view> capabilities(kBaseCapabilities.begin(), kBaseCapabilities.end());
    if (abi_capability == "abi.auto") {
        capabilities.insert(capabilities.end(), kAbiCapabilities.begin(), kAbiCapabilities.end());
    } else if (!abi_capability.empty()) {
        capabilities.push_back(abi_capability);
    }
    return capabilities;
}

bool is_separator(char c) noexcept { return c == '-' || c == '.' || c == '_'; }

bool well_formed_capability(std::string_view text) noexcept {
    if (text.size() < 3 || text.size() > 64) return false;
    if (is_separator(text.front()) || is_separator(text.back())) return false;
    bool separator_seen = false;
    char previous = 0;
    for (const char c : text) {
        if (is_separator(c)) {
            if (is_separator(previous)) return false;
            separator_seen = true;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
        previous = c;
    }
    return separator_seen;
}

bool printable_identity(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void check_capabilities(const std::string& raw, std::string_view abi_capability, bool& paired_mono) {
    const std::vector<std::string> offered = JsonCursor(raw).scalar_string_array();
    if (offered.size() < 6 || offered.size() > 32) fail("HELLO_ACK capability count is invalid");
    std::set<std::string_view> seen;
    for (const auto& entry : offered) {
        if (!well_formed_capability(entry) || !seen.insert(entry).second) fail("HELLO_ACK capabilities are malformed");
    }
    for (std::size_t i = 0; i < kRequiredCapabilities; ++i) {
        if (!seen.contains(kBaseCapabilities[i])) fail("HELLO_ACK omitted a required capability");
    }
    const std::vector<std::string_view> requested = requested_capabilities(abi_capability);
    for (const auto& entry : offered) {
        if (std::find(requested.begin(), requested.end(), entry) == requested.end()) {
            fail("HELLO_ACK advertised an unrequested capability");
        }
    }
    if (abi_capability == "abi.auto") {
        for (const auto abi : kAbiCapabilities) {
            if (!seen.contains(abi)) fail("appliance did not advertise automatic ABI detection");
        }
    } else if (!abi_capability.empty() && !seen.contains(abi_capability)) {
        fail("appliance did not advertise the requested effect ABI");
    }
    paired_mono = seen.contains("audio.paired-mono");
}

}  // namespace

std::string hello_payload(std::string_view boot_token, std::string_view abi_capability) {
    constexpr std::string_view head = R"({"type":"hello","protocol":{"major":1,"minMinor":0,"maxMinor":0},)"
                                      R"("client":{"name":"orvex-appliance-launcher","version":"0.1.0"},"authToken":")";
    std::string tail = R"(","requestedCapabilities":[)";
    bool first = true;
    for (const auto capability : requested_capabilities(abi_capability)) {
        if (!first) tail += ',';
        first = false;
        tail += '"';
        tail += capability;
        tail += '"';
    }
    tail += R"(],"limits":{"maxControlPayloadBytes":65536,"maxProcessPayloadBytes":4096,"maxBlockFrames":256,)"
            R"("maxEventsPerBlock":64,"maxInstances":16,"maxInFlightPerInstance":4,"maxActiveUploads":4,)"
            R"("maxSessionBlobBytes":1073741824},"audioOffer":{"sampleRates":[44100],"maxChannels":1,)"
            R"("maxBlockFrames":256,"maxPipelineLatencySamples":256,"live":true}})";
    // The token is written once into a buffer of the final size, so no reallocation leaves
    // a copy behind in freed memory; the caller wipes this one.
    std::string text;
    text.reserve(head.size() + boot_token.size() + tail.size());
    text.append(head).append(boot_token).append(tail);
    return text;
}

HandshakeResult perform_handshake(ByteStream& stream, std::string_view boot_token,
                                  const ApplianceIdentities& identities, std::string_view abi_capability,
                                  Deadline deadline) {
    if (!is_lower_hex(boot_token, 64)) fail("boot authentication token is malformed");
    if (!abi_capability.empty() && abi_capability != "abi.auto" &&
        std::find(kAbiCapabilities.begin(), kAbiCapabilities.end(), abi_capability) == kAbiCapabilities.end()) {
        fail("requested effect ABI capability is malformed");
    }

    {
        // Both the HELLO text and its frame carry the boot token: wipe them on every path,
        // with a wipe the compiler may not drop.
        std::string payload = hello_payload(boot_token, abi_capability);
        std::vector<std::uint8_t> bytes;
        struct Wipe {
            std::string& payload;
            std::vector<std::uint8_t>& bytes;
            ~Wipe() {
                explicit_bzero(payload.data(), payload.size());
                if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
            }
        } wipe{payload, bytes};
        Header header;
        header.type = link_type::hello;
        header.flags = link_flag::request;
        header.payload_bytes = static_cast<std::uint32_t>(payload.size());
        header.message_id = 1;
        bytes = frame_bytes(header, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        stream.transfer(bytes, {}, deadline);
    }

    const Frame ack = read_frame(stream, deadline, kLinkPayloadLimit, kLinkAudioPayloadLimit);
    throw_if_error(ack);
    if (ack.type != link_type::hello_ack || ack.flags != link_flag::response || ack.session_id == 0 ||
        ack.message_id != 1 || ack.correlation_id != 1 || ack.sequence != 0) {
        fail("appliance returned an invalid HELLO_ACK envelope");
    }

    const MemberMap top = JsonCursor(ack.text()).constrained_top_level_values(
        {"type", "selectedProtocol", "sessionId", "server", "capabilities", "limits", "audio"}, {});
    if (scalar_string(top, "type") != "helloAck") fail("appliance returned an invalid HELLO_ACK body");

    const MemberMap protocol = JsonCursor(top.at("selectedProtocol")).constrained_top_level_values({"major", "minor"}, {});
    if (scalar_unsigned(protocol, "major") != 1 || scalar_unsigned(protocol, "minor") != 0) {
        fail("appliance did not select KOVA/1.0");
    }

    const std::string session_text = scalar_string(top, "sessionId");
    const std::uint64_t session_id = parse_session_id(session_text);
    if (session_id != ack.session_id || session_text != session_id_text(ack.session_id)) {
        fail("HELLO_ACK session IDs do not agree");
    }

    const MemberMap server = JsonCursor(top.at("server"))
                                 .constrained_top_level_values({"name", "version", "runtimeImageSha256", "armHostSha256"}, {});
    const std::string name = scalar_string(server, "name");
    const std::string version = scalar_string(server, "version");
    const std::string runtime_image = scalar_string(server, "runtimeImageSha256");
    const std::string arm_host = scalar_string(server, "armHostSha256");
    if (!printable_identity(name) || !printable_identity(version)) fail("HELLO_ACK server identity text is malformed");
    if (!is_lower_hex(identities.runtime_content_sha256, 64) || !is_lower_hex(identities.arm_host_sha256, 64)) {
        fail("selected appliance identities are malformed");
    }
    if (runtime_image != identities.runtime_content_sha256 || arm_host != identities.arm_host_sha256) {
        fail("HELLO_ACK does not identify the selected appliance artifact");
    }

    HandshakeResult result;
    check_capabilities(top.at("capabilities"), abi_capability, result.paired_mono);

    const MemberMap limits = JsonCursor(top.at("limits")).constrained_top_level_values(
        {"maxControlPayloadBytes", "maxProcessPayloadBytes", "maxBlockFrames", "maxEventsPerBlock", "maxInstances",
         "maxInFlightPerInstance", "maxActiveUploads", "maxSessionBlobBytes"},
        {});
    const std::uint64_t control = scalar_unsigned(limits, "maxControlPayloadBytes");
    const std::uint64_t process = scalar_unsigned(limits, "maxProcessPayloadBytes");
    const std::uint64_t block_frames = scalar_unsigned(limits, "maxBlockFrames");
    const std::uint64_t events = scalar_unsigned(limits, "maxEventsPerBlock");
    const std::uint64_t instances = scalar_unsigned(limits, "maxInstances");
    const std::uint64_t in_flight = scalar_unsigned(limits, "maxInFlightPerInstance");
    const std::uint64_t uploads = scalar_unsigned(limits, "maxActiveUploads");
    const std::uint64_t blob_bytes = scalar_unsigned(limits, "maxSessionBlobBytes");
    require_range(control, 1024, 65536, "control payload limit");
    require_range(process, 44, 4096, "process payload limit");
    require_range(block_frames, 1, 256, "block-frame limit");
    require_range(events, 0, 64, "event limit");
    require_range(instances, 1, 16, "instance limit");
    require_range(in_flight, 1, 4, "in-flight limit");
    require_range(uploads, 1, 4, "upload limit");
    require_range(blob_bytes, 1048576, 1073741824, "session blob limit");

    const MemberMap audio = JsonCursor(top.at("audio")).constrained_top_level_values(
        {"sampleRate", "maxChannels", "maxBlockFrames", "pipelineLatencySamples", "live", "monotonicClock"}, {});
    const std::uint64_t sample_rate = scalar_unsigned(audio, "sampleRate");
    const std::uint64_t channels = scalar_unsigned(audio, "maxChannels");
    const std::uint64_t audio_frames = scalar_unsigned(audio, "maxBlockFrames");
    const std::uint64_t latency = scalar_unsigned(audio, "pipelineLatencySamples");
    if (sample_rate != 44100) fail("HELLO_ACK selected an unoffered sample rate");
    require_range(channels, 1, 1, "audio channel limit");
    require_range(audio_frames, 1, block_frames, "audio block-frame limit");
    require_range(latency, 256, 256, "pipeline latency");
    if (process < 40 + 4 * channels * audio_frames + 12 * events) {
        fail("HELLO_ACK process payload limit cannot carry selected audio");
    }
    if (!scalar_boolean(audio, "live")) fail("appliance did not negotiate live audio");
    if (scalar_string(audio, "monotonicClock") != "guest-monotonic-nanoseconds") {
        fail("appliance did not identify its private guest clock domain");
    }

    result.session_id = session_id;
    result.last_peer_message_id = ack.message_id;
    result.max_session_blob_bytes = blob_bytes;
    result.max_control_payload_bytes = static_cast<std::uint32_t>(control);
    result.max_process_payload_bytes = static_cast<std::uint32_t>(process);
    result.sample_rate = 44100;
    result.channels = static_cast<std::uint16_t>(channels);
    result.max_block_frames = static_cast<std::uint16_t>(audio_frames);
    result.max_in_flight = static_cast<std::uint16_t>(in_flight);
    result.max_events_per_block = static_cast<std::uint16_t>(events);
    result.max_instances = static_cast<std::uint16_t>(instances);
    return result;
}

std::string make_ping_nonce() { return hex_lower(secure_random(8)); }

std::string ping_payload(std::string_view nonce) {
    std::string text = R"({"type":"ping","nonce":")";
    text += nonce;
    text += "\"}";
    return text;
}

void check_pong(const Frame& pong, std::string_view nonce) {
    const MemberMap members = JsonCursor(pong.text()).constrained_top_level_values({"type", "nonce"}, {});
    if (scalar_string(members, "type") != "pong" || scalar_string(members, "nonce") != nonce) {
        fail("appliance returned an invalid PONG body");
    }
}

}  // namespace orvex::appliance::detail
