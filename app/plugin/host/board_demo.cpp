// The board demo: renders a plucked-guitar clip of ours through a demo board (a neural amp
// model, a cabinet impulse response and an ARM boost pedal) in the VST3 plug-in, hosted by
// our own host, through the real engine service and its workers, as a DAW's bounce does;
// writes the result to a WAV file and prints the board, the route of each node, the levels
// of the dry clip and the output (peak, RMS and DC, in dBFS) and the real-time factor.
//
//   orvex-board-demo [OUTPUT.wav]     (default: board-demo.wav in the working folder)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "client/location.hpp"
#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Levels {
    double peak = 0.0, rms = 0.0, dc = 0.0;
};

Levels measure(const std::vector<float>& s) {
    Levels l;
    for (float v : s) {
        l.peak = std::max(l.peak, std::fabs(static_cast<double>(v)));
        l.rms += static_cast<double>(v) * v;
        l.dc += v;
    }
    if (!s.empty()) {
        l.rms = std::sqrt(l.rms / static_cast<double>(s.size()));
        l.dc /= static_cast<double>(s.size());
    }
    return l;
}

// 20 log10 of a level (dBFS for a sample level, dB for a gain).
double decibels(double v) { return v > 0.0 ? 20.0 * std::log10(v) : -std::numeric_limits<double>::infinity(); }

std::string describe(const Levels& l) {
    char text[128];
    std::snprintf(text, sizeof text, "peak %.1f dBFS, RMS %.1f dBFS, DC %+.5f (%.0f dBFS)", decibels(l.peak),
                  decibels(l.rms), l.dc, decibels(std::fabs(l.dc)));
    return text;
}

