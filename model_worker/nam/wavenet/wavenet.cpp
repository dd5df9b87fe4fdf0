#include "nam/wavenet/wavenet.hpp"
#include "nam/debug_log.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace nam::wavenet {

namespace {

int output_channels(const std::vector<LayerArrayParams>& arrays, bool with_head, const std::optional<HeadParams>& head) {
  if (arrays.empty()) throw std::runtime_error("WaveNet requires at least one layer array");
  if (with_head && head) return head->out_channels;
  return arrays.back().head_size;
}

int head_rows(const LayerArrayParams& p) { return p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck; }

std::string weight_shortage(std::size_t provided) {
  return "Weight mismatch: provided " + std::to_string(provided) + " weights, but the model expects more.";
}

}  // namespace

WaveNet::WaveNet(int in_channels_, const std::vector<LayerArrayParams>& params, float head_scale, bool with_head,
                 std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
                 double expected_sample_rate_)
    : DSP(in_channels_, output_channels(params, with_head, head_params), expected_sample_rate_),
      _condition_dsp(std::move(condition_dsp)),
      _head_scale(head_scale) {
  if (_condition_dsp && _condition_dsp->NumInputChannels() != in_channels) {
    throw std::runtime_error("input channels of WaveNet (" + std::to_string(in_channels) +
                             ") don't match input channels of condition DSP (" +
                             std::to_string(_condition_dsp->NumInputChannels()) + "!\n");
  }
  if (with_head) {
    if (!head_params) throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
    if (head_params->in_channels != params.back().head_size) {
      throw std::runtime_error("WaveNet head in_channels (" + std::to_string(head_params->in_channels) +
                               ") must match last layer array head_size (" + std::to_string(params.back().head_size) +
                               ")");
    }
  } else if (head_params) {
    throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
  }

  if (with_head) detail::Head::validate(*head_params);

  // Shape agreements between the arrays, the input and the conditioning signal, all checked
  // before anything is sized from them.
  const int condition_rows = _condition_dsp ? _condition_dsp->NumOutputChannels() : in_channels;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const LayerArrayParams& p = params[i];
    const std::string index = std::to_string(i);
    if (_condition_dsp && p.condition_size != condition_rows) {
      throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                               ") doesn't match output channels of condition DSP (" + std::to_string(condition_rows) +
                               "!\n");
    }
    if (!_condition_dsp && p.condition_size != in_channels) {
      throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                               ") doesn't match input channels of WaveNet (" + std::to_string(in_channels) + ")");
    }
    if (i == 0 && p.input_size != in_channels) {
      throw std::runtime_error("input_size of layer 0 (" + std::to_string(p.input_size) +
                               ") doesn't match input channels of WaveNet (" + std::to_string(in_channels) + ")");
    }
    if (i > 0 && p.channels != params[i - 1].head_size) {
      throw std::runtime_error("channels of layer " + index + " (" + std::to_string(p.channels) +
                               ") doesn't match head_size of preceding layer (" +
                               std::to_string(params[i - 1].head_size) + "!\n");
    }
    if (i > 0 && p.input_size != params[i - 1].channels) {
      throw std::runtime_error("input_size of layer " + index + " (" + std::to_string(p.input_size) +
                               ") doesn't match channels of preceding layer (" +
                               std::to_string(params[i - 1].channels) + ")");
    }
    if (i > 0 && head_rows(p) != params[i - 1].head_size) {
      throw std::runtime_error("head rows of layer " + index + " (" + std::to_string(head_rows(p)) +
                               ") don't match head_size of preceding layer (" +
                               std::to_string(params[i - 1].head_size) + ")");
    }
  }

  // The file is outside input: refuse a weight list too short for the layout before any
  // buffer is sized from it (the exact count is checked again once the parts are built).
  double needed = 1.0;
  for (const auto& p : params) needed += detail::LayerArray::count_weights(p);
  if (with_head) needed += detail::Head::count_weights(*head_params);
  if (needed > static_cast<double>(weights.size())) throw std::runtime_error(weight_shortage(weights.size()));

  if (with_head) _post_stack_head = std::make_unique<detail::Head>(*head_params);
  for (const auto& p : params) _layer_arrays.emplace_back(p);
  // Only the head outputs of the last array are read.
  if (!_layer_arrays.empty()) _layer_arrays.back().set_layer_outputs_used(false);
  set_weights_(weights);
  long prewarm = _condition_dsp ? _condition_dsp->PrewarmSamples() : 1;
  for (const auto& a : _layer_arrays) prewarm += a.get_receptive_field();
  if (_post_stack_head) prewarm += _post_stack_head->receptive_field() - 1;
  _prewarm_samples = static_cast<int>(std::min<long>(prewarm, 1L << 30));
}

