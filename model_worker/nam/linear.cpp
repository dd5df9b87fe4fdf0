/*
 * Turns a JSON configuration into a LinearConfig, whose create passes the stored shape and the
 * weights to a new Linear. The static helper at the end ties create_config to the architecture
 * name.
 */
#include "nam/linear.hpp"

#include "nam/json_util.hpp"

namespace nam::linear {

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double expected_sample_rate) {
  return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, weights, expected_sample_rate);
}

LinearConfig parse_config_json(const json& config) {
  LinearConfig out;
  // Both keys must be present, as at throws without them.
  out.receptive_field = json_int(config.at("receptive_field"));
  out.bias = config.at("bias").get<bool>();
  out.in_channels = json_int(config, "in_channels", 1);
  out.out_channels = json_int(config, "out_channels", 1);
  return out;
}

std::unique_ptr<ModelConfig> create_config(const json& config, double) {
  return std::make_unique<LinearConfig>(parse_config_json(config));
}

ConfigParserHelper _register_Linear("Linear", create_config);

}  // namespace nam::linear
