#pragma once
// End-to-end checks of a freshly launched appliance: a handshake with one PING, or a whole
// effect run (upload, create, a fixed test signal through 2 to 32 blocks, destroy) with a
// digest and level summary of the output.

#include <chrono>
#include <cstdint>
#include <string>

#include "appliance_host.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "transport.hpp"

namespace orvex::appliance {

struct EffectSmokeOptions {
    std::string effect_path;
    EffectAbi abi = EffectAbi::automatic;
    std::uint32_t blocks = 2;  // 64-frame blocks
};

struct KovaProbeResult {
    std::uint64_t session_id = 0;
    std::int64_t round_trip_ms = 0;
    std::uint16_t max_instances = 0;
};

struct SmokeTestResult {
    std::uint64_t session_id = 0;
    std::int64_t startup_ms = 0;
    std::int64_t ping_ms = 0;
};

namespace detail {

struct KovaEffectProbeResult {
    std::uint64_t session_id = 0;
    std::uint64_t instance_id = 0;
    std::string effect_sha256;
    std::string output_sha256;
    std::uint32_t blocks = 0;
    std::uint64_t frames = 0;
    double peak = 0.0;
    double rms = 0.0;
};

KovaProbeResult probe_kova(const std::string& endpoint, std::string_view boot_token,
                           const ApplianceIdentities& identities, Deadline deadline);
KovaEffectProbeResult probe_effect_kova(const std::string& endpoint, std::string_view boot_token,
                                        const ApplianceIdentities& identities, const std::string& effect_path,
                                        EffectAbi abi, std::uint32_t blocks, Deadline deadline);

// The probe's input: block 1 starts with an impulse of 0.5, then xorshift noise in
// [-0.25, 0.25) from a fixed seed; every run produces the same blocks.
class SmokeSignal {
public:
    void next_block(float* samples64);

private:
    std::uint32_t state_ = 1831565813u;
    std::uint32_t block_ = 0;
    std::uint32_t step();
};

}  // namespace detail

struct EffectSmokeTestResult : detail::KovaEffectProbeResult {
    std::int64_t elapsed_ms = 0;
};

SmokeTestResult smoke_test(const ApplianceLauncher& launcher, std::chrono::milliseconds timeout);
EffectSmokeTestResult effect_smoke_test(const ApplianceLauncher& launcher, const EffectSmokeOptions& options,
                                        std::chrono::milliseconds timeout);

}  // namespace orvex::appliance
