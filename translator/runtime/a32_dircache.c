/* Kept directories of the sysroot walk, dropped by their watch events (a32_dircache.h). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "a32_dircache.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include "a32_paths.h"

#define DIRCACHE_SLOTS 64
#define DIRCACHE_MISSING 64
/* Above the descriptors guest programs open, below the diagnostics' own (900). */
#define DIRCACHE_FD_FLOOR 800

typedef struct dir_slot {
    int fd;         /* -1: free */
    int wd;         /* watch of the directory, -1 once dropped */
    unsigned refs;  /* lookups using fd */
    int live;       /* found by its view; 0 once dropped (fd closed at the last release) */
    uint64_t used;  /* last use, for eviction */
    char view[A32_PATH_MAX];
} dir_slot;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_ifd = -1;
static int g_unavailable; /* the host has no watches: nothing is kept */
static uint64_t g_tick;
static char g_prefix[A32_PATH_MAX];
static dir_slot g_slots[DIRCACHE_SLOTS] = {[0 ... DIRCACHE_SLOTS - 1] = {.fd = -1, .wd = -1}};
/* Names found missing in kept directories (their creation drops them). */
static char g_missing[DIRCACHE_MISSING][A32_PATH_MAX];
static unsigned g_missing_next;

/* Taking the events costs a system call, and most lookups find none. A lookup may go
 * without them while nothing can have told the guest of a change since they were last
 * taken: the thread that took them has since ended only calls that the cache answered
 * alone (a name it knows missing, nothing asked of the host: a32_dircache_syscall_done),
 * and no other call ended on any thread and no signal reached the guest meanwhile (each
 * counts in g_outside). Every DIRCACHE_SKIPS + 1st lookup takes them anyway, so that a guest
 * that polls for a name to appear sees it. */
#define DIRCACHE_SKIPS 15u
static _Thread_local uint64_t t_calls;    /* guest system calls this thread ended */
static _Thread_local int t_cached_miss;   /* the last lookup: a name known missing, the host not asked */
static uint64_t g_outside;                /* calls ended (other than those) and signals delivered; atomic */
static const void *g_clean_thread;        /* the events were taken by this thread (&t_calls) */
static uint64_t g_clean_calls;            /* during this call of it */
static uint64_t g_clean_outside;          /* with g_outside at this */
static int g_granted;                     /* since then only such calls ended: no events needed */
static unsigned g_skips_left;
static uint64_t g_drains;                 /* times the events were taken (tests) */
static uint64_t g_drain_reads;            /* reads of their queue (tests) */

static int move_high(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, DIRCACHE_FD_FLOOR);
    if (high < 0) return fd;
    close(fd);
    return high;
}

static void slot_free_locked(dir_slot *s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->wd = -1;
    s->live = 0;
    s->refs = 0;
    s->view[0] = '\0';
}

static void slot_drop_locked(dir_slot *s) {
    if (!s->live) return;
#ifdef __linux__
    if (s->wd >= 0 && g_ifd >= 0) inotify_rm_watch(g_ifd, s->wd);
#endif
    s->wd = -1;
    s->live = 0;
    if (s->refs == 0) slot_free_locked(s);
}

static int view_within(const char *v, const char *dir) {
    if (strcmp(dir, "/") == 0) return 1;
    size_t n = strlen(dir);
    return strncmp(v, dir, n) == 0 && (v[n] == '/' || v[n] == '\0');
}

static void drop_within_locked(const char *dir) {
    for (int i = 0; i < DIRCACHE_SLOTS; i++)
        if (g_slots[i].live && view_within(g_slots[i].view, dir)) slot_drop_locked(&g_slots[i]);
    for (int i = 0; i < DIRCACHE_MISSING; i++)
        if (g_missing[i][0] && view_within(g_missing[i], dir)) g_missing[i][0] = '\0';
}

static void drop_all_locked(void) {
    for (int i = 0; i < DIRCACHE_SLOTS; i++) slot_drop_locked(&g_slots[i]);
    for (int i = 0; i < DIRCACHE_MISSING; i++) g_missing[i][0] = '\0';
}

static dir_slot *find_locked(const char *view) {
    for (int i = 0; i < DIRCACHE_SLOTS; i++)
        if (g_slots[i].live && strcmp(g_slots[i].view, view) == 0) return &g_slots[i];
    return NULL;
}

#ifdef __linux__
#define WATCH_MASK                                                                                     \
    (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | \
     IN_EXCL_UNLINK)

/* Watches report only the changes made through this machine's kernel: a directory on a
 * network or user-space file system (which others may change elsewhere) is not kept. */
static int local_fs(int fd) {
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0) return 0;
    static const unsigned long remote[] = {0x6969ul /* NFS */, 0x517Bul /* SMB */, 0xFF534D42ul /* CIFS */,
                                           0xFE534D42ul /* SMB2 */, 0x65735546ul /* FUSE */, 0x01021997ul /* 9P */,
                                           0x00C36400ul /* Ceph */, 0x5346414Ful /* AFS */, 0x01161970ul /* GFS2 */,
                                           0x7461636Ful /* OCFS2 */};
    for (size_t i = 0; i < sizeof remote / sizeof remote[0]; i++)
        if ((unsigned long)sf.f_type == remote[i]) return 0;
    return 1;
}

