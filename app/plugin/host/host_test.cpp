// The plug-in as a DAW meets it: our host scans the built VST3 bundle, instantiates it,
// prepares it at 44.1 and 48 kHz with 64 to 1024-frame blocks and plays a plucked-guitar
// clip through the real engine service and its real workers: a board of a neural amp model
// in real time, and boards with ARM effects (translated under the emulator) through a
// non-real-time render. Checked: processed output (not the dry input, not silence, no
// NaN) at the latency the plug-in reports, bypass as the delayed dry signal, a second
// instance restored from the first one's state playing the same, recovery after a worker
// is killed mid-clip or an ARM worker stalls past the service's limit, the Standalone
// opening its window under a virtual display, the demo amp bounced at a musician's level
// without DC, and the service's stop summary and scheduling log after a graph played
// through a service of the test's own.
//
// The engine refuses root: as root, the tests run in a child process of an unprivileged
// user, in a place of their own whose ancestors the worker checks accept.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/model/preset.hpp"
#include "app/processor/audio_profile.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/engine_test_main.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "catalog/sha256.hpp"
#include "client/engine_client.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace orvex::plugin::host {
namespace {

namespace fs = std::filesystem;

fs::path g_place;     // the engine place (made before the tests start)
std::string g_skip;   // why the engine cannot run in this tree

struct Engine {
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<EnginePlace> place;
    std::unique_ptr<ServiceProcess> service;
    EnginePlace::Asset model;
    EnginePlace::Asset demo_amp;
    EnginePlace::Asset cabinet;
    std::unique_ptr<Host> host;
};
Engine* g_engine = nullptr;

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_engine = new Engine;
        g_engine->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        g_engine->place = std::make_unique<EnginePlace>(g_place);
        g_engine->model = g_engine->place->import_asset("amp.nam", native_model_test::small_wavenet(11), "nam");
        g_engine->demo_amp = g_engine->place->import_demo_amp();
        g_engine->cabinet = g_engine->place->import_asset("cabinet.wav", impulse_response_wav(), "ir");
        const service::Location location = service::default_location();
        g_engine->service = std::make_unique<ServiceProcess>(*g_engine->place, location.endpoint, location.token_file);
        g_engine->host = std::make_unique<Host>();
        juce::String error;
        if (!g_engine->host->scan(g_engine->place->vst3_folder(), error)) g_skip = "scan failed: " + error.toStdString();
    }
    void TearDown() override {
        if (g_engine == nullptr) return;
        if (g_engine->service) {
            g_engine->service->stop();
            std::fprintf(stderr, "%s", g_engine->service->output().c_str());
        }
        g_engine->host.reset();
        g_engine->juce.reset();
        delete g_engine;
        g_engine = nullptr;
    }
};

#define REQUIRE_ENGINE() \
    if (!g_skip.empty()) GTEST_SKIP() << g_skip

pedalboard::Node model_node(const std::string& id, const EnginePlace::Asset* model = nullptr) {
    if (model == nullptr) model = &g_engine->model;
    pedalboard::Node n;
    n.id = id;
    n.effectSha256 = g_engine->place->nam_renderer();
    n.abi = "direct-v2";
    n.runtimeProfile = "native-nam-required-v1";
    n.assets.push_back({0, model->sha256, "nam", model->size_bytes});
    return n;
}
pedalboard::Node cabinet_node(const std::string& id) {
    pedalboard::Node n;
    n.id = id;
    n.effectSha256 = g_engine->place->ir_renderer();
    n.abi = "direct-v2";
    n.assets.push_back({0, g_engine->cabinet.sha256, "ir", g_engine->cabinet.size_bytes});
    return n;
}
pedalboard::Node gain_node(const std::string& id, float knob) {
    pedalboard::Node n;
    n.id = id;
    n.effectSha256 = g_engine->place->gain_effect();
    n.knobs[0] = knob;  // out = in * (1 + 2 * knob)
    return n;
}

juce::MemoryBlock state_for(std::vector<pedalboard::Node> nodes, const std::string& name) {
    pedalboard::Preset::Slots slots{};
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    const auto preset = pedalboard::Preset::create(pedalboard::Snapshot::create(std::move(nodes), 1, 256), slots, name,
                                                   0.0f, 0.0f);
    return board_state(preset.to_json());
}

