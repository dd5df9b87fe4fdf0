#include "worker_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"
#include "platform/testing/safe_test_folder.hpp"
#include "tests/worker_processes.hpp"

namespace orvex::service::native_arm::testing {
namespace fs = std::filesystem;

Scratch::Scratch() {
    // Helpers staged here are verified, ancestors included: not under the build tree, which
    // may lie under a world-writable folder such as /tmp.
    static const orvex::platform::testing::SafeTestFolder root("orvex-native-arm-tests");
    static std::atomic<int> counter{0};
    path_ = root.path() / ("scratch-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

StagedFile Scratch::file(const std::string& name, const std::string& bytes) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return {p.string(), appliance::detail::hex_lower(appliance::detail::sha256_bytes(bytes)), bytes.size()};
}

StagedFile Scratch::copy(const std::string& name, const fs::path& from) const {
    const fs::path p = path_ / name;
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    return {p.string(), appliance::detail::hex_lower(appliance::detail::sha256_file(p)), fs::file_size(p)};
}

NativeArmHelper fake_helper(const fs::path& sysroot) {
    NativeArmHelper helper;
    helper.helper_path = NATIVE_ARM_FAKE_WORKER;
    helper.sysroot = sysroot;
    helper.sandbox_launcher = NATIVE_ARM_SANDBOX;
    return helper;
}

appliance::LiveEffectOptions options_for(const StagedFile& effect, std::uint16_t block_frames) {
    appliance::LiveEffectOptions options;
    options.effect_path = effect.path;
    options.effect_sha256 = effect.sha256;
    options.effect_size = effect.size;
    options.block_frames = block_frames;
    return options;
}

std::vector<float> ramp(std::size_t frames, float start) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = start + 0.001f * static_cast<float>(i);
    return out;
}

namespace {

// The private directories (their TMPDIR) of workers alive on the machine that are not this
// program's: other test programs may run workers of the same effect at the same time.
std::vector<std::string> foreign_worker_directories() {
    std::vector<std::string> out;
    const std::vector<pid_t> ours = orvex::test::descendants_named("");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::find(ours.begin(), ours.end(), static_cast<pid_t>(std::stol(pid))) != ours.end()) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0'))
            if (variable.rfind("TMPDIR=", 0) == 0) out.push_back(variable.substr(7));
    }
    return out;
}

std::vector<std::string> staging_once(const std::string& effect_sha256, const std::string& name) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(std::string(appliance::detail::private_temp_root), error)) {
        const std::string directory = entry.path().filename().string();
        if (directory.rfind("orvex-arm-worker-", 0) != 0) continue;
        const fs::path staged = entry.path() / name;
        std::error_code missing;
        if (!fs::is_regular_file(staged, missing)) continue;
        try {
            if (appliance::detail::hex_lower(appliance::detail::sha256_file(staged)) == effect_sha256) {
                out.push_back(entry.path().string());
            }
        } catch (const std::exception&) {
            // Removed while we looked: not left over.
        }
    }
    const std::vector<std::string> live = foreign_worker_directories();
    std::erase_if(out, [&](const std::string& path) { return std::find(live.begin(), live.end(), path) != live.end(); });
    return out;
}

}  // namespace

std::vector<std::string> leftover_staging(const std::string& effect_sha256, const std::string& name) {
    // A directory another program's worker is being started in or torn down from goes away
    // by itself; one this program left behind stays. Poll until none is left or for a
    // bounded time.
    std::vector<std::string> out = staging_once(effect_sha256, name);
    for (int attempt = 0; !out.empty() && attempt < 200; ++attempt) {
        ::usleep(100 * 1000);
        out = staging_once(effect_sha256, name);
    }
    return out;
}

}  // namespace orvex::service::native_arm::testing
