// Configuration of the linear (FIR) architecture, registered as "Linear".
#pragma once

#include "nam/get_dsp.hpp"

namespace nam::linear {

class LinearConfig : public ModelConfig {
 public:
  int receptive_field = 0;
  bool bias = false;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

LinearConfig parse_config_json(const json& config);
std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

}  // namespace nam::linear
