#pragma once
// The service's engine factory over its effect runtimes (make_default_engine_factory in
// service_program.hpp returns it for the running executable).

#include <filesystem>
#include <memory>

#include "service/program/engine_wiring.hpp"
#include "service/program/service_program.hpp"

namespace orvex::service {

// Verifies the configured engine (the native ARM helper and sysroot, or the appliance
// release) and builds its resolvers, layered runtime factory, asset catalog and shared
// recovering gateway. `service_directory` holds the service executable and, beside it,
// the native ARM sandbox launcher; `makers` make the pool and native model layers.
std::unique_ptr<EngineFactory> make_runtime_engine_factory(std::filesystem::path service_directory,
                                                           wiring::LayerMakers makers = {});

}  // namespace orvex::service
