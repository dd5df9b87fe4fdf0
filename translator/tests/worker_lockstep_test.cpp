// orvex-native-arm-worker in its lock-step differential mode (--difftest, run under
// qemu-aarch64): the reference interpreter and the translator execute the same guest one
// instruction at a time and every step is compared. Whole programs run this way without a
// divergence and give the output they give under qemu-arm: the system call corpus in its
// ARM and Thumb builds (and at -O3 for NEON), floating-point and NEON kernels, and real
// programs from Debian's armhf archive (compression, text tools, a scripting language
// and a database) unpacked into a sysroot of the test's, which also give that output when
// the translator runs them whole; and bzip2 of a larger input translated whole, whose
// accesses past 4 GiB each wrap once. Where the guest's window is at 0 (as under
// qemu-aarch64) the translator's side is the one in that window, with the host's
// addressing forms.
#include <gtest/gtest.h>

#include "a32_test_process.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using a32_test::ProcResult;
using a32_test::exists;
using a32_test::run;

const std::string kLockstepWorker = A32_WORKER_PATH;
const std::string kLockstepQemuAarch64 = A32_QEMU_AARCH64;
const std::string kLockstepQemuArm = A32_QEMU_ARM;
const std::string kLockstepPrograms = A32_SYSCALL_PROGRAMS_DIR;
const std::string kLockstepSysroot = kLockstepPrograms + "/SyscallSysroot";

std::string lockstep_read_file(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Job {
    std::string name;
    std::vector<std::string> ours, ref;  // worker arguments after the engine; qemu-arm command
    std::string expected_file;           // used instead of qemu-arm when it exists
    std::vector<std::string> ours_env = {}, ref_env = {};  // environment added to each side's
};

struct Outcome {
    ProcResult ours, ref;
};

// Runs the jobs two at a time (the lock-step mode is slow; the machine may have two cores),
// in the lock-step mode or on the engine given.
std::vector<Outcome> run_all(const std::vector<Job> &jobs, const char *engine = "--difftest") {
    std::vector<Outcome> out(jobs.size());
    for (size_t i = 0; i < jobs.size(); i += 2) {
        std::vector<std::future<void>> running;
        for (size_t k = i; k < jobs.size() && k < i + 2; k++)
            running.push_back(std::async(std::launch::async, [&, k] {
                std::vector<std::string> argv = {kLockstepQemuAarch64, kLockstepWorker, engine};
                argv.insert(argv.end(), jobs[k].ours.begin(), jobs[k].ours.end());
                std::vector<std::string> env = {"TARVO_EXEC_EMULATOR=" + kLockstepQemuAarch64};
                env.insert(env.end(), jobs[k].ours_env.begin(), jobs[k].ours_env.end());
                out[k].ours = run(argv, env, 1200);
                if (!jobs[k].expected_file.empty() && exists(jobs[k].expected_file)) {
                    out[k].ref.out = lockstep_read_file(jobs[k].expected_file);
                    out[k].ref.status = 0;
                } else {
                    out[k].ref = run(jobs[k].ref, jobs[k].ref_env, 300);
                }
            }));
        for (auto &f : running) f.get();
    }
    return out;
}

void check(const std::vector<Job> &jobs, const std::vector<Outcome> &got) {
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i].name);
        const Outcome &o = got[i];
        EXPECT_EQ(std::string::npos, o.ours.err.find("DIVERGENCE")) << o.ours.err;
        EXPECT_EQ(std::string::npos, o.ours.err.find("step budget used up")) << o.ours.err;
        EXPECT_EQ(o.ref.status, o.ours.status) << o.ours.err;
        EXPECT_EQ(o.ref.out, o.ours.out) << o.ours.err;
        EXPECT_FALSE(o.ours.out.empty());
    }
}

// The statistics of every process of a run (TARVO_STATS=1): each had the guest's window at
// 0, and the run's translated code took the host's addressing forms there.
void expect_window_at_0_with_host_forms(const std::string &err) {
    size_t processes = 0, at_zero = 0;
    unsigned long long forms = 0;
    for (size_t at = err.find("[tarvo stats] "); at != std::string::npos; at = err.find("[tarvo stats] ", at + 1)) {
        processes++;
        const size_t end = err.find('\n', at);
        at_zero += err.substr(at, end - at).find(" window=0x0") != std::string::npos;
    }
    for (size_t at = err.find("host_forms="); at != std::string::npos; at = err.find("host_forms=", at + 1))
        forms = std::max(forms, std::stoull(err.substr(at + 11)));
    EXPECT_GE(processes, 1u) << err;
    EXPECT_EQ(processes, at_zero) << err;
    EXPECT_GT(forms, 0u) << err;
}

