// The iOS process image (commpages, trampolines, runtime data page, main stack), the
// system call entry on hand-filled contexts, and the stubs served natively (process end
// with exit handlers, number conversion, division helpers), on a real guest window.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "a32_test_window.h"
#include "macho_test_support.hpp"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_vm.h"
#include "ios_svc.h"
#include "ios_synth.h"
}

namespace {

using macho_test::StderrCapture;
using macho_test::kFx;
using macho_test::rd32;

uint16_t rd16(a32_guest_ctx *ctx, uint32_t a) {
    uint16_t v;
    memcpy(&v, a32_guest_hva(ctx, a), 2);
    return v;
}
std::string rdstr(a32_guest_ctx *ctx, uint32_t a) { return static_cast<const char *>(a32_guest_hva(ctx, a)); }

long cpus_128() { return 128; }
long cpus_0() { return 0; }

class IosProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!macho_test::fixtures_written()) GTEST_SKIP() << "fixtures not written: " << kFx;
        ctx_ = macho_test::ios_window();
    }
    void TearDown() override {
        if (!ctx_) return;
        ctx_->envp = nullptr;
        ctx_->argv = nullptr;
        ctx_->exe_path = nullptr;
        a32_ios_test_set_cpu_count(nullptr);
    }
    void start(const std::string &rel, std::vector<std::string> args, std::vector<std::string> env,
               int expect_commpage = 0) {
        path_ = kFx + "/" + rel;
        a32_load_info info;
        ASSERT_EQ(a32_ios_load(ctx_, -1, path_.c_str(), &info), 0);
        ASSERT_EQ(a32_ios_commpage_setup(ctx_), expect_commpage);
        if (expect_commpage != 0) return;
        args_ = std::move(args);
        env_ = std::move(env);
        argv_.clear();
        envp_.clear();
        for (auto &a : args_) argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        for (auto &e : env_) envp_.push_back(&e[0]);
        envp_.push_back(nullptr);
        ctx_->exe_path = &path_[0];
        ASSERT_EQ(a32_ios_stack_setup(ctx_, &info, (int)args_.size(), argv_.data(), envp_.data(), &sp_), 0);
    }
    a32_guest_ctx *ctx_ = nullptr;
    std::string path_;
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
    uint32_t sp_ = 0;
};

TEST_F(IosProcess, commpages_carry_the_processor_count_within_1_to_64) {
    struct Case {
        long (*count)();
        uint8_t expect;
    } cases[] = {{cpus_128, 64}, {cpus_0, 1}};
    for (const Case &c : cases) {
        a32_ios_test_set_cpu_count(c.count);
        start("slide/pie_at_1000", {"app"}, {});
        for (uint32_t page : {0xffff0000u, 0xffff4000u}) {
            SCOPED_TRACE(page);
            EXPECT_EQ(rdstr(ctx_, page), "commpage 32-bit");
            EXPECT_EQ(rd16(ctx_, page + 0x1e), 13);
            EXPECT_EQ(*(uint8_t *)a32_guest_hva(ctx_, page + 0x22), c.expect);
            EXPECT_EQ(rd16(ctx_, page + 0x26), 64);
            for (uint32_t o : {0x34u, 0x35u, 0x36u}) EXPECT_EQ(*(uint8_t *)a32_guest_hva(ctx_, page + o), c.expect);
            EXPECT_EQ(rd32(ctx_, page + 0x5c), 1u);
            EXPECT_EQ(*(uint8_t *)a32_guest_hva(ctx_, page + 0x85), 12);
            EXPECT_EQ(*(uint8_t *)a32_guest_hva(ctx_, page + 0x87), 12);
        }
    }
}

