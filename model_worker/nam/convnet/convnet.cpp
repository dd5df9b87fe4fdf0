#include "nam/convnet/convnet.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/json_util.hpp"

namespace nam::convnet {

namespace {

void require_key(const json& config, const char* key) {
  if (!config.contains(key)) {
    throw std::runtime_error(std::string("ConvNet config is missing '") + key + "'");
  }
}

}  // namespace

BatchNorm::BatchNorm(int dim, weights_it& weights) {
  Eigen::VectorXf mean(dim), variance(dim), weight(dim), bias(dim);
  for (int c = 0; c < dim; ++c) mean(c) = *(weights++);
  for (int c = 0; c < dim; ++c) variance(c) = *(weights++);
  for (int c = 0; c < dim; ++c) weight(c) = *(weights++);
  for (int c = 0; c < dim; ++c) bias(c) = *(weights++);
  const float eps = *(weights++);
  scale.resize(dim);
  loc.resize(dim);
  for (int c = 0; c < dim; ++c) {
    scale(c) = weight(c) / std::sqrt(variance(c) + eps);
    loc(c) = std::fma(-scale(c), mean(c), bias(c));
  }
}

void BatchNorm::process_(Eigen::MatrixXf& x, long i_start, long i_end) const {
  for (long i = i_start; i < i_end; ++i) {
    x.col(i).array() *= scale.array();
    x.col(i).array() += loc.array();
  }
}

double ConvNetBlock::count_weights(int in_channels, int out_channels, bool batchnorm, int groups) {
  if (groups < 1) return 0.0;
  return 2.0 * out_channels * in_channels / groups + (batchnorm ? 4.0 * out_channels + 1.0 : out_channels);
}

void ConvNetBlock::set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm_,
                                const activations::ActivationConfig& activation_config, int groups,
                                weights_it& weights) {
  _batchnorm = batchnorm_;
  conv.set_size_and_weights_(in_channels, out_channels, 2, dilation, !batchnorm_, groups, weights);
  if (batchnorm_) batchnorm = BatchNorm(out_channels, weights);
  activation = activations::Activation::get_activation(activation_config);
  if (!activation) throw std::runtime_error("ConvNet: unsupported activation");
}

void ConvNetBlock::SetMaxBufferSize(int b) {
  conv.SetMaxBufferSize(b);
  output.resize(conv.get_out_channels(), b);
  output.setZero();
}

void ConvNetBlock::Process(const Eigen::MatrixXf& input, int n) {
  conv.Process(input, n);
  output.leftCols(n) = conv.GetOutput().leftCols(n);
  if (_batchnorm) batchnorm.process_(output, 0, n);
  activation->apply(output.data(), output.rows() * static_cast<std::int64_t>(n));
}

void ConvNetBlock::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& out, long i_start, long i_end) {
  const long n = i_end - i_start;
  const Eigen::MatrixXf window = input.middleCols(i_start, n);
  Process(window, static_cast<int>(n));
  Eigen::MatrixXf result = output.leftCols(n);
  activation->apply(result);
  out.middleCols(i_start, n) = result;
  conv.GetOutput().leftCols(n) = result;
}

_Head::_Head(int channels, int out_channels, weights_it& weights) {
  weight.resize(out_channels, channels);
  for (int o = 0; o < out_channels; ++o)
    for (int c = 0; c < channels; ++c) weight(o, c) = *(weights++);
  bias.resize(out_channels);
  for (int o = 0; o < out_channels; ++o) bias(o) = *(weights++);
}

void _Head::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end) const {
  const long n = i_end - i_start;
  if (output.rows() != weight.rows() || output.cols() != n) output.resize(weight.rows(), n);
  output.noalias() = weight * input.middleCols(i_start, n);
  output.colwise() += bias;
}

void _Head::process_block(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int n) const {
  const Eigen::Index rows = weight.rows(), depth = weight.cols();
  for (int j = 0; j < n; ++j) {
    for (Eigen::Index o = 0; o < rows; ++o) {
      float s = 0.0f;
      for (Eigen::Index c = 0; c < depth; ++c) s += weight(o, c) * input(c, j);
      output(o, j) = s + bias(o);
    }
  }
}

