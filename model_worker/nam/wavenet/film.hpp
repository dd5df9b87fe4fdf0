// Feature-wise linear modulation and the two two-input activations of the WaveNet layer.
#pragma once

#include <Eigen/Dense>
#include <memory>

#include "nam/activations.hpp"
#include "nam/conv1x1.hpp"

namespace nam {

using StridedView = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

class FiLM {
 public:
  FiLM(int condition_size, int input_size, bool shift, int groups);
  void set_weights_(weights_it& weights) { _cond_to_scale_shift.set_weights_(weights); }
  std::int64_t get_num_weights() const { return _cond_to_scale_shift.get_num_weights(); }
  void SetMaxBufferSize(int max_buffer_size);
  NAM_REALTIME void Process(const ConstStridedView& input, const ConstStridedView& condition, int num_frames);
  NAM_REALTIME void Process_(StridedView input, const ConstStridedView& condition, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _output; }

 private:
  Conv1x1 _cond_to_scale_shift;
  Eigen::MatrixXf _output;
  bool _do_shift;
  int _input_size;
};

}  // namespace nam

namespace nam::gating_activations {

class GatingActivation {
 public:
  GatingActivation(std::shared_ptr<activations::Activation> input_activation,
                   std::shared_ptr<activations::Activation> gating_activation, int channels);
  // Rows 0..channels-1 of each column become act(top) x gate(bottom); the column holds
  // 2 x channels rows.
  NAM_REALTIME void apply(float* mixed, int num_frames);

 private:
  std::shared_ptr<activations::Activation> _input_activation;
  std::shared_ptr<activations::Activation> _gating_activation;
  int _channels;
  Eigen::VectorXf _input_scratch;
  Eigen::VectorXf _gate_scratch;
};

class BlendingActivation {
 public:
  BlendingActivation(std::shared_ptr<activations::Activation> activation,
                     std::shared_ptr<activations::Activation> blending_activation, int channels);
  // Rows 0..channels-1 of each column become a + w x (act(a) - a) with w = blend(bottom).
  NAM_REALTIME void apply(float* mixed, int num_frames);

 private:
  std::shared_ptr<activations::Activation> _activation;
  std::shared_ptr<activations::Activation> _blending_activation;
  int _channels;
  Eigen::VectorXf _pre_activation;
  Eigen::VectorXf _activated;
  Eigen::VectorXf _blend;
};

}  // namespace nam::gating_activations
