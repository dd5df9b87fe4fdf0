// The darwin-host personality's parts without a run: the choice of the personality, the
// Mach-O test, the cache key mix, CPU blocks, the host syndrome's write bit, the device
// calls, and the worker program asked for the bridge on this machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "a32_test_process.hpp"
#include "darwin_test_support.hpp"

extern "C" {
#include "a32_darwin.h"
#include "a32_personalities.h"
#include "a32_signals.h"
#include "platform/a32_darwin_device.h"
}

namespace {

using darwin_test::in_child;
using darwin_test::kTranslator;
using darwin_test::Outcome;
using darwin_test::get;

// ---- choosing the personality, the cache key, the device --------------------------------------

TEST(DarwinChoice, the_command_line_and_the_environment_ask_for_the_bridge) {
    struct Case {
        std::vector<std::string> args;
        const char *env;
        bool wants, boot;
    };
    const Case cases[] = {
        {{"w", "--darwin-boot", "p"}, nullptr, true, true},
        {{"w", "--trace", "--darwin-boot", "p"}, nullptr, true, true},  // --trace takes no value
        {{"w", "--personality", "darwin-host", "p"}, nullptr, true, false},
        {{"w", "--personality", "hl-darwin", "p"}, nullptr, true, false},
        {{"w", "--personality", "--darwin-boot", "p"}, nullptr, false, false},  // consumed as the value
        {{"w", "--personality=hl-darwin", "p"}, nullptr, true, false},
        {{"w", "--personality=linux", "p"}, nullptr, false, false},
        {{"w", "--personality"}, nullptr, false, false},  // last: no value, no failure
        {{"w", "--sysroot", "--darwin-boot", "p"}, nullptr, false, false},
        {{"w", "--gdb", "1234", "--darwin-boot", "p"}, nullptr, true, true},
        {{"w", "--engine", "--darwin-boot", "p"}, nullptr, true, true},  // not an option with a value here
        {{"w", "--", "--darwin-boot"}, nullptr, false, false},
        {{"w", "p", "--darwin-boot"}, nullptr, false, false},
        {{"w", "p"}, "hl-darwin", true, false},
        {{"w", "p"}, "darwin-host", true, false},
        {{"w", "p"}, "linux", false, false},
    };
    for (const Case &c : cases) {
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line + (c.env ? c.env : ""));
        if (c.env) setenv("TARVO_PERSONALITY", c.env, 1);
        else unsetenv("TARVO_PERSONALITY");
        std::vector<std::string> args = c.args;
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        bool boot = !c.boot;
        EXPECT_EQ(a32_darwin_cli_wants_bridge((int)args.size(), argv.data(), &boot), c.wants);
        EXPECT_EQ(boot, c.boot);
    }
    unsetenv("TARVO_PERSONALITY");
}

TEST(DarwinChoice, the_automatic_choice_needs_the_hosts_bridge_bit_and_a_darwin_image) {
    EXPECT_FALSE(a32_darwin_auto_bridge(nullptr, 1, 1));
    auto *ctx = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
    struct Case {
        int valid, byte9, macho, boot;
        bool want;
    };
    const Case cases[] = {{0, 0x10, 1, 1, false}, {1, 0x00, 1, 1, false}, {1, 0xef, 1, 1, false},
                          {1, 0x10, 1, 0, true},  {1, 0x10, 0, 1, true},  {1, 0x10, 0, 0, false},
                          {1, 0xff, 1, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.valid << " " << c.byte9 << " " << c.macho << " " << c.boot);
        ctx->host_desc_valid = (uint8_t)c.valid;
        ctx->host_desc[9] = (uint8_t)c.byte9;
        EXPECT_EQ(a32_darwin_auto_bridge(ctx, c.macho, c.boot), c.want);
    }
    free(ctx);
}

TEST(DarwinChoice, mach_o_magic_in_either_order_and_nothing_else) {
    struct Case {
        uint32_t word;
        size_t len;
        int want;
    };
    const Case cases[] = {{0xfeedface, 4, 1}, {0xcefaedfe, 4, 1}, {0xcafebabe, 4, 1}, {0xbebafeca, 4, 1},
                          {0x464c457f, 4, 0}, {0xfeedfacf, 4, 0}, {0xfeedface, 3, 0}};
    char tmpl[] = "/tmp/a32-darwin-magic-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    unlink(tmpl);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.len);
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, &c.word, c.len, 0), (ssize_t)c.len);
        EXPECT_EQ(a32_darwin_is_macho_fd(fd), c.want);
    }
    close(fd);
    EXPECT_EQ(a32_darwin_is_macho_fd(-1), 0);
}

