// Start-up decisions of orvex-native-arm-worker: options and TARVO_ variables, the guest
// program and argument vector, sysroot stripping, the guest environment, the signal
// hand-over of a re-executing execve, and the audio scheduling refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "a32_test_window.h"

extern "C" {
#include "a32_signals.h"
#include "a32_startup.h"
#include "a32_vm.h"
#include "platform/a32_audio_thread.h"
}

namespace {

const char *const kVars[] = {"TARVO_SYSROOT", "TARVO_STATS", "TARVO_TRACE", "TARVO_AOT", "TARVO_AUTO_AOT",
                             "TARVO_SINGLE_STEP", "TARVO_CACHE", "TARVO_GDB", "TARVO_GDB_PORT",
                             "TARVO_BINFMT_P", "TARVO_HOST", "ORVEX_NATIVE_ARM_SCHEDULING",
                             "ORVEX_NATIVE_ARM_PERIOD_FRAMES", "ORVEX_NATIVE_ARM_SAMPLE_RATE",
                             "TARVO_EXEC_SIGMASK", "TARVO_EXEC_SIGIGN", "TARVO_EXEC_SIGPEND",
                             "TARVO_EXEC_EMULATOR"};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *v : kVars) unsetenv(v);
    }
    void TearDown() override {
        for (const char *v : kVars) unsetenv(v);
        free(st_.sysroot);
        st_.sysroot = nullptr;
    }
    // Parses a command line (argv[0] included); the strings live in args_.
    int parse(std::vector<std::string> args) {
        free(st_.sysroot);
        args_ = std::move(args);
        argv_.clear();
        for (auto &a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        testing::internal::CaptureStderr();
        int rc = a32_startup_parse(&st_, (int)args_.size(), argv_.data());
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::vector<std::string> guest_argv() const {
        std::vector<std::string> v;
        for (int i = 0; i < st_.guest_argc; i++) v.push_back(st_.guest_argv[i]);
        return v;
    }

    a32_startup st_{};
    std::vector<std::string> args_;
    std::vector<char *> argv_;
    std::string err_;
};

TEST_F(Startup, usage_and_its_exit_statuses) {
    EXPECT_EQ(1, parse({"w"}));
    EXPECT_NE(std::string::npos, err_.find("Usage:\n  w [--window <hex>]"));
    EXPECT_NE(std::string::npos, err_.find("\n  w <PATH> [ARGS...]\n"));
    EXPECT_EQ(0, parse({"w", "--stats", "-h"}));
    EXPECT_EQ(0, parse({"w", "--help", "/bin/x"}));
    EXPECT_EQ(1, parse({"w", "--bogus", "/bin/x"}));
    EXPECT_EQ(1, parse({"w", "--stats"}));  // no program
}

TEST_F(Startup, malformed_option_values_are_usage_errors) {
    const std::vector<std::vector<std::string>> bad = {
        {"--gdb", "0"},          {"--gdb", "65536"},        {"--gdb", "12ab"},
        {"--gdb", ""},           {"--window", "-1"},        {"--window", "0x10zz"},
        {"--window", "0xffffffffffffffff"}, {"--window", "0x1ffffffffffffffff"},
        {"--image-fd", "2147483648"}, {"--image-fd", "-3"}, {"--personality", "beos"},
        {"--personality=beos"},  {"--sysroot", ""},         {"--gdb"},
        {"--emulator", "qemu-aarch64-static"}};
    for (auto opts : bad) {
        std::vector<std::string> a = {"w"};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back("/bin/x");
        if (opts.size() == 1 && opts[0] == "--gdb") a.pop_back();
        EXPECT_EQ(1, parse(a)) << opts[0] << " " << (opts.size() > 1 ? opts[1] : "");
        EXPECT_NE(std::string::npos, err_.find("Usage:")) << opts[0];
    }
    EXPECT_EQ(-1, parse({"w", "--window", "0x200000000", "--gdb", "1234", "--image-fd", "2147483647",
                         "--personality", "linux", "--personality=ios", "/bin/x"}));
    EXPECT_EQ(0x200000000ull, st_.window_base);
    EXPECT_EQ(1234, st_.gdb_port);
    EXPECT_EQ(2147483647, st_.image_fd);
    EXPECT_EQ(-1, parse({"w", "--window", "010", "/bin/x"}));
    EXPECT_EQ(8u, st_.window_base);
}

TEST_F(Startup, tarvo_variables_set_the_flags_and_bad_ports_are_ignored) {
    setenv("TARVO_STATS", "1", 1);
    setenv("TARVO_TRACE", "yes", 1);  // only "1" counts
    setenv("TARVO_AUTO_AOT", "1", 1);
    setenv("TARVO_CACHE", "/tmp/cache", 1);
    setenv("TARVO_GDB_PORT", "70000", 1);
    EXPECT_EQ(-1, parse({"w", "/bin/x"}));
    EXPECT_EQ(1, st_.stats);
    EXPECT_EQ(0, st_.trace);
    EXPECT_EQ(1, st_.auto_aot);
    EXPECT_STREQ("/tmp/cache", st_.cache_dir);
    EXPECT_EQ(0, st_.gdb_port);
    // TARVO_GDB wins over TARVO_GDB_PORT when set; an option overrides both.
    setenv("TARVO_GDB", "2345", 1);
    EXPECT_EQ(-1, parse({"w", "/bin/x"}));
    EXPECT_EQ(2345, st_.gdb_port);
    EXPECT_EQ(-1, parse({"w", "--gdb", "3456", "--interp", "/bin/x"}));
    EXPECT_EQ(3456, st_.gdb_port);
    EXPECT_EQ(1, st_.engine_mode);
    EXPECT_EQ(-1, parse({"w", "--no-host", "--difftest", "/bin/x"}));
    EXPECT_STREQ("none", getenv("TARVO_HOST"));
    EXPECT_EQ(2, st_.engine_mode);
    // the emulator: the option, else the variable (absolute paths only)
    setenv("TARVO_EXEC_EMULATOR", "/usr/bin/qemu", 1);
    EXPECT_EQ(-1, parse({"w", "/bin/x"}));
    EXPECT_STREQ("/usr/bin/qemu", st_.emulator);
    EXPECT_EQ(-1, parse({"w", "--emulator", "/opt/qemu", "/bin/x"}));
    EXPECT_STREQ("/opt/qemu", st_.emulator);
    setenv("TARVO_EXEC_EMULATOR", "qemu", 1);
    EXPECT_EQ(-1, parse({"w", "/bin/x"}));
    EXPECT_EQ(nullptr, st_.emulator);
}

TEST_F(Startup, program_and_guest_argv_with_a_sysroot) {
    A32TempDir dir;
    dir.mkdir("bin");
    const std::string r = dir.path();
    EXPECT_EQ(-1, parse({"w", "--sysroot", r, "--", r + "/bin/prog", "a", "b"}));
    EXPECT_STREQ("/bin/prog", st_.program);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), guest_argv());
    EXPECT_EQ(-1, parse({"w", "--sysroot", r + "///", r + "/bin/prog", "a"}));
    EXPECT_STREQ("/bin/prog", st_.program);
    EXPECT_EQ((std::vector<std::string>{"/bin/prog", "a"}), guest_argv());
    setenv("TARVO_SYSROOT", r.c_str(), 1);
    EXPECT_EQ(-1, parse({"w", r + "//bin/prog"}));
    EXPECT_STREQ("/bin/prog", st_.program);
    // A path outside the sysroot stays as it is.
    EXPECT_EQ(-1, parse({"w", "/elsewhere/prog"}));
    EXPECT_STREQ("/elsewhere/prog", st_.program);
    unsetenv("TARVO_SYSROOT");
    // --execfn: every positional belongs to the guest.
    EXPECT_EQ(-1, parse({"w", "--execfn", "/bin/p", "x", "y"}));
    EXPECT_STREQ("/bin/p", st_.program);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), guest_argv());
    // "--" with --image-fd: the path is argument zero too.
    EXPECT_EQ(-1, parse({"w", "--image-fd", "5", "--", "/bin/p", "x"}));
    EXPECT_EQ((std::vector<std::string>{"/bin/p", "x"}), guest_argv());
}