TEST_F(IosProcess, runtime_data_page_and_stubs_sit_at_their_addresses) {
    start("two/app", {"app"}, {});
    struct Word {
        uint32_t addr, value;
    } words[] = {
        {0xffff5000u, 0xffff5400u}, {0xffff5004u, 1},           {0xffff5008u, 0xffff5500u},
        {0xffff500cu, (uint32_t)getpid()}, {0xffff5500u, 0},    {0xffff5530u, 0xffff5600u},
        {0xffff5534u, 0xffff5680u}, {0xffff5538u, 0xffff5700u}, {0xffff5540u, 1},
        {0xffff5548u, 1},           {0xffff5680u, 1},           {0xffff5700u, 2},
        {0xffff2000u, 0x0c00f04fu}, {0xffff2004u, 0x4770df81u}, {0xffff2000u + 8 * 255, 0x0cfff04fu},
        {0xffff2818u, 0xe1a01000u},  // _strlen's leaf, ARM
    };
    for (const Word &w : words) {
        SCOPED_TRACE(testing::Message() << std::hex << w.addr);
        EXPECT_EQ(rd32(ctx_, w.addr), w.value);
    }
    EXPECT_EQ(std::string((const char *)a32_guest_hva(ctx_, 0xffff5400u), 4), "DRHT");
    EXPECT_NE(rd32(ctx_, 0xffff5510u), 0u);
    EXPECT_EQ(rd16(ctx_, 0xffff5680u + 14), 1);
    EXPECT_EQ(ctx_->tls, 0xffff5000u);
    EXPECT_EQ(rd16(ctx_, 0xffff1800u), 0x9800);  // signal return trampoline
    EXPECT_EQ(rd16(ctx_, 0xffff1900u), 0x4604);  // thread start trampoline
    EXPECT_EQ(rd16(ctx_, 0xffff1000u), 0x9c00);  // initializer trampoline (LC_MAIN)
    EXPECT_EQ(rd32(ctx_, 0xffff5550u), 0u);      // _mach_task_self_ not bound by this program
    int found = 0;
    EXPECT_EQ(a32_ios_lookup_synth_sym(ctx_, "_mach_task_self_", &found), 0xffff5550u);
    EXPECT_EQ(rd32(ctx_, 0xffff5550u), 259u);
}

TEST_F(IosProcess, initializer_trampoline_fits_110_and_refuses_111) {
    start("inits/app_110", {"app"}, {});
    // The first initializer's call: four moves, MOVW/MOVT r8, BLX r8.
    EXPECT_EQ(rd16(ctx_, 0xffff1014u), 0x4620);
    EXPECT_EQ(rd16(ctx_, 0xffff1014u + 16), 0x47c0);
    start("inits/app_111", {"app"}, {}, -1);
    start("inits/thread_no_inits", {"app"}, {});
    for (uint32_t a = 0xffff1000u; a < 0xffff1800u; a += 4) ASSERT_EQ(rd32(ctx_, a), 0u) << std::hex << a;
}

TEST_F(IosProcess, main_stack_holds_vectors_then_strings_with_apple_strings_on_top) {
    start("slide/pie_at_1000", {"app", "one", "two"}, {"A=1", "B=2"});
    EXPECT_EQ(sp_ % 16, 0u);
    EXPECT_EQ(rd32(ctx_, sp_), 3u);
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 4)), "app");
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 12)), "two");
    EXPECT_EQ(rd32(ctx_, sp_ + 16), 0u);
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 20)), "A=1");
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 24)), "B=2");
    EXPECT_EQ(rd32(ctx_, sp_ + 28), 0u);
    std::string exec = "executable_path=" + path_;
    EXPECT_EQ(rd32(ctx_, sp_ + 32), 0xe0000000u - exec.size() - 1);
    std::vector<std::string> apple;
    for (uint32_t i = 0; i < 4; i++) apple.push_back(rdstr(ctx_, rd32(ctx_, sp_ + 32 + 4 * i)));
    EXPECT_EQ(rd32(ctx_, sp_ + 48), 0u);
    EXPECT_EQ(apple[0], exec);
    EXPECT_EQ(apple[1], "pfz=0xffff4000");
    char guard[32];
    snprintf(guard, sizeof guard, "stack_guard=0x%08x", rd32(ctx_, 0xffff5510u));
    EXPECT_EQ(apple[2], guard);
    EXPECT_EQ(apple[3].size(), 36u);
    EXPECT_EQ(apple[3].substr(0, 17), "malloc_entropy=0x");
    EXPECT_EQ(rd32(ctx_, 0xffff5520u), sp_ + 20);  // _environ: envp[0]
    const a32_region *stack = nullptr;
    a32_vm_sync_ctx(ctx_);
    for (uint64_t i = 0; i < ctx_->region_count; i++)
        if (std::string(ctx_->regions[i].name) == "[stack]") stack = &ctx_->regions[i];
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->start, 0xdf800000u);
    EXPECT_EQ(stack->end, 0xe0000000u);
}

