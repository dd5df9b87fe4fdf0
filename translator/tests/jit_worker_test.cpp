// orvex-native-arm-worker on its default engine, the translated dispatch (run under
// qemu-aarch64 on this host): the A32 system call corpus gives the same output and exit
// status as under qemu-arm, and fxguest inspects an effect as on the interpreter.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct ProcResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Runs argv with extra environment entries; kills it after timeout_s seconds.
ProcResult run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {},
        int timeout_s = 120) {
    ProcResult r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "TARVO_", 6) != 0 && strncmp(*e, "ORVEX_NATIVE_ARM_", 17) != 0) env.push_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> a, e;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    time_t deadline = time(nullptr) + timeout_s;
    while (open_count > 0) {
        int n = poll(p, 2, 1000);
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)k);
            }
        }
    }
    for (auto &q : p)
        if (q.fd >= 0) close(q.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kQemuArm = A32_QEMU_ARM;
const std::string kPrograms = A32_SYSCALL_PROGRAMS_DIR;
const std::string kSysroot = kPrograms + "/SyscallSysroot";
const std::string kFxguest = A32_FXGUEST_PATH;
const std::string kIrEffect = A32_IR_EFFECT_PATH;
const std::string kArmhfLibs = A32_ARMHF_USERSPACE;

std::string read_file(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class JitWorker : public ::testing::Test {
protected:
    void SetUp() override {
        if (kQemuAarch64.empty() || !exists(kQemuAarch64)) GTEST_SKIP() << "qemu-aarch64-static is not installed";
        if (!exists(kWorker)) GTEST_SKIP() << "the aarch64 sub-build has not built " << kWorker;
    }
    ProcResult worker(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), kWorker);
        args.insert(args.begin(), kQemuAarch64);
        env.push_back("TARVO_EXEC_EMULATOR=" + kQemuAarch64);
        return run(args, env);
    }
};

TEST_F(JitWorker, translated_a32_corpus_matches_qemu_arm) {
    if (!exists(kSysroot + "/bin/sys_hello_arm")) GTEST_SKIP() << "the armhf sub-build has not built the programs";
    for (const char *n : {"hello", "fileio", "threads", "robust", "signals", "fork_wait", "exec", "sockets", "proc"}) {
        const std::string prog = std::string("sys_") + n + "_arm", path = kSysroot + "/bin/" + prog;
        SCOPED_TRACE(prog);
        ProcResult ours = worker({"--sysroot", kSysroot, path, "a", "b c"}, {"TARVO_STATS=1"});
        const std::string expected_file = kPrograms + "/expected/" + n + ".txt";
        ProcResult ref;
        if (exists(expected_file)) {
            ref.out = read_file(expected_file);
            ref.status = 0;
        } else {
            if (kQemuArm.empty() || !exists(kQemuArm)) GTEST_SKIP() << "qemu-arm-static is not installed";
            ref = run({kQemuArm, "-L", kSysroot, path, "a", "b c"});
        }
        EXPECT_EQ(ref.out, ours.out) << "stderr of the worker:\n" << ours.err;
        EXPECT_EQ(ref.status, ours.status) << "stderr of the worker:\n" << ours.err;
        // the translated engine ran, with blocks compiled and chained
        size_t at = ours.err.find("[tarvo stats] blocks_compiled=");
        ASSERT_NE(std::string::npos, at) << ours.err;
        EXPECT_NE('0', ours.err[at + strlen("[tarvo stats] blocks_compiled=")]) << ours.err;
    }
}

TEST_F(JitWorker, fxguest_inspects_the_impulse_response_effect_as_on_the_interpreter) {
    for (const std::string &need : {kFxguest, kIrEffect, kSysroot + "/lib/libc.so.6", kArmhfLibs + "/libstdc++.so.6"})
        if (!exists(need)) GTEST_SKIP() << "cross output missing: " << need;
    const fs::path root = fs::path(A32_TEST_WORK_DIR) / ("JitSysroot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(kSysroot + "/lib", root / "lib", fs::copy_options::recursive);
    fs::copy_file(kArmhfLibs + "/libstdc++.so.6", root / "lib/libstdc++.so.6");
    fs::copy_file(kFxguest, root / "fxguest");
    fs::copy_file(kIrEffect, root / "orvex-veltrix-ir.so");
    fs::permissions(root / "fxguest", fs::perms::owner_all, fs::perm_options::add);
    const std::vector<std::string> args = {"--sysroot", root.string(), (root / "fxguest").string(), "inspect",
                                           "--effect", "/orvex-veltrix-ir.so"};
    ProcResult jit = worker(args);
    std::vector<std::string> interp_args = args;
    interp_args.insert(interp_args.begin(), "--interp");
    ProcResult interp = worker(interp_args);
    fs::remove_all(root);
    EXPECT_EQ(0, jit.status) << jit.err;
    EXPECT_EQ(interp.status, jit.status);
    EXPECT_EQ(interp.out, jit.out);
    EXPECT_NE(std::string::npos, jit.out.find("\"status\":\"ok\"")) << jit.out;
}

}  // namespace
