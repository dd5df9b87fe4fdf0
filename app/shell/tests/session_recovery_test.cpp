// The recovery folder: rotation, inspection order, refusals, and unreadable files kept.
#include <gtest/gtest.h>

#include "app/shell/session_recovery.hpp"
#include "app/backend/files.hpp"
#include "library_test_support.hpp"

namespace {
using orvex::plugin::SessionRecovery;
namespace lt = orvex::library_test;
namespace fs = std::filesystem;

// The preset's name is what the tests later read back to tell which session a file holds.
std::string board_json(const std::string& name) { return lt::board(name).to_json(); }

// The three paths are built from data, so data has to stay the first member. Nothing here creates
// the Recovery folder itself, which lets the tests see whether a save or an inspection did.
struct RecoveryFolder {
    lt::DataFolder data;
    fs::path folder = data.path() / "Recovery";
    fs::path last = folder / SessionRecovery::last_session_name;
    fs::path previous = folder / SessionRecovery::previous_session_name;

    // Every call gives a new SessionRecovery over the same folder, which stands for a new run of
    // the program. Rotation depends on this, because it happens at the first save of each object.
    // With writes off, save refuses and inspect still works.
    SessionRecovery store(bool writes = true) const {
        SessionRecovery recovery(orvex::plugin::backend::files::file(folder));
        recovery.writes_enabled = writes;
        return recovery;
    }
    std::string name_in(const fs::path& file) const {
        return orvex::pedalboard::Preset::from_json(lt::read_file(file)).name();
    }
};

// Returns the exception's message, or an empty string when the call went through, so comparing
// with "" tells success from refusal.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST(ShellSessionRecovery, first_save_creates_a_private_folder_and_only_the_last_session) {
    RecoveryFolder f;
    // A folder that does not exist yet is no error: both strings come back empty, unlike the case
    // of files that are present but invalid, which has a status of its own.
    EXPECT_EQ(f.store().inspect().board_json, "");
    EXPECT_EQ(f.store().inspect().status, "");
    SessionRecovery recovery = f.store();
    recovery.save(board_json("One"));
    EXPECT_EQ(lt::mode_of(f.folder), 0700u);
    EXPECT_EQ(lt::mode_of(f.last), 0600u);
    EXPECT_EQ(lt::names_in(f.folder), std::vector<std::string>{SessionRecovery::last_session_name});
    const auto found = f.store(false).inspect();
    EXPECT_EQ(found.board_json, board_json("One"));
    EXPECT_EQ(found.status, "A previous session is available. Audio will remain off.");
}

// Rotation happens once per object. The first save moves "Last run" to previous, and the second
// replaces only the last session. Rotating on every save would leave "First edit" as previous and
// lose the earlier run.
TEST(ShellSessionRecovery, the_first_save_of_a_run_keeps_the_last_run_as_previous) {
    RecoveryFolder f;
    f.store().save(board_json("Last run"));
    SessionRecovery run = f.store();
    run.save(board_json("First edit"));
    EXPECT_EQ(f.name_in(f.previous), "Last run");
    EXPECT_EQ(f.name_in(f.last), "First edit");
    run.save(board_json("Second edit"));
    EXPECT_EQ(f.name_in(f.previous), "Last run");
    EXPECT_EQ(f.name_in(f.last), "Second edit");
}