std::unique_ptr<juce::AudioPluginInstance> instance_with(const juce::MemoryBlock& state, double rate, int block) {
    juce::String error;
    auto plugin = g_engine->host->instantiate(rate, block, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin) plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return plugin;
}

// ---- what the output is checked for

// The delay and gain by which the output best matches the input, and what is left over
// (relative to the output's energy).
struct Fit {
    std::size_t lag = 0;
    double gain = 0.0;
    double residual = 1.0;
};
Fit best_fit(const std::vector<float>& out, const std::vector<float>& in, std::size_t longest) {
    Fit best;
    for (std::size_t lag = 0; lag < longest; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = lag; i < out.size(); ++i) {
            xy += static_cast<double>(out[i]) * in[i - lag];
            xx += static_cast<double>(in[i - lag]) * in[i - lag];
            yy += static_cast<double>(out[i]) * out[i];
        }
        if (xx <= 0.0 || yy <= 0.0) continue;
        const double gain = xy / xx;
        const double residual = (yy - gain * xy) / yy;
        if (residual < best.residual) best = Fit{lag, gain, residual};
    }
    return best;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, v.size());
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

bool all_finite(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float s) { return std::isfinite(s); });
}

// How far the output is from the dry input delayed by `latency`, relative to the input.
double wet_difference(const std::vector<float>& out, const std::vector<float>& in, std::size_t latency) {
    double diff = 0.0, dry = 0.0;
    for (std::size_t i = latency; i < out.size(); ++i) {
        const double d = out[i] - in[i - latency];
        diff += d * d;
        dry += static_cast<double>(in[i - latency]) * in[i - latency];
    }
    return dry > 0.0 ? std::sqrt(diff / dry) : 0.0;
}

// The first frame where the output leaves what it played in the lead-in's second half
// (its most frequent value there), not counting exact silence: a real-time block the
// engine missed plays the dry input, which is silent in the lead-in.
std::size_t onset(const std::vector<float>& out, std::size_t quiet_until) {
    std::map<float, std::size_t> seen;
    for (std::size_t i = quiet_until / 2; i < quiet_until && i < out.size(); ++i) ++seen[out[i]];
    float rest = 0.0f;
    std::size_t most = 0;
    for (const auto& [value, count] : seen)
        if (count > most) {
            rest = value;
            most = count;
        }
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::abs(s - rest));
    const float threshold = 1e-3f * peak;
    for (std::size_t i = quiet_until / 2; i < out.size(); ++i)
        if (std::abs(out[i] - rest) > threshold && std::abs(out[i]) > threshold) return i;
    return out.size();
}

constexpr std::size_t kLeadIn = 4096;

// Plays the clip until a play is processed by the engine from its first block to its last
// (a bounded number of times) and returns that play. A play during which the engine
// connected, or on a loaded machine missed a block, crossfades between the dry input and
// the engine's output inside the lead-in (its onset comes early, with the dry clip, or late,
// inside the fade); it is played again. A fault that moves every play fails all the tries.
Host::Played play_until_processed(juce::AudioPluginInstance& plugin, const std::vector<float>& clip, int block,
                                  double rate, bool realtime, int tries = 15) {
    Host::Played played;
    const auto latency = static_cast<std::size_t>(plugin.getLatencySamples());
    for (int i = 0; i < tries; ++i) {
        played = Host::play(plugin, clip, block, rate, realtime);
        if (!played.exception.empty()) return played;
        const std::size_t heard = onset(played.out, kLeadIn);
        if (wet_difference(played.out, clip, latency) > 0.05 && heard < played.out.size() &&
            heard + 48 >= kLeadIn + latency && heard <= kLeadIn + latency + 48 + 8)
            return played;
        // A render whose graph could not be built plays its input until the host resets.
        if (!realtime) plugin.reset();
    }
    return played;
}

void expect_processed(const Host::Played& played, const std::vector<float>& clip, int latency, std::size_t tolerance) {
    EXPECT_EQ(played.exception, "");
    EXPECT_TRUE(all_finite(played.out)) << "no NaN or infinity";
    EXPECT_GT(rms(played.out, kLeadIn, played.out.size()), 1e-3) << "not silence";
    EXPECT_GT(wet_difference(played.out, clip, static_cast<std::size_t>(latency)), 0.05) << "not the dry input";
    const std::size_t heard = onset(played.out, kLeadIn);
    const std::size_t expected = kLeadIn + static_cast<std::size_t>(latency);
    // Never before the reported latency (beyond the converters' smear), and no later than a
    // few frames (a model's response may build up over its first samples).
    EXPECT_LE(heard, expected + tolerance + 8) << "the clip arrives at the reported latency " << latency;
    EXPECT_GE(heard + tolerance, expected) << "the clip arrives at the reported latency " << latency;
}

