// The model-engine operations the model effect and the asset checks use: the A2 shape test
// on a "config" object, the binary `.namb` loader and the size selection of slimmable
// models, each forwarding to the engine's own operation.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "nam/a2/a2_fast.hpp"
#include "nam/dsp.hpp"

namespace veltrix::engine_seam {

// The 23 layer dilations and kernel sizes of the A2 shape, in layer order.
inline constexpr const int (&kA2Dilations)[23] = nam::wavenet::a2_fast::kDilations;
inline constexpr const int (&kA2KernelSizes)[23] = nam::wavenet::a2_fast::kKernelSizes;

// True when the WaveNet "config" object has the A2 shape; stores its channel count (3 or
// 8) through `channels` when that is not null. JSON type errors of present keys propagate.
bool is_a2_shape(const nlohmann::json& config, int* channels);

// Builds a model from a `.namb` file. Throws std::runtime_error when the file is refused.
std::unique_ptr<nam::DSP> load_namb(const std::filesystem::path& path);

// Selects the smallest configuration (size 0.0) of a slimmable model; does nothing for
// any other model.
void select_smallest_size(nam::DSP& model);

}  // namespace veltrix::engine_seam
