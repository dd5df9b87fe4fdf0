// `cmake --install` puts the plug-in's VST3 bundle where Linux hosts look for it,
// PREFIX/lib/vst3/"Veltrix Native.vst3", as the build made it; installing again replaces
// the bundle whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/tests/run_program.hpp"

namespace {

namespace fs = std::filesystem;

// cmake --install BUILD --component vst3 --prefix PREFIX; the exit status.
int install_vst3(const fs::path& prefix) {
    const orvex::test::ProgramRun run = orvex::test::run_program(
        {ORVEX_CMAKE, "--install", ORVEX_BUILD_DIR, "--component", "vst3", "--prefix", prefix.string()},
        prefix.string() + ".log");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status;
}

TEST(Vst3Install, the_bundle_is_installed_into_lib_vst3_and_replaced_whole) {
    std::string pattern = (fs::temp_directory_path() / "orvex-vst3-prefix-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path prefix = pattern;
    const fs::path bundle = prefix / "lib/vst3/Veltrix Native.vst3";
    const fs::path built = ORVEX_VST3_BINARY;
    const fs::path binary = bundle / "Contents" / built.parent_path().filename() / built.filename();
    EXPECT_EQ(built.filename(), "Veltrix Native.so");
    EXPECT_EQ(built.parent_path().filename().string().ends_with("-linux"), true) << built;

    ASSERT_EQ(install_vst3(prefix), 0);
    ASSERT_TRUE(fs::is_regular_file(binary)) << binary;
    EXPECT_EQ(orvex::test::read_text(binary), orvex::test::read_text(built)) << "the bundle as built";
    struct stat info {};
    ASSERT_EQ(::stat(binary.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "a loadable shared object keeps its execute bits";

    // A file left in the bundle by an earlier install is gone after the next one.
    std::ofstream(bundle / "Contents/stale.txt") << "old";
    ASSERT_EQ(install_vst3(prefix), 0);
    EXPECT_FALSE(fs::exists(bundle / "Contents/stale.txt"));
    EXPECT_TRUE(fs::is_regular_file(binary));
    fs::remove_all(prefix);
    fs::remove(prefix.string() + ".log");
}

}  // namespace