static void apply_event_locked(const struct inotify_event *ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
        drop_all_locked();
        return;
    }
    dir_slot *s = NULL;
    for (int i = 0; i < DIRCACHE_SLOTS && !s; i++)
        if (g_slots[i].live && g_slots[i].wd == ev->wd) s = &g_slots[i];
    if (!s) return;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        char dir[A32_PATH_MAX];
        memcpy(dir, s->view, sizeof dir);
        drop_within_locked(dir);
        return;
    }
    if (ev->len == 0 || !(ev->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))) return;
    char child[A32_PATH_MAX];
    int n = snprintf(child, sizeof child, "%s/%s", strcmp(s->view, "/") == 0 ? "" : s->view, ev->name);
    if (n < 0 || (size_t)n >= sizeof child) drop_all_locked();
    else drop_within_locked(child);
}

/* Reads a drain makes at most: a queue that others fill as fast as it is read (a directory
 * renamed over and over) would keep the lookup reading for ever. Past them the cache
 * trusts nothing it keeps; what is left in the queue names watches that are gone. */
#define DRAIN_READS 16

static void drain_locked(void) {
    g_drains++;
    _Alignas(struct inotify_event) char buf[4096];
    for (int reads = 0;; reads++) {
        if (reads == DRAIN_READS) {
            drop_all_locked();
            return;
        }
        g_drain_reads++;
        ssize_t n = read(g_ifd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) drop_all_locked(); /* the queue is unreadable: trust nothing */
            return;
        }
        for (ssize_t off = 0; off + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
            apply_event_locked(ev);
            off += (ssize_t)(sizeof *ev + ev->len);
        }
    }
}
#endif

