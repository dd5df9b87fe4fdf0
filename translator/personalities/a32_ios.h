/*
 * The iOS personality: 32-bit ARM Mach-O programs in the guest window. The loader reads
 * a thin or fat image, maps its segments and either hands over to the program's own
 * dynamic linker (dyld mode) or loads the program's libraries itself and links them
 * against each other and the synthetic libSystem (the built-in loader).
 *
 * The runtime reaches the personality through a32_personality.h; this header adds the
 * loader's and linker's own operations for tests and the fuzz targets.
 *
 * Failures print one line beginning "tarvo: " on standard error and return -1.
 */
#ifndef A32_IOS_H
#define A32_IOS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "a32_runtime_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_IOS_MAX_IMAGES 64u
#define A32_IOS_MAX_SEGMENTS 16u
#define A32_IOS_MAX_DEPS 64u
#define A32_IOS_MAX_RPATHS 16u
#define A32_IOS_MAX_INITS 256u
#define A32_IOS_MAX_FUNC_STARTS 65536u
#define A32_IOS_FIRST_DYLIB_BASE 0x10000000u
#define A32_IOS_DYLIB_GAP 0x10000u
#define A32_IOS_DYLIB_LIMIT 0xfffe0000u
#define A32_IOS_DYLINKER_BASE 0x2fe00000u
#define A32_IOS_INIT_TRAMPOLINE 0xffff1001u
#define A32_IOS_SYNTH_PATH "/usr/lib/libSystem.B.dylib"

/* Process-wide iOS state of the main thread's context (ctx->ios_image). */
typedef struct a32_ios_proc {
    uint8_t dyld_mode;
    uint8_t start_through_trampoline;
    uint8_t time_trapping;      /* set: the time imports stay on their trapping stubs */
    uint32_t main_header;
    uint32_t entry;             /* main or thread-state entry, Thumb in bit 0 */
    uint32_t init_count;
    uint32_t inits[A32_IOS_MAX_INITS];
    uint32_t errno_addr;
    uint32_t pthread_handle;
    /* per thread (every thread made by the personality has its own copy) */
    uint32_t thread_index;      /* thread record + 1, 0 without one */
    uint32_t thread_start;      /* registered by bsdthread_register, inherited */
    uint32_t wq_start;
} a32_ios_proc;

/* The context's iOS state, made on first use; NULL only without memory. */
a32_ios_proc *a32_ios_proc_of(a32_guest_ctx *ctx);

/* One mapped segment of an image. */
typedef struct a32_ios_segment {
    char name[16];
    uint32_t start;      /* linked address + slide */
    uint32_t map_len;    /* page-rounded */
    uint32_t fileoff;
    uint32_t filesize;
    uint32_t initprot;
    uint32_t maxprot;
    uint8_t reserved;    /* page zero, or no access and no bytes: not mapped */
} a32_ios_segment;

typedef struct a32_ios_dyld_info {
    uint32_t rebase_off, rebase_size;
    uint32_t bind_off, bind_size;
    uint32_t weak_bind_off, weak_bind_size;
    uint32_t lazy_bind_off, lazy_bind_size;
    uint32_t export_off, export_size;
} a32_ios_dyld_info;

typedef struct a32_ios_symtab {
    uint32_t symoff, nsyms, stroff, strsize;
} a32_ios_symtab;

typedef struct a32_ios_dysymtab {
    uint32_t ilocalsym, nlocalsym, iextdefsym, nextdefsym, iundefsym, nundefsym;
    uint32_t tocoff, ntoc, modtaboff, nmodtab, extrefsymoff, nextrefsyms;
    uint32_t indirectsymoff, nindirectsyms, extreloff, nextrel, locreloff, nlocrel;
} a32_ios_dysymtab;

typedef struct ios_image {
    char path[512];
    char install_name[256];
    int fd;
    uint64_t slice_off;
    uint64_t slice_size;
    uint32_t header_addr;
    uint32_t slide;
    uint32_t filetype;
    uint8_t synthetic;
    uint32_t seg_count;
    a32_ios_segment segs[A32_IOS_MAX_SEGMENTS];
    uint8_t has_dyld_info;
    a32_ios_dyld_info dyld;
    uint8_t has_symtab;
    a32_ios_symtab symtab;
    uint8_t has_dysymtab;
    a32_ios_dysymtab dysymtab;
    uint32_t dep_count;
    int32_t dep_index[A32_IOS_MAX_DEPS];
    uint8_t dep_weak[A32_IOS_MAX_DEPS];
    uint32_t rpath_count;
    char rpaths[A32_IOS_MAX_RPATHS][256];
    uint64_t dev;
    uint64_t ino;
    uint8_t has_func_starts;
    uint32_t func_starts_off, func_starts_size;
    /* caches, filled on first use and freed after linking */
    uint8_t *trie;
    uint32_t trie_size;
    uint8_t trie_tried;
    uint8_t *syms;
    uint8_t *strs;
    uint8_t syms_tried;
} ios_image;

typedef struct ios_load_info {
    char dylinker[256];
    uint8_t has_main;
    uint64_t entry_off;
    uint8_t has_thread;
    uint32_t thread[17];   /* r0..r12, sp, lr, pc, cpsr */
    uint32_t dep_count;
    char deps[A32_IOS_MAX_DEPS][256];
    uint8_t dep_weak[A32_IOS_MAX_DEPS];
} ios_load_info;

int a32_ios_pick_slice(int fd, uint64_t file_size, uint64_t *out_off, uint64_t *out_size);
int a32_ios_parse_map(a32_guest_ctx *ctx, ios_image *img, ios_load_info *li, uint32_t *next_lib_base);
int a32_ios_pread_full(int fd, void *buf, size_t len, uint64_t off);
uint8_t *a32_ios_read_blob(const ios_image *img, uint64_t off, uint64_t len);
int a32_ios_rd_uleb(const uint8_t *p, size_t n, size_t *pos, uint64_t *out);
int a32_ios_rd_sleb(const uint8_t *p, size_t n, size_t *pos, int64_t *out);
void a32_ios_free_image_caches(ios_image *imgs, size_t count);

/* Linking (all images of one load; the synthetic image is passed over). */
int a32_ios_bind_all(a32_guest_ctx *ctx, ios_image *imgs, size_t count);
uint32_t a32_ios_resolve_in(a32_guest_ctx *ctx, ios_image *imgs, size_t count, size_t index,
                            const char *name, int depth, int *found);

/* The synthetic libSystem: the guest address bound to an imported name. */
uint32_t a32_ios_lookup_synth_sym(a32_guest_ctx *ctx, const char *name, int *found);

/* Darwin error number of a host errno value. */
int a32_ios_host_to_darwin_errno(int err);

#ifdef __cplusplus
}
#endif

#endif
