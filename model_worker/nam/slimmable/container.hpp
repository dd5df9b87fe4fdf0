// "SlimmableContainer": several complete models of one sound at different sizes, each
// labelled with a max_value; the container forwards processing to one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nam/dsp.hpp"
#include "nam/get_dsp.hpp"
#include "nam/slimmable/slimmable_model.hpp"

namespace nam::container {

// max_value is an exclusive upper limit: the entry serves sizes below it, down to the previous
// entry's max_value. The last entry also takes everything above.
struct Submodel {
  double max_value = 0.0;
  std::unique_ptr<DSP> model;
};

// Owns its submodels, whose number and order stay fixed after construction; a size change just
// moves the active index.
class ContainerModel : public DSP, public SlimmableModel {
 public:
  ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);
  ~ContainerModel() override = default;

  void prewarm() override;
  NAM_REALTIME void process(float** input, float** output, int num_frames) override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void ResetStateOnly(int max_buffer_size) override;
  void SetSlimmableSize(double size) override;

  std::size_t active_index() const { return static_cast<std::size_t>(_active_index.load(std::memory_order_acquire)); }
  std::size_t size() const { return _submodels.size(); }
  // The index is not checked, so i must be below size().
  DSP& submodel(std::size_t i) { return *_submodels[i].model; }

 private:
  std::vector<Submodel> _submodels;
  // Written with release after the target model is ready and read with acquire, so process() needs
  // no lock.
  std::atomic<std::int64_t> _active_index{0};
  // Serialises size changes, so two threads do not prepare models at once; process() does not take
  // it.
  std::mutex _switch_mutex;
};

class ContainerConfig : public ModelConfig {
 public:
  ContainerConfig(json config, double expected_sample_rate)
      : _config(std::move(config)), _expected_sample_rate(expected_sample_rate) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

 private:
  // An own copy of the JSON, so create() can run after the parsed document is gone.
  json _config;
  [[maybe_unused]] double _expected_sample_rate;
};

std::unique_ptr<ModelConfig> create_config(const json& config, double expected_sample_rate);

extern ConfigParserHelper _register_SlimmableContainer;

}  // namespace nam::container
