/* Ahead-of-time translation cache: translated blocks saved to a file at the end of a run
 * and installed at the next start before the guest runs, so that only what the file
 * lacks is translated again.
 *
 * Two kinds of files live in one private folder of the user (<cache>/orvex-translator,
 * mode 0700): a path-keyed cache for the main image (keyed by the image file's identity,
 * its load situation, the regime, the sysroot and its path) and file-keyed caches of
 * files the guest maps executable (keyed by the file's identity: device, inode, size,
 * modification and change times; the file is not read for it), which may be read for
 * another load base and are then relocated.
 *
 * A file holds host code that will run, so it is never trusted blindly: it must be a
 * regular file of this user that nobody else can write, of bounded size, of this
 * format version and of this translator build, its checksum must match and every
 * record is checked before any block of it is used. Its blocks are then installed one
 * by one when the guest first reaches them (or all at once when the file is read, where
 * code memory has one view: see install_at_load), each only while the guest bytes it was
 * translated from are still the same (a block whose bytes changed is translated afresh,
 * and the run writes the file again at its end). A file that fails is deleted (and
 * written again at the end of the run). Files are written under a temporary name
 * created exclusively (0600, no links followed) and renamed over the final name. */
#include "jit_aot.h"
#include "a64_emit.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_diag.h"
#include "a32_elf.h"
#include "a32_personality.h"
#include "a32_signals.h"
#include "a32_vm.h"
#include "a32_vm32.h"
#include "a64_emit.h"
#include "jit_sha256.h"
#include "jit_hints.h"

#define FNV64_BASIS 0xCBF29CE484222325ull
#define FNV64_PRIME 0x100000001B3ull
#define KEY_MIX 0x9FFAAC085635BC91ull
#define SUBDIR "orvex-translator"
#define NAME_PATH "tarvo-cache"
#define NAME_FD "tarvo-fdcache"
#define SITE_BYTES 24u

/* ---- little helpers ------------------------------------------------------------------ */

static uint32_t rd32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t rd64(const uint8_t *p) { return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32; }
static void wr32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void wr64(uint8_t *p, uint64_t v) {
    wr32(p, (uint32_t)v);
    wr32(p + 4, (uint32_t)(v >> 32));
}

static uint64_t fnv64(uint64_t h, const void *data, size_t n) {
    const uint8_t *p = data;
    size_t i = 0;
    /* eight bytes a load, in their order (the same steps; whole images go through here) */
    for (; i + 8u <= n; i += 8u) {
        uint64_t w;
        memcpy(&w, p + i, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        for (unsigned k = 0; k < 64u; k += 8u) h = (h ^ ((w >> k) & 0xFFu)) * FNV64_PRIME;
#else
        for (int k = 56; k >= 0; k -= 8) h = (h ^ ((w >> k) & 0xFFu)) * FNV64_PRIME;
#endif
    }
    for (; i < n; i++) {
        h ^= p[i];
        h *= FNV64_PRIME;
    }
    return h;
}
static uint64_t fnv64_u32(uint64_t h, uint32_t v) {
    uint8_t b[4];
    wr32(b, v);
    return fnv64(h, b, 4);
}
static uint64_t fnv64_u64(uint64_t h, uint64_t v) {
    uint8_t b[8];
    wr64(b, v);
    return fnv64(h, b, 8);
}

static uint64_t rotl64(uint64_t v, unsigned r) { return (v << r) | (v >> (64u - r)); }

/* A 64-bit checksum of bytes, eight at a time in four lanes (a fraction of an
 * instruction a byte): the cache files' check against damage and the blocks' check
 * that their guest bytes are the same. Not a defence against a writer: the folder and
 * the files are this user's own, which nobody else may write. */
static uint64_t wsum64(uint64_t seed, const void *data, size_t n) {
    const uint8_t *p = data;
    uint64_t a = seed ^ 0x9E3779B97F4A7C15ull, b = seed + 0x632BE59BD9B4E019ull, c = ~seed, d = seed * KEY_MIX;
    size_t i = 0;
    for (; i + 32u <= n; i += 32u) {
        uint64_t w[4];
        memcpy(w, p + i, 32);
        a = rotl64((a ^ w[0]) * FNV64_PRIME, 29);
        b = rotl64((b ^ w[1]) * FNV64_PRIME, 29);
        c = rotl64((c ^ w[2]) * FNV64_PRIME, 29);
        d = rotl64((d ^ w[3]) * FNV64_PRIME, 29);
    }
    uint64_t h = a ^ rotl64(b, 17) ^ rotl64(c, 31) ^ rotl64(d, 47);
    for (; i + 8u <= n; i += 8u) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = rotl64((h ^ w) * FNV64_PRIME, 29);
    }
    for (; i < n; i++) h = rotl64((h ^ p[i]) * FNV64_PRIME, 29);
    h ^= (uint64_t)n;
    h ^= h >> 31;
    h *= KEY_MIX;
    h ^= h >> 29;
    return h;
}


void a32_aot_image_digest(const uint8_t *image, size_t size, uint8_t out[32]) {
    uint64_t h = wsum64(FNV64_BASIS, image, size < 56 ? size : 56);
    if (size > A32_AOT_HEADER_BYTES) h = wsum64(h, image + A32_AOT_HEADER_BYTES, size - A32_AOT_HEADER_BYTES);
    memset(out, 0, 32);
    wr64(out, h);
}

/* ---- engine identity --------------------------------------------------------------------- */

static uint8_t g_identity[32];
static pthread_once_t g_identity_once = PTHREAD_ONCE_INIT;

