// Model workers refuse to run as root, and the service starts them only for a normal user:
// a root test run runs the tests in a child process of an unprivileged user. Every test gets a scratch directory
// owned by that user under this program's working directory (not under the world-writable
// /tmp, so that worker copies placed there pass the executable checks).
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

// True when `path` and every folder above it pass the worker's path rules: real
// directories of root or this user that neither the group nor others may write.
bool acceptable_base(const std::string& path) {
    std::filesystem::path step = path;
    for (;;) {
        struct stat st{};
        if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            (st.st_uid != 0 && st.st_uid != ::geteuid())) {
            return false;
        }
        if (step == step.root_path() || step.parent_path() == step) return true;
        step = step.parent_path();
    }
}

// Where the scratch directory goes, whatever folder the checkout lies in (a clone under
// the world-writable /tmp among them): /run for root, the home folder otherwise, and the
// working directory only when neither passes the rules.
std::string scratch_base(const char* working_directory) {
    if (::geteuid() == 0 && acceptable_base("/run")) return "/run";
    if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr) {
        char home[PATH_MAX];
        if (::realpath(user->pw_dir, home) != nullptr && acceptable_base(home)) return home;
    }
    return working_directory;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
    char real[PATH_MAX];
    if (::realpath(cwd, real) == nullptr) return 2;
    std::string scratch = scratch_base(real) + "/native-model-scratch-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    ::chmod(scratch.c_str(), 0755);
    if (::geteuid() == 0) {
        // The tests run in a child that drops its privileges; this parent removes the
        // scratch directory afterwards (its root-owned parent directory is not writable
        // by the unprivileged user). The worker programs are opened first: the
        // unprivileged user may not be able to read the build tree.
#ifdef ORVEX_FAKE_MODEL_WORKER
        native_model_test::open_worker_before_dropping_privileges(ORVEX_FAKE_MODEL_WORKER);
#endif
#ifdef ORVEX_MODEL_WORKER
        native_model_test::open_worker_before_dropping_privileges(ORVEX_MODEL_WORKER);
#endif
        const uid_t uid = native_model_test::kTestUid;
        const gid_t gid = native_model_test::kTestGid;
        if (::chown(scratch.c_str(), uid, gid) != 0) {
            std::perror("chown");
            return 2;
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 2;
        }
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::perror("dropping privileges");
            std::_Exit(2);
        }
    }
    native_model_test::set_scratch_root(scratch);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
}
