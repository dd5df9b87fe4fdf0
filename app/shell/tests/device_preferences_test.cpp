// The saved audio device choice: what reads, what is refused, and the file's own rules.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/device_preferences.hpp"
#include "app/backend/files.hpp"
#include "full_disk.hpp"
#include "library_test_support.hpp"

namespace {
using orvex::plugin::StandaloneAudioDevicePreferences;
namespace lt = orvex::library_test;
namespace fs = std::filesystem;

struct Members {
    std::string schema = "1";
    std::string type = "\"JACK\"";
    std::string input = "\"system\"";
    std::string output = "\"system\"";
    std::string input_mask = "\"11\"";
    std::string output_mask = "\"10\"";
    std::string rate = "48000";
    std::string buffer = "128";
    std::string extra;

    std::string text() const {
        return "{\"bufferSize\":" + buffer + ",\"deviceType\":" + type + ",\"input\":" + input +
               ",\"inputChannels\":" + input_mask + ",\"output\":" + output + ",\"outputChannels\":" + output_mask +
               ",\"sampleRate\":" + rate + ",\"schemaVersion\":" + schema + extra + "}";
    }
};

bool accepted(const Members& m) {
    try {
        (void)StandaloneAudioDevicePreferences::to_setup(m.text());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(ShellDevicePreferences, every_member_rule_holds_at_its_limits) {
    struct Case {
        const char* what;
        std::function<void(Members&)> change;
        bool passes;
    };
    const std::string long_name = "\"" + std::string(1024, 'n') + "\"";
    const std::string too_long_name = "\"" + std::string(1025, 'n') + "\"";
    const std::string long_mask = "\"" + std::string(254, '0') + "11\"";
    const std::string too_long_mask = "\"" + std::string(255, '0') + "11\"";
    const std::vector<Case> cases = {
        {"as written", [](Members&) {}, true},
        {"three input channels", [](Members& m) { m.input_mask = "\"0111\""; }, false},
        {"empty mask", [](Members& m) { m.input_mask = "\"\""; }, false},
        {"mask holding 2", [](Members& m) { m.output_mask = "\"2\""; }, false},
        {"mask 0", [](Members& m) { m.output_mask = "\"0\""; }, true},
        {"mask of 256 characters", [&](Members& m) { m.input_mask = long_mask; }, true},
        {"mask of 257 characters", [&](Members& m) { m.input_mask = too_long_mask; }, false},
        {"mask as a number", [](Members& m) { m.input_mask = "10"; }, false},
        {"sample rate 0", [](Members& m) { m.rate = "0"; }, true},
        {"sample rate 8000", [](Members& m) { m.rate = "8000"; }, true},
        {"sample rate 7999", [](Members& m) { m.rate = "7999"; }, false},
        {"sample rate 768000", [](Members& m) { m.rate = "768000"; }, true},
        {"sample rate 768001", [](Members& m) { m.rate = "768001"; }, false},
        {"sample rate beyond double", [](Members& m) { m.rate = "1e400"; }, false},
        {"sample rate 44100.5", [](Members& m) { m.rate = "44100.5"; }, true},
        {"buffer 65536", [](Members& m) { m.buffer = "65536"; }, true},
        {"buffer 65537", [](Members& m) { m.buffer = "65537"; }, false},
        {"buffer 1.5", [](Members& m) { m.buffer = "1.5"; }, false},
        {"buffer 128.0", [](Members& m) { m.buffer = "128.0"; }, false},
        {"buffer -1", [](Members& m) { m.buffer = "-1"; }, false},
        {"ninth member", [](Members& m) { m.extra = ",\"zzz\":1"; }, false},
        {"schema 2", [](Members& m) { m.schema = "2"; }, false},
        {"schema 1.0", [](Members& m) { m.schema = "1.0"; }, false},
        {"schema as text", [](Members& m) { m.schema = "\"1\""; }, false},
        {"empty device type", [](Members& m) { m.type = "\"\""; }, false},
        {"device type of 1024 bytes", [&](Members& m) { m.type = long_name; }, true},
        {"device name of 1025 bytes", [&](Members& m) { m.output = too_long_name; }, false},
        {"NUL in a name", [](Members& m) { m.input = "\"a\\u0000b\""; }, false},
        {"empty input with a channel", [](Members& m) { m.input = "\"\""; m.input_mask = "\"1\""; }, false},
        {"empty input without channels", [](Members& m) { m.input = "\"\""; m.input_mask = "\"0\""; }, true},
        {"empty output with channels", [](Members& m) { m.output = "\"\""; m.output_mask = "\"01\""; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Members m;
        c.change(m);
        EXPECT_EQ(accepted(m), c.passes);
    }
}

TEST(ShellDevicePreferences, refusals_carry_one_text_and_bad_shapes_fail) {
    try {
        Members m;
        m.schema = "2";
        (void)StandaloneAudioDevicePreferences::to_setup(m.text());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid standalone audio settings");
    }
    for (const std::string text : {"", "[]", "{\"schemaVersion\":1}", "{\"a\":{\"b\":{\"c\":1}}}", "nul"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW((void)StandaloneAudioDevicePreferences::to_setup(text));
    }
    Members padded;
    padded.type = "\"" + std::string(8192, ' ') + "\"";
    EXPECT_ANY_THROW((void)StandaloneAudioDevicePreferences::to_setup(padded.text()));
}

TEST(ShellDevicePreferences, the_setup_element_carries_the_members_in_order) {
    Members m;
    const auto setup = StandaloneAudioDevicePreferences::to_setup(m.text());
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
              "<DEVICESETUP deviceType=\"JACK\" audioInputDeviceName=\"system\" audioOutputDeviceName=\"system\" "
              "audioDeviceInChans=\"11\" audioDeviceOutChans=\"10\" audioDeviceRate=\"48000.0\" "
              "audioDeviceBufferSize=\"128\"/>");
}

TEST(ShellDevicePreferences, saved_text_reads_back_and_the_file_is_private) {
    lt::DataFolder data;
    const StandaloneAudioDevicePreferences preferences{
        orvex::plugin::backend::files::file(data.path() / "Interface" / "audio-device-v1.json")};
    EXPECT_EQ(preferences.read(), nullptr);  // no file yet
    Members m;
    preferences.save(m.text());
    EXPECT_EQ(lt::mode_of(data.path() / "Interface"), 0700u);
    EXPECT_EQ(lt::mode_of(data.path() / "Interface" / "audio-device-v1.json"), 0600u);
    const auto setup = preferences.read();
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("audioDeviceInChans"), "11");
}

TEST(ShellDevicePreferences, linked_oversized_and_broken_files_are_refused) {
    lt::DataFolder data;
    const fs::path folder = data.path() / "Interface";
    const fs::path file = folder / "audio-device-v1.json";
    const StandaloneAudioDevicePreferences preferences{orvex::plugin::backend::files::file(file)};
    Members m;

    lt::write_file(file, m.text() + std::string(8192, ' '));  // valid JSON, too large
    EXPECT_ANY_THROW((void)preferences.read());
    lt::write_file(file, m.text().substr(0, 40));  // truncated
    EXPECT_ANY_THROW((void)preferences.read());

    fs::remove(file);
    lt::write_file(data.path() / "elsewhere.json", m.text());
    fs::create_symlink(data.path() / "elsewhere.json", file);
    EXPECT_ANY_THROW((void)preferences.read());

    // A linked folder: refused for reading and for saving, and nothing is written through it.
    const fs::path real = data.path() / "real";
    fs::create_directories(real);
    const fs::path linked = data.path() / "linked";
    fs::create_directory_symlink(real, linked);
    const StandaloneAudioDevicePreferences through{orvex::plugin::backend::files::file(linked / "audio-device-v1.json")};
    lt::write_file(real / "audio-device-v1.json", m.text());
    try {
        (void)through.read();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid standalone audio settings");
    }
    fs::remove(real / "audio-device-v1.json");
    EXPECT_ANY_THROW(through.save(m.text()));
    EXPECT_FALSE(fs::exists(real / "audio-device-v1.json"));
}

// Saving on a full disk fails, and the previous choice stays readable as it was.
TEST(ShellDevicePreferences, a_save_on_a_full_disk_fails_and_keeps_the_previous_file) {
    lt::DataFolder data;
    lt::FullDisk disk(data.path() / "Interface", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    disk.empty();
    const StandaloneAudioDevicePreferences preferences{
        orvex::plugin::backend::files::file(data.path() / "Interface" / "audio-device-v1.json")};
    Members m;
    preferences.save(m.text());
    disk.fill();
    ASSERT_TRUE(disk.full());
    Members other;
    other.input_mask = "\"01\"";
    EXPECT_ANY_THROW(preferences.save(other.text()));
    const auto setup = preferences.read();
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("audioDeviceInChans"), "11");
    EXPECT_EQ(disk.names(), (std::vector<std::string>{"audio-device-v1.json"}));
}

}  // namespace
