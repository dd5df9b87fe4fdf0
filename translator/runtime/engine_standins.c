/* Stand-ins for the parts of the translation engine that are not built yet (ahead-of-
 * time caches, warm-up hints, the differential tester): they report "not available"
 * instead of pretending. The code cache, translation and dispatch live in
 * translate/jit. */
#include <stdio.h>
#include <string.h>

#include "a32_engine.h"

static a32_single_step_fn g_dbt_step;

static void not_available(const char *what) {
    fprintf(stderr, "tarvo: %s not available\n", what);
}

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
    (void)g_dbt_step;
    not_available("differential tester");
    return 1;
}
