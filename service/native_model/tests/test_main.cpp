// Model workers refuse to run as root, and the service starts them only for a normal user:
// a root test run runs the tests in a child process of an unprivileged user. Every test gets a scratch directory
// owned by that user under a folder whose ancestors pass the executable checks (never the
// build tree, which may lie under the world-writable /tmp), so that worker copies placed
// there are accepted.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/safe_test_folder.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string scratch;
    try {
        scratch = orvex::platform::testing::make_safe_test_folder("orvex-native-model-tests").string();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    native_model_test::set_scratch_root(scratch);
    // Copy the programs the tests start while this process can still read the build tree
    // (the unprivileged child may not: under a home folder of mode 0700, say).
    try {
#ifdef ORVEX_FAKE_MODEL_WORKER
        native_model_test::staged_program(ORVEX_FAKE_MODEL_WORKER);
#endif
#ifdef ORVEX_MODEL_WORKER
        native_model_test::staged_program(ORVEX_MODEL_WORKER);
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "staging the worker programs: %s\n", e.what());
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
        return 2;
    }
    if (::geteuid() == 0) {
        // The tests run in a child that drops its privileges; this parent removes the
        // scratch directory afterwards (its root-owned parent directory is not writable
        // by the unprivileged user).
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
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
}
