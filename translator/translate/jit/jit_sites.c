/* Per-block table of memory-access site records: translation publishes the records it
 * staged for a block here, keyed by the block's guest start, and the ahead-of-time cache
 * writer reads them back with the block. 256 slots; one spin lock, taken by translating
 * threads and by the writer (never from a signal handler). */
#include <errno.h>
#include <sched.h>
#include <stdatomic.h>
#include <string.h>

#include "jit_internal.h"

#define A32_SITE_SLOTS 256u
#define A32_SITE_RECORD_BYTES 24u

typedef struct a32_site_slot {
    uint8_t used;
    uint32_t key;
    uint32_t count;
    uint8_t records[A32_SITE_STAGE][A32_SITE_RECORD_BYTES];
} a32_site_slot;

static a32_site_slot g_site_slots[A32_SITE_SLOTS];
static atomic_uint g_site_lock;

static int site_lock(void) {
    for (int i = 0; i < 99999; i++) {
        unsigned expected = 0;
        if (atomic_compare_exchange_weak_explicit(&g_site_lock, &expected, 1u, memory_order_acquire,
                                                  memory_order_relaxed))
            return 0;
#if defined(__aarch64__)
        __asm__ volatile("yield");
#elif defined(__x86_64__)
        __asm__ volatile("pause");
#endif
    }
    return -EBUSY;
}

static void site_unlock(void) { atomic_store_explicit(&g_site_lock, 0u, memory_order_release); }

int a32_aot_site_track(uint32_t block_start, const void *records, uint32_t count) {
    if (!records || count < 1 || count > A32_SITE_STAGE) return -EINVAL;
    if (site_lock() != 0) return -EBUSY;
    a32_site_slot *slot = NULL, *free_slot = NULL;
    for (uint32_t i = 0; i < A32_SITE_SLOTS && !slot; i++) {
        if (g_site_slots[i].used && g_site_slots[i].key == block_start) slot = &g_site_slots[i];
        else if (!g_site_slots[i].used && !free_slot) free_slot = &g_site_slots[i];
    }
    if (!slot) slot = free_slot;
    if (!slot) {
        site_unlock();
        return -ENOSPC;
    }
    slot->used = 1;
    slot->key = block_start;
    slot->count = count;
    memcpy(slot->records, records, (size_t)count * A32_SITE_RECORD_BYTES);
    site_unlock();
    return 0;
}

int a32_aot_site_fetch(uint32_t block_start, void *dest, uint32_t capacity, uint32_t *count) {
    if (!dest || !count) return -EINVAL;
    if (site_lock() != 0) return -EBUSY;
    int r = -ENOENT;
    for (uint32_t i = 0; i < A32_SITE_SLOTS; i++) {
        const a32_site_slot *s = &g_site_slots[i];
        if (!s->used || s->key != block_start) continue;
        if (s->count > capacity) {
            r = -E2BIG;
        } else {
            memcpy(dest, s->records, (size_t)s->count * A32_SITE_RECORD_BYTES);
            *count = s->count;
            r = 0;
        }
        break;
    }
    site_unlock();
    return r;
}

void a32_aot_site_clear(void) {
    if (site_lock() != 0) return;
    memset(g_site_slots, 0, sizeof g_site_slots);
    site_unlock();
}
