// orvex-native-arm-worker on its default engine, the translated dispatch (run under
// qemu-aarch64 on this host): the system call corpus, built as ARM and as Thumb, gives the same output and exit
// status as under qemu-arm, and fxguest inspects an effect as on the interpreter (with the
// statistics lines reaching the worker's own standard error).
#include <gtest/gtest.h>

#include "a32_test_process.hpp"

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

using a32_test::ProcResult;
using a32_test::exists;
using a32_test::run;

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kQemuArm = A32_QEMU_ARM;
const std::string kValgrind = A32_VALGRIND;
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

TEST_F(JitWorker, translated_arm_and_thumb_corpus_matches_qemu_arm) {
    if (!exists(kSysroot + "/bin/sys_hello_arm")) GTEST_SKIP() << "the armhf sub-build has not built the programs";
    for (const char *set : {"_arm", "_thumb"})
    for (const char *n : {"hello", "fileio", "threads", "robust", "signals", "fork_wait", "exec", "sockets", "proc"}) {
        const std::string prog = std::string("sys_") + n + set, path = kSysroot + "/bin/" + prog;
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

// Literals of code mapped shared without write permission, which a second, writable shared
// mapping of the same file page and a write by a child process change: every call reads
// the word the page holds then (A32, Thumb and Thumb-2 literal loads), translated as on
// qemu-arm. A literal taken into the translation would keep the first value.
TEST_F(JitWorker, literals_of_shared_code_read_what_other_mappings_wrote) {
    for (const char *prog : {"sys_litalias_arm", "sys_litalias_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        SCOPED_TRACE(prog);
        ProcResult ours = worker({"--sysroot", kSysroot, path}, {"TARVO_STATS=1"});
        EXPECT_EQ(0, ours.status) << ours.err;
        EXPECT_NE(std::string::npos, ours.out.find("\nliterals ok\n")) << ours.out;
        size_t at = ours.err.find("[tarvo stats] blocks_compiled=");
        ASSERT_NE(std::string::npos, at) << ours.err;
        EXPECT_NE('0', ours.err[at + strlen("[tarvo stats] blocks_compiled=")]) << ours.err;
        if (!kQemuArm.empty() && exists(kQemuArm)) {
            ProcResult ref = run({kQemuArm, "-L", kSysroot, path});
            EXPECT_EQ(ref.out, ours.out) << ours.err;
            EXPECT_EQ(ref.status, ours.status);
        }
    }
}

// The emulator run by valgrind: a tool that resumes a fault its client handled with
// registers that are not all current. The emulator write-protects the pages it translated
// code from and takes a store there as a fault; code memory written so (a block placed
// after code of the same page ran, an exit linked) would get wrong words, and the program
// would die in the dynamic loader. Dynamic programs, ARM and Thumb, one with threads, run
// translated as without the tool.
TEST_F(JitWorker, translated_programs_run_under_valgrind_running_the_emulator) {
    if (kValgrind.empty() || !exists(kValgrind)) GTEST_SKIP() << "valgrind is not installed";
    for (const char *prog : {"sys_hello_arm", "sys_hello_thumb", "sys_threads_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        SCOPED_TRACE(prog);
        ProcResult plain = worker({"--sysroot", kSysroot, path, "a"});
        ProcResult tool = run({kValgrind, "-q", "--tool=none", kQemuAarch64, kWorker, "--sysroot", kSysroot, path, "a"},
                              {"TARVO_STATS=1", "TARVO_EXEC_EMULATOR=" + kQemuAarch64}, 180);
        EXPECT_EQ(0, plain.status) << plain.err;
        EXPECT_EQ(plain.status, tool.status) << tool.err;
        EXPECT_EQ(plain.out, tool.out) << tool.err;
        EXPECT_NE(std::string::npos, tool.err.find("[tarvo stats] blocks_compiled=")) << tool.err;
    }
}

// Every way a guest ends by a signal it does not handle (a fault, an undefined
// instruction, a breakpoint, abort(), on the main thread or another one) ends as an exit
// does first: the statistics line on both engines and, translated, the translation
// cache saved. Under the differential tester a fault both engines agree on ends by its
// signal with the fault's line, as the guest alone does.
TEST_F(JitWorker, a_guest_ended_by_a_signal_prints_its_statistics_and_saves_its_cache_first) {
    const std::string path = kSysroot + "/bin/sys_faults_arm";
    if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built sys_faults_arm";
    struct Case {
        const char *arg;
        int status;
    } cases[] = {{"segv", 139}, {"bus", 135}, {"undef", 132}, {"trap-a32", 133},
                 {"abort", 134}, {"thread-segv", 139}, {"thread-trap", 133}};
    for (const Case &k : cases) {
        for (const char *mode : {"--interp", "--dbt"}) {
            SCOPED_TRACE(std::string(k.arg) + " " + mode);
            char tmpl[] = "/tmp/a32-endcache-XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(tmpl));
            const std::string cache = tmpl;
            const ProcResult r =
                    worker({"--cache", cache, mode, "--sysroot", kSysroot, path, k.arg}, {"TARVO_AUTO_AOT=1", "TARVO_STATS=1"});
            EXPECT_EQ(k.status, r.status) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("[tarvo stats] blocks_compiled=")) << r.err;
            bool saved = false;
            std::error_code ec;
            for (const auto &e : std::filesystem::recursive_directory_iterator(cache, ec))
                saved |= e.path().filename().string().rfind("tarvo-cache-", 0) == 0;
            if (std::string(mode) == "--dbt") {
                EXPECT_TRUE(saved) << "no cache saved under " << cache << "\n" << r.err;
            }
            std::filesystem::remove_all(cache, ec);
        }
    }
    const ProcResult lock = worker({"--difftest", "--sysroot", kSysroot, path, "segv"});
    EXPECT_EQ(139, lock.status) << lock.err;
    EXPECT_EQ("segv\n", lock.out);
    EXPECT_NE(std::string::npos, lock.err.find("tarvo: guest fault at 0x00000010\n")) << lock.err;
    EXPECT_EQ(std::string::npos, lock.err.find("DIVERGENCE")) << lock.err;
}

// A thread whose page another thread unmaps between the engine's check of the access and
// the access itself gets its own SIGSEGV (a handler of the program runs), on both engines,
// and a system call whose argument is on that page returns or fails with EFAULT: the
// worker never dies of the host's fault on the guest window.
TEST_F(JitWorker, a_page_unmapped_under_a_running_access_is_the_guests_fault_on_both_engines) {
    const std::string path = kSysroot + "/bin/sys_faults_arm";
    if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built sys_faults_arm";
    for (const std::string race : {"unmap-race", "call-race"}) {
        for (const char *mode : {"--interp", "--dbt"}) {
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(race + " " + mode + " round " + std::to_string(round));
                const ProcResult r = worker({mode, "--sysroot", kSysroot, path, race});
                EXPECT_EQ(0, r.status) << r.err;
                EXPECT_EQ(race + "\nwent on\n", r.out) << r.err;
                EXPECT_EQ(std::string::npos, r.err.find("tarvo: ")) << r.err;
            }
        }
    }
}

// Code rewritten in place while other threads run (each thread its own function on one
// page; one writer and three callers of one function): every call returns what was
// written last, translated and interpreted, as on ARM Linux.
TEST_F(JitWorker, code_rewritten_while_other_threads_run_returns_what_was_written) {
    for (const char *prog : {"sys_rewrite_arm", "sys_rewrite_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        for (const char *mode : {"--dbt", "--interp"}) {
            // the race of a caller with the writer's clearing takes a few runs to show
            for (const char *m : {"own", "shared", "shared", "shared"}) {
                SCOPED_TRACE(std::string(prog) + " " + mode + " " + m);
                const ProcResult r = worker({mode, "--sysroot", kSysroot, path, m});
                EXPECT_EQ(0, r.status) << r.out << r.err;
                EXPECT_EQ(std::string(m) + " right\n", r.out) << r.err;
            }
        }
    }
}

// A program built for ARMv8 with the cryptographic extension (AES, SHA-1, SHA-256 and
// polynomial products from the compiler's intrinsics) gives its known answers translated
// and interpreted, the same output in both, and (Thumb) no divergence in lock-step.
TEST_F(JitWorker, crypto_program_gives_its_known_answers_translated_and_interpreted) {
    for (const char *prog : {"sys_crypto_arm", "sys_crypto_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        SCOPED_TRACE(prog);
        ProcResult jit = worker({"--sysroot", kSysroot, path}, {"TARVO_STATS=1"});
        ProcResult interp = worker({"--interp", "--sysroot", kSysroot, path});
        EXPECT_EQ(0, jit.status) << jit.err;
        EXPECT_EQ(0, interp.status) << interp.err;
        EXPECT_NE(std::string::npos, jit.out.find("sha256 abc ba7816bf8f01cfea")) << jit.out;
        EXPECT_NE(std::string::npos, jit.out.find("\ncrypto ok\n")) << jit.out;
        EXPECT_EQ(interp.out, jit.out);
        EXPECT_NE(std::string::npos, jit.err.find("[tarvo stats] blocks_compiled=")) << jit.err;
        if (std::string(prog) == "sys_crypto_thumb") {
            ProcResult lock = worker({"--difftest", "--sysroot", kSysroot, path});
            EXPECT_EQ(0, lock.status) << lock.err;
            EXPECT_EQ(jit.out, lock.out);
            EXPECT_EQ(std::string::npos, lock.err.find("DIVERGENCE")) << lock.err;
        }
    }
}

// Status-register reads, the breakpoints of ARM Linux, an undefined instruction and a
// fault end each program as qemu-arm does (output and status; a fault's handler sees the
// kernel's si_code and address), and both engines write
// the same lines on standard error: the translator's own line for what kills the guest,
// none for a breakpoint.
TEST_F(JitWorker, traps_and_status_reads_behave_as_on_arm_linux_on_both_engines) {
    if (kQemuArm.empty() || !exists(kQemuArm)) GTEST_SKIP() << "qemu-arm-static is not installed";
    struct Case {
        const char *arg;
        const char *out;
        int status;
        const char *line;  // the translator's line on standard error ("" for none)
    } cases[] = {
        {"apsr", "a32 60080010\nthumb 60080010\n", 0, ""},
        {"trap-a32", "trap-a32\n", 133, ""},
        {"trap-t16", "trap-t16\n", 133, ""},
        {"trap-t32", "trap-t32\n", 133, ""},
        {"caught-trap-a32", "trap-a32\ncaught SIGTRAP\nresumed\n", 0, ""},
        {"caught-trap-t16", "trap-t16\ncaught SIGTRAP\nresumed\n", 0, ""},
        {"caught-trap-t32", "trap-t32\ncaught SIGTRAP\nresumed\n", 0, ""},
        {"undef", "undef\n", 132, "tarvo: aborting on exit_reason=4 at guest pc=0x"},
        {"segv", "segv\n", 139, "tarvo: guest fault at 0x00000010\n"},
        {"jump", "jump\n", 139, "tarvo: guest fault at 0x00000010\n"},
        {"bus", "bus\n", 135, "tarvo: guest fault at 0x"},
        {"caught-bus", "bus\ncaught SIGBUS\n", 0, ""},
        // a fatal signal on another thread ends the whole process by that signal
        {"thread-segv", "thread-segv\n", 139, "tarvo: guest fault at 0x00000010\n"},
        {"thread-trap", "thread-trap\n", 133, ""},
        {"abort", "abort\n", 134, ""},
        // the si_code of ARM Linux: SEGV_ACCERR, SEGV_MAPERR, BUS_ADRERR
        {"code-store", "SIGSEGV code 2 at the address\n", 0, ""},
        {"code-unmapped", "SIGSEGV code 1 at the address\n", 0, ""},
        {"code-bus", "SIGBUS code 2\n", 0, ""},
    };
    for (const char *prog : {"sys_faults_arm", "sys_faults_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(prog) + " " + k.arg);
            const ProcResult ref = run({kQemuArm, "-L", kSysroot, path, k.arg});
            ASSERT_EQ(k.out, ref.out);
            ASSERT_EQ(k.status, ref.status);
            const ProcResult jit = worker({"--sysroot", kSysroot, path, k.arg});
            const ProcResult interp = worker({"--interp", "--sysroot", kSysroot, path, k.arg});
            EXPECT_EQ(k.out, jit.out) << jit.err;
            EXPECT_EQ(k.status, jit.status) << jit.err;
            EXPECT_EQ(k.out, interp.out) << interp.err;
            EXPECT_EQ(k.status, interp.status) << interp.err;
            EXPECT_EQ(jit.err, interp.err);
            const size_t at = jit.err.find("tarvo: ");
            if (!*k.line) {
                EXPECT_EQ(std::string::npos, at) << jit.err;
            } else {
                EXPECT_EQ(at, jit.err.find(k.line)) << jit.err;
                EXPECT_EQ(std::string::npos, jit.err.find("tarvo: ", at + 1)) << "one line: " << jit.err;
            }
        }
    }
}

TEST_F(JitWorker, translator_diagnostics_reach_the_original_stderr_when_the_guest_redirects_its_own) {
    for (const char *prog : {"sys_diag_arm", "sys_diag_thumb"}) {
        const std::string path = kSysroot + "/bin/" + prog;
        if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << prog;
        SCOPED_TRACE(prog);
        ProcResult r = worker({"--sysroot", kSysroot, path}, {"TARVO_STATS=1"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("unknown call returned -1\n", r.out);
        EXPECT_NE(std::string::npos, r.err.find("tarvo: unimplemented ARM EABI syscall 1911 (0x777)")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("[tarvo stats] blocks_compiled=")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("the guest's own standard error")) << r.err;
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
    // fxguest points its standard error at /dev/null: the statistics still arrive.
    ProcResult jit = worker(args, {"TARVO_STATS=1"});
    std::vector<std::string> interp_args = args;
    interp_args.insert(interp_args.begin(), "--interp");
    ProcResult interp = worker(interp_args);
    fs::remove_all(root);
    EXPECT_EQ(0, jit.status) << jit.err;
    EXPECT_EQ(interp.status, jit.status);
    EXPECT_EQ(interp.out, jit.out);
    EXPECT_NE(std::string::npos, jit.out.find("\"status\":\"ok\"")) << jit.out;
    EXPECT_NE(std::string::npos, jit.err.find("[tarvo stats] blocks_compiled=")) << jit.err;
    EXPECT_NE(std::string::npos, jit.err.find("[tarvo stats-ext] ")) << jit.err;
}

// Floating-point and NEON kernels at -O3 for three FPUs, in ARM and Thumb, under every
// FPSCR mode: the interpreter and the translator print what qemu-arm prints (result
// hashes and the cumulative flags of each kernel).
TEST_F(JitWorker, vector_kernels_give_the_results_and_flags_of_qemu_arm_interpreted_and_translated) {
    const std::string root = std::string(A32_GUEST_PROGRAMS_DIR) + "/NativeArmSysroot";
    if (kQemuArm.empty() || !exists(kQemuArm)) GTEST_SKIP() << "qemu-arm-static is not installed";
    for (const char *fpu : {"neon", "vfpv4", "armv8"})
        for (const char *mode : {"arm", "thumb"}) {
            const std::string path = root + "/bin/guest_vec_" + fpu + "_" + mode;
            if (!exists(path)) GTEST_SKIP() << "the armhf sub-build has not built " << path;
            SCOPED_TRACE(path);
            ProcResult ref = run({kQemuArm, "-L", root, path});
            ASSERT_EQ(0, ref.status);
            ASSERT_NE(std::string::npos, ref.out.find("guest vector kernels done"));
            for (const char *engine : {"--interp", "--dbt"}) {
                SCOPED_TRACE(engine);
                ProcResult ours = worker({engine, "--sysroot", root, path});
                EXPECT_EQ(0, ours.status) << ours.err;
                EXPECT_EQ(ref.out, ours.out) << ours.err;
            }
        }
}

}  // namespace
