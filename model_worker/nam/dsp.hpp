// Base class of every neural model, the input-history helper and the linear (FIR) model.
//
// Real-time entry points are marked NAM_REALTIME: after SetMaxBufferSize they allocate
// nothing, take no lock and write no log.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#define NAM_REALTIME

namespace nam {

// The weight cursor: every component takes its values from the model's one flat vector.
using weights_it = std::vector<float>::iterator;

class DSP {
 public:
  DSP(int in_channels, int out_channels, double expected_sample_rate);
  virtual ~DSP() = default;

  virtual void prewarm();
  NAM_REALTIME virtual void process(float** input, float** output, int num_frames);
  virtual void Reset(double sample_rate, int max_buffer_size);
  virtual void ResetStateOnly(int max_buffer_size);
  virtual int PrewarmSamples() { return 0; }
  virtual void SetMaxBufferSize(int max_buffer_size);

  double GetLoudness() const;
  void SetLoudness(double loudness_);
  bool HasLoudness() const { return has_loudness; }
  bool HasInputLevel() const { return has_input_level; }
  double GetInputLevel() const { return input_level; }
  void SetInputLevel(double level);
  bool HasOutputLevel() const { return has_output_level; }
  double GetOutputLevel() const { return output_level; }
  void SetOutputLevel(double level);

  double GetExpectedSampleRate() const { return expected_sample_rate; }
  bool HasHostSampleRate() const { return has_host_sample_rate; }
  double GetHostSampleRate() const { return host_sample_rate; }
  int GetMaxBufferSize() const { return max_buffer_size; }
  int NumInputChannels() const { return in_channels; }
  int NumOutputChannels() const { return out_channels; }

 protected:
  // Refuses a block the buffers were not sized for (std::invalid_argument). Only throws on a
  // broken caller contract, never in a correct real-time run.
  void check_block_size(int num_frames) const;

  bool has_loudness = false;
  double loudness = 0.0;
  double expected_sample_rate = -1.0;
  bool has_host_sample_rate = false;
  double host_sample_rate = -1.0;
  int max_buffer_size = 0;
  int in_channels = 1;
  int out_channels = 1;
  bool has_input_level = false;
  float input_level = 0.0f;
  bool has_output_level = false;
  float output_level = 0.0f;
};

class Buffer : public DSP {
 public:
  Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);
  // Also sizes the history and the scratch outputs for blocks up to max_buffer_size, so that
  // processing such blocks never allocates.
  void SetMaxBufferSize(int max_buffer_size) override;

 protected:
  virtual void _update_buffers_(float** input, int num_frames);
  virtual void _rewind_buffers_();
  void _set_receptive_field(int receptive_field_);
  void _set_receptive_field(int receptive_field_, int input_buffer_size);
  void _reset_input_buffer();
  void _advance_input_buffer_(int num_frames);
  // Grows every history to fit a block of num_frames; a grown history starts silent.
  void _ensure_history_(int num_frames);

  int receptive_field = 0;
  std::int64_t input_buffer_offset = 0;
  std::vector<std::vector<float>> input_buffers;
  std::vector<std::vector<float>> output_buffers;
};

class Linear : public Buffer {
 public:
  Linear(int in_channels, int out_channels, int receptive_field, bool bias, const std::vector<float>& weights,
         double expected_sample_rate);
  NAM_REALTIME void process(float** input, float** output, int num_frames) override;

 protected:
  Eigen::VectorXf _weight;
  float _bias = 0.0f;
};

}  // namespace nam
