#pragma once
// The engine service program: reads its command line, runs a lifecycle request or
// builds its engine and probe server, serves until SIGINT, SIGTERM or an accepted drain,
// prints its summaries and returns the exit status.

#include <cstdint>
#include <iosfwd>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gateway/pedalboard_gateway.hpp"
#include "gateway/runtime_gateways.hpp"
#include "service/lifecycle.hpp"
#include "service/program/arguments.hpp"

namespace orvex::service {

// What an engine is built from: the runtimes' side of the service. The engine factory
// over the effect runtimes supplies the real one; tests supply one over an in-process backend.
struct EngineParts {
    std::shared_ptr<EffectGatewayBackend> shared_gateway;        // the recovering shared gateway
    std::shared_ptr<RecoveringSharedGateway> recovering_gateway;  // the same, when it is one
    PedalboardGateway::BackendFactory isolated_gateway_factory;   // native ARM mode only
    PedalboardGateway::Estimate estimate;
    std::uint16_t instances = 0;  // N: the engine's instance count
    // Extra summary lines of the engine at stop (native ARM mode: what the graphs' own
    // runtimes did and the workers' start-up times); empty when it has none.
    std::function<std::string()> engine_summary;
};

class EngineFactory {
public:
    virtual ~EngineFactory() = default;
    // Verifies the engine and returns its two verified digests (runtime image, ARM host).
    virtual std::pair<std::string, std::string> verify(const Arguments& arguments, EngineKind kind) = 0;
    // Builds the resolvers, runtime factory, asset catalog and shared gateway.
    virtual EngineParts build(const Arguments& arguments, EngineKind kind) = 0;
};

// The factory `main` uses: the engine over the effect runtimes, the native ARM sandbox
// launcher found beside the running executable (engine_factory.hpp; library
// orvex_service_engine).
std::unique_ptr<EngineFactory> make_default_engine_factory();

// Runs the program; `arguments` are argv[1..]. Returns the exit status.
int run_service_program(std::span<const std::string_view> arguments, EngineFactory& factory, std::ostream& out,
                        std::ostream& err);

}  // namespace orvex::service
