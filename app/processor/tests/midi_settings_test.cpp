// MIDI settings: the strict reader, the writer's round trip, and the settings file
// (migration, damaged files that change nothing, failed saves that keep working).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/processor/midi/settings.hpp"
#include "app/processor/midi/settings_file.hpp"
#include "platform/data_folder.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::midi {
namespace {

namespace fs = std::filesystem;

const std::string kEffect(64, 'a');
const std::string kOther = std::string(63, 'b') + "9";
constexpr const char* kInvalid = "MIDI settings are not valid; the file was left as it is";

std::string assignment_json(int controller, const std::string& effect = kEffect, const std::string& target = "knob",
                            int index = 0, const std::string& extra = "") {
    return "{\"controller\":" + std::to_string(controller) + ",\"effect\":\"" + effect +
           "\",\"effectName\":\"Drive\",\"target\":\"" + target + "\",\"index\":" + std::to_string(index) +
           ",\"label\":\"Gain\",\"positions\":3,\"response\":\"follow\",\"inverted\":false" + extra + "}";
}

// A version 1 document with the given members replaced.
std::string document(const std::string& version = "1", const std::string& channel = "0",
                     const std::string& inputs = "[]", const std::string& order = "[]",
                     const std::string& assignments = "[]", const std::string& tail = "") {
    return "{\"schemaVersion\":" + version + ",\"enabled\":true,\"channel\":" + channel + ",\"inputs\":" + inputs +
           ",\"programOrder\":" + order + ",\"assignments\":" + assignments + tail + "}";
}

std::string list_of(int count, const std::function<std::string(int)>& item) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + item(i);
    return text + "]";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(MidiSettings, reads_valid_documents_and_refuses_every_broken_rule) {
    const std::string selected = ",\"selectedInput\":{\"identifier\":\"id-1\",\"name\":\"Pedal\"}";
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    auto distinct_assignments = [](int count) {
        return list_of(count, [](int i) {
            const int c = i < 7 ? i : i < 13 ? i + 1 : i + 6;  // every learnable controller
            std::string effect = kEffect;
            effect[0] = "0123456789abcdef"[i % 16];
            effect[1] = "0123456789abcdef"[i / 16];
            return assignment_json(c, effect);
        });
    };
    const std::vector<Case> cases = {
        {"minimal version 1", document(), true},
        {"version 2 with an input", document("2", "0", "[]", "[]", "[]", selected), true},
        {"empty object", "{}", false},
        {"an extra key", document("1", "0", "[]", "[]", "[]", ",\"extra\":1"), false},
        {"version 1 with a selected input", document("1", "0", "[]", "[]", "[]", selected), false},
        {"version 2 without a selected input", document("2"), false},
        {"version 2 with input names", document("2", "0", "[\"A\"]", "[]", "[]", selected), false},
        {"version 3", document("3"), false},
        {"channel 16.0", document("1", "16.0"), true},
        {"channel 17", document("1", "17"), false},
        {"channel 2.5", document("1", "2.5"), false},
        {"32 inputs", document("1", "0", list_of(32, [](int i) { return quoted("in" + std::to_string(i)); })), true},
        {"33 inputs", document("1", "0", list_of(33, [](int i) { return quoted("in" + std::to_string(i)); })), false},
        {"a duplicate input", document("1", "0", "[\"A\",\"A\"]"), false},
        {"an empty input name", document("1", "0", "[\"\"]"), false},
        {"a control byte in a name", document("1", "0", "[\"A\\u0001\"]"), false},
        {"UTF-8 names pass", document("1", "0", "[\"Fu\xC3\x9F" "pedal\"]"), true},
        {"a program name with a slash", document("1", "0", "[]", "[\"a/b\"]"), false},
        {"a program name of two dots", document("1", "0", "[]", "[\"..\"]"), false},
        {"a duplicate program name", document("1", "0", "[]", "[\"a\",\"a\"]"), false},
        {"a program name of 255 bytes", document("1", "0", "[]", "[" + quoted(std::string(255, 'p')) + "]"), true},
        {"a program name of 256 bytes", document("1", "0", "[]", "[" + quoted(std::string(256, 'p')) + "]"), false},
        {"122 assignments, one per learnable controller", document("1", "0", "[]", "[]", distinct_assignments(122)), true},
        {"129 assignments", document("1", "0", "[]", "[]", distinct_assignments(129)), false},
        {"two controllers on one control",
         document("1", "0", "[]", "[]", "[" + assignment_json(20) + "," + assignment_json(21) + "]"), false},
        {"two controllers on two knobs",
         document("1", "0", "[]", "[]",
                  "[" + assignment_json(20) + "," + assignment_json(21, kEffect, "knob", 1) + "]"),
         true},
        {"one controller twice",
         document("1", "0", "[]", "[]", "[" + assignment_json(20) + "," + assignment_json(20, kOther) + "]"), false},
        {"controller 7", document("1", "0", "[]", "[]", "[" + assignment_json(7) + "]"), false},
        {"controller 18", document("1", "0", "[]", "[]", "[" + assignment_json(18) + "]"), false},
        {"controller 127", document("1", "0", "[]", "[]", "[" + assignment_json(127) + "]"), true},
        {"upper-case effect key",
         document("1", "0", "[]", "[]", "[" + assignment_json(20, std::string(64, 'A')) + "]"), false},
        {"switch index 4", document("1", "0", "[]", "[]", "[" + assignment_json(20, kEffect, "switch", 4) + "]"), true},
        {"switch index 5", document("1", "0", "[]", "[]", "[" + assignment_json(20, kEffect, "switch", 5) + "]"), false},
        {"power index 1", document("1", "0", "[]", "[]", "[" + assignment_json(20, kEffect, "power", 1) + "]"), false},
        {"an unknown target", document("1", "0", "[]", "[]", "[" + assignment_json(20, kEffect, "pedal") + "]"), false},
        {"an assignment with an extra member",
         document("1", "0", "[]", "[]", "[" + assignment_json(20, kEffect, "knob", 0, ",\"x\":1") + "]"), false},
        {"too long", document() + std::string(Settings::kMaximumText, ' '), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(Settings::parse(c.text));
            continue;
        }
        try {
            Settings::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            if (std::string(c.name) != "empty object") {
                EXPECT_STREQ(error.what(), kInvalid);
            }
        } catch (const std::exception&) {
            // The lookup's own exception for a missing key.
        }
    }
    // Not JSON and a member of the wrong type surface as the JSON reader's errors.
    EXPECT_THROW(Settings::parse("{\"schemaVersion\":"), json::ParseError);
    EXPECT_THROW(Settings::parse(document("1", "\"0\"")), std::bad_variant_access);
    EXPECT_EQ(Settings::parse(document("1", "16.0")).channel, 16);
}

Settings sample_settings() {
    Settings s;
    s.enabled = true;
    s.channel = 5;
    s.inputs = {"Pedal A", "Pedal B"};
    s.program_order = {"clean.orvexboard.json", "lead.orvexboard.json"};
    Assignment a;
    a.controller = 20;
    a.effect = kEffect;
    a.effect_name = "Drive";
    a.target = Target::switch_;
    a.index = 2;
    a.label = "Voice";
    a.positions = 2;
    a.response = Response::press;
    a.inverted = true;
    s.assignments.push_back(a);
    a.controller = 21;
    a.target = Target::power;
    a.index = 0;
    a.label.clear();
    a.response = Response::follow;
    s.assignments.push_back(a);
    return s;
}

TEST(MidiSettings, written_settings_read_back_equal_and_a_chosen_input_writes_version_2) {
    Settings s = sample_settings();
    const std::string text = s.to_json();
    EXPECT_EQ(text.rfind("{\"assignments\":[{\"controller\":20,", 0), 0u) << text;
    EXPECT_NE(text.find("\"schemaVersion\":1"), std::string::npos);
    EXPECT_EQ(text.find("selectedInput"), std::string::npos);
    EXPECT_EQ(Settings::parse(text), s);

    s.inputs.clear();
    s.selected_input = DeviceInfo{"Pedal A", "usb-1"};
    const std::string v2 = s.to_json();
    EXPECT_NE(v2.find("\"schemaVersion\":2"), std::string::npos);
    EXPECT_NE(v2.find("\"selectedInput\":{\"identifier\":\"usb-1\",\"name\":\"Pedal A\"}"), std::string::npos);
    EXPECT_EQ(Settings::parse(v2), s);
    Settings other = s;
    other.selected_input->identifier = "usb-2";
    EXPECT_NE(other, s);
    EXPECT_EQ(Settings::parse(Settings{}.to_json()), Settings{});
}

// ---- the settings file ---------------------------------------------------------------

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/orvex-midi-XXXXXX";
        root = mkdtemp(pattern);
        old_home_ = save("HOME");
        old_data_ = save("XDG_DATA_HOME");
        setenv("HOME", root.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
    }
    ~TempHome() {
        restore("HOME", old_home_);
        restore("XDG_DATA_HOME", old_data_);
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    fs::path root;

private:
    static std::optional<std::string> save(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    std::optional<std::string> old_home_;
    std::optional<std::string> old_data_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MidiSettingsFile, lives_in_the_data_root_and_migrates_from_the_older_file) {
    TempHome home;
    // The data folder of every part of the application, not one derived from HOME here.
    ASSERT_FALSE(orvex::platform::user_data_folder().empty());
    EXPECT_EQ(SettingsFile::default_file(), orvex::platform::user_data_folder() / "Interface" / "midi-v2.json");
    setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
    const fs::path file = SettingsFile::default_file();
    EXPECT_EQ(file, home.root / "data" / "Orvex Audio Desktop" / "Interface" / "midi-v2.json");
    const fs::path legacy = file.parent_path() / "midi-v1.json";

    // Nothing on disk: the defaults stay, without complaint.
    SettingsFile store = SettingsFile::standard();
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_TRUE(store.status_text().empty());

    // Only the older file: it is read; the first save writes the new one and leaves the old.
    const Settings s = sample_settings();
    write(legacy, s.to_json());
    EXPECT_EQ(store.readable_file(), legacy);
    EXPECT_TRUE(store.load());
    EXPECT_EQ(store.settings(), s);
    EXPECT_TRUE(store.change([](Settings& next) { next.selected_input = DeviceInfo{"Pedal B", "usb-9"}; }));
    EXPECT_TRUE(store.settings().inputs.empty());  // a chosen input replaces the names
    EXPECT_EQ(store.readable_file(), file);
    EXPECT_EQ(store.source_file(), file);
    EXPECT_EQ(contents(legacy), s.to_json());
    EXPECT_EQ(Settings::parse(contents(file)), store.settings());
    EXPECT_NE(store.source_modified(), 0);

    SettingsFile again = SettingsFile::standard();
    EXPECT_TRUE(again.load());
    EXPECT_EQ(again.settings(), store.settings());
    // An unchanged edit writes nothing and reports saved.
    EXPECT_TRUE(again.change([](Settings&) {}));
}

TEST(MidiSettingsFile, files_of_the_earlier_data_folder_are_read_until_one_is_written_here) {
    TempHome home;
    const fs::path file = home.root / "now" / "Interface" / "midi-v2.json";
    const fs::path legacy = file.parent_path() / "midi-v1.json";
    const fs::path earlier = home.root / "before" / "Interface";
    SettingsFile store(file, legacy, {earlier / "midi-v2.json", earlier / "midi-v1.json"});
    EXPECT_EQ(store.readable_file(), legacy);  // nothing anywhere: as before
    const Settings s = sample_settings();
    write(earlier / "midi-v1.json", s.to_json());
    EXPECT_EQ(store.readable_file(), earlier / "midi-v1.json");
    write(earlier / "midi-v2.json", s.to_json());
    EXPECT_EQ(store.readable_file(), earlier / "midi-v2.json");
    EXPECT_TRUE(store.load());
    EXPECT_EQ(store.settings(), s);
    // A save writes here only; from then on this folder's file is read.
    EXPECT_TRUE(store.change([](Settings& next) { next.selected_input = DeviceInfo{"Pedal B", "usb-9"}; }));
    EXPECT_EQ(store.readable_file(), file);
    EXPECT_EQ(contents(earlier / "midi-v2.json"), s.to_json());
    // This folder's older file also comes before the earlier folder's.
    fs::remove(file);
    write(legacy, s.to_json());
    EXPECT_EQ(store.readable_file(), legacy);

    // The standard store reads the folder that HOME gave (where it is not the data folder).
    const fs::path before = orvex::platform::earlier_user_data_folder();
    ASSERT_EQ(before, home.root / ".local" / "share" / "Orvex Audio Desktop");
    const fs::path now = SettingsFile::default_file();
    if (fs::exists(now) || fs::exists(now.parent_path() / "midi-v1.json"))
        GTEST_SKIP() << "the account's own data folder holds MIDI settings";
    write(before / "Interface" / "midi-v2.json", s.to_json());
    SettingsFile standard = SettingsFile::standard();
    EXPECT_EQ(standard.readable_file(), before / "Interface" / "midi-v2.json");
    EXPECT_TRUE(standard.load());
    EXPECT_EQ(standard.settings(), s);
}

TEST(MidiSettingsFile, a_damaged_file_changes_nothing_and_says_so) {
    TempHome home;
    const fs::path file = home.root / "Interface" / "midi-v2.json";
    SettingsFile store(file, file.parent_path() / "midi-v1.json");
    const std::string damaged[] = {
        "{\"schemaVersion\":1,\"enabled\":tr",
        document("1", "99"),
        "",
        "\xFF\xFE",
        std::string(Settings::kMaximumText + 1, ' '),
    };
    for (const std::string& text : damaged) {
        write(file, text);
        EXPECT_FALSE(store.load());
        EXPECT_EQ(store.settings(), Settings{});
        EXPECT_EQ(store.status_text(), "Could not read MIDI settings. MIDI control is off.");
        EXPECT_EQ(contents(file), text);  // left as it is
    }
    // With MIDI on, a damaged re-read keeps the settings in force.
    write(file, sample_settings().to_json());
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.status_text().empty());
    write(file, damaged[1]);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.settings(), sample_settings());
    EXPECT_EQ(store.status_text(), "Could not read MIDI settings. Still using the previous settings.");

