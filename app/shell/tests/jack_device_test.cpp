// A real clocked device: JACK's dummy back end, started and stopped by the test under a
// server name of its own, driven through the standalone device rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <jack/jack.h>

#include "app/backend/files.hpp"
#include "app/shell/standalone_audio.hpp"
#include "app/shell/tests/counting_processor.hpp"
#include "library_test_support.hpp"

extern char** environ;

namespace juce {
// JUCE's own one-message step on Linux (the modal loops are compiled out).
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}  // namespace juce

namespace {
using namespace orvex::plugin;
using orvex::shell_test::CountingProcessor;
namespace lt = orvex::library_test;

// Polls a condition for at most `limit`; the condition is the state the test waits for.
template <typename F>
bool eventually(F&& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class JackServer {
public:
    explicit JackServer(int period) {
        const std::string name = "orvex-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(period);
        name_ = name;
        log_ = "/tmp/" + name + ".log";
        ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        const std::string frames = std::to_string(period);
        const char* argv[] = {"jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", frames.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) pid_ = -1;
    }
    ~JackServer() {
        stop();
        ::unlink(log_.c_str());
        // A client whose server went away leaves its semaphore behind.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind("jack_sem.", 0) == 0 && file.find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(entry.path(), ignored);
        }
    }
    // What the server wrote.
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    bool started() const { return pid_ > 0; }

    // The server answers: JUCE's JACK type lists its "system" client.
    static bool ready() {
        std::unique_ptr<juce::AudioIODeviceType> type(juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        if (type == nullptr) return false;
        type->scanForDevices();
        return type->getDeviceNames(false).contains("system") && type->getDeviceNames(true).contains("system");
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string log_;
};

// Runs the message loop until the monitor reports `status` (at most thirty seconds).
// JUCE's JACK device takes its active channels from the ports the server's graph shows
// connected, and the server shows a new connection only from its next cycle on: on a
// loaded machine the device can open before that with no active channel (the monitor
// reports "no output"), and the ports' connect callback then brings the channels and a
// change message, which the monitor answers.
bool reported_eventually(const std::vector<StandaloneAudioStatus>& reports, StandaloneAudioStatus status) {
    return eventually([&] {
        juce::dispatchNextMessageOnSystemQueue(true);
        return !reports.empty() && reports.back() == status;
    });
}

// The ports the server lists (jack_lsp, a JACK client of the server's own package).
std::string server_ports() {
    std::string out;
    if (FILE* p = ::popen("jack_lsp 2>/dev/null", "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), p) != nullptr) out += buffer;
        ::pclose(p);
    }
    return out;
}

std::unique_ptr<juce::XmlElement> jack_setup(int size) {
    auto xml = std::make_unique<juce::XmlElement>("DEVICESETUP");
    xml->setAttribute("deviceType", "JACK");
    xml->setAttribute("audioInputDeviceName", "system");
    xml->setAttribute("audioOutputDeviceName", "system");
    xml->setAttribute("audioDeviceInChans", "11");
    xml->setAttribute("audioDeviceOutChans", "11");
    xml->setAttribute("audioDeviceBufferSize", size);
    return xml;
}

// The standalone program's audio for `processor`, started on a saved JACK setup of
// `period` frames; every status the monitor reports is kept in `reports`.
struct StartedJackAudio {
    StartedJackAudio(juce::AudioProcessor& processor, const lt::DataFolder& data, int period)
        : audio(manager, processor,
                StandaloneAudioDevicePreferences{backend::files::file(data.path() / "audio-device-v1.json")},
                hooks()) {
        audio.saved_device_setup = jack_setup(period);
        audio.preferences_loaded = true;
        audio.start_audio();
    }
    StandaloneDeviceManager manager;
    std::vector<StandaloneAudioStatus> reports;
    StandaloneAudio audio;

private:
    StandaloneAudio::Hooks hooks() {
        StandaloneAudio::Hooks h;
        h.report = [this](StandaloneAudioStatus s) { reports.push_back(s); };
        return h;
    }
};

// A processor made as the standalone program makes its own.
template <typename P>
std::unique_ptr<P> standalone_processor() {
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto processor = std::make_unique<P>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

TEST(ShellJackDevice, the_saved_jack_device_plays_the_processor_on_its_clock) {
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    JackServer server(128);
    ASSERT_TRUE(server.started()) << "jackd is missing: run scripts/setup.sh";
    ASSERT_TRUE(eventually([] { return JackServer::ready(); })) << server.log();

    const auto processor = standalone_processor<CountingProcessor>();
    StandaloneDeviceManager manager;
    std::vector<StandaloneAudioStatus> reports;
    StandaloneAudio::Hooks hooks;
    hooks.report = [&](StandaloneAudioStatus s) { reports.push_back(s); };
    const StandaloneAudioDevicePreferences preferences{
        backend::files::file(data.data_root() / "Interface" / "audio-device-v1.json")};
    preferences.save("{\"bufferSize\":128,\"deviceType\":\"JACK\",\"input\":\"system\",\"inputChannels\":\"11\","
                     "\"output\":\"system\",\"outputChannels\":\"11\",\"sampleRate\":48000,\"schemaVersion\":1}");
    StandaloneAudio audio(manager, *processor, preferences, hooks);

    audio.start_audio();
    ASSERT_EQ(audio.audio_message, "");
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDeviceType(), "JACK");
    EXPECT_EQ(manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 128);
    EXPECT_TRUE(reported_eventually(reports, {StandaloneAudioStatus::Running, true}));
    ASSERT_TRUE(eventually([&] { return processor->blocks.load() >= 50; }));
    EXPECT_EQ(processor->block_size.load(), 128);
    // The server lists the application's client under the application's name.
    const std::string ports = server_ports();
    EXPECT_NE(ports.find("Veltrix Native:"), std::string::npos) << ports;
    EXPECT_EQ(ports.find("JUCEJack"), std::string::npos) << ports;

    audio.stop_audio();
    EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Off, false}));
    EXPECT_EQ(manager.getCurrentAudioDevice(), nullptr);
}

TEST(ShellJackDevice, a_server_that_goes_away_shows_as_unavailable_and_detaches) {
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    JackServer server(256);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(eventually([] { return JackServer::ready(); })) << server.log();
    const auto processor = standalone_processor<CountingProcessor>();
    StartedJackAudio run(*processor, data, 256);
    auto& reports = run.reports;
    auto& audio = run.audio;
    ASSERT_TRUE(reported_eventually(reports, {StandaloneAudioStatus::Running, true}));
    ASSERT_TRUE(eventually([&] { return processor->blocks.load() >= 10; }));

    server.stop();
    ASSERT_TRUE(eventually([&] {
        juce::dispatchNextMessageOnSystemQueue(true);
        return reports.back().state == StandaloneAudioStatus::Unavailable;
    }));
    EXPECT_FALSE(reports.back().playing);
    EXPECT_FALSE(audio.monitor->attached);
    EXPECT_TRUE(audio.running());  // stays on for the start/stop action until the user stops it
    audio.stop_audio();
}

// A processor that mutes its output, as the tuner's mute does, at the end of blocks that
// take longer than the device's period (a board on a busy machine): every third block
// spins for one and a half periods before it clears its buffer.
class OverrunningMutedProcessor final : public orvex::shell_test::StereoTestProcessor {
public:
    const juce::String getName() const override { return "Overrunning"; }
    void prepareToPlay(double rate, int) override { sample_rate = rate; }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        input_peak = std::max(input_peak.load(), buffer.getMagnitude(0, 0, buffer.getNumSamples()));
        if (blocks++ % 3 == 0) {
            const auto period = std::chrono::duration<double>(buffer.getNumSamples() / sample_rate);
            const auto until = std::chrono::steady_clock::now() + period * 1.5;
            while (std::chrono::steady_clock::now() < until) {
            }
            ++late_blocks;
        }
        buffer.clear();
    }
    double sample_rate = 48000.0;
    std::atomic<int> blocks{0};
    std::atomic<int> late_blocks{0};
    std::atomic<float> input_peak{0.0f};
};

