// The tuner page on a real processor (dry, its engine unreachable): the feed, the readout
// against each tuning, the mute, the remembered settings and a painted picture.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "app/editor/tuner_panel.hpp"
#include "app/library/tests/full_disk.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_theme.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

void settle_tuner() {
    for (int i = 0; i < 16; ++i) juce::dispatchNextMessageOnSystemQueue(true);
}

juce::String u(char const* text) { return juce::String::fromUTF8(text); }
const juce::String sep = u("    \xc2\xb7    ");

class Tuner : public ::testing::Test {
protected:
    void SetUp() override {
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        folder = std::filesystem::temp_directory_path() / ("orvex-tuner-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        settings = juce::File(juce::String((folder / "Interface" / "tuner-v1.json").string()));
        processor = std::make_unique<Processor>(ProcessingMode::Fixed);
        service::Location nowhere{"/nonexistent/orvex/kova.sock", "/nonexistent/orvex/auth-token"};
        processor->set_engine_service_location(nowhere);
        processor->setPlayConfigDetails(1, 1, 44100.0, 128);
        processor->prepareToPlay(44100.0, 128);
    }
    void TearDown() override {
        panel.reset();
        processor->releaseResources();
        processor.reset();
        std::filesystem::remove_all(folder);
        init.reset();
    }
    TunerPanel& open(bool muted = false) {
        panel = std::make_unique<TunerPanel>(*processor, muted, [this](bool m) { mute_calls.push_back(m); },
                                             [this] { ++done_calls; }, settings);
        return *panel;
    }
    // Plays `seconds` of a sine through the processor, one 128-frame block per tick (about
    // 2.9 ms of audio; the page drains whatever arrived at each tick).
    void play(double hz, double seconds, int blocks_per_tick = 12) {
        const int blocks = static_cast<int>(seconds * rate / 128.0);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b) {
            juce::AudioBuffer<float> buffer(1, 128);
            for (int i = 0; i < 128; ++i)
                buffer.setSample(0, i,
                                 static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * (phase++) / rate)));
            processor->processBlock(buffer, midi);
            if ((b + 1) % blocks_per_tick == 0) panel->timerCallback();
        }
    }

    // Plays `seconds` of signal(t) (t in seconds since the start of the signal) through the
    // processor; the page ticks after every `blocks_per_tick` blocks unless `ticking` is
    // false, and `seen` hears what the page shows after each tick.
    void play_signal(std::function<double(double)> const& signal, double seconds, bool ticking = true,
                     std::function<void()> const& seen = {}, int blocks_per_tick = 12) {
        const int blocks = static_cast<int>(seconds * rate / 128.0);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b) {
            juce::AudioBuffer<float> buffer(1, 128);
            for (int i = 0; i < 128; ++i) buffer.setSample(0, i, static_cast<float>(signal((phase++) / rate)));
            processor->processBlock(buffer, midi);
            if (ticking && (b + 1) % blocks_per_tick == 0) {
                panel->timerCallback();
                if (seen) seen();
            }
        }
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    std::filesystem::path folder;
    juce::File settings;
    std::unique_ptr<Processor> processor;
    std::unique_ptr<TunerPanel> panel;
    std::vector<bool> mute_calls;
    int done_calls = 0;
    long phase = 0;
    double rate = 44100.0;
};

TEST_F(Tuner, opens_as_the_input_tuner_with_the_defaults_and_the_hint) {
    auto& t = open();
    EXPECT_EQ(t.getComponentID(), "input-tuner");
    EXPECT_EQ(t.getWidth(), 560);
    EXPECT_EQ(t.getHeight(), 432);
    EXPECT_EQ(t.instrument_box.getSelectedId(), 1);
    EXPECT_EQ(t.tuning_box.getSelectedId(), 1);
    EXPECT_EQ(t.tuning_box.getNumItems(), 15);
    EXPECT_EQ(t.tuning_box.getItemText(0), u("Standard  \xc2\xb7  E A D G B E"));
    EXPECT_EQ(t.tuning_box.getItemText(4), u("Drop C\xe2\x99\xaf  \xc2\xb7  C\xe2\x99\xaf G\xe2\x99\xaf C\xe2\x99\xaf F\xe2\x99\xaf A\xe2\x99\xaf D\xe2\x99\xaf"));
    EXPECT_EQ(t.tuning_box.getItemText(14), "Chromatic");
    EXPECT_EQ(t.note_text(), u("\xe2\x80\x93"));
    EXPECT_EQ(t.reading_text(), "Play one string on the input (left on stereo tracks).");
    t.done_button.triggerClick();
    settle_tuner();
    EXPECT_EQ(done_calls, 1);
}

