// Guest signals: frames built on the guest stack and undone exactly by rt_sigreturn,
// the action, mask and alternate-stack calls, and host signals delivered at safe points.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/mman.h>
#include <cstring>
#include <unistd.h>

#include "a32_test_window.h"

extern "C" {
#include "a32_guest_mem.h"
#include "a32_signals.h"
#include "a32_vm.h"
}

namespace {

// Bit 0 of a handler address selects Thumb. Delivery strips it from the pc and sets the T bit
// (0x20) in cpsr, so the tests expect pc 0x10000. Neither address is ever executed; the tests only
// compare register values.
constexpr uint32_t kHandlerThumb = 0x10001u;
constexpr uint32_t kRestorer = 0x20000u;

// Copies through the host address, so `addr` needs no alignment. It makes no check of its own: the
// caller must pass a mapped guest address.
uint32_t frame_rd32(a32_guest_ctx *ctx, uint32_t addr) {
    uint32_t v;
    memcpy(&v, a32_guest_hva(ctx, addr), 4);
    return v;
}

// Gives each test a guest context with a recognisable value in every register, so a frame slot
// saved or restored in the wrong place shows up as a mismatch.
class GuestSignals : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = a32_test_window_ctx();
        a32_signals_reset_for_tests();
        ctx_->sig_blocked = 0;
        ctx_->sig_pending = 0;
        ctx_->altstack_sp = ctx_->altstack_size = 0;
        ctx_->altstack_flags = A32_SS_DISABLE;
        ctx_->darwin_bridge = 0;
        ctx_->ios_guest = 0;
        // 3 is read and write, 0x22 is private and anonymous. The stack starts zero-filled and the
        // kernel side picks its address.
        stack_ = a32_vm_mmap2(ctx_, 0, 0x10000, 3, 0x22, -1, 0);
        ASSERT_FALSE(a32_is_err(stack_));
        scratch_ = a32_vm_mmap2(ctx_, 0, 0x1000, 3, 0x22, -1, 0);
        ASSERT_FALSE(a32_is_err(scratch_));
        // Gives r0 0x01010101, r1 0x02020202 and so on. sp and pc are overwritten just below.
        for (int i = 0; i < 16; i++) ctx_->regs[i] = 0x01010101u * (uint32_t)(i + 1);
        ctx_->regs[13] = stack_ + 0xf004;  // deliberately not 8-aligned
        ctx_->regs[15] = 0x10204;
        ctx_->cpsr = 0xa0000030u;  // N, C, Thumb, user mode
        // Held apart from cpsr in the context, so a frame has to merge it in and rt_sigreturn has
        // to split it out again.
        ctx_->it_state = 0x18;
        for (int i = 0; i < 32; i++) ctx_->vfp_d[i] = 0x0123456789abcdefull * (uint64_t)(i + 1);
        ctx_->fpscr = 0x03c00010u;
        // Differs from the address the first test delivers (0x1234), so a frame that copied this
        // stale field would be noticed.
        ctx_->fault_addr = 0x777;
        // Comes last, so host signal handling can only find a context that is fully set up.
        // TearDown withdraws it again.
        a32_signals_set_thread_ctx(ctx_);
    }
    void TearDown() override { a32_signals_set_thread_ctx(nullptr); }

    // rt_sigaction through guest memory.
    int32_t set_action(int sig, uint32_t handler, uint32_t flags, uint64_t mask = 0, uint32_t restorer = kRestorer) {
        // The guest record is five words: handler, flags, restorer, then the mask with its low
        // half first. The final 8 in the call is the size of the signal set in bytes.
        uint32_t rec[5] = {handler, flags, restorer, (uint32_t)mask, (uint32_t)(mask >> 32)};
        memcpy(a32_guest_hva(ctx_, scratch_), rec, sizeof rec);
        return a32_sys_rt_sigaction(ctx_, sig, scratch_, 0, 8);
    }
    // `how` is 0 to block, 1 to unblock and 2 to replace the mask. The set sits at offset 0x100,
    // clear of the 20-byte action record at offset 0.
    int32_t procmask(int how, uint64_t set) {
        memcpy(a32_guest_hva(ctx_, scratch_ + 0x100), &set, 8);
        return a32_sys_rt_sigprocmask(ctx_, how, scratch_ + 0x100, 0, 8);
    }
    int32_t altstack(uint32_t sp, uint32_t flags, uint32_t size) {
        uint32_t ss[3] = {sp, flags, size};
        memcpy(a32_guest_hva(ctx_, scratch_ + 0x200), ss, sizeof ss);
        return a32_sys_sigaltstack(ctx_, scratch_ + 0x200, 0);
    }

    a32_guest_ctx *ctx_ = nullptr;
    uint32_t stack_ = 0, scratch_ = 0;
};

