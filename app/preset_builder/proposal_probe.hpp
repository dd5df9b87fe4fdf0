#pragma once
// The isolated engine check of an exact candidate board: 32 blocks of a quiet test tone on
// a fresh engine connection, each within the block deadline and with sound output, and the
// record of the check whose digest ties a review to it. Worker thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/location.hpp"
#include "service/lifecycle.hpp"
#include "gateway/effect_gateway.hpp"
#include "pedalboard/snapshot.hpp"

namespace orvex::plugin::preset_builder {

inline constexpr std::uint32_t kProbeBlocks = 32;
inline constexpr std::uint16_t kProbeFrames = 256;
inline constexpr std::uint64_t kProbeBlockLimitNs = 45'999'999;
inline constexpr std::uint64_t kProbeDeadlineNs = 46'000'000;
inline constexpr std::uint64_t kProbeTotalLimitNs = 148'607'680;  // 32 x 4,643,990 ns
inline constexpr float kProbeSampleLimit = 32.0f;

class ProbeCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProbeMeasurements {
    std::uint32_t blocks = 0;
    std::uint64_t total_work_ns = 0;
    std::uint64_t maximum_work_ns = 0;
    float maximum_absolute_sample = 0.0f;

    // Accepts one block or throws ProbeCheckError; a refused block leaves the block count
    // and the work totals unchanged.
    void observe(service::GraphProcessResult const& result, std::uint8_t channels, std::uint64_t elapsed_ns);
};

// The whole check's headroom: 32 blocks using less than kProbeTotalLimitNs of work, else
// ProbeCheckError.
void check_headroom(ProbeMeasurements const& m);

// The interleaved input of block `block`: silence in blocks 0-3 and 28-31, otherwise a
// 220 Hz tone at 0.001 (and 330 Hz on the second channel).
std::vector<float> probe_block(std::uint32_t block, std::uint8_t channels);

// The probe graph: the candidate's nodes, with every NAM node on the required native
// profile when NAM workers times channels reaches 2.
std::shared_ptr<pedalboard::Snapshot const> probe_graph(pedalboard::Snapshot const& candidate, std::uint8_t channels);

struct SmokeCheck {
    ProbeMeasurements measurements;
    service::GraphLimits limits;
};

// Runs the whole check on a fresh connection; `check_account` runs before the graph is
// created and before every block. `validate` sees the negotiated limits before the graph
// is made (the neural-model worker rule). Throws ProbeCheckError for a failed check, the
// engine client's errors otherwise.
SmokeCheck run_smoke_check(service::Location const& location, pedalboard::Snapshot const& candidate,
                           std::uint8_t channels, std::size_t nam_nodes, std::function<void()> const& check_account,
                           std::function<void(service::GraphLimits const&)> const& validate);

// The installed engine's identity: the runtime under `engine_root` verified, then the
// SHA-256 of its service program and of its runtime.json. Throws the verification's error,
// or "The installed beta engine could not be inspected..." for a file it cannot read.
service::LifecycleIdentity installed_identity(std::filesystem::path const& engine_root);
// The running service's lifecycle state when it is the installed one and admits graphs;
// "Start audio with the current beta engine, then retry this proposal." otherwise.
service::LifecycleResult inspect_owner(service::Location const& location, service::LifecycleIdentity const& identity);

// The qualification record's text (ten members, canonical order) and its digest.
std::string qualification_record(std::uint32_t owner_pid, std::string const& engine_sha256,
                                 std::string const& input_fingerprint, ProbeMeasurements const& m,
                                 std::int64_t qualified_at_utc);
std::string qualification_digest(std::string const& record);

}  // namespace orvex::plugin::preset_builder
