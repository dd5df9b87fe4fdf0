// processBlock of the VST3 plug-in in our host with a 4-node board of neural amp models at
// 44.1 kHz and 128 frames, through the real service and model workers, paced by the audio
// clock as a live host calls it. Reports the median and p99 time per block against the
// 2.902 ms period and the plug-in's own CPU share of one core (the host process's CPU
// time over the wall time; the service and its workers are other processes).
//
//   orvex_plugin_process_bench [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;

namespace {

constexpr double kRate = 44100.0;
constexpr int kBlock = 128;
fs::path g_place;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ProcessBlockFourModels(benchmark::State& state) {
    juce::ScopedJuceInitialiser_GUI juce;
    EnginePlace place(g_place);
    std::vector<pedalboard::Node> nodes;
    for (int i = 0; i < 4; ++i) {
        const EnginePlace::Asset model = place.import_asset("amp" + std::to_string(i) + ".nam",
                                                            native_model_test::small_wavenet(21 + i), "nam");
        pedalboard::Node n;
        n.id = "model" + std::to_string(i + 1);
        n.effectSha256 = place.nam_renderer();
        n.abi = "direct-v2";
        n.runtimeProfile = "native-nam-required-v1";
        n.assets.push_back({0, model.sha256, "nam", model.size_bytes});
        nodes.push_back(n);
    }
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    const auto preset = pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Four", 0, 0);
    const service::Location location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);
    Host host;
    juce::String error;
    if (!host.scan(place.vst3_folder(), error)) {
        state.SkipWithError(error.toRawUTF8());
        return;
    }
    auto plugin = host.instantiate(kRate, kBlock, error);
    const juce::MemoryBlock saved = board_state(preset.to_json());
    plugin->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    Host::prepare(*plugin, kRate, kBlock, true);

    // Warm up until the board plays (the workers start on the first blocks).
    const std::vector<float> clip = guitar_clip(kRate, 1.0, 0);
    for (int i = 0; i < 20; ++i) {
        const Host::Played p = Host::play(*plugin, clip, kBlock, kRate, true);
        double diff = 0.0;
        const auto latency = static_cast<std::size_t>(plugin->getLatencySamples());
        for (std::size_t k = latency; k < clip.size(); ++k) diff += std::abs(p.out[k] - clip[k - latency]);
        if (diff > 1.0) break;
    }

    juce::AudioBuffer<float> buffer(plugin->getTotalNumInputChannels(), kBlock);
    juce::MidiBuffer midi;
    std::vector<double> block_us;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBlock * 1e9 / kRate));
    std::size_t at = 0;
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto due = wall0;
    for (auto _ : state) {
        std::this_thread::sleep_until(due);
        due += period;
        for (int c = 0; c < buffer.getNumChannels(); ++c) buffer.copyFrom(c, 0, clip.data() + at, kBlock);
        at = (at + kBlock + kBlock <= clip.size()) ? at + kBlock : 0;
        const auto t0 = std::chrono::steady_clock::now();
        plugin->processBlock(buffer, midi);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        block_us.push_back(seconds * 1e6);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::sort(block_us.begin(), block_us.end());
    state.counters["median_us"] = block_us[block_us.size() / 2];
    state.counters["p99_us"] = block_us[std::min(block_us.size() - 1, block_us.size() * 99 / 100)];
    state.counters["max_us"] = block_us.back();
    state.counters["period_us"] = 1e6 * kBlock / kRate;
    state.counters["plugin_cpu_pct_of_core"] = 100.0 * cpu / wall;
    plugin->releaseResources();
    plugin.reset();
    service.stop();
}
BENCHMARK(BM_ProcessBlockFourModels)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const BuiltFiles built = BuiltFiles::from_build();
    if (const std::string missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "not built: %s\n", missing.c_str());
        return 1;
    }
    g_place = make_safe_directory(fs::current_path(), engine_uid(), "process-bench");
    EnginePlace::copy_in(built, g_place);
    const int status = run_as_engine_user(g_place, [&] {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    });
    std::error_code ignored;
    fs::remove_all(g_place, ignored);
    return status;
}