    // A link or a folder in the file's place is not read, and the old file is not used.
    fs::remove(file);
    write(file.parent_path() / "real.json", sample_settings().to_json());
    fs::create_symlink(file.parent_path() / "real.json", file);
    write(file.parent_path() / "midi-v1.json", Settings{}.to_json());
    EXPECT_EQ(store.readable_file(), file);
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.status_text(), "Could not read MIDI settings. Still using the previous settings.");
}

TEST(MidiSettingsFile, a_failed_save_keeps_the_settings_and_a_retry_writes_them) {
    TempHome home;
    const fs::path folder = home.root / "Interface";
    const fs::path file = folder / "midi-v2.json";
    fs::create_directories(file);  // a folder where the file belongs
    SettingsFile store(file, {});
    EXPECT_FALSE(store.change([](Settings& s) { s.enabled = true; }));
    EXPECT_TRUE(store.save_failed());
    EXPECT_TRUE(store.settings().enabled);
    EXPECT_EQ(store.status_text(), "MIDI settings could not be saved. Changes still apply for this session.");
    fs::remove(file);
    EXPECT_TRUE(store.retry_save());
    EXPECT_FALSE(store.save_failed());
    EXPECT_TRUE(store.status_text().empty());
    EXPECT_TRUE(Settings::parse(contents(file)).enabled);
    // No stray staging files are left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);

    // An in-memory store neither reads nor writes.
    SettingsFile memory({}, {});
    EXPECT_FALSE(memory.load());
    EXPECT_TRUE(memory.change([](Settings& s) { s.channel = 3; }));
    EXPECT_EQ(memory.settings().channel, 3);
}

}  // namespace
}  // namespace orvex::plugin::midi
