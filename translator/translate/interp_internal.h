/* Helpers shared by the interpreter's instruction handlers (not for outside use). */
#ifndef A32_INTERP_INTERNAL_H
#define A32_INTERP_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "a32_guest_mem.h"
#include "a32_interp.h"
#include "a32_vm32.h"

/* Handler results beyond the step codes: the encoding is not this handler's. */
#define I_DECLINE (-1)

#define I_KIND_READ A32_ACCESS_READ
#define I_KIND_WRITE A32_ACCESS_WRITE
#define I_KIND_EXEC A32_ACCESS_EXEC

#define CPSR_N 0x80000000u
#define CPSR_Z 0x40000000u
#define CPSR_C 0x20000000u
#define CPSR_V 0x10000000u
#define CPSR_Q 0x08000000u
#define CPSR_GE_SHIFT 16
#define CPSR_T 0x00000020u

#define FPSCR_QC 0x08000000u
#define FPSCR_DN 0x02000000u
#define FPSCR_FZ 0x01000000u
#define FPSCR_IDC 0x80u
#define FPSCR_IXC 0x10u
#define FPSCR_UFC 0x08u
#define FPSCR_OFC 0x04u
#define FPSCR_DZC 0x02u
#define FPSCR_IOC 0x01u

#define BITS(x, hi, lo) (((x) >> (lo)) & ((1u << ((hi) - (lo) + 1)) - 1u))
#define BIT(x, n) (((x) >> (n)) & 1u)

/* Flags and arithmetic. */
uint32_t i_set_nz(uint32_t cpsr, uint32_t result);
uint32_t i_set_nzcv(uint32_t cpsr, uint32_t result, uint32_t carry, uint32_t overflow);
uint32_t i_add_carry(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t *carry_out,
                     uint32_t *overflow);
uint32_t i_ror32(uint32_t value, uint32_t amount);
/* Shift_C with the register-amount meaning (type 0 LSL, 1 LSR, 2 ASR, 3 ROR; amount 0 keeps). */
uint32_t i_shift_c(uint32_t value, uint32_t type, uint32_t amount, uint32_t carry_in,
                   uint32_t *carry_out);
/* DecodeImmShift then Shift_C (amount 0 means 32 for LSR/ASR and RRX for ROR). */
uint32_t i_imm_shift_c(uint32_t value, uint32_t type, uint32_t imm5, uint32_t carry_in,
                       uint32_t *carry_out);
uint32_t i_sat_signed(int64_t value, uint32_t bits, int *saturated);
uint32_t i_sat_unsigned(int64_t value, uint32_t bits, int *saturated);

/* Memory. All return false after recording a fault (exit reason 5). */
/* Pages (+ 1; 0: none) each kind of access (read, write, fetch) of this thread found
 * accessible through the runtime's check, by the page's low four bits, and the context
 * they were for. An access within such a page is accessible while the page's protection
 * byte still grants the kind: every mapping, unmapping and protection change of a guest
 * page rewrites that byte (zero where nothing is mapped), so the byte answers as the full
 * check would. */
typedef struct i_page_cache {
    const a32_guest_ctx *ctx;
    uint32_t page[3][16];
} i_page_cache;
extern _Thread_local i_page_cache i_page_ok;
extern const uint8_t *i_prot_bytes;
bool i_mem_ok_slow(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind);

static inline int i_kind_slot(int kind) {
    return kind == I_KIND_READ ? 0 : kind == I_KIND_WRITE ? 1 : kind == I_KIND_EXEC ? 2 : -1;
}

/* Mapping, limits and permission (execute permission for fetches) of [addr, addr + len). */
static inline bool i_mem_ok(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind) {
    if (len == 0) return true;
    int slot = i_kind_slot(kind);
    uint32_t page = addr >> 12;
    if (slot >= 0 && page == (addr + len - 1u) >> 12 && i_page_ok.ctx == c &&
        i_page_ok.page[slot][page & 15u] == page + 1u) {
        uint8_t b = __atomic_load_n(&__atomic_load_n(&i_prot_bytes, __ATOMIC_RELAXED)[page], __ATOMIC_ACQUIRE);
        if ((b & (A32_PROTB_EOF_CUT | (uint32_t)kind)) == (uint32_t)kind) return true;
    }
    return i_mem_ok_slow(c, addr, len, kind);
}
/* The copy of bytes already checked (i_mem_ok) between guest memory and the interpreter;
 * false, with the guest's fault, when the page went meanwhile. Where the host allows it
 * (a32_guest_fixup_load), an access costs what a plain one does: the fault is recognised
 * by the faulting instruction's address in the host's fault handler. */
