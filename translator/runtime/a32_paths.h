/*
 * Guest paths: the guest sees a Linux file system rooted at the sysroot. Absolute
 * guest paths are re-rooted under it, symbolic links met on the way are followed in
 * the guest's view, /tmp is shared with the host where the sysroot has nothing, a few
 * /proc files are generated on the fly, and the rest of /proc and /sys is hidden.
 *
 * Relative paths are resolved inside the guest's view as well: a base directory that
 * lies outside both the sysroot and the shared /tmp counts as the guest root, so guest
 * code never reaches the rest of the host file system through a relative path.
 */
#ifndef A32_PATHS_H
#define A32_PATHS_H

#include <stddef.h>
#include <stdint.h>

#include "a32_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define A32_PATH_MAX 1024u
/* Directory descriptor meaning "current directory" (the host's AT_FDCWD; -2 and the
 * guest's -100 are accepted as the same). */
#define A32_DIRFD_CWD (-100)
/* a32_sys_try_open_virtual_proc: not a virtual file, use the real one. */
#define A32_PROC_NOT_VIRTUAL (-9999)
/* The private temporary root shared between host and guest. */
#define A32_PRIVATE_TMP "/tmp"

size_t a32_sys_sysroot_prefix_len(const a32_guest_ctx *ctx);

/* 0 with the host path in buf, -1 when a path or an intermediate result does not fit. */
int a32_sys_resolve_guest_path_str_at(const a32_guest_ctx *ctx, int dirfd, const char *path,
                                      char *buf, size_t size, int follow);
/* Current directory, follow. */
int a32_resolve_guest_path(const a32_guest_ctx *ctx, const char *path, char *buf, size_t size);
/* Reads the guest string first: 0, -14/-36 from reading, -36 when resolution fails,
 * -14 for a missing buffer. */
int a32_sys_resolve_guest_path_at(a32_guest_ctx *ctx, int dirfd, uint32_t guest_addr, char *buf,
                                  size_t size, int follow);

/* A guest path looked up to its last component: the host reaches the file only as
 * (dirfd, name). With a sysroot the directory was opened one component at a time from a
 * descriptor of the view's root with O_NOFOLLOW (links followed by the walk in the
 * guest's view, ".." held at the root), and the host must not follow a link in name
 * (confined): a link swapped in by another thread is then refused, never followed.
 * Without a sysroot, and for an empty path, dirfd is the caller's and name the path. */
typedef struct a32_path_ref {
    int dirfd;
    int owned;    /* 1: dirfd is closed by a32_path_ref_close; 2: a kept directory's (a32_dircache),
                     released by a32_path_ref_close and never closed by the caller */
    int slot;     /* the kept directory when owned is 2 */
    int confined; /* the host must use O_NOFOLLOW / AT_SYMLINK_NOFOLLOW on name */
    char name[A32_PATH_MAX]; /* "." when the path names the view's root */
    char host[A32_PATH_MAX]; /* host path text, for messages and the /proc checks only */
} a32_path_ref;

/* 0, or a negative Linux errno (-2 missing directory, -20, -13, -36, -40 ...). */
int a32_path_ref_open(const a32_guest_ctx *ctx, int dirfd, const char *path, int follow,
                      a32_path_ref *out);
void a32_path_ref_close(a32_path_ref *ref);
/* The directory descriptor as the caller's own (a copy when it is a kept directory's):
 * the reference gives it up. The descriptor, or -1. */
int a32_path_ref_take_dirfd(a32_path_ref *ref);
/* openat of the looked-up path with host_flags (O_NOFOLLOW added when confined); a link
 * that appears in the last component after the walk starts the walk again (a bounded
 * number of times, then -40). With O_PATH and follow, a link opened is treated alike.
 * A descriptor, or a negative Linux errno. */
int a32_path_open(const a32_guest_ctx *ctx, int dirfd, const char *path, int follow, int host_flags,
                  unsigned mode);

int is_passthrough_vpath(const char *prefix, size_t prefix_len, const char *vpath);
/* out holds A32_PATH_MAX bytes. 0, or -1 for a relative or too long input. */
int clean_guest_vpath(const char *src, char *out);

int a32_sys_is_proc_self_exe(const char *guest_str, const char *host_path);
const char *a32_sys_get_guest_exe_path(const a32_guest_ctx *ctx);
/* Fixes the absolute guest path of the program (ctx->exe_path) from execfn or argv[0]
 * and the working directory, as /proc/self/exe reports it: 0, or -1 when it cannot. */
int a32_sys_fix_guest_exe_path(a32_guest_ctx *ctx);
/* -2 (ENOENT) when hidden, else 0. */
int a32_sys_path_denied(const a32_guest_ctx *ctx, const char *host_path);
/* A descriptor of a virtual file, -2 for a hidden path, A32_PROC_NOT_VIRTUAL, or -1 when
 * the temporary file cannot be made. */
int a32_sys_try_open_virtual_proc(a32_guest_ctx *ctx, const char *guest_str,
                                  const char *host_path);

/* Contents of the virtual files (exposed for the opener and for tests). */
extern const char a32_proc_cpuinfo_text[];
#define A32_PROC_CPUINFO_LEN 287u
/* Text of /proc/self/maps for the given region records; returns its length. */
size_t a32_proc_format_maps(const a32_region *regions, uint64_t count, char *out, size_t cap);
/* Text of /proc/self/cmdline; returns its length. */
size_t a32_proc_format_cmdline(uint32_t argc, char *const *argv, char *out, size_t cap);

/* getcwd (183): r0 value (length + 1, or a negated Linux errno). */
int32_t a32_sys_getcwd(a32_guest_ctx *ctx, uint32_t buf_addr, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
