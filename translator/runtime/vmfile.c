/* File-backed guest mappings: host mappings of guest mmaps, the private-span, shared-map
 * and file-size tables, the end-of-file cut and size changes. Called with the VM lock
 * held; g_vmfile_lock is taken inside it and never takes the VM lock. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_backend.h"
#include "a32_vm32.h"
#include "a32_vmfile.h"

typedef struct a32_fmap {
    uint8_t in_use;
    int64_t dev;
    int64_t ino;
    uint32_t start;
    uint32_t end;
    uint64_t offset;
    int32_t fd;
} a32_fmap;

typedef struct a32_shared_map {
    uint8_t in_use;
    uint32_t start;
    uint32_t end;
    int32_t fd;
    uint32_t page_offset;
} a32_shared_map;

typedef struct a32_inode_size {
    uint8_t in_use;
    int64_t dev;
    int64_t ino;
    int64_t size;
} a32_inode_size;

static a32_fmap g_fmaps[A32_VMFILE_SPANS];
static a32_shared_map g_shared[A32_VMFILE_SHARED];
static a32_inode_size g_inodes[A32_VMFILE_INODES];
static pthread_mutex_t g_vmfile_lock = PTHREAD_MUTEX_INITIALIZER;

#define PAGE 4096u
static inline uint64_t round_up4k(uint64_t v) { return (v + PAGE - 1) & ~(uint64_t)(PAGE - 1); }
static inline uint64_t round_down4k(uint64_t v) { return v & ~(uint64_t)(PAGE - 1); }

static void lock(void) { pthread_mutex_lock(&g_vmfile_lock); }
static void unlock(void) { pthread_mutex_unlock(&g_vmfile_lock); }

static int dup_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

/* Guest address of a host address inside the window; 0 when outside. */
static int guest_of_host(const void *host, uint32_t *out) {
    if (!a32_vm32_current_regime()) return 0;
    uint64_t base = (uint64_t)(uintptr_t)a32_vm32_arena_base();
    uint64_t h = (uint64_t)(uintptr_t)host;
    if (h < base || h - base >= (UINT64_C(1) << 32)) return 0;
    *out = (uint32_t)(h - base);
    return 1;
}

static void *host_of_guest(uint32_t guest) { return (uint8_t *)a32_vm32_arena_base() + guest; }

/* ---- slots ----------------------------------------------------------------------------- */

static int span_slot_for(uint32_t start) {
    int free_slot = -1;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) {
        if (g_fmaps[i].in_use && g_fmaps[i].start == start) return (int)i;
        if (!g_fmaps[i].in_use && free_slot < 0) free_slot = (int)i;
    }
    return free_slot;
}

static int shared_slot_for(uint32_t start) {
    int free_slot = -1;
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        if (g_shared[i].in_use && g_shared[i].start == start) return (int)i;
        if (!g_shared[i].in_use && free_slot < 0) free_slot = (int)i;
    }
    return free_slot;
}

static void span_free(a32_fmap *s) {
    if (s->fd >= 0) close(s->fd);
    memset(s, 0, sizeof *s);
    s->fd = -1;
}

static void shared_free(a32_shared_map *s) {
    if (s->fd >= 0) close(s->fd);
    memset(s, 0, sizeof *s);
    s->fd = -1;
}

static a32_inode_size *inode_find(int64_t dev, int64_t ino, int create) {
    a32_inode_size *free_rec = NULL;
    for (uint32_t i = 0; i < A32_VMFILE_INODES; i++) {
        a32_inode_size *r = &g_inodes[i];
        if (r->in_use && r->dev == dev && r->ino == ino) return r;
        if (!r->in_use && !free_rec) free_rec = r;
    }
    if (!create || !free_rec) return NULL;
    free_rec->in_use = 1;
    free_rec->dev = dev;
    free_rec->ino = ino;
    return free_rec;
}

