// Reading the "config" object of a "WaveNet" model document.
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nam/json_util.hpp"
#include "nam/wavenet/wavenet.hpp"
#include "nam/debug_log.hpp"

namespace nam::wavenet {

namespace {

using activations::ActivationConfig;
using activations::ActivationType;

// Turns the JSON config of a WaveNet into typed parameters, or routes it to a specialised builder.
// The creation function at the end is registered under the architecture name; it looks for a
// slimmable layer, then for a fast shape, and otherwise has the whole config parsed here. Parsing
// reads each layer array in turn, expanding shared settings into one entry per dilation, and
// reports bad input by throwing. The order of checks decides which error is seen when a config has
// several.
GatingMode parse_gating_mode(const std::string& text) {
  if (text == "none") return GatingMode::none;
  if (text == "gated") return GatingMode::gated;
  if (text == "blended") return GatingMode::blended;
  throw std::runtime_error("Invalid gating_mode: " + text);
}

// Stream formatting keeps six significant digits and drops trailing zeros, so 48000.0 prints as
// 48000, where std::to_string would give 48000.000000.
std::string print_double(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// An explicit null counts as a missing key.
bool present(const json& object, const char* key) { return object.contains(key) && !object.at(key).is_null(); }

// A missing key or false gives the default parameters. An object may leave out any field and is
// then active, with shift and one group.
_FiLMParams read_film(const json& layer, const char* key) {
  if (!layer.contains(key)) return {};
  const json& v = layer.at(key);
  if (v.is_boolean() && !v.get<bool>()) return {};
  // Anything but an object (true, null, numbers, strings, arrays) is the library's type error.
  _FiLMParams f;
  f.active = v.value("active", true);
  f.shift = v.value("shift", true);
  // Only an object gets this far, as the lookup of "active" above throws for other types. The
  // fallback therefore just supplies 1 when "groups" is missing.
  f.groups = v.is_object() && v.contains("groups") ? json_int(v.at("groups")) : v.value("groups", 1);
  return f;
}

// Reads one array's settings and brings the per-layer lists to the length of dilations. The index
// serves only the error messages.
LayerArrayParams read_layer_array(const json& layer, std::size_t index) {
  const std::string prefix = "Layer array " + std::to_string(index);
  // Does not return, so the code after a failed check can rely on the condition it tested.
  auto fail = [&](const std::string& text) { throw std::runtime_error(prefix + text); };

  const int groups_input = json_int(layer, "groups_input", 1);
  const int groups_input_mixin = json_int(layer, "groups_input_mixin", 1);
  // A missing key is passed on as JSON null, leaving json_int to deal with absent and null values
  // alike.
  const int channels = json_int(layer.contains("channels") ? layer.at("channels") : json());
  const int bottleneck = layer.contains("bottleneck") ? json_int(layer.at("bottleneck")) : channels;

  // Without the key the 1x1 is on with one group. Once the key is given there are no defaults, and
  // both fields are required.
  Layer1x1Params layer1x1{true, 1};
  if (layer.contains("layer1x1")) {
    const json& l = layer.at("layer1x1");
    require_object(l);
    if (!l.contains("active") || !l.contains("groups")) fail(": layer1x1 requires 'active' and 'groups'");
    layer1x1.active = l.at("active").get<bool>();
    layer1x1.groups = json_int(l.at("groups"));
  }

  const int input_size = json_int(layer.contains("input_size") ? layer.at("input_size") : json());
  const int condition_size = json_int(layer.contains("condition_size") ? layer.at("condition_size") : json());

  int head_size = 0;
  int head_kernel_size = 1;
  bool head_bias = false;
  // The object form takes precedence over the legacy "head_size". A null head falls through to the
  // legacy keys, where a missing "head_bias" throws from at.
  if (present(layer, "head")) {
    const json& head = layer.at("head");
    if (!head.is_object()) fail(": 'head' must be a JSON object");
    head_size = json_int(head.at("out_channels"));
    head_kernel_size = json_int(head.at("kernel_size"));
    head_bias = head.at("bias").get<bool>();
    if (head_kernel_size < 1) fail(": head.kernel_size must be >= 1");
  } else if (layer.contains("head_size")) {
    head_size = json_int(layer.at("head_size"));
    head_bias = layer.at("head_bias").get<bool>();
    head_kernel_size = 1;
  } else {
    fail(": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and 'head_bias'");
  }

  // The number of layers, against which the lists below are checked. The type is not checked until
  // later: a plain number has size 1 here and is rejected where the dilations are read.
  const std::size_t d = layer.contains("dilations") ? layer.at("dilations").size() : 0;
  const std::string dsize = std::to_string(d);

  std::vector<int> kernel_sizes;
  const bool has_ks = layer.contains("kernel_size");
  const bool has_kss = layer.contains("kernel_sizes");
  // Giving both spellings is refused, so neither can silently win over the other.
  if (has_ks && has_kss) fail(": only one of kernel_size (int) or kernel_sizes (array) may be provided");
  if (has_kss) {
    const json& ks = layer.at("kernel_sizes");
    if (!ks.is_array()) fail(": kernel_sizes must be an array");
    for (const auto& k : ks) kernel_sizes.push_back(json_int(k));
    if (kernel_sizes.size() != d) {
      fail(": kernel_sizes array size (" + std::to_string(kernel_sizes.size()) + ") must match dilations size (" +
           dsize + ")");
    }
  } else if (has_ks) {
    // One size is repeated for each layer: 3 with four dilations becomes {3, 3, 3, 3}.
    kernel_sizes.assign(d, json_int(layer.at("kernel_size")));
  } else {
    fail(": either kernel_size (int) or kernel_sizes (array) must be provided");
  }

  std::vector<ActivationConfig> activation_configs;
  const json& activation = layer.contains("activation") ? layer.at("activation") : json();
  // An array gives one activation per layer; anything else is read as a single setting shared by
  // them all.
  if (activation.is_array()) {
    for (const auto& a : activation) activation_configs.push_back(ActivationConfig::from_json(a));
    if (activation_configs.size() != d) {
      fail(": activation array size (" + std::to_string(activation_configs.size()) + ") must match dilations size (" +
           dsize + ")");
    }
  } else {
    activation_configs.assign(d, ActivationConfig::from_json(activation));
  }

  // Entry for layers without gating. They get one too, so that the secondary list stays aligned
  // with the layers by index.
  const ActivationConfig default_secondary = ActivationConfig::simple(ActivationType::Tanh);
  const ActivationConfig gated_default = ActivationConfig::simple(ActivationType::Sigmoid);
  std::vector<GatingMode> gating_modes;
  std::vector<ActivationConfig> secondary;
  const bool has_secondary = layer.contains("secondary_activation");
  if (layer.contains("gating_mode") && layer.at("gating_mode").is_array()) {
    const json& modes = layer.at("gating_mode");
    // Builds modes and secondary activations side by side, one entry of each per layer, so index k
    // means the same layer in both lists.
    for (std::size_t k = 0; k < modes.size(); ++k) {
      const GatingMode mode = parse_gating_mode(modes.at(k).get<std::string>());
      gating_modes.push_back(mode);
      if (mode == GatingMode::none) {
        secondary.push_back(default_secondary);
      } else if (!has_secondary) {
        secondary.push_back(gated_default);
      } else if (layer.at("secondary_activation").is_array()) {
        const json& sa = layer.at("secondary_activation");
        // Checked as entries are needed, before indexing. With modes none, gated, gated and two
        // secondary entries, the third layer fails with "at least 3".
        if (sa.size() < k + 1) fail(": secondary_activation array size must be at least " + std::to_string(k + 1));
        secondary.push_back(ActivationConfig::from_json(sa.at(k)));
      } else {
        secondary.push_back(ActivationConfig::from_json(layer.at("secondary_activation")));
      }
    }
    if (gating_modes.size() != d) {
      fail(": gating_mode array size (" + std::to_string(gating_modes.size()) + ") must match dilations size (" +
           dsize + ")");
    }
    // Catches what the loop lets through: an array that is too long, or one whose missing entries
    // fall on layers with mode none.
    if (has_secondary && layer.at("secondary_activation").is_array() && layer.at("secondary_activation").size() != d) {
      fail(": secondary_activation array size (" + std::to_string(layer.at("secondary_activation").size()) +
           ") must match dilations size (" + dsize + ")");
    }
  } else if (layer.contains("gating_mode")) {
    // A single mode applies to each layer. The secondary setting is then also read as one value
    // and is not indexed per layer.
    const GatingMode mode = parse_gating_mode(layer.at("gating_mode").get<std::string>());
    gating_modes.assign(d, mode);
    if (mode == GatingMode::none) {
      secondary.assign(d, default_secondary);
    } else if (!has_secondary) {
      secondary.assign(d, gated_default);
    } else {
      secondary.assign(d, ActivationConfig::from_json(layer.at("secondary_activation")));
    }
  } else if (layer.contains("gated")) {
    // Legacy flag, consulted only when "gating_mode" is absent. "secondary_activation" is not
    // looked at here: true gives Sigmoid gates.
    const bool gated = layer.at("gated").get<bool>();
    gating_modes.assign(d, gated ? GatingMode::gated : GatingMode::none);
    secondary.assign(d, gated ? gated_default : default_secondary);
  } else {
    gating_modes.assign(d, GatingMode::none);
    secondary.assign(d, default_secondary);
  }

  // Off unless configured, with the channel count as its nominal output width.
  Head1x1Params head1x1{false, channels, 1};
  if (layer.contains("head1x1")) {
    const json& h = layer.at("head1x1");
    require_object(h);
    if (!h.contains("active") || !h.contains("out_channels") || !h.contains("groups")) {
      fail(": head1x1 requires 'active', 'out_channels' and 'groups'");
    }
    head1x1.active = h.at("active").get<bool>();
    head1x1.out_channels = json_int(h.at("out_channels"));
    head1x1.groups = json_int(h.at("groups"));
  }

  // The order has to match the slot constants such as kLayer1x1PostFilm, which index films, and
  // the positional arguments of the constructor call below. Swapping two names would quietly
  // attach a FiLM to the wrong place.
  static const char* const kFilmKeys[kNumFilmSlots] = {
      "conv_pre_film",         "conv_post_film",      "input_mixin_pre_film", "input_mixin_post_film",
      "activation_pre_film",   "activation_post_film", "layer1x1_post_film",  "head1x1_post_film"};
  _FiLMParams films[kNumFilmSlots];
  for (int s = 0; s < kNumFilmSlots; ++s) films[s] = read_film(layer, kFilmKeys[s]);
  // This FiLM works on the output of the layer 1x1, which does not exist when that is inactive.
  if (films[kLayer1x1PostFilm].active && !layer1x1.active) {
    fail(": layer1x1_post_film cannot be active when layer1x1.active is false");
  }

  std::vector<int> dilations;
  // The conditional yields a temporary in both cases, and binding it to a const reference keeps it
  // alive to the end of the function.
  const json& dj = layer.contains("dilations") ? layer.at("dilations") : json();
  if (!dj.is_array()) {
    // Raises the JSON library's own type error, so callers that catch json exceptions see the same
    // kind as for other mistyped values.
    throw json::type_error::create(302, std::string("type must be array, but is ") + dj.type_name(), &dj);
  }
  for (const auto& v : dj) dilations.push_back(json_int(v));

  return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                          std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                          std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                          std::move(secondary), films[0], films[1], films[2], films[3], films[4], films[5], films[6],
                          films[7]);
}

}  // namespace

// Builds the complete config of the generic WaveNet. The condition model is created first, so its
// errors come before those of the layers, and the optional head is read last because it depends on
// the final layer array.
WaveNetConfig parse_config_json(const json& config, double expected_sample_rate) {
  WaveNetConfig out;
  if (present(config, "condition_dsp")) {
    // Goes back through the general loader, so the condition model may be any supported
    // architecture, including a WaveNet with its own condition.
    out.condition_dsp = get_dsp(config.at("condition_dsp"));
    const double rate = out.condition_dsp->GetExpectedSampleRate();
    // An exact comparison without tolerance: both models process the same stream, so 44100 against
    // 48000 is refused.
    if (rate != expected_sample_rate) {
      throw std::runtime_error("Condition DSP expected sample rate (" + print_double(rate) +
                               ") doesn't match WaveNet expected sample rate (" + print_double(expected_sample_rate) +
                               "!\n");
    }
  }
  if (config.contains("layers")) {
    const json& layers = config.at("layers");
    if (layers.is_array()) {
      for (std::size_t i = 0; i < layers.size(); ++i) out.layers.push_back(read_layer_array(layers.at(i), i));
    } else if (layers.size() > 0) {
      // A non-array counts as elements that cannot be read: the library's type error.
      out.layers.push_back(read_layer_array(layers.at(0), 0));
    }
  }
  // Recorded even when false, and a null head counts as none.
  out.with_head = present(config, "head");
  if (!config.contains("head_scale")) throw std::runtime_error("WaveNet config requires 'head_scale'");
  out.head_scale = config.at("head_scale").get<float>();
  out.in_channels = json_int(config, "in_channels", 1);
  // Has to precede the head section, which calls back() on the layers.
  if (out.layers.empty()) throw std::runtime_error("WaveNet config requires at least one layer array");
  if (out.with_head) {
    const json& head = config.at("head");
    HeadParams hp;
    // The head's input width follows from the last array. A width in the config can only confirm
    // it: 4 given against a head_size of 8 throws.
    hp.in_channels = out.layers.back().head_size;
    if (present(head, "in_channels")) {
      const int given = json_int(head.at("in_channels"));
      if (given != hp.in_channels) {
        throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(given) +
                                 ") must equal last layer's head_size (" + std::to_string(hp.in_channels) + ")");
      }
    }
    hp.channels = json_int(head.at("channels"));
    hp.out_channels = json_int(head.at("out_channels"));
    const json& kernel_sizes = head.at("kernel_sizes");
    if (!kernel_sizes.is_array()) {
      throw json::type_error::create(302, "type must be array, but is " + std::string(kernel_sizes.type_name()),
                                     &kernel_sizes);
    }
    for (const auto& k : kernel_sizes) hp.kernel_sizes.push_back(json_int(k));
    hp.activation_config = ActivationConfig::from_json(head.at("activation"));
    // The list's length sets the number of head stages, so an empty list would describe a head
    // without any convolution.
    if (hp.kernel_sizes.empty()) throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
    out.head = std::move(hp);
  }
  return out;
}

