/* Links between translated blocks: a direct exit's branch (its link site, jit_exit.c) is
 * patched to the target block's first word once both exist, and patched back to its
 * unlinked path (the way to the dispatcher) when the target is dropped. A self-loop's back
 * edge is a branch to the loop head from the start.
 *
 * Nothing in translated code polls: a loop, within a block or through the links of several
 * blocks, is reached by unlinking. Every cycle of linked blocks holds a back edge, a link
 * whose target starts at or below the start of the block it leaves; those links and the
 * self-loop back edges are listed (g_back_edges). A signal posted to a thread that runs
 * translated code unlinks every listed edge (lock-free, also from a host signal handler),
 * and no back edge is linked again until each thread so interrupted has reached its
 * dispatcher. A reset unlinks them before it waits for the threads in translated code;
 * an invalidation unlinks the sites of the blocks it drops and the links into them.
 *
 * Sites are patched through the code memory's writable view, one aligned word at a time
 * (B is one of the instructions the architecture lets one thread change while another runs
 * it), and the instruction cache is made coherent for that word at once. */
#include <string.h>

#include <pthread.h>
#include <signal.h>

#include "a32_backend.h"
#include "a64_emit.h"

/* ---- the shape of a site ------------------------------------------------------------------ */

static int is_b(uint32_t w) { return (w & 0xFC000000u) == 0x14000000u; }
static int32_t b_disp(uint32_t w) { return ((int32_t)(w << 6)) >> 6; }
static uint32_t b_word(int64_t disp) { return 0x14000000u | ((uint32_t)disp & 0x3FFFFFFu); }
static int is_movz_w15_hi(uint32_t w) { return (w & 0xFFE0001Fu) == 0x52A0000Fu; }
static int is_movk_w15_lo(uint32_t w) { return (w & 0xFFE0001Fu) == 0x7280000Fu; }
/* the last word of the return-address-stack push: STR X22, [X21, #ras_rec] */
static uint32_t ras_push_last(void) {
    return 0xF9000000u | ((uint32_t)(A32_CTX_OFF_RAS_REC / 8u) << 10) | (21u << 5) | 22u;
}

uint32_t a32_jit_code_words(const uint32_t *w, uint32_t n) {
    /* a block that ends with its table of VFP fault sites (jit_vfp_cache.c): the code before */
    if (n >= 5 && w[n - 1] == A64_RET && w[n - 2] == 0x0000A32Fu) {
        uint32_t len = w[n - 4];
        if (len + 4u < n) return n - 4u - len;
    }
    return n;
}

int a32_jit_scan_sites(const uint32_t *w, uint32_t n, uint32_t start_pc, int thumb, a32_site_scan *out) {
    uint32_t code = a32_jit_code_words(w, n);
    uint32_t mask = thumb ? ~1u : ~3u;
    out->count = 0;
    for (uint32_t i = 1; i + 2 < code; i++) {
        /* MOVZ W16, #1: the same instruction set; #2: the target's bit 0 selects it */
        int switches = w[i + 2] == 0x52800050u;
        if (!is_movz_w15_hi(w[i]) || !is_movk_w15_lo(w[i + 1]) || (w[i + 2] != 0x52800030u && !switches) ||
            !is_b(w[i - 1]))
            continue;
        uint32_t at = i - 1;
        uint32_t raw = (((w[i] >> 5) & 0xFFFFu) << 16) | ((w[i + 1] >> 5) & 0xFFFFu);
        uint32_t pc = switches ? ((raw & 1u) ? raw : (raw & ~3u)) : ((raw & mask) | (uint32_t)(thumb != 0));
        int32_t d = b_disp(w[at]);
        uint8_t kind = 0;
        uint32_t link = 0;
        if (d != 1) {
            /* a linked back edge to a loop head inside the block; any other branch there is
             * not a site (an exit turned into a branch to code further on) */
            if (switches || pc != ((start_pc & mask) | (uint32_t)(thumb != 0)) || (int64_t)at + d < 0 ||
                (int64_t)at + d >= (int64_t)code)
                continue;
            kind = A32_SITE_LOOP;
            link = (uint32_t)((int64_t)at + d);
        } else if (at >= A32_RAS_PUSH_WORDS + 1u && w[at - 1u] == ras_push_last() &&
                   w[at - A32_RAS_PUSH_WORDS - 1u] == b_word(2 + (int32_t)A32_RAS_PUSH_WORDS)) {
            kind = A32_SITE_CALL;
        }
        if (out->count >= A32_MAX_SITES) return -1;
        out->word[out->count] = (uint16_t)at;
        out->pc[out->count] = pc;
        out->link[out->count] = (uint16_t)link;
        out->kind[out->count] = kind;
        out->count++;
    }
    return 0;
}

