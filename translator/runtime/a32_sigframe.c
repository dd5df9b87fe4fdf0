/*
 * The Linux ARM signal frame on the guest stack (siginfo, ucontext with sigcontext and
 * the VFP record, return code, and a save area of our own) and its undoing by
 * rt_sigreturn.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <string.h>
#include <unistd.h>

#include "a32_dircache.h"
#include "a32_elf.h"
#include "a32_guest_mem.h"
#include "a32_signals.h"
#include "a32_vm32.h"

/* Builds a signal frame as a local byte image, copies it to the guest stack and points the
   registers at the handler; a32_sys_rt_sigreturn later reads the same image back. Both directions
   use the same offsets and little-endian accessors, so the layout depends on neither host byte
   order nor alignment. The frame holds the interrupted state twice: in the ucontext, whose values
   win on return, and in a save area marked by its own magic. The signal mask, alternate stack and
   fault address travel through the frame too, which is why they are captured before delivery
   changes them. */
#define CPSR_T 0x20u
#define FRAME_MIN 4096u
#define FRAME_LIMIT 0xffff0000u

static void w32(unsigned char *f, uint32_t off, uint32_t v) {
    f[off] = (unsigned char)v;
    f[off + 1] = (unsigned char)(v >> 8);
    f[off + 2] = (unsigned char)(v >> 16);
    f[off + 3] = (unsigned char)(v >> 24);
}

static void w64(unsigned char *f, uint32_t off, uint64_t v) {
    w32(f, off, (uint32_t)v);
    w32(f, off + 4, (uint32_t)(v >> 32));
}

static uint32_t r32(const unsigned char *f, uint32_t off) {
    return (uint32_t)f[off] | (uint32_t)f[off + 1] << 8 | (uint32_t)f[off + 2] << 16 |
           (uint32_t)f[off + 3] << 24;
}

static uint64_t r64(const unsigned char *f, uint32_t off) {
    return (uint64_t)r32(f, off) | (uint64_t)r32(f, off + 4) << 32;
}

static int is_fault_signal(int sig) {
    return sig == SIGILL || sig == SIGTRAP || sig == SIGFPE || sig == SIGBUS || sig == SIGSEGV;
}

/* Fills the 128 guest bytes. What stands at offset 12 depends on the case: sender and value for
   negative codes, sender and status for SIGCHLD or code 0, the fault address for a fault signal
   with a positive code. The order matters: a SIGSEGV with code 0 carries a sender, not an address. */
void a32_frame_fill_siginfo(void *out128, int sig, const a32_sigrec *record, uint32_t fault_addr,
                            int for_wait) {
    (void)for_wait;
    unsigned char *o = out128;
    memset(o, 0, 128);
    w32(o, 0, (uint32_t)sig);
    if (!record) {
        int32_t code = 128; /* SI_KERNEL */
        if (sig == SIGILL || sig == SIGTRAP || sig == SIGSEGV) code = 1;
        else if (sig == SIGFPE) code = 7;
        w32(o, 8, (uint32_t)code);
        return;
    }
    w32(o, 4, (uint32_t)record->err);
    w32(o, 8, (uint32_t)record->code);
    if (record->code < 0) {
        w32(o, 12, (uint32_t)record->pid);
        w32(o, 16, record->uid);
        w32(o, 20, (uint32_t)record->value);
    } else if (sig == SIGCHLD || record->code == 0) {
        w32(o, 12, (uint32_t)record->pid);
        w32(o, 16, record->uid);
        w32(o, 20, (uint32_t)record->status);
    } else if (is_fault_signal(sig)) {
        w32(o, 12, fault_addr);
    }
}

/* The guest's CPSR with the IT state folded into its execution-state bits. */
static uint32_t cpsr_with_it(uint32_t cpsr, uint32_t it) {
    /* Bits 1:0 of the IT state go to CPSR bits 26:25, bits 7:2 to bits 15:10. An IT state of 0x0b
       thus adds 0x06000000 and 0x800. */
    return (cpsr & 0xf9ff03ffu) | ((it & 3u) << 25) | (((it >> 2) & 0x3fu) << 10);
}

