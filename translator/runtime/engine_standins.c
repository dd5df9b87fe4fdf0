/* Stand-ins for the translation engine until it is built: nothing is translated, so
 * nothing is invalidated or found, and every run reports that the engine is not
 * available instead of pretending the guest ran. */
#include <stdio.h>
#include <string.h>

#include "a32_engine.h"

static a32_jit_invalidate_observer g_invalidate_observer;
static a32_single_step_fn g_dbt_step;

static void not_available(const char *what) {
    fprintf(stderr, "tarvo: %s not available\n", what);
}

void a32_jit_set_invalidate_observer(a32_jit_invalidate_observer observer) {
    __atomic_store_n(&g_invalidate_observer, observer, __ATOMIC_SEQ_CST);
}

int a32_jit_init(a32_guest_ctx *ctx) {
    (void)ctx;
    not_available("translation engine");
    return -1;
}

void a32_jit_run(a32_guest_ctx *ctx) {
    (void)ctx;
    not_available("translation engine");
}

void a32_jit_invalidate_range(a32_guest_ctx *ctx, uint32_t start, uint32_t end) {
    a32_jit_invalidate_observer observer = __atomic_load_n(&g_invalidate_observer, __ATOMIC_SEQ_CST);
    if (observer) observer(ctx, start, end);
}

int a32_jit_lookup_host_pc(uintptr_t host_pc, uint32_t *guest_pc, uint32_t *it_state) {
    (void)host_pc;
    (void)guest_pc;
    (void)it_state;
    return 0;
}

int a32_jit_range_executable(a32_guest_ctx *ctx, uint32_t addr, uint32_t len) {
    if (!ctx) return 0;
    uint64_t cur = addr;
    uint64_t end = (uint64_t)addr + (len ? len : 1u);
    for (uint64_t i = 0; i < ctx->region_count && i < A32_MAX_REGIONS; i++) {
        const a32_region *r = &ctx->regions[i];
        if (cur >= r->end) continue;
        if (cur < r->start || !(r->prot & A32_PROT_EXEC)) return 0;
        if (end <= r->end) return 1;
        cur = r->end;
    }
    return 0;
}

void a32_jit_fork_prepare(void) {}
void a32_jit_fork_parent(void) {}
void a32_jit_fork_child(void) {}

void a32_prepare_sealed_host_hints(a32_guest_ctx *ctx, const void *image_desc,
                                   const void *load_info) {
    (void)ctx;
    (void)image_desc;
    (void)load_info;
}

int a32_aot_load_cache(a32_guest_ctx *ctx, const char *program_path) {
    (void)ctx;
    (void)program_path;
    return -1;
}

int a32_aot_load_fd(a32_guest_ctx *ctx, int fd, uint32_t file0_guest_addr, uint32_t map_addr,
                    uint32_t len, uint32_t prot) {
    (void)ctx;
    (void)fd;
    (void)file0_guest_addr;
    (void)map_addr;
    (void)len;
    (void)prot;
    return -1;
}

int a32_aot_generate(a32_guest_ctx *ctx, const void *load_info, const char *program_path) {
    (void)ctx;
    (void)load_info;
    (void)program_path;
    not_available("ahead-of-time translation");
    return 1;
}

int a32_aot_save_cache(a32_guest_ctx *ctx, const char *program_path) {
    (void)ctx;
    (void)program_path;
    return -1;
}

int a32_difftest_parse_arg(const char *arg, int *mode) {
    static const struct {
        const char *word;
        int mode;
    } words[] = {{"--interp", 1}, {"interp", 1}, {"--dbt", 0},
                 {"dbt", 0},      {"--difftest", 2}, {"difftest", 2}};
    if (!arg || !mode) return 0;
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
        if (strcmp(arg, words[i].word) == 0) {
            *mode = words[i].mode;
            return 1;
        }
    }
    return 0;
}

void a32_difftest_set_dbt_step(a32_single_step_fn fn) { g_dbt_step = fn; }

int a32_difftest_run_compare(a32_guest_ctx *ctx, int flags, void *unused) {
    (void)ctx;
    (void)flags;
    (void)unused;
    not_available("differential tester");
    return 1;
}

int a32_difftest_run_dbt(a32_guest_ctx *ctx, void *unused) {
    (void)ctx;
    (void)unused;
    not_available("translation engine");
    return 1;
}

int a32_dbt_single_step(a32_guest_ctx *ctx) {
    (void)ctx;
    (void)g_dbt_step;
    not_available("translation engine");
    return -1;
}
