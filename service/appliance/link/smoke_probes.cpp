#include "smoke_probes.hpp"

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "catalog/sha256.hpp"
#include "handshake.hpp"
#include "json_cursor.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::appliance {
namespace detail {
namespace {

namespace le = orvex::engine::protocol::le;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEffectByteLimit = 134217728;
constexpr std::uint32_t kSmokeFrames = 64;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

std::int64_t whole_ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool regular_file_size(const std::string& path, std::uint64_t& size) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The request numbering and reply reading of one probe connection.
struct ProbeLink {
    ByteStream& stream;
    HandshakeResult& handshake;
    Deadline deadline;
    std::uint64_t next_message_id = 2;

    Frame exchange(std::uint16_t type, std::uint64_t sequence, std::span<const std::uint8_t> payload,
                   std::uint32_t limit) {
        const std::uint64_t id = next_message_id++;
        send_request(stream, type, handshake.session_id, id, sequence, payload, limit, deadline);
        return read_correlated_response(stream, static_cast<std::uint16_t>(type + 1), handshake.session_id, id,
                                        sequence, handshake.last_peer_message_id, handshake.max_control_payload_bytes,
                                        handshake.max_process_payload_bytes, deadline);
    }
    Frame exchange(std::uint16_t type, std::string_view json) {
        return exchange(type, 0, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                        handshake.max_control_payload_bytes);
    }
};

}  // namespace

std::uint32_t SmokeSignal::step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
}

void SmokeSignal::next_block(float* samples) {
    const auto noise = [](std::uint32_t x) {
        return static_cast<float>((static_cast<std::int32_t>(x & 0xFFFF) - 32768) / 131072.0);
    };
    std::uint32_t first = 0;
    if (block_ == 0) {
        samples[0] = 0.5f;
        (void)step();
        first = 1;
    }
    for (std::uint32_t i = first; i < kSmokeFrames; ++i) samples[i] = noise(step());
    ++block_;
}

KovaProbeResult probe_kova(const std::string& endpoint, std::string_view boot_token,
                           const ApplianceIdentities& identities, Deadline deadline) {
    ByteStream stream;
    stream.connect_until(endpoint, deadline);
    HandshakeResult handshake = perform_handshake(stream, boot_token, identities, {}, deadline);
    std::string nonce = make_ping_nonce();
    if (nonce == std::string(16, '0')) nonce.back() = '1';
    const std::string payload = ping_payload(nonce);
    const auto sent = Clock::now();
    send_request(stream, link_type::ping, handshake.session_id, 2, 0, payload, handshake.max_control_payload_bytes,
                 deadline);
    const Frame pong = read_correlated_response(stream, link_type::pong, handshake.session_id, 2, 0,
                                                handshake.last_peer_message_id, handshake.max_control_payload_bytes,
                                                handshake.max_process_payload_bytes, deadline);
    const auto received = Clock::now();
    check_pong(pong, nonce);
    return {handshake.session_id, whole_ms(received - sent), handshake.max_instances};
}

