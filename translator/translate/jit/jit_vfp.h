/* VFP translation and the VFP register cache it works through (jit_vfp.c,
 * jit_vfp_cache.c). Register kinds: 1 S, 2 D, 3 Q; host scratch registers v0-v7. */
#ifndef A32_JIT_VFP_H
#define A32_JIT_VFP_H

#include <stdint.h>

#include "a64_emit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- register cache ---- */
void a64_emit_ldr_s_ctx(a32_block_buf *b, int h, uint32_t reg);
void a64_emit_ldr_d_ctx(a32_block_buf *b, int h, uint32_t reg);
void a64_emit_ldr_q_ctx(a32_block_buf *b, int h, uint32_t reg);
void a64_emit_str_s_ctx(a32_block_buf *b, int h, uint32_t reg);
void a64_emit_str_d_ctx(a32_block_buf *b, int h, uint32_t reg);
void a64_emit_str_q_ctx(a32_block_buf *b, int h, uint32_t reg);
/* Guest register (kind, reg) into host scratch h, through the cache. */
void vfp_ldr_ctx(a32_block_buf *b, int kind, int h, uint32_t reg);
/* Host scratch h as guest register (kind, reg), through the cache (dirty until written back). */
void vfp_str_ctx(a32_block_buf *b, int kind, int h, uint32_t reg);
int a64_vfp_src(a32_block_buf *b, int kind, uint32_t reg, int h);
void a64_vfp_commit(a32_block_buf *b, int kind, uint32_t reg, int h);
int a64_vfp_src_reg(a32_block_buf *b, int kind, uint32_t reg, int h);
int a64_vfp_dst_reg(a32_block_buf *b, int kind, uint32_t reg, int h);
/* Where (kind, reg) can be read in place: the host register of its slot, or of a wider
 * slot holding it whole with *lane its lane there (in units of its own size); else it is
 * loaded into scratch h through the cache (*lane 0). */
int a64_vfp_src_lane(a32_block_buf *b, int kind, uint32_t reg, int h, uint32_t *lane);
/* The same for a write outside a conditional region: the slot, now dirty, that holds
 * (kind, reg) exactly or as *lane of a wider register; -1 when none does (nothing done). */
int a64_vfp_dst_lane(a32_block_buf *b, int kind, uint32_t reg, uint32_t *lane);
/* Every register of regs (of one kind) cached exactly, the uncached ones loaded into free
 * slots, and a slot for register wr (-1: none) that the caller writes whole (it is not
 * loaded; a64_vfp_dst_done makes it dirty): 1 when done so, 0 when that would evict a slot
 * or split one (nothing emitted). */
int a64_vfp_cache_exact(a32_block_buf *b, int kind, const uint32_t *regs, int n, int wr);
int a64_vfp_claim_for_write(a32_block_buf *b, int kind, uint32_t reg);
/* A slot for a load straight from guest memory (outside conditional regions), with the
 * fault site of the load word described; -1 when the pinned slots hold no such register. */
int a64_vfp_claim_for_load(a32_block_buf *b, int kind, uint32_t reg);
void a32_vfp_record_preheader(a32_block_buf *b, int kind, uint32_t reg, int written);
/* The preheader of a self-loop's second pass: kinds and registers pinned to slots 0..count-1
 * and loaded, the written ones dirty, FPCR in NEON mode for the loop when asked. */
void a64_buf_start_self_loop(a32_block_buf *b, const uint8_t *kinds, const uint8_t *regs, uint32_t count,
                             uint32_t written, int switch_fpcr);
/* Exits with reason 4 at the block's start unless FPSCR's mode bits are zero; after it
 * the guarded NEON f32 operations may be used. */
void a64_vfp_preheader_fpcr_check(a32_block_buf *b);
/* Exits with reason 4 at the block's start unless the registers of mask are word-aligned;
 * after it the VFP accesses off them skip the alignment check (the loop body moves them
 * only by multiples of 4). */
void a64_vfp_preheader_align_check(a32_block_buf *b, uint32_t mask);
/* The guarded path is usable here: checked mode bits, guest FPCR, no conditional region. */
int a64_vfp_neon_f32_guard_usable(const a32_block_buf *b);
/* Vd = op(Vn, Vm) for an A64 vector f32 opcode (Q from q): under the guest's FPCR when
 * every lane of Vn and Vm is zero or of magnitude in [2^-61, 2^61] (NEON mode gives the
 * same result then), else in NEON mode. */
void a64_vfp_emit_neon_f32_guarded(a32_block_buf *b, int q, uint32_t opcode, int vd, int vn, int vm);
void a64_vfp_dst_done(a32_block_buf *b, int kind, uint32_t reg, int h, int used);
int a64_vfp_find_exact_slot(const a32_block_buf *b, int kind, uint32_t reg);
/* Writes dirty slots back; with invalidate every slot is dropped as well. */
void a64_vfp_cache_flush_mode(a32_block_buf *b, int invalidate);
void a64_vfp_emit_exit_flush(a32_block_buf *b);

/* ---- floating-point mode around Advanced SIMD arithmetic (jit_neon.c) ---- */
/* Before scalar VFP arithmetic: the host FPCR back in the guest's mode. */
void a64_vfp_guest_fp_mode(a32_block_buf *b);
/* At an exit, before a conditional region opens and before a loop's back edge. */
void a64_vfp_exit_fp_mode(a32_block_buf *b);
void a64_vfp_branch_open(a32_block_buf *b);
/* At a self-loop's back edge: FPCR as the loop body expects it (NEON mode when the
 * preheader switched it). */
void a64_vfp_loop_fp_mode(a32_block_buf *b);

/* ---- decoders: 1 when translated, 0 when refused (nothing emitted) ---- */
int a32_decode_vfp_neon_a32(a32_block_buf *b, uint32_t insn, uint32_t pc);
int a32_decode_vfp_neon_t32(a32_block_buf *b, uint32_t h1, uint32_t h2, uint32_t pc);
int a32_decode_vfp(a32_block_buf *b, uint32_t insn, uint32_t pc);
int a32_decode_neon(a32_block_buf *b, uint32_t insn, uint32_t pc);
/* VSEL, VMAXNM, VMINNM, VRINTA-M, VCVTA-M: the unconditional VFP words (0xFExxxAxx). */
int a32_decode_vfp_armv8(a32_block_buf *b, uint32_t insn);

#ifdef __cplusplus
}
#endif

#endif
