// What the engine route costs live: the standalone application plays a one-model board (the
// demo amp, or a standard WaveNet capture) from a clip on JACK's dummy back end (a real
// audio clock) at 128-frame periods, through the real engine service and its model worker.
// Reported from /proc over the measured seconds, per process and per thread: CPU as a
// share of one core, and context switches per period. The route's threads are the
// application's graph-runtime worker (the thread that moves blocks to the service) and the
// service's threads; the goal for them together is below 5 % of a core. First it measures
// the floor as the threads meet it, unpinned: two bare processes passing a block-sized
// message back and forth over a socket pair (one sleep and one wake-up per side and round
// trip), and what four such cycles a period (the graph worker's two and the service's
// two) cost as a share of a core.
//
//   orvex_app_route_live_bench [--seconds S] [--rate 44100|48000] [--board demo|standard]
//                              [--threads]

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/model/preset.hpp"
#include "app/plugin/host/bench_support.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "app/shell/tests/app_process.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::field;
using namespace std::chrono_literals;

namespace {

using orvex::bench::load_average;
using orvex::bench::read_text;

struct Options {
    double seconds = 20.0;
    int rate = 44100;
    std::string board = "demo";
    bool threads = false;
};


struct ThreadTime {
    std::string name;
    std::uint64_t cpu_ns = 0;
    std::uint64_t switches = 0;
    std::uint64_t preempted = 0;  // of them involuntary
};
using ProcessTimes = std::map<pid_t, ThreadTime>;

ProcessTimes process_times(pid_t pid) {
    ProcessTimes times;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        ThreadTime t;
        t.name = read_text(task.path() / "comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        std::istringstream(read_text(task.path() / "schedstat")) >> t.cpu_ns;
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            const bool involuntary = line.rfind("nonvoluntary_ctxt_switches:", 0) == 0;
            if (!involuntary && line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
            const std::uint64_t n = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
            t.switches += n;
            if (involuntary) t.preempted += n;
        }
        times[static_cast<pid_t>(std::stol(task.path().filename().string()))] = t;
    }
    return times;
}

struct ThreadShare {
    std::string name;
    double core = 0.0;       // share of one core
    double switches = 0.0;   // per period
    double preempted = 0.0;  // of them involuntary, per period
};
std::vector<ThreadShare> shares(const ProcessTimes& before, const ProcessTimes& after, double wall, double periods) {
    std::vector<ThreadShare> out;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        if (b == before.end()) continue;
        out.push_back({t.name + "/" + std::to_string(tid), static_cast<double>(t.cpu_ns - b->second.cpu_ns) / 1e9 / wall,
                       static_cast<double>(t.switches - b->second.switches) / periods,
                       static_cast<double>(t.preempted - b->second.preempted) / periods});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.core > b.core; });
    return out;
}


