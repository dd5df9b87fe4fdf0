// The convolutional architecture ("ConvNet"): kernel-2 dilated convolution blocks with an
// optional batch normalisation and an activation, then a linear head.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "nam/activations.hpp"
#include "nam/conv1d.hpp"
#include "nam/dsp.hpp"
#include "nam/get_dsp.hpp"

namespace nam::convnet {

// Per-channel affine map folded from the running statistics at load time.
class BatchNorm {
 public:
  BatchNorm() = default;
  BatchNorm(int dim, weights_it& weights);
  void process_(Eigen::MatrixXf& x, long i_start, long i_end) const;

 private:
  Eigen::VectorXf scale;
  Eigen::VectorXf loc;
};

class ConvNetBlock {
 public:
  void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                    const activations::ActivationConfig& activation, int groups, weights_it& weights);
  void SetMaxBufferSize(int max_buffer_size);
  NAM_REALTIME void Process(const Eigen::MatrixXf& input, int num_frames);
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end);
  Eigen::Block<Eigen::MatrixXf, -1, -1, true> GetOutput(int num_frames) { return output.leftCols(num_frames); }
  const Eigen::MatrixXf& output_matrix() const { return output; }
  long get_out_channels() const { return conv.get_out_channels(); }

  // Values one block takes from the weight vector.
  static double count_weights(int in_channels, int out_channels, bool batchnorm, int groups);

 private:
  Conv1D conv;
  BatchNorm batchnorm;
  bool _batchnorm = false;
  std::shared_ptr<activations::Activation> activation;
  Eigen::MatrixXf output;
};

class _Head {
 public:
  _Head() = default;
  _Head(int channels, int out_channels, weights_it& weights);
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long i_end) const;
  // The allocation-free form used while processing: output columns [0, n) from input
  // columns [0, n).
  NAM_REALTIME void process_block(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int n) const;

 private:
  Eigen::MatrixXf weight;
  Eigen::VectorXf bias;
};

class ConvNet : public Buffer {
 public:
  ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
          const activations::ActivationConfig& activation, std::vector<float>& weights, double expected_sample_rate,
          int groups = 1);
  NAM_REALTIME void process(float** input, float** output, int num_frames) override;
  int PrewarmSamples() override { return _prewarm_samples; }
  void SetMaxBufferSize(int max_buffer_size) override;

 private:
  std::vector<ConvNetBlock> _blocks;
  Eigen::MatrixXf _block_input;  // in_channels x max buffer size: the current input window
  Eigen::MatrixXf _head_output;
  _Head _head;
  int _prewarm_samples = 0;
};

class ConvNetConfig : public ModelConfig {
 public:
  int channels = 0;
  std::vector<int> dilations;
  bool batchnorm = false;
  activations::ActivationConfig activation;
  int groups = 1;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

ConvNetConfig parse_config_json(const json& config);
std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

extern ConfigParserHelper _register_ConvNet;

}  // namespace nam::convnet
