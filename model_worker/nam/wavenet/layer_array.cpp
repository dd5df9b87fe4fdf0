/*
 * Chains residual layers between an input rechannel and a head rechannel, and runs a further stack
 * of activations and convolutions on the head signal. An array works in one of two modes, chosen
 * in SetMaxBufferSize: layer by layer on interleaved matrices, or on planar signals, where each
 * row is a contiguous run of frames and each layer reads its past straight from a history buffer.
 * In both modes the layers add to one head accumulator while the residual signal passes from layer
 * to layer. Weights are consumed in a fixed order, and planar mode keeps its own packed copy of
 * them.
 */
#include "nam/wavenet/layer_array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace nam::wavenet::detail {

namespace {

// The layers in list order, built before the head rechannel so that a layer's own refusal
// comes first.
std::vector<Layer> make_layers(const LayerArrayParams& p) {
  // The per-layer lists are indexed by the position in dilations, so each must be at least that
  // long. Sizes, groups and FiLM settings are the same for every layer.
  std::vector<Layer> layers;
  layers.reserve(p.dilations.size());
  for (std::size_t i = 0; i < p.dilations.size(); ++i) {
    LayerParams lp{p.condition_size,
                   p.channels,
                   p.bottleneck,
                   p.kernel_sizes[i],
                   p.dilations[i],
                   p.activation_configs[i],
                   p.gating_modes[i],
                   p.groups_input,
                   p.groups_input_mixin,
                   p.layer1x1_params,
                   p.head1x1_params,
                   p.secondary_activation_configs[i],
                   {}};
    for (int s = 0; s < kNumFilmSlots; ++s) lp.films[s] = p.film(s);
    layers.emplace_back(lp);
  }
  return layers;
}

}  // namespace

LayerArray::LayerArray(const LayerArrayParams& p)
    : _rechannel(p.input_size, p.channels, false, 1),
      _layers(make_layers(p)),
      _head_rechannel(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck, p.head_size,
                      p.head_kernel_size, p.head_bias ? 1 : 0, 1, 1),
      _head_rows(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck),
      _head_kernel_size(p.head_kernel_size) {}

// Works from the parameters alone, without building a layer. The sum is kept in double, so very
// large sizes cannot overflow an integer, and group counts below 1 return 0 before anything is
// divided by them.
double LayerArray::count_weights(const LayerArrayParams& p) {
  if (p.groups_input < 1 || p.groups_input_mixin < 1 || p.layer1x1_params.groups < 1 || p.head1x1_params.groups < 1) {
    return 0.0;
  }
  for (int s = 0; s < kNumFilmSlots; ++s) {
    if (p.film(s).groups < 1) return 0.0;
  }
  auto conv = [](double in, double out, double k, bool bias, double groups) {
    // For 8 inputs, 16 outputs, kernel 3 and bias this is 3 x 16 x 8 + 16 = 400; with 8 groups it
    // is 48 + 16 = 64. Grouping does not shrink the bias.
    return k * out * in / groups + (bias ? out : 0.0);
  };
  const double b = p.bottleneck;
  const double c = p.channels;
  const double cond = p.condition_size;
  const double head_rows = p.head1x1_params.active ? p.head1x1_params.out_channels : b;
  double total = conv(p.input_size, c, 1, false, 1);
  for (std::size_t i = 0; i < p.dilations.size(); ++i) {
    const double g = p.gating_modes[i] == GatingMode::none ? 1.0 : 2.0;
    total += conv(c, b * g, p.kernel_sizes[i], true, p.groups_input);
    total += conv(cond, b * g, 1, false, p.groups_input_mixin);
    if (p.layer1x1_params.active) total += conv(b, c, 1, true, p.layer1x1_params.groups);
    if (p.head1x1_params.active) total += conv(b, p.head1x1_params.out_channels, 1, true, p.head1x1_params.groups);
    // Same slot order and sizes as the table in the Layer constructor.
    const double sizes[kNumFilmSlots] = {c, b * g, cond, b * g, b * g, b, c, double(p.head1x1_params.out_channels)};
    for (int s = 0; s < kNumFilmSlots; ++s) {
      const _FiLMParams f = p.film(s);
      // A FiLM behind an inactive 1x1 has no signal to modulate, so it adds nothing to the count.
      if (!f.active || (s == kLayer1x1PostFilm && !p.layer1x1_params.active) ||
          (s == kHead1x1PostFilm && !p.head1x1_params.active)) {
        continue;
      }
      total += conv(cond, f.shift ? 2 * sizes[s] : sizes[s], 1, true, f.groups);
    }
  }
  total += conv(head_rows, p.head_size, p.head_kernel_size, p.head_bias, 1);
  return total;
}

std::int64_t LayerArray::get_num_weights() const {
  std::int64_t n = _rechannel.get_num_weights() + _head_rechannel.get_num_weights();
  for (const auto& layer : _layers) n += layer.get_num_weights();
  return n;
}

// Reads the stream in the order rechannel, layers, head rechannel.
void LayerArray::set_weights_(weights_it& weights) {
  _rechannel.set_weights_(weights);
  for (auto& layer : _layers) layer.set_weights_(weights);
  _head_rechannel.set_weights_(weights);
  // The packed weights are copies, so without this an array already in planar mode would keep
  // playing the old ones. In the other case SetMaxBufferSize packs them when it turns the mode on.
  if (_planar) pack_planar_();
}

// Makes two passes: the first assigns every matrix an offset and adds up the total, the second
// writes to those offsets. Both must agree on order and sizes. With 1 input and 8 channels the
// rechannel takes floats 0 to 7, and the first layer starts at 8.
void LayerArray::pack_planar_() {
  const auto size = [](const Eigen::MatrixXf& m) { return static_cast<std::size_t>(m.size()); };
  const auto pack = [this](const Eigen::MatrixXf& m, std::size_t at) {
    kernels::pack_planar(m.data(), static_cast<int>(m.rows()), static_cast<int>(m.cols()), m.rows(),
                         _planar_weights.data() + at);
  };
  const kernels::Table& kt = *_table;
  const int channels = static_cast<int>(_get_channels());
  std::size_t total = size(_rechannel.weight());
  _planar_offsets.resize(_layers.size());
  for (std::size_t l = 0; l < _layers.size(); ++l) {
    const Layer& layer = _layers[l];
    PlanarWeights& o = _planar_offsets[l];
    // A nonzero size means that the kernel table can run such a layer in a single call. That form
    // has one channel count, hence the test that the bottleneck equals it.
    const std::size_t whole =
        layer.get_bottleneck() == channels
            ? kt.layer_size(channels, static_cast<int>(layer.get_kernel_size()),
                            static_cast<int>(layer.input_mixin().get_in_channels()))
            : 0;
    o.layer = whole > 0;
    o.taps = total;
    // The block holds taps, mixin, biases and 1x1 together, so the separate mixin and 1x1 offsets
    // are left unset and must not be read for this layer.
    if (o.layer) {
      total += whole;
      continue;
    }
    for (std::int64_t t = 0; t < layer.get_kernel_size(); ++t) total += size(layer.conv().tap(static_cast<std::size_t>(t)));
    o.mixin = total;
    total += size(layer.input_mixin().weight());
    o.layer1x1 = total;
    if (layer.layer1x1()) total += size(layer.layer1x1()->weight());
  }
  _planar_head_weights = total;
  // Only a head rechannel of kernel 1 runs on planes; a longer one keeps using its own weights.
  if (_head_kernel_size == 1) total += size(_head_rechannel.tap(0));
  _planar_weights.assign(total, 0.0f);
  pack(_rechannel.weight(), 0);
  std::vector<float> taps;
  for (std::size_t l = 0; l < _layers.size(); ++l) {
    const Layer& layer = _layers[l];
    const PlanarWeights& o = _planar_offsets[l];
    const std::int64_t k = layer.get_kernel_size();
    if (o.layer) {
      // The taps one after another, as pack_layer reads them.
      taps.clear();
      for (std::int64_t t = 0; t < k; ++t) {
        const Eigen::MatrixXf& tap = layer.conv().tap(static_cast<std::size_t>(t));
        taps.insert(taps.end(), tap.data(), tap.data() + tap.size());
      }
      const Conv1x1* mix = layer.layer1x1();
      kernels::LayerWeights w;
      w.channels = channels;
      w.taps = static_cast<int>(k);
      w.cond_rows = static_cast<int>(layer.input_mixin().get_in_channels());
      w.taps_w = taps.data();
      w.cond = layer.input_mixin().weight().data();
      w.bias = layer.conv().padded_bias();
      // A null pointer stands for a layer without a 1x1.
      w.w1x1 = mix ? mix->weight().data() : nullptr;
      w.b1x1 = mix ? mix->padded_bias() : nullptr;
      kt.pack_layer(w, _planar_weights.data() + o.taps);
      continue;
    }
    std::size_t at = o.taps;
    for (std::int64_t t = 0; t < k; ++t) {
      const Eigen::MatrixXf& tap = layer.conv().tap(static_cast<std::size_t>(t));
      // Taps lie back to back, which lets ProcessPlanar find tap t at a fixed multiple of the tap
      // size.
      pack(tap, at);
      at += size(tap);
    }
    pack(layer.input_mixin().weight(), o.mixin);
    if (layer.layer1x1()) pack(layer.layer1x1()->weight(), o.layer1x1);
  }
  if (_head_kernel_size == 1) pack(_head_rechannel.tap(0), _planar_head_weights);
}

