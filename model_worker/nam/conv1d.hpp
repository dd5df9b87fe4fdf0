// Causal dilated one-dimensional convolution over a ring buffer of recent input columns.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "nam/conv1x1.hpp"
#include "nam/dsp.hpp"
#include "nam/kernels/kernels.hpp"

namespace nam {

class RingBuffer {
 public:
  void Reset(int channels, int max_buffer_size);
  void Write(const Eigen::MatrixXf& input, int num_frames);
  // Columns of `channels` contiguous floats, ld floats apart.
  void Write(const float* input, std::ptrdiff_t ld, int num_frames);
  bool NeedsRewind(int num_frames) const { return _storage.cols() < _write_pos + num_frames; }
  void Rewind();
  Eigen::Block<Eigen::MatrixXf> Read(int num_frames, std::int64_t lookback);
  const float* ReadPointer(std::int64_t lookback) const { return _storage.data() + (_write_pos - lookback) * _storage.rows(); }
  void Advance(int num_frames) { _write_pos += num_frames; }
  void SetMaxLookback(std::int64_t max_lookback) { _max_lookback = max_lookback; }
  std::int64_t GetMaxLookback() const { return _max_lookback; }
  std::int64_t GetWritePosition() const { return _write_pos; }
  int GetMaxBufferSize() const { return _max_buffer_size; }
  Eigen::Index GetColumns() const { return _storage.cols(); }

 private:
  Eigen::MatrixXf _storage;
  std::int64_t _write_pos = 0;
  std::int64_t _max_lookback = 0;
  int _max_buffer_size = 0;
};

class Conv1D {
 public:
  // Longest history (dilation x (kernel size - 1)) a convolution may ask for.
  static constexpr std::int64_t kMaxLookback = 1 << 18;

  Conv1D() = default;
  Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups);

  void set_size_(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups);
  void set_weights_(weights_it& weights);
  void set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool bias, int groups,
                             weights_it& weights);
  void SetMaxBufferSize(int max_buffer_size);

  std::int64_t get_kernel_size() const { return _is_depthwise ? static_cast<std::int64_t>(_depthwise_weight.size())
                                                              : static_cast<std::int64_t>(_weight.size()); }
  std::int64_t get_in_channels() const;
  std::int64_t get_out_channels() const;
  std::int64_t get_num_weights() const;
  int get_dilation() const { return _dilation; }

  NAM_REALTIME void Process(const Eigen::MatrixXf& input, int num_frames);
  NAM_REALTIME void Process(const float* input, std::ptrdiff_t ld, int num_frames);
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t ncols,
                std::int64_t j_start) const;

  // Split form of Process for fused kernels (general mode only): writes the block into the
  // history and returns the tap sources; finish_block_ advances the history afterwards.
  NAM_REALTIME const kernels::Source* begin_block_(const float* input, std::ptrdiff_t ld, int num_frames);
  NAM_REALTIME void finish_block_(int num_frames) { _input_buffer.Advance(num_frames); }
  const float* padded_bias() const { return _bias.size() > 0 ? _packed_bias.data() : nullptr; }
  bool is_depthwise() const { return _is_depthwise; }
  // Weight tap t (general mode), out x in, column-major.
  const Eigen::MatrixXf& tap(std::size_t t) const { return _weight[t]; }

  Eigen::MatrixXf& GetOutput() { return _output; }
  const Eigen::MatrixXf& GetOutput() const { return _output; }
  int GetMaxBufferSize() const { return _max_buffer_size; }

 private:
  void repack_();

  std::vector<Eigen::MatrixXf> _weight;
  std::vector<Eigen::VectorXf> _depthwise_weight;
  bool _is_depthwise = false;
  int _depthwise_channels = 0;
  Eigen::VectorXf _bias;
  int _dilation = 1;
  int _groups = 1;
  RingBuffer _input_buffer;
  Eigen::MatrixXf _output;
  int _max_buffer_size = 0;
  int _in_channels = 0;
  int _out_channels = 0;
  std::vector<float> _packed;  // kernel_size packed taps, one after the other
  std::vector<float> _packed_bias;
  std::vector<kernels::Source> _sources;
};

}  // namespace nam
