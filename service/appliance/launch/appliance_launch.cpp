#include "appliance_launch.hpp"

namespace orvex::appliance {

ApplianceLaunch launch_appliance(const std::filesystem::path& appliance_directory, const LaunchOptions& options) {
    ApplianceLaunch launch;
    launch.artifacts = verify_artifacts(appliance_directory, options.platform);
    launch.material = create_session_material(options.platform);
    // Start-up times count from here: after the release was verified and the session
    // material made, before the launch plan is built and the process started.
    launch.started_at = std::chrono::steady_clock::now();
    const LaunchPlan plan = make_launch_plan(launch.artifacts, launch.material, options);
    launch.description = plan.redacted_description();
    launch.process.start(plan, launch.material.qemu_log());
    return launch;
}

}  // namespace orvex::appliance
