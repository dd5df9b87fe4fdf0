/* The page index of blocks: for each guest page, the records whose ranges (the first, the
 * tails, the dependencies) reach into it, and the records that link to blocks beginning on
 * it, as a chain of nodes. An invalidation visits the chains of the pages it covers, not
 * every block, and dropping a block finds the links into it through its first page. A
 * block dropped takes its nodes out of the chains it is in, so a page rewritten again and
 * again keeps a chain as short as its blocks now; a node that outlives its use otherwise
 * (a link undone, a slot relinked elsewhere) is taken out by the next visit of its page
 * that finds it stale. A pool used up is
 * rebuilt from the records with code; without memory, or for a range longer than a block
 * has, the index is off and invalidations walk every block. All under the JIT lock. */
#include <string.h>
#include <sys/mman.h>

#include "jit_internal.h"

#define PAGE_INDEX_PAGES (1u << 20)
#define PAGE_INDEX_NODES (1u << 21)
#define PAGE_INDEX_WALK_PAGES 4096u /* a longer range walks every block */
#define PAGE_NODE_LINK 0x80000000u /* a node of a record that links to blocks of the page */

typedef struct page_node {
    uint32_t rec;  /* index into g_ht */
    uint32_t next; /* 1 + the next node's index; 0 ends the chain */
} page_node;

static uint32_t *g_page_head; /* 1 + the first node's index, per page */
static page_node *g_page_nodes;
static uint32_t g_page_nodes_used, g_page_free, g_page_index_off;

static void *map_rw(uint64_t len) {
    void *p = mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

static int page_index_map(void) {
    if (g_page_index_off) return 0;
    g_page_head = map_rw((uint64_t)PAGE_INDEX_PAGES * sizeof(uint32_t));
    g_page_nodes = g_page_head ? map_rw((uint64_t)PAGE_INDEX_NODES * sizeof(page_node)) : NULL;
    if (!g_page_nodes) {
        if (g_page_head) munmap(g_page_head, (size_t)PAGE_INDEX_PAGES * sizeof(uint32_t));
        g_page_head = NULL;
        g_page_index_off = 1;
        return 0;
    }
    return 1;
}

static inline int page_index_ready(void) { return g_page_head ? !g_page_index_off : page_index_map(); }

/* Empties the chains of the pages the bitmap marks (every page indexed is marked). */
static void page_index_clear(void) {
    if (!g_page_head) return;
    for (uint32_t w = 0; w < (1u << 20) / 64u; w++)
        for (uint64_t bits = g_code_page_bitmap[w]; bits; bits &= bits - 1u)
            g_page_head[w * 64u + (uint32_t)__builtin_ctzll(bits)] = 0;
    g_page_nodes_used = 0;
    g_page_free = 0;
}

void a32_jit_page_index_reset_locked(void) { page_index_clear(); }

static void page_index_rebuild(void);

/* Puts a node of rec at the head of page's chain; the caller marks the page in the bitmap,
 * which is what empties the chain at a reset. */
static int page_index_node(uint32_t page, uint32_t rec) {
    uint32_t n;
    if (g_page_free) {
        n = g_page_free - 1u;
        g_page_free = g_page_nodes[n].next;
    } else if (g_page_nodes_used < PAGE_INDEX_NODES) {
        n = g_page_nodes_used++;
    } else {
        return 0;
    }
    g_page_nodes[n].rec = rec;
    g_page_nodes[n].next = g_page_head[page];
    g_page_head[page] = n + 1u;
    return 1;
}

/* Takes the node *link names out of its chain, into the free list. */
static void node_release(uint32_t *link) {
    const uint32_t dead = *link;
    page_node *nd = &g_page_nodes[dead - 1u];
    *link = nd->next;
    nd->next = g_page_free;
    g_page_free = dead;
}

/* The records r links to (null where none): its exits, its two chaining slots, its return
 * slot; their count. */
static uint32_t record_targets(const a32_block_entry *r, const a32_block_entry *t[A32_MAX_EXITS + 3]) {
    uint32_t n = 0;
    for (unsigned k = 0; k < A32_MAX_EXITS; k++) t[n++] = r->exit_recs[k];
    t[n++] = r->slot_rec[0];
    t[n++] = r->slot_rec[1];
    t[n++] = r->ret_rec;
    return n;
}

static void page_index_add_range(uint32_t rec, uint32_t start, uint32_t end) {
    if (g_page_index_off) return;
    if (end <= start) end = start >= 0xFFFFFFFCu ? 0xFFFFFFFFu : start + 4u;
    if (((end - 1u) >> 12) - (start >> 12) >= 16u) { /* no block's range is so long: walk every block */
        page_index_clear();
        g_page_index_off = 1;
        return;
    }
    const uint32_t first = start >> 12, last = (end - 1u) >> 12;
    for (uint32_t p = first; p <= last; p++) {
        a32_jit_mark_page_locked(p);
        if (!page_index_node(p, rec)) {
            page_index_rebuild(); /* the caller adds this record again */
            return;
        }
    }
}

static uint32_t g_page_rebuilds;

static void page_index_add(const a32_block_entry *r) {
    uint32_t rec = (uint32_t)(r - g_ht);
    for (int attempt = 0; attempt < 2 && !g_page_index_off; attempt++) {
        const uint32_t gen = g_page_rebuilds;
        const uint64_t end = r->guest_end > r->guest_start + 4u ? r->guest_end : (uint64_t)r->guest_start + 4u;
        page_index_add_range(rec, r->guest_start, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)end);
        for (uint32_t k = 0; k < r->tail_count && k < A32_MAX_TAILS && gen == g_page_rebuilds; k++)
            page_index_add_range(rec, r->tail_start[k], r->tail_end[k]);
        for (uint32_t k = 0; k < r->dep_count && k < A32_MAX_DEPS && gen == g_page_rebuilds; k++)
            page_index_add_range(rec, r->dep_start[k], r->dep_end[k]);
        if (gen == g_page_rebuilds) return; /* else a rebuild left this record out: again */
    }
}

