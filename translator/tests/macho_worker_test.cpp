// iOS programs under orvex-native-arm-worker (run under qemu-aarch64): the corpus of ours
// (Thumb and ARM builds, two libraries of ours, LC_UNIXTHREAD with initializers, an image
// without dyld information, a fat file, and a program linked by ld64.lld) to its exit
// status with standard output identical to the armhf Linux build under qemu-arm; the
// lock-step comparison without a divergence; every malformed image ends with status 1
// and the loader's line.
#include <gtest/gtest.h>

#include "a32_test_process.hpp"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using a32_test::ProcResult;
using a32_test::exists;
using a32_test::run;

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kQemuArm = A32_QEMU_ARM;
const std::string kCorpus = A32_IOS_CORPUS_DIR;
const std::string kFixtures = A32_MACHO_FIXTURES_DIR;
const std::string kGolden = A32_IOS_GOLDEN_DIR;

class IosWorker : public ::testing::Test {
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
    ProcResult reference(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kQemuArm, kCorpus + "/corpus_linux"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

struct CorpusRun {
    const char *program;
    const char *mode;
    std::vector<std::string> args;
    int status;
};

class IosCorpus : public IosWorker, public ::testing::WithParamInterface<CorpusRun> {};

TEST_P(IosCorpus, prints_what_the_linux_build_prints_and_exits_alike) {
    const CorpusRun &c = GetParam();
    const std::string prog = kCorpus + "/" + c.program;
    A32_REQUIRE(exists(prog) && exists(kCorpus + "/corpus_linux")) << "the armhf sub-build has not built " << prog;
    A32_REQUIRE(!kQemuArm.empty() && exists(kQemuArm)) << "qemu-arm-static is not installed";
    std::vector<std::string> argv = {c.mode, prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcResult ours = worker(argv);
    ProcResult ref = reference(c.args);
    EXPECT_EQ(ref.status, c.status);
    EXPECT_EQ(ours.status, c.status) << ours.err;
    EXPECT_EQ(ours.out, ref.out) << ours.err;
    EXPECT_EQ(ours.err.find("DIVERGENCE"), std::string::npos) << ours.err;
    EXPECT_NE(ours.out.find("lib_b_initialised=102\n"), std::string::npos);
}

std::vector<CorpusRun> corpus_runs() {
    std::vector<CorpusRun> runs;
    for (const char *prog : {"corpus_thumb", "corpus_arm", "corpus_thread", "corpus_classic", "corpus_fat"})
        for (const char *mode : {"--interp", "--dbt"}) runs.push_back({prog, mode, {"x", "y z"}, 3});
    runs.push_back({"corpus_thumb", "--dbt", {"quick"}, 44});     // _exit(300)
    // lock-step, no divergence: every corpus program is single-threaded
    for (const char *prog : {"corpus_arm", "corpus_thread", "corpus_classic", "corpus_fat"})
        runs.push_back({prog, "--difftest", {"x"}, 3});
    runs.push_back({"corpus_thumb", "--difftest", {"quick"}, 44});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Programs, IosCorpus, ::testing::ValuesIn(corpus_runs()),
                         [](const ::testing::TestParamInfo<CorpusRun> &i) {
                             std::string n = std::string(i.param.program) + "_" + (i.param.mode + 2) + "_" +
                                             std::to_string(i.index);
                             return n;
                         });

// The BSD calls program: the portable part prints what the Linux build prints under
// qemu-arm, the part only Darwin has prints its golden file, each in a fresh folder.
class Folder {
public:
    Folder() {
        char t[] = "/tmp/a32-bsd-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~Folder() {
        if (!path.empty())
            nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
                 FTW_DEPTH | FTW_PHYS);
    }
    std::string path;
};

struct BsdRun {
    const char *program;
    const char *mode;
};

class IosBsdCorpus : public IosWorker, public ::testing::WithParamInterface<BsdRun> {
protected:
    void SetUp() override {
        IosWorker::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        A32_REQUIRE(exists(kCorpus + "/" + GetParam().program) && exists(kCorpus + "/bsd_linux")) << "the armhf sub-build has not built the bsd programs";
        A32_REQUIRE(!kQemuArm.empty() && exists(kQemuArm)) << "qemu-arm-static is not installed";
    }
};

TEST_P(IosBsdCorpus, portable_part_matches_the_linux_build_and_darwin_part_its_golden_file) {
    const BsdRun &b = GetParam();
    const std::string prog = kCorpus + "/" + b.program;
    Folder ref_dir, our_dir;
    ASSERT_FALSE(ref_dir.path.empty());
    ProcResult ref = run({kQemuArm, kCorpus + "/bsd_linux", ref_dir.path});
    ASSERT_EQ(ref.status, 0);
    ProcResult ours = worker({b.mode, prog, our_dir.path});
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, ref.out) << ours.err;
    EXPECT_EQ(ours.err.find("DIVERGENCE"), std::string::npos) << ours.err;
    std::ifstream golden(kGolden + "/bsd_own.txt");
    ASSERT_TRUE(golden) << kGolden;
    std::stringstream want;
    want << golden.rdbuf();
    ProcResult own = worker({b.mode, prog, "own", our_dir.path, kCorpus + "/bsd_linux"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, want.str()) << own.err;
    EXPECT_EQ(own.err.find("DIVERGENCE"), std::string::npos) << own.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, IosBsdCorpus,
                         ::testing::Values(BsdRun{"bsd_thumb", "--interp"}, BsdRun{"bsd_thumb", "--dbt"},
                                           BsdRun{"bsd_arm", "--interp"}, BsdRun{"bsd_arm", "--dbt"},
                                           BsdRun{"bsd_thumb", "--difftest"}, BsdRun{"bsd_arm", "--difftest"}),
                         [](const ::testing::TestParamInfo<BsdRun> &i) {
                             return std::string(i.param.program) + "_" + (i.param.mode + 2);
                         });

// The libc program: stdio, heap, strings, qsort, pthreads and signals through the synthetic
// libSystem print what the Linux build prints under qemu-arm and exit alike; the lock-step
// comparison runs it without its threads; the Mach semaphores print their golden file.
struct LibcRun {
    const char *program;
    const char *mode;
    bool single;
};

class IosLibcCorpus : public IosWorker, public ::testing::WithParamInterface<LibcRun> {
protected:
    void SetUp() override {
        IosWorker::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        A32_REQUIRE(exists(kCorpus + "/" + GetParam().program) && exists(kCorpus + "/libc_linux")) << "the armhf sub-build has not built the libc programs";
        A32_REQUIRE(!kQemuArm.empty() && exists(kQemuArm)) << "qemu-arm-static is not installed";
    }
};

TEST_P(IosLibcCorpus, prints_what_the_linux_build_prints_and_its_own_part_its_golden_file) {
    const LibcRun &l = GetParam();
    Folder ref_dir, our_dir;
    ASSERT_FALSE(ref_dir.path.empty());
    std::vector<std::string> ref_args = {kQemuArm, kCorpus + "/libc_linux", ref_dir.path};
    std::vector<std::string> our_args = {l.mode, kCorpus + "/" + l.program, our_dir.path};
    if (l.single) ref_args.push_back("single"), our_args.push_back("single");
    ProcResult ref = run(ref_args);
    ASSERT_EQ(ref.status, 7);
    ProcResult ours = worker(our_args);
    EXPECT_EQ(ours.status, 7) << ours.err;
    EXPECT_EQ(ours.out, ref.out) << ours.err;
    EXPECT_EQ(ours.err.find("DIVERGENCE"), std::string::npos) << ours.err;
    if (l.single) return;
    std::ifstream golden(kGolden + "/libc_own.txt");
    ASSERT_TRUE(golden) << kGolden;
    std::stringstream want;
    want << golden.rdbuf();
    ProcResult own = worker({l.mode, kCorpus + "/" + l.program, "own"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, want.str()) << own.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, IosLibcCorpus,
                         ::testing::Values(LibcRun{"libc_thumb", "--interp", false}, LibcRun{"libc_thumb", "--dbt", false},
                                           LibcRun{"libc_arm", "--interp", false}, LibcRun{"libc_arm", "--dbt", false},
                                           LibcRun{"libc_thumb", "--difftest", true},
                                           LibcRun{"libc_arm", "--difftest", true}),
                         [](const ::testing::TestParamInfo<LibcRun> &i) {
                             return std::string(i.param.program) + "_" + (i.param.mode + 2);
                         });

// Programs built by clang for armv7-apple-ios (Apple's calling convention: doubles and long
// longs at every argument position, and the rest of the program) print what the same
// sources print as an armhf Linux program, end with its status, and lock-step shows no
// divergence.
struct AppleRun {
    const char *program;
    const char *mode;
    const char *variant;  // "" (returns 3), "exit" (4, after the atexit handler), "_exit" (5), "single"
    int status;
};

class IosAppleCorpus : public IosWorker, public ::testing::WithParamInterface<AppleRun> {};

TEST_P(IosAppleCorpus, prints_what_the_linux_build_prints) {
    const AppleRun &a = GetParam();
    const std::string prog = kCorpus + "/" + a.program, ref_prog = kCorpus + "/apple_linux";
    A32_REQUIRE(exists(prog)) << "clang or the armhf sub-build missing: " << prog;
    A32_REQUIRE(!kQemuArm.empty() && exists(kQemuArm)) << "qemu-arm-static is not installed";
    Folder ours_dir, ref_dir;
    std::vector<std::string> ours_args = {a.mode, prog, ours_dir.path}, ref_args = {kQemuArm, ref_prog, ref_dir.path};
    if (*a.variant) ours_args.push_back(a.variant), ref_args.push_back(a.variant);
    ProcResult ours = worker(ours_args);
    ProcResult ref = run(ref_args);
    EXPECT_EQ(ref.status, a.status) << ref.err;
    EXPECT_EQ(ours.status, a.status) << ours.err;
    EXPECT_EQ(ours.out, ref.out) << ours.err;
    EXPECT_EQ(ours.err.find("DIVERGENCE"), std::string::npos) << ours.err;
    EXPECT_NE(ours.out.find("p5 1 2 3 4 5 123457 -42 6\n"), std::string::npos) << ours.out;
}

std::vector<AppleRun> apple_runs() {
    std::vector<AppleRun> runs;
    for (const char *prog : {"apple_thumb", "apple_arm", "apple_mixed"}) {
        for (const char *mode : {"--interp", "--dbt"}) runs.push_back({prog, mode, "", 3});
        runs.push_back({prog, "--difftest", "single", 3});
    }
    runs.push_back({"apple_thumb", "--dbt", "exit", 4});
    runs.push_back({"apple_arm", "--interp", "exit", 4});
    runs.push_back({"apple_mixed", "--dbt", "_exit", 5});
    runs.push_back({"apple_arm", "--interp", "_exit", 5});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Programs, IosAppleCorpus, ::testing::ValuesIn(apple_runs()),
                         [](const ::testing::TestParamInfo<AppleRun> &i) {
                             std::string v = i.param.variant;
                             if (!v.empty() && v[0] == '_') v = "underscore" + v;
                             return std::string(i.param.program) + "_" + (i.param.mode + 2) + (v.empty() ? "" : "_" + v);
                         });

// Eight guest threads contend for a mutex and two conditions of the program's own, built on
// the psynch calls: every call is made (the trace shows each), and the counts come out as in
// the Linux build on futex.
TEST_F(IosWorker, psynch_mutex_and_conditions_under_contention_from_eight_threads) {
    for (const char *program : {"libc_thumb", "libc_arm"}) {
        const std::string prog = kCorpus + "/" + program;
        A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
        for (const char *mode : {"--interp", "--dbt"}) {
            SCOPED_TRACE(std::string(program) + " " + mode);
            ProcResult r = worker({"--trace", mode, prog, "psynch"});
            ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
            EXPECT_EQ(r.out, "psynch: counter 24000 turns 8 tokens left 0 joined 28\n");
            // mutex wait and drop, condition broadcast, signal and wait
            for (int nr : {301, 302, 303, 304, 305})
                EXPECT_NE(r.err.find("[tarvo-ios] bsd=" + std::to_string(nr) + " "), std::string::npos) << nr;
        }
    }
}

// The stack guard and the malloc entropy are drawn for each process: two runs of the same
// program see other values, and ___stack_chk_guard holds the guard its apple string names.
TEST_F(IosWorker, each_process_draws_its_own_stack_guard_and_malloc_entropy) {
    const std::string prog = kCorpus + "/libc_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 2; i++) {
        ProcResult r = worker({"--dbt", prog, "hardening"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0].rfind("stack_guard=0x", 0), 0u);
        EXPECT_EQ(lines[0].size(), 22u);
        EXPECT_EQ(lines[1].rfind("malloc_entropy=0x", 0), 0u);
        EXPECT_EQ(lines[1].size(), 36u);
        EXPECT_EQ(lines[2], "___stack_chk_guard=" + lines[0].substr(12));
        runs.push_back(lines);
    }
    EXPECT_NE(runs[0][0], runs[1][0]);
    EXPECT_NE(runs[0][1], runs[1][1]);
}

// A guest that starts a program with the translator's own variables in its environment (an
// emulator script of its own among them) chooses nothing: the program after it runs
// translated and the script never runs.
TEST_F(IosWorker, a_guest_written_environment_sets_nothing_of_the_translators_it_starts) {
    const std::string prog = kCorpus + "/bsd_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    Folder dir;
    const std::string script = dir.path + "/emulator.sh", marker = dir.path + "/ran";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << marker << "\nexit 42\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    for (const char *mode : {"--interp", "--dbt"}) {
        SCOPED_TRACE(mode);
        ProcResult r = worker({mode, prog, "chain", script});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.out, "child started by execve\n") << r.err;
        EXPECT_FALSE(exists(marker)) << "the guest's emulator ran";
        unlink(marker.c_str());
    }
}

