/* The dispatcher that runs a guest thread through translated code, and the entry
 * trampoline (A64, built at start-up with the emitters) that loads the guest state
 * into the host registers translated code expects and writes it back when a block
 * leaves. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "a64_emit.h"
#include "a32_backend.h"
#include "a32_diag.h"
#include "a32_engine.h"
#include "a32_gdb.h"
#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_signals.h"
#include "a32_syscall.h"
#include "a32_vm32.h"
#include "platform/a32_audio_thread.h"

extern int a32_handle_syscall(a32_guest_ctx *ctx) __attribute__((weak));

static a32_interp_syscall_fn g_jit_syscall;

/* Test support: serve the system calls of translated code with another function. */
void a32_jit_set_syscall_handler(a32_interp_syscall_fn fn);
void a32_jit_set_syscall_handler(a32_interp_syscall_fn fn) { __atomic_store_n(&g_jit_syscall, fn, __ATOMIC_SEQ_CST); }

static int serve_syscall(a32_guest_ctx *ctx) {
    a32_interp_syscall_fn fn = __atomic_load_n(&g_jit_syscall, __ATOMIC_SEQ_CST);
    if (fn) return fn(ctx);
    if (a32_handle_syscall) return a32_handle_syscall(ctx);
    fputs("tarvo: system calls not available\n", stderr);
    ctx->regs[0] = 1;
    return 1;
}

/* ---- trampoline --------------------------------------------------------------------------- */

