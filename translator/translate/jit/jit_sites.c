/* Per-block table of memory-access site records: translation publishes the records it
 * staged for a block here, keyed by the block's guest start, and the ahead-of-time cache
 * writer reads them back with the block. 256 slots; one spin lock, taken by translating
 * threads and by the writer (never from a signal handler). Also the stand-alone file
 * form of one block's records. */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_elf.h"
#include "jit_aot.h"
#include "jit_internal.h"

/* Keeps site records in two forms, an in-memory table of fixed slots and a checksummed file per
   block. Tracking copies a block's records into its slot, fetching copies them out again and
   clearing empties the whole table, each under the lock. Saving encodes the records, writes a
   temporary file and renames it into place; loading checks the file before decoding it. The file
   functions touch neither the table nor its lock. The functions that return int give 0 or a
   negative errno value. */
#define A32_SITE_SLOTS 256u
#define A32_SITE_RECORD_BYTES 24u

typedef struct a32_site_slot {
    uint8_t used;
    uint32_t key;
    uint32_t count;
    uint8_t records[A32_SITE_STAGE][A32_SITE_RECORD_BYTES];
} a32_site_slot;

static a32_site_slot g_site_slots[A32_SITE_SLOTS];
static atomic_uint g_site_lock;

/* Returns 0 with the lock held, or -EBUSY after 99999 tries, so a caller must test the result
   before it touches a slot. The weak exchange may fail even when the lock is free, which costs one
   more turn. Its acquire order pairs with the release store in site_unlock. */
static int site_lock(void) {
    for (int i = 0; i < 99999; i++) {
        unsigned expected = 0;
        if (atomic_compare_exchange_weak_explicit(&g_site_lock, &expected, 1u, memory_order_acquire,
                                                  memory_order_relaxed))
            return 0;
#if defined(__aarch64__)
        __asm__ volatile("yield");
#elif defined(__x86_64__)
        __asm__ volatile("pause");
#endif
    }
    return -EBUSY;
}

static void site_unlock(void) { atomic_store_explicit(&g_site_lock, 0u, memory_order_release); }

/* Replaces the records of a block that is already present. The caller's buffer must hold count *
   24 bytes, and count is limited to what one slot has room for. */
int a32_aot_site_track(uint32_t block_start, const void *records, uint32_t count) {
    if (!records || count < 1 || count > A32_SITE_STAGE) return -EINVAL;
    if (site_lock() != 0) return -EBUSY;
    a32_site_slot *slot = NULL, *free_slot = NULL;
    /* The first free slot is only remembered while the key is searched for, so a full table still
       takes new records for a block it holds; -ENOSPC is left for new blocks. */
    for (uint32_t i = 0; i < A32_SITE_SLOTS && !slot; i++) {
        if (g_site_slots[i].used && g_site_slots[i].key == block_start) slot = &g_site_slots[i];
        else if (!g_site_slots[i].used && !free_slot) free_slot = &g_site_slots[i];
    }
    if (!slot) slot = free_slot;
    if (!slot) {
        site_unlock();
        return -ENOSPC;
    }
    slot->used = 1;
    slot->key = block_start;
    slot->count = count;
    memcpy(slot->records, records, (size_t)count * A32_SITE_RECORD_BYTES);
    site_unlock();
    return 0;
}

/* With -ENOENT or -E2BIG, dest and *count stay untouched; capacity counts records, not bytes. */
int a32_aot_site_fetch(uint32_t block_start, void *dest, uint32_t capacity, uint32_t *count) {
    if (!dest || !count) return -EINVAL;
    if (site_lock() != 0) return -EBUSY;
    int r = -ENOENT;
    for (uint32_t i = 0; i < A32_SITE_SLOTS; i++) {
        const a32_site_slot *s = &g_site_slots[i];
        if (!s->used || s->key != block_start) continue;
        if (s->count > capacity) {
            r = -E2BIG;
        } else {
            memcpy(dest, s->records, (size_t)s->count * A32_SITE_RECORD_BYTES);
            *count = s->count;
            r = 0;
        }
        break;
    }
    site_unlock();
    return r;
}

void a32_aot_site_clear(void) {
    if (site_lock() != 0) return;
    memset(g_site_slots, 0, sizeof g_site_slots);
    site_unlock();
}

/* ---- site files ----------------------------------------------------------------------------
 * "%s/a3ts-%08x.bin": u32 magic "ST3A", u32 version 1, u32 record count n, 24n record
 * bytes, u32 FNV-1a 32 of the record bytes; little-endian. */