std::map<std::string, std::string> user_env(const fs::path& root, const std::string& display, const std::string& jack) {
    return {{"DISPLAY", display},
            {"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"XDG_CONFIG_HOME", (root / "home/.config").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"JACK_DEFAULT_SERVER", jack},
            {"JACK_NO_AUDIO_RESERVATION", "1"}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int run(const fs::path& root, const Options& options) {
    EnginePlace place(root);
    const EnginePlace::Asset model = options.board == "demo"
                                         ? place.import_demo_amp()
                                         : place.import_asset("standard.nam", native_model_test::standard_wavenet(7), "nam");
    const service::Location location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);

    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack(options.rate, 128);
    if (!jack.running()) {
        std::fprintf(stderr, "the JACK dummy server does not run\n");
        return 1;
    }
    const fs::path user = root / "user";
    for (const char* folder : {"home", "data", "runtime"}) {
        fs::create_directories(user / folder);
        fs::permissions(user / folder, fs::perms(0700));
    }
    const auto env = user_env(user, display.name(), jack.name());
    write_file(root / "clip.wav", wav_bytes(guitar_clip(options.rate, 8.0, 2048), static_cast<std::uint32_t>(options.rate)));
    Child clip({ORVEX_JACK_CLIP, (root / "clip.wav").string()}, env);
    if (clip.line(20s).value_or("").rfind("ready", 0) != 0) {
        std::fprintf(stderr, "the clip does not play into JACK\n");
        return 1;
    }
    write_file(user / "data/Orvex Audio Desktop/Interface/audio-device-v1.json",
               R"({"bufferSize":128,"deviceType":"JACK","input":"orvex-clip","inputChannels":"1",)"
               R"("output":"system","outputChannels":"11","sampleRate":)" +
                   std::to_string(options.rate) + R"(,"schemaVersion":1})");
    pedalboard::Node node;
    node.id = "amp";
    node.effectSha256 = place.nam_renderer();
    node.abi = "direct-v2";
    node.runtimeProfile = "native-nam-required-v1";
    node.assets.push_back({0, model.sha256, "nam", model.size_bytes});
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    write_file(root / "live.orvexboard.json",
               pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, "Live", 0.0f, 0.0f)
                   .to_json());

    Child app({ORVEX_APP_DRIVER}, env, root / "app.log");
    if (app.line(60s).value_or("") != "ready" ||
        app.ask("import " + (root / "live.orvexboard.json").string(), "").value_or("") != "ok" ||
        !app.ask("start-audio", "ok")) {
        std::fprintf(stderr, "the application does not start the board\n");
        return 1;
    }
    std::string status;
    const bool playing = eventually(
        [&] {
            status = app.ask("status", "status").value_or("");
            return field(status, "connected") == "1" && field(status, "audio") == "1";
        },
        90s);
    if (!playing || service.descendants("orvex-native-mo").size() != 1) {
        std::fprintf(stderr, "the board does not play through one model worker: %s\n", status.c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);  // past the start

    const pid_t worker = service.descendants("orvex-native-mo").front();
    const double load = load_average();
    const ProcessTimes a0 = process_times(app.pid()), s0 = process_times(service.pid()), w0 = process_times(worker);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const ProcessTimes a1 = process_times(app.pid()), s1 = process_times(service.pid()), w1 = process_times(worker);
    const double periods = wall * options.rate / 128.0;
    const auto app_threads = shares(a0, a1, wall, periods);
    const auto service_threads = shares(s0, s1, wall, periods);
    const auto worker_threads = shares(w0, w1, wall, periods);
    const auto total = [](const std::vector<ThreadShare>& t) {
        double c = 0.0;
        for (const auto& x : t) c += x.core;
        return c;
    };
    // The route's thread in the application: the graph runtime's worker.
    double route_app = 0.0;
    for (const auto& t : app_threads)
        if (t.name.rfind("graph-worker/", 0) == 0) route_app += t.core;
    std::printf("%s board at %d Hz, 128-frame periods, %.1f s, load %.1f\n", options.board.c_str(), options.rate, wall,
                load);
    std::printf("  application %.2f %% of a core (its graph worker %.2f %%), service %.2f %%, model worker %.2f %%\n",
                100.0 * total(app_threads), 100.0 * route_app, 100.0 * total(service_threads),
                100.0 * total(worker_threads));
    std::printf("  route threads (graph worker and service): %.2f %% of a core\n",
                100.0 * (route_app + total(service_threads)));
    if (options.threads) {
        for (const auto& [who, list] :
             {std::pair{"app", &app_threads}, std::pair{"service", &service_threads}, std::pair{"worker", &worker_threads}})
            for (const auto& t : *list)
                if (t.core > 0.0001)
                    std::printf("    %-8s %-28s %6.2f %%  %.2f switches/period (%.2f involuntary)\n", who,
                                t.name.c_str(), 100.0 * t.core, t.switches, t.preempted);
    }
    app.ask("quit", "");
    app.wait(15s);
    clip.close_input();
    clip.wait(10s);
    // What the service logged about the stream (a faulted graph, a refused block or graph).
    service.stop();
    std::istringstream log(service.output());
    for (std::string line; std::getline(log, line);)
        if (line.find("faulted") != std::string::npos || line.find("refused") != std::string::npos)
            std::printf("  service: %s\n", line.c_str());
    return 0;
}


void measure_floor(int rate) {
    const double cycle_us = orvex::bench::hop_cpu_us();
    if (cycle_us < 0) return;
    std::printf("floor: a sleep and wake-up cycle costs %.2f us of CPU here (unpinned); four a period are %.2f %% of a "
                "core (load %.1f)\n",
                cycle_us, 100.0 * 4.0 * cycle_us * 1e-6 * rate / 128.0, load_average());
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(2);
            return argv[++i];
        };
        if (a == "--seconds") o.seconds = std::stod(value());
        else if (a == "--rate") o.rate = std::stoi(value());
        else if (a == "--board") o.board = value();
        else if (a == "--threads") o.threads = true;
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rate 44100|48000] [--board demo|standard] [--threads]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options options = parse(argc, argv);
    const BuiltFiles built = BuiltFiles::from_build();
    if (const std::string missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "not built: %s\n", missing.c_str());
        return 1;
    }
    measure_floor(options.rate);
    const fs::path place = make_safe_directory(fs::current_path(), engine_uid(), "route-live-bench");
    EnginePlace::copy_in(built, place);
    std::fflush(stdout);
    const int status = run_as_engine_user(place, [&] { return run(place, options); });
    std::error_code ignored;
    fs::remove_all(place, ignored);
    return status;
}
