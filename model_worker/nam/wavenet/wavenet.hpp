// The generic WaveNet model and its configuration ("WaveNet" architecture).
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <optional>
#include <vector>

#include "nam/get_dsp.hpp"
#include "nam/wavenet/layer_array.hpp"
#include "nam/wavenet/params.hpp"

namespace nam::wavenet {

class WaveNet : public DSP {
 public:
  WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
          std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
          double expected_sample_rate);
  ~WaveNet() override = default;

  NAM_REALTIME void process(float** input, float** output, int num_frames) override;
  int PrewarmSamples() override { return _prewarm_samples; }
  void SetMaxBufferSize(int max_buffer_size) override;
  void set_weights_(std::vector<float>& weights);
  float GetHeadScale() const { return _head_scale; }

 protected:
  virtual void _process_condition(int num_frames);
  virtual void _set_condition_array(float** input, int num_frames);
  virtual int _get_condition_dim() const { return in_channels; }

  Eigen::MatrixXf _condition_input;
  Eigen::MatrixXf _condition_output;
  std::unique_ptr<DSP> _condition_dsp;
  std::vector<std::vector<float>> _condition_input_buffers;
  std::vector<std::vector<float>> _condition_output_buffers;
  std::vector<float*> _condition_input_ptrs;
  std::vector<float*> _condition_output_ptrs;
  std::vector<detail::LayerArray> _layer_arrays;
  float _head_scale;
  std::unique_ptr<detail::Head> _post_stack_head;
  Eigen::MatrixXf _head_input;
  int _prewarm_samples = 0;
};

class WaveNetConfig : public ModelConfig {
 public:
  int in_channels = 1;
  std::vector<LayerArrayParams> layers;
  float head_scale = 1.0f;
  bool with_head = false;
  std::optional<HeadParams> head;
  std::unique_ptr<DSP> condition_dsp;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

WaveNetConfig parse_config_json(const json& config, double expected_sample_rate);
std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

// Special shapes that other model units build instead of the generic WaveNet. A unit that
// provides one installs its hooks at start-up; unset hooks leave the route closed.
struct Routes {
  // Configurations whose layer arrays ask for slimming ("slimmable" with a "method").
  std::unique_ptr<ModelConfig> (*slimmable_config)(const json& config, double expected_sample_rate) = nullptr;
  // The fixed fast-path shape: JSON test, its configuration, the parsed test and the model.
  bool (*fast_shape)(const json& config, int* channels) = nullptr;
  std::unique_ptr<ModelConfig> (*fast_config)(const json& config, double expected_sample_rate) = nullptr;
  bool (*fast_shape_parsed)(const WaveNetConfig& config, int* channels) = nullptr;
  std::unique_ptr<DSP> (*fast_create)(int channels, std::vector<float> weights, double expected_sample_rate) = nullptr;
};
Routes& routes();

}  // namespace nam::wavenet