class Lockstep : public ::testing::Test {
protected:
    void SetUp() override {
        if (kLockstepQemuAarch64.empty() || !exists(kLockstepQemuAarch64)) GTEST_SKIP() << "qemu-aarch64-static is not installed";
        if (kLockstepQemuArm.empty() || !exists(kLockstepQemuArm)) GTEST_SKIP() << "qemu-arm-static is not installed";
        if (!exists(kLockstepWorker)) GTEST_SKIP() << "the aarch64 sub-build has not built " << kLockstepWorker;
        if (!exists(kLockstepSysroot + "/bin/sys_hello_arm")) GTEST_SKIP() << "the armhf sub-build has not built the programs";
    }
};

TEST_F(Lockstep, the_system_call_corpus_in_arm_and_thumb_runs_without_a_divergence) {
    std::vector<Job> jobs;
    for (const char *set : {"_arm", "_thumb"})
        for (const char *n : {"hello", "fileio", "threads", "robust", "signals", "fork_wait", "exec", "sockets", "proc"}) {
            const std::string prog = std::string("sys_") + n + set, path = kLockstepSysroot + "/bin/" + prog;
            jobs.push_back({prog,
                            {"--sysroot", kLockstepSysroot, path, "a", "b c"},
                            {kLockstepQemuArm, "-L", kLockstepSysroot, path, "a", "b c"},
                            kLockstepPrograms + "/expected/" + n + ".txt"});
        }
    check(jobs, run_all(jobs));
}

// Code the compiler vectorised: corpus programs built at -O3 for NEON, and floating-point
// and NEON kernels for three FPUs (the VFPv4 fused multiply-add, the ARMv8 maximum,
// minimum, rounding, directed conversion and selection) under two FPSCR modes. A few of
// each keep the run short; the worker comparison tests run all of them translated.
TEST_F(Lockstep, programs_built_for_neon_at_o3_run_without_a_divergence) {
    const std::string vec_root = std::string(A32_GUEST_PROGRAMS_DIR) + "/NativeArmSysroot";
    if (!exists(vec_root + "/bin/guest_vec_armv8_arm") || !exists(kLockstepSysroot + "/bin/sys_proc_arm_o3"))
        GTEST_SKIP() << "the armhf sub-build has not built the -O3 programs";
    std::vector<Job> jobs;
    for (const char *prog : {"sys_fileio_thumb_o3", "sys_signals_arm_o3", "sys_proc_arm_o3"}) {
        const std::string name = prog, path = kLockstepSysroot + "/bin/" + name;
        const std::string base = name.substr(4, name.rfind('_', name.size() - 4) - 4);
        jobs.push_back({name,
                        {"--sysroot", kLockstepSysroot, path, "a", "b c"},
                        {kLockstepQemuArm, "-L", kLockstepSysroot, path, "a", "b c"},
                        kLockstepPrograms + "/expected/" + base + ".txt"});
    }
    for (const char *prog : {"guest_vec_neon_arm", "guest_vec_armv8_arm", "guest_vec_armv8_thumb"}) {
        const std::string path = vec_root + "/bin/" + prog;
        jobs.push_back({prog, {"--sysroot", vec_root, path, "short"}, {kLockstepQemuArm, "-L", vec_root, path, "short"}, ""});
    }
    check(jobs, run_all(jobs));
}

