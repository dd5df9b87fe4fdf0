// Fixed-seed generator of `.nam` model documents for the tests, the benchmark and the
// fixtures. It knows the weight layout on its own (independently of the engine) so that the
// documents carry exactly the weight count the layout asks for.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam_test {

using nlohmann::json;

// Small deterministic generator (SplitMix64), the same on every platform.
class Rng {
 public:
  // The seed is the whole state, so two generators built with the same seed yield the same
  // sequence.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned wraparound is intended here: the state steps by a fixed odd constant modulo 2^64,
    // and the lines below scramble a copy, leaving the state a plain counter.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), rounded to a float.
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0); }

 private:
  std::uint64_t state_;
};

// Settings of one modulation slot. In wavenet_weights an active slot adds a weight matrix and a
// bias; `shift` doubles the rows of both, and `groups` divides the matrix count but not the bias.
struct GenFilm {
  bool active = false;
  bool shift = true;
  int groups = 1;
};

// One layer array. The length of `dilations` sets the number of layers, and wavenet_weights
// indexes `kernel_sizes` and `gating_modes` with the same counter, so those must be at least as
// long.
struct GenArray {
  int input_size = 1;
  int condition_size = 1;
  int head_size = 1;
  int head_kernel_size = 1;
  bool head_bias = false;
  // The legacy form has no place for `head_kernel_size`, yet wavenet_weights still multiplies by
  // it, so leave that at 1 when this is set.
  bool legacy_head = false;  // write "head_size"/"head_bias" instead of a "head" object
  int channels = 4;
  int bottleneck = 4;
  std::vector<int> kernel_sizes{3};
  std::vector<int> dilations{1};
  std::vector<json> activations{"Tanh"};
  std::vector<std::string> gating_modes{"none"};
  std::vector<json> secondary;  // per layer, empty for the defaults
  bool layer1x1_active = true;
  int layer1x1_groups = 1;
  bool head1x1_active = false;
  // Must be set together with `head1x1_active`: it becomes the input width of the array head, and
  // 0 would yield no head weights.
  int head1x1_out_channels = 0;
  int head1x1_groups = 1;
  int groups_input = 1;
  int groups_input_mixin = 1;
  // Indexed in the order of kFilmKeys.
  GenFilm films[8];
};

// Optional convolution stack after the last array, with one convolution for each entry of
// `kernel_sizes`.
struct GenHead {
  int channels = 4;
  int out_channels = 1;
  std::vector<int> kernel_sizes{1};
  json activation = "ReLU";
};

struct GenWaveNet {
  int in_channels = 1;
  std::vector<GenArray> arrays;
  std::optional<GenHead> head;
  // Written twice, into the config and as the final weight.
  float head_scale = 0.5f;
  // Goes into the config as it is, with its own weights inside; it adds nothing to the outer
  // weight list.
  std::optional<json> condition_dsp;  // a whole nested model document
};

// The order is shared with `sizes` in wavenet_weights, where slots 6 and 7 are also tied by index
// to the two optional 1x1 convolutions. Reordering the names alone would pair a key with the wrong
// width.
inline const char* const kFilmKeys[8] = {"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                                         "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                         "layer1x1_post_film",  "head1x1_post_film"};

