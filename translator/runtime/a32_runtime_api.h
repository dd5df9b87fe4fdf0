/*
 * The runtime's interface to the foreign program personalities: everything a personality
 * in translator/personalities/ may call of the guest Linux runtime and the translation
 * engine, by what it does. The personalities include this header (and the personality
 * table they fill, a32_personality.h) and no other header of runtime/ or translate/, so
 * that the engine's internals (soft MMU, code cache, interpreter, lock-step tester) can
 * change behind it. The shared data model comes with it: the guest context (a32_ctx.h), the
 * guest memory access helpers (a32_guest_mem.h) and guest paths (a32_paths.h).
 *
 * Conventions: guest addresses are 32-bit; results are 0 or a negative Linux errno unless
 * said otherwise; signal numbers are the host's.
 */
#ifndef A32_RUNTIME_API_H
#define A32_RUNTIME_API_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"
#include "a32_guest_mem.h"
#include "a32_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest window and memory map ------------------------------------------------------- */

/* Reserves the guest window where the runtime chooses and starts the MMU layer: 0, or 1
 * with the runtime's line on standard error. */
int a32_guest_window_open(a32_guest_ctx *ctx);
/* Fresh anonymous read-write host memory at [start, start + len) of the window: with
 * replace, over whatever is there; without, only where nothing is (-17 when something is).
 * 0, or the host layer's error. */
int a32_guest_map_anon(a32_guest_ctx *ctx, uint32_t start, uint64_t len, int replace);
/* The protection of pages as the guest's code sees them (bits 0 to 2: read, write,
 * execute); the region table is not changed. */
int a32_guest_protect_pages(a32_guest_ctx *ctx, uint32_t start, uint64_t len, uint32_t prot);
/* The MMU layer learns the protection, or the absence, of pages the region table changed. */
int a32_guest_note_pages(uint32_t start, uint64_t end, uint32_t prot);
void a32_guest_note_unmapped(uint32_t start, uint64_t end);
/* The host's page size (4096 or more). */
uint32_t a32_host_page_size(void);

/* The region table and the guest's mmap calls (Linux flags and protections). */
static inline int a32_is_err(uint32_t value) { return value > 0xfffff000u; }
uint32_t a32_vm_mmap2(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot, uint32_t flags,
                      int32_t fd, uint32_t pgoff);
int a32_vm_munmap(a32_guest_ctx *ctx, uint32_t addr, uint32_t len);
int a32_vm_mprotect(a32_guest_ctx *ctx, uint32_t addr, uint32_t len, uint32_t prot);
int a32_vm_record_region(a32_guest_ctx *ctx, uint32_t start, uint32_t end, uint32_t prot, uint32_t flags,
                         const char *name);
int a32_vm_range_overlaps(uint32_t start, uint64_t end);
/* The context's copy of the region table brought up to date. */
void a32_vm_sync_ctx(a32_guest_ctx *ctx);
/* After the runtime wrote guest memory: reservations there break, translations of it go. */
void a32_vm32_copyout_invalidate_exec(a32_guest_ctx *ctx, uint32_t guest_addr, uint64_t len);
/* The context's exclusive reservations are dropped (a thread that ends, a fork child). */
void a32_vm32_ll_clear_owner(a32_guest_ctx *ctx);

/* ---- guest threads and signals ----------------------------------------------------------- */

/* Bit of signal s (1 to 64) in a signal mask. */
#define A32_SIGBIT(s) (UINT64_C(1) << ((s) - 1))
/* What the host told of a signal (its siginfo in a fixed layout). */
typedef struct a32_sigrec {
    int32_t signo;
    int32_t err;
    int32_t code;
    int32_t pid;
    uint32_t uid;
    int32_t status;
    uint64_t addr;
    uint64_t value;
    int64_t band;
    uint8_t rest[56];
} a32_sigrec;

/* Installs the host signal handlers that guest signals and faults need: 0 or -1. */
int a32_signals_init(void);
/* The calling host thread runs ctx (NULL: none). */
void a32_signals_set_thread_ctx(a32_guest_ctx *ctx);
/* The host handler of a signal that a guest asked to catch is installed. */
void a32_signals_ensure_host_handler(int sig);
/* The host signal a guest memory fault raises, as the guest's system raises it. */
int a32_signals_fault_signal(a32_guest_ctx *ctx, uint32_t fault_addr);
/* 1 when the host fault in the signal context was a write, 0 a read, -1 unknown. */
int a32_host_fault_was_write(const void *host_signal_ctx);
/* A fork of the process with the runtime's locks released in the child: the child's pid,
 * 0 in the child, -1 with errno. */
int a32_sys_fork_with_guest_snapshot(a32_guest_ctx *ctx, uint32_t child_stack);

/* ---- the engine ------------------------------------------------------------------------------ */

/* The engine of the process: 0 translator, 1 reference interpreter, 2 lock-step comparison. */
int a32_engine_mode(void);
/* The translation engine's state of a context (before it first runs): 0 or -1. */
int a32_engine_init(a32_guest_ctx *ctx);
/* Runs a guest thread on the process's engine until it leaves guest code; its status. */
int a32_engine_run(a32_guest_ctx *ctx);
/* The immediate of the SVC a context's last step or block stopped at. */
uint32_t a32_engine_svc_imm(const a32_guest_ctx *ctx);
/* One guest instruction, translated or by the reference interpreter: the step result (below
 * 3 go on, 3 SVC, 4 undefined, 5 fault, 6 breakpoint). */
int a32_engine_step(a32_guest_ctx *ctx, int translated);
/* 1 when the register states of two contexts are equal. */
int a32_engine_same_state(const a32_guest_ctx *a, const a32_guest_ctx *b);
/* The lock-step tester compares single translated instructions. */
void a32_engine_compare_single_steps(void);
/* Translations over [start, end) are dropped (guest code there changed). */
void a32_engine_invalidate(a32_guest_ctx *ctx, uint32_t start, uint32_t end);
/* 1 when translated code may lie in the guest range (it was executable). */
int a32_engine_range_has_code(a32_guest_ctx *ctx, uint32_t addr, uint32_t len);
/* A host counter at a fixed rate (the guest's fast clock). */
uint64_t a32_host_virtual_counter(void);

/* ---- programs, files and processes ------------------------------------------------------ */

/* One loaded image (also what the Mach-O loader reports). */
#define A32_INTERP_PATH_MAX 256u
typedef struct a32_load_info {
    uint32_t entry;       /* after relocation, Thumb in bit 0 */
    uint32_t phdr;        /* guest address of the program headers, 0 when not found */
    uint32_t phent;
    uint32_t phnum;
    uint32_t load_base;   /* bias + page of the lowest PT_LOAD address */
    uint32_t mapped_end;  /* highest page-aligned end of the mapped segments */
    uint32_t interp_base; /* load_base of the interpreter, 0 without one */
    uint32_t text_lo;
    uint32_t text_hi;
    char interp_path[A32_INTERP_PATH_MAX];
} a32_load_info;

/* A guest path opened read-only in the guest's view: a descriptor, or -1 with errno. */
int a32_open_guest_ro(const a32_guest_ctx *ctx, const char *guest_path);
/* Removes a guest root prefix: 1 with the guest path in out, 0 when path is not inside. */
int a32_strip_sysroot_prefix(const char *sysroot, const char *path, char *out, size_t size);
/* For a start-up option word: 1 when it takes the next argument, 0 when it does not, -1
 * when it is no option of the translator's. */
int a32_startup_option_takes_value(const char *arg);

/* The translator started again by a guest's execve. Nothing a guest writes chooses what
 * runs on the host: the next translator's settings are this one's, passed on its command
 * line (built here), and the guest's environment reaches it without any of the translator's
 * own variables (TARVO_..., ORVEX_NATIVE_ARM_...). The emulator this translator runs under
 * (development hosts) comes from the command line (--emulator) or, at the first start
 * only, from TARVO_EXEC_EMULATOR. */
#define A32_EXEC_LINE_MAX 24u
typedef struct a32_exec_line {
    char *argv[A32_EXEC_LINE_MAX];
    size_t count;
    char window[32];
    char cache[1024];
} a32_exec_line;
/* [emulator] self, then --window, --sysroot, --cache (the folder this translator uses, so
 * that the next one never takes it from the guest's environment), --auto-aot, --stats,
 * --trace, --no-host and the engine mode, as they are set here. */
void a32_exec_line_start(const a32_guest_ctx *ctx, const char *self, a32_exec_line *line);
/* 1 for an environment entry of the translator's own, never passed on from a guest. */
int a32_exec_env_is_private(const char *entry);
void a32_exec_set_emulator(const char *path);
const char *a32_exec_emulator(void);

/* Directories the path walker keeps open between lookups (descriptors far above those a
 * guest opens): whether fd is one of them, so that a guest's close leaves it alone; and,
 * before a guest's dup2 onto fd, the walker gives that number up (0, or -1 while a lookup
 * uses it). */
int a32_dircache_owns_fd(int fd);
int a32_dircache_yield_fd(int fd);

/* Error numbers between Linux's (the runtime's) and Darwin's. */
int a32_sys_linux_errno_to_darwin(int linux_errno);
int a32_sys_darwin_errno_to_linux(int darwin_errno);
/* The 72-byte 32-bit ARM resource usage record of a host one. */
void a32_sys_fill_arm_rusage32(uint8_t guest[72], const void *host_rusage);

/* ---- statistics, diagnostics, the end of a process --------------------------------------- */

/* The two statistics lines (nothing for a null context); and only when the context asks. */
void a32_print_stats(const a32_guest_ctx *ctx);
void print_stats_if_enabled(const a32_guest_ctx *ctx);
/* A line for the translator's own standard error (the guest may have moved its own). */
void a32_diag_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* At the end of a process, of every personality: saves the translation cache when saving at
 * exit is on, something was translated, the program path is known and the run did not
 * load the program's cache (it would only write the same file again). The folder is the
 * context's, else the translation engine's default. */
void a32_exit_save_cache(a32_guest_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