// Debian's armhf programs unpacked into a sysroot of the test's (scripts/setup.sh fetches
// the packages): Debian's armhf loader and C library (the corpus's), the packages'
// libraries beside them, the programs in bin, and the inputs at the top; removed with the
// object. Not ok with a reason to skip when the packages are not there, and not ok after
// a failure when they cannot be unpacked.
class DebianRoot {
public:
    explicit DebianRoot(const std::string &name) {
        const char *cache_env = std::getenv("ORVEX_ARMHF_DEBS");
        const char *home = std::getenv("HOME");
        const fs::path cache = cache_env && *cache_env ? fs::path(cache_env)
                                                       : fs::path(home ? home : "/root") / ".cache/orvex-armhf-debs";
        std::vector<fs::path> debs;
        if (fs::is_directory(cache))
            for (const auto &e : fs::directory_iterator(cache))
                if (e.path().extension() == ".deb") debs.push_back(e.path());
        if (debs.size() < 10) {
            skip_ = "the armhf programs are not in " + cache.string() + " (scripts/setup.sh fetches them)";
            return;
        }
        work_ = fs::path(A32_TEST_WORK_DIR) / (name + "-" + std::to_string(::getpid()));
        const fs::path unpacked = work_ / "unpacked";
        root_ = work_ / "root";
        fs::remove_all(work_);
        fs::create_directories(unpacked);
        fs::create_directories(root_ / "bin");
        for (const fs::path &d : debs)
            if (run({"/usr/bin/dpkg-deb", "-x", d.string(), unpacked.string()}).status != 0) {
                ADD_FAILURE() << "dpkg-deb cannot unpack " << d;
                return;
            }
        fs::copy(kLockstepSysroot + "/lib", root_ / "lib", fs::copy_options::recursive);
        for (const char *dir : {"lib/arm-linux-gnueabihf", "usr/lib/arm-linux-gnueabihf"})
            if (fs::is_directory(unpacked / dir))
                fs::copy(unpacked / dir, root_ / "lib", fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                                            fs::copy_options::skip_existing);
        for (const char *prog : {"bin/gzip", "bin/bzip2", "usr/bin/xz", "bin/sed", "bin/grep", "usr/bin/lua5.4",
                                 "usr/bin/sqlite3", "bin/busybox"})
            if (fs::exists(unpacked / prog)) fs::copy_file(unpacked / prog, root_ / "bin" / fs::path(prog).filename());
        std::ofstream text(root_ / "numbers.txt");
        for (int i = 1; i <= 300; i++) text << i << "\n";
        ok_ = true;
    }
    ~DebianRoot() {
        if (!work_.empty()) fs::remove_all(work_);
    }
    bool ok() const { return ok_; }
    const std::string &skip() const { return skip_; }
    const fs::path &root() const { return root_; }
    const fs::path &work() const { return work_; }

private:
    fs::path work_, root_;
    std::string skip_;
    bool ok_ = false;
};

TEST_F(Lockstep, real_debian_armhf_programs_run_without_a_divergence) {
    DebianRoot debian("DebianSysroot");
    if (!debian.skip().empty()) GTEST_SKIP() << debian.skip();
    ASSERT_TRUE(debian.ok());
    const fs::path root = debian.root();
    for (const char *prog : {"gzip", "bzip2", "xz", "sed", "grep", "lua5.4", "sqlite3"})
        ASSERT_TRUE(fs::exists(root / "bin" / prog)) << prog;
    {
        std::ofstream lua(root / "squares.lua");
        lua << "local t = {}\nfor i = 1, 200 do t[#t + 1] = tostring(i * i) end\n"
               "local s = table.concat(t, ',')\nprint(#s, s:sub(1, 40), string.format('%.3f', math.pi))\n";
    }
    const std::string sql = "create table t(a integer, b text); insert into t values (1, 'one'), (2, 'two'), "
                            "(3, 'three'); select a * 7, upper(b) from t order by a desc; select sum(a) from t;";
    struct Prog {
        const char *name;
        std::vector<std::string> args;  // bin/<name> and its arguments (guest paths)
    } progs[] = {
        {"gzip", {"-9", "-c", "/numbers.txt"}},
        {"bzip2", {"-c", "/numbers.txt"}},
        {"xz", {"-c", "/numbers.txt"}},
        {"sed", {"-n", "s/\\(.\\)5/\\1-five/gp", "/numbers.txt"}},
        {"grep", {"-c", "-E", "7|13", "/numbers.txt"}},
        {"lua5.4", {"/squares.lua"}},
        {"sqlite3", {":memory:", sql}},
    };
    std::vector<Job> jobs;
    for (const Prog &p : progs) {
        const std::string path = (root / "bin" / p.name).string();
        Job j{p.name, {"--sysroot", root.string(), path}, {kLockstepQemuArm, "-L", root.string(), path}, "", {"TARVO_STATS=1"}};
        for (const std::string &a : p.args) {
            j.ours.push_back(a);
            // qemu-arm sees host paths for the inputs
            j.ref.push_back(a.size() > 1 && a[0] == '/' && fs::exists(root / a.substr(1)) ? (root / a.substr(1)).string()
                                                                                           : a);
        }
        jobs.push_back(j);
    }
    // with the window at 0 the translator's side of the comparison is in the guest's own
    // window, where its accesses take the host's addressing forms
    const std::vector<Outcome> stepped = run_all(jobs);
    check(jobs, stepped);
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i].name);
        expect_window_at_0_with_host_forms(stepped[i].ours.err);
    }
    // translated whole, in blocks that go on through branches, as no single step runs them
    check(jobs, run_all(jobs, "--dbt"));
}