// ---- holding threads ---------------------------------------------------------------------

// Every other thread of this process as it stands (the plug-in's message thread among them).
std::vector<pid_t> other_threads() {
    std::vector<pid_t> found;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t thread = std::stoi(task.path().filename());
        if (thread != self) found.push_back(thread);
    }
    return found;
}

// Keeps threads of this process stopped while it lives, as a machine too busy to run them
// would: a helper process stops them under ptrace and lets them go on at the end.
class HeldThreads {
public:
    explicit HeldThreads(const std::vector<pid_t>& threads) {
        int ready[2], release[2];
        if (threads.empty() || ::pipe(ready) != 0) return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        ::prctl(PR_SET_DUMPABLE, 1);  // after the engine user's set-uid: let that user trace it
        helper_ = ::fork();
        if (helper_ == 0) {
            std::size_t held = 0;
            for (const pid_t thread : threads) {
                int status = 0;
                if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) break;
                ++held;
                if (::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 ||
                    ::waitpid(thread, &status, __WALL) != thread)
                    break;
            }
            const char answer = held == threads.size() ? 'y' : 'n';
            char ignored = 0;
            if (::write(ready[1], &answer, 1) == 1 && answer == 'y') (void)!::read(release[0], &ignored, 1);
            for (std::size_t i = 0; i < held; ++i) ::ptrace(PTRACE_DETACH, threads[i], nullptr, nullptr);
            ::_exit(0);
        }
        char answer = 'n';
        if (helper_ > 0 && ::read(ready[0], &answer, 1) == 1) held_ = answer == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
    }
    ~HeldThreads() {
        if (release_ >= 0) {
            (void)!::write(release_, "x", 1);
            ::close(release_);
        }
        if (helper_ > 0)
            while (::waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
    bool held() const { return held_; }

private:
    pid_t helper_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// ---- the tests ---------------------------------------------------------------------------

TEST(PluginHost, scans_the_bundle_and_instantiates_the_effect_with_a_mono_layout) {
    REQUIRE_ENGINE();
    const juce::PluginDescription& d = g_engine->host->description();
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_EQ(d.manufacturerName, "Orvex Audio");
    EXPECT_FALSE(d.isInstrument);
    juce::String error;
    auto plugin = g_engine->host->instantiate(48000.0, 256, error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 1);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 1);
    // The host sees one bypass: the board's.
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE(bypass, nullptr);
    EXPECT_EQ(bypass->getName(100), "Board Bypass");
    juce::StringArray bypasses;
    for (auto* p : plugin->getParameters())
        if (!p->getName(100).startsWith("Pedal") && p->getName(100).containsIgnoreCase("bypass"))
            bypasses.add(p->getName(100));
    EXPECT_EQ(bypasses, juce::StringArray({"Board Bypass"}));
}

// The host reads a VST3 plug-in's latency before the plug-in prepares; the plug-in's new
// latency reaches the instance with a component restart that its own message thread
// sends, which a loaded machine may run long after the preparation. Prepared while the
// process's other threads (that one among them) are held, the instance still reports the
// plug-in's latency for the new rate.
TEST(PluginHost, a_prepared_instance_reports_the_latency_of_its_rate_before_the_plug_in_announces_it) {
    REQUIRE_ENGINE();
    const juce::MemoryBlock state = state_for({model_node("amp")}, "Amp");
    for (const double rate : {48000.0, 44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        auto plugin = instance_with(state, rate, 256);
        ASSERT_NE(plugin, nullptr);
        const AudioProfile profile =
            select_audio_profile(rate, 64, 1, 1, RenderPolicy::realtime, ProcessingMode::Fixed, false);
        ASSERT_TRUE(profile.ok) << profile.error;
        {
            const HeldThreads held(other_threads());
            if (!held.held()) GTEST_SKIP() << "cannot hold the plug-in's threads here (ptrace refused)";
            Host::prepare(*plugin, rate, 64, true);
            EXPECT_EQ(plugin->getLatencySamples(), profile.latency);
        }
        plugin->releaseResources();
    }
}

TEST(PluginHost, plays_a_model_board_in_real_time_at_both_rates_and_every_block_size) {
    REQUIRE_ENGINE();
    const juce::MemoryBlock state = state_for({model_node("amp")}, "Amp");
    for (const double rate : {44100.0, 48000.0}) {
        const std::vector<float> clip = guitar_clip(rate, 1.5, kLeadIn);
        auto plugin = instance_with(state, rate, 256);
        ASSERT_NE(plugin, nullptr);
        for (const int block : {64, 128, 256, 1024}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << block << " frames");
            Host::prepare(*plugin, rate, block, true);
            const int latency = plugin->getLatencySamples();
            EXPECT_GT(latency, 0);
            if (block > 256) {
                // Live blocks above the real-time budget (only an Audio Unit in GarageBand
                // gets the private 1024-frame route) play the delayed dry signal.
                const Host::Played played = Host::play(*plugin, clip, block, rate, true);
                EXPECT_EQ(played.exception, "");
                EXPECT_LT(wet_difference(played.out, clip, static_cast<std::size_t>(latency)), 1e-5);
                continue;
            }
            const Host::Played played = play_until_processed(*plugin, clip, block, rate, true);
            // The engine runs at 44.1 kHz: at 48 kHz the converters smear the onset.
            expect_processed(played, clip, latency, rate == 44100.0 ? 2 : 48);
        }
        plugin->releaseResources();
    }
}

TEST(PluginHost, bounces_a_model_board_offline_in_1024_frame_blocks) {
    REQUIRE_ENGINE();
    const double rate = 48000.0;
    const std::vector<float> clip = guitar_clip(rate, 1.0, kLeadIn);
    auto plugin = instance_with(state_for({model_node("amp")}, "Amp"), rate, 1024);
    ASSERT_NE(plugin, nullptr);
    Host::prepare(*plugin, rate, 1024, false);
    expect_processed(play_until_processed(*plugin, clip, 1024, rate, false, 3), clip, plugin->getLatencySamples(), 48);
}

TEST(PluginHost, the_demo_amp_bounces_a_guitar_without_dc_at_a_musicians_level) {
    REQUIRE_ENGINE();
    const double rate = 48000.0;
    const std::vector<float> clip = guitar_clip(rate, 2.5, kLeadIn);
    auto plugin = instance_with(state_for({model_node("amp", &g_engine->demo_amp)}, "Demo amp"), rate, 1024);
    ASSERT_NE(plugin, nullptr);
    Host::prepare(*plugin, rate, 1024, false);
    const Host::Played played = play_until_processed(*plugin, clip, 1024, rate, false, 3);
    expect_processed(played, clip, plugin->getLatencySamples(), 48);
    double sum = 0.0, peak = 0.0;
    for (float s : played.out) {
        sum += s;
        peak = std::max(peak, std::fabs(static_cast<double>(s)));
    }
    EXPECT_LT(std::fabs(sum / static_cast<double>(played.out.size())), 1e-3) << "DC";
    EXPECT_GT(20.0 * std::log10(peak), -12.0);
    EXPECT_LT(20.0 * std::log10(peak), -1.0);
}

// Which of the model worker's kernel sets this machine runs (they round differently).
const char* model_kernels() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "avx2";
#endif
    return "generic";
}

