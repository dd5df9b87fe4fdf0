/*
 * Turns a model document, given as a path or as parsed JSON, into a prewarmed DSP. The path form
 * parses the file and passes it to the document form, which checks nesting and version and
 * collects the parts into a dspData. The dspData form checks again, reads the metadata, has the
 * registry parse the configuration and lets create_dsp build the model. Architectures register
 * during static initialization, so a load has to come after that. A refused document ends in an
 * exception, not in a null model.
 */
#include "nam/get_dsp.hpp"

#include "nam/json_bounds.hpp"
#include "nam/load_budget.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace nam {

namespace linear {
extern ConfigParserHelper _register_Linear;
}
namespace wavenet {
extern ConfigParserHelper _register_WaveNet;
}
namespace wavenet::a2_fast {
// A const object at namespace scope has internal linkage by default, so the defining unit must
// declare this flag extern as well, or the reference here does not link.
extern const bool _register_A2;
}
namespace convnet {
extern ConfigParserHelper _register_ConvNet;
}
namespace lstm {
extern ConfigParserHelper _register_LSTM;
}
namespace container {
extern ConfigParserHelper _register_SlimmableContainer;
}
namespace slimmable_wavenet {
extern const bool _register_SlimmableWavenet;
}

namespace {

// Taking the registration objects' addresses here makes the linker keep every architecture
// unit of the static library, whose start-up registration would otherwise be dropped. A new
// architecture unit (or a unit that installs WaveNet routes at start-up) adds its object here.
[[gnu::used]] const void* const kBuiltinArchitectures[] = {&linear::_register_Linear, &wavenet::_register_WaveNet,
                                                             &wavenet::a2_fast::_register_A2,
                                                             &convnet::_register_ConvNet,
                                                             &lstm::_register_LSTM,
                                                             &container::_register_SlimmableContainer,
                                                             &slimmable_wavenet::_register_SlimmableWavenet};

// The first differing field decides: 0.5.9 is less than 0.6.0 although its patch is larger. Equal
// versions are not less, so the earliest supported version itself is accepted.
bool version_less(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

}  // namespace

std::string Version::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Splits at the first two dots and gives the rest of the line to the third field. std::stoi reads
// a leading integer and ignores what follows it, so "0.5.2-x" gives 0, 5 and 2, while "0.5" leaves
// the last field empty and throws std::invalid_argument.
Version ParseVersion(const std::string& text) {
  std::istringstream in(text);
  std::string fields[3];
  std::getline(in, fields[0], '.');
  std::getline(in, fields[1], '.');
  std::getline(in, fields[2]);
  int values[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    try {
      values[i] = std::stoi(fields[i]);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("Invalid version string: " + text);
    } catch (const std::out_of_range&) {
      throw std::out_of_range("Version string out of range: " + text);
    }
  }
  // std::stoi accepts a minus sign, so negative numbers get this far and are refused here.
  if (values[0] < 0 || values[1] < 0 || values[2] < 0) {
    throw std::invalid_argument("Negative version component: " + text);
  }
  return Version{values[0], values[1], values[2]};
}

// With the present bounds 0.4.9 throws, 0.7.0 passes silently, 0.7.3 passes with a note on
// std::cerr, and 0.8.0 throws.
void verify_config_version(std::string text) {
  const Version v = ParseVersion(text);
  const Version earliest = ParseVersion(EARLIEST_SUPPORTED_NAM_FILE_VERSION);
  const Version latest = ParseVersion(LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION);
  if (version_less(v, earliest)) {
    throw std::runtime_error("Model config is an unsupported version " + text + ". The earliest supported version is " +
                             EARLIEST_SUPPORTED_NAM_FILE_VERSION +
                             ". Try either converting the model to a more recent version, or update your version of "
                             "the NAM plugin.");
  }
  if (v.major > latest.major || v.minor > latest.minor) {
    throw std::runtime_error("Model config is an unsupported version " + text +
                             ". The latest fully-supported version is " + LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION);
  }
  if (v.major == latest.major && v.minor == latest.minor && v.patch > latest.patch) {
    std::cerr << "Model config is a partially-supported version " << text << ". The latest fully-supported version is "
              << LATEST_FULLY_SUPPORTED_NAM_FILE_VERSION << ". Continuing with partial support." << std::endl;
  }
}

ConfigParserRegistry& ConfigParserRegistry::instance() {
  // Built on the first call, so a registration from another unit's static initialization finds a
  // constructed map whatever order the units start in.
  static ConfigParserRegistry registry;
  return registry;
}

void ConfigParserRegistry::registerParser(const std::string& name, ConfigParser parser) {
  // A duplicate name throws instead of replacing the parser. Thrown from a ConfigParserHelper at
  // namespace scope, the exception ends the program before main.
  if (parsers_.count(name) != 0) throw std::runtime_error("Config parser already registered for: " + name);
  parsers_.emplace(name, std::move(parser));
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse(const std::string& name, const json& config,
                                                         double expected_sample_rate) const {
  const auto it = parsers_.find(name);
  if (it == parsers_.end()) throw std::runtime_error("No config parser registered for architecture: " + name);
  // The parser's result is passed on as it is; create_dsp refuses a null one.
  return it->second(config, expected_sample_rate);
}

ConfigParserHelper::ConfigParserHelper(const std::string& name, ConfigParser parser) {
  ConfigParserRegistry::instance().registerParser(name, std::move(parser));
}

std::vector<float> GetWeights(const json& document) {
  if (!document.is_object() || !document.contains("weights")) {
    throw std::runtime_error("Corrupted model file is missing weights.");
  }
  return document.at("weights").get<std::vector<float>>();
}

double get_sample_rate_from_nam_file(const json& document) {
  if (document.is_object() && document.contains("sample_rate")) return document.at("sample_rate").get<double>();
  // -1.0 marks a rate the document does not state. A key that is present but null raises the JSON
  // library's type error instead.
  return -1.0;
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path) {
  dspData scratch;
  return get_dsp(path, scratch);
}

std::unique_ptr<DSP> get_dsp(const std::filesystem::path& path, dspData& out) {
  // The error_code overload does not throw for a bad path, so a missing file and a failed status
  // query end in the same message.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw std::runtime_error("Config file doesn't exist!\n");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Config file could not be opened: " + path.string());
  const json document = parse_document(in);
  return get_dsp(document, out);
}

std::unique_ptr<DSP> get_dsp(const json& document) {
  dspData scratch;
  return get_dsp(document, scratch);
}

std::unique_ptr<DSP> get_dsp(const json& document, dspData& out) {
  check_document_nesting(document);
  verify_config_version(document.at("version").get<std::string>());
  const json& architecture = document.at("architecture");
  const json& config = document.at("config");
  // Read before out is touched, so a document without weights leaves the caller's structure as it
  // was.
  std::vector<float> weights = GetWeights(document);
  out.version = document.at("version").get<std::string>();
  out.architecture = architecture.get<std::string>();
  out.config = copy_document(config);
  out.metadata = document.contains("metadata") ? copy_document(document.at("metadata")) : json();
  out.weights = std::move(weights);
  out.expected_sample_rate = get_sample_rate_from_nam_file(document);
  // The dspData form moves the weights out of its argument. Passing this second copy keeps out
  // complete for the caller after the model is built.
  dspData copy{out.version, out.architecture, copy_document(out.config), copy_document(out.metadata), out.weights,
               out.expected_sample_rate};
  return get_dsp(copy);
}

std::unique_ptr<DSP> get_dsp(dspData& data) {
  // Every document ends up here, nested ones (container submodels, condition models) too.
  const NestedModelGuard nesting;
  // Repeated because a caller can enter with a dspData that was never checked as a document. The
  // configuration counts as level 0 here, while inside a whole document it lies at level 1.
  check_document_nesting(data.config);
  check_document_nesting(data.metadata);
  verify_config_version(data.version);
  ModelMetadata metadata;
  metadata.version = data.version;
  metadata.sample_rate = data.expected_sample_rate;
  if (!data.metadata.is_null() && data.metadata.is_object()) {
    auto read = [&](const char* key, std::optional<double>& target) {
      // A missing or null key leaves the optional empty, and create_dsp then skips the matching
      // setter.
      if (data.metadata.contains(key) && !data.metadata.at(key).is_null()) target = data.metadata.at(key).get<double>();
    };
    read("loudness", metadata.loudness);
    read("input_level_dbu", metadata.input_level);
    read("output_level_dbu", metadata.output_level);
  }
  // The weights bound the layer memory, as for a binary model: 256 floats per weight (64 per
  // byte of its binary form) and a fixed allowance, taken before any layer is sized.
  const load_budget::Scope budget(256 * data.weights.size() + (std::size_t{1} << 20));
  // The budget object lives until this function returns, so it spans parsing, construction and
  // prewarming. For 1,000 weights it is opened with 256,000 + 1,048,576 = 1,304,576.
  auto config = ConfigParserRegistry::instance().parse(data.architecture, data.config, data.expected_sample_rate);
  return create_dsp(std::move(config), std::move(data.weights), metadata);
}

// Stops at the configuration, with no version check and no weights; the result can be handed to
// create_dsp.
std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const json& config,
                                                     double expected_sample_rate) {
  check_document_nesting(config);
  return ConfigParserRegistry::instance().parse(architecture, config, expected_sample_rate);
}

std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata) {
  if (!config) throw std::runtime_error("Model configuration is missing");
  std::unique_ptr<DSP> model = config->create(std::move(weights), metadata.sample_rate);
  if (!model) throw std::runtime_error("Model configuration built no model");
  if (metadata.loudness) model->SetLoudness(*metadata.loudness);
  if (metadata.input_level) model->SetInputLevel(*metadata.input_level);
  if (metadata.output_level) model->SetOutputLevel(*metadata.output_level);
  // Comes last, once the weights are in the model and the levels are set.
  model->prewarm();
  return model;
}

}  // namespace nam
