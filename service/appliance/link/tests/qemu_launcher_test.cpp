// The link over the real launch path: a verified release directory, session material,
// the contained QEMU spawn, with the fake QEMU as the program.
#include <gtest/gtest.h>

#include <fstream>

#include "live_effect_session.hpp"
#include "platform/private_files.hpp"
#include "qemu_launcher.hpp"
#include "service/appliance/launch/platform/contained_spawn.hpp"
#include "service/appliance/fake_qemu/fake_release.hpp"
#include "service/appliance/launch/sandbox/confine.hpp"
#include "smoke_probes.hpp"

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A release whose identities are the ones the fake guest reports when it cannot read
// them (a contained QEMU reads only its kernel, RAM disk and token).
class Release {
public:
    Release() : dir_(detail::create_private_temp_directory()) { service::testing::write_fake_release(dir_); }
    ~Release() { fs::remove_all(dir_); }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

TEST(QemuLauncher, a_launched_appliance_answers_the_smoke_probes_and_a_live_session) {
    if (sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available for the contained QEMU";
    platform::set_sandbox_program(ORVEX_SANDBOX_PROGRAM);
    Release release;
    LaunchOptions options;
    options.qemu_executable = ORVEX_FAKE_QEMU_PATH;
    options.memory_mib = 512;
    options.vcpus = 1;
    const ApplianceLauncher launcher = qemu_launcher(release.dir(), options);

    const SmokeTestResult smoke = smoke_test(launcher, std::chrono::milliseconds(10000));
    EXPECT_NE(smoke.session_id, 0u);

    const fs::path effect = release.dir().parent_path() / (release.dir().filename().string() + "-effect.so");
    write_file(effect, std::string(5000, '\x42'));
    LiveEffectOptions live;
    live.effect_path = effect.string();
    live.abi = EffectAbi::legacy;
    LiveEffectSession session(launcher, live, std::chrono::milliseconds(10000));
    EXPECT_EQ(session.info().detected_abi, EffectAbi::legacy);
    const std::vector<float> block(64, 0.5f);
    EXPECT_FLOAT_EQ(session.process_block(block, 0, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5))
                        .samples[10],
                    0.25f);
    fs::remove(effect);
}

}  // namespace
}  // namespace orvex::appliance
