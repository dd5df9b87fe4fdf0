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