TEST_F(IosProcess, places_at_most_511_environment_strings) {
    std::vector<std::string> env;
    for (int i = 0; i < 600; i++) env.push_back("V" + std::to_string(i) + "=x");
    start("slide/pie_at_1000", {"app"}, env);
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 12)), "V0=x");
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 12 + 4 * 510)), "V510=x");
    EXPECT_EQ(rd32(ctx_, sp_ + 12 + 4 * 511), 0u);
}

TEST_F(IosProcess, dyld_mode_puts_the_program_header_below_argc) {
    std::string root = kFx + "/dyld/root";
    ctx_->sysroot = &root[0];
    a32_load_info info;
    ASSERT_EQ(a32_ios_load(ctx_, -1, "/bin/app", &info), 0);
    ASSERT_EQ(a32_ios_commpage_setup(ctx_), 0);
    std::string arg0 = "app", env0 = "E=1";
    char *argv[] = {&arg0[0], nullptr}, *envp[] = {&env0[0], nullptr};
    ASSERT_EQ(a32_ios_stack_setup(ctx_, &info, 1, argv, envp, &sp_), 0);
    ctx_->sysroot = nullptr;
    EXPECT_EQ(sp_ % 16, 0u);
    EXPECT_EQ(rd32(ctx_, sp_), 0x4000u);  // the program's header
    EXPECT_EQ(rd32(ctx_, sp_ + 4), 1u);   // argc
    EXPECT_EQ(rd32(ctx_, 0xffff5520u), sp_ + 16);  // _environ one word higher than without dyld
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 16)), "E=1");
    for (uint32_t a = 0xffff1000u; a < 0xffff1800u; a += 4) ASSERT_EQ(rd32(ctx_, a), 0u);  // no trampoline
}

TEST_F(IosProcess, empty_environment_ends_right_after_the_arguments) {
    start("slide/pie_at_1000", {"app"}, {});
    EXPECT_EQ(rd32(ctx_, sp_ + 8), 0u);
    EXPECT_EQ(rd32(ctx_, sp_ + 12), 0u);
    EXPECT_EQ(rdstr(ctx_, rd32(ctx_, sp_ + 16)).substr(0, 16), "executable_path=");
}

// ---- system call entry -----------------------------------------------------------------

class IosSvc : public IosProcess {
protected:
    void SetUp() override {
        IosProcess::SetUp();
        if (IsSkipped()) return;
        start("slide/pie_at_1000", {"app"}, {});
        for (int i = 0; i < 16; i++) ctx_->regs[i] = 0x1000u + (uint32_t)i;
        ctx_->regs[13] = sp_;
        ctx_->cpsr = 0x10;
        ctx_->exit_reason = 0;
        A32_CTX_SVC_IMM(ctx_) = 0x80;
    }
    std::string svc_traced() {
        StderrCapture cap;
        a32_ios_handle_svc(ctx_, nullptr);
        return cap.finish();
    }
};

TEST_F(IosSvc, unserved_numbers_answer_enosys_and_leave_other_registers) {
    uint32_t before[16];
    ctx_->regs[12] = 0;
    ctx_->regs[0] = 0x10003;  // indirect numbers are not masked
    memcpy(before, ctx_->regs, sizeof before);
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(ctx_->regs[0], 78u);
    EXPECT_TRUE(ctx_->cpsr & (1u << 29));
    for (int i = 1; i < 16; i++) EXPECT_EQ(ctx_->regs[i], before[i]) << i;
}

