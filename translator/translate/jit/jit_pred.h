/* Flag liveness, conditional-group and if-conversion predicates of the A32 translator
 * (flag masks: bit 3 N, bit 2 Z, bit 1 C, bit 0 V). */
#ifndef A32_JIT_PRED_H
#define A32_JIT_PRED_H

#include <stdint.h>

#include "jit_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t a32_pred_cond_mask(uint32_t cond);
uint32_t a32_pred_use_a32(uint32_t insn);
uint32_t a32_pred_kill_a32(uint32_t insn);
/* 1 for a VFP or Advanced SIMD instruction that reads no flag, writes none and cannot fault
 * (data processing, core register transfers); A32 encoding (Thumb: see the T32 form). */
int a32_pred_fp_flag_free_a32(uint32_t insn);
/* The same for a 32-bit Thumb instruction. */
int a32_pred_fp_flag_free_t32(uint32_t h1, uint32_t h2);
int a32_pred_writes_pc_a32(uint32_t insn);
int a32_pred_mergeable_a32(uint32_t insn);
int a32_pred_fuse_imm_shift(uint32_t type, uint32_t amount, int logical, int carry_needed, int *out_type,
                            int *out_amount);
int a32_pred_fold_addsub_imm(a32_block_buf *b, int sub, int s, int rd, int rn, uint32_t v);
/* A flag-setting logical operation on a shifted register (op: 0 AND, 1 BIC, 2 ORR, 3 ORN, 4 EOR)
 * that produces only the flags in live; the carry facts give C for the full update. */
int a32_pred_logical_reg_s1(a32_block_buf *b, a32_guest_ctx *ctx, int op, int rd, int rn, int rm, int shift,
                            int amount, int carry_known, int carry_bit, int carry_reg, uint32_t live);
/* Types: MOV 0, MVN 1, ADD 2, SUB 3, RSB 4, AND 5, ORR 6, EOR 7, BIC 8. */
int a32_pred_branchless(a32_block_buf *b, int cond, int type, int rd, int rn, int rm, int imm, uint32_t value,
                        int shift_amount, int shift_type);

#ifdef __cplusplus
}
#endif

#endif
