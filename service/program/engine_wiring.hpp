#pragma once
// The function objects an engine is built from: effect and asset resolvers, the runtime
// factories and their layering, the gateway factory, the effect estimator and the
// recovery limits. Each object owns copies of what it holds (values, shared pointers,
// inner function objects), so it may be copied freely and called from any thread once
// built; none adds a message of its own or catches anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "catalog/asset_catalog.hpp"
#include "catalog/effect_catalog.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "gateway/runtime_gateways.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "gateways/runtime_pool.hpp"
#include "native_arm/helper.hpp"
#include "native_model/native_model_helper.hpp"
#include "service/appliance/launch/artifacts.hpp"
#include "service/appliance/launch/process.hpp"
#include "service/program/arguments.hpp"

namespace orvex::service::wiring {

using EffectResolver = std::function<appliance::ResolvedEffect(std::string_view effect_sha256)>;
using AssetResolver = std::function<appliance::ResolvedAsset(const appliance::AssetReference&)>;
using RuntimeFactory = std::function<std::unique_ptr<SharedRuntimeBackend>()>;
using GatewayFactory = std::function<std::shared_ptr<EffectGatewayBackend>()>;

// Resolves from the content-addressed effect store; its errors pass unchanged.
EffectResolver content_addressed_resolver(std::shared_ptr<const appliance::ContentAddressedEffectCatalog> catalog);

// Answers `pinned.sha256` (exact bytes) with a copy of `pinned`, anything else from `inner`.
EffectResolver pinned_resolver(EffectResolver inner, appliance::ResolvedEffect pinned);

// The engine's effect resolver: the store over `effect_cache` (created now), pinned to
// the installed impulse-response renderer adapter when `renderer_adapter` is set (its
// size is read now; a missing file ends the start-up with the file system's error).
EffectResolver engine_effect_resolver(const std::filesystem::path& effect_cache,
                                      const std::filesystem::path& renderer_adapter);

// One new runtime per call, from the named constructor.
RuntimeFactory native_arm_factory(NativeArmHelper helper, std::uint16_t instances);
// Each call launches one appliance from the verified release and waits for its handshake
// (the session refuses a start-up time-out outside 1 second to 5 minutes).
RuntimeFactory appliance_factory(appliance::ArtifactSet artifacts, appliance::LaunchOptions launch,
                                 std::uint32_t startup_timeout_ms);
RuntimeFactory pool_factory(RuntimePoolPolicy policy, RuntimeFactory inner);
RuntimeFactory native_model_factory(NativeModelHelper helper, RuntimeFactory inner, std::uint16_t instances);

// The optional layers over a base runtime.
struct RuntimeLayers {
    std::optional<RuntimePoolPolicy> pool;
    std::optional<NativeModelHelper> native_model;
    std::uint16_t instances = 0;  // N, the native model runtime's limit
};

// How each layer is made (tests put recording makers here).
struct LayerMakers {
    std::function<RuntimeFactory(RuntimePoolPolicy, RuntimeFactory)> pool = pool_factory;
    std::function<RuntimeFactory(NativeModelHelper, RuntimeFactory, std::uint16_t)> native_model =
        native_model_factory;
};

// base, then the pool over it, then the native model workers outermost: a node the model
// runtime takes goes to a model worker, every other one to the pooled or plain base.
RuntimeFactory layered_runtime_factory(RuntimeFactory base, const RuntimeLayers& layers,
                                       const LayerMakers& makers = {});

// The asset store beside the effect store: <parent of absolute effect_cache>/Assets.
std::filesystem::path asset_store_beside(const std::filesystem::path& effect_cache);

// Each call makes an independent recovering gateway over copies of the resolver and the
// factory, with an asset resolver over a copy of the catalog. The gateway's constructor
// refuses an empty resolver or factory and limits outside their ranges.
GatewayFactory gateway_factory(EffectResolver effects, RuntimeFactory runtimes, GatewayRecoveryLimits limits,
                               appliance::ContentAddressedAssetCatalog assets);

// Every effect needs one worker, 64 MiB and one processing unit.
PedalboardGateway::Estimate effect_estimator();

// The recovering gateways' limits for an engine of `instances` instances.
GatewayRecoveryLimits recovery_limits(const Arguments& arguments, EngineKind kind, std::uint16_t instances);

// The helper as configured, with how this platform starts it: the sandbox launcher
// beside the service executable, the user-mode emulator on a host that is not AArch64,
// and the translator's interpreter engine.
NativeArmHelper native_arm_launch(NativeArmHelper configured, const std::filesystem::path& service_directory);

}  // namespace orvex::service::wiring
