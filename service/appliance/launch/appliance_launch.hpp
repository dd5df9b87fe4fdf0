#pragma once
// One launch of the appliance from start to running QEMU, in the order the live effect
// sessions and smoke probes use: verify the release, create the session material, build
// the launch plan (which verifies again) and start QEMU with its output in the session's
// QEMU log. Connecting to the endpoint and the handshake are the link's business; the
// caller erases the token file afterwards (material.erase_auth_file()), also on failure.

#include "artifacts.hpp"
#include "process.hpp"
#include "session_material.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace orvex::appliance {

struct ApplianceLaunch {
    ArtifactSet artifacts;        // the verified release the plan was built from
    SessionMaterial material;     // directory, token, log and endpoint of this launch
    ApplianceProcess process;     // declared last: QEMU stops before the material goes
    std::string description;      // the plan's redacted one-line description
    // Noted just before QEMU was started (after verification, material and plan).
    std::chrono::steady_clock::time_point started_at;

    ApplianceLaunch() = default;
    ApplianceLaunch(ApplianceLaunch&&) noexcept = default;
};

// Throws the errors of verify_artifacts, create_session_material, make_launch_plan and
// ApplianceProcess::start; nothing is left running or on disk after a failure.
ApplianceLaunch launch_appliance(const std::filesystem::path& appliance_directory, const LaunchOptions& options);

}  // namespace orvex::appliance
