#include "qemu_launcher.hpp"

#include "service/appliance/launch/appliance_launch.hpp"

namespace orvex::appliance {
namespace {

class QemuAppliance final : public LaunchedAppliance {
public:
    explicit QemuAppliance(ApplianceLaunch launch)
        : launch_(std::move(launch)),
          identities_{launch_.artifacts.runtime_content_sha256, launch_.artifacts.arm_host_sha256} {}
    ~QemuAppliance() override { terminate(std::chrono::milliseconds(500)); }

    const ApplianceIdentities& identities() const override { return identities_; }
    const std::string& kova_endpoint() const override { return launch_.material.kova_endpoint(); }
    const std::string& auth_token_hex() const override { return launch_.material.auth_token_hex(); }
    void erase_auth_file() noexcept override { launch_.material.erase_auth_file(); }
    std::chrono::steady_clock::time_point started_at() const override { return launch_.started_at; }
    void terminate(std::chrono::milliseconds grace) noexcept override {
        try {
            launch_.process.terminate(static_cast<std::uint32_t>(grace.count()));
        } catch (...) {
        }
    }

private:
    ApplianceLaunch launch_;
    ApplianceIdentities identities_;
};

}  // namespace

ApplianceLauncher qemu_launcher(std::filesystem::path appliance_directory, LaunchOptions options) {
    return [directory = std::move(appliance_directory), options = std::move(options)]() -> std::unique_ptr<LaunchedAppliance> {
        return std::make_unique<QemuAppliance>(launch_appliance(directory, options));
    };
}

}  // namespace orvex::appliance