static _Thread_local int t_page_rebuilding;

/* The pool is used up by stale nodes: the chains anew from the records with code (the
 * live ones and the one being published, whose links are made before it is live). */
static void page_index_rebuild(void) {
    g_page_rebuilds++;
    page_index_clear();
    if (t_page_rebuilding) { /* the live records alone fill the pool */
        g_page_index_off = 1;
        return;
    }
    t_page_rebuilding = 1;
    const uint32_t e = g_cache_epoch;
    for (uint64_t i = 0; i < g_active_ht_count && !g_page_index_off; i++) {
        a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        if (!r->host_code || (r->epoch && r->epoch != e)) continue;
        page_index_add(r);
        const a32_block_entry *t[A32_MAX_EXITS + 3];
        const uint32_t n = record_targets(r, t);
        for (uint32_t k = 0; k < n && !g_page_index_off; k++)
            if (t[k] && t[k] != r && t[k]->host_code) {
                a32_jit_mark_page_locked(t[k]->guest_start >> 12);
                if (!page_index_node(t[k]->guest_start >> 12, (uint32_t)(r - g_ht) | PAGE_NODE_LINK))
                    page_index_rebuild();
            }
    }
    t_page_rebuilding = 0;
}

/* A record published (its ranges set): it joins the chains of its pages. */
void a32_jit_index_record_locked(const a32_block_entry *r) {
    if (!g_ht || !page_index_ready()) return;
    page_index_add(r);
}

/* p links to t (an exit, a chaining slot or the return slot): p joins the chain of t's
 * first page as a link, so that dropping t finds what leads into it. */
void a32_jit_index_link_locked(const a32_block_entry *p, const a32_block_entry *t) {
    if (!g_ht || !t || p == t || !page_index_ready()) return;
    const uint32_t page = t->guest_start >> 12, rec = (uint32_t)(p - g_ht) | PAGE_NODE_LINK;
    const uint32_t at = g_page_head[page];
    if (at && g_page_nodes[at - 1u].rec == rec) return; /* noted just now (a link made again) */
    a32_jit_mark_page_locked(page);
    if (!page_index_node(page, rec)) page_index_rebuild();
}

/* 1 when p (live) leads into a record that begins on page. */
static int links_into_page(const a32_block_entry *p, uint32_t page) {
    const a32_block_entry *t[A32_MAX_EXITS + 3];
    const uint32_t n = record_targets(p, t);
    for (uint32_t i = 0; i < n; i++)
        if (t[i] && t[i]->pc_key && (t[i]->guest_start >> 12) == page) return 1;
    return 0;
}

/* Takes out every link into d of the records that lead into it (found through the links of
 * its first page), as the epoch's change would have for all of them. */
void a32_jit_page_index_drop_links_locked(a32_block_entry *d, uint32_t e) {
    const uint32_t page = d->guest_start >> 12;
    for (uint32_t *link = &g_page_head[page]; *link;) {
        page_node *nd = &g_page_nodes[*link - 1u];
        if (!(nd->rec & PAGE_NODE_LINK)) {
            link = &nd->next;
            continue;
        }
        a32_block_entry *p = &g_ht[nd->rec & ~PAGE_NODE_LINK];
        if (a32_jit_record_live(p, e) && p != d) {
            for (unsigned k = 0; k < A32_MAX_EXITS; k++)
                if (p->exit_recs[k] == d) a32_jit_unlink_exit_locked(p, k);
            for (int k = 0; k < 2; k++)
                if (p->slot_rec[k] == d) a32_jit_clear_slot(p, k);
            if (p->ret_rec == d) a32_jit_clear_ret_slot(p);
        }
        if (!a32_jit_record_live(p, e) || !links_into_page(p, page)) {
            node_release(link);
            continue;
        }
        link = &nd->next;
    }
}

