// The standalone device rules over a fake device type: the buffer ceiling, no fall-back to
// the default device, the monitor's states, the content's audio steps, and the device
// callback that writes a block out only once it is finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "app/backend/files.hpp"
#include "app/shell/standalone_audio.hpp"
#include "app/shell/tests/counting_processor.hpp"
#include "fake_audio_devices.hpp"
#include "library_test_support.hpp"

namespace {
using namespace orvex::plugin;
using orvex::shell_test::CountingProcessor;
using orvex::shell_test::FakeDeviceSpec;
using orvex::shell_test::FakeDeviceType;
using orvex::shell_test::FakeSystem;
namespace lt = orvex::library_test;
namespace fs = std::filesystem;

// Member order matters. JUCE is initialised before the manager is built and shut down after it is
// destroyed, and system exists before the factory lambda copies the shared pointer. The array
// handed to the lambda owns the device type added to it.
struct Rig {
    juce::ScopedJuceInitialiser_GUI gui;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    StandaloneDeviceManager manager{[s = system](juce::OwnedArray<juce::AudioIODeviceType>& types) {
        types.add(new FakeDeviceType(s));
    }};

    // The manager member is already built when this body fills the device list, so the devices are
    // there for a test's first initialise call, not for the manager's constructor.
    explicit Rig(std::vector<FakeDeviceSpec> devices) { system->devices = std::move(devices); }
    // The cast is unchecked and relies on the factory above adding no other kind of device type.
    FakeDeviceType& type() { return *static_cast<FakeDeviceType*>(system->type); }
    juce::AudioIODevice* device() { return manager.getCurrentAudioDevice(); }
    // Builds the saved-state element that JUCE's device manager reads. The same name serves for
    // input and output, no channels are given, and the size is passed on as it is, even when the
    // device does not offer it or it is 0.
    std::unique_ptr<juce::XmlElement> explicit_setup(const juce::String& name, int size) {
        auto xml = std::make_unique<juce::XmlElement>("DEVICESETUP");
        xml->setAttribute("deviceType", "Fake");
        xml->setAttribute("audioInputDeviceName", name);
        xml->setAttribute("audioOutputDeviceName", name);
        xml->setAttribute("audioDeviceBufferSize", size);
        return xml;
    }
};

TEST(ShellDeviceManager, buffer_sizes_are_offered_and_chosen_under_the_ceiling) {
    struct Case {
        juce::Array<int> sizes;
        int default_size;
        int requested;
        int expected;
    };
    // The ceiling is 256 samples. An offered request within it is kept; otherwise the device's
    // default is taken if it is within the ceiling, then 128 if offered, then the largest size
    // that fits. In the last row 0 is not offered, the default 512 is too large and 128 is
    // missing, which leaves 256.
    const std::vector<Case> cases = {
        {{64, 128, 512}, 512, 100, 128},  // not offered: the default is above, 128 is there
        {{64, 128, 512}, 512, 64, 64},
        {{32, 64, 96}, 512, 300, 96},     // neither default nor 128: the largest offered
        {{32, 64, 96}, 64, 300, 64},
        {{256, 512}, 512, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        Rig rig({{"Interface", c.sizes, c.default_size}});
        ASSERT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("Interface", c.requested).get(), false), "");
        ASSERT_NE(rig.device(), nullptr);
        EXPECT_EQ(rig.device()->getCurrentBufferSizeSamples(), c.expected);
        // The device's own list must be cut as well as the chosen size, because a settings panel
        // builds its choices from that list.
        for (const int offered : rig.device()->getAvailableBufferSizes()) EXPECT_LE(offered, 256);
    }
}

TEST(ShellDeviceManager, devices_without_a_small_enough_buffer_are_closed_with_the_reason) {
    // These are two separate checks. "Big" lists nothing small enough, so its list alone rules it
    // out. "Liar" lists 128 but opens at 1024, which shows only when the size is read again after
    // opening.
    Rig rig({{"Big", {512, 1024}, 512}, {"Liar", {128}, 128, /*opens_at*/ 1024}});
    EXPECT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("Big", 512).get(), false),
              "This audio device offers no buffer at or below 256 samples. Choose another audio device.");
    // The error text is not enough: the device must also be gone, or it would go on running with
    // the large buffer.
    EXPECT_EQ(rig.device(), nullptr);
    EXPECT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("Liar", 128).get(), false),
              "The audio device opened with a buffer above 256 samples. Choose another audio device.");
    EXPECT_EQ(rig.device(), nullptr);
}