// The route carries samples and changes none of them: a fixed board of two models (the demo
// amp, then a small capture) bounced from a fixed clip in 128-frame blocks gives, bit for
// bit, the output it gave when these digests were taken, at the engine's rate and through
// the rate converters. A change of the model kernels' arithmetic (their own tests hold it
// to the reference within tolerance) changes these digests; a change of the route never may.
TEST(PluginHost, a_bounce_is_bit_identical_to_the_digest_recorded_for_its_board_and_clip) {
    REQUIRE_ENGINE();
    struct Case {
        double rate;
        const char* kernels;
        const char* digest;  // SHA-256 of the output's float bytes
    };
    const Case cases[] = {
        {48000.0, "avx2", "63de77e906e192271237f36896c9b4c57963555380445a05f03acc0e91bd6fcf"},
        {44100.0, "avx2", "1e8743fe85c7755f6eca24526f1c3d951bf99b735e4879fe9bbd3ed7f37b8489"},
        {48000.0, "generic", "a1f5aa7abf606cf0b90c5f79eeda45d8480601ad8af00d322715c0108ac549a7"},
        {44100.0, "generic", "f0438a157ac820864709e2bade5a0a0e68727861b53116c3b2131a5fd6e701c4"},
    };
    const juce::MemoryBlock state =
        state_for({model_node("amp", &g_engine->demo_amp), model_node("second")}, "Digest");
    for (const Case& c : cases) {
        if (std::string(c.kernels) != model_kernels()) continue;
        SCOPED_TRACE(c.rate);
        const std::vector<float> clip = guitar_clip(c.rate, 1.0, 512);
        auto plugin = instance_with(state, c.rate, 128);
        ASSERT_NE(plugin, nullptr);
        Host::prepare(*plugin, c.rate, 128, false);
        const Host::Played played = Host::play(*plugin, clip, 128, c.rate, false);
        ASSERT_EQ(played.exception, "");
        ASSERT_GT(wet_difference(played.out, clip, static_cast<std::size_t>(plugin->getLatencySamples())), 0.05);
        const auto digest = appliance::detail::sha256_bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(played.out.data()), played.out.size() * sizeof(float)));
        EXPECT_EQ(appliance::detail::hex_lower(digest), c.digest);
        plugin->releaseResources();
    }
}