TEST_F(GuestSignals, frame_delivery_then_rt_sigreturn_restores_the_context_exactly) {
    ASSERT_EQ(set_action(SIGSEGV, kHandlerThumb, A32_SA_SIGINFO | A32_SA_RESTORER, A32_SIGBIT(SIGUSR1)), 0);
    ctx_->sig_blocked = A32_SIGBIT(SIGUSR2);
    // The snapshot is taken after the action and mask are set and before delivery, so it is
    // exactly the state rt_sigreturn has to bring back.
    a32_guest_ctx *before = static_cast<a32_guest_ctx *>(malloc(sizeof *before));
    memcpy(before, ctx_, sizeof *before);

    ASSERT_EQ(a32_signals_deliver_sync(ctx_, SIGSEGV, 0x1234), 1);
    // sp is rounded down to 8 before the frame is subtracted: stack_ + 0xf004 becomes stack_ +
    // 0xf000, and the frame ends there.
    uint32_t base = (before->regs[13] & ~7u) - A32_SIGFRAME_SIZE;
    EXPECT_EQ(ctx_->regs[0], (uint32_t)SIGSEGV);
    EXPECT_EQ(ctx_->regs[1], base);
    // The siginfo takes the first 128 bytes of the frame, and the ucontext passed in r2 follows it
    // directly.
    EXPECT_EQ(ctx_->regs[2], base + 128);
    EXPECT_EQ(ctx_->regs[13], base);
    EXPECT_EQ(ctx_->regs[14], kRestorer);
    EXPECT_EQ(ctx_->regs[15], 0x10000u);
    EXPECT_TRUE(ctx_->cpsr & 0x20u);
    // A leftover IT state would make the first instructions of a Thumb handler conditional.
    EXPECT_EQ(ctx_->it_state, 0u);
    EXPECT_EQ(ctx_->exit_reason, 1u);
    EXPECT_EQ(ctx_->frame_entered, 1u);
    // The new mask is the union of the old mask, the mask of the action and the signal itself,
    // which is added because SA_NODEFER is not set.
    EXPECT_EQ(ctx_->sig_blocked, A32_SIGBIT(SIGUSR2) | A32_SIGBIT(SIGUSR1) | A32_SIGBIT(SIGSEGV));

    // What the handler sees.
    EXPECT_EQ(frame_rd32(ctx_, base), (uint32_t)SIGSEGV);
    EXPECT_EQ(frame_rd32(ctx_, base + 8), 1u);        // SEGV_MAPERR
    EXPECT_EQ(frame_rd32(ctx_, base + 12), 0x1234u);  // si_addr
    // Registers are saved as consecutive words from offset 160: pc is at 160 + 15 * 4 = 220 and sp
    // at 160 + 13 * 4 = 212.
    EXPECT_EQ(frame_rd32(ctx_, base + 220), 0x10204u);
    // The saved sp is the unrounded one; saving the aligned value would leave the guest 4 bytes
    // off after the return.
    EXPECT_EQ(frame_rd32(ctx_, base + 212), before->regs[13]);
    // The IT state is folded into its two cpsr fields: 0x18 has low bits 0 and upper bits 6, and 6
    // << 10 is 0x1800, so the word is 0xa0001830.
    EXPECT_EQ(frame_rd32(ctx_, base + 224), (0xa0000030u & 0xf9ff03ffu) | ((0x18u & 3) << 25) | ((0x18u >> 2) << 10));
    EXPECT_EQ(frame_rd32(ctx_, base + 228), 0x1234u);
    // Only the mask from before delivery is stored, so the return also unblocks SIGUSR1 and
    // SIGSEGV.
    EXPECT_EQ(frame_rd32(ctx_, base + 232), (uint32_t)A32_SIGBIT(SIGUSR2));
    EXPECT_EQ(frame_rd32(ctx_, base + 360), A32_VFP_MAGIC);
    EXPECT_EQ(frame_rd32(ctx_, base + 364), 288u);
    EXPECT_EQ(frame_rd32(ctx_, base + 872), 0xe3a070adu);
    EXPECT_EQ(frame_rd32(ctx_, base + 880), A32_SAVE_MAGIC);

    // The handler clobbers everything, then returns through its restorer.
    for (int i = 0; i < 16; i++) ctx_->regs[i] = 0xdead0000u + (uint32_t)i;
    // rt_sigreturn finds the frame through sp alone, so this one register must be right while the
    // rest may hold anything.
    ctx_->regs[13] = base;
    memset(ctx_->vfp_d, 0x5a, sizeof ctx_->vfp_d);
    ctx_->fpscr = 0;
    ctx_->cpsr = 0x10;
    // A value other than 1, so the check after the return proves that rt_sigreturn wrote the
    // field.
    ctx_->exit_reason = 3;
    // The call returns the restored r0, not 0, so a caller that stores the result in r0 does not
    // spoil the interrupted value.
    EXPECT_EQ(a32_sys_rt_sigreturn(ctx_), (int32_t)before->regs[0]);
    EXPECT_EQ(memcmp(ctx_->regs, before->regs, sizeof before->regs), 0);
    EXPECT_EQ(ctx_->cpsr, before->cpsr);
    EXPECT_EQ(ctx_->it_state, before->it_state);
    EXPECT_EQ(memcmp(ctx_->vfp_d, before->vfp_d, sizeof before->vfp_d), 0);
    EXPECT_EQ(ctx_->fpscr, before->fpscr);
    EXPECT_EQ(ctx_->sig_blocked, before->sig_blocked);
    EXPECT_EQ(ctx_->exit_reason, 1u);
    free(before);
}

