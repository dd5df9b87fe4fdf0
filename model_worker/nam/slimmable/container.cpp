/*
 * Holds complete models and forwards each block to the one at the active index. A container loaded
 * from JSON builds just the submodel with the smallest max_value, while a ContainerModel
 * constructed directly may hold several. SetSlimmableSize() resets and prewarms the chosen model
 * first and publishes its index last; process() reads that index once per block, so a switch takes
 * effect at a block boundary.
 */
#include "nam/slimmable/container.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "nam/json_bounds.hpp"

namespace nam::container {

namespace {

// Stream formatting prints 48000 where std::to_string would print 48000.000000.
std::string print_double(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

ContainerModel::ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate_)
    : DSP(1, 1, expected_sample_rate_), _submodels(std::move(submodels)) {
  if (_submodels.empty()) throw std::runtime_error("ContainerModel: no submodels provided");
  for (std::size_t i = 0; i < _submodels.size(); ++i) {
    if (!_submodels[i].model) throw std::runtime_error("ContainerModel: submodel is missing its model");
    // Written so that a NaN max_value fails as well.
    if (i > 0 && !(_submodels[i].max_value > _submodels[i - 1].max_value)) {
      throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
    }
  }
  // Together with the ascending order this lets a size below 1.0 find an entry above it. The
  // negated form rejects NaN too.
  if (!(_submodels.back().max_value >= 1.0)) {
    throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
  }
  // A rate of -1.0 stands for unknown, on either side, and is not compared.
  if (expected_sample_rate_ != -1.0) {
    for (const auto& s : _submodels) {
      const double rate = s.model->GetExpectedSampleRate();
      if (rate != expected_sample_rate_ && rate != -1.0) {
        throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected " +
                                 print_double(expected_sample_rate_) + ", got " + print_double(rate) + ")");
      }
    }
  }
  // Starts with the last entry, the one with the largest max_value.
  _active_index.store(static_cast<std::int64_t>(_submodels.size() - 1), std::memory_order_release);
}

void ContainerModel::prewarm() {
  for (auto& s : _submodels) s.model->prewarm();
}

void ContainerModel::process(float** input, float** output, int num_frames) {
  // The acquire load pairs with the release store in SetSlimmableSize(), so the reset and prewarm
  // done before that store are visible here.
  _submodels[static_cast<std::size_t>(_active_index.load(std::memory_order_acquire))].model->process(input, output,
                                                                                                      num_frames);
}

void ContainerModel::Reset(double sample_rate, int max_buffer_size_) {
  DSP::Reset(sample_rate, max_buffer_size_);
  // Inactive models are reset as well, not just the one in use.
  for (auto& s : _submodels) s.model->Reset(sample_rate, max_buffer_size_);
}

void ContainerModel::ResetStateOnly(int max_buffer_size_) {
  SetMaxBufferSize(max_buffer_size_);
  for (auto& s : _submodels) s.model->ResetStateOnly(max_buffer_size_);
}

// Picks the first entry whose max_value is strictly above size, else the last. With 0.5 and 1.0,
// size 0.3 picks entry 0 and size 0.5 picks entry 1; NaN compares false everywhere and picks the
// last.
void ContainerModel::SetSlimmableSize(double size) {
  std::size_t chosen = _submodels.size() - 1;
  for (std::size_t i = 0; i < _submodels.size(); ++i) {
    if (_submodels[i].max_value > size) {
      chosen = i;
      break;
    }
  }
  if (static_cast<std::int64_t>(chosen) == _active_index.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(_switch_mutex);
  // Checked again under the lock, since another thread may have made the same switch while this
  // one waited.
  if (static_cast<std::int64_t>(chosen) == _active_index.load(std::memory_order_acquire)) return;
  DSP& next = *_submodels[chosen].model;
  // Until the store below, process() still loads the old index. The host's rate is used once it is
  // known, otherwise the model's own.
  next.Reset(has_host_sample_rate ? host_sample_rate : expected_sample_rate, max_buffer_size);
  next.prewarm();
  _active_index.store(static_cast<std::int64_t>(chosen), std::memory_order_release);
}

// The weights argument is ignored because each submodel document carries its own.
std::unique_ptr<DSP> ContainerConfig::create(std::vector<float>, double expected_sample_rate) {
  const json* submodels = _config.is_object() && _config.contains("submodels") ? &_config.at("submodels") : nullptr;
  if (submodels == nullptr || !submodels->is_array() || submodels->empty()) {
    throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
  }
  std::size_t smallest = 0;
  double smallest_value = 0.0;
  for (std::size_t i = 0; i < submodels->size(); ++i) {
    const double v = submodels->at(i).at("max_value").get<double>();
    // The strict comparison keeps the earlier entry on a tie. Values 0.5, 0.25, 1.0 pick index 1,
    // so the file's order does not matter.
    if (i == 0 || v < smallest_value) {
      smallest = i;
      smallest_value = v;
    }
  }
  std::vector<Submodel> list;
  // Labelled 1.0 whatever the file says, because the constructor demands that the last max_value
  // reach 1.0.
  list.push_back(Submodel{1.0, get_dsp(submodels->at(smallest).at("model"))});
  return std::make_unique<ContainerModel>(std::move(list), expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate) {
  return std::make_unique<ContainerConfig>(copy_document(config), expected_sample_rate);
}

ConfigParserHelper _register_SlimmableContainer("SlimmableContainer", create_config);

}  // namespace nam::container
