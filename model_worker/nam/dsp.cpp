#include "nam/dsp.hpp"

#include "nam/kernels/kernels.hpp"
#include "nam/load_budget.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam {

namespace {
// Far beyond any real model; keeps a hostile file from asking for absurd allocations.
constexpr int kMaxChannels = 65536;
}  // namespace

DSP::DSP(int in_channels_, int out_channels_, double expected_sample_rate_)
    : expected_sample_rate(expected_sample_rate_), in_channels(in_channels_), out_channels(out_channels_) {
  if (in_channels_ < 1 || out_channels_ < 1) throw std::runtime_error("Channel counts must be positive");
  if (in_channels_ > kMaxChannels || out_channels_ > kMaxChannels) {
    throw std::runtime_error("Channel counts must be at most " + std::to_string(kMaxChannels));
  }
}

void DSP::prewarm() {
  if (max_buffer_size == 0) SetMaxBufferSize(4096);
  const int samples = PrewarmSamples();
  if (samples <= 0) return;
  const int block = std::max(1, max_buffer_size);
  std::vector<std::vector<float>> in(static_cast<std::size_t>(in_channels), std::vector<float>(block, 0.0f));
  std::vector<std::vector<float>> out(static_cast<std::size_t>(out_channels), std::vector<float>(block, 0.0f));
  std::vector<float*> in_ptr, out_ptr;
  for (auto& c : in) in_ptr.push_back(c.data());
  for (auto& c : out) out_ptr.push_back(c.data());
  std::int64_t count = 0;
  do {
    process(in_ptr.data(), out_ptr.data(), block);
    count += block;
  } while (count < samples);
}

void DSP::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  const int shared = std::min(in_channels, out_channels);
  for (int c = 0; c < shared; ++c) std::copy(input[c], input[c] + num_frames, output[c]);
  for (int c = shared; c < out_channels; ++c) std::fill(output[c], output[c] + num_frames, 0.0f);
}

void DSP::Reset(double sample_rate, int max_buffer_size_) {
  host_sample_rate = sample_rate;
  has_host_sample_rate = true;
  SetMaxBufferSize(max_buffer_size_);
  prewarm();
}

void DSP::ResetStateOnly(int max_buffer_size_) { SetMaxBufferSize(max_buffer_size_); }

void DSP::SetMaxBufferSize(int max_buffer_size_) { max_buffer_size = max_buffer_size_; }

void DSP::check_block_size(int num_frames) const {
  if (num_frames > max_buffer_size) {
    throw std::invalid_argument("Block of " + std::to_string(num_frames) +
                                " frames exceeds the maximum buffer size " + std::to_string(max_buffer_size));
  }
}

double DSP::GetLoudness() const {
  if (!has_loudness) throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
  return loudness;
}

void DSP::SetLoudness(double loudness_) {
  loudness = loudness_;
  has_loudness = true;
}

void DSP::SetInputLevel(double level) {
  input_level = static_cast<float>(level);
  has_input_level = true;
}

void DSP::SetOutputLevel(double level) {
  output_level = static_cast<float>(level);
  has_output_level = true;
}

Buffer::Buffer(int in_channels_, int out_channels_, int receptive_field_, double expected_sample_rate_)
    : DSP(in_channels_, out_channels_, expected_sample_rate_) {
  if (receptive_field_ < 0) throw std::runtime_error("receptive_field must not be negative");
  if (receptive_field_ > (1 << 20)) throw std::runtime_error("receptive_field must be at most 1048576");
  _set_receptive_field(receptive_field_, 32 * receptive_field_);
}

void Buffer::_set_receptive_field(int receptive_field_) {
  _set_receptive_field(receptive_field_, 32 * receptive_field_);
}

void Buffer::_set_receptive_field(int receptive_field_, int input_buffer_size) {
  receptive_field = receptive_field_;
  // The history is sized by the receptive field a file declares: a few dilations can ask
  // for far more memory than the file's weights, so it is counted like the layers.
  load_budget::take(static_cast<std::size_t>(in_channels), static_cast<std::size_t>(input_buffer_size), 1);
  input_buffers.resize(static_cast<std::size_t>(in_channels));
  for (auto& channel : input_buffers) channel.assign(static_cast<std::size_t>(input_buffer_size), 0.0f);
  output_buffers.resize(static_cast<std::size_t>(out_channels));
  input_buffer_offset = receptive_field;
}

