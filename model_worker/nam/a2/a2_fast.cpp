#include "nam/a2/a2_fast.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "nam/a2/a2_kernels.hpp"
#include "nam/json_util.hpp"
#include "nam/kernels/kernels.hpp"
#include "nam/debug_log.hpp"

namespace nam::wavenet::a2_fast {

namespace {

using activations::ActivationType;

bool absent_or_null(const json& object, const char* key) { return !object.contains(key) || object.at(key).is_null(); }

bool table_matches(const json& object, const char* key, const int (&expected)[kLayers]) {
  if (!object.contains(key)) return false;
  const json& list = object.at(key);
  if (!list.is_array() || list.size() != kLayers) return false;
  for (std::size_t i = 0; i < kLayers; ++i) {
    const json& v = list.at(i);
    if (!v.is_number_integer()) return false;  // floating entries fail
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() != static_cast<std::uint64_t>(expected[i])) return false;
    } else if (v.get<std::int64_t>() != expected[i]) {
      return false;
    }
  }
  return true;
}

bool film_inactive(const json& layer, const char* key) {
  if (!layer.contains(key)) return true;
  const json& v = layer.at(key);
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_object()) return !v.value("active", false);
  return false;
}

const char* const kFilmKeys[8] = {"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                                  "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                  "layer1x1_post_film",  "head1x1_post_film"};

bool same_table(const std::vector<int>& values, const int (&expected)[kLayers]) {
  return values.size() == kLayers && std::equal(values.begin(), values.end(), expected);
}

// Everything but the array count, post-stack head, input channels and condition model.
bool array_is_a2(const LayerArrayParams& p, int* channels) {
  if (p.input_size != 1 || p.condition_size != 1) return false;
  if (p.channels != p.bottleneck || (p.channels != 3 && p.channels != 8)) return false;
  if (!same_table(p.kernel_sizes, kKernelSizes) || !same_table(p.dilations, kDilations)) return false;
  if (p.activation_configs.size() != kLayers) return false;
  for (const auto& a : p.activation_configs) {
    if (a.type != ActivationType::LeakyReLU || !a.negative_slope) return false;
    if (!(std::fabs(*a.negative_slope - 0.01f) <= 1e-6f)) return false;
  }
  if (p.gating_modes.size() != kLayers) return false;
  for (GatingMode g : p.gating_modes) {
    if (g != GatingMode::none) return false;
  }
  if (p.head1x1_params.active) return false;
  if (!p.layer1x1_params.active || p.layer1x1_params.groups != 1) return false;
  if (p.head_kernel_size != kHeadTaps || !p.head_bias) return false;
  for (int s = 0; s < kNumFilmSlots; ++s) {
    if (p.film(s).active) return false;
  }
  if (p.groups_input != 1 || p.groups_input_mixin != 1) return false;
  *channels = p.channels;
  return true;
}

const Kernels& kernels_for_active_table() {
#if defined(NAM_HAVE_AVX2_KERNELS)
  if (std::strcmp(nam::kernels::active().name, "avx2") == 0) return avx2_kernels;
#endif
  return generic_kernels;
}

int round_up(int v, int m) { return (v + m - 1) / m * m; }

template <int C>
class A2FastModel : public DSP {
 public:
  static constexpr int kCap = C == 3 ? 160 : 256;
  static constexpr int kWeights = C == 3 ? kWeightCount3 : kWeightCount8;
  static constexpr int kRewindChunks = 8;

  A2FastModel(std::vector<float> weights, double expected_sample_rate) : DSP(1, 1, expected_sample_rate) {
    if (weights.size() < static_cast<std::size_t>(kWeights)) throw std::runtime_error("A2 planar weight underflow");
    if (weights.size() > static_cast<std::size_t>(kWeights)) throw std::runtime_error("A2 planar trailing weights");
    const float* w = weights.data();
    for (int c = 0; c < C; ++c) _rechannel[c] = *w++;
    _prewarm = kHeadTaps - 1;
    for (int l = 0; l < kLayers; ++l) {
      Layer& L = _layers[l];
      L.kernel = kKernelSizes[l];
      L.dilation = kDilations[l];
      L.span = L.dilation * (L.kernel - 1);
      _prewarm += L.span;
      L.conv.assign(static_cast<std::size_t>(L.kernel) * C * C, 0.0f);
      // File order: output channel, input channel, tap; stored tap, input, output.
      for (int o = 0; o < C; ++o)
        for (int i = 0; i < C; ++i)
          for (int k = 0; k < L.kernel; ++k) L.conv[(static_cast<std::size_t>(k) * C + i) * C + o] = *w++;
      for (int o = 0; o < C; ++o) L.conv_bias[o] = *w++;
      for (int o = 0; o < C; ++o) L.mixin[o] = *w++;
      for (int o = 0; o < C; ++o)
        for (int i = 0; i < C; ++i) L.w1x1[i * C + o] = *w++;
      for (int o = 0; o < C; ++o) L.b1x1[o] = *w++;
    }
    for (int i = 0; i < C; ++i)
      for (int k = 0; k < kHeadTaps; ++k) _head_weights[i * kHeadTaps + k] = *w++;
    _head_bias = *w++;
    _head_scale = *w++;
  }