// A store into memory mapped without access ends the program by SIGBUS, one where nothing is
// mapped by SIGSEGV, as Darwin delivers them, whatever the engine.
TEST_F(IosWorker, a_store_into_memory_mapped_without_access_ends_by_sigbus_on_both_engines) {
    const std::string prog = kCorpus + "/bsd_arm";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    for (const char *mode : {"--interp", "--dbt"})
        for (const auto &[what, status] : {std::pair<const char *, int>{"bus", 128 + SIGBUS}, {"segv", 128 + SIGSEGV}}) {
            SCOPED_TRACE(std::string(mode) + " " + what);
            ProcResult r = worker({mode, prog, what});
            EXPECT_EQ(r.status, status) << r.err;
            EXPECT_EQ(r.out, "store\n");
        }
}

// Saving at exit as the Linux personality saves: in the default folder when none is given,
// and not again by a run that loaded the program's cache (though it translated more).
TEST_F(IosWorker, saves_its_translations_at_exit_in_the_default_folder_and_a_run_that_loaded_them_keeps_the_file) {
    const std::string prog = kCorpus + "/corpus_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    for (bool given : {true, false}) {
        SCOPED_TRACE(given ? "--cache" : "the default folder");
        Folder cache;
        std::vector<std::string> env = {"TARVO_AUTO_AOT=1", "TARVO_STATS=1", "XDG_CACHE_HOME=" + cache.path};
        std::vector<std::string> args = {"--dbt", prog};
        if (given) args.insert(args.begin(), {"--cache", cache.path});
        std::vector<std::string> quick = args, full = args;
        quick.push_back("quick");  // ends early: the full run translates blocks the cache lacks
        full.push_back("x");
        ProcResult cold = worker(quick, env);
        ASSERT_EQ(cold.status, 44) << cold.err;
        const std::string dir = cache.path + "/orvex-translator";
        std::string file;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("tarvo-cache-", 0) == 0) file = dir + "/" + e->d_name;
            closedir(d);
        }
        ASSERT_FALSE(file.empty()) << "no cache saved under " << dir << "\n" << cold.err;
        struct stat before {};
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        ProcResult warm = worker(full, env);
        ASSERT_EQ(warm.status, 3) << warm.err;
        EXPECT_NE(warm.err.find("tarvo: translation cache tarvo-cache-"), std::string::npos) << "not loaded: " << warm.err;
        EXPECT_EQ(warm.err.find("blocks_compiled=0 "), std::string::npos) << "nothing new was translated";
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the loaded cache was written again";
    }
}

