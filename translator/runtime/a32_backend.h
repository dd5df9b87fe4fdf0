/*
 * Host backend: the only layer that asks the host kernel for memory (fixed-address
 * anonymous and file mappings inside the guest window, protection, unmapping, msync,
 * the code cache), the futex emulation for guest threads, and a small wake pipe.
 *
 * Memory operations return 0 or a negative host errno. Guest protection bits are
 * 1 read, 2 write, 4 execute; execute is never given to the host for guest memory.
 */
#ifndef A32_BACKEND_H
#define A32_BACKEND_H

#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_FUTEX_SLOTS 128u

int a32_backend_map_anon(void *addr, uint64_t len, uint32_t prot, int exact, int fixed, int shared,
                         void **out);
int a32_backend_map_file(void *addr, uint64_t len, uint32_t prot, int shared, int exact, int fixed,
                         int fd, uint64_t offset, void **out);
int a32_backend_protect(void *addr, uint64_t len, uint32_t prot);
int a32_backend_unmap(void *addr, uint64_t len);
int a32_backend_msync(void *addr, uint64_t len);
/* Host page size: 4096, 16384 or 65536 (anything else reads as 16384). */
uint32_t a32_backend_page_size(void);
int a32_backend_kind(void);
/* The host page size as it is (or as overridden), before normalisation. */
uint32_t a32_backend_raw_page_size(void);
/* Host protection for guest bits: read | write | (read when execute). */
int a32_backend_host_prot(uint32_t guest_prot);

/* Test-only: make the backend (and the MMU layer) behave as if host pages had the
 * given size (4096, 16384 or 65536 on a host with smaller real pages); 0 restores
 * the real size. Must be set before a32_vm32_init. */
void a32_backend_set_page_size_override(uint32_t page_size);

/* The low 4 GiB (an identity guest window) are mapped on demand, not reserved: fixed
 * mappings there never replace memory this layer did not map (they fail instead). 0 or -1.
 * a32_backend_release: unmaps what this layer mapped of a range (elsewhere: munmap). */
int a32_backend_window_on_demand(void);
int a32_backend_release(void *addr, uint64_t len);

/* Code cache. */
void *a32_backend_jit_alloc(uint64_t len);
void a32_backend_jit_thread_init(void);
void a32_backend_jit_begin_write(void *code);
int a32_backend_jit_seal_rx(void *code, uint64_t len);
void a32_backend_jit_free(void *addr, uint64_t len);
/* The writable view of code memory handed out by a32_backend_jit_alloc (the address
 * itself where code memory has one view); 1 when the views are separate. */
void *a32_backend_jit_writable(void *code);
int a32_backend_jit_views_separate(const void *code);
/* 0 where code memory gets one read-write-execute view even though the kernel could give
 * two: the host's instruction fetch does not see writes through the other view. */
int a32_backend_jit_views_possible(void);
/* Around a fork: the parent copies code memory before it (prepare), drops the copy after
 * it (parent); the child puts the copy in place of the views it shares with the parent.
 * Of the code memory at code only the first used bytes are copied (the rest holds nothing
 * the child needs; its copy there is zero); other code memory whole. */
void a32_backend_jit_fork_prepare(const void *code, uint64_t used);
void a32_backend_jit_fork_parent(void);
void a32_backend_jit_fork_child(void);
void a32_backend_jit_recycle(void *code);
/* [code, code + len) of code memory is about to be written (a block placed, a branch
 * patched). Where code memory has one view, its pages are given their protection again
 * first: an emulator that watches the pages it translated then drops those translations
 * and its own write protection at once, so that the store itself never faults. */
void a32_backend_jit_will_write(void *code, uint64_t len);

/* Futex emulation (Linux numbering for ops and errors). */
typedef struct a32_host_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} a32_host_timespec;

#define A32_FUTEX_WAIT 0
#define A32_FUTEX_WAKE 1
#define A32_FUTEX_REQUEUE 3
#define A32_FUTEX_CMP_REQUEUE 4
#define A32_FUTEX_WAKE_OP 5
#define A32_FUTEX_WAIT_BITSET 9
#define A32_FUTEX_WAKE_BITSET 10
#define A32_FUTEX_PRIVATE_FLAG 128
#define A32_FUTEX_CLOCK_REALTIME 256

/* timeout: host copy of the guest timespec or NULL. Returns 0, a count, or -errno. */
int32_t a32_backend_darwin_futex(a32_guest_ctx *ctx, uint32_t uaddr, int32_t op, uint32_t val,
                                 const a32_host_timespec *timeout, uint32_t val2, uint32_t uaddr2,
                                 uint32_t val3);
/* Wakes up to n waiters of the word whatever their bitset (thread exit, clear-child-tid). */
void a32_backend_darwin_futex_wake(a32_guest_ctx *ctx, uint32_t uaddr, int32_t n);
/* Ends a FUTEX_WAIT of ctx's thread so that it re-checks its pending signals and
 * returns -4 (EINTR) when one is deliverable (pending and not blocked). Whoever posts a
 * guest signal to a context (a32_ctx_post_signal) calls this right after. A host signal
 * alone does not end the wait: the host handler runs with SA_RESTART, so the host futex
 * call is restarted. Async-signal-safe: takes no lock, may run in a host signal handler
 * on any thread. */
void a32_backend_futex_interrupt(a32_guest_ctx *ctx);
/* Number of slots in use (diagnostics and tests). */
uint32_t a32_backend_futex_waiters(void);
/* In a fork child (one thread left): re-creates the futex mutex and frees every slot. */
void a32_backend_futex_fork_child_reset(void);

/* Wake pipe for a backend worker; the notify side is async-signal-safe. */
typedef struct a32_worker_sync {
    int32_t counter; /* atomic */
    int32_t read_fd;
    int32_t write_fd;
} a32_worker_sync;

int a32_backend_worker_sync_init(a32_worker_sync *sync);
void a32_backend_worker_sync_destroy(a32_worker_sync *sync);
void a32_backend_worker_notify_signal(a32_worker_sync *sync);

#ifdef __cplusplus
}
#endif

#endif
