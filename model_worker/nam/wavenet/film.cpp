/*
 * Turns a condition signal into a per-frame scale, and optionally a shift, for each row of another
 * signal, and applies two activations that work on columns split into two halves. The modulation
 * runs a 1x1 convolution on the condition, then combines its output with the input frame by frame.
 * Its buffers are sized up front, so SetMaxBufferSize must run before the first Process and cover
 * the largest block.
 */
#include "nam/wavenet/film.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace nam {

// With shift on, the convolution yields two stacked blocks per frame: for input_size 8, rows 0 to
// 7 are scales and rows 8 to 15 are shifts.
FiLM::FiLM(int condition_size, int input_size, bool shift, int groups)
    : _cond_to_scale_shift(condition_size, shift ? 2 * input_size : input_size, true, groups),
      _do_shift(shift),
      _input_size(input_size) {}

void FiLM::SetMaxBufferSize(int max_buffer_size) {
  _cond_to_scale_shift.SetMaxBufferSize(max_buffer_size);
  _output.resize(_input_size, max_buffer_size);
}

void FiLM::Process(const ConstStridedView& input, const ConstStridedView& condition, int num_frames) {
  _cond_to_scale_shift.process_(condition, num_frames);
  const Eigen::MatrixXf& s = _cond_to_scale_shift.GetOutput();
  const int d = _input_size;
  const float* sp = s.data();
  const Eigen::Index lds = s.rows();
  const float* xp = input.data();
  const Eigen::Index ldx = input.outerStride();
  float* out = _output.data();
  for (int j = 0; j < num_frames; ++j) {
    const float* sc = sp + j * lds;
    const float* xc = xp + j * ldx;
    float* oc = out + static_cast<std::ptrdiff_t>(j) * d;
    if (_do_shift) {
      // Scale 2, input 3 and shift 1 give 7, rounded once by the fused multiply-add.
      for (int i = 0; i < d; ++i) oc[i] = std::fma(sc[i], xc[i], sc[d + i]);
    } else {
      for (int i = 0; i < d; ++i) oc[i] = sc[i] * xc[i];
    }
  }
}

// Computes into _output and copies back column by column, because the view's outer stride may
// exceed d; rows between the columns keep their values.
void FiLM::Process_(StridedView input, const ConstStridedView& condition, int num_frames) {
  Process(input, condition, num_frames);
  const int d = _input_size;
  for (int j = 0; j < num_frames; ++j) {
    std::memcpy(input.data() + j * input.outerStride(), _output.data() + static_cast<std::ptrdiff_t>(j) * d,
                sizeof(float) * d);
  }
}

}  // namespace nam

namespace nam::gating_activations {

GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> input_activation,
                                   std::shared_ptr<activations::Activation> gating_activation, int channels)
    : _input_activation(std::move(input_activation)),
      _gating_activation(std::move(gating_activation)),
      _channels(channels) {
  if (channels <= 0) throw std::invalid_argument("GatingActivation: number of input channels must be positive");
  _input_scratch.resize(channels);
  _gate_scratch.resize(channels);
}

void GatingActivation::apply(float* mixed, int num_frames) {
  const int b = _channels;
  for (int j = 0; j < num_frames; ++j) {
    float* column = mixed + static_cast<std::ptrdiff_t>(j) * 2 * b;
    // The activations overwrite these copies, so the gate half of the column keeps its raw values.
    std::memcpy(_input_scratch.data(), column, sizeof(float) * b);
    std::memcpy(_gate_scratch.data(), column + b, sizeof(float) * b);
    _input_activation->apply(_input_scratch.data(), b);
    _gating_activation->apply(_gate_scratch.data(), b);
    for (int i = 0; i < b; ++i) column[i] = _input_scratch(i) * _gate_scratch(i);
  }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> activation,
                                       std::shared_ptr<activations::Activation> blending_activation, int channels)
    : _activation(std::move(activation)), _blending_activation(std::move(blending_activation)), _channels(channels) {
  if (channels <= 0) throw std::invalid_argument("BlendingActivation: number of input channels must be positive");
  _pre_activation.resize(channels);
  _activated.resize(channels);
  _blend.resize(channels);
}

void BlendingActivation::apply(float* mixed, int num_frames) {
  const int b = _channels;
  for (int j = 0; j < num_frames; ++j) {
    float* column = mixed + static_cast<std::ptrdiff_t>(j) * 2 * b;
    std::memcpy(_pre_activation.data(), column, sizeof(float) * b);
    // The top half is copied twice: the activation overwrites this copy, while the blend still
    // needs the raw values.
    std::memcpy(_activated.data(), column, sizeof(float) * b);
    std::memcpy(_blend.data(), column + b, sizeof(float) * b);
    _activation->apply(_activated.data(), b);
    _blending_activation->apply(_blend.data(), b);
    for (int i = 0; i < b; ++i) {
      // Raw value 2, activated value 1 and weight 0.25 give 0.25 x (1 - 2) + 2 = 1.75; weight 0
      // keeps the raw value.
      column[i] = std::fma(_blend(i), _activated(i) - _pre_activation(i), _pre_activation(i));
    }
  }
}

}  // namespace nam::gating_activations
