#include "nam/conv1d.hpp"

#include "nam/load_budget.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nam {

void RingBuffer::Reset(int channels, int max_buffer_size) {
  _max_buffer_size = max_buffer_size;
  _storage = Eigen::MatrixXf::Zero(channels, 2 * _max_lookback + max_buffer_size);
  _write_pos = _max_lookback;
}

void RingBuffer::Rewind() {
  if (_max_lookback > 0) {
    const Eigen::Index rows = _storage.rows();
    // Source and destination never overlap: a rewind only happens past 2 x max lookback.
    std::memmove(_storage.data(), _storage.data() + (_write_pos - _max_lookback) * rows,
                 sizeof(float) * static_cast<std::size_t>(rows * _max_lookback));
    _write_pos = _max_lookback;
  } else {
    _write_pos = 0;
  }
}

void RingBuffer::Write(const Eigen::MatrixXf& input, int num_frames) {
  Write(input.data(), input.rows(), num_frames);
}

void RingBuffer::Write(const float* input, std::ptrdiff_t ld, int num_frames) {
  if (num_frames > _max_buffer_size) throw_block_too_large(num_frames, _max_buffer_size);
  if (NeedsRewind(num_frames)) Rewind();
  const Eigen::Index rows = _storage.rows();
  float* dst = _storage.data() + _write_pos * rows;
  if (ld == rows) {
    std::memcpy(dst, input, sizeof(float) * static_cast<std::size_t>(rows * num_frames));
  } else {
    for (int j = 0; j < num_frames; ++j) std::memcpy(dst + j * rows, input + j * ld, sizeof(float) * rows);
  }
}

Eigen::Block<Eigen::MatrixXf> RingBuffer::Read(int num_frames, std::int64_t lookback) {
  return _storage.block(0, _write_pos - lookback, _storage.rows(), num_frames);
}

Conv1D::Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups) {
  set_size_(in_channels, out_channels, kernel_size, bias != 0, dilation, groups);
}

