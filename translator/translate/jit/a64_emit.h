/*
 * A64 encoders: each appends exactly the listed words to a block buffer. A word is
 * written only while the buffer has room; otherwise the overflow flag is set and the
 * count stays. Register operands are host register numbers 0-31 (31 = WZR/XZR in the
 * data-processing forms, SP in address bases where the instruction says so).
 * Shift types: 0 LSL, 1 LSR, 2 ASR, 3 ROR. Conditions use the shared ARM/A64 numbering.
 */
#ifndef A32_A64_EMIT_H
#define A32_A64_EMIT_H

#include <stdint.h>

#include "jit_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A64_RET 0xD65F03C0u
/* ADD X30, X30, #4: a block's way back that skips the trampoline's chain following */
#define A64_ADD_X30_4 0x910013DEu
/* Words of the return-address-stack push of a call exit (emit_ras_push_inline). */
#define A32_RAS_PUSH_WORDS 6u
#define A64_NOP 0xD503201Fu

void a64_emit_word(a32_block_buf *b, uint32_t w);

void a64_emit_movz_w(a32_block_buf *b, int rd, uint32_t imm16, int hw);
void a64_emit_movk_w(a32_block_buf *b, int rd, uint32_t imm16, int hw);
void a64_emit_movz_x(a32_block_buf *b, int rd, uint32_t imm16, int hw);
void a64_emit_movk_x(a32_block_buf *b, int rd, uint32_t imm16, int hw);
void a64_emit_mov_imm64(a32_block_buf *b, int rd, uint64_t v);
void a64_emit_mov_w(a32_block_buf *b, int rd, int rm);
void a64_emit_mov_x(a32_block_buf *b, int rd, int rm);
void a64_emit_orr_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
void a64_emit_orn_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
void a64_emit_eor_reg_w(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
void a64_emit_mvn_reg_w(a32_block_buf *b, int rd, int rm, int shift, int amount);
void a64_emit_and_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount);
void a64_emit_bic_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount);
void a64_emit_orr_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
void a64_emit_eor_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
void a64_emit_ands_reg_x(a32_block_buf *b, int rd, int rn, int rm);
void a64_emit_add_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount);
void a64_emit_sub_reg_w(a32_block_buf *b, int s, int rd, int rn, int rm, int shift, int amount);
void a64_emit_add_reg_x(a32_block_buf *b, int rd, int rn, int rm, int shift, int amount);
/* ADD Xd, Xn, Wm, UXTB #amount (amount 0-4). */
void a64_emit_add_uxtb_x(a32_block_buf *b, int rd, int rn, int rm, int amount);
void a64_emit_add_imm_w(a32_block_buf *b, int s, int rd, int rn, uint32_t imm12, int sh);
void a64_emit_sub_imm_w(a32_block_buf *b, int s, int rd, int rn, uint32_t imm12, int sh);
void a64_emit_add_imm_x(a32_block_buf *b, int rd, int rn, uint32_t imm12, int sh);
void a64_emit_sub_imm_x(a32_block_buf *b, int rd, int rn, uint32_t imm12, int sh);
void a64_emit_adc_w(a32_block_buf *b, int s, int rd, int rn, int rm);
void a64_emit_sbc_w(a32_block_buf *b, int s, int rd, int rn, int rm);
void a64_emit_add_uxtw_x(a32_block_buf *b, int xd, int xn, int wm);
void a64_emit_ubfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms);
void a64_emit_sbfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms);
void a64_emit_bfm_w(a32_block_buf *b, int rd, int rn, int immr, int imms);
void a64_emit_ubfm_x(a32_block_buf *b, int rd, int rn, int immr, int imms);
void a64_emit_ubfx_w(a32_block_buf *b, int rd, int rn, int lsb, int width);
void a64_emit_sbfx_w(a32_block_buf *b, int rd, int rn, int lsb, int width);
void a64_emit_bfi_w(a32_block_buf *b, int rd, int rn, int lsb, int width);
void a64_emit_ubfx_x_to_w(a32_block_buf *b, int rd, int xn, int lsb, int width);
void a64_emit_bfi_x(a32_block_buf *b, int xd, int xn, int lsb, int width);
void a64_emit_lsl_imm_w(a32_block_buf *b, int rd, int rn, int n);
void a64_emit_lsr_imm_w(a32_block_buf *b, int rd, int rn, int n);
void a64_emit_asr_imm_w(a32_block_buf *b, int rd, int rn, int n);
void a64_emit_ror_imm_w(a32_block_buf *b, int rd, int rn, int n);
void a64_emit_lsr_imm_x(a32_block_buf *b, int rd, int rn, int n);
void a64_emit_shiftv_w(a32_block_buf *b, int type, int rd, int rn, int rm);
void a64_emit_clz_w(a32_block_buf *b, int rd, int rn);
void a64_emit_rbit_w(a32_block_buf *b, int rd, int rn);
void a64_emit_rev_w(a32_block_buf *b, int rd, int rn);
void a64_emit_rev16_w(a32_block_buf *b, int rd, int rn);
void a64_emit_madd_w(a32_block_buf *b, int rd, int rn, int rm, int ra);
void a64_emit_msub_w(a32_block_buf *b, int rd, int rn, int rm, int ra);
void a64_emit_umaddl_x(a32_block_buf *b, int xd, int wn, int wm, int xa);
void a64_emit_smaddl_x(a32_block_buf *b, int xd, int wn, int wm, int xa);
void a64_emit_smsubl_x(a32_block_buf *b, int xd, int wn, int wm, int xa);
void a64_emit_udiv_w(a32_block_buf *b, int rd, int rn, int rm);
void a64_emit_sdiv_w(a32_block_buf *b, int rd, int rn, int rm);
void a64_emit_crc32_w(a32_block_buf *b, int rd, int rn, int rm, int size, int c);
void a64_emit_csel_w(a32_block_buf *b, int rd, int rn, int rm, int cond);
void a64_emit_csinc_w(a32_block_buf *b, int rd, int rn, int rm, int cond);
void a64_emit_csinv_w(a32_block_buf *b, int rd, int rn, int rm, int cond);
void a64_emit_csneg_w(a32_block_buf *b, int rd, int rn, int rm, int cond);
void a64_emit_mrs_nzcv(a32_block_buf *b, int xt);
void a64_emit_msr_nzcv(a32_block_buf *b, int xt);
void a64_emit_mrs_fpcr(a32_block_buf *b, int xt);
void a64_emit_msr_fpcr(a32_block_buf *b, int xt);
void a64_emit_mrs_fpsr(a32_block_buf *b, int xt);
void a64_emit_msr_fpsr(a32_block_buf *b, int xt);

