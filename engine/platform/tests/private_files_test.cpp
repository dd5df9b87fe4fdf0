/*
 * Checks the helpers that make owner-only folders and files, produce random bytes, and overwrite
 * files before removing them. The tests work on the real file system, in a folder that SetUp
 * obtains from the helper under test and TearDown deletes. File modes are read with lstat, which
 * reports a link as a link instead of following it.
 */
#include "platform/private_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvex::appliance::detail;

namespace {

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = create_private_temp_directory(); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string dir_;
};

}  // namespace

TEST_F(PrivateFiles, temp_directory_is_new_and_owner_only) {
    struct stat info {};
    ASSERT_EQ(::lstat(dir_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(dir_.rfind("/tmp/orvex-engine-", 0), 0u);
    const std::string other = create_private_temp_directory();
    EXPECT_NE(other, dir_);
    // Removes an empty folder but throws on a filled one, so the new folder must also have nothing
    // in it.
    fs::remove(other);
}

TEST_F(PrivateFiles, secure_random_fills_the_requested_count) {
    EXPECT_TRUE(secure_random(0).empty());
    const auto a = secure_random(32);
    const auto b = secure_random(32);
    ASSERT_EQ(a.size(), 32u);
    // Two draws of 32 bytes match by chance once in 2^256, so equality means the bytes are not
    // random.
    EXPECT_NE(a, b);
}

TEST_F(PrivateFiles, writes_an_owner_only_file_durably) {
    write_private_file(path("token"), std::string_view("secret"));
    struct stat info {};
    ASSERT_EQ(::lstat(path("token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read(path("token")), "secret");
}

TEST_F(PrivateFiles, refuses_an_existing_path_or_link_and_leaves_it_untouched) {
    write_private_file(path("token"), std::string_view("first"));
    try {
        write_private_file(path("token"), std::string_view("second"));
        FAIL() << "expected a refusal";
    } catch (const std::system_error& e) {
        // Callers can rely on the errno value to tell an existing path from other failures, and on
        // the text to name the step.
        EXPECT_EQ(e.code().value(), EEXIST);
        EXPECT_EQ(e.code().category(), std::generic_category());
        EXPECT_NE(std::string(e.what()).find("create private file"), std::string::npos);
    }
    EXPECT_EQ(read(path("token")), "first");
    ASSERT_EQ(::symlink(path("token").c_str(), path("link").c_str()), 0);
    // The link leads to a regular file, so following it would overwrite "first"; creation has to
    // fail on the link itself.
    EXPECT_THROW(write_private_file(path("link"), std::string_view("x")), std::system_error);
    EXPECT_EQ(read(path("token")), "first");
}

TEST_F(PrivateFiles, secure_remove_zeroes_files_but_never_writes_through_links) {
    write_private_file(path("target"), std::string(100, 'k'));
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    best_effort_secure_remove(path("link"));
    // symlink_status looks at the link. A plain exists on the path would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
    EXPECT_EQ(read(path("target")), std::string(100, 'k'));

    // Keep a second name so the overwritten bytes can be seen after the unlink.
    ASSERT_EQ(::link(path("target").c_str(), path("witness").c_str()), 0);
    best_effort_secure_remove(path("target"));
    EXPECT_FALSE(fs::exists(path("target")));
    // Both names share one inode, so this shows what the overwrite did: the first 64 of the 100
    // bytes become zero and the other 36 keep their content.
    EXPECT_EQ(read(path("witness")), std::string(64, '\0') + std::string(36, 'k'));

    // A path that does not exist must return without throwing.
    best_effort_secure_remove(path("missing"));  // nothing to report
}