static void inodes_gc_locked(void) {
    for (uint32_t i = 0; i < A32_VMFILE_INODES; i++) {
        a32_inode_size *r = &g_inodes[i];
        if (!r->in_use) continue;
        int used = 0;
        for (uint32_t j = 0; j < A32_VMFILE_SPANS && !used; j++)
            used = g_fmaps[j].in_use && g_fmaps[j].dev == r->dev && g_fmaps[j].ino == r->ino;
        if (!used) memset(r, 0, sizeof *r);
    }
}

static uint32_t free_spans(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) n += !g_fmaps[i].in_use;
    return n;
}

static uint32_t free_shared(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) n += !g_shared[i].in_use;
    return n;
}

uint32_t a32_vmfile_shared_count(void) {
    lock();
    uint32_t n = A32_VMFILE_SHARED - free_shared();
    unlock();
    return n;
}

uint32_t a32_vmfile_span_count(void) {
    lock();
    uint32_t n = A32_VMFILE_SPANS - free_spans();
    unlock();
    return n;
}

/* ---- capacity checks ---------------------------------------------------------------------- */

int a32_vmfile_check_record(uint32_t start, int shared) {
    lock();
    int ok = span_slot_for(start) >= 0 && (!shared || shared_slot_for(start) >= 0);
    unlock();
    return ok ? 0 : -ENOMEM;
}

int a32_vmfile_check_replace(uint32_t start, uint32_t end, int shared) {
    if (start >= end) return -EINVAL;
    lock();
    uint32_t span_inside = 0, span_split = 0, sh_inside = 0, sh_split = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) {
        const a32_fmap *s = &g_fmaps[i];
        if (!s->in_use) continue;
        if (s->start >= start && s->end <= end) span_inside++;
        if (s->start < start && s->end > end) span_split++;
    }
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        const a32_shared_map *s = &g_shared[i];
        if (!s->in_use) continue;
        if (s->start >= start && s->end <= end) sh_inside++;
        if (s->start < start && s->end > end) sh_split++;
    }
    int ok = free_spans() + span_inside > span_split && (!shared || free_shared() + sh_inside > sh_split);
    unlock();
    return ok ? 0 : -ENOMEM;
}

int a32_vmfile_preflight_unmap(uint32_t start, uint32_t end) {
    if (start >= end) return -EINVAL;
    lock();
    uint32_t span_split = 0, sh_split = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++)
        span_split += g_fmaps[i].in_use && g_fmaps[i].start < start && g_fmaps[i].end > end;
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++)
        sh_split += g_shared[i].in_use && g_shared[i].start < start && g_shared[i].end > end;
    int ok = free_spans() >= span_split && free_shared() >= sh_split;
    unlock();
    return ok ? 0 : -ENOMEM;
}

/* ---- unmapping ---------------------------------------------------------------------------- */

