/* Stand-ins for the parts of the translation engine that are not built yet (ahead-of-
 * time caches): they report "not available" instead of pretending. The code cache, translation and dispatch live in
 * translate/jit. */
#include <stdio.h>
#include <string.h>

#include "a32_engine.h"
#include "jit_hints.h"

static void not_available(const char *what) {
    fprintf(stderr, "tarvo: %s not available\n", what);
}

/* No cache file is read yet; in the real-time audio profile the warm-up hints stand in
 * for it, as they will beside the cache. */
int a32_aot_load_cache(a32_guest_ctx *ctx, const char *program_path) {
    (void)program_path;
    if (a32_realtime_audio_profile(ctx)) return a32_sealed_hints_load_cache(ctx);
    return -1;
}

int a32_aot_load_fd(a32_guest_ctx *ctx, int fd, uint32_t file0_guest_addr, uint32_t map_addr,
                    uint32_t len, uint32_t prot) {
    if (a32_realtime_audio_profile(ctx))
        return a32_sealed_hints_load_fd(ctx, fd, file0_guest_addr, map_addr, len, prot);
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