void Conv1D::set_size_(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups) {
  if (groups < 1) throw std::runtime_error("numGroups (" + std::to_string(groups) + ") must be at least 1");
  if (in_channels < 1 || out_channels < 1) {
    throw std::runtime_error("Conv1D channel counts must be positive (in_channels " + std::to_string(in_channels) +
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
  if (kernel_size < 0) throw std::runtime_error("Conv1D kernel_size must not be negative");
  if (dilation < 0) throw std::runtime_error("Conv1D dilation must not be negative");
  if (kernel_size > 0 && static_cast<std::int64_t>(dilation) * (kernel_size - 1) > kMaxLookback) {
    throw std::runtime_error("Conv1D dilation x (kernel_size - 1) exceeds the longest supported history of " +
                             std::to_string(kMaxLookback) + " frames");
  }
  nam::load_budget::take(static_cast<std::size_t>(out_channels), static_cast<std::size_t>(in_channels),
                         static_cast<std::size_t>(kernel_size));
  _dilation = dilation;
  _groups = groups;
  _in_channels = in_channels;
  _out_channels = out_channels;
  _is_depthwise = in_channels == out_channels && groups == in_channels;
  if (_is_depthwise) {
    _depthwise_weight.assign(static_cast<std::size_t>(kernel_size), Eigen::VectorXf::Zero(in_channels));
    _weight.clear();
    _depthwise_channels = in_channels;
  } else {
    _weight.assign(static_cast<std::size_t>(kernel_size), Eigen::MatrixXf::Zero(out_channels, in_channels));
    _depthwise_weight.clear();
    _depthwise_channels = 0;
  }
  if (bias) {
    _bias = Eigen::VectorXf::Zero(out_channels);
  } else {
    _bias.resize(0);
  }
  _sources.resize(static_cast<std::size_t>(kernel_size));
  repack_();
}

std::int64_t Conv1D::get_in_channels() const {
  if (_is_depthwise) return _depthwise_channels;
  return _weight.empty() ? 0 : _weight[0].cols();
}

std::int64_t Conv1D::get_out_channels() const {
  if (_is_depthwise) return _depthwise_channels;
  return _weight.empty() ? 0 : _weight[0].rows();
}

std::int64_t Conv1D::get_num_weights() const {
  const std::int64_t k = get_kernel_size();
  if (_is_depthwise) return _bias.size() + static_cast<std::int64_t>(_depthwise_channels) * k;
  return _bias.size() + k * _out_channels * static_cast<std::int64_t>(_in_channels) / _groups;
}

void Conv1D::set_weights_(weights_it& weights) {
  const std::int64_t k = get_kernel_size();
  if (_is_depthwise) {
    for (int c = 0; c < _depthwise_channels; ++c) {
      for (std::int64_t t = 0; t < k; ++t) _depthwise_weight[t](c) = *(weights++);
    }
  } else {
    const int out_g = _out_channels / _groups;
    const int in_g = _in_channels / _groups;
    for (int g = 0; g < _groups; ++g) {
      for (int j = 0; j < out_g; ++j) {
        for (int i = 0; i < in_g; ++i) {
          for (std::int64_t t = 0; t < k; ++t) _weight[t](g * out_g + j, g * in_g + i) = *(weights++);
        }
      }
    }
  }
  for (Eigen::Index c = 0; c < _bias.size(); ++c) _bias(c) = *(weights++);
  repack_();
}

void Conv1D::set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool bias,
                                   int groups, weights_it& weights) {
  set_size_(in_channels, out_channels, kernel_size, bias, dilation, groups);
  set_weights_(weights);
}

void Conv1D::repack_() {
  _packed.clear();
  std::vector<float> one;
  for (const auto& w : _weight) {
    kernels::pack_weights(w.data(), static_cast<int>(w.rows()), static_cast<int>(w.cols()), w.rows(), one);
    _packed.insert(_packed.end(), one.begin(), one.end());
  }
  if (_bias.size() > 0) kernels::pad_bias(_bias.data(), static_cast<int>(_bias.size()), _packed_bias);
}

void Conv1D::SetMaxBufferSize(int max_buffer_size) {
  _max_buffer_size = max_buffer_size;
  const std::int64_t k = get_kernel_size();
  _input_buffer.SetMaxLookback(k > 0 ? static_cast<std::int64_t>(_dilation) * (k - 1) : 0);
  _input_buffer.Reset(_in_channels, max_buffer_size);
  _output = Eigen::MatrixXf::Zero(_out_channels, max_buffer_size);
}

const kernels::Source* Conv1D::begin_block_(const float* input, std::ptrdiff_t ld, int num_frames) {
  _input_buffer.Write(input, ld, num_frames);
  const std::int64_t k = get_kernel_size();
  const std::size_t tap_size = kernels::packed_size(_out_channels, _in_channels);
  for (std::int64_t t = 0; t < k; ++t) {
    _sources[t] = kernels::Source{_packed.data() + t * tap_size, _input_buffer.ReadPointer((k - 1 - t) * _dilation),
                                  _in_channels, _in_channels};
  }
  return _sources.data();
}

void Conv1D::Process(const Eigen::MatrixXf& input, int num_frames) {
  Process(input.data(), input.rows(), num_frames);
}

void Conv1D::Process(const float* input, std::ptrdiff_t ld, int num_frames) {
  if (num_frames <= 0) return;
  if (num_frames > _max_buffer_size) throw_block_too_large(num_frames, _max_buffer_size);
  const std::int64_t k = get_kernel_size();
  if (_is_depthwise) {
    _input_buffer.Write(input, ld, num_frames);
    const int c_count = _depthwise_channels;
    float* out = _output.data();
    std::fill(out, out + static_cast<std::ptrdiff_t>(c_count) * num_frames, 0.0f);
    for (std::int64_t t = 0; t < k; ++t) {
      const float* in = _input_buffer.ReadPointer((k - 1 - t) * _dilation);
      const float* w = _depthwise_weight[t].data();
      for (int j = 0; j < num_frames; ++j) {
        for (int c = 0; c < c_count; ++c) out[j * c_count + c] += w[c] * in[j * c_count + c];
      }
    }
    if (_bias.size() > 0) _output.leftCols(num_frames).colwise() += _bias;
    _input_buffer.Advance(num_frames);
    return;
  }
  const kernels::Source* sources = begin_block_(input, ld, num_frames);
  kernels::GemmArgs args;
  args.rows = _out_channels;
  args.cols = num_frames;
  args.sources = sources;
  args.num_sources = static_cast<int>(k);
  args.bias = padded_bias();
  args.y = _output.data();
  args.ldy = _out_channels;
  kernels::active().gemm(args);
  finish_block_(num_frames);
}

void Conv1D::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start,
                      std::int64_t ncols, std::int64_t j_start) const {
  const std::int64_t k = get_kernel_size();
  if (ncols <= 0) return;
  if (i_start - (k > 0 ? (k - 1) * _dilation : 0) < 0 || i_start + ncols > input.cols() ||
      j_start + ncols > output.cols()) {
    throw std::invalid_argument("Conv1D::process_: columns outside the given matrices");
  }
  auto out = output.middleCols(j_start, ncols);
  out.setZero();
  for (std::int64_t t = 0; t < k; ++t) {
    const auto in = input.middleCols(i_start - (k - 1 - t) * _dilation, ncols);
    if (_is_depthwise) {
      out.noalias() += _depthwise_weight[t].asDiagonal() * in;
    } else {
      out.noalias() += _weight[t] * in;
    }
  }
  if (_bias.size() > 0) out.colwise() += _bias;
}

}  // namespace nam
