/*
 * Guest thread context: the one record that carries a guest thread through the
 * translator (registers, signal state, translation caches, a private copy of the
 * memory map, loader results, settings and counters).
 *
 * The root instance belongs to the process's first guest thread; every cloned
 * guest thread gets its own heap copy.  Other threads touch only sig_pending
 * (atomic OR / AND, see a32_ctx_post_signal) and, through the VM sync, the
 * memory-map fields of the root instance.
 */
#ifndef A32_CTX_H
#define A32_CTX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define A32_MAX_REGIONS 512u
#define A32_REGION_NAME_MAX 64u
#define A32_RAS_ENTRIES 64u
#define A32_IBTC_ENTRIES 1024u
#define A32_HOST_DESC_BYTES 256u
#define A32_AUXV_WORDS 64u

/* Region protection bits (guest). */
#define A32_PROT_READ 1u
#define A32_PROT_WRITE 2u
#define A32_PROT_EXEC 4u

/* Guest Linux mmap flags as stored in region records. */
#define A32_MAP_SHARED 0x01u
#define A32_MAP_PRIVATE 0x02u
#define A32_MAP_FIXED 0x10u
#define A32_MAP_ANONYMOUS 0x20u
#define A32_MAP_FIXED_NOREPLACE 0x100000u

/* Exit reasons of translated code. */
/* MRS APSR as Linux user mode reads it: N Z C V Q and GE from the CPSR, the execution
 * state bits (T, IT) as zero and the mode field as User (0x10). */
#define A32_MRS_KEPT_BITS 0xF80F0000u
#define A32_MRS_USER_MODE 0x10u
#define A32_MRS_VALUE(cpsr) (((cpsr) & A32_MRS_KEPT_BITS) | A32_MRS_USER_MODE)

#define A32_EXIT_BRANCH 1u
#define A32_EXIT_INDIRECT 2u
#define A32_EXIT_SVC 3u
#define A32_EXIT_UNDEFINED 4u
#define A32_EXIT_FAULT 5u
#define A32_EXIT_BKPT 6u

/* One guest memory region: [start, end), guest prot, guest mmap flags without
 * MAP_FIXED / MAP_FIXED_NOREPLACE, NUL-terminated name (at most 63 chars). */
typedef struct a32_region {
    uint32_t start;
    uint32_t end;
    uint32_t prot;
    uint32_t flags;
    char name[A32_REGION_NAME_MAX];
} a32_region;

/* Opaque 32-byte records owned by the translation engine. */
typedef struct a32_ras_entry {
    uint64_t words[4];
} a32_ras_entry;

typedef struct a32_ibtc_entry {
    uint64_t words[4];
} a32_ibtc_entry;

