/*
 * Guest signals on top of host signals: one host handler records signals as pending in
 * the receiving thread's guest context (faults inside translated code are turned back
 * into guest faults at once), delivery at safe points builds the Linux ARM signal frame
 * on the guest stack, and rt_sigreturn undoes it. The guest's mask never reaches the
 * host: blocking is emulated.
 *
 * Signal numbers pass between guest and host unchanged. Every fixed set (uncatchable,
 * default-ignored, synchronous faults, ...) is built from the host's signal names, so it
 * is right for the host the translator runs on; on Linux hosts guest and host numbers
 * agree.
 */
#ifndef A32_SIGNALS_H
#define A32_SIGNALS_H

#include <signal.h>
#include <stdint.h>

#include "a32_ctx.h"
#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_NSIG 64
/* Never caught or blocked by the guest; removed from every mask. */
#define A32_SIG_UNCATCHABLE_MASK (A32_SIGBIT(SIGKILL) | A32_SIGBIT(SIGSTOP))

/* Guest sigaction (Linux ARM layout, 20 bytes). */
#define A32_SIG_DFL 0u
#define A32_SIG_IGN 1u
#define A32_SA_NOCLDSTOP 0x00000001u
#define A32_SA_NOCLDWAIT 0x00000002u
#define A32_SA_SIGINFO 0x00000004u
#define A32_SA_RESTORER 0x04000000u
#define A32_SA_ONSTACK 0x08000000u
#define A32_SA_RESTART 0x10000000u
#define A32_SA_NODEFER 0x40000000u
#define A32_SA_RESETHAND 0x80000000u
#define A32_SS_ONSTACK 1u
#define A32_SS_DISABLE 2u
#define A32_SS_AUTODISARM 0x80000000u
#define A32_MINSIGSTKSZ 2048u

typedef struct a32_guest_sigaction {
    uint32_t handler; /* 0 SIG_DFL, 1 SIG_IGN, else the address (bit 0: Thumb) */
    uint32_t flags;
    uint32_t restorer;
    uint32_t mask_lo; /* sa_mask, a u64 at offset 12 */
    uint32_t mask_hi;
} a32_guest_sigaction;

/* The host-side signal record kept per pending signal (104 bytes), a32_sigrec, is in the
 * personalities' interface (a32_runtime_api.h). */

/* Signal frame. */
#define A32_SIGFRAME_SIZE 1248u
#define A32_FRAME_UCONTEXT 128u
#define A32_FRAME_STACK_SP 136u
#define A32_FRAME_STACK_FLAGS 140u
#define A32_FRAME_STACK_SIZE 144u
#define A32_FRAME_OLDMASK 156u
#define A32_FRAME_REGS 160u
#define A32_FRAME_CPSR 224u
#define A32_FRAME_FAULT 228u
#define A32_FRAME_SIGMASK 232u
#define A32_FRAME_VFP_MAGIC 360u
#define A32_FRAME_VFP_SIZE 364u
#define A32_FRAME_VFP_D 368u
#define A32_FRAME_VFP_FPSCR 624u
#define A32_FRAME_VFP_FPEXC 628u
#define A32_FRAME_RETCODE 872u
#define A32_FRAME_SAVE_MAGIC 880u
#define A32_FRAME_SAVE_REGS 884u
#define A32_FRAME_SAVE_CPSR 948u
#define A32_FRAME_SAVE_FPSCR 952u
#define A32_FRAME_SAVE_IT 956u
#define A32_FRAME_SAVE_FAULT 960u
#define A32_FRAME_SAVE_DISARMED 964u
#define A32_FRAME_SAVE_BLOCKED 968u
#define A32_FRAME_SAVE_D 976u
#define A32_FRAME_SAVE_ALTSTACK 1232u
#define A32_VFP_MAGIC 0x56465001u
#define A32_VFP_RECORD_SIZE 288u
#define A32_SAVE_MAGIC 0x53494746u

extern a32_guest_sigaction g_guest_sigactions[A32_NSIG];
extern uint64_t g_host_handler_installed_mask;

int a32_signals_init(void);
void a32_signals_set_thread_ctx(a32_guest_ctx *ctx);
a32_guest_ctx *a32_signals_get_thread_ctx(void);
void a32_signals_ensure_host_handler(int sig);
void a32_signals_mark_ignored(uint64_t mask);
uint64_t a32_signals_ignored_mask(void);
void a32_signals_preset_siginfo(int sig, const a32_sigrec *record);
void a32_signals_consume_siginfo(int sig, void *out128);
a32_guest_ctx *a32_signals_check_pending(a32_guest_ctx *ctx);
int a32_signals_deliver_sync(a32_guest_ctx *ctx, int sig, uint32_t fault_addr);
/* The host signal a guest memory fault at fault_addr raises, as the guest's system raises
 * it (every engine asks here): SIGBUS for an access to a file mapping past the end of its
 * file (every guest), and for an iOS guest's access to memory it mapped without that
 * access; SIGSEGV otherwise. */
int a32_signals_fault_signal(a32_guest_ctx *ctx, uint32_t fault_addr);
/* Ends the process by sig with its default action (host disposition reset, sig
 * unblocked, no core file of the translator), so a waiting parent sees the signal; exits
 * with 128 + sig only when the signal does not end it. Outside the host signal handler
 * the end hook runs first, once (the translation cache saved, the statistics printed, as
 * at an exit); inside it nothing but the end, which is async-signal-safe. */
#ifdef __cplusplus
[[noreturn]] void a32_signals_die_by(int sig);
#else
_Noreturn void a32_signals_die_by(int sig);
#endif

/* What runs before a process ends by a signal outside the host handler (NULL: nothing),
 * with the calling thread's context. */
void a32_signals_set_end_hook(void (*hook)(a32_guest_ctx *ctx));

/* The sets, built from the host's signal names. */
uint64_t a32_signals_sync_fault_mask(void);
uint64_t a32_signals_default_ignored_mask(void);

int32_t a32_sys_rt_sigaction(a32_guest_ctx *ctx, int sig, uint32_t act, uint32_t oldact, uint32_t size);
int32_t a32_sys_rt_sigprocmask(a32_guest_ctx *ctx, int how, uint32_t set, uint32_t oldset,
                               uint32_t size);
int32_t a32_sys_sigaltstack(a32_guest_ctx *ctx, uint32_t ss, uint32_t old_ss);
/* Returns the restored r0 (so storing the result in r0 keeps it) or -14. */
int32_t a32_sys_rt_sigreturn(a32_guest_ctx *ctx);

void a32_frame_deliver(a32_guest_ctx *ctx, int sig, a32_guest_sigaction *action,
                       const a32_sigrec *record);
void a32_frame_fill_siginfo(void *out128, int sig, const a32_sigrec *record, uint32_t fault_addr,
                            int for_wait);
void host_sig_handler(int sig, siginfo_t *host_info, void *host_ucontext);
void write_unhandled_sig_msg(int sig, uint32_t pc, uint32_t fault_addr);

/* Test support: back to the start-up state (default actions, empty records). */
void a32_signals_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif
