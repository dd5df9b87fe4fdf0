#pragma once
// The configured ARM translator helper, orvex-native-arm-worker, and how it is started.

#include <filesystem>
#include <string>

namespace orvex::service {

struct NativeArmHelper {
    // Absolute path of the orvex-native-arm-worker executable.
    std::filesystem::path helper_path;
    // Its expected SHA-256, 64 lower-case hex digits.
    std::string helper_sha256;
    // The guest root directory (NativeArmSysroot) of the installed runtime; the guest
    // program is <sysroot>/work/fxguest.
    std::filesystem::path sysroot;
    // Expected SHA-256 of the sysroot manifest (checked by the service's start-up).
    std::string sysroot_manifest_sha256;

    // How this platform starts a worker. The sandbox launcher takes the place of
    // sandbox-exec: it applies the worker's profile and then runs the helper in the same
    // process.
    std::filesystem::path sandbox_launcher;
    // On a host that is not AArch64, the user-mode emulator that runs the helper
    // (qemu-aarch64-static); empty where the helper runs natively.
    std::filesystem::path emulator;
    // The translator's engine option: "--dbt" runs the guest translated; "--interp"
    // selects the reference interpreter (set only by tests of the wiring).
    std::string translator_engine = "--dbt";
};

}  // namespace orvex::service