// The service's stop summary, as key=value pairs of the line that starts with `prefix`.
std::map<std::string, std::string> summary_line(const std::string& output, const std::string& prefix) {
    std::map<std::string, std::string> values;
    const std::size_t at = output.find(prefix);
    if (at == std::string::npos) return values;
    std::istringstream line(output.substr(at + prefix.size(), output.find('\n', at) - at - prefix.size()));
    for (std::string pair; line >> pair;) {
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos) values[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    return values;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

TEST(EngineService, its_stop_summary_counts_the_graph_sessions_and_their_turns_and_logs_a_policy_change_once) {
    REQUIRE_ENGINE();
    const std::string fallback = "Native NAM worker using standard scheduling.";
    constexpr int kBlocks = 40;
    std::size_t logged[2] = {0, 0};
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug level" : "default level");
        // A service of the test's own at a private endpoint; its environment gives the level.
        const fs::path dir = fs::path("/tmp") / ("orvex-host-summary-" + std::to_string(::getpid()));
        const service::Location location{dir / "kova.sock", dir / "auth-token"};
        if (debug) ::setenv("ORVEX_SERVICE_LOG", "debug", 1);
        ServiceProcess engine(*g_engine->place, location.endpoint, location.token_file);
        ::unsetenv("ORVEX_SERVICE_LOG");
        {
            // One connection: a board of two model workers at 128 frames, played block by block.
            service::EngineClient client(location, 10000);
            client.negotiate_graph(true);
            const service::GraphInstanceInfo info = client.create_graph(
                pedalboard::Snapshot::create({model_node("first"), model_node("second")}, 1, 128), {});
            const std::vector<float> block(128, 0.1f);
            for (int i = 0; i < kBlocks; ++i) {
                service::GatewayProcessRequest request;
                request.instance_id = info.instance_id;
                request.sequence = static_cast<std::uint64_t>(i) + 1;
                request.sample_position = static_cast<std::uint64_t>(i) * 128;
                request.deadline = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::steady_clock::now() + std::chrono::seconds(2)).time_since_epoch())
                        .count());
                request.frames = 128;
                request.channels = 1;
                request.samples = block;
                ASSERT_EQ(client.process_graph(info.generation, request).status, service::GraphProcessStatus::processed);
            }
        }
        EXPECT_EQ(engine.stop(), 0);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        const auto summary = summary_line(engine.output(), "Pedalboard gateway summary: ");
        ASSERT_FALSE(summary.empty()) << engine.output();
        EXPECT_EQ(summary.at("reserved_workers"), "2");
        EXPECT_NE(summary.at("reserved_memory_bytes"), "0");
        EXPECT_NE(summary.at("reserved_processing_units"), "0");
        EXPECT_EQ(summary.at("quarantined_workers"), "0");
        EXPECT_EQ(summary.at("admitted_sessions"), "1");
        EXPECT_EQ(summary.at("scheduled_turns"), std::to_string(kBlocks));
        EXPECT_EQ(summary.at("failed_turns"), "0");
        logged[debug ? 1 : 0] = occurrences(engine.output(), fallback);
    }
    // Where the workers are refused the real-time policy (as an ordinary user without an
    // rtprio limit), the connection says so once; the debug level adds the second worker.
    EXPECT_LE(logged[0], 1u);
    EXPECT_TRUE(logged[1] == 0 || logged[1] == 2) << logged[1];
    EXPECT_EQ(logged[0] == 1, logged[1] == 2);
}