bool i_copy_in_any(a32_guest_ctx *c, uint32_t addr, void *dst, uint32_t len, int kind);
bool i_copy_out_any(a32_guest_ctx *c, uint32_t addr, const void *src, uint32_t len);
bool i_copy_fault(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind);
static inline bool i_copy_in(a32_guest_ctx *c, uint32_t addr, void *dst, uint32_t len, int kind) {
#ifdef A32_GUEST_FIXUP_ACCESS
    if (a32_guest_fixup_len_ok(len)) {
        if (!a32_guest_fixup_load(dst, a32_guest_hva(c, addr), len)) return true;
        (void)i_copy_fault(c, addr, len, kind);
        return false;
    }
#endif
    return i_copy_in_any(c, addr, dst, len, kind);
}
static inline bool i_copy_out(a32_guest_ctx *c, uint32_t addr, const void *src, uint32_t len) {
#ifdef A32_GUEST_FIXUP_ACCESS
    if (a32_guest_fixup_len_ok(len)) {
        if (a32_guest_fixup_store(a32_guest_hva(c, addr), src, len)) return i_copy_fault(c, addr, len, I_KIND_WRITE);
        a32_vm32_copyout_invalidate_exec(c, addr, len);
        return true;
    }
#endif
    return i_copy_out_any(c, addr, src, len);
}
bool i_load_bytes(a32_guest_ctx *c, uint32_t addr, void *buf, uint32_t len);
bool i_store_bytes(a32_guest_ctx *c, uint32_t addr, const void *buf, uint32_t len);
bool i_load_u32(a32_guest_ctx *c, uint32_t addr, uint32_t *value);
bool i_store_u32(a32_guest_ctx *c, uint32_t addr, uint32_t value);
bool i_load_u16(a32_guest_ctx *c, uint32_t addr, uint32_t *value);
bool i_store_u16(a32_guest_ctx *c, uint32_t addr, uint32_t value);
bool i_load_u8(a32_guest_ctx *c, uint32_t addr, uint32_t *value);
bool i_store_u8(a32_guest_ctx *c, uint32_t addr, uint32_t value);
bool i_fetch32(a32_guest_ctx *c, uint32_t pc, uint32_t *insn);
bool i_fetch16(a32_guest_ctx *c, uint32_t pc, uint32_t *half);
int i_fault(a32_guest_ctx *c, uint32_t addr);
uint32_t i_first_bad(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind);
uint32_t i_single_bad(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind);
int i_undef(a32_guest_ctx *c);
/* The manual leaves the encoding UNPREDICTABLE: refused like an undefined one. */
int i_unpredictable(a32_guest_ctx *c);
void i_set_pc_branch(a32_guest_ctx *c, uint32_t target, int interworking);

/* Exclusive monitor. 0 on success, 5 after recording a fault / refusal. */
int do_ldrex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t *value);
int do_ldrex64(a32_guest_ctx *c, uint32_t addr, uint64_t *value);
int t32_ldrex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t *value);
int t32_ldrex64(a32_guest_ctx *c, uint32_t addr, uint64_t *value);
uint32_t t32_strex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t value);
uint32_t t32_strex64(a32_guest_ctx *c, uint32_t addr, uint64_t value);
bool i_swap(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t value, uint32_t *old);

/* Decoder. Runs the first matching entry; I_DECLINE when no entry matches. */
int i_decode(const a32_interp_decode_entry *table, size_t count, a32_guest_ctx *c, uint32_t pc,
             uint32_t insn);
/* The index of the first entry of table (count <= 63) that insn matches, -1 for none;
 * index[(insn & bits) >> ctz(bits)] keeps the entries whose fixed bits among those (a
 * contiguous field) agree with insn's (filled on first use; a zeroed array of
 * (bits >> ctz(bits)) + 1 words). */
int i_decode_find(const a32_interp_decode_entry *table, size_t count, uint64_t *index, uint32_t bits,
                  uint32_t insn);
/* Fills the index word of insn (i_decode_find's first use of those bits). */
uint64_t i_decode_index_fill(const a32_interp_decode_entry *table, size_t count, uint64_t *index, uint32_t bits,
                             uint32_t insn);

static inline int i_decode_find_inline(const a32_interp_decode_entry *table, size_t count, uint64_t *index,
                                       uint32_t bits, uint32_t insn) {
    uint64_t cand = __atomic_load_n(&index[(insn & bits) >> __builtin_ctz(bits)], __ATOMIC_RELAXED);
    if (!cand) cand = i_decode_index_fill(table, count, index, bits, insn);
    cand &= ~(UINT64_C(1) << 63);
    while (cand) {
        int i = __builtin_ctzll(cand);
        if ((insn & table[i].mask) == table[i].bits) return i;
        cand &= cand - 1u;
    }
    return -1;
}

