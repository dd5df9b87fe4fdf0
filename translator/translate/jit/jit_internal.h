/*
 * Translation engine internals: the block record, the block buffer that translators
 * assemble host code into, the shared code cache, and the fixed offsets that translated
 * code, the entry trampoline and the emitters share.
 *
 * Host register contract of translated code:
 *   w0-w14 guest r0-r14, w15 next guest pc at an exit, w16 exit reason, x17 scratch,
 *   x19 guest context, x20 window base, x21-x23 scratch, x24 chained transitions,
 *   x25 soft-TLB base, w26 Thumb bit, x27 the exiting block's record (set on the way
 *   out), w28 the return-address stack's top (ctx->ras_top outside translated code),
 *   w29 the epoch translated code runs under (a stale one only makes register exits miss),
 *   x30 return address into the trampoline (blocks RET or BR, never BLR),
 *   v8-v15 (low halves) guest D0-D7 (A32_VFP_HOMES), v16-v29 the VFP register cache of
 *   one block (a self-loop over more registers than that has v8-v29 and the homes in the
 *   context, see jit_vfp_cache.c).
 */
#ifndef A32_JIT_INTERNAL_H
#define A32_JIT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"
#include "a32_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sizes ---------------------------------------------------------------------- */
#define A32_CODE_CACHE_BYTES 0x2000000ull
#define A32_CODE_PAGES 8192u
#define A32_HT_SIZE 0x20000u
#define A32_HT_MASK 0x1FFFFu
#define A32_HT_PROBES 32u
#define A32_SIDE_SIZE 0x40000u
#define A32_STAGE_PC_MAP 256u
#define A32_PENDING_BUCKETS 4096u
#define A32_BLOCK_WORDS 4096u
#define A32_COLD_WORDS 512u
#define A32_COLD_FIXUPS 128u
#define A32_MAX_EXITS 8u
/* Further guest ranges a block may run through after its first one (a Thumb block goes on
 * at the target of an unconditional branch instead of leaving there). */
#define A32_MAX_TAILS 6u
/* Guest ranges outside its code that a block's translation rests on (a recognised helper's
 * bytes, a literal folded into the code): invalidating one drops the block. */
#define A32_MAX_DEPS 4u
#define A32_SITE_STAGE 64u
/* Guest D0..D(A32_VFP_HOMES-1) live in the low halves of host v8.. (their homes) while
 * translated code runs, across every block boundary: the context holds them only outside
 * translated code (the trampoline loads them on entry and stores them on the way out; a host
 * fault's repair reads them from the signal frame). See jit_vfp_cache.c. */
#define A32_VFP_HOMES 8u
/* Words of a block's table of VFP fault sites (see jit_vfp_cache.c). */
#define A32_VFP_SITE_WORDS 768u
#define A32_PREHEADER_MAX 22u
/* Bytes before a block's first word: its record pointer (the last 8), read by the block's
 * exits on their way back to the dispatcher. */
#define A32_BLOCK_HEADER_BYTES 16u
/* Link sites a block records (direct exits and self-loop back edges, see jit_link.c). */
#define A32_MAX_SITES 24u
#define A32_SITE_LOOP 0x40u /* site kind: a self-loop back edge */
#define A32_SITE_CALL 0x80u /* flag: a call exit, whose switch word lies A32_RAS_PUSH_WORDS + 1 before */

/* Memory-access site records of translated blocks (24 bytes each), kept per block for the
 * ahead-of-time cache; 0 or a negative errno. */
int a32_aot_site_track(uint32_t block_start, const void *records, uint32_t count);
/* Whether the blocks translated for ctx keep their access-site records: only while a
 * cache file may be written from them (generation, or saving at exit with no cache read). */
static inline int a32_jit_keeps_sites(const a32_guest_ctx *ctx) {
    return ctx && (ctx->aot || (ctx->auto_aot && !ctx->aot_cache_loaded));
}
int a32_aot_site_fetch(uint32_t block_start, void *dest, uint32_t capacity, uint32_t *count);
void a32_aot_site_clear(void);
void a32_emit_sites_reset_block(uint32_t pc);
void a32_emit_sites_flush(void);

