/* Block lookup, translation and linking: a guest pc becomes a runnable block, found in
 * the table without the lock when possible, else translated into the thread's block
 * buffer, copied into the code space and published with its exits linked. */
#include <stdio.h>
#include <string.h>

#include "a32_backend.h"
#include "a32_gdb.h"
#include "a64_emit.h"
#include "jit_thumb.h"
#include "jit_vfp.h"
#include "a32_guest_mem.h"
#include "a32_syscall.h"
#include "a32_vm32.h"
#include "jit_divide.h"
#include "jit_hints.h"
#include "platform/a32_audio_thread.h"

void a32_emit_sites_reset_block(uint32_t pc);

static _Thread_local uint32_t stage_words[A32_BLOCK_WORDS];
static _Thread_local a32_block_buf t_buf;

/* ---- linking ------------------------------------------------------------------------------- */

void a32_jit_link_slot_locked(a32_block_entry *p, int s, a32_block_entry *t, uint32_t epoch) {
    __atomic_store_n(&p->slot_epoch[s], 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&p->slot_rec[s], NULL, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p->slot_pc[s] = t->pc_key;
    p->slot_host[s] = t->host_code;
    __atomic_store_n(&p->slot_rec[s], t, __ATOMIC_RELEASE);
    __atomic_store_n(&p->slot_epoch[s], epoch, __ATOMIC_RELEASE);
    a32_jit_index_link_locked(p, t);
}

void a32_jit_link_ret_slot_locked(a32_block_entry *p, a32_block_entry *t, uint32_t epoch) {
    __atomic_store_n(&p->ret_epoch, 0u, __ATOMIC_RELEASE);
    p->ret_pc = t->pc_key;
    p->ret_host = t->host_code;
    __atomic_store_n(&p->ret_rec, t, __ATOMIC_RELEASE);
    __atomic_store_n(&p->ret_epoch, epoch, __ATOMIC_RELEASE);
    a32_jit_index_link_locked(p, t);
}

static void bucket_insert(a32_pending_bucket *bk, a32_block_entry *r) {
    for (int i = 0; i < 4; i++)
        if (bk->rec[i] == r) return;
    for (int i = 0; i < 4; i++) {
        if (!bk->rec[i]) {
            bk->rec[i] = r;
            return;
        }
    }
    uint8_t c = bk->counter & 3u;
    bk->rec[c] = r;
    bk->counter = (uint8_t)(c + 1u);
}

static void link_chain_slot(a32_block_entry *p, a32_block_entry *t, uint32_t key, uint32_t e) {
    if (!p->slot_rec[0]) a32_jit_link_slot_locked(p, 0, t, e);
    else if (!p->slot_rec[1] && p->slot_pc[0] != key) a32_jit_link_slot_locked(p, 1, t, e);
}

static void evict_references(a32_block_entry *r, uint32_t e) {
    /* threads still running the evicted block's code leave it at its next exit */
    a32_jit_unlink_block_locked(r);
    for (uint64_t i = 0; i < g_active_ht_count; i++) {
        a32_block_entry *p = &g_ht[g_active_ht_idx[i]];
        if (p->epoch != e) continue;
        for (unsigned k = 0; k < A32_MAX_EXITS; k++)
            if (p->exit_recs[k] == r) a32_jit_unlink_exit_locked(p, k);
        for (int s = 0; s < 2; s++)
            if (p->slot_rec[s] == r) a32_jit_clear_slot(p, s);
        if (p->ret_rec == r) a32_jit_clear_ret_slot(p);
    }
}

static _Thread_local uint32_t t_tail_start[A32_MAX_TAILS], t_tail_end[A32_MAX_TAILS], t_tail_count;
static _Thread_local uint32_t t_dep_start[A32_MAX_DEPS], t_dep_end[A32_MAX_DEPS], t_dep_count;

void a32_jit_set_populate_deps(const uint32_t *start, const uint32_t *end, uint32_t count) {
    t_dep_count = count < A32_MAX_DEPS ? count : A32_MAX_DEPS;
    for (uint32_t k = 0; k < t_dep_count; k++) {
        t_dep_start[k] = start[k];
        t_dep_end[k] = end[k];
    }
}

static _Thread_local uint16_t t_cond_word, t_cond_stub;

void a32_jit_set_populate_cond_edge(const a32_block_buf *b) {
    int has = b->self_loop && b->cond_edge_stub > 0 && b->cond_edge_at < 0xFFFFu && b->cond_edge_stub < 0xFFFFu;
    t_cond_word = (uint16_t)(has ? b->cond_edge_at + 1u : 0u);
    t_cond_stub = (uint16_t)(has ? b->cond_edge_stub : 0u);
}

void a32_jit_set_populate_tails(const uint32_t *start, const uint32_t *end, uint32_t count) {
    t_tail_count = count < A32_MAX_TAILS ? count : A32_MAX_TAILS;
    for (uint32_t k = 0; k < t_tail_count; k++) {
        t_tail_start[k] = start[k];
        t_tail_end[k] = end[k];
    }
}

void a32_jit_populate_ht_entry_locked(a32_block_entry *r, uint32_t key, uint64_t code, uint32_t start,
                                      uint32_t end, uint32_t size, uint8_t call, uint64_t side_first,
                                      uint64_t side_count, uint32_t e, const uint32_t *words, uint64_t n) {
    int thumb = (int)(key & 1u);
    uint32_t mask = thumb ? ~1u : ~3u;
    int in_table = g_ht && r >= g_ht && r < g_ht + A32_HT_SIZE;
    if (in_table) a32_jit_page_index_forget_locked(r);
    if (e && a32_jit_record_live(r, e)) {
        if (r->pc_key != key && r->pc_key) evict_references(r, e);
        else a32_jit_unlink_block_locked(r); /* its code is replaced: threads in it leave */
    }
    a32_jit_clear_record(r);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t tails = t_tail_count;
    t_tail_count = 0;
    for (uint32_t k = 0; k < tails; k++) {
        r->tail_start[k] = t_tail_start[k];
        r->tail_end[k] = t_tail_end[k];
    }
    r->tail_count = tails;
    uint32_t deps = t_dep_count;
    t_dep_count = 0;
    for (uint32_t k = 0; k < deps; k++) {
        r->dep_start[k] = t_dep_start[k];
        r->dep_end[k] = t_dep_end[k];
    }
    r->dep_count = deps;
    r->cond_edge_word = t_cond_word;
    r->cond_edge_stub = t_cond_stub;
    t_cond_word = t_cond_stub = 0;
    r->guest_start = start;
    r->guest_end = end;
    r->host_size = size;
    r->call_flag = call;
    r->side_first = side_first;
    r->side_count = side_count;
    /* host code is needed by links made below; the record stays invisible until the
     * pc key and epoch are published last */
    __atomic_store_n(&r->host_code, code, __ATOMIC_RELEASE);
    if (e && in_table) {
        if (!r->listed && g_active_ht_count < A32_HT_SIZE) {
            g_active_ht_idx[g_active_ht_count++] = (uint32_t)(r - g_ht);
            r->listed = 1;
        }
        a32_jit_mark_code_pages_locked(start, end);
        for (uint32_t k = 0; k < tails; k++) a32_jit_mark_code_pages_locked(r->tail_start[k], r->tail_end[k]);
        for (uint32_t k = 0; k < deps; k++) a32_jit_mark_range_pages_locked(r->dep_start[k], r->dep_end[k]);
        a32_jit_index_record_locked(r);
    }
    /* The block's code begins with its record (the literal its exits load). */
    if (code) {
        a32_block_entry *self = in_table ? r : &g_dummy_entry;
        memcpy(a32_backend_jit_writable((void *)(uintptr_t)(code - 8u)), &self, sizeof self);
    }
    /* Link sites: each exit linked to its target where that is translated, the self-loop
     * back edges listed. */
    a32_site_scan sites;
    sites.count = 0;
    if (words && n) (void)a32_jit_scan_sites(words, (uint32_t)n, start, thumb, &sites);
    a32_jit_set_sites_locked(r, &sites, key);
    if (e && in_table) a32_jit_list_loops_locked(r);
    for (uint32_t k = 0; k < A32_MAX_EXITS; k++) {
        uint32_t target = r->exit_pcs[k];
        if (!e || !target || !in_table) continue;
        if (target == key) {
            a32_jit_link_exit_locked(r, k, r);
            continue;
        }
        a32_block_entry *t = a32_jit_find_ht_entry_locked(target, e);
        if (t && t != r && a32_gdb_has_breakpoint(target)) {
            /* a debugger breakpoint is checked by the dispatcher: this exit must return there */
        } else if (t && t != r) {
            a32_jit_link_exit_locked(r, k, t);
            link_chain_slot(r, t, target, e);
        } else if (!t) {
            bucket_insert(&g_pending_slot_callers[a32_lowbias32(target) & 0xFFFu], r);
        }
    }
    if (end > start && (call & 1u)) {
        uint32_t rk = (end & mask) | (uint32_t)thumb;
        r->ret_pc = rk;
        a32_block_entry *t = a32_jit_find_ht_entry_locked(rk, e);
        if (t && t != r) a32_jit_link_ret_slot_locked(r, t, e);
        else if (e && rk) bucket_insert(&g_pending_ret_callers[a32_lowbias32(rk) & 0xFFFu], r);
    }
    if (e && key && in_table && !a32_gdb_has_breakpoint(key)) {
        uint32_t bi = a32_lowbias32(key) & 0xFFFu;
        a32_pending_bucket *bk = &g_pending_slot_callers[bi];
        for (int i = 0; i < 4; i++) {
            a32_block_entry *p = bk->rec[i];
            if (!p || p == r || p->epoch != e) continue;
            int linked = 0;
            for (unsigned k = 0; k < A32_MAX_EXITS; k++) {
                if (p->exit_pcs[k] == key && !p->exit_recs[k]) {
                    a32_jit_link_exit_locked(p, k, r);
                    linked = 1;
                }
            }
            if (linked) {
                /* r is not yet published: link by hand with its coming key */
                if (!p->slot_rec[0] || (!p->slot_rec[1] && p->slot_pc[0] != key)) {
                    int s = !p->slot_rec[0] ? 0 : 1;
                    __atomic_store_n(&p->slot_epoch[s], 0u, __ATOMIC_RELEASE);
                    p->slot_pc[s] = key;
                    p->slot_host[s] = code;
                    __atomic_store_n(&p->slot_rec[s], r, __ATOMIC_RELEASE);
                    __atomic_store_n(&p->slot_epoch[s], e, __ATOMIC_RELEASE);
                    a32_jit_index_link_locked(p, r);
                }
            }
        }
        a32_pending_bucket *rb = &g_pending_ret_callers[bi];
        for (int i = 0; i < 4; i++) {
            a32_block_entry *p = rb->rec[i];
            if (!p || p == r || p->epoch != e || !(p->call_flag & 1u) || p->ret_pc != key || p->ret_rec) continue;
            __atomic_store_n(&p->ret_epoch, 0u, __ATOMIC_RELEASE);
            p->ret_host = code;
            __atomic_store_n(&p->ret_rec, r, __ATOMIC_RELEASE);
            __atomic_store_n(&p->ret_epoch, e, __ATOMIC_RELEASE);
            a32_jit_index_link_locked(p, r);
            rb->rec[i] = NULL;
        }
    }
    if (key) a32_ht_note(a32_lowbias32(key));
    __atomic_store_n(&r->pc_key, key, __ATOMIC_RELEASE);
    __atomic_store_n(&r->host_code, code, __ATOMIC_RELEASE);
    __atomic_store_n(&r->epoch, e, __ATOMIC_RELEASE);
}

/* ---- translation ---------------------------------------------------------------------------- */

static int exec_readonly(a32_guest_ctx *ctx, uint32_t p, uint32_t s) {
    return a32_guest_range_ok(ctx, p, s, A32_ACCESS_EXEC) && !a32_guest_range_ok(ctx, p, s, A32_ACCESS_WRITE);
}

/* The registers a self-loop's preheader pins, and whether it switches to NEON mode. */
typedef struct preheader_plan {
    uint8_t kind[A32_PREHEADER_MAX];
    uint8_t reg[A32_PREHEADER_MAX];
    uint32_t len;
    uint32_t written;
    int neon_mode;
    int fpscr_check; /* mixed NEON and scalar code: check the mode bits, then guard */
    uint32_t align_mask; /* Thumb: VFP bases checked for word alignment before the loop */
} preheader_plan;

/* 1 while a block is translated again with VFP and NEON instructions read as flag readers. */
static _Thread_local int t_fp_flags_exact;

static int one_pass(a32_guest_ctx *ctx, uint32_t q, int thumb, uint32_t it, int untabled,
                    const preheader_plan *plan, int flush_at_access) {
    a32_block_buf *b = &t_buf;
    a32_emit_sites_reset_block(q);
    a32_jit_stage_reset();
    a32_jit_record_pc_map(0, q, it);
    a32_block_buf_prepare(b, stage_words, A32_BLOCK_WORDS, ctx, q, thumb);
    b->preheader_off = (uint8_t)(untabled != 0);
    b->entry_it = (uint8_t)(thumb ? it : 0);
    b->regime2 = (uint8_t)(a32_vm32_current_regime() == A32_REGIME_SOFT && a32_vm32_tlb_base != NULL);
    b->vfp_flush_at_access = (uint8_t)(flush_at_access != 0);
    b->fp_flags_exact = (uint8_t)t_fp_flags_exact;
    /* one thread only: no other can run a conditional back edge while it is patched */
    b->cond_edges_ok = (uint8_t)(a32_jit_deps_allowed(ctx) && !__atomic_load_n(&g_multithreaded, __ATOMIC_ACQUIRE) &&
                                 !ctx->gdb_attached && !ctx->single_step);
    if (plan && plan->align_mask) a64_vfp_preheader_align_check(b, plan->align_mask);
    if (plan && plan->fpscr_check) a64_vfp_preheader_fpcr_check(b);
    if (plan) a64_buf_start_self_loop(b, plan->kind, plan->reg, plan->len, plan->written, plan->neon_mode);
    a32_divide_match dm;
    /* a division helper: its result first, its own code for a zero divisor after it */
    if (!plan && !untabled && !it && a32_jit_deps_allowed(ctx) && !ctx->gdb_attached &&
        a32_divide_recognise(ctx, q, thumb, &dm))
        (void)a32_emit_divide(b, &dm, q, 0);
    int ok = thumb ? a32_translate_t32_block(ctx, b, q | 1u) : a32_translate_a32_block(ctx, b, q);
    if (ok) a64_emit_cond_loop_stub(b);
    if (ok) a64_buf_flush_cold_stubs(b);
    if (ok) a64_vfp_append_fault_table(b);
    return ok;
}

/* Translates the block at q. A block that branches back to its own start is translated a
 * second time with a preheader when it uses VFP registers or NEON-only floating point:
 * the registers then stay in host registers (and FPCR in NEON mode) across iterations.
 * A second pass that cannot keep that promise is replaced by a plain one. */
static int translate_passes(a32_guest_ctx *ctx, uint32_t q, int thumb, uint32_t it, int untabled);

static int translate_pass(a32_guest_ctx *ctx, uint32_t q, int thumb, uint32_t it, int untabled) {
    uint64_t t0 = (ctx && ctx->stats) ? a32_host_monotonic_ns() : 0;
    t_fp_flags_exact = 0;
    int ok = translate_passes(ctx, q, thumb, it, untabled);
    /* a VFP or NEON instruction taken as flag-free was refused: its exit hands the
     * interpreter flags that may have been left out; translated again with exact flags */
    if (ok && t_buf.fp_flag_free_refused) {
        t_fp_flags_exact = 1;
        ok = translate_passes(ctx, q, thumb, it, untabled);
        t_fp_flags_exact = 0;
    }
    if (ctx && ctx->stats) ctx->ns_translate += a32_host_monotonic_ns() - t0;
    return ok;
}

static int translate_passes(a32_guest_ctx *ctx, uint32_t q, int thumb, uint32_t it, int untabled) {
    a32_block_buf *b = &t_buf;
    int ok = one_pass(ctx, q, thumb, it, untabled, NULL, 0);
    if (ok && !b->overflow && b->self_loop && !untabled) {
        preheader_plan plan;
        memset(&plan, 0, sizeof plan);
        if (!b->preheader_off) {
            plan.len = b->preheader_len;
            memcpy(plan.kind, b->preheader_kind, sizeof plan.kind);
            memcpy(plan.reg, b->preheader_reg, sizeof plan.reg);
            plan.written = b->preheader_written_mask;
        }
        plan.neon_mode = b->saw_neon_fp && !b->saw_scalar_fp;
        if (thumb && !it && !b->preheader_off) plan.align_mask = b->loop_align_candidates;
        /* translated while FPSCR's mode bits and the IT bits are zero: built for that case */
        plan.fpscr_check = b->saw_neon_fp && b->saw_scalar_fp && !b->preheader_off && ctx &&
                           !(ctx->fpscr & 0x07C00000u) && !(ctx->cpsr & 0x0600FC00u);
        if (plan.len || plan.neon_mode) {
            ok = one_pass(ctx, q, thumb, it, untabled, &plan, 0);
            if (!ok || b->overflow || b->preheader_broken || !b->self_loop)
                ok = one_pass(ctx, q, thumb, it, untabled, NULL, 0);
        }
    }
    /* the live slots' fault stubs and site table cost room: without them it may fit */
    if (ok && b->overflow) ok = one_pass(ctx, q, thumb, it, untabled, NULL, 1);
    return ok;
}

/* Publishes the block just translated into t_buf for key at epoch e (lock held). */
static a32_block_entry *publish_locked(a32_guest_ctx *ctx, uint32_t q, uint32_t key, uint32_t it, int leased) {
    a32_block_buf *b = &t_buf;
    uint64_t bytes = b->count * 4u;
    uint8_t *code = a32_jit_allocate_code_space_locked(ctx, bytes + A32_BLOCK_HEADER_BYTES);
    if (!code) return NULL;
    code += A32_BLOCK_HEADER_BYTES;
    memcpy(a32_backend_jit_writable(code), b->words, (size_t)bytes);
    a32_jit_stage_publish_locked();
    uint64_t side_first = 0, side_count = 0;
    a32_jit_commit_side_table_locked((uint64_t)(uintptr_t)code, bytes, key, it, &side_first, &side_count);
    if (g_multithreaded && leased) (void)a32_jit_flush_batch_locked(ctx);
    uint32_t g = b->guest_end > q ? b->guest_end : q + 4u;
    uint32_t e2 = g_cache_epoch;
    a32_block_entry *r = a32_jit_find_ht_slot_for_insert_locked(key, e2, NULL);
    if (!r) r = &g_ht[a32_lowbias32(key) & A32_HT_MASK];
    a32_jit_set_populate_tails(b->tail_start, b->tail_end, b->tail_count);
    a32_jit_set_populate_deps(b->dep_start, b->dep_end, b->dep_count);
    a32_jit_set_populate_cond_edge(b);
    a32_jit_populate_ht_entry_locked(r, key, (uint64_t)(uintptr_t)code, q, g, (uint32_t)bytes, b->call_flag,
                                     side_first, side_count, e2, b->words, b->count);
    if (ctx) ctx->blocks_compiled++;
    return r;
}

static int translate_pass(a32_guest_ctx *ctx, uint32_t q, int thumb, uint32_t it, int untabled);
static int exec_readonly(a32_guest_ctx *ctx, uint32_t p, uint32_t s);

/* Translates up to 15 statically known successors of a block just published (direct
 * exit targets and the return address of a call) while the code is read-only and the
 * process single-threaded. Called and returns with the lock held; never resets the
 * cache and never faults: any trouble ends the prefetch. */
static void prefetch_successors(a32_guest_ctx *ctx, int thumb, const a32_block_entry *first) {
    uint32_t mask = thumb ? ~1u : ~3u, s = thumb ? 2u : 4u;
    uint32_t work[16];
    uint32_t n = 0, pos = 0;
    work[n++] = first->guest_start;
    uint32_t cand[A32_MAX_EXITS + 1];
    uint32_t nc = 0;
    for (uint32_t k = 0; k < t_buf.succ_count; k++) cand[nc++] = t_buf.succ[k];
    if ((first->call_flag & 1u) && first->guest_end > first->guest_start) cand[nc++] = first->guest_end;
    for (;;) {
        uint32_t e = g_cache_epoch;
        for (uint32_t k = 0; k < nc && n < 16; k++) {
            uint32_t c = cand[k];
            if (c + 0x10000u < 0x11000u) continue;
            uint32_t q = c & mask;
            int dup = 0;
            for (uint32_t j = 0; j < n; j++) dup |= work[j] == q;
            if (dup || a32_jit_find_ht_entry_locked(q | (uint32_t)thumb, e) || !exec_readonly(ctx, q, s)) continue;
            work[n++] = q;
        }
        if (++pos >= n) return;
        uint32_t q = work[pos], key = q | (uint32_t)thumb;
        if (g_code_used >= 0x1FFC001u || g_side_table_count >= 0x3FF01u ||
            !a32_jit_find_ht_slot_for_insert_locked(key, e, NULL))
            return;
        if (a32_jit_find_ht_entry_locked(key, e)) {
            nc = 0;
            continue;
        }
        const uint32_t writes = a32_jit_code_writes_locked();
        a32_jit_unlock();
        int ok = translate_pass(ctx, q, thumb, 0, 0);
        a32_jit_lock();
        if (!ok || t_buf.overflow || g_cache_epoch != e || a32_jit_rewritten_since_locked(writes, &t_buf, q)) {
            a32_emit_sites_reset_block(q);
            return;
        }
        nc = 0;
        if (a32_jit_find_ht_entry_locked(key, e)) {
            a32_emit_sites_reset_block(q);
            continue;
        }
        a32_block_entry *r = publish_locked(ctx, q, key, 0, 1);
        if (!r) return;
        for (uint32_t k = 0; k < t_buf.succ_count; k++) cand[nc++] = t_buf.succ[k];
        if ((r->call_flag & 1u) && r->guest_end > r->guest_start) cand[nc++] = r->guest_end;
    }
}

int a32_jit_block_tabled(uint32_t key) {
    if (!g_code_cache || !key) return 0;
    if (!a32_ht_noted(a32_lowbias32(key))) return a32_aot_block_pending(key);
    int found = 0;
    a32_jit_lease_take();
    uint32_t e = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
    if (e) {
        uint32_t h = a32_lowbias32(key);
        for (uint32_t i = 0; i < 4 && !found; i++) {
            a32_block_lookup l;
            found = a32_jit_validated_read(&g_ht[(h + i) & A32_HT_MASK], key, e, 0, &l);
        }
    }
    a32_jit_lease_release();
    return found || a32_aot_block_pending(key);
}

a32_block_entry *a32_jit_lookup_or_compile_entry(a32_guest_ctx *ctx, uint32_t pc, int thumb,
                                                 a32_block_entry *scratch, int leased,
                                                 a32_block_lookup *out) {
    uint32_t mask = thumb ? ~1u : ~3u;
    uint32_t key = (pc & mask) | (uint32_t)(thumb != 0);
    uint32_t p = pc & mask;
    int untabled = 0;
    if (!g_code_cache) return NULL;
    if (thumb && ctx && (ctx->it_state & 0xFu) && (ctx->it_state >> 4) != 0xFu) untabled = 1;
    else {
        if (ctx) ctx->it_state = 0;
        untabled = ctx && ctx->single_step;
    }
    if (!untabled && key && a32_ht_noted(a32_lowbias32(key))) {
        a32_jit_lease_take();
        uint32_t e = __atomic_load_n(&g_cache_epoch, __ATOMIC_ACQUIRE);
        if (e) {
            uint32_t h = a32_lowbias32(key);
            for (uint32_t i = 0; i < 4; i++) {
                a32_block_entry *r = &g_ht[(h + i) & A32_HT_MASK];
                a32_block_lookup l;
                if (!a32_jit_validated_read(r, key, e, 0, &l)) continue;
                if (leased && a32_jit_batch_pending()) break;
                if (out) *out = l;
                if (!leased) a32_jit_lease_release();
                return r;
            }
        }
        a32_jit_lease_release();
    }
    a32_jit_lock();
    uint32_t e = g_cache_epoch;
    if (!untabled) {
        a32_block_entry *r = a32_jit_find_ht_entry_locked(key, e);
        if (r) {
            if (leased && a32_jit_batch_pending()) (void)a32_jit_flush_batch_locked(ctx);
            if (out) (void)a32_jit_validated_read(r, key, e, 0, out);
            if (leased) __atomic_add_fetch(&g_jit_exec_readers, 1u, __ATOMIC_SEQ_CST);
            a32_jit_unlock();
            return r;
        }
    }
    uint32_t s = thumb ? 2u : 4u;
    if (!a32_jit_range_executable(ctx, p, s)) {
        if (ctx) {
            ctx->fault_addr = p;
            ctx->exit_reason = A32_EXIT_FAULT;
        }
        a32_jit_unlock();
        return NULL;
    }
    if (!untabled && !a32_jit_find_ht_slot_for_insert_locked(key, e, NULL)) {
        a32_jit_reset_cache_locked(ctx);
        e = g_cache_epoch;
    }
    uint32_t it = thumb && ctx ? ctx->it_state : 0;
    uint32_t writes = a32_jit_code_writes_locked();
    a32_jit_unlock();
    /* a block a cache file holds is installed from it instead of being translated */
    if (!untabled && !it && a32_aot_install_pending(ctx, key))
        return a32_jit_lookup_or_compile_entry(ctx, pc, thumb, scratch, leased, out);

    a32_block_entry *result = NULL;
    int lock_kept = 0;
    for (int pass = 1;; pass++) {
        int ok = translate_pass(ctx, p, thumb, it, untabled);
        a32_block_buf *b = &t_buf;
        if (!ok || b->overflow) {
            a32_emit_sites_reset_block(p);
            if (lock_kept) a32_jit_unlock();
            fprintf(stderr, "tarvo: block buffer overflow at guest pc=0x%08x\n", pc);
            return NULL;
        }
        if (!lock_kept) a32_jit_lock();
        /* the cache moved on, or bytes of this block were rewritten meanwhile: again */
        if (g_cache_epoch != e || a32_jit_rewritten_since_locked(writes, b, p)) {
            if (!a32_jit_range_executable(ctx, p, s)) {
                a32_emit_sites_reset_block(p);
                if (ctx) {
                    ctx->fault_addr = p;
                    ctx->exit_reason = A32_EXIT_FAULT;
                }
                a32_jit_unlock();
                return NULL;
            }
            e = g_cache_epoch;
            writes = a32_jit_code_writes_locked();
            /* Four passes lost to a rewrite: the fifth translates with the lock held, so that
             * no invalidation comes between its reading of the bytes and its publication. It
             * bounds a livelock: a thread that rewrites this code as fast as it is translated
             * (a guest JIT patching a stub in a loop) would otherwise keep this one
             * translating for ever. The rewriter then waits for one translation, and only
             * after the bytes changed four times under it. */
            if (pass < 4) a32_jit_unlock();
            else lock_kept = 1;
            continue;
        }
        if (!untabled) {
            a32_block_entry *other = a32_jit_find_ht_entry_locked(key, e);
            if (other) {
                a32_emit_sites_reset_block(p);
                if (out) (void)a32_jit_validated_read(other, key, e, 0, out);
                result = other;
                break;
            }
        }
        uint64_t bytes = b->count * 4u;
        uint8_t *code = a32_jit_allocate_code_space_locked(ctx, bytes + A32_BLOCK_HEADER_BYTES);
        if (!code) {
            a32_emit_sites_reset_block(p);
            a32_jit_unlock();
            return NULL;
        }
        code += A32_BLOCK_HEADER_BYTES;
        memcpy(a32_backend_jit_writable(code), b->words, (size_t)bytes);
        a32_jit_stage_publish_locked();
        uint64_t side_first = 0, side_count = 0;
        a32_jit_commit_side_table_locked((uint64_t)(uintptr_t)code, bytes, key, it, &side_first, &side_count);
        if (g_multithreaded && leased) (void)a32_jit_flush_batch_locked(ctx);
        uint32_t g = b->guest_end > p ? b->guest_end : p + 4u;
        uint32_t e2 = g_cache_epoch;
        a32_block_entry *r;
        if (untabled) {
            a32_emit_sites_reset_block(p);
            r = scratch;
            a32_jit_set_populate_tails(b->tail_start, b->tail_end, b->tail_count);
            a32_jit_set_populate_deps(b->dep_start, b->dep_end, b->dep_count);
            a32_jit_set_populate_cond_edge(b);
            a32_jit_populate_ht_entry_locked(r, key, (uint64_t)(uintptr_t)code, p, g, (uint32_t)bytes,
                                             b->call_flag, side_first, side_count, 0, b->words, b->count);
        } else {
            r = a32_jit_find_ht_slot_for_insert_locked(key, e2, NULL);
            if (!r) r = &g_ht[a32_lowbias32(key) & A32_HT_MASK];
            a32_jit_set_populate_tails(b->tail_start, b->tail_end, b->tail_count);
            a32_jit_set_populate_deps(b->dep_start, b->dep_end, b->dep_count);
            a32_jit_set_populate_cond_edge(b);
            a32_jit_populate_ht_entry_locked(r, key, (uint64_t)(uintptr_t)code, p, g, (uint32_t)bytes,
                                             b->call_flag, side_first, side_count, e2, b->words, b->count);
        }
        if (ctx) ctx->blocks_compiled++;
        if (out) {
            out->host = (uint64_t)(uintptr_t)code;
            out->call_flag = (uint8_t)(b->call_flag & 1u);
            out->guest_start = p;
            out->guest_end = g;
            out->host_size = (uint32_t)bytes;
            out->epoch = e2;
        }
        result = r;
        break;
    }
    /* the lock is held here */
    /* Only where code reached later costs more than code translated now: in the real-time
     * profile before its periods are bounded (what the first period misses costs a later
     * period), and in a run that saves its translations (its file then holds the entries a
     * later run reaches, which interprets first visits and so enters blocks at other
     * places). Elsewhere translating code that may never run costs more than the trips
     * back to the dispatcher it saves (a seventh of a dynamic program's start). */
    if (result && !untabled && leased && ctx && !g_multithreaded &&
        (ctx->aot || ctx->auto_aot || a32_realtime_audio_profile(ctx)) && a32_audio_translation_allowed() == 1 &&
        exec_readonly(ctx, p, s))
        prefetch_successors(ctx, thumb, result);
    if (leased) {
        if (a32_jit_batch_pending()) (void)a32_jit_flush_batch_locked(ctx);
        if (result) __atomic_add_fetch(&g_jit_exec_readers, 1u, __ATOMIC_SEQ_CST);
    }
    a32_jit_unlock();
    return result;
}

static _Thread_local a32_block_entry t_compile_scratch;

static void *compile(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size, int leased) {
    a32_block_lookup l;
    memset(&l, 0, sizeof l);
    a32_block_entry *r = a32_jit_lookup_or_compile_entry(ctx, pc, thumb, &t_compile_scratch, leased, &l);
    if (!r) {
        if (size) *size = 0;
        return NULL;
    }
    if (size) *size = l.host_size;
    return (void *)(uintptr_t)l.host;
}

void *a32_jit_compile_block(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size) {
    return compile(ctx, pc, thumb, size, 0);
}

void *a32_jit_compile_block_leased(a32_guest_ctx *ctx, uint32_t pc, int thumb, uint32_t *size) {
    return compile(ctx, pc, thumb, size, 1);
}

int a32_jit_install_aot_block(a32_guest_ctx *ctx, uint32_t start, uint32_t end, int thumb, int call,
                              const uint32_t *words, uint32_t n, const a32_pc_map_record *recs, uint32_t m) {
    uint32_t align = thumb ? 2u : 4u;
    if (!ctx || !words || n < 1 || n > A32_BLOCK_WORDS || m > 255 || end <= start || end - start > 512 ||
        (start % align) || (end % align) || (!recs && m > 0) || words[n - 1] != A64_RET)
        return -1;
    for (uint32_t i = 0; i < m; i++) {
        if (recs[i].word_offset >= n || (i && recs[i].word_offset < recs[i - 1].word_offset)) return -1;
        if (recs[i].guest_pc < start || recs[i].guest_pc >= end || (recs[i].guest_pc % align)) return -1;
        if (!a32_pc_map_word_ok(thumb, recs[i].it_state)) return -1;
    }
    uint32_t key = a32_pc_key(start, thumb);
    a32_jit_lock();
    uint8_t found = 0;
    uint32_t e = g_cache_epoch;
    a32_block_entry *slot = a32_jit_find_ht_slot_for_insert_locked(key, e, &found);
    if (!slot || found) {
        a32_jit_unlock();
        return 0;
    }
    uint8_t *code = a32_jit_allocate_code_space_locked(ctx, (uint64_t)n * 4u + A32_BLOCK_HEADER_BYTES);
    if (!code) {
        a32_jit_unlock();
        return -1;
    }
    code += A32_BLOCK_HEADER_BYTES;
    memcpy(a32_backend_jit_writable(code), words, (size_t)n * 4u);
    a32_jit_stage_reset();
    a32_jit_record_pc_map(0, start, 0);
    for (uint32_t i = 0; i < m; i++) a32_jit_record_pc_map(recs[i].word_offset, recs[i].guest_pc, recs[i].it_state);
    a32_jit_stage_publish_locked();
    uint64_t sf = 0, sc = 0;
    a32_jit_commit_side_table_locked((uint64_t)(uintptr_t)code, (uint64_t)n * 4u, key, 0, &sf, &sc);
    if (g_multithreaded) (void)a32_jit_flush_batch_locked(ctx);
    uint32_t e2 = g_cache_epoch;
    slot = a32_jit_find_ht_slot_for_insert_locked(key, e2, &found);
    if (slot && !found)
        a32_jit_populate_ht_entry_locked(slot, key, (uint64_t)(uintptr_t)code, start, end, n * 4u,
                                         (uint8_t)(call != 0), sf, sc, e2, words, n);
    a32_jit_unlock();
    return 0;
}
