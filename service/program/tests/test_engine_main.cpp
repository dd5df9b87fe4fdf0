// The service program over an in-process test effect backend in place of the effect
// runtimes, so that its engine modes (and the installed mode) can be run as a process.
// With the qemu path "/recovering" the shared gateway is a real recovering gateway over a
// runtime that refuses every instance, so its summaries can be seen.

#include <iostream>
#include <string_view>
#include <vector>

#include "gateways/recovering_gateway.hpp"
#include "pedalboard/budget.hpp"
#include "recording_backend.hpp"
#include "service/program/service_program.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace {

// Creation and audio throw, while destroy, control and ping calls return quietly. A gateway above
// it therefore meets its failures when it asks for an instance or a block, not when it pings.
class RefusingRuntime final : public orvex::service::SharedRuntimeBackend {
public:
    orvex::appliance::LiveEffectInfo create_instance(const orvex::appliance::LiveEffectOptions&, Timeout) override {
        throw std::runtime_error("test runtime refuses instances");
    }
    void destroy_instance(std::uint64_t, Timeout) override {}
    orvex::appliance::LiveProcessResult process_block(std::uint64_t, std::span<const float>, std::uint64_t,
                                                      std::uint64_t, Deadline) override {
        throw std::runtime_error("test runtime refuses blocks");
    }
    std::uint64_t set_controls(std::uint64_t, std::span<const orvex::appliance::KnobValue>,
                               std::span<const orvex::appliance::SwitchValue>, std::optional<std::uint8_t>,
                               std::optional<bool>, std::optional<std::uint64_t>, Timeout) override {
        return 0;
    }
    std::uint64_t ping(Timeout) override { return 0; }
};

// main hands this factory to run_service_program. verify supplies the pair of digests and build
// supplies the gateway, the cost function and the instance count, both from the parsed arguments.
class TestEngineFactory final : public orvex::service::EngineFactory {
public:
    std::pair<std::string, std::string> verify(const orvex::service::Arguments& a,
                                               orvex::service::EngineKind kind) override {
        // For native ARM the sysroot check is the program's own, not a stub. A result already
        // present in verified_sysroot is reused, so the check does not run again.
        if (kind == orvex::service::EngineKind::native_arm) {
            const std::string second = a.verified_sysroot.empty()
                                           ? orvex::service::verify_native_arm_sysroot(
                                                 a.native_arm.sysroot, a.native_arm.sysroot_manifest_sha256)
                                           : a.verified_sysroot;
            return {a.native_arm.sysroot_manifest_sha256, second};
        }
        // Other engine kinds get fixed digests of 64 characters, the length of a SHA-256 in hex.
        // The two differ, so the members of the pair can be told apart in output.
        return {std::string(64, '1'), std::string(64, '2')};
    }
    orvex::service::EngineParts build(const orvex::service::Arguments& a, orvex::service::EngineKind) override {
        orvex::service::EngineParts parts;
        // The path is compared as text and selects the backend; build does not open or run it.
        if (a.qemu == "/recovering") {
            auto recovering = std::make_shared<orvex::service::RecoveringRuntimeGateway>(
                [](std::string_view sha) { return orvex::appliance::ResolvedEffect{std::string(sha), "/e/x", 1, {}}; },
                [] { return std::make_unique<RefusingRuntime>(); },
                orvex::service::GatewayRecoveryLimits{2, 3, 3, a.runtime_idle_timeout_ms, false},
                orvex::service::RecoveringRuntimeGateway::AssetResolver{});
            // Both members share one object, so what is read through recovering_gateway describes
            // the gateway that serves the requests. The other branch leaves recovering_gateway at
            // its default.
            parts.shared_gateway = recovering;
            parts.recovering_gateway = recovering;
        } else {
            parts.shared_gateway = std::make_shared<orvex::test::RecordingBackend>();
        }
        parts.estimate = orvex::test::unit_cost;
        parts.instances = static_cast<std::uint16_t>(a.maximum_realtime_clients);
        return parts;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name. The views point into argv, which outlives the call below.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    TestEngineFactory factory;
    return orvex::service::run_service_program(arguments, factory, std::cout, std::cerr);
}
