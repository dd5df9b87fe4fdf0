/*
 * Guest path resolution: guest view paths are walked component by component below the
 * sysroot, following symbolic links in the guest's view, with /tmp shared with the host.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "a32_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "a32_dircache.h"
#include "a32_guest_mem.h"
#include "a32_syscall.h"

#define VIEW_MAX (A32_PATH_MAX - 1u) /* longest guest view path */
#define WALK_LINK_BUDGET 32

static const char *prefix_of(const a32_guest_ctx *ctx, size_t *len) {
    if (!ctx || !ctx->sysroot) {
        *len = 0;
        return "";
    }
    size_t n = strlen(ctx->sysroot);
    while (n > 0 && ctx->sysroot[n - 1] == '/') n--;
    *len = n;
    return ctx->sysroot;
}

size_t a32_sys_sysroot_prefix_len(const a32_guest_ctx *ctx) {
    size_t n;
    prefix_of(ctx, &n);
    return n;
}

/* path is prefix itself or lies below it. */
static int under_prefix(const char *path, const char *prefix, size_t plen) {
    return plen > 0 && strncmp(path, prefix, plen) == 0 && (path[plen] == '/' || path[plen] == '\0');
}

static int under_dir(const char *path, const char *dir) {
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int join_prefix(const char *prefix, size_t plen, const char *v, char *out, size_t size) {
    size_t vl = strlen(v);
    if (plen + vl + 1 > size) return -1;
    memcpy(out, prefix, plen);
    memcpy(out + plen, v, vl + 1);
    return 0;
}

int is_passthrough_vpath(const char *prefix, size_t plen, const char *vpath) {
    if (strcmp(vpath, "/tmp") == 0) return 1;
    if (strncmp(vpath, "/tmp/", 5) != 0) return 0;
    char inside[A32_PATH_MAX];
    if (join_prefix(prefix, plen, vpath, inside, sizeof inside) != 0) return 1;
    struct stat st;
    if (lstat(inside, &st) == 0) return 0;      /* the sysroot's own file wins */
    if (lstat(vpath, &st) == 0) return 1;       /* the host's shared file */
    const char *deeper = strchr(vpath + 5, '/');
    if (deeper && deeper[1] != '\0') {
        /* A new file below a directory that the sysroot has stays in the sysroot. */
        char parent[A32_PATH_MAX];
        memcpy(parent, inside, sizeof parent);
        char *slash = strrchr(parent, '/');
        if (slash) *slash = '\0';
        if (stat(parent, &st) == 0) return 0;
    }
    return 1;
}

/* Host path of guest view v. */
static int host_of_view(const char *prefix, size_t plen, const char *v, char *out, size_t size) {
    if (is_passthrough_vpath(prefix, plen, v)) {
        size_t n = strlen(v);
        if (n + 1 > size) return -1;
        memcpy(out, v, n + 1);
        return 0;
    }
    if (strcmp(v, "/") == 0) {
        if (plen + 1 > size) return -1;
        memcpy(out, prefix, plen);
        out[plen] = '\0';
        return 0;
    }
    return join_prefix(prefix, plen, v, out, size);
}

static void view_pop(char *v) {
    char *slash = strrchr(v, '/');
    if (!slash || slash == v) {
        v[0] = '/';
        v[1] = '\0';
    } else {
        *slash = '\0';
    }
}

int clean_guest_vpath(const char *src, char *out) {
    if (!src || src[0] != '/') return -1;
    size_t n = strnlen(src, A32_PATH_MAX);
    size_t o = 1;
    out[0] = '/';
    out[1] = '\0';
    size_t i = 0;
    while (i < n) {
        while (i < n && src[i] == '/') i++;
        size_t s = i;
        while (i < n && src[i] != '/') i++;
        size_t c = i - s;
        if (c == 0) break;
        if (c == 1 && src[s] == '.') continue;
        if (c == 2 && src[s] == '.' && src[s + 1] == '.') {
            view_pop(out);
            o = strlen(out);
            continue;
        }
        size_t need = o + (o > 1 ? 1 : 0) + c;
        if (need > VIEW_MAX) return -1;
        if (o > 1) out[o++] = '/';
        memcpy(out + o, src + s, c);
        o += c;
        out[o] = '\0';
    }
    return 0;
}

/* ---- descriptor walk ---------------------------------------------------------------------
 * Every host lookup goes from an open descriptor of the view's root (the sysroot, or the
 * host's /tmp for shared paths) one component at a time with O_NOFOLLOW, so a link that
 * another thread puts in place of a directory is met as a link and never followed by the
 * host. The walker keeps the descriptor of the last directory it opened and extends it
 * when the next request lies below. Directories of the sysroot that a walk opened are kept
 * for later lookups (a32_dircache.h), which then start at the deepest one they know. A
 * component that is followed by more of the path is opened as a directory straight away
 * (without a link, that is all the walk needs of it); only when that fails is it read as a
 * link. A directory found missing makes every lookup below it in the same walk fail
 * without asking the host again. */

#define WALK_RACE (-100000) /* a component changed under the walk: start again */
#define WALK_RETRIES 16

typedef struct walk_dir {
    int fd;
    int slot;        /* kept directory that fd belongs to (a32_dircache), -1: the walk's own */
    int pass;
    int cache;       /* kept directories serve this walk */
    int missing_err; /* negative Linux errno of the directory found missing below, 0: none */
    int cached_miss; /* a name was found missing by the cache's list */
    int asked;       /* the host was asked about the sysroot */
    char missing[A32_PATH_MAX];
    char view[A32_PATH_MAX];
} walk_dir;

static void walk_dir_drop(walk_dir *w) {
    if (w->slot >= 0) a32_dircache_release(w->slot);
    else if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    w->slot = -1;
}

static void walk_dir_init(walk_dir *w) {
    w->fd = -1;
    w->slot = -1;
    w->pass = 0;
    w->cache = 0;
    w->missing_err = 0;
    w->cached_miss = 0;
    w->asked = 0;
    w->missing[0] = '\0';
    w->view[0] = '\0';
}

static int view_at_or_below(const char *v, const char *dir) {
    size_t n = strlen(dir);
    return strncmp(v, dir, n) == 0 && (v[n] == '/' || v[n] == '\0');
}

/* The walk's directory becomes nfd, opened at view (kept for later lookups when it is a
 * directory of the sysroot). */
static void walk_dir_adopt(walk_dir *w, int nfd, const char *view, int pass) {
    int slot = !pass && w->cache ? a32_dircache_put(view, nfd) : -1;
    walk_dir_drop(w);
    w->fd = slot >= 0 ? a32_dircache_fd(slot) : nfd;
    w->slot = slot;
    w->pass = pass;
    if (w->view != view) memmove(w->view, view, strlen(view) + 1);
}

static void walk_note_missing(walk_dir *w, const char *view, int err) {
    if (err != -2 && err != -20) return;
    w->missing_err = err;
    memmove(w->missing, view, strlen(view) + 1);
}

static int is_tmp_view(const char *v) { return strcmp(v, "/tmp") == 0 || strncmp(v, "/tmp/", 5) == 0; }

static int open_root(const char *prefix, size_t plen, int pass) {
    if (pass) return open(A32_PRIVATE_TMP, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char root[A32_PATH_MAX];
    if (plen + 1 > sizeof root) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(root, prefix, plen);
    root[plen] = '\0';
    return open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* Linux errno of a failed step, or WALK_RACE when the component is now a link. */
static int step_error(int dirfd, const char *name, int e) {
    if (e == ENOTDIR || e == ELOOP) {
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return WALK_RACE;
    }
    return -host_errno_to_linux(e);
}

/* Descriptor (held by w) of the directory at guest view v, or a negative Linux errno. */
static int walk_dir_open(const char *prefix, size_t plen, walk_dir *w, const char *v) {
    int pass = is_tmp_view(v) && is_passthrough_vpath(prefix, plen, v);
    if (!pass && w->missing_err && view_at_or_below(v, w->missing)) return w->missing_err;
    const char *rel;
    size_t wl = strlen(w->view);
    if (w->fd >= 0 && w->pass == pass && strcmp(w->view, v) == 0) return w->fd;
    if (w->fd >= 0 && w->pass == pass && strncmp(w->view, v, wl) == 0 &&
        (v[wl] == '/' || (wl == 1 && !pass))) {
        rel = v + wl;
    } else {
        int slot = -1;
        char known[A32_PATH_MAX];
        if (!pass && w->cache) {
            /* the deepest kept directory on the way */
            memcpy(known, v, strlen(v) + 1);
            while ((slot = a32_dircache_get(known)) < 0 && strcmp(known, "/") != 0) view_pop(known);
        }
        walk_dir_drop(w);
        if (slot >= 0) {
            w->fd = a32_dircache_fd(slot);
            w->slot = slot;
            w->pass = 0;
            memcpy(w->view, known, strlen(known) + 1);
            rel = strcmp(known, "/") == 0 ? v : v + strlen(known);
        } else {
            w->asked = 1;
            int fd = open_root(prefix, plen, pass);
            if (fd < 0) {
                w->view[0] = '\0';
                return -host_errno_to_linux(errno);
            }
            walk_dir_adopt(w, fd, pass ? A32_PRIVATE_TMP : "/", pass);
            rel = pass ? v + strlen(A32_PRIVATE_TMP) : v;
        }
    }
    char comp[A32_PATH_MAX];
    while (*rel) {
        while (*rel == '/') rel++;
        size_t c = strcspn(rel, "/");
        if (c == 0) break;
        memcpy(comp, rel, c);
        comp[c] = '\0';
        rel += c;
        char next[A32_PATH_MAX];
        size_t vl = strlen(w->view);
        memcpy(next, w->view, vl);
        if (vl > 1) next[vl++] = '/';
        memcpy(next + vl, comp, c + 1);
        int known = !w->pass && w->cache && a32_dircache_missing(next);
        if (known) w->cached_miss = 1;
        else w->asked = 1;
        int nfd = known ? (errno = ENOENT, -1) : openat(w->fd, comp, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (nfd < 0) {
            int r = step_error(w->fd, comp, errno);
            if (!w->pass && r == -2 && w->slot >= 0) a32_dircache_put_missing(next);
            if (!w->pass) walk_note_missing(w, next, r);
            walk_dir_drop(w);
            w->view[0] = '\0';
            return r;
        }
        walk_dir_adopt(w, nfd, next, w->pass);
    }
    return w->fd;
}

/* Splits view v (not "/") into its parent view and last component. */
static void split_view(const char *v, char *parent, const char **last) {
    const char *slash = strrchr(v, '/');
    size_t n = (size_t)(slash - v);
    if (n == 0) {
        parent[0] = '/';
        parent[1] = '\0';
    } else {
        memcpy(parent, v, n);
        parent[n] = '\0';
    }
    *last = slash + 1;
}

/* readlink of view v through the walker: length, -1 when v is not a link (or cannot be
 * read), WALK_RACE. dir: more of the path follows v, so that v must be a directory (or a
 * link) for the lookup to go on. */
static ssize_t walk_readlink(const char *prefix, size_t plen, walk_dir *w, const char *v, char *out,
                             size_t size, int dir) {
    if (strcmp(v, "/") == 0) return -1;
    int own_view = !is_tmp_view(v); /* decided by the sysroot alone */
    if (own_view && w->missing_err && view_at_or_below(v, w->missing)) return -1;
    if (own_view && w->cache && a32_dircache_has(v)) return -1; /* a kept directory is no link */
    char parent[A32_PATH_MAX];
    const char *last;
    split_view(v, parent, &last);
    int fd = walk_dir_open(prefix, plen, w, parent);
    if (fd == WALK_RACE) return WALK_RACE;
    if (fd < 0) return -1;
    int not_dir = 0;
    if (dir && own_view && !w->pass) {
        if (w->cache && a32_dircache_missing(v)) {
            walk_note_missing(w, v, -2);
            w->cached_miss = 1;
            return -1;
        }
        w->asked = 1;
        int nfd = openat(fd, last, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (nfd >= 0) {
            walk_dir_adopt(w, nfd, v, 0);
            return -1;
        }
        if (errno == ENOENT) {
            if (w->slot >= 0) a32_dircache_put_missing(v);
            walk_note_missing(w, v, -2);
            return -1;
        }
        not_dir = errno == ENOTDIR || errno == ELOOP;
    }
    w->asked = 1;
    ssize_t n = readlinkat(fd, last, out, size);
    if (n <= 0 && not_dir && errno == EINVAL) walk_note_missing(w, v, -20); /* a file, not a link */
    return n > 0 ? n : -1;
}

/* Walks rest (relative to the current view v) and leaves the final view in v: 0, -36 when
 * it does not fit, -40 past the link budget, WALK_RACE. Without check_last a link in the
 * last component (with follow) is left to the caller's open, which meets it as ELOOP. */
static int walk_view(const char *prefix, size_t plen, walk_dir *w, char *v, const char *rest, int follow,
                     int check_last) {
    char rem[A32_PATH_MAX];
    size_t rl = strlen(rest);
    if (rl > VIEW_MAX) return -36;
    memcpy(rem, rest, rl + 1);
    int links = 0;
    size_t pos = 0;
    for (;;) {
        while (rem[pos] == '/') pos++;
        if (rem[pos] == '\0') break;
        size_t s = pos;
        while (rem[pos] != '\0' && rem[pos] != '/') pos++;
        size_t c = pos - s;
        if (c == 1 && rem[s] == '.') continue;
        if (c == 2 && rem[s] == '.' && rem[s + 1] == '.') {
            view_pop(v);
            continue;
        }
        size_t vl = strlen(v);
        size_t need = vl + (vl > 1 ? 1 : 0) + c;
        if (need > VIEW_MAX) return -36;
        if (vl > 1) v[vl++] = '/';
        memcpy(v + vl, rem + s, c);
        v[vl + c] = '\0';

        const char *after = rem + pos;
        while (*after == '/') after++;
        int more = *after != '\0';
        if (!(more || follow) || strcmp(v, "/tmp") == 0) continue;
        if (!more && !check_last) continue;

        char target[A32_PATH_MAX];
        ssize_t tn = walk_readlink(prefix, plen, w, v, target, sizeof target - 1, more);
        if (tn == WALK_RACE) return WALK_RACE;
        if (tn <= 0) continue;
        /* Past the budget the link is not followed here, and the host must not follow
         * it either (it could lead anywhere on the host): the resolution fails. */
        if (links >= WALK_LINK_BUDGET) return -40;
        target[tn] = '\0';
        links++;
        char next[A32_PATH_MAX];
        size_t al = strlen(after);
        size_t total = (size_t)tn + (al ? 1 + al : 0);
        if (total > VIEW_MAX) return -36;
        memcpy(next, target, (size_t)tn);
        if (al) {
            next[tn] = '/';
            memcpy(next + tn + 1, after, al);
        }
        next[total] = '\0';
        if (target[0] == '/') {
            v[0] = '/';
            v[1] = '\0';
        } else {
            view_pop(v);
        }
        memcpy(rem, next, total + 1);
        pos = 0;
    }
    return 0;
}

/* Tells the cache how the lookup of path by w ended with r (a32_dircache_note_lookup): a
 * failure on a name its list knows missing, the host not asked, is one the cache answered
 * alone. Relative paths (their base read from the host) and the virtual files' trees
 * never are. */
static int note_lookup(const walk_dir *w, const char *path, int r) {
    int alone = (r == -2 || r == -20) && w->cached_miss && !w->asked && path[0] == '/' &&
                !view_at_or_below(w->missing, "/proc") && !view_at_or_below(w->missing, "/sys");
    a32_dircache_note_lookup(alone);
    return r;
}

/* Host path of the base directory of a relative path; 0 when unknown. */
static int base_dir(int dirfd, char *out, size_t size) {
    if (dirfd == A32_DIRFD_CWD || dirfd == -2) return getcwd(out, size) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return out[0] == '/';
}

/* The starting view of path (absolute, a host path under the sysroot, or relative to
 * dirfd) and the rest to walk from it: 0 or -36. */
static int start_view(const char *prefix, size_t plen, int dirfd, const char *path, char *v,
                      const char **rest) {
    v[0] = '/';
    v[1] = '\0';
    *rest = path;
    if (path[0] == '/') {
        /* Host paths under the sysroot that the guest got from the runtime. */
        if (under_prefix(path, prefix, plen)) *rest = path + plen;
        return 0;
    }
    char base[A32_PATH_MAX];
    if (base_dir(dirfd, base, sizeof base)) {
        if (under_prefix(base, prefix, plen)) {
            if (clean_guest_vpath(base[plen] ? base + plen : "/", v) != 0) return -36;
        } else if (under_dir(base, "/tmp")) {
            if (clean_guest_vpath(base, v) != 0) return -36;
        } else if (under_dir(base, "/private/tmp")) {
            if (clean_guest_vpath(base + 8, v) != 0) return -36;
        }
        /* Any other base lies outside the guest's view: the walk starts at the
         * guest root, so relative paths stay inside the sysroot. */
    }
    return 0;
}

/* The final guest view of path: 0 or a negative Linux errno; w keeps the walker's
 * directory (the caller drops it). */
static int final_view(const char *prefix, size_t plen, int dirfd, const char *path, int follow,
                      int check_last, walk_dir *w, char *v) {
    for (int tries = 0; tries < WALK_RETRIES; tries++) {
        w->cache = a32_dircache_begin(prefix, plen);
        w->missing_err = 0;
        const char *rest;
        int r = start_view(prefix, plen, dirfd, path, v, &rest);
        if (r != 0) return r;
        r = walk_view(prefix, plen, w, v, rest, follow, check_last);
        if (r != WALK_RACE) return r;
        walk_dir_drop(w);
        w->view[0] = '\0';
    }
    return -40;
}

int a32_sys_resolve_guest_path_str_at(const a32_guest_ctx *ctx, int dirfd, const char *path,
                                      char *buf, size_t size, int follow) {
    a32_dircache_note_lookup(0);
    if (!path || !buf || size == 0) return -1;
    if (path[0] == '\0') {
        buf[0] = '\0';
        return 0;
    }
    size_t plen;
    const char *prefix = prefix_of(ctx, &plen);
    size_t len = strlen(path);
    if (plen == 0) {
        if (len + 1 > size) return -1;
        memcpy(buf, path, len + 1);
        return 0;
    }
    if (plen > VIEW_MAX || len > VIEW_MAX) return -1;
    char v[A32_PATH_MAX];
    walk_dir w;
    walk_dir_init(&w);
    int r = note_lookup(&w, path, final_view(prefix, plen, dirfd, path, follow, 1, &w, v));
    walk_dir_drop(&w);
    if (r != 0) return -1;
    return host_of_view(prefix, plen, v, buf, size);
}

static int host_at(int dirfd) { return (dirfd == A32_DIRFD_CWD || dirfd == -2) ? AT_FDCWD : dirfd; }

static int path_ref_open(const a32_guest_ctx *ctx, int dirfd, const char *path, int follow,
                         int check_last, a32_path_ref *out) {
    a32_dircache_note_lookup(0);
    if (!out) return -14;
    out->dirfd = -1;
    out->owned = 0;
    out->slot = -1;
    out->confined = 0;
    out->name[0] = '\0';
    out->host[0] = '\0';
    if (!path) return -14;
    size_t len = strlen(path);
    if (len > VIEW_MAX) return -36;
    size_t plen;
    const char *prefix = prefix_of(ctx, &plen);
    if (path[0] == '\0' || plen == 0) {
        /* The guest's own descriptor (AT_EMPTY_PATH), or no sysroot: as given. */
        out->dirfd = host_at(dirfd);
        memcpy(out->name, path, len + 1);
        memcpy(out->host, path, len + 1);
        return 0;
    }
    if (plen > VIEW_MAX) return -36;
    for (int tries = 0; tries < WALK_RETRIES; tries++) {
        char v[A32_PATH_MAX];
        walk_dir w;
        walk_dir_init(&w);
        int r = final_view(prefix, plen, dirfd, path, follow, check_last, &w, v);
        if (r == 0 && host_of_view(prefix, plen, v, out->host, sizeof out->host) != 0) r = -36;
        if (r != 0) {
            walk_dir_drop(&w);
            return note_lookup(&w, path, r);
        }
        int fd;
        if (strcmp(v, "/") == 0 || strcmp(v, "/tmp") == 0) {
            fd = walk_dir_open(prefix, plen, &w, v);
            strcpy(out->name, ".");
        } else {
            char parent[A32_PATH_MAX];
            const char *last;
            split_view(v, parent, &last);
            fd = walk_dir_open(prefix, plen, &w, parent);
            strcpy(out->name, last);
        }
        if (fd == WALK_RACE) {
            walk_dir_drop(&w);
            continue;
        }
        if (fd < 0) {
            walk_dir_drop(&w);
            return note_lookup(&w, path, fd);
        }
        a32_dircache_note_lookup(0);
        out->dirfd = fd; /* taken over from the walker */
        out->owned = w.slot >= 0 ? 2 : 1;
        out->slot = w.slot;
        out->confined = 1;
        return 0;
    }
    return -40;
}

int a32_path_ref_open(const a32_guest_ctx *ctx, int dirfd, const char *path, int follow,
                      a32_path_ref *out) {
    return path_ref_open(ctx, dirfd, path, follow, 1, out);
}

void a32_path_ref_close(a32_path_ref *ref) {
    if (!ref) return;
    if (ref->owned == 2) a32_dircache_release(ref->slot);
    else if (ref->owned && ref->dirfd >= 0) close(ref->dirfd);
    ref->dirfd = -1;
    ref->owned = 0;
    ref->slot = -1;
}

int a32_path_ref_take_dirfd(a32_path_ref *ref) {
    if (!ref || ref->dirfd < 0) return -1;
    int fd = ref->dirfd;
    if (ref->owned == 2) fd = fcntl(ref->dirfd, F_DUPFD_CLOEXEC, 0);
    else if (!ref->owned) fd = -1;
    if (ref->owned == 2) a32_dircache_release(ref->slot);
    ref->dirfd = -1;
    ref->owned = 0;
    ref->slot = -1;
    return fd;
}

int a32_path_open(const a32_guest_ctx *ctx, int dirfd, const char *path, int follow, int host_flags,
                  unsigned mode) {
    /* the last component is first opened without reading it as a link: a link there
     * fails the open with ELOOP, and the lookup is made again reading it */
    int check_last = 0;
    for (int tries = 0;; tries++) {
        a32_path_ref p;
        int r = path_ref_open(ctx, dirfd, path, follow, check_last, &p);
        if (r != 0) return r;
        if (!p.name[0]) {
            a32_path_ref_close(&p);
            return -2;
        }
        int fd = openat(p.dirfd, p.name, host_flags | (p.confined ? O_NOFOLLOW : 0), (mode_t)mode);
        int e = errno;
        int raced = 0;
        if (p.confined && follow) {
            /* The last component was no link when it was looked up: one now is a swap. */
            struct stat st;
            if (fd < 0 && e == ELOOP) raced = 1;
            else if (fd >= 0 && (host_flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) raced = 1;
        }
        a32_path_ref_close(&p);
        if (raced) {
            if (fd >= 0) close(fd);
            if (!check_last) {
                check_last = 1;
                tries--;
                continue;
            }
            if (tries + 1 >= WALK_RETRIES) return -40;
            continue;
        }
        return fd >= 0 ? fd : -host_errno_to_linux(e);
    }
}

int a32_resolve_guest_path(const a32_guest_ctx *ctx, const char *path, char *buf, size_t size) {
    return a32_sys_resolve_guest_path_str_at(ctx, A32_DIRFD_CWD, path, buf, size, 1);
}

int a32_sys_resolve_guest_path_at(a32_guest_ctx *ctx, int dirfd, uint32_t guest_addr, char *buf,
                                  size_t size, int follow) {
    if (!buf || size == 0) return -14;
    char path[A32_PATH_MAX];
    int r = a32_sys_read_guest_cstr(ctx, guest_addr, path, sizeof path);
    if (r != 0) return r;
    if (a32_sys_resolve_guest_path_str_at(ctx, dirfd, path, buf, size, follow) != 0) return -36;
    return 0;
}

int a32_sys_is_proc_self_exe(const char *guest_str, const char *host_path) {
    const char *cands[2] = {guest_str, host_path};
    for (int i = 0; i < 2; i++) {
        char clean[A32_PATH_MAX];
        if (cands[i] && clean_guest_vpath(cands[i], clean) == 0 && strcmp(clean, "/proc/self/exe") == 0)
            return 1;
    }
    return 0;
}

/* The guest view of the host working directory (what getcwd shows). */
static const char *guest_cwd_view(const a32_guest_ctx *ctx, const char *cwd) {
    size_t plen;
    const char *prefix = prefix_of(ctx, &plen);
    if (plen == 0) return cwd;
    if (under_prefix(cwd, prefix, plen)) return cwd[plen] ? cwd + plen : "/";
    if (under_dir(cwd, "/private/tmp")) return cwd + 8;
    /* Relative paths from elsewhere resolve at the guest root. */
    if (!under_dir(cwd, "/tmp")) return "/";
    return cwd;
}

int a32_sys_fix_guest_exe_path(a32_guest_ctx *ctx) {
    if (!ctx) return -1;
    const char *p = a32_sys_get_guest_exe_path(ctx);
    if (!p[0]) return -1;
    char joined[2 * A32_PATH_MAX + 2], clean[A32_PATH_MAX];
    if (p[0] == '/') {
        if (strlen(p) >= sizeof joined) return -1;
        strcpy(joined, p);
    } else {
        char cwd[A32_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        int n = snprintf(joined, sizeof joined, "%s/%s", guest_cwd_view(ctx, cwd), p);
        if (n < 0 || (size_t)n >= sizeof joined) return -1;
    }
    if (clean_guest_vpath(joined, clean) != 0) return -1;
    char *copy = strdup(clean);
    if (!copy) return -1;
    free(ctx->exe_path);
    ctx->exe_path = copy;
    return 0;
}

const char *a32_sys_get_guest_exe_path(const a32_guest_ctx *ctx) {
    if (!ctx) return "";
    if (ctx->exe_path && ctx->exe_path[0] == '/') return ctx->exe_path;
    const char *p = "";
    if (ctx->execfn && ctx->execfn[0]) {
        p = ctx->execfn;
    } else if (ctx->argv && ctx->argc > 0 && ctx->argv[0]) {
        p = ctx->argv[0];
    }
    size_t plen;
    const char *prefix = prefix_of(ctx, &plen);
    if (plen > 0 && strncmp(p, prefix, plen) == 0 && p[plen] == '/') p += plen;
    return p;
}

static int is_proc_or_sys(const char *clean) {
    return under_dir(clean, "/proc") || under_dir(clean, "/sys");
}

int a32_sys_path_denied(const a32_guest_ctx *ctx, const char *host_path) {
    if (!host_path) return 0;
    size_t plen;
    const char *prefix = prefix_of(ctx, &plen);
    if (under_prefix(host_path, prefix, plen)) return 0;
    char clean[A32_PATH_MAX];
    if (clean_guest_vpath(host_path, clean) != 0) return 0;
    return is_proc_or_sys(clean) ? -2 : 0;
}

int32_t a32_sys_getcwd(a32_guest_ctx *ctx, uint32_t buf_addr, uint32_t size) {
    if (buf_addr < 4096u) return -14;
    char cwd[A32_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -errno;
    const char *shown = guest_cwd_view(ctx, cwd);
    size_t n = strlen(shown);
    if ((uint64_t)size < n + 1) return -34;
    if (!guest_write(ctx, buf_addr, shown, n + 1)) return -14;
    return (int32_t)(n + 1);
}
