// Fixed-seed A2 model documents (3 or 8 channels) for the tests and the benchmark, written
// with the engine core's test generator.
#pragma once

#include "../tests/model_gen.hpp"
#include "nam/a2/a2_fast.hpp"

namespace nam_test {

inline GenWaveNet a2_wavenet(int channels) {
  GenArray a;
  a.input_size = 1;
  a.condition_size = 1;
  a.channels = channels;
  a.bottleneck = channels;
  a.head_size = 1;
  a.head_kernel_size = 16;
  a.head_bias = true;
  a.kernel_sizes.assign(std::begin(nam::wavenet::a2_fast::kKernelSizes), std::end(nam::wavenet::a2_fast::kKernelSizes));
  a.dilations.assign(std::begin(nam::wavenet::a2_fast::kDilations), std::end(nam::wavenet::a2_fast::kDilations));
  a.activations.assign(23, json{{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  a.gating_modes.assign(23, "none");
  a.layer1x1_active = true;
  a.head1x1_active = false;
  a.head1x1_out_channels = channels;
  GenWaveNet w;
  w.arrays.push_back(a);
  w.head_scale = 0.3f;
  return w;
}

inline json a2_document(int channels, std::uint64_t seed) { return wavenet_document(a2_wavenet(channels), seed); }

}  // namespace nam_test