int render(const fs::path& place_root) {
    juce::ScopedJuceInitialiser_GUI juce;
    EnginePlace place(place_root);
    const EnginePlace::Asset model = place.import_demo_amp();
    const EnginePlace::Asset cabinet = place.import_asset("cabinet.wav", impulse_response_wav(), "ir");
    const service::Location location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);
    std::printf("Engine service: %s\n", location.endpoint.c_str());

    pedalboard::Node amp;
    amp.id = "amp";
    amp.effectSha256 = place.nam_renderer();
    amp.abi = "direct-v2";
    amp.runtimeProfile = "native-nam-required-v1";
    amp.assets.push_back({0, model.sha256, "nam", model.size_bytes});
    pedalboard::Node cab;
    cab.id = "cabinet";
    cab.effectSha256 = place.ir_renderer();
    cab.abi = "direct-v2";
    cab.assets.push_back({0, cabinet.sha256, "ir", cabinet.size_bytes});
    pedalboard::Node boost;
    boost.id = "boost";
    boost.effectSha256 = place.gain_effect();
    boost.knobs[0] = 0.8f;
    const std::vector<pedalboard::Node> nodes{amp, cab, boost};
    const double boost_gain = 1.0 + 2.0 * boost.knobs[0];
    char boost_text[64];
    std::snprintf(boost_text, sizeof boost_text, "boost pedal, gain x%.1f (%+.1f dB)", boost_gain,
                  decibels(boost_gain));
    const std::string what[] = {"demo amp model (demo-amp.nam)", "cabinet impulse response (cabinet.wav)", boost_text};
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    const auto preset =
        pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Demo Rig", 0.0f, 0.0f);

    std::printf("Board \"%s\": %zu nodes, mono, %g Hz, %d-frame blocks, offline render\n", preset.name().c_str(),
                nodes.size(), kRate, kBlock);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const pedalboard::Node& n = nodes[i];
        const bool model_route = appliance::model_renderers::is_nam_renderer(n.effectSha256);
        std::printf("  %zu. %-8s %s, effect %.12s…\n     route: %s\n", i + 1, n.id.c_str(), what[i].c_str(),
                    n.effectSha256.c_str(),
                    model_route ? "native model worker (orvex-native-model-worker)"
                                : "ARM guest fxguest, translated (orvex-native-arm-worker under qemu-aarch64)");
    }

    Host host;
    juce::String error;
    if (!host.scan(place.vst3_folder(), error)) {
        std::fprintf(stderr, "%s\n", error.toRawUTF8());
        return 1;
    }
    auto plugin = host.instantiate(kRate, kBlock, error);
    if (!plugin) {
        std::fprintf(stderr, "cannot instantiate the plug-in: %s\n", error.toRawUTF8());
        return 1;
    }
    const juce::MemoryBlock state = board_state(preset.to_json());
    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    Host::prepare(*plugin, kRate, kBlock, false);
    std::printf("Plug-in: %s %s (%s), latency %d frames\n", host.description().manufacturerName.toRawUTF8(),
                host.description().name.toRawUTF8(), host.description().pluginFormatName.toRawUTF8(),
                plugin->getLatencySamples());

    const std::vector<float> clip = guitar_clip(kRate, 2.5, 4096);
    // A render builds the board's workers on its first block; one that could not build it
    // plays its input, so the bounce is repeated (after a host reset) until it is processed.
    Host::Played played;
    double difference = 0.0;
    for (int attempt = 0; attempt < 3 && difference <= 0.05; ++attempt) {
        if (attempt > 0) plugin->reset();
        played = Host::play(*plugin, clip, kBlock, kRate, false);
        double diff = 0.0, dry = 0.0;
        const auto latency = static_cast<std::size_t>(plugin->getLatencySamples());
        for (std::size_t i = latency; i < clip.size(); ++i) {
            diff += std::pow(played.out[i] - clip[i - latency], 2.0);
            dry += std::pow(clip[i - latency], 2.0);
        }
        difference = dry > 0.0 ? std::sqrt(diff / dry) : 0.0;
    }
    if (!played.exception.empty()) {
        std::fprintf(stderr, "the plug-in threw: %s\n", played.exception.c_str());
        return 1;
    }
    std::set<std::string> workers;
    for (const char* name : {"orvex-native-mo", "qemu-aarch64"})
        if (!service.descendants(name).empty()) workers.insert(name);
    const double seconds = static_cast<double>(clip.size()) / kRate;
    const double wall = static_cast<double>(played.total_ns) / 1e9;
    std::vector<std::int64_t> sorted = played.block_ns;
    std::sort(sorted.begin(), sorted.end());
    const float peak = static_cast<float>(measure(played.out).peak);
    std::printf("Rendered %.2f s of guitar in %.2f s: real-time factor %.2f (%s real time)\n", seconds, wall,
                seconds / wall, seconds / wall >= 1.0 ? "faster than" : "slower than");
    std::printf("Blocks: %zu, median %.2f ms, slowest %.2f ms\n", sorted.size(),
                static_cast<double>(sorted[sorted.size() / 2]) / 1e6, static_cast<double>(sorted.back()) / 1e6);
    std::printf("Workers seen below the service:%s%s\n", workers.count("orvex-native-mo") ? " model worker" : "",
                workers.count("qemu-aarch64") ? ", translated ARM workers" : "");
    // Leave headroom for the 16-bit file.
    if (peak > 0.99f)
        for (float& s : played.out) s *= 0.99f / peak;
    std::printf("Dry clip:  %s\n", describe(measure(clip)).c_str());
    std::printf("Output:    %s\n", describe(measure(played.out)).c_str());
    write_file(place_root / "out/board-demo.wav", wav_bytes(played.out, static_cast<std::uint32_t>(kRate)));
    write_file(place_root / "out/guitar-clip.wav", wav_bytes(clip, static_cast<std::uint32_t>(kRate)));
    plugin->releaseResources();
    plugin.reset();
    service.stop();
    if (difference <= 0.05) {
        std::fprintf(stderr, "the board played its input unprocessed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path output = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("board-demo.wav"));
    const BuiltFiles built = BuiltFiles::from_build();
    if (const std::string missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "not built: %s\n", missing.c_str());
        return 1;
    }
    const fs::path place = make_safe_directory(fs::path(ORVEX_HOST_DEMO_DIR), engine_uid(), "board-demo");
    EnginePlace::copy_in(built, place);
    fs::create_directories(place / "out");
    std::fflush(stdout);
    const int status = run_as_engine_user(place, [&] { return render(place); });
    std::error_code error;
    if (status == 0) {
        fs::copy_file(place / "out/board-demo.wav", output, fs::copy_options::overwrite_existing, error);
        fs::copy_file(place / "out/guitar-clip.wav", output.parent_path() / "guitar-clip.wav",
                      fs::copy_options::overwrite_existing, error);
        if (!error) std::printf("Wrote %s (and the dry clip guitar-clip.wav beside it)\n", output.c_str());
    }
    std::error_code ignored;
    fs::remove_all(place, ignored);
    return status == 0 && !error ? 0 : 1;
}
