// The engine wiring: the pinned resolver, the order of the runtime layers, the refusals
// that reach the factories' callers, and a native ARM engine whose shared and isolated
// gateways run the fake translator worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gateways/recovering_gateway.hpp"
#include "platform/private_files.hpp"
#include "service/appliance/launch/platform/contained_spawn.hpp"
#include "service/appliance/launch/sandbox/confine.hpp"
#include "pedalboard/model_renderers.hpp"
#include "service/program/engine_factory.hpp"
#include "service/program/engine_wiring.hpp"
#include "service/appliance/fake_qemu/fake_release.hpp"
#include "platform/testing/safe_test_folder.hpp"
#include "service/tests/worker_processes.hpp"

namespace orvex::service {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A directory under a folder with safe ancestors (the worker sandbox refuses the
// world-writable /tmp, where the build tree may lie).
class Scratch {
public:
    Scratch() {
        static const orvex::platform::testing::SafeTestFolder root("orvex-wiring-tests");
        static std::atomic<int> counter{0};
        path_ = root.path() / ("wiring-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path file(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }

private:
    fs::path path_;
};

class NoRuntime final : public SharedRuntimeBackend {
public:
    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions&, Timeout) override {
        throw std::runtime_error("no runtime");
    }
    void destroy_instance(std::uint64_t, Timeout) override {}
    appliance::LiveProcessResult process_block(std::uint64_t, std::span<const float>, std::uint64_t, std::uint64_t,
                                               Deadline) override {
        throw std::runtime_error("no runtime");
    }
    std::uint64_t set_controls(std::uint64_t, std::span<const appliance::KnobValue>,
                               std::span<const appliance::SwitchValue>, std::optional<std::uint8_t>,
                               std::optional<bool>, std::optional<std::uint64_t>, Timeout) override {
        return 0;
    }
    std::uint64_t ping(Timeout) override { return 0; }
};

TEST(EngineWiring, pinned_resolver_answers_its_identity_and_leaves_the_rest_to_the_store) {
    Scratch scratch;
    const fs::path adapter = scratch.file("orvex-veltrix-ir.so", "adapter bytes");
    const std::string renderer(appliance::model_renderers::second_ir_renderer_identity());
    // Without an adapter the renderer's identity is an ordinary effect of the store.
    const wiring::EffectResolver plain = wiring::engine_effect_resolver(scratch.path() / "Effects", {});
    EXPECT_THROW(plain(renderer), std::runtime_error);

    const wiring::EffectResolver pinned = wiring::engine_effect_resolver(scratch.path() / "Effects", adapter);
    const appliance::ResolvedEffect effect = pinned(renderer);
    EXPECT_EQ(effect.sha256, renderer);
    EXPECT_EQ(effect.path, adapter);
    EXPECT_EQ(effect.size_bytes, 13u);
    EXPECT_FALSE(effect.payload_source);
    std::string upper = renderer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_of([&] { pinned(upper); }), "effect identity must be 64 lowercase hexadecimal characters");

    // An imported effect comes from the store through the pinned resolver.
    auto catalog = std::make_shared<appliance::ContentAddressedEffectCatalog>(scratch.path() / "Effects");
    const appliance::ResolvedEffect imported = catalog->import_effect(scratch.file("gain.so", "\n"));
    EXPECT_EQ(pinned(imported.sha256).path, imported.path);

    // A missing adapter file ends the start-up with the file system's error.
    EXPECT_THROW(wiring::engine_effect_resolver(scratch.path() / "Effects", scratch.path() / "missing.so"),
                 fs::filesystem_error);
}

TEST(EngineWiring, layers_the_native_model_workers_over_the_pool_over_the_base) {
    std::vector<std::string> calls;
    std::vector<std::uint16_t> model_limits;
    wiring::LayerMakers makers;
    makers.pool = [&](RuntimePoolPolicy policy, wiring::RuntimeFactory inner) -> wiring::RuntimeFactory {
        EXPECT_EQ(policy.instances, 6u);
        return [&calls, inner] {
            calls.push_back("pool");
            return inner();
        };
    };
    makers.native_model = [&](NativeModelHelper helper, wiring::RuntimeFactory inner,
                              std::uint16_t n) -> wiring::RuntimeFactory {
        EXPECT_EQ(helper.path, "/m");
        model_limits.push_back(n);
        return [&calls, inner] {
            calls.push_back("model");
            return inner();
        };
    };
    const wiring::RuntimeFactory base = [&calls] {
        calls.push_back("base");
        return std::make_unique<NoRuntime>();
    };
    const RuntimePoolPolicy policy{2, 3, 6, 0};
    const NativeModelHelper helper{"/m", std::string(64, 'a'), true};
    const std::vector<std::pair<wiring::RuntimeLayers, std::vector<std::string>>> cases{
        {{std::nullopt, std::nullopt, 2}, {"base"}},
        {{policy, std::nullopt, 6}, {"pool", "base"}},
        {{std::nullopt, helper, 2}, {"model", "base"}},
        {{policy, helper, 6}, {"model", "pool", "base"}},
    };
    for (const auto& [layers, expected] : cases) {
        calls.clear();
        EXPECT_NE(wiring::layered_runtime_factory(base, layers, makers)(), nullptr);
        EXPECT_EQ(calls, expected);
    }
    EXPECT_EQ(model_limits, (std::vector<std::uint16_t>{2, 6}));
}

TEST(EngineWiring, refusals_of_the_runtime_and_gateway_constructors_reach_the_caller) {
    const wiring::RuntimeFactory base = [] { return std::make_unique<NoRuntime>(); };
    EXPECT_EQ(error_of([] { wiring::native_arm_factory({}, 0)(); }), "Native ARM runtime requires a worker budget");
    EXPECT_EQ(error_of([&] { wiring::pool_factory(RuntimePoolPolicy{2, 1, 3, 0}, base)(); }),
              "Invalid runtime pool policy");
    EXPECT_EQ(error_of([&] { wiring::native_model_factory({}, base, 0)(); }), "Invalid native model helper protocol");
    EXPECT_EQ(error_of([] { wiring::native_model_factory({}, {}, 2)(); }), "Invalid native model helper protocol");

    Scratch scratch;
    const appliance::ContentAddressedAssetCatalog assets(scratch.path() / "Assets");
    const wiring::EffectResolver effects = [](std::string_view) { return appliance::ResolvedEffect{}; };
    Arguments a;
    GatewayRecoveryLimits limits = wiring::recovery_limits(a, EngineKind::appliance, 2);
    EXPECT_EQ(error_of([&] { wiring::gateway_factory(effects, {}, limits, assets)(); }),
              "recovering gateway configuration is invalid");
    limits.idle_timeout_ms = 99;
    EXPECT_EQ(error_of([&] { wiring::gateway_factory(effects, base, limits, assets)(); }),
              "recovering gateway configuration is invalid");

    // The appliance session checks its start-up time-out before it launches anything.
    EXPECT_EQ(error_of([] { wiring::appliance_factory({}, {}, 500)(); }),
              "live effect startup timeout must be between 1 second and 5 minutes");
    EXPECT_EQ(error_of([&] {
                  appliance::ArtifactSet release;
                  release.directory = scratch.path() / "no-release";
                  wiring::appliance_factory(release, {}, 1000)();
              }),
              "appliance artifact directory does not exist: " + (scratch.path() / "no-release").string());

    // A pool on a machine that cannot hold one reservation.
    EXPECT_EQ(error_of([] { machine_pool_policy(8, 64u << 20, 2); }),
              "Insufficient physical memory for a runtime pool reservation");
}

TEST(EngineWiring, fills_limits_estimates_and_the_native_arm_launch) {
    Arguments a;
    a.maximum_recovery_attempts = 4;
    a.runtime_idle_timeout_ms = 1500;
    const GatewayRecoveryLimits arm = wiring::recovery_limits(a, EngineKind::native_arm, 2);
    EXPECT_EQ(arm.maximum_workers, 2u);
    EXPECT_EQ(arm.maximum_effect_failures, 4u);
    EXPECT_EQ(arm.maximum_recovery_attempts, 4u);
    EXPECT_EQ(arm.idle_timeout_ms, 1500u);
    EXPECT_TRUE(arm.native_owner);
    EXPECT_FALSE(wiring::recovery_limits(a, EngineKind::appliance, 2).native_owner);
    EXPECT_EQ(wiring::effect_estimator()("anything"), (pedalboard::Resources{1, 67108864, 1}));
    EXPECT_EQ(wiring::asset_store_beside("/lib/Effects"), fs::path("/lib/Assets"));

    NativeArmHelper configured;
    configured.helper_path = "/opt/orvex-native-arm-worker";
    configured.helper_sha256 = std::string(64, 'a');
    configured.sysroot = "/opt/sysroot";
    configured.sysroot_manifest_sha256 = std::string(64, 'b');
    const NativeArmHelper launch = wiring::native_arm_launch(configured, "/opt/bin");
    EXPECT_EQ(launch.helper_path, configured.helper_path);
    EXPECT_EQ(launch.sysroot, configured.sysroot);
    EXPECT_EQ(launch.sandbox_launcher, fs::path("/opt/bin/orvex-native-arm-sandbox"));
    EXPECT_EQ(launch.translator_engine, "--dbt");
    configured.translator_engine = "--interp";
    EXPECT_EQ(wiring::native_arm_launch(configured, "/opt/bin").translator_engine, "--interp");
    configured.translator_engine = "--anything";
    EXPECT_EQ(wiring::native_arm_launch(configured, "/opt/bin").translator_engine, "--dbt");
#if defined(__aarch64__)
    EXPECT_TRUE(launch.emulator.empty());
#else
    EXPECT_EQ(launch.emulator.filename(), "qemu-aarch64-static");
    EXPECT_TRUE(launch.emulator.is_absolute());
#endif
}

TEST(EngineWiring, the_engine_factory_builds_a_native_arm_engine_without_starting_a_runtime) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "sysroot");
    Arguments a;
    a.native_arm.helper_path = WIRING_FAKE_WORKER;
    a.native_arm.helper_sha256 = std::string(64, 'a');
    a.native_arm.sysroot = scratch.path() / "sysroot";
    a.native_arm.sysroot_manifest_sha256 = std::string(64, 'b');
    a.effect_cache = scratch.path() / "Effects";
    const auto factory = make_runtime_engine_factory(WIRING_SANDBOX_DIR);
    const EngineParts parts = factory->build(a, EngineKind::native_arm);
    EXPECT_EQ(parts.instances, 2u);
    ASSERT_NE(parts.recovering_gateway, nullptr);
    EXPECT_EQ(parts.recovering_gateway.get(), parts.shared_gateway.get());
    EXPECT_TRUE(parts.recovering_gateway->limits().native_owner);
    EXPECT_EQ(parts.recovering_gateway->limits().maximum_workers, 2u);
    EXPECT_FALSE(parts.recovering_gateway->lifecycle_runtime_active());
    EXPECT_EQ(parts.recovering_gateway->recovery_stats().cold_start_attempts, 0u);
    ASSERT_TRUE(parts.isolated_gateway_factory);
    const auto isolated = parts.isolated_gateway_factory();
    EXPECT_NE(isolated.get(), parts.shared_gateway.get());
    EXPECT_NE(dynamic_cast<RecoveringSharedGateway*>(isolated.get()), nullptr);