/* The GNU build id of the program (the first object dl_iterate_phdr reports). */
static int build_id_cb(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    a32_sha256 *s = data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_NOTE) continue;
        const uint8_t *p = (const uint8_t *)(info->dlpi_addr + ph->p_vaddr), *end = p + ph->p_memsz;
        while (p + 12 <= end) {
            uint32_t namesz, descsz, type;
            memcpy(&namesz, p, 4);
            memcpy(&descsz, p + 4, 4);
            memcpy(&type, p + 8, 4);
            const uint8_t *name = p + 12, *desc = name + ((namesz + 3u) & ~3u);
            if (desc > end || desc + descsz > end) break;
            if (type == 3u && namesz == 4 && memcmp(name, "GNU", 4) == 0) a32_sha256_update(s, desc, descsz);
            p = desc + ((descsz + 3u) & ~3u);
        }
    }
    return 1;
}

static void identity_init(void) {
    a32_sha256 s;
    a32_sha256_init(&s);
    static const char tag[] = "orvex-translator block cache";
    a32_sha256_update(&s, tag, sizeof tag);
    uint64_t layout[] = {A32_AOT_VERSION,          sizeof(a32_guest_ctx),     sizeof(a32_block_entry),
                         A32_ENTRY_EXIT_RECS,      A32_ENTRY_RET_REC,         A32_CTX_OFF_D0,
                         A32_CTX_OFF_FPSCR,        A32_CTX_OFF_PENDING,       A32_CTX_OFF_IT,
                         A32_CTX_OFF_RAS_TOP,      A32_CTX_OFF_IBTC_REC,      A32_CTX_OFF_EXCL_HOST,
                         A32_VFP_HOMES,
                         /* host features the code may use */
                         (uint64_t)a64_host_has_flagm()};
    a32_sha256_update(&s, layout, sizeof layout);
    dl_iterate_phdr(build_id_cb, &s);
    a32_sha256_final(&s, g_identity);
}

void a32_aot_engine_identity(uint8_t out[32]) {
    pthread_once(&g_identity_once, identity_init);
    memcpy(out, g_identity, 32);
}

/* ---- host words ---------------------------------------------------------------------------- */

int a32_aot_is_abs64(uint32_t w) {
    /* MOVZ X (0xD2800000) or MOVK X (0xF2800000), hw 2 or 3, imm16 non-zero */
    uint32_t op = w & 0xFF800000u;
    if (op != 0xD2800000u && op != 0xF2800000u) return 0;
    uint32_t hw = (w >> 21) & 3u;
    return hw >= 2u && ((w >> 5) & 0xFFFFu) != 0;
}

/* 32-bit MOVZ/MOVK with a given shift: the register, or -1. */
static int movw(uint32_t w, uint32_t base, uint32_t hw) {
    if ((w & 0xFFE00000u) != (base | hw << 21)) return -1;
    return (int)(w & 31u);
}
#define MOVZ_W 0x52800000u
#define MOVK_W 0x72800000u

int a32_aot_relocate_words(uint32_t *words, uint32_t n, uint32_t delta, int ios) {
    uint32_t floor = ios ? 0x1000u : 0x10000u;
    /* first make sure every 32-bit constant that could be a guest address is a pair */
    for (uint32_t i = 0; i < n;) {
        uint32_t w = words[i];
        int rz1 = movw(w, MOVZ_W, 1), rz0 = movw(w, MOVZ_W, 0);
        if (rz1 >= 0 && i + 1 < n && movw(words[i + 1], MOVK_W, 0) == rz1) {
            i += 2;
            continue;
        }
        uint32_t v = 0;
        int wide = 0;
        if (rz0 >= 0 && i + 1 < n && movw(words[i + 1], MOVK_W, 1) == rz0) {
            v = ((words[i + 1] >> 5) & 0xFFFFu) << 16 | ((w >> 5) & 0xFFFFu);
            wide = 1;
        } else if (rz1 >= 0) {
            v = ((w >> 5) & 0xFFFFu) << 16;
            wide = 1;
        }
        if (wide && v >= floor && (v >> 16) != 0xFFFFu) return -1;
        i += 1;
    }
    for (uint32_t i = 0; i + 1 < n;) {
        int r = movw(words[i], MOVZ_W, 1);
        if (r < 0 || movw(words[i + 1], MOVK_W, 0) != r) {
            i++;
            continue;
        }
        uint32_t hi = (words[i] >> 5) & 0xFFFFu, lo = (words[i + 1] >> 5) & 0xFFFFu, v = hi << 16 | lo;
        if (hi != 0xFFFFu && v >= floor) {
            v += delta;
            words[i] = (words[i] & ~(0xFFFFu << 5)) | ((v >> 16) << 5);
            words[i + 1] = (words[i + 1] & ~(0xFFFFu << 5)) | ((v & 0xFFFFu) << 5);
        }
        i += 2;
    }
    return 0;
}

/* ---- reading a file image -------------------------------------------------------------------- */

static int check_records(const a32_aot_block_view *v) {
    int thumb = (int)(v->flags & 1u);
    uint32_t align = thumb ? 2u : 4u;
    if (v->flags > 3u || v->start >= v->end || v->end - v->start > A32_AOT_MAX_GUEST_SPAN || (v->start % align) ||
        (v->end % align))
        return -1;
    if (v->n_words < 1 || v->n_words > A32_BLOCK_WORDS || v->n_map > A32_AOT_MAX_MAP || v->n_sites > A32_AOT_MAX_SITES)
        return -1;
    if (rd32(v->words + 4u * (v->n_words - 1u)) != A64_RET) return -1;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < v->n_map; i++) {
        const uint8_t *r = v->map + 12u * i;
        uint32_t off = rd32(r), pc = rd32(r + 4), it = rd32(r + 8);
        if (off >= v->n_words || off < prev || pc < v->start || pc >= v->end || (pc % align)) return -1;
        if (!a32_pc_map_word_ok(thumb, it)) return -1;
        prev = off;
    }
    return 0;
}

/* The regime a file's blocks were translated under, with whether the guest window sits at
 * address 0 and which host addressing modes the process took there: blocks translated so
 * address guest memory through the guest registers alone, and run nowhere else. */
