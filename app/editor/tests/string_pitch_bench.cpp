// One detection of each instance at the highest decimated rate, the tuner's worst case.
#include "../string_pitch.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

std::vector<float> tone(double hz, double rate, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return out;
}

void bass_at_12_khz(benchmark::State& state) {
  const auto x = tone(30.0, 12000.0, 1536);  // a low B: every lag up to the cap is examined
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<1024, 480>(x, 12000.0, 25.0, 520.0));
}
BENCHMARK(bass_at_12_khz);

void guitar_at_12_khz(benchmark::State& state) {
  const auto x = tone(40.0, 12000.0, 1152);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::plugin::string_pitch<768, 320>(x, 12000.0, 38.0, 1300.0));
}
BENCHMARK(guitar_at_12_khz);

}  // namespace

BENCHMARK_MAIN();
