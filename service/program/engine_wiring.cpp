// The engine's resolvers, runtime factories, gateway factory and estimator.

#include "service/program/engine_wiring.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "gateways/recovering_gateway.hpp"
#include "service/appliance/link/shared_appliance_session.hpp"
#include "native_arm/native_arm_runtime.hpp"
#include "native_model/native_model_runtime.hpp"
#include "pedalboard/model_renderers.hpp"
#include "service/appliance/link/qemu_launcher.hpp"

namespace orvex::service::wiring {

EffectResolver content_addressed_resolver(std::shared_ptr<const appliance::ContentAddressedEffectCatalog> catalog) {
    return [catalog = std::move(catalog)](std::string_view sha256) { return catalog->resolve(sha256); };
}

EffectResolver pinned_resolver(EffectResolver inner, appliance::ResolvedEffect pinned) {
    return [inner = std::move(inner), pinned = std::move(pinned)](std::string_view sha256) {
        if (sha256 == pinned.sha256) return pinned;
        return inner(sha256);
    };
}

EffectResolver engine_effect_resolver(const std::filesystem::path& effect_cache,
                                      const std::filesystem::path& renderer_adapter) {
    auto catalog = std::make_shared<const appliance::ContentAddressedEffectCatalog>(effect_cache);
    EffectResolver resolver = content_addressed_resolver(std::move(catalog));
    if (renderer_adapter.empty()) return resolver;
    appliance::ResolvedEffect adapter;
    adapter.sha256 = std::string(appliance::model_renderers::second_ir_renderer_identity());
    adapter.path = renderer_adapter;
    adapter.size_bytes = std::filesystem::file_size(renderer_adapter);
    return pinned_resolver(std::move(resolver), std::move(adapter));
}

RuntimeFactory native_arm_factory(NativeArmHelper helper, std::uint16_t instances) {
    return [helper = std::move(helper), instances] { return make_native_arm_runtime(helper, instances); };
}

RuntimeFactory appliance_factory(appliance::ArtifactSet artifacts, appliance::LaunchOptions launch,
                                 std::uint32_t startup_timeout_ms) {
    return [artifacts = std::move(artifacts), launch = std::move(launch),
            startup_timeout_ms]() -> std::unique_ptr<SharedRuntimeBackend> {
        appliance::SharedApplianceSession session(appliance::qemu_launcher(artifacts.directory, launch),
                                                  std::chrono::milliseconds(startup_timeout_ms));
        return std::make_unique<ApplianceRuntime>(std::move(session));
    };
}

RuntimeFactory pool_factory(RuntimePoolPolicy policy, RuntimeFactory inner) {
    return [policy, inner = std::move(inner)] { return make_runtime_pool(policy, inner); };
}

RuntimeFactory native_model_factory(NativeModelHelper helper, RuntimeFactory inner, std::uint16_t instances) {
    return [helper = std::move(helper), inner = std::move(inner), instances] {
        return make_native_model_runtime(helper, inner, instances);
    };
}

RuntimeFactory layered_runtime_factory(RuntimeFactory base, const RuntimeLayers& layers, const LayerMakers& makers) {
    RuntimeFactory factory = std::move(base);
    if (layers.pool) factory = makers.pool(*layers.pool, std::move(factory));
    if (layers.native_model) factory = makers.native_model(*layers.native_model, std::move(factory), layers.instances);
    return factory;
}

std::filesystem::path asset_store_beside(const std::filesystem::path& effect_cache) {
    return std::filesystem::absolute(effect_cache).parent_path() / "Assets";
}

GatewayFactory gateway_factory(EffectResolver effects, RuntimeFactory runtimes, GatewayRecoveryLimits limits,
                               appliance::ContentAddressedAssetCatalog assets) {
    return [effects = std::move(effects), runtimes = std::move(runtimes), limits,
            assets = std::move(assets)]() -> std::shared_ptr<EffectGatewayBackend> {
        AssetResolver resolve_asset = [catalog = assets](const appliance::AssetReference& reference) {
            return catalog.resolve(reference);
        };
        return std::make_shared<RecoveringRuntimeGateway>(effects, runtimes, limits, std::move(resolve_asset));
    };
}

PedalboardGateway::Estimate effect_estimator() {
    return [](const std::string&) { return pedalboard::Resources{1, 67108864, 1}; };
}

GatewayRecoveryLimits recovery_limits(const Arguments& arguments, EngineKind kind, std::uint16_t instances) {
    GatewayRecoveryLimits limits;
    limits.maximum_workers = instances;
    limits.maximum_effect_failures = static_cast<std::uint8_t>(arguments.maximum_recovery_attempts);
    limits.maximum_recovery_attempts = static_cast<std::uint8_t>(arguments.maximum_recovery_attempts);
    limits.idle_timeout_ms = arguments.runtime_idle_timeout_ms;
    limits.native_owner = kind == EngineKind::native_arm;
    limits.create_timeout_ms = arguments.worker_create_timeout_ms;
    return limits;
}

NativeArmHelper native_arm_launch(NativeArmHelper configured, const std::filesystem::path& service_directory) {
    configured.sandbox_launcher = service_directory / "orvex-native-arm-sandbox";
#if defined(__aarch64__)
    configured.emulator.clear();
#else
    // Only the system's own copies; the search path is not consulted.
    configured.emulator = "/usr/bin/qemu-aarch64-static";
    for (const char* candidate : {"/usr/bin/qemu-aarch64-static", "/usr/local/bin/qemu-aarch64-static"}) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(candidate, ignored)) {
            configured.emulator = candidate;
            break;
        }
    }
#endif
    // Workers run the effect translated unless the interpreter was asked for.
    if (configured.translator_engine != "--interp") configured.translator_engine = "--dbt";
    return configured;
}

}  // namespace orvex::service::wiring
