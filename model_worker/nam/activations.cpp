/*
 * Turns an activation's name or JSON settings into an object that transforms float samples in
 * place. Settings become an ActivationConfig, which get_activation resolves either to a shared
 * instance from a static name registry or to a new object when the type carries parameters. The
 * fast-tanh and lookup-table switches work by replacing registry entries, so they affect later
 * lookups, while pointers already handed out keep their old function. The registry and its backup
 * slots are process-wide and changed without a lock, so a switch must not overlap a lookup or
 * another switch.
 */
#include "nam/activations.hpp"

#include <cmath>
#include <stdexcept>

#include "nam/kernels/kernels.hpp"

namespace nam::activations {

namespace {

constexpr float kDefaultSlope = 0.01f;

// Wraps a static object in a shared_ptr whose deleter does nothing, because the object is not on
// the heap and must not be deleted when the last reference goes.
template <typename T>
std::shared_ptr<Activation> make_singleton_ptr(T& object) {
  return std::shared_ptr<Activation>(&object, [](Activation*) {});
}

ActivationTanh s_tanh;
ActivationHardTanh s_hardtanh;
ActivationFastTanh s_fasttanh;
ActivationReLU s_relu;
ActivationLeakyReLU s_leaky_relu(kDefaultSlope);
ActivationPReLU s_prelu(kDefaultSlope);
ActivationSigmoid s_sigmoid;
ActivationSwish s_swish;
ActivationHardSwish s_hardswish;
ActivationLeakyHardTanh s_leaky_hardtanh(-1.0f, 1.0f, kDefaultSlope, kDefaultSlope);
ActivationSoftsign s_softsign;

// Registry entries displaced by a switch, empty until the first one. tanh_bak serves both
// enable_fast_tanh and enable_lut("Tanh"), so the most recent write decides what either disable
// call puts back.
std::shared_ptr<Activation> tanh_bak;
std::shared_ptr<Activation> sigmoid_bak;
std::shared_ptr<Activation> silu_bak;

// Spellings accepted in configurations. Both "LeakyHardtanh" and "LeakyHardTanh" give the same
// type, whereas the registry below knows only the first.
const std::unordered_map<std::string, ActivationType>& name_table() {
  static const std::unordered_map<std::string, ActivationType> table = {
      {"Tanh", ActivationType::Tanh},
      {"Hardtanh", ActivationType::Hardtanh},
      {"Fasttanh", ActivationType::Fasttanh},
      {"ReLU", ActivationType::ReLU},
      {"LeakyReLU", ActivationType::LeakyReLU},
      {"PReLU", ActivationType::PReLU},
      {"Sigmoid", ActivationType::Sigmoid},
      {"SiLU", ActivationType::SiLU},
      {"Hardswish", ActivationType::Hardswish},
      {"LeakyHardtanh", ActivationType::LeakyHardtanh},
      {"LeakyHardTanh", ActivationType::LeakyHardtanh},
      {"Softsign", ActivationType::Softsign},
  };
  return table;
}

ActivationType type_from_name(const std::string& name) {
  const auto& table = name_table();
  const auto it = table.find(name);
  if (it == table.end()) throw std::runtime_error("Unknown activation type: " + name);
  return it->second;
}

// Numbers (and booleans, as 1 or 0) narrowed to float; anything else is the library's type error.
float read_number(const nlohmann::json& value) { return value.get<float>(); }

// The address of the slot lets callers both store and restore through it; null marks a function
// that has no table support.
std::shared_ptr<Activation>* backup_slot(const std::string& name) {
  if (name == "Tanh") return &tanh_bak;
  if (name == "Sigmoid") return &sigmoid_bak;
  if (name == "SiLU") return &silu_bak;
  return nullptr;
}

}  // namespace

bool Activation::using_fast_tanh = false;
// The instances above must stay defined before this map: statics in one source file are
// constructed in order and destroyed in reverse, so the map never outlives what it points to.
std::unordered_map<std::string, std::shared_ptr<Activation>> Activation::_activations = {
    {"Tanh", make_singleton_ptr(s_tanh)},
    {"Hardtanh", make_singleton_ptr(s_hardtanh)},
    {"Fasttanh", make_singleton_ptr(s_fasttanh)},
    {"ReLU", make_singleton_ptr(s_relu)},
    {"LeakyReLU", make_singleton_ptr(s_leaky_relu)},
    {"PReLU", make_singleton_ptr(s_prelu)},
    {"Sigmoid", make_singleton_ptr(s_sigmoid)},
    {"SiLU", make_singleton_ptr(s_swish)},
    {"Hardswish", make_singleton_ptr(s_hardswish)},
    {"LeakyHardtanh", make_singleton_ptr(s_leaky_hardtanh)},
    {"Softsign", make_singleton_ptr(s_softsign)},
};

ActivationConfig ActivationConfig::simple(ActivationType type) {
  ActivationConfig config;
  config.type = type;
  return config;
}

// A bare string leaves every parameter unset, so get_activation picks the defaults. An object
// needs "type", and keys that its type does not use are ignored.
ActivationConfig ActivationConfig::from_json(const nlohmann::json& value) {
  if (value.is_string()) return simple(type_from_name(value.get<std::string>()));
  if (!value.is_object()) throw std::runtime_error("Invalid activation config: expected string or object");
  if (!value.contains("type")) throw std::runtime_error("Invalid activation config: object without \"type\"");
  ActivationConfig config = simple(type_from_name(value.at("type").get<std::string>()));
  // Only a missing key takes the fallback; a key present with null is a type error.
  auto number_or = [&](const char* key, float fallback) {
    return value.contains(key) ? read_number(value.at(key)) : fallback;
  };
  switch (config.type) {
    case ActivationType::LeakyReLU:
      config.negative_slope = number_or("negative_slope", kDefaultSlope);
      break;
    case ActivationType::LeakyHardtanh:
      config.min_val = number_or("min_val", -1.0f);
      config.max_val = number_or("max_val", 1.0f);
      config.min_slope = number_or("min_slope", kDefaultSlope);
      config.max_slope = number_or("max_slope", kDefaultSlope);
      break;
    case ActivationType::PReLU:
      // The single slope wins when both keys are present. With neither, both fields stay unset and
      // get_activation falls back to one slope of 0.01.
      if (value.contains("negative_slope")) {
        config.negative_slope = read_number(value.at("negative_slope"));
      } else if (value.contains("negative_slopes")) {
        // Elements convert like single numbers (booleans as 1 or 0); a non-array is a type error.
        config.negative_slopes = value.at("negative_slopes").get<std::vector<float>>();
      }
      break;
    default:
      break;
  }
  return config;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float swish(float x) { return x / (1.0f + std::exp(-x)); }

// Rational approximation of tanh. Numerator and denominator depend only on the magnitude of x, so
// the leading factor x makes the result odd, and the denominator is at least 2.4450665, so zero
// input gives 0. For x = 1 it is about 6.6255 / 8.6966 = 0.7618, against 0.7616 for tanh. There is
// no clamp: for large inputs the ratio tends to about 1.008, slightly above 1.
float fast_tanh(float x) {
  const float a = std::fabs(x);
  const float x2 = x * x;
  const float num = std::fma(0.89322984f + 0.82122666f * a, x2, 2.4555075f + 2.4555075f * a);
  const float den = std::fma(std::fabs(std::fma(0.8146427f * x, a, x)), x2 + 2.4450665f, 2.4450665f);
  return x * num / den;
}

// Looks up the kernel table on each call, so a newly selected variant also applies to instances
// already in use.
void ActivationTanh::apply(float* data, std::int64_t size) { kernels::active().tanh(data, size); }

void ActivationHardTanh::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = std::min(std::max(data[i], -1.0f), 1.0f);
}

void ActivationFastTanh::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = fast_tanh(data[i]);
}

