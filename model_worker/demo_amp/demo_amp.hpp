// The demo amp: a small amp of ours written as plain DSP (the reference) and the same amp
// built as a `.nam` WaveNet in the reduced two-array layout the model worker runs.
//
// The reference, per sample n of the input x:
//   u[n] = drive * (x[n] - emphasis * x[n-1])        pre-emphasis into the drive
//   c[n] = tanh(u[n] + bias) - tanh(bias)              asymmetric soft clipping, 0 at rest
//   l[n] = (c[n] + 2 c[n-2] + c[n-4]) / 4              treble roll-off
//   m[n] = mean of l[n - 4 j], j = 0 .. 255            the body the low cut takes away
//   y[n] = level * (l[n] - m[n])                       low cut: no DC
//
// The WaveNet computes it layer by layer: the first layer's tanh is the clipping stage, and
// every filter stage is a layer driven in the small-signal range of its tanh (inputs scaled
// by a small factor, outputs by its inverse), whose residual update turns the stage into a
// filter of the residual channel and whose head contributions telescope to the stage's
// output. The model therefore differs from the reference only by the tanh's curvature in
// that range and by float rounding.
#pragma once

#include <string>
#include <vector>

namespace orvex::demo_amp {

struct Voicing {
    double drive = 12.0;
    double emphasis = 0.6;
    double bias = 0.35;
    double level = 0.5;
};

constexpr double kSampleRate = 48000.0;
// The error-to-signal ratio the model must stay below, after its receptive field.
constexpr double kBoundESR = 1e-4;

// The reference amp over a whole signal, from silence.
std::vector<float> reference(const std::vector<float>& input, const Voicing& voicing = {});

// The `.nam` document (version 0.5.4, 48 kHz) of the WaveNet that computes the reference.
std::string model_json(const Voicing& voicing = {});

// A test signal of plucked notes at a guitar's level (peak 0.5), after `lead_in` frames of
// silence.
std::vector<float> plucked_notes(double seconds, std::size_t lead_in);

// Runs a `.nam` document through the model engine in blocks of `block` frames.
std::vector<float> run_model(const std::string& document, const std::vector<float>& input, int block = 256);

// Error-to-signal ratio of `model` against `reference` over frames [from, end).
double error_to_signal(const std::vector<float>& model, const std::vector<float>& reference, std::size_t from);

// The frames after which the model's output no longer depends on its starting history.
std::size_t receptive_field();

}  // namespace orvex::demo_amp