uint64_t fnv_continue(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(DarwinChoice, the_cache_key_mix_is_fnv_and_never_0_or_1) {
    const uint64_t cases[][2] = {{0xcbf29ce484222325ull, 0}, {0xcbf29ce484222325ull, 0x1122334455667788ull},
                                 {1, 0xffffffffffffffffull}};
    for (auto &c : cases) EXPECT_EQ(a32_darwin_mix_hash(c[0], c[1]), fnv_continue(c[0], c[1]));
    // eight zero bytes multiply by the prime eight times: from 0 the hash stays 0, and from
    // the prime's inverse to the eighth power it becomes 1; both come back as 1
    const uint64_t to_one = 0x48e254e75f5eb9e1ull;
    EXPECT_EQ(fnv_continue(0, 0), 0u);
    EXPECT_EQ(fnv_continue(to_one, 0), 1u);
    EXPECT_EQ(a32_darwin_mix_hash(0, 0), 1u);
    EXPECT_EQ(a32_darwin_mix_hash(to_one, 0), 1u);
}

// ---- CPU blocks ----------------------------------------------------------------------------

TEST(DarwinCpu, a_reply_cpu_block_sets_state_thumb_and_the_it_bits) {
    struct Case {
        const char *name;
        uint32_t pc, cpsr, flags;
        uint32_t want_pc, want_cpsr, want_it;
        bool vfp_applied;
    };
    const Case cases[] = {
        {"thumb by pc bit 0", 0x2001, 0x60000000, 0, 0x2000, 0x60000020, 0, false},
        {"thumb by the T bit", 0x2002, 0x20, 0, 0x2002, 0x20, 0, false},
        {"A32 clears two bits", 0x2003 & ~1u, 0x80000000, 0, 0x2000, 0x80000000, 0, false},
        {"IT state from both fields", 0x2001, 0x20 | (2u << 25) | (0x3au << 10), 0, 0x2000, 0x20, 0xea, false},
        {"IT[3:0] zero: no IT block", 0x2001, 0x20 | (0x30u << 10), 0, 0x2000, 0x20, 0, false},
        {"bits 12 to 15 all set", 0x2001, 0x20 | (1u << 25) | (0x3cu << 10), 0, 0x2000, 0x20, 0, false},
        {"D registers only with flag 4", 0x2000, 0, 4, 0x2000, 0, 0, true},
        {"flag 0x11 applies none", 0x2000, 0, 0x11, 0x2000, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a32_guest_ctx ctx{};
        ctx.vfp_d[3] = 7;
        uint8_t cpu[A32_DARWIN_CPU_BYTES] = {};
        for (unsigned i = 0; i < 16; i++) a32_darwin_put32(cpu, 4 * i, 100 + i);
        a32_darwin_put32(cpu, A32_DCPU_PC, c.pc);
        a32_darwin_put32(cpu, A32_DCPU_NEXT_PC, 0xdead);
        a32_darwin_put32(cpu, A32_DCPU_LR, 0xbeef);
        a32_darwin_put32(cpu, A32_DCPU_CPSR, c.cpsr);
        a32_darwin_put32(cpu, A32_DCPU_FPSCR, 0x03000000);
        a32_darwin_put32(cpu, A32_DCPU_TLS, 0x1234);
        a32_darwin_put32(cpu, A32_DCPU_FLAGS, c.flags);
        a32_darwin_put64(cpu, A32_DCPU_VFP + 8 * 3, 0x4010000000000000ull);
        a32_darwin_apply_cpu(&ctx, cpu);
        EXPECT_EQ(ctx.regs[15], c.want_pc);
        EXPECT_EQ(ctx.regs[14], 114u);  // from the register array, not offset 136
        EXPECT_EQ(ctx.cpsr, c.want_cpsr);
        EXPECT_EQ(ctx.it_state, c.want_it);
        EXPECT_EQ(ctx.tls, 0x1234u);
        EXPECT_EQ(ctx.fpscr, 0x03000000u);
        EXPECT_EQ(ctx.vfp_d[3], c.vfp_applied ? 0x4010000000000000ull : 7u);
        // filled again, the IT state goes back into the same bits
        uint8_t again[A32_DARWIN_CPU_BYTES] = {};
        ctx.cpsr &= ~0x20u;  // A32 here: the next pc needs no guest memory
        a32_darwin_fill_cpu(&ctx, again, 0);
        EXPECT_EQ(get(again, A32_DCPU_CPSR), (c.want_cpsr & ~0x20u) | (c.want_it & 3u) << 25 | (c.want_it >> 2) << 10);
        EXPECT_EQ(get(again, A32_DCPU_NEXT_PC), c.want_pc + 4);
        EXPECT_EQ(get(again, A32_DCPU_LR), 114u);
    }
}

TEST(DarwinCpu, a_synchronous_host_signal_names_its_step_exit) {
    // by name: this host's 7 is SIGBUS (Darwin's SIGEMT does not exist here)
    const struct {
        int sig;
        uint32_t exit_reason;
    } cases[] = {{SIGILL, 4}, {SIGFPE, 4}, {SIGTRAP, 6}, {SIGSEGV, 5}, {SIGBUS, 5}, {SIGABRT, 5}, {7, 5}, {SIGUSR1, 5}};
    for (auto &c : cases) EXPECT_EQ(a32_darwin_sync_exit(nullptr, c.sig), c.exit_reason) << c.sig;
    // the runtime's synchronous delivery to a bridged guest takes the same exit
    static a32_guest_ctx ctx;
    ctx.darwin_bridge = 1;
    for (auto &c : cases) {
        ctx.exit_reason = 0;
        EXPECT_EQ(a32_signals_deliver_sync(&ctx, c.sig, 0x4000), 1) << c.sig;
        EXPECT_EQ(ctx.exit_reason, c.exit_reason) << c.sig;
        EXPECT_EQ(ctx.fault_addr, 0x4000u);
    }
}

TEST(DarwinCpu, the_write_bit_comes_from_the_hosts_syndrome_where_there_is_one) {
    EXPECT_EQ(a32_darwin_esr_wnr(nullptr, nullptr), -1);
    ucontext_t uc{};
#if defined(__aarch64__)
    // an ESR record (magic 0x45535201) in the machine context's reserved area
    for (uint64_t esr : {UINT64_C(0x92000047), UINT64_C(0x92000007)}) {
        memset(&uc, 0, sizeof uc);
        uint32_t head[2] = {0x45535201u, 16u};
        memcpy(uc.uc_mcontext.__reserved, head, sizeof head);
        memcpy(uc.uc_mcontext.__reserved + 8, &esr, sizeof esr);
        EXPECT_EQ(a32_darwin_esr_wnr(&uc, nullptr), (int)((esr >> 6) & 1));
    }
    memset(&uc, 0, sizeof uc);  // no record: not known
    EXPECT_EQ(a32_darwin_esr_wnr(&uc, nullptr), -1);
#else
    EXPECT_EQ(a32_darwin_esr_wnr(&uc, nullptr), -1);  // no syndrome on this host
#endif
}

// ---- device calls --------------------------------------------------------------------------

struct FakeDevice {
    static int opens, ioctls, closes, eintr_left, fail_errno;
    static int open(const char *path, int) {
        opens++;
        if (fail_errno == ENOENT) {
            errno = ENOENT;
            return -1;
        }
        EXPECT_STREQ(path, "/dev/a32host");
        return 99;
    }
    static int ioctl(int fd, unsigned long, void *) {
        ioctls++;
        EXPECT_EQ(fd, 99);
        if (eintr_left > 0) {
            eintr_left--;
            errno = EINTR;
            return -1;
        }
        if (fail_errno && fail_errno != ENOENT) {
            errno = fail_errno == -1 ? 0 : fail_errno;
            return -1;
        }
        return 0;
    }
    static int close(int) {
        closes++;
        return 0;
    }
};
int FakeDevice::opens, FakeDevice::ioctls, FakeDevice::closes, FakeDevice::eintr_left, FakeDevice::fail_errno;

TEST(DarwinDevice, open_failures_retries_and_a_descriptor_that_went_bad) {
    static const a32_darwin_device_ops ops = {FakeDevice::open, FakeDevice::ioctl, FakeDevice::close};
    struct Case {
        const char *name;
        int fail_errno, eintr;
        long want;
        int opens, ioctls;
    };
    const Case cases[] = {
        {"no device", ENOENT, 0, -19, 1, 0},      {"interrupted twice", 0, 2, 0, 1, 3},
        {"bad descriptor", EBADF, 0, -9, 1, 1},   {"other failure", ENOTTY, 0, -ENOTTY, 1, 1},
        {"failure without errno", -1, 0, -5, 1, 1},
    };
    unsetenv("TARVO_HOST");
    uint8_t block[128] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a32_darwin_set_device_ops(&ops);
        FakeDevice::opens = FakeDevice::ioctls = FakeDevice::closes = 0;
        FakeDevice::fail_errno = c.fail_errno;
        FakeDevice::eintr_left = c.eintr;
        EXPECT_EQ(a32_darwin_device_call(A32H_DARWIN_TRAP, block), c.want);
        EXPECT_EQ(FakeDevice::opens, c.opens);
        EXPECT_EQ(FakeDevice::ioctls, c.ioctls);
    }
    // after EBADF the descriptor is closed and the next call opens the device again
    a32_darwin_set_device_ops(&ops);
    FakeDevice::opens = FakeDevice::ioctls = FakeDevice::closes = 0;
    FakeDevice::fail_errno = EBADF;
    EXPECT_EQ(a32_darwin_device_call(A32H_DARWIN_TRAP, block), -9);
    EXPECT_EQ(FakeDevice::closes, 1);
    FakeDevice::fail_errno = 0;
    EXPECT_EQ(a32_darwin_device_call(A32H_DARWIN_TRAP, block), 0);
    EXPECT_EQ(a32_darwin_device_call(A32H_DARWIN_TRAP, block), 0);
    EXPECT_EQ(FakeDevice::opens, 2);
    // with TARVO_HOST=none nothing is opened
    a32_darwin_set_device_ops(&ops);
    FakeDevice::opens = 0;
    setenv("TARVO_HOST", "none", 1);
    EXPECT_EQ(a32_darwin_device_call(A32H_DARWIN_TRAP, block), -19);
    EXPECT_EQ(FakeDevice::opens, 0);
    unsetenv("TARVO_HOST");
    a32_darwin_set_device_ops(nullptr);
}

TEST(DarwinDevice, the_bridge_through_the_missing_device_fails_its_boot) {
    unsetenv("TARVO_HOST");
    Outcome o = in_child([] {
        static a32_guest_ctx ctx;
        return a32_darwin_boot_and_run(&ctx, kTranslator, 0);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "tarvo: A32H_DARWIN_BOOT failed\n");
}

#ifdef A32_WORKER_PATH
// The worker program under qemu: a bridge request on this machine, where no host device
// exists, ends with the boot text, never a crash.
TEST(DarwinWorker, the_worker_asked_for_the_bridge_fails_its_boot_cleanly) {
    std::string worker = A32_WORKER_PATH, qemu = A32_QEMU_AARCH64;
    A32_REQUIRE(!qemu.empty() && a32_test::exists(qemu)) << "qemu-aarch64-static is not installed";
    A32_REQUIRE(a32_test::exists(worker)) << "the aarch64 sub-build has not built " << worker;
    std::string prog = std::string(A32_DARWIN_GUESTS_DIR) + "/darwin_guest_thumb";
    if (!a32_test::exists(prog)) prog = "/bin/true";
    const std::vector<std::vector<std::string>> lines = {
        {"--personality", "darwin-host", prog}, {"--darwin-boot", prog}, {"--trace", "--darwin-boot", prog},
        {"--personality=hl-darwin", "--interp", prog}};
    for (auto &extra : lines) {
        std::vector<std::string> argv = {qemu, worker};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SCOPED_TRACE(extra[0]);
        auto r = a32_test::run(argv, {}, 300);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tarvo: A32H_DARWIN_BOOT failed\n");
    }
    // the device is tried without TARVO_HOST=none and never with it
    auto traced = a32_test::run({qemu, "-strace", worker, "--darwin-boot", prog}, {}, 300);
    EXPECT_NE(traced.err.find("/dev/a32host"), std::string::npos);
    auto none = a32_test::run({qemu, "-strace", worker, "--darwin-boot", prog}, {"TARVO_HOST=none"}, 300);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.find("/dev/a32host"), std::string::npos);
    EXPECT_NE(none.err.find("tarvo: A32H_DARWIN_BOOT failed\n"), std::string::npos);
}
#endif

}  // namespace