void a32_frame_deliver(a32_guest_ctx *ctx, int sig, a32_guest_sigaction *action,
                       const a32_sigrec *record) {
    a32_dircache_outside(); /* news for the guest: the next lookup takes the sysroot's events */
    uint32_t sp = ctx->regs[13];
    int alt_enabled = ctx->altstack_size != 0 && !(ctx->altstack_flags & A32_SS_DISABLE);
    /* The end is computed in 64 bits, since a stack reaching the top of the address space would
       wrap to 0 in 32. An sp equal to the end counts as off the stack. */
    int on_alt = alt_enabled && sp >= ctx->altstack_sp &&
                 (uint64_t)sp < (uint64_t)ctx->altstack_sp + ctx->altstack_size;
    if (alt_enabled && (action->flags & A32_SA_ONSTACK) && !on_alt)
        sp = ctx->altstack_sp + ctx->altstack_size;

    uint64_t top = sp & ~7u;
    /* Tested before the subtraction, which could otherwise wrap below zero. a32_signals_die_by
       does not return, so a valid base is certain further down. */
    if (top < (uint64_t)FRAME_MIN + A32_SIGFRAME_SIZE) a32_signals_die_by(SIGSEGV);
    uint32_t base = (uint32_t)(top - A32_SIGFRAME_SIZE);
    if ((uint64_t)base + A32_SIGFRAME_SIZE > FRAME_LIMIT ||
        !a32_guest_range_ok(ctx, base, A32_SIGFRAME_SIZE, 2))
        a32_signals_die_by(SIGSEGV);

    uint64_t blocked_before = ctx->sig_blocked;
    /* built here, then copied out guarded: a stack another guest thread unmaps meanwhile
     * is the guest's fault, as a frame the kernel cannot write */
    unsigned char f[A32_SIGFRAME_SIZE];
    /* Zeroing keeps host stack bytes out of guest memory and leaves the disarmed flag 0 unless it
       is set below. */
    memset(f, 0, sizeof f);
    a32_frame_fill_siginfo(f, sig, record, ctx->fault_addr, 0);
    w32(f, A32_FRAME_STACK_SP, ctx->altstack_sp);
    w32(f, A32_FRAME_STACK_FLAGS,
        alt_enabled ? ((on_alt ? A32_SS_ONSTACK : 0u) | (ctx->altstack_flags & A32_SS_AUTODISARM))
                    : A32_SS_DISABLE);
    w32(f, A32_FRAME_STACK_SIZE, ctx->altstack_size);
    w32(f, A32_FRAME_OLDMASK, (uint32_t)blocked_before);
    for (int i = 0; i < 16; i++) w32(f, A32_FRAME_REGS + 4u * (uint32_t)i, ctx->regs[i]);
    w32(f, A32_FRAME_CPSR, cpsr_with_it(ctx->cpsr, ctx->it_state));
    w32(f, A32_FRAME_FAULT, ctx->fault_addr);
    w64(f, A32_FRAME_SIGMASK, blocked_before);
    w32(f, A32_FRAME_VFP_MAGIC, A32_VFP_MAGIC);
    w32(f, A32_FRAME_VFP_SIZE, A32_VFP_RECORD_SIZE);
    for (int i = 0; i < 32; i++) w64(f, A32_FRAME_VFP_D + 8u * (uint32_t)i, ctx->vfp_d[i]);
    w32(f, A32_FRAME_VFP_FPSCR, ctx->fpscr);
    w32(f, A32_FRAME_VFP_FPEXC, 0x40000000u);
    w32(f, A32_FRAME_RETCODE, 0xe3a070adu);     /* mov r7, #173 */
    w32(f, A32_FRAME_RETCODE + 4, 0xef000000u); /* svc #0 */
    w32(f, A32_FRAME_SAVE_MAGIC, A32_SAVE_MAGIC);
    for (int i = 0; i < 16; i++) w32(f, A32_FRAME_SAVE_REGS + 4u * (uint32_t)i, ctx->regs[i]);
    w32(f, A32_FRAME_SAVE_CPSR, ctx->cpsr);
    w32(f, A32_FRAME_SAVE_FPSCR, ctx->fpscr);
    w32(f, A32_FRAME_SAVE_IT, ctx->it_state);
    w32(f, A32_FRAME_SAVE_FAULT, ctx->fault_addr);
    w64(f, A32_FRAME_SAVE_BLOCKED, blocked_before);
    for (int i = 0; i < 32; i++) w64(f, A32_FRAME_SAVE_D + 8u * (uint32_t)i, ctx->vfp_d[i]);

    /* With auto-disarm the alternate stack is off while the handler runs, so a nested signal stays
       on the current sp. The settings go into the frame first, for rt_sigreturn to restore. */
    if (alt_enabled && (ctx->altstack_flags & A32_SS_AUTODISARM) && (action->flags & A32_SA_ONSTACK)) {
        w32(f, A32_FRAME_SAVE_DISARMED, 1);
        w32(f, A32_FRAME_SAVE_ALTSTACK, ctx->altstack_sp);
        w32(f, A32_FRAME_SAVE_ALTSTACK + 4, ctx->altstack_size);
        w32(f, A32_FRAME_SAVE_ALTSTACK + 8, ctx->altstack_flags);
        ctx->altstack_sp = 0;
        ctx->altstack_size = 0;
        ctx->altstack_flags = A32_SS_DISABLE;
    }
    if (!guest_write(ctx, base, f, sizeof f)) a32_signals_die_by(SIGSEGV);

    uint64_t mask = (uint64_t)action->mask_lo | (uint64_t)action->mask_hi << 32;
    /* With nothing blocked, an action mask of 0x1 and signal 10, the result is 0x201; SA_NODEFER
       leaves out the 0x200. */
    uint64_t blocked = blocked_before | mask;
    if (!(action->flags & A32_SA_NODEFER)) blocked |= A32_SIGBIT(sig);
    ctx->sig_blocked = blocked & ~A32_SIG_UNCATCHABLE_MASK;

    /* Copied before SA_RESETHAND overwrites the action, or the jump below would go to the default
       marker. */
    uint32_t handler = action->handler;
    ctx->regs[0] = (uint32_t)sig;
    ctx->regs[1] = base;
    ctx->regs[2] = base + A32_FRAME_UCONTEXT;
    ctx->regs[13] = base;
    ctx->regs[14] = ((action->flags & A32_SA_RESTORER) && action->restorer) ? action->restorer
                                                                             : A32_KUSER_RT_SIGRETURN;
    /* The handler must not start inside the interrupted IT block, where its first instructions
       would be conditional. */
    ctx->it_state = 0;
    if (action->flags & A32_SA_RESETHAND) action->handler = A32_SIG_DFL;
    /* Bit 0 selects Thumb: 0x8001 enters at 0x8000 with T set. An ARM entry is aligned to 4. */
    if (handler & 1u) {
        ctx->cpsr |= CPSR_T;
        ctx->regs[15] = handler & ~1u;
    } else {
        ctx->cpsr &= ~CPSR_T;
        ctx->regs[15] = handler & ~3u;
    }
    ctx->frame_entered = 1;
    ctx->exit_reason = A32_EXIT_BRANCH;
}