// The planar form pays for itself on narrow layers (there a product with the channels across
// the vector lanes needs about one load per multiply-add, or runs part-empty vectors). The
// kernel table in use when the buffers are sized says for which widths.
bool LayerArray::planar_shape() const {
  // Reads _table, so that must be set first. The empty test also protects later code that looks at
  // _layers[0], and the range test comes before the cast to int.
  const std::int64_t channels = _get_channels();
  if (_layers.empty() || _rechannel.is_depthwise() || channels > std::numeric_limits<int>::max() ||
      !_table->planar_channels(static_cast<int>(channels))) {
    return false;
  }
  for (const auto& layer : _layers) {
    if (!layer.planar_ready()) return false;
  }
  return true;
}

void LayerArray::SetMaxBufferSize(int b) {
  _max_buffer_size = b;
  // The table is kept for the life of these buffers, because the packed weights follow its layout.
  // Switching kernels therefore needs another call to this method.
  _table = &kernels::active();
  _planar = planar_shape();
  if (_planar) {
    const std::ptrdiff_t lanes = kernels::kLanes;
    // Rounds the block up to whole vectors, so kernels may write full lanes at its end: with 8
    // lanes, 100 frames take 104.
    _plane = (static_cast<std::ptrdiff_t>(b) + lanes - 1) / lanes * lanes;
    const std::ptrdiff_t channels = _get_channels();
    std::size_t taps = 0;
    _histories.resize(_layers.size());
    for (std::size_t l = 0; l < _layers.size(); ++l) {
      const std::int64_t k = _layers[l].get_kernel_size();
      PlanarHistory& h = _histories[l];
      // Frames of the past that the oldest tap reaches: dilation 4 with kernel 3 gives 8.
      h.lookback = k > 0 ? static_cast<std::ptrdiff_t>(_layers[l].get_dilation()) * (k - 1) : 0;
      // Room for one lookback, and at least kRewindFrames frames, plus one block after the kept
      // lookback: a rewind (copying lookback frames of every plane) comes at most once per
      // lookback of frames, one copied frame per frame written, and a short history is not
      // rewound on every block of the usual sizes. Twice the lookback (half the copies) made
      // the histories of a 16-channel model larger than L2 (1.4 MB): the frames written then
      // came back from L3 before they were overwritten, which cost more than the copies.
      h.room = std::max<std::ptrdiff_t>(h.lookback, kRewindFrames);
      // The last term covers writes rounded up to whole vectors, which can run up to kLanes - 1
      // frames past the block.
      h.stride = h.lookback + h.room + b + lanes;
      h.data.assign(static_cast<std::size_t>(channels * h.stride), 0.0f);
      // The zeros before this position act as silence ahead of the first block.
      h.pos = h.lookback;
      taps = std::max(taps, static_cast<std::size_t>(k));
    }
    const auto planes = [&](std::int64_t rows) { return static_cast<std::size_t>(rows * _plane); };
    _planar_input.assign(planes(_rechannel.get_in_channels()), 0.0f);
    // All layers share one condition buffer and one activated buffer. Sizing them from the first
    // layer works because make_layers gives every layer the same condition size and bottleneck.
    _planar_condition.assign(planes(_layers[0].input_mixin().get_in_channels()), 0.0f);
    _planar_activated.assign(planes(_layers[0].get_bottleneck()), 0.0f);
    _planar_head.assign(planes(_head_rows), 0.0f);
    _planar_output.assign(planes(channels), 0.0f);
    _planar_head_out.assign(_head_kernel_size == 1 ? planes(_head_rechannel.get_out_channels()) : 0, 0.0f);
    // Room for the longest kernel's taps plus the mixin.
    _planar_sources.resize(taps + 1);
    pack_planar_();
  } else {
    _histories.clear();
  }
  _rechannel.SetMaxBufferSize(b);
  // Needed in planar mode as well: the head result ends up in this convolution's output buffer in
  // either mode.
  _head_rechannel.SetMaxBufferSize(b);
  for (auto& layer : _layers) layer.SetMaxBufferSize(b);
  _layer_outputs.resize(_get_channels(), b);
  _head_accumulator.resize(_head_rows, b);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  if (_planar) {
    // The planar route clears its own head planes, so the accumulator need not be zeroed here.
    ProcessPlanar(input, condition, n, true);
    return;
  }
  _head_accumulator.leftCols(n).setZero();
  ProcessInner(input, condition, n);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition,
                         const Eigen::MatrixXf& head_inputs, int n) {
  // Seeds the head sum in either mode, as the planar route loads its head planes from this
  // accumulator. head_inputs must hold _head_rows contiguous rows per frame.
  std::memcpy(_head_accumulator.data(), head_inputs.data(), sizeof(float) * static_cast<std::size_t>(_head_rows) * n);
  ProcessInner(input, condition, n);
}

