// What the engine route costs beside the model it carries: a one-model board (the demo
// amp, or a standard WaveNet capture of two arrays of 10 layers, 16 and 8 channels) is
// bounced through the VST3 plug-in in our host in 128-frame blocks at 48 and 44.1 kHz, as
// a DAW's bounce renders it, with the host, the engine service and the model worker on one
// pinned core. Reported from /proc, per process and per thread: CPU seconds per second of
// audio and context switches per block, and the host and the service together as a share
// of the model worker (the goal: at most half). First it measures the floor on the same
// core: two bare processes passing a block-sized message back and forth over a socket pair
// (what one hop of the route cannot do without), and the route's share of it (one hop for
// the host, two for the service) in CPU seconds per second of 44.1 kHz audio.
//
//   orvex_plugin_route_bench [--seconds S] [--cpu N | --cpu -1] [--board demo|standard|all]
//                            [--rate 48000|44100|all] [--threads]
//
// --cpu picks the core (default: the last one this process may use; -1 leaves every
// process unpinned), --threads prints every thread's share, and ORVEX_ROUTE_BENCH_PAUSE=1
// waits for Enter before each measured bounce (to attach perf or strace to the three
// processes, whose ids it prints).

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/model/preset.hpp"
#include "app/plugin/host/bench_support.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;

namespace {

using orvex::bench::load_average;
using orvex::bench::read_text;

constexpr int kBlock = 128;

struct Options {
    double seconds = 60.0;
    int cpu = -2;  // -2: the last allowed core; -1: unpinned
    std::vector<std::string> boards{"demo", "standard"};
    std::vector<double> rates{48000.0, 44100.0};
    bool threads = false;
};

// One thread's accumulated figures, from /proc/PID/task/TID.
struct ThreadTime {
    std::string name;
    std::uint64_t cpu_ns = 0;     // schedstat: time on a CPU
    std::uint64_t switches = 0;   // voluntary and involuntary context switches
    std::uint64_t preempted = 0;  // of them involuntary
};
using ProcessTimes = std::map<pid_t, ThreadTime>;


ProcessTimes process_times(pid_t pid) {
    ProcessTimes times;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        ThreadTime t;
        std::string name = read_text(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        t.name = name;
        std::istringstream(read_text(task.path() / "schedstat")) >> t.cpu_ns;
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            const bool voluntary = line.rfind("voluntary_ctxt_switches:", 0) == 0;
            const bool involuntary = line.rfind("nonvoluntary_ctxt_switches:", 0) == 0;
            if (!voluntary && !involuntary) continue;
            const std::uint64_t n = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
            t.switches += n;
            if (involuntary) t.preempted += n;
        }
        times[static_cast<pid_t>(std::stol(task.path().filename().string()))] = t;
    }
    return times;
}

// What each thread did between two readings (threads that ended in between are lost:
// none of the route's threads do).
struct Spent {
    double cpu_seconds = 0.0;
    double switches = 0.0;
    double preempted = 0.0;
    std::vector<std::pair<std::string, double>> threads;  // name, CPU seconds
};
Spent spent(const ProcessTimes& before, const ProcessTimes& after) {
    Spent s;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        const std::uint64_t cpu = t.cpu_ns - (b != before.end() ? b->second.cpu_ns : 0);
        const std::uint64_t sw = t.switches - (b != before.end() ? b->second.switches : 0);
        const std::uint64_t pre = t.preempted - (b != before.end() ? b->second.preempted : 0);
        s.cpu_seconds += static_cast<double>(cpu) / 1e9;
        s.switches += static_cast<double>(sw);
        s.preempted += static_cast<double>(pre);
        if (cpu > 0) s.threads.emplace_back(t.name + "/" + std::to_string(tid), static_cast<double>(cpu) / 1e9);
    }
    std::sort(s.threads.begin(), s.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return s;
}


