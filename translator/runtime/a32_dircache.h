/*
 * Directories of the sysroot kept open between guest path lookups, so that a lookup
 * starts from the deepest directory already known instead of from the root.
 *
 * Each kept directory was reached by the path walker one component at a time with
 * O_NOFOLLOW (never through a link), and is watched (inotify) for its own move or removal
 * and for the moves and removals of its entries; every use first takes the events that
 * arrived, so that a directory renamed, removed or replaced by anyone (the guest, another
 * process, the host) is dropped before a lookup could reach it. Shared /tmp paths are never
 * kept. Where the host has no such watch, nothing is kept and every lookup walks from the
 * root as before.
 *
 * A slot handed out by a32_dircache_get or a32_dircache_put stays open until it is
 * released, even when it is dropped meanwhile. The descriptors live far above those guest
 * programs open, and the system-call layer refuses to close them for the guest.
 */
#ifndef A32_DIRCACHE_H
#define A32_DIRCACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the watch events that arrived (unless nothing can have told the guest of a change
 * since they were last taken: see a32_dircache_syscall_done) and ties the cache to the
 * sysroot prefix (a cache of another prefix is emptied). 1 when the cache can be used for
 * this lookup, else 0. */
int a32_dircache_begin(const char *prefix, size_t plen);
/* Slot of the kept directory at guest view (absolute, "/" for the root), acquired, or -1. */
int a32_dircache_get(const char *view);
/* Whether the directory at view is kept (not acquired). */
int a32_dircache_has(const char *view);
/* Keeps fd (an O_PATH descriptor of the directory at view): its acquired slot, with fd
 * taken over (closed or moved); -1 when it cannot be kept (fd stays the caller's). */
int a32_dircache_put(const char *view, int fd);
int a32_dircache_fd(int slot);
/* Notes that the name at view is missing (only when its directory is kept, so that the
 * name's creation is seen); a32_dircache_missing: whether view or a directory above it
 * is known missing. */
void a32_dircache_put_missing(const char *view);
int a32_dircache_missing(const char *view);
void a32_dircache_release(int slot);

/* The path walker, at the end of each lookup: 1 when it failed on a name the cache knows
 * missing without asking the host anything, else 0. */
void a32_dircache_note_lookup(int cached_miss);
/* The end of each guest system call of the Linux system-call layer. answered_missing: the
 * call only asks about a path (an open, a stat, an access, a readlink), it failed with
 * "no such file" or "not a directory" from its lookup, and no memory of the guest is shared
 * with others. When its lookup was answered by the cache alone, the guest learnt nothing
 * new, and the next lookup of this thread may go without taking the events; any other call
 * ending makes every thread's next lookup take them. */
void a32_dircache_syscall_done(int answered_missing);
/* A signal reached the guest: the next lookup takes the events. */
void a32_dircache_outside(void);
/* How many times the events were taken, and in how many reads of their queue (tests). */
uint64_t a32_dircache_drains(uint64_t *reads);

/* Whether fd is one of the cache's own descriptors. */
int a32_dircache_owns_fd(int fd);
/* Before the guest's dup2 onto fd: the cache gives the number up. 0, or -1 while it is in
 * use by a lookup. */
int a32_dircache_yield_fd(int fd);
/* In a forked child: a cache of its own (the parent's watch queue stays the parent's). */
void a32_dircache_fork_child(void);
/* Empties the cache (tests). */
void a32_dircache_reset(void);

#ifdef __cplusplus
}
#endif

#endif