inline json wavenet_config(const GenWaveNet& w) {
  json layers = json::array();
  for (const GenArray& a : w.arrays) {
    json l;
    l["input_size"] = a.input_size;
    l["condition_size"] = a.condition_size;
    l["channels"] = a.channels;
    l["bottleneck"] = a.bottleneck;
    if (a.legacy_head) {
      l["head_size"] = a.head_size;
      l["head_bias"] = a.head_bias;
    } else {
      l["head"] = {{"out_channels", a.head_size}, {"kernel_size", a.head_kernel_size}, {"bias", a.head_bias}};
    }
    l["kernel_sizes"] = a.kernel_sizes;
    l["dilations"] = a.dilations;
    l["activation"] = a.activations;
    l["gating_mode"] = a.gating_modes;
    // An empty list leaves the key out altogether instead of writing an empty array.
    if (!a.secondary.empty()) l["secondary_activation"] = a.secondary;
    l["layer1x1"] = {{"active", a.layer1x1_active}, {"groups", a.layer1x1_groups}};
    l["head1x1"] = {{"active", a.head1x1_active}, {"out_channels", a.head1x1_out_channels}, {"groups", a.head1x1_groups}};
    l["groups_input"] = a.groups_input;
    l["groups_input_mixin"] = a.groups_input_mixin;
    for (int s = 0; s < 8; ++s) {
      if (a.films[s].active) {
        l[kFilmKeys[s]] = {{"active", true}, {"shift", a.films[s].shift}, {"groups", a.films[s].groups}};
      } else {
        // Inactive slots are written as a plain false, so all eight keys are present in each layer
        // array.
        l[kFilmKeys[s]] = false;
      }
    }
    layers.push_back(l);
  }
  json c;
  c["layers"] = layers;
  c["in_channels"] = w.in_channels;
  c["head_scale"] = w.head_scale;
  if (w.head) {
    c["head"] = {{"channels", w.head->channels},
                 {"out_channels", w.head->out_channels},
                 {"kernel_sizes", w.head->kernel_sizes},
                 {"activation", w.head->activation}};
  } else {
    c["head"] = nullptr;
  }
  if (w.condition_dsp) c["condition_dsp"] = *w.condition_dsp;
  return c;
}

// Appends `count` weights scaled for a fan-in of `fan_in`.
inline void emit(std::vector<float>& out, Rng& rng, long count, double fan_in) {
  // Weights shrink with the square root of the fan-in: 4 gives a scale of 0.5. Values below 1
  // count as 1, which avoids a division by zero.
  const double scale = 1.0 / std::sqrt(fan_in < 1 ? 1.0 : fan_in);
  // Each weight takes one draw, so adding or removing a block changes the values of all blocks
  // after it, even with the same seed.
  for (long i = 0; i < count; ++i) out.push_back(static_cast<float>(rng.uniform() * scale));
}

// The weights of a WaveNet in file order; the last one is the head scale.
inline std::vector<float> wavenet_weights(const GenWaveNet& w, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> out;
  for (const GenArray& a : w.arrays) {
    emit(out, rng, static_cast<long>(a.channels) * a.input_size, a.input_size);  // rechannel
    for (std::size_t i = 0; i < a.dilations.size(); ++i) {
      // Any mode other than "none" doubles the convolution output, so a bottleneck of 8 gives 16
      // mixed channels.
      const int g = a.gating_modes[i] == "none" ? 1 : 2;
      const int mixed = a.bottleneck * g;
      const int k = a.kernel_sizes[i];
      // The product is formed as a long and divided last, so the group count should divide it
      // evenly. Kernel 3 with 16 mixed and 16 input channels in one group gives 768 weights.
      emit(out, rng, static_cast<long>(k) * mixed * a.channels / a.groups_input, double(k) * a.channels / a.groups_input);
      emit(out, rng, mixed, 4);  // conv bias
      emit(out, rng, static_cast<long>(mixed) * a.condition_size / a.groups_input_mixin,
           double(a.condition_size) / a.groups_input_mixin);
      if (a.layer1x1_active) {
        emit(out, rng, static_cast<long>(a.channels) * a.bottleneck / a.layer1x1_groups,
             2.0 * a.bottleneck / a.layer1x1_groups);
        emit(out, rng, a.channels, 4);
      }
      if (a.head1x1_active) {
        emit(out, rng, static_cast<long>(a.head1x1_out_channels) * a.bottleneck / a.head1x1_groups,
             double(a.bottleneck) / a.head1x1_groups);
        emit(out, rng, a.head1x1_out_channels, 4);
      }
      // Width each slot modulates. Slots 1, 3 and 4 see the mixed width, while slot 5 comes after
      // the activation and sees the bottleneck again.
      const int sizes[8] = {a.channels, mixed, a.condition_size, mixed, mixed, a.bottleneck, a.channels,
                            a.head1x1_out_channels};
      for (int s = 0; s < 8; ++s) {
        if (!a.films[s].active) continue;
        // A slot whose 1x1 convolution is off has no weights, even though the config still lists
        // it as active.
        if (s == 6 && !a.layer1x1_active) continue;
        if (s == 7 && !a.head1x1_active) continue;
        // With 8 channels, a shift and a condition size of 1, this makes 16 rows: 16 matrix
        // weights and 16 biases.
        const int rows = a.films[s].shift ? 2 * sizes[s] : sizes[s];
        emit(out, rng, static_cast<long>(rows) * a.condition_size / a.films[s].groups,
             double(a.condition_size) / a.films[s].groups);
        emit(out, rng, rows, 1);
      }
    }
    // The array head reads the 1x1 output when there is one, otherwise the bottleneck.
    const int head_rows = a.head1x1_active ? a.head1x1_out_channels : a.bottleneck;
    // The layer count enters the fan-in but not the number of weights: the array has one head for
    // all its layers.
    emit(out, rng, static_cast<long>(a.head_size) * head_rows * a.head_kernel_size,
         double(head_rows) * a.head_kernel_size * a.dilations.size());
    if (a.head_bias) emit(out, rng, a.head_size, 4);
  }
  if (w.head) {
    for (std::size_t i = 0; i < w.head->kernel_sizes.size(); ++i) {
      // The first convolution takes the head output of the last array, so `arrays` must not be
      // empty. With kernel sizes {3, 1} the widths go head_size to channels, then channels to
      // out_channels; a single entry goes straight from head_size to out_channels.
      const int in = i == 0 ? w.arrays.back().head_size : w.head->channels;
      const int o = i + 1 == w.head->kernel_sizes.size() ? w.head->out_channels : w.head->channels;
      emit(out, rng, static_cast<long>(w.head->kernel_sizes[i]) * o * in, double(w.head->kernel_sizes[i]) * in);
      emit(out, rng, o, 4);
    }
  }
  out.push_back(w.head_scale);
  return out;
}

