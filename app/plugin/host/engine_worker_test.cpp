// The plug-in's single-effect engine worker against the real engine service: a processor
// that renders one ARM effect (the gain test effect, translated by the real worker) is
// played block by block at the audio pace, through a service of the test's own at a
// private endpoint. Checked: the connection and the effect's output at the reported
// latency, a knob change forwarded as the effect's control, a timeline reset that
// reconnects without using a recovery attempt, the recovery after the service's worker is
// killed, the exhaustion of the three attempts when the service is gone (with each text
// the status shows on the way), and a stop that ends the service's instance.
//
// The engine refuses root: as root, the tests run in a child process of an unprivileged
// user, in a place of their own whose ancestors the worker checks accept.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/engine_test_main.hpp"
#include "app/plugin/processor.hpp"
#include "client/location.hpp"

namespace orvex::plugin::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_place;    // the engine place (made before the tests start)
std::string g_skip;  // why the engine cannot run in this tree

struct Engine {
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<EnginePlace> place;
};
Engine* g_engine = nullptr;

class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_engine = new Engine;
        g_engine->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        g_engine->place = std::make_unique<EnginePlace>(g_place);
    }
    void TearDown() override {
        delete g_engine;
        g_engine = nullptr;
    }
};

#define REQUIRE_ENGINE() \
    if (!g_skip.empty()) GTEST_SKIP() << g_skip

// A service of the test's own at a private endpoint, removed with it.
struct PrivateService {
    explicit PrivateService(const std::string& name)
        : dir(fs::path("/tmp") / ("orvex-engine-worker-" + name + "-" + std::to_string(::getpid()))),
          location{dir / "kova.sock", dir / "auth-token"},
          process(std::make_unique<ServiceProcess>(*g_engine->place, location.endpoint, location.token_file)) {}
    ~PrivateService() {
        process.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
    service::Location location;
    std::unique_ptr<ServiceProcess> process;
};

void set_param(Processor& p, const juce::String& id, float plain) {
    auto* parameter = p.parameter_state().getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plain));
}

// Plays a processor as a host's audio thread does, one 128-frame block each 2.9 ms, and
// keeps what the status showed on the way.
class Player {
public:
    explicit Player(Processor& p) : p_(p) {}

    // Plays until `done` holds after a block (true) or `limit` has passed (false).
    bool play_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto give_up = Clock::now() + limit;
        auto paced = Clock::now();
        while (Clock::now() < give_up) {
            juce::AudioBuffer<float> buffer(1, kFrames);
            for (int i = 0; i < kFrames; ++i) {
                const float x = 0.4f * std::sin(0.0131f * static_cast<float>(position_ + static_cast<std::size_t>(i)));
                buffer.setSample(0, i, x);
                in_.push_back(x);
            }
            position_ += kFrames;
            p_.processBlock(buffer, midi_);
            out_.insert(out_.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kFrames);
            const juce::String status = p_.engine_status();
            if (statuses_.isEmpty() || statuses_[statuses_.size() - 1] != status) statuses_.add(status);
            if (done()) return true;
            paced += std::chrono::microseconds(2902);
            std::this_thread::sleep_until(paced);
        }
        return false;
    }
    // The gain by which the last block's output follows the input at the reported latency.
    double last_gain() const {
        const std::size_t latency = static_cast<std::size_t>(p_.getLatencySamples());
        if (out_.size() < kFrames + latency) return 0.0;
        double xy = 0, xx = 0;
        for (std::size_t i = out_.size() - kFrames; i < out_.size(); ++i) {
            xy += static_cast<double>(out_[i]) * in_[i - latency];
            xx += static_cast<double>(in_[i - latency]) * in_[i - latency];
        }
        return xx > 0 ? xy / xx : 0.0;
    }
    // Plays until the last `blocks` blocks all follow the input with `gain`.
    bool play_until_gain(double gain, int blocks = 8) {
        int run = 0;
        return play_until([&] {
            run = std::abs(last_gain() - gain) < 1e-4 ? run + 1 : 0;
            return run >= blocks;
        });
    }
    bool play_until_status(const juce::String& text) {
        return play_until([&] { return p_.engine_status().contains(text); });
    }
    // Whether the status showed each text, in this order.
    bool showed_in_order(const std::vector<juce::String>& texts) const {
        std::size_t at = 0;
        for (const juce::String& status : statuses_)
            if (at < texts.size() && status.contains(texts[at])) ++at;
        return at == texts.size();
    }
    juce::String shown() const { return statuses_.joinIntoString("\n"); }

private:
    static constexpr int kFrames = 128;
    Processor& p_;
    juce::MidiBuffer midi_;
    std::size_t position_ = 0;
    std::vector<float> in_, out_;
    juce::StringArray statuses_;
};

