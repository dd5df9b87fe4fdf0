/* Interpreter core: step and run loops, flags, guest memory access, branch writes, the
 * exclusive monitor, and the CPU-state hash and equality. */
#include <signal.h>
#include <stdio.h>

#include "a32_gdb.h"
#include "a32_guest_mem.h"
#include "a32_signals.h"
#include "a32_vm32.h"
#include "interp_internal.h"

/* ---- flags and arithmetic ---- */

uint32_t i_set_nz(uint32_t cpsr, uint32_t result) {
    /* Only the two flags being recomputed are cleared, so C, V, the T bit and the rest of cpsr
       pass through untouched. */
    cpsr &= ~(CPSR_N | CPSR_Z);
    if (result & 0x80000000u) cpsr |= CPSR_N;
    if (result == 0) cpsr |= CPSR_Z;
    return cpsr;
}

/* Any nonzero carry or overflow sets its flag, and zero clears it; the old C and V never survive. */
uint32_t i_set_nzcv(uint32_t cpsr, uint32_t result, uint32_t carry, uint32_t overflow) {
    cpsr = i_set_nz(cpsr, result) & ~(CPSR_C | CPSR_V);
    if (carry) cpsr |= CPSR_C;
    if (overflow) cpsr |= CPSR_V;
    return cpsr;
}

/* Adds in 64 bits so that both flags fall out of the wide sums. Only bit 0 of carry_in counts, and
   either output pointer may be null. A subtraction a - b is a + ~b + 1: 5 - 3 gives 5 + 0xFFFFFFFC
   + 1 = 0x100000002, so result 2 and carry 1, meaning no borrow. */
uint32_t i_add_carry(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t *carry_out,
                     uint32_t *overflow) {
    uint64_t usum = (uint64_t)a + b + (carry_in & 1u);
    int64_t ssum = (int64_t)(int32_t)a + (int32_t)b + (carry_in & 1u);
    uint32_t result = (uint32_t)usum;
    if (carry_out) *carry_out = (uint32_t)(usum >> 32) & 1u;
    /* Overflow means the 32-bit result, read as signed, differs from the true sum: 0x7FFFFFFF + 1
       gives 0x80000000, which reads as -2^31 while ssum is +2^31. */
    if (overflow) *overflow = (int64_t)(int32_t)result != ssum;
    return result;
}

uint32_t i_ror32(uint32_t value, uint32_t amount) {
    amount &= 31u;
    /* A zero amount is split off because value << 32 is undefined in C. */
    return amount ? (value >> amount) | (value << (32u - amount)) : value;
}

/* Shifts by an already decoded amount, which may exceed 31; types 0 to 3 are LSL, LSR, ASR and
   ROR. Amount 0 returns the value and the incoming carry unchanged. Amounts of 32 and more get
   their own branch, since C leaves such shifts undefined. */
uint32_t i_shift_c(uint32_t value, uint32_t type, uint32_t amount, uint32_t carry_in,
                   uint32_t *carry_out) {
    uint32_t carry = carry_in & 1u;
    uint32_t result = value;
    if (amount != 0) {
        switch (type & 3u) {
        case 0:
            if (amount < 32) {
                /* The carry is the last bit shifted out: 0x80000001 shifted left by 1 gives result
                   2 and carry 1, from bit 31. */
                carry = (value >> (32 - amount)) & 1u;
                result = value << amount;
            } else {
                /* At exactly 32 the last bit out is bit 0; beyond that only zeros leave the word. */
                carry = amount == 32 ? (value & 1u) : 0;
                result = 0;
            }
            break;
        case 1:
            if (amount < 32) {
                carry = (value >> (amount - 1)) & 1u;
                result = value >> amount;
            } else {
                carry = amount == 32 ? (value >> 31) : 0;
                result = 0;
            }
            break;
        case 2:
            if (amount < 32) {
                carry = (value >> (amount - 1)) & 1u;
                result = (uint32_t)((int32_t)value >> amount);
            } else {
                /* From 32 up every result bit is a copy of the sign, and so is the carry. */
                carry = value >> 31;
                result = carry ? 0xFFFFFFFFu : 0;
            }
            break;
        default:
            result = i_ror32(value, amount);
            /* A nonzero multiple of 32 leaves the value as it is but still sets the carry from bit
               31, unlike amount 0, which keeps the old carry. */
            carry = result >> 31;
            break;
        }
    }
    if (carry_out) *carry_out = carry;
    return result;
}

