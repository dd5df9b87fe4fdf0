/* The iOS personality's Mach world, signals, threads and the synthetic libSystem's
 * library routines: what the system call entry, the stub dispatch and the tests reach.
 *
 * Signal numbers here are Darwin's (bit s - 1 of a mask for signal s); host numbers are
 * converted at the edge (a32_ios_host_to_darwin_sig, a32_ios_darwin_to_host_sig). System
 * call helpers return 0 or a negative Darwin error number. */
#ifndef IOS_LIBSYS_H
#define IOS_LIBSYS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "a32_runtime_api.h"
#include "a32_ios.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Mach ports and traps ---------------------------------------------------------------- */

#define A32_IOS_HOST_PORT 263u
#define A32_IOS_BOOTSTRAP_PORT 267u
#define A32_IOS_PORT_771 771u

/* One trap (r12 negative as a signed number); 0, or -1 for a null context. */
int a32_ios_dispatch_mach_or_arm_trap(a32_guest_ctx *ctx, uint32_t number);
/* The calling thread's port, made on first use; 0 on failure. */
uint32_t a32_ios_mach_thread_self_port(a32_guest_ctx *ctx);
/* The context's thread id (gettid() & 0x3fffffff, cached in ctx->tid). */
uint32_t a32_ios_thread_id(a32_guest_ctx *ctx);
/* The integer value of a sysctl name of the device identity (0 for another). */
uint64_t a32_ios_sysctl_number(const char *name);
/* Tests: the port table as at the first trap of a new process. */
void a32_ios_mach_reset_for_tests(void);

/* ---- signals ------------------------------------------------------------------------------ */

int a32_ios_host_to_darwin_sig(int host_sig);
int a32_ios_darwin_to_host_sig(int darwin_sig);
int32_t a32_ios_sys_sigaction(a32_guest_ctx *ctx, uint32_t sig, uint32_t act, uint32_t oldact);
int32_t a32_ios_sys_sigprocmask(a32_guest_ctx *ctx, uint32_t how, uint32_t set, uint32_t oldset);
int32_t a32_ios_sys_sigpending(a32_guest_ctx *ctx, uint32_t out);
int32_t a32_ios_sys_sigaltstack(a32_guest_ctx *ctx, uint32_t ss, uint32_t old);
int32_t a32_ios_sys_sigsuspend(a32_guest_ctx *ctx, uint32_t mask);
int32_t a32_ios_sys_kill(a32_guest_ctx *ctx, uint32_t pid, uint32_t sig, int posix);
int32_t a32_ios_sys_pthread_kill(a32_guest_ctx *ctx, uint32_t target, uint32_t sig);
int32_t a32_ios_sys_sigreturn(a32_guest_ctx *ctx, uint32_t uctx, uint32_t style);
/* Makes a Darwin signal pending on a context unless its action discards it; 1 when made
 * pending. The slot of the calling thread is cleared. */
int a32_ios_signal_post(a32_guest_ctx *ctx, int sig);
/* 1 when the action of a Darwin signal is the default one. */
int a32_ios_signal_is_default(int sig);
/* 1 when a signal is pending that the context does not block (waits end on it). */
int a32_ios_signal_interrupts(const a32_guest_ctx *ctx);
/* Tests: every action back to the default; the process end of a default action (NULL:
 * _exit). */
void a32_ios_signals_reset_for_tests(void);
void a32_ios_signals_test_set_exit(void (*end)(int status));

/* ---- threads -------------------------------------------------------------------------------- */

void a32_ios_dispatch_thread_sync_bsd(a32_guest_ctx *ctx, uint32_t nr, const uint32_t *a, uint8_t *handled);
int a32_ios_thread_kill_target(a32_guest_ctx *ctx, uint32_t target, int sig);
/* Thread stubs 88 to 105 and the continuations 252 and 255; 1 when handled. */
int a32_ios_stub_pthread(a32_guest_ctx *ctx, uint32_t index);
/* Tests: the number of thread records in use (the main thread's included); a hook that an
 * ending guest thread calls after giving its record back (stage 0) and as it leaves (1). */
unsigned a32_ios_threads_in_use(void);
void a32_ios_thread_test_set_end_hook(void (*hook)(int stage));

/* ---- fork -------------------------------------------------------------------------------------- */