// A second guest thread takes a page away and gives it back while the first passes it to
// printf, fprintf and snprintf (as the string, the format and the destination) and to
// kevent (as the events buffer): the worker lives, and every call returns its result or
// fails as the library's calls fail for memory that is not there.
TEST_F(IosWorker, library_calls_whose_memory_another_thread_takes_away_fail_and_the_worker_lives) {
    const std::string prog = kCorpus + "/edge_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    for (const char *mode : {"--interp", "--dbt"}) {
        SCOPED_TRACE(mode);
        Folder dir;
        ProcResult r = worker({mode, prog, "vanish", dir.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "vanish: bad 0\n") << r.err;
        EXPECT_NE(r.err.find("vanish: pages taken "), std::string::npos) << r.err;
        std::cout << r.err;
    }
}

// abort() with SIGABRT's default action ends the process as the abort landing does, after
// the teardown: the statistics line and the translation cache are written first.
TEST_F(IosWorker, abort_runs_the_teardown_before_the_process_ends) {
    const std::string prog = kCorpus + "/edge_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    for (const char *mode : {"--interp", "--dbt"}) {
        SCOPED_TRACE(mode);
        Folder cache;
        ProcResult r = worker({"--cache", cache.path, mode, prog, "abort"}, {"TARVO_AUTO_AOT=1", "TARVO_STATS=1"});
        EXPECT_EQ(r.status, 134) << r.err;
        EXPECT_EQ(r.out, "aborting\n");
        EXPECT_NE(r.err.find("[tarvo stats] "), std::string::npos) << r.err;
        if (std::string(mode) != "--dbt") continue;
        bool saved = false;
        if (DIR *d = opendir((cache.path + "/orvex-translator").c_str())) {
            while (struct dirent *e = readdir(d)) saved |= std::string(e->d_name).rfind("tarvo-cache-", 0) == 0;
            closedir(d);
        }
        EXPECT_TRUE(saved) << "no cache saved under " << cache.path << "\n" << r.err;
    }
}