/* Handles the immediate encodings in which imm5 == 0 is not a plain zero shift: LSL #0 leaves
   value and carry alone, ROR #0 is RRX, and LSR or ASR #0 means a shift by 32. Passing the zero on
   to i_shift_c would lose the last three meanings. */
uint32_t i_imm_shift_c(uint32_t value, uint32_t type, uint32_t imm5, uint32_t carry_in,
                       uint32_t *carry_out) {
    type &= 3u;
    if (imm5 == 0) {
        if (type == 0) {
            if (carry_out) *carry_out = carry_in & 1u;
            return value;
        }
        if (type == 3) { /* RRX */
            if (carry_out) *carry_out = value & 1u;
            /* The old carry enters at bit 31 while bit 0 leaves as the new one: value 3 with carry
               1 gives 0x80000001 and carry 1. */
            return (value >> 1) | ((carry_in & 1u) << 31);
        }
        imm5 = 32;
    }
    return i_shift_c(value, type, imm5, carry_in, carry_out);
}

/* Clamps to a signed range of the given width, which must be at least 1: for 8 bits, 200 becomes
   127 and -200 becomes -128. *saturated is set but never cleared, so the caller initialises it and
   can gather the result of several lanes in one flag. */
uint32_t i_sat_signed(int64_t value, uint32_t bits, int *saturated) {
    int64_t max = ((int64_t)1 << (bits - 1)) - 1;
    int64_t min = -((int64_t)1 << (bits - 1));
    if (value > max) {
        *saturated = 1;
        value = max;
    } else if (value < min) {
        *saturated = 1;
        value = min;
    }
    return (uint32_t)value; /* sign-extended; callers that pack lanes mask them */
}

/* Clamps to 0 up to 2^bits - 1: for 8 bits, 300 becomes 255 and -5 becomes 0. Width 0 is valid and
   leaves only 0. As in i_sat_signed, *saturated is only ever set. */
uint32_t i_sat_unsigned(int64_t value, uint32_t bits, int *saturated) {
    int64_t max = bits >= 32 ? (int64_t)0xFFFFFFFFu : (((int64_t)1 << bits) - 1);
    if (value > max) {
        *saturated = 1;
        value = max;
    } else if (value < 0) {
        *saturated = 1;
        value = 0;
    }
    return (uint32_t)value;
}

int a32_interp_cond_passes(uint32_t cpsr, uint32_t cond) {
    const int n = (cpsr >> 31) & 1, z = (cpsr >> 30) & 1, cf = (cpsr >> 29) & 1,
              v = (cpsr >> 28) & 1;
    int r;
    /* The upper three condition bits choose a test and bit 0 inverts it: 1011 (LT) picks n == v
       and negates it. The 111x group returns early so that 1111 is not turned into "never". */
    switch ((cond >> 1) & 7u) {
    case 0: r = z; break;
    case 1: r = cf; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = cf && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: return 1; /* AL, and 1111 */
    }
    return (cond & 1u) ? !r : r;
}

/* ---- guest memory ---- */

int i_fault(a32_guest_ctx *c, uint32_t addr) {
    /* Records the address and hands back the step code, so a handler can report a fault with a
       single return statement. */
    c->fault_addr = addr;
    c->exit_reason = A32_STEP_FAULT;
    return A32_STEP_FAULT;
}

int i_undef(a32_guest_ctx *c) {
    c->exit_reason = A32_STEP_UNDEF;
    return A32_STEP_UNDEF;
}

int i_unpredictable(a32_guest_ctx *c) { return i_undef(c); }

/* Pages that recently passed the full check, kept per thread so that they need no locking; the ctx
   field tells whose pages they are. */
_Thread_local i_page_cache i_page_ok;
const uint8_t *i_prot_bytes;

