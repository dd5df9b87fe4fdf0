// Parameter records of the WaveNet family.
#pragma once

#include <optional>
#include <vector>

#include "nam/activations.hpp"

namespace nam::wavenet {

enum class GatingMode : int { none = 0, gated = 1, blended = 2 };

struct Layer1x1Params {
  bool active = true;
  int groups = 1;
};

struct Head1x1Params {
  bool active = false;
  int out_channels = 0;
  int groups = 1;
};

struct _FiLMParams {
  bool active = false;
  bool shift = false;
  int groups = 1;
};

// FiLM points of a layer, in the order used everywhere in the WaveNet code.
enum FiLMSlot : int {
  kConvPreFilm = 0,
  kConvPostFilm,
  kInputMixinPreFilm,
  kInputMixinPostFilm,
  kActivationPreFilm,
  kActivationPostFilm,
  kLayer1x1PostFilm,
  kHead1x1PostFilm,
  kNumFilmSlots
};

class LayerArrayParams {
 public:
  LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_, int channels_,
                   int bottleneck_, std::vector<int>&& kernel_sizes_, std::vector<int>&& dilations_,
                   std::vector<activations::ActivationConfig> activation_configs_,
                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                   int groups_input_mixin_, Layer1x1Params layer1x1_params_, Head1x1Params head1x1_params_,
                   std::vector<activations::ActivationConfig> secondary_activation_configs_,
                   _FiLMParams conv_pre_film_, _FiLMParams conv_post_film_, _FiLMParams input_mixin_pre_film_,
                   _FiLMParams input_mixin_post_film_, _FiLMParams activation_pre_film_,
                   _FiLMParams activation_post_film_, _FiLMParams layer1x1_post_film_,
                   _FiLMParams head1x1_post_film_);

  int input_size;
  int condition_size;
  int head_size;
  int head_kernel_size;
  int channels;
  int bottleneck;
  std::vector<int> kernel_sizes;
  std::vector<int> dilations;
  std::vector<activations::ActivationConfig> activation_configs;
  std::vector<GatingMode> gating_modes;
  bool head_bias;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1_params;
  Head1x1Params head1x1_params;
  std::vector<activations::ActivationConfig> secondary_activation_configs;
  _FiLMParams conv_pre_film_params;
  _FiLMParams conv_post_film_params;
  _FiLMParams input_mixin_pre_film_params;
  _FiLMParams input_mixin_post_film_params;
  _FiLMParams activation_pre_film_params;
  _FiLMParams activation_post_film_params;
  _FiLMParams layer1x1_post_film_params;
  _FiLMParams head1x1_post_film_params;

  // The eight FiLM parameter sets in FiLM order.
  _FiLMParams film(int slot) const;
};

struct LayerParams {
  int condition_size;
  int channels;
  int bottleneck;
  int kernel_size;
  int dilation;
  activations::ActivationConfig activation_config;
  GatingMode gating_mode;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1_params;
  Head1x1Params head1x1_params;
  activations::ActivationConfig secondary_activation_config;
  _FiLMParams films[kNumFilmSlots];
};

struct HeadParams {
  int in_channels = 0;
  int channels = 0;
  int out_channels = 0;
  std::vector<int> kernel_sizes;
  activations::ActivationConfig activation_config;
};

}  // namespace nam::wavenet
