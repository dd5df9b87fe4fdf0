/* The CPU block of a trap (filled from and applied to a guest context) and the decodes
 * a trap request carries: the access of a faulting instruction and a breakpoint's
 * immediate. */
#include <string.h>

#include "a32_darwin.h"
#include "a32_runtime_api.h"

#define CPSR_T 0x20u
/* The CPSR without T and the IT bits (25-26, 10-15). */
#define CPSR_PLAIN 0xf9ff03dfu

static int thumb_of(const a32_guest_ctx *ctx) { return (ctx->cpsr & CPSR_T) != 0; }

/* Reads len bytes of guest code or data the guest could read or execute (guarded: a page
 * another guest thread unmaps meanwhile reads as nothing). */
static int code_read(a32_guest_ctx *ctx, uint32_t addr, void *out, uint32_t len) {
    if (!a32_guest_range_ok(ctx, addr, len, A32_ACCESS_READ) &&
        !a32_guest_range_ok(ctx, addr, len, A32_ACCESS_EXEC))
        return 0;
    return a32_guest_copyin_checked(ctx, addr, out, len);
}

static int read16(a32_guest_ctx *ctx, uint32_t addr, uint32_t *out) {
    uint8_t b[2];
    if (!code_read(ctx, addr, b, 2)) return 0;
    *out = (uint32_t)b[0] | (uint32_t)b[1] << 8;
    return 1;
}

static int read32(a32_guest_ctx *ctx, uint32_t addr, uint32_t *out) {
    uint8_t b[4];
    if (!code_read(ctx, addr, b, 4)) return 0;
    *out = a32_darwin_get32(b, 0);
    return 1;
}

static uint32_t cpsr_with_it(uint32_t cpsr, int thumb, uint32_t it) {
    return (cpsr & CPSR_PLAIN) | (thumb ? CPSR_T : 0) | (it & 3u) << 25 | ((it >> 2) & 0x3fu) << 10;
}

void a32_darwin_fill_cpu(const a32_guest_ctx *ctx, uint8_t *cpu, int with_vfp) {
    a32_guest_ctx *c = (a32_guest_ctx *)ctx; /* guest reads only */
    for (int i = 0; i < 16; i++) a32_darwin_put32(cpu, A32_DCPU_REGS + 4u * (unsigned)i, ctx->regs[i]);
    uint32_t pc = ctx->regs[15];
    uint32_t next = pc + 4u;
    if (thumb_of(ctx)) {
        uint32_t hw;
        uint32_t at = pc & ~1u;
        next = at + ((read16(c, at, &hw) && hw >= 0xe800u) ? 4u : 2u);
    }
    a32_darwin_put32(cpu, A32_DCPU_PC, pc);
    a32_darwin_put32(cpu, A32_DCPU_NEXT_PC, next);
    a32_darwin_put32(cpu, A32_DCPU_LR, ctx->regs[14]);
    a32_darwin_put32(cpu, A32_DCPU_CPSR, cpsr_with_it(ctx->cpsr, thumb_of(ctx), ctx->it_state));
    a32_darwin_put32(cpu, A32_DCPU_FPSCR, ctx->fpscr);
    a32_darwin_put32(cpu, A32_DCPU_TLS, ctx->tls);
    if (with_vfp) {
        a32_darwin_put32(cpu, A32_DCPU_FLAGS, A32_DARWIN_CPU_VFP_PRESENT);
        for (unsigned i = 0; i < 32; i++) a32_darwin_put64(cpu, A32_DCPU_VFP + 8u * i, ctx->vfp_d[i]);
    }
}

/* After an SVC the context's pc is past it: the block names the SVC and its successor. */
void a32_darwin_fill_svc_pc(const a32_guest_ctx *ctx, uint8_t *cpu) {
    uint32_t pc = ctx->regs[15];
    uint32_t svc = pc - (thumb_of(ctx) ? 2u : 4u);
    a32_darwin_put32(cpu, A32_DCPU_PC, svc);
    a32_darwin_put32(cpu, A32_DCPU_REGS + 60u, svc);
    a32_darwin_put32(cpu, A32_DCPU_NEXT_PC, pc);
}