// The array on planar signals: every layer's input lives in its own history (the previous
// layer's residual output written there directly), the dilated taps are offsets into it, and
// each layer is two planar products: taps + input mixin + bias with the tanh and the head sum
// applied in registers, then the layer 1x1 with the residual as its starting value.
bool LayerArray::takes_planes_from(const LayerArray& previous) const {
  // The planes are handed over by pointer, so both arrays must be planar with the same row
  // spacing, and the channels of one must match the input rows of the other.
  return _planar && previous._planar && previous._plane == _plane &&
         previous._get_channels() == _rechannel.get_in_channels();
}

// Neither route fills _head_accumulator first, so the head's starting values must already be in
// it. While previous has _planar_consumer set it skips the conversion to _layer_outputs, and its
// planes are the only current copy.
void LayerArray::ProcessAfter(LayerArray& previous, const Eigen::MatrixXf& condition, int n) {
  if (takes_planes_from(previous) && previous._planar_consumer) {
    ProcessPlanar(previous._layer_outputs, condition, n, false, previous._planar_output.data());
    return;
  }
  ProcessInner(previous.GetLayerOutputs(), condition, n);
}

// Expects SetMaxBufferSize to have chosen planar mode. A null planar_input means that input still
// has to be converted; otherwise the given planes must be _plane floats apart and input is not
// read.
void LayerArray::ProcessPlanar(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n,
                               bool head_from_zero, const float* planar_input) {
  if (n > _max_buffer_size) throw_block_too_large(n, _max_buffer_size);
  const int channels = static_cast<int>(_get_channels());
  // Clears and copies cover whole vectors: with 8 lanes, 10 frames become 16.
  const std::ptrdiff_t frames = (static_cast<std::ptrdiff_t>(n) + kernels::kLanes - 1) / kernels::kLanes * kernels::kLanes;
  for (PlanarHistory& h : _histories) {
    // A history is rewound only when the block would not fit. With lookback and room of 1024 each
    // and blocks of 64 at a maximum of 64, writing starts at 1024 and the rewind comes at 2112,
    // after 17 blocks.
    if (h.pos + n <= h.lookback + h.room + _max_buffer_size) continue;
    if (h.lookback > 0) {
      // Source and destination never overlap: the write position is past lookback + room, at
      // least 2 x lookback.
      for (int c = 0; c < channels; ++c) {
        float* plane = h.data.data() + c * h.stride;
        // Moves the latest lookback frames to the front of the plane, where the taps of the coming
        // block will look for them.
        std::memcpy(plane, plane + h.pos - h.lookback, sizeof(float) * static_cast<std::size_t>(h.lookback));
      }
    }
    h.pos = h.lookback;
  }
  const kernels::Table& kt = *_table;
  const int input_rows = static_cast<int>(_rechannel.get_in_channels());
  const int condition_rows = static_cast<int>(_layers[0].input_mixin().get_in_channels());
  if (!planar_input) {
    kt.to_planes(input.data(), input.rows(), input_rows, n, _planar_input.data(), _plane);
    planar_input = _planar_input.data();
  }
  kt.to_planes(condition.data(), condition.rows(), condition_rows, n, _planar_condition.data(), _plane);
  if (head_from_zero) {
    for (int r = 0; r < _head_rows; ++r) {
      std::memset(_planar_head.data() + r * _plane, 0, sizeof(float) * static_cast<std::size_t>(frames));
    }
  } else {
    kt.to_planes(_head_accumulator.data(), _head_rows, _head_rows, n, _planar_head.data(), _plane);
  }

  kernels::PlanarArgs args;
  args.cols = n;
  {
    PlanarHistory& first = _histories[0];
    // The rechannel's weights sit at offset 0, and no bias is passed because it is built without
    // one.
    _planar_sources[0] = {_planar_weights.data(), planar_input, _plane, input_rows};
    args.rows = channels;
    args.sources = _planar_sources.data();
    args.num_sources = 1;
    // Writes straight into the first layer's history, so the block is that layer's input with no
    // further copy.
    args.y = first.data.data() + first.pos;
    args.ldy = first.stride;
    kt.planar(args);
  }
  for (std::size_t l = 0; l < _layers.size(); ++l) {
    const Layer& layer = _layers[l];
    PlanarHistory& h = _histories[l];
    const float* x = h.data.data() + h.pos;
    const Conv1D& conv = layer.conv();
    const std::int64_t k = conv.get_kernel_size();
    const std::ptrdiff_t dilation = conv.get_dilation();
    const PlanarWeights& o = _planar_offsets[l];
    // The residual output: the next layer's history, the array's output planes, or nothing
    // for the last layer when no one reads it.
    const bool last = l + 1 == _layers.size();
    float* next = _planar_output.data();
    std::ptrdiff_t ld_next = _plane;
    if (!last) {
      PlanarHistory& following = _histories[l + 1];
      // The following layer has not run yet, so its position still marks the start of this block.
      // Each layer advances only its own position, and only after its input has been written;
      // moving that step earlier would misplace the data.
      next = following.data.data() + following.pos;
      ld_next = following.stride;
    } else if (!_layer_outputs_used) {
      // Null tells the steps below that the residual can be dropped; the head sum still has to be
      // computed.
      next = nullptr;
    }
    const Conv1x1* mix = layer.layer1x1();
    if (o.layer) {
      kernels::PlanarLayerArgs la;
      la.channels = channels;
      la.cols = n;
      la.taps = static_cast<int>(k);
      la.dilation = dilation;
      la.x = x;
      la.ldx = h.stride;
      la.cond = _planar_condition.data();
      la.ldcond = _plane;
      la.cond_rows = condition_rows;
      la.weights = _planar_weights.data() + o.taps;
      la.has_1x1 = mix != nullptr;
      la.head = _planar_head.data();
      la.ldhead = _plane;
      la.next = next;
      la.ldnext = ld_next;
      // On success the kernel has done the products, the tanh, the head sum and the residual
      // output, leaving only the position to move.
      if (kt.planar_layer(la)) {
        h.pos += n;
        continue;
      }
    }
    const std::size_t tap_size = static_cast<std::size_t>(layer.get_bottleneck()) * static_cast<std::size_t>(channels);
    for (std::int64_t t = 0; t < k; ++t) {
      _planar_sources[t] = {_planar_weights.data() + o.taps + static_cast<std::size_t>(t) * tap_size,
                            x - (k - 1 - t) * dilation, h.stride, channels};
    }
    _planar_sources[k] = {_planar_weights.data() + o.mixin, _planar_condition.data(), _plane, condition_rows};
    args = kernels::PlanarArgs{};
    args.rows = layer.get_bottleneck();
    args.cols = n;
    args.sources = _planar_sources.data();
    args.num_sources = static_cast<int>(k) + 1;
    args.bias = conv.padded_bias();
    args.y = _planar_activated.data();
    args.ldy = _plane;
    args.tanh = true;
    // Each layer adds its activated signal to the same head planes, on top of the starting values
    // set before the loop.
    args.sum = _planar_head.data();
    args.ldsum = _plane;
    kt.planar(args);

    // x was taken before this step and still points at the start of the block, which the residual
    // code below relies on.
    h.pos += n;
    if (!next) continue;
    if (mix) {
      _planar_sources[0] = {_planar_weights.data() + o.layer1x1, _planar_activated.data(), _plane, layer.get_bottleneck()};
      args = kernels::PlanarArgs{};
      args.rows = channels;
      args.cols = n;
      args.sources = _planar_sources.data();
      args.num_sources = 1;
      args.bias = mix->padded_bias();
      // The product starts from the layer's input, so y becomes x plus the 1x1 of the activated
      // signal plus its bias.
      args.init = x;
      args.ldinit = h.stride;
      args.y = next;
      args.ldy = ld_next;
      kt.planar(args);
    } else {
      for (int c = 0; c < channels; ++c) {
        // Without a 1x1 the layer's input passes on unchanged, as in Layer::Process.
        std::memcpy(next + c * ld_next, x + c * h.stride, sizeof(float) * static_cast<std::size_t>(frames));
      }
    }
  }
  // Skipped when the next array reads the planes directly or when the residual output is not used;
  // _layer_outputs then holds no result of this block.
  if (_layer_outputs_used && !_planar_consumer) {
    kt.from_planes(_planar_output.data(), _plane, channels, n, _layer_outputs.data(), _layer_outputs.rows());
  }
  if (_head_kernel_size == 1) {
    // A head rechannel of kernel 1 keeps no history: it runs on the head planes, and only its
    // output changes layout.
    const int head_size = static_cast<int>(_head_rechannel.get_out_channels());
    _planar_sources[0] = {_planar_weights.data() + _planar_head_weights, _planar_head.data(), _plane, _head_rows};
    args = kernels::PlanarArgs{};
    args.rows = head_size;
    args.cols = n;
    args.sources = _planar_sources.data();
    args.num_sources = 1;
    args.bias = _head_rechannel.padded_bias();
    args.y = _planar_head_out.data();
    args.ldy = _plane;
    kt.planar(args);
    // Stored in the rechannel's own output matrix, so a reader of GetOutput finds the result in
    // the same place as after its Process.
    kt.from_planes(_planar_head_out.data(), _plane, head_size, n, _head_rechannel.GetOutput().data(), head_size);
    return;
  }
  // A longer kernel needs past head frames, so the sum goes back to matrix layout and the
  // convolution runs as in the other mode.
  kt.from_planes(_planar_head.data(), _plane, _head_rows, n, _head_accumulator.data(), _head_rows);
  _head_rechannel.Process(_head_accumulator, n);
}