TEST(PluginHost, an_arm_effect_board_renders_offline_at_the_reported_latency) {
    REQUIRE_ENGINE();
    // The gain pedal scales by 1 + 2 * 0.25: the output is the input 1.5 times louder,
    // the reported latency later; exactly so at the engine's own 44.1 kHz, through the
    // rate converters at 48 kHz.
    const juce::MemoryBlock state = state_for({gain_node("boost", 0.25f)}, "Boost");
    for (const double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const std::vector<float> clip = guitar_clip(rate, 0.5, kLeadIn);
        auto plugin = instance_with(state, rate, 128);
        ASSERT_NE(plugin, nullptr);
        Host::prepare(*plugin, rate, 128, false);
        const int latency = plugin->getLatencySamples();
        const Host::Played played = play_until_processed(*plugin, clip, 128, rate, false, 3);
        ASSERT_EQ(played.exception, "");
        const Fit fit = best_fit(played.out, clip, 2048);
        EXPECT_EQ(fit.lag, static_cast<std::size_t>(latency));
        EXPECT_NEAR(fit.gain, 1.5, rate == 44100.0 ? 1e-5 : 0.02);
        EXPECT_LT(fit.residual, rate == 44100.0 ? 1e-9 : 0.02);
    }
}

TEST(PluginHost, a_model_cabinet_and_arm_pedal_board_bounces_bypasses_and_restores_into_a_second_instance) {
    REQUIRE_ENGINE();
    const double rate = 44100.0;
    const int block = 256;
    const std::vector<float> clip = guitar_clip(rate, 0.4, kLeadIn);
    auto first = instance_with(state_for({model_node("amp"), cabinet_node("cab"), gain_node("boost", 0.1f)}, "Rig"),
                               rate, block);
    ASSERT_NE(first, nullptr);
    Host::prepare(*first, rate, block, false);
    const int latency = first->getLatencySamples();
    const Host::Played wet = play_until_processed(*first, clip, block, rate, false, 3);
    expect_processed(wet, clip, latency, 48);

    // Bypass plays the dry input, delayed by the same latency.
    auto* bypass = first->getBypassParameter();
    ASSERT_NE(bypass, nullptr);
    bypass->setValueNotifyingHost(1.0f);
    first->reset();
    const Host::Played dry = Host::play(*first, clip, block, rate, false);
    EXPECT_EQ(dry.exception, "");
    EXPECT_LT(wet_difference(dry.out, clip, static_cast<std::size_t>(latency)), 1e-5);
    bypass->setValueNotifyingHost(0.0f);

    // A second instance restored from the first one's saved state plays the same.
    juce::MemoryBlock saved;
    first->getStateInformation(saved);
    first->releaseResources();
    first.reset();
    auto second = instance_with(saved, rate, block);
    ASSERT_NE(second, nullptr);
    Host::prepare(*second, rate, block, false);
    EXPECT_EQ(second->getLatencySamples(), latency);
    const Host::Played again = play_until_processed(*second, clip, block, rate, false, 3);
    ASSERT_EQ(again.out.size(), wet.out.size());
    float worst = 0.0f;
    std::size_t first_difference = wet.out.size();
    for (std::size_t i = 0; i < wet.out.size(); ++i) {
        const float d = std::abs(again.out[i] - wet.out[i]);
        if (d > 1e-4f && first_difference == wet.out.size()) first_difference = i;
        worst = std::max(worst, d);
    }
    EXPECT_LT(worst, 1e-4f) << "first difference at frame " << first_difference << " of " << wet.out.size()
                            << "; the second instance's output is "
                            << wet_difference(again.out, clip, static_cast<std::size_t>(latency)) << " from dry";
}