void Buffer::_reset_input_buffer() { input_buffer_offset = receptive_field; }

void Buffer::_advance_input_buffer_(int num_frames) { input_buffer_offset += num_frames; }

void Buffer::SetMaxBufferSize(int max_buffer_size_) {
  DSP::SetMaxBufferSize(max_buffer_size_);
  if (max_buffer_size_ <= 0) return;
  _ensure_history_(max_buffer_size_);
  for (auto& channel : output_buffers) channel.reserve(static_cast<std::size_t>(max_buffer_size_));
}

void Buffer::_ensure_history_(int num_frames) {
  const std::int64_t minimum = static_cast<std::int64_t>(receptive_field) + 32 * static_cast<std::int64_t>(num_frames);
  if (static_cast<std::int64_t>(input_buffers[0].size()) >= minimum) return;
  std::int64_t length = 2;
  while (length < minimum) length *= 2;
  // A longer history starts silent: the samples before this block are forgotten, the write
  // position stays.
  for (auto& channel : input_buffers) channel.assign(static_cast<std::size_t>(length), 0.0f);
}

void Buffer::_update_buffers_(float** input, int num_frames) {
  _ensure_history_(num_frames);
  if (input_buffer_offset + num_frames > static_cast<std::int64_t>(input_buffers[0].size())) _rewind_buffers_();
  for (int c = 0; c < in_channels; ++c) {
    std::copy(input[c], input[c] + num_frames, input_buffers[c].begin() + input_buffer_offset);
  }
  for (auto& channel : output_buffers) channel.assign(static_cast<std::size_t>(num_frames), 0.0f);
}

void Buffer::_rewind_buffers_() {
  if (in_channels < 1 || receptive_field < 1) {
    input_buffer_offset = receptive_field;
    return;
  }
  for (auto& channel : input_buffers) {
    // Forward copy; the source lies after the destination, so overlapping is fine.
    std::copy(channel.begin() + (input_buffer_offset - receptive_field), channel.begin() + input_buffer_offset,
              channel.begin());
  }
  input_buffer_offset = receptive_field;
}

namespace {

// The history buffers hold 32 receptive fields per input channel; a Linear model whose
// weights do not match its receptive field, or whose buffers would pass this bound, is
// refused before anything is allocated.
constexpr std::size_t kMaxLinearHistoryFloats = std::size_t{1} << 25;

int checked_linear_receptive_field(int in_channels, int receptive_field, bool bias,
                                   const std::vector<float>& weights) {
  if (receptive_field < 0) throw std::runtime_error("receptive_field must not be negative");
  const std::size_t expected = static_cast<std::size_t>(receptive_field) + (bias ? 1 : 0);
  if (weights.size() != expected) {
    throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
  }
  if (in_channels > 0 && in_channels <= 65536 &&
      static_cast<std::size_t>(in_channels) * 32 * static_cast<std::size_t>(receptive_field) > kMaxLinearHistoryFloats) {
    throw std::runtime_error("Linear model history exceeds the memory limit");
  }
  return receptive_field;
}

}  // namespace

Linear::Linear(int in_channels_, int out_channels_, int receptive_field_, bool bias,
               const std::vector<float>& weights, double expected_sample_rate_)
    : Buffer(in_channels_, out_channels_, checked_linear_receptive_field(in_channels_, receptive_field_, bias, weights),
             expected_sample_rate_) {
  _weight.resize(receptive_field_);
  for (int k = 0; k < receptive_field_; ++k) _weight(k) = weights[static_cast<std::size_t>(receptive_field_ - 1 - k)];
  _bias = bias ? weights[static_cast<std::size_t>(receptive_field_)] : 0.0f;
}

void Linear::process(float** input, float** output, int num_frames) {
  if (num_frames <= 0) return;
  _update_buffers_(input, num_frames);
  const int shared = std::min(in_channels, out_channels);
  const int rf = receptive_field;
  const kernels::Table& k = kernels::active();
  for (int c = 0; c < shared; ++c) {
    // Frame j reads history samples offset + j - rf + 1 ... offset + j.
    const float* history = input_buffers[c].data() + (input_buffer_offset - rf + 1);
    k.fir(_weight.data(), rf, history, output[c], num_frames, _bias);
  }
  for (int c = shared; c < out_channels; ++c) std::fill(output[c], output[c] + num_frames, 0.0f);
  _advance_input_buffer_(num_frames);
}

}  // namespace nam