// Assumes that _head_accumulator already holds the starting values, zeros or an earlier head
// signal; the layers only add to it.
void LayerArray::ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  if (_planar) {
    ProcessPlanar(input, condition, n, false);
    return;
  }
  _rechannel.process_(ConstStridedView(Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>(
                          input.data(), input.rows(), n, Eigen::OuterStride<>(input.rows()))),
                      n);
  // With no layers this pointer stays on the rechannel output, which then becomes the array's
  // output.
  const Eigen::MatrixXf* layer_input = &_rechannel.GetOutput();
  for (auto& layer : _layers) {
    // Each layer adds its head contribution (head rows x n contiguous floats) itself.
    layer.Process(*layer_input, condition, n, _head_accumulator.data());
    layer_input = &layer.GetOutputNextLayer();
  }
  std::memcpy(_layer_outputs.data(), layer_input->data(),
              sizeof(float) * static_cast<std::size_t>(_layer_outputs.rows()) * n);
  _head_rechannel.Process(_head_accumulator, n);
}

// Counts past frames without the current one. Kernel 3 with dilations 1, 2 and 4 gives 2 + 4 + 8 =
// 14, and a head kernel of 1 adds nothing.
long LayerArray::get_receptive_field() const {
  if (_layers.empty()) return _head_kernel_size - 1;
  long rf = 0;
  for (const auto& layer : _layers) rf += static_cast<long>(layer.get_dilation()) * (layer.get_kernel_size() - 1);
  return rf - 1 + _head_kernel_size;
}

