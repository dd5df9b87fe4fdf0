// The iOS personality's Mach traps, signals, threads and synthetic libSystem routines on a
// real guest window with its commpage, stubs and trampolines: traps and stubs through the
// system call entry, guest routines (comparisons, destructors, handlers, thread bodies) run
// by the reference interpreter, and guest threads on real host threads.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "macho_test_support.hpp"

extern "C" {
#include "a32_engine.h"
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_ios.h"
#include "a32_personalities.h"
#include "a32_signals.h"
#include "a32_syscall.h"
#include "a32_vm.h"
#include "ios_libsys.h"
#include "ios_svc.h"
}

namespace {

constexpr uint32_t kMem = 0x400000, kMemSize = 0x200000, kData = 0x401000, kLibsysCode = 0x402000;
constexpr uint32_t kSentinel = 0x402800;  // inside the code page; never run
// Thumb routines at kLibsysCode (offsets): an int comparison; a thread body that waits with ulock
// while the word at r0 is 0 and returns 7; a key destructor counting its calls at kData and
// setting key 0 again to its value; a once routine that nests pthread_once down to the
// limit at kData + 4 (depth at kData + 8, each nested result at kData + 0x40 + 4 * depth);
// a handler storing r0, r1, r2 at kData + 0x20.
constexpr uint32_t kCmp = kLibsysCode + 1, kWaitRet7 = kLibsysCode + 0x9, kDtor = kLibsysCode + 0x25, kOnceNest = kLibsysCode + 0x45,
                   kHandler = kLibsysCode + 0x85;
const uint8_t kRoutines[] = {
    0x00, 0x68, 0x09, 0x68, 0x40, 0x1a, 0x70, 0x47, 0x10, 0xb5, 0x04, 0x46, 0x20, 0x68, 0x38, 0xb9, 0x01, 0x20,
    0x21, 0x46, 0x00, 0x22, 0x00, 0x23, 0x40, 0xf2, 0x03, 0x2c, 0x80, 0xdf, 0xf5, 0xe7, 0x07, 0x20, 0x10, 0xbd,
    0x10, 0xb5, 0x04, 0x46, 0x41, 0xf2, 0x00, 0x01, 0xc0, 0xf2, 0x40, 0x01, 0x0a, 0x68, 0x01, 0x32, 0x0a, 0x60,
    0x00, 0x20, 0x21, 0x46, 0x40, 0xf2, 0x68, 0x0c, 0x81, 0xdf, 0x10, 0xbd, 0xc0, 0x46, 0x10, 0xb5, 0x41, 0xf2,
    0x04, 0x01, 0xc0, 0xf2, 0x40, 0x01, 0x4a, 0x68, 0x01, 0x32, 0x4a, 0x60, 0x14, 0x46, 0x0b, 0x68, 0x9a, 0x42,
    0x11, 0xda, 0x41, 0xf2, 0x00, 0x10, 0xc0, 0xf2, 0x40, 0x00, 0x00, 0xeb, 0x82, 0x00, 0xaf, 0xf2, 0x28, 0x01,
    0x01, 0x31, 0x40, 0xf2, 0x66, 0x0c, 0x81, 0xdf, 0x41, 0xf2, 0x40, 0x01, 0xc0, 0xf2, 0x40, 0x01, 0x41, 0xf8,
    0x24, 0x00, 0x10, 0xbd, 0xc0, 0x46, 0x41, 0xf2, 0x20, 0x03, 0xc0, 0xf2, 0x40, 0x03, 0x18, 0x60, 0x59, 0x60,
    0x9a, 0x60, 0x70, 0x47,
};

int serve(a32_guest_ctx *c) { return a32_ios_handle_svc(c, nullptr); }

int g_libsys_exit_status = -1;
void record_libsys_exit(int status) { g_libsys_exit_status = status; }

class IosLibsys : public ::testing::Test, protected macho_test::GuestRoom {
protected:
    void SetUp() override {
        ctx_ = macho_test::ios_window();
        ASSERT_EQ(a32_ios_commpage_setup(ctx_), 0);
        ASSERT_EQ(a32_vm_mmap2(ctx_, kMem, kMemSize, 3, 0x32, -1, 0), kMem);
        ASSERT_EQ(a32_vm_mprotect(ctx_, kLibsysCode, 0x1000, 7), 0);
        memset(hva(kMem), 0, 0x10000);
        memcpy(hva(kLibsysCode), kRoutines, sizeof kRoutines);
        a32_ios_mach_reset_for_tests();
        a32_ios_signals_reset_for_tests();
        a32_ios_heap_reset_for_tests();
        a32_ios_stdio_reset_for_tests();
        a32_ios_signals_test_set_exit(record_libsys_exit);
        a32_ios_test_set_exit(record_libsys_exit);
        g_libsys_exit_status = -1;
        ctx_->sig_pending = 0;
        ctx_->sig_blocked = 0;
        ctx_->tid = 0;
        ctx_->altstack_sp = ctx_->altstack_size = 0;
        ctx_->altstack_flags = 4;
        ctx_->regs[13] = 0x480000;
        a32_signals_set_thread_ctx(ctx_);
        a32_difftest_set_syscall_handler(serve);
        a32_sys_set_engine_mode(1);
        room_start(ctx_, kMem + 0x10000);
    }
    void TearDown() override {
        a32_ios_signals_test_set_exit(nullptr);
        a32_ios_test_set_exit(nullptr);
        a32_signals_set_thread_ctx(nullptr);
        ctx_->sig_pending = 0;
    }
    uint8_t *hva(uint32_t a) { return static_cast<uint8_t *>(a32_guest_hva(ctx_, a)); }
    uint32_t w32(uint32_t a) { return macho_test::rd32(ctx_, a); }
    void put32(uint32_t a, uint32_t v) { memcpy(hva(a), &v, 4); }
    std::string cstr(uint32_t a) { return std::string(reinterpret_cast<const char *>(hva(a))); }
    uint32_t errno_word() { return w32(0xffff5500); }
    // A Mach trap (r12 negative) with r0.. and r8 for the eighth value.
    uint32_t trap(int32_t nr, std::initializer_list<uint32_t> args) {
        uint32_t i = 0;
        for (uint32_t v : args) ctx_->regs[i == 7 ? 8 : i] = v, i++;
        ctx_->regs[12] = (uint32_t)nr;
        A32_CTX_SVC_IMM(ctx_) = 0x80;
        ctx_->exit_reason = 3;
        a32_ios_handle_svc(ctx_, nullptr);
        return ctx_->regs[0];
    }
    uint32_t bsd(uint32_t nr, std::initializer_list<uint32_t> args, bool *carry = nullptr) {
        trap((int32_t)nr, args);
        if (carry) *carry = (ctx_->cpsr >> 29 & 1u) != 0;
        return ctx_->regs[0];
    }
    // Runs guest code from pc (bit 0: Thumb) with lr at the sentinel until it returns there.
    void run_from(uint32_t pc) {
        ctx_->regs[14] = kSentinel;
        ctx_->regs[15] = pc & ~1u;
        ctx_->cpsr = (pc & 1u) ? 0x30u : 0x10u;
        run_to_sentinel();
    }
    void run_to_sentinel() {
        for (int steps = 0; ctx_->regs[15] != kSentinel; steps++) {
            if (a32_ctx_has_deliverable_signal(ctx_)) a32_ios_signals_check_pending(ctx_);
            if (ctx_->regs[15] == kSentinel) break;
            int r = a32_interp_step(ctx_);
            if (r == 3) serve(ctx_);
            else if (r >= 4 || steps > 2000000) {
                ADD_FAILURE() << "guest stopped at 0x" << std::hex << ctx_->regs[15] << " with " << r;
                return;
            }
        }
    }
    // A stub of the synthetic libSystem called from guest code with r0..r3 (more on the stack).
    uint32_t stub(uint32_t index, std::initializer_list<uint32_t> args) {
        uint32_t i = 0;
        std::vector<uint32_t> stack;
        for (uint32_t v : args) {
            if (i < 4) ctx_->regs[i] = v;
            else stack.push_back(v);
            i++;
        }
        ctx_->regs[13] = 0x480000 - 4u * (uint32_t)stack.size();
        for (size_t k = 0; k < stack.size(); k++) put32(ctx_->regs[13] + 4u * (uint32_t)k, stack[k]);
        run_from(0xffff2000u + 8u * index + 1u);
        ctx_->regs[13] = 0x480000;
        return ctx_->regs[0];
    }
    a32_guest_ctx *ctx_ = nullptr;
};

// ---- Mach ---------------------------------------------------------------------------------------

TEST_F(IosLibsys, mach_names_allocations_and_the_thread_port_rule) {
    EXPECT_EQ(trap(-28, {}), 259u);
    EXPECT_EQ(trap(-29, {}), 263u);
    uint32_t name = room(4);
    EXPECT_EQ(trap(-16, {0, 1, name}), 0u);
    EXPECT_EQ(w32(name), 4096u);
    EXPECT_EQ(trap(-16, {0, 1, name}), 0u);
    EXPECT_EQ(w32(name), 4100u);
    EXPECT_EQ(trap(-26, {}), 4104u);
    EXPECT_EQ(trap(-16, {0, 1, 0x10}), 1u);  // name pointer not writable
    for (uint32_t n : {259u, 263u, 267u, 771u, 4096u, 0u}) EXPECT_EQ(trap(-20, {0, n}), 0u) << n;
    EXPECT_EQ(trap(-20, {0, 5000}), 15u);
    uint32_t self = trap(-27, {});
    EXPECT_EQ(self, (a32_ios_thread_id(ctx_) & 0xffu) * 4u + 515u);
    EXPECT_EQ(trap(-27, {}), self);
    // another live context owning the preferred name: this one gets a user name
    a32_guest_ctx *other = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
    other->tid = ctx_->tid + 256;
    EXPECT_EQ(a32_ios_mach_thread_self_port(other), 4108u);
    // a thread id ending in 0x40 would be named 771, the predefined port's name: it gets a
    // user name of its own, keeps it, and 771 stays what it was
    a32_guest_ctx *at_771 = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
    at_771->tid = 0x1240;
    const uint32_t own = a32_ios_mach_thread_self_port(at_771);
    EXPECT_EQ(own, 4112u);
    for (int i = 0; i < 300; i++) ASSERT_EQ(a32_ios_mach_thread_self_port(at_771), own) << i;
    EXPECT_EQ(trap(-20, {0, 771}), 0u);
    EXPECT_EQ(trap(-16, {0, 1, name}), 0u);  // the table is not used up
    EXPECT_EQ(w32(name), 4116u);
    free(at_771);
    free(other);
    // one reference: mod refs by -1 destroys; deallocate of an unknown name fails
    EXPECT_EQ(trap(-19, {0, 4096, 1, (uint32_t)-1}), 0u);
    EXPECT_EQ(trap(-20, {0, 4096}), 15u);
    EXPECT_EQ(trap(-18, {0, 4096}), 15u);
    EXPECT_EQ(trap(-25, {0, 4096}), 0u);
    EXPECT_EQ(trap(-70, {}), 5u);
}

TEST_F(IosLibsys, mach_messages_sizes_queues_kernel_replies_and_receive_rules) {
    uint32_t np = room(4);
    ASSERT_EQ(trap(-16, {0, 1, np}), 0u);
    uint32_t port = w32(np), reply = trap(-26, {});
    uint32_t msg = room(4200), rcv = room(128);
    auto header = [&](uint32_t size, uint32_t dest, uint32_t local, uint32_t id) {
        const uint32_t h[6] = {0x1513, size, dest, local, 0, id};
        memcpy(hva(msg), h, sizeof h);
    };
    header(24, port, 0, 1);
    EXPECT_EQ(trap(-31, {msg, 3, 23, 128, port}), 0x10000008u);
    EXPECT_EQ(trap(-31, {msg, 3, 4097, 128, port}), 0x10000008u);
    for (int i = 0; i < 16; i++) ASSERT_EQ(trap(-31, {msg, 1, 24, 0, 0}), 0u) << i;
    EXPECT_EQ(trap(-31, {msg, 3, 24, 128, port, 0x100, 0}), 0x1000000du);  // full: no receive
    for (int i = 0; i < 16; i++) ASSERT_EQ(trap(-31, {rcv, 2, 0, 128, port}), 0u);
    // host information, 60 bytes, id + 100, five words from the device identity
    header(24, 263, reply, 200);
    ASSERT_EQ(trap(-32, {msg, 3, 24, 128, reply, 0, 0, rcv}), 0u);
    EXPECT_EQ(w32(rcv + 4), 60u);
    EXPECT_EQ(w32(rcv + 8), reply);
    EXPECT_EQ(w32(rcv + 20), 300u);
    EXPECT_EQ(hva(rcv)[28], 1u);
    EXPECT_EQ(w32(rcv + 32), 0u);
    const uint32_t info[6] = {5, 4, 4, 0x40000000, 12, 9};
    for (int k = 0; k < 6; k++) EXPECT_EQ(w32(rcv + 36 + 4u * k), info[k]) << k;
    EXPECT_EQ(w32(rcv + 60), 0u);  // the trailer
    EXPECT_EQ(w32(rcv + 64), 8u);
    // the special port for 3409 with first argument 4: a complex 40-byte reply naming 267
    header(36, 259, reply, 3409);
    put32(msg + 32, 4);
    ASSERT_EQ(trap(-32, {msg, 3, 36, 128, reply, 0, 0, rcv}), 0u);
    EXPECT_EQ(w32(rcv), 0x80000000u);
    EXPECT_EQ(w32(rcv + 4), 40u);
    EXPECT_EQ(w32(rcv + 20), 3509u);
    EXPECT_EQ(w32(rcv + 24), 1u);
    EXPECT_EQ(w32(rcv + 28), 267u);
    EXPECT_EQ(hva(rcv)[38], 17u);
    // the bootstrap port answers with its failure code
    header(24, 267, reply, 7);
    ASSERT_EQ(trap(-32, {msg, 3, 24, 128, reply, 0, 0, rcv}), 0u);
    EXPECT_EQ(w32(rcv + 4), 36u);
    EXPECT_EQ(w32(rcv + 32), 5u);
    // a kernel reply without a reply port, or to a full one, fails the send
    header(24, 263, 0, 1);
    EXPECT_EQ(trap(-31, {msg, 1, 24}), 0x10000003u);
    header(24, 263, port, 1);
    for (int i = 0; i < 16; i++) ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    EXPECT_EQ(trap(-31, {msg, 1, 24}), 0x1000000du);
    header(24, 9999, 0, 1);
    EXPECT_EQ(trap(-31, {msg, 1, 24}), 0x10000003u);
    // a 60-byte message into a 40-byte buffer: kept with 0x400 (size field 68), dropped without
    while (trap(-31, {rcv, 0x102, 0, 128, port, 0}) == 0) {
    }
    header(24, 263, port, 1);
    ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    put32(rcv + 4, 0);
    EXPECT_EQ(trap(-31, {rcv, 0x402, 0, 40, port}), 0x10004004u);
    EXPECT_EQ(w32(rcv + 4), 68u);
    EXPECT_EQ(trap(-31, {rcv, 2, 0, 40, port}), 0x10004004u);
    EXPECT_EQ(trap(-31, {rcv, 0x102, 0, 128, port, 0}), 0x10004003u);
    EXPECT_EQ(trap(-31, {rcv, 2, 0, 128, 4444}), 0x10004002u);
    // an exactly fitting message gets no trailer
    header(32, port, 0, 9);
    ASSERT_EQ(trap(-31, {msg, 1, 32}), 0u);
    put32(rcv + 32, 0xabababab);
    EXPECT_EQ(trap(-31, {rcv, 2, 0, 32, port}), 0u);
    EXPECT_EQ(w32(rcv + 32), 0xababababu);
}

TEST_F(IosLibsys, mach_destroying_a_port_ends_a_waiting_receive_and_a_semaphore_wait) {
    uint32_t np = room(4);
    ASSERT_EQ(trap(-16, {0, 1, np}), 0u);
    uint32_t port = w32(np), sem = trap(-26, {});
    for (int which = 0; which < 2; which++) {
        uint32_t target = which ? sem : port;
        std::atomic<uint32_t> result{0};
        std::atomic<bool> started{false};
        std::thread waiter([&] {
            a32_guest_ctx *c = static_cast<a32_guest_ctx *>(calloc(1, sizeof(a32_guest_ctx)));
            memcpy(c, ctx_, sizeof *c);
            c->regs[0] = which ? target : room(128);
            c->regs[1] = 2;
            c->regs[3] = 128;
            c->regs[4] = target;
            started = true;
            a32_ios_dispatch_mach_or_arm_trap(c, which ? (uint32_t)-36 : (uint32_t)-31);
            result = c->regs[0];
            free(c);
        });
        while (!started) std::this_thread::yield();
        usleep(50000);
        EXPECT_EQ(trap(-17, {0, target}), 0u);
        waiter.join();
        EXPECT_EQ(result.load(), which ? 37u : 0x10004009u);
    }
    uint32_t s2 = trap(-26, {});
    EXPECT_EQ(trap(-38, {s2, 0, 1000000000}), 18u);
    EXPECT_EQ(trap(-38, {s2, 0, 2000000}), 49u);
    EXPECT_EQ(trap(-33, {s2}), 0u);
    EXPECT_EQ(trap(-36, {s2}), 0u);
    EXPECT_EQ(trap(-33, {9999}), 15u);
    // timers never fire: arming one is refused
    uint32_t timer = trap(-91, {});
    EXPECT_GE(timer, 4096u);
    EXPECT_EQ(trap(-93, {timer, 0, 0}), 5u);
    EXPECT_EQ(trap(-94, {timer}), 0u);
}

TEST_F(IosLibsys, mach_vm_traps_place_protect_and_release_guest_memory) {
    uint32_t ptr = room(8);
    EXPECT_EQ(trap(-15, {0, ptr, 0x3000, 0, 0xffff, 0, 1, 0, 3}), 0u);
    uint32_t a = w32(ptr);
    EXPECT_EQ(a & 0xffffu, 0u);
    EXPECT_TRUE(a32_guest_range_ok(ctx_, a, 0x3000, A32_ACCESS_RW));
    EXPECT_EQ(trap(-15, {0, ptr, 0x3000, 0, 0x80000000u, 0, 1, 0, 3}), 3u);
    EXPECT_EQ(trap(-14, {0, a, 0, 0x1000, 0, 0, 1}), 0u);
    EXPECT_FALSE(a32_guest_range_ok(ctx_, a, 4, A32_ACCESS_WRITE));
    EXPECT_EQ(trap(-12, {0, a, 0, 0, 0}), 0u);
    EXPECT_TRUE(a32_guest_range_ok(ctx_, a, 4, A32_ACCESS_READ));
    EXPECT_EQ(trap(-12, {0, a, 0, 0x3000, 0}), 0u);
    EXPECT_FALSE(a32_guest_range_ok(ctx_, a, 4, A32_ACCESS_READ));
    EXPECT_EQ(trap(-10, {0, ptr, 0x2000, 0, 1}), 0u);
    EXPECT_TRUE(a32_guest_range_ok(ctx_, w32(ptr), 0x2000, A32_ACCESS_RW));
    EXPECT_EQ(trap(-10, {0, ptr, 0, 0xf1000000u, 1}), 3u);
    EXPECT_EQ(trap(-10, {0, 0x10, 0x1000, 0, 1}), 1u);
    uint32_t tb = room(8);
    EXPECT_EQ(trap(-89, {tb}), 0u);
    EXPECT_EQ(w32(tb), 1u);
    EXPECT_EQ(w32(tb + 4), 1u);
    EXPECT_EQ(trap(0x80000001, {0x1234}), 0u);
    EXPECT_EQ(trap(0x80000003, {}), 0x1234u);
}

// ---- signals ------------------------------------------------------------------------------------

std::vector<uint8_t> expected_frame(const a32_guest_ctx &before, uint32_t f, int sig, uint32_t mask,
                                    uint32_t ss_base, uint32_t ss_size, uint32_t ss_flags) {
    std::vector<uint8_t> v(480, 0);
    auto w = [&](uint32_t off, uint32_t x) { memcpy(&v[off], &x, 4); };
    w(0, f + 380);
    w(4, 30);
    w(8, (uint32_t)sig);
    w(16, before.fault_addr);
    for (int i = 0; i < 16; i++) w(20 + 4u * i, before.regs[i]);
    w(84, before.cpsr & 0xf9ff03ffu);
    memcpy(&v[88], before.vfp_d, 256);
    w(344, before.fpscr);
    w(384, mask);
    w(388, ss_base);
    w(392, ss_size);
    w(396, ss_flags);
    w(404, 372);
    w(408, f + 8);
    w(412, (uint32_t)sig);
    w(436, before.fault_addr);
    return v;
}

TEST_F(IosLibsys, signal_frames_with_and_without_siginfo_and_on_the_alternate_stack) {
    struct Case {
        uint32_t flags;
        bool altstack;
    } cases[] = {{0, false}, {0x40, false}, {0x41, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        a32_ios_signals_reset_for_tests();
        ctx_->sig_blocked = 1u << 4;  // signal 5
        uint32_t act = room(16);
        const uint32_t a[4] = {kHandler, 0, 1u << 2, c.flags};
        memcpy(hva(act), a, sizeof a);
        ASSERT_EQ(bsd(46, {2, act, 0}), 0u);
        uint32_t ss_base = 0, ss_size = 0, ss_flags = 4;
        if (c.altstack) {
            uint32_t ss = room(12);
            const uint32_t s[3] = {0x500000, 0x10000, 0};
            memcpy(hva(ss), s, sizeof s);
            ASSERT_EQ(bsd(53, {ss, 0}), 0u);
            ss_base = 0x500000, ss_size = 0x10000, ss_flags = 0;
        }
        for (int i = 1; i < 13; i++) ctx_->regs[i] = 0x1000u * i;
        ctx_->regs[13] = 0x480004;
        for (int i = 0; i < 32; i++) ctx_->vfp_d[i] = 0x0101010101010101ull * (uint64_t)i;
        ctx_->fpscr = 0x03000000;
        ctx_->fault_addr = 0;
        // kill of the own process: the result is written, then the frame records it
        ctx_->regs[0] = (uint32_t)getpid();
        ctx_->regs[1] = 2;
        ctx_->regs[12] = 37;
        ctx_->regs[14] = 0x4321;
        ctx_->regs[15] = 0x402100;
        ctx_->cpsr = 0x60000030;
        A32_CTX_SVC_IMM(ctx_) = 0x80;
        ctx_->exit_reason = 3;
        a32_guest_ctx before;
        memcpy(&before, ctx_, sizeof before);
        before.regs[0] = 0;
        before.cpsr &= ~(1u << 29);
        a32_ios_handle_svc(ctx_, nullptr);
        uint32_t top = c.altstack ? 0x510000 : 0x480004;
        uint32_t f = (top & ~15u) - 480;
        ASSERT_EQ(ctx_->exit_reason, 1u);
        EXPECT_EQ(ctx_->regs[13], f);
        EXPECT_EQ(ctx_->regs[14], 0xffff1801u);
        EXPECT_EQ(ctx_->regs[15], kHandler & ~1u);
        EXPECT_EQ(ctx_->regs[0], 2u);
        EXPECT_EQ(ctx_->regs[1], (c.flags & 0x40) ? f + 412 : 0u);
        EXPECT_EQ(ctx_->regs[2], f + 380);
        EXPECT_EQ(ctx_->sig_blocked, (1u << 4) | (1u << 2) | (1u << 1));
        std::vector<uint8_t> got(hva(f), hva(f) + 480);
        EXPECT_EQ(got, expected_frame(before, f, 2, 1u << 4, ss_base, ss_size, ss_flags));
        // the handler runs and returns through the trampoline: back at the Thumb pc
        ctx_->regs[15] = kHandler & ~1u;
        uint32_t saved_pc = w32(f + 80);
        put32(f + 80, kSentinel | 1u);
        run_to_sentinel();
        EXPECT_EQ(w32(kData + 0x20), 2u);
        EXPECT_EQ(ctx_->cpsr & 0x20u, 0x20u);
        EXPECT_EQ(ctx_->regs[13], 0x480004u);
        EXPECT_EQ(ctx_->regs[5], 0x5000u);
        EXPECT_EQ(ctx_->sig_blocked, 1u << 4);
        (void)saved_pc;
        ctx_->altstack_sp = ctx_->altstack_size = 0;
        ctx_->altstack_flags = 4;
    }
}

TEST_F(IosLibsys, signal_actions_masks_defaults_and_one_delivery_per_safe_point) {
    uint32_t act = room(16), old = room(12), set = room(4);
    const uint32_t a[4] = {kHandler, 0, 0, 0};
    memcpy(hva(act), a, sizeof a);
    bool c = false;
    EXPECT_EQ(bsd(46, {9, act, 0}, &c), 22u);
    EXPECT_TRUE(c);
    EXPECT_EQ(bsd(46, {17, act, 0}), 22u);
    EXPECT_EQ(bsd(46, {0, act, 0}), 22u);
    put32(set, 0xffffffffu);
    EXPECT_EQ(bsd(48, {1, set, 0}), 0u);
    EXPECT_EQ(ctx_->sig_blocked, 0xffffffffull & ~((1ull << 8) | (1ull << 16)));
    EXPECT_EQ(bsd(48, {3, 0, old}), 0u);
    ctx_->sig_blocked = 0;
    // two pending handled signals: one per safe point, the lower first
    ASSERT_EQ(bsd(46, {15, act, 0}), 0u);
    put32(act + 8, 1u << 14);  // 15 waits while the handler of 2 runs
    ASSERT_EQ(bsd(46, {2, act, 0}), 0u);
    a32_ctx_post_signal(ctx_, 2);
    a32_ctx_post_signal(ctx_, 15);
    ctx_->regs[15] = kSentinel;
    a32_ios_signals_check_pending(ctx_);
    EXPECT_EQ(ctx_->regs[0], 2u);
    EXPECT_EQ(ctx_->sig_pending, 1ull << 14);
    run_to_sentinel();  // handler 2, sigreturn, then 15 at the next safe point
    EXPECT_EQ(w32(kData + 0x20), 15u);
    EXPECT_EQ(ctx_->sig_pending, 0u);
    // defaults: SIGCHLD (20) is discarded, SIGTERM (15) ends with 143
    EXPECT_EQ(bsd(37, {(uint32_t)getpid(), 20}), 0u);
    EXPECT_EQ(ctx_->sig_pending, 0u);
    EXPECT_EQ(bsd(37, {(uint32_t)getpid(), 16}), 0u);
    EXPECT_EQ(ctx_->sig_pending, 0u);
    const uint32_t dfl[4] = {0, 0, 0, 0};
    memcpy(hva(act), dfl, sizeof dfl);
    ASSERT_EQ(bsd(46, {15, act, old}), 0u);
    EXPECT_EQ(w32(old), kHandler);
    bsd(37, {(uint32_t)getpid(), 15});
    EXPECT_EQ(g_libsys_exit_status, 143);
    // sigpending, sigaltstack limits
    ctx_->sig_blocked = 1u << 1;
    a32_ctx_post_signal(ctx_, 2);
    EXPECT_EQ(bsd(52, {set}), 0u);
    EXPECT_EQ(w32(set), 2u);
    uint32_t ss = room(12);
    const uint32_t small[3] = {0x500000, 2047, 0};
    memcpy(hva(ss), small, sizeof small);
    EXPECT_EQ(bsd(53, {ss, 0}), 12u);
}

TEST_F(IosLibsys, a_child_forked_while_another_thread_holds_every_library_lock_uses_them_all) {
    const uint32_t word = room(4), name = room(4), mutex = room(64), cond = room(32), key = room(4);
    const uint32_t path = room(16, "/dev/null", 10), mode = room(4, "r", 2);
    put32(mutex, 0x32AAABA7);
    put32(cond, 0x3CB0B1BB);
    bsd(516, {1, word});  // the wait buckets exist
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        a32_ios_locks(A32_IOS_LOCKS_TAKE);
        held = true;
        while (!release.load()) sched_yield();
        a32_ios_locks(A32_IOS_LOCKS_GIVE);
    });
    while (!held.load()) sched_yield();
    const uint32_t pid = bsd(2, {});
    if (ctx_->regs[1] == 1) {  // the child: each call takes one of the locks
        alarm(10);
        int bad = 0;
        bad |= (stub(10, {64}) == 0) << 0;                          // heap
        bad |= (trap(-16, {0, 1, name}) != 0) << 1;                 // Mach ports
        bad |= (stub(82, {}) == 0) << 2;                            // thread port
        bad |= (stub(103, {key, 0}) != 0) << 3;                     // keys
        bad |= (stub(93, {mutex}) != 0 || stub(95, {mutex}) != 0) << 4;  // mutex table
        bad |= (stub(100, {cond}) != 0) << 5;                       // condition table
        bsd(516, {1, word});                                        // wait buckets
        uint32_t f = stub(46, {path, mode});                        // FILE slots
        bad |= (f == 0 || stub(47, {f}) != 0) << 6;
        bad |= (stub(8, {kCmp}) != 0) << 7;                         // exit handlers
        bad |= (stub(84, {30, 0, 0}) != 0) << 8;                    // sigaction stub
        int found = 0;
        a32_ios_lookup_synth_sym(ctx_, "_strlen", &found);          // leaf table
        bad |= !found << 9;
        bad |= (bsd(362, {}) > 1024) << 10;                         // kqueue table
        _exit(bad ? 100 + __builtin_ctz((unsigned)bad) : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid((pid_t)pid, &st, 0), (pid_t)pid);
    release = true;
    holder.join();
    EXPECT_TRUE(WIFEXITED(st)) << "the child hung (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
}

// In a session and process group of its own (so that no process it did not start can be
// reached, whatever group the test runner shares): a process of another group is refused and
// not probed, one of its own group is reached.
TEST_F(IosLibsys, kill_reaches_only_the_own_process_group) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0) _exit(100);
        int go[2];
        if (pipe(go) != 0) _exit(101);
        const pid_t other = fork();  // another group
        if (other == 0) {
            setpgid(0, 0);
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        const pid_t mate = fork();  // this group
        if (mate == 0) {
            char c;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        setpgid(other, other);
        while (getpgid(other) != other) sched_yield();
        struct Row {
            int32_t pid;
            uint32_t sig, r0;
            bool carry;
        } rows[] = {
            {other, 0, 1, true},      {other, 15, 1, true},       {-other, 15, 1, true}, {-1, 0, 1, true},
            {0, 0, 0, false},         {mate, 0, 0, false},        {-getpgrp(), 0, 0, false},
            {getpid(), 0, 0, false},  {getpid(), 40, 22, true},
        };
        int bad = 0;
        for (const Row &r : rows) {
            bool c = false;
            uint32_t got = bsd(37, {(uint32_t)r.pid, r.sig}, &c);
            bad |= (got != r.r0 || c != r.carry) << (&r - rows);
        }
        if (kill(other, 0) != 0) bad |= 1 << 20;  // it was never signalled
        (void)!write(go[1], "xx", 2);
        waitpid(other, nullptr, 0);
        waitpid(mate, nullptr, 0);
        _exit(bad ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(IosLibsys, a_host_sigusr1_reaches_the_handler_as_signal_30_and_sigsuspend_restores_the_mask) {
    uint32_t act = room(16);
    const uint32_t a[4] = {kHandler, 0, 0, 0x40};
    memcpy(hva(act), a, sizeof a);
    ASSERT_EQ(bsd(46, {30, act, 0}), 0u);
    EXPECT_EQ(a32_ios_host_to_darwin_sig(SIGUSR1), 30);
    EXPECT_EQ(a32_ios_darwin_to_host_sig(30), SIGUSR1);
    EXPECT_EQ(a32_ios_darwin_to_host_sig(7), -1);  // SIGEMT: only inside the guest
    ctx_->sig_blocked = 1u << 29;
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(ctx_->sig_pending, 1ull << 29);
    // sigsuspend with an empty mask delivers; the frame keeps the mask from before the call
    ctx_->regs[0] = 0;
    ctx_->regs[12] = 111;
    ctx_->regs[15] = kSentinel;
    ctx_->cpsr = 0x30;
    A32_CTX_SVC_IMM(ctx_) = 0x80;
    ctx_->exit_reason = 3;
    a32_ios_handle_svc(ctx_, nullptr);
    ASSERT_EQ(ctx_->exit_reason, 1u);
    uint32_t f = ctx_->regs[13];
    EXPECT_EQ(w32(f + 384), 1u << 29);
    EXPECT_EQ(w32(f + 20), 4u);              // EINTR, carry set, in the saved registers
    EXPECT_NE(w32(f + 84) & (1u << 29), 0u);
    run_to_sentinel();
    EXPECT_EQ(w32(kData + 0x20), 30u);
    EXPECT_EQ(w32(kData + 0x24), f + 412);
    EXPECT_EQ(ctx_->sig_blocked, 1ull << 29);
    EXPECT_EQ(ctx_->regs[0], 4u);
}

// ---- heap, strings, sorting -----------------------------------------------------------------------

TEST_F(IosLibsys, heap_blocks_reuse_the_arena_limit_and_aligned_blocks) {
    uint32_t a = stub(10, {0}), b = stub(10, {1}), c = stub(10, {17});
    EXPECT_EQ(b - a, 32u);
    EXPECT_EQ(c - b, 32u);
    EXPECT_EQ(w32(a - 16), 16u);
    EXPECT_EQ(w32(c - 16), 32u);
    EXPECT_EQ(a % 16, 0u);
    stub(13, {c});
    EXPECT_EQ(stub(10, {16}), c);  // the freed 32-byte block, whole
    stub(13, {c});
    stub(13, {c});                 // a double free is ignored
    EXPECT_NE(stub(10, {16}), stub(10, {16}));
    EXPECT_EQ(stub(10, {0xfffc1}), 0u);
    EXPECT_EQ(errno_word(), 12u);
    uint32_t out = room(4);
    EXPECT_EQ(stub(14, {out, 64, 100}), 0u);
    uint32_t al = w32(out);
    EXPECT_EQ(al % 64, 0u);
    EXPECT_EQ(w32(al - 16), 0xa110f00du);
    uint32_t outer = w32(al - 8);
    stub(13, {al});
    EXPECT_EQ(w32(outer - 12), 0xf2eef2eeu);
    EXPECT_EQ(stub(14, {out, 3, 16}), 22u);
    // realloc moves and copies
    uint32_t r = stub(10, {16});
    memcpy(hva(r), "0123456789abcdef", 16);
    uint32_t r2 = stub(12, {r, 100});
    EXPECT_NE(r2, r);
    EXPECT_EQ(std::string((char *)hva(r2), 16), "0123456789abcdef");
    uint32_t z = stub(11, {10, 10});
    EXPECT_EQ(std::string((char *)hva(z), 100), std::string(100, '\0'));
    // the arena runs out
    int n = 0;
    while (stub(10, {0x10000}) != 0 && n < 100) n++;
    EXPECT_LT(n, 16);
    EXPECT_EQ(errno_word(), 12u);
}

TEST_F(IosLibsys, string_and_memory_routines_follow_c_and_refuse_bad_pointers) {
    uint32_t dst = room(16), src = str("abcdef");
    memset(hva(dst), 'x', 16);
    EXPECT_EQ(stub(20, {dst, src, 4}), dst);  // C's strncpy: 4 characters, no NUL
    EXPECT_EQ(std::string((char *)hva(dst), 6), "abcdxx");
    EXPECT_EQ(stub(20, {dst, src, 10}), dst);  // the rest of the 10 bytes padded
    EXPECT_EQ(std::string((char *)hva(dst), 11), std::string("abcdef\0\0\0\0x", 11));
    EXPECT_EQ(stub(20, {dst, 0x10, 0}), dst);
    EXPECT_EQ(stub(20, {dst, 0x10, 4}), (uint32_t)-1);
    EXPECT_EQ(stub(26, {dst, 0x10, 0}), dst);  // a count of 0 copies nothing
    EXPECT_EQ(stub(27, {dst, 0, 0}), dst);
    EXPECT_EQ(stub(26, {dst, src, 3}), dst);
    EXPECT_EQ(stub(26, {0x10, src, 3}), (uint32_t)-1);
    EXPECT_EQ(errno_word(), 22u);
    memcpy(hva(dst), "0123456789", 11);
    EXPECT_EQ(stub(27, {dst + 2, dst, 5}), dst + 2);
    EXPECT_EQ(cstr(dst), "0101234789");
    struct Case {
        uint32_t index;
        std::vector<uint32_t> args;
        uint32_t expect;
    } cases[] = {
        {15, {src}, 6},          {15, {0x10}, 0},           {16, {src, 3}, 3},        {16, {src, 0}, 0},
        {17, {src, src}, 0},     {17, {src, 0x10}, (uint32_t)-1}, {22, {src, 'c'}, src + 2}, {23, {src, 'z'}, 0},
        {22, {src, 0}, src + 6}, {24, {src, str("cd")}, src + 2}, {24, {src, str("x")}, 0}, {29, {src, src, 6}, 0},
        {29, {src, 0x10, 0}, 0}, {35, {str(" -42x")}, (uint32_t)-42}, {35, {0x10}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        std::vector<uint32_t> a = c.args;
        while (a.size() < 3) a.push_back(0);
        EXPECT_EQ(stub(c.index, {a[0], a[1], a[2]}), c.expect);
    }
    uint32_t cat = room(16);
    memcpy(hva(cat), "ab", 3);
    EXPECT_EQ(stub(21, {cat, src}), cat);
    EXPECT_EQ(cstr(cat), "ababcdef");
    uint32_t dup = stub(25, {src});
    EXPECT_EQ(cstr(dup), "abcdef");
    EXPECT_EQ(stub(25, {0x10}), 0u);
    EXPECT_EQ(stub(28, {dst, 'q', 3}), dst);
    EXPECT_EQ(cstr(dst).substr(0, 3), "qqq");
    EXPECT_EQ(stub(30, {0x10, 4}), (uint32_t)-1);
}

TEST_F(IosLibsys, qsort_sorts_through_guest_comparison_calls) {
    const std::vector<std::vector<int32_t>> arrays = {{3, 1, 2}, {5, -4, 3, 3, 0, 9, -8, 7}, {1}, {2, 1}};
    for (const auto &in : arrays) {
        uint32_t base = room(4 * (uint32_t)in.size(), in.data(), 4 * in.size());
        ctx_->regs[7] = 0x7777;
        EXPECT_EQ(stub(38, {base, (uint32_t)in.size(), 4, kCmp}), 0u);
        EXPECT_EQ(ctx_->regs[7], 0x7777u);
        std::vector<int32_t> got(in.size()), want = in;
        memcpy(got.data(), hva(base), 4 * in.size());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(stub(38, {0x10, 4, 4, kCmp}), (uint32_t)-1);
}

// ---- pthread objects ----------------------------------------------------------------------------

TEST_F(IosLibsys, mutex_condition_and_once_objects) {
    uint32_t mx = room(44), bad = room(44), cv = room(28), rmx = room(44);
    put32(mx, 0x32aaaba7);
    put32(bad, 0x12345678);
    put32(cv, 0x3cb0b1bb);
    put32(rmx, 0x32aaaba2);
    EXPECT_EQ(stub(93, {bad}), 22u);
    EXPECT_EQ(stub(93, {mx}), 0u);
    EXPECT_EQ(stub(94, {mx}), 16u);
    EXPECT_EQ(stub(95, {mx}), 0u);
    EXPECT_EQ(stub(93, {rmx}), 0u);
    EXPECT_EQ(stub(93, {rmx}), 0u);  // recursive
    EXPECT_EQ(stub(95, {rmx}), 0u);
    EXPECT_EQ(stub(95, {rmx}), 0u);
    // an error-checking mutex reports the host's errors with Darwin's numbers
    uint32_t emx = room(44);
    put32(emx, 0x32aaaba1);
    EXPECT_EQ(stub(93, {emx}), 0u);
    EXPECT_EQ(stub(93, {emx}), 11u);  // EDEADLK, 35 on this host
    EXPECT_EQ(stub(94, {emx}), 16u);
    EXPECT_EQ(stub(95, {emx}), 0u);
    EXPECT_EQ(stub(95, {emx}), 1u);   // EPERM: not locked by the caller
    EXPECT_EQ(stub(96, {emx}), 0u);
    EXPECT_EQ(stub(97, {cv}), 0u);
    EXPECT_EQ(stub(97, {0}), 22u);
    EXPECT_EQ(stub(99, {cv}), 0u);
    EXPECT_EQ(stub(100, {cv}), 0u);
    // a condition wait ends when a guest signal is pending (a spurious wake-up)
    EXPECT_EQ(stub(93, {mx}), 0u);
    std::thread poster([&] {
        usleep(60000);
        a32_ctx_post_signal(ctx_, 2);
    });
    ctx_->regs[0] = cv;
    ctx_->regs[1] = mx;
    EXPECT_TRUE(ios_stub_pthread_objects(ctx_, 98));
    poster.join();
    EXPECT_EQ(ctx_->regs[0], 0u);
    ctx_->sig_pending = 0;
    EXPECT_EQ(stub(95, {mx}), 0u);
    EXPECT_EQ(stub(96, {mx}), 0u);
    EXPECT_EQ(stub(101, {cv}), 0u);
    // once: nests 8 deep, the ninth level gets 12; a done control does not run again
    put32(kData + 4, 9);
    put32(kData + 8, 0);
    uint32_t ctl = room(8);
    EXPECT_EQ(stub(102, {ctl, kOnceNest}), 0u);
    EXPECT_EQ(w32(kData + 8), 8u);
    for (uint32_t d = 1; d <= 8; d++) EXPECT_EQ(w32(kData + 0x40 + 4 * d), d < 8 ? 0u : 12u) << d;
    EXPECT_EQ(stub(102, {ctl, kOnceNest}), 0u);
    EXPECT_EQ(w32(kData + 8), 8u);
    EXPECT_EQ(stub(102, {0, kOnceNest}), 22u);
}

TEST_F(IosLibsys, a_held_mutex_keeps_its_host_mutex_when_it_is_initialised_again_or_its_slot_is_reused) {
    uint32_t mx = room(44), attr = room(8), other = room(44);
    put32(mx, 0x32aaaba7);
    put32(attr, 2);  // recursive
    put32(other, 0x32aaaba1);
    auto try_from_another_thread = [&](uint32_t m) {
        a32_guest_ctx *c = static_cast<a32_guest_ctx *>(malloc(sizeof(a32_guest_ctx)));
        memcpy(c, ctx_, sizeof *c);
        uint32_t rc = 0;
        std::thread t([&] {
            c->regs[0] = m;
            ios_stub_pthread_objects(c, 94);
            rc = c->regs[0];
            if (rc == 0) {
                c->regs[0] = m;
                ios_stub_pthread_objects(c, 95);
            }
        });
        t.join();
        free(c);
        return rc;
    };
    ASSERT_EQ(stub(93, {mx}), 0u);
    // made recursive while held: the held host mutex stays (and stays held)
    EXPECT_EQ(stub(92, {mx, attr}), 0u);
    EXPECT_EQ(try_from_another_thread(mx), 16u);
    EXPECT_EQ(stub(95, {mx}), 0u);
    EXPECT_EQ(try_from_another_thread(mx), 0u);
    // destroyed while held: its slot is not made again for another mutex of another kind
    ASSERT_EQ(stub(93, {mx}), 0u);
    ASSERT_EQ(stub(96, {mx}), 0u);
    ASSERT_EQ(stub(93, {other}), 0u);
    EXPECT_EQ(stub(95, {other}), 0u);
    EXPECT_EQ(stub(96, {other}), 0u);
}

// ---- formatted output and stdio ---------------------------------------------------------------------

TEST_F(IosLibsys, the_formatter_prints_each_case_byte_exact) {
    double pi = 3.14159265, big = -1234.5;
    uint32_t pw[2], bw[2];
    memcpy(pw, &pi, 8);
    memcpy(bw, &big, 8);
    uint32_t abc = str("abc");
    struct Case {
        const char *fmt;
        std::vector<uint32_t> args;  // printf's argument words after the format (r1, r2, r3, stack)
        std::string out;
    } cases[] = {
        {"%5.2s|%-4d|%04x", {abc, 7, 255}, "   ab|7   |00ff"},
        {"%lld", {0xffffffffu, 0x7fffffffu}, "9223372036854775807"},
        {"%s %p", {0, 0x1000}, "(null) 0x1000"},
        {"%%|%c|%+d|% d|%#o|%X", {'z', 5, 5, 8, 0xbeef}, "%|z|+5| 5|010|BEEF"},
        {"%*d|%-*d|%.*d", {(uint32_t)-4, 1, 3, 2, 3, 4}, "1   |2  |004"},
        {"%hhd %hd %ld %zu %tx", {1, 2, 3, 4, 5}, "1 2 3 4 5"},
        // Apple's convention: a double takes the next two words, with no padding
        {"%f|%d", {pw[0], pw[1], 9}, "3.141593|9"},         // r3 and the first stack word
        {"%d %.2f %d", {1, pw[0], pw[1], 2}, "1 3.14 2"},   // r3, then two stack words
        {"%d %d %f", {1, 2, pw[0], pw[1]}, "1 2 3.141593"}, // an odd stack word first
        {"%lld %f", {5, 0, pw[0], pw[1]}, "5 3.141593"},
        {"%10.1f|%-9.3e|%g|%a", {bw[0], bw[1], pw[0], pw[1], 0, 0x3ff00000u, 0, 0x40000000u},
         "   -1234.5|3.142e+00|1|0x1p+1"},
        {"%08.2f|%08d|%08p", {pw[0], pw[1], (uint32_t)-7, 0x10}, "00003.14|-0000007|0x000010"},
        {"%q|%", {1}, "%(q)|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        uint32_t buf = room(256), fmt = str(c.fmt);
        std::vector<uint32_t> a = {buf, 256, fmt};
        for (uint32_t v : c.args) a.push_back(v);
        while (a.size() < 4) a.push_back(0);
        // snprintf: r0 buffer, r1 size, r2 format, r3 first argument word
        std::vector<uint32_t> regs(a.begin(), a.begin() + 4), rest(a.begin() + 4, a.end());
        std::initializer_list<uint32_t> none{};
        (void)none;
        uint32_t i = 0;
        for (uint32_t v : regs) ctx_->regs[i++] = v;
        ctx_->regs[13] = 0x480000 - 4u * (uint32_t)rest.size();
        for (size_t k = 0; k < rest.size(); k++) put32(ctx_->regs[13] + 4u * (uint32_t)k, rest[k]);
        run_from(0xffff2000u + 8u * 50 + 1u);
        ctx_->regs[13] = 0x480000;
        EXPECT_EQ(cstr(buf), c.out);
        EXPECT_EQ(ctx_->regs[0], c.out.size());
    }
    // printf: the double right after the format in r1:r2; vsnprintf: a list at any word
    double half = 3.5;
    uint32_t hw[2];
    memcpy(hw, &half, 8);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(1);
    dup2(fds[1], 1);
    stub(48, {str("a %f\n"), hw[0], hw[1]});
    stub(48, {str("c %f %d\n"), hw[0], hw[1], 7});
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    EXPECT_EQ(a32_read_fd(fds[0]), "a 3.500000\nc 3.500000 7\n");
    close(fds[0]);
    for (uint32_t at : {0u, 4u}) {
        uint32_t list = ((room(24) + 7u) & ~7u) + at, out = room(64);
        const uint32_t words[3] = {hw[0], hw[1], 8};
        memcpy(hva(list), words, sizeof words);
        EXPECT_EQ(stub(52, {out, 64, str("%f %d"), list}), 10u) << at;
        EXPECT_EQ(cstr(out), "3.500000 8") << at;
    }
    // hostile formats: 31 flags, width 5000, unknown letters
    std::string flags31 = "%" + std::string(31, '-') + "d";
    uint32_t buf = room(64);
    EXPECT_EQ(stub(50, {buf, 64, str(flags31), 5}), 5u);
    EXPECT_EQ(cstr(buf), "%(-)d");
    EXPECT_EQ(stub(50, {buf, 64, str("%5000d|%n|%w"), 1}), 5000u + 10u);
    EXPECT_EQ(cstr(buf), std::string(63, ' '));
}

TEST_F(IosLibsys, snprintf_returns_and_printf_writes_its_whole_output) {
    uint32_t buf = room(16), hello = str("hello");
    memset(hva(buf), 'x', 16);
    EXPECT_EQ(stub(50, {buf, 4, hello}), 5u);
    EXPECT_EQ(std::string((char *)hva(buf), 5), std::string("hel\0x", 5));
    EXPECT_EQ(stub(50, {0, 0, hello}), 5u);
    EXPECT_EQ(stub(50, {0x10, 4, hello}), (uint32_t)-1);
    // vsnprintf from an argument list; __snprintf_chk with the format on the stack
    uint32_t list = room(8);
    put32(list, 42);
    EXPECT_EQ(stub(52, {buf, 16, str("<%d>"), list}), 4u);
    EXPECT_EQ(cstr(buf), "<42>");
    EXPECT_EQ(stub(51, {buf, 16, 0, 16, str("[%d]"), 43}), 4u);
    EXPECT_EQ(cstr(buf), "[43]");
    // printf of 5000 bytes: all of them reach descriptor 1
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
    int saved = dup(1);
    dup2(fds[1], 1);
    std::string line(4999, 'y');
    uint32_t r = stub(48, {str("%s\n"), str(line)});
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    std::string got = a32_read_fd(fds[0]);
    close(fds[0]);
    EXPECT_EQ(r, 5000u);
    EXPECT_EQ(got, line + "\n");
    // formats of 4096 bytes and more (the guest-string rule admits 16 pages) format too
    for (size_t len : {4095u, 4096u, 5000u, 15 * 4096u}) {
        SCOPED_TRACE(len);
        std::string fmt(len - 2, 'f');
        fmt += "%d";
        uint32_t big = room((uint32_t)len + 1, fmt.c_str(), len + 1), out = room((uint32_t)len + 16);
        EXPECT_EQ(stub(50, {out, (uint32_t)len + 16, big, 7}), (uint32_t)len - 1);
        EXPECT_EQ(cstr(out), fmt.substr(0, len - 2) + "7");
    }
}

// printf blocked on a full pipe while another thread unmaps the rest of its format and its
// string argument: it goes on from its copy of the format (an argument it reaches after the
// unmapping reads as unmapped, "(null)"), and the process lives on.
TEST_F(IosLibsys, printf_formats_from_a_copy_that_an_unmapping_thread_cannot_take_away) {
    EXPECT_EXIT(
        {
            uint32_t area = a32_vm_mmap2(ctx_, 0, 6 * 4096, 3, 0x22, -1, 0);
            std::string fmt(4 * 4096 - 8, 'F');
            fmt += "%s!";
            memcpy(hva(area), fmt.c_str(), fmt.size() + 1);
            memcpy(hva(area + 4 * 4096), "arg", 4);
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
            dup2(fds[1], 1);
            const std::string want = fmt.substr(0, fmt.size() - 3) + "(null)!";
            std::thread unmapper([&] {
                int queued = 0;
                while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < 4096) sched_yield();
                a32_vm_munmap(ctx_, area + 4096, 5 * 4096);  // printf waits on the pipe now
                std::string got;
                char b[4096];
                for (ssize_t n; got.size() < want.size() && (n = read(fds[0], b, sizeof b)) > 0;)
                    got.append(b, (size_t)n);
                _exit(got == want ? 0 : 3);
            });
            stub(48, {area, area + 4 * 4096});
            unmapper.join();
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IosLibsys, file_tokens_fopen_slots_and_getenv) {
    A32TempDir dir;
    uint32_t path = str(dir.file("f")), w = str("w"), q = str("q");
    EXPECT_EQ(stub(46, {path, q}), 0u);
    EXPECT_EQ(errno_word(), 22u);
    uint32_t first = stub(46, {path, w});
    EXPECT_EQ(first, 0xffff5800u);
    EXPECT_EQ(stub(41, {str("abc"), first}), 0u);
    EXPECT_EQ(stub(42, {'d', first}), (uint32_t)'d');
    EXPECT_EQ(stub(43, {str("efgh"), 2, 2, first}), 2u);
    std::vector<uint32_t> open_tokens = {first};
    for (int i = 1; i < 32; i++) open_tokens.push_back(stub(46, {path, str("a")}));
    EXPECT_EQ(open_tokens.back(), 0xffff5800u + 64 * 31);
    EXPECT_EQ(stub(46, {path, str("a")}), 0u);
    EXPECT_EQ(errno_word(), 12u);
    for (uint32_t t : open_tokens) EXPECT_EQ(stub(47, {t}), 0u);
    EXPECT_EQ(stub(47, {0xffff5680u}), 0u);
    EXPECT_EQ(fcntl(1, F_GETFD), 0);
    EXPECT_EQ(stub(47, {0xffff5840u}), (uint32_t)-1);
    EXPECT_EQ(stub(41, {str("x"), 0x1234}), (uint32_t)-1);
    EXPECT_EQ(errno_word(), 9u);
    uint32_t rd = stub(46, {path, str("r")}), in = room(16);
    EXPECT_EQ(stub(44, {in, 1, 16, rd}), 8u);
    EXPECT_EQ(std::string((char *)hva(in), 8), "abcdefgh");
    stub(47, {rd});
    // getenv walks the environment vector of the runtime data page
    uint32_t e1 = str("HOMER=1"), e2 = str("HOME=/x"), vec = room(12);
    put32(vec, e1);
    put32(vec + 4, e2);
    put32(0xffff5520u, vec);
    EXPECT_EQ(stub(77, {str("HOME")}), e2 + 5);
    EXPECT_EQ(stub(77, {str("HOMEX")}), 0u);
    EXPECT_EQ(stub(77, {0x10}), (uint32_t)-1);
    uint32_t ent = room(300);
    EXPECT_EQ(stub(76, {ent, 257}), (uint32_t)-1);
    EXPECT_EQ(errno_word(), 5u);
    EXPECT_EQ(stub(76, {ent, 32}), 0u);
}

// ---- hostile guest input ----------------------------------------------------------------------------

// Every string, memory, stdio and POSIX routine that takes a guest pointer, given one it
// cannot use: unmapped, a string running into an unmapped page, a read-only destination, a
// range past the top of the address space. Each answers with its own error and touches
// nothing; the guest never takes the worker down.
TEST_F(IosLibsys, every_pointer_taking_routine_refuses_pointers_it_cannot_use) {
    constexpr uint32_t kLow = 0x10, kTop = 0xfffffff0u, kRO = kMem + 0x1fe000, kTail = kMem + kMemSize - 8;
    constexpr uint32_t E = 0xffffffffu, kOut = 0xffff5680u, kIn = 0xffff5600u;
    ASSERT_EQ(a32_vm_mprotect(ctx_, kRO, 0x1000, 1), 0);
    memset(hva(kTail), 'a', 8);  // no NUL before the unmapped page that follows
    ASSERT_FALSE(a32_guest_range_ok(ctx_, kMem + kMemSize, 1, A32_ACCESS_READ));
    A32TempDir dir;
    dir.write("f", "abc");
    const uint32_t s = str("abcdef"), d = room(64), st = room(128), path = str(dir.file("f")), fmt = str("<%d>");
    const uint32_t mode_r = str("r"), fmt_s = str("%s|");
    struct Row {
        uint32_t index;
        std::vector<uint32_t> args;
        uint32_t r0, err;  // err: errno afterwards (0: not set)
    } rows[] = {
        // heap
        {12, {kLow, 16}, 0, 12}, {13, {kLow}, 0, 0}, {13, {kTail}, 0, 0}, {14, {kLow, 16, 16}, 22, 22},
        {14, {kRO, 64, 16}, 22, 22},
        // strings and memory
        {15, {kLow}, 0, 0}, {15, {kTail}, 0, 0}, {16, {kTail, 100}, 0, 0}, {17, {kLow, s}, E, 0},
        {17, {s, kTail}, E, 0}, {18, {kTail, s, 3}, E, 0}, {19, {d, kLow}, E, 22}, {19, {d, kTail}, E, 22},
        {19, {kRO, s}, E, 22}, {19, {kTop, s}, E, 22}, {20, {d, kLow, 4}, E, 22}, {20, {d, kTail, 16}, E, 22},
        {20, {kRO, s, 4}, E, 22}, {21, {kTail, s}, E, 22}, {21, {d, kLow}, E, 22}, {21, {kRO, s}, E, 22},
        {22, {kTail, 'a'}, 0, 0}, {23, {kLow, 'a'}, 0, 0}, {24, {kTail, s}, 0, 0}, {24, {s, kLow}, 0, 0},
        {25, {kTail}, 0, 12}, {26, {d, kLow, 4}, E, 22}, {26, {kRO, s, 4}, E, 22}, {26, {d, s, 0x1000000}, E, 22},
        {26, {kTop, s, 0x20}, E, 22}, {27, {d, kTail, 16}, E, 22}, {27, {kLow, s, 4}, E, 22},
        {28, {kRO, 'x', 4}, E, 22}, {28, {kTop, 0, 0x20}, E, 22}, {29, {kLow, s, 4}, E, 22},
        {29, {s, kTail, 16}, E, 22}, {30, {kRO, 4}, E, 22}, {31, {d, kLow, 4, 64}, E, 22},
        {32, {kRO, s, 4, 64}, E, 22}, {33, {kLow, 0, 4, 4}, E, 22}, {34, {d, kTail, 64}, E, 22},
        {35, {kTail}, 0, 0}, {36, {kLow, 0, 10}, 0, 0}, {36, {s, kRO, 10}, E, 22}, {37, {kTail, 0, 10}, 0, 0},
        {38, {kLow, 4, 4, kCmp}, E, 22}, {38, {kRO, 4, 4, kCmp}, E, 22},
        // standard I/O and formatted output
        {39, {kLow}, 0, 0}, {41, {kTail, kOut}, E, 9}, {41, {s, 0x1234}, E, 9}, {43, {kLow, 1, 4, kOut}, 0, 9},
        {44, {kRO, 1, 4, kIn}, 0, 9}, {46, {kLow, mode_r}, 0, 22}, {46, {path, kTail}, 0, 22}, {47, {kLow}, E, 0},
        {48, {kLow}, E, 22}, {48, {fmt_s, kLow}, 7, 0}, {49, {kOut, kTail}, E, 22}, {49, {0x1234, fmt}, E, 22},
        {50, {kRO, 16, fmt, 1}, E, 22}, {50, {d, 16, kLow}, E, 22}, {50, {kLow, 0, fmt, 1}, 3, 0},
        {51, {d, 16, 0, 16, kLow}, E, 22}, {52, {d, 16, fmt, kLow}, 3, 0},
        // POSIX, time, sysctl, Mach and signal entries
        {53, {kLow, 0, 0}, E, 2}, {53, {kTail, 0, 0}, E, 2}, {55, {kLow}, E, 2}, {56, {0, kRO, 4}, E, 22},
        {57, {1, kLow, 4}, E, 22}, {59, {kLow, st}, E, 2}, {59, {path, kRO}, E, 22}, {60, {path, kLow}, E, 22},
        {61, {0, kLow}, E, 22}, {62, {kTail, st}, E, 2}, {70, {kRO, 0}, E, 22}, {72, {kLow, 0}, E, 22},
        {74, {kLow, 2, 0, 0, 0, 0, 0, 0}, E, 14}, {75, {kTail, 0, 0, 0, 0}, E, 22}, {76, {kRO, 8}, E, 22},
        {77, {kTail}, E, 22}, {79, {kRO}, E, 22}, {83, {kLow, 16}, E, 22}, {84, {2, kLow, 0}, E, 22},
        {84, {2, 0, kRO}, E, 14}, {85, {1, kLow, 0}, E, 14}, {85, {1, 0, kRO}, E, 14},
    };
    // descriptor 1 goes to a pipe while the rows run (the results are compared afterwards)
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int saved = dup(1);
    dup2(fds[1], 1);
    const std::vector<uint8_t> ro_before(hva(kRO), hva(kRO) + 0x1000);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Row &r : rows) {
        std::vector<uint32_t> a = r.args;
        while (a.size() < 4) a.push_back(0);
        put32(0xffff5500u, 0);
        uint32_t r0 = 0;
        switch (a.size()) {
        case 4: r0 = stub(r.index, {a[0], a[1], a[2], a[3]}); break;
        case 5: r0 = stub(r.index, {a[0], a[1], a[2], a[3], a[4]}); break;
        default: r0 = stub(r.index, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}); break;
        }
        got.emplace_back(r0, errno_word());
    }
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    std::string printed = a32_read_fd(fds[0]);
    close(fds[0]);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("stub " + std::to_string(rows[i].index) + " row " + std::to_string(i));
        EXPECT_EQ(got[i].first, rows[i].r0);
        EXPECT_EQ(got[i].second, rows[i].err);
    }
    EXPECT_EQ(printed, "\n(null)|");  // puts of a bad string writes its newline only
    EXPECT_TRUE(std::equal(ro_before.begin(), ro_before.end(), hva(kRO)));
    EXPECT_EQ(a32_vm_mprotect(ctx_, kRO, 0x1000, 3), 0);
}

// Mach messages and names out of range: sizes, message and buffer pointers, destinations,
// receive names, semaphores and port rights, each with its own code.
TEST_F(IosLibsys, mach_traps_refuse_sizes_pointers_and_names_out_of_range) {
    constexpr uint32_t kLow = 0x10, kRO = kMem + 0x1fe000, kTail = kMem + kMemSize - 8;
    ASSERT_EQ(a32_vm_mprotect(ctx_, kRO, 0x1000, 1), 0);
    uint32_t np = room(4);
    ASSERT_EQ(trap(-16, {0, 1, np}), 0u);
    const uint32_t port = w32(np), sem = trap(-26, {}), msg = room(64), rcv = room(128), ptr = room(8);
    const uint32_t h[6] = {0x13, 24, port, 0, 0, 5};
    memcpy(hva(msg), h, sizeof h);
    struct Row {
        int32_t nr;
        std::vector<uint32_t> args;  // r0.. (the eighth value goes to r8)
        uint32_t r0;
    } rows[] = {
        // send sizes and message pointers
        {-31, {msg, 1, 0}, 0x10000008u}, {-31, {msg, 1, 23}, 0x10000008u}, {-31, {msg, 1, 4097}, 0x10000008u},
        {-31, {msg, 1, 0xffffffffu}, 0x10000008u}, {-31, {kLow, 1, 24}, 0x10000008u},
        {-31, {kTail, 1, 24}, 0x10000008u}, {-31, {kLow, 3, 24, 128, port}, 0x10000008u},
        // receive names, sizes and buffers
        {-31, {rcv, 2, 0, 128, 0}, 0x10004002u}, {-31, {rcv, 2, 0, 128, 0xffffffffu}, 0x10004002u},
        {-31, {rcv, 2, 0, 128, 4097}, 0x10004002u}, {-31, {rcv, 0x102, 0, 128, port, 0}, 0x10004003u},
        // semaphores
        {-33, {0xffffffffu}, 15}, {-33, {0, 0}, 15}, {-36, {0}, 15}, {-36, {4095}, 15}, {-37, {sem, 0xffffffffu}, 15},
        {-38, {sem, 0, 1000000000}, 18}, {-38, {sem, 0, 0xffffffffu}, 18}, {-39, {sem, 9999, 0, 1}, 15},
        // port rights and pointers of the other traps
        {-17, {0, 0xffffffffu}, 15}, {-18, {0, 0}, 15}, {-19, {0, 0xffffffffu, 1, 1}, 15}, {-20, {0, 4095}, 15},
        {-16, {0, 1, kLow}, 1}, {-16, {0, 1, kRO}, 1}, {-24, {0, 0, 0, 0, kRO}, 1}, {-89, {kLow}, 1},
        {-89, {kRO}, 1}, {-13, {0, 0, 0, 0, kRO}, 1}, {-10, {0, kLow, 0x1000, 0, 1}, 1},
        {-10, {0, kRO, 0x1000, 0, 1}, 1}, {-15, {0, kTail + 4, 0x1000, 0, 0, 0, 1, 3}, 1},
        {-10, {0, ptr, 0, 1, 1}, 3}, {-12, {0, 0x1000, 1, 0x1000, 0}, 1}, {-12, {0, 0xffff0000u, 0, 0x1000, 0}, 1},
        {-14, {0, 0xffff0000u, 0, 0x1000, 0, 0, 1}, 2}, {-14, {0, 0x1000, 1, 0x1000, 0, 0, 1}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("trap " + std::to_string(r.nr) + " row " + std::to_string(&r - rows));
        std::vector<uint32_t> a = r.args;
        while (a.size() < 8) a.push_back(0);
        EXPECT_EQ(trap(r.nr, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}), r.r0);
    }
    // a header size field out of range sends the whole send size
    put32(msg + 4, 0xffffffffu);
    ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    put32(rcv + 4, 0);
    EXPECT_EQ(trap(-31, {rcv, 2, 0, 128, port}), 0u);
    EXPECT_EQ(w32(rcv + 4), 0xffffffffu);
    EXPECT_EQ(w32(rcv + 24), 0u);  // the trailer after the 24 bytes
    EXPECT_EQ(w32(rcv + 28), 8u);
    // a queued message received into a buffer that cannot take it is dropped: 1, then empty
    put32(msg + 4, 24);
    ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    EXPECT_EQ(trap(-31, {kLow, 2, 0, 128, port}), 1u);
    EXPECT_EQ(trap(-31, {rcv, 0x102, 0, 128, port, 0}), 0x10004003u);
    ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    EXPECT_EQ(trap(-32, {msg, 2, 0, 128, port, 0, 0, kRO}), 1u);  // the overwrite buffer
    // a receive size below the message: too large, dropped without 0x400
    ASSERT_EQ(trap(-31, {msg, 1, 24}), 0u);
    EXPECT_EQ(trap(-31, {rcv, 2, 0, 0, port}), 0x10004004u);
    EXPECT_EQ(trap(-31, {rcv, 0x102, 0, 128, port, 0}), 0x10004003u);
    EXPECT_EQ(a32_vm_mprotect(ctx_, kRO, 0x1000, 3), 0);
}

// ---- threads -------------------------------------------------------------------------------------

class IosThreads : public IosLibsys {
protected:
    void wake_all(uint32_t word) {
        put32(word, 1);
        bsd(516, {0x101, word});
    }
};

TEST_F(IosThreads, sixty_three_threads_then_35_with_nothing_mapped_and_the_join_values) {
    uint32_t word = kData + 0x200, handles = room(4 * 64);
    put32(word, 0);
    unsigned before = a32_ios_threads_in_use();
    for (uint32_t i = 0; i < 63 - (before ? before - 1 : 0); i++)
        ASSERT_EQ(stub(89, {handles + 4 * i, 0, kWaitRet7, word}), 0u) << i;
    EXPECT_EQ(a32_ios_threads_in_use(), 64u);
    uint64_t regions = 0;
    a32_vm_sync_ctx(ctx_);
    regions = ctx_->region_count;
    EXPECT_EQ(stub(89, {room(4), 0, kWaitRet7, word}), 35u);
    a32_vm_sync_ctx(ctx_);
    EXPECT_EQ(ctx_->region_count, regions);
    wake_all(word);
    uint32_t value = room(4);
    for (uint32_t i = 0; i < 63 - (before ? before - 1 : 0); i++) {
        put32(value, 0);
        ASSERT_EQ(stub(90, {w32(handles + 4 * i), value}), 0u) << i;
        EXPECT_EQ(w32(value), 7u);
    }
    EXPECT_EQ(a32_ios_threads_in_use(), 1u);
    EXPECT_EQ(stub(90, {0x1234, 0}), 3u);
    EXPECT_EQ(stub(90, {stub(88, {}), 0}), 11u);
}

TEST_F(IosThreads, detached_threads_keys_and_destructors) {
    uint32_t word = kData + 0x200, h = room(4), key = room(4);
    put32(word, 0);
    ASSERT_EQ(stub(103, {key, kDtor}), 0u);
    EXPECT_EQ(w32(key), 0u);
    EXPECT_EQ(stub(104, {0, 0x55}), 0u);
    EXPECT_EQ(stub(105, {0}), 0x55u);
    EXPECT_EQ(stub(104, {63, 1}), 22u);
    ASSERT_EQ(stub(89, {h, 0, kWaitRet7, word}), 0u);
    EXPECT_EQ(stub(91, {w32(h)}), 0u);
    EXPECT_EQ(stub(90, {w32(h), 0}), 22u);
    EXPECT_EQ(stub(91, {w32(h)}), 22u);
    wake_all(word);
    while (a32_ios_threads_in_use() > 1) usleep(1000);
    // a thread that sets its value and a destructor that sets it again: 256 rounds, then
    // the thread ends (the start routine is the destructor itself, counting at kData)
    put32(kData, 0);
    ASSERT_EQ(stub(89, {h, 0, kDtor, 1}), 0u);
    ASSERT_EQ(stub(90, {w32(h), 0}), 0u);
    EXPECT_EQ(w32(kData), 257u);
    stub(104, {0, 0});
}

// A Thumb thread body: pthread_setspecific(0, arg), the word at arg + 4 set to 1, a ulock
// wait while the word at arg is 0, then r0 = pthread_getspecific(0).
const uint8_t kKeepsItsValue[] = {
    0x10, 0xb5, 0x04, 0x46, 0x00, 0x20, 0x21, 0x46, 0x40, 0xf2, 0x68, 0x0c, 0x81, 0xdf, 0x01, 0x20,
    0x60, 0x60, 0x20, 0x68, 0x38, 0xb9, 0x01, 0x20, 0x21, 0x46, 0x00, 0x22, 0x00, 0x23, 0x40, 0xf2,
    0x03, 0x2c, 0x80, 0xdf, 0xf5, 0xe7, 0x00, 0x20, 0x40, 0xf2, 0x69, 0x0c, 0x81, 0xdf, 0x10, 0xbd,
};
std::atomic<int> g_end_stage{-1};
std::atomic<bool> g_end_go{false};
void hold_the_ending_thread(int stage) {
    g_end_stage = stage;
    if (stage == 0)
        while (!g_end_go.load()) sched_yield();
}

TEST_F(IosThreads, a_thread_in_the_record_of_one_that_is_ending_keeps_its_key_values) {
    const uint32_t body = kLibsysCode + 0xa0;
    memcpy(hva(body), kKeepsItsValue, sizeof kKeepsItsValue);
    uint32_t key = room(4), h1 = room(4), h2 = room(4), w1 = kData + 0x300, arg = room(8);
    ASSERT_EQ(stub(103, {key, 0}), 0u);
    put32(w1, 0);
    put32(arg, 0);
    put32(arg + 4, 0);
    g_end_stage = -1;
    g_end_go = false;
    a32_ios_thread_test_set_end_hook(hold_the_ending_thread);
    // a detached thread ends and stops right after giving its record back
    ASSERT_EQ(stub(89, {h1, 0, kWaitRet7, w1}), 0u);
    ASSERT_EQ(stub(91, {w32(h1)}), 0u);
    wake_all(w1);
    while (g_end_stage.load() != 0) sched_yield();
    // a new thread takes that record and sets its value; then the ending one goes on
    ASSERT_EQ(stub(89, {h2, 0, body + 1, arg}), 0u);
    while (w32(arg + 4) == 0) sched_yield();
    g_end_go = true;
    while (g_end_stage.load() != 1) sched_yield();
    a32_ios_thread_test_set_end_hook(nullptr);
    wake_all(arg);
    uint32_t value = room(4);
    ASSERT_EQ(stub(90, {w32(h2), value}), 0u);
    EXPECT_EQ(w32(value), arg);
}

TEST_F(IosThreads, ulock_waits_wake_one_or_all_and_time_out) {
    uint32_t word = room(4);
    bool c = false;
    EXPECT_EQ(bsd(515, {1, word, 5, 0}, &c), 0u);  // the word differs: at once
    EXPECT_FALSE(c);
    EXPECT_EQ(bsd(515, {1, word, 0, 1000}, &c), 60u);
    EXPECT_TRUE(c);
    EXPECT_EQ(bsd(515, {1, word + 1, 0, 0}, &c), 22u);
    EXPECT_EQ(bsd(516, {1, word + 2}, &c), 22u);
    uint32_t h1 = room(4), h2 = room(4), w1 = kData + 0x300;
    put32(w1, 0);
    ASSERT_EQ(stub(89, {h1, 0, kWaitRet7, w1}), 0u);
    ASSERT_EQ(stub(89, {h2, 0, kWaitRet7, w1}), 0u);
    usleep(100000);
    // one wake without changing the word: the woken waiter looks again and waits on
    bsd(516, {1, w1});
    usleep(50000);
    wake_all(w1);
    EXPECT_EQ(stub(90, {w32(h1), 0}), 0u);
    EXPECT_EQ(stub(90, {w32(h2), 0}), 0u);
    // psynch: a wait with a pending unblocked signal ends so that the handler can run
    a32_ctx_post_signal(ctx_, 2);
    EXPECT_EQ(bsd(301, {word, 0}, &c), 4u);
    EXPECT_TRUE(c);
    ctx_->sig_pending = 0;
    EXPECT_EQ(bsd(372, {}), a32_ios_thread_id(ctx_));
    EXPECT_EQ(bsd(366, {0x1001, 0x2001}), 0x40000000u);
    a32_ios_proc_of(ctx_)->thread_start = 0;
    a32_ios_proc_of(ctx_)->wq_start = 0;
}

TEST_F(IosThreads, a_psynch_condition_wait_honours_its_time_out) {
    uint32_t cvw = room(4);
    // the time-out words (seconds 64-bit, nanoseconds) past the register arguments
    ctx_->regs[13] = 0x480000;
    put32(0x480008, 0);
    put32(0x48000c, 0);
    put32(0x480010, 30000000);
    bool c = false;
    EXPECT_EQ(bsd(305, {cvw, 0}, &c), 60u);
    EXPECT_TRUE(c);
    put32(0x480010, 0);
}

}  // namespace
