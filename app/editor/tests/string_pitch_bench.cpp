// One detection of each instance at the decimated rates the tuner feed runs at (6000, 11025
// and 12000 Hz), on a plucked string (Karplus-Strong: a burst of noise in a damped delay
// line) and on a pure low tone, the worst case, where every lag up to the cap is examined.
// Goal: the bass instance at 12000 Hz under 0.5 ms per call (it runs on the message thread
// about ten times a second).
#include "../string_pitch.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

std::vector<float> tone(double hz, double rate, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return out;
}

// A string of `hz` plucked once, `count` samples from 50 ms after the pluck (what the
// tuner's history holds while the note rings).
std::vector<float> plucked(double hz, double rate, std::size_t count) {
  const auto period = static_cast<std::size_t>(std::lround(rate / hz));
  std::vector<float> line(period);
  std::uint32_t noise = 0x12345678u;
  for (auto& s : line) {
    noise = noise * 1664525u + 1013904223u;
    s = 0.5f * (static_cast<float>(noise >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  const auto skip = static_cast<std::size_t>(0.05 * rate);
  std::vector<float> out;
  out.reserve(count);
  float previous = 0.0f;
  for (std::size_t i = 0; out.size() < count; ++i) {
    float& s = line[i % period];
    const float next = 0.996f * 0.5f * (s + previous);
    previous = s;
    s = next;
    if (i >= skip) out.push_back(next);
  }
  return out;
}

// Arguments: the feed rate in Hz.
void bass_plucked(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto x = plucked(41.2, rate, 1536);  // E1, the bass's low string
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<1024, 480>(x, rate, 25.0, 520.0));
}
BENCHMARK(bass_plucked)->Arg(6000)->Arg(11025)->Arg(12000)->Unit(benchmark::kMicrosecond);

void guitar_plucked(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto x = plucked(82.4, rate, 1152);  // E2, the guitar's low string
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<768, 320>(x, rate, 38.0, 1300.0));
}
BENCHMARK(guitar_plucked)->Arg(6000)->Arg(11025)->Arg(12000)->Unit(benchmark::kMicrosecond);

void bass_low_tone_at_12_khz(benchmark::State& state) {
  const auto x = tone(30.0, 12000.0, 1536);  // a low B: every lag up to the cap is examined
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<1024, 480>(x, 12000.0, 25.0, 520.0));
}
BENCHMARK(bass_low_tone_at_12_khz)->Unit(benchmark::kMicrosecond);

void guitar_low_tone_at_12_khz(benchmark::State& state) {
  const auto x = tone(40.0, 12000.0, 1152);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<768, 320>(x, 12000.0, 38.0, 1300.0));
}
BENCHMARK(guitar_low_tone_at_12_khz)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
