// The end of `cmake --install`, as the README's two installs run it: a small project of
// ours built by root ends its install rules with the tree's own orvex_finish_install()
// (the module files copied beside it, so the user can read them wherever the source tree
// lies). A personal install from that root-owned build tree succeeds with the list of
// installed files in the prefix, and a prefix below a folder that others may write is
// warned about at install time, since the engine service refuses to start from there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/tests/run_program.hpp"
#include "test_user.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::install_test::test_user;
using orvex::install_test::User;
using Outcome = orvex::test::ProgramRun;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0644);
}

class PersonalInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to build as root and to create the test user";
        if (!test_user(user)) GTEST_SKIP() << "cannot create the test user";
        // The build tree: root's, readable by everyone, writable by root alone.
        std::string pattern = (fs::temp_directory_path() / "orvex-personal-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tree = pattern;
        for (const auto& folder : {tree, tree / "src", tree / "src/cmake", tree / "src/cmake/install"}) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        for (const char* file : {"OrvexInstallFinish.cmake", "install/finish_install.cmake"}) {
            fs::copy_file(fs::path(ORVEX_SOURCE_DIR) / "cmake" / file, tree / "src/cmake" / file);
            ::chmod((tree / "src/cmake" / file).c_str(), 0644);
        }
        write_text(tree / "src/payload.txt", "payload\n");
        write_text(tree / "src/CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.25)\n"
                   "project(personal_install NONE)\n"
                   "list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake)\n"
                   "install(FILES payload.txt DESTINATION share/payload)\n"
                   "include(OrvexInstallFinish)\n"
                   "orvex_finish_install()\n");
        const Outcome configured = orvex::test::run_program(
            {ORVEX_CMAKE, "-S", (tree / "src").string(), "-B", (tree / "build").string()}, tree / "configure.log");
        ASSERT_EQ(configured.status, 0) << configured.output;
        ::chmod((tree / "build").c_str(), 0755);
        // The prefixes' parent: the user's own, in the user's home.
        pattern = (user.home / "orvex-prefixes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        prefixes = pattern;
        ::chmod(prefixes.c_str(), 0755);
        ASSERT_EQ(::chown(prefixes.c_str(), user.uid, user.gid), 0);
    }
    void TearDown() override {
        if (!tree.empty()) fs::remove_all(tree);
        if (!prefixes.empty()) fs::remove_all(prefixes);
    }

    // README: cmake --install build --prefix PREFIX, as the user or as root.
    Outcome install(const fs::path& prefix, bool as_user) const {
        std::vector<std::string> argv;
        if (as_user) {
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                    "--clear-groups", "--reset-env", "--"};
        }
        for (const std::string& a : {std::string(ORVEX_CMAKE), std::string("--install"), (tree / "build").string(),
                                     std::string("--prefix"), prefix.string()}) {
            argv.push_back(a);
        }
        return orvex::test::run_program(argv, prefixes / (prefix.filename().string() + ".log"));
    }
    // A folder of the user's with the given mode.
    fs::path folder(const std::string& name, mode_t mode) const {
        const fs::path path = prefixes / name;
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
        return path;
    }

    User user;
    fs::path tree;
    fs::path prefixes;
};

constexpr const char* refusal_warning = "The engine service will refuse to start from";

TEST_F(PersonalInstall, a_user_installs_from_a_root_built_tree_and_finds_the_list_of_files_in_the_prefix) {
    const fs::path prefix = prefixes / "opt";
    const Outcome installed = install(prefix, true);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(orvex::test::read_text(prefix / "share/payload/payload.txt"), "payload\n");
    EXPECT_EQ(orvex::test::read_text(prefix / "share/orvex/install_manifest.txt"), (prefix / "share/payload/payload.txt").string() + "\n");
    EXPECT_FALSE(fs::exists(tree / "build/install_manifest.txt"));
    EXPECT_EQ(installed.output.find(refusal_warning), std::string::npos) << installed.output;

    // Root's install keeps CMake's own manifest in the build tree, and none in the prefix.
    const fs::path system_prefix = prefixes / "system";
    const Outcome system = install(system_prefix, false);
    ASSERT_EQ(system.status, 0) << system.output;
    EXPECT_EQ(orvex::test::read_text(tree / "build/install_manifest.txt"), (system_prefix / "share/payload/payload.txt").string());
    EXPECT_FALSE(fs::exists(system_prefix / "share/orvex"));
}

TEST_F(PersonalInstall, warns_when_the_prefix_lies_below_a_folder_that_others_may_write) {
    struct Case {
        const char* name;
        mode_t mode;
        const char* reason;  // empty: no warning
    };
    const Case cases[] = {
        {"private", 0700, ""},
        {"readable", 0755, ""},
        {"shared", 01777, "is writable by its group or others (mode 1777)"},
        {"group", 0775, "is writable by its group or others (mode 0775)"},
        {"others", 0757, "is writable by its group or others (mode 0757)"},
    };
    for (const Case& c : cases) {
        for (const bool as_user : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (as_user ? " as the user" : " as root"));
            const fs::path parent = folder(c.name, c.mode);
            const fs::path prefix = parent / (as_user ? "mine" : "roots");
            const Outcome installed = install(prefix, as_user);
            ASSERT_EQ(installed.status, 0) << installed.output;
            EXPECT_TRUE(fs::exists(prefix / "share/payload/payload.txt"));
            if (*c.reason == '\0') {
                EXPECT_EQ(installed.output.find(refusal_warning), std::string::npos) << installed.output;
            } else {
                EXPECT_NE(installed.output.find(refusal_warning), std::string::npos) << installed.output;
                EXPECT_NE(installed.output.find(parent.string() + " " + c.reason), std::string::npos)
                    << installed.output;
            }
        }
    }
}

}  // namespace