// Translated with the window at 0 and the host's addressing forms on: bzip2 meets many
// register-offset accesses whose sums pass 4 GiB (its sorting indexes below 0). Each such
// site wraps once and its blocks are translated again once: the worker's count of wraps
// stays within the number of such sites the program has, and the output is qemu-arm's.
TEST_F(Lockstep, bzip2_of_a_large_input_wraps_each_site_once) {
    DebianRoot debian("Bzip2Sysroot");
    if (!debian.skip().empty()) GTEST_SKIP() << debian.skip();
    ASSERT_TRUE(debian.ok());
    const fs::path root = debian.root(), input = root / "mixed.txt";
    {
        // text, runs and noise, so that both of its sorting algorithms run
        std::ofstream f(input, std::ios::binary);
        uint32_t x = 12345;
        for (int blk = 0; blk < 16; blk++) {
            for (int i = 0; i < 1500; i++) f << (blk * 7919 + i * 31) % 100003 << (i % 13 ? ' ' : '\n');
            f << std::string(2000 + blk * 50, static_cast<char>('a' + blk % 26));
            for (int i = 0; i < 1500; i++) {
                x = x * 1103515245u + 12345u;
                f << static_cast<char>(x >> 24);
            }
        }
    }
    const std::string bzip2 = (root / "bin/bzip2").string();
    ProcResult ref = run({kLockstepQemuArm, "-L", root.string(), bzip2, "-9", "-c", input.string()}, {}, 300);
    ASSERT_EQ(0, ref.status) << ref.err;
    ProcResult ours = run({kLockstepQemuAarch64, kLockstepWorker, "--sysroot", root.string(), bzip2, "-9", "-c", "/mixed.txt"},
                          {"TARVO_STATS=1", "TARVO_EXEC_EMULATOR=" + kLockstepQemuAarch64}, 600);
    ASSERT_EQ(0, ours.status) << ours.err;
    EXPECT_TRUE(ref.out == ours.out) << "the compressed output differs from qemu-arm's";
    auto stat = [&](const char *name) {
        const std::string key = std::string(" ") + name + "=";
        size_t at = ours.err.find("[tarvo stats-jit]");
        if (at == std::string::npos || (at = ours.err.find(key, at)) == std::string::npos) return ~0ull;
        return std::strtoull(ours.err.c_str() + at + key.size(), nullptr, 10);
    };
    const unsigned long long wraps = stat("wraps"), sites = stat("wrap_sites"), dropped = stat("blocks_dropped");
    ASSERT_NE(~0ull, wraps) << ours.err;
    std::printf("bzip2 -9 of %llu bytes: %llu wraps at %llu sites, %llu blocks dropped\n",
                static_cast<unsigned long long>(fs::file_size(input)), wraps, sites, dropped);
    EXPECT_GT(wraps, 0u) << "no site wrapped: the input no longer meets the shape";
    EXPECT_EQ(sites, wraps) << "a site wrapped more than once";
    EXPECT_LE(wraps, 64u);
    EXPECT_LE(dropped, 2u * wraps + 32u) << "blocks translated again";
}