/* ---- patching ----------------------------------------------------------------------------- */

static void patch(uint64_t host, uint32_t word) {
    void *rx = (void *)(uintptr_t)host;
    uint32_t *rw = (uint32_t *)a32_backend_jit_writable(rx);
    a32_backend_jit_begin_write(rx);
    a32_jit_will_write(host, 4);
    __atomic_store_n(rw, word, __ATOMIC_RELEASE);
    (void)a32_backend_jit_seal_rx(rx, 4);
}

static uint64_t site_host(const a32_block_entry *r, uint32_t i) { return r->host_code + 4u * r->site_word[i]; }

/* The loop site that a conditional back edge stands in for (its B.cond is the switch). */
static int cond_site(const a32_block_entry *r, uint32_t i) {
    return r->cond_edge_word && (r->site_kind[i] & A32_SITE_LOOP) && r->site_word[i] == r->cond_edge_stub;
}
static uint64_t cond_host(const a32_block_entry *r) { return r->host_code + 4u * (r->cond_edge_word - 1u); }
/* The B.cond at host with its displacement to word index to of r. */
static uint32_t cond_word_to(const a32_block_entry *r, uint64_t host, uint32_t to) {
    uint32_t w = *(const volatile uint32_t *)(uintptr_t)host;
    int64_t d = (int64_t)to - (int64_t)(r->cond_edge_word - 1u);
    return (w & ~(0x7FFFFu << 5)) | (((uint32_t)d & 0x7FFFFu) << 5);
}

/* The word and address that switch a site between linked and not. */
static uint64_t switch_host(const a32_block_entry *r, uint32_t i) {
    if (cond_site(r, i)) return cond_host(r);
    uint64_t h = site_host(r, i);
    return (r->site_kind[i] & A32_SITE_CALL) ? h - 4u * (A32_RAS_PUSH_WORDS + 1u) : h;
}
static uint32_t unlinked_switch(const a32_block_entry *r, uint32_t i) {
    if (cond_site(r, i)) return cond_word_to(r, cond_host(r), r->cond_edge_stub + 1u); /* the way out after the stub */
    return (r->site_kind[i] & A32_SITE_CALL) ? b_word(2 + (int32_t)A32_RAS_PUSH_WORDS) : b_word(1);
}

/* ---- the back-edge list ---------------------------------------------------------------------- */

#define A32_BACK_EDGES 0x10000u

typedef struct back_edge {
    uint64_t host;     /* the switch word */
    uint32_t unlinked; /* its unlinked form */
} back_edge;

static back_edge g_back_edges[A32_BACK_EDGES];
static uint32_t g_back_edge_count;
/* bumped by every unlinking of all back edges; a link made meanwhile is undone */
static uint32_t g_unlink_seq;
/* threads interrupted that have not yet been back in their dispatcher */
static uint32_t g_interrupted;
/* unlinking walks in progress (a reset waits for them) */
static uint32_t g_unlink_walkers;
/* a thread runs with a debugger or the trace: no exit is linked, so that every exit comes
 * back to the dispatcher */
static uint32_t g_links_off;

