// The ordinary user the install tests install and run as (user ids from 1000: the ARM
// helper refuses ids below 500). Created once with a home folder; needs root.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace orvex::install_test {

inline constexpr const char* kUser = "orvex-install-test";

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;
};

// The user, its home and its engine folder are one per machine, and test programs of other
// build trees may run beside this one (each empties the user's folders as it starts): the
// first call waits for a machine-wide lock that this program then holds until it exits
// (without a lock folder, tests run as before).
inline void hold_test_user() {
    [[maybe_unused]] static int const held = [] {
        int const fd = ::open("/run/lock/orvex-install-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "waiting for another test program that uses %s\n", kUser);
            if (::flock(fd, LOCK_EX) != 0) {
                ::close(fd);
                return -1;
            }
        }
        return fd;
    }();
}

inline bool test_user(User& user) {
    hold_test_user();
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
