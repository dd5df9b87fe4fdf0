// `cmake --install` of the standalone application and the VST3 plug-in into a fresh
// prefix lays out what a plug-in's launcher looks for: the program, its metadata
// PREFIX/lib/veltrix-native/Info.plist, and inside the installed bundle the digest of the
// program installed with it, which the plug-in pins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/companion/platform/installed_application.hpp"
#include "service/tests/run_program.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = orvex::plugin::companion_detail::platform;

int install(const fs::path& prefix, const char* component) {
    const orvex::test::ProgramRun run = orvex::test::run_program(
        {ORVEX_CMAKE, "--install", ORVEX_BUILD_DIR, "--component", component, "--prefix", prefix.string()},
        prefix.string() + "-" + component + ".log");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status;
}

TEST(CompanionInstall, the_installed_bundle_pins_the_installed_program_and_its_metadata_is_in_place) {
    std::string pattern = (fs::temp_directory_path() / "orvex-companion-prefix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path prefix = pattern;
    ASSERT_EQ(install(prefix, "standalone"), 0);
    ASSERT_EQ(install(prefix, "vst3"), 0);

    const fs::path program = prefix / "bin/orvex-veltrix-native";
    ASSERT_TRUE(fs::is_regular_file(program));
    const std::string digest = platform::file_sha256(program);
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(orvex::test::read_text(prefix / "lib/vst3/Veltrix Native.vst3/Contents/Resources/orvex-standalone.sha256"),
              digest + "\n")
        << "the bundle pins another program";
    EXPECT_EQ(orvex::test::read_text(prefix / "bin/orvex-standalone.sha256"), digest + "\n");

    const fs::path metadata = prefix / "lib/veltrix-native/Info.plist";
    struct stat info {};
    ASSERT_EQ(::lstat(metadata.c_str(), &info), 0) << metadata;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    const auto values = platform::parse_plist_dictionary(orvex::test::read_text(metadata));
    ASSERT_TRUE(values.has_value()) << "not an XML property list";
    const auto text = [&](const char* key) {
        const auto found = values->find(key);
        return found != values->end() && found->second.kind == platform::PlistValue::Kind::string ? found->second.text
                                                                                                   : std::string();
    };
    const auto flag = [&](const char* key) {
        const auto found = values->find(key);
        return found != values->end() && found->second.kind == platform::PlistValue::Kind::boolean && found->second.flag;
    };
    EXPECT_EQ(text("CFBundleIdentifier"), "com.orvexaudio.desktop.effect");
    EXPECT_EQ(text("CFBundleExecutable"), program.filename().string());
    EXPECT_EQ(text("OrvexBackendChannel"), "production");
    EXPECT_TRUE(flag("OrvexBuilderHandoffEnabled"));
    EXPECT_TRUE(flag("OrvexModelImportEnabled"));
    fs::remove_all(prefix);
    fs::remove(prefix.string() + "-standalone.log");
    fs::remove(prefix.string() + "-vst3.log");
}

}  // namespace
