/*
 * Runs the preset library against a real folder: scanning, saving, flagging, renaming, duplicating
 * and updating boards, and refusing changes it cannot make under its lock. The usual cycle is to
 * save a copy, scan to get a SavedBoard, hand that record to a change, and scan again to see the
 * effect. A record stands for the state it was read in, so a successful change makes it stale and
 * the next change needs a new scan. Flags live in metadata files apart from the boards, which lets
 * the tests damage one and keep the other.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app/backend/platform/named_lock.hpp"
#include "app/library/preset_library.hpp"
#include "catalog/sha256.hpp"
#include "library_test_support.hpp"

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::read_file;
using library_test::write_file;
namespace fs = std::filesystem;

// The notes and errors are matched word for word, so they must change together with the library's
// texts.
constexpr const char* changed = "Preset changed in another window. Refresh and try again.";
constexpr const char* metadata_note =
    "Some library metadata is invalid. Those presets are read-only; original boards are retained.";
constexpr const char* partial_note = "Partial preset list. Open Import presets from the menu to load an unlisted file.";

class PresetLibraryTest : public ::testing::Test {
protected:
    library_test::DataFolder data;
    // Declared after data because members are built in this order and the library's place comes
    // from data.
    PresetLibrary library = PresetLibrary::beside(data.library());
    fs::path folder() const { return as_path(library.folder()); }

    // The reference points into the scan passed in. Callers that pass a temporary scan must copy
    // the board or use it within the same expression, as the tests below do.
    const SavedBoard& only(const PresetScan& scan) {
        EXPECT_EQ(scan.boards.size(), 1u);
        return scan.boards.front();
    }
    // Works out the metadata path independently: the lowercase hex SHA-256 of the board's file
    // name, not of its contents, under Metadata. As renaming and updating keep the file name, the
    // flags still find their board afterwards.
    fs::path metadata_of(const SavedBoard& board) const {
        const std::string name = board.file.getFileName().toStdString();
        return folder() / "Metadata" /
               (orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(name)) + ".json");
    }
};

TEST_F(PresetLibraryTest, a_missing_folder_scans_empty_and_a_linked_one_is_refused) {
    // Nothing has been saved yet, so there is no folder. That counts as an empty library and gives
    // no note, unlike the linked folder below.
    PresetScan scan = library.scan();
    EXPECT_TRUE(scan.boards.empty());
    EXPECT_EQ(scan.note, "");

    fs::create_directories(data.path() / "elsewhere");
    fs::create_directories(folder().parent_path());
    // The link leads to an ordinary, usable directory, so the refusal can come just from its being
    // a link. Its parent has to exist before it can be made.
    fs::create_directory_symlink(data.path() / "elsewhere", folder());
    scan = library.scan();
    EXPECT_TRUE(scan.boards.empty());
    EXPECT_EQ(scan.note, "Preset library unavailable or not a regular directory.");
    EXPECT_EQ(error_of([&] { library.save_copy(library_test::board("x")); }),
              "Preset directory is unavailable or linked.");
}

// Staging files of saves killed midway go at the next scan (in a DAW's plug-in as in the
// application), when old enough and held by nobody; a save in progress and other names stay.
TEST_F(PresetLibraryTest, a_scan_removes_staging_files_that_killed_saves_left) {
    (void)library.save_copy(library_test::board("Kept"));
    const auto stale_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<fs::path> stale, kept;
    for (const char* sub : {"", "Metadata", "History"}) {
        // An empty sub means the library folder itself, so the removal is checked there and in
        // both subfolders.
        const fs::path in = sub[0] == '\0' ? folder() : folder() / sub;
        fs::create_directories(in);
        stale.push_back(in / ".publish-0123456789abcdef.tmp");
        // Differs from the stale name in its last character alone. X is not a hexadecimal digit,
        // so this is no staging name and the file stays however old it is.
        kept.push_back(in / ".publish-0123456789abcdeX.tmp");
    }
    kept.push_back(folder() / ".publish-00000000000000aa.tmp");  // a save just started
    // Contents come before times, because writing a file would set its modification time to now
    // again.
    for (const auto& p : stale) write_file(p, "partial");
    for (const auto& p : kept) write_file(p, "partial");
    // Leaves out the last of the four entries, so indexes 0 to 2 become an hour old. The last one
    // has a proper staging name and survives because it is recent.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) fs::last_write_time(kept[i], stale_time);
    for (const auto& p : stale) fs::last_write_time(p, stale_time);

    const PresetScan scan = library.scan();
    EXPECT_EQ(scan.boards.size(), 1u);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(PresetLibraryTest, saved_copies_are_listed_with_their_board_and_flags) {
    const auto preset = library_test::board("Big AMP tone", 2);
    const juce::File file = library.save_copy(preset);
    EXPECT_EQ(library_test::mode_of(folder()), 0700u);
    EXPECT_TRUE(file.getFileName().startsWith("Big AMP tone-"));
    // The name is the board's name with a dash (13 characters), 32 more characters, and the 16 of
    // .orvexboard.json: 61 in all.
    EXPECT_EQ(file.getFileName().length(), juce::String("Big AMP tone-").length() + 32 + 16);

    const SavedBoard board = only(library.scan());
    EXPECT_EQ(board.file, file);
    EXPECT_EQ(board.name, "Big AMP tone");
    EXPECT_EQ(board.pedal_count, 2);
    EXPECT_EQ(board.json, preset.to_json());
    EXPECT_EQ(board.sha256,
              orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(preset.to_json())));
    EXPECT_FALSE(board.favorite);
    EXPECT_FALSE(board.archived);
    EXPECT_TRUE(board.manageable);

    library.set_favorite(board, true);
    const SavedBoard favourite = only(library.scan());
    EXPECT_TRUE(favourite.favorite);
    // Comparing the raw text pins the format: keys in alphabetical order, no spaces, and the
    // version as a whole number.
    EXPECT_EQ(read_file(metadata_of(favourite)),
              "{\"archived\":false,\"favorite\":true,\"fileName\":\"" + file.getFileName().toStdString() +
                  "\",\"schemaVersion\":1}");
    // The old record is stale now.
    EXPECT_EQ(error_of([&] { library.set_archived(board, true); }), changed);
    // Just a flag has changed since this record was read, and that is enough to refuse it.
    EXPECT_EQ(error_of([&] { library.checked(board); }), changed);
    EXPECT_EQ(library.checked(favourite).sha256, favourite.sha256);
}

TEST_F(PresetLibraryTest, preset_names_never_leave_the_folder) {
    for (const char* name : {"../../escape", "/etc/passwd", "..", "a\\b:c*?"}) {
        SCOPED_TRACE(name);
        const juce::File file = library.save_copy(library_test::board(name));
        EXPECT_EQ(file.getParentDirectory(), library.folder());
        // The name inside the JSON must come back exactly as given. The file name alone is
        // adapted, so that the board stays directly in the library folder.
        EXPECT_EQ(LocalEffectLibrary::read_preset(file).name(), name);
    }
    EXPECT_EQ(library.scan().boards.size(), 4u);
    // The data root is listed too, so a file that climbed out of the library folder would show up
    // here.
    EXPECT_EQ(library_test::names_in(data.path()), (std::vector<std::string>{"Orvex Audio Desktop", "home"}));
}

TEST_F(PresetLibraryTest, invalid_metadata_makes_a_board_read_only_but_loadable) {
    library.save_copy(library_test::board("Lead"));
    const SavedBoard board = only(library.scan());
    const std::string name = board.file.getFileName().toStdString();
    // The first five texts are well formed and break one rule each: an extra key, another version,
    // the version written as 1.0, another board's file name, and a flag that is not a boolean. The
    // last two are an array in place of an object and a text longer than 2100 bytes.
    const std::string cases[] = {
        R"({"schemaVersion":1,"fileName":")" + name + R"(","favorite":true,"archived":false,"extra":1})",
        R"({"schemaVersion":2,"fileName":")" + name + R"(","favorite":true,"archived":false})",
        R"({"schemaVersion":1.0,"fileName":")" + name + R"(","favorite":true,"archived":false})",
        R"({"schemaVersion":1,"fileName":"other.orvexboard.json","favorite":true,"archived":false})",
        R"({"schemaVersion":1,"fileName":")" + name + R"(","favorite":"yes","archived":false})",
        R"([1,2,3])",
        "{\"schemaVersion\":1," + std::string(2100, ' ') + "}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        write_file(metadata_of(board), text);
        const PresetScan scan = library.scan();
        ASSERT_EQ(scan.boards.size(), 1u);
        EXPECT_FALSE(scan.boards[0].manageable);
        EXPECT_EQ(scan.note, metadata_note);
        EXPECT_NE(error_of([&] { library.set_favorite(scan.boards[0], false); }), "");
        EXPECT_EQ(read_file(metadata_of(board)), text);  // nothing is lost
    }
}

TEST_F(PresetLibraryTest, damaged_boards_are_skipped_and_kept) {
    library.save_copy(library_test::board("Good"));
    // The suffix marks this file as a board and the cut-off JSON makes it invalid. The scan
    // reports it, still lists the good board, and leaves the bytes alone for the user to repair.
    write_file(folder() / "Hand Edited.orvexboard.json", "{\"name\": \"oops\"");
    write_file(folder() / "notes.txt", "not a board");
    const PresetScan scan = library.scan();
    ASSERT_EQ(scan.boards.size(), 1u);
    EXPECT_EQ(scan.boards[0].name, "Good");
    EXPECT_EQ(scan.note, "Some invalid preset files were skipped.");
    EXPECT_EQ(read_file(folder() / "Hand Edited.orvexboard.json"), "{\"name\": \"oops\"");
}

TEST_F(PresetLibraryTest, scans_stop_at_their_board_and_entry_limits) {
    fs::create_directories(folder());
    const std::string json = library_test::board("Same").to_json();
    // 128 boards are exactly what one scan lists, so there is no note yet. One more makes the list
    // partial instead of making the scan fail.
    for (int i = 0; i < 128; ++i) write_file(folder() / ("b" + std::to_string(i) + ".orvexboard.json"), json);
    PresetScan scan = library.scan();
    EXPECT_EQ(scan.boards.size(), 128u);
    EXPECT_EQ(scan.note, "");
    write_file(folder() / "B128.ORVEXBOARD.JSON", json);  // the suffix ignores case
    scan = library.scan();
    EXPECT_EQ(scan.boards.size(), 128u);
    EXPECT_EQ(scan.note, partial_note);

    fs::remove_all(folder());
    fs::create_directories(folder());
    // These files are not boards, yet they count as entries, so the scan gives up early although
    // the folder holds a single board.
    for (int i = 0; i < 1100; ++i) write_file(folder() / ("other" + std::to_string(i)), "");
    write_file(folder() / "one.orvexboard.json", json);
    scan = library.scan();
    // The order in which a directory is read is not defined, so the board may or may not turn up
    // before the limit. Either count is right; the note must be there in both cases.
    EXPECT_LE(scan.boards.size(), 1u);
    EXPECT_EQ(scan.note, partial_note);
}

TEST_F(PresetLibraryTest, lists_sort_by_name_and_filters_by_flags_and_search) {
    fs::create_directories(folder());
    write_file(folder() / "1.orvexboard.json", library_test::board("b").to_json());
    write_file(folder() / "3.orvexboard.json", library_test::board("a").to_json());
    write_file(folder() / "2.orvexboard.json", library_test::board("A").to_json());
    write_file(folder() / "4.orvexboard.json", library_test::board("Big AMP tone").to_json());
    PresetScan scan = library.scan();
    std::vector<std::string> order;
    for (const auto& board : scan.boards) order.push_back(board.file.getFileName().toStdString());
    // Case does not separate the names: A and a come first, then b, then Big AMP tone. Plain byte
    // order would give A, Big AMP tone, a, b.
    EXPECT_EQ(order, (std::vector<std::string>{"2.orvexboard.json", "3.orvexboard.json", "1.orvexboard.json",
                                               "4.orvexboard.json"}));

    // The search text is trimmed and ignores case. The result holds positions in scan.boards, so 3
    // is the fourth board of the sorted list.
    EXPECT_EQ(PresetLibrary::filter(scan, "  amp ", false, false, PresetSort::name), (std::vector<std::size_t>{3}));
    scan.boards[0].favorite = true;
    scan.boards[1].archived = true;
    scan.boards[2].archived = true;
    scan.boards[2].favorite = true;
    // Board 0 is now a favourite, 1 archived and 2 both. Asking for archived favourites leaves 2
    // alone, as the archived view replaces the normal list and does not extend it. With neither
    // filter the boards that are not archived remain, 0 and 3.
    EXPECT_EQ(PresetLibrary::filter(scan, "", true, true, PresetSort::name), (std::vector<std::size_t>{2}));
    EXPECT_EQ(PresetLibrary::filter(scan, "", false, false, PresetSort::name), (std::vector<std::size_t>{0, 3}));
    // Makes board 3 ten seconds newer than board 0, so newest first gives the reverse of the name
    // order.
    scan.boards[3].modified = scan.boards[0].modified + juce::RelativeTime::seconds(10);
    EXPECT_EQ(PresetLibrary::filter(scan, "", false, false, PresetSort::recently_changed),
              (std::vector<std::size_t>{3, 0}));
}

TEST_F(PresetLibraryTest, duplicates_cut_long_names_on_a_character_boundary) {
    struct Case {
        std::string name, kept;
    };
    std::string euros = "x";
    for (int i = 0; i < 42; ++i) euros += "\xe2\x82\xac";
    // A name may have 128 bytes and " (copy)" takes 7, which leaves 121. 119 letters and one
    // two-byte character fill that exactly; with "xy" added the name has 123 bytes and must be
    // cut.
    const std::string a119(119, 'a');
    const std::vector<Case> cases = {
        // One byte and 42 three-byte characters: 127 bytes, cut to 121 before " (copy)".
        {euros, euros.substr(0, 1 + 40 * 3)},
        // Single bytes after a two-byte character at the cut: only those go.
        {a119 + "\xc3\xa9" + "xy", a119 + "\xc3\xa9"},
        // A name that fits is kept whole.
        {a119 + "\xc3\xa9", a119 + "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& b : library.scan().boards) b.file.deleteFile();
        library.save_copy(library_test::board(c.name));
        const SavedBoard board = only(library.scan());
        // The original becomes a favourite first. Otherwise the check that the copy is not one
        // would pass even if duplicate copied the flags.
        library.set_favorite(board, true);
        const SavedBoard favourite = only(library.scan());
        const juce::File copy = library.duplicate(favourite);
        const auto preset = LocalEffectLibrary::read_preset(copy);
        EXPECT_LE(preset.name().size(), 128u);
        EXPECT_EQ(preset.name(), c.kept + " (copy)");
        const PresetScan scan = library.scan();
        ASSERT_EQ(scan.boards.size(), 2u);
        for (const auto& b : scan.boards) {
            if (b.file == copy) {
                EXPECT_FALSE(b.favorite);
            }
        }
        for (const auto& b : scan.boards) b.file.deleteFile();
    }
}

TEST_F(PresetLibraryTest, renaming_keeps_file_and_flags_and_refuses_blank_names) {
    library.save_copy(library_test::board("Old name"));
    library.set_favorite(only(library.scan()), true);
    const SavedBoard board = only(library.scan());
    const std::string before = read_file(as_path(board.file));
    EXPECT_EQ(error_of([&] { library.rename(board, "   "); }), "invalid preset name");
    EXPECT_EQ(read_file(as_path(board.file)), before);

    // The record from before the refused rename still works, because that attempt wrote nothing.
    library.rename(board, "  New name ");
    const SavedBoard renamed = only(library.scan());
    EXPECT_EQ(renamed.file, board.file);
    EXPECT_EQ(renamed.name, "New name");
    EXPECT_TRUE(renamed.favorite);
}

TEST_F(PresetLibraryTest, updates_keep_the_previous_version_in_history) {
    library.save_copy(library_test::board("Rhythm", 1));
    library.set_favorite(only(library.scan()), true);
    const SavedBoard board = only(library.scan());
    // The editor's board has its own name and three pedals. The update takes the pedals but keeps
    // the name the preset has in the library.
    const auto current = library_test::board("Whatever the editor calls it", 3, 6.0f);
    const juce::File previous = library.update(board, current);

    EXPECT_EQ(previous.getParentDirectory(), library.folder().getChildFile("History"));
    // The file returned holds the version that was replaced, not the updated board.
    EXPECT_EQ(LocalEffectLibrary::read_preset(previous).to_json(), board.json);
    const SavedBoard updated = only(library.scan());
    EXPECT_EQ(updated.name, "Rhythm");
    EXPECT_EQ(updated.pedal_count, 3);
    EXPECT_TRUE(updated.favorite);
    EXPECT_EQ(library_test::names_in(folder() / "History").size(), 1u);

    library.set_archived(updated, true);
    EXPECT_EQ(error_of([&] { library.update(only(library.scan()), current); }),
              "Restore an archived preset before updating it.");
    // Scans again because archiving made the earlier record stale.
    library.set_archived(only(library.scan()), false);
    // History already holds one version, and 127 more files fill it to 128. What is in them does
    // not matter, since the files are counted.
    for (int i = 1; i < 128; ++i) write_file(folder() / "History" / ("kept" + std::to_string(i)), "x");
    const SavedBoard full = only(library.scan());
    EXPECT_EQ(error_of([&] { library.update(full, current); }),
              "Previous-version storage is full or unavailable. Export/organize History before updating.");
    // If the old version cannot be kept, the update has to stop before it touches the board.
    EXPECT_EQ(only(library.scan()).sha256, full.sha256);
}

TEST_F(PresetLibraryTest, changes_elsewhere_and_outside_boards_are_refused) {
    library.save_copy(library_test::board("Mine"));
    const SavedBoard board = only(library.scan());
    // Writes to the file directly, as another program would, so its contents no longer match the
    // record.
    LocalEffectLibrary::save_preset(board.file, library_test::board("Edited in a DAW"));
    EXPECT_EQ(error_of([&] { library.rename(board, "Again"); }), changed);
    EXPECT_EQ(only(library.scan()).name, "Edited in a DAW");

    SavedBoard outside = only(library.scan());
    // No file exists at this path, so the text also shows that the location is checked before any
    // reading.
    outside.file = as_file(data.path() / "x.orvexboard.json");
    EXPECT_EQ(error_of([&] { library.checked(outside); }), "Preset is outside this library.");
}

TEST_F(PresetLibraryTest, another_process_holding_the_library_makes_changes_busy) {
    library.save_copy(library_test::board("Shared"));
    const SavedBoard board = only(library.scan());
    // ready carries the child's word that it has the lock, and release tells it to let go. Both
    // pipes must exist before the fork for the two processes to share them.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Builds the lock name the way the library does, from the SHA-256 of the folder's full
        // path. If the two ever differ, the locks no longer collide and the busy check below
        // fails.
        const std::string path = library.folder().getFullPathName().toStdString();
        backend::platform::NamedLock lock(
            "orvex-presets-" + orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(path)));
        // A lock that cannot be taken is reported as n, so the parent stops at an assertion and
        // does not go on to test an unheld lock.
        const char ok = lock.enter(1000) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The read blocks with the lock still held until the parent writes. _exit then ends the
        // child at once, so it does not return into the test runner or flush output buffered
        // before the fork a second time.
        char done;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Waits for the child's report; trying the change any earlier would race with the child taking
    // the lock.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(error_of([&] { library.set_favorite(board, true); }),
              "Preset library is busy in another app. Refresh and retry.");
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Runs after waitpid, when the child and its hold on the lock are gone. The old record is
    // still good because the busy attempt changed nothing.
    library.set_favorite(board, true);
    EXPECT_TRUE(only(library.scan()).favorite);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(PresetLibraryTest, an_unsafe_lock_folder_makes_changes_busy_and_changes_nothing) {
    library.save_copy(library_test::board("Shared"));
    const SavedBoard board = only(library.scan());
    // With this variable set, the lock folder could be somewhere other than the path under HOME
    // that is built next.
    ASSERT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    const fs::path locks = fs::path(std::getenv("HOME")) / ".cache" / "orvex-locks";
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(locks))) << "the save took its lock there";
    fs::remove_all(locks);
    fs::create_directories(data.path() / "elsewhere");
    fs::create_directory_symlink(data.path() / "elsewhere", locks);
    // A linked lock folder gives the same text as a held lock. The change is refused instead of
    // being made without a lock, and nothing is created through the link.
    EXPECT_EQ(error_of([&] { library.set_favorite(board, true); }),
              "Preset library is busy in another app. Refresh and retry.");
    EXPECT_FALSE(only(library.scan()).favorite);
    EXPECT_TRUE(fs::is_empty(data.path() / "elsewhere"));

    // Removes the link and not the directory behind it, which leaves the library free to make a
    // proper lock folder again.
    fs::remove(locks);
    library.set_favorite(board, true);
    EXPECT_TRUE(only(library.scan()).favorite);
}

}  // namespace
}  // namespace orvex::plugin