TEST(PluginHost, a_model_worker_killed_mid_clip_is_recovered_without_a_stall) {
    REQUIRE_ENGINE();
    const double rate = 48000.0;
    const int block = 128;
    const std::vector<float> clip = guitar_clip(rate, 1.5, kLeadIn);
    auto plugin = instance_with(state_for({model_node("amp")}, "Amp"), rate, block);
    ASSERT_NE(plugin, nullptr);
    Host::prepare(*plugin, rate, block, true);
    const int latency = plugin->getLatencySamples();
    ASSERT_GT(wet_difference(play_until_processed(*plugin, clip, block, rate, true).out, clip,
                             static_cast<std::size_t>(latency)),
              0.05);

    // The worker is there while the board plays (a bounded wait: a loaded machine may be
    // replacing one that missed its deadlines).
    std::vector<pid_t> workers;
    for (int i = 0; i < 100 && workers.empty(); ++i) {
        workers = g_engine->service->descendants("orvex-native-mo");
        if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(workers.empty()) << "the model runs in a worker of the service; below it: "
                                  << ::testing::PrintToString(g_engine->service->descendant_names());
    const std::size_t kill_at = clip.size() / 2 / static_cast<std::size_t>(block);
    const Host::Played killed = Host::play(*plugin, clip, block, rate, true, [&](std::size_t index) {
        if (index == kill_at)
            for (const pid_t worker : workers) ::kill(worker, SIGKILL);
    });
    EXPECT_EQ(killed.exception, "");
    EXPECT_TRUE(all_finite(killed.out));
    // A real-time callback never waits for the engine: no block comes near a stall.
    EXPECT_LT(*std::max_element(killed.block_ns.begin(), killed.block_ns.end()), 500000000);

    const Host::Played recovered = play_until_processed(*plugin, clip, block, rate, true);
    expect_processed(recovered, clip, latency, 48);  // 48 kHz: the rate converters smear the onset
    const std::vector<pid_t> now = g_engine->service->descendants("orvex-native-mo");
    EXPECT_FALSE(now.empty());
    for (const pid_t worker : workers) EXPECT_EQ(std::count(now.begin(), now.end(), worker), 0);
    plugin->releaseResources();
}

// The translated ARM worker of a cabinet board stopped in the middle of a render for longer
// than the service waits for a block (SIGSTOP: a machine too busy to run it). The service
// gives the worker up at its limit of 2 s and fails the block, which faults the graph; the
// plug-in builds the board again by itself (no reset, no edit) with a new worker, within
// the same render, whose rest is the cabinet's again, and the next render is processed
// from its first block to its last. The times it takes are printed.
TEST(PluginHost, an_arm_board_plays_again_after_its_worker_stalls_past_the_limit) {
    REQUIRE_ENGINE();
    const double rate = 44100.0;
    const int block = 128;
    const std::vector<float> clip = guitar_clip(rate, 1.0, kLeadIn);
    auto plugin = instance_with(state_for({cabinet_node("cab")}, "Cabinet"), rate, block);
    ASSERT_NE(plugin, nullptr);
    Host::prepare(*plugin, rate, block, false);
    const int latency = plugin->getLatencySamples();
    expect_processed(play_until_processed(*plugin, clip, block, rate, false, 3), clip, latency, 48);

    // The worker: the translator, or the emulator that runs it on another architecture.
    const auto arm_workers = [] {
        std::vector<pid_t> found = g_engine->service->descendants("orvex-native-ar");
        for (const pid_t emulated : g_engine->service->descendants("qemu-aarch64-st")) found.push_back(emulated);
        return found;
    };
    const std::vector<pid_t> workers = arm_workers();
    ASSERT_EQ(workers.size(), 1u) << ::testing::PrintToString(g_engine->service->descendant_names());
    const std::size_t stop_at = clip.size() / 2 / static_cast<std::size_t>(block);
    std::chrono::steady_clock::time_point stopped_at;
    const Host::Played stalled = Host::play(*plugin, clip, block, rate, false, [&](std::size_t index) {
        if (index != stop_at) return;
        stopped_at = std::chrono::steady_clock::now();
        ::kill(workers[0], SIGSTOP);
    });
    ::kill(workers[0], SIGCONT);  // gone already when the service gave it up
    EXPECT_EQ(stalled.exception, "");
    EXPECT_TRUE(all_finite(stalled.out));
    // The render went on with the rebuilt board: the rest of it, from a margin past the
    // stalled block, is processed (not the dry input).
    const std::size_t resumed = (stop_at + 1) * static_cast<std::size_t>(block) + static_cast<std::size_t>(latency) + 2048;
    ASSERT_LT(resumed, clip.size());
    const std::vector<float> rest_out(stalled.out.begin() + static_cast<std::ptrdiff_t>(resumed), stalled.out.end());
    const std::vector<float> rest_in(clip.begin() + static_cast<std::ptrdiff_t>(resumed - static_cast<std::size_t>(latency)),
                                     clip.end() - latency);
    double diff = 0.0, dry = 0.0;
    for (std::size_t i = 0; i < rest_out.size() && i < rest_in.size(); ++i) {
        diff += (rest_out[i] - rest_in[i]) * static_cast<double>(rest_out[i] - rest_in[i]);
        dry += static_cast<double>(rest_in[i]) * rest_in[i];
    }
    EXPECT_GT(dry, 0.0);
    EXPECT_GT(std::sqrt(diff / dry), 0.05) << "the stalled render's rest is the cabinet's again";
    std::printf("the block that met the stall took %.0f ms: the wait up to the limit, the new worker's start and "
                "the block itself\n",
                static_cast<double>(stalled.block_ns[stop_at]) / 1e6);

    // Renders go on without a reset until one is processed from its first block to its last.
    const auto processed = [&](const Host::Played& played) {
        const std::size_t heard = onset(played.out, kLeadIn);
        return played.exception.empty() && wet_difference(played.out, clip, static_cast<std::size_t>(latency)) > 0.05 &&
               heard < played.out.size() && heard + 48 >= kLeadIn + static_cast<std::size_t>(latency) &&
               heard <= kLeadIn + static_cast<std::size_t>(latency) + 48 + 8;
    };
    Host::Played again;
    std::chrono::steady_clock::time_point again_at;
    int renders = 0;
    do {
        again_at = std::chrono::steady_clock::now();
        again = Host::play(*plugin, clip, block, rate, false);
        ++renders;
    } while (!processed(again) && again_at - stopped_at < std::chrono::seconds(60));
    expect_processed(again, clip, latency, 48);
    const std::vector<pid_t> now = arm_workers();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], workers[0]) << "a new worker plays the rebuilt board";
    std::printf("ARM board processed again %.0f ms after its worker stopped (the service's limit: 2000 ms), "
                "in the render %d after the stalled one\n",
                std::chrono::duration<double, std::milli>(again_at - stopped_at).count(), renders);
    plugin->releaseResources();
}