TEST(ShellDeviceManager, a_vanished_device_is_not_replaced_by_the_default_and_comes_back) {
    Rig rig({{"Built-in"}, {"USB"}});
    // "USB" is second in the list, so falling back to the first device would show up as a
    // different name.
    ASSERT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("USB", 128).get(), false), "");
    ASSERT_NE(rig.device(), nullptr);
    ASSERT_EQ(rig.device()->getName(), "USB");

    // The list changes first and the announcement follows, because the announcement is what makes
    // the manager look at the list again.
    rig.system->devices.pop_back();  // unplugged
    rig.type().announce_change();
    EXPECT_EQ(rig.device(), nullptr);  // stock JUCE would have opened "Built-in" here

    // Nobody initialises the manager again here. It has to remember the wanted device while that
    // is absent and reopen it with the same 128-sample buffer.
    rig.system->devices.push_back({"USB"});  // plugged in again
    rig.type().announce_change();
    ASSERT_NE(rig.device(), nullptr);
    EXPECT_EQ(rig.device()->getName(), "USB");
    EXPECT_EQ(rig.device()->getCurrentBufferSizeSamples(), 128);

    // A change that leaves the device in use alone keeps it open as it was.
    const int opens = rig.system->log->opens;
    rig.system->devices.push_back({"Another"});
    rig.type().announce_change();
    // The count of opens is compared because isOpen alone would also be true after a close and
    // reopen, which would interrupt the sound.
    EXPECT_EQ(rig.system->log->opens, opens);
    EXPECT_TRUE(rig.device()->isOpen());
}

TEST(ShellAudioMonitor, reports_each_state_once_and_attaches_only_while_playing) {
    Rig rig({{"Interface"}});
    CountingProcessor processor;
    juce::AudioProcessorPlayer player;
    std::vector<StandaloneAudioStatus> reports;
    StandaloneAudioMonitor monitor(rig.manager, player, [&](StandaloneAudioStatus s) { reports.push_back(s); });
    // Two refreshes give one report: the first state is reported even though it is Off, and an
    // unchanged state is not reported again.
    monitor.refresh();
    monitor.refresh();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Off, false}));

    // Enabling audio with no device open moves the state from Off to Unavailable, so the two tell
    // "not wanted" from "wanted but not there".
    monitor.enabled = true;
    monitor.refresh();
    EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Unavailable, false}));

    ASSERT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("Interface", 128).get(), false), "");
    monitor.refresh();
    // The first open has no input channel (no microphone into the speakers): running, and said.
    EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true, true}));
    EXPECT_TRUE(monitor.attached);
    {
        auto with_input = rig.manager.getAudioDeviceSetup();
        // With the default flag left on, JUCE would put its own default channels in place of the
        // bit set on the next line.
        with_input.useDefaultInputChannels = false;
        with_input.inputChannels.setBit(0);
        ASSERT_EQ(rig.manager.setAudioDeviceSetup(with_input, true), "");
        monitor.refresh();
        EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true, false, false}));
    }

    // The device is stopped directly, without telling the manager, so it still exists but no
    // longer plays. The monitor has to look at whether it plays, not just at whether there is a
    // device, and must detach.
    rig.device()->stop();
    monitor.refresh();
    EXPECT_EQ(reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Unavailable, false}));
    EXPECT_FALSE(monitor.attached);

    auto setup = rig.manager.getAudioDeviceSetup();
    // As with the input, the default flag goes off first so that the empty channel set is kept. A
    // missing output choice has its own state, apart from Unavailable.
    setup.useDefaultOutputChannels = false;
    setup.outputChannels.clear();
    rig.manager.setAudioDeviceSetup(setup, true);
    monitor.refresh();
    EXPECT_EQ(reports.back().state, StandaloneAudioStatus::NoOutput);
}