TEST_F(GuestSignals, arm_handler_without_restorer_returns_through_the_kuser_stub) {
    // Bit 0 is clear, so the handler runs in ARM state, and bit 1 is dropped to align the pc:
    // 0x10002 becomes 0x10000.
    ASSERT_EQ(set_action(SIGUSR1, 0x10002u, A32_SA_SIGINFO | A32_SA_NODEFER, 0, 0), 0);
    ASSERT_EQ(a32_signals_deliver_sync(ctx_, SIGUSR1, 0), 1);
    EXPECT_EQ(ctx_->regs[15], 0x10000u);
    EXPECT_FALSE(ctx_->cpsr & 0x20u);
    EXPECT_EQ(ctx_->regs[14], 0xffff0fa8u);
    EXPECT_EQ(ctx_->sig_blocked & A32_SIGBIT(SIGUSR1), 0u);  // SA_NODEFER
}

TEST_F(GuestSignals, resethand_makes_the_second_delivery_use_the_default_action) {
    ASSERT_EQ(set_action(SIGILL, kHandlerThumb, A32_SA_RESETHAND), 0);
    // The result is 1 when a frame was built and 0 when no handler took the signal.
    EXPECT_EQ(a32_signals_deliver_sync(ctx_, SIGILL, 0), 1);
    EXPECT_EQ(a32_signals_deliver_sync(ctx_, SIGILL, 0), 0);
    EXPECT_EQ(a32_signals_deliver_sync(ctx_, SIGFPE, 0), 0);  // never had a handler
    // Signal numbers end at 64, the width of the mask; 65 must be turned down before it is used as
    // an index.
    EXPECT_EQ(a32_signals_deliver_sync(ctx_, 65, 0), 0);
}

TEST_F(GuestSignals, alternate_stack_takes_the_frame_and_nested_frames_go_below) {
    // Covers stack_ + 0x2000 to stack_ + 0x4000, far below the normal sp, so the first delivery
    // starts off the alternate stack.
    uint32_t alt = stack_ + 0x2000;
    // One byte under the minimum of 2048 gives ENOMEM.
    EXPECT_EQ(altstack(alt, 0, 2047), -12);
    EXPECT_EQ(altstack(alt, A32_SS_ONSTACK, 8192), -22);
    ASSERT_EQ(altstack(alt, 0, 8192), 0);
    ASSERT_EQ(set_action(SIGUSR1, kHandlerThumb, A32_SA_ONSTACK | A32_SA_NODEFER), 0);
    ASSERT_EQ(a32_signals_deliver_sync(ctx_, SIGUSR1, 0), 1);
    uint32_t first = ctx_->regs[13];
    EXPECT_EQ(first, alt + 8192 - A32_SIGFRAME_SIZE);
    EXPECT_EQ(frame_rd32(ctx_, first + A32_FRAME_STACK_FLAGS), 0u);  // was not on it
    // While on the alternate stack it cannot be changed, and a nested frame goes below.
    EXPECT_EQ(altstack(alt, 0, 8192), -1);
    ASSERT_EQ(a32_signals_deliver_sync(ctx_, SIGUSR1, 0), 1);
    // Starting again at the top of the alternate stack would overwrite the first frame, which is
    // still in use.
    EXPECT_EQ(ctx_->regs[13], first - A32_SIGFRAME_SIZE);
    EXPECT_EQ(frame_rd32(ctx_, ctx_->regs[13] + A32_FRAME_STACK_FLAGS), A32_SS_ONSTACK);
}

