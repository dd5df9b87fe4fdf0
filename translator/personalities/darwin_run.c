/* The run loop of a bridged guest thread: pending signals, one step at a time (the
 * translator's single-instruction path or the interpreter), the trap of each event, the
 * repeated-fault rule and the lock-step difference test of the main thread. */
#include <stdio.h>
#include <string.h>

#include "a32_runtime_api.h"
#include "darwin_internal.h"

/* The difference test's shadow of the main thread (main thread only). */
static a32_guest_ctx dut;

static int addr_mapped(a32_guest_ctx *ctx, uint32_t addr) {
    a32_vm_sync_ctx(ctx);
    return darwin_range_covered(ctx, addr, (uint64_t)addr + 1u);
}

static void build_trap(a32_guest_ctx *ctx, uint32_t kind, uint8_t *blk, uint8_t *cpu, int with_vfp) {
    memset(blk, 0, A32_DARWIN_BLOCK_BYTES);
    memset(cpu, 0, A32_DARWIN_CPU_BYTES);
    a32_darwin_put32(blk, A32_DTRAP_VERSION, 1);
    a32_darwin_put32(blk, A32_DTRAP_THREAD, ctx->bridge_thread);
    a32_darwin_put32(blk, A32_DTRAP_KIND, kind);
    a32_darwin_put64(blk, A32_DTRAP_CPU, (uint64_t)(uintptr_t)cpu);
    a32_darwin_fill_cpu(ctx, cpu, with_vfp);
    if (kind == A32_DARWIN_TRAP_BKPT) {
        a32_darwin_put32(blk, A32_DTRAP_IMM, a32_darwin_bkpt_imm_for(ctx));
    } else if (kind == A32_DARWIN_TRAP_FAULT) {
        a32_darwin_put32(blk, A32_DTRAP_FAULT_ADDR, ctx->fault_addr);
        a32_darwin_put32(blk, A32_DTRAP_ACCESS, a32_darwin_fault_kind_for(ctx));
        a32_darwin_put32(blk, A32_DTRAP_MAPPED, (uint32_t)addr_mapped(ctx, ctx->fault_addr));
    } else if (kind == A32_DARWIN_TRAP_SVC) {
        a32_darwin_put32(blk, A32_DTRAP_IMM, a32_engine_svc_imm(ctx));
        a32_darwin_fill_svc_pc(ctx, cpu);
    }
}

int darwin_send_trap(a32_guest_ctx *ctx, uint32_t kind, uint8_t *blk, uint8_t *cpu) {
    build_trap(ctx, kind, blk, cpu, 0);
    if (darwin_call_trap(g_fn, g_opaque, A32H_DARWIN_TRAP, blk) != 0) return -1;
    uint32_t flags = a32_darwin_get32(cpu, A32_DCPU_FLAGS);
    if ((flags & A32_DARWIN_CPU_WANT_VFP) && !(flags & A32_DARWIN_CPU_VFP_PRESENT)) {
        /* the host asks for the same request with D0-D31 */
        build_trap(ctx, kind, blk, cpu, 1);
        if (darwin_call_trap(g_fn, g_opaque, A32H_DARWIN_TRAP, blk) != 0) return -1;
    }
    return 0;
}

void darwin_send_thread_exit(a32_guest_ctx *ctx) {
    uint8_t blk[A32_DARWIN_BLOCK_BYTES];
    uint8_t cpu[A32_DARWIN_CPU_BYTES];
    build_trap(ctx, A32_DARWIN_TRAP_THREAD_EXIT, blk, cpu, 0);
    if (darwin_call_trap(g_fn, g_opaque, A32H_DARWIN_TRAP, blk) == 0) a32_darwin_apply_cpu(ctx, cpu);
}

/* ---- one step --------------------------------------------------------------------------- */

/* The instruction at pc: A32 word, or Thumb first halfword; 0 when it cannot be read. */
/* The len (2 or 4) bytes of code at pc, little-endian. */
static int code_at(a32_guest_ctx *ctx, uint32_t pc, uint32_t len, uint32_t *insn) {
    uint8_t b[4];
    if (!a32_guest_range_ok(ctx, pc, len, A32_ACCESS_EXEC) && !a32_guest_range_ok(ctx, pc, len, A32_ACCESS_READ))
        return 0;
    memset(b, 0, sizeof b);
    memcpy(b, a32_guest_hva(ctx, pc), len);
    *insn = a32_darwin_get32(b, 0);
    return 1;
}