void WaveNet::set_weights_(std::vector<float>& weights) {
  std::int64_t needed = 1;
  for (const auto& a : _layer_arrays) needed += a.get_num_weights();
  if (_post_stack_head) needed += _post_stack_head->get_num_weights();
  if (needed > static_cast<std::int64_t>(weights.size())) throw std::runtime_error(weight_shortage(weights.size()));
  weights_it it = weights.begin();
  for (auto& a : _layer_arrays) a.set_weights_(it);
  if (_post_stack_head) _post_stack_head->set_weights_(it);
  _head_scale = *(it++);
  const auto assigned = static_cast<std::size_t>(it - weights.begin());
  if (assigned != weights.size()) {
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(assigned) + " weights, but " +
                             std::to_string(weights.size()) + " were provided.");
  }
}

void WaveNet::SetMaxBufferSize(int b) {
  if (b < 0) throw std::invalid_argument("Maximum buffer size must not be negative");
  DSP::SetMaxBufferSize(b);
  const int dim = _get_condition_dim();
  _condition_input.resize(dim, b);
  if (_condition_dsp) {
    _condition_dsp->SetMaxBufferSize(b);
    const int out = _condition_dsp->NumOutputChannels();
    _condition_output.resize(out, b);
    _condition_input_buffers.assign(static_cast<std::size_t>(dim), std::vector<float>(b, 0.0f));
    _condition_output_buffers.assign(static_cast<std::size_t>(out), std::vector<float>(b, 0.0f));
    _condition_input_ptrs.clear();
    _condition_output_ptrs.clear();
    for (auto& v : _condition_input_buffers) _condition_input_ptrs.push_back(v.data());
    for (auto& v : _condition_output_buffers) _condition_output_ptrs.push_back(v.data());
  } else {
    _condition_output.resize(dim, b);
  }
  for (auto& a : _layer_arrays) a.SetMaxBufferSize(b);
  for (std::size_t i = 0; i + 1 < _layer_arrays.size(); ++i) {
    _layer_arrays[i].set_planar_consumer(_layer_arrays[i + 1].takes_planes_from(_layer_arrays[i]));
  }
  if (_post_stack_head) {
    _post_stack_head->SetMaxBufferSize(b);
    _head_input.resize(_layer_arrays.back().get_head_size(), b);
  }
}

void WaveNet::_set_condition_array(float** input, int n) {
  for (int c = 0; c < in_channels; ++c) {
    for (int j = 0; j < n; ++j) _condition_input(c, j) = input[c][j];
  }
}

void WaveNet::_process_condition(int n) {
  if (_condition_dsp) {
    for (int c = 0; c < in_channels; ++c) {
      for (int j = 0; j < n; ++j) _condition_input_buffers[c][j] = _condition_input(c, j);
    }
    _condition_dsp->process(_condition_input_ptrs.data(), _condition_output_ptrs.data(), n);
    for (Eigen::Index c = 0; c < _condition_output.rows(); ++c) {
      for (int j = 0; j < n; ++j) _condition_output(c, j) = _condition_output_buffers[c][j];
    }
  } else {
    _condition_output.leftCols(n) = _condition_input.leftCols(n);
  }
}

void WaveNet::process(float** input, float** output, int n) {
  if (n <= 0) return;
  check_block_size(n);
  _set_condition_array(input, n);
  _process_condition(n);
  _layer_arrays[0].Process(_condition_input, _condition_output, n);
  for (std::size_t i = 1; i < _layer_arrays.size(); ++i) {
    detail::LayerArray& previous = _layer_arrays[i - 1];
    detail::LayerArray& current = _layer_arrays[i];
    std::memcpy(current.GetHeadAccumulator().data(), previous.GetHeadOutputs().data(),
                sizeof(float) * static_cast<std::size_t>(current.get_head_rows()) * n);
    current.ProcessAfter(previous, _condition_output, n);
  }
  const Eigen::MatrixXf& last = _layer_arrays.back().GetHeadOutputs();
  if (_post_stack_head) {
    _head_input.leftCols(n) = last.leftCols(n) * _head_scale;
    _post_stack_head->process(_head_input, n);
    const Eigen::MatrixXf& result = _post_stack_head->GetOutput();
    for (int c = 0; c < out_channels; ++c) {
      for (int j = 0; j < n; ++j) output[c][j] = result(c, j);
    }
  } else {
    for (int c = 0; c < out_channels; ++c) {
      for (int j = 0; j < n; ++j) output[c][j] = last(c, j) * _head_scale;
    }
  }
}

Routes& routes() {
  static Routes r;
  return r;
}

std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  const Routes& r = routes();
  int channels = 0;
  if (r.fast_shape_parsed && r.fast_create && r.fast_shape_parsed(*this, &channels)) {
    if (nam::debug_log_enabled())
      std::cerr << "[NAM] WaveNetConfig::create: A2 shape matched (channels=" << channels << "), routing to A2 fast-path"
              << std::endl;
    return r.fast_create(channels, std::move(weights), expected_sample_rate);
  }
  return std::make_unique<WaveNet>(in_channels, layers, head_scale, with_head, std::move(head), std::move(weights),
                                   std::move(condition_dsp), expected_sample_rate);
}

}  // namespace nam::wavenet
