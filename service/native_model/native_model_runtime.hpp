#pragma once
// The native model runtime: an effect runtime that runs every neural amp model pedal that
// fits a native model worker in a worker process of its own and hands every other effect
// to a base runtime, built on first use. It gives out its own instance ids and routes
// every later call by them. It takes no lock: its owner serialises calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/shared_runtime_backend.hpp"
#include "kvnm.hpp"
#include "native_model/native_model_helper.hpp"

namespace orvex::service {

using SharedRuntimeMaker = std::function<std::unique_ptr<SharedRuntimeBackend>()>;

// A runtime over `base_factory` for at most `maximum_instances` live instances of both
// routes. Throws std::runtime_error "Invalid native model helper protocol" for a maximum
// outside 1 to 128 or an empty factory. The base runtime is not built here.
std::unique_ptr<SharedRuntimeBackend> make_native_model_runtime(NativeModelHelper helper,
                                                                SharedRuntimeMaker base_factory,
                                                                std::uint16_t maximum_instances);

namespace native_model {

// The effect file's identity: the lower-case SHA-256 of its bytes (read budget 128 MiB).
using EffectIdentity = std::function<std::string(const std::filesystem::path& effect_path)>;

// As make_native_model_runtime, with the effect identity computed by `identity` (tests
// stand a file in for the internal NAM renderer this way).
std::unique_ptr<SharedRuntimeBackend> make_native_model_runtime_with(NativeModelHelper helper,
                                                                     SharedRuntimeMaker base_factory,
                                                                     std::uint16_t maximum_instances,
                                                                     EffectIdentity identity);

// The worker's initial controls from the options: knobs 0.5 and switches 1 unless given
// (unique indices, knobs 0 to 9 finite in [0, 1], switches 0 to 4 with states up to 2),
// stomp up to 2, bypass. Throws "Invalid native model helper protocol".
Controls initial_controls(const appliance::LiveEffectOptions& options);

// True when the pedal fits a worker: the internal NAM renderer's identity, direct-v2, one
// channel, 128- or 256-frame blocks, exactly one "nam" or "namb" asset in slot 0 of at most
// 8 MiB that validate_asset accepts, and controls that initial_controls accepts.
bool native_nam_candidate(const appliance::LiveEffectOptions& options, std::string_view identity) noexcept;

}  // namespace native_model

}  // namespace orvex::service