// An input channel is chosen but nothing is connected to it any longer: not "no input", a
// silent one.
TEST(ShellAudioMonitor, a_chosen_input_that_nothing_feeds_is_told_from_no_input) {
    Rig rig({{"Interface"}});
    juce::AudioProcessorPlayer player;
    // The report function is empty, as this test asks for current() directly instead of collecting
    // reports.
    StandaloneAudioMonitor monitor(rig.manager, player, {});
    monitor.enabled = true;
    ASSERT_EQ(rig.manager.initialise_standalone(0, 2, rig.explicit_setup("Interface", 128).get(), false), "");
    EXPECT_EQ(monitor.current(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true, true, false}));
    auto with_input = rig.manager.getAudioDeviceSetup();
    with_input.useDefaultInputChannels = false;
    with_input.inputChannels.setBit(0);
    ASSERT_EQ(rig.manager.setAudioDeviceSetup(with_input, true), "");
    EXPECT_EQ(monitor.current(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true, false, false}));
    // Its port is disconnected: the manager's setup then follows the device (no active input).
    rig.system->log->inputs_connected = false;
    rig.type().announce_change();
    // The manager's setup now looks just like one in which no input was ever chosen, yet the
    // status must differ. The earlier choice therefore cannot be worked out from this setup alone.
    EXPECT_TRUE(rig.manager.getAudioDeviceSetup().inputChannels.isZero());
    EXPECT_EQ(monitor.current(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true, false, true}));
}

// The AudioProcessor constructor picks up the wrapper type set just before it, so the type has to
// be set first. It is put back afterwards so that processors made later do not count as standalone
// too.
std::unique_ptr<CountingProcessor> standalone_processor() {
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto processor = std::make_unique<CountingProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

// The manager lives in the base, so it is built before audio and outlives it. audio is the last
// member and is destroyed first, while the processor it refers to and the members its hooks write
// to still exist.
struct AudioRig : Rig {
    lt::DataFolder data;
    std::unique_ptr<CountingProcessor> processor = standalone_processor();
    std::vector<StandaloneAudioStatus> reports;
    int layouts = 0;
    fs::path file = data.path() / "Interface" / "audio-device-v1.json";
    std::unique_ptr<StandaloneAudio> audio;

    explicit AudioRig(std::vector<FakeDeviceSpec> devices) : Rig(std::move(devices)) {
        StandaloneAudio::Hooks hooks;
        hooks.relayout = [this] { ++layouts; };
        hooks.report = [this](StandaloneAudioStatus s) { reports.push_back(s); };
        // Keeps the settings window off the desktop; the tests ask the window itself whether it
        // shows its content.
        hooks.settings_window_on_desktop = false;
        audio = std::make_unique<StandaloneAudio>(manager, *processor,
                                                  StandaloneAudioDevicePreferences{orvex::plugin::backend::files::file(file)},
                                                  hooks);
    }
};

TEST(ShellStandaloneAudio, start_uses_the_saved_device_and_stop_closes_it) {
    AudioRig rig({{"Built-in"}, {"USB", {64, 128}, 128}});
    // The channel fields are strings of bits: "1" is the first input and "11" the first two
    // outputs. The saved size 64 differs from the device's default of 128, and "USB" is not first
    // in the list, so neither can come out right by default.
    rig.audio->device_preferences.save(
        "{\"bufferSize\":64,\"deviceType\":\"Fake\",\"input\":\"USB\",\"inputChannels\":\"1\",\"output\":\"USB\","
        "\"outputChannels\":\"11\",\"sampleRate\":48000,\"schemaVersion\":1}");
    rig.audio->start_audio();
    EXPECT_EQ(rig.audio->audio_message, "");
    ASSERT_NE(rig.device(), nullptr);
    EXPECT_EQ(rig.device()->getName(), "USB");
    EXPECT_EQ(rig.device()->getCurrentBufferSizeSamples(), 64);
    EXPECT_TRUE(rig.audio->running());
    EXPECT_EQ(rig.reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Running, true}));
    // The device plays with an input and outputs: the processor was prepared with the start
    // flag raised, which is lowered again after the hand-over.
    EXPECT_EQ(rig.processor->prepares, 1);
    // start_seen is what the processor noted while being prepared. The flag itself is down again
    // by now, so reading only the flag could not show that it had been raised.
    EXPECT_TRUE(rig.processor->start_seen);
    EXPECT_FALSE(rig.processor->standalone_start_flag.load());

    rig.audio->stop_audio();
    EXPECT_FALSE(rig.audio->running());
    // Stopping closes the device altogether, so the manager has no current device left.
    EXPECT_EQ(rig.device(), nullptr);
    EXPECT_EQ(rig.reports.back(), (StandaloneAudioStatus{StandaloneAudioStatus::Off, false}));
}