// NaN fails the comparison and becomes 0 here, while the leaky variants pass it on.
void ActivationReLU::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void ActivationLeakyReLU::apply(float* data, std::int64_t size) {
  const float slope = negative_slope;
  for (std::int64_t i = 0; i < size; ++i) data[i] = (data[i] > 0.0f ? 1.0f : slope) * data[i];
}

ActivationPReLU::ActivationPReLU(float slope) : negative_slopes{slope} {}

// An empty list is refused because the flat apply reads the first slope before it checks for
// wrap-around.
ActivationPReLU::ActivationPReLU(std::vector<float> slopes) : negative_slopes(std::move(slopes)) {
  if (negative_slopes.empty()) throw std::invalid_argument("PReLU: negative_slopes must not be empty");
}

// Rows are channels, each with its own slope. Surplus slopes are ignored, but too few throw before
// any value changes, so a single-slope instance cannot take a matrix of several rows.
void ActivationPReLU::apply(Eigen::MatrixXf& matrix) {
  const Eigen::Index rows = matrix.rows();
  if (rows > static_cast<Eigen::Index>(negative_slopes.size())) {
    throw std::invalid_argument("PReLU: fewer negative slopes than channels");
  }
  for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
    for (Eigen::Index r = 0; r < rows; ++r) {
      float& x = matrix(r, j);
      if (!(x > 0.0f)) x *= negative_slopes[static_cast<std::size_t>(r)];
    }
  }
}

