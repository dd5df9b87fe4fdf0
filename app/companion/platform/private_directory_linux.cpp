#include "app/companion/platform/private_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::plugin::hosted_commerce::platform {

std::string private_directory_path() {
    return std::string(private_temp_root) + "/orvex-commerce-" + std::to_string(getuid()) + "-production";
}

bool prepare_private_directory(const std::string& path, bool create) {
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 07777) == 0700;
}

}  // namespace orvex::plugin::hosted_commerce::platform