/* Branches (displacements in words, relative to the branch word). */
void a64_emit_b(a32_block_buf *b, int32_t disp);
void a64_emit_b_cond(a32_block_buf *b, int cond, int32_t disp);
void a64_emit_cbz_w(a32_block_buf *b, int nonzero, int rt, int32_t disp);
void a64_emit_cbz_x(a32_block_buf *b, int nonzero, int rt, int32_t disp);
void a64_emit_tbnz(a32_block_buf *b, int nonzero, int rt, int bit, int32_t disp);
void a64_emit_br(a32_block_buf *b, int rn);
void a64_emit_blr(a32_block_buf *b, int rn);
void a64_emit_ret(a32_block_buf *b);

/* Loads and stores with an unsigned scaled offset (byte offsets given). */
void a64_emit_ldr_imm_x(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_str_imm_x(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_ldr_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_str_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_ldrb_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_strb_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_ldrh_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_strh_imm_w(a32_block_buf *b, int rt, int rn, uint32_t off);
void a64_emit_ldp_x(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_stp_x(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_ldp_w(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_stp_w(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_stp_x_pre(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_ldp_x_post(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_stp_d_pre(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_ldp_d_post(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_stp_d(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_ldp_d(a32_block_buf *b, int rt, int rt2, int rn, int32_t off);
void a64_emit_ldar_w(a32_block_buf *b, int rt, int rn);

/* Immediates. */
void a64_emit_mov_imm32(a32_block_buf *b, int rd, uint32_t imm);
void a64_emit_mov_pc32(a32_block_buf *b, int rd, uint32_t imm);
int a64_encode_logical_imm32(uint32_t value, uint32_t *imms, uint32_t *immr);
int a64_emit_logical_imm_w(a32_block_buf *b, int opc, int rd, int rn, uint32_t imm);
/* AND/ORR/EOR/ANDS with an immediate, through w16 (or the scratch given) when it is not
 * a bitmask immediate. */
void a64_emit_logical_any_w(a32_block_buf *b, int opc, int rd, int rn, uint32_t imm, int scratch);

/* ARM shifter and flags. */
void a64_emit_shift_imm_w(a32_block_buf *b, int rd, int rm, int type, int amount, int want_carry,
                          int *carry_reg);
void a64_emit_arm_shift_reg_w(a32_block_buf *b, int rd, int rm, int rs, int type, int want_carry);
/* 1 when the host has FEAT_FlagM (RMIF, CFINV): flag updates that keep C and V are shorter. */
int a64_host_has_flagm(void);
void a64_emit_update_nz_keep_cv(a32_block_buf *b, int rd);
void a64_emit_update_nz64_keep_cv(a32_block_buf *b, int xd);
void a64_emit_update_nzc_keep_v_imm(a32_block_buf *b, int rd, int carry);
void a64_emit_update_nzc_keep_v_reg(a32_block_buf *b, int rd, int rc);
void a64_emit_logical_flags(a32_block_buf *b, int rd, int carry_known, int carry_bit, int carry_reg);
void a64_emit_set_q_cond(a32_block_buf *b, int cond);

/* Forward branches patched later; the placeholders return the word index. */
uint64_t a64_emit_b_cond_placeholder(a32_block_buf *b, int cond);
void a64_patch_b_cond(a32_block_buf *b, uint64_t index, uint64_t target);
uint64_t a64_emit_cbz_w_placeholder(a32_block_buf *b, int nonzero, int rt);
void a64_patch_cbz_w(a32_block_buf *b, uint64_t index, uint64_t target);

/* VFP register cache hooks (jit_vfp_cache.c): write dirty slots back before an access
 * or a conditional region, and before every exit. */
void a64_vfp_cache_flush(a32_block_buf *b);
/* LDP/STP between the homes of guest D<first> on (host v8.. low halves) and their context words. */
void a64_vfp_homes_transfer(a32_block_buf *b, uint32_t first, int load);
void a64_exit_writeback(a32_block_buf *b);
/* Before a guest access word that may fault: describes the slots of mask (the dirty ones)
 * for the fault path, or stores them when the block's site table is full. */
void a64_vfp_live_site(a32_block_buf *b, uint32_t mask);
/* Claims slots h1, h2 for registers reg and reg + 1 of a kind that one load fills, and
 * describes the dirty slots at the next word (a probe of the load's range, when probe is
 * set; a fault there runs the instruction on the interpreter) and at the load after it. 0,
 * with nothing claimed, where that cannot be done (inside a conditional region, a pinned
 * pass without those slots, too few free slots, a full site table). */
int a64_vfp_claim_pair_probed(a32_block_buf *b, int kind, uint32_t reg, int probe, int *h1, int *h2);
/* The next word is a guest access whose host fault is no guest fault: the instruction at the
 * word's guest pc then runs on the interpreter from the state before it (the dirty VFP slots
 * are described for the fault handler). a64_vfp_probe_room: room for that many such words. */
void a64_vfp_probe_site(a32_block_buf *b);
int a64_vfp_probe_room(const a32_block_buf *b, uint32_t sites);
/* In a fault exit: the dirty slots stored and FPCR back in the guest mode, without
 * changing the cache state of the code that follows. */
void a64_vfp_emit_fault_writeback(a32_block_buf *b);
/* Appends the block's fault-site table after its code (when it has sites). */
void a64_vfp_append_fault_table(a32_block_buf *b);
/* Words a fault exit emitted now spends on the dirty slots. */
uint32_t a64_vfp_fault_writeback_words(const a32_block_buf *b);
/* Before a guest access: the dirty slots written back when the block keeps none live. */
void a64_vfp_access_begin(a32_block_buf *b);
void a64_vfp_branch_open(a32_block_buf *b);

/* ---- exits (jit_exit.c) ---------------------------------------------------------------- */
void a64_emit_exit_branch(a32_block_buf *b, uint32_t target);
void a64_emit_exit_branch_imm(a32_block_buf *b, uint32_t target, int interworking);
void a64_emit_exit_branch_reg(a32_block_buf *b, int reg, int interworking);
void emit_ras_push_inline(a32_block_buf *b);
/* LDR X27 of the block's own record (the literal before its first word). */
void a64_emit_load_own_record(a32_block_buf *b);
void a64_emit_exit_svc(a32_block_buf *b, uint32_t next_pc, uint32_t imm);
void a64_emit_exit_undef(a32_block_buf *b, uint32_t pc);
/* A conditional branch (ARM condition cond) back to the block's start as one B.cond, where
 * the block allows it: 1 when emitted. a64_emit_cond_loop_stub: its stub and way out, after
 * the block's last word of code. */
int a64_emit_cond_self_loop(a32_block_buf *b, uint32_t cond, uint32_t target);
void a64_emit_cond_loop_stub(a32_block_buf *b);
void a64_emit_exit_bkpt(a32_block_buf *b, uint32_t pc);
void a64_emit_ret(a32_block_buf *b);

/* ---- cold area (jit_cold.c) ------------------------------------------------------------- */
void cold_emit_word(a32_block_buf *b, uint32_t w);
int cold_add_fixup(a32_block_buf *b, uint32_t src, uint32_t dst, int kind);
void emit_hot_check(a32_block_buf *b, int addr_reg, uint32_t size, uint32_t word_off);
void cold_emit_fault(a32_block_buf *b, int addr_reg, uint32_t pc, uint32_t it);
void a64_buf_flush_cold_stubs(a32_block_buf *b);

/* ---- guest memory (jit_mem.c) ------------------------------------------------------------- */
int a64_guest_base_is_address(const a32_block_buf *b, int rn, uint32_t off, int pre_writeback);
/* Host addressing modes (jit_mem.c): 1 when an access off guest register rn may address
 * through X<rn> itself (the window at 0, the direct regime). a64_emit_guest_access_off: the
 * access of the register-offset opcode (as a64_emit_guest_ldr_w and its kin emit it) at
 * W<rn> + off as [X<rn>, #off]; 1, or 0 (nothing emitted) when that form does not serve. */
int a64_host_addressing(const a32_block_buf *b, int rn);
int a64_emit_guest_access_off(a32_block_buf *b, uint32_t reg_opcode, int rt, int rn, int32_t off);
/* The same by load flag, size (1, 2 or 4) and sign; and LDP/STP of a doubleword pair (LDRD,
 * STRD: the second word alone when a load's two registers are one). */
uint32_t a64_guest_access_opcode(int load, int size, int sign);
int a64_emit_guest_access_at(a32_block_buf *b, int load, int size, int sign, int rt, int rn, int32_t off);
int a64_emit_guest_pair_off(a32_block_buf *b, int load, int rt, int rt2, int rn, int32_t off);
/* An access at W<rn> + (W<rm> << shift) as [X<rn>, W<rm>, UXTW #shift]: shift 0 or the
 * access size's; 1, or 0 (nothing emitted) where the region above the window that catches
 * such sums is not reserved or the form does not serve. */
int a64_emit_guest_access_index(a32_block_buf *b, int load, int size, int sign, int rt, int rn, int rm, int shift);
/* Literals (jit_mem.c): a32_jit_literal_value reads size bytes at guest addr for a block
 * that may rest on them (on pages without write permission), recording the dependency; 1
 * with the value, 0 when it may not. a64_emit_host_literal: LDR (literal) of the opcode
 * (LDR W/X/S/D, literal form) into rt from one or two words in the cold area; 0 when no room.
 * a64_emit_literal_load: a load of size bytes (sign-extended or not) into guest register rt
 * folded into its value; 0 (nothing emitted) when that may not be done. */
int a32_jit_literal_value(a32_block_buf *b, uint32_t addr, uint32_t size, uint64_t *value);
int a64_emit_host_literal(a32_block_buf *b, uint32_t literal_opcode, int rt, uint64_t value, int words);
int a64_emit_literal_load(a32_block_buf *b, int rt, uint32_t addr, int size, int sign);
/* W<rt> = x in one instruction where a host literal can hold it (else MOVZ/MOVK); not for
 * guest addresses a cache file relocates. */
void a64_emit_const32(a32_block_buf *b, int rt, uint32_t x);
/* Test support: accesses emitted in a host addressing mode so far; 1 when the guest pc is
 * known to wrap (its accesses keep the window's form). */
uint64_t a32_jit_host_forms(void);
uint64_t a32_jit_index_forms(void);
void a64_count_host_form(void);
uint64_t a32_jit_literals_folded(void);
/* Register exits translated with a likely target checked first (PLT entries). */
uint64_t a32_jit_exits_predicted(void);
int a32_jit_wrap_site(uint32_t pc);
void a64_emit_guest_ldr_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_str_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_ldrb_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_ldrsb_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_strb_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_ldrh_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_ldrsh_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_strh_w(a32_block_buf *b, int rt, int ra);
void a64_emit_guest_addr_x(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write);
/* The same without writing dirty VFP slots back: the caller describes them at each access
 * word with a64_vfp_live_site. */
void a64_emit_guest_addr_x_live(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write);
void a64_emit_page_cross_touch(a32_block_buf *b, int ra, int xa, uint32_t bytes, int store, int probes, int wbyte,
                               int wstatus);
void a64_emit_guest_ldrd_w(a32_block_buf *b, int rt, int rt2, int ra);
void a64_emit_guest_strd_w(a32_block_buf *b, int rt, int rt2, int ra);
void a64_emit_guest_excl_addr_x(a32_block_buf *b, int xd, int ra, uint32_t bytes, int write);
/* In the direct regime, a store of bytes at guest address w<ra> (host address x<xa>, not
 * x17) that reaches into another page touches both pages first, so that a refused page
 * faults before anything is written; the soft-TLB check covers the whole range already. */
void a64_emit_guest_store_touch(a32_block_buf *b, int ra, int xa, uint32_t bytes);
void emit_soft_tlb_check(a32_block_buf *b, int ra, uint32_t size, int write, int addr_form, int xd,
                         uint32_t opcode);
void a64_emit_ldxr_b(a32_block_buf *b, int rt, int xn);
void a64_emit_ldxr_h(a32_block_buf *b, int rt, int xn);
void a64_emit_ldxr_w(a32_block_buf *b, int rt, int xn);
void a64_emit_ldxr_x(a32_block_buf *b, int rt, int xn);
void a64_emit_stxr_b(a32_block_buf *b, int rs, int rt, int xn);
void a64_emit_stxr_h(a32_block_buf *b, int rs, int rt, int xn);
void a64_emit_stxr_w(a32_block_buf *b, int rs, int rt, int xn);
void a64_emit_stxr_x(a32_block_buf *b, int rs, int rt, int xn);
void a64_emit_clrex(a32_block_buf *b);
/* Guest LDREX/STREX bookkeeping: the reservation (host address, loaded value, size) is
 * noted in the context so that the trampoline can re-arm the host monitor after a trip
 * through the dispatcher; STREX and CLREX close it. */
void a64_emit_excl_open(a32_block_buf *b, int xaddr, int xvalue, uint32_t size);
void a64_emit_excl_close(a32_block_buf *b);
void a64_emit_dmb_ish(a32_block_buf *b);
void a64_emit_dsb_ish(a32_block_buf *b);
void a64_emit_isb(a32_block_buf *b);

/* ---- multi-instruction sequences (jit_seq.c) ---------------------------------------------- */
void a64_emit_mull(a32_block_buf *b, int sign, int acc, int setflags, int lo, int hi, int n, int m);
void a64_emit_umaal(a32_block_buf *b, int lo, int hi, int n, int m);
void a64_emit_mrs_cpsr(a32_block_buf *b, int rd);
void a64_emit_msr_cpsr_reg(a32_block_buf *b, int rn, uint32_t mask);
int a64_emit_cp15(a32_block_buf *b, uint32_t insn);
void a64_emit_strex_monitor_check(a32_block_buf *b, uint32_t pc, uint32_t bytes);
int a64_emit_ldm_stm(a32_block_buf *b, int base, uint32_t list, int load, int pre, int inc, int wb,
                     uint32_t pc_value, int uncond, int *stop);
void a64_emit_xt_add(a32_block_buf *b, int sign, int half, int rd, int rn, int rm, int rot);
void a64_emit_qaddsub(a32_block_buf *b, int rd, int rm, int rn, int sub, int dbl);
void a64_emit_ssat(a32_block_buf *b, int rd, int n, int rm, int asr, int s);
void a64_emit_usat(a32_block_buf *b, int rd, int n, int rm, int asr, int s);
void a64_emit_sat16(a32_block_buf *b, int sign, int rd, int n, int rm);
void a64_emit_smla_xy(a32_block_buf *b, int rd, int rn, int rm, int ra, int x, int y);
void a64_emit_smmla(a32_block_buf *b, int rd, int rn, int rm, int ra, int sub, int rnd);
void a64_emit_parallel_addsub(a32_block_buf *b, int type, int half, int exchange, uint32_t submask, int rd, int rn,
                              int rm);
void a64_emit_sel(a32_block_buf *b, int rd, int rn, int rm);
void a64_emit_pkh(a32_block_buf *b, int tb, int rd, int rn, int rm, int s);
void a64_emit_smlaw_y(a32_block_buf *b, int rd, int rn, int rm, int ra, int y);
void a64_emit_smlal_xy(a32_block_buf *b, int lo, int hi, int rn, int rm, int x, int y);
void a64_emit_smlad(a32_block_buf *b, int rd, int rn, int rm, int ra, int sub, int x);
void a64_emit_smlald(a32_block_buf *b, int lo, int hi, int rn, int rm, int sub, int x);
void a64_emit_usad8(a32_block_buf *b, int rd, int rn, int rm, int ra);
void a64_emit_xt_add16(a32_block_buf *b, int sign, int rd, int rn, int rm, int rot);

#ifdef __cplusplus
}
#endif

#endif
