// The table of generated models that the reference comparison, the no-allocation test and the
// fixtures share.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "model_gen.hpp"

namespace nam_test {

struct ModelCase {
  std::string name;
  json document;
};

inline GenWaveNet two_output_condition_model() {
  GenWaveNet c;
  GenArray a = plain_array(1, 3, 2, 2, true, "Softsign");
  c.arrays.push_back(a);
  return c;
}

inline std::vector<ModelCase> model_cases() {
  std::vector<ModelCase> cases;
  cases.push_back({"linear", linear_document(5, true, 11)});
  {
    GenWaveNet w;
    w.arrays.push_back(plain_array(1, 4, 1, 3, true));
    cases.push_back({"wavenet_plain", wavenet_document(w, 12)});
  }
  {
    // Channel counts that fill no whole row block of the product kernels: the worker's
    // 12/6 and 8/4 profiles in short, and 20 (a pair of blocks and four more rows) with 3.
    for (const auto& [name, first, second] : {std::tuple{"wavenet_12_6", 12, 6}, std::tuple{"wavenet_8_4", 8, 4},
                                              std::tuple{"wavenet_20_3", 20, 3}}) {
      GenWaveNet w;
      w.arrays.push_back(plain_array(1, first, second, 3, false));
      w.arrays.push_back(plain_array(first, second, 1, 3, true));
      w.head_scale = 0.02f;
      cases.push_back({name, wavenet_document(w, 20 + static_cast<std::uint64_t>(first))});
    }
  }
  {
    // Narrow tanh arrays as the planar product runs them: kernel 6 with dilations longer than
    // a block, a bottleneck narrower than the channels, and an array without the layer 1x1.
    GenWaveNet w;
    GenArray a = plain_array(1, 6, 5, 4, false);
    a.bottleneck = 4;
    a.kernel_sizes.assign(4, 6);
    a.dilations = {1, 3, 9, 27};
    GenArray b = plain_array(6, 5, 3, 3, false);
    GenArray c = plain_array(5, 3, 1, 2, true);
    c.layer1x1_active = false;
    w.arrays = {a, b, c};
    w.head_scale = 0.1f;
    cases.push_back({"wavenet_narrow", wavenet_document(w, 21)});
  }
  {
    GenWaveNet w;
    w.arrays.push_back(plain_array(1, 4, 3, 3, false, "ReLU"));
    w.arrays.push_back(plain_array(4, 3, 1, 2, true, "Hardtanh"));
    w.arrays[1].head_kernel_size = 3;
    cases.push_back({"wavenet_two_arrays", wavenet_document(w, 13)});
  }
  {
    // Gated and blended layers with their secondary activations, a bottleneck narrower than
    // the residual channels, a head 1x1 and a wide head kernel.
    GenWaveNet w;
    GenArray a = plain_array(1, 5, 1, 3, true);
    a.bottleneck = 3;
    a.kernel_sizes = {3, 2, 4};
    a.dilations = {1, 3, 2};
    a.gating_modes = {"gated", "blended", "none"};
    a.activations = {"Tanh", json{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, "SiLU"};
    a.secondary = {json{{"type", "Sigmoid"}}, "Hardswish", "Tanh"};
    a.head1x1_active = true;
    a.head1x1_out_channels = 2;
    a.head_kernel_size = 2;
    w.arrays.push_back(a);
    cases.push_back({"wavenet_gating_blending", wavenet_document(w, 14)});
  }
  {
    // Every FiLM point, with and without shift, in all three gating modes.
    GenWaveNet w;
    GenArray a = plain_array(1, 4, 1, 3, true, "Fasttanh");
    a.gating_modes = {"none", "gated", "blended"};
    a.secondary = {"Tanh", "Sigmoid", "Sigmoid"};
    a.head1x1_active = true;
    a.head1x1_out_channels = 3;
    for (int s = 0; s < 8; ++s) {
      a.films[s].active = true;
      a.films[s].shift = s % 2 == 0;
    }
    w.arrays.push_back(a);
    cases.push_back({"wavenet_film", wavenet_document(w, 15)});
  }
  {
    // A condition model with two outputs feeding grouped convolutions, grouped FiLM and a
    // post-stack head of two stages.
    GenWaveNet w;
    w.condition_dsp = wavenet_document(two_output_condition_model(), 16);
    GenArray a = plain_array(1, 4, 2, 2, true, "Tanh");
    a.condition_size = 2;
    a.groups_input = 2;
    a.groups_input_mixin = 2;
    a.layer1x1_groups = 2;
    a.films[2] = GenFilm{true, true, 2};
    a.films[5] = GenFilm{true, false, 2};
    a.head_kernel_size = 2;
    w.arrays.push_back(a);
    w.head = GenHead{3, 1, {3, 1}, "ReLU"};
    cases.push_back({"wavenet_condition_head", wavenet_document(w, 17)});
  }
  {
    // Depthwise dilated convolutions and a depthwise layer 1x1; a Linear condition model.
    GenWaveNet w;
    w.condition_dsp = linear_document(3, false, 18);
    GenArray a = plain_array(1, 4, 1, 2, false, "Tanh");
    a.groups_input = 4;
    a.layer1x1_groups = 4;
    w.arrays.push_back(a);
    cases.push_back({"wavenet_depthwise", wavenet_document(w, 19)});
  }
  return cases;
}

}  // namespace nam_test
