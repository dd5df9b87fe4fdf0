// The tuner's pitch detector: the fundamental of one plucked string in a short window of
// decimated mono input, as the nearest equal-tempered note and its deviation in cents.
//
// A cumulative-mean-normalised difference function with a fixed absolute threshold, the
// first local minimum under it, and a clamped parabolic refinement. Pure: no state, no
// locks, no heap allocation (the one buffer is a fixed array on the stack), so the tuner
// page can call it from its timer on the message thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvex::plugin {

struct TunerPitch {
  std::int32_t note = 0;   // MIDI note of the nearest equal-tempered note (69 = A4 = 440 Hz)
  double frequency = 0.0;  // the detected fundamental in Hz, after refinement
  double cents = 0.0;      // deviation of frequency from note, in [-50, +50]
};

namespace string_pitch_detail {
// The first lag in [min_lag, max_lag] whose normalised difference is at most the threshold,
// at most its left neighbour's and below its right neighbour's; -1 when none is. `values`
// holds lags 0 to at least max_lag + 1.
std::ptrdiff_t first_minimum(std::span<const double> values, std::ptrdiff_t min_lag,
                             std::ptrdiff_t max_lag);
// The lags examined for a span of `length` samples (min > max when none is).
struct LagRange {
  std::ptrdiff_t min = 0;
  std::ptrdiff_t max = 0;
};
LagRange lag_range(std::ptrdiff_t length, double sample_rate, double lowest_hz,
                   double highest_hz, int window, int largest_lag);
// The parabola's offset through three neighbouring values, held within half a lag.
double refined_shift(double left, double centre, double right);
}  // namespace string_pitch_detail

// W is the number of samples summed in every difference, L the largest lag examined.
// `samples` runs oldest first at `sample_rate` (6000 to 12000 Hz); empty when no pitch is
// found. Only the two instances below exist.
template <int W, int L>
std::optional<TunerPitch> string_pitch(std::span<const float> samples, double sample_rate,
                                       double lowest_hz, double highest_hz);

// Electric guitar: the newest 1152 samples, 38 to 1300 Hz.
extern template std::optional<TunerPitch> string_pitch<768, 320>(std::span<const float>, double,
                                                                 double, double);
// Bass guitar: the newest 1536 samples, 25 to 520 Hz.
extern template std::optional<TunerPitch> string_pitch<1024, 480>(std::span<const float>, double,
                                                                  double, double);

}  // namespace orvex::plugin