// Chooses among three builders in a fixed order: slimmable, fast shape, generic. The optional
// routes are tested before they are called.
std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate) {
  const Routes& r = routes();
  if (config.contains("layers") && config.at("layers").is_array()) {
    for (const auto& layer : config.at("layers")) {
      // Layers without a usable "slimmable" object are skipped, as are those with an empty method
      // below. The first layer that names a method settles the outcome, by returning or throwing,
      // and later layers are not examined.
      if (!layer.is_object() || !layer.contains("slimmable") || !layer.at("slimmable").is_object()) continue;
      const json& slimmable = layer.at("slimmable");
      const std::string method =
          slimmable.contains("method") ? slimmable.at("method").get<std::string>() : std::string();
      if (method.empty()) continue;
      if (method == "slice_channels_uniform") {
        // Throws instead of falling back to the generic model, which would load the file while
        // ignoring its slimmable setting.
        if (!r.slimmable_config) throw std::runtime_error("SlimmableWavenet: slimmable models are not supported");
        if (nam::debug_log_enabled()) std::cerr << "[NAM] WaveNet create_config: routing to SlimmableWavenet" << std::endl;
        return r.slimmable_config(config, expected_sample_rate);
      }
      throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
    }
  }
  int channels = 0;
  // Both hooks must be set, since a recognised shape is of no use without its builder. The channel
  // count filled in here is used for the log line alone.
  if (r.fast_shape && r.fast_config && r.fast_shape(config, &channels)) {
    if (nam::debug_log_enabled())
      std::cerr << "[NAM] WaveNet create_config: A2 shape matched (ch=" << channels << "), routing to A2 fast-path"
              << std::endl;
    return r.fast_config(config, expected_sample_rate);
  }
  if (nam::debug_log_enabled())
    std::cerr << "[NAM] WaveNet create_config: A2 shape NOT matched, using generic WaveNet" << std::endl;
  return std::make_unique<WaveNetConfig>(parse_config_json(config, expected_sample_rate));
}

// A namespace-scope object: its constructor receives the architecture name and the builder during
// static initialisation, so no explicit call is needed here.
ConfigParserHelper _register_WaveNet("WaveNet", create_config);

}  // namespace nam::wavenet