/* The runtime's range check covers mapping, limits and permission, including execute
 * permission for instruction fetches (I_KIND_EXEC is A32_ACCESS_EXEC); an access within
 * one page it lets through is remembered for the next (i_mem_ok). */
bool i_mem_ok_slow(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind) {
    if (!a32_guest_range_ok(c, addr, len, kind)) return false;
    int slot = i_kind_slot(kind);
    uint32_t page = addr >> 12;
    /* Only an access within one page may be remembered, because an entry vouches for one page: 4
       bytes at 0x1FFE end at 0x2001 and are not cached. Page 0 and kinds without a slot are also
       left out and take the full check each time. */
    if (slot >= 0 && page && page == (addr + len - 1u) >> 12 && a32_vm32_current_regime()) {
        __atomic_store_n(&i_prot_bytes, a32_vm32_prot_table(), __ATOMIC_RELAXED);
        /* Entries of another context say nothing about this one, so all of them are dropped before
           the first new one is stored. */
        if (i_page_ok.ctx != c) {
            i_page_ok.ctx = c;
            memset(i_page_ok.page, 0, sizeof i_page_ok.page);
        }
        /* Sixteen entries per kind, indexed by the low four page bits. Storing page + 1 keeps a
           zeroed entry from matching a page: page 0x12345 goes to entry 5 as 0x12346. */
        i_page_ok.page[slot][page & 15u] = page + 1u;
    }
    return true;
}

/* Where an access of len bytes at addr faults, as the kernel reports it: addr when its
 * first word is not accessible, else the first byte of the first page of the range that
 * is not (where a straddling access or a multiple transfer stops). */
uint32_t i_first_bad(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind) {
    uint32_t head = len < 4u ? len : 4u;
    if (!i_mem_ok(c, addr, head, kind)) return addr;
    /* The end is held in 64 bits so that a range reaching 4 GiB does not wrap to a small number
       and end the loop early. */
    uint64_t end = (uint64_t)addr + len;
    /* Starts at the next page boundary, as the first page was probed through the head: for 0x20
       bytes at 0x1FF8, p is 0x2000 and n is 0x18. */
    for (uint64_t p = ((uint64_t)addr | 0xFFFu) + 1u; p < end; p += 0x1000u) {
        uint64_t n = end - p < 0x1000u ? end - p : 0x1000u;
        if (!i_mem_ok(c, (uint32_t)p, (uint32_t)n, kind)) return (uint32_t)p;
    }
    /* Each probe passed, which can happen when the page's protection changed after the access
       failed; the start address is then reported. */
    return addr;
}

/* Where a single access (a word, a halfword, a doubleword of one register) of len bytes at
 * addr faults, as translated code reports it: addr when the page of its first byte refuses
 * it, else its last byte (the page it runs into refuses it, or it runs past 4 GiB). */
uint32_t i_single_bad(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind) {
    /* For 4 bytes at 0x1FFE with the first page accessible, this gives 0x2001. */
    return len > 1 && i_mem_ok(c, addr, 1, kind) ? addr + len - 1u : addr;
}

/* The copies between checked guest bytes and the interpreter: another guest thread may
 * unmap or protect the page between the check and the copy, and the host's fault on it is
 * then the guest's (its signal, where the access would have faulted before it began),
 * never the worker's. A store's bytes are reported written (translations of them go). */
bool i_copy_fault(a32_guest_ctx *c, uint32_t addr, uint32_t len, int kind) {
    i_fault(c, len <= 4u ? i_single_bad(c, addr, len, kind) : i_first_bad(c, addr, len, kind));
    /* The constant false lets the copy helpers chain this after || and report failure in the same
       expression. */
    return false;
}

bool i_copy_in_any(a32_guest_ctx *c, uint32_t addr, void *dst, uint32_t len, int kind) {
    return a32_guest_copyin_checked(c, addr, dst, len) || i_copy_fault(c, addr, len, kind);
}

bool i_copy_out_any(a32_guest_ctx *c, uint32_t addr, const void *src, uint32_t len) {
    return a32_guest_copyout_checked(c, addr, src, len) || i_copy_fault(c, addr, len, I_KIND_WRITE);
}

