// The service program over an in-process test effect backend in place of the effect
// runtimes, so that its engine modes (and the installed mode) can be run as a process.

#include <iostream>
#include <string_view>
#include <vector>

#include "pedalboard/budget.hpp"
#include "recording_backend.hpp"
#include "service/program/service_program.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace {

class TestEngineFactory final : public orvex::service::EngineFactory {
public:
    std::pair<std::string, std::string> verify(const orvex::service::Arguments& a,
                                               orvex::service::EngineKind kind) override {
        if (kind == orvex::service::EngineKind::native_arm) {
            const std::string second = a.verified_sysroot.empty()
                                           ? orvex::service::verify_native_arm_sysroot(
                                                 a.native_arm.sysroot, a.native_arm.sysroot_manifest_sha256)
                                           : a.verified_sysroot;
            return {a.native_arm.sysroot_manifest_sha256, second};
        }
        return {std::string(64, '1'), std::string(64, '2')};
    }
    orvex::service::EngineParts build(const orvex::service::Arguments& a, orvex::service::EngineKind) override {
        orvex::service::EngineParts parts;
        parts.shared_gateway = std::make_shared<orvex::test::RecordingBackend>();
        parts.estimate = orvex::test::unit_cost;
        parts.instances = static_cast<std::uint16_t>(a.maximum_realtime_clients);
        return parts;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    TestEngineFactory factory;
    return orvex::service::run_service_program(arguments, factory, std::cout, std::cerr);
}