/* Takes every node of r out of the chains of the pages its ranges reach, and its links
 * out of the chains of its targets' first pages: r is being dropped, and its slot may take
 * a block of the same pages at once, whose nodes would otherwise pile up beside the old
 * ones with every rewrite of the page. */
static void page_chain_forget(uint32_t page, uint32_t rec) {
    for (uint32_t *link = &g_page_head[page]; *link;) {
        page_node *nd = &g_page_nodes[*link - 1u];
        if (nd->rec != rec) {
            link = &nd->next;
            continue;
        }
        node_release(link);
    }
}

static void page_range_forget(uint32_t rec, uint32_t start, uint32_t end) {
    if (end <= start) end = start >= 0xFFFFFFFCu ? 0xFFFFFFFFu : start + 4u;
    const uint32_t first = start >> 12, last = (end - 1u) >> 12;
    if (last - first >= 16u) return; /* never indexed: such a range turns the index off */
    for (uint32_t p = first; p <= last; p++)
        if (a32_jit_page_marked_locked(p)) page_chain_forget(p, rec);
}

void a32_jit_page_index_forget_locked(const a32_block_entry *r) {
    if (!g_ht || !g_page_head || g_page_index_off || !r->host_code) return;
    if (r < g_ht || r >= g_ht + A32_HT_SIZE) return;
    const uint32_t rec = (uint32_t)(r - g_ht);
    const uint64_t end = r->guest_end > r->guest_start + 4u ? r->guest_end : (uint64_t)r->guest_start + 4u;
    page_range_forget(rec, r->guest_start, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)end);
    for (uint32_t k = 0; k < r->tail_count && k < A32_MAX_TAILS; k++)
        page_range_forget(rec, r->tail_start[k], r->tail_end[k]);
    for (uint32_t k = 0; k < r->dep_count && k < A32_MAX_DEPS; k++)
        page_range_forget(rec, r->dep_start[k], r->dep_end[k]);
    const a32_block_entry *t[A32_MAX_EXITS + 3];
    const uint32_t n = record_targets(r, t);
    for (uint32_t i = 0; i < n; i++) {
        if (!t[i] || t[i] == r) continue;
        int seen = 0; /* several exits to one page: its chain once */
        for (uint32_t j = 0; j < i && !seen; j++) seen = t[j] && t[j] != r && (t[j]->guest_start >> 12) == (t[i]->guest_start >> 12);
        if (!seen && a32_jit_page_marked_locked(t[i]->guest_start >> 12))
            page_chain_forget(t[i]->guest_start >> 12, rec | PAGE_NODE_LINK);
    }
}

/* Finds the live records that overlap [s, b) through the chains of the pages first..last,
 * taking out the stale nodes met. The count found, or -1 where the index cannot tell
 * (off, or more records than hits holds). */
int a32_jit_page_index_hits_locked(uint32_t first, uint32_t last, uint32_t s, uint32_t b, uint32_t e,
                                   a32_block_entry **hits) {
    if (!g_page_head || g_page_index_off || last - first >= PAGE_INDEX_WALK_PAGES) return -1;
    int n = 0;
    for (uint32_t p = first; p <= last; p++) {
        if (!a32_jit_page_marked_locked(p)) continue;
        const uint32_t ps = p << 12, pe = p == 0xFFFFFu ? 0xFFFFFFFFu : (p + 1u) << 12;
        uint32_t *link = &g_page_head[p];
        while (*link) {
            page_node *nd = &g_page_nodes[*link - 1u];
            if (nd->rec & PAGE_NODE_LINK) {
                link = &nd->next;
                continue;
            }
            a32_block_entry *r = &g_ht[nd->rec];
            if (!a32_jit_record_live(r, e) || !a32_jit_block_overlaps(r, ps, pe)) {
                node_release(link);
                continue;
            }
            if (a32_jit_block_overlaps(r, s, b)) {
                int seen = 0;
                for (int i = 0; i < n && !seen; i++) seen = hits[i] == r;
                if (!seen) {
                    if (n == (int)A32_PAGE_INDEX_HITS) return -1;
                    hits[n++] = r;
                }
            }
            link = &nd->next;
        }
    }
    return n;
}

/* Test support: whether the page index is in use. */
int a32_jit_page_index_on_for_tests(void);
int a32_jit_page_index_on_for_tests(void) { return g_page_head && !g_page_index_off; }

