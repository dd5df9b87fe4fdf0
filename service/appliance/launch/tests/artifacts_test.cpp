/*
 * Builds release directories on disk with TestRelease and runs verify_artifacts over them, first
 * intact ones, then ones broken on purpose. The breakages sit in a table that pairs a change to a
 * fresh release with the exact message expected, so the tests fix which check refuses a fault, not
 * just that it is refused. Many changes are shaped to get past the neighbouring checks, for
 * example by swapping one name for another so that the number of entries stays right. The last
 * tests cover unusable directories and the mapping from host platform to name and architecture.
 */
#include "service/appliance/launch/artifacts.hpp"

#include "test_release.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvex::appliance {
namespace {

using testing::TestRelease;
namespace fs = std::filesystem;

// Turns the outcome of a call into a string, so that one EXPECT_EQ checks both that it failed and
// why. Just std::runtime_error and its subclasses are caught; another exception type leaves the
// helper and fails the test. A call that returns normally gives "<no failure>", which matches none
// of the expected messages.
std::string runtime_error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no failure>";
}

TEST(ApplianceArtifacts, verifies_a_release_and_reports_its_identity) {
    TestRelease release;
    const ArtifactSet set = verify_artifacts(release.dir(), HostPlatform::macos_arm64);
    // The paths in the result are expected in resolved form, so the temporary directory has to go
    // through canonical before comparing; it may itself lie behind a link.
    const fs::path dir = fs::canonical(release.dir());
    EXPECT_EQ(set.directory, dir);
    EXPECT_EQ(set.kernel, dir / "vmlinuz");
    EXPECT_EQ(set.initrd, dir / "initramfs.cpio.gz");
    EXPECT_EQ(set.native_packages_lock, dir / "native-packages.lock");
    EXPECT_EQ(set.target_arch, "arm64");
    EXPECT_EQ(set.kernel_version, "6.6.12-orvex");
    EXPECT_EQ(set.runtime_content_sha256, release.runtime_content());
    EXPECT_EQ(set.arm_host_sha256, release.arm_host());
}

TEST(ApplianceArtifacts, resolves_a_directory_reached_through_a_link) {
    TestRelease release;
    testing::TempDir links;
    // The link replaces the directory itself, not an entry in it. That is allowed and resolved,
    // while a link among the artifacts is refused in the table below.
    fs::create_directory_symlink(release.dir(), links.path() / "appliance");
    EXPECT_EQ(verify_artifacts(links.path() / "appliance", HostPlatform::macos_arm64).directory,
              fs::canonical(release.dir()));
}

TEST(ApplianceArtifacts, accepts_crlf_digest_lists_and_equals_signs_in_lock_values) {
    TestRelease release;
    // The value holds an equals sign of its own, so KERNEL_VERSION=6.6=lts must be split at the
    // first one: key KERNEL_VERSION, value 6.6=lts.
    release.lock()["KERNEL_VERSION"] = "6.6=lts";
    release.write();
    // Taken after write(), because the digest of appliance.lock has to cover the changed kernel
    // version.
    std::string sums = release.canonical_sums();
    std::string crlf;
    for (const char c : sums) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Drops the two characters of the last CRLF, so one list tests both CRLF between lines and a
    // last line that simply ends with the file.
    crlf.resize(crlf.size() - 2);  // no final line end
    release.set_sums(crlf);
    EXPECT_EQ(verify_artifacts(release.dir(), HostPlatform::macos_arm64).kernel_version, "6.6=lts");
}

// Two host platforms share one artifact architecture: the same amd64 release must pass for both
// Intel macOS and Windows.
TEST(ApplianceArtifacts, amd64_releases_match_intel_and_windows_hosts) {
    TestRelease release("amd64");
    EXPECT_EQ(verify_artifacts(release.dir(), HostPlatform::macos_x86_64).target_arch, "amd64");
    EXPECT_EQ(verify_artifacts(release.dir(), HostPlatform::windows_x86_64).target_arch, "amd64");
}

// One row of the table. apply damages a fresh, valid release; expected then builds the message
// from that same release, because some messages contain its temporary path and cannot be fixed
// strings.
struct Breakage {
    const char* name;
    std::function<void(TestRelease&)> apply;
    std::function<std::string(const TestRelease&)> expected;
};

