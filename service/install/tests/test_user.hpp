// The ordinary user the install tests install and run as (user ids from 1000: the ARM
// helper refuses ids below 500). Created once with a home folder; needs root.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>

namespace orvex::install_test {

inline constexpr const char* kUser = "orvex-install-test";

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;
};

inline bool test_user(User& user) {
    if (::getpwnam(kUser) == nullptr &&
        std::system("useradd --create-home --shell /bin/sh orvex-install-test >/dev/null 2>&1") != 0) {
        return false;
    }
    const passwd* entry = ::getpwnam(kUser);
    if (entry == nullptr || entry->pw_dir == nullptr) return false;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir;
    return user.uid >= 1000 && std::filesystem::is_directory(user.home);
}

}  // namespace orvex::install_test
