// The engine factory of the service: verifies the configured engine and builds it over
// the effect runtimes.

#include "service/program/engine_factory.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>
#include <utility>

#include "gateways/runtime_pool.hpp"
#include "native_arm/native_arm_runtime.hpp"
#include "service/program/engine_wiring.hpp"
#include "service/refusal.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace orvex::service {

namespace {

// The sandbox launcher that starts every ARM worker sits beside the service (in the
// installed runtime's bin/, where runtime.json covers it).
void require_sandbox_launcher(const std::filesystem::path& launcher) {
    struct stat info {};
    if (::stat(launcher.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        throw DetailedRuntimeError("Native ARM sandbox launcher is missing",
                                   launcher.string() + ": no executable orvex-native-arm-sandbox beside the service");
    }
}

// What the graphs' own runtimes did: in native ARM mode every graph runs in gateways of
// its own, which the shared gateway's summary does not see. Totals of the gateways already
// gone, plus the live ones when asked.
class IsolatedGatewayTotals {
public:
    void add(const GatewayRecoveryStats& r, const FairSchedulerStats& s) {
        std::lock_guard lock(mutex_);
        absorb(r, s);
    }
    void track(const std::shared_ptr<RecoveringSharedGateway>& gateway) {
        std::lock_guard lock(mutex_);
        ++gateways_;
        std::erase_if(live_, [](const std::weak_ptr<RecoveringSharedGateway>& weak) { return weak.expired(); });
        live_.push_back(gateway);
    }
    std::string summary() {
        std::lock_guard lock(mutex_);
        Sums sums = sums_;
        for (const auto& weak : live_) {
            if (const auto gateway = weak.lock()) add_to(sums, gateway->recovery_stats(), gateway->scheduler_stats());
        }
        return "Native graph runtimes: gateways=" + std::to_string(gateways_) +
               " cold_start_successes=" + std::to_string(sums.cold_start_successes) +
               " cold_start_failures=" + std::to_string(sums.cold_start_failures) +
               " isolated_instance_failures=" + std::to_string(sums.isolated_instance_failures) +
               " shared_runtime_failures=" + std::to_string(sums.shared_runtime_failures) +
               " recovery_successes=" + std::to_string(sums.recovery_successes) +
               " scheduled_operations=" + std::to_string(sums.scheduled_operations) +
               " scheduler_failures=" + std::to_string(sums.scheduler_failures);
    }

private:
    struct Sums {
        std::uint64_t cold_start_successes = 0, cold_start_failures = 0, isolated_instance_failures = 0,
                      shared_runtime_failures = 0, recovery_successes = 0, scheduled_operations = 0,
                      scheduler_failures = 0;
    };
    static void add_to(Sums& sums, const GatewayRecoveryStats& r, const FairSchedulerStats& s) {
        sums.cold_start_successes += r.cold_start_successes;
        sums.cold_start_failures += r.cold_start_failures;
        sums.isolated_instance_failures += r.isolated_instance_failures;
        sums.shared_runtime_failures += r.shared_runtime_failures;
        sums.recovery_successes += r.recovery_successes;
        sums.scheduled_operations += s.scheduled_operations;
        sums.scheduler_failures += s.scheduler_failures;
    }
    void absorb(const GatewayRecoveryStats& r, const FairSchedulerStats& s) { add_to(sums_, r, s); }

    std::mutex mutex_;
    std::uint64_t gateways_ = 0;
    Sums sums_;
    std::vector<std::weak_ptr<RecoveringSharedGateway>> live_;
};

// Each gateway the factory makes reports its counters to `totals` when the last user lets go.
PedalboardGateway::BackendFactory counted(wiring::GatewayFactory gateways, std::shared_ptr<IsolatedGatewayTotals> totals) {
    return [gateways = std::move(gateways), totals = std::move(totals)]() -> std::shared_ptr<EffectGatewayBackend> {
        std::shared_ptr<EffectGatewayBackend> made = gateways();
        auto recovering = std::dynamic_pointer_cast<RecoveringSharedGateway>(made);
        if (!recovering) return made;
        totals->track(recovering);
        struct Reporter {
            std::shared_ptr<RecoveringSharedGateway> gateway;
            std::shared_ptr<IsolatedGatewayTotals> totals;
            ~Reporter() {
                try {
                    totals->add(gateway->recovery_stats(), gateway->scheduler_stats());
                } catch (...) {
                }
            }
        };
        auto reporter = std::make_shared<Reporter>(Reporter{recovering, totals});
        // The same object, kept alive by the reporter (so that casts to the gateway still work).
        return std::shared_ptr<EffectGatewayBackend>(reporter, made.get());
    };
}

class RuntimeEngineFactory final : public EngineFactory {
public:
    RuntimeEngineFactory(std::filesystem::path service_directory, wiring::LayerMakers makers)
        : service_directory_(std::move(service_directory)), makers_(std::move(makers)) {}

    std::pair<std::string, std::string> verify(const Arguments& a, EngineKind kind) override {
        if (kind == EngineKind::native_arm) {
            verify_native_arm_helper(a.native_arm);
            require_sandbox_launcher(service_directory_ / "orvex-native-arm-sandbox");
            std::string sysroot = a.verified_sysroot.empty()
                                      ? verify_native_arm_sysroot(a.native_arm.sysroot, a.native_arm.sysroot_manifest_sha256)
                                      : a.verified_sysroot;
            return {a.native_arm.sysroot_manifest_sha256, std::move(sysroot)};
        }
        if (kind == EngineKind::appliance) {
            artifacts_ = appliance::verify_artifacts(a.appliance, platform_);
            return {artifacts_->runtime_content_sha256, artifacts_->arm_host_sha256};
        }
        throw std::logic_error("no engine is configured");
    }

    EngineParts build(const Arguments& a, EngineKind kind) override {
        wiring::EffectResolver effects = wiring::engine_effect_resolver(a.effect_cache, a.renderer_adapter);

        appliance::LaunchOptions launch;
        launch.platform = platform_;
        launch.qemu_executable = a.qemu.string();
        launch.memory_mib = 512;
        launch.vcpus = 2;

        wiring::RuntimeLayers layers;
        const auto ceiling = static_cast<std::uint16_t>(a.maximum_realtime_clients);
        layers.instances = ceiling;
        if (a.runtime_pool) {
            layers.pool = current_machine_pool_policy(ceiling);
            layers.instances = layers.pool->instances;
        }
        if (!a.native_model_helper.empty()) {
            layers.native_model =
                NativeModelHelper{a.native_model_helper, a.native_model_helper_sha256, kind == EngineKind::native_arm};
        }
        wiring::RuntimeFactory base;
        if (kind == EngineKind::native_arm) {
            if (service_directory_.empty()) throw std::runtime_error("cannot locate the service executable");
            base = wiring::native_arm_factory(wiring::native_arm_launch(a.native_arm, service_directory_),
                                              layers.instances);
        } else {
            if (!artifacts_) throw std::logic_error("the appliance release was not verified");
            base = wiring::appliance_factory(*artifacts_, launch, a.startup_timeout_ms);
        }
        wiring::RuntimeFactory runtimes = wiring::layered_runtime_factory(std::move(base), layers, makers_);

        appliance::ContentAddressedAssetCatalog assets(wiring::asset_store_beside(a.effect_cache));
        wiring::GatewayFactory gateways = wiring::gateway_factory(
            std::move(effects), std::move(runtimes), wiring::recovery_limits(a, kind, layers.instances),
            std::move(assets));

        EngineParts parts;
        parts.shared_gateway = gateways();
        parts.recovering_gateway = std::dynamic_pointer_cast<RecoveringSharedGateway>(parts.shared_gateway);
        if (kind == EngineKind::native_arm) {
            auto totals = std::make_shared<IsolatedGatewayTotals>();
            parts.isolated_gateway_factory = counted(gateways, totals);
            const std::uint32_t limit = a.worker_create_timeout_ms;
            parts.engine_summary = [limit, totals] {
                const NativeArmStartupStats s = native_arm_startup_stats();
                const std::uint64_t mean = s.workers == 0 ? 0 : s.total_ns / s.workers / 1000000u;
                return totals->summary() + "\nNative ARM worker start-up: workers=" + std::to_string(s.workers) +
                       " failed=" + std::to_string(s.failed) + " mean_ms=" + std::to_string(mean) +
                       " max_ms=" + std::to_string(s.maximum_ns / 1000000u) + " limit_ms=" + std::to_string(limit);
            };
        }
        parts.estimate = wiring::effect_estimator();
        parts.instances = layers.instances;
        return parts;
    }

private:
    std::filesystem::path service_directory_;
    wiring::LayerMakers makers_;
    appliance::HostPlatform platform_ = appliance::detect_host_platform();
    std::optional<appliance::ArtifactSet> artifacts_;
};

}  // namespace

std::unique_ptr<EngineFactory> make_runtime_engine_factory(std::filesystem::path service_directory,
                                                           wiring::LayerMakers makers) {
    return std::make_unique<RuntimeEngineFactory>(std::move(service_directory), std::move(makers));
}

std::unique_ptr<EngineFactory> make_default_engine_factory() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
    return make_runtime_engine_factory(error ? std::filesystem::path{} : executable.parent_path(), {});
}

}  // namespace orvex::service
