#include "../string_pitch.hpp"
#include "../../processor/tests/counting_allocator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace orvex::plugin {
namespace {

std::vector<float> sine(double hz, double rate, std::size_t count, double amplitude = 0.3) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return out;
}

// A plucked string: a decaying fundamental with its first overtones.
std::vector<float> pluck(double hz, double rate, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = i / rate;
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * std::numbers::pi * hz * h * t) / (h * h);
    out[i] = static_cast<float>(0.4 * std::exp(-3.0 * t) * v);
  }
  return out;
}

auto guitar(const std::vector<float>& x, double rate) {
  return string_pitch<768, 320>(x, rate, 38.0, 1300.0);
}
auto bass(const std::vector<float>& x, double rate) {
  return string_pitch<1024, 480>(x, rate, 25.0, 520.0);
}

TEST(StringPitch, names_the_note_of_each_open_string_within_a_cent) {
  struct Case {
    const char* name;
    bool is_bass;
    double hz;
    double rate;
    int note;
    double cents;  // the largest deviation allowed (short lags read a little sharp)
  };
  const Case cases[] = {
      {"guitar A2 sine", false, 110.0, 11025.0, 45, 1.0},
      {"guitar low E", false, 82.407, 11025.0, 40, 1.0},
      {"guitar high E", false, 329.63, 12000.0, 64, 3.0},
      {"guitar D4 at 6 kHz", false, 293.66, 6000.0, 62, 3.0},
      {"bass A1 sine", true, 55.0, 11025.0, 33, 1.0},
      {"bass low E", true, 41.203, 11025.0, 28, 1.0},
      {"bass G2", true, 97.999, 12000.0, 43, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = c.is_bass ? sine(c.hz, c.rate, 1536) : sine(c.hz, c.rate, 1152);
    const auto pitch = c.is_bass ? bass(x, c.rate) : guitar(x, c.rate);
    ASSERT_TRUE(pitch.has_value());
    EXPECT_EQ(pitch->note, c.note);
    EXPECT_LT(std::abs(pitch->cents), c.cents);
    EXPECT_NEAR(pitch->frequency, c.hz, c.hz * 0.002);
  }
}

TEST(StringPitch, reads_a_detuned_plucked_string_in_cents_and_never_an_octave_off) {
  for (const double detune : {-35.0, -10.0, 0.0, 12.0, 40.0}) {
    SCOPED_TRACE(detune);
    const double hz = 146.83 * std::pow(2.0, detune / 1200.0);  // D3
    const auto pitch = guitar(pluck(hz, 11025.0, 1152), 11025.0);
    ASSERT_TRUE(pitch.has_value());
    EXPECT_EQ(pitch->note, 50);
    EXPECT_NEAR(pitch->cents, detune, 2.0);
    EXPECT_GE(pitch->cents, -50.0);
    EXPECT_LE(pitch->cents, 50.0);
  }
}

// A plucked string as the tuner feed hears it: the partials of a string plucked at a fraction
// `at` of its length (amplitude sin(pi h at) / h^2), stretched by inharmonicity B, each decaying
// faster the higher it is, played at the host rate and averaged in runs of H like the feed.
std::vector<float> plucked_string(double hz, double host, int H, double seconds, double at, double B) {
  struct Partial {
    double amplitude, fade, c, s, cr, sr;  // amplitude (decaying), its factor per sample, the phasor
  };
  std::vector<Partial> partials;
  for (int h = 1; h <= 30; ++h) {
    double const f = h * hz * std::sqrt(1.0 + B * h * h);
    if (f >= host / 2.0) break;
    double const w = 2.0 * std::numbers::pi * f / host;
    partials.push_back({std::sin(std::numbers::pi * h * at) / (h * h), std::exp(-(1.0 + 0.6 * h) / host), 1.0, 0.0,
                        std::cos(w), std::sin(w)});
  }
  std::vector<float> out;
  double sum = 0.0;
  double attack = 1.0;  // the pick's own 0.25 ms rise: 1 - attack
  double const rise = std::exp(-4000.0 / host);
  int run = 0;
  for (long i = 0; i < static_cast<long>(seconds * host); ++i) {
    double v = 0.0;
    for (auto& p : partials) {
      v += p.amplitude * p.s;
      p.amplitude *= p.fade;
      double const c = p.c * p.cr - p.s * p.sr;
      p.s = p.s * p.cr + p.c * p.sr;
      p.c = c;
    }
    sum += 0.8 * v * (1.0 - attack);
    attack *= rise;
    if (++run == H) {
      out.push_back(static_cast<float>(sum / H));
      sum = 0.0;
      run = 0;
    }
  }
  return out;
}

TEST(StringPitch, never_an_octave_off_on_plucked_open_strings_of_guitar_and_bass) {
  struct Case {
    const char* name;
    bool is_bass;
    int note;
  };
  const Case strings[] = {{"guitar E2", false, 40}, {"guitar A2", false, 45}, {"guitar D3", false, 50},
                          {"guitar G3", false, 55}, {"guitar B3", false, 59}, {"guitar E4", false, 64},
                          {"bass B0", true, 23},    {"bass E1", true, 28},    {"bass A1", true, 33},
                          {"bass D2", true, 38},    {"bass G2", true, 43}};
  for (const double host : {44100.0, 48000.0}) {
    const int H = static_cast<int>(std::ceil(host / 12000.0));
    const double rate = host / H;
    for (const auto& c : strings) {
      for (const double at : {0.13, 0.27}) {
        for (const double B : {0.0, 3e-4}) {
          SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(host) + " Hz, plucked at " + std::to_string(at) +
                       ", B " + std::to_string(B));
          const double hz = 440.0 * std::pow(2.0, (c.note - 69) / 12.0);
          const auto x = plucked_string(hz, host, H, 1.6, at, B);
          const std::size_t need = c.is_bass ? 1536 : 1152;
          // Windows from the pluck on, every 100 ms, while the string rings.
          for (std::size_t start = 0; start + need <= x.size(); start += static_cast<std::size_t>(rate / 10.0)) {
            const std::span<const float> window(x.data() + start, need);
            const auto pitch = c.is_bass ? string_pitch<1024, 480>(window, rate, 25.0, 520.0)
                                         : string_pitch<768, 320>(window, rate, 38.0, 1300.0);
            ASSERT_TRUE(pitch.has_value()) << start;
            EXPECT_EQ(pitch->note, c.note) << start;
            EXPECT_NEAR(pitch->note + pitch->cents / 100.0, c.note, 0.06) << start;
          }
        }
      }
    }
  }
}

