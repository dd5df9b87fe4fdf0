// Throughput of the A2 fast model (3 and 8 channels) beside the generic WaveNet on the same
// weights, the LSTM (1 layer of 16 and of 24) and a ConvNet: 128-frame blocks at 44100 Hz on
// one thread, once per kernel variant the CPU runs.
//
// Counters:
//   rtf        seconds of audio processed per second of CPU time
//   us_block   microseconds per 128-frame block (the worker's budget is 800)
//   ns_sample, GFLOPS, peak_frac, peak_GFLOPS: as in the model profiles benchmark, with the
//              same multiply-add peak (nam/bench/peak_loop.hpp) timed around each measured loop
//   LSTM only: madd_GFLOPS and madd_frac count just the multiply-adds of a step (the gate
//              product on input and hidden state, and the head; the initial states and
//              biases in the weight count are left out), so they read a few percent lower
// After the run a table gives the best run of each model and variant, its share of the
// variant's highest peak in the run, and the spread of that share over the interleaved runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "nam/a2/a2_gen.hpp"
#include "nam/bench/peak_loop.hpp"
#include "nam/kernels/kernels.hpp"
#include "nam/lstm/arch_gen.hpp"
#include "nam/wavenet/wavenet.hpp"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 44100.0;

nam_bench::Table& table() {
  static nam_bench::Table t;
  return t;
}

std::unique_ptr<nam::DSP> build(const nlohmann::json& doc, bool generic) {
  if (!generic) return nam::get_dsp(doc);
  auto cfg = nam::wavenet::parse_config_json(doc.at("config"), 48000.0);
  return std::make_unique<nam::wavenet::WaveNet>(cfg.in_channels, cfg.layers, cfg.head_scale, cfg.with_head,
                                                 std::move(cfg.head), doc.at("weights").get<std::vector<float>>(),
                                                 nullptr, 48000.0);
}

// Returns the bracketing peak (FLOP/s) of the run.
double run_model(benchmark::State& state, const std::string& name, const nlohmann::json& doc, bool generic,
                 const std::string& kernel) {
  nam::kernels::select(kernel.c_str());
  auto model = build(doc, generic);
  model->Reset(kSampleRate, kBlock);
  const double weights = static_cast<double>(doc.at("weights").size());
  std::vector<float> in(kBlock), out(kBlock);
  nam_test::Rng rng(5);
  for (auto& v : in) v = 0.5f * rng.uniform();
  float* ip[] = {in.data()};
  float* op[] = {out.data()};
  const nam_bench::Timed timed = nam_bench::bracketed([&] {
    for (auto _ : state) {
      model->process(ip, op, kBlock);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  });
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["rtf"] = frames / kSampleRate / timed.seconds;
  state.counters["us_block"] = timed.seconds * 1e6 / static_cast<double>(state.iterations());
  table().record(state, name, kernel, 2.0 * weights, frames, timed);
  return timed.peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = nam_bench::interleaved_arguments(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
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
  for (const Model& m : models) table().name_model(m.name, static_cast<double>(m.doc.at("weights").size()));
  std::vector<std::pair<int, nlohmann::json>> lstms;
  for (const int hidden : {16, 24}) {
    lstms.emplace_back(hidden, nam_test::lstm_document({1, 1, hidden, 1, 1}, hidden == 16 ? 3 : 4));
    table().name_model("LSTM_1x" + std::to_string(hidden), static_cast<double>(lstms.back().second.at("weights").size()));
  }
  for (const auto* t : nam::kernels::available_tables()) {
    const std::string kernel = t->name;
    table().name_kernel(kernel);
    for (const Model& m : models) {
      benchmark::RegisterBenchmark((m.name + "/" + kernel).c_str(), [m, kernel](benchmark::State& s) {
        run_model(s, m.name, m.doc, m.generic, kernel);
      });
    }
    // LSTM: one layer of 16 and of 24 hidden units.
    for (const auto& lstm : lstms) {
      const int hidden = lstm.first;
      const nlohmann::json& doc = lstm.second;
      const double madds = 4.0 * hidden * (1 + hidden) + hidden;  // per frame
      const std::string name = "LSTM_1x" + std::to_string(hidden);
      benchmark::RegisterBenchmark((name + "/" + kernel).c_str(), [doc, name, kernel, madds](benchmark::State& s) {
        const double peak = run_model(s, name, doc, false, kernel);
        const double flops = 2.0 * madds * static_cast<double>(s.iterations()) * kBlock;
        const double rate = flops / (s.counters["ns_sample"].value * 1e-9 * static_cast<double>(s.iterations()) * kBlock);
        s.counters["madd_GFLOPS"] = rate * 1e-9;
        s.counters["madd_frac"] = rate / peak;
      });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  table().print();
  return 0;
}
