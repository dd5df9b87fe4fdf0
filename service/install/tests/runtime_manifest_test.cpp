// The install script's runtime manifest settings: "maximumRealtimeClients" comes from the
// configure setting (checked to lie within the manifest's 1 to 16), and its default
// follows the building machine's core count, from 4 to 16.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using orvex::install_test::read_text;
using orvex::install_test::run_program;

class RuntimeManifest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvex-manifest-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer itself, so the pattern must be a writable
        // string and is taken as the path only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        // The least tree the script completes: the two cross-built programs and the armhf
        // libraries it copies into the sysroot.
        touch(root() / "bin" / "orvex-native-arm-worker");
        touch(root() / "NativeArmSysroot" / "work" / "fxguest");
        for (const char* lib : {"ld-linux-armhf.so.3", "libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"}) {
            touch(scratch_ / "armhf" / lib);
        }
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path root() const { return scratch_ / "Engine"; }

    // Creates missing parent folders and writes the file's own name as its content, so libc.so.6
    // holds the text "libc.so.6" and is not a real library.
    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << path.filename().string();
    }

    // Runs a CMake script with -D settings; returns its exit status.
    orvex::install_test::Finished cmake_script(const std::vector<std::string>& settings, const fs::path& script) {
        // CMake handles these arguments in order, so the -D settings must precede -P or the script
        // would not see them.
        std::vector<std::string> argv{INSTALL_CMAKE};
        for (const auto& s : settings) argv.push_back("-D" + s);
        argv.push_back("-P");
        argv.push_back(script.string());
        return run_program(argv, {}, scratch_);
    }

    orvex::install_test::Finished assemble(const std::string& clients) {
        return cmake_script({"ORVEX_RUNTIME_ROOT=" + root().string(), "ORVEX_ARMHF_USERSPACE=" + (scratch_ / "armhf").string(),
                             "ORVEX_RUNTIME_VERSION=1.2.3", "ORVEX_WORKER_CREATE_TIMEOUT_MS=0",
                             "ORVEX_MAXIMUM_REALTIME_CLIENTS=" + clients},
                            fs::path(INSTALL_SCRIPTS) / "assemble_runtime.cmake");
    }

    fs::path scratch_;
};

TEST_F(RuntimeManifest, writes_the_configured_realtime_client_count) {
    // Both bounds and a value between them. The runs share one tree, so the second passes only if
    // the 1 in runtime.json is replaced by 9.
    for (const char* clients : {"1", "9", "16"}) {
        SCOPED_TRACE(clients);
        const auto finished = assemble(clients);
        ASSERT_EQ(finished.status, 0) << finished.err;
        const orvex::json::Value manifest = orvex::json::parse(read_text(root() / "runtime.json"), 8);
        EXPECT_EQ(manifest.asObject().at("maximumRealtimeClients").asNumber(), std::stod(clients));
        EXPECT_FALSE(manifest.asObject().contains("workerCreateTimeoutMs"));
    }
}

TEST_F(RuntimeManifest, refuses_a_count_outside_the_manifest_bounds_before_writing_anything) {
    // Being numeric is not enough: 4.5 lies within the range but is no whole number, and 08 is
    // refused for its leading zero.
    for (const char* clients : {"0", "17", "4.5", "four", "-3", "08", ""}) {
        SCOPED_TRACE(clients);
        const auto finished = assemble(clients);
        EXPECT_NE(finished.status, 0);
        EXPECT_NE(finished.err.find("ORVEX_MAXIMUM_REALTIME_CLIENTS"), std::string::npos) << finished.err;
        EXPECT_FALSE(fs::exists(root() / "runtime.json"));
        // SetUp creates only the work folder in the sysroot, so a lib folder here would mean that
        // the script had begun copying before it checked the count.
        EXPECT_FALSE(fs::exists(root() / "NativeArmSysroot" / "lib"));
    }
}

TEST_F(RuntimeManifest, the_default_is_one_worker_per_core_from_four_to_sixteen) {
    const fs::path probe = scratch_ / "default.cmake";
    // INSTALL_SCRIPTS is filled in here by C++, while each ${...} stays in the text for CMake to
    // expand. The temporary stream closes at the end of the statement, so the probe is complete on
    // disk before CMake reads it.
    std::ofstream(probe) << "include(\"" << INSTALL_SCRIPTS << "/realtime_clients.cmake\")\n"
                         << "if(DEFINED CORES)\n"
                         << "  orvex_default_realtime_clients(clients ${CORES})\n"
                         << "else()\n"
                         << "  orvex_default_realtime_clients(clients)\n"
                         << "endif()\n"
                         << "orvex_check_realtime_clients(${clients})\n"
                         << "message(\"clients=${clients}\")\n";
    const struct {
        const char* cores;
        const char* clients;
    } cases[] = {{"0", "4"}, {"1", "4"}, {"2", "4"}, {"4", "4"}, {"6", "6"}, {"15", "15"}, {"16", "16"}, {"64", "16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cores);
        const auto finished = cmake_script({std::string("CORES=") + c.cores}, probe);
        ASSERT_EQ(finished.status, 0) << finished.err;
        // message() without a mode prints to standard error, hence err. The whole text must match:
        // 2 cores give "clients=4" and 64 give "clients=16", each with a newline.
        EXPECT_EQ(finished.err, std::string("clients=") + c.clients + "\n");
    }
    // This machine's own count passes the same check.
    const auto own = cmake_script({}, probe);
    ASSERT_EQ(own.status, 0) << own.err;
    // The count depends on the machine, so only the start of the output is compared; the zero exit
    // status shows that the range check passed.
    EXPECT_EQ(own.err.rfind("clients=", 0), 0u) << own.err;
}

}  // namespace
