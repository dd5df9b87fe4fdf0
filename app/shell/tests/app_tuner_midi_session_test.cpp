// The tuner and the MIDI page in the standalone application under a virtual display: an A2
// played through JACK's dummy back end (a clip of ours as the input device) shows on the
// tuner overlay; then the MIDI page with two scripted inputs (this machine has no MIDI
// device), three saved boards in My Presets and two learned assignments, at 990 x 680 and
// at 700 wide. No engine service is needed: the tuner reads the input before the board.
// Pictures in app-screenshots/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include <juce_audio_formats/juce_audio_formats.h>

#include "app/library/preset_library.hpp"
#include "app/model/preset.hpp"
#include "app/processor/midi/settings.hpp"
#include "app/shell/tests/app_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::after;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::field;

namespace {

void write_settings_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Two seconds of a string ringing at A2 (110 Hz, with its second and third harmonics) at
// 48000 Hz: exactly 220 periods, so the clip loops without a seam.
void write_a2_clip(fs::path const& path) {
    constexpr double rate = 48000.0;
    juce::AudioBuffer<float> buffer(1, static_cast<int>(2.0 * rate));
    for (int i = 0; i < buffer.getNumSamples(); ++i) {
        double const t = 2.0 * std::numbers::pi * 110.0 * i / rate;
        buffer.setSample(0, i, static_cast<float>(0.3 * std::sin(t) + 0.12 * std::sin(2.0 * t) + 0.05 * std::sin(3.0 * t)));
    }
    juce::File const file(juce::String(path.string()));
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        juce::WavAudioFormat().createWriterFor(stream.get(), rate, 1, 16, {}, 0));
    ASSERT_NE(writer, nullptr);
    stream.release();  // the writer owns it now
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()));
}

orvex::pedalboard::Preset board(std::string const& name, char effect) {
    orvex::pedalboard::Node n;
    n.id = "p0";
    n.effectSha256 = std::string(64, effect);
    orvex::pedalboard::Preset::Slots slots{};
    slots[0] = n.id;
    return orvex::pedalboard::Preset::create(orvex::pedalboard::Snapshot::create({n}, 1, 256), slots, name, 0.0f, 0.0f);
}

}  // namespace

TEST(AppTunerMidiSession, TheTunerShowsAnA2FromJackAndTheMidiPageShowsInputsPresetsAndAssignments) {
    juce::ScopedJuceInitialiser_GUI gui;  // the clip and the boards are written with JUCE's help
    orvex::plugin::app_test::SessionFolders session("app-tuner-midi");
    // JACK's server of this run, and the two scripted MIDI inputs.
    auto const env = [&](std::string const& display, std::string const& jack) {
        auto e = session.env(display);
        e["JACK_DEFAULT_SERVER"] = jack;
        e["ORVEX_DRIVER_MIDI_INPUTS"] = "Pedal Board|seq-20:0;Keys|seq-28:0";
        return e;
    };

    // Three saved boards, and MIDI control on with two learned controls.
    orvex::plugin::PresetLibrary const presets(juce::File(juce::String((session.app_data() / "Presets").string())));
    fs::create_directories(session.app_data() / "Presets");
    presets.save_copy(board("Clean", '1'));
    presets.save_copy(board("Crunch", '2'));
    presets.save_copy(board("Lead", '3'));
    orvex::plugin::midi::Settings midi;
    midi.enabled = true;
    orvex::plugin::midi::Assignment gain;
    gain.controller = 20;
    gain.effect = std::string(64, '2');
    gain.effect_name = "Crunch Drive";
    gain.target = orvex::plugin::midi::Target::knob;
    gain.index = 0;
    gain.label = "Gain";
    orvex::plugin::midi::Assignment boost = gain;
    boost.controller = 21;
    boost.target = orvex::plugin::midi::Target::switch_;
    boost.label = "Boost";
    boost.positions = 2;
    boost.response = orvex::plugin::midi::Response::press;
    ASSERT_TRUE(orvex::plugin::midi::assign(midi, gain));
    ASSERT_TRUE(orvex::plugin::midi::assign(midi, boost));
    write_settings_file(session.app_data() / "Interface/midi-v2.json", midi.to_json());

    // The input: the clip playing into JACK's dummy back end.
    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack(48000, 256);
    ASSERT_TRUE(jack.running());
    write_a2_clip(session.root / "a2.wav");
    Child clip({ORVEX_JACK_CLIP, (session.root / "a2.wav").string()}, env(display.name(), jack.name()),
               session.root / "clip.log");
    ASSERT_EQ(clip.line(20s).value_or("").rfind("ready", 0), 0u);
    write_settings_file(session.app_data() / "Interface/audio-device-v1.json",
               R"({"bufferSize":256,"deviceType":"JACK","input":"orvex-clip","inputChannels":"1",)"
               R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");

    Child app({ORVEX_APP_DRIVER}, env(display.name(), jack.name()), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto rows = [&](std::string const& id) { return after(app.ask("rows " + id, "").value_or(""), "rows "); };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    auto shot = [&](char const* name) {
        EXPECT_TRUE(eventually([&] { return app.ask("animating", "animating").value_or("") == "animating 0"; }, 10s));
        return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string());
    };

    // Audio runs and the input meter hears the clip.
    ASSERT_TRUE(eventually([&] { return field(app.ask("status", "status").value_or(""), "restored") == "1"; }, 20s));
    ASSERT_TRUE(ok("start-audio"));
    std::string status;
    ASSERT_TRUE(eventually(
        [&] {
            status = app.ask("status", "status").value_or("");
            return field(status, "audio") == "1" && std::atof(field(status, "in").c_str()) > 0.1;
        },
        30s))
        << status;

    // The tuner reads the string.
    ASSERT_TRUE(ok("click show-tuner"));
    std::string note, reading;
    ASSERT_TRUE(eventually(
        [&] {
            note = text("tuner-note");
            reading = text("tuner-reading");
            return note == "A" && reading.find("A2") != std::string::npos;
        },
        30s))
        << note << " / " << reading;
    EXPECT_NE(reading.find("110."), std::string::npos) << reading;
    EXPECT_TRUE(shot("app-tuner-a2.png"));
    ASSERT_TRUE(ok("click close-input-tuner"));
    ASSERT_TRUE(eventually([&] { return text("tuner-note").empty(); }, 10s));

    // The MIDI page: the scripted inputs, the three boards in Program Change order and the
    // two assignments below the three fixed rows.
    ASSERT_TRUE(eventually([&] { return ok("click show-midi"); }, 10s));
    ASSERT_TRUE(eventually([&] { return page() == "23"; }, 10s)) << page();
    ASSERT_TRUE(eventually([&] { return rows("midi-presets") == "3"; }, 20s)) << rows("midi-presets");
    EXPECT_EQ(rows("midi-assignments"), "5");
    ASSERT_TRUE(ok("midi 176 20 90"));  // the pedal board's expression controller, on the status line
    ASSERT_TRUE(ok("resize 990 680"));
    EXPECT_TRUE(shot("app-midi-990.png"));
    ASSERT_TRUE(ok("resize 700 680"));
    EXPECT_TRUE(shot("app-midi-700.png"));

    clip.close_input();
    clip.wait(10s);
    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}