    // Without a known executable directory there is no sandbox launcher to start workers with.
    EXPECT_EQ(error_of([&] { make_runtime_engine_factory({})->build(a, EngineKind::native_arm); }),
              "cannot locate the service executable");
    // An appliance engine is only built over a verified release.
    Arguments appliance_args;
    appliance_args.appliance = scratch.path() / "no-release";
    appliance_args.qemu = "/usr/bin/qemu-system-aarch64";
    appliance_args.effect_cache = scratch.path() / "Effects";
    EXPECT_EQ(error_of([&] { factory->verify(appliance_args, EngineKind::appliance); }),
              "appliance artifact directory does not exist: " + appliance_args.appliance.string());
}

TEST(EngineWiring, a_native_arm_engine_runs_blocks_in_the_fake_worker) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "sysroot");
    NativeArmHelper helper;
    helper.helper_path = WIRING_FAKE_WORKER;
    helper.sysroot = scratch.path() / "sysroot";
    helper.sandbox_launcher = fs::path(WIRING_SANDBOX_DIR) / "orvex-native-arm-sandbox";
    const fs::path effects_dir = scratch.path() / "Effects";
    auto catalog = std::make_shared<appliance::ContentAddressedEffectCatalog>(effects_dir);
    const appliance::ResolvedEffect gain = catalog->import_effect(scratch.file("gain.so", "\n"));

    Arguments a;
    a.runtime_idle_timeout_ms = 600000;
    std::atomic<int> runtimes_made{0};
    const wiring::RuntimeFactory base = wiring::native_arm_factory(helper, 2);
    const wiring::GatewayFactory gateways = wiring::gateway_factory(
        wiring::content_addressed_resolver(catalog),
        wiring::layered_runtime_factory(
            [&runtimes_made, base] {
                runtimes_made.fetch_add(1);
                return base();
            },
            {std::nullopt, std::nullopt, 2}),
        wiring::recovery_limits(a, EngineKind::native_arm, 2),
        appliance::ContentAddressedAssetCatalog(wiring::asset_store_beside(effects_dir)));

    for (int round = 0; round < 2; ++round) {  // the shared gateway, then an isolated one
        SCOPED_TRACE(round);
        const std::shared_ptr<EffectGatewayBackend> gateway = gateways();
        auto* recovering = dynamic_cast<RecoveringSharedGateway*>(gateway.get());
        ASSERT_NE(recovering, nullptr);
        GatewayCreateRequest create;
        create.effect_sha256 = gain.sha256;
        create.block_frames = 64;
        const GatewayInstanceInfo info = gateway->create_instance(create);
        EXPECT_EQ(info.effect_sha256, gain.sha256);
        EXPECT_EQ(runtimes_made.load(), round + 1);

        std::vector<float> samples(64, 0.25f);
        GatewayProcessRequest block;
        block.instance_id = info.instance_id;
        block.sequence = 1;
        block.frames = 64;
        block.channels = 1;
        block.deadline = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                (std::chrono::steady_clock::now() + std::chrono::seconds(2)).time_since_epoch())
                .count());
        block.samples = samples;
        const GatewayProcessResult result = gateway->process_block(block);
        ASSERT_EQ(result.samples.size(), 64u);
        EXPECT_FALSE(result.bypassed);
        for (const float s : result.samples) EXPECT_GT(s, 0.25f);  // the fake gain effect amplifies

        const GatewayRecoveryStats stats = recovering->recovery_stats();
        EXPECT_EQ(stats.cold_start_successes, 1u);
        EXPECT_EQ(stats.active_instances, 1u);
        EXPECT_TRUE(stats.runtime_available);
        EXPECT_TRUE(recovering->lifecycle_runtime_active());
        gateway->destroy_instance(info.instance_id);
        EXPECT_EQ(recovering->recovery_stats().active_instances, 0u);
    }
}