static uint32_t rd32(const uint8_t *p) {
    /* Assembled from single bytes, so neither the host's byte order nor the alignment of p
       matters. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void wr32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t fnv32(const uint8_t *p, size_t n) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

/* On success the caller owns *out and must free it; on failure neither output is written. */
int a32_aot_site_encode(const void *records, uint32_t count, uint8_t **out, size_t *out_size) {
    if (!records || !out || !out_size || count < 1 || count > A32_AOT_MAX_SITES) return -EINVAL;
    /* Header, records and checksum: one record gives 12 + 24 + 4 = 40 bytes. */
    size_t n = 12u + A32_SITE_RECORD_BYTES * (size_t)count + 4u;
    uint8_t *b = malloc(n);
    if (!b) return -ENOMEM;
    wr32(b, A32_SITE_MAGIC);
    wr32(b + 4, A32_SITE_VERSION);
    wr32(b + 8, count);
    memcpy(b + 12, records, A32_SITE_RECORD_BYTES * (size_t)count);
    wr32(b + 12 + A32_SITE_RECORD_BYTES * count, fnv32(b + 12, A32_SITE_RECORD_BYTES * (size_t)count));
    *out = b;
    *out_size = n;
    return 0;
}

int a32_aot_site_decode(const uint8_t *buf, size_t size, void *dest, uint32_t capacity, uint32_t *count) {
    if (!buf || !dest || !count) return -EINVAL;
    /* The size test comes first, so the header reads stay inside buf. */
    if (size < 20 || rd32(buf) != A32_SITE_MAGIC || rd32(buf + 4) != A32_SITE_VERSION) return -EBADMSG;
    uint32_t n = rd32(buf + 8);
    /* n comes from the file, so it is bounded before it is multiplied or used as an offset. */
    if (n < 1 || n > capacity || n > A32_AOT_MAX_SITES) return -EBADMSG;
    size_t body = A32_SITE_RECORD_BYTES * (size_t)n;
    /* The length must match exactly: n = 2 needs 12 + 48 + 4 = 64 bytes, and a cut or extended
       file is refused. */
    if (size != 12u + body + 4u) return -EBADMSG;
    if (rd32(buf + 12 + body) != fnv32(buf + 12, body)) return -EBADMSG;
    memcpy(dest, buf + 12, body);
    *count = n;
    return 0;
}

static _Atomic uint32_t g_site_save_seq;

int a32_aot_site_save(const char *dir, uint32_t block_start, const void *records, uint32_t count) {
    if (!dir) return -EINVAL;
    char path[576], tmp[576];
    int n = snprintf(path, sizeof path, "%s/a3ts-%08x.bin", dir, block_start);
    if (n < 0 || (size_t)n >= sizeof path) return -ENAMETOOLONG;
    /* The process id and the sequence number keep concurrent savers of one block on different
       temporary names. */
    n = snprintf(tmp, sizeof tmp, "%s.tmp.%d.%u", path, (int)getpid(), (unsigned)++g_site_save_seq);
    if (n < 0 || (size_t)n >= sizeof tmp) return -ENAMETOOLONG;
    uint8_t *img = NULL;
    size_t size = 0;
    int rc = a32_aot_site_encode(records, count, &img, &size);
    if (rc) return rc;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = -errno;
        free(img);
        return rc;
    }
    size_t done = 0;
    while (done < size && rc == 0) {
        ssize_t w = write(fd, img + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        /* A write of zero bytes becomes -EIO; otherwise the loop would never end. */
        if (w <= 0) rc = w < 0 ? -errno : -EIO;
        else done += (size_t)w;
    }
    free(img);
    /* close can report a late write error, so it is checked before the rename puts the file under
       its final name. */
    if (close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(tmp, path) != 0) rc = -errno;
    if (rc) (void)unlink(tmp);
    return rc;
}

int a32_aot_site_load(const char *dir, uint32_t block_start, void *dest, uint32_t capacity, uint32_t *count) {
    if (!dir || !dest || !count) return -EINVAL;
    char path[576];
    int n = snprintf(path, sizeof path, "%s/a3ts-%08x.bin", dir, block_start);
    if (n < 0 || (size_t)n >= sizeof path) return -ENAMETOOLONG;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    /* Checked on the open descriptor, so the answers are about the very file read below. It must
       be regular, owned by the effective user, not writable by group or others, and 1 byte to 16
       MiB long. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) ||
        st.st_size < 1 || st.st_size > (16 << 20)) {
        close(fd);
        return -EBADMSG;
    }
    uint8_t *buf = malloc((size_t)st.st_size);
    int rc = -ENOMEM;
    if (buf) rc = pread_full(fd, buf, (size_t)st.st_size, 0) == 0
                      ? a32_aot_site_decode(buf, (size_t)st.st_size, dest, capacity, count)
                      : -EIO;
    free(buf);
    close(fd);
    return rc;
}
