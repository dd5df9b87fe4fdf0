// Pointwise (kernel size 1) convolution with optional bias and channel groups.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "nam/dsp.hpp"
#include "nam/kernels/kernels.hpp"

namespace nam {

using ConstStridedView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

class Conv1x1 {
 public:
  // Throws std::runtime_error for a group count below 1 or channel counts that are not
  // positive multiples of it.
  Conv1x1(int in_channels, int out_channels, bool bias, int groups);

  void set_weights_(weights_it& weights);
  void SetMaxBufferSize(int max_buffer_size);
  std::int64_t get_out_channels() const;
  std::int64_t get_in_channels() const;
  // Values set_weights_ takes.
  std::int64_t get_num_weights() const;

  Eigen::MatrixXf process(const Eigen::MatrixXf& input, int num_frames) const;
  NAM_REALTIME void process_(const ConstStridedView& input, int num_frames);
  // y = init + W x + bias for the first num_frames columns (init may be null). The output
  // may be any column-major block with ldy >= out channels.
  NAM_REALTIME void process_into(const float* x, std::ptrdiff_t ldx, int num_frames, const float* init,
                                 std::ptrdiff_t ldinit, float* y, std::ptrdiff_t ldy) const;

  Eigen::MatrixXf& GetOutput() { return _output; }
  const Eigen::MatrixXf& GetOutput() const { return _output; }
  bool is_depthwise() const { return _is_depthwise; }
  // The product as one source of a fused kernel call (not for depthwise layers).
  kernels::Source source(const float* x, std::ptrdiff_t ldx) const;
  // The weight matrix (empty in depthwise mode), out x in, column-major.
  const Eigen::MatrixXf& weight() const { return _weight; }
  const float* padded_bias() const { return _do_bias ? _packed_bias.data() : nullptr; }
  int max_buffer_size() const { return _max_buffer_size; }

 private:
  void repack_();

  Eigen::MatrixXf _weight;
  Eigen::VectorXf _depthwise_weight;
  bool _is_depthwise = false;
  int _channels = 0;
  Eigen::VectorXf _bias;
  int _num_groups = 1;
  Eigen::MatrixXf _output;
  bool _do_bias = false;
  int _max_buffer_size = 0;
  std::vector<float> _packed;
  std::vector<float> _packed_bias;
};

// Shared refusal for blocks larger than a component was sized for.
[[noreturn]] void throw_block_too_large(int num_frames, int max_buffer_size);

}  // namespace nam
