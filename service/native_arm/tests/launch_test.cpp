// The plain parts of a worker's start: inputs, profile, arguments and environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "native_arm/worker_launch.hpp"
#include "pedalboard/budget.hpp"
#include "error_of.hpp"

namespace na = orvex::service::native_arm;
namespace ap = orvex::appliance;
namespace fs = std::filesystem;

namespace {

using orvex::service::native_arm::testing::error_of;

}  // namespace

TEST(WorkerLaunch, quotes_profile_paths_and_refuses_control_and_non_ascii_bytes) {
    EXPECT_EQ(R"("/a b/c")", na::detail::quote("/a b/c"));
    EXPECT_EQ(R"("/x\"y\\z")", na::detail::quote(R"(/x"y\z)"));
    EXPECT_EQ("Invalid native ARM sandbox path", error_of([] { na::detail::quote("/caf\xc3\xa9"); }));
    EXPECT_EQ("Invalid native ARM sandbox path", error_of([] { na::detail::quote("/a\nb"); }));
}

TEST(WorkerLaunch, profile_allows_the_helper_sysroot_and_directory_only) {
    const std::string p = na::detail::sandbox_profile("/opt/h/orvex-native-arm-worker", "/opt/s\"q", "/tmp/d");
    EXPECT_EQ(0u, p.find("(version 1)(deny default)(deny network*)(deny process-fork)"
                         "(allow process-exec (literal \"/opt/h/orvex-native-arm-worker\"))"
                         "(allow signal (target self))(allow sysctl-read)"));
    EXPECT_NE(std::string::npos,
              p.find("(literal \"/opt/h/orvex-native-arm-worker\") (subpath \"/opt/s\\\"q\") (subpath \"/tmp/d\"))"));
    EXPECT_EQ(p.size() - std::string("(allow file-write* (literal \"/dev/null\"))").size(),
              p.find("(allow file-write* (literal \"/dev/null\"))"));
}

TEST(WorkerLaunch, initial_controls_become_mapped_options_in_index_order_with_stomp_always) {
    ap::LiveEffectOptions options;
    options.knobs = {{3, 0.5f}, {1, 0.1f}};
    options.switches = {{4, 2}, {0, 0}};
    EXPECT_EQ((std::vector<std::string>{"--knob", "1=0.100000001", "--knob", "3=0.5", "--switch", "0=0", "--switch",
                                        "4=2", "--stomp", "1"}),
              na::detail::control_arguments(options));
    options.knobs.clear();
    options.switches.clear();
    options.stomp = 0;
    options.bypass = true;
    EXPECT_EQ((std::vector<std::string>{"--stomp", "0"}), na::detail::control_arguments(options));
    options.knobs = {{2, 0.5f}, {2, 0.5f}};
    EXPECT_EQ("Invalid native ARM knob index", error_of([&] { na::detail::control_arguments(options); }));
}

TEST(WorkerLaunch, argument_list_and_environment) {
    orvex::service::NativeArmHelper helper;
    helper.helper_path = "/opt/h/orvex-native-arm-worker";
    helper.sysroot = "/opt/sysroot";
    helper.sandbox_launcher = "/opt/bin/orvex-native-arm-sandbox";
    const std::vector<std::string> extra{"--stomp", "1"};
    const std::vector<std::string> expected{
        "/opt/bin/orvex-native-arm-sandbox", "-p", "PROFILE", "/opt/h/orvex-native-arm-worker", "--dbt", "--sysroot",
        "/opt/sysroot", "/opt/sysroot/work/fxguest", "stream", "--effect", "/tmp/d/effect.so", "--sample-rate",
        "44100", "--channels", "1", "--block-frames", "128", "--timeout-ms", "2000", "--stomp", "1"};
    EXPECT_EQ(expected, na::detail::worker_arguments(helper, "PROFILE", "/tmp/d/effect.so", 128, extra,
                                                     std::chrono::milliseconds(60000)));
    helper.emulator = "/usr/bin/qemu-aarch64-static";
    const auto emulated = na::detail::worker_arguments(helper, "PROFILE", "/tmp/d/effect.so", 128, extra,
                                                       std::chrono::milliseconds(60000));
    ASSERT_EQ(expected.size() + 2, emulated.size());
    EXPECT_EQ("--emulator", emulated[1]);
    EXPECT_EQ("/usr/bin/qemu-aarch64-static", emulated[2]);
    // Under the emulator an effect call may take as long as the worker's start limit.
    EXPECT_EQ("60000", emulated[emulated.size() - 3]);
    EXPECT_EQ("2000", na::detail::worker_arguments(helper, "PROFILE", "/tmp/d/effect.so", 128, extra,
                                                   std::chrono::milliseconds(500))[emulated.size() - 3]);

    EXPECT_EQ((std::vector<std::string>{"HOME=/tmp/d", "TMPDIR=/tmp/d", "PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C",
                                        "ORVEX_NATIVE_ARM_PERIOD_FRAMES=128", "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100"}),
              na::detail::worker_environment("/tmp/d", 128));
    EXPECT_EQ(5u, na::detail::worker_environment("/tmp/d", 64).size());
}

TEST(WorkerLaunch, reads_only_the_expected_regular_file) {
    const fs::path dir = fs::path(NATIVE_ARM_TEST_DIR) / ("inputs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "effect") << "0123456789";
    fs::create_symlink(dir / "effect", dir / "link");
    EXPECT_EQ(10u, na::detail::read_input((dir / "effect").string(), 10, 10, {}).size());
    EXPECT_EQ(10u, na::detail::read_input((dir / "effect").string(), 10, 10, [] { return false; }).size());
    EXPECT_EQ("Invalid native ARM input size", error_of([&] { na::detail::read_input((dir / "effect").string(), 10, 9, {}); }));
    EXPECT_EQ("Invalid native ARM input size", error_of([&] { na::detail::read_input((dir / "effect").string(), 0, 9, {}); }));
    EXPECT_EQ("Native ARM input is not its expected file",
              error_of([&] { na::detail::read_input((dir / "effect").string(), 11, 100, {}); }));
    EXPECT_EQ("Native ARM input is not its expected file",
              error_of([&] { na::detail::read_input((dir / "link").string(), 10, 100, {}); }));
    EXPECT_EQ("Native ARM input is not its expected file",
              error_of([&] { na::detail::read_input(dir.string(), 10, 100, {}); }));
    EXPECT_THROW(na::detail::read_input((dir / "effect").string(), 10, 10, [] { return true; }),
                 orvex::service::GraphPreparationCanceled);
    fs::remove_all(dir);
}