TEST(StringPitch, admits_only_decimated_rates_and_spans_that_hold_the_window) {
  const auto x = sine(110.0, 11025.0, 1536);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(guitar(sine(110.0, 44100.0, 1152), 44100.0).has_value());
  EXPECT_FALSE(guitar(x, nan).has_value());
  EXPECT_FALSE(guitar(x, inf).has_value());
  EXPECT_FALSE(guitar(x, 5999.0).has_value());
  EXPECT_FALSE(guitar(x, 12001.0).has_value());
  // The bass window needs W + 3 = 1027 samples, the guitar one 771: then only lag 2 fits,
  // which a tone of two samples a period (searched up to the rate) shows.
  std::vector<float> alternating(1027);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.3f : 0.3f;
  const std::span<const float> all(alternating);
  const auto bass_up_to_rate = [](std::span<const float> x) {
    return string_pitch<1024, 480>(x, 11025.0, 25.0, 11025.0);
  };
  const auto guitar_up_to_rate = [](std::span<const float> x) {
    return string_pitch<768, 320>(x, 11025.0, 38.0, 11025.0);
  };
  EXPECT_FALSE(bass_up_to_rate(all.first(1026)).has_value());
  const auto shortest_bass = bass_up_to_rate(all);
  ASSERT_TRUE(shortest_bass.has_value());
  // d'(1) = 1, d'(2) = 0, d'(3) = 1.5: the parabola puts the period at 1.9 samples.
  EXPECT_NEAR(shortest_bass->frequency, 11025.0 / 1.9, 1e-6);
  EXPECT_FALSE(guitar_up_to_rate(all.first(770)).has_value());
  EXPECT_TRUE(guitar_up_to_rate(all.first(771)).has_value());
  EXPECT_FALSE(guitar({}, 11025.0).has_value());
}

TEST(StringPitch, the_silence_gate_refuses_zeros_a_constant_and_non_finite_input) {
  EXPECT_FALSE(guitar(std::vector<float>(1152, 0.0f), 11025.0).has_value());
  EXPECT_FALSE(guitar(std::vector<float>(1152, 0.25f), 11025.0).has_value());
  EXPECT_FALSE(bass(std::vector<float>(1536, -0.5f), 11025.0).has_value());
  auto x = sine(110.0, 11025.0, 1152);
  x[10] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(guitar(x, 11025.0).has_value());
  x[10] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(guitar(x, 11025.0).has_value());
  // Noise well under the gate's variance of 1e-7.
  EXPECT_FALSE(guitar(sine(110.0, 11025.0, 1152, 1e-4), 11025.0).has_value());
}