int a32_vmfile_unmap_shared(uint32_t start, uint32_t end) {
    if (start >= end) return -EINVAL;
    lock();
    /* most unmappings (anonymous memory, a new mapping's place) touch no record */
    int touched = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS && !touched; i++)
        touched = g_fmaps[i].in_use && g_fmaps[i].start < end && g_fmaps[i].end > start;
    for (uint32_t i = 0; i < A32_VMFILE_SHARED && !touched; i++)
        touched = g_shared[i].in_use && g_shared[i].start < end && g_shared[i].end > start;
    if (!touched) {
        inodes_gc_locked();
        unlock();
        return 0;
    }
    uint32_t span_split = 0, sh_split = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++)
        span_split += g_fmaps[i].in_use && g_fmaps[i].start < start && g_fmaps[i].end > end;
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++)
        sh_split += g_shared[i].in_use && g_shared[i].start < start && g_shared[i].end > end;
    if (free_spans() < span_split || free_shared() < sh_split) {
        unlock();
        return -ENOMEM;
    }
    /* Duplicate the descriptors the upper halves of split records will need, first. */
    int span_dups[A32_VMFILE_SPANS];
    int sh_dups[A32_VMFILE_SHARED];
    int failed = 0;
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) {
        span_dups[i] = -1;
        const a32_fmap *s = &g_fmaps[i];
        if (!failed && s->in_use && s->start < start && s->end > end && s->fd >= 0) {
            span_dups[i] = dup_fd(s->fd);
            if (span_dups[i] < 0) failed = errno;
        }
    }
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        sh_dups[i] = -1;
        const a32_shared_map *s = &g_shared[i];
        if (!failed && s->in_use && s->start < start && s->end > end) {
            sh_dups[i] = dup_fd(s->fd);
            if (sh_dups[i] < 0) failed = errno;
        }
    }
    if (failed) {
        for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++)
            if (span_dups[i] >= 0) close(span_dups[i]);
        for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++)
            if (sh_dups[i] >= 0) close(sh_dups[i]);
        unlock();
        return -failed;
    }
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        a32_shared_map *s = &g_shared[i];
        if (!s->in_use || s->end <= start || s->start >= end) continue;
        if (s->start >= start && s->end <= end) {
            shared_free(s);
        } else if (s->start < start && s->end > end) {
            a32_shared_map upper = *s;
            upper.page_offset += (end - s->start) / PAGE;
            upper.start = end;
            upper.fd = sh_dups[i];
            s->end = start;
            for (uint32_t j = 0; j < A32_VMFILE_SHARED; j++)
                if (!g_shared[j].in_use) {
                    g_shared[j] = upper;
                    break;
                }
        } else if (s->start < start) {
            s->end = start;
        } else {
            s->page_offset += (end - s->start) / PAGE;
            s->start = end;
        }
    }
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) {
        a32_fmap *s = &g_fmaps[i];
        if (!s->in_use || s->end <= start || s->start >= end) continue;
        if (s->start >= start && s->end <= end) {
            span_free(s);
        } else if (s->start < start && s->end > end) {
            a32_fmap upper = *s;
            upper.offset += end - s->start;
            upper.start = end;
            upper.fd = span_dups[i];
            s->end = start;
            for (uint32_t j = 0; j < A32_VMFILE_SPANS; j++)
                if (!g_fmaps[j].in_use) {
                    g_fmaps[j] = upper;
                    break;
                }
        } else if (s->start < start) {
            s->end = start;
        } else {
            s->offset += end - s->start;
            s->start = end;
        }
    }
    inodes_gc_locked();
    unlock();
    return 0;
}

/* ---- recording ---------------------------------------------------------------------------- */

uint64_t a32_vmfile_eof_keep(uint64_t len, uint64_t offset, int64_t size) {
    uint64_t rounded = round_up4k(size > 0 ? (uint64_t)size : 0);
    if (offset >= rounded) return 0;
    uint64_t keep = rounded - offset;
    if (len < keep) keep = len;
    return round_down4k(keep);
}

int a32_vmfile_record_shared(uint32_t start, uint32_t end, int fd, uint32_t page_offset) {
    if (start >= end || fd < 0) return -EINVAL;
    int dup = dup_fd(fd);
    if (dup < 0) return -errno;
    struct stat st;
    int have_stat = fstat(dup, &st) == 0;
    lock();
    int sh = shared_slot_for(start);
    int sp = span_slot_for(start);
    if (sh < 0 || sp < 0) {
        unlock();
        close(dup);
        return -ENOMEM;
    }
    if (have_stat) {
        a32_inode_size *rec = inode_find((int64_t)st.st_dev, (int64_t)st.st_ino, 1);
        if (rec) rec->size = (int64_t)st.st_size;
        a32_fmap *s = &g_fmaps[sp];
        if (s->in_use) span_free(s);
        s->in_use = 1;
        s->dev = (int64_t)st.st_dev;
        s->ino = (int64_t)st.st_ino;
        s->start = start;
        s->end = end;
        s->offset = (uint64_t)page_offset * PAGE;
        s->fd = -1;
        uint64_t len = (uint64_t)end - start;
        uint64_t keep = a32_vmfile_eof_keep(len, s->offset, (int64_t)st.st_size);
        /* the pages past the end of the file must refuse access, or the guest keeps access
         * the file does not give: a cut that fails fails the mapping, as every other does */
        int rc = keep < len ? a32_vm32_set_eof_cut(start + (uint32_t)keep, len - keep, 1) : 0;
        if (rc) {
            span_free(s);
            unlock();
            close(dup);
            return rc;
        }
    }
    a32_shared_map *m = &g_shared[sh];
    if (m->in_use) shared_free(m);
    m->in_use = 1;
    m->start = start;
    m->end = end;
    m->fd = dup;
    m->page_offset = page_offset;
    unlock();
    return 0;
}

