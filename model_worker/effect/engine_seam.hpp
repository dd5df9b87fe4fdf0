// The model-engine operations the model effect and the asset checks use that the engine
// may not provide yet: the A2 shape test on a "config" object, the binary `.namb` loader
// and the size selection of slimmable models. Each forwards to the engine's own operation
// where the engine has it and otherwise gives the behaviour the effect relies on.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "nam/dsp.hpp"

namespace veltrix::engine_seam {

// The 23 layer dilations and kernel sizes of the A2 shape, in layer order.
inline constexpr int kA2Dilations[23] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41,
                                         101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239};
inline constexpr int kA2KernelSizes[23] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                           6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};

// True when the WaveNet "config" object has the A2 shape; stores its channel count (3 or
// 8) through `channels` when that is not null. JSON type errors of present keys propagate.
bool is_a2_shape(const nlohmann::json& config, int* channels);

// Builds a model from a `.namb` file. Throws std::runtime_error when the file is refused
// or when this build has no binary model loader.
std::unique_ptr<nam::DSP> load_namb(const std::filesystem::path& path);

// Selects the smallest configuration (size 0.0) of a slimmable model; does nothing for
// any other model.
void select_smallest_size(nam::DSP& model);

}  // namespace veltrix::engine_seam