TEST(EngineWiring, an_appliance_engine_runs_blocks_in_a_contained_fake_qemu) {
    if (appliance::sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available for the contained QEMU";
    appliance::platform::set_sandbox_program(WIRING_APPLIANCE_SANDBOX);
    const fs::path base = appliance::detail::create_private_temp_directory();
    testing::write_fake_release(base / "release");
    Arguments a;
    a.appliance = base / "release";
    a.qemu = WIRING_FAKE_QEMU;
    a.effect_cache = base / "Effects";
    a.startup_timeout_ms = 10000;
    const auto factory = make_runtime_engine_factory(WIRING_SANDBOX_DIR);
    EXPECT_EQ(factory->verify(a, EngineKind::appliance), std::make_pair(std::string(64, 'a'), std::string(64, 'b')));
    const EngineParts parts = factory->build(a, EngineKind::appliance);
    EXPECT_FALSE(parts.isolated_gateway_factory);
    EXPECT_EQ(parts.instances, 2u);
    ASSERT_NE(parts.recovering_gateway, nullptr);
    EXPECT_FALSE(parts.recovering_gateway->limits().native_owner);

    const appliance::ContentAddressedEffectCatalog catalog(a.effect_cache);
    std::ofstream(base / "effect.so", std::ios::binary) << std::string(5000, '\x42');
    const appliance::ResolvedEffect effect = catalog.import_effect(base / "effect.so");
    GatewayCreateRequest create;
    create.effect_sha256 = effect.sha256;
    create.abi = "legacy";
    const GatewayInstanceInfo info = parts.shared_gateway->create_instance(create);
    EXPECT_EQ(info.detected_abi, "legacy");
    std::vector<float> samples(64, 0.5f);
    GatewayProcessRequest block;
    block.instance_id = info.instance_id;
    block.sequence = 1;
    block.frames = 64;
    block.channels = 1;
    block.deadline = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    (std::chrono::steady_clock::now() + std::chrono::seconds(5))
                                                        .time_since_epoch())
                                                    .count());
    block.samples = samples;
    const GatewayProcessResult result = parts.shared_gateway->process_block(block);
    ASSERT_EQ(result.samples.size(), 64u);
    EXPECT_FLOAT_EQ(result.samples[10], 0.25f);
    EXPECT_EQ(parts.recovering_gateway->recovery_stats().cold_start_successes, 1u);
    parts.shared_gateway->destroy_instance(info.instance_id);
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