static void list_back_edge(a32_block_entry *r, uint32_t i) {
    if (r->site_listed & (1u << i)) return;
    uint32_t n = __atomic_load_n(&g_back_edge_count, __ATOMIC_RELAXED);
    if (n >= A32_BACK_EDGES) return;
    g_back_edges[n].host = switch_host(r, i);
    g_back_edges[n].unlinked = unlinked_switch(r, i);
    __atomic_store_n(&g_back_edge_count, n + 1u, __ATOMIC_RELEASE);
    r->site_listed |= 1u << i;
}

static void unlink_all_listed(void) {
    uint32_t n = __atomic_load_n(&g_back_edge_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < n; i++) patch(g_back_edges[i].host, g_back_edges[i].unlinked);
}

void a32_jit_interrupt_loops(a32_guest_ctx *ctx) {
    if (!ctx || !__atomic_load_n(&ctx->jit_running, __ATOMIC_ACQUIRE)) return;
    /* register exits do not poll either: they miss in the thread's emptied IBTC and RAS */
    for (uint32_t i = 0; i < A32_IBTC_ENTRIES; i++) __atomic_store_n(&a32_ctx_ibtc(ctx, i << 1)->rec, NULL, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < A32_RAS_ENTRIES; i++) __atomic_store_n(&a32_ctx_ras(ctx, i)->rec, NULL, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!__atomic_exchange_n(&ctx->jit_interrupted, 1u, __ATOMIC_SEQ_CST))
        __atomic_add_fetch(&g_interrupted, 1u, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g_unlink_walkers, 1u, __ATOMIC_SEQ_CST);
    /* a reset under way unlinks everything itself and then discards the code */
    if (!__atomic_load_n(&g_jit_reset_pending, __ATOMIC_SEQ_CST)) {
        __atomic_add_fetch(&g_unlink_seq, 1u, __ATOMIC_SEQ_CST);
        unlink_all_listed();
    }
    __atomic_sub_fetch(&g_unlink_walkers, 1u, __ATOMIC_SEQ_CST);
}

