// The window's content without a display: the start-up restore, autosave, the quit decision
// and the status strip's layout; and the deep-link table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/editor/editor.hpp"
#include "app/plugin/processor.hpp"
#include "app/shell/desktop_content.hpp"
#include "app/shell/session_recovery.hpp"
#include "app/shell/standalone_app.hpp"
#include "app/tone3000/picker_session_folder.hpp"
#include "pedalboard/snapshot.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;

// Runs the message loop until `condition` holds (bounded).
template <typename F>
bool pump_until(F&& condition) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string named_board(std::string const& name) {
    pedalboard::Node node;
    node.id = "boost";
    node.effectSha256 = std::string(64, 'a');
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    return pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, name, 0.0f, 0.0f).to_json();
}

class ContentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orvex-content-" + std::to_string(::getpid()));
        fs::create_directories(root / "data");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        recovery_dir = root / "data/Orvex Audio Desktop/Recovery";
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    }
    void TearDown() override {
        content.reset();
        pump_until([] { return true; });
        init.reset();
        fs::remove_all(root);
    }
    void open() {
        content = std::make_unique<DesktopContent>(nullptr);
        ASSERT_TRUE(pump_until([&] { return content->recovery_done(); }));
    }
    // Lets the autosave timer look once and waits for its job.
    void tick() {
        content->timerCallback();
        ASSERT_TRUE(pump_until([&] { return !content->autosaving(); }));
    }
    void write_last_session(std::string const& json) {
        SessionRecovery store(juce::File(recovery_dir.string()));
        store.writes_enabled = true;
        store.save(json);
    }

    fs::path root, recovery_dir;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
    std::unique_ptr<DesktopContent> content;
};

TEST_F(ContentFixture, AnUnchangedBoardIsNeverWrittenAndAChangeIsSavedOnTheNextLook) {
    open();
    EXPECT_EQ(content->getWidth(), 990);
    EXPECT_EQ(content->getHeight(), 700);
    tick();
    EXPECT_FALSE(fs::exists(recovery_dir / "last-session.orvexboard.json")) << "the empty start board counts as saved";
    EXPECT_TRUE(content->prepare_to_close()) << "an unchanged board quits at once";

    ASSERT_TRUE(content->audio_processor().import_pedalboard_preset(named_board("Saved Rig"), false));
    tick();
    auto const saved = SessionRecovery(juce::File(recovery_dir.string())).inspect();
    EXPECT_EQ(saved.board_json, content->audio_processor().pedalboard_preset_json());
    auto const written = fs::last_write_time(recovery_dir / "last-session.orvexboard.json");
    tick();
    EXPECT_EQ(fs::last_write_time(recovery_dir / "last-session.orvexboard.json"), written) << "not rewritten";
    EXPECT_FALSE(content->strip_shown());
}

TEST_F(ContentFixture, TheLastSessionIsRestoredUnlessTheUserChangedTheBoardFirst) {
    write_last_session(named_board("Yesterday"));
    open();
    auto const json = content->audio_processor().pedalboard_preset_json();
    EXPECT_NE(json.find("Yesterday"), std::string::npos);
    EXPECT_EQ(content->saved_board_json(), json) << "a restored board counts as saved";
    EXPECT_EQ(content->strip_text(), "A previous session is available. Audio will remain off.");
    EXPECT_FALSE(content->audio_is_running());
    EXPECT_TRUE(content->prepare_to_close());

    // A board the user loads before the inspection's answer arrives wins.
    content.reset();
    content = std::make_unique<DesktopContent>(nullptr);
    ASSERT_TRUE(content->audio_processor().import_pedalboard_preset(named_board("Built Now"), false));
    ASSERT_TRUE(pump_until([&] { return content->recovery_done(); }));
    EXPECT_NE(content->audio_processor().pedalboard_preset_json().find("Built Now"), std::string::npos);
}

TEST_F(ContentFixture, AFailedSaveIsReportedAndRefusesTheQuitWithTheWayOut) {
    // A recovery "folder" that is a file: every save fails.
    fs::create_directories(recovery_dir.parent_path());
    std::ofstream(recovery_dir) << "not a folder";
    open();
    ASSERT_TRUE(content->audio_processor().import_pedalboard_preset(named_board("Unsaved"), false));
    tick();
    EXPECT_EQ(content->strip_text(), "Could not save the session. Export your board to keep a copy.");
    EXPECT_FALSE(content->prepare_to_close());
    EXPECT_EQ(content->strip_text(), "Could not save the session. Export your board before quitting.");
    auto* quit = content->findChildWithID("quit-without-session-recovery");
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->isVisible());

    // Strip layout: 200 wide with the button, then 600 and 20 high.
    content->setSize(200, 600);
    EXPECT_EQ(quit->getBounds(), juce::Rectangle<int>(27, 566, 158, 30));
    EXPECT_EQ(content->main_editor().getHeight(), 562);
    content->setSize(990, 20);
    EXPECT_EQ(content->main_editor().getHeight(), 0);
    EXPECT_EQ(quit->getHeight(), 12);

    // Once the folder is usable again the next save clears the message and the button.
    fs::remove(recovery_dir);
    tick();
    EXPECT_FALSE(content->strip_shown());
    EXPECT_TRUE(content->prepare_to_close());
}