pedalboard::Node model_node(const EnginePlace& place, const EnginePlace::Asset& model) {
    pedalboard::Node n;
    n.id = "amp";
    n.effectSha256 = place.nam_renderer();
    n.abi = "direct-v2";
    n.runtimeProfile = "native-nam-required-v1";
    n.assets.push_back({0, model.sha256, "nam", model.size_bytes});
    return n;
}

// Plays `clip` through the prepared plug-in as fast as it answers, on this thread.
void bounce(juce::AudioPluginInstance& plugin, const std::vector<float>& clip, juce::AudioBuffer<float>& buffer) {
    juce::MidiBuffer midi;
    for (std::size_t at = 0; at + kBlock <= clip.size(); at += kBlock) {
        for (int c = 0; c < buffer.getNumChannels(); ++c) buffer.copyFrom(c, 0, clip.data() + at, kBlock);
        midi.clear();
        plugin.processBlock(buffer, midi);
    }
}

int run(const fs::path& place_root, const Options& options) {
    juce::ScopedJuceInitialiser_GUI juce;
    EnginePlace place(place_root);
    std::map<std::string, EnginePlace::Asset> models;
    models["demo"] = place.import_demo_amp();
    models["standard"] = place.import_asset("standard.nam", native_model_test::standard_wavenet(7), "nam");
    const service::Location location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);
    Host host;
    juce::String error;
    if (!host.scan(place.vst3_folder(), error)) {
        std::fprintf(stderr, "%s\n", error.toRawUTF8());
        return 1;
    }
    const bool pause = std::getenv("ORVEX_ROUTE_BENCH_PAUSE") != nullptr;

    std::printf("%-9s %6s | %-22s | %-22s | %-22s | %9s | %5s\n", "board", "rate", "host s/s (switch/blk)",
                "service s/s (switch/blk)", "worker s/s (switch/blk)", "(h+s)/wkr", "load");
    for (const std::string& board : options.boards) {
        pedalboard::Preset::Slots slots{};
        slots[0] = "amp";
        const auto preset = pedalboard::Preset::create(
            pedalboard::Snapshot::create({model_node(place, models.at(board))}, 1, 256), slots, board, 0.0f, 0.0f);
        const juce::MemoryBlock state = board_state(preset.to_json());
        for (const double rate : options.rates) {
            auto plugin = host.instantiate(rate, kBlock, error);
            if (!plugin) {
                std::fprintf(stderr, "cannot instantiate the plug-in: %s\n", error.toRawUTF8());
                return 1;
            }
            plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            Host::prepare(*plugin, rate, kBlock, false);
            juce::AudioBuffer<float> buffer(std::max(1, plugin->getTotalNumInputChannels()), kBlock);
            // The first blocks build the graph and start the worker; they are not measured.
            bounce(*plugin, guitar_clip(rate, 1.0, 0), buffer);
            const std::vector<pid_t> workers = service.descendants("orvex-native-mo");
            if (workers.size() != 1) {
                std::fprintf(stderr, "expected one model worker below the service, found %zu\n", workers.size());
                plugin.reset();
                service.stop();
                std::fprintf(stderr, "%s", service.output().c_str());
                return 1;
            }
            const std::vector<float> clip = guitar_clip(rate, options.seconds, 0);
            if (pause) {
                std::printf("host %d, service %d, worker %d: press Enter to bounce %s at %g Hz\n",
                            static_cast<int>(::getpid()), static_cast<int>(service.pid()),
                            static_cast<int>(workers[0]), board.c_str(), rate);
                std::fflush(stdout);
                (void)std::getchar();
            }
            const double load = load_average();
            const ProcessTimes h0 = process_times(::getpid());
            const ProcessTimes s0 = process_times(service.pid());
            const ProcessTimes w0 = process_times(workers[0]);
            const auto wall0 = std::chrono::steady_clock::now();
            bounce(*plugin, clip, buffer);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            const Spent h = spent(h0, process_times(::getpid()));
            const Spent s = spent(s0, process_times(service.pid()));
            const Spent w = spent(w0, process_times(workers[0]));
            const double audio = static_cast<double>(clip.size() / kBlock * kBlock) / rate;
            const double blocks = static_cast<double>(clip.size() / kBlock);
            const auto cell = [&](const Spent& x) {
                char text[64];
                std::snprintf(text, sizeof text, "%.4f (%.1f)", x.cpu_seconds / audio, x.switches / blocks);
                return std::string(text);
            };
            std::printf("%-9s %6g | %-22s | %-22s | %-22s | %8.2fx | %5.1f   (%.1f s of audio in %.1f s)\n",
                        board.c_str(), rate, cell(h).c_str(), cell(s).c_str(), cell(w).c_str(),
                        (h.cpu_seconds + s.cpu_seconds) / std::max(w.cpu_seconds, 1e-9), load, audio, wall);
            if (options.threads) {
                std::printf("    involuntary switches per block: host %.2f, service %.2f, worker %.2f\n",
                            h.preempted / blocks, s.preempted / blocks, w.preempted / blocks);
                for (const auto& [who, x] : {std::pair{"host", &h}, std::pair{"service", &s}, std::pair{"worker", &w}})
                    for (const auto& [name, cpu] : x->threads)
                        std::printf("    %-8s %-28s %.4f s/s\n", who, name.c_str(), cpu / audio);
            }
            std::fflush(stdout);
            plugin->releaseResources();
            plugin.reset();
        }
    }
    service.stop();
    return 0;
}

