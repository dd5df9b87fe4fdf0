/*
 * Saves and reads single board files through LocalEffectLibrary in a real temporary folder and
 * checks what is refused. The tests cover the round trip, the kinds of file that reading rejects,
 * the destinations that saving rejects, and saves that fail before or during writing. A refusal is
 * compared as text through error_of, and the folder is then looked at again, because a failed save
 * must leave both the old contents and the list of names as they were.
 */
#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "library_test_support.hpp"

#include <sys/resource.h>

#include <csignal>

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::read_file;
using library_test::write_file;
namespace fs = std::filesystem;

// Both texts are compared in full, so rewording them in the library means changing them here too.
constexpr const char* size_refusal = "Pedalboard must be a regular JSON file within the supported size.";
constexpr const char* destination_refusal = "Save destination must be a regular file, not a link or directory.";

class PedalboardFiles : public ::testing::Test {
protected:
    library_test::DataFolder folder;
    fs::path at(const std::string& name) const { return folder.path() / name; }
};

TEST_F(PedalboardFiles, a_saved_board_reads_back_private_and_whole) {
    const auto preset = library_test::board("Clean Tone", 3, -6.0f);
    const fs::path file = at("clean.orvexboard.json");
    LocalEffectLibrary::save_preset(as_file(file), preset);
    EXPECT_EQ(library_test::mode_of(file), 0600u);
    EXPECT_EQ(LocalEffectLibrary::read_preset(as_file(file)), preset);
    // The whole listing is compared, so a temporary file left by the save would fail here as well.
    EXPECT_EQ(library_test::names_in(folder.path()), (std::vector<std::string>{"clean.orvexboard.json", "home"}));

    // Saving again replaces the file in one step.
    const auto louder = library_test::board("Clean Tone", 3, 3.0f);
    LocalEffectLibrary::save_preset(as_file(file), louder);
    EXPECT_EQ(LocalEffectLibrary::read_preset(as_file(file)), louder);
}

TEST_F(PedalboardFiles, reading_refuses_empty_linked_special_and_oversized_files) {
    const std::string json = library_test::board("Solo").to_json();
    write_file(at("good.json"), json);
    fs::create_symlink(at("good.json"), at("link.json"));
    write_file(at("empty.json"), "");
    fs::create_directory(at("folder.json"));
    // Padding after the JSON text: the size rule comes first, the parser second.
    write_file(at("limit.json"), json + std::string(294912 - json.size(), ' '));
    write_file(at("over.json"), json + std::string(294913 - json.size(), ' '));
    // Opening a FIFO for reading normally blocks until a writer appears, so this entry also shows
    // that the reader returns instead of hanging.
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);

    EXPECT_EQ(LocalEffectLibrary::read_preset(as_file(at("limit.json"))).name(), "Solo");
    // missing.json is not created anywhere: an absent file gives the same text as a file of the
    // wrong kind.
    for (const char* name : {"link.json", "empty.json", "folder.json", "over.json", "fifo.json", "missing.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { LocalEffectLibrary::read_preset(as_file(at(name))); }), size_refusal);
    }
    // Short enough for the size rule but cut off inside the object, so the parser has to refuse
    // it. Just the presence of an error is checked, not its wording.
    write_file(at("broken.json"), "{\"schemaVersion\":");
    EXPECT_NE(error_of([&] { LocalEffectLibrary::read_preset(as_file(at("broken.json"))); }), "");
}

TEST_F(PedalboardFiles, saving_never_replaces_a_link_or_folder) {
    const auto preset = library_test::board("Keep");
    write_file(at("target.json"), "original");
    // The link leads to an ordinary file, so a save that followed it would overwrite target.json.
    fs::create_symlink(at("target.json"), at("link.json"));
    fs::create_directory(at("folder.json"));
    EXPECT_EQ(error_of([&] { LocalEffectLibrary::save_preset(as_file(at("link.json")), preset); }), destination_refusal);
    EXPECT_EQ(error_of([&] { LocalEffectLibrary::save_preset(as_file(at("folder.json")), preset); }),
              destination_refusal);
    EXPECT_EQ(read_file(at("target.json")), "original");
    EXPECT_TRUE(fs::is_symlink(at("link.json")));
    EXPECT_TRUE(fs::is_directory(at("folder.json")));
    // No staging file is left behind.
    EXPECT_EQ(library_test::names_in(folder.path()),
              (std::vector<std::string>{"folder.json", "home", "link.json", "target.json"}));
}

TEST_F(PedalboardFiles, a_save_that_cannot_stage_writes_nothing) {
    // The parent folder does not exist and the save must not create it, so staging is what fails.
    const fs::path missing = at("missing") / "board.orvexboard.json";
    EXPECT_EQ(error_of([&] { LocalEffectLibrary::save_preset(as_file(missing), library_test::board("New")); }),
              "Could not write temporary Pedalboard.");
    EXPECT_FALSE(fs::exists(at("missing")));
}

// Holds the process's file size limit at a few bytes (and SIGXFSZ ignored) while it lives:
// every write past it fails with EFBIG, for root as for anyone.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Ignored before the limit drops: the default action of SIGXFSZ ends the process, and the
        // write would not get the chance to return an error.
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        // The hard limit stays as it was, since an unprivileged process could not raise it again
        // in the destructor.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is lifted first, so the signal is still ignored for as long as the small limit
    // applies.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

TEST_F(PedalboardFiles, a_failed_save_leaves_the_old_board) {
    const fs::path file = at("board.orvexboard.json");
    LocalEffectLibrary::save_preset(as_file(file), library_test::board("Old"));
    std::string error;
    {
        // The limit covers the whole process, including any report that gtest writes to a file, so
        // the block ends before the expectations run.
        const FileSizeLimit limit(16);
        error = error_of([&] { LocalEffectLibrary::save_preset(as_file(file), library_test::board("New")); });
    }
    EXPECT_EQ(error, "Could not write temporary Pedalboard.");
    EXPECT_EQ(LocalEffectLibrary::read_preset(as_file(file)).name(), "Old");
    // The cut-off staging file is gone.
    EXPECT_EQ(library_test::names_in(folder.path()), (std::vector<std::string>{"board.orvexboard.json", "home"}));
}

}  // namespace
}  // namespace orvex::plugin
