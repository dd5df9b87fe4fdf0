/*
 * Plays a candidate board through a running engine for a fixed run of short blocks, measures time
 * and level, and writes the outcome as JSON text. run_smoke_check drives it: limits are
 * negotiated, the graph is built, then generated input goes out block by block and each reply
 * passes through ProbeMeasurements::observe, with check_headroom judging the sum at the end. The
 * remaining functions tie the result to an engine by hashing the installed files, comparing them
 * with what the running service reports, and digesting the record. A failed measurement throws
 * ProbeCheckError with a fixed text, so callers can tell it from connection or installation
 * errors.
 */
#include "app/preset_builder/proposal_probe.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

#include "client/engine_client.hpp"
#include "engine/json/json.hpp"
#include "pedalboard/model_renderers.hpp"
#include "service/lifecycle/lifecycle_control.hpp"
#include "service/runtime/installed_runtime.hpp"
#include "engine/catalog/sha256.hpp"

namespace orvex::plugin::preset_builder {
namespace {

char const* const kSmokeFailed =
    "This proposal did not pass the beta engine smoke check. Try a smaller board or retry while the engine is less busy.";
char const* const kUnsupportedOutput = "This proposal produced unsupported output during the isolated beta engine check.";
char const* const kOverBudget = "This proposal exceeded the engine's scheduling budget.";
char const* const kNoHeadroom =
    "This proposal needs more processing headroom for the beta engine. Try fewer effects or retry while the engine is "
    "less busy.";

// Uses the monotonic clock, so a change of wall time cannot distort a measured interval. The
// request deadline is built on the same reading.
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The checks come before the counters, which is what keeps a refused block out of the totals.
// maximum_absolute_sample is raised during the scan, so it can include finite samples from a block
// that is then refused.
void ProbeMeasurements::observe(service::GraphProcessResult const& result, std::uint8_t channels, std::uint64_t elapsed_ns) {
    // The sample count must fit the shape exactly: 256 values for mono, 512 for stereo. A 33rd
    // block is refused here too.
    if (blocks >= kProbeBlocks || (channels != 1 && channels != 2) || result.status == service::GraphProcessStatus::faulted ||
        result.frames != kProbeFrames || result.channels != channels || elapsed_ns < 1 || elapsed_ns > kProbeBlockLimitNs ||
        result.samples.size() != static_cast<std::size_t>(kProbeFrames) * channels)
        throw ProbeCheckError(kSmokeFailed);
    for (float const s : result.samples) {
        // Finiteness is tested first because NaN compares false with the limit and would slip past
        // that test.
        if (!std::isfinite(s)) throw ProbeCheckError(kUnsupportedOutput);
        float const a = std::fabs(s);
        maximum_absolute_sample = std::max(maximum_absolute_sample, a);
        if (a > kProbeSampleLimit) throw ProbeCheckError(kUnsupportedOutput);
    }
    // Counts the larger of the round trip and the engine's own figure. The round trip was already
    // limited above, so the next check can fail only on processing_ns.
    std::uint64_t const work = std::max<std::uint64_t>(elapsed_ns, result.processing_ns);
    if (work > kProbeBlockLimitNs) throw ProbeCheckError(kOverBudget);
    ++blocks;
    total_work_ns += work;
    maximum_work_ns = std::max(maximum_work_ns, work);
}

// Catches boards that pass block by block but are too slow overall: 32 blocks of 5 ms add up to
// 160,000,000 ns and fail, though each is far below the block limit.
void check_headroom(ProbeMeasurements const& m) {
    if (m.blocks != kProbeBlocks || m.total_work_ns >= kProbeTotalLimitNs) throw ProbeCheckError(kNoHeadroom);
}

std::vector<float> probe_block(std::uint32_t block, std::uint8_t channels) {
    std::vector<float> samples(static_cast<std::size_t>(kProbeFrames) * channels, 0.0f);
    if (block < 4 || block >= 28) return samples;
    for (std::uint32_t i = 0; i < kProbeFrames; ++i) {
        // Numbers samples across the whole run, so the phase carries on from block to block
        // without clicks. Block 4 starts at n = 1024.
        double const n = static_cast<double>(block) * kProbeFrames + i;
        samples[static_cast<std::size_t>(i) * channels] =
            static_cast<float>(0.001 * std::sin(2.0 * std::numbers::pi * 220.0 * n / 44100.0));
        if (channels == 2)
            samples[static_cast<std::size_t>(i) * 2 + 1] =
                static_cast<float>(0.001 * std::sin(2.0 * std::numbers::pi * 330.0 * n / 44100.0));
    }
    return samples;
}

// Works on a copy of the nodes, leaving the candidate as it was. One NAM node in stereo gives 1 x
// 2 = 2 and switches the profile; the same node in mono gives 1 and keeps its own.
std::shared_ptr<pedalboard::Snapshot const> probe_graph(pedalboard::Snapshot const& candidate, std::uint8_t channels) {
    auto nodes = candidate.nodes();
    std::size_t nam = 0;
    for (auto const& node : nodes)
        if (appliance::model_renderers::is_nam_renderer(node.effectSha256)) ++nam;
    if (nam * channels >= 2)
        for (auto& node : nodes)
            if (appliance::model_renderers::is_nam_renderer(node.effectSha256)) node.runtimeProfile = "native-nam-required-v1";
    return pedalboard::Snapshot::create(std::move(nodes), channels, kProbeFrames);
}

// nam_nodes only shapes the negotiation; probe_graph counts for itself. validate may be empty, but
// check_account must be callable.
SmokeCheck run_smoke_check(service::Location const& location, pedalboard::Snapshot const& candidate,
                           std::uint8_t channels, std::size_t nam_nodes, std::function<void()> const& check_account,
                           std::function<void(service::GraphLimits const&)> const& validate) {
    SmokeCheck check;
    service::EngineClient client(location, 5000);
    check.limits = client.negotiate_graph(nam_nodes > 0);
    if (validate) validate(check.limits);
    auto const graph = probe_graph(candidate, channels);
    check_account();
    auto const info = client.create_graph(graph, {});
    for (std::uint32_t k = 0; k < kProbeBlocks; ++k) {
        check_account();
        auto const input = probe_block(k, channels);
        // Read after the input is generated, so that work is not charged to the engine.
        auto const before = steady_ns();
        service::GatewayProcessRequest request;
        request.instance_id = info.instance_id;
        // Sequence numbers start at 1 and positions at 0: k = 3 sends sequence 4 at sample 768.
        request.sequence = k + 1;
        request.sample_position = static_cast<std::uint64_t>(k) * kProbeFrames;
        request.deadline = before + kProbeDeadlineNs;
        request.frames = kProbeFrames;
        request.channels = channels;
        request.samples = input;
        auto const result = client.process_graph(info.generation, request);
        auto const after = steady_ns();
        // Protects the unsigned subtraction below, which would wrap to a huge value if the clock
        // read backwards.
        if (after <= before) throw std::runtime_error("The beta engine check returned unsupported timing.");
        check.measurements.observe(result, channels, after - before);
    }
    check_headroom(check.measurements);
    client.destroy_instance();
    return check;
}

// qualification_digest hashes this text, so a change to a key, a value or the formatting gives
// another digest. The time must not be negative, because it is cast to unsigned.
std::string qualification_record(std::uint32_t owner_pid, std::string const& engine_sha256,
                                 std::string const& input_fingerprint, ProbeMeasurements const& m,
                                 std::int64_t qualified_at_utc) {
    return json::stringify(json::Object{{"blocks", m.blocks},
                                        {"engineSha256", engine_sha256},
                                        {"inputFingerprint", input_fingerprint},
                                        {"maximumAbsoluteSample", static_cast<double>(m.maximum_absolute_sample)},
                                        {"maximumWorkNs", m.maximum_work_ns},
                                        {"ownerPid", owner_pid},
                                        {"qualifiedAtUtc", static_cast<std::uint64_t>(qualified_at_utc)},
                                        {"schemaVersion", 1},
                                        {"scope", "desktop-beta-exact-candidate-smoke"},
                                        {"totalWorkNs", m.total_work_ns}});
}

service::LifecycleIdentity installed_identity(std::filesystem::path const& root) {
    // Stays outside the digest helper's try block, so a verification error keeps its own message.
    auto const runtime = service::verify_installed_runtime(root);
    auto const digest = [](std::filesystem::path const& path) {
        try {
            return appliance::detail::hex_lower(appliance::detail::sha256_file(path));
        } catch (std::exception const&) {
            throw std::runtime_error("The installed beta engine could not be inspected. Reinstall the latest beta and retry.");
        }
    };
    return {digest(runtime.service), digest(root / "runtime.json")};
}

service::LifecycleResult inspect_owner(service::Location const& location, service::LifecycleIdentity const& identity) {
    char const* const refused = "Start audio with the current beta engine, then retry this proposal.";
    service::LifecycleResult r;
    try {
        r = service::lifecycle_control(location, identity, false, 5000);
    } catch (std::exception const&) {
        throw std::runtime_error(refused);
    }
    // Acceptance alone is not enough: a service that is draining, has stopped admission or runs
    // from files other than the installed ones is refused with the same text.
    if (!r.accepted || r.drain || r.admission_stopped || r.service_sha256 != identity.service_sha256 ||
        r.runtime_manifest_sha256 != identity.runtime_manifest_sha256)
        throw std::runtime_error(refused);
    return r;
}

// Covers the exact bytes, so the record has to be kept verbatim rather than parsed and written
// again.
std::string qualification_digest(std::string const& record) {
    return appliance::detail::hex_lower(appliance::detail::sha256_bytes(std::string_view(record)));
}

}  // namespace orvex::plugin::preset_builder