TEST_F(Startup, binfmt_mode_keeps_the_guests_argument_zero) {
    EXPECT_EQ(1, parse({"/usr/bin/qemu-tarvo-binfmt-p", "/bin/prog"}));
    EXPECT_EQ(-1, parse({"/usr/bin/qemu-tarvo-binfmt-p", "/bin/prog", "prog", "x"}));
    EXPECT_STREQ("/bin/prog", st_.program);
    EXPECT_EQ((std::vector<std::string>{"prog", "x"}), guest_argv());
    // An unknown option with more to come is the program in binfmt mode.
    setenv("TARVO_BINFMT_P", "1", 1);
    EXPECT_EQ(-1, parse({"w", "-weird", "argzero"}));
    EXPECT_STREQ("-weird", st_.program);
}

TEST_F(Startup, sysroot_prefix_stripping) {
    char out[256];
    EXPECT_EQ(1, a32_strip_sysroot_prefix("/r", "/r/bin/p", out, sizeof out));
    EXPECT_STREQ("/bin/p", out);
    EXPECT_EQ(1, a32_strip_sysroot_prefix("/r//", "/r//bin/p", out, sizeof out));
    EXPECT_STREQ("/bin/p", out);
    EXPECT_EQ(0, a32_strip_sysroot_prefix("/r", "/rx/bin/p", out, sizeof out));
    EXPECT_EQ(0, a32_strip_sysroot_prefix("/r", "/r", out, sizeof out));
}