// Without an active input there is nothing unprocessed to keep back: the start flag stays down.
TEST(ShellStandaloneAudio, a_start_without_input_channels_prepares_without_the_start_flag) {
    AudioRig rig({{"USB", {64, 128}, 128}});
    // The saved text matches the previous test's except for inputChannels, where "0" means no
    // input. That one field decides whether the flag is raised.
    rig.audio->device_preferences.save(
        "{\"bufferSize\":64,\"deviceType\":\"Fake\",\"input\":\"USB\",\"inputChannels\":\"0\",\"output\":\"USB\","
        "\"outputChannels\":\"11\",\"sampleRate\":48000,\"schemaVersion\":1}");
    rig.audio->start_audio();
    ASSERT_TRUE(rig.audio->running());
    EXPECT_EQ(rig.processor->prepares, 1);
    EXPECT_FALSE(rig.processor->start_seen);
    EXPECT_FALSE(rig.processor->standalone_start_flag.load());
}

TEST(ShellStandaloneAudio, unreadable_preferences_say_so_and_start_from_the_defaults) {
    AudioRig rig({{"Built-in"}});
    // This is sound JSON, but its schema version is not the 1 that saved files carry, and it names
    // no device.
    lt::write_file(rig.file, "{\"schemaVersion\":2}");
    rig.audio->start_audio();
    // The message goes to device_message, and starting goes on with the default device. The text
    // has a non-ASCII apostrophe, hence fromUTF8: a juce::String made from a plain char pointer
    // expects ASCII.
    EXPECT_EQ(rig.audio->device_message,
              juce::String::fromUTF8("Couldn\xe2\x80\x99t restore audio settings. Choose a device in Audio settings."));
    ASSERT_NE(rig.device(), nullptr);
    EXPECT_EQ(rig.device()->getName(), "Built-in");
}

TEST(ShellStandaloneAudio, no_device_leaves_audio_off_with_a_reason) {
    AudioRig rig({});
    rig.audio->start_audio();
    EXPECT_EQ(rig.audio->audio_message, "No audio device could be opened.");
    EXPECT_FALSE(rig.audio->running());
}

TEST(ShellStandaloneAudio, the_settings_window_saves_only_a_changed_choice_and_leaves_audio_off) {
    AudioRig rig({{"Built-in"}, {"USB"}});
    // Audio was never started here. The window opens a device for itself so that there is
    // something to choose from, and has to close it again when it goes.
    rig.audio->show_device_settings();
    ASSERT_NE(rig.audio->settings_window, nullptr);
    EXPECT_TRUE(rig.audio->settings_window->shows_content());
    EXPECT_NE(rig.device(), nullptr);  // opened for the window

    rig.audio->settings_window->closeButtonPressed();  // unchanged
    // Closing without a change must not create the file, or merely looking at the settings would
    // pin the current device as a saved choice.
    EXPECT_FALSE(fs::exists(rig.file));
    EXPECT_EQ(rig.device(), nullptr);  // audio was off: closed again

    rig.audio->show_device_settings();
    auto setup = rig.manager.getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = "USB";
    ASSERT_EQ(rig.manager.setAudioDeviceSetup(setup, true), "");  // the choice the selector makes
    // Escape has to take the same path as the close button, saving included. The window object
    // survives the closing and is only emptied, which is why it can be asked about its content on
    // the next line.
    rig.audio->settings_window->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_FALSE(rig.audio->settings_window->shows_content());
    EXPECT_FALSE(rig.audio->running());
    EXPECT_EQ(rig.device(), nullptr);
    ASSERT_TRUE(fs::exists(rig.file));
    const auto saved = rig.audio->device_preferences.read();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getStringAttribute("audioOutputDeviceName"), "USB");
    EXPECT_EQ(lt::mode_of(rig.file), 0600u);
    // The file is compared byte for byte, so the order of the keys and the lack of spaces are part
    // of what is checked. inputChannels is "0" because no input was ever ticked.
    EXPECT_EQ(lt::read_file(rig.file),
              "{\"bufferSize\":256,\"deviceType\":\"Fake\",\"input\":\"USB\",\"inputChannels\":\"0\",\"output\":\"USB\","
              "\"outputChannels\":\"11\",\"sampleRate\":44100,\"schemaVersion\":1}");
}