/* Expects sp back at the frame base, where delivery put it. Returns the restored r0, so storing
   the result in r0 changes nothing. */
int32_t a32_sys_rt_sigreturn(a32_guest_ctx *ctx) {
    uint32_t base = ctx->regs[13];
    unsigned char f[A32_SIGFRAME_SIZE]; /* read once, guarded, before anything changes */
    if (!guest_read(ctx, base, f, sizeof f)) return -14;

    for (int i = 0; i < 16; i++) ctx->regs[i] = r32(f, A32_FRAME_REGS + 4u * (uint32_t)i);
    uint32_t saved_cpsr = r32(f, A32_FRAME_CPSR);
    /* Keeps only the NZCVQ flags, the GE bits and T from the guest's word and forces user mode.
       The IT bits are taken out separately below. */
    ctx->cpsr = (saved_cpsr & 0xf80f0020u) | 0x10u;
    ctx->sig_blocked = r64(f, A32_FRAME_SIGMASK) & ~A32_SIG_UNCATCHABLE_MASK;

    uint32_t it = ((saved_cpsr >> 25) & 3u) | (((saved_cpsr >> 10) & 0x3fu) << 2);
    /* A zero low nibble means no IT block is active, and condition 15 is not accepted; either way
       the state becomes 0. */
    ctx->it_state = ((it & 0xfu) != 0 && ((saved_cpsr >> 12) & 0xfu) != 0xfu) ? it : 0u;

    int save_area = r32(f, A32_FRAME_SAVE_MAGIC) == A32_SAVE_MAGIC;
    if (save_area) {
        if (r32(f, A32_FRAME_SAVE_DISARMED) == 1u &&
            (r32(f, A32_FRAME_SAVE_ALTSTACK + 8) & A32_SS_AUTODISARM)) {
            ctx->altstack_sp = r32(f, A32_FRAME_SAVE_ALTSTACK);
            ctx->altstack_size = r32(f, A32_FRAME_SAVE_ALTSTACK + 4);
            ctx->altstack_flags = r32(f, A32_FRAME_SAVE_ALTSTACK + 8);
        }
        ctx->fault_addr = r32(f, A32_FRAME_SAVE_FAULT);
    }
    /* The VFP record comes first, so a handler's edits to it take effect. The save area serves
       only if the record's header no longer matches; with neither, the VFP registers stay as they
       are. */
    if (r32(f, A32_FRAME_VFP_MAGIC) == A32_VFP_MAGIC && r32(f, A32_FRAME_VFP_SIZE) == A32_VFP_RECORD_SIZE) {
        for (int i = 0; i < 32; i++) ctx->vfp_d[i] = r64(f, A32_FRAME_VFP_D + 8u * (uint32_t)i);
        ctx->fpscr = r32(f, A32_FRAME_VFP_FPSCR);
    } else if (save_area) {
        for (int i = 0; i < 32; i++) ctx->vfp_d[i] = r64(f, A32_FRAME_SAVE_D + 8u * (uint32_t)i);
        ctx->fpscr = r32(f, A32_FRAME_SAVE_FPSCR);
    }
    uint32_t pc = ctx->regs[15];
    /* An odd pc switches to Thumb whatever the saved T bit says. Otherwise T decides the
       alignment: 0x8002 stays in Thumb and becomes 0x8000 in ARM. */
    if (pc & 1u) {
        ctx->cpsr |= CPSR_T;
        pc &= ~1u;
    } else {
        pc &= (ctx->cpsr & CPSR_T) ? ~1u : ~3u;
    }
    ctx->regs[15] = pc;
    ctx->exit_reason = A32_EXIT_BRANCH;
    return (int32_t)ctx->regs[0];
}
