/* Warm-up hints for known guest images. */
#include "jit_hints.h"

#include <stdlib.h>
#include <string.h>

#include "a32_engine.h"

static int env_equals(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

int a32_realtime_audio_profile(const a32_guest_ctx *ctx) {
    return ctx && !ctx->ios_guest && !ctx->aot && !ctx->auto_aot && !ctx->single_step &&
           env_equals("ORVEX_NATIVE_ARM_PERIOD_FRAMES", "128") &&
           env_equals("ORVEX_NATIVE_ARM_SAMPLE_RATE", "44100");
}

void a32_prepare_sealed_host_hints(a32_guest_ctx *ctx, const void *image_desc,
                                   const void *load_info) {
    (void)ctx;
    (void)image_desc;
    (void)load_info;
}

int a32_sealed_hints_load_cache(a32_guest_ctx *ctx) {
    (void)ctx;
    return -1;
}

int a32_sealed_hints_load_fd(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr,
                             uint32_t len, uint32_t prot) {
    (void)ctx;
    (void)fd;
    (void)image_base;
    (void)map_addr;
    (void)len;
    (void)prot;
    return -1;
}
