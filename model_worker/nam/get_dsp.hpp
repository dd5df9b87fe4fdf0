// Loading `.nam` model documents: versions, collected document parts, the architecture
// registry and the model factory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/dsp.hpp"

namespace nam {

using json = nlohmann::json;

// Both bounds are inclusive and are parsed anew on each check, so they must stay full three-part
// versions. A newer patch than the latest still loads, a newer minor does not.
inline constexpr const char* EARLIEST_SUPPORTED_NAM_FILE_VERSION = "0.5.0";
inline constexpr const char* LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION = "0.7.0";

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string toString() const;
};

Version ParseVersion(const std::string& text);
void verify_config_version(std::string text);

// The parts of one document, owned independently of the JSON they came from. After
// get_dsp(dspData&) has reached model creation, weights has been moved from and must be refilled
// before another load.
struct dspData {
  std::string version;
  std::string architecture;
  json config;
  json metadata;
  std::vector<float> weights;
  double expected_sample_rate = -1.0;
};

// Empty optionals keep "not stated" apart from a real level of 0.0.
struct ModelMetadata {
  std::string version;
  double sample_rate = -1.0;
  std::optional<double> loudness;
  std::optional<double> input_level;
  std::optional<double> output_level;
};

class ModelConfig {
 public:
  virtual ~ModelConfig() = default;
  // Takes the weights by value, so a caller can move them in without a copy. A null result is
  // refused by create_dsp.
  virtual std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) = 0;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const json& config, double expected_sample_rate)>;

// One process-wide map from architecture name to parser. Names are matched exactly, and each can
// be registered once.
class ConfigParserRegistry {
 public:
  static ConfigParserRegistry& instance();
  void registerParser(const std::string& name, ConfigParser parser);
  std::unique_ptr<ModelConfig> parse(const std::string& name, const json& config, double expected_sample_rate) const;
  bool has(const std::string& name) const { return parsers_.count(name) != 0; }

 private:
  std::unordered_map<std::string, ConfigParser> parsers_;
};

// The constructor does all the work and the object keeps no state; defining one at namespace scope
// registers a parser at start-up.
class ConfigParserHelper {
 public:
  ConfigParserHelper(const std::string& name, ConfigParser parser);
};

std::vector<float> GetWeights(const json& document);
double get_sample_rate_from_nam_file(const json& document);

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path);
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& out);
std::unique_ptr<DSP> get_dsp(const json& document);
std::unique_ptr<DSP> get_dsp(const json& document, dspData& out);
// The argument is not const because its weights are moved into the model.
std::unique_ptr<DSP> get_dsp(dspData& data);

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const json& config,
                                                     double expected_sample_rate);
std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata);

}  // namespace nam