// A read past the end of a file mapping ends by SIGBUS with the fault's line, as on Darwin;
// a breakpoint nothing handles ends by SIGTRAP with the line of an unhandled signal.
TEST_F(IosWorker, a_read_past_the_end_of_a_file_mapping_is_sigbus_and_a_breakpoint_gets_its_line) {
    const std::string prog = kCorpus + "/edge_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    for (const char *mode : {"--interp", "--dbt"}) {
        SCOPED_TRACE(mode);
        Folder dir;
        ProcResult eof = worker({mode, prog, "eof", dir.path});
        EXPECT_EQ(eof.status, 128 + SIGBUS) << eof.err;
        EXPECT_EQ(eof.out, "first page: 0\n");
        EXPECT_NE(eof.err.find("tarvo: guest fault at 0x"), std::string::npos) << eof.err;
        ProcResult bkpt = worker({mode, prog, "bkpt"});
        EXPECT_EQ(bkpt.status, 128 + SIGTRAP) << bkpt.err;
        EXPECT_EQ(bkpt.out, "breakpoint\n");
        const size_t at = bkpt.err.find("tarvo: unhandled guest signal " + std::to_string(SIGTRAP) + " at guest pc=0x");
        EXPECT_NE(at, std::string::npos) << bkpt.err;
        EXPECT_EQ(bkpt.err.find("tarvo: ", at + 1), std::string::npos) << "one line: " << bkpt.err;
    }
}