int a32_vmfile_lookup_shared(uint32_t guest_addr, int *out_fd, uint32_t *out_page_offset) {
    lock();
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        const a32_shared_map *s = &g_shared[i];
        if (s->in_use && guest_addr >= s->start && guest_addr < s->end) {
            if (out_fd) *out_fd = s->fd;
            if (out_page_offset) *out_page_offset = s->page_offset + (guest_addr - s->start) / PAGE;
            unlock();
            return 1;
        }
    }
    unlock();
    return 0;
}

int a32_vmfile_grow_shared(int fd, uint32_t page_offset, uint64_t new_len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    const uint64_t hp = a32_backend_page_size();
    uint64_t want = (uint64_t)page_offset * PAGE + ((new_len + hp - 1) & ~(hp - 1));
    if ((uint64_t)st.st_size < want && ftruncate(fd, (off_t)want) != 0) return -errno;
    return 0;
}

static const a32_fmap *span_at(uint32_t addr) {
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++) {
        const a32_fmap *s = &g_fmaps[i];
        if (s->in_use && addr >= s->start && addr < s->end) return s;
    }
    return NULL;
}

static const a32_shared_map *shared_at(uint32_t addr) {
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++) {
        const a32_shared_map *s = &g_shared[i];
        if (s->in_use && addr >= s->start && addr < s->end) return s;
    }
    return NULL;
}

int a32_vmfile_lookup_private_span(uint32_t start, uint32_t end, int64_t *out_dev, int64_t *out_ino,
                                   uint64_t *out_offset, int *out_fd) {
    if (out_fd) *out_fd = -1;
    if (start >= end) return -EINVAL;
    lock();
    const a32_fmap *first = span_at(start);
    if (!first || first->fd < 0) {
        unlock();
        return 0;
    }
    const uint64_t offset = first->offset + (start - first->start);
    uint64_t cur = start;
    while (cur < end) {
        const a32_fmap *s = span_at((uint32_t)cur);
        if (!s || s->fd < 0 || s->dev != first->dev || s->ino != first->ino ||
            s->offset + (cur - s->start) != offset + (cur - start)) {
            unlock();
            return 0;
        }
        cur = s->end;
    }
    int dup = -1;
    if (out_fd) {
        dup = dup_fd(first->fd);
        if (dup < 0) {
            int e = errno;
            unlock();
            return -e;
        }
        *out_fd = dup;
    }
    if (out_dev) *out_dev = first->dev;
    if (out_ino) *out_ino = first->ino;
    if (out_offset) *out_offset = offset;
    unlock();
    return 1;
}

int a32_vmfile_coalesce_private(uint32_t start, uint32_t end) {
    if (start >= end) return -EINVAL;
    lock();
    int merged = 1;
    while (merged) {
        merged = 0;
        for (uint32_t i = 0; i < A32_VMFILE_SPANS && !merged; i++) {
            a32_fmap *a = &g_fmaps[i];
            if (!a->in_use || a->fd < 0 || a->start < start || a->end > end) continue;
            for (uint32_t j = 0; j < A32_VMFILE_SPANS; j++) {
                a32_fmap *b = &g_fmaps[j];
                if (j == i || !b->in_use || b->fd < 0 || b->start < start || b->end > end) continue;
                if (a->end == b->start && a->dev == b->dev && a->ino == b->ino &&
                    a->offset + (a->end - a->start) == b->offset) {
                    a->end = b->end;
                    span_free(b);
                    merged = 1;
                    break;
                }
            }
        }
    }
    unlock();
    return 0;
}