/* ---- block record ----------------------------------------------------------------- */
typedef struct a32_block_entry a32_block_entry;
struct a32_block_entry {
    uint32_t pc_key;            /* 0 = empty; pc | 1 for Thumb */
    uint32_t epoch;             /* 0 = invalid */
    uint64_t host_code;
    uint32_t slot_pc[2];
    uint32_t slot_epoch[2];
    uint64_t slot_host[2];
    a32_block_entry *slot_rec[2];
    uint32_t guest_start;
    uint32_t guest_end;
    uint32_t host_size;
    uint8_t call_flag;
    uint8_t listed;
    uint32_t ret_pc;
    uint32_t ret_epoch;
    uint64_t ret_host;
    a32_block_entry *ret_rec;
    uint64_t side_first;
    uint64_t side_count;
    uint32_t exit_pcs[A32_MAX_EXITS];
    a32_block_entry *exit_recs[A32_MAX_EXITS];
    /* the further ranges [tail_start, tail_end) the block's code was translated from;
     * [guest start, guest end) is the first one, where the block begins */
    uint32_t tail_start[A32_MAX_TAILS];
    uint32_t tail_end[A32_MAX_TAILS];
    uint32_t tail_count;
    uint32_t dep_start[A32_MAX_DEPS];
    uint32_t dep_end[A32_MAX_DEPS];
    uint32_t dep_count;
    /* link sites: word index of the branch, what it goes to when linked (a self-loop: the
     * word index of its loop head), its kind (exit slot, or A32_SITE_LOOP, | A32_SITE_CALL);
     * which are patched to their targets, and which are in the back-edge list */
    uint16_t site_word[A32_MAX_SITES];
    uint16_t site_link[A32_MAX_SITES];
    uint8_t site_kind[A32_MAX_SITES];
    uint8_t site_count;
    uint32_t site_linked;
    uint32_t site_listed;
    /* a conditional self-loop back edge (single-threaded processes): 1 + the word index of
     * its B.cond, which stands in for the loop site whose branch is at cond_edge_stub (a
     * plain back edge to the head followed by the way out); 0 when there is none */
    uint16_t cond_edge_word;
    uint16_t cond_edge_stub;
};

#define A32_ENTRY_RET_REC offsetof(a32_block_entry, ret_rec)
#define A32_ENTRY_EXIT_RECS offsetof(a32_block_entry, exit_recs)

/* Per-thread tables in the context (opaque 32-byte records there). */
typedef struct a32_ibtc_rec {
    uint32_t pc_key;
    uint32_t epoch;
    uint64_t host;
    a32_block_entry *rec;
    uint64_t unused;
} a32_ibtc_rec;

typedef struct a32_ras_rec {
    uint32_t pc_key;
    uint32_t epoch;
    uint64_t host;
    a32_block_entry *rec;
    a32_block_entry *caller;
} a32_ras_rec;

#ifndef __cplusplus
_Static_assert(sizeof(a32_ibtc_rec) == sizeof(a32_ibtc_entry), "IBTC stride");
_Static_assert(sizeof(a32_ras_rec) == sizeof(a32_ras_entry), "RAS stride");
#endif

static inline a32_ibtc_rec *a32_ctx_ibtc(a32_guest_ctx *ctx, uint32_t key) {
    return (a32_ibtc_rec *)&ctx->ibtc[(key >> 1) & (A32_IBTC_ENTRIES - 1u)];
}
static inline a32_ras_rec *a32_ctx_ras(a32_guest_ctx *ctx, uint32_t i) {
    return (a32_ras_rec *)&ctx->ras[i & (A32_RAS_ENTRIES - 1u)];
}
/* The return-address stack's top is kept as 4 x its next free entry, of which the
 * translated code uses the low byte alone: ADD Xd, X19, Wtop, UXTB #3 addresses the entry
 * (64 entries of 32 bytes) with no separate wrap, and a push or pop adds or subtracts 4. */
#define A32_RAS_TOP_STEP 4u
static inline uint32_t a32_ras_index(uint32_t top) { return (top >> 2) & (A32_RAS_ENTRIES - 1u); }
static inline uint32_t a32_ras_top_of(uint32_t index) { return (index & (A32_RAS_ENTRIES - 1u)) << 2; }
#ifndef __cplusplus
_Static_assert(A32_RAS_ENTRIES == 64u && sizeof(a32_ras_entry) == 32u, "the top's low byte addresses the stack");
#endif

typedef struct a32_side_entry {
    uint64_t host_start;
    uint64_t host_end;
    uint32_t guest_pc;
    uint32_t it_state;
} a32_side_entry;

typedef struct a32_pc_map_record {
    uint32_t word_offset;
    uint32_t guest_pc;
    uint32_t it_state;
} a32_pc_map_record;

typedef struct a32_block_lookup {
    uint64_t host;
    uint8_t call_flag;
    uint32_t guest_start;
    uint32_t guest_end;
    uint32_t host_size;
    uint32_t epoch;
} a32_block_lookup;

