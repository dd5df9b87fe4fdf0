#pragma once
// Effects, helpers and options for tests that start real worker processes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/shared_runtime_backend.hpp"
#include "native_arm/helper.hpp"

namespace orvex::service::native_arm::testing {

struct StagedFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
};

// A directory under a folder whose ancestors pass the helper path rules (see
// platform/testing/safe_test_folder.hpp), removed at the end.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& path() const { return path_; }
    StagedFile file(const std::string& name, const std::string& bytes) const;
    StagedFile copy(const std::string& name, const std::filesystem::path& from) const;

private:
    std::filesystem::path path_;
};

// The fake translator as the helper, with the sandbox launcher; `sysroot` must exist.
NativeArmHelper fake_helper(const std::filesystem::path& sysroot);

appliance::LiveEffectOptions options_for(const StagedFile& effect, std::uint16_t block_frames = 64);

std::vector<float> ramp(std::size_t frames, float start);

// Worker directories under the private temp root that still hold a staged copy of this
// effect (a failed or finished worker must leave none).
std::vector<std::string> leftover_staging(const std::string& effect_sha256,
                                          const std::string& name = "effect.so");

}  // namespace orvex::service::native_arm::testing