  int PrewarmSamples() override { return _prewarm; }

  void SetMaxBufferSize(int size) override {
    DSP::SetMaxBufferSize(size);
    _chunk = size < kCap ? std::max(kStep, round_up(std::max(size, 1), kStep)) : kCap;
    _head_stride = _chunk + 32;
    _input.assign(static_cast<std::size_t>(_chunk), 0.0f);
    _head.assign(static_cast<std::size_t>(C) * _head_stride, 0.0f);
    for (int l = 0; l < kLayers; ++l) {
      Layer& L = _layers[l];
      // Linear history with rewind: span samples of past, then room for at least the span (so
      // that the rewind copy never overlaps) and kRewindChunks chunks (so that a short history
      // is not rewound on every block), the block and the step margin. Plane starts are
      // staggered by 16 floats per layer to keep the planes of different layers off the same
      // cache sets.
      L.length = L.span + std::max(L.span, kRewindChunks * _chunk) + _chunk + kStep;
      L.stride = round_up(L.length, 16) + 16 + 16 * (l % 8);
      L.position = L.span;
      L.history.assign(static_cast<std::size_t>(C) * L.stride, 0.0f);
    }
  }

  NAM_REALTIME void process(float** input, float** output, int num_frames) override {
    if (num_frames <= 0) return;
    if (num_frames > max_buffer_size || _chunk == 0) SetMaxBufferSize(std::max(num_frames, max_buffer_size));
    const float* x = input[0];
    float* y = output[0];
    while (num_frames > 0) {
      const int n = std::min(num_frames, _chunk);
      run_chunk(x, y, n);
      x += n;
      y += n;
      num_frames -= n;
    }
  }

 private:
  struct Layer {
    int kernel = 0, dilation = 0, span = 0, length = 0;
    std::ptrdiff_t stride = 0;
    int position = 0;
    std::vector<float> history;
    std::vector<float> conv;
    float conv_bias[C] = {}, mixin[C] = {}, w1x1[C * C] = {}, b1x1[C] = {};
  };

  void run_chunk(const float* x, float* y, int n) {
    const int steps = round_up(n, kStep);
    std::memcpy(_input.data(), x, sizeof(float) * static_cast<std::size_t>(n));
    std::fill(_input.begin() + n, _input.begin() + steps, 0.0f);
    BlockView v;
    v.frames = n;
    v.steps = steps;
    v.input = _input.data();
    v.rechannel = _rechannel;
    for (int l = 0; l < kLayers; ++l) {
      Layer& L = _layers[l];
      if (L.position + steps > L.length) {
        for (int c = 0; c < C; ++c) {
          float* plane = L.history.data() + c * L.stride;
          std::memcpy(plane, plane + L.position - L.span, sizeof(float) * static_cast<std::size_t>(L.span));
        }
        L.position = L.span;
      }
      LayerView& lv = v.layers[l];
      lv.kernel = L.kernel;
      lv.dilation = L.dilation;
      lv.history = L.history.data();
      lv.stride = L.stride;
      lv.position = L.position;
      lv.conv = L.conv.data();
      lv.conv_bias = L.conv_bias;
      lv.mixin = L.mixin;
      lv.w1x1 = L.w1x1;
      lv.b1x1 = L.b1x1;
    }
    v.head = _head.data();
    v.head_stride = _head_stride;
    v.head_weights = _head_weights;
    v.head_bias = _head_bias;
    v.head_scale = _head_scale;
    v.output = y;
    const Kernels& k = kernels_for_active_table();
    if constexpr (C == 3) {
      k.block3(v);
    } else {
      k.block8(v);
    }
    for (auto& L : _layers) L.position += n;
    for (int c = 0; c < C; ++c) {
      float* plane = _head.data() + c * _head_stride;
      std::memmove(plane, plane + n, sizeof(float) * (kHeadTaps - 1));
    }
  }

  float _rechannel[C] = {};
  Layer _layers[kLayers];
  float _head_weights[C * kHeadTaps] = {};
  float _head_bias = 0.0f;
  float _head_scale = 0.0f;
  std::vector<float> _input;
  std::vector<float> _head;
  int _chunk = 0;
  std::ptrdiff_t _head_stride = 0;
  int _prewarm = 0;
};

class A2FastConfig : public ModelConfig {
 public:
  explicit A2FastConfig(int channels) : _channels(channels) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override {
    if (_channels == 8) return std::make_unique<A2FastModel<8>>(std::move(weights), expected_sample_rate);
    if (_channels == 3) return std::make_unique<A2FastModel<3>>(std::move(weights), expected_sample_rate);
    throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(_channels));
  }

 private:
  int _channels;
};

}  // namespace