/* ---- context offsets used by emitted code ------------------------------------------ */
#define A32_CTX_OFF_REGS offsetof(a32_guest_ctx, regs)
#define A32_CTX_OFF_PC (offsetof(a32_guest_ctx, regs) + 60u)
#define A32_CTX_OFF_CPSR offsetof(a32_guest_ctx, cpsr)
#define A32_CTX_OFF_TLS offsetof(a32_guest_ctx, tls)
#define A32_CTX_OFF_WINDOW offsetof(a32_guest_ctx, window_base)
#define A32_CTX_OFF_EXIT offsetof(a32_guest_ctx, exit_reason)
#define A32_CTX_OFF_SVC_IMM offsetof(a32_guest_ctx, engine_scratch)
#define A32_CTX_OFF_TPIDRURW (offsetof(a32_guest_ctx, engine_scratch) + 4u)
#define A32_CTX_OFF_FAULT offsetof(a32_guest_ctx, fault_addr)
#define A32_CTX_OFF_D0 offsetof(a32_guest_ctx, vfp_d)
#define A32_CTX_OFF_FPSCR offsetof(a32_guest_ctx, fpscr)
#define A32_CTX_OFF_BLOCKED offsetof(a32_guest_ctx, sig_blocked)
#define A32_CTX_OFF_PENDING offsetof(a32_guest_ctx, sig_pending)
#define A32_CTX_OFF_FLAGS offsetof(a32_guest_ctx, trace)
#define A32_CTX_OFF_IT offsetof(a32_guest_ctx, it_state)
#define A32_CTX_OFF_NZ offsetof(a32_guest_ctx, nz_value)
#define A32_CTX_OFF_BLOCKS_EXEC offsetof(a32_guest_ctx, blocks_executed)
#define A32_CTX_OFF_CHAIN_HITS offsetof(a32_guest_ctx, chain_hits)
#define A32_CTX_OFF_CUR_BLOCK offsetof(a32_guest_ctx, engine_block)
#define A32_CTX_OFF_IBTC_HITS offsetof(a32_guest_ctx, ibtc_hits)
#define A32_CTX_OFF_RAS_HITS offsetof(a32_guest_ctx, ras_hits)
#define A32_CTX_OFF_RAS_TOP offsetof(a32_guest_ctx, ras_top)
#define A32_CTX_OFF_EXCL_HOST offsetof(a32_guest_ctx, excl_host)
#define A32_CTX_OFF_EXCL_VALUE offsetof(a32_guest_ctx, excl_value)
#define A32_CTX_OFF_EXCL_SIZE offsetof(a32_guest_ctx, excl_size)
#define A32_CTX_OFF_RAS_REC (offsetof(a32_guest_ctx, ras) + offsetof(a32_ras_rec, rec))
#define A32_CTX_OFF_IBTC_REC (offsetof(a32_guest_ctx, ibtc) + offsetof(a32_ibtc_rec, rec))