// Wraps a constant message in the signature that Breakage::expected needs. The lambda copies t,
// since the parameter is gone by the time the loop calls it.
std::function<std::string(const TestRelease&)> text(std::string t) {
    return [t](const TestRelease&) { return t; };
}

// Leaves out the third argument of set, unlike the changed-kernel case, which passes false and
// expects a hash mismatch. The cases using this helper expect errors about the content of the
// lock, so the digest check must not stop them first.
void replace_lock(TestRelease& r, const std::string& lock) { r.set("appliance.lock", lock); }

// Adds extra directly behind the canonical list, whose own last line end stays in place. The
// caller therefore passes a whole line, including its line end.
std::string sums_without_last_newline_and(const TestRelease& r, const std::string& extra) {
    return r.canonical_sums() + extra;
}

// The message is compared in full, so the order of the checks matters too: a release that breaks
// two rules shows only the first one reached. A new case should break just the rule it names.
TEST(ApplianceArtifacts, refuses_every_broken_release_with_its_reason) {
    // Has the shape of a proper digest, 64 lower-case hex digits, so the lines built from it are
    // refused for their name or number and not for their digest.
    const std::string sha(64, 'a');
    const Breakage cases[] = {
        {"hidden ninth entry", [](TestRelease& r) { testing::write_file(r.dir() / ".DS_Store", "x"); },
         text("appliance artifact directory contains an unexpected entry")},
        {"subdirectory", [](TestRelease& r) { fs::create_directory(r.dir() / "extra"); },
         text("appliance artifact directory contains an unexpected entry")},
        {"kernel as a link to a good kernel",
         [](TestRelease& r) {
             // Moves the real kernel to a sibling path outside the directory, so the number of
             // entries stays right and the link leads to the correct bytes. What remains to refuse
             // is the link itself.
             fs::rename(r.dir() / "vmlinuz", r.dir().string() + "-kernel");
             fs::create_symlink(r.dir().string() + "-kernel", r.dir() / "vmlinuz");
         },
         text("appliance artifact entry must be a regular non-symlink file: vmlinuz")},
        {"missing artifact", [](TestRelease& r) { fs::remove(r.dir() / "step1-runtime.lock"); },
         text("appliance artifact directory is incomplete")},
        {"blank line in digest list",
         [](TestRelease& r) {
             std::string s = r.canonical_sums();
             // Inserting behind the first line end makes the second line empty.
             s.insert(s.find('\n') + 1, "\n");
             r.set_sums(s);
         },
         text("SHA256SUMS contains a non-canonical line")},
        {"one space between digest and name",
         [](TestRelease& r) {
             std::string s = r.canonical_sums();
             // A line is 64 digest characters at 0 to 63, two spaces at 64 and 65, then the name.
             // Erasing index 64 leaves a single space.
             s.erase(64, 1);
             r.set_sums(s);
         },
         text("SHA256SUMS contains a non-canonical line")},
        {"binary-mode star",
         [](TestRelease& r) {
             std::string s = r.canonical_sums();
             // Index 65 is the second separator character, where sha256sum puts a star for files
             // read in binary mode.
             s[65] = '*';
             r.set_sums(s);
         },
         text("SHA256SUMS contains a non-canonical line")},
        {"upper-case digest",
         [](TestRelease& r) {
             std::string s = r.canonical_sums();
             for (std::size_t i = 0; i < 64; ++i) s[i] = static_cast<char>(std::toupper(s[i]));
             // A digest made only of decimal digits looks the same in upper case. Then the first
             // character is forced to A, so the case does not depend on which digest the release
             // happens to have.
             if (s.substr(0, 64) == r.canonical_sums().substr(0, 64)) s[0] = 'A';
             r.set_sums(s);
         },
         text("SHA256SUMS contains an unsafe entry")},
        {"name with a slash", [sha](TestRelease& r) { r.set_sums(sha + "  ../vmlinuz\n"); },
         text("SHA256SUMS contains an unsafe entry")},
        {"dot-dot name", [sha](TestRelease& r) { r.set_sums(sha + "  ..\n"); },
         text("SHA256SUMS contains an unsafe entry")},
        {"duplicate name",
         [](TestRelease& r) {
             const std::string s = r.canonical_sums();
             // Repeats the first line with its line end, so the copy is well formed and only the
             // name seen twice is at fault.
             r.set_sums(s + s.substr(0, s.find('\n') + 1));
         },
         text("SHA256SUMS contains a duplicate entry")},
        {"digest list lists itself",
         [sha](TestRelease& r) { r.set_sums(sums_without_last_newline_and(r, sha + "  SHA256SUMS\n")); },
         text("SHA256SUMS must contain exactly the seven release artifacts")},
        {"empty digest list", [](TestRelease& r) { r.set_sums(""); },
         text("SHA256SUMS must contain exactly the seven release artifacts")},
        {"one unknown name among seven",
         [](TestRelease& r) {
             std::string s = r.canonical_sums();
             const std::size_t at = s.find("  arm-host.sha256");
             // The pattern is 17 characters long, two spaces and the 15 of arm-host.sha256, and
             // the replacement has the same length. The list still has seven entries, so the count
             // check passes and the lookup by name must find the gap.
             s.replace(at, 17, "  arm-host.sha512");
             r.set_sums(s);
         },
         text("SHA256SUMS is missing arm-host.sha256")},
        {"digest list of 4097 bytes", [](TestRelease& r) { r.set_sums(std::string(4097, 'a')); },
         [](const TestRelease& r) { return "invalid metadata file size: " + (fs::canonical(r.dir()) / "SHA256SUMS").string(); }},
        {"kernel changed after listing", [](TestRelease& r) { r.set("vmlinuz", "another kernel", false); },
         text("artifact hash mismatch: vmlinuz")},
        {"empty lock", [](TestRelease& r) { replace_lock(r, ""); }, text("appliance.lock contains unexpected keys")},
        {"lock with an empty line",
         [](TestRelease& r) { replace_lock(r, "TARGET_ARCH=arm64\n\nKERNEL_VERSION=1\n"); },
         text("appliance.lock contains an empty line")},
        {"lock line holding only CR", [](TestRelease& r) { replace_lock(r, "TARGET_ARCH=arm64\n\r\n"); },
         text("appliance.lock contains an empty line")},
        {"value with a space",
         [](TestRelease& r) {
             r.lock()["KERNEL_VERSION"] = "6.6 lts";
             r.write();
         },
         text("appliance.lock contains an invalid value")},
        {"value with an apostrophe",
         [](TestRelease& r) {
             r.lock()["KERNEL_VERSION"] = "6.6'";
             r.write();
         },
         text("appliance.lock contains an invalid value")},
        {"lower-case key",
         [](TestRelease& r) {
             r.lock().erase("KERNEL_VERSION");
             // One key goes and one comes, so the number of keys does not change and the spelling
             // of the key is what gets refused.
             r.lock()["kernel_version"] = "1";
             r.write();
         },
         text("appliance.lock contains an invalid key")},
        {"key starting with a digit", [](TestRelease& r) { replace_lock(r, "1KEY=1\n"); },
         text("appliance.lock contains an invalid key")},
        {"nothing after the equals sign",
         [](TestRelease& r) {
             std::string lock = r.lock_text();
             // The 28 characters are the 18 of "SOURCE_DATE_EPOCH=" and ten digits. The line end
             // behind them stays, which leaves a line with a key and no value.
             lock.replace(lock.find("SOURCE_DATE_EPOCH=1700000000"), 28, "SOURCE_DATE_EPOCH=");
             replace_lock(r, lock);
         },
         text("appliance.lock contains a malformed line")},
        {"line starting with equals", [](TestRelease& r) { replace_lock(r, "=1\n"); },
         text("appliance.lock contains a malformed line")},
        {"duplicate key", [](TestRelease& r) { replace_lock(r, r.lock_text() + "TARGET_ARCH=arm64\n"); },
         text("appliance.lock contains a duplicate key")},
        {"seventh key",
         [](TestRelease& r) {
             r.lock()["EXTRA"] = "1";
             r.write();
         },
         text("appliance.lock contains unexpected keys")},
        {"unsupported key in place of a known one",
         [](TestRelease& r) {
             r.lock().erase("SOURCE_DATE_EPOCH");
             // Swapping keeps the number of keys at six. The seventh-key case above fails on the
             // number; this one must get past it and name the foreign key.
             r.lock()["BUILD_HOST"] = "x";
             r.write();
         },
         text("appliance.lock contains an unsupported key: BUILD_HOST")},
        {"format 2",
         [](TestRelease& r) {
             r.lock()["ORVEX_APPLIANCE_FORMAT"] = "2";
             r.write();
         },
         text("unsupported appliance artifact format")},
        {"digest file without final newline",
         [](TestRelease& r) { r.set("runtime-content.sha256", r.runtime_content()); },
         text("runtime-content.sha256 must contain one canonical SHA-256 value")},
        {"digest file with CRLF",
         [](TestRelease& r) { r.set("runtime-content.sha256", r.runtime_content() + "\r\n"); },
         [](const TestRelease& r) {
             // Digest plus CRLF makes 66 bytes, which the size limit refuses before the content is
             // judged. The 64-byte file of the case above gets past that limit and fails on its
             // content. The message holds the resolved path, hence canonical.
             return "invalid metadata file size: " + (fs::canonical(r.dir()) / "runtime-content.sha256").string();
         }},
        {"digest file disagreeing with the lock",
         [sha](TestRelease& r) { r.set("arm-host.sha256", sha + "\n"); },
         text("arm-host.sha256 does not agree with appliance.lock")},
        {"upper-case digest file",
         [](TestRelease& r) {
             // The lock and the digest file receive the same upper-case text, so they match each
             // other letter for letter and the refusal is due to the upper case alone.
             std::string upper = r.arm_host();
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             r.lock()["ARM_HOST_SHA256"] = upper;
             r.write();
             r.set("arm-host.sha256", upper + "\n");
         },
         text("arm-host.sha256 does not agree with appliance.lock")},
        {"release for another architecture",
         [](TestRelease& r) {
             // The lock stays valid in itself; it is refused because the loop verifies for macOS
             // arm64.
             r.lock()["TARGET_ARCH"] = "amd64";
             r.write();
         },
         text("appliance architecture amd64 does not match macOS arm64")},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelease release;
        // Runs before both sides of the comparison, as expected may read the release that apply
        // has changed.
        c.apply(release);
        EXPECT_EQ(runtime_error_of([&] { verify_artifacts(release.dir(), HostPlatform::macos_arm64); }),
                  c.expected(release));
        std::error_code ignored;
        // Just the kernel-link case creates this sibling, and it lies outside the release
        // directory. The error_code overload keeps a failed removal from throwing out of the loop.
        fs::remove(release.dir().string() + "-kernel", ignored);
    }
}