#define A32_AOT_WINDOW_AT_ZERO 0x100u
static uint32_t file_regime(void) {
    if (a32_vm32_arena_base()) return a32_vm32_current_regime();
    return a32_vm32_current_regime() | A32_AOT_WINDOW_AT_ZERO | (a32_jit_host_forms_tier() << 9);
}

int a32_aot_check_image(const uint8_t *img, size_t size, const a32_aot_expect *x, uint32_t *count_out,
                        uint32_t *base_out, a32_aot_block_fn cb, void *user) {
    if (!img || !x || size < A32_AOT_HEADER_BYTES || size > A32_AOT_MAX_FILE_BYTES) return A32_AOT_BROKEN;
    if (rd32(img) != A32_AOT_MAGIC || rd32(img + 4) != A32_AOT_VERSION) return A32_AOT_BROKEN;
    if (memcmp(img + 24, x->identity, 32) != 0) return A32_AOT_BROKEN;
    uint8_t digest[32];
    a32_aot_image_digest(img, size, digest);
    if (memcmp(img + 56, digest, 32) != 0) return A32_AOT_BROKEN;
    uint32_t count = rd32(img + 8), base = rd32(img + 12);
    if (count > A32_AOT_MAX_BLOCKS || (rd32(img + 16) & 1u) != (x->macho & 1u) || rd32(img + 20) != x->regime)
        return A32_AOT_BROKEN;
    if (!x->relocate && base != x->base) return A32_AOT_KEEP;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && !cb) break;
        size_t at = A32_AOT_HEADER_BYTES;
        for (uint32_t b = 0; b < count; b++) {
            if (size - at < A32_AOT_BLOCK_HEADER_BYTES) return A32_AOT_BROKEN;
            const uint8_t *h = img + at;
            a32_aot_block_view v;
            v.start = rd32(h);
            v.end = rd32(h + 4);
            v.flags = rd32(h + 8);
            v.n_words = rd32(h + 12);
            v.n_map = rd32(h + 16);
            v.n_sites = rd32(h + 20);
            v.guest_hash = rd64(h + 24);
            if (v.n_words < 1 || v.n_words > A32_BLOCK_WORDS || v.n_map > A32_AOT_MAX_MAP ||
                v.n_sites > A32_AOT_MAX_SITES)
                return A32_AOT_BROKEN;
            size_t body = 4u * (size_t)v.n_words + 12u * (size_t)v.n_map + SITE_BYTES * (size_t)v.n_sites;
            at += A32_AOT_BLOCK_HEADER_BYTES;
            if (size - at < body) return A32_AOT_BROKEN;
            v.words = img + at;
            v.map = v.words + 4u * v.n_words;
            v.sites = v.map + 12u * v.n_map;
            at += body;
            if (pass == 0) {
                if (check_records(&v) != 0) return A32_AOT_BROKEN;
            } else {
                int r = cb(&v, user);
                if (r) return r;
            }
        }
        if (at != size) return A32_AOT_BROKEN;
    }
    if (count_out) *count_out = count;
    if (base_out) *base_out = base;
    return A32_AOT_OK;
}

/* ---- folder and file names ---------------------------------------------------------------- */

static int private_dir_ok(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
}

int a32_aot_cache_base(const a32_guest_ctx *ctx, char *out, size_t cap) {
    const char *d = ctx && ctx->cache_dir && *ctx->cache_dir ? ctx->cache_dir : NULL;
    if (!d) d = getenv("TARVO_CACHE");
    if (!d || !*d) d = getenv("XDG_CACHE_HOME");
    int n;
    if (d && *d) {
        n = snprintf(out, cap, "%s", d);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) return -1;
        n = snprintf(out, cap, "%s/.cache", home);
    }
    return n < 0 || (size_t)n >= cap ? -1 : 0;
}