/* Instruction sets. */
int i_a32_step(a32_guest_ctx *c, uint32_t pc);
int i_thumb_step(a32_guest_ctx *c, uint32_t pc);
int i_t32_step_ext(a32_guest_ctx *c, uint32_t pc, uint32_t hw1, uint32_t hw2);
int i_vfp_neon(a32_guest_ctx *c, uint32_t pc, uint32_t insn, int *fault);
/* The cryptographic instructions (AES, SHA-1, SHA-256): I_DECLINE for other words. */
int i_neon_crypto(a32_guest_ctx *c, uint32_t pc, uint32_t insn);

/* Shared DSP operations (A32 and T32 forms decode into these). */
uint32_t i_clz(uint32_t v);
uint32_t i_rev(uint32_t v);
uint32_t i_rev16(uint32_t v);
uint32_t i_revsh(uint32_t v);
uint32_t i_rbit(uint32_t v);
uint32_t i_udiv(uint32_t n, uint32_t d);
uint32_t i_sdiv(uint32_t n, uint32_t d);
uint32_t i_crc32(uint32_t acc, uint32_t data, uint32_t bytes, uint32_t poly);

/* Host generic timer (platform file). */
uint64_t a32_host_counter_frequency(void);
uint64_t a32_host_virtual_counter(void);

/* Host floating-point environment around one instruction. */
typedef struct i_fenv {
    unsigned char saved[64];
} i_fenv;
void vfp_fenv_begin(a32_guest_ctx *c, i_fenv *env);
void neon_fenv_begin(a32_guest_ctx *c, i_fenv *env);
void neon_fenv_end(a32_guest_ctx *c, i_fenv *env);
double vfp_fz_in_d(a32_guest_ctx *c, double v);
double vfp_fz_out_d(a32_guest_ctx *c, double v);
float vfp_fz_in_f(a32_guest_ctx *c, float v);
float vfp_fz_out_f(a32_guest_ctx *c, float v);
uint32_t ni_f32_to_f16(uint32_t single_bits, int default_nan);
uint32_t ni_f16_to_f32(uint32_t half_bits, int default_nan);
void i_neon_lane_begin(a32_guest_ctx *c);
void i_neon_drop_lane_flags(void);

/* Roundings to integral (ARMv8 FPRounding order: ties away, even, up, down; then zero). */
#define I_ROUND_TIES_AWAY 0
#define I_ROUND_EVEN 1
#define I_ROUND_PLUS_INF 2
#define I_ROUND_MINUS_INF 3
#define I_ROUND_ZERO 4
double i_round_integral(double v, int mode);
/* Bit-level operations on a single (dbl 0) or double (dbl 1) value, with the flush and
 * default-NaN modes given (the NEON forms pass 1, 1). */
uint64_t i_fp_flush_in(a32_guest_ctx *c, uint64_t v, int dbl, int fz);
uint64_t i_fp_maxnm(a32_guest_ctx *c, uint64_t a, uint64_t b, int dbl, int min, int fz, int dn);
uint64_t i_fp_round_int(a32_guest_ctx *c, uint64_t v, int dbl, int mode, int exact, int fz, int dn);
uint32_t i_fp_to_half(a32_guest_ctx *c, uint64_t v, int dbl, int fz, int dn, int mode);
uint64_t i_half_to_fp(a32_guest_ctx *c, uint32_t h, int dbl, int dn);

/* Register file views. */
static inline uint32_t i_sreg(const a32_guest_ctx *c, uint32_t n) {
    uint64_t d = c->vfp_d[(n >> 1) & 15u];
    return (n & 1u) ? (uint32_t)(d >> 32) : (uint32_t)d;
}
static inline void i_set_sreg(a32_guest_ctx *c, uint32_t n, uint32_t v) {
    uint64_t *d = &c->vfp_d[(n >> 1) & 15u];
    if (n & 1u)
        *d = (*d & 0xFFFFFFFFu) | ((uint64_t)v << 32);
    else
        *d = (*d & 0xFFFFFFFF00000000ull) | v;
}
static inline float i_u2f(uint32_t v) {
    float f;
    memcpy(&f, &v, 4);
    return f;
}
static inline uint32_t i_f2u(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}
static inline double i_u2d(uint64_t v) {
    double d;
    memcpy(&d, &v, 8);
    return d;
}
static inline uint64_t i_d2u(double d) {
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

#endif