TEST(ApplianceArtifacts, refuses_a_missing_directory_and_an_unknown_platform) {
    EXPECT_EQ(runtime_error_of([] { verify_artifacts("/nonexistent/appliance", HostPlatform::macos_arm64); }),
              "appliance artifact directory does not exist: /nonexistent/appliance");
    TestRelease release;
    // An existing regular file gets the same message as a missing path, and the message repeats
    // the path as the caller gave it.
    EXPECT_EQ(runtime_error_of([&] { verify_artifacts(release.dir() / "vmlinuz", HostPlatform::macos_arm64); }),
              "appliance artifact directory does not exist: " + (release.dir() / "vmlinuz").string());
    // The directory is valid here, so the value outside the enumerators is what fails.
    EXPECT_EQ(runtime_error_of([&] { verify_artifacts(release.dir(), static_cast<HostPlatform>(7)); }),
              "unknown host platform");
}

TEST(ApplianceArtifacts, names_platforms_and_their_architectures) {
    EXPECT_EQ(platform_name(HostPlatform::macos_arm64), "macOS arm64");
    EXPECT_EQ(platform_name(HostPlatform::macos_x86_64), "macOS x86_64");
    EXPECT_EQ(platform_name(HostPlatform::windows_x86_64), "Windows x86_64");
    // Naming an unknown platform gives a text that can go into a message, while asking for its
    // architecture throws, as there is no value to return.
    EXPECT_EQ(platform_name(static_cast<HostPlatform>(3)), "unknown");
    EXPECT_EQ(expected_artifact_arch(HostPlatform::macos_arm64), "arm64");
    EXPECT_EQ(expected_artifact_arch(HostPlatform::windows_x86_64), "amd64");
    EXPECT_EQ(runtime_error_of([] { expected_artifact_arch(static_cast<HostPlatform>(3)); }), "unknown host platform");
    EXPECT_EQ(detect_host_platform(), HostPlatform::macos_arm64);
}

}  // namespace
}  // namespace orvex::appliance