/* In a forked child (only the forking thread is left): every lock and condition of the
 * library made new, so that nothing another thread of the parent held stays held. Each
 * module does its own (A32_IOS_LOCKS_RENEW); a32_ios_locks(op) asks them all. Tests take
 * and give back every lock (A32_IOS_LOCKS_TAKE, A32_IOS_LOCKS_GIVE) on one thread to fork
 * while another thread holds them. */
enum { A32_IOS_LOCKS_RENEW, A32_IOS_LOCKS_TAKE, A32_IOS_LOCKS_GIVE };
void a32_ios_locks(int op);
void a32_ios_heap_locks(int op);
void a32_ios_objects_locks(int op);
void a32_ios_mach_locks(int op);
void a32_ios_threads_locks(int op);
void a32_ios_stdio_locks(int op);
void a32_ios_stubs_locks(int op);
void a32_ios_leaf_locks(int op);
void a32_ios_kq_locks(int op);

static inline void ios_lock_op(pthread_mutex_t *m, int op) {
    if (op == A32_IOS_LOCKS_RENEW) pthread_mutex_init(m, NULL);
    else if (op == A32_IOS_LOCKS_TAKE) pthread_mutex_lock(m);
    else pthread_mutex_unlock(m);
}

/* ---- library routines -------------------------------------------------------------------- */

/* The guest string rule: the length of a valid string, else -1 (also for a page that
 * vanishes while it is searched). */
long ios_gstr(a32_guest_ctx *ctx, uint32_t addr);
/* As ios_gstr, and a copy of the string's first cap - 1 bytes and a NUL in dst (none for
 * cap 0). Library routines work on such copies, never on guest memory that another guest
 * thread could unmap meanwhile. */
long ios_gstr_read(a32_guest_ctx *ctx, uint32_t addr, char *dst, size_t cap);
/* A copy of at most max bytes of a valid string and a NUL: in local when it fits, else on
 * the host heap (free it when it is not local); *len its length. NULL for an invalid
 * string or no memory. */
char *ios_gstr_dup(a32_guest_ctx *ctx, uint32_t addr, size_t max, char *local, size_t local_size, size_t *len);
/* errno of the calling thread (22 for a value of 0 or below). */
void ios_set_errno(a32_guest_ctx *ctx, int err);
/* errno = err, r0 = -1. */
void ios_serr(a32_guest_ctx *ctx, int err);
/* The word at sp + offset, 0 when it cannot be read. */
uint32_t ios_sld(a32_guest_ctx *ctx, uint32_t offset);
/* The 4096-byte read-write guest page of the library's own use; 0 when unmappable. */
uint32_t g_scratch_va(a32_guest_ctx *ctx);
/* Enters guest code at target (Thumb by bit 0) with lr; exit reason 1. */
void ios_enter_guest(a32_guest_ctx *ctx, uint32_t target, uint32_t lr);

/* Heap: a guest block, 0 on failure. */
uint32_t gmalloc(a32_guest_ctx *ctx, uint32_t size);
void gfree(a32_guest_ctx *ctx, uint32_t addr);
uint32_t grealloc(a32_guest_ctx *ctx, uint32_t addr, uint32_t size);
/* Tests: forget the arena (the next allocation maps a new one). */
void a32_ios_heap_reset_for_tests(void);

/* Stubs 10 to 38 and 253; 1 when handled. */
int ios_stub_heap_strings(a32_guest_ctx *ctx, uint32_t index);
/* pthread object stubs 92 to 102 and the once continuation 252; 1 when handled. */
int ios_stub_pthread_objects(a32_guest_ctx *ctx, uint32_t index);
/* Stubs 39 to 87; 1 when handled. */
int ios_stub_stdio_posix(a32_guest_ctx *ctx, uint32_t index);

/* The formatter: the full output's length; at most size - 1 bytes and a NUL stored. */
typedef uint32_t (*ios_fetch_fn)(a32_guest_ctx *ctx, uint32_t base, uint32_t n);
size_t a32_ios_pfmt(a32_guest_ctx *ctx, char *dest, size_t size, const char *fmt, ios_fetch_fn fetch,
                    uint32_t base);
uint32_t ios_fetch_ap(a32_guest_ctx *ctx, uint32_t base, uint32_t n);
/* Tests: every FILE slot free. */
void a32_ios_stdio_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif
