/*
 * Entry points of the translation engine that the guest Linux runtime calls. The code
 * cache, translation, dispatch, the ahead-of-time caches and the warm-up hints come from
 * translate/jit.
 */
#ifndef A32_ENGINE_H
#define A32_ENGINE_H

#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*a32_single_step_fn)(a32_guest_ctx *ctx);

int a32_jit_init(a32_guest_ctx *ctx);
int a32_jit_run(a32_guest_ctx *ctx);
/* The worker's dispatch interprets a block the first time it is reached and translates it
 * the second time (off by default; setting it forgets what the calling thread has seen). */
void a32_jit_set_cold_interpretation(int on);
void a32_jit_invalidate_range(a32_guest_ctx *ctx, uint32_t start, uint32_t end);
/* The code memory translation goes on into, ahead bytes past what is used, not handed out
 * before (its executable and writable views, which may be the same): 1 with a range to
 * make resident, 0 when there is none (no code cache, or the last range still reaches far
 * enough). */
/* Real-time audio, at the end of the first period: translates the direct successors of the
 * translated blocks that are not translated yet (branch targets, return addresses after
 * calls), and theirs, for at most budget_ns. Returns how many blocks it translated. */
size_t a32_jit_translate_successors(a32_guest_ctx *ctx, uint64_t budget_ns);
int a32_jit_code_space_ahead(uint64_t ahead, void **rx, void **rw, uint64_t *len);
/* Around a host signal handler: invalidations asked for inside are kept and run by the
 * dispatcher after the block has left (no lock is taken in signal context). */
void a32_jit_signal_context_enter(void);
void a32_jit_signal_context_leave(void);
void a32_jit_run_deferred_invalidation(a32_guest_ctx *ctx);
/* With TARVO_JIT_DUMP naming a file: writes the map of the code cache there (profiles). */
void a32_jit_profile_dump(void);
int a32_jit_lookup_host_pc(uintptr_t host_pc, uint32_t *guest_pc, uint32_t *it_state);
/* A host fault in translated code: completes the guest state in ctx (registers and CPSR
 * already set from the host's) with what the word a lookup returned records beside the
 * IT state, and returns that IT state. */
uint32_t a32_jit_apply_fault_fixups(a32_guest_ctx *ctx, uint32_t word);
/* A host fault at a guest access in translated code: the VFP registers that lived in host
 * registers there (v0-v31 of the interrupted code, when vregs is given) are stored into the
 * context. Returns 1 when the access was a range probe ahead of a load: the guest state is
 * that before the instruction, which is to run on the interpreter instead. */
int a32_jit_vfp_fault_writeback(a32_guest_ctx *ctx, uintptr_t host_pc, const uint8_t (*vregs)[16]);
/* Guest D0.. live in host registers while translated code runs, and a host fault's repair
 * (given vregs) stores them into the context: resumed with this bit of x16 set, the
 * trampoline leaves for the dispatcher keeping the context's values. */
#define A32_JIT_HOMES_SAVED (1ull << 32)
int a32_jit_range_executable(a32_guest_ctx *ctx, uint32_t addr, uint32_t len);
/* A host fault at host address fault_addr in translated code at guest_pc: 1 when it is an
 * access through a host addressing mode whose address passed the guest window's top (the
 * guest's address wraps there): the instruction is to run on the interpreter, and its
 * block is translated again without that form. Async-signal-safe. */
int a32_jit_wrapped_access(a32_guest_ctx *ctx, uintptr_t fault_addr, uint32_t guest_pc);
/* Accesses of this process taken as wraps so far, and the sites noted for them (each site's
 * blocks are translated again once without the form, however many sites there are). */
uint64_t a32_jit_wraps(void);
uint32_t a32_jit_wrap_sites(void);
/* Blocks dropped by invalidations of guest ranges so far (each is translated again when it
 * runs again). */
uint64_t a32_jit_blocks_dropped(void);
/* The host addressing modes translated code may use where the guest window is at 0, decided
 * once per process by the first call (which reserves the region above the window that catches
 * the sums past it): immediate offsets only (64 KiB reserved), register offsets too (16 GiB),
 * or neither. Cache files carry the tier: their blocks run only where it is the same. */
#define A32_HOST_FORMS_IMMEDIATE 1u
#define A32_HOST_FORMS_INDEXED 2u
#define A32_HOST_FORMS_NONE 3u
uint32_t a32_jit_host_forms_tier(void);
/* Guest accesses translated through the host's addressing forms so far (all threads). */
uint64_t a32_jit_host_forms(void);
void a32_jit_fork_prepare(void);
void a32_jit_fork_parent(void);
void a32_jit_fork_child(void);
void a32_prepare_sealed_host_hints(a32_guest_ctx *ctx, const void *image_desc,
                                   const void *load_info);
int a32_aot_load_cache(a32_guest_ctx *ctx, const char *program_path);
int a32_aot_load_fd(a32_guest_ctx *ctx, int fd, uint32_t file0_guest_addr, uint32_t map_addr,
                    uint32_t len, uint32_t prot);
int a32_aot_generate(a32_guest_ctx *ctx, const void *load_info, const char *program_path);
int a32_aot_save_cache(a32_guest_ctx *ctx, const char *program_path);
/* The folder the translation caches live in (their own folder "orvex-translator" is made
 * inside): the context's, else TARVO_CACHE, XDG_CACHE_HOME or HOME/.cache. 0, or -1 when
 * there is none. */
int a32_aot_cache_base(const a32_guest_ctx *ctx, char *out, size_t cap);

/* Engine modes: 0 translated ("dbt"), 1 reference interpreter ("interp"), 2 lock-step
 * comparison of both ("difftest"). */
typedef struct a32_difftest_result {
    uint64_t steps;
    uint64_t syscalls;
    uint64_t refused;
    uint64_t faults;
    uint32_t first_refused_pc;
    uint32_t divergence_pc;
    uint64_t reference_hash;
    uint64_t translator_hash;
    uint8_t diverged;
} a32_difftest_result;

int a32_difftest_parse_arg(const char *arg, int *mode);
const char *a32_difftest_mode_name(int mode);
void a32_difftest_set_dbt_step(a32_single_step_fn fn);
/* The line an engine writes before a guest dies of a fault it does not handle (a data
 * access or an instruction fetch, with the fault address) or of an undefined
 * instruction; both engines write the same. */
void a32_report_fatal_fault(const a32_guest_ctx *ctx);
void a32_report_fatal_undef(uint32_t pc);
int a32_difftest_run_interp(a32_guest_ctx *ctx, uint64_t budget, a32_difftest_result *out);
int a32_difftest_run_compare(a32_guest_ctx *ctx, uint64_t budget, a32_difftest_result *out);
int a32_difftest_run_dbt(a32_guest_ctx *ctx, a32_difftest_result *out);
uint64_t difftest_mem_hash(const a32_guest_ctx *ctx);
int difftest_sync_dut(void);
/* Test support: serve the reference side's system calls with another function (NULL:
 * the runtime's handler). */
void a32_difftest_set_syscall_handler(a32_single_step_fn fn);
int a32_dbt_single_step(a32_guest_ctx *ctx);

/* Test support: observes every invalidation request (NULL to stop). */
typedef void (*a32_jit_invalidate_observer)(a32_guest_ctx *ctx, uint32_t start, uint32_t end);
void a32_jit_set_invalidate_observer(a32_jit_invalidate_observer observer);

#ifdef __cplusplus
}
#endif

#endif
