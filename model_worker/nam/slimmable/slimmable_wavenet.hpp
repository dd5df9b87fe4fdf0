// A WaveNet whose layer arrays can run narrower than their full width ("slimmable" layer
// arrays with the method "slice_channels_uniform"). The model keeps the full configuration and
// weights and builds an inner model from a sliced copy for the widths selected.
#pragma once

#include <memory>
#include <vector>

#include "nam/get_dsp.hpp"
#include "nam/slimmable/slimmable_model.hpp"
#include "nam/wavenet/params.hpp"

namespace nam::slimmable_wavenet {

class SlimmableWavenet : public DSP, public SlimmableModel {
 public:
  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_arrays,
                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                   bool with_head, json condition_dsp, std::vector<float> weights, double expected_sample_rate);

  void prewarm() override;
  NAM_REALTIME void process(float** input, float** output, int num_frames) override;
  void Reset(double sample_rate, int max_buffer_size) override;
  int PrewarmSamples() override { return 0; }
  void SetSlimmableSize(double size) override;

  const std::vector<int>& current_channels() const { return _current_channels; }
  DSP* inner() { return _model.get(); }

 private:
  void _rebuild_model(const std::vector<int>& channels);

  std::vector<wavenet::LayerArrayParams> _layer_arrays;
  std::vector<std::vector<int>> _allowed;
  int _in_channels;
  float _head_scale;
  bool _with_head;
  json _condition_dsp;
  std::vector<float> _weights;
  std::unique_ptr<DSP> _model;
  std::vector<int> _current_channels;
  int _max_buffer_size = 0;
  double _sample_rate = 0.0;
};

class SlimmableWavenetConfig : public ModelConfig {
 public:
  explicit SlimmableWavenetConfig(json config) : _config(std::move(config)) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

 private:
  json _config;
};

std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

}  // namespace nam::slimmable_wavenet