/* The instruction word at pc; in Thumb its first halfword. */
static int insn_at_pc(a32_guest_ctx *ctx, uint32_t *insn) {
    int thumb = (ctx->cpsr & 0x20u) != 0;
    return code_at(ctx, ctx->regs[15] & (thumb ? ~1u : ~3u), thumb ? 2u : 4u, insn);
}

/* Exclusive loads and stores always run on the interpreter. In Thumb: LDREX and STREX
 * (first halfword 0xE84x and 0xE85x), and LDREXB/H/D and STREXB/H/D (0xE8Cx and 0xE8Dx
 * with bits 7:4 of the second halfword 4, 5 or 7; 0 and 1 there are TBB and TBH). */
static int is_exclusive(a32_guest_ctx *ctx) {
    uint32_t i;
    if (!insn_at_pc(ctx, &i)) return 0;
    if (!(ctx->cpsr & 0x20u)) return (i & 0x0f8000f0u) == 0x01800090u;
    uint32_t hw1 = i & 0xffffu;
    if ((hw1 & 0xffe0u) == 0xe840u) return 1;
    if ((hw1 & 0xffe0u) != 0xe8c0u) return 0;
    uint32_t hw2;
    if (!code_at(ctx, (ctx->regs[15] & ~1u) + 2u, 2u, &hw2)) return 0;
    uint32_t op3 = (hw2 >> 4) & 0xfu;
    return op3 == 4u || op3 == 5u || op3 == 7u;
}

/* Instructions whose effect on memory depends on what they find there (exclusives and
 * swaps): the compared run's reference shares the guest memory and would take them a
 * second time, on memory they already changed, so it does not repeat them. */
static int runs_once(a32_guest_ctx *ctx) {
    uint32_t i;
    if (is_exclusive(ctx)) return 1;
    return !(ctx->cpsr & 0x20u) && insn_at_pc(ctx, &i) && (i & 0x0fb000f0u) == 0x01000090u;
}

static int step_once(a32_guest_ctx *ctx, int use_dbt) {
    if (!use_dbt || is_exclusive(ctx)) return a32_engine_step(ctx, 0);
    int r = a32_engine_step(ctx, 1);
    if (r != A32_EXIT_UNDEFINED) return r;
    return a32_engine_step(ctx, 0);
}

/* ---- repeated faults ------------------------------------------------------------------- */

typedef struct fault_seen {
    int valid;
    uint32_t pc, addr, access, mapped, cpsr;
    uint32_t regs[16];
    uint32_t repeats;
} fault_seen;

/* 1 when this fault may still be sent, 0 when it has been sent as often as allowed. */
static int note_fault(fault_seen *f, a32_guest_ctx *ctx) {
    fault_seen now;
    memset(&now, 0, sizeof now);
    now.valid = 1;
    now.pc = ctx->regs[15];
    now.addr = ctx->fault_addr;
    now.access = a32_darwin_fault_kind_for(ctx);
    now.mapped = (uint32_t)addr_mapped(ctx, ctx->fault_addr);
    now.cpsr = ctx->cpsr;
    memcpy(now.regs, ctx->regs, sizeof now.regs);
    int same = f->valid && f->pc == now.pc && f->addr == now.addr && f->access == now.access &&
               f->mapped == now.mapped && f->cpsr == now.cpsr && memcmp(f->regs, now.regs, sizeof now.regs) == 0;
    now.repeats = same ? f->repeats + 1u : 0u;
    *f = now;
    return now.repeats < A32_DARWIN_FAULT_REPEATS;
}

/* ---- difference test ----------------------------------------------------------------- */

static void shadow_copy(const a32_guest_ctx *ctx) {
    memcpy(&dut, ctx, sizeof dut);
    dut.ras_top = 0;
    memset(dut.ras, 0, sizeof dut.ras);
    memset(dut.ibtc, 0, sizeof dut.ibtc);
}

/* The reference interpreter takes the same step on the shadow; 1 when both agree. After
 * every step the fault address, the fault's direction (as the host would be told it) and
 * the SVC immediate are compared too, whatever the step's result. */
static int reference_agrees(a32_guest_ctx *ctx, int rc, int *d_out) {
    a32_signals_set_thread_ctx(&dut);
    int d = a32_engine_step(&dut, 0);
    a32_signals_set_thread_ctx(ctx);
    *d_out = d;
    if ((rc < 3) != (d < 3)) return 0;
    if (rc >= 3 && rc != d) return 0;
    if (!a32_engine_same_state(ctx, &dut) || ctx->it_state != dut.it_state || ctx->tls != dut.tls) return 0;
    if (ctx->fault_addr != dut.fault_addr || a32_darwin_fault_kind_for(ctx) != a32_darwin_fault_kind_for(&dut))
        return 0;
    if (a32_engine_svc_imm(ctx) != a32_engine_svc_imm(&dut)) return 0;
    return 1;
}

