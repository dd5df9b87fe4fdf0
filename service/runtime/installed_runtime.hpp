#pragma once
// The installed engine: proof that the runtime tree beside the service is exactly what
// its manifest runtime.json lists (every file with its size and SHA-256, nothing extra,
// no links, nothing writable by other users), the native ARM sysroot with its own
// manifest, and the per-user effect library the service shares with the application.
//
// Every refusal throws std::runtime_error with kInstalledEngineInvalid (a
// DetailedRuntimeError whose detail names the path and the rule for the log); a manifest that
// is not JSON throws orvex::json::ParseError; errors of the filesystem layer itself (a
// directory that cannot be read, a failed canonicalisation) pass through as
// std::filesystem::filesystem_error. Nothing is modified on disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::service {

inline constexpr std::string_view kInstalledEngineInvalid =
    "Installed engine is invalid or modified. Reinstall Orvex Audio Desktop; your effects and presets are retained.";

struct InstalledRuntime {
    std::filesystem::path root;
    std::filesystem::path service;
    std::filesystem::path qemu;
    std::filesystem::path appliance;
    std::string version;
    std::string release_channel;
    std::uint32_t maximum_realtime_clients = 0;
    std::uint32_t runtime_idle_timeout_ms = 0;
    std::filesystem::path native_model_helper;
    std::string native_model_helper_sha256;
    bool runtime_pool = false;
    std::filesystem::path native_arm_helper;
    std::string native_arm_helper_sha256;
    std::filesystem::path native_arm_sysroot;
    std::string native_arm_sysroot_manifest_sha256;
    std::string verified_sysroot;
    std::filesystem::path renderer_adapter;
    // Linux additions. The sandbox launcher that takes the place of sandbox-exec:
    // root/"bin/orvex-native-arm-sandbox" when listed (schema 2).
    std::filesystem::path native_arm_sandbox;
    // "workerCreateTimeoutMs" when present (1000 to 300000): how long one worker may take
    // to start, for hosts whose emulation cannot meet the default of 5000 ms; 0 when absent.
    std::uint32_t worker_create_timeout_ms = 0;
};

// Verifies the installed runtime directory `root` against its runtime.json.
InstalledRuntime verify_installed_runtime(const std::filesystem::path& root);
// The same with the impulse-response renderer adapter's identity given (tests; the
// plain form uses the build's own identity).
InstalledRuntime verify_installed_runtime(const std::filesystem::path& root, std::string_view renderer_adapter_sha256);

// Verifies the sealed ARM sysroot against its manifest orvex-runtime/files.sha256,
// whose SHA-256 must be `manifest_sha256`; returns the digest listed for work/fxguest.
std::string verify_native_arm_sysroot(const std::filesystem::path& sysroot, std::string_view manifest_sha256);

// The "Effects" folder of the user's data folder (orvex::platform::user_data_folder:
// an absolute XDG_DATA_HOME, else the account's home from the account database).
std::filesystem::path installed_user_effect_library();

}  // namespace orvex::service