bool i_load_bytes(a32_guest_ctx *c, uint32_t addr, void *buf, uint32_t len) {
    /* An empty transfer succeeds without looking at the address; it also keeps len - 1 from
       wrapping in the checks below. */
    if (len == 0) return true;
    if (!i_mem_ok(c, addr, len, I_KIND_READ)) {
        /* Up to 8 bytes count as one access and longer ones as a multiple transfer. If page 0x2000
           is refused but the one before it is not, 8 bytes at 0x1FFC fault at 0x2003, while 16
           bytes at 0x1FF8 fault at 0x2000. */
        i_fault(c, len <= 8u ? i_single_bad(c, addr, len, I_KIND_READ) : i_first_bad(c, addr, len, I_KIND_READ));
        return false;
    }
    return i_copy_in(c, addr, buf, len, I_KIND_READ);
}

bool i_store_bytes(a32_guest_ctx *c, uint32_t addr, const void *buf, uint32_t len) {
    if (len == 0) return true;
    /* The whole range is checked before the copy begins, so a store refused here has written
       nothing. */
    if (!i_mem_ok(c, addr, len, I_KIND_WRITE)) {
        i_fault(c, len <= 8u ? i_single_bad(c, addr, len, I_KIND_WRITE) : i_first_bad(c, addr, len, I_KIND_WRITE));
        return false;
    }
    return i_copy_out(c, addr, buf, len);
}

/* Guest memory is little-endian, as is every host we run on. The fixed sizes are
 * i_load_bytes and i_store_bytes with the size known. */
#define LOAD_FIXED(name, type)                                                  \
    bool name(a32_guest_ctx *c, uint32_t addr, uint32_t *value) {               \
        if (!i_mem_ok(c, addr, sizeof(type), I_KIND_READ)) {                    \
            i_fault(c, i_single_bad(c, addr, sizeof(type), I_KIND_READ));       \
            return false;                                                       \
        }                                                                       \
        type v;                                                                 \
        if (!i_copy_in(c, addr, &v, sizeof v, I_KIND_READ)) return false;       \
        *value = v;                                                             \
        return true;                                                            \
    }
/* Stores keep only the low bytes of value: i_store_u8 of 0x12345678 writes 0x78. */
#define STORE_FIXED(name, type)                                                 \
    bool name(a32_guest_ctx *c, uint32_t addr, uint32_t value) {                \
        if (!i_mem_ok(c, addr, sizeof(type), I_KIND_WRITE)) {                   \
            i_fault(c, i_single_bad(c, addr, sizeof(type), I_KIND_WRITE));      \
            return false;                                                       \
        }                                                                       \
        type v = (type)value;                                                   \
        return i_copy_out(c, addr, &v, sizeof v);                               \
    }
/* The types are unsigned, so narrow loads zero-extend and a signed load must extend the result
   itself. On a fault *value keeps its old contents. */
LOAD_FIXED(i_load_u32, uint32_t)
LOAD_FIXED(i_load_u16, uint16_t)
LOAD_FIXED(i_load_u8, uint8_t)
STORE_FIXED(i_store_u32, uint32_t)
STORE_FIXED(i_store_u16, uint16_t)
STORE_FIXED(i_store_u8, uint8_t)

bool i_fetch32(a32_guest_ctx *c, uint32_t pc, uint32_t *insn) {
    /* An aligned word cannot straddle a page, so the aligned address is always the one to report. */
    uint32_t addr = pc & ~3u;
    if (!i_mem_ok(c, addr, 4, I_KIND_EXEC)) {
        i_fault(c, addr);
        return false;
    }
    return i_copy_in(c, addr, insn, 4, I_KIND_EXEC);
}

bool i_fetch16(a32_guest_ctx *c, uint32_t pc, uint32_t *half) {
    uint32_t addr = pc & ~1u;
    uint16_t h;
    if (!i_mem_ok(c, addr, 2, I_KIND_EXEC)) {
        i_fault(c, addr);
        return false;
    }
    /* Read through a 16-bit local so that the upper half of *half ends up zero. */
    if (!i_copy_in(c, addr, &h, 2, I_KIND_EXEC)) return false;
    *half = h;
    return true;
}

