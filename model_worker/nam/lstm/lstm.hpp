// The recurrent architecture ("LSTM"): a stack of LSTM cells stepped once per sample and a
// linear head on the last cell's hidden state.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "nam/dsp.hpp"
#include "nam/get_dsp.hpp"

namespace nam::lstm {

class LSTMCell {
 public:
  LSTMCell(int input_size, int hidden_size, weights_it& weights);
  NAM_REALTIME void process_(const Eigen::VectorXf& x);
  // Allocation-free step on a raw input of input_size values.
  NAM_REALTIME void step(const float* x);
  // `frames` steps on the inputs at x + t * x_stride; the hidden state after step t goes to
  // hseq + t * hidden_size. Allocation-free.
  // With `head`, also the head's outputs of every step.
  struct Head {
    const float* w = nullptr;  // rows x H, row-major
    const float* b = nullptr;
    int rows = 0;
    float* const* out = nullptr;
    int offset = 0;
  };
  NAM_REALTIME void run(const float* x, int x_stride, float* hseq, int frames, const Head* head = nullptr);
  Eigen::VectorXf get_hidden_state() const { return _xh.tail(_hidden_size); }
  const float* hidden() const { return _xh.data() + _input_size; }
  int hidden_size() const { return _hidden_size; }

  static double count_weights(int input_size, int hidden_size);

 private:
  Eigen::MatrixXf _w;   // 4H x (I + H), gate blocks: input, forget, cell candidate, output
  Eigen::VectorXf _b;   // 4H
  Eigen::VectorXf _xh;  // I + H: current input, then the hidden state
  Eigen::VectorXf _ifgo;
  Eigen::VectorXf _c;   // cell state
  // The gate matrix and bias again, rows padded for the step kernel.
  std::vector<float> _packed_w;
  std::vector<float> _packed_b;
  std::vector<float> _gates;
  // For the block kernel, from a 64-byte boundary inside the buffer (see aligned()): the bias,
  // then the input and the recurrent columns of 4H rows.
  std::vector<float> _block;
  int _rows = 0;
  int _input_size;
  int _hidden_size;
};

class LSTM : public DSP {
 public:
  LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size, std::vector<float>& weights,
       double expected_sample_rate);
  NAM_REALTIME void process(float** input, float** output, int num_frames) override;
  int PrewarmSamples() override;

 protected:
  NAM_REALTIME void _process_sample();

  Eigen::MatrixXf _head_weight;
  Eigen::VectorXf _head_bias;
  std::vector<LSTMCell> _layers;
  Eigen::VectorXf _input;
  Eigen::VectorXf _output;

 private:
  // Blocks run cell by cell over chunks of this many frames.
  static constexpr int kChunk = 128;
  std::vector<float> _chunk_in;   // kChunk x input size
  std::vector<float> _chunk_seq;  // two kChunk x H hidden sequences, layer by layer (64-byte aligned use)
  std::vector<float> _head_rows;  // the head weight, row-major
};

class LSTMConfig : public ModelConfig {
 public:
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

LSTMConfig parse_config_json(const json& config);
std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

extern ConfigParserHelper _register_LSTM;

}  // namespace nam::lstm
