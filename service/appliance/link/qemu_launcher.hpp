#pragma once
// The appliance link's launcher for a real appliance: the verified release, its session
// material and the QEMU process of the appliance launch, behind the link's
// LaunchedAppliance interface.

#include <filesystem>

#include "appliance_host.hpp"
#include "service/appliance/launch/process.hpp"

namespace orvex::appliance {

// Each call verifies the release in `appliance_directory`, creates fresh session material
// and starts QEMU with the plan for `options`.
ApplianceLauncher qemu_launcher(std::filesystem::path appliance_directory, LaunchOptions options);

}  // namespace orvex::appliance