/* ---- block buffer ------------------------------------------------------------------ */
typedef struct a32_block_buf {
    uint32_t *words;
    uint64_t count;
    uint64_t cap;
    uint8_t overflow;
    /* VFP register cache: slot i is host v(8+i); kind 0 free, 1 S, 2 D, 3 Q; slots below
     * A32_VFP_HOMES are the homes of D0.. (never free, never dirty, kind 0 here) */
    uint8_t vfp_slot_kind[24];
    uint8_t vfp_slot_reg[24];
    uint8_t vfp_evict_cursor;
    /* the last word written scratch register vfp_result_h whole, as a register of kind
     * vfp_result_kind, and nothing else: 1 + its index (0: none); a store of that scratch
     * into a slot right after it writes the slot instead (no copy) */
    uint8_t vfp_result_h;
    uint8_t vfp_result_kind;
    uint64_t vfp_result_at;
    uint32_t vfp_dirty_mask;
    uint8_t vfp_pinned;
    /* the pinned loop keeps its last vfp_homes_out homes in the context (stored by its
     * preheader, loaded again by every way out) and has their registers as slots */
    uint8_t vfp_homes_out;
    uint8_t fpcr_neon_mode;
    uint8_t fpcr_switched_in_preheader;
    uint8_t saw_scalar_fp;
    uint8_t saw_neon_fp;
    uint8_t preheader_off;
    /* registers the pass accessed, for a self-loop's preheader (merged by overlap) */
    uint8_t preheader_kind[A32_PREHEADER_MAX];
    uint8_t preheader_reg[A32_PREHEADER_MAX];
    uint8_t preheader_len;
    uint32_t preheader_written_mask;
    /* pinned pass: an access the pinned slots could not serve; the pass is given up */
    uint8_t preheader_broken;
    /* the preheader checked that FPSCR's mode bits are zero: guarded NEON f32 code may run
     * under the guest's FPCR */
    uint8_t neon_f32_guard_ok;
    /* guest accesses that may fault while slots are dirty: which slots hold what there */
    uint32_t vfp_sites[A32_VFP_SITE_WORDS];
    uint32_t vfp_site_words;
    /* write dirty slots back before every guest access instead (a retry after overflow) */
    uint8_t vfp_flush_at_access;
    uint32_t open_branch_depth;
    uint32_t start_pc;
    uint32_t guest_end;
    uint8_t call_flag;
    uint8_t pending_call;
    uint8_t self_loop;
    uint32_t loop_body_start;
    uint32_t succ[A32_MAX_EXITS];
    uint32_t succ_count;
    /* further guest ranges the pass went on into (see a32_block_entry); head_end is the
     * end of the first one. in_tail: the code being emitted is past the first range, so
     * every direct exit checks for pending work and none is taken as a self-loop. */
    uint32_t tail_start[A32_MAX_TAILS];
    uint32_t tail_end[A32_MAX_TAILS];
    uint32_t tail_count;
    uint32_t head_end;
    uint8_t in_tail;
    /* the block's dependencies (see a32_block_entry) */
    uint32_t dep_start[A32_MAX_DEPS];
    uint32_t dep_end[A32_MAX_DEPS];
    uint32_t dep_count;
    /* the conditional exit the last instruction emitted (B<cond>): the word its exit
     * sequence begins at and its target, so that a Thumb block may turn it into a branch
     * to its own code for that target further on */
    uint8_t cond_exit_set;
    uint64_t cond_exit_word;
    uint32_t cond_exit_target;
    /* a register exit (a return) the block goes on past when its target is this pc key:
     * the exit emits the compare and its branch (a CBZ at inline_ret_word, inline_ret_set)
     * for the translator to land on the code that follows */
    uint32_t inline_ret_key;
    uint8_t inline_ret_set;
    uint64_t inline_ret_word;
    a32_guest_ctx *ctx;
    uint8_t thumb;
    uint8_t entry_it; /* Thumb: the IT state the block is entered in */
    uint8_t ret_pop;
    uint8_t stats;
    uint32_t cur_pc;
    /* cold area */
    uint32_t cold[A32_COLD_WORDS];
    uint64_t cold_count;
    uint32_t fix_src[A32_COLD_FIXUPS];
    uint32_t fix_dst[A32_COLD_FIXUPS];
    uint8_t fix_kind[A32_COLD_FIXUPS];
    uint64_t fix_count;
    /* access group: consecutive word accesses off one base register sharing one check */
    uint8_t group_open;
    uint8_t grp_base;
    uint8_t grp_count;
    uint32_t grp_start;
    uint32_t grp_depth;
    uint32_t grp_pc[16];
    uint32_t grp_it[16];
    int32_t grp_off[16];
    uint8_t grp_reg[16];
    uint8_t grp_store[16];
    /* emission-time MMU facts */
    uint8_t regime2;
    /* Thumb: the instruction being emitted may leave its N and Z out of NZCV (nz_defer_ok);
     * one that does sets nz_deferred to 1 + the host register holding its result */
    uint8_t nz_defer_ok;
    uint8_t nz_deferred;
    /* with nz_defer_ok: C too is read only by a fault before it is written again */
    uint8_t nz_defer_c;
    /* flag liveness: VFP and NEON instructions read every flag (a32_pred_fp_flag_free not
     * used); set for a retry after one that was taken as flag-free got refused */
    uint8_t fp_flags_exact;
    uint8_t fp_flag_free_refused;
    /* the instruction being emitted runs unconditionally and no flag is read after it (a
     * fault included) before every flag is written: it may leave the host flags changed */
    uint8_t flags_dead_after;
    /* a VCMP that left its result in the host flags ends at word fcmp_flags_end (guest pc
     * fcmp_flags_pc): a VMRS APSR_nzcv right after it finds NZCV as it would set them */
    uint64_t fcmp_flags_end;
    uint32_t fcmp_flags_pc;
    /* a VLD1 pair with write-back just before (ending at word vld_x16_at): X16 + vld_x16_off
     * is the host address of guest register vld_x16_reg */
    uint64_t vld_x16_at;
    uint32_t vld_x16_off;
    uint8_t vld_x16_reg;
    /* that pair addressed off the guest register itself (the window at 0), not X16: the
     * register stands after its write-back at the end of that pair's range */
    uint8_t vld_direct;
    /* that pair's post-indexed LD1 of two registers is word vld_ld1_word */
    uint64_t vld_ld1_word;
    /* that pair probed its range and the next one's: the next one (at guest vld_cover_pc,
     * ending vld_cover_end bytes on from X16) cannot fault; its write-back is the word
     * vld_wb_word, which adds vld_wb_len */
    uint32_t vld_cover_pc;
    uint32_t vld_cover_end;
    uint64_t vld_wb_word;
    uint32_t vld_wb_len;
    /* core registers whose word alignment a VFP access checked, since no instruction that may
     * write a core register ran (jit_vfp.c) */
    uint32_t vfp_aligned;
    /* Thumb: registers word-aligned everywhere in a self-loop's body (checked before the
     * loop is entered; the body changes them only by multiples of 4) */
    uint32_t vfp_aligned_fixed;
    /* the same, found by the first pass over a self-loop for the second one */
    uint32_t loop_align_candidates;
    /* Thumb: guest registers holding a known constant (kconst) after the instructions
     * emitted so far (kconst_mask) and before the one being emitted (kconst_live); the one
     * being emitted may note a constant when kconst_ok (it runs unconditionally) */
    /* conditional self-loop back edges may be emitted (cond_edges_ok); one was at word
     * cond_edge_at (cond_edge_pending: its stub and way out still to come at the end, with
     * the dirty VFP slots cond_edge_dirty and the pinned write-back cond_edge_pinned) */
    uint8_t cond_edges_ok;
    uint8_t cond_edge_pending;
    uint8_t cond_edge_pinned;
    uint8_t cond_edge_neon; /* the loop runs in NEON mode from its preheader: so does its way out */
    uint32_t cond_edge_dirty;
    uint64_t cond_edge_at;
    uint64_t cond_edge_stub;
    /* a register exit about to be emitted goes most likely to exit_predicted (valid when
     * exit_predict is set): a compare and a direct exit there first */
    uint8_t exit_predict;
    uint32_t exit_predicted;
    uint16_t kconst_mask;
    uint16_t kconst_live;
    uint8_t kconst_ok;
    uint32_t kconst[15];
} a32_block_buf;