// A file or folder that a killed run left, dated an hour back (older than any sweep's guard).
void left_behind(fs::path const& path, bool folder = false) {
    fs::create_directories(folder ? path : path.parent_path());
    if (folder)
        std::ofstream(path / "cookies.sqlite") << "session";
    else
        std::ofstream(path) << "partial";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Holds a lock on a path as a live process of another run would.
struct Held {
    explicit Held(fs::path const& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) { ::flock(fd, LOCK_EX); }
    ~Held() { ::close(fd); }
    int fd;
};

// What saves and TONE3000 pickers of killed runs left goes at the next start: staging files
// of the data folder's small files and the pickers' session folders, when old enough and
// held by no process; a live run's (locked or young) and other names stay.
TEST_F(ContentFixture, AStartRemovesWhatKilledSavesAndPickersLeftBehind) {
    fs::path const data = root / "data/Orvex Audio Desktop", tmp = root / "tmp";
    fs::create_directories(tmp);
    char const* old_tmp = std::getenv("TMPDIR");
    std::string const kept_tmp = old_tmp != nullptr ? old_tmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    std::vector<fs::path> stale, kept;
    for (char const* folder : {"Recovery", "Interface", "Presets", "Presets/Metadata", "Presets/History"})
        stale.push_back(data / folder / ".publish-0123456789abcdef.tmp");
    stale.push_back(tmp / "orvex-tone3000-session.Ab12Cd");
    kept = {data / "Recovery/.publish-00000000000000ff.tmp",  // locked: a save in progress
            data / "Presets/.publish-0123456789abcdeg.tmp",   // not a staging name
            data / "Presets/board.tmp",
            tmp / "orvex-tone3000-session.Live01",            // locked: a running app's
            tmp / "orvex-other.Xy12Zw"};
    for (auto const& p : stale) left_behind(p, p.parent_path() == tmp);
    for (auto const& p : kept) left_behind(p, p.parent_path() == tmp);
    fs::path const young = data / "Presets/.publish-fedcba9876543210.tmp";
    std::ofstream(young) << "a save just started";
    Held const saving(kept[0]), picking(kept[3]);

    open();
    for (auto const& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (auto const& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(young));

    // The pickers' own folder is held while it lives and goes with it.
    {
        PickerSessionFolder const session;
        ASSERT_FALSE(session.path().empty());
        EXPECT_EQ(session.path().parent_path(), tmp);
        EXPECT_EQ(fs::status(session.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(sweep_dead_picker_sessions(tmp, std::chrono::seconds(0)), 0u);
        EXPECT_TRUE(fs::exists(session.path()));
    }
    EXPECT_EQ(sweep_dead_picker_sessions(tmp, std::chrono::seconds(0)), 0u);
    EXPECT_TRUE(fs::exists(kept[3]));

    if (old_tmp != nullptr)
        ::setenv("TMPDIR", kept_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(AppLinks, OnlyTheWholeLinkNamesADestination) {
    struct Case {
        char const* text;
        std::optional<CompanionCommerce> destination;
    } const cases[] = {
        {"orvexaudio-desktop://commerce/production/account", CompanionCommerce::Account},
        {"orvexaudio-desktop://files/production/import-preset", CompanionCommerce::ImportPreset},
        {"orvexaudio-desktop://files/production/import-model", CompanionCommerce::ImportModel},
        {"orvexaudio-desktop://builder/production/effect", CompanionCommerce::BuildEffect},
        {"orvexaudio-desktop://builder/production/preset", CompanionCommerce::BuildPreset},
        {"orvexaudio-desktop://files/production/import-preset/", std::nullopt},
        {"ORVEXAUDIO-DESKTOP://files/production/import-preset", std::nullopt},
        {"orvexaudio-desktop://updates/production/check", std::nullopt},
        {" orvexaudio-desktop://commerce/production/account", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parse_companion_commerce_url(c.text), c.destination) << c.text;
}

}  // namespace
}  // namespace orvex::plugin
