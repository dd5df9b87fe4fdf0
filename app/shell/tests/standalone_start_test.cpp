// The start of audio in the standalone program, heard at the device: the content's audio
// steps hand the real processor (its graph runtime playing the board) to a device that the
// test clocks, and the engine service's own pieces run in-process (the probe server and the
// pedalboard gateway over the test effect backend, whose gain effect doubles every sample),
// reached through the real engine client and socket. What the device's output holds tells
// silence, the unprocessed input and the processed board apart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "app/backend/files.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/standalone_audio.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "fake_audio_devices.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "library_test_support.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"

namespace {
using namespace orvex::plugin;
using orvex::shell_test::FakeDevice;
using orvex::shell_test::FakeDeviceType;
using orvex::shell_test::FakeSystem;
namespace lt = orvex::library_test;

// The engine service's side, in-process.
class StartEngine {
public:
    StartEngine() {
        orvex::platform::set_realtime_policy_mode(orvex::platform::RealtimePolicyMode::simulate);
        std::string const token = orvex::service::create_private_token_file(dir.location().token_file);
        auto backend = std::make_shared<orvex::test::RecordingBackend>();
        backend->schedules = true;  // graph work on the backend's own turns, never expired by a loaded machine
        gateway = std::make_shared<orvex::service::PedalboardGateway>(backend, orvex::pedalboard::Resources{8, 8 * (64ull << 20), 8},
                                                               orvex::test::unit_cost, false, 8, true,
                                                               orvex::service::PedalboardGateway::BackendFactory{}, false);
        orvex::service::ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        o.token = token;
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.gateway = gateway;
        o.pooled_runtime = true;
        server = std::make_unique<orvex::service::ProbeServer>(std::move(o));
        server->start();
    }
    ~StartEngine() { server->stop(); }
    orvex::service::Location location() const { return dir.location(); }

private:
    orvex::service::testing::PrivateDirectory dir;
    std::shared_ptr<orvex::service::PedalboardGateway> gateway;
    std::unique_ptr<orvex::service::ProbeServer> server;
};

constexpr int kStartRate = 48000;
constexpr int kStartPeriod = 256;
constexpr float kStartLevel = 0.25f;  // the input's peak: the board plays it at twice that

enum class Heard { silence, dry, wet };

Heard heard_in(std::vector<float> const& block) {
    float peak = 0.0f;
    for (float x : block) peak = std::max(peak, std::abs(x));
    if (peak < 1.0e-6f) return Heard::silence;
    return peak > 1.6f * kStartLevel ? Heard::wet : Heard::dry;
}

struct StartRig {
    juce::ScopedJuceInitialiser_GUI gui;
    StartEngine engine;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    StandaloneDeviceManager manager{[s = system](juce::OwnedArray<juce::AudioIODeviceType>& types) {
        types.add(new FakeDeviceType(s));
    }};
    lt::DataFolder data;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<StandaloneAudio> audio;

    explicit StartRig(bool bypassed) {
        system->devices = {{"Interface", {kStartPeriod}, kStartPeriod, 0, 1, 2}};
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor->hold_back_live_mode();
        EXPECT_TRUE(processor->set_engine_service_location(engine.location()));
        EXPECT_TRUE(processor->set_pedalboard(orvex::pedalboard::Snapshot::create(orvex::test::gain_chain(1), 1, 256), false));
        if (bypassed) processor->getBypassParameter()->setValueNotifyingHost(1.0f);
        StandaloneAudio::Hooks hooks;
        hooks.settings_window_on_desktop = false;
        audio = std::make_unique<StandaloneAudio>(
            manager, *processor,
            StandaloneAudioDevicePreferences{
                orvex::plugin::backend::files::file(data.path() / "Interface" / "audio-device-v1.json")},
            hooks);
        audio->device_preferences.save(
            "{\"bufferSize\":256,\"deviceType\":\"Fake\",\"input\":\"Interface\",\"inputChannels\":\"1\","
            "\"output\":\"Interface\",\"outputChannels\":\"11\",\"sampleRate\":48000,\"schemaVersion\":1}");
    }
    ~StartRig() {
        audio.reset();
        processor.reset();
    }

    // Clocks the device period by period, about as fast as a real one, feeding a tone and
    // keeping what the first output plays, until `enough` holds of what was heard (at most
    // thirty seconds).
    std::vector<Heard> play_until(std::function<bool(std::vector<Heard> const&)> const& enough) {
        FakeDevice* device = system->log->playing;
        std::vector<Heard> out;
        EXPECT_NE(device, nullptr) << "no device plays";
        if (device == nullptr) return out;
        std::vector<float> in(kStartPeriod), left(kStartPeriod), right(kStartPeriod);
        std::uint64_t frame = 0;
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!enough(out) && std::chrono::steady_clock::now() < give_up) {
            for (int i = 0; i < kStartPeriod; ++i)
                in[static_cast<std::size_t>(i)] = kStartLevel * static_cast<float>(std::sin(0.0627 * static_cast<double>(frame + i)));
            frame += kStartPeriod;
            if (!device->run_period({in.data()}, {left.data(), right.data()}, kStartPeriod)) break;
            out.push_back(heard_in(left));
            std::this_thread::sleep_for(std::chrono::microseconds(kStartPeriod * 1000000 / kStartRate));
        }
        return out;
    }
};

bool wet_heard(std::vector<Heard> const& blocks) {
    return std::count(blocks.begin(), blocks.end(), Heard::wet) >= 8;
}

TEST(ShellStandaloneStart, the_start_of_audio_is_silent_until_the_board_plays_then_wet) {
    StartRig rig(false);
    rig.audio->start_audio();
    ASSERT_TRUE(rig.audio->running()) << rig.audio->audio_message;
    EXPECT_FALSE(rig.processor->standalone_start_flag.load());
    EXPECT_TRUE(rig.processor->board_preparing());

    auto const blocks = rig.play_until(wet_heard);
    ASSERT_TRUE(wet_heard(blocks)) << "the board never played";
    auto const first_wet = std::find(blocks.begin(), blocks.end(), Heard::wet);
    // Silence until the board plays; the unprocessed input only once the hold (two seconds
    // of audio) has run out on a machine too slow to prepare the board in time.
    std::size_t const hold_blocks = 2 * kStartRate / kStartPeriod;
    for (auto it = blocks.begin(); it != first_wet; ++it) {
        auto const at = static_cast<std::size_t>(it - blocks.begin());
        if (*it != Heard::silence) {
            EXPECT_GE(at, hold_blocks) << "block " << at << " played the unprocessed input before the board";
            break;
        }
    }
    EXPECT_EQ(blocks.front(), Heard::silence);
    EXPECT_FALSE(rig.processor->board_preparing());
    rig.audio->stop_audio();
}

// A bypassed board plays the unprocessed input by choice: nothing is held back for it.
TEST(ShellStandaloneStart, a_bypassed_board_starts_with_its_dry_signal) {
    StartRig rig(true);
    rig.audio->start_audio();
    ASSERT_TRUE(rig.audio->running()) << rig.audio->audio_message;
    auto const blocks = rig.play_until([](std::vector<Heard> const& b) {
        return std::count(b.begin(), b.end(), Heard::dry) >= 4;
    });
    EXPECT_GE(std::count(blocks.begin(), blocks.end(), Heard::dry), 4);
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), Heard::wet), 0);
    EXPECT_FALSE(rig.processor->board_preparing());
    rig.audio->stop_audio();
}

}  // namespace