void a32_jit_interrupt_seen(a32_guest_ctx *ctx) {
    if (!__atomic_load_n(&ctx->jit_interrupted, __ATOMIC_ACQUIRE) ||
        !__atomic_exchange_n(&ctx->jit_interrupted, 0u, __ATOMIC_SEQ_CST))
        return;
    uint32_t n = __atomic_load_n(&g_interrupted, __ATOMIC_SEQ_CST);
    while (n && !__atomic_compare_exchange_n(&g_interrupted, &n, n - 1u, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

void a32_jit_links_off(void) {
    if (__atomic_load_n(&g_links_off, __ATOMIC_ACQUIRE)) return;
    a32_jit_lock();
    __atomic_store_n(&g_links_off, 1u, __ATOMIC_RELEASE);
    for (uint64_t i = 0; g_ht && i < g_active_ht_count; i++) a32_jit_unlink_block_locked(&g_ht[g_active_ht_idx[i]]);
    a32_jit_unlock();
}

void a32_jit_links_fork_child(void) {
    /* the other threads are gone, and so are their interruptions */
    __atomic_store_n(&g_interrupted, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_unlink_walkers, 0u, __ATOMIC_SEQ_CST);
}

void a32_jit_reset_links_locked(void) {
    unlink_all_listed();
    while (__atomic_load_n(&g_unlink_walkers, __ATOMIC_SEQ_CST)) {
#if defined(__aarch64__)
        __asm__ __volatile__("yield" ::: "memory");
#endif
    }
}

void a32_jit_reset_links_done_locked(void) { __atomic_store_n(&g_back_edge_count, 0u, __ATOMIC_RELEASE); }

void a32_jit_cond_edges_to_stubs_locked(void) {
    if (!g_ht) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old); /* no interruption patches meanwhile */
    for (uint64_t k = 0; k < g_active_ht_count; k++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[k]];
        if (!r->cond_edge_word || !r->host_code) continue;
        uint64_t c = cond_host(r), stub = r->host_code + 4u * r->cond_edge_stub;
        int linked = 0;
        uint32_t head = 0;
        for (uint32_t i = 0; i < r->site_count; i++)
            if (cond_site(r, i)) {
                linked = (r->site_linked >> i) & 1u;
                head = r->site_link[i];
            }
        /* the stub takes the site's state, then the B.cond goes to it for good */
        patch(stub, linked ? b_word((int64_t)head - (int64_t)r->cond_edge_stub) : b_word(1));
        patch(c, cond_word_to(r, c, r->cond_edge_stub));
        uint32_t n = __atomic_load_n(&g_back_edge_count, __ATOMIC_ACQUIRE);
        for (uint32_t e = 0; e < n; e++)
            if (g_back_edges[e].host == c) {
                g_back_edges[e].host = stub;
                g_back_edges[e].unlinked = b_word(1);
            }
        r->cond_edge_word = 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

/* ---- linking ------------------------------------------------------------------------------------ */

static int back_edge_of(const a32_block_entry *from, const a32_block_entry *to) {
    return to->guest_start <= from->guest_start;
}

/* Patches site i of r to go to its target (a record's code, or r's loop head). A back edge
 * is linked only while no thread waits to notice an interruption, and undone when one
 * comes meanwhile. */
static void link_site(a32_block_entry *r, uint32_t i, uint64_t target, int back) {
    uint32_t seq = 0;
    if (__atomic_load_n(&g_links_off, __ATOMIC_ACQUIRE)) return;
    if (back) {
        seq = __atomic_load_n(&g_unlink_seq, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&g_interrupted, __ATOMIC_SEQ_CST)) return;
        list_back_edge(r, i);
        if (!(r->site_listed & (1u << i))) return; /* no room in the list: stays unlinked */
    }
    uint64_t s = site_host(r, i);
    if (cond_site(r, i)) {
        patch(cond_host(r), cond_word_to(r, cond_host(r), r->site_link[i]));
    } else if (r->site_kind[i] & A32_SITE_CALL) {
        patch(s, b_word(((int64_t)target - (int64_t)s) / 4));
        patch(switch_host(r, i), b_word(1));
    } else {
        patch(s, b_word(((int64_t)target - (int64_t)s) / 4));
    }
    r->site_linked |= 1u << i;
    if (back) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (__atomic_load_n(&g_unlink_seq, __ATOMIC_SEQ_CST) != seq || __atomic_load_n(&g_interrupted, __ATOMIC_SEQ_CST)) {
            patch(switch_host(r, i), unlinked_switch(r, i));
            r->site_linked &= ~(1u << i);
        }
    }
}

static void unlink_site(a32_block_entry *r, uint32_t i) {
    if (!(r->site_linked & (1u << i))) return;
    patch(switch_host(r, i), unlinked_switch(r, i));
    r->site_linked &= ~(1u << i);
}

void a32_jit_link_exit_locked(a32_block_entry *p, uint32_t k, a32_block_entry *t) {
    __atomic_store_n(&p->exit_recs[k], t, __ATOMIC_RELEASE);
    a32_jit_index_link_locked(p, t);
    if (!p->host_code || !t->host_code) return;
    int back = back_edge_of(p, t);
    for (uint32_t i = 0; i < p->site_count; i++)
        if ((p->site_kind[i] & 0x3Fu) == k && !(p->site_kind[i] & A32_SITE_LOOP)) link_site(p, i, t->host_code, back);
}

int a32_jit_exit_linked(const a32_block_entry *p, uint32_t k) {
    for (uint32_t i = 0; i < p->site_count; i++)
        if ((p->site_kind[i] & 0x3Fu) == k && !(p->site_kind[i] & A32_SITE_LOOP) && !(p->site_linked & (1u << i)))
            return 0;
    return 1;
}

void a32_jit_unlink_exit_locked(a32_block_entry *p, uint32_t k) {
    __atomic_store_n(&p->exit_recs[k], NULL, __ATOMIC_RELEASE);
    for (uint32_t i = 0; i < p->site_count; i++)
        if ((p->site_kind[i] & 0x3Fu) == k && !(p->site_kind[i] & A32_SITE_LOOP)) unlink_site(p, i);
}

void a32_jit_unlink_block_locked(a32_block_entry *r) {
    for (uint32_t i = 0; i < r->site_count; i++) unlink_site(r, i);
}

void a32_jit_link_loops_locked(a32_block_entry *r) {
    for (uint32_t i = 0; i < r->site_count; i++)
        if ((r->site_kind[i] & A32_SITE_LOOP) && !(r->site_linked & (1u << i)))
            link_site(r, i, r->host_code + 4u * r->site_link[i], 1);
}

int a32_jit_loops_unlinked(const a32_block_entry *r) {
    for (uint32_t i = 0; i < r->site_count; i++)
        if ((r->site_kind[i] & A32_SITE_LOOP) && !(r->site_linked & (1u << i))) return 1;
    return 0;
}

void a32_jit_set_sites_locked(a32_block_entry *r, const a32_site_scan *s, uint32_t key) {
    r->site_count = 0;
    r->site_linked = 0;
    r->site_listed = 0;
    (void)key;
    for (uint32_t i = 0; i < s->count; i++) {
        uint8_t kind = s->kind[i];
        if (!(kind & A32_SITE_LOOP)) {
            uint32_t target = s->pc[i], k = A32_MAX_EXITS;
            for (uint32_t j = 0; j < A32_MAX_EXITS && k == A32_MAX_EXITS; j++)
                if (r->exit_pcs[j] == target) k = j;
            for (uint32_t j = 0; j < A32_MAX_EXITS && k == A32_MAX_EXITS; j++)
                if (!r->exit_pcs[j]) {
                    r->exit_pcs[j] = target;
                    k = j;
                }
            if (k == A32_MAX_EXITS) continue; /* more targets than slots: stays unlinked */
            kind = (uint8_t)(kind | k);
        }
        r->site_word[r->site_count] = s->word[i];
        r->site_link[r->site_count] = s->link[i];
        r->site_kind[r->site_count] = kind;
        /* a self-loop's back edge is emitted linked */
        if (kind & A32_SITE_LOOP) r->site_linked |= 1u << r->site_count;
        r->site_count++;
    }
}

void a32_jit_list_loops_locked(a32_block_entry *r) {
    for (uint32_t i = 0; i < r->site_count; i++) {
        if (!(r->site_kind[i] & A32_SITE_LOOP)) continue;
        list_back_edge(r, i);
        /* no room, or an interruption waits: the edge starts unlinked */
        if (!(r->site_listed & (1u << i)) || __atomic_load_n(&g_interrupted, __ATOMIC_SEQ_CST) ||
            __atomic_load_n(&g_links_off, __ATOMIC_ACQUIRE))
            unlink_site(r, i);
    }
}

void a32_jit_unlinked_copy(const a32_block_entry *r, uint32_t *w, uint32_t n) {
    if (r->cond_edge_word && r->cond_edge_word <= n) {
        uint32_t c = r->cond_edge_word - 1u;
        w[c] = (w[c] & ~(0x7FFFFu << 5)) | ((((uint32_t)r->cond_edge_stub + 1u - c) & 0x7FFFFu) << 5);
    }
    for (uint32_t i = 0; i < r->site_count; i++) {
        if (r->site_word[i] >= n) continue;
        if (r->site_kind[i] & A32_SITE_LOOP) {
            w[r->site_word[i]] = b_word((int64_t)r->site_link[i] - (int64_t)r->site_word[i]);
            continue;
        }
        w[r->site_word[i]] = b_word(1);
        if (r->site_kind[i] & A32_SITE_CALL) w[r->site_word[i] - A32_RAS_PUSH_WORDS - 1u] = unlinked_switch(r, i);
    }
}
