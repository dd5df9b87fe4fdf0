// Cost of one block through the native model runtime: the driver, the link and the worker.
// The fake worker measures the route alone; the real worker (when this tree builds it)
// adds a small WaveNet. Run as a normal user, or as root (it then drops to an unprivileged
// user, as the workers require).
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "native_model/native_model_runtime.hpp"
#include "test_support.hpp"
#include "wavenet_gen.hpp"

namespace {

using namespace native_model_test;
namespace nm = orvex::service::native_model;

void block_round_trip(benchmark::State& state, const fs::path& worker, const std::string& model_bytes) {
    Scratch scratch;
    const fs::path model = scratch / "model.nam";
    write_file(model, model_bytes);
    auto log = std::make_shared<BaseLog>();
    auto runtime = nm::make_native_model_runtime_with(helper_for(worker), recording_factory(log), 1, test_identity);
    const auto frames = static_cast<std::uint16_t>(state.range(0));
    const std::uint64_t id =
        runtime->create_instance(model_options(model, frames), std::chrono::milliseconds(10000)).instance_id;
    const std::vector<float> in = ramp(frames);
    std::uint64_t position = 0, sequence = 1;
    for (auto _ : state) {
        LiveProcessResult r = runtime->process_block(id, in, position, sequence, soon(5000));
        benchmark::DoNotOptimize(r.samples.data());
        position += frames;
        sequence += 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void fake_worker(benchmark::State& state) { block_round_trip(state, ORVEX_FAKE_MODEL_WORKER, "mode=serve\n"); }
BENCHMARK(fake_worker)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

#ifdef ORVEX_MODEL_WORKER
void real_worker(benchmark::State& state) { block_round_trip(state, ORVEX_MODEL_WORKER, small_wavenet(3)); }
BENCHMARK(real_worker)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string scratch = "/tmp/orvex-native-model-bench-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) return 2;
    ::chmod(scratch.c_str(), 0755);
    if (::geteuid() == 0 && (::chown(scratch.c_str(), kTestUid, kTestGid) != 0 || ::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kTestGid, kTestGid, kTestGid) != 0 ||
                             ::setresuid(kTestUid, kTestUid, kTestUid) != 0)) {
        std::perror("dropping privileges");
        return 2;
    }
    set_scratch_root(scratch);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
