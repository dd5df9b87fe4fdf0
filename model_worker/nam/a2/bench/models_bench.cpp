// Throughput of the A2 fast model (3 and 8 channels) beside the generic WaveNet on the same
// weights, the LSTM (1 layer of 16 and of 24) and a ConvNet: 128-frame blocks at 44100 Hz on
// one thread, once per kernel variant the CPU runs.
//
// Counters:
//   rtf        seconds of audio processed per second of CPU time
//   us_block   microseconds per 128-frame block (the worker's budget is 800)
//   GFLOPS     2 operations (a multiply and an add) per weight per frame
//   peak_frac  GFLOPS divided by the peak of a register-resident multiply-add loop of the
//              same kernel variant, timed at start-up in the same run
//   LSTM only: madd_GFLOPS and madd_frac count just the multiply-adds of a step (the gate
//              product on input and hidden state, and the head; the initial states and
//              biases in the weight count are left out), so they read a few percent lower
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "nam/a2/a2_gen.hpp"
#include "nam/kernels/kernels.hpp"
#include "nam/lstm/arch_gen.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 44100.0;

std::map<std::string, double>& peaks() {
  static std::map<std::string, double> p;
  return p;
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double measure_peak(const nam::kernels::Table& t) {
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    // Thread CPU time, like the benchmark's own rates, so that a loaded machine does not
    // lower the peak more than the measured models.
    const double start = thread_seconds();
    const double flops = t.madd_loop(20'000'000, 0.5f);
    const double seconds = thread_seconds() - start;
    best = std::max(best, flops / seconds);
  }
  return best;
}

std::unique_ptr<nam::DSP> build(const nlohmann::json& doc, bool generic) {
  if (!generic) return nam::get_dsp(doc);
  auto cfg = nam::wavenet::parse_config_json(doc.at("config"), 48000.0);
  return std::make_unique<nam::wavenet::WaveNet>(cfg.in_channels, cfg.layers, cfg.head_scale, cfg.with_head,
                                                 std::move(cfg.head), doc.at("weights").get<std::vector<float>>(),
                                                 nullptr, 48000.0);
}

void run_model(benchmark::State& state, const nlohmann::json& doc, bool generic, const std::string& kernel) {
  nam::kernels::select(kernel.c_str());
  auto model = build(doc, generic);
  model->Reset(kSampleRate, kBlock);
  const double weights = static_cast<double>(doc.at("weights").size());
  std::vector<float> in(kBlock), out(kBlock);
  nam_test::Rng rng(5);
  for (auto& v : in) v = 0.5f * rng.uniform();
  float* ip[] = {in.data()};
  float* op[] = {out.data()};
  for (auto _ : state) {
    model->process(ip, op, kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["rtf"] = benchmark::Counter(frames / kSampleRate, benchmark::Counter::kIsRate);
  state.counters["us_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * weights * frames * 1e-9, benchmark::Counter::kIsRate);
  state.counters["peak_frac"] = benchmark::Counter(2.0 * weights * frames / peaks()[kernel], benchmark::Counter::kIsRate);
  state.SetLabel(kernel);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::cerr.rdbuf(nullptr);  // routing notes of the loader
  struct Model {
    std::string name;
    nlohmann::json doc;
    bool generic;
  };
  nam_test::GenConvNet convnet;
  convnet.channels = 16;
  convnet.dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  convnet.batchnorm = true;
  const std::vector<Model> models = {
      {"A2_C3_fast", nam_test::a2_document(3, 1), false},    {"A2_C3_generic", nam_test::a2_document(3, 1), true},
      {"A2_C8_fast", nam_test::a2_document(8, 2), false},    {"A2_C8_generic", nam_test::a2_document(8, 2), true},
      {"ConvNet_16x10_bn", nam_test::convnet_document(convnet, 5), false},
  };
  for (const auto* t : nam::kernels::available_tables()) {
    peaks()[t->name] = measure_peak(*t);
    std::fprintf(stdout, "multiply-add peak (%s): %.2f GFLOPS\n", t->name, peaks()[t->name] * 1e-9);
    const std::string kernel = t->name;
    for (const Model& m : models) {
      benchmark::RegisterBenchmark((m.name + "/" + kernel).c_str(), [m, kernel](benchmark::State& s) {
        run_model(s, m.doc, m.generic, kernel);
      });
    }
    // LSTM: one layer of 16 and of 24 hidden units.
    for (const int hidden : {16, 24}) {
      const nlohmann::json doc = nam_test::lstm_document({1, 1, hidden, 1, 1}, hidden == 16 ? 3 : 4);
      const double madds = 4.0 * hidden * (1 + hidden) + hidden;  // per frame
      benchmark::RegisterBenchmark(("LSTM_1x" + std::to_string(hidden) + "/" + kernel).c_str(),
                                   [doc, kernel, madds](benchmark::State& s) {
                                     run_model(s, doc, false, kernel);
                                     const double flops = 2.0 * madds * static_cast<double>(s.iterations()) * kBlock;
                                     s.counters["madd_GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
                                     s.counters["madd_frac"] = benchmark::Counter(flops / peaks()[kernel], benchmark::Counter::kIsRate);
                                   });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
