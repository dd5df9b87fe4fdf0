// Benchmark (not a test): how much processor time the standalone application takes while it
// plays, as a user leaves it: its window on a virtual display, JACK's dummy back end at
// 48 kHz with 128-frame periods, the real engine service. Two boards, each measured over
// 20 s of playing after it has settled: an empty board, and a board of one neural amp model
// (played by the service's model worker). Prints, per board, the application's CPU seconds
// and share of one core, the service's and its workers', and the load average beside them
// (the machine may be shared).
//
//   orvex_app_cpu_bench [seconds]      (default 20)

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
#include <vector>

#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/shell/tests/app_process.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvex;
using namespace orvex::plugin::host;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::field;

namespace {

void write_file(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// User and system CPU seconds a process has used, its threads included.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto const close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) rest >> skip;  // fields 3..13
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread of a process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, double>> thread_seconds(pid_t pid) {
    std::map<std::string, std::pair<std::string, double>> threads;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        std::string const tid = it->path().filename().string();
        std::ifstream in(it->path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto const open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) rest >> skip;
        double utime = 0, stime = 0;
        rest >> utime >> stime;
        threads[tid] = {text.substr(open + 1, close - open - 1), (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
    }
    return threads;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Folders {
    explicit Folders(fs::path root) : root(std::move(root)) {
        for (auto const& f : {root_of("home"), root_of("data"), root_of("runtime")}) {
            fs::create_directories(f);
            fs::permissions(f, fs::perms(0700));
        }
    }
    fs::path root_of(char const* name) const { return root / name; }
    fs::path app_data() const { return root / "data" / "Orvex Audio Desktop"; }
    std::map<std::string, std::string> env(std::string const& display, std::string const& jack) const {
        return {{"DISPLAY", display},
                {"HOME", root_of("home").string()},
                {"XDG_DATA_HOME", root_of("data").string()},
                {"XDG_RUNTIME_DIR", root_of("runtime").string()},
                {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                {"JACK_DEFAULT_SERVER", jack},
                {"JACK_NO_AUDIO_RESERVATION", "1"}};
    }
    fs::path root;
};

int measure(fs::path const& root, double seconds) {
    EnginePlace place(root);
    auto const model = place.import_asset("amp.nam", native_model_test::small_wavenet(5), "nam");
    service::Location const location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);
    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack(48000, 128);
    if (!jack.running()) {
        std::fprintf(stderr, "the JACK dummy server did not start\n");
        return 1;
    }
    pedalboard::Node node;
    node.id = "amp";
    node.effectSha256 = place.nam_renderer();
    node.abi = "direct-v2";
    node.runtimeProfile = "native-nam-required-v1";
    node.assets = {{0, model.sha256, "nam", model.size_bytes}};
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    write_file(root / "one-model.orvexboard.json",
               pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, "One model", 0.0f, 0.0f)
                   .to_json());
    write_file(root / "empty.orvexboard.json",
               pedalboard::Preset::create(pedalboard::Snapshot::create({}, 1, 256), pedalboard::Preset::Slots{}, "Empty", 0.0f, 0.0f)
                   .to_json());

    int failures = 0;
    for (char const* board : {"empty", "one-model"}) {
        Folders user(root / (std::string("user-") + board));
        write_file(user.app_data() / "Interface/audio-device-v1.json",
                   R"({"bufferSize":128,"deviceType":"JACK","input":"system","inputChannels":"1",)"
                   R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");
        Child app({ORVEX_APP_DRIVER}, user.env(display.name(), jack.name()), root / (std::string(board) + ".log"));
        if (app.line(60s).value_or("") != "ready") {
            std::fprintf(stderr, "%s: the application did not start\n", board);
            ++failures;
            continue;
        }
        bool const model_board = std::string(board) == "one-model";
        app.ask("import " + (root / (std::string(board) + ".orvexboard.json")).string(), "");
        app.ask("start-audio", "ok");
        bool const playing = eventually(
            [&] {
                auto const status = app.ask("status", "status").value_or("");
                return field(status, "audio") == "1" &&
                       (!model_board || (field(status, "connected") == "1" && !service.descendants("orvex-native-mo").empty()));
            },
            90s);
        if (!playing) {
            std::fprintf(stderr, "%s: the board did not start playing\n", board);
            ++failures;
            continue;
        }
        ::sleep(3);  // past start-up work (library scan, first layouts, the engine's warm-up)
        auto const workers = [&] {
            double total = cpu_seconds(service.pid());
            for (pid_t p : service.descendants("")) total += cpu_seconds(p);
            return total;
        };
        double const app_before = cpu_seconds(app.pid()), service_before = workers();
        auto const threads_before = thread_seconds(app.pid());
        auto const started = std::chrono::steady_clock::now();
        ::usleep(static_cast<useconds_t>(seconds * 1e6));
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double const app_cpu = cpu_seconds(app.pid()) - app_before, service_cpu = workers() - service_before;
        std::printf("%-9s board: application %.2f s CPU in %.1f s (%.1f %% of a core); service and workers %.2f s;"
                    " load average %s\n",
                    board, app_cpu, wall, 100.0 * app_cpu / wall, service_cpu, load_average().c_str());
        // The application's threads that used the most (the message thread carries the
        // program's name; the audio callback runs on JACK's thread).
        std::vector<std::pair<double, std::string>> busiest;
        for (auto const& [tid, named] : thread_seconds(app.pid())) {
            auto const before = threads_before.find(tid);
            double const used = named.second - (before != threads_before.end() ? before->second.second : 0.0);
            if (used > 0.0) busiest.emplace_back(used, named.first + (tid == std::to_string(app.pid()) ? " (main)" : ""));
        }
        std::sort(busiest.rbegin(), busiest.rend());
        std::printf("          threads:");
        for (std::size_t i = 0; i < std::min<std::size_t>(busiest.size(), 6); ++i)
            std::printf(" %s %.1f %%%s", busiest[i].second.c_str(), 100.0 * busiest[i].first / wall, i + 1 < std::min<std::size_t>(busiest.size(), 6) ? "," : "");
        std::printf("\n");
        std::fflush(stdout);
        app.ask("quit", "");
        app.wait(20s);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    double const seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    BuiltFiles const built = BuiltFiles::from_build();
    if (auto const missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "missing built file: %s\n", missing.c_str());
        return 1;
    }
    fs::path const place = make_safe_directory(fs::path(ORVEX_APP_TEST_DIR), engine_uid(), "app-cpu-bench");
    EnginePlace::copy_in(built, place);
    std::fflush(nullptr);
    int const status = run_as_engine_user(place, [&] { return measure(place, seconds); });
    std::error_code ignored;
    fs::remove_all(place, ignored);
    return status;
}
