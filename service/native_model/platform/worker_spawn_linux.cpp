#include "native_model/platform/worker_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>

// posix_spawn with file actions that name every descriptor the child keeps; glibc's
// addclosefrom closes the rest (the macOS build closes them with a spawn attribute).
namespace orvex::service::native_model::platform {

pid_t spawn_worker(const std::string& path, int link, int asset, const std::vector<std::string>& environment) noexcept {
    if (link < 5 || asset < 5 || link == asset) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> env;
    std::vector<std::string> env_copy;
    try {
        env_copy = environment;
        for (std::string& e : env_copy) env.push_back(e.data());
        env.push_back(nullptr);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    std::string program = path;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    int rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &no_signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &default_signals);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, link, 3);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, asset, 4);
    if (rc == 0) rc = posix_spawn_file_actions_addclose(&actions, link);
    if (rc == 0) rc = posix_spawn_file_actions_addclose(&actions, asset);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace orvex::service::native_model::platform
