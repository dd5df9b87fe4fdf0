// One residual layer of a WaveNet layer array.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <memory>
#include <vector>

#include "nam/conv1d.hpp"
#include "nam/conv1x1.hpp"
#include "nam/wavenet/film.hpp"
#include "nam/wavenet/params.hpp"

namespace nam::wavenet::detail {

class Layer {
 public:
  explicit Layer(const LayerParams& params);
  Layer(Layer&&) = default;

  void set_weights_(weights_it& weights);
  std::int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_buffer_size);
  // With `head_sum` (head rows x num_frames, contiguous) the layer also adds its head
  // contribution into it.
  NAM_REALTIME void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames,
                            float* head_sum = nullptr);

  const Eigen::MatrixXf& GetOutputNextLayer() const { return _output_next_layer; }
  // The rows summed into the array's head: the mixed signal when the direct head flag is set.
  const Eigen::MatrixXf& GetHeadContribution() const { return _direct_head ? _mixed : _head_output; }
  int get_head_rows() const { return _head1x1 ? static_cast<int>(_head1x1->get_out_channels()) : _bottleneck; }
  std::int64_t get_kernel_size() const { return _conv.get_kernel_size(); }
  int get_dilation() const { return _conv.get_dilation(); }
  std::int64_t get_channels() const { return _conv.get_in_channels(); }

  // Whether the layer is dilated convolution + input mixin + tanh, the activated signal read
  // directly by the head and an optional plain layer 1x1: the shape the layer array can run on
  // planar signals (with the weights below) instead of calling Process.
  bool planar_ready() const;
  const Conv1D& conv() const { return _conv; }
  const Conv1x1& input_mixin() const { return _input_mixin; }
  const Conv1x1* layer1x1() const { return _layer1x1.get(); }
  int get_bottleneck() const { return _bottleneck; }

 private:
  Conv1D _conv;
  Conv1x1 _input_mixin;
  std::unique_ptr<Conv1x1> _layer1x1;
  std::unique_ptr<Conv1x1> _head1x1;
  Eigen::MatrixXf _mixed;
  Eigen::MatrixXf _output_next_layer;
  Eigen::MatrixXf _head_output;
  std::shared_ptr<activations::Activation> _activation;
  GatingMode _gating_mode;
  int _bottleneck;
  int _channels;
  bool _direct_head;
  bool _tanh_kernel;  // the activation is the kernel tanh: it can run inside the product
  std::unique_ptr<gating_activations::GatingActivation> _gating;
  std::unique_ptr<gating_activations::BlendingActivation> _blending;
  std::array<std::unique_ptr<FiLM>, kNumFilmSlots> _films;
  std::vector<kernels::Source> _fused_sources;  // taps + input mixin of the fused product
};

}  // namespace nam::wavenet::detail
