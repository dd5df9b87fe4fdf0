// The service program's command line.

#include "service/program/arguments.hpp"

#include <unistd.h>

#include <stdexcept>

#include "catalog/sha256.hpp"
#include "service/refusal.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace orvex::service {

std::uint32_t parse_unsigned(std::string_view text, std::string_view option) {
    const auto refuse = [&] { throw std::invalid_argument(std::string(option) + " expects an unsigned integer"); };
    if (text.empty()) refuse();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') refuse();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295u) refuse();
    }
    return static_cast<std::uint32_t>(value);
}

CommandLine parse_command_line(std::span<const std::string_view> arguments) {
    CommandLine line;
    Arguments& a = line.arguments;
    const Location location = default_location();
    a.endpoint = location.endpoint;
    a.token_file = location.token_file;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string_view name = arguments[i];
        if (!line.seen.emplace(name).second) throw std::invalid_argument("duplicate service option");
        if (i + 1 >= arguments.size()) throw std::invalid_argument("every service option needs a value");
        const std::string value(arguments[i + 1]);
        if (name == "--endpoint") a.endpoint = value;
        else if (name == "--token-file") a.token_file = value;
        else if (name == "--runtime-image-sha256") a.runtime_image_sha256 = value;
        else if (name == "--arm-host-sha256") a.arm_host_sha256 = value;
        else if (name == "--appliance") a.appliance = value;
        else if (name == "--qemu") a.qemu = value;
        else if (name == "--effect-cache") a.effect_cache = value;
        else if (name == "--installed-runtime") a.installed_runtime = value;
        else if (name == "--native-model-helper") a.native_model_helper = value;
        else if (name == "--native-model-helper-sha256") a.native_model_helper_sha256 = value;
        else if (name == "--native-arm-helper") a.native_arm.helper_path = value;
        else if (name == "--native-arm-helper-sha256") a.native_arm.helper_sha256 = value;
        else if (name == "--native-arm-sysroot") a.native_arm.sysroot = value;
        else if (name == "--native-arm-sysroot-manifest-sha256") a.native_arm.sysroot_manifest_sha256 = value;
        else if (name == "--lifecycle-control") {
            if (value != "inspect" && value != "drain") {
                throw std::invalid_argument("--lifecycle-control expects inspect or drain");
            }
            a.lifecycle_control = value;
        } else if (name == "--user-effect-library") {
            if (value != "1") throw std::invalid_argument("--user-effect-library expects 1");
            a.user_effect_library = true;
        } else if (name == "--startup-timeout-ms") a.startup_timeout_ms = parse_unsigned(value, name);
        else if (name == "--runtime-idle-timeout-ms") a.runtime_idle_timeout_ms = parse_unsigned(value, name);
        else if (name == "--maximum-realtime-clients") a.maximum_realtime_clients = parse_unsigned(value, name);
        else if (name == "--runtime-pool") {
            if (value != "machine-scaled-v1") throw std::invalid_argument("Unsupported runtime pool policy");
            a.runtime_pool = true;
        } else if (name == "--maximum-recovery-attempts") a.maximum_recovery_attempts = parse_unsigned(value, name);
        else throw std::invalid_argument("unknown service option: " + std::string(name));
    }
    return line;
}