TEST(ShellStandaloneAudio, the_settings_window_opens_at_520_by_430_whatever_channels_are_ticked) {
    AudioRig rig({{"Interface"}});
    rig.audio->show_device_settings();
    ASSERT_NE(rig.audio->settings_window, nullptr);
    auto* content = rig.audio->settings_window->getContentComponent();
    ASSERT_NE(content, nullptr);
    // The selector sizes itself to what it shows (shorter with no channel ticked); it scrolls
    // inside the content when taller.
    for (int inputs : {0, 2}) {
        SCOPED_TRACE(inputs);
        auto ticked = rig.manager.getAudioDeviceSetup();
        ticked.useDefaultInputChannels = false;
        ticked.inputChannels.clear();
        // With inputs at 0 the range is empty and sets nothing, so the clear above leaves no
        // channel ticked. With 2 it sets bits 0 and 1.
        ticked.inputChannels.setRange(0, inputs, true);
        ASSERT_EQ(rig.manager.setAudioDeviceSetup(ticked, true), "");
        EXPECT_EQ(content->getWidth(), 520);
        EXPECT_EQ(content->getHeight(), 430);
        auto* settings = dynamic_cast<DeviceSettingsContent*>(content);
        ASSERT_NE(settings, nullptr);
        EXPECT_GT(settings->device_selector().getHeight(), 0);
        EXPECT_LE(settings->device_selector().getWidth(), 520);
    }
    // The same component must still be there: changing channels may resize the selector inside it
    // but not replace the window's content.
    EXPECT_EQ(rig.audio->settings_window->getContentComponent(), content);
    rig.audio->settings_window->closeButtonPressed();
}

// Goes down through all levels, because the selector's boxes are not direct children of the
// content. The root itself is not tested, only what lies below it.
void collect_boxes(juce::Component& root, std::vector<juce::ComboBox*>& boxes) {
    for (auto* child : root.getChildren()) {
        if (auto* box = dynamic_cast<juce::ComboBox*>(child)) boxes.push_back(box);
        collect_boxes(*child, boxes);
    }
}

TEST(ShellStandaloneAudio, the_settings_panel_lists_only_buffers_under_the_ceiling) {
    AudioRig rig({{"Interface", {64, 128, 512, 1024}, 512}});
    rig.audio->show_device_settings();
    ASSERT_NE(rig.audio->settings_window, nullptr);
    auto* content = rig.audio->settings_window->getContentComponent();
    ASSERT_NE(content, nullptr);
    content->resized();
    std::vector<juce::ComboBox*> boxes;
    collect_boxes(*content, boxes);
    juce::StringArray sizes;
    for (auto* box : boxes) {
        for (int i = 0; i < box->getNumItems(); ++i) {
            // The buffer box is recognised by its item texts, which JUCE writes as a number
            // followed by "samples"; the part before the first space is the size. Boxes for
            // devices or sample rates add nothing.
            if (box->getItemText(i).contains("samples")) sizes.add(box->getItemText(i).upToFirstOccurrenceOf(" ", false, false));
        }
    }
    EXPECT_EQ(sizes, juce::StringArray({"64", "128"}));
    {
        // The window's content as the user sees it, kept in the build tree for a look.
        juce::Image shot(juce::Image::ARGB, content->getWidth(), content->getHeight(), true);
        juce::Graphics g(shot);
        g.fillAll(juce::Colour(0xff231f20));
        content->paintEntireComponent(g, false);
        juce::FileOutputStream out(juce::File::getCurrentWorkingDirectory().getChildFile("audio-device-window.png"));
        // JUCE opens an existing file for appending, so without going back to the start and
        // truncating, a second run would add its picture behind the old one.
        out.setPosition(0);
        out.truncate();
        EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out));
    }
    EXPECT_EQ(rig.device()->getCurrentBufferSizeSamples(), 128);  // the default is above the ceiling
    rig.audio->settings_window->closeButtonPressed();
}