/* With interworking, bit 0 of the target selects Thumb or ARM state; otherwise the current state
   stays. A target of 0x8001 then sets T and continues at 0x8000. */
void i_set_pc_branch(a32_guest_ctx *c, uint32_t target, int interworking) {
    if (interworking) {
        if (target & 1u)
            c->cpsr |= CPSR_T;
        else
            c->cpsr &= ~CPSR_T;
    }
    /* Must come after the T update, since the alignment follows the new state: 0x8002 stays as it
       is in Thumb but becomes 0x8000 in ARM. */
    c->regs[15] = (c->cpsr & CPSR_T) ? (target & ~1u) : (target & ~3u);
}

/* ---- exclusive monitor ---- */

static bool excl_shape_ok(uint32_t addr, uint32_t size) {
    /* Natural alignment also keeps the access within one page, so a single host pointer covers it. */
    return (size == 1 || size == 2 || size == 4 || size == 8) && (addr & (size - 1u)) == 0;
}

/* An atomic access of a checked page, guarded (the page may go meanwhile): a load without
 * set-up where the host allows it. */
typedef struct atomic_job {
    /* Arguments and result travel in one struct because the guarded call passes a single pointer:
       p is the host address, value the input of a swap, and v the value read. */
    void *p;
    uint32_t size, value;
    uint64_t v;
} atomic_job;

#ifndef A32_GUEST_FIXUP_ACCESS
static uint64_t atomic_load_sized(const void *p, uint32_t size) {
    switch (size) {
    case 1: return __atomic_load_n((const uint8_t *)p, __ATOMIC_SEQ_CST);
    case 2: return __atomic_load_n((const uint16_t *)p, __ATOMIC_SEQ_CST);
    case 4: return __atomic_load_n((const uint32_t *)p, __ATOMIC_SEQ_CST);
    default: return __atomic_load_n((const uint64_t *)p, __ATOMIC_SEQ_CST);
    }
}

static void job_atomic_load(void *arg) {
    atomic_job *j = arg;
    j->v = atomic_load_sized(j->p, j->size);
}
#endif

/* Sizes other than 4 are treated as a byte. The old value is widened with zeros into v. */
static void job_atomic_swap(void *arg) {
    atomic_job *j = arg;
    if (j->size == 4) j->v = __atomic_exchange_n((uint32_t *)j->p, j->value, __ATOMIC_ACQ_REL);
    else j->v = __atomic_exchange_n((uint8_t *)j->p, (uint8_t)j->value, __ATOMIC_ACQ_REL);
}

/* Load half of an exclusive pair: reads atomically, records what was read with the monitor, then
   marks the reservation in the context. Returns 0, or the fault code with *value unwritten. */
static int ldrex_any(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint64_t *value) {
    if (!excl_shape_ok(addr, size)) return i_fault(c, addr);
    if (!i_mem_ok(c, addr, size, I_KIND_READ)) return i_fault(c, addr);
    atomic_job j = {a32_guest_hva(c, addr), size, 0, 0};
    uint64_t v, before;
    /* The epoch for the address is read before the load and again after the record. If it moved in
       between, the recorded value may already be stale, so both are done again. */
    do {
        before = a32_vm32_ll_epoch(addr);
#ifdef A32_GUEST_FIXUP_ACCESS
        if (a32_fixup_atomic_load(&j.v, j.p, size)) return i_fault(c, addr);
#else
        if (a32_guest_guarded(c, job_atomic_load, &j) != 0) return i_fault(c, addr);
#endif
        v = j.v;
        if (size == 8)
            a32_vm32_ll_record64(c, addr, v);
        else
            a32_vm32_ll_record(c, addr, size, (uint32_t)v);
    } while (before != a32_vm32_ll_epoch(addr));
    /* Set only once a load and its record agree; strex_any compares address and size with these
       fields. */
    c->ll_valid = 1;
    c->ll_addr = addr;
    c->ll_size = size;
    *value = v;
    return 0;
}

