// The helper check: user ids, path form, ancestors, the file and its pinned digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "native_arm/native_arm_runtime.hpp"
#include "worker_fixture.hpp"
#include "error_of.hpp"

namespace na = orvex::service::native_arm;
namespace fs = std::filesystem;
using orvex::service::NativeArmHelper;

namespace {

constexpr uid_t kUser = 1000;

using orvex::service::native_arm::testing::error_of;

// Stages a helper that passes the check, so a test can change one property on disk or in a copy
// and see which refusal it gets.
class VerifyTest : public ::testing::Test {
protected:
    VerifyTest() {
        // Modes are set explicitly because the umask narrows what creation alone gives, and the
        // outcome must not depend on it.
        fs::permissions(scratch.path(), fs::perms(0755));
        bin = scratch.path() / "bin";
        fs::create_directories(bin);
        fs::permissions(bin, fs::perms(0755));
        helper.helper_path = bin / "orvex-native-arm-worker";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before sha256_file reads them below.
        std::ofstream(helper.helper_path) << "helper program bytes";
        fs::permissions(helper.helper_path, fs::perms(0755));
        helper.helper_sha256 =
            orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_file(helper.helper_path));
    }
    // Passes the ids as arguments, so a non-root user can be checked while the tests run as root;
    // an empty string means nothing was thrown.
    std::string verify(const NativeArmHelper& h, uid_t real = kUser, uid_t effective = kUser) const {
        return error_of([&] { na::detail::verify_helper_as(h, real, effective); });
    }

    na::testing::Scratch scratch;
    fs::path bin;
    NativeArmHelper helper;
};

}  // namespace

TEST_F(VerifyTest, accepts_a_safe_helper_with_its_pinned_digest) {
    ASSERT_EQ("", verify(helper)) << "the build tree's ancestors must not be group- or world-writable";
}

TEST_F(VerifyTest, refuses_foreign_ids_and_malformed_paths_or_digests) {
    const char* invalid = "Invalid signed native ARM helper path or digest";
    EXPECT_EQ(invalid, verify(helper, 0, 0));
    EXPECT_EQ(invalid, verify(helper, kUser, kUser + 1));
    EXPECT_EQ(invalid, error_of([&] { orvex::service::verify_native_arm_helper(helper); }))
        << "tests run as root, which the check refuses";
    NativeArmHelper h = helper;
    // The digest must be 64 lower-case hex digits: one upper-case digit fails here and 63 digits
    // fail below, both with the form error and not the changed-digest one.
    h.helper_sha256[3] = 'F';
    EXPECT_EQ(invalid, verify(h));
    h = helper;
    h.helper_sha256.pop_back();
    EXPECT_EQ(invalid, verify(h));
    h = helper;
    h.helper_path = "bin/orvex-native-arm-worker";
    EXPECT_EQ(invalid, verify(h));
    h.helper_path = helper.helper_path.string() + "/.";
    EXPECT_EQ(invalid, verify(h));
    // This resolves to the valid helper, but the path is judged as written, so the dot components
    // alone get it refused.
    h.helper_path = bin / ".." / "bin" / "orvex-native-arm-worker";
    EXPECT_EQ(invalid, verify(h));
    fs::create_directories(scratch.path() / "other");
    fs::create_symlink(helper.helper_path, scratch.path() / "other" / "orvex-native-arm-worker");
    h.helper_path = scratch.path() / "other" / "orvex-native-arm-worker";
    EXPECT_EQ(invalid, verify(h));
    h.helper_path = scratch.path() / "missing" / "orvex-native-arm-worker";
    EXPECT_THROW(na::detail::verify_helper_as(h, kUser, kUser), fs::filesystem_error);
}

TEST_F(VerifyTest, refuses_writable_or_foreign_ancestors) {
    fs::permissions(bin, fs::perms(0775));
    EXPECT_EQ("Unsafe signed native ARM helper ancestor", verify(helper));
    // 0775 above opened only the group write bit and 0757 opens only the world one, so the two are
    // proved separately.
    fs::permissions(bin, fs::perms(0757));
    EXPECT_EQ("Unsafe signed native ARM helper ancestor", verify(helper));
    fs::permissions(bin, fs::perms(0755));
    // The owner rule covers the helper file too, under the ancestor message: owner 4321 is refused
    // for user 1000 and accepted for user 4321.
    ASSERT_EQ(0, ::chown(helper.helper_path.c_str(), 4321, 0));
    EXPECT_EQ("Unsafe signed native ARM helper ancestor", verify(helper));
    EXPECT_EQ("", verify(helper, 4321, 4321));
}

TEST_F(VerifyTest, refuses_a_helper_that_is_not_a_single_executable_file) {
    fs::permissions(helper.helper_path, fs::perms(0644));
    EXPECT_EQ("Unsafe signed native ARM helper file", verify(helper));
    fs::permissions(helper.helper_path, fs::perms(0755));
    fs::create_hard_link(helper.helper_path, bin / "second-link");
    EXPECT_EQ("Unsafe signed native ARM helper file", verify(helper));
    fs::remove(bin / "second-link");
    NativeArmHelper dir = helper;
    // The directory bears the expected file name and gets mode 0755, so its type is what fails.
    dir.helper_path = scratch.path() / "d" / "orvex-native-arm-worker";
    fs::create_directories(dir.helper_path);
    fs::permissions(dir.helper_path, fs::perms(0755));
    fs::permissions(scratch.path() / "d", fs::perms(0755));
    EXPECT_EQ("Unsafe signed native ARM helper file", verify(dir));
}

TEST_F(VerifyTest, refuses_a_changed_helper) {
    // Appending keeps path, owner, mode and link count, so only the digest can tell the 21 bytes
    // from the pinned 20.
    std::ofstream(helper.helper_path, std::ios::app) << "!";
    EXPECT_EQ("Native ARM helper digest changed", verify(helper));
}