ConvNet::ConvNet(int in_channels_, int out_channels_, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationConfig& activation, std::vector<float>& weights,
                 double expected_sample_rate_, int groups)
    : Buffer(in_channels_, out_channels_,
             dilations.empty() ? 0 : *std::max_element(dilations.begin(), dilations.end()), expected_sample_rate_) {
  // The file is outside input: every shape is checked and the weight count is compared before
  // anything is read from the vector.
  if (dilations.empty()) throw std::runtime_error("ConvNet requires at least one dilation");
  if (channels < 1) throw std::runtime_error("ConvNet channels must be positive");
  if (groups < 1) throw std::runtime_error("ConvNet groups must be at least 1");
  for (int d : dilations) {
    if (d < 1) throw std::runtime_error("ConvNet dilations must be positive");
  }
  double needed = 0.0;
  for (std::size_t b = 0; b < dilations.size(); ++b) {
    needed += ConvNetBlock::count_weights(b == 0 ? in_channels_ : channels, channels, batchnorm, groups);
  }
  needed += static_cast<double>(out_channels_) * channels + out_channels_;
  if (needed > static_cast<double>(weights.size())) {
    throw std::runtime_error("ConvNet weights too short: the layout needs " + std::to_string(static_cast<long long>(needed)) +
                             " values, the model file has " + std::to_string(weights.size()));
  }
  weights_it it = weights.begin();
  _blocks.resize(dilations.size());
  for (std::size_t b = 0; b < dilations.size(); ++b) {
    _blocks[b].set_weights_(b == 0 ? in_channels_ : channels, channels, dilations[b], batchnorm, activation, groups, it);
  }
  _head = _Head(channels, out_channels_, it);
  if (it != weights.end()) throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
  long prewarm = 1;
  for (int d : dilations) prewarm += d;
  _prewarm_samples = static_cast<int>(std::min<long>(prewarm, 1L << 30));
}

void ConvNet::SetMaxBufferSize(int b) {
  if (b < 1) throw std::invalid_argument("Maximum buffer size must be at least 1");
  Buffer::SetMaxBufferSize(b);
  for (auto& block : _blocks) block.SetMaxBufferSize(b);
  _block_input.resize(in_channels, b);
  _head_output.resize(out_channels, b);
}

void ConvNet::process(float** input, float** output, int n) {
  if (n <= 0) return;
  check_block_size(n);
  _update_buffers_(input, n);
  for (int c = 0; c < in_channels; ++c) {
    const float* h = input_buffers[c].data() + input_buffer_offset;
    for (int j = 0; j < n; ++j) _block_input(c, j) = h[j];
  }
  _blocks[0].Process(_block_input, n);
  for (std::size_t b = 1; b < _blocks.size(); ++b) _blocks[b].Process(_blocks[b - 1].output_matrix(), n);
  _head.process_block(_blocks.back().output_matrix(), _head_output, n);
  for (int c = 0; c < out_channels; ++c) {
    for (int j = 0; j < n; ++j) output[c][j] = _head_output(c, j);
  }
  _advance_input_buffer_(n);
}

ConvNetConfig parse_config_json(const json& config) {
  require_object(config);
  for (const char* key : {"channels", "dilations", "batchnorm", "activation"}) require_key(config, key);
  ConvNetConfig out;
  out.channels = json_int(config.at("channels"));
  const json& d = config.at("dilations");
  if (!d.is_array()) throw json::type_error::create(302, std::string("type must be array, but is ") + d.type_name(), &d);
  for (const auto& v : d) out.dilations.push_back(json_int(v));
  out.batchnorm = config.at("batchnorm").get<bool>();
  out.activation = activations::ActivationConfig::from_json(config.at("activation"));
  out.groups = json_int(config, "groups", 1);
  out.in_channels = json_int(config, "in_channels", 1);
  out.out_channels = json_int(config, "out_channels", 1);
  return out;
}

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                   expected_sample_rate, groups);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double) {
  return std::make_unique<ConvNetConfig>(parse_config_json(config));
}

ConfigParserHelper _register_ConvNet("ConvNet", create_config);

}  // namespace nam::convnet
