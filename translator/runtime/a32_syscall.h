/*
 * Linux ARM EABI system calls of the guest, answered on the host: the entry that the
 * translation engine calls after an SVC, the four dispatch stages, error number
 * mapping, and the helpers of the signal, time, file, process and socket calls.
 *
 * Every call stores its result in r0 of the context (0, a count, a guest address or a
 * negated Linux errno); the stage functions themselves always return 0.
 *
 * Signal sets are 64-bit with bit n-1 for signal n, numbered as the host names them
 * (on a Linux host, as the guest does); SIGKILL and SIGSTOP are dropped from every set
 * a call installs.
 */
#ifndef A32_SYSCALL_H
#define A32_SYSCALL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "a32_ctx.h"
#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ARM private call numbers. */
#define A32_NR_ARM_BREAKPOINT 0xf0001u
#define A32_NR_ARM_CACHEFLUSH 0xf0002u
#define A32_NR_ARM_SET_TLS 0xf0005u
#define A32_NR_ARM_GET_TLS 0xf0006u

#define A32_SIGFD_SLOTS 32u
#define A32_DIR_COOKIES 4096u
#define A32_DIR_COOKIE_BASE 0x70000000u
/* A call result meaning "r0 is already set" (a handler frame may hold the result). */
#define A32_KEEP_R0 INT32_MIN

/* Entry and stages (results in r0, return 0). */
int a32_handle_syscall(a32_guest_ctx *ctx);
int a32_sys_dispatch_sig_time(a32_guest_ctx *ctx);
int a32_sys_dispatch_sock(a32_guest_ctx *ctx);
int a32_sys_dispatch_fs_arm(a32_guest_ctx *ctx);

/* Error numbers: the Darwin-to-Linux table (pure), and the mapping of this host's errno
 * values (the table on a Darwin host, the identity on a Linux host). Both give 0 for a
 * non-positive input. */
int a32_sys_darwin_errno_to_linux(int darwin_errno);
/* The same pairs read the other way: the Darwin number of a Linux errno value. */
int a32_sys_linux_errno_to_darwin(int linux_errno);
int host_errno_to_linux(int host_errno);
/* A negative host result becomes minus the mapped errno; others pass unchanged. */
int32_t host_ret(long host_result);

/* Statistics (the two lines on standard error); nothing for a null context. */
void a32_print_stats(const a32_guest_ctx *ctx);
/* Keeps a private copy of standard error for the statistics lines (TARVO_STATS). */
void a32_diag_capture(void);
void print_stats_if_enabled(const a32_guest_ctx *ctx);
uint64_t a32_host_monotonic_ns(void);
/* Host bridge device probe: fills host_desc / host_desc_valid (absent is normal). */
void a32_host_probe(a32_guest_ctx *ctx);

/* The next translator's command line (a32_exec_line_start) and the exit's cache save
 * (a32_exit_save_cache): in the personalities' interface, a32_runtime_api.h. */

/* What the process does before it ends: AOT save when due, statistics, the profile. */
void a32_sys_exit_flush(a32_guest_ctx *ctx);
/* Ends the process (exit_group semantics): a32_sys_exit_flush, _exit. */
void a32_sys_exit_process(a32_guest_ctx *ctx, int status);

/* Signal, time and timer helpers. */
int a32_sys_translate_linux_clockid(int32_t linux_id, int *out);
int a32_sys_pwait_sigmask_enter(a32_guest_ctx *ctx, uint32_t sigset_addr, uint32_t sigset_size,
                                int *changed, uint64_t *saved, uint64_t *installed);
void a32_sys_pwait_sigmask_leave(a32_guest_ctx *ctx, int changed, uint64_t saved,
                                 uint64_t installed);
void a32_sys_check_pwait_signals(a32_guest_ctx *ctx, uint64_t mask);
void a32_sys_restore_pwait_sigmask(a32_guest_ctx *ctx, uint64_t saved);
/* 0 when tracked, -24 (EMFILE) when all slots are in use by other descriptors. */
int a32_sigfd_track(int fd, uint64_t mask, int flags);
void a32_sigfd_untrack(int fd);
int a32_sigfd_lookup(int fd, uint64_t *mask_out, int *flags_out);
int32_t a32_sys_sigfd_read(a32_guest_ctx *ctx, int fd, uint32_t buf, uint32_t count);
/* Sending a signal is allowed only inside the guest's own process group: 0, or a
 * negated errno (EPERM for another group, ESRCH for no such process). */
int a32_sys_signal_target_ok(int32_t pid);

/* File helpers. */
int translate_open_flags(uint32_t linux_flags);
void a32_sys_fill_arm_stat64(const a32_guest_ctx *ctx, uint8_t guest_stat[104],
                             const struct stat *host_stat);
uint32_t a32_sys_map_dir_cookie(int fd, uint64_t pos);
int a32_sys_unmap_dir_cookie(int fd, uint32_t value, uint64_t *out);
void a32_sys_forget_dir_cookies(int fd);
int32_t a32_sys_handle_fcntl_flock(a32_guest_ctx *ctx, int fd, int cmd, uint32_t guest_addr,
                                   int is64);
/* Stage-1 file calls shared with other stages. */
int32_t a32_sys_file_call(a32_guest_ctx *ctx, uint32_t nr, int *handled);
int32_t a32_sys_msync(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t flags);

/* Processes and threads. The engine that runs guest threads (0 translator, 1 reference
 * interpreter, 2 differential tester), set once by start-up. */
void a32_sys_set_engine_mode(int mode);
int a32_sys_engine_mode(void);

int a32_sys_handle_fork_clone(a32_guest_ctx *ctx, uint32_t nr, uint32_t r0, uint32_t r1,
                              uint32_t r2, uint32_t r3, uint32_t r4);
int a32_sys_fork_with_guest_snapshot(a32_guest_ctx *ctx, uint32_t child_stack);
void thread_exit_cleanup(a32_guest_ctx *ctx);
void a32_cleanup_robust_list(a32_guest_ctx *ctx);
uint32_t get_host_tid(a32_guest_ctx *ctx);
int a32_sys_is_arm32_elf_file(const char *path);
void a32_sys_fill_arm_rusage32(uint8_t guest[72], const void *host_rusage);
int32_t a32_sys_execve(a32_guest_ctx *ctx, int dirfd, uint32_t path, uint32_t argv,
                       uint32_t envp, uint32_t flags, int is_at);
/* The process and identity calls of stage 2 and 4; *handled = 0 when not owned. */
int32_t a32_sys_proc_call(a32_guest_ctx *ctx, uint32_t nr, int *handled);

/* Sockets, select and poll (stage 3 body); *handled = 0 when not owned. */
int32_t a32_sys_sock_call(a32_guest_ctx *ctx, uint32_t nr, int *handled);

#ifdef __cplusplus
}
#endif

#endif