bool is_a2_shape(const json& config, int* channels) {
  if (!config.is_object() || !config.contains("layers")) return false;
  const json& layers = config.at("layers");
  if (!layers.is_array() || layers.size() != 1) return false;
  const json& l = layers.at(0);
  if (!absent_or_null(config, "head")) return false;
  if (!config.contains("head_scale") || !config.at("head_scale").is_number()) return false;
  if (json_int(config, "in_channels", 1) != 1) return false;
  if (json_int(l, "input_size", 0) != 1) return false;
  if (json_int(l, "condition_size", 0) != 1) return false;
  const int c = json_int(l, "channels", 0);
  if (c != json_int(l, "bottleneck", 0) || (c != 3 && c != 8)) return false;
  if (!table_matches(l, "kernel_sizes", kKernelSizes)) return false;
  if (!table_matches(l, "dilations", kDilations)) return false;
  if (!l.contains("activation")) return false;
  const json& act = l.at("activation");
  if (!act.is_array() || act.size() != kLayers) return false;
  for (const json& a : act) {
    if (!a.is_object()) return false;
    if (a.value("type", std::string()) != "LeakyReLU") return false;
    const float slope = a.contains("negative_slope") ? a.at("negative_slope").get<float>() : 0.0f;
    if (!(std::fabs(slope - 0.01f) <= 1e-7f)) return false;
  }
  if (!absent_or_null(l, "gating_mode")) {
    const json& g = l.at("gating_mode");
    if (!g.is_array() || g.size() != kLayers) return false;
    for (const json& m : g) {
      if (!m.is_string() || m.get<std::string>() != "none") return false;
    }
  }
  if (!absent_or_null(l, "secondary_activation")) {
    const json& s = l.at("secondary_activation");
    if (!s.is_array() || s.size() != kLayers) return false;
    for (const json& m : s) {
      if (!m.is_null()) return false;
    }
  }
  if (l.contains("head1x1") && l.at("head1x1").is_object() && l.at("head1x1").value("active", false)) return false;
  if (!l.contains("layer1x1") || !l.at("layer1x1").is_object()) return false;
  const json& l1 = l.at("layer1x1");
  if (!l1.value("active", false) || json_int(l1, "groups", 1) != 1) return false;
  if (!l.contains("head") || !l.at("head").is_object()) return false;
  const json& h = l.at("head");
  if (json_int(h, "out_channels", 0) != 1 || json_int(h, "kernel_size", 0) != kHeadTaps || !h.value("bias", false)) {
    return false;
  }
  for (const char* key : kFilmKeys) {
    if (!film_inactive(l, key)) return false;
  }
  if (json_int(l, "groups_input", 1) != 1 || json_int(l, "groups_input_mixin", 1) != 1) return false;
  if (!absent_or_null(l, "slimmable")) return false;
  if (channels != nullptr) *channels = c;
  return true;
}

bool is_a2_shape_from_parsed(const WaveNetConfig& config, int* channels) {
  if (config.layers.size() != 1 || config.with_head || config.in_channels != 1 || config.condition_dsp) return false;
  int c = 0;
  if (!array_is_a2(config.layers[0], &c)) return false;
  if (channels != nullptr) *channels = c;
  return true;
}

bool is_a2_shape_from_arrays(const std::vector<LayerArrayParams>& layers, int in_channels, int* channels) {
  if (layers.size() != 1 || in_channels != 1 || layers[0].head_size != 1) return false;
  int c = 0;
  if (!array_is_a2(layers[0], &c)) return false;
  if (channels != nullptr) *channels = c;
  return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double) {
  int channels = 0;
  if (!is_a2_shape(config, &channels)) throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
  if (nam::debug_log_enabled()) std::cerr << "[NAM] A2 fast-path: creating A2FastModel with channels=" << channels << std::endl;
  return std::make_unique<A2FastConfig>(channels);
}

std::unique_ptr<DSP> create_a2_fast(int channels, std::vector<float> weights, double expected_sample_rate) {
  if (channels == 8) return std::make_unique<A2FastModel<8>>(std::move(weights), expected_sample_rate);
  if (channels == 3) return std::make_unique<A2FastModel<3>>(std::move(weights), expected_sample_rate);
  return nullptr;
}

namespace {
bool install_routes() {
  Routes& r = routes();
  r.fast_shape = &is_a2_shape;
  r.fast_config = &create_a2_fast_config;
  r.fast_shape_parsed = &is_a2_shape_from_parsed;
  r.fast_create = &create_a2_fast;
  return true;
}
}  // namespace

// Referenced by the loader so that the linker keeps this unit (and its routes).
extern const bool _register_A2;
const bool _register_A2 = install_routes();

}  // namespace nam::wavenet::a2_fast