/* Notes that guest register rt holds v after the instruction being emitted, where that
 * instruction runs unconditionally. */
static inline void a32_note_const(a32_block_buf *b, int rt, uint32_t v) {
    if (!b->kconst_ok || b->open_branch_depth || rt < 0 || rt > 14) return;
    b->kconst_mask = (uint16_t)(b->kconst_mask | (1u << rt));
    b->kconst[rt] = v;
}
static inline int a32_known_const(const a32_block_buf *b, int rt, uint32_t *v) {
    if (rt < 0 || rt > 14 || !(b->kconst_live & (1u << rt))) return 0;
    *v = b->kconst[rt];
    return 1;
}

void a32_block_buf_prepare(a32_block_buf *b, uint32_t *words, uint64_t cap, a32_guest_ctx *ctx,
                           uint32_t start_pc, int thumb);
/* Whether blocks translated for ctx may rest on guest bytes outside their own range: not in a
 * run that saves its translations, whose files hold blocks of one range each. */
static inline int a32_jit_deps_allowed(const a32_guest_ctx *ctx) { return ctx && !ctx->aot && !ctx->auto_aot; }
/* Records that the block rests on the guest bytes [start, end) (merged with an overlapping
 * or adjacent range); 0, or -1 when A32_MAX_DEPS ranges are taken. */
int a32_block_add_dep(a32_block_buf *b, uint32_t start, uint32_t end);

/* ---- code cache (jit_cache.c) ------------------------------------------------------- */
extern uint8_t *g_code_cache;
extern uint64_t g_code_used;
extern a32_block_entry *g_ht;
/* A bit per home slot of g_ht: set before a record takes a key whose probes start there,
 * never cleared (a clear bit: no record holds such a key, so a probe can stop at once). */
extern uint64_t g_ht_noted[];
extern uint32_t g_cache_epoch;
extern uint32_t g_jit_exec_readers;
extern uint32_t g_jit_reset_pending;
extern uint8_t g_multithreaded;
/* Code memory [host, host + len) is about to be written: a32_backend_jit_will_write, once per
 * host page while the process has one thread and no translated code ran since. */
void a32_jit_will_write(uint64_t host, uint64_t len);
/* Translated code is about to run (what a32_jit_will_write prepared may be translated by an
 * emulator again). */
void a32_jit_code_runs(void);
extern a32_block_entry g_dummy_entry;
extern uint64_t g_batch_min, g_batch_max;
extern uint32_t *g_active_ht_idx;
extern uint64_t g_active_ht_count;
extern a32_side_entry *g_side_table;
extern uint64_t g_side_table_count;
/* Counts the resets of the code space: code translated before a reset is gone. */
extern uint64_t g_code_generation;