/* ---- the loop -------------------------------------------------------------------------- */

/* The end of a worker's loop with a failure: the host hears of it first. */
static int worker_fails(a32_guest_ctx *ctx, int worker) {
    if (worker) darwin_send_thread_exit(ctx);
    return 1;
}

int darwin_run_loop(a32_guest_ctx *ctx, int use_dbt, int compare, int worker) {
    compare = compare && !worker;
    uint64_t compared = 0;
    fault_seen last_fault;
    memset(&last_fault, 0, sizeof last_fault);
    if (compare) shadow_copy(ctx);
    if (worker && ctx->regs[15] == 0) {
        darwin_send_thread_exit(ctx);
        return 0;
    }
    for (;;) {
        int status = 0;
        int r = DARWIN_GO_ON;
        int trapped = 0;
        uint64_t pending = __atomic_load_n(&ctx->sig_pending, __ATOMIC_SEQ_CST);
        uint64_t avail = pending & ~ctx->sig_blocked;
        if (avail) {
            __atomic_fetch_and(&ctx->sig_pending, ~avail, __ATOMIC_SEQ_CST);
            r = darwin_exchange(ctx, A32_DARWIN_TRAP_SIGNAL, worker, &status);
            last_fault.valid = 0;
            if (r == DARWIN_CALL_FAILED) {
                /* not delivered: the next loop sends them again */
                __atomic_fetch_or(&ctx->sig_pending, avail, __ATOMIC_SEQ_CST);
                r = DARWIN_GO_ON;
            } else {
                trapped = 1;
            }
        }
        if (r == DARWIN_GO_ON && !trapped) {
            /* cleared before the copy: the reference must not judge this step's direction
             * by the mark an earlier fault left */
            ctx->bridge_fault_valid = 0;
            if (compare) shadow_copy(ctx);
            uint32_t pc_before = ctx->regs[15];
            uint64_t executed = ctx->blocks_executed;
            int once = compare && runs_once(ctx);
            int rc = step_once(ctx, use_dbt);
            ctx->blocks_executed = executed + 1; /* one count per step, whichever engine took it */
            if (once) {
                shadow_copy(ctx);
            } else if (compare) {
                int d;
                if (!reference_agrees(ctx, rc, &d)) {
                    a32_diag_printf("[darwin-difftest] DIVERGENCE at 0x%08x rc=%u d=%u\n", pc_before, (unsigned)rc,
                                    (unsigned)d);
                    return 1;
                }
                compared++;
            }
            uint32_t kind;
            switch (rc) {
            case 0: case 1: case 2:
                last_fault.valid = 0;
                if (worker && ctx->regs[15] == 0) {
                    darwin_send_thread_exit(ctx);
                    return 0;
                }
                continue;
            case A32_EXIT_SVC: ctx->syscalls++; kind = A32_DARWIN_TRAP_SVC; break;
            case A32_EXIT_UNDEFINED: kind = A32_DARWIN_TRAP_UNDEF; break;
            case A32_EXIT_FAULT: kind = A32_DARWIN_TRAP_FAULT; break;
            case A32_EXIT_BKPT: kind = A32_DARWIN_TRAP_BKPT; break;
            default:
                a32_diag_printf("tarvo: darwin bridge: rc=%u\n", (unsigned)rc);
                return worker_fails(ctx, worker);
            }
            if (kind == A32_DARWIN_TRAP_FAULT) {
                if (!note_fault(&last_fault, ctx)) {
                    a32_diag_printf("tarvo: darwin bridge: unrecovered fault 0x%08x\n", ctx->regs[15]);
                    return worker_fails(ctx, worker);
                }
            } else {
                last_fault.valid = 0;
            }
            r = darwin_exchange(ctx, kind, worker, &status);
        }
        if (r < 0) return worker_fails(ctx, worker);
        if (r == DARWIN_THREAD_END) return worker ? 0 : status;
        if (r == DARWIN_PROCESS_END) {
            if (compare && compared == 0) {
                a32_diag_printf("[darwin-difftest] zero compared instructions\n");
                return 1;
            }
            darwin_finish_process(ctx);
            return status;
        }
        if (compare) shadow_copy(ctx);
        if (worker && ctx->regs[15] == 0) {
            darwin_send_thread_exit(ctx);
            return 0;
        }
    }
}