int a32_dircache_begin(const char *prefix, size_t plen) {
#ifdef __linux__
    if (plen == 0 || plen >= sizeof g_prefix) return 0;
    pthread_mutex_lock(&g_lock);
    int ok = !g_unavailable;
    if (ok && g_ifd < 0) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            g_unavailable = 1;
            ok = 0;
        } else {
            g_ifd = move_high(fd);
        }
    }
    if (ok) {
        int same = strncmp(g_prefix, prefix, plen) == 0 && g_prefix[plen] == '\0';
        if (!same) {
            drop_all_locked();
            memcpy(g_prefix, prefix, plen);
            g_prefix[plen] = '\0';
        }
        /* read before the events are taken: a call that ends meanwhile counts as after them */
        uint64_t outside = __atomic_load_n(&g_outside, __ATOMIC_SEQ_CST);
        if (same && g_granted && g_clean_thread == (const void *)&t_calls && g_clean_calls == t_calls &&
            g_clean_outside == outside && g_skips_left > 0) {
            g_skips_left--;
        } else {
            drain_locked();
            g_clean_thread = &t_calls;
            g_clean_calls = t_calls;
            g_clean_outside = outside;
            g_granted = 0;
            g_skips_left = DIRCACHE_SKIPS;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return ok;
#else
    (void)prefix, (void)plen;
    return 0;
#endif
}

int a32_dircache_get(const char *view) {
    pthread_mutex_lock(&g_lock);
    dir_slot *s = find_locked(view);
    if (s) {
        s->refs++;
        s->used = ++g_tick;
    }
    pthread_mutex_unlock(&g_lock);
    return s ? (int)(s - g_slots) : -1;
}

int a32_dircache_has(const char *view) {
    pthread_mutex_lock(&g_lock);
    int r = find_locked(view) != NULL;
    pthread_mutex_unlock(&g_lock);
    return r;
}

int a32_dircache_put(const char *view, int fd) {
#ifdef __linux__
    if (fd < 0 || strlen(view) >= A32_PATH_MAX) return -1;
    pthread_mutex_lock(&g_lock);
    int slot = -1;
    dir_slot *s = g_ifd >= 0 ? find_locked(view) : NULL;
    if (s) {
        /* another lookup kept it meanwhile */
        close(fd);
        s->refs++;
        slot = (int)(s - g_slots);
    } else if (g_ifd >= 0) {
        dir_slot *free_slot = NULL, *oldest = NULL;
        for (int i = 0; i < DIRCACHE_SLOTS && !free_slot; i++) {
            dir_slot *c = &g_slots[i];
            if (c->fd < 0) free_slot = c;
            else if (c->live && c->refs == 0 && (!oldest || c->used < oldest->used)) oldest = c;
        }
        if (!free_slot && oldest) {
            slot_drop_locked(oldest);
            free_slot = oldest;
        }
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        int wd = free_slot && local_fs(fd) ? inotify_add_watch(g_ifd, proc, WATCH_MASK) : -1;
        for (int i = 0; wd >= 0 && i < DIRCACHE_SLOTS; i++)
            if (g_slots[i].live && g_slots[i].wd == wd) wd = -1; /* one directory under two views */
        if (wd >= 0) {
            free_slot->fd = move_high(fd);
            free_slot->wd = wd;
            free_slot->refs = 1;
            free_slot->live = 1;
            free_slot->used = ++g_tick;
            strcpy(free_slot->view, view);
            slot = (int)(free_slot - g_slots);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return slot;
#else
    (void)view, (void)fd;
    return -1;
#endif
}

void a32_dircache_put_missing(const char *view) {
    if (strlen(view) >= A32_PATH_MAX) return;
    pthread_mutex_lock(&g_lock);
    char parent[A32_PATH_MAX];
    strcpy(parent, view);
    char *slash = strrchr(parent, '/');
    if (slash == parent) slash[1] = '\0';
    else if (slash) *slash = '\0';
    /* only below a kept directory, whose watch reports the name's creation */
    if (slash && g_ifd >= 0 && find_locked(parent)) {
        strcpy(g_missing[g_missing_next], view);
        g_missing_next = (g_missing_next + 1) % DIRCACHE_MISSING;
    }
    pthread_mutex_unlock(&g_lock);
}

int a32_dircache_missing(const char *view) {
    pthread_mutex_lock(&g_lock);
    int r = 0;
    for (int i = 0; i < DIRCACHE_MISSING && !r; i++) r = g_missing[i][0] && view_within(view, g_missing[i]);
    pthread_mutex_unlock(&g_lock);
    return r;
}

void a32_dircache_note_lookup(int cached_miss) { t_cached_miss = cached_miss; }

void a32_dircache_syscall_done(int answered_missing) {
    if (answered_missing && t_cached_miss) {
        pthread_mutex_lock(&g_lock);
        if (g_clean_thread == (const void *)&t_calls && g_clean_calls == t_calls &&
            g_clean_outside == __atomic_load_n(&g_outside, __ATOMIC_SEQ_CST)) {
            g_clean_calls = t_calls + 1;
            g_granted = 1;
        }
        pthread_mutex_unlock(&g_lock);
    } else {
        __atomic_add_fetch(&g_outside, 1u, __ATOMIC_SEQ_CST);
    }
    t_cached_miss = 0;
    t_calls++;
}

void a32_dircache_outside(void) { __atomic_add_fetch(&g_outside, 1u, __ATOMIC_SEQ_CST); }

uint64_t a32_dircache_drains(uint64_t *reads) {
    pthread_mutex_lock(&g_lock);
    uint64_t n = g_drains;
    if (reads) *reads = g_drain_reads;
    pthread_mutex_unlock(&g_lock);
    return n;
}

int a32_dircache_fd(int slot) { return slot >= 0 && slot < DIRCACHE_SLOTS ? g_slots[slot].fd : -1; }

void a32_dircache_release(int slot) {
    if (slot < 0 || slot >= DIRCACHE_SLOTS) return;
    pthread_mutex_lock(&g_lock);
    dir_slot *s = &g_slots[slot];
    if (s->refs > 0 && --s->refs == 0 && !s->live) slot_free_locked(s);
    pthread_mutex_unlock(&g_lock);
}

int a32_dircache_owns_fd(int fd) {
    if (fd < 0) return 0;
    pthread_mutex_lock(&g_lock);
    int r = fd == g_ifd;
    for (int i = 0; i < DIRCACHE_SLOTS && !r; i++) r = g_slots[i].fd == fd;
    pthread_mutex_unlock(&g_lock);
    return r;
}

int a32_dircache_yield_fd(int fd) {
    if (fd < 0) return 0;
    pthread_mutex_lock(&g_lock);
    int r = 0;
    if (fd == g_ifd) {
        for (int i = 0; i < DIRCACHE_SLOTS; i++)
            if (g_slots[i].fd >= 0 && g_slots[i].refs > 0) r = -1;
        if (r == 0) {
            drop_all_locked();
            close(g_ifd);
            g_ifd = -1; /* a new queue at the next lookup */
        }
    } else {
        for (int i = 0; i < DIRCACHE_SLOTS; i++) {
            dir_slot *s = &g_slots[i];
            if (s->fd != fd) continue;
            if (s->refs > 0) r = -1;
            else slot_drop_locked(s);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

void a32_dircache_fork_child(void) {
    pthread_mutex_init(&g_lock, NULL);
    g_granted = 0;
    g_clean_thread = NULL;
    for (int i = 0; i < DIRCACHE_SLOTS; i++) slot_free_locked(&g_slots[i]);
    for (int i = 0; i < DIRCACHE_MISSING; i++) g_missing[i][0] = '\0';
    if (g_ifd >= 0) close(g_ifd);
    g_ifd = -1;
    g_prefix[0] = '\0';
}

void a32_dircache_reset(void) {
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < DIRCACHE_SLOTS; i++) {
        slot_drop_locked(&g_slots[i]);
        if (g_slots[i].refs == 0) slot_free_locked(&g_slots[i]);
    }
    if (g_ifd >= 0) close(g_ifd);
    g_ifd = -1;
    g_unavailable = 0;
    g_prefix[0] = '\0';
    g_granted = 0;
    g_clean_thread = NULL;
    pthread_mutex_unlock(&g_lock);
}
