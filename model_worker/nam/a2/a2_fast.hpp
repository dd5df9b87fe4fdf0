// The fixed "A2" WaveNet shape (one layer array of 23 layers, 3 or 8 channels) and its
// hand-written fast model. The WaveNet configuration reader routes A2 configurations here.
#pragma once

#include <memory>
#include <vector>

#include "nam/a2/a2_shape.hpp"
#include "nam/get_dsp.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace nam::wavenet::a2_fast {

// True when the WaveNet "config" object has the A2 shape; stores the channel count through
// `channels` (when not null) only on success. JSON type errors of present keys propagate.
bool is_a2_shape(const json& config, int* channels);
// The same decision on an already parsed configuration.
bool is_a2_shape_from_parsed(const WaveNetConfig& config, int* channels);
// The parsed test on a bare list of layer arrays without a post-stack head or condition
// model, plus a head output size of 1 (used where no WaveNetConfig exists).
bool is_a2_shape_from_arrays(const std::vector<LayerArrayParams>& layers, int in_channels, int* channels);

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double expected_sample_rate);
// A2FastModel<8> or <3>; an empty pointer for any other channel count.
std::unique_ptr<DSP> create_a2_fast(int channels, std::vector<float> weights, double expected_sample_rate);

// Weight counts of the two shapes.
inline constexpr int kWeightCount3 = 1871;
inline constexpr int kWeightCount8 = 12146;

}  // namespace nam::wavenet::a2_fast
