/* Warm-up hints for known guest images: in the real-time audio profile no cache file is
 * read; the blocks listed for a matching image are translated instead. */
#ifndef A32_JIT_HINTS_H
#define A32_JIT_HINTS_H

#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the translator serves real-time audio (128-frame periods at 44100 Hz) and
 * no ahead-of-time, single-step or iOS mode is on. */
int a32_realtime_audio_profile(const a32_guest_ctx *ctx);

/* Stand-ins for reading a cache file while the real-time audio profile holds: they
 * translate the warm-up hints of the main image (remembered at load) or of a file just
 * mapped executable. Both return -1 (no cache file was read). */
int a32_sealed_hints_load_cache(a32_guest_ctx *ctx);
int a32_sealed_hints_load_fd(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr,
                             uint32_t len, uint32_t prot);

#ifdef __cplusplus
}
#endif

#endif
