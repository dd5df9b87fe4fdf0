// Cost of every model shape the worker admits: the five WaveNet profiles of the asset checks
// and the A2 Nano model, 128-frame blocks at 44100 Hz on one thread, once per kernel variant
// the CPU runs, all in one run so that every figure sees the same machine.
//
// Counters:
//   weights    the model's weight count
//   ns_sample  CPU nanoseconds per sample
//   GFLOPS     2 operations (a multiply and an add) per weight per frame
//   peak_frac  GFLOPS divided by the peak of a register-resident multiply-add loop of the
//              same kernel variant, timed (thread CPU time) right before and after the
//              measured loop, the larger of the two
// After the run a table of the fastest repetition of each model and variant is printed, its
// percentages against the highest peak the variant reached in the run; on a shared machine run
// it with --benchmark_repetitions=5 or more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "model_files.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"

namespace nm = orvex::service::native_model;

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 44100.0;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double measure_peak(const nam::kernels::Table& t) {
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        const double start = thread_seconds();
        const double flops = t.madd_loop(4'000'000, 0.5f);
        best = std::max(best, flops / (thread_seconds() - start));
    }
    return best;
}

struct Row {
    double weights = 0;
    double ns_sample = 0;
    double gflops = 0;
    double peak_gflops = 0;
};

// Fastest run per model and kernel variant.
std::map<std::pair<std::string, std::string>, Row>& rows() {
    static std::map<std::pair<std::string, std::string>, Row> r;
    return r;
}

void run_model(benchmark::State& state, const std::string& name, const nlohmann::json& document,
               const std::string& kernel) {
    nam::kernels::select(kernel.c_str());
    auto model = nam::get_dsp(document);
    model->Reset(kSampleRate, kBlock);
    const double weights = static_cast<double>(document.at("weights").size());
    std::vector<float> in(kBlock), out(kBlock);
    nam_test::Rng rng(5);
    for (auto& v : in) v = 0.5f * rng.uniform();
    float* ip[] = {in.data()};
    float* op[] = {out.data()};
    const double peak_before = measure_peak(nam::kernels::active());
    const double start = thread_seconds();
    for (auto _ : state) {
        model->process(ip, op, kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double seconds = thread_seconds() - start;
    const double peak = std::max(peak_before, measure_peak(nam::kernels::active()));
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    const double flops = 2.0 * weights * frames;
    state.counters["weights"] = weights;
    state.counters["ns_sample"] = seconds * 1e9 / frames;
    state.counters["GFLOPS"] = flops / seconds * 1e-9;
    state.counters["peak_frac"] = flops / seconds / peak;
    state.SetLabel(kernel);
    Row& row = rows()[{name, kernel}];
    if (row.gflops < flops / seconds * 1e-9) row = {weights, seconds * 1e9 / frames, flops / seconds * 1e-9, peak * 1e-9};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::cerr.rdbuf(nullptr);  // routing notes of the loader
    const char* names[] = {"standard (16/8)", "lite (12/6)", "feather (8/4)", "four forward (8, K 6)",
                           "four reverse (8, K 6)"};
    std::vector<std::pair<std::string, nlohmann::json>> models;
    for (int i = 0; i < 5; ++i) models.emplace_back(names[i], model_files::profile_document(nm::profile_detail::shapes[i]));
    models.emplace_back("A2 Nano (3)", model_files::a2_document(3));
    std::vector<std::string> kernels;
    for (const auto* t : nam::kernels::available_tables()) kernels.emplace_back(t->name);
    for (const std::string& kernel : kernels) {
        for (const auto& [name, document] : models) {
            benchmark::RegisterBenchmark((name + "/" + kernel).c_str(),
                                         [name, document, kernel](benchmark::State& s) {
                                             run_model(s, name, document, kernel);
                                         });
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Percentages in the table against the highest peak any run of the variant measured, so
    // that a run timed while the machine was busy does not look better than it is.
    std::map<std::string, double> peak;
    for (const auto& [key, r] : rows()) peak[key.second] = std::max(peak[key.second], r.peak_gflops);
    std::printf("\n| model | weights |");
    for (const auto& k : kernels) std::printf(" %s ns/sample | %s GFLOP/s | %s %% of peak |", k.c_str(), k.c_str(), k.c_str());
    std::printf("\n|---|---:|");
    for (std::size_t i = 0; i < kernels.size(); ++i) std::printf("---:|---:|---:|");
    std::printf("\n");
    for (const auto& [name, document] : models) {
        // A filtered run may have measured a model on some variants only.
        double weights = -1;
        for (const auto& k : kernels) {
            const auto it = rows().find({name, k});
            if (it != rows().end()) weights = it->second.weights;
        }
        if (weights < 0) continue;
        std::printf("| %s | %.0f |", name.c_str(), weights);
        for (const auto& k : kernels) {
            const auto it = rows().find({name, k});
            if (it == rows().end()) {
                std::printf(" | | |");
                continue;
            }
            const Row& r = it->second;
            std::printf(" %.1f | %.2f | %.0f |", r.ns_sample, r.gflops, 100.0 * r.gflops / peak[k]);
        }
        std::printf("\n");
    }
    for (const auto& k : kernels) {
        if (peak[k] > 0) std::printf("multiply-add peak (%s): %.2f GFLOP/s\n", k.c_str(), peak[k]);
    }
    return 0;
}
