/* Ahead-of-time translation cache: the file format and the checks a cache file passes
 * before any of its blocks is installed. The entry points the runtime calls are in
 * a32_engine.h; this header serves the cache's own tests and its fuzz target. */
#ifndef A32_JIT_AOT_H
#define A32_JIT_AOT_H

#include <stddef.h>
#include <stdint.h>

#include "jit_sha256.h"
#include "jit_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cache file, all integers little-endian:
 *   0  u32 magic "C23A"        4  u32 version           8  u32 block count
 *   12 u32 writer's load base  16 u32 Mach-O guest flag 20 u32 MMU regime
 *   24 32 bytes engine identity (the translator build that wrote the host code)
 *   56 u64 checksum of bytes 0-55 followed by bytes 88 to the end, then 24 zero bytes
 *   88 block records: guest start, guest end, flags (bit 0 Thumb, bit 1 call),
 *      host word count n, pc-map count m, site count k, u64 checksum of the guest
 *      bytes [start, end) when written; then 4n code bytes, 12m pc-map bytes, 24k
 *      site bytes.
 * Version 15: the checksums are a word-wise 64-bit sum (version 14 had a SHA-256 of the
 * file and FNV-1a of the guest bytes); files of other versions are refused and rebuilt. */
#define A32_AOT_MAGIC 0x41333243u
#define A32_AOT_VERSION 16u
#define A32_AOT_HEADER_BYTES 88u
#define A32_AOT_BLOCK_HEADER_BYTES 32u
#define A32_AOT_MAX_BLOCKS 0x4000u
#define A32_AOT_MAX_FILE_BYTES (128u << 20)
#define A32_AOT_MAX_SITES 64u
#define A32_AOT_MAX_MAP 255u
/* Blocks span at most this many guest bytes (the install limit). */
#define A32_AOT_MAX_GUEST_SPAN 512u

#define A32_SITE_MAGIC 0x41335453u
#define A32_SITE_VERSION 1u

/* What a file must match: the reader's identity, Mach-O flag and regime; the expected
 * load base with relocation allowed or not. */
typedef struct a32_aot_expect {
    uint8_t identity[32];
    uint32_t macho;
    uint32_t regime;
    uint32_t base;
    int relocate;
} a32_aot_expect;

/* One block record as read (pointers into the file image; words and records are
 * little-endian and may be unaligned). */
typedef struct a32_aot_block_view {
    uint32_t start, end, flags, n_words, n_map, n_sites;
    uint64_t guest_hash;
    const uint8_t *words, *map, *sites;
} a32_aot_block_view;

enum { A32_AOT_OK = 0, A32_AOT_BROKEN = -1, A32_AOT_KEEP = -2 };

/* Checks a whole cache file image: header, identity, digest, regime, base and every
 * block record, down to the last byte. A32_AOT_OK (with the header's block count and
 * base), A32_AOT_BROKEN (to be deleted) or A32_AOT_KEEP (a base mismatch without
 * relocation: left alone). With cb, each block is handed to it after the whole file
 * passed; a non-zero return stops and is returned. */
typedef int (*a32_aot_block_fn)(const a32_aot_block_view *block, void *user);
int a32_aot_check_image(const uint8_t *image, size_t size, const a32_aot_expect *expect, uint32_t *count,
                        uint32_t *base, a32_aot_block_fn cb, void *user);

/* The identity of this translator build (its build id and the layouts that translated
 * code relies on). */
void a32_aot_engine_identity(uint8_t out[32]);
/* Checksum of the file's covered bytes (header without the checksum field, then the
 * records), as the 32 bytes of that field. */
void a32_aot_image_digest(const uint8_t *image, size_t size, uint8_t out[32]);

/* Rewrites the guest-address pairs (MOVZ Wd, #hi, LSL #16; MOVK Wd, #lo) of n words
 * by delta; 0, or -1 when the block holds another 32-bit constant of 0x10000 or more
 * that could be a guest address (such a block cannot be moved). */
int a32_aot_relocate_words(uint32_t *words, uint32_t n, uint32_t delta, int ios);
/* 1 when a word is MOVZ or MOVK of a 64-bit register into bits 32-63 with a non-zero
 * immediate (an absolute host address). */
int a32_aot_is_abs64(uint32_t word);

/* Per-block site files: "%s/a3ts-%08x.bin". */
int a32_aot_site_encode(const void *records, uint32_t count, uint8_t **out, size_t *out_size);
int a32_aot_site_decode(const uint8_t *buf, size_t size, void *dest, uint32_t capacity, uint32_t *count);
int a32_aot_site_save(const char *dir, uint32_t block_start, const void *records, uint32_t count);
int a32_aot_site_load(const char *dir, uint32_t block_start, void *dest, uint32_t capacity, uint32_t *count);

/* The folder the cache files live in: <cache>/orvex-translator, where <cache> is the
 * context's cache directory, else TARVO_CACHE, else XDG_CACHE_HOME, else
 * $HOME/.cache. create: make it (0700) when missing. An open directory descriptor, or
 * -1 when there is no such folder or it is not a private directory of this user. */
int a32_aot_open_dir(const a32_guest_ctx *ctx, int create, char *path_out, size_t cap);
/* How the blocks of the cache files read from now on are installed: 0 each when the guest
 * first reaches it, 1 all at once when the file is read, -1 (the default) all at once where
 * code memory has one view, else as they are reached. */
void a32_aot_set_install_at_load(int mode);
/* Forgets the blocks of cache files still waiting to be installed. */
void a32_aot_forget_pending(void);
/* Key of an open regular file by its identity (device, inode, size, modification and
 * change times; the file is not read); 0 for none. */
uint64_t a32_aot_fd_hash(int fd);

#ifdef __cplusplus
}
#endif

#endif