int do_ldrex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t *value) {
    uint64_t v = 0;
    /* An 8-byte load does not fit the 32-bit result and is refused here; do_ldrex64 serves it. */
    int r = size == 8 ? i_fault(c, addr) : ldrex_any(c, addr, size, &v);
    if (r == 0) *value = (uint32_t)v;
    return r;
}

int do_ldrex64(a32_guest_ctx *c, uint32_t addr, uint64_t *value) {
    return ldrex_any(c, addr, 8, value);
}

int t32_ldrex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t *value) {
    return do_ldrex(c, addr, size, value);
}

int t32_ldrex64(a32_guest_ctx *c, uint32_t addr, uint64_t *value) {
    return do_ldrex64(c, addr, value);
}

/* Returns the status that the instruction writes to its register: 0 when stored, 1 when not. */
static uint32_t strex_any(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint64_t value) {
    if (!excl_shape_ok(addr, size)) return 1;
    int stored = 0;
    /* Address and size must both match the load: after a 4-byte load at 0x1000, a store to 0x1004
       or a 2-byte store to 0x1000 fails without an attempt. */
    if (c->ll_valid && c->ll_addr == addr && c->ll_size == size) {
        stored = size == 8 ? a32_vm32_sc_attempt64(c, addr, value)
                           : a32_vm32_sc_attempt(c, addr, size, (uint32_t)value);
    }
    /* An attempt uses up the reservation whether or not it stored, so a second store needs a new
       exclusive load. */
    c->ll_valid = 0;
    /* Translations made from the overwritten bytes must go, but only when memory really changed. */
    if (stored) a32_vm32_copyout_invalidate_exec(c, addr, size);
    return stored ? 0 : 1;
}

uint32_t t32_strex(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t value) {
    return strex_any(c, addr, size, value);
}

uint32_t t32_strex64(a32_guest_ctx *c, uint32_t addr, uint64_t value) {
    return strex_any(c, addr, 8, value);
}

bool i_swap(a32_guest_ctx *c, uint32_t addr, uint32_t size, uint32_t value, uint32_t *old) {
    /* A swap both reads and writes, so the page must allow both before anything is touched. Only
       the word form needs alignment. */
    if ((size == 4 && (addr & 3u)) || !i_mem_ok(c, addr, size, I_KIND_READ) ||
        !i_mem_ok(c, addr, size, I_KIND_WRITE)) {
        i_fault(c, addr);
        return false;
    }
    atomic_job j = {a32_guest_hva(c, addr), size, value, 0};
    if (a32_guest_guarded(c, job_atomic_swap, &j) != 0) {
        i_fault(c, addr);
        return false;
    }
    *old = (uint32_t)j.v;
    /* Follows the exchange, so that translations of the old bytes are dropped once the new ones
       are in place. */
    a32_vm32_copyout_invalidate_exec(c, addr, size);
    return true;
}

/* ---- decoder ---- */

int i_decode(const a32_interp_decode_entry *table, size_t count, a32_guest_ctx *c, uint32_t pc,
             uint32_t insn) {
    /* The first match wins, so where patterns overlap the narrower entry has to stand earlier in
       the table. */
    for (size_t i = 0; i < count; i++) {
        if ((insn & table[i].mask) == table[i].bits) return table[i].handler(c, pc, insn);
    }
    return I_DECLINE;
}

uint64_t i_decode_index_fill(const a32_interp_decode_entry *table, size_t count, uint64_t *index, uint32_t bits,
                             uint32_t insn) {
    /* the entries whose fixed bits among the indexed ones agree with insn's */
    uint32_t at = insn & bits;
    /* Bit 63 is set even if no entry fits, so a filled index word is never zero. That leaves bits
       0 to 62 for entries, hence the limit of 63 in the loop. */
    uint64_t cand = UINT64_C(1) << 63;
    /* Only a prefilter: with bits 0xF0 and insn 0x35, an entry with mask 0xF1 and bits 0x31
       becomes a candidate on its 0x30 alone, and its low bit still has to be compared. */
    for (size_t i = 0; i < count && i < 63; i++)
        if ((at & table[i].mask) == (table[i].bits & bits)) cand |= UINT64_C(1) << i;
    /* The shift drops the zeros below the indexed field, so 0x30 under bits 0xF0 lands in word 3;
       bits must not be zero. Threads filling the same word compute the same value from the same
       table, so a relaxed store is enough. */
    __atomic_store_n(&index[at >> __builtin_ctz(bits)], cand, __ATOMIC_RELAXED);
    return cand;
}