TEST(PluginHost, the_standalone_opens_its_window_under_a_virtual_display) {
    REQUIRE_ENGINE();
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run missing";
    const fs::path home = g_place / "home";
    fs::create_directories(home);
    const fs::path shot = g_place / "standalone.png";
    const fs::path script = g_place / "standalone.sh";
    std::ofstream(script) << "set -u\n"
                             "\"$1\" & app=$!\n"
                             "i=0\n"
                             "until xwininfo -root -tree 2>/dev/null | grep -q '\"Veltrix Native\"'; do\n"
                             "  i=$((i+1)); [ $i -gt 600 ] && { kill $app; exit 3; }\n"
                             "  kill -0 $app 2>/dev/null || exit 4\n"
                             "  sleep 0.1\n"
                             "done\n"
                             "sleep 1\n"
                             "import -window root \"$2\" || xwd -root -silent > \"$2.xwd\"\n"
                             "kill -0 $app || exit 5\n"
                             "kill $app; wait $app\n"
                             "exit 0\n";
    const std::string command = "HOME='" + home.string() + "' xvfb-run -a -s '-screen 0 1024x768x24' sh '" +
                                script.string() + "' '" + g_engine->place->standalone().string() + "' '" +
                                shot.string() + "' > '" + (g_place / "standalone.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream log(g_place / "standalone.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_EQ(status, 0) << text;
    EXPECT_TRUE(fs::exists(shot) || fs::exists(shot.string() + ".xwd"));
}

}  // namespace
}  // namespace orvex::plugin::host

int main(int argc, char** argv) {
    using namespace orvex::plugin::host;
    return run_engine_place_tests(
        argc, argv, "plugin-host", g_place, g_skip, [] { return new EngineEnvironment; },
        [](const std::filesystem::path& place) {
            std::error_code ignored;
            // The window's screenshot stays in the build tree.
            std::filesystem::copy_file(place / "standalone.png", "standalone.png",
                                       std::filesystem::copy_options::overwrite_existing, ignored);
        });
}