// Expects samples interleaved by channel: value i uses slope i modulo the slope count, starting
// from slope 0 on every call. Slopes {0.1, 0.2} turn {-1, -1, -1} into {-0.1, -0.2, -0.1}. A block
// must therefore start at channel 0.
void ActivationPReLU::apply(float* data, std::int64_t size) {
  const std::size_t count = negative_slopes.size();
  std::size_t s = 0;
  for (std::int64_t i = 0; i < size; ++i) {
    if (!(data[i] > 0.0f)) data[i] *= negative_slopes[s];
    if (++s == count) s = 0;
  }
}

void ActivationSigmoid::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = sigmoid(data[i]);
}

void ActivationSwish::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = swish(data[i]);
}

void ActivationHardSwish::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) {
    const float x = data[i];
    // The clamp gives zero up to -3 and x itself from 3 upwards; between them, x = 1 gives 1 * 4 /
    // 6, about 0.667.
    data[i] = x * 0.16666667f * std::min(std::max(x + 3.0f, 0.0f), 6.0f);
  }
}

void ActivationLeakyHardTanh::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) {
    const float x = data[i];
    // Values within the limits are left untouched. The negated test also sends NaN through the
    // formula, which keeps it NaN. With limits -1 and 1 and slopes 0.01, -3 becomes -1.02 and 3
    // becomes 1.02.
    if (!(x >= min_val)) {
      data[i] = std::fma(min_slope, x - min_val, min_val);
    } else if (x > max_val) {
      data[i] = std::fma(x - max_val, max_slope, max_val);
    }
  }
}

void ActivationSoftsign::apply(float* data, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) data[i] = data[i] / (1.0f + std::fabs(data[i]));
}

// Samples the function at evenly spaced points with both ends included, hence size - 1 intervals
// and at least two entries. A range of -5 to 5 with 11 entries has step 1 and table[i] =
// function(i - 5).
FastLUTActivation::FastLUTActivation(float min_x_, float max_x_, std::size_t size_, float (*function)(float))
    : min_x(min_x_), max_x(max_x_), step(0.0f), inv_step(0.0f), size(size_) {
  if (size < 2) throw std::invalid_argument("LUT size must be at least 2");
  if (!(std::isfinite(min_x) && std::isfinite(max_x) && min_x < max_x)) {
    throw std::invalid_argument("LUT range must be finite with min_x < max_x");
  }
  step = (max_x - min_x) / static_cast<float>(size - 1);
  inv_step = 1.0f / step;
  table.resize(size);
  for (std::size_t i = 0; i < size; ++i) table[i] = function(std::fma(step, static_cast<float>(i), min_x));
}

