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
int a32_pred_writes_pc_a32(uint32_t insn);
int a32_pred_mergeable_a32(uint32_t insn);
int a32_pred_fuse_imm_shift(uint32_t type, uint32_t amount, int logical, int carry_needed, int *out_type,
                            int *out_amount);
int a32_pred_fold_addsub_imm(a32_block_buf *b, int sub, int s, int rd, int rn, uint32_t v);
/* Types: MOV 0, MVN 1, ADD 2, SUB 3, RSB 4, AND 5, ORR 6, EOR 7, BIC 8. */
int a32_pred_branchless(a32_block_buf *b, int cond, int type, int rd, int rn, int rm, int imm, uint32_t value,
                        int shift_amount, int shift_type);

#ifdef __cplusplus
}
#endif

#endif