std::unique_ptr<Processor> gain_processor(const service::Location& location, float knob) {
    auto p = std::make_unique<Processor>(ProcessingMode::Fixed);
    EXPECT_TRUE(p->set_engine_service_location(location));
    EffectIdentity gain;
    gain.effect_sha256 = juce::String(g_engine->place->gain_effect());
    gain.display_name = "Gain";
    EXPECT_TRUE(p->set_effect_identity(gain));
    set_param(*p, "veltrix.knob.0", knob);  // out = in * (1 + 2 * knob 0)
    set_param(*p, "veltrix.stomp", 2.0f);     // on
    p->setPlayConfigDetails(1, 1, 44100.0, 128);
    p->prepareToPlay(44100.0, 128);
    return p;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Connecting, a knob change travelling to the effect, a timeline reset (a fresh start
// that uses no recovery attempt) and the stop, which ends the service's instance.
TEST(SingleEffectEngineWorker, connects_forwards_controls_restarts_its_timeline_and_stops) {
    REQUIRE_ENGINE();
    PrivateService service("controls");
    std::unique_ptr<Processor> p = gain_processor(service.location, 0.25f);
    Player player(*p);
    ASSERT_TRUE(player.play_until_status("Compatibility engine connected")) << player.shown();
    ASSERT_TRUE(player.play_until_gain(1.5)) << "the effect's output at the reported latency; " << player.last_gain()
                                             << "; " << p->processing_diagnostics();
    EXPECT_EQ(p->recovery_stats().generation, 1u);
    EXPECT_TRUE(p->engine_connected());
    EXPECT_FALSE(service.process->descendants("").empty()) << "the service runs the effect's worker";

    set_param(*p, "veltrix.knob.0", 1.0f);
    ASSERT_TRUE(player.play_until_gain(3.0)) << "the knob change reached the effect; " << player.last_gain();
    EXPECT_GT(p->applied_control_revision(), 0u);

    p->reset_processing_history();
    ASSERT_TRUE(player.play_until([&] { return p->recovery_stats().generation == 2 && p->engine_connected(); }))
        << player.shown();
    EXPECT_TRUE(player.showed_in_order({"Compatibility engine resetting its effect timeline", "Compatibility engine connected"}))
        << player.shown();
    EXPECT_EQ(p->recovery_stats().attempts, 0u);
    ASSERT_TRUE(player.play_until_gain(3.0)) << player.last_gain();

    p->releaseResources();
    EXPECT_FALSE(p->engine_connected());
    EXPECT_TRUE(wait_for([&] { return service.process->descendants("").empty(); }))
        << "the service ended the instance's worker when the engine worker stopped";
}

// The worker's recovery budget: a killed service worker is recovered by the first attempt;
// with the service gone, the second and third attempts (each 250 ms after the failure
// before it) fail and the budget is exhausted, with the last failure's text, and the
// processor plays on dry.
TEST(SingleEffectEngineWorker, recovers_within_three_attempts_and_then_gives_up) {
    REQUIRE_ENGINE();
    PrivateService service("recovery");
    std::unique_ptr<Processor> p = gain_processor(service.location, 0.25f);
    Player player(*p);
    ASSERT_TRUE(player.play_until_gain(1.5)) << player.shown();

    const std::vector<pid_t> workers = service.process->descendants("");
    ASSERT_FALSE(workers.empty());
    for (const pid_t worker : workers) ::kill(worker, SIGKILL);
    ASSERT_TRUE(player.play_until_status("Compatibility engine recovered (generation 2)")) << player.shown();
    // ("Compatibility engine unavailable: " and the reason stand only until the next cycle
    // begins, at once: the texts below stay while the worker connects or waits.)
    EXPECT_TRUE(player.showed_in_order({"Compatibility engine connected", "Compatibility engine recovering (attempt 1/3)",
                                        "Compatibility engine recovered (generation 2)"}))
        << player.shown();
    ASSERT_TRUE(player.play_until_gain(1.5)) << "the recovered effect plays; " << player.last_gain();
    RecoveryStats stats = p->recovery_stats();
    EXPECT_EQ(stats.attempts, 1u);
    EXPECT_EQ(stats.recoveries, 1u);
    EXPECT_EQ(stats.failures, 0u);

    service.process->stop();
    ASSERT_TRUE(player.play_until([&] { return p->recovery_stats().exhausted; })) << player.shown();
    EXPECT_TRUE(player.showed_in_order({"Compatibility engine recovering (attempt 2/3)",
                                        "Compatibility engine recovering (attempt 3/3)",
                                        "Compatibility recovery budget exhausted after: "}))
        << player.shown();
    EXPECT_TRUE(p->engine_status().contains("Compatibility recovery budget exhausted after: local engine service is not "
                                            "running; reload the plugin to retry"))
        << p->engine_status();
    stats = p->recovery_stats();
    EXPECT_EQ(stats.attempts, 3u);
    EXPECT_EQ(stats.recoveries, 1u);
    EXPECT_EQ(stats.failures, 3u);  // the stream that met the stopped service, then attempts 2 and 3
    EXPECT_FALSE(p->engine_connected());
    ASSERT_TRUE(player.play_until_gain(1.0)) << "dry once the engine is given up; " << player.last_gain();
    p->releaseResources();
}

}  // namespace
}  // namespace orvex::plugin::host

int main(int argc, char** argv) {
    using namespace orvex::plugin::host;
    return run_engine_place_tests(argc, argv, "engine-worker", g_place, g_skip, [] { return new EngineEnvironment; });
}
