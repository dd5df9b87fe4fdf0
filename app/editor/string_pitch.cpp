/*
 * Finds the fundamental by comparing the first W samples with the same input shifted by growing
 * lags. string_pitch admits the input, gets its lags from lag_range, drops near-silence and fills
 * a local table of normalised differences. first_minimum then picks a lag from that table and
 * refined_shift places it between samples. Each failed step returns an empty result.
 */
#include "string_pitch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace orvex::plugin {
namespace {

constexpr double kThreshold = 0.17;
constexpr double kSilenceVariance = 1e-7;
constexpr double kLowestRate = 6000.0;
constexpr double kHighestRate = 12000.0;

// A positive finite quotient truncated to an integer, saturating far above any lag.
std::ptrdiff_t truncated(double value) {
  // Written as a negation so that NaN also gives 0; casting NaN to an integer would be undefined.
  if (!(value > 0.0)) return 0;
  if (value >= 1e9) return 1000000000;
  return static_cast<std::ptrdiff_t>(value);
}

}  // namespace

namespace string_pitch_detail {

std::ptrdiff_t first_minimum(std::span<const double> values, std::ptrdiff_t min_lag,
                             std::ptrdiff_t max_lag) {
  // Each candidate is compared with t - 1 and t + 1, so both ends of the range must have a
  // neighbour inside the table.
  if (min_lag < 1 || max_lag + 1 >= static_cast<std::ptrdiff_t>(values.size())) return -1;
  for (std::ptrdiff_t t = min_lag; t <= max_lag; ++t) {
    const double here = values[static_cast<std::size_t>(t)];
    // On a flat bottom this picks the last lag: 0.12, 0.10, 0.10, 0.15 gives the second 0.10.
    if (here <= kThreshold && here <= values[static_cast<std::size_t>(t - 1)] &&
        here < values[static_cast<std::size_t>(t + 1)])
      return t;
  }
  return -1;
}

LagRange lag_range(std::ptrdiff_t length, double sample_rate, double lowest_hz,
                   double highest_hz, int window, int largest_lag) {
  LagRange range;
  // The furthest sample read is W - 1 + max + 1, which the length bound keeps at length - 1 or
  // below.
  range.max = std::min({truncated(sample_rate / lowest_hz), length - (window + 1),
                        static_cast<std::ptrdiff_t>(largest_lag)});
  range.min = std::max<std::ptrdiff_t>(truncated(sample_rate / highest_hz), 2);
  return range;
}

double refined_shift(double left, double centre, double right) {
  const double denominator = left - 2.0 * centre + right;
  // A flat or downward curve has no minimum to refine, so the whole lag stands.
  if (!(denominator > std::numeric_limits<double>::epsilon())) return 0.0;
  // Values 0.3, 0.1, 0.2 give 0.05 / 0.3, about +0.17, towards the lower neighbour.
  return std::clamp((left - right) * 0.5 / denominator, -0.5, 0.5);
}

}  // namespace string_pitch_detail

template <int W, int L>
std::optional<TunerPitch> string_pitch(std::span<const float> samples, double sample_rate,
                                       double lowest_hz, double highest_hz) {
  static_assert(W % 16 == 0 && L > 2, "the window is a multiple of 16 samples");
  const float* x = samples.data();
  const auto length = static_cast<std::ptrdiff_t>(samples.size());

  // Admission: a finite rate in the decimated range and room for the window.
  if (!std::isfinite(sample_rate) || sample_rate < kLowestRate || sample_rate > kHighestRate)
    return std::nullopt;
  // W + 3 samples leave room for lag 2, the smallest that lag_range allows.
  if (length < W + 3) return std::nullopt;

  // Lag range; the bound by the length keeps every sample the differences read inside.
  const auto [min_lag, max_lag] =
      string_pitch_detail::lag_range(length, sample_rate, lowest_hz, highest_hz, W, L);

  // Silence gate over the first window.
  double sum = 0.0;
  double squares = 0.0;
  for (int j = 0; j < W; ++j) {
    sum += x[j];
    squares += static_cast<double>(x[j] * x[j]);
  }
  const double mean = sum / W;
  const double variance = squares / W - mean * mean;
  // A NaN or infinite sample in the window makes the variance non-finite and ends here too.
  if (!std::isfinite(variance) || variance < kSilenceVariance) return std::nullopt;
  if (min_lag > max_lag) return std::nullopt;

  // Difference function, normalised by its running mean; lag max_lag + 1 gives the last
  // candidate its right-hand neighbour.
  std::array<double, L + 2> normalised{};
  normalised[0] = 1.0;
  double running = 0.0;
  for (std::ptrdiff_t t = 1; t <= max_lag + 1; ++t) {
    double d = 0.0;
    for (int j = 0; j < W; ++j) {
      const float difference = x[j] - x[j + t];
      d += static_cast<double>(difference) * static_cast<double>(difference);
    }
    // Dividing d by the mean of all differences so far: 4 then 2 gives 2 * 2 / 6, about 0.67, at
    // lag 2.
    running += d;
    normalised[static_cast<std::size_t>(t)] =
        running > 0.0 ? d * static_cast<double>(t) / running : 1.0;
  }

  // The first local minimum under the threshold, refined between its neighbours.
  const std::ptrdiff_t chosen = string_pitch_detail::first_minimum(
      std::span<const double>(normalised.data(), static_cast<std::size_t>(max_lag + 2)), min_lag,
      max_lag);
  if (chosen < 0) return std::nullopt;
  const auto at = [&](std::ptrdiff_t t) { return normalised[static_cast<std::size_t>(t)]; };
  const double shift = string_pitch_detail::refined_shift(at(chosen - 1), at(chosen), at(chosen + 1));

  TunerPitch pitch;
  // The lag is at least 2 and the shift at least -0.5, so the divisor stays at 1.5 or more.
  pitch.frequency = sample_rate / (static_cast<double>(chosen) + shift);
  const double m = 69.0 + 12.0 * std::log2(pitch.frequency / 440.0);
  pitch.note = static_cast<std::int32_t>(std::round(m));
  pitch.cents = (m - pitch.note) * 100.0;
  return pitch;
}

template std::optional<TunerPitch> string_pitch<768, 320>(std::span<const float>, double, double,
                                                          double);
template std::optional<TunerPitch> string_pitch<1024, 480>(std::span<const float>, double, double,
                                                           double);

}  // namespace orvex::plugin
