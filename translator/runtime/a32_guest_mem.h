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
#include <string.h>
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
/* The strings of a guest vector, copied (guarded): out needs room for max + 1 entries (the
 * list ends with NULL), which point into *block, one allocation the caller frees (NULL
 * when there is nothing, or on failure). 1, or 0 (a vector or a string not readable, more
 * than max entries, too long). */
int a32_sys_read_guest_strv(a32_guest_ctx *ctx, uint32_t vec_addr, char **out, size_t max,
                            size_t *count_out, char **block);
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
/* Accesses between checked guest bytes and the host that cost what a plain access costs,
 * on AArch64 Linux hosts (where the worker runs): each is one host load or store per word
 * whose address goes, with where a fault there resumes, into the section
 * a32_guest_fixups; the host fault handler (a32_guest_guard_catch) recognises the faulting
 * instruction by its address there and resumes at the caller's fault branch. Nothing is
 * set up per access. 0 when done, 1 when an access faulted (another guest thread took the
 * page away); a copy that faulted part way leaves what it copied. */
#if defined(__aarch64__) && defined(__linux__)
#define A32_GUEST_FIXUP_ACCESS 1
/* An entry: the access's address and its fault branch's, each as an offset from its word. */
#define A32_FIXUP_ENTRY(label) \
    ".pushsection a32_guest_fixups, \"a\"\n.balign 4\n.long 1b - ., %l[" #label "] - .\n.popsection\n"
#define A32_FIXUP_LOAD(insn, type, dst, src, label)                                                     \
    do {                                                                                                 \
        type v_;                                                                                         \
        __asm__ goto("1: " insn ", %1\n" A32_FIXUP_ENTRY(label) : "=r"(v_) : "Q"(*(const type *)(src)) \
                     : : label);                                                                         \
        memcpy((dst), &v_, sizeof v_);                                                                   \
    } while (0)
#define A32_FIXUP_STORE(insn, type, dst, src, label)                                                    \
    do {                                                                                                 \
        type v_;                                                                                         \
        memcpy(&v_, (src), sizeof v_);                                                                   \
        __asm__ goto("1: " insn ", %0\n" A32_FIXUP_ENTRY(label) : "=Q"(*(type *)(dst)) : "r"(v_)     \
                     : : label);                                                                         \
    } while (0)
#define A32_FIXUP_MAX 128u
/* The body of both copies: MOVE of one byte, halfword, word or doubleword (the four
 * instructions), and a longer copy in doublewords with a last word. */
#define A32_FIXUP_COPY(MOVE, i8, i16, i32, i64)                                                             \
    switch (len) {                                                                                           \
    case 1: MOVE(i8, uint8_t, dst, src, fault); return 0;                                                    \
    case 2: MOVE(i16, uint16_t, dst, src, fault); return 0;                                                  \
    case 4: MOVE(i32, uint32_t, dst, src, fault); return 0;                                                  \
    case 8: MOVE(i64, uint64_t, dst, src, fault); return 0;                                                  \
    default: break;                                                                                          \
    }                                                                                                        \
    for (uint32_t i = 0; i + 8u <= len; i += 8u) MOVE(i64, uint64_t, (char *)dst + i, (const char *)src + i, fault); \
    if (len & 4u) MOVE(i32, uint32_t, (char *)dst + len - 4u, (const char *)src + len - 4u, fault);          \
    return 0;                                                                                                \
fault:                                                                                                       \
    return 1
/* len bytes of guest memory at src (a host address) into the host's dst: 1, 2, or a
 * multiple of 4 up to A32_FIXUP_MAX (a32_guest_fixup_len_ok). */
static inline __attribute__((always_inline)) int a32_guest_fixup_load(void *dst, const void *src, uint32_t len) {
    A32_FIXUP_COPY(A32_FIXUP_LOAD, "ldrb %w0", "ldrh %w0", "ldr %w0", "ldr %x0");
}
/* The same from the host's src into guest memory at dst (a host address). */
static inline __attribute__((always_inline)) int a32_guest_fixup_store(void *dst, const void *src, uint32_t len) {
    A32_FIXUP_COPY(A32_FIXUP_STORE, "strb %w1", "strh %w1", "str %w1", "str %x1");
}
static inline int a32_guest_fixup_len_ok(uint32_t len) {
    return len == 1 || len == 2 || (len % 4u == 0 && len != 0 && len <= A32_FIXUP_MAX);
}
/* An atomic load of 1, 2, 4 or 8 bytes, likewise (0 done, 1 faulted). */
int a32_fixup_atomic_load(uint64_t *dst, const void *src, uint32_t size);
#endif
/* A sequentially consistent load or store of the guest word at addr (a futex word, a
 * robust lock), checked and guarded, the store reported: 1, or 0 when the word is not
 * accessible or vanished. */
int a32_guest_atomic_load32(a32_guest_ctx *ctx, uint32_t addr, uint32_t *value);
int a32_guest_atomic_store32(a32_guest_ctx *ctx, uint32_t addr, uint32_t value);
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