// Shell pipelines of Debian's busybox: the shell forks a child per command, joins them by
// pipes, and the children run builtins or exec busybox's applets (each a new worker, the
// exec emulator). With the window at 0, where guest accesses use the host's addressing
// forms, every process of each pipeline gives what qemu-arm gives, translated whole and (a
// few pipelines) in the lock-step mode. On the qemu-arm side the applets are scripts that
// run busybox under qemu-arm, as it follows no exec of an ARM program itself.
TEST_F(Lockstep, busybox_shell_pipelines_translated_with_the_host_addressing_forms_give_the_output_of_qemu_arm) {
    DebianRoot debian("BusyboxSysroot");
    if (!debian.skip().empty()) GTEST_SKIP() << debian.skip();
    ASSERT_TRUE(debian.ok());
    const fs::path root = debian.root(), work = debian.work();
    if (!fs::exists(root / "bin/busybox"))
        GTEST_SKIP() << "busybox is not among the armhf programs (scripts/setup.sh fetches it)";
    // the one library busybox needs beyond the corpus's, from the same C library
    const fs::path resolv = fs::path(A32_ARMHF_USERSPACE) / "libresolv.so.2";
    ASSERT_TRUE(fs::exists(resolv)) << resolv;
    if (!fs::exists(root / "lib/libresolv.so.2")) fs::copy_file(fs::canonical(resolv), root / "lib/libresolv.so.2");
    const fs::path qemu_bin = work / "qemu-applets";
    fs::create_directories(qemu_bin);
    auto quoted = [](const fs::path &p) { return "'" + p.string() + "'"; };
    // busybox's applets beside Debian's own gzip
    for (const char *command : {"sh", "rev", "cat", "tr", "gzip", "gunzip", "head", "tail", "sort", "seq"}) {
        if (!fs::exists(root / "bin" / command)) fs::create_symlink("busybox", root / "bin" / command);
        const fs::path script = qemu_bin / command;
        std::ofstream(script) << "#!/bin/sh\nexec " << quoted(kLockstepQemuArm) << " -L " << quoted(root) << " "
                              << quoted(root / "bin" / command) << " \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    }
    std::ofstream(root / "f.txt") << "sub\nread\n";
    std::ofstream(root / "g.txt") << "";  // there before the runs, so that qemu-arm writes the sysroot's
    const struct {
        const char *name, *line;
    } cases[] = {
        // the first five also in the lock-step mode
        {"echo-rev", "echo sub | rev"},
        {"printf-rev", "printf 'sub\\n' | rev"},
        {"echo-cat", "echo sub | cat"},
        {"rev-cat", "rev /f.txt | cat"},
        {"gzip-gunzip", "gzip -9 -c /numbers.txt | gunzip | tail -n 3"},
        {"echo-tr", "echo sub | tr a-z A-Z"},
        {"subshell", "(rev /f.txt)"},
        {"redirect", "rev /f.txt > /g.txt; cat /g.txt"},
        {"four-stages", "seq 1 300 | sort -r | head -n 4 | rev"},
        {"builtins", "echo sub | { read x; echo \"$x$x\"; }"},
        {"loop", "seq 1 6 | while read n; do echo $((n * n)); done | tail -n 2"},
    };
    const std::string sh = (root / "bin/busybox").string();
    std::vector<Job> jobs;
    for (const auto &k : cases)
        jobs.push_back({k.name,
                        {"--sysroot", root.string(), sh, "sh", "-c", k.line},
                        {kLockstepQemuArm, "-L", root.string(), sh, "sh", "-c", k.line},
                        "",
                        {"PATH=/bin", "TARVO_STATS=1"},
                        {"PATH=" + qemu_bin.string()}});
    const std::vector<Outcome> got = run_all(jobs, "--dbt");
    check(jobs, got);
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i].name);
        expect_window_at_0_with_host_forms(got[i].ours.err);
    }
    // the pipelines that crashed, in the lock-step mode too: every process of them compared
    // step by step, the translator's side with the forms
    const std::vector<Job> stepped_jobs(jobs.begin(), jobs.begin() + 5);
    const std::vector<Outcome> stepped = run_all(stepped_jobs);
    check(stepped_jobs, stepped);
    for (size_t i = 0; i < stepped_jobs.size(); i++) {
        SCOPED_TRACE(stepped_jobs[i].name);
        expect_window_at_0_with_host_forms(stepped[i].ours.err);
    }
}

}  // namespace
