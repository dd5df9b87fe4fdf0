/* A map of the code cache for profiles of translated code: with TARVO_JIT_DUMP naming a
 * file, the runtime's exit writes every live block (its host range and guest range) and
 * the pc map of its host code, so that a trace of executed host pcs can be attributed to
 * guest code (translator/translate/bench/jit_profile.py). Text lines:
 *   T <trampoline host> <bytes>
 *   B <host> <bytes> <guest start> <guest end> <thumb>
 *   S <host start> <host end> <guest pc>
 *   W <host> <code words in hex ...>
 */
#include <stdio.h>
#include <stdlib.h>

#include "jit_internal.h"

uint64_t a32_jit_trampoline_bytes(void);

void a32_jit_profile_dump(void) {
    const char *path = getenv("TARVO_JIT_DUMP");
    if (!path || !*path || !g_ht) return;
    FILE *f = fopen(path, "w");
    if (!f) return;
    a32_run_block_fn t = a32_jit_trampoline();
    if (t) {
        uint64_t n = a32_jit_trampoline_bytes();
        fprintf(f, "T %llx %llx\n", (unsigned long long)(uintptr_t)t, (unsigned long long)n);
        fprintf(f, "W %llx", (unsigned long long)(uintptr_t)t);
        for (uint64_t k = 0; k < n / 4u; k++) fprintf(f, " %08x", ((const uint32_t *)(uintptr_t)t)[k]);
        fputc('\n', f);
    }
    a32_jit_lock();
    uint32_t e = g_cache_epoch;
    uint64_t sc = g_side_table_count;
    for (uint64_t i = 0; i < g_active_ht_count; i++) {
        const a32_block_entry *r = &g_ht[g_active_ht_idx[i]];
        if (!a32_jit_record_live(r, e) || !r->host_size) continue;
        fprintf(f, "B %llx %x %x %x %u\n", (unsigned long long)r->host_code, r->host_size, r->guest_start,
                r->guest_end, r->pc_key & 1u);
        fprintf(f, "W %llx", (unsigned long long)r->host_code);
        const uint32_t *w = (const uint32_t *)(uintptr_t)r->host_code;
        for (uint32_t k = 0; k < r->host_size / 4u; k++) fprintf(f, " %08x", w[k]);
        fputc('\n', f);
        if (r->side_count == 0 || sc < r->side_first + r->side_count || sc - r->side_first > A32_SIDE_SIZE) continue;
        for (uint64_t j = 0; j < r->side_count; j++) {
            const a32_side_entry *s = &g_side_table[(r->side_first + j) % A32_SIDE_SIZE];
            fprintf(f, "S %llx %llx %x\n", (unsigned long long)s->host_start, (unsigned long long)s->host_end,
                    s->guest_pc);
        }
    }
    a32_jit_unlock();
    fclose(f);
}
