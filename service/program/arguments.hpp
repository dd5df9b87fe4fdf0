#pragma once
// The service program's command line: option pairs, the installed-runtime step and the
// checks that decide how the program runs. Parsing and checking write nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "client/location.hpp"
#include "native_arm/helper.hpp"
#include "service/lifecycle.hpp"

namespace orvex::service {

struct Arguments {
    std::filesystem::path endpoint;
    std::filesystem::path token_file;
    std::string runtime_image_sha256;
    std::string arm_host_sha256;
    std::filesystem::path appliance;
    std::filesystem::path qemu;
    std::filesystem::path effect_cache;
    std::filesystem::path installed_runtime;
    std::filesystem::path native_model_helper;
    std::string native_model_helper_sha256;
    NativeArmHelper native_arm;  // the four option fields; the launch fields are the wiring's
    std::string verified_sysroot;
    std::filesystem::path renderer_adapter;
    std::string lifecycle_control;
    LifecycleIdentity lifecycle_identity;
    bool user_effect_library = false;
    bool runtime_pool = false;
    std::uint32_t startup_timeout_ms = 30000;
    std::uint32_t runtime_idle_timeout_ms = 30000;
    std::uint32_t maximum_realtime_clients = 2;
    std::uint32_t maximum_recovery_attempts = 3;
    // How long one effect worker may take to start: 5000 ms, or the installed runtime's
    // "workerCreateTimeoutMs".
    std::uint32_t worker_create_timeout_ms = 5000;
};

struct CommandLine {
    Arguments arguments;
    std::set<std::string, std::less<>> seen;
};

enum class EngineKind : std::uint8_t { none, appliance, native_arm };

// What --help prints.
inline constexpr std::string_view kServiceHelp =
    "usage: orvex-plugin-service-boundary [OPTION VALUE]...\n"
    "The per-user Orvex Audio engine service. Every option takes exactly one value.\n"
    "\n"
    "Modes:\n"
    "  installed engine    --installed-runtime DIR --user-effect-library 1\n"
    "                      the engine, its workers and settings come from the verified installed\n"
    "                      runtime DIR (lib/veltrix-native/Engine of the install prefix); runs as\n"
    "                      the logged-in user, never as root\n"
    "  lifecycle client    --lifecycle-control inspect|drain --installed-runtime DIR --user-effect-library 1\n"
    "                      asks the running installed service for its state, or to drain and stop\n"
    "  native ARM engine   --native-arm-helper PATH --native-arm-helper-sha256 HEX\n"
    "                      --native-arm-sysroot DIR --native-arm-sysroot-manifest-sha256 HEX\n"
    "                      --effect-cache DIR\n"
    "  appliance engine    --appliance DIR --qemu PATH --effect-cache DIR\n"
    "  probe only          --runtime-image-sha256 HEX --arm-host-sha256 HEX\n"
    "\n"
    "Options:\n"
    "  --endpoint PATH                      socket path (default: the per-user private directory)\n"
    "  --token-file PATH                    service token file (default: beside the socket)\n"
    "  --runtime-image-sha256 HEX           digest reported to clients; must match the verified engine\n"
    "  --arm-host-sha256 HEX                likewise\n"
    "  --native-model-helper PATH           neural model worker, with --native-model-helper-sha256 HEX\n"
    "  --runtime-pool machine-scaled-v1     machine-scaled runtime pool\n"
    "  --maximum-realtime-clients N         1 to 16 (default 2)\n"
    "  --maximum-recovery-attempts N        1 to 10 (default 3)\n"
    "  --runtime-idle-timeout-ms N          100 to 600000 (default 30000)\n"
    "  --startup-timeout-ms N               appliance start-up limit (default 30000)\n"
    "  --help                               this text\n"
    "\n"
    "Refusals print \"Orvex Audio service boundary failed: \" and the reason on standard error,\n"
    "followed where known by a line naming the path and the rule that failed.\n";

inline constexpr std::string_view kServiceUsage =
    "usage: orvex-plugin-service-boundary --runtime-image-sha256 HASH --arm-host-sha256 HASH [--endpoint PATH "
    "--token-file PATH] or --appliance DIR --qemu PATH --effect-cache DIR or native ARM configuration";

// One or more decimal digits whose value fits 32 bits; else std::invalid_argument
// "<option> expects an unsigned integer".
std::uint32_t parse_unsigned(std::string_view text, std::string_view option);

// Reads the option pairs after the program name into the defaults.
CommandLine parse_command_line(std::span<const std::string_view> arguments);

// With --installed-runtime: refuses misuse, verifies the runtime and that
// `executable` (the running program, canonical) is its service, and takes the engine
// configuration over. Without it, refuses --user-effect-library.
void apply_installed_runtime(CommandLine& command_line, const std::function<std::filesystem::path()>& executable);

// The checks in their fixed order; returns the engine the arguments configure.
EngineKind check_arguments(const CommandLine& command_line);

}  // namespace orvex::service
