#pragma once
// The one multiply-add peak of the model benchmarks and their summary table.
//
// The peak is the rate of a register-resident multiply-add loop of a kernel variant, in
// thread CPU time (so that a loaded machine lowers it no more than the measured models),
// best of three rounds, timed right before and right after each measured loop: a model's
// share of the peak is taken against the larger of the two, and the table against the
// highest peak the variant reached anywhere in the run. Every run of a model and variant is
// kept, so the table shows the best run and, beside it, the spread of all runs (run them
// interleaved: --benchmark_repetitions=N with --benchmark_enable_random_interleaving=true,
// which is the default here when no repetitions are asked for).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nam/kernels/kernels.hpp"

namespace nam_bench {

inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// FLOP/s of the variant's multiply-add loop: best of three rounds of 4 million iterations.
inline double measure_peak(const nam::kernels::Table& t) {
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    const double start = thread_seconds();
    const double flops = t.madd_loop(4'000'000, 0.5f);
    best = std::max(best, flops / (thread_seconds() - start));
  }
  return best;
}

// One run of a model on a variant.
struct Run {
  double iterations = 0;
  double ns_sample = 0;
  double gflops = 0;
  double peak_gflops = 0;  // the bracketing peak of this run
};

// What one measured loop gives: CPU seconds and the peak bracketing it.
struct Timed {
  double seconds = 0;
  double peak = 0;  // FLOP/s
};

// Runs `loop` between two peak measurements of the active variant.
template <typename Loop>
Timed bracketed(Loop&& loop) {
  const double before = measure_peak(nam::kernels::active());
  const double start = thread_seconds();
  loop();
  const double seconds = thread_seconds() - start;
  return {seconds, std::max(before, measure_peak(nam::kernels::active()))};
}

// Every run of every model and variant, in the order the models were named.
class Table {
public:
  void name_model(const std::string& model, double weights) {
    if (weights_.emplace(model, weights).second) order_.push_back(model);
  }
  void name_kernel(const std::string& kernel) {
    if (std::find(kernels_.begin(), kernels_.end(), kernel) == kernels_.end()) kernels_.push_back(kernel);
  }
  // Records one run and sets the benchmark's counters for it.
  void record(benchmark::State& state, const std::string& model, const std::string& kernel, double flops_per_frame,
              double frames, const Timed& timed) {
    const double gflops = flops_per_frame * frames / timed.seconds * 1e-9;
    state.counters["ns_sample"] = timed.seconds * 1e9 / frames;
    state.counters["GFLOPS"] = gflops;
    state.counters["peak_frac"] = gflops * 1e9 / timed.peak;
    state.counters["peak_GFLOPS"] = timed.peak * 1e-9;
    state.SetLabel(kernel);
    runs_[{model, kernel}].push_back(
        {static_cast<double>(state.iterations()), timed.seconds * 1e9 / frames, gflops, timed.peak * 1e-9});
  }

  // The table: per model and variant the best run's ns/sample, GFLOP/s and share of the
  // variant's highest peak, and the spread (lowest to highest) of the share over all runs;
  // then the peak of each variant, best and spread.
  void print() const {
    // The library first calls a benchmark with a few iterations to size its runs; only the
    // sized runs (the repetitions, all with the most iterations) count.
    std::map<std::pair<std::string, std::string>, std::vector<Run>> sized;
    for (const auto& [key, runs] : runs_) {
      double most = 0;
      for (const Run& r : runs) most = std::max(most, r.iterations);
      for (const Run& r : runs) {
        if (r.iterations == most) sized[key].push_back(r);
      }
    }
    std::map<std::string, std::pair<double, double>> peak;  // lowest and highest
    for (const auto& [key, runs] : sized) {
      for (const Run& r : runs) {
        auto [it, fresh] = peak.emplace(key.second, std::make_pair(r.peak_gflops, r.peak_gflops));
        if (!fresh) {
          it->second.first = std::min(it->second.first, r.peak_gflops);
          it->second.second = std::max(it->second.second, r.peak_gflops);
        }
      }
    }
    std::printf("\n| model | weights |");
    for (const auto& k : kernels_) {
      std::printf(" %s ns/sample | %s GFLOP/s | %s %% of peak | %s spread %% (runs) |", k.c_str(), k.c_str(), k.c_str(),
                  k.c_str());
    }
    std::printf("\n|---|---:|");
    for (std::size_t i = 0; i < kernels_.size(); ++i) std::printf("---:|---:|---:|---:|");
    std::printf("\n");
    for (const std::string& model : order_) {
      bool any = false;
      for (const auto& k : kernels_) any = any || sized.count({model, k}) != 0;
      if (!any) continue;  // a filtered run
      std::printf("| %s | %.0f |", model.c_str(), weights_.at(model));
      for (const auto& k : kernels_) {
        const auto it = sized.find({model, k});
        if (it == sized.end() || peak.count(k) == 0) {
          std::printf(" | | | |");
          continue;
        }
        const double top = peak.at(k).second;
        const Run* best = &it->second.front();
        double low = 1e300, high = 0;
        for (const Run& r : it->second) {
          if (r.gflops > best->gflops) best = &r;
          low = std::min(low, r.gflops);
          high = std::max(high, r.gflops);
        }
        std::printf(" %.1f | %.2f | %.1f | %.1f-%.1f (%zu) |", best->ns_sample, best->gflops, 100.0 * best->gflops / top,
                    100.0 * low / top, 100.0 * high / top, it->second.size());
      }
      std::printf("\n");
    }
    for (const auto& k : kernels_) {
      const auto it = peak.find(k);
      if (it != peak.end()) {
        std::printf("multiply-add peak (%s): %.2f GFLOP/s (runs %.2f-%.2f)\n", k.c_str(), it->second.second,
                    it->second.first, it->second.second);
      }
    }
  }

private:
  std::vector<std::string> order_;
  std::vector<std::string> kernels_;
  std::map<std::string, double> weights_;
  std::map<std::pair<std::string, std::string>, std::vector<Run>> runs_;
};

// Without an explicit repetition count: five repetitions, randomly interleaved, so that the
// spread is that of runs spread over the whole run and not of consecutive ones.
inline std::vector<char*> interleaved_arguments(int argc, char** argv) {
  static std::string repetitions = "--benchmark_repetitions=5";
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!asked) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  args.push_back(nullptr);
  return args;
}

}  // namespace nam_bench