TEST_F(Startup, guest_environment_drops_the_translators_own_variables) {
    const char *env_in[] = {"A=1",
                            "ORVEX_NATIVE_ARM_PERIOD_FRAMES=128",
                            "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100",
                            "ORVEX_NATIVE_ARM_SCHEDULING=required",
                            "TARVO_EXEC_SIGMASK=1",
                            "TARVO_EXEC_SIGIGN=2",
                            "TARVO_EXEC_SIGPEND=4",
                            "TARVO_SYSROOT=/r",
                            "ORVEX_NATIVE_ARM_PERIOD_FRAMESX=1",
                            nullptr};
    char **out = a32_startup_guest_env(const_cast<char **>(env_in));
    ASSERT_NE(nullptr, out);
    std::vector<std::string> got;
    for (char **p = out; *p; p++) got.push_back(*p);
    free(out);
    EXPECT_EQ((std::vector<std::string>{"A=1", "TARVO_SYSROOT=/r", "ORVEX_NATIVE_ARM_PERIOD_FRAMESX=1"}), got);
}

TEST_F(Startup, signal_hand_over_drops_kill_and_stop_and_is_removed) {
    a32_guest_ctx *ctx = a32_test_window_ctx();
    a32_signals_reset_for_tests();
    ctx->sig_blocked = 0;
    ctx->sig_pending = 0;
    const uint64_t kill_bit = uint64_t(1) << (SIGKILL - 1), stop_bit = uint64_t(1) << (SIGSTOP - 1);
    const uint64_t usr1 = uint64_t(1) << (SIGUSR1 - 1), usr2 = uint64_t(1) << (SIGUSR2 - 1);
    char mask[32], pend[32];
    snprintf(mask, sizeof mask, "%llx", (unsigned long long)(usr1 | kill_bit | stop_bit));
    snprintf(pend, sizeof pend, "%llx", (unsigned long long)(usr2 | kill_bit));
    setenv("TARVO_EXEC_SIGMASK", mask, 1);
    setenv("TARVO_EXEC_SIGPEND", pend, 1);
    setenv("TARVO_EXEC_SIGIGN", "12zz", 1);  // malformed: counts as 0
    exec_signal_restore(ctx);
    EXPECT_EQ(usr1, ctx->sig_blocked);
    EXPECT_EQ(usr2, ctx->sig_pending);
    EXPECT_EQ(nullptr, getenv("TARVO_EXEC_SIGMASK"));
    EXPECT_EQ(nullptr, getenv("TARVO_EXEC_SIGIGN"));
    EXPECT_EQ(nullptr, getenv("TARVO_EXEC_SIGPEND"));
    ctx->sig_blocked = 0;
    ctx->sig_pending = 0;
}

