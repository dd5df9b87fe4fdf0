#include "platform/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvex::platform {

std::filesystem::path user_data_folder() {
    constexpr const char* folder = "Orvex Audio Desktop";
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / folder;
    }
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return std::filesystem::path(found->pw_dir) / ".local" / "share" / folder;
}

std::filesystem::path earlier_user_data_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return {};
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    const std::filesystem::path earlier = std::filesystem::path(home) / ".local" / "share" / "Orvex Audio Desktop";
    if (earlier.lexically_normal() == user_data_folder().lexically_normal()) return {};
    return earlier;
}

}  // namespace orvex::platform