int a32_vmfile_can_coalesce(uint32_t addr_a, uint32_t addr_b) {
    if (addr_a != addr_b || addr_a == 0) return 0;
    lock();
    const a32_shared_map *sl = shared_at(addr_a - 1), *sr = shared_at(addr_a);
    const a32_fmap *pl = span_at(addr_a - 1), *pr = span_at(addr_a);
    int ok = sl == sr;
    if (ok && pl != pr) {
        ok = pl && pr && pl->dev == pr->dev && pl->ino == pr->ino &&
             pl->offset + (addr_a - pl->start) == pr->offset + (addr_a - pr->start);
    }
    unlock();
    return ok;
}

/* ---- populating private file mappings ------------------------------------------------------ */

static void forget_range_locked(uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++)
        if (g_fmaps[i].in_use && g_fmaps[i].start >= start && g_fmaps[i].end <= end) span_free(&g_fmaps[i]);
    inodes_gc_locked();
}

int a32_vmfile_populate_private(void *host_addr, int fd, uint64_t offset, uint64_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    lock();
    a32_inode_size *rec = inode_find((int64_t)st.st_dev, (int64_t)st.st_ino, 1);
    if (!rec) {
        unlock();
        return -ENOMEM;
    }
    rec->size = (int64_t)st.st_size;
    uint32_t gstart;
    if (guest_of_host(host_addr, &gstart)) {
        int slot = span_slot_for(gstart);
        if (slot < 0) {
            unlock();
            return -ENOMEM;
        }
        int dup = dup_fd(fd);
        if (dup < 0) {
            int e = errno;
            unlock();
            return -e;
        }
        a32_fmap *s = &g_fmaps[slot];
        if (s->in_use) span_free(s);
        s->in_use = 1;
        s->dev = (int64_t)st.st_dev;
        s->ino = (int64_t)st.st_ino;
        s->start = gstart;
        s->end = (uint32_t)(gstart + len);
        s->offset = offset;
        s->fd = dup;
        uint64_t keep = a32_vmfile_eof_keep(len, offset, (int64_t)st.st_size);
        if (keep < len) {
            int rc = a32_vm32_set_eof_cut(gstart + (uint32_t)keep, len - keep, 1);
            if (rc) {
                unlock();
                return rc;
            }
        }
    }
    unlock();
    /* Read the file's bytes in; the rest of the file's last 4 KiB page is zeroed. */
    uint64_t size = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    uint64_t want = offset < size ? size - offset : 0;
    if (want > len) want = len;
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = pread(fd, (uint8_t *)host_addr + done, (size_t)(want - done), (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += (uint64_t)n;
    }
    uint64_t zero_end = round_up4k(done);
    if (zero_end > len) zero_end = len;
    if (zero_end > done) memset((uint8_t *)host_addr + done, 0, (size_t)(zero_end - done));
    return 0;
}

int a32_vmfile_populate_if_private(void *host_addr, int fd, uint64_t offset, uint64_t len, uint32_t flags,
                                   uint32_t host_prot) {
    if ((flags & A32_VMFILE_SHARED_FLAG) || (flags & A32_VMFILE_ANON_FLAG)) return 0;
    if (!host_addr || fd < 0 || len == 0) return -EINVAL;
    int rc;
    const uint32_t rw = A32_PROT_READ | A32_PROT_WRITE;
    if ((host_prot & rw) != rw) {
        rc = a32_backend_protect(host_addr, len, rw);
        if (rc == 0) rc = a32_vmfile_populate_private(host_addr, fd, offset, len);
        if (rc == 0) {
            struct stat st;
            uint64_t inside = len;
            if (fstat(fd, &st) == 0) inside = a32_vmfile_eof_keep(len, offset, (int64_t)st.st_size);
            if (inside) rc = a32_backend_protect(host_addr, inside, host_prot);
        }
    } else {
        rc = a32_vmfile_populate_private(host_addr, fd, offset, len);
    }
    if (rc) {
        void *out = NULL;
        a32_backend_map_anon(host_addr, len, 0, 1, 1, 0, &out);
        uint32_t g;
        if (guest_of_host(host_addr, &g)) {
            lock();
            forget_range_locked(g, (uint32_t)(g + len));
            unlock();
        }
    }
    return rc;
}

int a32_vmfile_map_staged(void *host_addr, uint64_t len) {
    void *out = NULL;
    return a32_backend_map_anon(host_addr, len, A32_PROT_READ | A32_PROT_WRITE, 1, 1, 0, &out);
}

static int shared_anon_file(uint64_t len, int *out_fd) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = getenv("TARVO_CACHE");
    if (!dir || !*dir) dir = "/tmp";
    char path[256];
    int n = snprintf(path, sizeof path, "%s/a32-shanon-XXXXXX", dir);
    if (n < 0 || (size_t)n >= sizeof path) return -ENAMETOOLONG;
    int fd = mkstemp(path);
    if (fd < 0) return -errno;
    unlink(path);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const uint64_t hp = a32_backend_page_size();
    if (ftruncate(fd, (off_t)((len + hp - 1) & ~(hp - 1))) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    *out_fd = fd;
    return 0;
}

int a32_vmfile_map_commit(void *host_addr, uint64_t len, uint32_t host_prot, int fd, uint64_t offset,
                          uint32_t flags, int stage, void **out) {
    if (!host_addr || len == 0 || !out) return -EINVAL;
    const int shared = (flags & A32_VMFILE_SHARED_FLAG) != 0;
    const int anon = (flags & A32_VMFILE_ANON_FLAG) != 0;
    void *got = NULL;
    int rc;
    if (stage) {
        rc = a32_vmfile_map_staged(host_addr, len);
        got = host_addr;
    } else if (anon && shared) {
        int tmp = -1;
        rc = shared_anon_file(len, &tmp);
        if (rc) return rc;
        rc = a32_backend_map_file(host_addr, len, host_prot, 1, 1, 1, tmp, 0, &got);
        uint32_t g;
        if (rc == 0 && guest_of_host(host_addr, &g)) {
            rc = a32_vmfile_record_shared(g, (uint32_t)(g + len), tmp, 0);
            if (rc) {
                void *o = NULL;
                a32_backend_map_anon(host_addr, len, 0, 1, 1, 0, &o);
            }
        }
        close(tmp);
        if (rc) return rc;
        *out = got;
        return 0;
    } else if (anon) {
        rc = a32_backend_map_anon(host_addr, len, host_prot, 1, 1, 0, &got);
    } else {
        rc = a32_backend_map_file(host_addr, len, host_prot, shared, 1, 1, fd, offset, &got);
    }
    if (rc) return rc;
    rc = a32_vmfile_populate_if_private(host_addr, fd, offset, len, flags, host_prot);
    if (rc) return rc;
    *out = got;
    return 0;
}

/* ---- size changes ---------------------------------------------------------------------------- */

static int vmfile_sync_size(const struct stat *st) {
    const int64_t dev = (int64_t)st->st_dev, ino = (int64_t)st->st_ino;
    const int64_t new_size = (int64_t)st->st_size;
    lock();
    a32_inode_size *rec = inode_find(dev, ino, 0);
    if (!rec) {
        unlock();
        return 0;
    }
    const int64_t old_size = rec->size;
    rec->size = new_size;
    int rc = 0;
    if (new_size < old_size) {
        const uint64_t new_end = round_up4k((uint64_t)new_size);
        for (uint32_t i = 0; i < A32_VMFILE_SPANS && rc == 0; i++) {
            a32_fmap *s = &g_fmaps[i];
            if (!s->in_use || s->dev != dev || s->ino != ino) continue;
            const uint64_t o = s->offset, slen = (uint64_t)s->end - s->start;
            if (((uint64_t)new_size & (PAGE - 1)) && (uint64_t)new_size > o && (uint64_t)new_size < o + slen &&
                s->fd >= 0) {
                uint32_t zs = s->start + (uint32_t)((uint64_t)new_size - o);
                uint64_t ze = (uint64_t)s->start + (new_end - o);
                if (ze > s->end) ze = s->end;
                if (a32_vm32_prot_byte(zs) & A32_PROTB_WRITE) memset(host_of_guest(zs), 0, (size_t)(ze - zs));
                a32_vm32_copyout_invalidate(zs, ze - zs);
            }
            if (new_end < o + slen) {
                uint64_t cut_from = new_end > o ? s->start + (new_end - o) : s->start;
                rc = a32_vm32_set_eof_cut((uint32_t)cut_from, (uint64_t)s->end - cut_from, 1);
            }
        }
    } else if (new_size > old_size) {
        const uint64_t old_end = round_up4k((uint64_t)old_size), new_end = round_up4k((uint64_t)new_size);
        for (uint32_t i = 0; i < A32_VMFILE_SPANS && rc == 0; i++) {
            a32_fmap *s = &g_fmaps[i];
            if (!s->in_use || s->dev != dev || s->ino != ino) continue;
            const uint64_t o = s->offset, slen = (uint64_t)s->end - s->start;
            uint64_t lo = old_end > o ? old_end : o, hi = new_end < o + slen ? new_end : o + slen;
            if (lo >= hi) continue;
            uint32_t gs = s->start + (uint32_t)(lo - o);
            rc = a32_vm32_set_eof_cut(gs, hi - lo, 0);
            if (rc == 0 && a32_vm32_current_regime() == A32_REGIME_SOFT && s->fd >= 0) {
                uint8_t *h = host_of_guest(gs);
                memset(h, 0, (size_t)(hi - lo));
                uint64_t done = 0;
                while (done < hi - lo) {
                    ssize_t n = pread(s->fd, h + done, (size_t)(hi - lo - done), (off_t)(lo + done));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        rc = -errno;
                        break;
                    }
                    if (n == 0) break;
                    done += (uint64_t)n;
                }
                a32_vm32_copyout_invalidate(gs, hi - lo);
            }
        }
    }
    unlock();
    return rc;
}

