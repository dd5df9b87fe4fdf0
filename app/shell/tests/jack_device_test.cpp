// A real clocked device: JACK's dummy back end, started and stopped by the test under a
// server name of its own, driven through the standalone device rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

TEST(ShellJackDevice, the_saved_jack_device_plays_the_processor_on_its_clock) {
    juce::ScopedJuceInitialiser_GUI gui;
    lt::DataFolder data;
    JackServer server(128);
    ASSERT_TRUE(server.started()) << "jackd is missing: run scripts/setup.sh";
    ASSERT_TRUE(eventually([] { return JackServer::ready(); })) << server.log();

    StandaloneDeviceManager manager;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    CountingProcessor processor;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    std::vector<StandaloneAudioStatus> reports;
    StandaloneAudio::Hooks hooks;
    hooks.report = [&](StandaloneAudioStatus s) { reports.push_back(s); };
    const StandaloneAudioDevicePreferences preferences{
        backend::files::file(data.data_root() / "Interface" / "audio-device-v1.json")};
    preferences.save("{\"bufferSize\":128,\"deviceType\":\"JACK\",\"input\":\"system\",\"inputChannels\":\"11\","
                     "\"output\":\"system\",\"outputChannels\":\"11\",\"sampleRate\":48000,\"schemaVersion\":1}");
    StandaloneAudio audio(manager, processor, preferences, hooks);

    audio.start_audio();
    ASSERT_EQ(audio.audio_message, "");
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDeviceType(), "JACK");
    EXPECT_EQ(manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 128);
    EXPECT_TRUE(reported_eventually(reports, {StandaloneAudioStatus::Running, true}));
    ASSERT_TRUE(eventually([&] { return processor.blocks.load() >= 50; }));
    EXPECT_EQ(processor.block_size.load(), 128);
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
    StandaloneDeviceManager manager;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    CountingProcessor processor;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    std::vector<StandaloneAudioStatus> reports;
    StandaloneAudio::Hooks hooks;
    hooks.report = [&](StandaloneAudioStatus s) { reports.push_back(s); };
    StandaloneAudio audio(manager, processor,
                          StandaloneAudioDevicePreferences{backend::files::file(data.path() / "audio-device-v1.json")},
                          hooks);
    audio.saved_device_setup = jack_setup(256);
    audio.preferences_loaded = true;
    audio.start_audio();
    ASSERT_TRUE(reported_eventually(reports, {StandaloneAudioStatus::Running, true}));
    ASSERT_TRUE(eventually([&] { return processor.blocks.load() >= 10; }));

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