// One hop's bare cost on this core.
void measure_floor() {
    const double side_us = orvex::bench::hop_cpu_us();
    if (side_us < 0) return;
    const double blocks = 44100.0 / 128.0;
    std::printf("floor: one hop costs %.2f us of CPU per side per round trip on this core; the route's floor is "
                "host %.4f + service %.4f s/s (load %.1f)\n",
                side_us, side_us * blocks / 1e6, 2.0 * side_us * blocks / 1e6, load_average());
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") {
            o.seconds = std::stod(value());
        } else if (a == "--cpu") {
            o.cpu = std::stoi(value());
        } else if (a == "--board") {
            const std::string v = value();
            o.boards = v == "all" ? std::vector<std::string>{"demo", "standard"} : std::vector<std::string>{v};
        } else if (a == "--rate") {
            const std::string v = value();
            o.rates = v == "all" ? std::vector<double>{48000.0, 44100.0} : std::vector<double>{std::stod(v)};
        } else if (a == "--threads") {
            o.threads = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--cpu N|-1] [--board demo|standard|all] "
                                 "[--rate 48000|44100|all] [--threads]\n", argv[0]);
            std::exit(2);
        }
    }
    for (const std::string& b : o.boards)
        if (b != "demo" && b != "standard") {
            std::fprintf(stderr, "unknown board %s\n", b.c_str());
            std::exit(2);
        }
    return o;
}

// Pins this process (and so the service and workers it starts) to one core.
bool pin(int cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    if (cpu == -2) {
        for (int c = CPU_SETSIZE - 1; c >= 0; --c)
            if (CPU_ISSET(c, &allowed)) {
                cpu = c;
                break;
            }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
    std::printf("pinned to core %d\n", cpu);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    if (options.cpu != -1 && !pin(options.cpu)) {
        std::fprintf(stderr, "cannot pin to core %d\n", options.cpu);
        return 1;
    }
    const BuiltFiles built = BuiltFiles::from_build();
    if (const std::string missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "not built: %s\n", missing.c_str());
        return 1;
    }
    measure_floor();
    const fs::path place = make_safe_directory(fs::current_path(), engine_uid(), "route-bench");
    EnginePlace::copy_in(built, place);
    std::fflush(stdout);
    const int status = run_as_engine_user(place, [&] { return run(place, options); });
    std::error_code ignored;
    fs::remove_all(place, ignored);
    return status;
}