// A JACK client of the test's own: it plays a steady 0.5 into the application's inputs
// and keeps the peak of what it hears from the application's first output.
class JackProbe {
public:
    JackProbe() {
        client_ = jack_client_open("orvex-probe", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackProbe::process, this);
        if (out_ == nullptr || in_ == nullptr || jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackProbe() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool open() const { return client_ != nullptr; }
    bool connect(const std::string& from, const std::string& to) {
        const int result = jack_connect(client_, from.c_str(), to.c_str());
        return result == 0 || result == EEXIST;
    }
    bool hears(const std::string& port) const { return jack_port_connected_to(in_, port.c_str()) != 0; }
    std::atomic<float> peak{0.0f};
    std::atomic<int> cycles{0};

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto& probe = *static_cast<JackProbe*>(arg);
        auto* out = static_cast<float*>(jack_port_get_buffer(probe.out_, frames));
        const auto* in = static_cast<const float*>(jack_port_get_buffer(probe.in_, frames));
        float peak = probe.peak.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = 0.5f;
            peak = std::max(peak, std::abs(in[i]));
        }
        probe.peak.store(peak, std::memory_order_relaxed);
        probe.cycles.fetch_add(1, std::memory_order_release);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
};

// Blocks that overrun the period ("client was not finished"): the server takes the
// application's outputs before the block is done, and must find silence there, never the
// input that the player copies into its buffers to process in place.
TEST(ShellJackDevice, a_muted_block_that_overruns_its_period_never_reaches_the_device_unfinished) {
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    JackServer server(256);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(eventually([] { return JackServer::ready(); })) << server.log();
    const auto processor = standalone_processor<OverrunningMutedProcessor>();
    StartedJackAudio run(*processor, data, 256);
    auto& reports = run.reports;
    auto& audio = run.audio;
    ASSERT_TRUE(reported_eventually(reports, {StandaloneAudioStatus::Running, true}));

    JackProbe probe;
    ASSERT_TRUE(probe.open());
    ASSERT_TRUE(probe.connect("orvex-probe:out", "Veltrix Native:in_1")) << server_ports();
    ASSERT_TRUE(probe.connect("Veltrix Native:out_1", "orvex-probe:in")) << server_ports();
    ASSERT_TRUE(eventually([&] { return processor->input_peak.load() >= 0.5f; })) << "the input never arrived";
    const int from = processor->late_blocks.load();
    ASSERT_TRUE(eventually([&] { return processor->late_blocks.load() >= from + 100; }));
    EXPECT_TRUE(probe.hears("Veltrix Native:out_1"));
    EXPECT_GT(probe.cycles.load(), 100);
    EXPECT_EQ(probe.peak.load(), 0.0f) << "an unfinished block reached the device";
    audio.stop_audio();
}

TEST(ShellJackDevice, a_server_period_above_the_ceiling_is_refused) {
    juce::ScopedJuceInitialiser_GUI gui;
    JackServer server(512);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(eventually([] { return JackServer::ready(); })) << server.log();
    StandaloneDeviceManager manager;
    EXPECT_EQ(manager.initialise_standalone(0, 2, jack_setup(512).get(), false),
              "This audio device offers no buffer at or below 256 samples. Choose another audio device.");
    EXPECT_EQ(manager.getCurrentAudioDevice(), nullptr);
}

}  // namespace