// Plays blocks of one instance through a gateway, keeping the client's timeline (a
// refused block still uses up its sequence and position).
class Player {
public:
    Player(EffectGatewayBackend& gateway, std::uint64_t instance) : gateway_(gateway), instance_(instance) {}
    GatewayProcessResult play() {
        GatewayProcessRequest block;
        block.instance_id = instance_;
        block.sequence = ++sequence_;
        block.sample_position = (sequence_ - 1) * 64;
        block.frames = 64;
        block.channels = 1;
        block.deadline = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        (std::chrono::steady_clock::now() + std::chrono::seconds(5))
                                                            .time_since_epoch())
                                                        .count());
        block.samples = samples_;
        return gateway_.process_block(block);
    }
    std::string refusal() {
        return error_of([this] { play(); });
    }

private:
    EffectGatewayBackend& gateway_;
    std::uint64_t instance_;
    std::uint64_t sequence_ = 0;
    std::vector<float> samples_ = std::vector<float>(64, 0.5f);
};

// The appliance is the shared runtime of every instance: when its QEMU is killed the
// gateway marks the runtime failed, answers the instances' blocks with "gateway instance
// awaits recovery", and the next create starts a new appliance in which every live
// instance is re-created under its old id before it plays again.
TEST(EngineWiring, a_killed_qemu_fails_the_shared_runtime_and_the_next_create_recovers_it) {
    if (appliance::sandbox::landlock_abi() < 1) GTEST_SKIP() << "Landlock is not available for the contained QEMU";
    appliance::platform::set_sandbox_program(WIRING_APPLIANCE_SANDBOX);
    const fs::path base = appliance::detail::create_private_temp_directory();
    testing::write_fake_release(base / "release");
    Arguments a;
    a.appliance = base / "release";
    a.qemu = WIRING_FAKE_QEMU;
    a.effect_cache = base / "Effects";
    a.startup_timeout_ms = 10000;
    const auto factory = make_runtime_engine_factory(WIRING_SANDBOX_DIR);
    factory->verify(a, EngineKind::appliance);
    const EngineParts parts = factory->build(a, EngineKind::appliance);
    EffectGatewayBackend& gateway = *parts.shared_gateway;
    RecoveringSharedGateway& recovering = *parts.recovering_gateway;

    const appliance::ContentAddressedEffectCatalog catalog(a.effect_cache);
    std::ofstream(base / "effect.so", std::ios::binary) << std::string(5000, '\x42');
    const appliance::ResolvedEffect effect = catalog.import_effect(base / "effect.so");
    GatewayCreateRequest create;
    create.effect_sha256 = effect.sha256;
    create.abi = "legacy";
    const GatewayInstanceInfo first = gateway.create_instance(create);
    Player player(gateway, first.instance_id);
    EXPECT_FLOAT_EQ(player.play().samples[10], 0.25f);

    const std::vector<pid_t> qemu = orvex::test::descendants_named("qemu-system-aar");
    ASSERT_EQ(qemu.size(), 1u);
    ASSERT_TRUE(orvex::test::kill_and_wait(qemu[0]));
    // The block that met the dead appliance: its link is gone.
    const std::string refusal = player.refusal();
    EXPECT_EQ(refusal.rfind("write KOVA", 0), 0u) << refusal;
    GatewayRecoveryStats stats = recovering.recovery_stats();
    EXPECT_EQ(stats.shared_runtime_failures, 1u);
    EXPECT_EQ(stats.isolated_instance_failures, 0u);
    EXPECT_FALSE(stats.runtime_available);
    EXPECT_EQ(stats.active_instances, 1u);
    EXPECT_EQ(player.refusal(), "gateway instance awaits recovery");

    // The next create recovers: a new appliance, the first instance re-created in it.
    const GatewayInstanceInfo second = gateway.create_instance(create);
    stats = recovering.recovery_stats();
    EXPECT_EQ(stats.recovery_attempts, 1u);
    EXPECT_EQ(stats.recovery_successes, 1u);
    EXPECT_EQ(stats.reconstructed_instances, 1u);
    EXPECT_EQ(stats.runtime_generation, 2u);
    EXPECT_TRUE(stats.runtime_available);
    const std::vector<pid_t> relaunched = orvex::test::descendants_named("qemu-system-aar");
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_NE(relaunched[0], qemu[0]);
    EXPECT_FLOAT_EQ(player.play().samples[10], 0.25f);  // the old id plays in the new appliance
    Player other(gateway, second.instance_id);
    EXPECT_FLOAT_EQ(other.play().samples[10], 0.25f);
    gateway.destroy_instance(first.instance_id);
    gateway.destroy_instance(second.instance_id);
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

// Each native ARM instance has a worker of its own: when one is killed the gateway
// reports the block that met it, counts one isolated failure and answers that instance's
// later blocks with "gateway instance awaits recovery", while the other instance plays on
// and the runtime is kept. The dead instance is destroyed and a new one gets a new worker.
TEST(EngineWiring, a_killed_native_arm_worker_fails_only_its_instance) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "sysroot");
    NativeArmHelper helper;
    helper.helper_path = WIRING_FAKE_WORKER;
    helper.sysroot = scratch.path() / "sysroot";
    helper.sandbox_launcher = fs::path(WIRING_SANDBOX_DIR) / "orvex-native-arm-sandbox";
    const fs::path effects_dir = scratch.path() / "Effects";
    auto catalog = std::make_shared<appliance::ContentAddressedEffectCatalog>(effects_dir);
    const appliance::ResolvedEffect gain = catalog->import_effect(scratch.file("gain.so", "\n"));
    Arguments a;
    a.runtime_idle_timeout_ms = 600000;
    const wiring::GatewayFactory gateways = wiring::gateway_factory(
        wiring::content_addressed_resolver(catalog),
        wiring::layered_runtime_factory(wiring::native_arm_factory(helper, 2), {std::nullopt, std::nullopt, 2}),
        wiring::recovery_limits(a, EngineKind::native_arm, 2),
        appliance::ContentAddressedAssetCatalog(wiring::asset_store_beside(effects_dir)));
    const std::shared_ptr<EffectGatewayBackend> gateway = gateways();
    auto& recovering = dynamic_cast<RecoveringSharedGateway&>(*gateway);
    const std::string worker_name = fs::path(WIRING_FAKE_WORKER).filename().string().substr(0, 15);

    GatewayCreateRequest create;
    create.effect_sha256 = gain.sha256;
    create.block_frames = 64;
    const GatewayInstanceInfo first = gateway->create_instance(create);
    const std::vector<pid_t> first_worker = orvex::test::descendants_named(worker_name);
    ASSERT_EQ(first_worker.size(), 1u);
    const GatewayInstanceInfo second = gateway->create_instance(create);
    Player one(*gateway, first.instance_id);
    Player two(*gateway, second.instance_id);
    EXPECT_GT(one.play().samples[0], 0.5f);
    EXPECT_GT(two.play().samples[0], 0.5f);

    ASSERT_TRUE(orvex::test::kill_and_wait(first_worker[0]));
    EXPECT_EQ(one.refusal(), "Could not write native ARM worker request");  // the block that met the dead worker
    GatewayRecoveryStats stats = recovering.recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 1u);
    EXPECT_EQ(stats.shared_runtime_failures, 0u);
    EXPECT_TRUE(stats.runtime_available);
    EXPECT_EQ(one.refusal(), "gateway instance awaits recovery");
    EXPECT_GT(two.play().samples[0], 0.5f);

    gateway->destroy_instance(first.instance_id);
    const GatewayInstanceInfo third = gateway->create_instance(create);
    const std::vector<pid_t> workers = orvex::test::descendants_named(worker_name);
    EXPECT_EQ(workers.size(), 2u);
    for (const pid_t pid : workers) EXPECT_NE(pid, first_worker[0]);
    Player three(*gateway, third.instance_id);
    EXPECT_GT(three.play().samples[0], 0.5f);
    stats = recovering.recovery_stats();
    EXPECT_EQ(stats.active_instances, 2u);
    EXPECT_EQ(stats.recovery_attempts, 0u);
    gateway->destroy_instance(second.instance_id);
    gateway->destroy_instance(third.instance_id);
}

}  // namespace
}  // namespace orvex::service
