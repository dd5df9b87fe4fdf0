// Cost of every model shape the worker admits: the five WaveNet profiles of the asset checks
// and the A2 Nano model, 128-frame blocks at 44100 Hz on one thread, once per kernel variant
// the CPU runs, all in one run so that every figure sees the same machine.
//
// Counters:
//   ns_sample  CPU nanoseconds per sample
//   GFLOPS     2 operations (a multiply and an add) per weight per frame
//   peak_frac  GFLOPS divided by the multiply-add peak of the same kernel variant timed
//              right before and after the measured loop (nam/bench/peak_loop.hpp)
// After the run a table gives the best run of each model and variant with its share of the
// highest peak the variant reached in the run and the spread of that share over the
// interleaved runs (five unless --benchmark_repetitions says otherwise).
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include "model_files.hpp"
#include "nam/bench/peak_loop.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"

namespace nm = orvex::service::native_model;

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 44100.0;

nam_bench::Table& table() {
    static nam_bench::Table t;
    return t;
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
    const nam_bench::Timed timed = nam_bench::bracketed([&] {
        for (auto _ : state) {
            model->process(ip, op, kBlock);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    });
    state.counters["weights"] = weights;
    table().record(state, name, kernel, 2.0 * weights, static_cast<double>(state.iterations()) * kBlock, timed);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = nam_bench::interleaved_arguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    std::cerr.rdbuf(nullptr);  // routing notes of the loader
    const char* names[] = {"standard (16/8)", "lite (12/6)", "feather (8/4)", "four forward (8, K 6)",
                           "four reverse (8, K 6)"};
    std::vector<std::pair<std::string, nlohmann::json>> models;
    for (int i = 0; i < 5; ++i) models.emplace_back(names[i], model_files::profile_document(nm::profile_detail::shapes[i]));
    models.emplace_back("A2 Nano (3)", model_files::a2_document(3));
    for (const auto& [name, document] : models) table().name_model(name, static_cast<double>(document.at("weights").size()));
    for (const auto* t : nam::kernels::available_tables()) {
        const std::string kernel = t->name;
        table().name_kernel(kernel);
        for (const auto& model : models) {
            benchmark::RegisterBenchmark((model.first + "/" + kernel).c_str(),
                                         [name = model.first, document = model.second, kernel](benchmark::State& s) {
                                             run_model(s, name, document, kernel);
                                         });
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    table().print();
    return 0;
}