TEST(StringPitch, examines_the_lags_the_rate_and_range_allow) {
  using string_pitch_detail::lag_range;
  struct Case {
    std::ptrdiff_t length;
    double rate, lowest, highest;
    int window, largest;
    std::ptrdiff_t min, max;
  };
  const Case cases[] = {
      {1152, 11025.0, 38.0, 1300.0, 768, 320, 8, 290},   // guitar
      {1536, 11025.0, 25.0, 520.0, 1024, 480, 21, 441},  // bass
      {1536, 12000.0, 25.0, 520.0, 1024, 480, 23, 480},  // bass at its cap
      {1027, 11025.0, 25.0, 520.0, 1024, 480, 21, 2},    // the span bounds the lags
      {1152, 11025.0, 38.0, 1e9, 768, 320, 2, 290},      // at least lag 2
  };
  for (const auto& c : cases) {
    const auto range = lag_range(c.length, c.rate, c.lowest, c.highest, c.window, c.largest);
    EXPECT_EQ(range.min, c.min);
    EXPECT_EQ(range.max, c.max);
  }
}

TEST(StringPitch, takes_the_first_minimum_under_the_threshold_and_the_later_of_a_flat_bottom) {
  using string_pitch_detail::first_minimum;
  struct Case {
    const char* name;
    std::vector<double> values;
    std::ptrdiff_t min, max, expected;
  };
  const std::vector<Case> cases = {
      {"first dip under the threshold wins over a deeper later one",
       {1, 0.9, 0.5, 0.16, 0.3, 0.05, 0.4, 0.6}, 2, 6, 3},
      {"a dip above the threshold is passed over", {1, 0.9, 0.2, 0.5, 0.1, 0.3, 0.7}, 2, 5, 4},
      {"flat bottom of two equal values: the later", {1, 0.8, 0.1, 0.1, 0.4, 0.9}, 2, 4, 3},
      {"exactly the threshold qualifies", {1, 0.9, 0.17, 0.5, 0.6}, 2, 3, 2},
      {"nothing under the threshold: no fall-back to the global minimum",
       {1, 0.9, 0.3, 0.18, 0.5, 0.6}, 2, 4, -1},
      {"a minimum outside the range is not taken", {1, 0.05, 0.5, 0.6, 0.7}, 2, 3, -1},
      {"the last lag needs a larger right neighbour", {1, 0.9, 0.5, 0.1, 0.1}, 2, 3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_minimum(c.values, c.min, c.max), c.expected);
  }
}

TEST(StringPitch, holds_the_refinement_within_half_a_lag) {
  using string_pitch_detail::refined_shift;
  EXPECT_DOUBLE_EQ(refined_shift(0.4, 0.1, 0.4), 0.0);
  EXPECT_DOUBLE_EQ(refined_shift(0.3, 0.1, 0.2), 0.5 * 0.1 / 0.3);
  EXPECT_DOUBLE_EQ(refined_shift(1.0, 0.1, 0.05), 0.5);    // would be past the right lag
  EXPECT_DOUBLE_EQ(refined_shift(0.05, 0.1, 1.0), -0.5);   // past the left one
  EXPECT_DOUBLE_EQ(refined_shift(0.1, 0.1, 0.1), 0.0);        // flat: no curvature
  EXPECT_DOUBLE_EQ(refined_shift(0.2, 0.3, 0.2), 0.0);        // a maximum: negative curvature
}

}  // namespace
}  // namespace orvex::plugin

namespace orvex::plugin {
namespace {

// The detector runs on the message thread inside the tuner's timer: it must not allocate.
TEST(StringPitch, allocates_nothing) {
  if (!orvex::test::counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
  const auto x = sine(55.0, 12000.0, 1536);
  orvex::test::counted_allocations = 0;
  orvex::test::counting_allocations = true;
  const auto found_bass = string_pitch<1024, 480>(x, 12000.0, 25.0, 520.0);
  const auto found_guitar = string_pitch<768, 320>(x, 12000.0, 38.0, 1300.0);
  orvex::test::counting_allocations = false;
  EXPECT_TRUE(found_bass.has_value());
  EXPECT_TRUE(found_guitar.has_value());
  EXPECT_EQ(orvex::test::counted_allocations, 0u);
}

}  // namespace
}  // namespace orvex::plugin
