/* Warm-up hints for known guest images: in the real-time audio profile no cache file is
 * read; the blocks listed for a matching image are translated instead, within 8 ms.
 *
 * The tables (jit_hint_tables.c) are generated at build time from the built guest images
 * (tools/gen_hint_tables.py); a tree without them gets empty tables, which turns the
 * warm-up off. */
#ifndef A32_JIT_HINTS_H
#define A32_JIT_HINTS_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One known image: its file size and SHA-256, and the blocks to translate. A hint word
 * holds the offset of a block entry from the image base, with bit 0 set for Thumb. */
typedef struct orvex_hint_profile {
    uint64_t file_size;
    uint8_t sha256[32];
    const uint32_t *hints;
    uint64_t count;
} orvex_hint_profile;

/* The guest effect host program, and the length of its executable text segment. */
extern const orvex_hint_profile orvex_guest_host_profile;
extern const uint64_t orvex_guest_host_text_length;
/* Shared objects that the guest effect host maps. */
extern const orvex_hint_profile orvex_hint_profiles[];
extern const size_t orvex_hint_profile_count;

/* Largest image that is hashed. */
#define ORVEX_HINT_MAX_FILE_BYTES 0x800000u
/* Translation time allowed per image: the list stops once more than this has passed. */
#define ORVEX_HINT_BUDGET_NS 7999999u

/* Non-zero when the translator serves real-time audio (128-frame periods at 44100 Hz) and
 * no ahead-of-time, single-step or iOS mode is on. */
int a32_realtime_audio_profile(const a32_guest_ctx *ctx);

/* The first of the n entries of table whose file size and SHA-256 are those of the open
 * regular file fd (at most 8 MiB, read with pread), or NULL. The digest is computed only
 * when an entry of the same size exists. */
const orvex_hint_profile *orvex_sealed_hint_for_descriptor(int fd, const orvex_hint_profile *table, size_t n);

/* Translates, in list order and within the time budget, the blocks of profile (NULL:
 * nothing) at base + offset that lie wholly inside [start, start + length), are aligned
 * and executable; the first such block is always tried. Prints "sealed code hints %zu/%zu
 * rc=%d" with statistics on. Returns the number of blocks translated. */
size_t orvex_compile_sealed_hints(a32_guest_ctx *ctx, const orvex_hint_profile *profile, uint32_t base,
                                  uint32_t start, uint32_t length);

/* Called by the ELF loader right after the main image is mapped (image_desc points at
 * its int fd, load_info is its a32_load_info): remembers the main-image hint when the
 * image matches the guest effect host's profile, its text starts at the load base, has
 * the profile's length and is mapped read-execute without write. */
void a32_prepare_sealed_host_hints(a32_guest_ctx *ctx, const void *image_desc, const void *load_info);

/* Read in place of a cache file while the real-time audio profile holds: they translate
 * the warm-up hints of the main image (remembered at load, consumed once by its own
 * context) or of a file just mapped executable. Both return -1 (no cache file was read). */
int a32_sealed_hints_load_cache(a32_guest_ctx *ctx);
int a32_sealed_hints_load_fd(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr,
                             uint32_t len, uint32_t prot);

/* Test support: the monotonic clock of the budget (NULL: the host's again). */
void a32_hints_set_clock_for_tests(uint64_t (*clock)(void));

/* The same three steps against given tables instead of the built-in ones (tests). */
void a32_hints_prepare_main_with(a32_guest_ctx *ctx, int fd, const void *load_info,
                                 const orvex_hint_profile *profile, uint64_t text_length);
int a32_hints_load_cache_with(a32_guest_ctx *ctx, const orvex_hint_profile *profile);
int a32_hints_load_fd_with(a32_guest_ctx *ctx, int fd, uint32_t image_base, uint32_t map_addr, uint32_t len,
                           uint32_t prot, const orvex_hint_profile *table, size_t n);

#ifdef __cplusplus
}
#endif

#endif