KovaEffectProbeResult probe_effect_kova(const std::string& endpoint, std::string_view boot_token,
                                        const ApplianceIdentities& identities, const std::string& effect_path,
                                        EffectAbi abi, std::uint32_t blocks, Deadline deadline) {
    if (blocks < 2 || blocks > 32) fail("effect smoke requires between 2 and 32 blocks");
    std::uint64_t size = 0;
    if (!regular_file_size(effect_path, size)) fail("effect must be a regular non-symlink file");
    if (size < 1 || size > kEffectByteLimit) fail("effect size must be between 1 byte and 128 MiB");
    KovaEffectProbeResult result;
    result.effect_sha256 = hex_lower(sha256_file(effect_path));
    std::uint64_t size_after = 0;
    if (!regular_file_size(effect_path, size_after) || size_after != size) {
        fail("effect changed while it was being hashed");
    }

    ByteStream stream;
    stream.connect_until(endpoint, deadline);
    if (static_cast<std::uint32_t>(abi) > 3) fail("unknown effect ABI selection");
    const std::string abi_name(effect_abi_protocol_name(abi));
    HandshakeResult handshake = perform_handshake(stream, boot_token, identities, "abi." + abi_name, deadline);
    if (handshake.sample_rate != 44100 || handshake.channels < 1 || handshake.max_block_frames < kSmokeFrames ||
        handshake.max_process_payload_bytes < 296 || handshake.max_session_blob_bytes < size) {
        fail("HELLO_ACK cannot carry the requested effect smoke profile");
    }
    ProbeLink link{stream, handshake, deadline};

    std::string upload_text;
    std::uint64_t upload_id = 0;
    {
        const Frame reply = link.exchange(link_type::blob_begin, R"({"type":"blobBegin","kind":"effect","sizeBytes":)" +
                                                                     std::to_string(size) + R"(,"sha256":")" +
                                                                     result.effect_sha256 + "\"}");
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
            {"type", "uploadId", "nextOffset", "reservedBytes"}, {});
        if (scalar_string(members, "type") != "blobBeginResult" || scalar_unsigned(members, "nextOffset") != 0 ||
            scalar_unsigned(members, "reservedBytes") != size) {
            fail("appliance returned an invalid BLOB_BEGIN_RESULT");
        }
        upload_text = scalar_string(members, "uploadId");
        upload_id = parse_session_id(upload_text);
    }

    {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(effect_path.c_str(), "rb"));
        if (!file) fail("cannot reopen effect for upload");
        const std::uint64_t chunk_limit = std::min<std::uint64_t>(handshake.max_control_payload_bytes - 24, 61440);
        std::vector<std::uint8_t> chunk(24 + chunk_limit);
        for (std::uint64_t offset = 0; offset < size;) {
            const std::uint64_t length = std::min(chunk_limit, size - offset);
            std::fill(chunk.begin(), chunk.begin() + 24, std::uint8_t{0});
            le::put64(chunk.data(), upload_id);
            le::put64(chunk.data() + 8, offset);
            le::put16(chunk.data() + 16, static_cast<std::uint16_t>(length));
            if (std::fread(chunk.data() + 24, 1, length, file.get()) != length) {
                fail("effect changed or became unreadable during upload");
            }
            const Frame reply = link.exchange(link_type::blob_chunk, 0, {chunk.data(), 24 + length},
                                              handshake.max_control_payload_bytes);
            const MemberMap members =
                JsonCursor(reply.text()).constrained_top_level_values({"type", "uploadId", "nextOffset"}, {});
            if (scalar_string(members, "type") != "blobChunkResult" || scalar_string(members, "uploadId") != upload_text ||
                scalar_unsigned(members, "nextOffset") != offset + length) {
                fail("appliance returned an invalid BLOB_CHUNK_RESULT");
            }
            offset += length;
        }
    }

    {
        const Frame reply =
            link.exchange(link_type::blob_commit, R"({"type":"blobCommit","uploadId":")" + upload_text + "\"}");
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
            {"type", "uploadId", "blob", "deduplicated"}, {});
        bool boolean = true;
        try {
            (void)scalar_boolean(members, "deduplicated");
        } catch (const std::runtime_error&) {
            boolean = false;
        }
        const MemberMap blob = JsonCursor(members.at("blob")).constrained_top_level_values({"kind", "sha256", "sizeBytes"}, {});
        if (!boolean || scalar_string(members, "type") != "blobCommitResult" ||
            scalar_string(members, "uploadId") != upload_text || scalar_string(blob, "kind") != "effect" ||
            scalar_string(blob, "sha256") != result.effect_sha256 || scalar_unsigned(blob, "sizeBytes") != size) {
            fail("appliance returned an invalid BLOB_COMMIT_RESULT");
        }
    }

    std::string instance_text;
    {
        const Frame reply = link.exchange(
            link_type::create,
            R"({"type":"createInstance","effect":{"kind":"effect","sha256":")" + result.effect_sha256 +
                R"(","sizeBytes":)" + std::to_string(size) +
                R"(},"descriptor":null,"compatibilityProfile":"veltrix-v4-armhf","abiProfile":")" + abi_name +
                R"(","audio":{"sampleRate":44100,"channels":1,"maxBlockFrames":64},)"
                R"("initialState":{"knobs":[],"switches":[],"stomp":1,"bypass":false,"files":[]}})");
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values(
            {"type", "instanceId", "effectSha256", "compatibilityProfile", "abiProfile", "stateRevision", "audio",
             "pipelineLatencySamples"},
            {});
        const MemberMap audio =
            JsonCursor(members.at("audio")).constrained_top_level_values({"sampleRate", "channels", "maxBlockFrames"}, {});
        const std::string detected = scalar_string(members, "abiProfile");
        const bool abi_ok = abi_name == "auto" ? (detected == "direct_cpp_legacy" || detected == "direct_cpp_v2" ||
                                                  detected == "faust_adaptor")
                                               : detected == abi_name;
        if (scalar_string(members, "type") != "createResult" ||
            scalar_string(members, "effectSha256") != result.effect_sha256 ||
            scalar_string(members, "compatibilityProfile") != "veltrix-v4-armhf" || !abi_ok ||
            scalar_unsigned(members, "stateRevision") != 1 || scalar_unsigned(members, "pipelineLatencySamples") != 256 ||
            scalar_unsigned(audio, "sampleRate") != 44100 || scalar_unsigned(audio, "channels") != 1 ||
            scalar_unsigned(audio, "maxBlockFrames") != 64) {
            fail("appliance returned an invalid CREATE_RESULT");
        }
        instance_text = scalar_string(members, "instanceId");
        result.instance_id = parse_session_id(instance_text);
    }

    const auto deadline_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (deadline_ns <= 0) fail("host monotonic clock cannot represent a live deadline");
    SmokeSignal signal;
    std::vector<std::uint8_t> output;
    output.reserve(static_cast<std::size_t>(blocks) * 4 * kSmokeFrames);
    double sum_of_squares = 0.0;
    float input[kSmokeFrames];
    std::vector<std::uint8_t> payload(40 + 4 * kSmokeFrames);
    for (std::uint32_t k = 1; k <= blocks; ++k) {
        signal.next_block(input);
        const std::uint64_t position = static_cast<std::uint64_t>(kSmokeFrames) * (k - 1);
        std::fill(payload.begin(), payload.end(), std::uint8_t{0});
        le::put64(payload.data(), result.instance_id);
        le::put64(payload.data() + 8, position);
        le::put64(payload.data() + 16, static_cast<std::uint64_t>(deadline_ns));
        le::put16(payload.data() + 24, kSmokeFrames);
        payload[26] = 1;
        payload[27] = 1;
        le::put32(payload.data() + 32, 4 * kSmokeFrames);
        for (std::uint32_t i = 0; i < kSmokeFrames; ++i) {
            le::put32(payload.data() + 40 + 4 * i, std::bit_cast<std::uint32_t>(input[i]));
        }
        const Frame reply = link.exchange(link_type::process, k, payload, handshake.max_process_payload_bytes);
        const std::uint8_t* in = reply.payload.data();
        if (reply.payload.size() != 296 || le::get64(in) != result.instance_id || le::get64(in + 8) != position ||
            le::get64(in + 16) == 0 || le::get16(in + 24) != kSmokeFrames || in[26] != 1 || in[27] != 1 ||
            le::get16(in + 28) != 0 || le::get16(in + 30) != 0 || le::get32(in + 32) != 4 * kSmokeFrames) {
            fail("appliance returned an invalid PROCESS_RESULT timeline or shape");
        }
        for (std::uint32_t i = 0; i < kSmokeFrames; ++i) {
            const float sample = std::bit_cast<float>(le::get32(in + 40 + 4 * i));
            if (!std::isfinite(sample)) fail("effect emitted non-finite audio");
            result.peak = std::max(result.peak, std::fabs(static_cast<double>(sample)));
            sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
        }
        output.insert(output.end(), in + 40, in + 296);
    }

    {
        const Frame reply = link.exchange(link_type::destroy,
                                          R"({"type":"destroyInstance","instanceId":")" + instance_text + "\"}");
        const MemberMap members = JsonCursor(reply.text()).constrained_top_level_values({"type", "instanceId"}, {});
        if (scalar_string(members, "type") != "destroyResult" || scalar_string(members, "instanceId") != instance_text) {
            fail("appliance returned an invalid DESTROY_RESULT");
        }
    }

    result.session_id = handshake.session_id;
    result.output_sha256 = hex_lower(sha256_bytes(std::span<const std::uint8_t>(output)));
    result.blocks = blocks;
    result.frames = static_cast<std::uint64_t>(kSmokeFrames) * blocks;
    result.rms = std::sqrt(sum_of_squares / static_cast<double>(result.frames));
    return result;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The clock starts when QEMU starts: verifying and hashing the release takes neither the