int a32_aot_open_dir(const a32_guest_ctx *ctx, int create, char *path_out, size_t cap) {
    char base[1024];
    int n;
    if (a32_aot_cache_base(ctx, base, sizeof base) != 0) return -1;
    if (create && mkdir(base, 0700) != 0 && errno != EEXIST) return -1;
    int bfd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bfd < 0) return -1;
    if (create && mkdirat(bfd, SUBDIR, 0700) != 0 && errno != EEXIST) {
        close(bfd);
        return -1;
    }
    int fd = openat(bfd, SUBDIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int open_errno = errno;
    close(bfd);
    /* a link (to wherever it points) or a file in the folder's place is refused as aloud
     * as a folder that is not private; only a missing folder is silent */
    int refused = fd < 0 ? open_errno == ELOOP || open_errno == ENOTDIR : !private_dir_ok(fd);
    if (refused) {
        static int warned;
        if (!__atomic_exchange_n(&warned, 1, __ATOMIC_RELAXED)) {
            a32_diag_printf("tarvo: cache folder %s/%s is not a private folder of this user; not used\n", base,
                    SUBDIR);
        }
    }
    if (fd >= 0 && refused) close(fd);
    if (fd < 0 || refused) return -1;
    if (path_out && cap) {
        n = snprintf(path_out, cap, "%s/%s", base, SUBDIR);
        if (n < 0 || (size_t)n >= cap) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

static int file_name(char *out, size_t cap, const char *name, uint64_t key) {
    int n = snprintf(out, cap, "%s-%016llx.bin", name, (unsigned long long)key);
    return (n < 0 || (size_t)n >= cap) ? -1 : 0;
}

/* ---- content hash and path key -------------------------------------------------------------- */

uint64_t a32_aot_fd_hash(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    /* the file's identity, not its bytes: another file, or this one changed (its change
     * time moves with any write, and no one can set it back), is another key; the blocks
     * are checked against the guest bytes anyway when they are installed */
    uint64_t h = FNV64_BASIS;
    h = fnv64_u64(h, (uint64_t)st.st_dev);
    h = fnv64_u64(h, (uint64_t)st.st_ino);
    h = fnv64_u64(h, (uint64_t)st.st_size);
    h = fnv64_u64(h, (uint64_t)st.st_mtim.tv_sec);
    h = fnv64_u64(h, (uint64_t)st.st_mtim.tv_nsec);
    h = fnv64_u64(h, (uint64_t)st.st_ctim.tv_sec);
    h = fnv64_u64(h, (uint64_t)st.st_ctim.tv_nsec);
    return h <= 1u ? 1u : h;
}

/* Key of the path-keyed cache of guest path p; 0 when there is none. raw: the image's
 * own content hash. */
static uint64_t path_key(const a32_guest_ctx *ctx, const char *p, uint64_t *raw) {
    int fd = ctx ? a32_open_guest_ro(ctx, p) : open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t h = a32_aot_fd_hash(fd);
    close(fd);
    if (!h) return 0;
    if (raw) *raw = h;
    if (ctx) {
        h = fnv64_u32(h, ctx->image_base);
        h = fnv64_u32(h, ctx->interp_base);
        h = fnv64_u32(h, ctx->entry);
        h = (h ^ (uint64_t)(ctx->ios_guest & 1u)) * KEY_MIX;
        h = fnv64_u32(h, file_regime());
        if (ctx->sysroot) h = fnv64(h, ctx->sysroot, strlen(ctx->sysroot));
        /* a bridged guest: the host's cache identity of its address space */
        if (ctx->darwin_bridge && ctx->bridge_data) h = a32_personality()->bridge_mix_hash(h, ctx->bridge_data);
    }
    h = fnv64(h, p, strlen(p));
    return h <= 1u ? 1u : h;
}

/* ---- executable file mappings seen (their blocks go to content-keyed caches) ---------------- */

#define MAX_MAPS 64u
typedef struct aot_map {
    uint32_t lo, hi, base;
    uint64_t hash;
} aot_map;
static aot_map g_maps[MAX_MAPS];
static uint32_t g_map_count;
static pthread_mutex_t g_map_lock = PTHREAD_MUTEX_INITIALIZER;

static void remember_map(uint32_t lo, uint32_t hi, uint32_t base, uint64_t hash) {
    pthread_mutex_lock(&g_map_lock);
    uint32_t k = 0;
    for (uint32_t i = 0; i < g_map_count; i++)
        if (g_maps[i].hi <= lo || g_maps[i].lo >= hi) g_maps[k++] = g_maps[i];
    g_map_count = k;
    if (g_map_count < MAX_MAPS) g_maps[g_map_count++] = (aot_map){lo, hi, base, hash};
    pthread_mutex_unlock(&g_map_lock);
}

/* ---- writing ------------------------------------------------------------------------------------ */

typedef struct obuf {
    uint8_t *p;
    size_t n, cap;
    int err;
} obuf;

static uint8_t *ob_room(obuf *o, size_t k) {
    if (o->err) return NULL;
    if (o->n + k > o->cap) {
        size_t c = o->cap ? o->cap : 65536;
        while (c < o->n + k) c *= 2;
        uint8_t *q = realloc(o->p, c);
        if (!q) {
            o->err = 1;
            return NULL;
        }
        o->p = q;
        o->cap = c;
    }
    uint8_t *r = o->p + o->n;
    o->n += k;
    return r;
}

/* Writes data to dir/name atomically; 0 or -1. */
static int write_atomic(int dirfd, const char *name, const uint8_t *data, size_t n) {
    char tmp[1100];
    int k = snprintf(tmp, sizeof tmp, "%s.tmp.%d", name, (int)getpid());
    if (k < 0 || (size_t)k >= sizeof tmp) return -1;
    (void)unlinkat(dirfd, tmp, 0);
    int fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    int ok = done == n;
    if (close(fd) != 0) ok = 0;
    if (ok && renameat(dirfd, tmp, dirfd, name) != 0) ok = 0;
    if (!ok) (void)unlinkat(dirfd, tmp, 0);
    return ok ? 0 : -1;
}

/* A live block copied out of the code cache. */
typedef struct saved_block {
    uint32_t start, end, flags, n_words, n_map, n_sites;
    uint64_t guest_hash;
    uint32_t *words;
    a32_pc_map_record map[A32_AOT_MAX_MAP];
    uint8_t sites[A32_AOT_MAX_SITES * SITE_BYTES];
    int group; /* -1 path-keyed file, else index into the mapping table */
} saved_block;

typedef struct collect {
    saved_block *b;
    uint32_t n, cap;
    int err;
    uint64_t abs64;
} collect;

static void collect_cb(uint32_t start, uint32_t end, int thumb, int call, uint64_t host, uint32_t n_words,
                       const a32_pc_map_record *map, uint32_t n_map, void *user) {
    collect *c = user;
    if (c->err) return;
    const uint32_t *w = (const uint32_t *)(uintptr_t)host;
    uint32_t align = thumb ? 2u : 4u;
    if (n_words < 1 || n_words > A32_BLOCK_WORDS || w[n_words - 1] != A64_RET) return;
    if (!map || n_map < 1 || n_map > A32_AOT_MAX_MAP) return;
    if (start >= end || (start % align) || (end % align) || end - start > A32_AOT_MAX_GUEST_SPAN) return;
    for (uint32_t i = 0; i < n_words; i++)
        if (a32_aot_is_abs64(w[i])) {
            c->abs64++;
            return;
        }
    if (c->n == c->cap) {
        uint32_t cap = c->cap ? c->cap * 2 : 256;
        saved_block *q = realloc(c->b, (size_t)cap * sizeof *q);
        if (!q) {
            c->err = 1;
            return;
        }
        c->b = q;
        c->cap = cap;
    }
    saved_block *s = &c->b[c->n];
    s->words = malloc((size_t)n_words * 4u);
    if (!s->words) {
        c->err = 1;
        return;
    }
    memcpy(s->words, w, (size_t)n_words * 4u);
    s->start = start;
    s->end = end;
    s->flags = (uint32_t)(thumb & 1) | (uint32_t)(call & 1) << 1;
    s->n_words = n_words;
    s->n_map = n_map;
    memcpy(s->map, map, (size_t)n_map * sizeof *map);
    uint32_t k = 0;
    if (a32_aot_site_fetch(start, s->sites, A32_AOT_MAX_SITES, &k) != 0) k = 0;
    s->n_sites = k;
    c->n++;
}

static uint64_t guest_bytes_hash(const a32_guest_ctx *ctx, uint32_t start, uint32_t end) {
    return wsum64(FNV64_BASIS, (const void *)(uintptr_t)(ctx->window_base + start), end - start);
}

static void put_header(uint8_t *h, uint32_t count, uint32_t base, uint32_t macho) {
    wr32(h, A32_AOT_MAGIC);
    wr32(h + 4, A32_AOT_VERSION);
    wr32(h + 8, count);
    wr32(h + 12, base);
    wr32(h + 16, macho);
    wr32(h + 20, file_regime());
    a32_aot_engine_identity(h + 24);
    memset(h + 56, 0, 32);
}

/* Builds and writes the file of one group; 0 or -1. */
static int write_group(int dirfd, const char *name, const collect *c, int group, uint32_t base, uint32_t macho) {
    obuf o = {0};
    uint8_t *h = ob_room(&o, A32_AOT_HEADER_BYTES);
    uint32_t count = 0;
    for (uint32_t i = 0; i < c->n && count < A32_AOT_MAX_BLOCKS; i++) {
        const saved_block *s = &c->b[i];
        if (s->group != group) continue;
        uint8_t *bh = ob_room(&o, A32_AOT_BLOCK_HEADER_BYTES + 4u * (size_t)s->n_words + 12u * (size_t)s->n_map +
                                      SITE_BYTES * s->n_sites);
        if (!bh) break;
        uint8_t *body = bh + A32_AOT_BLOCK_HEADER_BYTES;
        wr32(bh, s->start);
        wr32(bh + 4, s->end);
        wr32(bh + 8, s->flags);
        wr32(bh + 12, s->n_words);
        wr32(bh + 16, s->n_map);
        wr32(bh + 20, s->n_sites);
        wr64(bh + 24, s->guest_hash);
        for (uint32_t j = 0; j < s->n_words; j++, body += 4) wr32(body, s->words[j]);
        for (uint32_t j = 0; j < s->n_map; j++, body += 12) {
            wr32(body, s->map[j].word_offset);
            wr32(body + 4, s->map[j].guest_pc);
            wr32(body + 8, s->map[j].it_state);
        }
        memcpy(body, s->sites, SITE_BYTES * s->n_sites);
        count++;
    }
    int rc = -1;
    if (!o.err && h) {
        h = o.p;
        put_header(h, count, base, macho);
        a32_aot_image_digest(o.p, o.n, h + 56);
        rc = write_atomic(dirfd, name, o.p, o.n);
    }
    free(o.p);
    return rc;
}

/* Copies dir/src to dir/dst atomically. */
static int copy_file(int dirfd, const char *src, const char *dst) {
    int in = openat(dirfd, src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    uint8_t *buf = NULL;
    int rc = -1;
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= A32_AOT_MAX_FILE_BYTES &&
        (buf = malloc((size_t)st.st_size)) && pread_full(in, buf, (size_t)st.st_size, 0) == 0)
        rc = write_atomic(dirfd, dst, buf, (size_t)st.st_size);
    free(buf);
    close(in);
    return rc;
}

int a32_aot_save_cache(a32_guest_ctx *ctx, const char *p) {
    if (!p) return -1;
    a32_emit_sites_flush();
    a32_guest_ctx *rc_ctx = ctx ? ctx : a32_signals_get_thread_ctx();
    if (ctx) a32_vm_sync_ctx(ctx);
    uint64_t raw = 0, key = path_key(ctx, p, &raw);
    if (!key) return -1;
    int dirfd = a32_aot_open_dir(ctx, 1, NULL, 0);
    if (dirfd < 0) return -1;
    collect c = {0};
    a32_jit_iter_blocks(collect_cb, &c);
    if (ctx) ctx->aot_abs64 += c.abs64;
    aot_map maps[MAX_MAPS];
    pthread_mutex_lock(&g_map_lock);
    uint32_t nmaps = g_map_count;
    memcpy(maps, g_maps, sizeof maps);
    pthread_mutex_unlock(&g_map_lock);
    /* outside the JIT lock: still executable, hash of the guest bytes, which file */
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c.n; i++) {
        saved_block *s = &c.b[i];
        int ok = rc_ctx && a32_jit_range_executable(rc_ctx, s->start, s->end - s->start);
        if (ok) {
            /* under the memory manager's lock, so that no other thread unmaps the bytes
             * while they are read (the kernel helper page is not a region) */
            uint32_t prot = 0;
            a32_vm_lock_acquire();
            ok = s->start >= 0xFFFF0000u ||
                 (a32_vm_mapped_range(s->start, s->end, &prot, NULL, NULL, 0) && (prot & A32_PROT_EXEC));
            if (ok) s->guest_hash = guest_bytes_hash(rc_ctx, s->start, s->end);
            a32_vm_lock_release();
        }
        if (!ok) {
            free(s->words);
            continue;
        }
        s->group = -1;
        for (uint32_t m = 0; m < nmaps; m++)
            if (maps[m].lo <= s->start && s->end <= maps[m].hi) s->group = (int)m;
        c.b[kept++] = *s;
    }
    c.n = kept;
    int rc = c.err ? -1 : 0;
    char name[1024];
    uint32_t macho = ctx ? (uint32_t)(ctx->ios_guest & 1u) : 0u;
    if (rc == 0 && (file_name(name, sizeof name, NAME_PATH, key) != 0 ||
                    write_group(dirfd, name, &c, -1, ctx ? ctx->image_base : 0u, macho) != 0))
        rc = -1;
    /* blocks of files mapped executable: one content-keyed file per file */
    for (uint32_t m = 0; rc == 0 && m < nmaps; m++) {
        int first = 1, any = 0;
        for (uint32_t j = 0; j < m; j++) first &= maps[j].hash != maps[m].hash;
        for (uint32_t i = 0; i < c.n && !any; i++) any = c.b[i].group == (int)m;
        if (!first || !any) continue;
        if (file_name(name, sizeof name, NAME_FD, maps[m].hash) == 0)
            (void)write_group(dirfd, name, &c, (int)m, maps[m].base, macho);
    }
    if (rc == 0 && ctx && ctx->aot && raw) {
        char fdname[1024], pname[1024];
        if (file_name(fdname, sizeof fdname, NAME_FD, raw) == 0 && file_name(pname, sizeof pname, NAME_PATH, key) == 0) {
            (void)unlinkat(dirfd, fdname, 0);
            if (linkat(dirfd, pname, dirfd, fdname, 0) != 0) (void)copy_file(dirfd, pname, fdname);
        }
    }
    for (uint32_t i = 0; i < c.n; i++) free(c.b[i].words);
    free(c.b);
    close(dirfd);
    return rc;
}

/* ---- loading --------------------------------------------------------------------------------------- */

typedef struct install_state {
    a32_guest_ctx *ctx;
    uint32_t delta;
    uint32_t installed, skipped, stale;
    uint32_t words[A32_BLOCK_WORDS];
    a32_pc_map_record map[A32_AOT_MAX_MAP];
    uint8_t sites[A32_AOT_MAX_SITES * SITE_BYTES];
} install_state;

static int install_cb(const a32_aot_block_view *v, void *user) {
    install_state *st = user;
    uint32_t start = v->start, end = v->end, d = st->delta;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* the file's words and pc-map records as they are in memory here */
    _Static_assert(sizeof(a32_pc_map_record) == 12u, "a pc-map record is three words, as in the file");
    memcpy(st->words, v->words, 4u * (size_t)v->n_words);
    memcpy(st->map, v->map, 12u * (size_t)v->n_map);
#else
    for (uint32_t i = 0; i < v->n_words; i++) st->words[i] = rd32(v->words + 4u * i);
    for (uint32_t i = 0; i < v->n_map; i++) {
        st->map[i].word_offset = rd32(v->map + 12u * i);
        st->map[i].guest_pc = rd32(v->map + 12u * i + 4);
        st->map[i].it_state = rd32(v->map + 12u * i + 8);
    }
#endif
    if (d && start <= 0xFFFEFFFFu) {
        if (a32_aot_relocate_words(st->words, v->n_words, d, st->ctx->ios_guest) != 0) {
            st->skipped++;
            return 0;
        }
        start += d;
        end += d;
        for (uint32_t i = 0; i < v->n_map; i++) st->map[i].guest_pc += d;
        if (end <= start) {
            st->skipped++;
            return 0;
        }
    }
    if (!a32_jit_range_executable(st->ctx, start, end - start)) {
        st->skipped++;
        return 0;
    }
    if (guest_bytes_hash(st->ctx, start, end) != v->guest_hash) {
        st->stale++;
        return 0;
    }
    if (a32_jit_install_aot_block(st->ctx, start, end, (int)(v->flags & 1u), (int)((v->flags >> 1) & 1u),
                                  st->words, v->n_words, st->map, v->n_map) != 0)
        return A32_AOT_BROKEN;
    if (v->n_sites) {
        memcpy(st->sites, v->sites, SITE_BYTES * v->n_sites);
        (void)a32_aot_site_track(start, st->sites, v->n_sites);
    }
    st->installed++;
    return 0;
}

/* ---- blocks installed when the guest first reaches them ------------------------------------------ */

/* A file that passed its checks stays in memory with an index of its blocks by pc key;
 * a block leaves the index when it is first asked for (installed or, when its guest bytes
 * changed or its range is not executable, left to the translator). */
#define LAZY_FILES 32u
typedef struct lazy_file {
    char name[64];    /* the cache file's name */
    uint8_t *img;
    uint32_t delta;   /* added to the blocks' guest addresses (relocation) */
    uint32_t cap;     /* index slots, a power of two */
    uint32_t *keys;   /* pc key, 0: empty slot */
    uint32_t *offs;   /* offset of the block record, 0 once taken */
    uint32_t pending; /* blocks not yet taken */
    uint32_t installed, skipped, stale;
} lazy_file;

static lazy_file g_lazy[LAZY_FILES];
static uint32_t g_lazy_count;
static uint32_t g_lazy_pending; /* blocks waiting in all files (atomic, for the fast check) */
static pthread_mutex_t g_lazy_lock = PTHREAD_MUTEX_INITIALIZER;
static install_state g_lazy_state; /* under the lock */

static uint32_t lazy_start(const lazy_file *f, uint32_t start) {
    return f->delta && start <= 0xFFFEFFFFu ? start + f->delta : start;
}

typedef struct index_state {
    lazy_file *f;
    const uint8_t *img;
} index_state;

static int index_cb(const a32_aot_block_view *v, void *user) {
    index_state *is = user;
    lazy_file *f = is->f;
    uint32_t key = a32_pc_key(lazy_start(f, v->start), (int)(v->flags & 1u));
    if (!key) return 0;
    uint32_t off = (uint32_t)(v->words - A32_AOT_BLOCK_HEADER_BYTES - is->img);
    for (uint32_t i = a32_lowbias32(key);; i++) {
        uint32_t k = f->keys[i & (f->cap - 1u)];
        if (k == key) return 0; /* the first record of a pc wins */
        if (k) continue;
        f->keys[i & (f->cap - 1u)] = key;
        f->offs[i & (f->cap - 1u)] = off;
        f->pending++;
        return 0;
    }
}

/* Checks an image and keeps it (taken over when it passes) for installation on demand:
 * the result of a32_aot_check_image, or 1 when there is no room for it (nothing was
 * checked: the caller installs the blocks at once). */
static int lazy_add(const char *name, uint8_t *img, size_t size, const a32_aot_expect *x, uint32_t delta) {
    uint32_t count = size >= A32_AOT_HEADER_BYTES ? rd32(img + 8) : 0u, cap = 16;
    if (count > A32_AOT_MAX_BLOCKS) return A32_AOT_BROKEN;
    while (cap < 2u * count) cap *= 2u;
    if (strlen(name) >= sizeof g_lazy[0].name) return 1;
    pthread_mutex_lock(&g_lazy_lock);
    /* the same file for the same place again (mapped anew): its index starts afresh */
    lazy_file *f = NULL;
    for (uint32_t i = 0; i < g_lazy_count && !f; i++)
        if (g_lazy[i].delta == delta && strcmp(g_lazy[i].name, name) == 0) f = &g_lazy[i];
    if (f) {
        __atomic_sub_fetch(&g_lazy_pending, f->pending, __ATOMIC_RELEASE);
        free(f->img);
        free(f->keys);
        free(f->offs);
    } else if (g_lazy_count >= LAZY_FILES) {
        pthread_mutex_unlock(&g_lazy_lock);
        return 1;
    } else {
        f = &g_lazy[g_lazy_count++];
    }
    memset(f, 0, sizeof *f);
    strcpy(f->name, name);
    f->keys = calloc(cap, sizeof *f->keys);
    f->offs = calloc(cap, sizeof *f->offs);
    if (!f->keys || !f->offs) {
        free(f->keys);
        free(f->offs);
        *f = g_lazy[--g_lazy_count]; /* the last one takes its place */
        pthread_mutex_unlock(&g_lazy_lock);
        return 1;
    }
    f->img = img;
    f->delta = delta;
    f->cap = cap;
    index_state is = {f, img};
    /* the index is filled only once the whole file passed */
    int r = a32_aot_check_image(img, size, x, NULL, NULL, index_cb, &is);
    if (r != A32_AOT_OK) {
        f->img = NULL;
        free(f->keys);
        free(f->offs);
        *f = g_lazy[--g_lazy_count];
    } else {
        __atomic_add_fetch(&g_lazy_pending, f->pending, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_lazy_lock);
    return r;
}

static uint32_t *lazy_slot_locked(lazy_file *f, uint32_t key) {
    for (uint32_t i = a32_lowbias32(key), n = 0; n < f->cap; i++, n++) {
        uint32_t k = f->keys[i & (f->cap - 1u)];
        if (!k) return NULL;
        if (k == key) return f->offs[i & (f->cap - 1u)] ? &f->offs[i & (f->cap - 1u)] : NULL;
    }
    return NULL;
}

static void view_at(const uint8_t *img, uint32_t off, a32_aot_block_view *v) {
    const uint8_t *h = img + off;
    v->start = rd32(h);
    v->end = rd32(h + 4);
    v->flags = rd32(h + 8);
    v->n_words = rd32(h + 12);
    v->n_map = rd32(h + 16);
    v->n_sites = rd32(h + 20);
    v->guest_hash = rd64(h + 24);
    v->words = h + A32_AOT_BLOCK_HEADER_BYTES;
    v->map = v->words + 4u * v->n_words;
    v->sites = v->map + 12u * v->n_map;
}

void a32_aot_forget_pending(void) {
    pthread_mutex_lock(&g_lazy_lock);
    for (uint32_t i = 0; i < g_lazy_count; i++) {
        free(g_lazy[i].img);
        free(g_lazy[i].keys);
        free(g_lazy[i].offs);
    }
    g_lazy_count = 0;
    __atomic_store_n(&g_lazy_pending, 0u, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lazy_lock);
}

int a32_aot_block_pending(uint32_t key) {
    if (!key || !__atomic_load_n(&g_lazy_pending, __ATOMIC_ACQUIRE)) return 0;
    pthread_mutex_lock(&g_lazy_lock);
    int r = 0;
    for (uint32_t i = 0; i < g_lazy_count && !r; i++) r = lazy_slot_locked(&g_lazy[i], key) != NULL;
    pthread_mutex_unlock(&g_lazy_lock);
    return r;
}

int a32_aot_install_pending(a32_guest_ctx *ctx, uint32_t key) {
    if (!ctx || !key || !__atomic_load_n(&g_lazy_pending, __ATOMIC_ACQUIRE)) return 0;
    pthread_mutex_lock(&g_lazy_lock);
    int installed = 0;
    for (uint32_t i = 0; i < g_lazy_count; i++) {
        lazy_file *f = &g_lazy[i];
        uint32_t *slot = lazy_slot_locked(f, key);
        if (!slot) continue;
        a32_aot_block_view v;
        view_at(f->img, *slot, &v);
        *slot = 0;
        f->pending--;
        __atomic_sub_fetch(&g_lazy_pending, 1u, __ATOMIC_RELEASE);
        install_state *st = &g_lazy_state;
        st->ctx = ctx;
        st->delta = f->delta;
        st->installed = st->skipped = st->stale = 0;
        int r = install_cb(&v, st);
        f->installed += st->installed;
        f->skipped += st->skipped;
        f->stale += st->stale;
        /* the guest code changed since the file was written: the run writes it again */
        if (st->stale) ctx->aot_cache_loaded = 0;
        if (r == 0 && st->installed) {
            installed = 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_lazy_lock);
    if (installed) (void)a32_jit_flush_batch(ctx);
    return installed;
}

/* How the blocks of a file that passed are installed: -1 as suits the host, 0 each when the
 * guest first reaches it, 1 all at once (a32_aot_set_install_at_load). */
static int g_install_at_load = -1;

void a32_aot_set_install_at_load(int mode) { g_install_at_load = mode < 0 ? -1 : mode != 0; }

/* Where code memory has one view (an emulator that translates the host's code and keeps the
 * pages it translated from write-protected, qemu's user mode for one), a block written into a
 * page of code that already ran costs the host a fault and two protection changes, and
 * blocks installed one by one as the guest reaches them go, each, into the page whose code
 * just ran: a file that fits in a quarter of code memory is then installed whole when it is
 * read, before any of its code runs, with one flush. With two views writes cost nothing
 * more, and only the blocks the guest reaches are installed. */
static int install_at_load(size_t size) {
    if (g_install_at_load >= 0) return g_install_at_load;
    uint8_t *code = __atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE);
    return code && !a32_backend_jit_views_separate(code) && size <= A32_CODE_CACHE_BYTES / 4u;
}

static void refusal_line(const char *name) {
    a32_diag_printf("tarvo: refused the translation cache %s (damaged, foreign or of another version); "
                    "it is rebuilt\n", name);
}

/* Reads dir/name: 0 when the whole file was read and none of its blocks was stale; -1
 * when there is no usable file (missing, not private, for another base); -2 when it was
 * refused (and deleted) or some of its blocks were stale. */
static int read_cache_file(a32_guest_ctx *ctx, int dirfd, const char *name, uint32_t base, int relocate) {
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        /* a link, or a file this user may not read, is refused; only a missing file is silent */
        if (errno != ENOENT) refusal_line(name);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        /* kept: another user's file, or one others may change, is not ours to delete */
        close(fd);
        refusal_line(name);
        return -1;
    }
    uint8_t *img = NULL;
    int ok = st.st_size >= A32_AOT_HEADER_BYTES && st.st_size <= A32_AOT_MAX_FILE_BYTES &&
             (img = malloc((size_t)st.st_size)) != NULL && pread_full(fd, img, (size_t)st.st_size, 0) == 0;
    close(fd);
    a32_aot_expect x;
    a32_aot_engine_identity(x.identity);
    x.macho = ctx->ios_guest & 1u;
    x.regime = file_regime();
    x.base = base;
    x.relocate = relocate;
    install_state *is = ok ? calloc(1, sizeof *is) : NULL;
    if (ok && !is) {
        free(img);
        return -1;
    }
    int r = A32_AOT_BROKEN, lazy = 0;
    uint32_t count = 0;
    if (ok) {
        /* the blocks are used only once the whole file passed; they are installed as the
         * guest first reaches them, or at once (install_at_load, or when no more files can
         * be kept) */
        is->ctx = ctx;
        is->delta = relocate ? base - rd32(img + 12) : 0u;
        count = rd32(img + 8);
        r = install_at_load((size_t)st.st_size) ? 1 : lazy_add(name, img, (size_t)st.st_size, &x, is->delta);
        if (r == A32_AOT_OK) {
            lazy = 1;
            img = NULL; /* kept by the index */
        } else if (r == 1) {
            r = a32_aot_check_image(img, (size_t)st.st_size, &x, NULL, NULL, install_cb, is);
            (void)a32_jit_flush_batch(ctx);
        }
    }
    free(img);
    if (r == A32_AOT_KEEP) {
        refusal_line(name);
        free(is);
        return -1;
    }
    if (r != A32_AOT_OK) {
        if (!relocate && !lazy) a32_jit_invalidate_range(ctx, 0, 0xFFFFFFFFu);
        (void)unlinkat(dirfd, name, 0);
        refusal_line(name);
        free(is);
        return -2;
    }
    if (ctx->stats && lazy)
        a32_diag_printf("tarvo: translation cache %s: %u blocks ready, installed when first run\n", name, count);
    else if (ctx->stats)
        a32_diag_printf("tarvo: translation cache %s: %u blocks installed, %u not executable, %u changed\n", name,
                is->installed, is->skipped, is->stale);
    int stale = is->stale != 0;
    free(is);
    return stale ? -2 : 0;
}

int a32_aot_load_cache(a32_guest_ctx *ctx, const char *p) {
    if (a32_realtime_audio_profile(ctx)) return a32_sealed_hints_load_cache(ctx);
    /* no code cache (the reference interpreter runs alone): nothing to install into */
    if (!ctx || !p || !__atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE)) return -1;
    int dirfd = a32_aot_open_dir(ctx, 0, NULL, 0);
    if (dirfd < 0) return -1;
    uint64_t key = path_key(ctx, p, NULL);
    char name[1024];
    int r = key && file_name(name, sizeof name, NAME_PATH, key) == 0
                ? read_cache_file(ctx, dirfd, name, ctx->image_base, 0)
                : -1;
    close(dirfd);
    return r == 0 ? 0 : -1;
}