TEST_F(GuestSignals, autodisarm_is_undone_by_sigreturn) {
    uint32_t alt = stack_ + 0x2000;
    ASSERT_EQ(altstack(alt, A32_SS_AUTODISARM, 8192), 0);
    ASSERT_EQ(set_action(SIGUSR2, kHandlerThumb, A32_SA_ONSTACK), 0);
    ASSERT_EQ(a32_signals_deliver_sync(ctx_, SIGUSR2, 0), 1);
    // Delivery disarms the alternate stack, so its old settings survive only in the frame until
    // rt_sigreturn reads them back.
    EXPECT_EQ(ctx_->altstack_size, 0u);
    EXPECT_EQ(ctx_->altstack_flags, A32_SS_DISABLE);
    // No handler ran, so sp still points at the frame and the call can be made directly. The
    // result is r0 as SetUp left it.
    EXPECT_EQ(a32_sys_rt_sigreturn(ctx_), (int32_t)0x01010101u);
    EXPECT_EQ(ctx_->altstack_sp, alt);
    EXPECT_EQ(ctx_->altstack_size, 8192u);
    EXPECT_EQ(ctx_->altstack_flags, A32_SS_AUTODISARM);
}

TEST_F(GuestSignals, sets_follow_the_host_signal_names) {
    // SIGCHLD is an ordinary catchable signal on this host, SIGSTOP is not.
    EXPECT_EQ(set_action(SIGCHLD, kHandlerThumb, 0), 0);
    EXPECT_EQ(set_action(SIGSTOP, kHandlerThumb, 0), -22);
    EXPECT_EQ(set_action(SIGKILL, kHandlerThumb, 0), -22);
    // A set size other than 8 is refused even when both pointers are null.
    EXPECT_EQ(a32_sys_rt_sigaction(ctx_, SIGUSR1, 0, 0, 4), -22);
    EXPECT_EQ(a32_sys_rt_sigaction(ctx_, 65, 0, 0, 8), -22);
    EXPECT_TRUE(a32_signals_sync_fault_mask() & A32_SIGBIT(SIGBUS));
    EXPECT_FALSE(a32_signals_sync_fault_mask() & A32_SIGBIT(SIGUSR1));
    EXPECT_TRUE(a32_signals_default_ignored_mask() & A32_SIGBIT(SIGCHLD));
    EXPECT_TRUE(a32_signals_default_ignored_mask() & A32_SIGBIT(SIGWINCH));
    EXPECT_FALSE(a32_signals_default_ignored_mask() & A32_SIGBIT(SIGBUS));
    ASSERT_EQ(procmask(2, ~UINT64_C(0)), 0);
    // Blocking everything succeeds, but the uncatchable signals are silently left out of the mask.
    EXPECT_EQ(ctx_->sig_blocked, ~A32_SIG_UNCATCHABLE_MASK);
    EXPECT_EQ(procmask(7, 0), -22);
    EXPECT_EQ(a32_sys_rt_sigprocmask(ctx_, 0, 0, 0, 4), -22);
    // The set pointer is the unmapped guest address 8, hence EFAULT.
    EXPECT_EQ(a32_sys_rt_sigprocmask(ctx_, 0, 8, 0, 8), -14);
}