void a32_darwin_apply_cpu(a32_guest_ctx *ctx, const uint8_t *cpu) {
    uint32_t pc = a32_darwin_get32(cpu, A32_DCPU_PC);
    uint32_t cpsr = a32_darwin_get32(cpu, A32_DCPU_CPSR);
    int thumb = (pc & 1u) || (cpsr & CPSR_T);
    for (int i = 0; i < 16; i++) ctx->regs[i] = a32_darwin_get32(cpu, A32_DCPU_REGS + 4u * (unsigned)i);
    ctx->regs[15] = pc & (thumb ? ~1u : ~3u);
    uint32_t it = ((cpsr >> 25) & 3u) | ((cpsr >> 10) & 0x3fu) << 2;
    if ((it & 0xfu) == 0 || (cpsr & 0xf000u) == 0xf000u) it = 0;
    /* the IT state lives in it_state; the context's CPSR keeps its bits clear */
    ctx->cpsr = (cpsr & CPSR_PLAIN) | (thumb ? CPSR_T : 0);
    ctx->it_state = it;
    ctx->tls = a32_darwin_get32(cpu, A32_DCPU_TLS);
    ctx->fpscr = a32_darwin_get32(cpu, A32_DCPU_FPSCR);
    if (a32_darwin_get32(cpu, A32_DCPU_FLAGS) & A32_DARWIN_CPU_APPLY_VFP)
        for (unsigned i = 0; i < 32; i++) ctx->vfp_d[i] = a32_darwin_get64(cpu, A32_DCPU_VFP + 8u * i);
}

/* ---- fault access ------------------------------------------------------------------ */

static uint32_t thumb32_is_store(uint32_t insn) {
    uint32_t top = insn >> 24;
    int l = (insn >> 20) & 1u;
    switch (top) {
    case 0xe8: case 0xe9: /* load/store multiple, dual, exclusive */
    case 0xec: case 0xed: /* coprocessor load/store */
    case 0xf8:
        return !l;
    case 0xf9:
        return !l && !((insn >> 21) & 1u);
    default:
        return 0;
    }
}

static uint32_t a32_is_store(uint32_t i) {
    if ((i & 0xff100000u) == 0xf4000000u) return !((i >> 21) & 1u); /* element/structure */
    if ((i >> 28) == 0xfu) return 0;
    if (((i >> 25) & 7u) == 6u) return !((i >> 20) & 1u); /* coprocessor load/store */
    if ((i & 0x0e1000b0u) == 0xb0u) return 1;              /* halfword and doubleword stores */
    if ((i & 0x0fb000f0u) == 0x01000090u) return 1;        /* swap */
    if ((i & 0x0f9000f0u) == 0x01800090u) return 1;        /* store exclusive */
    if ((i & 0x0e000010u) == 0x06000010u) return 0;        /* media */
    uint32_t op = (i >> 26) & 3u;
    if (op == 1u || op == 2u) return !((i >> 20) & 1u);   /* single and multiple */
    return 0;
}

static uint32_t thumb16_is_store(uint32_t hw) {
    if (hw >= 0x5000u && hw <= 0x5fffu) return ((hw >> 9) & 7u) < 3u;
    if ((hw >= 0x6000u && hw <= 0x9fffu) || (hw >= 0xc000u && hw <= 0xcfffu)) return !((hw >> 11) & 1u);
    if ((hw & 0xfe00u) == 0xb400u) return 1; /* PUSH */
    return 0;
}

uint32_t a32_darwin_fault_kind_for(a32_guest_ctx *ctx) {
    if (!ctx) return 0;
    uint32_t pc = ctx->regs[15];
    if (ctx->fault_addr == (pc & ~1u)) return 2;
    if (ctx->bridge_fault_valid) return ctx->bridge_fault_wnr ? 1u : 0u;
    if (thumb_of(ctx)) {
        uint32_t at = pc & ~1u, hw, hw2;
        if (!read16(ctx, at, &hw)) return 0;
        if (hw >= 0xe800u) return read16(ctx, at + 2u, &hw2) ? thumb32_is_store(hw << 16 | hw2) : 0;
        return thumb16_is_store(hw);
    }
    uint32_t insn;
    return read32(ctx, pc & ~3u, &insn) ? a32_is_store(insn) : 0;
}

uint32_t a32_darwin_bkpt_imm_for(a32_guest_ctx *ctx) {
    if (!ctx) return 0;
    if (thumb_of(ctx)) {
        uint32_t hw;
        return read16(ctx, ctx->regs[15] & ~1u, &hw) ? (hw & 0xffu) : 0;
    }
    uint32_t insn;
    return read32(ctx, ctx->regs[15] & ~3u, &insn) ? (insn & 0xffffu) : 0;
}