// Wraps any config and weight list in the common envelope; nothing here checks that the two agree.
inline json document(const std::string& architecture, json config, std::vector<float> weights,
                     double sample_rate = 48000.0, const std::string& version = "0.5.4") {
  json d;
  d["version"] = version;
  d["architecture"] = architecture;
  d["config"] = std::move(config);
  d["weights"] = std::move(weights);
  d["sample_rate"] = sample_rate;
  return d;
}

inline json wavenet_document(const GenWaveNet& w, std::uint64_t seed) {
  return document("WaveNet", wavenet_config(w), wavenet_weights(w, seed));
}

// One weight for each sample of the receptive field, then the bias if asked for: a field of 4 with
// bias gives 5 weights, all scaled by 0.5.
inline json linear_document(int receptive_field, bool bias, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> weights;
  emit(weights, rng, receptive_field + (bias ? 1 : 0), receptive_field);
  return document("Linear", {{"receptive_field", receptive_field}, {"bias", bias}}, weights);
}

// One layer array of `layers` layers with kernel 3 and dilations 1, 2, 4, ...
inline GenArray plain_array(int input_size, int channels, int head_size, int layers, bool head_bias,
                            const char* activation = "Tanh") {
  GenArray a;
  a.input_size = input_size;
  a.condition_size = 1;
  a.channels = channels;
  a.bottleneck = channels;
  a.head_size = head_size;
  a.head_bias = head_bias;
  a.kernel_sizes.assign(layers, 3);
  // The default already holds one dilation, which would otherwise remain as an extra first layer.
  a.dilations.clear();
  // Ten layers give 1 up to 512.
  for (int i = 0; i < layers; ++i) a.dilations.push_back(1 << i);
  a.activations.assign(layers, activation);
  a.gating_modes.assign(layers, "none");
  return a;
}

// The common full-size shape: two arrays of 10 layers, 16 and 8 channels, kernel 3.
inline GenWaveNet standard_wavenet() {
  GenWaveNet w;
  // The arrays must fit together: the second takes the 16 channels of the first as input, and the
  // first head's 8 outputs match the second's channels. The weights come to 10864 and 2937, plus
  // the head scale, 13802 in all.
  w.arrays.push_back(plain_array(1, 16, 8, 10, false));
  w.arrays.push_back(plain_array(16, 8, 1, 10, true));
  w.head_scale = 0.02f;
  return w;
}

}  // namespace nam_test