TEST_F(IosSvc, direct_calls_ignore_the_upper_half_and_write_through_the_host) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    memcpy(a32_guest_hva(ctx_, 0x5000), "hello", 5);
    struct Call {
        uint32_t r12, r0, r1, r2, expect_r0;
        bool carry;
    } calls[] = {
        {0x10004, (uint32_t)p[1], 0x5000, 5, 5, false},       // write, 1 in the upper half
        {0x10003, (uint32_t)p[0], 0x5100, 5, 5, false},       // read
        {4, (uint32_t)p[1], 0x5000, 0, 0, false},             // count 0
        {4, (uint32_t)p[1], 0x100, 4, 14, true},              // unreadable buffer
        {3, 9999, 0x5100, 4, 9, true},                        // EBADF
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.r12);
        ctx_->regs[12] = c.r12;
        ctx_->regs[0] = c.r0;
        ctx_->regs[1] = c.r1;
        ctx_->regs[2] = c.r2;
        a32_ios_handle_svc(ctx_, nullptr);
        EXPECT_EQ(ctx_->regs[0], c.expect_r0);
        EXPECT_EQ((ctx_->cpsr >> 29) & 1u, c.carry ? 1u : 0u);
    }
    EXPECT_EQ(std::string((const char *)a32_guest_hva(ctx_, 0x5100), 5), "hello");
    close(p[0]);
    close(p[1]);
}

TEST_F(IosSvc, indirect_calls_take_the_eighth_argument_from_the_stack_and_trace_twice) {
    ctx_->trace = 1;
    ctx_->regs[12] = 0;
    ctx_->regs[0] = 501;  // not served
    ctx_->regs[8] = 0x88;
    uint32_t sp = ctx_->regs[13] - 16;
    ctx_->regs[13] = sp;
    guest_write32(ctx_, sp, 0xabcd);
    std::string t = svc_traced();
    EXPECT_EQ(t, "[tarvo-ios] bsd=501 args=(1001,1002,1003,1004,1005,1006,88,abcd)\n"
                 "[tarvo-ios] -> r0=4e c=1\n");
    ctx_->regs[12] = 8;  // a direct call (not served): the eighth argument is r8
    ctx_->regs[0] = 0x1000;
    EXPECT_EQ(svc_traced(), "[tarvo-ios] bsd=8 args=(1000,1001,1002,1003,1004,1005,1006,88)\n"
                            "[tarvo-ios] -> r0=4e c=1\n");
    A32_CTX_SVC_IMM(ctx_) = 0x81;  // stub calls trace nothing, whatever r12 holds
    ctx_->regs[12] = 200;
    ctx_->regs[0] = 0x77;
    EXPECT_EQ(svc_traced(), "");
    EXPECT_EQ(ctx_->regs[0], 0x77u);  // an unassigned index leaves the registers
    ctx_->regs[12] = 0xfffffffdu;     // a Mach trap
    A32_CTX_SVC_IMM(ctx_) = 0x80;
    EXPECT_EQ(svc_traced(), "");
}

TEST_F(IosSvc, stub_immediate_reaches_the_stubs_whatever_r12_holds) {
    A32_CTX_SVC_IMM(ctx_) = 0x81;
    ctx_->regs[12] = 125;  // ___udivsi3
    ctx_->regs[0] = 100;
    ctx_->regs[1] = 7;
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(ctx_->regs[0], 14u);
}

