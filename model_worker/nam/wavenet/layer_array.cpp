#include "nam/wavenet/layer_array.hpp"

#include <cstring>
#include <stdexcept>

namespace nam::wavenet::detail {

LayerArray::LayerArray(const LayerArrayParams& p)
    : _rechannel(p.input_size, p.channels, false, 1),
      _head_rechannel(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck, p.head_size,
                      p.head_kernel_size, p.head_bias ? 1 : 0, 1, 1),
      _head_rows(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck),
      _head_kernel_size(p.head_kernel_size) {
  _layers.reserve(p.dilations.size());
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
    _layers.emplace_back(lp);
  }
}

double LayerArray::count_weights(const LayerArrayParams& p) {
  if (p.groups_input < 1 || p.groups_input_mixin < 1 || p.layer1x1_params.groups < 1 || p.head1x1_params.groups < 1) {
    return 0.0;
  }
  for (int s = 0; s < kNumFilmSlots; ++s) {
    if (p.film(s).groups < 1) return 0.0;
  }
  auto conv = [](double in, double out, double k, bool bias, double groups) {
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
    const double sizes[kNumFilmSlots] = {c, b * g, cond, b * g, b * g, b, c, double(p.head1x1_params.out_channels)};
    for (int s = 0; s < kNumFilmSlots; ++s) {
      const _FiLMParams f = p.film(s);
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

void LayerArray::set_weights_(weights_it& weights) {
  _rechannel.set_weights_(weights);
  for (auto& layer : _layers) layer.set_weights_(weights);
  _head_rechannel.set_weights_(weights);
}

void LayerArray::SetMaxBufferSize(int b) {
  _rechannel.SetMaxBufferSize(b);
  _head_rechannel.SetMaxBufferSize(b);
  for (auto& layer : _layers) layer.SetMaxBufferSize(b);
  _layer_outputs.resize(_get_channels(), b);
  _head_accumulator.resize(_head_rows, b);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  _head_accumulator.leftCols(n).setZero();
  ProcessInner(input, condition, n);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition,
                         const Eigen::MatrixXf& head_inputs, int n) {
  std::memcpy(_head_accumulator.data(), head_inputs.data(), sizeof(float) * static_cast<std::size_t>(_head_rows) * n);
  ProcessInner(input, condition, n);
}

void LayerArray::ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  _rechannel.process_(ConstStridedView(Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>(
                          input.data(), input.rows(), n, Eigen::OuterStride<>(input.rows()))),
                      n);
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

long LayerArray::get_receptive_field() const {
  if (_layers.empty()) return _head_kernel_size - 1;
  long rf = 0;
  for (const auto& layer : _layers) rf += static_cast<long>(layer.get_dilation()) * (layer.get_kernel_size() - 1);
  return rf - 1 + _head_kernel_size;
}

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

void Head::process(Eigen::MatrixXf& input, int n) {
  _activations[0]->apply(input.leftCols(n));
  _convs[0].Process(input, n);
  for (std::size_t i = 1; i < _convs.size(); ++i) {
    Eigen::MatrixXf& previous = _convs[i - 1].GetOutput();
    _activations[i]->apply(previous.leftCols(n));
    _convs[i].Process(previous, n);
  }
}

long Head::receptive_field() const {
  long rf = 1;
  for (const auto& c : _convs) rf += c.get_kernel_size() - 1;
  return rf;
}

}  // namespace nam::wavenet::detail