TEST_F(Tuner, reads_a_played_string_from_the_processor_feed) {
    auto& t = open();
    play(110.0 * std::pow(2.0, 10.0 / 1200.0), 0.6);  // A2, ten cents sharp
    EXPECT_EQ(t.note_text(), "A");
    EXPECT_EQ(t.matched_string(), 1);
    EXPECT_NEAR(t.target_cents(), 10.0, 2.0);
    EXPECT_TRUE(t.reading_text().startsWith("10 cents sharp" + sep + "A2" + sep)) << t.reading_text();
    EXPECT_TRUE(t.reading_text().endsWith(" Hz"));

    // Eight ticks without input clear the history and show the hint again.
    t.timerCallback();  // what the last ticks of play() left in the feed
    for (int i = 0; i < 7; ++i) t.timerCallback();
    EXPECT_EQ(t.note_text(), "A");
    t.timerCallback();
    EXPECT_EQ(t.history_count(), 0u);
    EXPECT_EQ(t.note_text(), u("\xe2\x80\x93"));
    EXPECT_EQ(t.reading_text(), "Play one string on the input (left on stereo tracks).");
}

// The page falls behind (a stalled message thread): the feed fills and drops input. A
// window across that hole would read a steady string wrongly or not at all; the history
// starts again after it and the reading holds meanwhile.
TEST_F(Tuner, input_lost_while_the_page_fell_behind_never_shows_a_wrong_or_empty_reading) {
    auto& t = open();
    double const d3 = 146.83;
    auto const tone = [d3](double s) { return 0.3 * std::sin(2.0 * std::numbers::pi * d3 * s); };
    play_signal(tone, 0.5);
    ASSERT_EQ(t.note_text(), "D");
    std::vector<juce::String> wrong;
    auto const check = [&] {
        if (t.note_text() != "D" || std::abs(t.target_cents()) > 3.0)
            wrong.push_back(t.note_text() + " " + juce::String(t.target_cents(), 1) + " " + t.reading_text());
    };
    for (double stall : {0.41, 0.47, 0.53, 0.61, 0.43, 0.57}) {
        play_signal(tone, stall, false);  // no tick: the feed holds 4096 samples, the rest is lost
        play_signal(tone, 0.5, true, check);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << (wrong.empty() ? "" : wrong.front());
}

// A plucked string (a Karplus-Strong string: a burst of noise circulating in a delay line of
// one period, softened at each turn) at the host rate, after a little silence with a noise
// floor. The windows that hold the pick's attack can read it an octave low (and then name
// another string); a tuner shows only the string itself, and nothing before it.
struct PluckedString {
    PluckedString(double hz, double rate, unsigned seed) : line(static_cast<std::size_t>(std::lround(rate / hz))), rng(seed) {
        std::uniform_real_distribution<double> burst(-0.5, 0.5);
        for (auto& v : line) v = burst(rng);
    }
    double next(bool plucked) {
        double v = floor(rng);
        if (!plucked) return v;
        double const y = line[at];
        line[at] = 0.996 * 0.5 * (y + previous);
        previous = y;
        at = (at + 1) % line.size();
        return v + y;
    }
    std::vector<double> line;
    std::mt19937 rng;
    std::normal_distribution<double> floor{0.0, 0.001};
    std::size_t at = 0;
    double previous = 0.0;
};

TEST_F(Tuner, a_fresh_pluck_of_each_open_string_shows_that_string_and_never_an_octave_off) {
    struct Case {
        int instrument;
        int note;
    };
    std::vector<juce::String> wrong;
    for (auto const c : {Case{1, 40}, Case{1, 45}, Case{1, 50}, Case{1, 55}, Case{1, 59}, Case{1, 64}, Case{2, 28},
                         Case{2, 33}, Case{2, 38}, Case{2, 43}}) {
        juce::String const name = tuner_note_name(c.note);
        for (unsigned seed = 1; seed <= 3; ++seed) {
            for (int shift = 0; shift < 3; ++shift) {
                panel.reset();
                auto& t = open();
                t.instrument_box.setSelectedId(c.instrument, juce::sendNotificationSync);
                PluckedString string(440.0 * std::pow(2.0, (c.note - 69) / 12.0), rate, seed);
                double const onset = 0.3 + 0.035 * shift;  // a tick apart: every phase of the analysis
                phase = 0;
                bool shown = false;
                play_signal([&](double s) { return string.next(s >= onset); }, onset + 1.2, true, [&] {
                    if (t.note_text() == u("\xe2\x80\x93")) return;
                    if (t.reading_text().contains(sep + name + sep) || t.reading_text().startsWith(name)) {
                        shown = true;
                        return;
                    }
                    wrong.push_back(name + " seed " + juce::String(seed) + " shift " + juce::String(shift) + ": " +
                                    t.reading_text());
                });
                EXPECT_TRUE(shown) << name.toStdString() << " seed " << seed << " shift " << shift;
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << (wrong.empty() ? "" : wrong.front());
}

TEST_F(Tuner, a_new_feed_rate_restarts_the_history_and_clears_the_readout) {
    auto& t = open();
    play(110.0, 0.6);  // A2 at 44100 Hz: the feed runs at 11025 Hz
    ASSERT_EQ(t.note_text(), "A");
    ASSERT_GE(t.history_count(), 1152u);

    // The host changes to 48000 Hz: the feed runs at 12000 Hz from then on.
    processor->releaseResources();
    rate = 48000.0;
    processor->setPlayConfigDetails(1, 1, rate, 128);
    processor->prepareToPlay(rate, 128);
    play(110.0, 128.0 / rate, 1);  // one block, one tick
    EXPECT_EQ(t.history_count(), 32u) << "only the new rate's samples: 128 frames averaged by 4";
    EXPECT_EQ(t.note_text(), u("\xe2\x80\x93"));
    EXPECT_EQ(t.reading_text(), "Play one string on the input (left on stereo tracks).");

    // It reads again once the history at the new rate is long enough.
    play(110.0, 0.6);
    EXPECT_EQ(t.note_text(), "A");
    EXPECT_EQ(t.matched_string(), 1);
    EXPECT_NEAR(t.target_cents(), 0.0, 2.0);
}

TEST_F(Tuner, matches_the_nearest_string_of_the_tuning_in_force) {
    struct Case {
        char const* name;
        int instrument;
        int tuning;
        TunerPitch pitch;
        int matched;
        double target;
        juce::String note;
        juce::String reading;
    };
    const Case cases[] = {
        {"41 at +30 against E2: tune down, the needle at the stop", 1, 1, {41, 87.31, 30.0}, 0, 130.0, "E",
         "Tune down to E2" + sep + "87.3 Hz"},
        {"77 Hz against E2: tune up", 1, 1, {38, 77.0, 18.0}, 0, -182.0, "E", "Tune up to E2" + sep + "77.0 Hz"},
        {"in tune", 1, 1, {45, 110.1, 1.6}, 1, 1.6, "A", "In tune" + sep + "A2" + sep + "110.1 Hz"},
        {"flat by a few cents", 1, 1, {50, 146.0, -9.6}, 2, -9.6, "D", "10 cents flat" + sep + "D3" + sep + "146.0 Hz"},
        {"far from every string: the note itself", 1, 1, {70, 466.2, -20.0}, -1, -20.0, u("A\xe2\x99\xaf"),
         u("20 cents flat") + sep + u("A\xe2\x99\xaf") + "4" + sep + "466.2 Hz"},
        {"chromatic: the nearest semitone", 1, 15, {61, 277.2, 12.0}, -1, 12.0, u("C\xe2\x99\xaf"),
         u("12 cents sharp") + sep + u("C\xe2\x99\xaf") + "4" + sep + "277.2 Hz"},
        {"equal distance: the lower string in table order", 1, 1, {57, 220.0, 0.0}, 3, 200.0, "G",
         "Tune down to G3" + sep + "220.0 Hz"},
        {"bass standard", 2, 1, {33, 55.0, -3.0}, 1, -3.0, "A", "In tune" + sep + "A1" + sep + "55.0 Hz"},
    };
    auto& t = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.instrument_box.setSelectedId(c.instrument, juce::dontSendNotification);
        t.fill_tunings({});
        t.tuning_box.setSelectedId(c.tuning, juce::dontSendNotification);
        t.update_readout(c.pitch);
        EXPECT_EQ(t.matched_string(), c.matched);
        EXPECT_NEAR(t.target_cents(), c.target, 1e-9);
        EXPECT_EQ(t.note_text(), c.note);
        EXPECT_EQ(t.reading_text(), c.reading);
    }
}

TEST_F(Tuner, mutes_the_output_while_open_and_always_restores_it) {
    auto& t = open(true);
    EXPECT_TRUE(processor->tuner_mutes_output());
    EXPECT_TRUE(mute_calls.empty());  // the initial state is not a user's choice
    EXPECT_EQ(t.mute_button.getProperties()["orvex-glyph"].toString(), "speaker-off");
    EXPECT_EQ(t.reading_text(), "Play one string. The output is muted while you tune.");
    t.mute_button.triggerClick();
    settle_tuner();
    EXPECT_FALSE(processor->tuner_mutes_output());
    ASSERT_EQ(mute_calls.size(), 1u);
    EXPECT_FALSE(mute_calls[0]);
    EXPECT_EQ(t.mute_button.getTooltip(), "Mute the output while you tune.");
    t.apply_mute(true, true);
    EXPECT_TRUE(processor->tuner_mutes_output());
    panel.reset();
    EXPECT_FALSE(processor->tuner_mutes_output());
}

TEST_F(Tuner, remembers_the_instrument_and_tuning_and_survives_bad_settings) {
    {
        auto& t = open();
        t.instrument_box.setSelectedId(2, juce::sendNotificationSync);
        EXPECT_EQ(t.tuning_box.getNumItems(), 9);
        EXPECT_EQ(t.tuning_box.getSelectedId(), 1);
        // The switch itself is remembered, with the new instrument's first tuning.
        ASSERT_TRUE(settings.existsAsFile());
        const juce::var switched = juce::JSON::parse(settings.loadFileAsString());
        EXPECT_EQ(switched["instrument"].toString(), "bass");
        EXPECT_EQ(switched["tuning"].toString(), "Standard");
        t.tuning_box.setSelectedId(4, juce::sendNotificationSync);
    }
    ASSERT_TRUE(settings.existsAsFile());
    const juce::String text = settings.loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    EXPECT_EQ(juce::JSON::parse(text)["instrument"].toString(), "bass");
    EXPECT_EQ(juce::JSON::parse(text)["tuning"].toString(), "Drop D");
    panel.reset();
    EXPECT_TRUE(open().is_bass());
    EXPECT_EQ(panel->tuning_box.getSelectedId(), 4);

    for (juce::String bad : {juce::String("{not json"), juce::String("{\"instrument\":\"bass\",\"tuning\":\"Nope\"}"),
                             juce::String("{\"instrument\":\"guitar\",\"tuning\":\"Drop D\"" + juce::String::repeatedString(" ", 4096) + "}")}) {
        panel.reset();
        settings.replaceWithText(bad);
        auto& t = open();
        SCOPED_TRACE(bad.substring(0, 40));
        EXPECT_EQ(t.tuning_box.getSelectedId(), 1);
    }
}

// The lines the application wrote to its log while one lives.
struct TunerLogLines : juce::Logger {
    TunerLogLines() { juce::Logger::setCurrentLogger(this); }
    ~TunerLogLines() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(juce::String const& message) override { lines.add(message); }
    juce::StringArray lines;
};

std::string file_text(std::filesystem::path const& path) {
    return juce::File(juce::String(path.string())).loadFileAsString().toStdString();
}

// As the other settings files: private (0600), replaced in one step, so that on a full disk
// the previous choice stays whole, no staging file is left and the log says it was not saved.
TEST_F(Tuner, remembers_in_a_private_file_that_a_full_disk_leaves_whole_and_reports) {
    TunerLogLines log;
    std::filesystem::path const interface_folder = folder / "Interface";
    orvex::library_test::FullDisk disk(interface_folder);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    disk.empty();
    auto& t = open();
    t.tuning_box.setSelectedId(4, juce::sendNotificationSync);  // Drop D
    std::filesystem::path const file = interface_folder / "tuner-v1.json";
    std::string const saved = file_text(file);
    ASSERT_NE(saved.find("Drop D"), std::string::npos);
    EXPECT_NE(saved.find("\r\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(log.lines.isEmpty());

    disk.fill();
    ASSERT_TRUE(disk.full());
    t.tuning_box.setSelectedId(8, juce::sendNotificationSync);  // DADGAD, not saved
    EXPECT_EQ(file_text(file), saved);
    EXPECT_EQ(disk.names(), std::vector<std::string>{"tuner-v1.json"});
    EXPECT_EQ(log.lines, juce::StringArray("Tuner: the instrument and tuning could not be saved for the next start."));
    EXPECT_EQ(t.tuning().name, std::string("DADGAD"));  // the page keeps the choice
    panel.reset();
}

TEST_F(Tuner, paints_the_meter_the_strings_and_the_needle) {
    DesktopTheme theme;
    auto& t = open();
    t.setLookAndFeel(&theme);
    play(110.0 * std::pow(2.0, 16.0 / 1200.0), 1.0);  // A2, 16 cents sharp
    EXPECT_NEAR(t.needle(), 16.0f, 2.0f);  // settled on its target
    juce::Image image(juce::Image::ARGB, t.getWidth(), t.getHeight(), true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colour(0xff1c191au));
        t.paintEntireComponent(g, true);
    }
    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile("tuner-screenshots");
    out.createDirectory();
    juce::PNGImageFormat png;
    juce::FileOutputStream stream(out.getChildFile("tuner.png"));
    stream.setPosition(0);
    stream.truncate();
    ASSERT_TRUE(png.writeImageToStream(image, stream));
    // The matched string's circle (A, the second of six) carries the accent.
    const juce::Colour at = image.getPixelAt(t.getWidth() / 2 - 48 * 3 + 48 + 24, t.getHeight() - 116 + 6);
    EXPECT_GT(at.getBlue(), at.getRed());

    // A sharp, in Drop C sharp, on a picture of its own.
    t.tuning_box.setSelectedId(5, juce::sendNotificationSync);
    t.update_readout(TunerPitch{37, 69.2, -2.0});
    EXPECT_EQ(t.note_text(), u("C\xe2\x99\xaf"));
    juce::Image sharp(juce::Image::ARGB, t.getWidth(), t.getHeight(), true);
    {
        juce::Graphics g(sharp);
        g.fillAll(juce::Colour(0xff1c191au));
        t.paintEntireComponent(g, true);
    }
    juce::FileOutputStream sharp_stream(out.getChildFile("tuner-sharp.png"));
    sharp_stream.setPosition(0);
    sharp_stream.truncate();
    ASSERT_TRUE(png.writeImageToStream(sharp, sharp_stream));
    t.setLookAndFeel(nullptr);
}

}  // namespace
}  // namespace orvex::plugin