TEST_F(IosSvc, division_helpers_never_trap) {
    struct Case {
        uint32_t index, r0, r1, r2, r3, q_lo, q_hi, rem;
        bool check_hi;
    } cases[] = {
        {120, 10, 0, 0, 0, 0, 0, 0, true},
        {120, 0, 0x80000000u, 0xffffffffu, 0xffffffffu, 0, 0x80000000u, 0, true},  // INT64_MIN / -1
        {121, 0, 1, 2, 0, 0x80000000u, 0, 0, true},
        {122, 0, 0x80000000u, 0xffffffffu, 0xffffffffu, 0, 0, 0, true},
        {123, 7, 0, 0, 0, 0, 0, 0, true},
        {124, 0x80000000u, 0xffffffffu, 0, 0, 0x80000000u, 0, 0, false},           // INT32_MIN / -1
        {124, 5, 0, 0, 0, 0, 0, 0, false},
        {125, 100, 7, 0, 0, 14, 0, 0, false},
        {126, 0x80000000u, 0xffffffffu, 0, 0, 0, 0, 0, false},
        {127, 100, 7, 0, 0, 2, 0, 0, false},
        {128, (uint32_t)-7, 0, 0x5200, 0, 0, 0, (uint32_t)-7, false},             // remainder = dividend
        {128, (uint32_t)-7, 2, 0x5200, 0, (uint32_t)-3, 0, (uint32_t)-1, false},
        {129, 100, 0, 0x5200, 0, 0, 0, 100, false},
    };
    A32_CTX_SVC_IMM(ctx_) = 0x81;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.r0 << " " << c.r1);
        guest_write32(ctx_, 0x5200, 0xdeadbeef);
        ctx_->regs[12] = c.index;
        ctx_->regs[0] = c.r0;
        ctx_->regs[1] = c.r1;
        ctx_->regs[2] = c.r2;
        ctx_->regs[3] = c.r3;
        a32_ios_handle_svc(ctx_, nullptr);
        EXPECT_EQ(ctx_->regs[0], c.q_lo);
        if (c.check_hi) {
            EXPECT_EQ(ctx_->regs[1], c.q_hi);
        }
        if (c.index >= 128) {
            EXPECT_EQ(rd32(ctx_, 0x5200), c.rem);
        }
    }
}

TEST_F(IosSvc, strtol_and_strtoul_clamp_and_set_errno) {
    struct Case {
        uint32_t index;
        const char *text;
        uint32_t value, err, consumed;
    } cases[] = {
        {36, "99999999999", 0x7fffffffu, 34, 11}, {36, "-99999999999", 0x80000000u, 34, 12},
        {36, "  -42x", (uint32_t)-42, 0, 5},       {36, "0x1f", 31, 0, 4},
        {37, "-1", 0xffffffffu, 0, 2},             {37, "4294967296", 0xffffffffu, 34, 10},
        {37, "4294967295", 0xffffffffu, 0, 10},    {37, "zz", 0, 0, 0},
    };
    A32_CTX_SVC_IMM(ctx_) = 0x81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        guest_write32(ctx_, 0xffff5500u, 0);
        memset(a32_guest_hva(ctx_, 0x5300), 0, 64);
        strcpy((char *)a32_guest_hva(ctx_, 0x5300), c.text);
        ctx_->regs[12] = c.index;
        ctx_->regs[0] = 0x5300;
        ctx_->regs[1] = 0x5400;
        ctx_->regs[2] = 0;
        a32_ios_handle_svc(ctx_, nullptr);
        EXPECT_EQ(ctx_->regs[0], c.value);
        EXPECT_EQ(rd32(ctx_, 0xffff5500u), c.err);
        EXPECT_EQ(rd32(ctx_, 0x5400), 0x5300 + c.consumed);
    }
    ctx_->regs[12] = 36;  // an end pointer that cannot be written
    ctx_->regs[0] = 0x5300;
    ctx_->regs[1] = 0x4000;
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(ctx_->regs[0], 0xffffffffu);
    EXPECT_EQ(rd32(ctx_, 0xffff5500u), 22u);
}

int g_exit_status = -1;
void record_exit(int status) { g_exit_status = status; }

