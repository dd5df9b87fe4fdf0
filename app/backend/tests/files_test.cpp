#include "app/backend/files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

namespace files = orvex::plugin::backend::files;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class BackendFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("orvex-backend-files-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path at(const std::string& name) const { return root_ / name; }

    static void write(const fs::path& where, const std::string& text) {
        std::ofstream(where, std::ios::binary) << text;
    }
    static std::string text_of(const fs::path& where) {
        std::ifstream in(where, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static unsigned mode_of(const fs::path& where) {
        struct stat info {};
        EXPECT_EQ(::lstat(where.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), {}));
    }

    fs::path root_;
};

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST_F(BackendFiles, read_bounds_the_size_and_refuses_links_and_non_files) {
    write(at("four"), "abcd");
    write(at("empty"), "");
    fs::create_symlink(at("four"), at("link"));
    fs::create_directory(at("folder"));

    EXPECT_EQ(files::read(files::file(at("four")), 4), bytes("abcd"));
    EXPECT_EQ(files::read(files::file(at("four")), UINT64_MAX), bytes("abcd"));
    const struct {
        const char* name;
        std::uint64_t max;
    } refused[] = {{"four", 3}, {"empty", 10}, {"link", 10}, {"folder", 10}, {"missing", 10}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of([&] { files::read(files::file(at(c.name)), c.max); }),
                  "Cache file is missing, linked or oversized");
    }
}

TEST_F(BackendFiles, directory_creates_private_folders_and_refuses_links) {
    const fs::path nested = at("a") / "b" / "c";
    files::directory(files::file(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);

    fs::create_directory(at("open"));
    fs::permissions(at("open"), fs::perms(0755), fs::perm_options::replace);
    files::directory(files::file(at("open")));
    EXPECT_EQ(mode_of(at("open")), 0700u);

    fs::permissions(at("open"), fs::perms(0755), fs::perm_options::replace);
    fs::create_directory_symlink(at("open"), at("linked"));
    write(at("plain"), "x");
    for (const char* name : {"linked", "plain"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of([&] { files::directory(files::file(at(name))); }),
                  "Cache directory is not a regular directory");
    }
    EXPECT_EQ(mode_of(at("open")), 0755u) << "the link was followed";
}

TEST_F(BackendFiles, publish_creates_and_replaces_private_files_leaving_no_staging_file) {
    const fs::path target = at("state") / "record.json";
    files::publish(files::file(target), bytes("first"));
    EXPECT_EQ(text_of(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(at("state")), 0700u);

    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
    files::publish(files::file(target), bytes("second, longer"));
    EXPECT_EQ(text_of(target), "second, longer");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(at("state")), {}), 1);
}

TEST_F(BackendFiles, publish_refuses_links_and_folders_and_keeps_everything_as_it_was) {
    write(at("real"), "kept");
    fs::create_symlink(at("real"), at("link"));
    fs::create_directory(at("folder"));
    for (const char* name : {"link", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of([&] { files::publish(files::file(at(name)), bytes("new")); }),
                  "Cache destination is not a regular file");
    }
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(text_of(at("real")), "kept");
    EXPECT_EQ(entries(), 3u) << "a staging file was left behind";

    // A parent that is a link to a folder is refused before anything is written there.
    fs::create_directory_symlink(at("folder"), at("folder-link"));
    EXPECT_EQ(message_of([&] { files::publish(files::file(at("folder-link") / "x"), bytes("new")); }),
              "Cache directory is not a regular directory");
    EXPECT_TRUE(fs::is_empty(at("folder")));
}

TEST_F(BackendFiles, publishing_nothing_fails_and_leaves_the_old_content) {
    write(at("record"), "old");
    EXPECT_THROW(files::publish(files::file(at("record")), {}), std::runtime_error);
    EXPECT_EQ(text_of(at("record")), "old");
    EXPECT_EQ(entries(), 1u);
}

// A staging write that cannot be finished (a full disk, a file-size limit) must fail the
// publication; a truncated file never replaces the target.
TEST_F(BackendFiles, a_staging_write_that_falls_short_fails_and_leaves_the_old_content) {
    write(at("record"), "the old record, whole");
    auto const previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8;  // files may not grow past 8 bytes for the moment (root included)
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const message = message_of([&] { files::publish(files::file(at("record")), bytes("a new record, longer")); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(message, "Could not stage cache file");
    EXPECT_EQ(text_of(at("record")), "the old record, whole");
    EXPECT_EQ(entries(), 1u) << "a staging file was left behind";
}

TEST_F(BackendFiles, paths_round_trip_with_utf8_names) {
    const fs::path odd = at(reinterpret_cast<const char*>(u8"Jos\u00e9 M\u00fcller \u2014 \u266b"));
    const juce::File file = files::file(odd);
    EXPECT_EQ(files::path(file), odd);
    EXPECT_EQ(files::file(files::path(file)), file);
    files::publish(file, bytes("na\xc3\xafve"));
    EXPECT_TRUE(fs::is_regular_file(odd));
    EXPECT_EQ(files::read(file, 64), bytes("na\xc3\xafve"));
}

}  // namespace
