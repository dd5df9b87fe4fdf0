#include "nam/conv1x1.hpp"

#include "nam/load_budget.hpp"

#include <stdexcept>
#include <string>

namespace nam {

void throw_block_too_large(int num_frames, int max_buffer_size) {
  throw std::invalid_argument("Block of " + std::to_string(num_frames) + " frames exceeds the maximum buffer size " +
                              std::to_string(max_buffer_size));
}

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias, int groups) {
  if (groups < 1) throw std::runtime_error("numGroups (" + std::to_string(groups) + ") must be at least 1");
  if (in_channels < 1 || out_channels < 1) {
    throw std::runtime_error("Conv1x1 channel counts must be positive (in_channels " + std::to_string(in_channels) +
                             ", out_channels " + std::to_string(out_channels) + ")");
  }
  if (in_channels % groups != 0) {
    throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                             std::to_string(groups) + ")");
  }
  if (out_channels % groups != 0) {
    throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be divisible by numGroups (" +
                             std::to_string(groups) + ")");
  }
  nam::load_budget::take(static_cast<std::size_t>(out_channels), static_cast<std::size_t>(in_channels), 1);
  _num_groups = groups;
  _do_bias = bias;
  if (in_channels == out_channels && in_channels == groups) {
    _is_depthwise = true;
    _channels = in_channels;
    _depthwise_weight = Eigen::VectorXf::Zero(_channels);
    _weight.resize(0, 0);
  } else {
    _weight = Eigen::MatrixXf::Zero(out_channels, in_channels);
    _channels = 0;
  }
  if (bias) _bias = Eigen::VectorXf::Zero(out_channels);
  repack_();
}

std::int64_t Conv1x1::get_out_channels() const { return _is_depthwise ? _channels : _weight.rows(); }
std::int64_t Conv1x1::get_in_channels() const { return _is_depthwise ? _channels : _weight.cols(); }

std::int64_t Conv1x1::get_num_weights() const {
  const std::int64_t matrix = _is_depthwise ? _channels : _weight.rows() * _weight.cols() / _num_groups;
  return matrix + (_do_bias ? get_out_channels() : 0);
}

void Conv1x1::set_weights_(weights_it& weights) {
  if (_is_depthwise) {
    for (int c = 0; c < _channels; ++c) _depthwise_weight(c) = *(weights++);
  } else if (_weight.size() > 0) {
    const Eigen::Index out_g = _weight.rows() / _num_groups;
    const Eigen::Index in_g = _weight.cols() / _num_groups;
    for (int g = 0; g < _num_groups; ++g) {
      for (Eigen::Index i = 0; i < out_g; ++i) {
        for (Eigen::Index j = 0; j < in_g; ++j) _weight(g * out_g + i, g * in_g + j) = *(weights++);
      }
    }
  }
  if (_do_bias) {
    for (Eigen::Index c = 0; c < _bias.size(); ++c) _bias(c) = *(weights++);
  }
  repack_();
}

void Conv1x1::repack_() {
  if (!_is_depthwise) {
    kernels::pack_weights(_weight.data(), static_cast<int>(_weight.rows()), static_cast<int>(_weight.cols()),
                          _weight.rows(), _packed);
  }
  if (_do_bias) kernels::pad_bias(_bias.data(), static_cast<int>(_bias.size()), _packed_bias);
}

void Conv1x1::SetMaxBufferSize(int max_buffer_size) {
  _max_buffer_size = max_buffer_size;
  _output.resize(get_out_channels(), max_buffer_size);
}

kernels::Source Conv1x1::source(const float* x, std::ptrdiff_t ldx) const {
  return kernels::Source{_packed.data(), x, ldx, static_cast<int>(_weight.cols())};
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input, int num_frames) const {
  Eigen::MatrixXf result(get_out_channels(), num_frames);
  if (_is_depthwise) {
    result = _depthwise_weight.asDiagonal() * input.leftCols(num_frames);
  } else {
    result.noalias() = _weight * input.leftCols(num_frames);
  }
  if (_do_bias) result.colwise() += _bias;
  return result;
}

void Conv1x1::process_into(const float* x, std::ptrdiff_t ldx, int n, const float* init, std::ptrdiff_t ldinit,
                           float* y, std::ptrdiff_t ldy) const {
  if (n <= 0) return;
  if (_is_depthwise) {
    for (int j = 0; j < n; ++j) {
      const float* xc = x + j * ldx;
      float* yc = y + j * ldy;
      for (int c = 0; c < _channels; ++c) {
        float v = xc[c] * _depthwise_weight(c);
        if (_do_bias) v += _bias(c);
        if (init) v += init[j * ldinit + c];
        yc[c] = v;
      }
    }
    return;
  }
  const kernels::Source src = source(x, ldx);
  kernels::GemmArgs args;
  args.rows = static_cast<int>(_weight.rows());
  args.cols = n;
  args.sources = &src;
  args.num_sources = 1;
  args.bias = padded_bias();
  args.init = init;
  args.ldinit = ldinit;
  args.y = y;
  args.ldy = ldy;
  kernels::active().gemm(args);
}

void Conv1x1::process_(const ConstStridedView& input, int num_frames) {
  if (num_frames > _max_buffer_size) throw_block_too_large(num_frames, _max_buffer_size);
  process_into(input.data(), input.outerStride(), num_frames, nullptr, 0, _output.data(), _output.rows());
}

}  // namespace nam