float FastLUTActivation::lookup(float x) const {
  // The argument order of std::min matters: NaN fails both comparisons and comes out as max_x, so
  // the index conversion below always gets a number.
  const float c = x < min_x ? min_x : std::min(max_x, x);
  const float p = (c - min_x) * inv_step;
  const auto i = static_cast<std::size_t>(p);
  // Interpolates linearly between neighbours: with 11 entries over -5 to 5, x = 0.25 gives p =
  // 5.25, a quarter of the way from table[5] to table[6]. At max_x there is no right neighbour, so
  // the last entry is returned.
  if (i < size - 1) return std::fma(table[i + 1] - table[i], p - static_cast<float>(i), table[i]);
  return table[size - 1];
}

void FastLUTActivation::apply(float* data, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) data[i] = lookup(data[i]);
}

// Returns null for an unregistered name instead of throwing.
std::shared_ptr<Activation> Activation::get_activation(const std::string& name) {
  const auto it = _activations.find(name);
  return it == _activations.end() ? nullptr : it->second;
}

// Types without parameters go through the registry and so follow the fast-tanh and table switches.
// PReLU, LeakyHardtanh and a LeakyReLU with an explicit slope get a new object per call.
std::shared_ptr<Activation> Activation::get_activation(const ActivationConfig& config) {
  switch (config.type) {
    case ActivationType::Tanh: return get_activation(std::string("Tanh"));
    case ActivationType::Hardtanh: return get_activation(std::string("Hardtanh"));
    case ActivationType::Fasttanh: return get_activation(std::string("Fasttanh"));
    case ActivationType::ReLU: return get_activation(std::string("ReLU"));
    case ActivationType::Sigmoid: return get_activation(std::string("Sigmoid"));
    case ActivationType::SiLU: return get_activation(std::string("SiLU"));
    case ActivationType::Hardswish: return get_activation(std::string("Hardswish"));
    case ActivationType::Softsign: return get_activation(std::string("Softsign"));
    case ActivationType::LeakyReLU:
      if (config.negative_slope) return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
      return get_activation(std::string("LeakyReLU"));
    case ActivationType::PReLU:
      if (config.negative_slopes) return std::make_shared<ActivationPReLU>(*config.negative_slopes);
      return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(kDefaultSlope));
    case ActivationType::LeakyHardtanh:
      return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                       config.min_slope.value_or(kDefaultSlope),
                                                       config.max_slope.value_or(kDefaultSlope));
  }
  return nullptr;
}

void Activation::enable_fast_tanh() {
  using_fast_tanh = true;
  // Skips the swap when it is already in place; otherwise a second call would save the fast
  // version as the backup and lose the original.
  if (_activations["Tanh"] != _activations["Fasttanh"]) {
    tanh_bak = _activations["Tanh"];
    _activations["Tanh"] = _activations["Fasttanh"];
  }
}

void Activation::disable_fast_tanh() {
  using_fast_tanh = false;
  // Restores only while the fast version is still installed, so a lookup table put in since then
  // stays.
  if (_activations["Tanh"] == _activations["Fasttanh"] && tanh_bak) _activations["Tanh"] = tanh_bak;
}

void Activation::enable_lut(const std::string& function_name, float min_x, float max_x, std::size_t size) {
  std::shared_ptr<Activation>* slot = backup_slot(function_name);
  if (slot == nullptr) {
    throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
  }
  // The table samples the exact function, whatever entry is currently registered under the name.
  float (*function)(float) = function_name == "Tanh" ? +[](float x) { return std::tanh(x); }
                             : function_name == "Sigmoid" ? &sigmoid
                                                          : &swish;
  // Built first so that a refused size or range changes nothing.
  auto table = std::make_shared<FastLUTActivation>(min_x, max_x, size, function);
  *slot = _activations[function_name];
  _activations[function_name] = std::move(table);
}

void Activation::disable_lut(const std::string& function_name) {
  std::shared_ptr<Activation>* slot = backup_slot(function_name);
  if (slot == nullptr) {
    throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
  }
  // Without an earlier enable the slot is empty: keep the current entry.
  if (*slot) _activations[function_name] = *slot;
}

}  // namespace nam::activations
