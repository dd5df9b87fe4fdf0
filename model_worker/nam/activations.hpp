// Element-wise activation functions of the model engine.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace nam::activations {

enum class ActivationType : std::int32_t {
  Tanh = 0,
  Hardtanh = 1,
  Fasttanh = 2,
  ReLU = 3,
  LeakyReLU = 4,
  PReLU = 5,
  Sigmoid = 6,
  SiLU = 7,
  Hardswish = 8,
  LeakyHardtanh = 9,
  Softsign = 10,
};

struct ActivationConfig {
  ActivationType type = ActivationType::Tanh;
  std::optional<float> negative_slope;
  std::optional<std::vector<float>> negative_slopes;
  std::optional<float> min_val;
  std::optional<float> max_val;
  std::optional<float> min_slope;
  std::optional<float> max_slope;

  static ActivationConfig simple(ActivationType type);
  static ActivationConfig from_json(const nlohmann::json& value);
};

float sigmoid(float x);
float swish(float x);
float fast_tanh(float x);

class Activation {
 public:
  Activation() = default;
  virtual ~Activation() = default;

  virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), matrix.rows() * matrix.cols()); }
  // The block forms hand the block's first element and rows x columns to the flat form: the
  // block must be contiguous (whole columns of a column-major matrix).
  virtual void apply(Eigen::Block<Eigen::MatrixXf> block) {
    apply(block.data(), block.rows() * block.cols());
  }
  virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) {
    apply(block.data(), block.rows() * block.cols());
  }
  virtual void apply(float* data, std::int64_t size) = 0;

  static std::shared_ptr<Activation> get_activation(const ActivationConfig& config);
  static std::shared_ptr<Activation> get_activation(const std::string& name);
  static void enable_fast_tanh();
  static void disable_fast_tanh();
  static void enable_lut(const std::string& function_name, float min_x, float max_x, std::size_t size);
  static void disable_lut(const std::string& function_name);

  static bool using_fast_tanh;
  static std::unordered_map<std::string, std::shared_ptr<Activation>> _activations;
};

class ActivationTanh : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationHardTanh : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationFastTanh : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationReLU : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationLeakyReLU : public Activation {
 public:
  explicit ActivationLeakyReLU(float slope) : negative_slope(slope) {}
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
  float negative_slope;
};
class ActivationPReLU : public Activation {
 public:
  // Throws std::invalid_argument for an empty slope list.
  explicit ActivationPReLU(float slope);
  explicit ActivationPReLU(std::vector<float> slopes);
  using Activation::apply;
  // Row r uses slope r; throws std::invalid_argument when the matrix has more rows than slopes.
  void apply(Eigen::MatrixXf& matrix) override;
  void apply(float* data, std::int64_t size) override;
  std::vector<float> negative_slopes;
};
class ActivationSigmoid : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationSwish : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationHardSwish : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};
class ActivationLeakyHardTanh : public Activation {
 public:
  ActivationLeakyHardTanh(float min_val_, float max_val_, float min_slope_, float max_slope_)
      : min_val(min_val_), max_val(max_val_), min_slope(min_slope_), max_slope(max_slope_) {}
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
  float min_val, max_val, min_slope, max_slope;
};
class ActivationSoftsign : public Activation {
 public:
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
};

class FastLUTActivation : public Activation {
 public:
  // Throws std::invalid_argument unless size >= 2 and min_x < max_x (both finite).
  FastLUTActivation(float min_x_, float max_x_, std::size_t size_, float (*function)(float));
  using Activation::apply;
  void apply(float* data, std::int64_t size) override;
  float lookup(float x) const;

  float min_x, max_x, step, inv_step;
  std::size_t size;
  std::vector<float> table;
};

}  // namespace nam::activations