int i_decode_find(const a32_interp_decode_entry *table, size_t count, uint64_t *index, uint32_t bits,
                  uint32_t insn) {
    return i_decode_find_inline(table, count, index, bits, insn);
}

/* Searches in the same order as i_decode, so the name belongs to the entry whose handler would be
   called first. Returns NULL for a null table or no match. */
const char *a32_interp_decode_name(const a32_interp_decode_table *table, uint32_t insn) {
    if (!table) return NULL;
    for (size_t i = 0; i < table->count; i++) {
        if ((insn & table->entries[i].mask) == table->entries[i].bits)
            return table->entries[i].name;
    }
    return NULL;
}

/* ---- step and run ---- */

static inline __attribute__((always_inline)) int step(a32_guest_ctx *c) {
    c->exit_reason = 0;
    /* State and pc are taken before the handler runs, as the instruction may change both. */
    const int thumb = (c->cpsr & CPSR_T) != 0;
    const uint32_t pc = thumb ? (c->regs[15] & ~1u) : (c->regs[15] & ~3u);
    int r = thumb ? i_thumb_step(c, pc) : i_a32_step(c, pc);
    /* An instruction that faulted or was undefined leaves the pc on itself, so signal delivery and
       the debugger see its address and it can be run again. */
    if (r == A32_STEP_UNDEF || r == A32_STEP_FAULT) c->regs[15] = pc;
    c->exit_reason = (uint32_t)r;
    return r;
}

int a32_interp_step(a32_guest_ctx *c) {
    if (!c) return A32_STEP_UNDEF;
    return step(c);
}

/* Steps through at most max instructions while control falls through. The three outputs hold pc,
   cpsr and IT state from before the last instruction executed, not after it; with max 0 they are
   all 0 and the result is A32_STEP_OK. */
int a32_interp_run_straight(a32_guest_ctx *c, uint32_t max, uint32_t *pc, uint32_t *cpsr, uint32_t *it) {
    int r = A32_STEP_OK;
    uint32_t p = 0, s = 0, i = 0;
    for (uint32_t n = 0; n < max; n++) {
        p = c->regs[15];
        s = c->cpsr;
        i = c->it_state;
        r = step(c);
        if (r >= 3) break;
        uint32_t next = c->regs[15];
        /* Stops on a change of the T bit, a backward or self branch, or a jump of more than 4
           bytes: from 0x8000, going to 0x8004 continues and going to 0x8008 ends the run. */
        if (((c->cpsr ^ s) & 0x20u) || next <= p || next - p > 4u) break;
        /* Tested after the step, so even with a signal waiting at least one instruction runs when
           max is not 0. */
        if (a32_ctx_has_deliverable_signal(c)) break;
    }
    *pc = p;
    *cpsr = s;
    *it = i;
    return r;
}

static a32_interp_syscall_fn g_syscall_handler;

void a32_interp_set_syscall_handler(a32_interp_syscall_fn fn) {
    /* Atomic because threads may be reading the pointer in serve_syscall; storing null brings back
       the linked-in entry. */
    __atomic_store_n(&g_syscall_handler, fn, __ATOMIC_SEQ_CST);
}

/* The runtime's entry is linked in by the worker; unit tests install a double instead. */
extern int a32_handle_syscall(a32_guest_ctx *ctx) __attribute__((weak));

