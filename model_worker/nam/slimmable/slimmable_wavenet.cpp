/*
 * Runs a WaveNet at selectable channel widths by cutting a smaller weight stream out of the full
 * one and building an inner model from it. The config class parses JSON into layer arrays plus one
 * list of permitted widths per array; the constructor checks them and builds the full-width model.
 * SetSlimmableSize maps a size to one width per array, _rebuild_model slices and swaps the inner
 * model, and process, prewarm and Reset forward to it. Slicing starts from the stored full
 * weights, so going narrow and back loses nothing. The factory is hooked into the WaveNet routes
 * during static initialisation.
 */
#include "nam/slimmable/slimmable_wavenet.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/a2/a2_fast.hpp"
#include "nam/json_bounds.hpp"
#include "nam/json_util.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace nam::slimmable_wavenet {

namespace {

using wavenet::GatingMode;
using wavenet::LayerArrayParams;

// Copies a block of `rows` rows of `cols` values (row by row, then `rows` bias values when
// `bias`) from `src`, keeping rows below keep_rows and columns below keep_cols.
void extract_conv1x1(const float*& src, int rows, int cols, int keep_rows, int keep_cols, bool bias,
                     std::vector<float>& out) {
  // The source pointer passes over the full rows * cols block whether or not a value is kept, so
  // the next call starts at the next block. A 3 x 3 block holding 0 to 8 with two rows and two
  // columns kept yields 0, 1, 3, 4.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const float v = *src++;
      if (r < keep_rows && c < keep_cols) out.push_back(v);
    }
  }
  if (bias) {
    // Bias has one value per output row, so the column limit plays no part here.
    for (int r = 0; r < rows; ++r) {
      const float v = *src++;
      if (r < keep_rows) out.push_back(v);
    }
  }
}

// Like extract_conv1x1 for a convolution whose rows hold `taps` values per input column.
void extract_conv(const float*& src, int rows, int cols, int taps, int keep_rows, int keep_cols, bool bias,
                  std::vector<float>& out) {
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Taps are the innermost index, and a kept row and column pair keeps its whole kernel:
      // slicing narrows channels, not time.
      for (int k = 0; k < taps; ++k) {
        const float v = *src++;
        if (r < keep_rows && c < keep_cols) out.push_back(v);
      }
    }
  }
  if (bias) {
    for (int r = 0; r < rows; ++r) {
      const float v = *src++;
      if (r < keep_rows) out.push_back(v);
    }
  }
}

// Returns the widths one layer array may take. An empty list means the array stays at its full
// width, which is the result for a layer without a "slimmable" object and for a null or empty
// allowed_channels. A single number becomes a list of one.
std::vector<int> allowed_list(const json& layer) {
  std::vector<int> out;
  if (!layer.is_object() || !layer.contains("slimmable") || !layer.at("slimmable").is_object()) return out;
  const json& s = layer.at("slimmable");
  const std::string method = s.value("method", std::string());
  if (method != "slice_channels_uniform") {
    throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
  }
  if (s.contains("kwargs") && s.at("kwargs").is_object() && s.at("kwargs").contains("allowed_channels")) {
    const json& a = s.at("kwargs").at("allowed_channels");
    if (a.is_null()) return out;
    if (a.is_array() || a.is_object()) {
      for (const auto& v : a) out.push_back(json_int(v));
    } else {
      out.push_back(json_int(a));
    }
    return out;
  }
  // With no allowed_channels key, every width from 1 up to the layer's channel count is permitted.
  const int channels = json_int(layer, "channels", 0);
  for (int c = 1; c <= channels; ++c) out.push_back(c);
  return out;
}

}  // namespace

