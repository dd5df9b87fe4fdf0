#pragma once
// How the service starts native model workers: the worker executable, its pinned digest
// and whether 128-frame workers should run their audio thread under the real-time policy.

#include <filesystem>
#include <string>

namespace orvex::service {

struct NativeModelHelper {
    // Absolute, in normal form, named "orvex-native-model-worker".
    std::filesystem::path path;
    // The executable's expected SHA-256, 64 lower-case hexadecimal characters.
    std::string sha256;
    // 128-frame workers are asked for the real-time policy.
    bool realtime_q128 = false;
};

}  // namespace orvex::service