typedef struct a32_pending_bucket {
    a32_block_entry *rec[4];
    uint8_t counter;
} a32_pending_bucket;
extern a32_pending_bucket g_pending_slot_callers[A32_PENDING_BUCKETS];
extern a32_pending_bucket g_pending_ret_callers[A32_PENDING_BUCKETS];
extern a32_pc_map_record g_stage_pc_map[A32_STAGE_PC_MAP];
extern uint64_t g_stage_pc_map_count;

static inline uint32_t a32_lowbias32(uint32_t k) {
    k ^= k >> 16;
    k *= 0x7FEB352Du;
    k ^= k >> 15;
    k *= 0x846CA68Bu;
    k ^= k >> 16;
    return k;
}

static inline void a32_ht_note(uint32_t h) {
    h &= A32_HT_MASK;
    __atomic_fetch_or(&g_ht_noted[h >> 6], UINT64_C(1) << (h & 63u), __ATOMIC_RELAXED);
}
static inline int a32_ht_noted(uint32_t h) {
    h &= A32_HT_MASK;
    return (__atomic_load_n(&g_ht_noted[h >> 6], __ATOMIC_RELAXED) >> (h & 63u)) & 1u;
}

static inline uint32_t a32_pc_key(uint32_t pc, int thumb) {
    return thumb ? ((pc & ~1u) | 1u) : (pc & ~3u);
}

void a32_jit_lock(void);
void a32_jit_unlock(void);
void a32_jit_lease_take(void);
void a32_jit_lease_release(void);
int a32_jit_batch_pending(void);
void a32_jit_clear_thread_tables(a32_guest_ctx *ctx);
void a32_jit_clear_record(a32_block_entry *r);
void a32_jit_clear_slot(a32_block_entry *r, int slot);
void a32_jit_clear_ret_slot(a32_block_entry *r);
int a32_jit_record_live(const a32_block_entry *r, uint32_t epoch);
/* Validated lock-free read: 1 when r is live at epoch with key (and host when non-zero). */
int a32_jit_validated_read(const a32_block_entry *r, uint32_t key, uint32_t epoch, uint64_t host,
                           a32_block_lookup *out);

int a32_jit_init(a32_guest_ctx *ctx);
void a32_jit_reset_cache_locked(a32_guest_ctx *ctx);
void *a32_jit_allocate_code_space_locked(a32_guest_ctx *ctx, uint64_t n);
int a32_jit_flush_batch_locked(a32_guest_ctx *ctx);
int a32_jit_flush_batch(a32_guest_ctx *ctx);
a32_block_entry *a32_jit_find_ht_entry_locked(uint32_t key, uint32_t epoch);
a32_block_entry *a32_jit_find_ht_slot_for_insert_locked(uint32_t key, uint32_t epoch, uint8_t *found);
void a32_jit_record_pc_map(uint32_t offset, uint32_t pc, uint32_t it);
uint32_t a32_jit_last_record_pc(void);
uint32_t a32_jit_last_record_itstate(void);
/* The bit above the IT state (bits 7-0) of a pc-map record's word: at a fault there, N
 * and Z are those of the context's nz_value, not yet in NZCV (Thumb only). */
#define A32_FIX_NZ 0x100u
/* 1 when a pc-map word is one the translator writes: A32 has none; Thumb an IT state
 * (0, or condition and mask with a condition other than 15) and that bit. */
static inline int a32_pc_map_word_ok(int thumb, uint32_t it) {
    if (!thumb) return it == 0;
    uint32_t st = it & 0xFFu;
    return !((it >> 9) || (st >> 4) == 0xFu || ((st == 0) != ((st & 0xFu) == 0)));
}
void a32_jit_stage_reset(void);
void a32_jit_stage_publish_locked(void);
/* pc: the block's start with bit 0 set for Thumb code, which every record's pc carries. */
void a32_jit_commit_side_table_locked(uint64_t code, uint64_t len, uint32_t pc, uint32_t it,
                                      uint64_t *first, uint64_t *count);
void a32_jit_mark_code_pages_locked(uint32_t start, uint32_t end);
/* Marks every page of [start, end). */
void a32_jit_mark_range_pages_locked(uint32_t start, uint32_t end);
/* A record published with its ranges: the page index of blocks takes it in. */
void a32_jit_index_record_locked(const a32_block_entry *r);
/* p links to t (an exit, a chaining slot, the return slot): the page index notes it. */
void a32_jit_index_link_locked(const a32_block_entry *p, const a32_block_entry *t);
/* The page index (jit_page_index.c): the live records that overlap [s, b) found through
 * the pages first..last, at most A32_PAGE_INDEX_HITS of them, or -1 where it cannot tell
 * (the caller walks every block); the links into d taken out; emptied at a reset. */