TEST_F(Startup, required_audio_scheduling_outside_the_stream_profile_exits_78) {
    a32_guest_ctx ctx{};
    char a0[] = "/bin/fxguest", a1[] = "inspect", s1[] = "stream";
    char *argv_inspect[] = {a0, a1, nullptr};
    char *argv_stream[] = {a0, s1, nullptr};
    EXPECT_EQ(0, a32_audio_scheduling_decision(&ctx, 2, argv_inspect));
    setenv("ORVEX_NATIVE_ARM_SCHEDULING", "required", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(78, a32_audio_scheduling_decision(&ctx, 2, argv_inspect));
    EXPECT_EQ("tarvo: requested audio scheduling requires Linux stream mode at 128 frames and 44100 Hz\n",
              testing::internal::GetCapturedStderr());
    // The stream profile with the policy refused: required means 78, else run anyway.
    setenv("ORVEX_NATIVE_ARM_PERIOD_FRAMES", "128", 1);
    setenv("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100", 1);
    setenv("TARVO_AUDIO_POLICY", "off", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(78, a32_audio_scheduling_decision(&ctx, 2, argv_stream));
    EXPECT_EQ("tarvo: audio scheduling unavailable (thread policy error 1)\n",
              testing::internal::GetCapturedStderr());
    unsetenv("ORVEX_NATIVE_ARM_SCHEDULING");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, a32_audio_scheduling_decision(&ctx, 2, argv_stream));
    testing::internal::GetCapturedStderr();
    unsetenv("TARVO_AUDIO_POLICY");
}

// The real-time share: a thread that runs all or nearly all the time is put at normal
// priority before it has run the host's limit in any window of one period, and comes back
// to the real-time policy later; one that leaves enough idle time never is.
TEST(AudioShare, the_thread_leaves_the_real_time_policy_before_the_host_would_stop_it) {
    const uint64_t ms = 1000000ull;
    struct Run {
        uint64_t first_demotion_ms = 0, promotions = 0, worst_window_ms = 0;
    };
    // busy for busy_ms, then idle for idle_ms, over six seconds, with a checkpoint each
    // millisecond of running and one after each idle time (as system calls come)
    auto simulate = [&](uint64_t busy_ms, uint64_t idle_ms, uint64_t limit_ms) {
        a32_rt_share s;
        a32_rt_share_init(&s, 1000 * ms, limit_ms * ms);
        std::vector<uint8_t> rt(6000, 0);  // 1 for each millisecond run under the real-time policy
        Run out;
        uint64_t t = 0, cpu = 0;
        bool on_rt = true;
        auto step = [&](uint64_t now, uint64_t c) {
            int r = a32_rt_share_step(&s, now * ms, c * ms);
            if (r > 0 && on_rt) {
                on_rt = false;
                if (!out.first_demotion_ms) out.first_demotion_ms = now;
            } else if (r < 0 && !on_rt) {
                on_rt = true;
                out.promotions++;
            } else {
                EXPECT_EQ(0, r) << "a change to the state it is in, at " << now << " ms";
            }
        };
        while (t + busy_ms + idle_ms < rt.size()) {
            for (uint64_t i = 0; i < busy_ms; i++) {
                rt[t] = on_rt;
                t++, cpu++;
                step(t, cpu);
            }
            t += idle_ms;
            if (idle_ms) step(t, cpu);
        }
        uint64_t in_window = 0;
        for (size_t i = 0; i < rt.size(); i++) {
            in_window += rt[i];
            if (i >= 1000) in_window -= rt[i - 1000];
            out.worst_window_ms = std::max(out.worst_window_ms, in_window);
        }
        return out;
    };
    struct Case {
        const char *what;
        uint64_t busy_ms, idle_ms;
        bool demoted;
    } cases[] = {
        {"always running", 3, 0, true},
        {"running 97 % of the time", 97, 3, true},
        {"running 80 % of the time", 8, 2, false},
        {"running half the time", 2, 2, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const Run r = simulate(k.busy_ms, k.idle_ms, 950);
        EXPECT_LT(r.worst_window_ms, 950u) << "never as much as the host's limit in one period";
        if (k.demoted) {
            EXPECT_GE(r.first_demotion_ms, 800u);
            EXPECT_LT(r.first_demotion_ms, 950u);
            EXPECT_GT(r.promotions, 0u) << "back to the real-time policy once the share fell";
            EXPECT_GT(r.worst_window_ms, 700u) << "still real-time most of the time";
        } else {
            EXPECT_EQ(0u, r.first_demotion_ms);
        }
    }
    // a host without a limit (sched_rt_runtime_us -1 reads as 0): nothing is ever done
    EXPECT_EQ(0u, simulate(3, 0, 0).first_demotion_ms);
    EXPECT_EQ(0u, simulate(3, 0, 1000).first_demotion_ms);
}

// The periods of the real-time profile from the guest's system calls (fxguest in stream
// mode reads each block from descriptor 0 and writes its result): a read of descriptor 0
// after a write starts a period; the first write of the first period ends it (the moment
// for the translations later periods are likely to need); from the second period on,
// translation stops once the period's budget is spent, until the next period or until a
// block has run one period's time.
TEST(AudioPeriods, reads_after_writes_start_periods_and_the_budget_applies_from_the_second) {
    const uint64_t us = 1000ull;
    enum { Read = 3, Write = 4, Recv = 291, Sendto = 290, Open = 322 };
    struct Call {
        uint32_t nr, arg0;
        int expected;
    } calls[] = {
        {Open, 0, 0},   {Read, 3, 0},   {Read, 0, 0},  // loading: reads before any write
        {Write, 1, 0},                                 // the readiness frame (no period yet)
        {Read, 0, 1},   {Read, 0, 0},                  // the first block's header and payload
        {Write, 2, 2},  {Write, 1, 0},                 // its first write ends the first period
        {Recv, 0, 1},   {Sendto, 1, 0},                // the second block (other call names)
        {Read, 5, 0},   {Read, 0, 1},                  // another descriptor starts nothing
    };
    a32_rt_periods p = {};
    uint64_t now = 1000 * us;
    for (const Call &c : calls) {
        now += 10 * us;
        EXPECT_EQ(c.expected, a32_rt_periods_syscall(&p, now, c.nr, c.arg0)) << "call " << c.nr << " on " << c.arg0;
    }
    EXPECT_EQ(3u, p.periods);

    struct Budget {
        const char *what;
        uint32_t periods;
        uint64_t spent_ns, since_start_ns;
        int allowed;
    } budgets[] = {
        {"the first period is never bounded", 1, 10 * A32_RT_TRANSLATE_NS, 100 * us, 1},
        {"within the budget", 2, A32_RT_TRANSLATE_NS - 1, 100 * us, 1},
        {"budget spent", 2, A32_RT_TRANSLATE_NS, 100 * us, 0},
        {"budget spent, later period", 9, 2 * A32_RT_TRANSLATE_NS, A32_RT_PERIOD_NS - 1, 0},
        {"a block ran a whole period: the next budget", 9, 2 * A32_RT_TRANSLATE_NS, A32_RT_PERIOD_NS, 1},
    };
    for (const Budget &b : budgets) {
        SCOPED_TRACE(b.what);
        a32_rt_periods q = {};
        q.periods = b.periods;
        q.period_start = 5000 * us;
        q.translate_ns = b.spent_ns;
        EXPECT_EQ(b.allowed, a32_rt_periods_allowed(&q, q.period_start + b.since_start_ns));
    }
}

}  // namespace
