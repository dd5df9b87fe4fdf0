// Throughput of the model engine: 128-frame blocks at 44100 Hz on one thread, for the
// standard WaveNet (two arrays of 10 layers, 16 and 8 channels, kernel 3) and a linear model,
// once per kernel variant the CPU runs.
//
// Counters:
//   rtf        seconds of audio processed per second of CPU time
//   GFLOPS     floating-point rate counted from the model's own weights: 2 operations (a
//              multiply and an add) per weight per frame
//   peak_frac  GFLOPS divided by the peak of a register-resident multiply-add loop of the
//              same kernel variant, timed right before and after the measured loop (the
//              larger of the two), so that both figures see the same machine load
//   peak_GFLOPS  that peak
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "../tests/model_gen.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 44100.0;

double measure_peak(const nam::kernels::Table& t, int rounds = 5, std::int64_t iterations = 20'000'000) {
  double best = 0.0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const double flops = t.madd_loop(iterations, 0.5f);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, flops / seconds);
  }
  return best;
}

void run_model(benchmark::State& state, const nlohmann::json& document, const char* kernel) {
  nam::kernels::select(kernel);
  auto model = nam::get_dsp(document);
  model->Reset(kSampleRate, kBlock);
  const double weights = static_cast<double>(document.at("weights").size());
  std::vector<float> in(kBlock), out(kBlock);
  nam_test::Rng rng(5);
  for (auto& v : in) v = 0.5f * rng.uniform();
  float* ip[] = {in.data()};
  float* op[] = {out.data()};
  const double peak_before = measure_peak(nam::kernels::active(), 3, 2'000'000);
  for (auto _ : state) {
    model->process(ip, op, kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double peak = std::max(peak_before, measure_peak(nam::kernels::active(), 3, 2'000'000));
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["rtf"] = benchmark::Counter(frames / kSampleRate, benchmark::Counter::kIsRate);
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * weights * frames * 1e-9, benchmark::Counter::kIsRate);
  state.counters["peak_frac"] = benchmark::Counter(2.0 * weights * frames / peak, benchmark::Counter::kIsRate);
  state.counters["peak_GFLOPS"] = peak * 1e-9;
  state.SetLabel(kernel);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const nlohmann::json standard = nam_test::wavenet_document(nam_test::standard_wavenet(), 1);
  const nlohmann::json linear = nam_test::linear_document(4096, true, 2);
  for (const auto* t : nam::kernels::available_tables()) {
    std::fprintf(stderr, "multiply-add peak (%s) at start-up: %.2f GFLOPS\n", t->name, measure_peak(*t) * 1e-9);
    const std::string name = t->name;
    benchmark::RegisterBenchmark(("WaveNetStandard/" + name).c_str(),
                                 [standard, name](benchmark::State& s) { run_model(s, standard, name.c_str()); });
    benchmark::RegisterBenchmark(("Linear4096/" + name).c_str(),
                                 [linear, name](benchmark::State& s) { run_model(s, linear, name.c_str()); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