#define A32_PAGE_INDEX_HITS 1024u
int a32_jit_page_index_hits_locked(uint32_t first, uint32_t last, uint32_t s, uint32_t b, uint32_t e,
                                   a32_block_entry **hits);
void a32_jit_page_index_drop_links_locked(a32_block_entry *d, uint32_t e);
/* r is dropped (before its record is cleared): its nodes leave the index. */
void a32_jit_page_index_forget_locked(const a32_block_entry *r);
void a32_jit_page_index_reset_locked(void);
/* Whether r's ranges (the first with at least 4 bytes, the tails, the dependencies) meet [s, b). */
int a32_jit_block_overlaps(const a32_block_entry *r, uint32_t s, uint32_t b);
/* Invalidations are counted, and the last ones' ranges kept (most keep the epoch); a
 * translation made without the lock notes the count first and, before it publishes,
 * asks whether one of those since then covered its bytes (1: translate again). */
uint32_t a32_jit_code_writes_locked(void);
int a32_jit_rewritten_since_locked(uint32_t since, const a32_block_buf *b, uint32_t start);
/* The code-page bitmap: the guest pages that blocks' ranges reach into (a superset; cleared
 * at a reset). */
extern uint64_t g_code_page_bitmap[(1u << 20) / 64u];
static inline void a32_jit_mark_page_locked(uint32_t page) { g_code_page_bitmap[page / 64u] |= 1ull << (page % 64u); }
static inline int a32_jit_page_marked_locked(uint32_t page) {
    return (int)((g_code_page_bitmap[page / 64u] >> (page % 64u)) & 1u);
}

/* The callback gets a copy of each block's code as a cache file holds it (a32_jit_unlinked_copy),
 * valid during the call. */
typedef void (*a32_jit_block_cb)(uint32_t start, uint32_t end, int thumb, int call, uint64_t host,
                                 uint32_t host_words, const a32_pc_map_record *map, uint32_t map_count,
                                 void *user);
void a32_jit_iter_blocks(a32_jit_block_cb cb, void *user);

/* Test support: 0 after a32_jit_init when the region and tables exist. */
uint32_t a32_jit_current_epoch(void);

/* ---- compile and link (jit_compile.c) ---------------------------------------------- */
/* 1 when the block of key is in the table at the current epoch (lock-free probe). */
int a32_jit_block_tabled(uint32_t key);
/* Blocks of cache files waiting to be installed when first reached (jit_aot.c): whether
 * one is there for key; a32_aot_install_pending installs it (1) or leaves it to the
 * translator (0: none, or its guest bytes changed or its range is not executable). */
int a32_aot_block_pending(uint32_t key);
int a32_aot_install_pending(a32_guest_ctx *ctx, uint32_t key);
a32_block_entry *a32_jit_lookup_or_compile_entry(a32_guest_ctx *ctx, uint32_t pc, int thumb,
                                                 a32_block_entry *scratch, int leased,
                                                 a32_block_lookup *out);
void *a32_jit_compile_block(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size);
void *a32_jit_compile_block_leased(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size);
/* The one-instruction block at pc (ctx->single_step set), kept from an earlier call while
 * the code space and the guest's instruction bytes are unchanged; returned with a lease
 * held, or NULL (size 0) with ctx->exit_reason saying why (jit_step_cache.c). */
void *a32_jit_single_step_code(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size);
void a32_jit_populate_ht_entry_locked(a32_block_entry *r, uint32_t key, uint64_t code, uint32_t start,
                                      uint32_t end, uint32_t size, uint8_t call, uint64_t side_first,
                                      uint64_t side_count, uint32_t epoch, const uint32_t *words,
                                      uint64_t n);
/* The further ranges and the dependencies of the next block this thread populates
 * (consumed by it). */
void a32_jit_set_populate_tails(const uint32_t *start, const uint32_t *end, uint32_t count);
void a32_jit_set_populate_deps(const uint32_t *start, const uint32_t *end, uint32_t count);
/* The conditional back edge of the block about to be populated (from its buffer). */
void a32_jit_set_populate_cond_edge(const a32_block_buf *b);
/* The process is about to run a second thread: conditional back edges, which only the one
 * thread may have patched under it, become branches to their plain stubs (lock held, no
 * thread in translated code). */