int a32_aot_load_fd(a32_guest_ctx *ctx, int fd, uint32_t base, uint32_t addr, uint32_t len, uint32_t prot) {
    if (a32_realtime_audio_profile(ctx)) return a32_sealed_hints_load_fd(ctx, fd, base, addr, len, prot);
    if (!ctx || fd < 0 || !__atomic_load_n(&g_code_cache, __ATOMIC_ACQUIRE)) return -1;
    /* the file is read whole for its key: only when there is a folder to look in, or
     * when this run saves (its blocks then go to the file's own cache) */
    int dirfd = a32_aot_open_dir(ctx, 0, NULL, 0);
    if (dirfd < 0 && !ctx->aot && !ctx->auto_aot) return -1;
    uint64_t h = a32_aot_fd_hash(fd);
    char name[1024];
    int r = -1;
    if (h) {
        uint64_t hi = (uint64_t)addr + (((uint64_t)len + 0xFFFu) & ~0xFFFull);
        remember_map(addr, hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)hi, base, h);
        if (dirfd >= 0 && file_name(name, sizeof name, NAME_FD, h) == 0) {
            r = read_cache_file(ctx, dirfd, name, base, 1);
            /* a file that was there but refused or stale: this run writes the caches again */
            if (r == -2) ctx->aot_cache_loaded = 0;
        }
    }
    if (dirfd >= 0) close(dirfd);
    return r == 0 ? 0 : -1;
}
