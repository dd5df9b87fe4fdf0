#include "contained_spawn.hpp"

#include <mutex>
#include <unistd.h>

namespace orvex::appliance::platform {
namespace {

constexpr const char* kLauncherName = "orvex-appliance-sandbox";

struct Setting {
    std::mutex mutex;
    std::string path;
};

Setting& setting() {
    static Setting instance;
    return instance;
}

std::string beside_executable() {
    std::string buffer(4096, '\0');
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return {};  // no executable path: the spawn fails rather than search PATH
    buffer.resize(static_cast<std::size_t>(got));
    const auto slash = buffer.find_last_of('/');
    return buffer.substr(0, slash + 1) + kLauncherName;
}

}  // namespace

std::string sandbox_program() {
    Setting& s = setting();
    const std::lock_guard lock(s.mutex);
    if (s.path.empty()) s.path = beside_executable();
    return s.path;
}

void set_sandbox_program(std::string path) {
    Setting& s = setting();
    const std::lock_guard lock(s.mutex);
    s.path = std::move(path);
}

int close_other_descriptors(posix_spawn_file_actions_t* actions) noexcept {
    return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace orvex::appliance::platform