void a32_jit_cond_edges_to_stubs_locked(void);
void a32_jit_link_slot_locked(a32_block_entry *p, int slot, a32_block_entry *t, uint32_t epoch);
void a32_jit_link_ret_slot_locked(a32_block_entry *p, a32_block_entry *t, uint32_t epoch);
int a32_jit_install_aot_block(a32_guest_ctx *ctx, uint32_t start, uint32_t end, int thumb, int call,
                              const uint32_t *words, uint32_t n, const a32_pc_map_record *recs, uint32_t m);

/* ---- links (jit_link.c) ------------------------------------------------------------- */
/* The link sites of a block's code as the scan finds them (exits by target key). */
typedef struct a32_site_scan {
    uint16_t word[A32_MAX_SITES];
    uint16_t link[A32_MAX_SITES];
    uint32_t pc[A32_MAX_SITES];
    uint8_t kind[A32_MAX_SITES];
    uint32_t count;
} a32_site_scan;
/* The words of a block's code before its table of VFP fault sites. */
uint32_t a32_jit_code_words(const uint32_t *w, uint32_t n);
/* Finds the sites of n words of code (at most A32_MAX_SITES, in order). */
int a32_jit_scan_sites(const uint32_t *w, uint32_t n, uint32_t start_pc, int thumb, a32_site_scan *out);
/* Puts the scanned sites into r (exit slots by target pc, with r's exit pcs). */
void a32_jit_set_sites_locked(a32_block_entry *r, const a32_site_scan *s, uint32_t key);
/* Lists r's self-loop back edges (emitted linked), unlinking those that may not stay so. */
void a32_jit_list_loops_locked(a32_block_entry *r);
/* Exit k of p linked to t (exit record and every site of the slot), or unlinked. */
void a32_jit_link_exit_locked(a32_block_entry *p, uint32_t k, a32_block_entry *t);
void a32_jit_unlink_exit_locked(a32_block_entry *p, uint32_t k);
/* 1 when every site of exit k of p is patched (lock-free read: a hint). */
int a32_jit_exit_linked(const a32_block_entry *p, uint32_t k);
/* Every site of r unlinked: threads running r's code leave at its next exit or back edge. */
void a32_jit_unlink_block_locked(a32_block_entry *r);
/* r's self-loop back edges linked again (after an interruption), where that is allowed. */
void a32_jit_link_loops_locked(a32_block_entry *r);
int a32_jit_loops_unlinked(const a32_block_entry *r);
/* A reset: every listed back edge unlinked and the unlinking walks waited for; once the code
 * is discarded, the list emptied. */
void a32_jit_reset_links_locked(void);
void a32_jit_reset_links_done_locked(void);
/* The dispatcher of ctx has seen that its thread was interrupted. */
void a32_jit_interrupt_seen(a32_guest_ctx *ctx);
void a32_jit_links_fork_child(void);
void a32_jit_wrap_sites_fork_child(void);
/* From now on no exit is linked and every link is undone (a debugger or the trace). */
void a32_jit_links_off(void);
/* A copy of r's words as a cache file holds them: every exit unlinked, self-loops linked. */
void a32_jit_unlinked_copy(const a32_block_entry *r, uint32_t *w, uint32_t n);

/* ---- translators -------------------------------------------------------------------- */
/* 1 for a VFP load/store without write-back or a VFP data-processing instruction (the A32
 * encoding; Thumb's with its first halfword's top nibble as the condition): they write no
 * core register, so what VFP accesses learned of core registers' alignment holds across. */
static inline int a32_vfp_keeps_core_regs(uint32_t w) {
    if ((w >> 28) == 15u || ((w >> 9) & 7u) != 5u) return 0;
    uint32_t op = (w >> 24) & 15u;
    return (op == 13u && !(w & (1u << 21))) || (op == 14u && !(w & 0x10u));
}
int a32_translate_a32_block(a32_guest_ctx *ctx, a32_block_buf *b, uint32_t start_pc);
/* Reads a guest instruction word for translation (test hook may redirect). */
uint32_t a32_jit_fetch32(a32_guest_ctx *ctx, uint32_t pc);

/* ---- dispatch (jit_dispatch.c) --------------------------------------------------------- */
/* e: the epoch the block was found under (translated code keys its register exits with it). */
typedef uint32_t (*a32_run_block_fn)(a32_guest_ctx *ctx, uint64_t host, a32_block_entry *rec,
                                     uint32_t *epoch, uint32_t e);
/* The entry trampoline, built on first use; NULL on hosts that cannot run A64 code. */
a32_run_block_fn a32_jit_trampoline(void);
uint32_t a32_jit_run_block(a32_guest_ctx *ctx, uint64_t host, a32_block_entry *rec, uint32_t *epoch, uint32_t e);
int a32_jit_build_trampoline(uint32_t *words, uint64_t cap, uint64_t *count);
int handle_guest_fault(a32_guest_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
