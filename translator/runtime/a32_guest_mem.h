/*
 * Guest memory access helpers: every system call, signal frame and debugger request
 * that touches guest memory checks the guest range against the context's copy of the
 * region table (refreshed from the VM on a miss) and reports its writes, so that
 * exclusive reservations break and translated code over written executable pages is
 * dropped. Failures are reported by return value only.
 */
#ifndef A32_GUEST_MEM_H
#define A32_GUEST_MEM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access modes: bit masks with the values of the region protection bits, so that
 * A32_ACCESS_EXEC (an instruction fetch) is checked against the execute bit. */
#define A32_ACCESS_MAPPED 0
#define A32_ACCESS_READ 1
#define A32_ACCESS_WRITE 2
#define A32_ACCESS_RW 3
#define A32_ACCESS_EXEC 4

#define A32_GUEST_PATH_MAX 1024u
#define A32_GUEST_IOV_MAX 1024u

/* Host-side time values: 64-bit seconds and 64-bit sub-seconds. */
typedef struct a32_timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
} a32_timespec64;

typedef struct a32_timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
} a32_timeval64;

typedef struct a32_itimerval64 {
    a32_timeval64 it_interval;
    a32_timeval64 it_value;
} a32_itimerval64;

int a32_guest_range_ok(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int mode);
int a32_sys_guest_range_mapped(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, int mode);
/* Host address of a guest address (no check). */
static inline void *a32_guest_hva(const a32_guest_ctx *ctx, uint32_t addr) {
    return (void *)(uintptr_t)(ctx->window_base + (uint64_t)addr);
}

int a32_sys_read_guest_cstr(a32_guest_ctx *ctx, uint32_t addr, char *buf, size_t n);
/* out needs room for max + 1 entries (the list ends with NULL). */
int a32_sys_read_guest_strv(a32_guest_ctx *ctx, uint32_t vec_addr, char **out, size_t max,
                            size_t *count_out);
int a32_sys_translate_guest_iov(a32_guest_ctx *ctx, uint32_t iov_addr, uint32_t count,
                                struct iovec *local, size_t local_cap, struct iovec **out,
                                int mode);

/* Guarded access to guest memory. Another guest thread may unmap or protect a page between
 * the range check and the host's access to it: fn(arg) runs with a host fault on the guest
 * window turned into a return instead of a crash of the process. 0 when fn ran to its end,
 * -EFAULT when a fault cut it short (what it did until then stays done). fn takes no lock
 * and owns nothing it would leave behind, and may be nested. */
int a32_guest_guarded(a32_guest_ctx *ctx, void (*fn)(void *arg), void *arg);
/* The host fault handler's first step for SIGSEGV and SIGBUS: 0 when the fault at host
 * address fault_addr is not one of a guarded access of the calling thread; 1 when the
 * handler is to return at once (the access resumes at its way out, set in
 * host_signal_ctx, the handler's ucontext); or it ends the access by a jump (the mask the
 * fault found is restored there). */
int a32_guest_guard_catch(const void *fault_addr, void *host_signal_ctx);

/* Copies between guest memory and the host, checked and guarded: 1 when done, 0 (what was
 * copied is undefined) when the range is not accessible or vanished during the copy. Writes
 * are reported (reservations break, translations of the range go). */
int a32_guest_copyin(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len);
int a32_guest_copyout(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len);
/* The same copies for a range the caller has checked already (guarded, not checked
 * again: a page that vanished since gives 0; the write is reported). */
int a32_guest_copyin_checked(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len);
int a32_guest_copyout_checked(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len);
/* One access of 1, 2 or 4 bytes (or an atomic load of 1, 2, 4 or 8) between checked guest
 * bytes and the host, guarded without any set-up, on AArch64 Linux hosts (where the worker
 * runs): 0 when done, 1 when the access faulted (another thread took the page away). */
#if defined(__aarch64__) && defined(__linux__)
#define A32_GUEST_FIXUP_ACCESS 1
int a32_fixup_move1(void *dst, const void *src);
int a32_fixup_move2(void *dst, const void *src);
int a32_fixup_move4(void *dst, const void *src);
int a32_fixup_atomic_load(uint64_t *dst, const void *src, uint32_t size);
static inline int a32_guest_fixup_move(void *dst, const void *src, uint32_t len) {
    return len == 4 ? a32_fixup_move4(dst, src) : len == 2 ? a32_fixup_move2(dst, src) : a32_fixup_move1(dst, src);
}
#endif
/* Within guest memory, checked and guarded, the writes reported: memmove (forward = 0) or a
 * forward byte-by-byte copy (forward = 1); memset; memcmp into *result. 1 or 0 as above. */
int a32_guest_move(a32_guest_ctx *ctx, uint32_t dst, uint32_t src, uint32_t len, int forward);
int a32_guest_fill(a32_guest_ctx *ctx, uint32_t dst, int byte, uint32_t len);
int a32_guest_compare(a32_guest_ctx *ctx, uint32_t a, uint32_t b, uint32_t len, int *result);

/* 1 when written, 0 (nothing written) when the range is not writable. Guarded as
 * a32_guest_copyout (a range that vanishes during the copy gives 0). */
int guest_write(a32_guest_ctx *ctx, uint32_t addr, const void *src, size_t len);
int guest_write64(a32_guest_ctx *ctx, uint32_t addr, uint64_t value);
int guest_write32(a32_guest_ctx *ctx, uint32_t addr, uint32_t value);
/* 1 when read, 0 (nothing read) when the range is not readable (or vanished: guarded). */
int guest_read(a32_guest_ctx *ctx, uint32_t addr, void *dst, size_t len);
/* After a host read into guest memory: reports every non-empty entry as written. */
void guest_iov_invalidate(a32_guest_ctx *ctx, const struct iovec *host_iov, size_t count);
/* Reports len bytes at addr as written by the runtime (host call wrote them). */
void guest_note_written(a32_guest_ctx *ctx, uint32_t addr, size_t len);

int a32_sys_read_guest_timespec(a32_guest_ctx *ctx, uint32_t addr, int is64, a32_timespec64 *out);
int a32_sys_write_guest_timespec(a32_guest_ctx *ctx, uint32_t addr, int is64,
                                 const a32_timespec64 *in);
int a32_sys_read_guest_timeval(a32_guest_ctx *ctx, uint32_t addr, int is64, a32_timeval64 *out);
int a32_sys_write_guest_timeval(a32_guest_ctx *ctx, uint32_t addr, int is64,
                                const a32_timeval64 *in);
int a32_sys_read_guest_itimerval(a32_guest_ctx *ctx, uint32_t addr, a32_itimerval64 *out);
int a32_sys_write_guest_itimerval(a32_guest_ctx *ctx, uint32_t addr, const a32_itimerval64 *in);

#ifdef __cplusplus
}
#endif

#endif
