#include "nam/wavenet/params.hpp"

#include <stdexcept>
#include <string>

namespace nam::wavenet {

LayerArrayParams::LayerArrayParams(
    int input_size_, int condition_size_, int head_size_, int head_kernel_size_, int channels_, int bottleneck_,
    std::vector<int>&& kernel_sizes_, std::vector<int>&& dilations_,
    std::vector<activations::ActivationConfig> activation_configs_, std::vector<GatingMode> gating_modes_,
    bool head_bias_, int groups_input_, int groups_input_mixin_, Layer1x1Params layer1x1_params_,
    Head1x1Params head1x1_params_, std::vector<activations::ActivationConfig> secondary_activation_configs_,
    _FiLMParams conv_pre_film_, _FiLMParams conv_post_film_, _FiLMParams input_mixin_pre_film_,
    _FiLMParams input_mixin_post_film_, _FiLMParams activation_pre_film_, _FiLMParams activation_post_film_,
    _FiLMParams layer1x1_post_film_, _FiLMParams head1x1_post_film_)
    : input_size(input_size_),
      condition_size(condition_size_),
      head_size(head_size_),
      head_kernel_size(head_kernel_size_),
      channels(channels_),
      bottleneck(bottleneck_),
      kernel_sizes(std::move(kernel_sizes_)),
      dilations(std::move(dilations_)),
      activation_configs(std::move(activation_configs_)),
      gating_modes(std::move(gating_modes_)),
      head_bias(head_bias_),
      groups_input(groups_input_),
      groups_input_mixin(groups_input_mixin_),
      layer1x1_params(layer1x1_params_),
      head1x1_params(head1x1_params_),
      secondary_activation_configs(std::move(secondary_activation_configs_)),
      conv_pre_film_params(conv_pre_film_),
      conv_post_film_params(conv_post_film_),
      input_mixin_pre_film_params(input_mixin_pre_film_),
      input_mixin_post_film_params(input_mixin_post_film_),
      activation_pre_film_params(activation_pre_film_),
      activation_post_film_params(activation_post_film_),
      layer1x1_post_film_params(layer1x1_post_film_),
      head1x1_post_film_params(head1x1_post_film_) {
  if (head_kernel_size < 1) throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
  if (kernel_sizes.empty()) throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
  const std::size_t d = dilations.size();
  auto check = [&](std::size_t length, const char* what) {
    if (length != d) {
      throw std::invalid_argument("LayerArrayParams: dilations size (" + std::to_string(d) + ") must match " + what +
                                  " size (" + std::to_string(length) + ")");
    }
  };
  check(kernel_sizes.size(), "kernel_sizes");
  check(activation_configs.size(), "activation_configs");
  check(gating_modes.size(), "gating_modes");
  check(secondary_activation_configs.size(), "secondary_activation_configs");
}

_FiLMParams LayerArrayParams::film(int slot) const {
  switch (slot) {
    case kConvPreFilm: return conv_pre_film_params;
    case kConvPostFilm: return conv_post_film_params;
    case kInputMixinPreFilm: return input_mixin_pre_film_params;
    case kInputMixinPostFilm: return input_mixin_post_film_params;
    case kActivationPreFilm: return activation_pre_film_params;
    case kActivationPostFilm: return activation_post_film_params;
    case kLayer1x1PostFilm: return layer1x1_post_film_params;
    case kHead1x1PostFilm: return head1x1_post_film_params;
    default: return {};
  }
}

}  // namespace nam::wavenet