// Each stage is an activation followed by a convolution with bias. Widths run from in_channels
// through channels to out_channels, and a single stage goes directly from first to last.
Head::Head(const HeadParams& p) : _in_channels(p.in_channels), _out_channels(p.out_channels) {
  if (p.kernel_sizes.empty()) throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  const std::size_t stages = p.kernel_sizes.size();
  _convs.reserve(stages);
  for (std::size_t i = 0; i < stages; ++i) {
    if (p.kernel_sizes[i] < 1) throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    auto activation = activations::Activation::get_activation(p.activation_config);
    if (!activation) throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    _activations.push_back(std::move(activation));
    const int in = i == 0 ? p.in_channels : p.channels;
    const int out = i + 1 == stages ? p.out_channels : p.channels;
    _convs.emplace_back(in, out, p.kernel_sizes[i], 1, 1, 1);
  }
}

// Makes the constructor's checks in the same order and with the same messages, but builds no
// convolution.
void Head::validate(const HeadParams& p) {
  if (p.kernel_sizes.empty()) throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  for (int k : p.kernel_sizes) {
    if (k < 1) throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    if (!activations::Activation::get_activation(p.activation_config)) {
      throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    }
  }
}

double Head::count_weights(const HeadParams& p) {
  double total = 0.0;
  for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
    const double in = i == 0 ? p.in_channels : p.channels;
    const double out = i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
    // Weights plus one bias per output. Kernels 3 and 3 with widths 8, 4 and 1 give 96 + 4 and 12
    // + 1, 113 in total.
    total += p.kernel_sizes[i] * in * out + out;
  }
  return total;
}