TEST_F(GuestSignals, realtime_action_is_recorded_without_a_host_handler) {
    struct sigaction host;
    memset(&host, 0, sizeof host);
    // Puts the host action into a known state first, so that reading it back below shows whether
    // set_action touched it.
    host.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(40, &host, nullptr), 0);
    ASSERT_EQ(set_action(40, kHandlerThumb, A32_SA_SIGINFO, A32_SIGBIT(SIGKILL) | A32_SIGBIT(SIGUSR1)), 0);
    ASSERT_EQ(sigaction(40, nullptr, &host), 0);
    EXPECT_EQ(host.sa_handler, SIG_DFL);  // the host was not asked
    // The table is indexed by signal number minus one. SIGKILL was in the requested mask and is
    // dropped from the stored one.
    EXPECT_EQ(g_guest_sigactions[39].handler, kHandlerThumb);
    EXPECT_EQ(g_guest_sigactions[39].mask_lo, (uint32_t)A32_SIGBIT(SIGUSR1));
    uint32_t old = scratch_ + 0x400;
    ASSERT_EQ(a32_sys_rt_sigaction(ctx_, 40, 0, old, 8), 0);
    EXPECT_EQ(frame_rd32(ctx_, old), kHandlerThumb);
    EXPECT_EQ(frame_rd32(ctx_, old + 4), A32_SA_SIGINFO);
}

TEST_F(GuestSignals, a_blocked_host_signal_waits_and_is_delivered_once_unblocked) {
    ASSERT_EQ(a32_signals_init(), 0);
    ASSERT_EQ(set_action(SIGTERM, kHandlerThumb, A32_SA_SIGINFO | A32_SA_RESTORER), 0);
    ASSERT_EQ(procmask(0, A32_SIGBIT(SIGTERM)), 0);
    uint32_t pc = ctx_->regs[15];
    // raise() returns only after the host handler has run in this thread, so the pending bit can
    // be checked at once.
    raise(SIGTERM);
    EXPECT_TRUE(ctx_->sig_pending & A32_SIGBIT(SIGTERM));
    // The host handler only records the signal; this call is the point where a frame may be built.
    a32_signals_check_pending(ctx_);
    EXPECT_EQ(ctx_->regs[15], pc);  // still blocked: nothing delivered
    ASSERT_EQ(procmask(1, A32_SIGBIT(SIGTERM)), 0);
    a32_signals_check_pending(ctx_);
    EXPECT_EQ(ctx_->regs[0], (uint32_t)SIGTERM);
    EXPECT_EQ(ctx_->regs[15], 0x10000u);
    EXPECT_EQ(ctx_->sig_pending, 0u);
    // r1 points at the siginfo, which is also the start of the frame. The code, pid and uid in it
    // come from the raise() above.
    uint32_t base = ctx_->regs[1];
    EXPECT_EQ(frame_rd32(ctx_, base), (uint32_t)SIGTERM);
    EXPECT_EQ((int32_t)frame_rd32(ctx_, base + 8), SI_TKILL);
    EXPECT_EQ(frame_rd32(ctx_, base + 12), (uint32_t)getpid());
    EXPECT_EQ(frame_rd32(ctx_, base + 16), (uint32_t)getuid());
}

TEST_F(GuestSignals, ignored_and_default_ignored_signals_are_dropped) {
    ASSERT_EQ(a32_signals_init(), 0);
    ASSERT_EQ(set_action(SIGUSR1, A32_SIG_IGN, 0), 0);
    raise(SIGUSR1);
    raise(SIGWINCH);  // default action: ignore
    // Both signals are dropped on arrival and never become pending, so no later check has to
    // filter them.
    EXPECT_EQ(ctx_->sig_pending, 0u);
    // Lists only signals the guest set to ignore; SIGWINCH, ignored by default, is not in it.
    EXPECT_EQ(a32_signals_ignored_mask(), A32_SIGBIT(SIGUSR1));
}

TEST_F(GuestSignals, rt_sigreturn_refuses_an_unreadable_frame) {
    ctx_->regs[13] = 0x2000;
    uint32_t r0 = ctx_->regs[0];
    EXPECT_EQ(a32_sys_rt_sigreturn(ctx_), -14);
    EXPECT_EQ(ctx_->regs[0], r0);
}