// startup time nor the probe's budget.
template <typename Probe>
auto run_with_appliance(const ApplianceLauncher& launcher, std::chrono::milliseconds timeout, Probe probe) {
    std::unique_ptr<LaunchedAppliance> appliance = launcher();
    if (!appliance) throw std::logic_error("appliance launcher returned no appliance");
    const auto t0 = appliance->started_at();
    try {
        auto result = probe(*appliance, t0 + timeout);
        const auto t1 = Clock::now();
        appliance->erase_auth_file();
        appliance->terminate(std::chrono::milliseconds(750));
        return std::make_pair(std::move(result), t1 - t0);
    } catch (...) {
        appliance->erase_auth_file();
        appliance->terminate(std::chrono::milliseconds(250));
        throw;
    }
}

}  // namespace

SmokeTestResult smoke_test(const ApplianceLauncher& launcher, std::chrono::milliseconds timeout) {
    if (timeout < std::chrono::milliseconds(100) || timeout > std::chrono::milliseconds(300000)) {
        throw std::runtime_error("smoke timeout must be between 100 ms and 5 minutes");
    }
    auto [probe, elapsed] = run_with_appliance(launcher, timeout, [](LaunchedAppliance& appliance, Clock::time_point deadline) {
        return detail::probe_kova(appliance.kova_endpoint(), appliance.auth_token_hex(), appliance.identities(), deadline);
    });
    SmokeTestResult result;
    result.session_id = probe.session_id;
    const std::int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    result.startup_ms = probe.round_trip_ms < total ? total - probe.round_trip_ms : total;
    result.ping_ms = probe.round_trip_ms;
    return result;
}

EffectSmokeTestResult effect_smoke_test(const ApplianceLauncher& launcher, const EffectSmokeOptions& options,
                                        std::chrono::milliseconds timeout) {
    if (timeout < std::chrono::milliseconds(1000) || timeout > std::chrono::milliseconds(300000)) {
        throw std::runtime_error("effect smoke timeout must be between 1 second and 5 minutes");
    }
    if (options.effect_path.empty()) throw std::runtime_error("effect smoke needs an effect file");
    auto [probe, elapsed] =
        run_with_appliance(launcher, timeout, [&](LaunchedAppliance& appliance, Clock::time_point deadline) {
            return detail::probe_effect_kova(appliance.kova_endpoint(), appliance.auth_token_hex(),
                                             appliance.identities(), options.effect_path, options.abi, options.blocks,
                                             deadline);
        });
    EffectSmokeTestResult result;
    static_cast<detail::KovaEffectProbeResult&>(result) = std::move(probe);
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return result;
}

}  // namespace orvex::appliance