typedef struct a32_guest_ctx {
    uint32_t regs[16];           /* r0..r15; r13 sp, r14 lr, r15 pc */
    uint32_t cpsr;               /* bit 5 = Thumb; NZCV in 31..28 */
    uint32_t tls;                /* user read-only thread register */
    uint64_t window_base;        /* host address of guest address 0 */
    uint32_t exit_reason;        /* engine */
    uint32_t engine_scratch[2];  /* engine */
    uint32_t fault_addr;         /* engine: guest address of the last fault */
    uint64_t vfp_d[32];          /* D0..D31 */
    uint32_t fpscr;
    uint32_t engine_word0;       /* engine */
    uint64_t sig_blocked;        /* bit n-1 = signal n */
    uint64_t sig_pending;        /* atomic; bit n-1 = signal n */
    uint8_t trace;
    uint8_t gdb_attached;
    uint8_t single_step;
    uint8_t frame_entered;
    uint32_t it_state;
    uint64_t blocks_executed;
    uint64_t chain_hits;
    void *engine_block;          /* engine: block being run */
    uint64_t ibtc_hits;
    uint64_t ras_hits;
    uint32_t ras_top;            /* engine: 4 x the next free entry of ras; bits 2-7 count */
    uint32_t nz_value;           /* engine: a result whose N and Z are not in NZCV yet */
    uint64_t excl_host;          /* engine: host address of an open translated LDREX, 0 none */
    uint64_t excl_value;         /* engine: the value that LDREX loaded (zero-extended) */
    uint32_t excl_size;          /* engine: its size in bytes (1, 2, 4, 8) */
    uint32_t engine_word2;       /* engine */
    a32_ras_entry ras[A32_RAS_ENTRIES];
    a32_ibtc_entry ibtc[A32_IBTC_ENTRIES];
    uint32_t brk_base;
    uint32_t brk_cur;
    uint32_t mmap_cursor;
    uint32_t interp_base;
    uint32_t image_base;
    uint32_t entry;              /* Thumb in bit 0 */
    uint32_t stack_top;
    uint32_t stack_limit;
    uint8_t host_desc[A32_HOST_DESC_BYTES];
    uint8_t host_desc_valid;
    a32_region regions[A32_MAX_REGIONS];
    uint64_t region_count;
    uint32_t clear_child_tid;
    uint32_t robust_list;
    uint32_t robust_list_len;
    uint32_t altstack_sp;
    uint32_t altstack_size;
    uint32_t altstack_flags;
    uint32_t tid;
    uint8_t is_thread;
    uint32_t argc;
    char **argv;
    char **envp;
    uint32_t auxv[A32_AUXV_WORDS];
    uint64_t auxv_bytes;
    char *sysroot;
    char *execfn;
    char *cache_dir;
    uint8_t stats;
    uint8_t aot;
    uint8_t auto_aot;
    uint8_t aot_cache_loaded;
    int32_t gdb_port;
    uint64_t blocks_compiled;
    uint64_t syscalls;
    uint64_t icache_flushes;
    uint64_t wx_transitions;
    uint64_t flags_elided;
    uint64_t ll_epoch;
    uint32_t ll_addr;
    uint32_t ll_size;
    uint8_t ll_valid;
    uint8_t ios_guest;
    /* personality: iOS image data */
    void *ios_image;
    uint32_t *ios_func_starts;   /* heap array, freed by main at exit */
    uint64_t ios_func_start_count;
    uint8_t difftest;
    uint64_t ns_vm_init;
    uint64_t ns_translate;
    uint64_t ns_wx_flush;
    uint64_t aprr_toggles;
    uint64_t tlb_checks;
    uint64_t tlb_groups;
    uint64_t tlb_slow;
    uint64_t vfp_copies;
    uint64_t fpcr_sw;
    uint64_t fpcr_slow;
    uint64_t aot_abs64;
    uint64_t exits[8];
    uint8_t darwin_bridge;
    /* personality: darwin-host bridge thread data and fault details */
    uint32_t bridge_thread;
    uint64_t bridge_data;
    uint8_t bridge_fault_wnr;
    uint32_t bridge_fault_mapped;
    uint8_t bridge_fault_valid;
    /* Absolute guest path of the running program (what /proc/self/exe names), fixed at
     * start-up; NULL until then. */
    char *exe_path;
    /* Set on the translator's side of a lock-step comparison: a host memory fault in
     * translated code ends the block with exit reason 5 (fault address in fault_addr)
     * instead of delivering a guest signal. */
    uint8_t faults_as_exit;
    /* personality: darwin-host bridge worker mark (threads a reply made) and the host
     * process id of the thread's run */
    uint8_t bridge_worker;
    uint32_t host_pid;
    /* the thread runs the translator's dispatcher (a32_jit_run); a posted signal interrupted
     * its translated code and its dispatcher has not yet seen it (a32_jit_interrupt_loops) */
    uint8_t jit_running;
    uint8_t jit_interrupted;
} a32_guest_ctx;

/* Signal-set helpers usable from any thread (atomic on sig_pending). */
static inline uint64_t a32_sig_bit(int sig) {
    return (sig >= 1 && sig <= 64) ? (UINT64_C(1) << (sig - 1)) : 0;
}

/* Translated code does not poll: a signal posted to a thread that runs it unlinks the back
 * edges of translated loops so that the thread comes back to its dispatcher (translate/jit,
 * async-signal-safe). */
void a32_jit_interrupt_loops(a32_guest_ctx *ctx);

static inline void a32_ctx_post_signal(a32_guest_ctx *ctx, int sig) {
    if (!ctx) return;
    uint64_t bit = a32_sig_bit(sig);
    __atomic_fetch_or(&ctx->sig_pending, bit, __ATOMIC_SEQ_CST);
    if (bit & ~__atomic_load_n(&ctx->sig_blocked, __ATOMIC_RELAXED)) a32_jit_interrupt_loops(ctx);
}

static inline void a32_ctx_take_signal(a32_guest_ctx *ctx, int sig) {
    if (ctx) __atomic_fetch_and(&ctx->sig_pending, ~a32_sig_bit(sig), __ATOMIC_SEQ_CST);
}

/* 1 when a pending signal is not blocked. */
static inline int a32_ctx_has_deliverable_signal(const a32_guest_ctx *ctx) {
    uint64_t pending = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST);
    uint64_t blocked = __atomic_load_n(&ctx->sig_blocked, __ATOMIC_RELAXED);
    return (pending & ~blocked) != 0;
}

#ifdef __cplusplus
}
#endif

#endif