// A breakpoint or a fault nothing handles on a second thread ends the whole process by its
// signal, as on the first thread: the first thread's wait never returns.
TEST_F(IosWorker, a_fatal_signal_on_a_second_thread_ends_the_process) {
    const std::string prog = kCorpus + "/edge_thumb";
    A32_REQUIRE(exists(prog)) << "the armhf sub-build has not built " << prog;
    struct Case {
        const char *arg;
        int status;
    } cases[] = {{"thread-bkpt", 128 + SIGTRAP}, {"thread-segv", 128 + SIGSEGV}};
    for (const Case &k : cases) {
        for (const char *mode : {"--interp", "--dbt"}) {
            SCOPED_TRACE(std::string(k.arg) + " " + mode);
            ProcResult r = worker({mode, prog, k.arg});
            EXPECT_EQ(r.status, k.status) << r.out << r.err;
            EXPECT_EQ(r.out, std::string(k.arg) + "\n") << r.err;
        }
    }
}

TEST_F(IosWorker, runs_a_program_linked_by_ld64_lld) {
    const std::string prog = kCorpus + "/lld_svc";
    A32_REQUIRE(exists(prog)) << "ld64.lld or clang missing: " << prog;
    for (const char *mode : {"--interp", "--dbt", "--difftest"}) {
        SCOPED_TRACE(mode);
        ProcResult r = worker({mode, prog});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(r.out, "linked by ld64.lld\n");
        EXPECT_EQ(r.err.find("DIVERGENCE"), std::string::npos) << r.err;
    }
}

TEST_F(IosWorker, ends_every_malformed_image_with_status_1_and_its_line) {
    std::ifstream manifest(kFixtures + "/hostile.txt");
    A32_REQUIRE(manifest) << "fixtures not written: " << kFixtures;
    std::string line;
    while (std::getline(manifest, line)) {
        size_t tab = line.find('\t');
        std::string name = line.substr(0, tab), expect = line.substr(line.rfind('\t') + 1);
        std::string dir = kFixtures + "/hostile/" + name;
        for (size_t p; (p = expect.find("{dir}")) != std::string::npos;) expect.replace(p, 5, dir);
        SCOPED_TRACE(name);
        ProcResult r = worker({"--interp", dir + "/app"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expect.empty() ? "" : expect + "\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