TEST_F(IosSvc, exit_runs_handlers_last_registered_first_then_ends_with_the_status) {
    a32_ios_test_set_exit(record_exit);
    A32_CTX_SVC_IMM(ctx_) = 0x81;
    const uint32_t f = 0x4801, g = 0x4811;
    for (uint32_t fn : {f, g}) {
        ctx_->regs[12] = 8;  // atexit
        ctx_->regs[0] = fn;
        a32_ios_handle_svc(ctx_, nullptr);
        EXPECT_EQ(ctx_->regs[0], 0u);
    }
    g_exit_status = -1;
    ctx_->regs[12] = 5;
    ctx_->regs[0] = 3;
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(ctx_->regs[15], g & ~1u);
    EXPECT_EQ(ctx_->regs[14], 0xffff27d9u);
    EXPECT_TRUE(ctx_->cpsr & 0x20);
    ctx_->regs[12] = 251;  // g returned
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(ctx_->regs[15], f & ~1u);
    EXPECT_EQ(g_exit_status, -1);
    ctx_->regs[12] = 251;  // f returned
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(g_exit_status, 3);
    a32_ios_test_set_exit(record_exit);
    ctx_->regs[12] = 7;  // __exit(300)
    ctx_->regs[0] = 300;
    a32_ios_handle_svc(ctx_, nullptr);
    EXPECT_EQ(g_exit_status, 44);
    a32_ios_test_set_exit(nullptr);
}

TEST(IosErrno, host_numbers_map_through_the_runtime_pairs) {
    struct Case {
        int host, darwin;
    } cases[] = {{1, 1}, {11, 35}, {38, 78}, {36, 63}, {110, 60}, {0, 22}, {-5, 22}};
    for (const Case &c : cases) EXPECT_EQ(a32_ios_host_to_darwin_errno(c.host), c.darwin) << c.host;
}

}  // namespace

