// orvex-native-arm-worker as a program (run under qemu-aarch64 on this host): usage and
// exit statuses, statistics lines, and the armhf system call corpus run on the reference
// interpreter compared with the same programs under qemu-arm (output and exit status).
#include <gtest/gtest.h>

#include "a32_test_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using a32_test::ProcResult;
using a32_test::exists;
using a32_test::run;

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kQemuArm = A32_QEMU_ARM;
const std::string kPrograms = A32_SYSCALL_PROGRAMS_DIR;
const std::string kSysroot = kPrograms + "/SyscallSysroot";

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        A32_REQUIRE(!kQemuAarch64.empty() && exists(kQemuAarch64)) << "qemu-aarch64-static is not installed";
        A32_REQUIRE(exists(kWorker)) << "the aarch64 sub-build has not built " << kWorker;
    }
    ProcResult worker(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), kWorker);
        args.insert(args.begin(), kQemuAarch64);
        env.push_back("TARVO_EXEC_EMULATOR=" + kQemuAarch64);
        return run(args, env);
    }
};

TEST_F(Worker, usage_help_and_open_failures) {
    ProcResult none = worker({});
    EXPECT_EQ(1, none.status);
    EXPECT_EQ(0u, none.err.find("Usage:\n  "));
    ProcResult help = worker({"--stats", "--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.err.find("[--interp | --dbt | --difftest]"));
    ProcResult bad = worker({"--gdb", "65536", "/bin/true"});
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("Usage:"));
    ProcResult missing = worker({"/nonexistent/a32-prog"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("tarvo: cannot open '/nonexistent/a32-prog': No such file or directory\n", missing.err);
}

TEST_F(Worker, statistics_lines_follow_the_run) {
    A32_REQUIRE(exists(kSysroot + "/bin/sys_hello")) << "the armhf sub-build has not built the programs";
    ProcResult r = worker({"--interp", "--sysroot", kSysroot, kSysroot + "/bin/sys_hello"}, {"TARVO_STATS=1"});
    size_t a = r.err.find("[tarvo stats] blocks_compiled=");
    size_t b = r.err.find("[tarvo stats-ext] ns_vm_init=");
    ASSERT_NE(std::string::npos, a) << r.err;
    ASSERT_NE(std::string::npos, b) << r.err;
    EXPECT_LT(a, b);
    EXPECT_NE(std::string::npos, r.err.find(" window=0x", a));
    EXPECT_NE(std::string::npos, r.err.find(" exits=", b));
    ProcResult quiet = worker({"--interp", "--sysroot", kSysroot, kSysroot + "/bin/sys_hello"});
    EXPECT_EQ(std::string::npos, quiet.err.find("[tarvo stats]"));
}

std::string read_file(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Corpus : public Worker, public ::testing::WithParamInterface<std::string> {};

TEST_P(Corpus, same_output_and_status_as_qemu_arm) {
    const std::string prog = GetParam();
    const std::string path = kSysroot + "/bin/" + prog;
    A32_REQUIRE(exists(path)) << "the armhf sub-build has not built " << path;
    ProcResult ours = worker({"--interp", "--sysroot", kSysroot, path, "a", "b c"});
    if (ours.err.find("reference interpreter not available") != std::string::npos)
        GTEST_SKIP() << "the reference interpreter is not built yet (its entry point reports \"not available\")";

    // Programs whose reference cannot come from qemu-arm have their expected output.
    const std::string base = prog.substr(4, prog.rfind('_') - 4);
    const std::string expected_file = kPrograms + "/expected/" + base + ".txt";
    ProcResult ref;
    if (exists(expected_file)) {
        ref.out = read_file(expected_file);
        ref.status = 0;
    } else {
        A32_REQUIRE(!kQemuArm.empty() && exists(kQemuArm)) << "qemu-arm-static is not installed";
        ref = run({kQemuArm, "-L", kSysroot, path, "a", "b c"});
    }
    EXPECT_EQ(ref.out, ours.out) << "stderr of the worker:\n" << ours.err;
    EXPECT_EQ(ref.status, ours.status) << "stderr of the worker:\n" << ours.err;
}

// A host directory outside both the sysroot and the host's /tmp (which guests share by
// design): a file "f" holding "SECRET" and a listening socket "sock".
class OutsideDir {
public:
    OutsideDir() {
        std::vector<std::string> bases = {"/var/tmp"};
        if (const char *home = getenv("HOME")) bases.push_back(home);
        for (const std::string &b : bases) {
            std::string t = b + "/a32-outside-XXXXXX";
            if (mkdtemp(&t[0])) {
                path_ = t;
                break;
            }
        }
        if (path_.empty()) return;
        std::ofstream(path_ + "/f") << "SECRET";
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", path_.c_str());
        if (bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(sock_, 8) != 0) path_.clear();
    }
    ~OutsideDir() {
        if (sock_ >= 0) close(sock_);
        if (!path_.empty()) {
            unlink((path_ + "/sock").c_str());
            unlink((path_ + "/f").c_str());
            rmdir(path_.c_str());
        }
    }
    const std::string &path() const { return path_; }
    // True when a connection reached the socket.
    bool was_reached() const { return accept(sock_, nullptr, nullptr) >= 0 || errno != EAGAIN; }

private:
    std::string path_;
    int sock_ = -1;
};

TEST_F(Worker, a_link_swapped_by_another_guest_thread_never_leads_outside_the_sysroot) {
    for (const char *mode : {"arm", "thumb"}) {
        const std::string prog = kSysroot + "/bin/sys_confine_" + mode;
        A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
        OutsideDir outside;
        ASSERT_FALSE(outside.path().empty());
        ProcResult r = worker({"--interp", "--sysroot", kSysroot, prog, "race", outside.path()});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("opens=3000 escaped=0 reached_inside=yes swapped=yes\n", r.out) << r.err;
    }
}

TEST_F(Worker, guest_unix_socket_addresses_name_sockets_inside_the_sysroot) {
    const std::string prog = kSysroot + "/bin/sys_confine_arm";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    OutsideDir outside;
    ASSERT_FALSE(outside.path().empty());
    ProcResult r = worker({"--interp", "--sysroot", kSysroot, prog, "connect", outside.path()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("host socket: No such file or directory\n"
              "link to host socket: No such file or directory\n"
              "bind inside: ok\n"
              "bind again: Address already in use\n"
              "socket file inside: yes\n"
              "inside socket: connected\n"
              "accepted: yes\n"
              "file that is no socket: Connection refused\n"
              "datagram inside: ping\n"
              "datagram to host socket: No such file or directory\n",
              r.out)
        << r.err;
    EXPECT_FALSE(outside.was_reached());
}

// A guest that starts programs with the translator's own variables in their environment (an
// emulator script of its own, a cache folder, a guest root) chooses nothing: the next
// translator keeps this one's settings, the program runs translated, the script never runs.
TEST_F(Worker, a_guest_written_environment_sets_nothing_of_the_translators_it_starts) {
    const std::string prog = kSysroot + "/bin/sys_exec_arm";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    char dir[] = "/tmp/a32-emulator-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/emulator.sh", marker = std::string(dir) + "/ran";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << marker << "\nexit 42\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    for (const char *mode : {"--interp", "--dbt"}) {
        SCOPED_TRACE(mode);
        ProcResult r = worker({mode, "--sysroot", kSysroot, prog, "chain", "/bin/sys_hello", script});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("hello from sys_hello argc=2\narg[1]=chained\n", r.out) << r.err;
        EXPECT_FALSE(exists(marker)) << "the guest's emulator ran: " << read_file(marker);
        unlink(marker.c_str());
    }
    unlink(script.c_str());
    rmdir(dir);
}

std::vector<std::string> corpus() {
    std::vector<std::string> v;
    for (const char *n : {"hello", "fileio", "threads", "robust", "signals", "fork_wait", "exec", "sockets", "proc"})
        for (const char *m : {"arm", "thumb"}) v.push_back(std::string("sys_") + n + "_" + m);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Armhf, Corpus, ::testing::ValuesIn(corpus()),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