int a32_jit_build_trampoline(uint32_t *words, uint64_t cap, uint64_t *count) {
    a32_block_buf bb;
    a32_block_buf *b = &bb;
    a32_block_buf_prepare(b, words, cap, NULL, 0, 0);
    /* frame: x29/x30, x19-x28, d8-d15, the epoch's address */
    a64_emit_stp_x_pre(b, 29, 30, 31, -176);
    for (int r = 19; r <= 27; r += 2) a64_emit_stp_x(b, r, r + 1, 31, 16 + (r - 19) * 8);
    for (int d = 8; d <= 14; d += 2) a64_emit_stp_d(b, d, d + 1, 31, 96 + (d - 8) * 8);
    a64_emit_mov_x(b, 19, 0);
    a64_emit_mov_x(b, 27, 2);
    a64_emit_str_imm_x(b, 3, 31, 160);
    a64_emit_mov_w(b, 29, 4); /* the epoch the dispatcher found the block under: register exits key with it */
    a64_emit_mov_x(b, 17, 1);
    a64_emit_movz_x(b, 24, 0, 0);
    a64_emit_ldr_imm_x(b, 20, 19, (uint32_t)A32_CTX_OFF_WINDOW);
    /* the return-address stack's top lives in w28 while translated code runs */
    a64_emit_ldr_imm_w(b, 28, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
    a64_emit_mov_imm64(b, 25, (uint64_t)(uintptr_t)&a32_vm32_tlb_base);
    a64_emit_ldr_imm_x(b, 25, 25, 0);
    /* floating-point control and cumulative flags */
    a64_emit_ldr_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_logical_imm_w(b, 0, 21, 16, 0x07C00000u);
    a64_emit_cbz_w(b, 0, 21, 2);
    a64_emit_msr_fpcr(b, 21);
    a64_emit_mov_imm32(b, 22, 0x0800009Fu);
    a64_emit_and_reg_w(b, 0, 21, 16, 22, 0, 0);
    a64_emit_mrs_fpsr(b, 23);
    a64_emit_and_reg_w(b, 0, 23, 23, 22, 0, 0);
    a64_emit_sub_reg_w(b, 1, 31, 21, 23, 0, 0);
    a64_emit_b_cond(b, 0 /* EQ */, 2);
    a64_emit_msr_fpsr(b, 21);
    /* guest flags and instruction set (after the compare above) */
    a64_emit_ldr_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_ubfx_w(b, 26, 16, 5, 1);
    a64_emit_logical_imm_w(b, 0, 16, 16, 0xF0000000u);
    a64_emit_msr_nzcv(b, 16);
    for (int r = 0; r < 14; r += 2) a64_emit_ldp_w(b, r, r + 1, 19, (int32_t)(A32_CTX_OFF_REGS + 4u * (uint32_t)r));
    a64_emit_ldr_imm_w(b, 14, 19, (uint32_t)(A32_CTX_OFF_REGS + 56u));
    /* guest D0.. into their homes, which translated code keeps across its blocks */
    a64_vfp_homes_transfer(b, 0, 1);
    /* A guest LDREX whose STREX has not run yet: the trip through the dispatcher (its
     * locks and leases are atomics) lost the host monitor. Re-arm it on the same address,
     * and leave it clear when the memory no longer holds the value the LDREX loaded, so
     * the STREX succeeds exactly when an uninterrupted pair could have. */
    a64_emit_ldr_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_EXCL_HOST);
    a64_emit_cbz_x(b, 0, 21, 16);
    a64_emit_ldr_imm_w(b, 22, 19, (uint32_t)A32_CTX_OFF_EXCL_SIZE);
    a64_emit_ldr_imm_x(b, 23, 19, (uint32_t)A32_CTX_OFF_EXCL_VALUE);
    a64_emit_tbnz(b, 0, 22, 3, 3);
    a64_emit_ldxr_x(b, 16, 21);
    a64_emit_b(b, 8);
    a64_emit_tbnz(b, 0, 22, 2, 3);
    a64_emit_ldxr_w(b, 16, 21);
    a64_emit_b(b, 5);
    a64_emit_tbnz(b, 0, 22, 1, 3);
    a64_emit_ldxr_h(b, 16, 21);
    a64_emit_b(b, 2);
    a64_emit_ldxr_b(b, 16, 21);
    a64_emit_eor_reg_x(b, 16, 16, 23, 0, 0);
    a64_emit_cbz_x(b, 0, 16, 2);
    a64_emit_clrex(b);
    uint64_t run = b->count;
    a64_emit_blr(b, 17);
    /* a block's RET lands on the first branch (chain following), its RET after ADD X30,
     * X30, #4 (the unlinked path of a direct exit, which the dispatcher links) on the second */
    a64_emit_b(b, 2);
    uint64_t to_leave_direct = b->count;
    a64_emit_b(b, 0);
    /* Follow the exit without leaving while nothing is pending: chain slots of the block
     * that left, then the IBTC, then the top of the return-address stack. An exit that
     * changes the instruction set is followed the same way and commits the new Thumb bit
     * (w26 and the context's CPSR T) only when it finds its target. The key and epoch
     * word to compare with a record's first 8 bytes is built in x30, free between a
     * block's RET and the next BLR; w23 holds the Thumb bit of the target. */
    uint64_t to_leave[24];
    int nl = 0;
#define TO_LEAVE(emit) do { to_leave[nl++] = b->count; emit; } while (0)
    /* resumed by a host fault's repair, which put the guest VFP registers of the homes into
     * the context: leave (the next entry loads them again) */
    _Static_assert(A32_JIT_HOMES_SAVED == 1ull << 32, "the repair's mark in x16");
    a64_emit_tbnz(b, 0, 16, 32, 2);
    TO_LEAVE(a64_emit_cbz_x(b, 0, 31, 0));
    TO_LEAVE(a64_emit_cbz_x(b, 0, 27, 0));
    /* no flag-setting instruction here: the guest flags are live in NZCV */
    a64_emit_sub_imm_w(b, 0, 17, 16, 1, 0);
    uint64_t to_same = b->count;
    a64_emit_cbz_w(b, 0, 17, 0);
    a64_emit_sub_imm_w(b, 0, 17, 16, 2, 0);
    TO_LEAVE(a64_emit_cbz_w(b, 1, 17, 0));
    a64_emit_logical_imm_w(b, 0, 17, 15, 1);
    a64_emit_eor_reg_w(b, 17, 17, 26, 0, 0);
    uint64_t to_same2 = b->count;
    a64_emit_cbz_w(b, 0, 17, 0);
    /* the instruction set changes: anything pending (signals, flags, IT state) leaves */
    a64_emit_ldp_x(b, 17, 23, 19, (int32_t)A32_CTX_OFF_PENDING);
    a64_emit_orr_reg_x(b, 17, 17, 23, 0, 0);
    TO_LEAVE(a64_emit_cbz_x(b, 1, 17, 0));
    a64_emit_logical_imm_w(b, 0, 23, 15, 1);
    uint64_t to_lookup = b->count;
    a64_emit_word(b, 0x14000000u); /* B lookup */
    a64_patch_b_cond(b, to_same, b->count);
    a64_patch_b_cond(b, to_same2, b->count);
    a64_emit_ldp_x(b, 17, 23, 19, (int32_t)A32_CTX_OFF_PENDING);
    TO_LEAVE(a64_emit_cbz_x(b, 1, 23, 0));
    uint64_t no_sig = b->count;
    a64_emit_cbz_x(b, 0, 17, 0);
    a64_emit_ldr_imm_x(b, 22, 19, (uint32_t)A32_CTX_OFF_BLOCKED);
    a64_emit_word(b, 0x8A360231u); /* BIC X17, X17, X22 */
    TO_LEAVE(a64_emit_cbz_x(b, 1, 17, 0));
    a64_patch_b_cond(b, no_sig, b->count);
    a64_emit_mov_w(b, 23, 26);
    if (!b->overflow) b->words[to_lookup] |= (uint32_t)(b->count - to_lookup) & 0x3FFFFFFu;
    /* lookup: key = (w15 & (T ? ~1 : ~3)) | T with T in w23 */
    a64_emit_ldr_imm_x(b, 21, 31, 160);
    a64_emit_ldar_w(b, 21, 21);
    TO_LEAVE(a64_emit_cbz_w(b, 0, 21, 0));
    a64_emit_orr_reg_w(b, 22, 31, 23, 0, 1);   /* 2 in Thumb */
    a64_emit_movz_w(b, 17, 3, 0);
    a64_emit_sub_reg_w(b, 0, 17, 17, 22, 0, 0); /* 3 (A32) or 1 (Thumb) */
    a64_emit_bic_reg_w(b, 0, 22, 15, 17, 0, 0);
    a64_emit_orr_reg_w(b, 22, 22, 23, 0, 0);
    a64_emit_orr_reg_x(b, 30, 22, 21, 0, 32);  /* key | epoch << 32 */
    uint64_t to_chain[2], to_hit[2];
    int nc = 0, nh = 0;
    for (int s = 0; s < 2; s++) {
        a64_emit_ldr_imm_x(b, 17, 27, (uint32_t)offsetof(a32_block_entry, slot_rec) + 8u * (uint32_t)s);
        uint64_t skip = b->count;
        a64_emit_cbz_x(b, 0, 17, 0);
        a64_emit_ldr_imm_x(b, 21, 17, 0);
        a64_emit_eor_reg_x(b, 21, 21, 30, 0, 0);
        to_chain[nc++] = b->count;
        a64_emit_cbz_x(b, 0, 21, 0);
        a64_patch_b_cond(b, skip, b->count);
    }
    /* IBTC entry (key >> 1) & 0x3FF */
    a64_emit_ubfx_w(b, 21, 22, 1, 10);
    a64_emit_add_reg_x(b, 21, 19, 21, 0, 5);
    a64_emit_ldr_imm_x(b, 17, 21, (uint32_t)A32_CTX_OFF_IBTC_REC);
    uint64_t to_ras1 = b->count;
    a64_emit_cbz_x(b, 0, 17, 0);
    a64_emit_ldr_imm_x(b, 21, 17, 0);
    a64_emit_eor_reg_x(b, 21, 21, 30, 0, 0);
    uint64_t to_ras2 = b->count;
    a64_emit_cbz_x(b, 1, 21, 0);
    a64_emit_ldr_imm_x(b, 22, 17, 8);
    TO_LEAVE(a64_emit_cbz_x(b, 0, 22, 0));
    uint32_t counters[2] = {(uint32_t)A32_CTX_OFF_BLOCKS_EXEC, (uint32_t)A32_CTX_OFF_IBTC_HITS};
    for (int k = 0; k < 2; k++) {
        a64_emit_ldr_imm_x(b, 21, 19, counters[k]);
        a64_emit_add_imm_x(b, 21, 21, 1, 0);
        a64_emit_str_imm_x(b, 21, 19, counters[k]);
    }
    to_hit[nh++] = b->count;
    a64_emit_word(b, 0x14000000u); /* B commit */
    /* return-address stack: the entry below the top */
    a64_patch_b_cond(b, to_ras1, b->count);
    a64_patch_b_cond(b, to_ras2, b->count);
    a64_emit_sub_imm_w(b, 0, 21, 28, A32_RAS_TOP_STEP, 0);
    a64_emit_add_uxtb_x(b, 22, 19, 21, 3);
    a64_emit_ldr_imm_x(b, 17, 22, (uint32_t)A32_CTX_OFF_RAS_REC);
    TO_LEAVE(a64_emit_cbz_x(b, 0, 17, 0));
    a64_emit_ldr_imm_x(b, 22, 17, 0);
    a64_emit_eor_reg_x(b, 22, 22, 30, 0, 0);
    TO_LEAVE(a64_emit_cbz_x(b, 1, 22, 0));
    a64_emit_ldr_imm_x(b, 22, 17, 8);
    TO_LEAVE(a64_emit_cbz_x(b, 0, 22, 0));
    a64_emit_mov_w(b, 28, 21); /* pop */
    counters[1] = (uint32_t)A32_CTX_OFF_RAS_HITS;
    for (int k = 0; k < 2; k++) {
        a64_emit_ldr_imm_x(b, 21, 19, counters[k]);
        a64_emit_add_imm_x(b, 21, 21, 1, 0);
        a64_emit_str_imm_x(b, 21, 19, counters[k]);
    }
    to_hit[nh++] = b->count;
    a64_emit_word(b, 0x14000000u); /* B commit */
    /* chain slot hit: counted with the chain when leaving */
    for (int i = 0; i < nc; i++) a64_patch_b_cond(b, to_chain[i], b->count);
    a64_emit_ldr_imm_x(b, 22, 17, 8);
    TO_LEAVE(a64_emit_cbz_x(b, 0, 22, 0));
    a64_emit_add_imm_x(b, 24, 24, 1, 0);
    /* commit: x17 the target record, x22 its host code */
    for (int i = 0; i < nh; i++)
        if (!b->overflow) b->words[to_hit[i]] |= (uint32_t)(b->count - to_hit[i]) & 0x3FFFFFFu;
    a64_emit_mov_x(b, 27, 17);
    a64_emit_ubfm_x(b, 29, 30, 32, 63); /* the epoch the lookup keyed with (x30 = key | epoch << 32) */
    a64_emit_eor_reg_w(b, 21, 23, 26, 0, 0);
    uint64_t same_set = b->count;
    a64_emit_cbz_w(b, 0, 21, 0);
    a64_emit_mov_w(b, 26, 23);
    a64_emit_ldr_imm_w(b, 21, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_bfi_w(b, 21, 26, 5, 1);
    a64_emit_str_imm_w(b, 21, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_patch_b_cond(b, same_set, b->count);
    a64_emit_mov_x(b, 17, 22);
    a64_emit_b(b, (int32_t)run - (int32_t)b->count);
#undef TO_LEAVE
    for (int i = 0; i < nl; i++) a64_patch_b_cond(b, to_leave[i], b->count);
    if (!b->overflow) b->words[to_leave_direct] |= (uint32_t)(b->count - to_leave_direct) & 0x3FFFFFFu;
    /* leave */
    a64_emit_cbz_x(b, 0, 24, 7);
    a64_emit_ldr_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_add_reg_x(b, 21, 21, 24, 0, 0);
    a64_emit_str_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_BLOCKS_EXEC);
    a64_emit_ldr_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_CHAIN_HITS);
    a64_emit_add_reg_x(b, 21, 21, 24, 0, 0);
    a64_emit_str_imm_x(b, 21, 19, (uint32_t)A32_CTX_OFF_CHAIN_HITS);
    a64_emit_str_imm_x(b, 27, 19, (uint32_t)A32_CTX_OFF_CUR_BLOCK);
    a64_emit_str_imm_w(b, 28, 19, (uint32_t)A32_CTX_OFF_RAS_TOP);
    a64_emit_mrs_nzcv(b, 21);
    for (int r = 0; r < 16; r += 2) a64_emit_stp_w(b, r, r + 1, 19, (int32_t)(A32_CTX_OFF_REGS + 4u * (uint32_t)r));
    a64_emit_str_imm_w(b, 16, 19, (uint32_t)A32_CTX_OFF_EXIT);
    a64_emit_ldr_imm_w(b, 22, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_logical_imm_w(b, 0, 22, 22, 0x0FFFFFFFu);
    a64_emit_orr_reg_w(b, 22, 22, 21, 0, 0);
    a64_emit_bfi_w(b, 22, 26, 5, 1); /* T: translated code switches instruction set in w26 */
    a64_emit_str_imm_w(b, 22, 19, (uint32_t)A32_CTX_OFF_CPSR);
    a64_emit_mrs_fpsr(b, 21);
    a64_emit_cbz_w(b, 0, 21, 8);
    a64_emit_mov_imm32(b, 22, 0x0800009Fu); /* two words */
    a64_emit_and_reg_w(b, 0, 21, 21, 22, 0, 0);
    a64_emit_ldr_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_orr_reg_w(b, 23, 23, 21, 0, 0);
    a64_emit_str_imm_w(b, 23, 19, (uint32_t)A32_CTX_OFF_FPSCR);
    a64_emit_msr_fpsr(b, 31);
    a64_emit_mrs_fpcr(b, 21);
    a64_emit_cbz_x(b, 0, 21, 2);
    a64_emit_msr_fpcr(b, 31);
    /* the homes back into the context, unless a fault's repair put them there already */
    a64_emit_tbnz(b, 1, 16, 32, 1 + (int32_t)A32_VFP_HOMES / 2);
    a64_vfp_homes_transfer(b, 0, 0);
    a64_emit_mov_w(b, 0, 16);
    for (int d = 8; d <= 14; d += 2) a64_emit_ldp_d(b, d, d + 1, 31, 96 + (d - 8) * 8);
    for (int r = 19; r <= 27; r += 2) a64_emit_ldp_x(b, r, r + 1, 31, 16 + (r - 19) * 8);
    a64_emit_ldp_x_post(b, 29, 30, 31, 176);
    a64_emit_word(b, A64_RET);
    if (count) *count = b->count;
    return b->overflow ? -1 : 0;
}

static a32_run_block_fn g_trampoline;
static uint32_t g_trampoline_state; /* 0 untried, 1 ready, 2 unavailable */
static uint64_t g_trampoline_bytes;

uint64_t a32_jit_trampoline_bytes(void);
uint64_t a32_jit_trampoline_bytes(void) { return g_trampoline_bytes; }

a32_run_block_fn a32_jit_trampoline(void) {
    uint32_t st = __atomic_load_n(&g_trampoline_state, __ATOMIC_ACQUIRE);
    if (st == 1) return g_trampoline;
    if (st == 2) return NULL;
#if defined(__aarch64__)
    a32_jit_lock();
    if (!g_trampoline) {
        uint32_t words[512];
        uint64_t n = 0;
        void *code = a32_jit_build_trampoline(words, 512, &n) == 0 ? a32_backend_jit_alloc(4096) : NULL;
        if (code) {
            memcpy(a32_backend_jit_writable(code), words, (size_t)n * 4u);
            (void)a32_backend_jit_seal_rx(code, n * 4u);
            g_trampoline = (a32_run_block_fn)code;
            g_trampoline_bytes = n * 4u;
        }
    }
    __atomic_store_n(&g_trampoline_state, g_trampoline ? 1u : 2u, __ATOMIC_RELEASE);
    a32_jit_unlock();
    return g_trampoline;
#else
    __atomic_store_n(&g_trampoline_state, 2u, __ATOMIC_RELEASE);
    return NULL;
#endif
}

uint32_t a32_jit_run_block(a32_guest_ctx *ctx, uint64_t host, a32_block_entry *rec, uint32_t *epoch, uint32_t e) {
    a32_run_block_fn t = a32_jit_trampoline();
    if (!t) return 0;
    a32_jit_code_runs();
    return t(ctx, host, rec, epoch, e);
}

/* ---- guest faults ---------------------------------------------------------------------------- */

int handle_guest_fault(a32_guest_ctx *ctx) {
    int sig = a32_signals_fault_signal(ctx, ctx->fault_addr);
    if (ctx->gdb_attached) {
        a32_gdb_handle_stop(ctx, sig);
        return 0;
    }
    if (a32_signals_deliver_sync(ctx, sig, ctx->fault_addr)) {
        a32_signals_check_pending(ctx);
        return 0;
    }
    a32_report_fatal_fault(ctx);
    return sig | 0x80;
}

/* ---- the dispatcher ---------------------------------------------------------------------------- */

typedef struct run_state {
    a32_block_entry *prev;
    uint32_t prev_key;
    uint32_t prev_epoch;
    uint32_t last_stop_pc;
    int same_stop;
} run_state;

enum { RUN_ON = -1000 };

/* Outcome of an exit reason that is not a plain branch: RUN_ON to continue, else the
 * value the run returns. */
/* An open exclusive reservation is re-armed by the trampoline only while its memory is
 * still mapped; system calls, faults, breakpoints and signal frames close it, as an
 * exception return does. */
static void excl_check(a32_guest_ctx *ctx) {
    if (!ctx->excl_host) return;
    uint64_t guest = ctx->excl_host - ctx->window_base;
    if (guest > 0xFFFFFFFFull - ctx->excl_size ||
        !a32_guest_range_ok(ctx, (uint32_t)guest, ctx->excl_size ? ctx->excl_size : 1u, A32_ACCESS_READ))
        ctx->excl_host = 0;
}

static int handle_syscall_exit(a32_guest_ctx *ctx, run_state *rs) {
    ctx->excl_host = 0;
    ctx->syscalls++;
    uint32_t pc = ctx->regs[15], r7 = ctx->regs[7];
    if (serve_syscall(ctx) != 0) return (int)ctx->regs[0];
    rs->prev = NULL;
    rs->same_stop = 0;
    if (ctx->gdb_attached && r7 == 0xF0001u) {
        rs->last_stop_pc = pc;
        rs->same_stop = ctx->regs[15] == pc;
    }
    return RUN_ON;
}

static int handle_bkpt_exit(a32_guest_ctx *ctx, run_state *rs) {
    ctx->excl_host = 0;
    rs->prev = NULL;
    rs->same_stop = 0;
    if (ctx->gdb_attached) {
        uint32_t pc = ctx->regs[15];
        a32_gdb_handle_stop(ctx, 5);
        /* a breakpoint the debugger resumes at (pc unchanged) is not reported again as a stop */
        rs->last_stop_pc = pc;
        rs->same_stop = ctx->regs[15] == pc;
    } else if (!a32_signals_deliver_sync(ctx, SIGTRAP, ctx->regs[15])) {
        raise(SIGTRAP);
        return 133;
    }
    return RUN_ON;
}

static int handle_fault_exit(a32_guest_ctx *ctx, run_state *rs) {
    ctx->excl_host = 0;
    rs->prev = NULL;
    rs->same_stop = 0;
    int r = handle_guest_fault(ctx);
    return r ? r : RUN_ON;
}

/* The outcome of an interpreted instruction at pc (CPSR and IT state as they were before
 * it) that did not simply complete. */
static int handle_step_result(a32_guest_ctx *ctx, run_state *rs, int r, uint32_t pc, uint32_t cpsr, uint32_t it) {
    if (r == 3) return handle_syscall_exit(ctx, rs);
    if (r == 5) return handle_fault_exit(ctx, rs);
    if (r == 6) return handle_bkpt_exit(ctx, rs);
    ctx->regs[15] = pc;
    ctx->cpsr = cpsr;
    ctx->it_state = it;
    rs->same_stop = 0;
    if (ctx->gdb_attached) {
        a32_gdb_handle_stop(ctx, 4);
        rs->last_stop_pc = ctx->regs[15];
        rs->same_stop = ctx->regs[15] == pc;
        return RUN_ON;
    }
    if (!a32_signals_deliver_sync(ctx, SIGILL, pc)) {
        a32_report_fatal_undef(pc);
        return 132;
    }
    return RUN_ON;
}

static int handle_undef_exit(a32_guest_ctx *ctx, run_state *rs) {
    uint32_t pc = ctx->regs[15], cpsr = ctx->cpsr, it = ctx->it_state;
    int r = a32_interp_step(ctx);
    rs->prev = NULL;
    if (r < 3) {
        rs->same_stop = 0;
        return RUN_ON;
    }
    return handle_step_result(ctx, rs, r, pc, cpsr, it);
}

/* ---- code that has not run before ---------------------------------------------------------------- */

/* Most of what a program runs at start-up runs once or a few times: translating it costs
 * far more than interpreting it. With this on, a block that is not translated yet is
 * interpreted the first COLD_VISITS times it is reached and translated when it is reached
 * again (a loop after as many rounds). */
static int g_cold_interp;
#define COLD_SEEN 16384u
#define COLD_MAX_STEPS 64u
#define COLD_VISITS 4u
static _Thread_local uint32_t t_cold_seen[COLD_SEEN];
static _Thread_local uint8_t t_cold_visits[COLD_SEEN];

void a32_jit_set_cold_interpretation(int on) {
    memset(t_cold_seen, 0, sizeof t_cold_seen); /* the calling thread starts afresh */
    memset(t_cold_visits, 0, sizeof t_cold_visits);
    __atomic_store_n(&g_cold_interp, on != 0, __ATOMIC_RELAXED);
}

/* 1 for the first COLD_VISITS times key is asked about (as far as a direct-mapped table
 * remembers) */
static int cold_visit(uint32_t key) {
    uint32_t i = a32_lowbias32(key) & (COLD_SEEN - 1u);
    if (t_cold_seen[i] != key) {
        t_cold_seen[i] = key;
        t_cold_visits[i] = 1;
        return 1;
    }
    if (t_cold_visits[i] >= COLD_VISITS) return 0;
    t_cold_visits[i]++;
    return 1;
}

/* Real-time profile, over the period's translation budget: blocks interpreted in this
 * period, as far as a direct-mapped table remembers. Code that runs once in the period is
 * interpreted; a block reached RT_HOT_VISITS times in it is translated after all, since
 * interpreting a loop or a function called per sample costs far more than translating it. */
#define RT_HOT_SLOTS 256u
#define RT_HOT_VISITS 2u
static _Thread_local struct {
    uint32_t key;
    uint32_t period;
    uint32_t visits;
} t_rt_hot[RT_HOT_SLOTS];

static int rt_visited_often(uint32_t key) {
    uint32_t period = a32_audio_period_index();
    __typeof__(&t_rt_hot[0]) slot = &t_rt_hot[a32_lowbias32(key) & (RT_HOT_SLOTS - 1u)];
    if (slot->key != key || slot->period != period) {
        slot->key = key;
        slot->period = period;
        slot->visits = 0;
    }
    return ++slot->visits >= RT_HOT_VISITS;
}

/* Interprets from pc up to the first instruction that does not go on to the next one
 * (a taken branch, a change of instruction set), at most COLD_MAX_STEPS instructions. */
static int interpret_cold_block(a32_guest_ctx *ctx, run_state *rs) {
    rs->prev = NULL;
    rs->same_stop = 0;
    ctx->excl_host = 0;
    uint32_t pc = 0, cpsr = 0, it = 0;
    int r = a32_interp_run_straight(ctx, COLD_MAX_STEPS, &pc, &cpsr, &it);
    if (r >= 3) return handle_step_result(ctx, rs, r, pc, cpsr, it);
    return RUN_ON;
}

static void lazy_link(a32_block_entry *prev, uint32_t prev_key, a32_block_entry *blk, uint32_t key, uint32_t e) {
    if (!prev || !blk || !prev_key) return;
    if (prev == blk) {
        /* a self-loop that left through its unlinked back edge (an interruption) */
        if (!a32_jit_loops_unlinked(blk)) return;
        a32_jit_lock();
        if (g_cache_epoch == e && a32_jit_record_live(blk, e) && blk->pc_key == key) a32_jit_link_loops_locked(blk);
        a32_jit_unlock();
        return;
    }
    /* exits to a debugger breakpoint stay unlinked, so that they come back to the dispatcher */
    int to_exits = !a32_gdb_has_breakpoint(key);
    int need = 0;
    for (unsigned k = 0; k < A32_MAX_EXITS; k++)
        if (to_exits && prev->exit_pcs[k] == key && (prev->exit_recs[k] != blk || !a32_jit_exit_linked(prev, k)))
            need = 1;
    if (!need && ((prev->slot_pc[0] == key && prev->slot_rec[0] == blk) ||
                  (prev->slot_pc[1] == key && prev->slot_rec[1] == blk)))
        return;
    a32_jit_lock();
    if (g_cache_epoch == e && a32_jit_record_live(prev, e) && prev->pc_key == prev_key &&
        a32_jit_record_live(blk, e) && blk->pc_key == key) {
        for (unsigned k = 0; k < A32_MAX_EXITS; k++)
            if (to_exits && prev->exit_pcs[k] == key) a32_jit_link_exit_locked(prev, k, blk);
        int valid0 = prev->slot_rec[0] && prev->slot_epoch[0] == e && a32_jit_record_live(prev->slot_rec[0], e);
        int valid1 = prev->slot_rec[1] && prev->slot_epoch[1] == e && a32_jit_record_live(prev->slot_rec[1], e);
        if (prev->slot_pc[0] == key) {
            if (!(valid0 && prev->slot_rec[0] == blk)) a32_jit_link_slot_locked(prev, 0, blk, e);
        } else if (prev->slot_pc[1] == key || valid0) {
            if (!(valid1 && (prev->slot_pc[1] != key || prev->slot_rec[1] == blk)))
                a32_jit_link_slot_locked(prev, 1, blk, e);
        } else {
            a32_jit_link_slot_locked(prev, 0, blk, e);
        }
    }
    a32_jit_unlock();
}

static void ibtc_fill(a32_guest_ctx *ctx, uint32_t key, uint32_t e, a32_block_entry *r) {
    /* with the trace or a debugger every exit comes back here: translated code finds nothing */
    if (ctx->trace || ctx->gdb_attached) return;
    a32_ibtc_rec *ib = a32_ctx_ibtc(ctx, key);
    ib->pc_key = key;
    ib->epoch = e;
    ib->host = r->host_code;
    __atomic_store_n(&ib->rec, r, __ATOMIC_RELEASE);
}

/* Pushes the return address of a call exit onto the return-address stack. */
static void push_return(a32_guest_ctx *ctx, a32_block_entry *exited, int tabled, uint32_t e) {
    uint32_t lr = ctx->regs[14];
    if (ctx->trace || ctx->gdb_attached) return;
    if (lr == 0xFFFF0FA8u || !exited) return;
    uint32_t r = lr & ~1u;
    if (!(r > exited->guest_start && r == exited->guest_end && r != (ctx->regs[15] & ~1u))) return;
    uint32_t k = (lr & 1u) ? lr : (lr & ~2u);
    uint32_t i = a32_ras_index(ctx->ras_top);
    a32_ras_rec *ent = a32_ctx_ras(ctx, i);
    a32_block_entry *found = NULL;
    if (k && e) {
        a32_ibtc_rec *ib = a32_ctx_ibtc(ctx, k);
        if (ib->pc_key == k && ib->epoch == e && ib->host) {
            found = ib->rec;
        } else {
            uint32_t h = a32_lowbias32(k);
            for (uint32_t p = 0; p < 4 && !found; p++) {
                a32_block_entry *c = &g_ht[(h + p) & A32_HT_MASK];
                if (a32_jit_validated_read(c, k, e, 0, NULL)) found = c;
            }
        }
    }
    if (found) {
        ibtc_fill(ctx, k, e, found);
        ent->pc_key = k;
        ent->epoch = e;
        ent->host = found->host_code;
        ent->rec = found;
        ent->caller = NULL;
        if (tabled) {
            a32_jit_lock();
            if (g_cache_epoch == e && exited->epoch == e && found->epoch == e && (exited->call_flag & 1u))
                a32_jit_link_ret_slot_locked(exited, found, e);
            a32_jit_unlock();
        }
    } else {
        ent->pc_key = k;
        ent->epoch = 0;
        ent->host = 0;
        ent->rec = NULL;
        ent->caller = tabled ? exited : NULL;
    }
    ctx->ras_top = a32_ras_top_of(i + 1u);
}

static int run_dispatch(a32_guest_ctx *ctx);

int a32_jit_run(a32_guest_ctx *ctx) {
    if (!ctx) return -1;
    __atomic_store_n(&ctx->jit_running, 1u, __ATOMIC_SEQ_CST);
    int r = run_dispatch(ctx);
    a32_jit_interrupt_seen(ctx);
    __atomic_store_n(&ctx->jit_running, 0u, __ATOMIC_SEQ_CST);
    return r;
}

static int run_dispatch(a32_guest_ctx *ctx) {
    if (!a32_jit_trampoline()) {
        fprintf(stderr, "tarvo: translation engine not available on this host\n");
        return 1;
    }
    a32_jit_lock();
    if (ctx->is_thread && !g_multithreaded) {
        a32_jit_cond_edges_to_stubs_locked();
        __atomic_store_n(&g_multithreaded, 1u, __ATOMIC_RELEASE);
        g_code_used = (g_code_used + 4095u) & ~4095ull;
    }
    if (a32_jit_batch_pending()) (void)a32_jit_flush_batch_locked(ctx);
    a32_jit_unlock();

    run_state rs = {0};
    a32_block_entry scratch;
    memset(&scratch, 0, sizeof scratch);
    for (;;) {
        /* interrupted translated code (unlinked back edges) is back here: before looking at
         * the signals, so that one posted after the look interrupts again */
        a32_jit_interrupt_seen(ctx);
        if (ctx->trace || ctx->gdb_attached) a32_jit_links_off();
        if (a32_ctx_has_deliverable_signal(ctx)) {
            uint32_t pc0 = ctx->regs[15];
            ctx->excl_host = 0;
            ctx->frame_entered = 0;
            a32_signals_check_pending(ctx);
            rs.prev = NULL;
            rs.same_stop = rs.same_stop && ctx->regs[15] == pc0 && !ctx->frame_entered;
        }
        if (ctx->gdb_attached) {
            uint32_t pc = ctx->regs[15];
            int want = ctx->single_step || a32_gdb_has_breakpoint(pc);
            if (want && !(pc == rs.last_stop_pc && rs.same_stop)) {
                a32_gdb_handle_stop(ctx, 5);
                rs.prev = NULL;
                rs.last_stop_pc = pc;
                rs.same_stop = ctx->regs[15] == pc;
            } else {
                rs.same_stop = 0;
            }
        }
        uint32_t pc = ctx->regs[15];
        int thumb = (int)((ctx->cpsr >> 5) & 1u);
        if (ctx->trace)
            fprintf(stderr, "[tarvo] block pc=0x%08x (%s) r0=0x%x r1=0x%x r2=0x%x sp=0x%x lr=0x%x\n", pc,
                    thumb ? "T32" : "A32", ctx->regs[0], ctx->regs[1], ctx->regs[2], ctx->regs[13], ctx->regs[14]);
        /* a block entered inside an IT block is built for that state and never shared */
        int in_it = thumb && (ctx->it_state & 0xFu) && (ctx->it_state >> 4) != 0xFu;
        if (!in_it) ctx->it_state = 0;
        uint32_t key = a32_pc_key(pc, thumb);
        int untabled = ctx->single_step != 0 || in_it;

        a32_jit_lease_take();
        uint32_t e = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
        if (rs.prev && (e == 0 || e != rs.prev_epoch || rs.prev->pc_key != rs.prev_key)) rs.prev = NULL;
        if (untabled) rs.prev = NULL;
        a32_block_entry *blk = NULL;
        a32_block_entry *ret_caller = NULL;
        uint64_t host = 0;
        if (!untabled && e) {
            a32_ras_rec *top = a32_ctx_ras(ctx, a32_ras_index(ctx->ras_top) - 1u);
            a32_block_entry *tr = __atomic_load_n(&top->rec, __ATOMIC_RELAXED);
            uint32_t top_pc = tr ? tr->pc_key : top->pc_key;
            if (key && top_pc == key) {
                ctx->ras_top = a32_ras_top_of(a32_ras_index(ctx->ras_top) - 1u);
                top->pc_key = 0;
                top->epoch = 0;
                top->host = 0;
                top->rec = NULL;
                a32_block_lookup l;
                if (tr && a32_jit_validated_read(tr, key, e, 0, &l)) {
                    blk = tr;
                    host = l.host;
                    ctx->ras_hits++;
                    ibtc_fill(ctx, key, e, tr);
                }
            }
            /* each field once: another thread may clear a slot (and another thread's signal
             * this thread's IBTC records) between two reads */
            if (!blk && rs.prev) {
                for (int s = 0; s < 2 && !blk; s++) {
                    if (rs.prev->slot_epoch[s] != e || rs.prev->slot_pc[s] != key) continue;
                    a32_block_entry *t = __atomic_load_n(&rs.prev->slot_rec[s], __ATOMIC_RELAXED);
                    const uint64_t h = __atomic_load_n(&rs.prev->slot_host[s], __ATOMIC_RELAXED);
                    if (h && t && a32_jit_validated_read(t, key, e, h, NULL)) {
                        blk = t;
                        host = h;
                        ctx->chain_hits++;
                    }
                }
            }
            if (!blk) {
                a32_ibtc_rec *ib = a32_ctx_ibtc(ctx, key);
                a32_block_entry *t = __atomic_load_n(&ib->rec, __ATOMIC_RELAXED);
                const uint64_t h = ib->host;
                if (ib->pc_key == key && ib->epoch == e && h && t && a32_jit_validated_read(t, key, e, h, NULL)) {
                    blk = t;
                    host = h;
                    ctx->ibtc_hits++;
                }
            }
        }
        if (!blk) {
            a32_jit_lease_release();
            ctx->exit_reason = 0;
            if (!untabled && __atomic_load_n(&g_cold_interp, __ATOMIC_RELAXED) && !ctx->gdb_attached &&
                !ctx->trace) {
                /* a block that is already there (from a cache file, say) is noted as seen
                 * too, so that what is remembered does not depend on where blocks came from */
                if (cold_visit(key) && !a32_jit_block_tabled(key)) {
                    int r = interpret_cold_block(ctx, &rs);
                    if (r != RUN_ON) return r;
                    continue;
                }
            }
            /* the real-time profile's translation budget of this period is spent: what is
             * not translated yet runs on the interpreter until the next period, unless it
             * has come back often enough in this one that translating it costs less */
            int budget = a32_audio_translation_allowed();
            if (!budget && !untabled && !ctx->gdb_attached && !ctx->trace && !a32_jit_block_tabled(key) &&
                !rt_visited_often(key)) {
                int r = interpret_cold_block(ctx, &rs);
                if (r != RUN_ON) return r;
                continue;
            }
            uint64_t t_compile = budget != 1 ? a32_host_monotonic_ns() : 0;
            a32_block_lookup l;
            memset(&l, 0, sizeof l);
            blk = a32_jit_lookup_or_compile_entry(ctx, pc, thumb, &scratch, 1, &l);
            if (t_compile) a32_audio_translation_spent(a32_host_monotonic_ns() - t_compile);
            if (!blk) {
                if (ctx->exit_reason == A32_EXIT_FAULT) {
                    int r = handle_fault_exit(ctx, &rs);
                    if (r != RUN_ON) return r;
                    continue;
                }
                return 1;
            }
            if (l.epoch != e || (rs.prev && rs.prev->pc_key != rs.prev_key)) rs.prev = NULL;
            e = l.epoch;
            host = l.host;
            if (!untabled) {
                ibtc_fill(ctx, key, e, blk);
                a32_ras_rec *top = a32_ctx_ras(ctx, a32_ras_index(ctx->ras_top) - 1u);
                if (!top->rec && top->pc_key == key && top->caller) {
                    /* linked after the run: the lock is never taken while a lease is held,
                     * since a reset holds the lock while it waits for the leases */
                    ret_caller = top->caller;
                    top->epoch = e;
                    top->host = host;
                    top->rec = blk;
                    top->caller = NULL;
                }
            }
        }
        ctx->blocks_executed++;
        ctx->frame_entered = 0;
        excl_check(ctx);
        a32_block_entry *cur = untabled ? &g_dummy_entry : blk;
        /* a signal posted since the look above found the IBTC and RAS it cleared refilled:
         * translated code no longer polls, so it goes to be delivered first */
        if (a32_ctx_has_deliverable_signal(ctx) && !untabled) {
            a32_jit_lease_release();
            rs.prev = NULL;
            continue;
        }
        uint32_t reason = a32_jit_run_block(ctx, host, cur, &g_cache_epoch, e);
        if (ctx->stats) {
            if (reason <= 7) ctx->exits[reason]++;
            if (reason == 5) ctx->tlb_slow++;
        }
        a32_block_entry *exited = blk;
        a32_block_entry *moved = (a32_block_entry *)ctx->engine_block;
        if (moved && moved != &g_dummy_entry) exited = moved;
        if (ctx->frame_entered) ctx->excl_host = 0;
        if (ctx->frame_entered || untabled) exited = NULL;
        a32_jit_lease_release();
        a32_jit_run_deferred_invalidation(ctx);

        if (ret_caller) {
            a32_jit_lock();
            if (g_cache_epoch == e && ret_caller->epoch == e && blk->epoch == e && (ret_caller->call_flag & 1u) &&
                ret_caller->ret_pc == key)
                a32_jit_link_ret_slot_locked(ret_caller, blk, e);
            a32_jit_unlock();
        }
        if (rs.prev && !untabled) lazy_link(rs.prev, rs.prev_key, blk, key, e);

        if ((reason == 1 || reason == 2) && !ctx->frame_entered && exited && (exited->call_flag & 1u))
            push_return(ctx, exited, !untabled, e);

        switch (reason) {
        case 1:
            ctx->regs[15] &= (ctx->cpsr & 0x20u) ? ~1u : ~3u;
            break;
        case 2:
            if (ctx->regs[15] & 1u) ctx->cpsr |= 0x20u;
            else ctx->cpsr &= ~0x20u;
            ctx->regs[15] &= (ctx->regs[15] & 1u) ? ~1u : ~3u;
            break;
        case 3: {
            int r = handle_syscall_exit(ctx, &rs);
            if (r != RUN_ON) return r;
            continue;
        }
        case 4: {
            int r = handle_undef_exit(ctx, &rs);
            if (r != RUN_ON) return r;
            continue;
        }
        case 5: {
            int r = handle_fault_exit(ctx, &rs);
            if (r != RUN_ON) return r;
            continue;
        }
        case 6: {
            int r = handle_bkpt_exit(ctx, &rs);
            if (r != RUN_ON) return r;
            continue;
        }
        default:
            a32_diag_printf("tarvo: aborting on exit_reason=%u at guest pc=0x%08x\n", reason, ctx->regs[15]);
            return 127;
        }
        rs.same_stop = 0;
        rs.prev = exited;
        rs.prev_key = exited ? exited->pc_key : 0;
        rs.prev_epoch = exited ? exited->epoch : 0;
    }
}

/* ---- single translated instruction (differential tester, darwin bridge) ------------------- */

int a32_dbt_single_step(a32_guest_ctx *ctx) {
    if (!ctx) return 4;
    int thumb = (int)((ctx->cpsr >> 5) & 1u);
    uint32_t mask = thumb ? ~1u : ~3u;
    if (!a32_jit_trampoline()) {
        /* no A64 host: the interpreter runs it */
        int r = a32_interp_step(ctx);
        ctx->exit_reason = (uint32_t)r;
        return r;
    }
    ctx->exit_reason = 0;
    uint8_t ss = ctx->single_step;
    ctx->single_step = 1;
    uint32_t size = 0;
    void *code = a32_jit_single_step_code(ctx, ctx->regs[15] & mask, thumb, &size);
    ctx->single_step = ss;
    if (!code || size == 0) {
        if (!ctx->exit_reason) ctx->exit_reason = 4;
        return (int)ctx->exit_reason;
    }
    ctx->blocks_executed++;
    ctx->frame_entered = 0;
    excl_check(ctx);
    uint32_t reason = a32_jit_run_block(ctx, (uint64_t)(uintptr_t)code, &g_dummy_entry, &g_cache_epoch,
                                        __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE));
    a32_jit_lease_release();
    a32_jit_run_deferred_invalidation(ctx);
    if (reason == 6) {
        if (ctx->gdb_attached) a32_gdb_handle_stop(ctx, 5);
        else if (!ctx->darwin_bridge && !a32_signals_deliver_sync(ctx, SIGTRAP, ctx->regs[15])) raise(SIGTRAP);
    } else if (reason == 2) {
        if (ctx->regs[15] & 1u) ctx->cpsr |= 0x20u;
        else ctx->cpsr &= ~0x20u;
        ctx->regs[15] &= (ctx->regs[15] & 1u) ? ~1u : ~3u;
    } else if (reason == 1) {
        ctx->regs[15] &= mask;
    }
    ctx->exit_reason = reason;
    return (int)reason;
}

/* The worker's default engine: the translated dispatch. A fault, undefined instruction
 * or breakpoint the guest does not handle ends the process by its signal, as the
 * kernel does. */
int a32_difftest_run_dbt(a32_guest_ctx *ctx, a32_difftest_result *out) {
    int r = a32_jit_run(ctx);
    if (out) {
        memset(out, 0, sizeof *out);
        if (ctx) {
            out->steps = ctx->blocks_executed;
            out->translator_hash = a32_interp_state_hash(ctx);
        }
    }
    if (ctx && ctx->exit_reason != A32_EXIT_SVC) {
        if (r == 139) a32_signals_die_by(SIGSEGV);
        if (r == 128 + SIGBUS) a32_signals_die_by(SIGBUS);
        if (r == 132) a32_signals_die_by(SIGILL);
        if (r == 133) a32_signals_die_by(SIGTRAP);
    }
    return r;
}