namespace {

// ---- native leaf routines, run on the reference interpreter ------------------------------

class IosLeafs : public IosProcess {
protected:
    void SetUp() override {
        IosProcess::SetUp();
        if (IsSkipped()) return;
        start("slide/pie_at_1000", {"app"}, {});
    }
    // Calls the routine at addr (bit 0: Thumb) with r0..r2 and returns r0; a trapping stub's
    // svc is served by the system call entry.
    uint32_t call(uint32_t addr, uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0) {
        const uint32_t kReturn = 0x4f00;  // inside the program's text; never run
        ctx_->regs[0] = r0;
        ctx_->regs[1] = r1;
        ctx_->regs[2] = r2;
        ctx_->regs[14] = kReturn;
        ctx_->regs[15] = addr & ~1u;
        ctx_->cpsr = (addr & 1u) ? 0x30u : 0x10u;
        for (int steps = 0; ctx_->regs[15] != kReturn; steps++) {
            int r = a32_interp_step(ctx_);
            if (r == 3) {
                a32_ios_handle_svc(ctx_, nullptr);
                continue;
            }
            if (steps > 100000 || r > 3) {
                ADD_FAILURE() << "routine at " << std::hex << addr << " stopped at " << ctx_->regs[15];
                return 0xdeadbeef;
            }
        }
        return ctx_->regs[0];
    }
    uint32_t put(uint32_t at, const std::string &bytes) {
        memcpy(a32_guest_hva(ctx_, at), bytes.data(), bytes.size());
        return at;
    }
    std::string get(uint32_t at, size_t n) { return std::string((const char *)a32_guest_hva(ctx_, at), n); }
    uint32_t leaf(const char *name) {
        int found = 0;
        uint32_t a = a32_ios_lookup_synth_sym(ctx_, name, &found);
        EXPECT_TRUE(found) << name;
        return a;
    }
};

TEST_F(IosLeafs, string_and_memory_leafs_compare_bytes_unsigned_and_copy_in_the_right_order) {
    const uint32_t a = 0x5000, b = 0x5100, d = 0x5200;
    struct Cmp {
        const char *name;
        std::string x, y;
        uint32_t n, expect;
    } cmps[] = {
        {"_strlen", "hello", "", 0, 5},
        {"_strlen", "", "", 0, 0},
        {"_strcmp", "abc", "abd", 0, (uint32_t)-1},
        {"_strcmp", "abc", "abc", 0, 0},
        {"_strcmp", "\xff", "a", 0, 0xffu - 'a'},
        {"_strcmp", "ab", "abc", 0, (uint32_t)-'c'},
        {"_strncmp", "abcx", "abcy", 3, 0},
        {"_strncmp", "abcx", "abcy", 4, (uint32_t)-1},
        {"_strncmp", "a", "b", 0, 0},
        {"_strncmp", "ab", "ab", 9, 0},
        {"_memcmp", std::string("a\0c", 3), std::string("a\0d", 3), 3, (uint32_t)-1},
        {"_memcmp", "zz", "aa", 0, 0},
        {"_memcmp", "\x80", "\x7f", 1, 1},
    };
    for (const Cmp &c : cmps) {
        SCOPED_TRACE(std::string(c.name) + " " + c.x + " " + c.y);
        put(a, c.x + std::string(1, '\0'));
        put(b, c.y + std::string(1, '\0'));
        EXPECT_EQ(call(leaf(c.name), a, b, c.n), c.expect);
    }
    put(d, "0123456789");
    EXPECT_EQ(call(leaf("_memset"), d, 'z', 4), d);
    EXPECT_EQ(get(d, 10), "zzzz456789");
    call(leaf("_bzero"), d + 1, 2);
    EXPECT_EQ(get(d, 4), std::string("z\0\0z", 4));
    put(a, "abcdef");
    EXPECT_EQ(call(leaf("_memcpy"), d, a, 6), d);
    EXPECT_EQ(get(d, 6), "abcdef");
    EXPECT_EQ(call(leaf("_memmove"), d + 2, d, 4), d + 2);  // destination above: backward
    EXPECT_EQ(get(d, 6), "ababcd");
    EXPECT_EQ(call(leaf("_memmove"), d, d + 2, 4), d);      // destination below: forward
    EXPECT_EQ(get(d, 6), "abcdcd");
    EXPECT_EQ(call(leaf("___memcpy_chk"), b, a, 3), b);
    EXPECT_EQ(get(b, 3), "abc");
}

TEST_F(IosLeafs, thread_and_process_leafs_read_the_runtime_data_page) {
    EXPECT_EQ(call(leaf("_pthread_self"), 0), 0xffff5400u);
    EXPECT_EQ(call(leaf("___error"), 0), 0xffff5500u);
    EXPECT_EQ(call(leaf("___getpid"), 0), (uint32_t)getpid());
    // The time imports: the counter leafs where this host's counter is its clock, else the
    // trapping stubs 78 and 79; then the stubs whatever the host, as a process that asks
    // for them gets them. A leaf refuses a null pointer with 4, a stub with errno 22.
    const uint32_t kAbsStub = 0xffff2000u + 8 * 78 + 1, kTbStub = 0xffff2000u + 8 * 79 + 1;
    for (int trapping = 0; trapping < 2; trapping++) {
        SCOPED_TRACE(trapping);
        a32_ios_proc_of(ctx_)->time_trapping = (uint8_t)trapping;
        uint32_t tb = leaf("_mach_timebase_info"), abs = leaf("_mach_absolute_time");
        bool stubs = tb == kTbStub;
        EXPECT_EQ(abs == kAbsStub, stubs);
        if (trapping) {
            EXPECT_TRUE(stubs);
        }
        guest_write32(ctx_, 0xffff5500u, 0);
        if (stubs) {
            EXPECT_EQ(call(tb, 0), (uint32_t)-1);
            EXPECT_EQ(rd32(ctx_, 0xffff5500u), 22u);
        } else {
            EXPECT_EQ(call(tb, 0), 4u);
        }
        guest_write32(ctx_, 0x5300, 0);
        guest_write32(ctx_, 0x5304, 0);
        EXPECT_EQ(call(tb, 0x5300), 0u);
        EXPECT_EQ(rd32(ctx_, 0x5300), 1u);
        EXPECT_EQ(rd32(ctx_, 0x5304), 1u);
        // nanoseconds of the host's monotonic clock (timebase 1/1), never going back
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t before = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
        uint64_t t1 = call(abs, 0);
        t1 |= (uint64_t)ctx_->regs[1] << 32;
        uint64_t t2 = call(abs, 0);
        t2 |= (uint64_t)ctx_->regs[1] << 32;
        EXPECT_LE(t1, t2);
        if (stubs) {
            EXPECT_GE(t1, before);
        }
        EXPECT_NE(t1, 0u);
    }
    a32_ios_proc_of(ctx_)->time_trapping = 0;
}

}  // namespace
