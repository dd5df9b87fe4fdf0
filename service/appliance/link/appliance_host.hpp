#pragma once
// What the appliance link needs of a launched appliance. The launcher (artifact
// verification, session material, launch plan and the QEMU process) provides it; the link
// itself never starts a process, so it can be driven against any peer that serves the
// link's socket.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orvex::appliance {

// The identities of the verified artifact set that the guest must report in HELLO_ACK
// (the artifact set's runtime content and ARM host digests).
struct ApplianceIdentities {
    std::string runtime_content_sha256;
    std::string arm_host_sha256;
};

// One started appliance: its link endpoint, its boot token and its process.
class LaunchedAppliance {
public:
    LaunchedAppliance() = default;
    LaunchedAppliance(const LaunchedAppliance&) = delete;
    LaunchedAppliance& operator=(const LaunchedAppliance&) = delete;
    // Stops the process and removes the session material.
    virtual ~LaunchedAppliance() = default;

    // Identities of the artifact set the appliance was launched from.
    virtual const ApplianceIdentities& identities() const = 0;
    // The Unix socket path where the appliance serves the link.
    virtual const std::string& kova_endpoint() const = 0;
    // 64 lower-case hexadecimal characters; empty once erased.
    virtual const std::string& auth_token_hex() const = 0;
    // Removes the boot token file and wipes the token. Never throws.
    virtual void erase_auth_file() noexcept = 0;
    // Stops the appliance: SIGTERM, then SIGKILL after the grace period. Never throws.
    virtual void terminate(std::chrono::milliseconds grace) noexcept = 0;
    // The steady-clock time noted just before the process was started, after the artifacts
    // were verified and the session material made: where startup times are counted from.
    virtual std::chrono::steady_clock::time_point started_at() const = 0;
};

// Verifies the artifacts, creates the session material and starts the appliance; throws
// on any failure, leaving nothing running.
using ApplianceLauncher = std::function<std::unique_ptr<LaunchedAppliance>()>;

}  // namespace orvex::appliance
