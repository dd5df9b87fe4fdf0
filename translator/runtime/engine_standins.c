/* Stand-ins for the parts of the translation engine that are not built yet (ahead-of-
 * time caches): they report "not available" instead of pretending. The code cache, translation and dispatch live in
 * translate/jit. */
#include <stdio.h>
#include <string.h>

#include "a32_engine.h"

static void not_available(const char *what) {
    fprintf(stderr, "tarvo: %s not available\n", what);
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