// The DSP base is initialised before the members, so head_size is read from layer_arrays before
// that vector is moved away. The lists in allowed run parallel to the layer arrays, and an empty
// one marks an array of fixed width.
SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_arrays,
                                   std::vector<std::vector<int>> allowed, int in_channels_, float head_scale,
                                   bool with_head, json condition_dsp, std::vector<float> weights,
                                   double expected_sample_rate_)
    : DSP(in_channels_, layer_arrays.empty() ? 1 : layer_arrays.back().head_size, expected_sample_rate_),
      _layer_arrays(std::move(layer_arrays)),
      _allowed(std::move(allowed)),
      _in_channels(in_channels_),
      _head_scale(head_scale),
      _with_head(with_head),
      _condition_dsp(std::move(condition_dsp)),
      _weights(std::move(weights)) {
  if (_allowed.size() != _layer_arrays.size()) {
    throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  }
  bool any = false;
  for (std::size_t i = 0; i < _allowed.size(); ++i) {
    const auto& list = _allowed[i];
    if (list.empty()) continue;
    any = true;
    for (std::size_t k = 1; k < list.size(); ++k) {
      // Equal neighbours are refused too, so a larger index means a strictly wider array.
      if (list[k] <= list[k - 1]) throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
    }
    // The largest size picks the last entry, so this makes it select the unsliced model.
    if (list.back() != _layer_arrays[i].channels) {
      throw std::runtime_error(
          "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
    }
    // Sliced widths run through the same weight walk; a width below 1 has no layout.
    if (list.front() < 1) throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be positive");
  }
  if (!any) throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  if (_with_head) throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");
  std::vector<int> full;
  for (const auto& p : _layer_arrays) full.push_back(p.channels);
  // No model exists yet, so this first call gets past the early return in _rebuild_model and
  // builds at full width from the unsliced weights.
  _rebuild_model(full);
}

void SlimmableWavenet::prewarm() {
  if (_model) _model->prewarm();
}

void SlimmableWavenet::process(float** input, float** output, int num_frames) {
  if (_model) _model->process(input, output, num_frames);
}

// Rate and buffer size are remembered as well as forwarded, because a later width change builds a
// new inner model that needs the same Reset.
void SlimmableWavenet::Reset(double sample_rate, int max_buffer_size_) {
  _sample_rate = sample_rate;
  _max_buffer_size = max_buffer_size_;
  if (_model) _model->Reset(sample_rate, max_buffer_size_);
}

// Maps one size to an entry of each array's own list, so arrays with lists of different lengths
// move together. With four entries, 0.5 gives floor(2.0) = 2 and the third width, 0.2 gives index
// 0, and 1.0 gives 4, which is held to the last index, 3.
void SlimmableWavenet::SetSlimmableSize(double x) {
  std::vector<int> wanted;
  for (std::size_t i = 0; i < _layer_arrays.size(); ++i) {
    const auto& list = _allowed[i];
    if (list.empty()) {
      wanted.push_back(_layer_arrays[i].channels);
      continue;
    }
    const double n = static_cast<double>(list.size());
    const double f = std::floor(n * x);
    // NaN or a negative size picks the smallest entry, a large one the full width.
    std::size_t index = 0;
    if (f >= n - 1) {
      index = list.size() - 1;
    } else if (f > 0) {
      index = static_cast<std::size_t>(f);
    }
    wanted.push_back(list[index]);
  }
  _rebuild_model(wanted);
}

// Expects one width per layer array. Slicing walks the full weight stream front to back, so the
// extract calls must follow its layout exactly, including blocks of which nothing is dropped.
void SlimmableWavenet::_rebuild_model(const std::vector<int>& wanted) {
  // Asking for the current widths again keeps the running model together with its internal state.
  if (_model && wanted == _current_channels) return;
  bool full = true;
  for (std::size_t i = 0; i < _layer_arrays.size(); ++i) full = full && wanted[i] == _layer_arrays[i].channels;

  std::vector<LayerArrayParams> params = _layer_arrays;
  std::vector<float> weights;
  if (full) {
    // The stream is taken whole here, so the layout limits checked below apply just to narrower
    // widths.
    weights = _weights;
  } else {
    const float* src = _weights.data();
    for (std::size_t i = 0; i < _layer_arrays.size(); ++i) {
      const LayerArrayParams& p = _layer_arrays[i];
      if (p.head_kernel_size != 1) {
        throw std::runtime_error(
            "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
            "implemented)");
      }
      if (p.groups_input != 1) throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
      if (p.groups_input_mixin != 1) throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
      if (p.layer1x1_params.active && p.layer1x1_params.groups != 1) {
        throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
      }
      if (p.head1x1_params.active && p.head1x1_params.groups != 1) {
        throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
      }
      const int C = p.channels, B = p.bottleneck, Q = p.condition_size, c = wanted[i];
      // The bottleneck shrinks in proportion, rounded down but at least 1: with C = 16 and B = 8,
      // a width of 6 gives 3 and a width of 1 gives 1, not 0. Without a layer1x1 it equals the
      // kept channel width.
      const int b = p.layer1x1_params.active ? std::max(1, c * B / C) : c;
      // Neighbouring arrays must agree on their shared widths. For widths {8, 4}, array 0 gets
      // head_size 4 and array 1 gets input_size 8, while the first input and the last head keep
      // their sizes, so the model's outer channel counts do not change.
      const int new_input = i == 0 ? p.input_size : wanted[i - 1];
      const int new_head = i + 1 < _layer_arrays.size() ? wanted[i + 1] : p.head_size;
      const bool h1 = p.head1x1_params.active;
      // An active head1x1 has a fixed output width, which shields the head from the narrower
      // bottleneck.
      const int head_in_full = h1 ? p.head1x1_params.out_channels : B;
      const int head_in_new = h1 ? p.head1x1_params.out_channels : b;

      extract_conv1x1(src, C, p.input_size, c, new_input, false, weights);
      for (std::size_t l = 0; l < p.dilations.size(); ++l) {
        const int g = p.gating_modes[l] == GatingMode::none ? 1 : 2;
        extract_conv(src, g * B, C, p.kernel_sizes[l], g * b, c, true, weights);
        // The condition signal is not slimmed, so its Q columns stay and just the rows shrink.
        extract_conv1x1(src, g * B, Q, g * b, Q, false, weights);
        if (p.layer1x1_params.active) extract_conv1x1(src, C, B, c, b, true, weights);
        if (h1) extract_conv1x1(src, p.head1x1_params.out_channels, B, p.head1x1_params.out_channels, b, true, weights);
        // FiLM blocks: rows (full, kept) per slot; all condition columns are kept.
        const int full_rows[8] = {C, g * B, Q, g * B, g * B, B, C, h1 ? p.head1x1_params.out_channels : 0};
        const int kept_rows[8] = {c, g * b, Q, g * b, g * b, b, c, h1 ? p.head1x1_params.out_channels : 0};
        for (int s = 0; s < wavenet::kNumFilmSlots; ++s) {
          const wavenet::_FiLMParams f = p.film(s);
          if (!f.active) continue;
          // A FiLM slot behind an inactive 1x1 has no block in the walk; reading one would shift
          // every later block.
          if (s == wavenet::kLayer1x1PostFilm && !p.layer1x1_params.active) continue;
          if (s == wavenet::kHead1x1PostFilm && !h1) continue;
          const int m = f.shift ? 2 : 1;
          const int groups = std::max(1, f.groups);
          // A grouped FiLM block stores Q / groups columns per row; slicing keeps whole rows.
          extract_conv1x1(src, m * full_rows[s], Q / groups, m * kept_rows[s], Q / groups, true, weights);
        }
      }
      extract_conv(src, p.head_size, head_in_full, p.head_kernel_size, new_head, head_in_new, p.head_bias, weights);
      // The parameters must describe the sliced stream, since the new model is laid out from them.
      params[i].input_size = new_input;
      params[i].head_size = new_head;
      params[i].channels = c;
      params[i].bottleneck = b;
    }
    weights.push_back(*src++);  // head scale
  }

  // Created afresh on each rebuild because the generic WaveNet takes ownership of it.
  std::unique_ptr<DSP> condition;
  if (!_condition_dsp.is_null()) condition = get_dsp(_condition_dsp);
  // Before the first Reset no rate has been recorded, so the expected one is used.
  const double rate = _sample_rate > 0 ? _sample_rate : expected_sample_rate;

  std::unique_ptr<DSP> model;
  int a2_channels = 0;
  // The whole A2 shape, not only its tables: a configuration with the A2 dilations but, say,
  // another activation must run on the generic WaveNet.
  if (!condition && !_with_head && wavenet::a2_fast::is_a2_shape_from_arrays(params, _in_channels, &a2_channels)) {
    // The weights are passed without a move, as the generic WaveNet below still needs them if this
    // returns null.
    model = wavenet::a2_fast::create_a2_fast(a2_channels, weights, rate);
  }
  if (!model) {
    model = std::make_unique<wavenet::WaveNet>(_in_channels, params, _head_scale, false, std::nullopt,
                                               std::move(weights), std::move(condition), rate);
  }
  // An exception before this point leaves the previous model and its recorded widths in place.
  _model = std::move(model);
  _current_channels = wanted;
  // Skipped until a Reset has supplied a buffer size, as during construction.
  if (_max_buffer_size >= 1) _model->Reset(_sample_rate, _max_buffer_size);
}

// Accepts the WaveNet configuration either directly or nested under "model". The width lists come
// from the raw "layers" JSON, one per entry, and the constructor compares their number with the
// parsed arrays. The stored document is left unchanged.
std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  const json& config = _config.is_object() && _config.contains("model") ? _config.at("model") : _config;
  wavenet::WaveNetConfig parsed = wavenet::parse_config_json(config, expected_sample_rate);
  std::vector<std::vector<int>> allowed;
  if (config.contains("layers") && config.at("layers").is_array()) {
    for (const auto& layer : config.at("layers")) allowed.push_back(allowed_list(layer));
  }
  json condition = config.contains("condition_dsp") && !config.at("condition_dsp").is_null()
                       ? copy_document(config.at("condition_dsp"))
                       : json();
  return std::make_unique<SlimmableWavenet>(std::move(parsed.layers), std::move(allowed), parsed.in_channels,
                                            parsed.head_scale, parsed.with_head, std::move(condition),
                                            std::move(weights), expected_sample_rate);
}

// The sample rate is ignored here because create receives it together with the weights.
std::unique_ptr<ModelConfig> create_config(const json& config, double) {
  return std::make_unique<SlimmableWavenetConfig>(copy_document(config));
}

namespace {
bool install_route() {
  wavenet::routes().slimmable_config = &create_config;
  return true;
}
}  // namespace

// A namespace-scope const has internal linkage by default; this earlier extern declaration gives
// it external linkage. Its initialiser is what runs install_route.
extern const bool _register_SlimmableWavenet;
const bool _register_SlimmableWavenet = install_route();

}  // namespace nam::slimmable_wavenet