static int serve_syscall(a32_guest_ctx *c) {
    a32_interp_syscall_fn fn = __atomic_load_n(&g_syscall_handler, __ATOMIC_SEQ_CST);
    /* An installed handler takes precedence over the linked one. A nonzero return ends
       a32_interp_run with r0 as its result, which is why the failure path below puts 1 there. */
    if (fn) return fn(c);
    if (a32_handle_syscall) return a32_handle_syscall(c);
    fputs("tarvo: system calls not available\n", stderr);
    c->regs[0] = 1;
    return 1;
}

int a32_interp_run(a32_guest_ctx *c, uint64_t budget) {
    if (!c) return A32_RUN_NO_CONTEXT;
    uint64_t steps = 0;
    for (;;) {
        /* Signals are taken between instructions, so a guest handler always starts from a complete
           register state. */
        if (a32_ctx_has_deliverable_signal(c)) a32_signals_check_pending(c);
        int r = a32_interp_step(c);
        c->blocks_executed++; /* one instruction per step: the statistics line counts them */
        switch (r) {
        case 0:
        case 1:
        case 2:
            break;
        case A32_STEP_SVC:
            c->syscalls++;
            if (serve_syscall(c) != 0) return (int)c->regs[0];
            break;
        case A32_STEP_FAULT: {
            const int sig = a32_signals_fault_signal(c, c->fault_addr);
            /* An attached debugger gets the stop in place of signal delivery. Otherwise the signal
               goes to the guest, and the run ends with an error code only if it could not be
               delivered. */
            if (c->gdb_attached) {
                a32_gdb_handle_stop(c, sig);
            } else if (a32_signals_deliver_sync(c, sig, c->fault_addr)) {
                a32_signals_check_pending(c);
            } else {
                return sig == SIGBUS ? A32_RUN_SIGBUS : A32_RUN_SIGSEGV;
            }
            break;
        }
        case A32_STEP_BKPT:
            if (c->gdb_attached) {
                /* Signal 5 is SIGTRAP; for a breakpoint the pc stands in as the fault address. */
                a32_gdb_handle_stop(c, 5);
            } else if (!a32_signals_deliver_sync(c, 5, c->regs[15])) {
                return A32_RUN_SIGTRAP;
            }
            break;
        default:
            /* Takes undefined instructions and any step code not listed above, raising signal 4,
               SIGILL. */
            if (c->gdb_attached) {
                a32_gdb_handle_stop(c, 4);
            } else if (!a32_signals_deliver_sync(c, 4, c->regs[15])) {
                if (c->trace) fprintf(stderr, "tarvo-interp: undef at pc=0x%08x\n", c->regs[15]);
                return A32_RUN_SIGILL;
            }
            break;
        }
        /* Counted after the event was handled, so system calls and delivered faults use up budget
           too. A budget of 0 means no limit, and 1 returns after the first step. */
        if (budget != 0 && ++steps >= budget) return A32_RUN_BUDGET;
    }
}

/* ---- state hash and equality ---- */

static uint64_t mix(uint64_t h, uint64_t v) {
    h ^= (h << 12) + (h >> 4) + 0x9e3779b97f4a7c15ull + v;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
}

/* Covers the same fields as a32_interp_state_equal, so equal states hash alike; a field added to
   one belongs in the other. Fields outside that set, such as it_state and the reservation, do not
   affect either. The order of mixing matters, so swapping two registers changes the input
   sequence. */
uint64_t a32_interp_state_hash(const a32_guest_ctx *c) {
    if (!c) return 0;
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 16; i++) h = mix(h, c->regs[i]);
    h = mix(h, c->cpsr);
    h = mix(h, c->fpscr);
    for (int i = 0; i < 32; i++) h = mix(h, c->vfp_d[i]);
    return h;
}

int a32_interp_state_equal(const a32_guest_ctx *a, const a32_guest_ctx *b) {
    /* A null context equals nothing, not even another null. */
    if (!a || !b) return 0;
    /* The VFP registers are compared as raw bytes, so identical NaN patterns match and +0 differs
       from -0. */
    return memcmp(a->regs, b->regs, sizeof a->regs) == 0 && a->cpsr == b->cpsr &&
           a->fpscr == b->fpscr && memcmp(a->vfp_d, b->vfp_d, sizeof a->vfp_d) == 0;
}
