// A host that lets the plug-in module go: our host loads the built VST3 bundle, opens the
// editor of each instance in a window under a virtual display of its own, deletes the
// editors and the instances, shuts its JUCE down (which releases the module) and lists
// the process's threads. Not one thread that came up while the module was loaded may be
// left: a host that unmaps the module would crash in its code.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/juce/testing/test_application.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "app/shell/tests/app_process.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The threads of this process by id.
std::set<pid_t> threads() {
    std::set<pid_t> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

std::string name_of(pid_t thread) {
    std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The threads that are not among `before`, by name.
std::vector<std::string> new_threads(const std::set<pid_t>& before) {
    std::vector<std::string> names;
    for (const pid_t thread : threads())
        if (before.count(thread) == 0) names.push_back(name_of(thread));
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

bool module_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("Veltrix Native.so") != std::string::npos) return true;
    return false;
}

// The host's run, in a JUCE application as a DAW's windows are: loads the module, opens
// the editor of each of `instances` instances, waits until the module's pools run, deletes
// the editors and the instances and ends the application, whose JUCE shuts down and
// releases the module. Prints what it found: "pools N", "left N: NAMES", "mapped 0|1".
int host_run(int argc, char** argv, int instances) {
    std::set<pid_t> before;
    int pools = 0;
    std::string failure;
    const int status = orvex::testing::run_in_application(argc, argv, "orvex-plugin-unload-host", [&] {
        before = threads();  // the host's own, JUCE's included
        Host host;
        juce::String error;
        // ORVEX_TEST_VST3_FOLDER names the bundles of another tree (an older build, say).
        const char* other = std::getenv("ORVEX_TEST_VST3_FOLDER");
        if (!host.scan(other != nullptr ? other : ORVEX_HOST_VST3_FOLDER, error)) {
            failure = error.toStdString();
            return 1;
        }
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
        std::vector<std::unique_ptr<EditorWindow>> windows;
        for (int i = 0; i < instances; ++i) {
            plugins.push_back(host.instantiate(48000.0, 256, error));
            if (plugins.back() == nullptr) {
                failure = error.toStdString();
                return 1;
            }
            Host::prepare(*plugins.back(), 48000.0, 256, true);
            windows.push_back(std::make_unique<EditorWindow>(*plugins.back()));
        }
        // The editors set their background work going.
        orvex::testing::pump_until(
            [&] {
                const auto names = new_threads(before);
                pools = static_cast<int>(std::count(names.begin(), names.end(), "Pool"));
                return pools >= 1;
            },
            60s);
        windows.clear();
        for (auto& plugin : plugins) plugin->releaseResources();
        plugins.clear();
        return 0;
    });
    const auto left = new_threads(before);
    std::printf("status %d %s\npools %d\nleft %zu: %s\nmapped %d\n", status, failure.c_str(), pools, left.size(),
                joined(left).c_str(), module_mapped() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// What a host run printed.
std::string run_host(int instances) {
    std::string printed;
    const std::string command = "'/proc/" + std::to_string(::getpid()) + "/exe' --host " + std::to_string(instances);
    if (FILE* child = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, child) != nullptr) printed += buffer;
        ::pclose(child);
    }
    return printed;
}

TEST(PluginUnload, no_thread_of_the_module_outlives_its_unload) {
    for (const int instances : {1, 5}) {
        SCOPED_TRACE(std::to_string(instances) + " instances");
        const std::string printed = run_host(instances);
        ASSERT_NE(printed.find("status 0"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("pools 0\n"), std::string::npos) << "the module started no pool: " << printed;
        EXPECT_NE(printed.find("left 0:"), std::string::npos) << printed;
    }
}

}  // namespace
}  // namespace orvex::plugin::host

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--host") return orvex::plugin::host::host_run(1, argv, std::atoi(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<orvex::plugin::app_test::VirtualDisplay> display;
    display.emplace();
    ::setenv("DISPLAY", display->name().c_str(), 1);
    const std::filesystem::path place = orvex::appliance::detail::create_private_temp_directory();
    std::filesystem::create_directories(place / "home");
    ::setenv("HOME", (place / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (place / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (place / "home/.config").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(place, ignored);
    return status;
}