TEST(ShellStandaloneAudio, a_failed_save_is_reported) {
    AudioRig rig({{"Built-in"}});
    rig.audio->start_audio();
    // A directory at the file's own path makes the write fail whatever rights the test runs with.
    fs::create_directories(rig.file);  // a folder where the file should be
    auto setup = rig.manager.getAudioDeviceSetup();
    // Changes the choice to something new, so that there is something to save and the failing
    // write is really tried.
    setup.bufferSize = 64;
    ASSERT_EQ(rig.manager.setAudioDeviceSetup(setup, true), "");
    rig.audio->save_device_selection();
    EXPECT_EQ(rig.audio->device_message,
              juce::String::fromUTF8("Couldn\xe2\x80\x99t save audio settings. This choice may be lost when you quit."));
}

}  // namespace

namespace {

// Looks at the device's outputs from inside its block, as a server that takes them early
// would, then plays 0.25 on every channel.
class OutputWatcher final : public orvex::shell_test::StereoTestProcessor {
public:
    const juce::String getName() const override { return "Watcher"; }
    // The outputs are read before anything is filled, and the fill goes to the buffer the player
    // passes in, not to device_outputs. The peak only grows, so the test resets it before each
    // block.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        for (float* const channel : device_outputs)
            for (int i = 0; i < buffer.getNumSamples(); ++i) seen_peak = std::max(seen_peak, std::abs(channel[i]));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.25f, buffer.getNumSamples());
        ++blocks;
    }
    // Borrowed pointers into the test's own vectors. They must be set anew before each block and
    // hold at least as many samples as the block.
    std::vector<float*> device_outputs;
    float seen_peak = 0.0f;
    int blocks = 0;
};

}  // namespace

// The device's outputs hold silence while the block runs, whatever was in them, and the
// finished block once it returns; a block larger than the buffers stays silent.
TEST(ShellFinishedBlockOutput, the_device_outputs_hold_silence_until_the_block_is_finished) {
    struct Case {
        const char* name;
        int frames;
        float expected;  // in the device's outputs afterwards
    };
    // The last two rows sit on either side of the limit: a block of minimum_frames still plays,
    // and one sample more gives silence instead of running past the buffers.
    const Case cases[] = {
        {"the device's block", 256, 0.25f},
        {"a smaller block", 64, 0.25f},
        {"the largest block", FinishedBlockOutput::minimum_frames, 0.25f},
        {"larger than the buffers", FinishedBlockOutput::minimum_frames + 1, 0.0f},
    };
    Rig rig({{"Card"}});
    ASSERT_EQ(rig.manager.initialise_standalone(2, 2, rig.explicit_setup("Card", 256).get(), false), "");
    OutputWatcher watcher;
    juce::AudioProcessorPlayer player(false);
    player.setProcessor(&watcher);
    FinishedBlockOutput callback(player);
    // The callback is not registered with the manager. The test calls it by hand, so it has to
    // announce the device first, as a device would before its first block.
    callback.audioDeviceAboutToStart(rig.device());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> in(static_cast<std::size_t>(c.frames), 0.5f);
        // The outputs start at 0.75, so silence has to be written and cannot be there by chance.
        // The input's 0.5 differs from the 0.25 played, so input passed straight through would
        // fail as well.
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<std::size_t>(c.frames), 0.75f));
        const float* inputs[] = {in.data(), in.data()};
        float* outputs[] = {out[0].data(), out[1].data()};
        watcher.device_outputs.assign(std::begin(outputs), std::end(outputs));
        watcher.seen_peak = 0.0f;
        callback.audioDeviceIOCallbackWithContext(inputs, 2, outputs, 2, c.frames, {});
        EXPECT_EQ(watcher.seen_peak, 0.0f) << "the device's outputs held something during the block";
        // Exact comparison works because 0.25 and 0 have exact float values and the finished block
        // is expected to arrive unchanged.
        for (const auto& channel : out)
            EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [&](float x) { return x == c.expected; }));
    }
    // Four blocks went in and three reached the processor: the oversized one is silenced without
    // running it.
    EXPECT_EQ(watcher.blocks, 3);
    callback.audioDeviceStopped();
    player.setProcessor(nullptr);
}