TEST(ShellSessionRecovery, a_corrupt_or_truncated_last_session_falls_back_and_is_kept_aside) {
    for (const std::string damage : {"truncated", "garbage", "oversized"}) {
        SCOPED_TRACE(damage);
        RecoveryFolder f;
        f.store().save(board_json("Older"));
        SessionRecovery rotate = f.store();
        rotate.save(board_json("Newer"));  // previous = Older, last = Newer
        const std::string good = lt::read_file(f.last);
        // The three cases fail in different ways: half a file is broken JSON, the second is sound
        // JSON that is no board, and the third is a good board followed by spaces, which JSON
        // allows, so it has to be refused for its length.
        std::string bad = damage == "truncated" ? good.substr(0, good.size() / 2)
                          : damage == "garbage" ? std::string("{\"not\":\"a board\"}")
                                                : good + std::string(294913, ' ');
        lt::write_file(f.last, bad);

        const auto found = f.store(false).inspect();
        EXPECT_EQ(found.status, "Latest recovery invalid; an older session is available.");
        EXPECT_EQ(orvex::pedalboard::Preset::from_json(found.board_json).name(), "Older");
        EXPECT_EQ(lt::read_file(f.last), bad);  // inspection never writes

        // The damaged last session must not rotate over the good previous one. Its bytes move to a
        // file of their own, "Older" stays where it is, and only then is the last session the new
        // board.
        SessionRecovery next_run = f.store();
        next_run.save(board_json("Recovered"));
        EXPECT_EQ(f.name_in(f.last), "Recovered");
        EXPECT_EQ(f.name_in(f.previous), "Older");
        const auto kept = next_run.kept_aside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].getFileName().startsWith("last-session.orvexboard.json.unreadable-"));
        EXPECT_EQ(lt::read_file(orvex::plugin::backend::files::path(kept[0])), bad);
    }
}

TEST(ShellSessionRecovery, an_unreadable_previous_session_is_kept_before_rotation_replaces_it) {
    RecoveryFolder f;
    f.store().save(board_json("Last run"));
    // Here the last session is good and the previous one is damaged. Rotation is about to
    // overwrite the damaged file, so it has to be set aside first.
    lt::write_file(f.previous, "{\"truncated\":");
    SessionRecovery run = f.store();
    run.save(board_json("Now"));
    EXPECT_EQ(f.name_in(f.previous), "Last run");
    const auto kept = run.kept_aside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].getFileName().startsWith("previous-session.orvexboard.json.unreadable-"));
    EXPECT_EQ(lt::read_file(orvex::plugin::backend::files::path(kept[0])), "{\"truncated\":");
}

TEST(ShellSessionRecovery, nothing_valid_gives_the_status_and_an_empty_board) {
    RecoveryFolder f;
    lt::write_file(f.last, "{");
    lt::write_file(f.previous, "");
    const auto found = f.store(false).inspect();
    EXPECT_EQ(found.board_json, "");
    EXPECT_EQ(found.status, "No valid recovery found. Use My Presets or a saved file.");
}

TEST(ShellSessionRecovery, refusals_leave_the_disk_alone) {
    RecoveryFolder f;
    SessionRecovery disabled = f.store(false);
    EXPECT_EQ(error_of([&] { disabled.save(board_json("X")); }), "Recovery writes have not been enabled.");
    SessionRecovery enabled = f.store();
    // The board is checked before the folder is created, which is why the folder is still missing
    // after both refusals.
    EXPECT_NE(error_of([&] { enabled.save("{\"name\":\"no graph\"}"); }), "");
    EXPECT_FALSE(fs::exists(f.folder));

    // A folder that is a link to a real folder, and a file where the folder should be.
    const fs::path real = f.data.path() / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, f.folder);
    const std::string refusal = "Recovery directory must be a regular non-symlink directory.";
    EXPECT_EQ(error_of([&] { enabled.save(board_json("X")); }), refusal);
    EXPECT_EQ(error_of([&] { (void)f.store().inspect(); }), refusal);
    // The link's target is a real, writable folder, so its staying empty shows that nothing was
    // written through the link.
    EXPECT_TRUE(lt::names_in(real).empty());
    fs::remove(f.folder);
    lt::write_file(f.folder, "x");
    EXPECT_EQ(error_of([&] { enabled.save(board_json("X")); }), refusal);
}

TEST(ShellSessionRecovery, a_linked_recovery_file_is_not_read) {
    RecoveryFolder f;
    f.store().save(board_json("Real"));
    // The target still holds a valid session, so being a link is the only ground for refusal. A
    // single save made no previous session, hence no older one to fall back to.
    fs::rename(f.last, f.data.path() / "moved.json");
    fs::create_symlink(f.data.path() / "moved.json", f.last);
    EXPECT_EQ(f.store(false).inspect().status, "No valid recovery found. Use My Presets or a saved file.");
}

}  // namespace