// The calls' guest memory taken away after their check (the host page gone behind the
// region table's back, as another guest thread's munmap does): each call fails with EFAULT
// and changes nothing; the worker does not die of the host's fault.
TEST_F(GuestSignals, calls_whose_memory_vanishes_after_the_check_fail_with_efault) {
    ASSERT_EQ(0, a32_signals_init());
    ASSERT_EQ(set_action(SIGUSR1, kHandlerThumb, 0), 0);
    void *page = a32_guest_hva(ctx_, scratch_);
    // Covers every offset used below: 0, 0x100, 0x200 and 0x400 all lie in this one page.
    ASSERT_EQ(0, mprotect(page, 0x1000, PROT_NONE));
    const uint64_t blocked = ctx_->sig_blocked;
    const uint32_t r0 = ctx_->regs[0], altstack = ctx_->altstack_sp;
    // The system calls are made directly because the fixture helpers first write to this page
    // themselves and would fault in the test.
    EXPECT_EQ(-14, a32_sys_rt_sigaction(ctx_, SIGUSR2, scratch_, 0, 8)) << "rt_sigaction";
    EXPECT_EQ(-14, a32_sys_rt_sigprocmask(ctx_, 2, scratch_ + 0x100, 0, 8)) << "rt_sigprocmask";
    EXPECT_EQ(-14, a32_sys_sigaltstack(ctx_, scratch_ + 0x200, 0)) << "sigaltstack";
    ctx_->regs[13] = scratch_ + 0x400;
    EXPECT_EQ(-14, a32_sys_rt_sigreturn(ctx_)) << "rt_sigreturn";
    // Access has to be back before procmask() below stores its set in the page.
    ASSERT_EQ(0, mprotect(page, 0x1000, PROT_READ | PROT_WRITE));
    EXPECT_EQ(blocked, ctx_->sig_blocked);
    EXPECT_EQ(r0, ctx_->regs[0]);
    EXPECT_EQ(altstack, ctx_->altstack_sp);
    EXPECT_EQ(0, procmask(2, A32_SIGBIT(SIGUSR1))) << "the same calls work again";
    EXPECT_EQ(A32_SIGBIT(SIGUSR1), ctx_->sig_blocked);
}

TEST(GuestSignalMessages, unhandled_signal_line_is_written_in_one_piece) {
    testing::internal::CaptureStderr();
    // Addresses are padded to eight hex digits, so 0x10000 is printed as 0x00010000.
    write_unhandled_sig_msg(11, 0x10000u, 0);
    write_unhandled_sig_msg(7, 0xdeadbeefu, 0xffff0fe0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvo: unhandled guest signal 11 at guest pc=0x00010000, fault_addr=0x00000000\n"
              "tarvo: unhandled guest signal 7 at guest pc=0xdeadbeef, fault_addr=0xffff0fe0\n");
}

using GuestSignalsDeathTest = GuestSignals;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has an alias.
TEST_F(GuestSignalsDeathTest, a_pending_terminating_signal_without_handler_kills_the_process_by_it) {
    // The block runs in a child process. Reaching _exit(0) there means the signal did not kill it,
    // and the test fails.
    EXPECT_EXIT(
        {
            a32_ctx_post_signal(ctx_, SIGTERM);
            a32_signals_check_pending(ctx_);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST_F(GuestSignalsDeathTest, an_unwritable_signal_stack_kills_the_process_by_SIGSEGV) {
    ASSERT_EQ(set_action(SIGUSR1, kHandlerThumb, 0), 0);
    // No guest memory is mapped below this sp, so the frame cannot be written. The process then
    // dies by SIGSEGV, not by the SIGUSR1 being delivered.
    ctx_->regs[13] = 0x3000;
    EXPECT_EXIT(
        {
            a32_signals_deliver_sync(ctx_, SIGUSR1, 0);
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(GuestSignalsDeathTest, a_fault_outside_translated_code_kills_the_process_by_the_signal) {
    // Nothing of the host fault maps back to a guest instruction: no frame, no message.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // A guest handler is installed on purpose: a host fault wrongly taken for a guest one would be
    // delivered to it instead of killing the process.
    ASSERT_EQ(set_action(SIGSEGV, kHandlerThumb, A32_SA_SIGINFO), 0);
    EXPECT_EXIT(
        {
            a32_signals_init();
            *static_cast<volatile int *>(page) = 1;
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
    // The same fault with no guest context registered: the host handler must cope with a null
    // context and still let the signal kill the process.
    EXPECT_EXIT(
        {
            a32_signals_init();
            a32_signals_set_thread_ctx(nullptr);  // a host thread that runs no guest
            *static_cast<volatile int *>(page) = 1;
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
    munmap(page, 4096);
}

}  // namespace