void apply_installed_runtime(CommandLine& line, const std::function<std::filesystem::path()>& executable) {
    Arguments& a = line.arguments;
    if (a.installed_runtime.empty()) {
        if (a.user_effect_library) throw std::invalid_argument("--user-effect-library requires --installed-runtime");
        return;
    }
    bool misused = ::geteuid() == 0 || !a.user_effect_library || !a.appliance.empty() || !a.qemu.empty() ||
                   !a.effect_cache.empty();
    for (const char* name : {"--maximum-realtime-clients", "--runtime-idle-timeout-ms", "--native-model-helper",
                             "--native-model-helper-sha256", "--native-arm-helper", "--native-arm-helper-sha256",
                             "--native-arm-sysroot", "--native-arm-sysroot-manifest-sha256", "--runtime-pool"}) {
        misused = misused || line.seen.contains(std::string_view(name));
    }
    if (misused) {
        std::string rule;
        if (::geteuid() == 0) rule = "the effective user is root (user id 0)";
        else if (!a.user_effect_library) rule = "--user-effect-library 1 is missing";
        else if (!a.appliance.empty() || !a.qemu.empty() || !a.effect_cache.empty()) {
            rule = "--appliance, --qemu and --effect-cache come from the installed runtime";
        } else {
            rule = "the engine options come from the installed runtime's runtime.json";
        }
        throw DetailedInvalidArgument("installed engine must run as the logged-in user with its bundled policy", rule);
    }

    const InstalledRuntime runtime = verify_installed_runtime(a.installed_runtime);
    std::filesystem::path self;
    try {
        self = std::filesystem::canonical(executable());
    } catch (...) {
        throw DetailedRuntimeError("installed engine must use its matching bundled service",
                                   "cannot find the running executable");
    }
    if (self != runtime.service) {
        throw DetailedRuntimeError("installed engine must use its matching bundled service",
                                   "running " + self.string() + ", the installed runtime's service is " +
                                       runtime.service.string());
    }

    a.appliance = runtime.appliance;
    a.qemu = runtime.qemu;
    a.maximum_realtime_clients = runtime.maximum_realtime_clients;
    a.runtime_idle_timeout_ms = runtime.runtime_idle_timeout_ms;
    a.runtime_pool = runtime.runtime_pool;
    a.native_model_helper = runtime.native_model_helper;
    a.native_model_helper_sha256 = runtime.native_model_helper_sha256;
    a.native_arm.helper_path = runtime.native_arm_helper;
    a.native_arm.helper_sha256 = runtime.native_arm_helper_sha256;
    a.native_arm.sysroot = runtime.native_arm_sysroot;
    a.native_arm.sysroot_manifest_sha256 = runtime.native_arm_sysroot_manifest_sha256;
    a.verified_sysroot = runtime.verified_sysroot;
    a.renderer_adapter = runtime.renderer_adapter;
    if (runtime.worker_create_timeout_ms != 0) a.worker_create_timeout_ms = runtime.worker_create_timeout_ms;
    a.effect_cache = installed_user_effect_library();
    using appliance::detail::hex_lower;
    using appliance::detail::sha256_file_bounded;
    a.lifecycle_identity.service_sha256 = hex_lower(sha256_file_bounded(runtime.service, 536870912));
    a.lifecycle_identity.runtime_manifest_sha256 = hex_lower(sha256_file_bounded(runtime.root / "runtime.json", 131072));
}

EngineKind check_arguments(const CommandLine& line) {
    const Arguments& a = line.arguments;
    if (a.native_model_helper.empty() != a.native_model_helper_sha256.empty()) {
        throw std::invalid_argument("native model helper requires its exact SHA-256");
    }
    if (!a.lifecycle_control.empty()) {
        const std::set<std::string, std::less<>> expected{"--lifecycle-control", "--installed-runtime",
                                                          "--user-effect-library"};
        if (a.installed_runtime.empty() || line.seen != expected) {
            throw std::invalid_argument("lifecycle control requires only the exact installed runtime and user library policy");
        }
    }
    const NativeArmHelper& arm = a.native_arm;
    EngineKind kind = EngineKind::none;
    const bool any_arm = !arm.helper_path.empty() || !arm.helper_sha256.empty() || !arm.sysroot.empty() ||
                         !arm.sysroot_manifest_sha256.empty();
    if (any_arm) {
        const bool complete = !arm.helper_path.empty() && !arm.helper_sha256.empty() && !arm.sysroot.empty() &&
                              !arm.sysroot_manifest_sha256.empty() &&
                              arm.helper_path.has_root_directory() &&
                              arm.sysroot.has_root_directory() && !a.effect_cache.empty() &&
                              a.appliance.empty() && a.qemu.empty();
        if (!complete) {
            throw std::invalid_argument("native ARM startup requires the signed helper, sealed sysroot and effect cache");
        }
        kind = EngineKind::native_arm;
    } else {
        const int given = int{!a.appliance.empty()} + int{!a.qemu.empty()} + int{!a.effect_cache.empty()};
        if (given == 3) {
            kind = EngineKind::appliance;
        } else if (given != 0) {
            throw std::invalid_argument("shared engine startup requires --appliance, --qemu, and --effect-cache together");
        }
    }
    if (!a.native_model_helper.empty() && (!a.native_model_helper.is_absolute() || kind == EngineKind::none)) {
        throw std::invalid_argument("native model helper requires an absolute path and complete engine configuration");
    }
    if (a.endpoint.empty() || a.token_file.empty() ||
        (kind == EngineKind::none && (a.runtime_image_sha256.empty() || a.arm_host_sha256.empty()))) {
        throw std::invalid_argument(std::string(kServiceUsage));
    }
    if (a.maximum_realtime_clients < 1 || a.maximum_realtime_clients > 16) {
        throw std::invalid_argument("--maximum-realtime-clients must be in 1..16");
    }
    if (a.maximum_recovery_attempts < 1 || a.maximum_recovery_attempts > 10) {
        throw std::invalid_argument("--maximum-recovery-attempts must be in 1..10");
    }
    if (a.runtime_idle_timeout_ms < 100 || a.runtime_idle_timeout_ms > 600000) {
        throw std::invalid_argument("--runtime-idle-timeout-ms must be in 100..600000");
    }
    return kind;
}

}  // namespace orvex::service