int a32_vmfile_sync_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    return vmfile_sync_size(&st);
}

int a32_vmfile_sync_path(const char *host_path) {
    if (!host_path || !*host_path) return -EINVAL;
    struct stat st;
    if (stat(host_path, &st) != 0) return -errno;
    return vmfile_sync_size(&st);
}

/* ---- soft TLB refills, fork, tests --------------------------------------------------------- */

void a32_vmfile_promote_range(uint32_t start, uint64_t end, int read, int write) {
    if (a32_vm32_current_regime() != A32_REGIME_SOFT) return;
    for (uint64_t a = round_down4k(start); a < end && a < (UINT64_C(1) << 32); a += PAGE)
        a32_vm32_tlb_fill((uint32_t)a, host_of_guest((uint32_t)a), read, write);
}

void a32_vmfile_promote_cow(uint32_t guest_addr, int read, int write) {
    if (a32_vm32_current_regime() != A32_REGIME_SOFT) return;
    a32_vm32_tlb_fill(guest_addr & ~(PAGE - 1), host_of_guest(guest_addr & ~(PAGE - 1)), read, write);
}

void a32_vmfile_fork_child_reset(void) { pthread_mutex_init(&g_vmfile_lock, NULL); }

void a32_vmfile_reset_for_tests(void) {
    lock();
    for (uint32_t i = 0; i < A32_VMFILE_SPANS; i++)
        if (g_fmaps[i].in_use) span_free(&g_fmaps[i]);
    for (uint32_t i = 0; i < A32_VMFILE_SHARED; i++)
        if (g_shared[i].in_use) shared_free(&g_shared[i]);
    memset(g_inodes, 0, sizeof g_inodes);
    unlock();
}