std::int64_t Head::get_num_weights() const {
  std::int64_t n = 0;
  for (const auto& c : _convs) n += c.get_num_weights();
  return n;
}

void Head::set_weights_(weights_it& weights) {
  for (auto& c : _convs) c.set_weights_(weights);
}

void Head::SetMaxBufferSize(int b) {
  for (auto& c : _convs) c.SetMaxBufferSize(b);
}

// Activations work in place: the first overwrites the caller's input, and each later one
// overwrites the output of the stage before it. The first stage can be used without a test because
// the constructor refuses an empty kernel list.
void Head::process(Eigen::MatrixXf& input, int n) {
  _activations[0]->apply(input.leftCols(n));
  _convs[0].Process(input, n);
  for (std::size_t i = 1; i < _convs.size(); ++i) {
    Eigen::MatrixXf& previous = _convs[i - 1].GetOutput();
    _activations[i]->apply(previous.leftCols(n));
    _convs[i].Process(previous, n);
  }
}

// Unlike LayerArray::get_receptive_field this includes the current frame: kernels 3 and 3 give 1 +
// 2 + 2 = 5.
long Head::receptive_field() const {
  long rf = 1;
  for (const auto& c : _convs) rf += c.get_kernel_size() - 1;
  return rf;
}

}  // namespace nam::wavenet::detail
