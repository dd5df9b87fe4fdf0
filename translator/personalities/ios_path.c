/* Guest paths of iOS calls looked up by the runtime's walker: under a guest root the walk
 * opens one directory at a time from a descriptor of the root (links followed in the guest's
 * view, ".." held at the root), and the host reaches the file only as the directory's
 * descriptor and the last name, never following a link there. A directory that another
 * guest thread swaps for a link between the lookup and the host call is then refused, not
 * followed out of the root. Errors are Darwin's. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "a32_runtime_api.h"
#include "ios_bsd.h"

#define E_FAULT 14
#define E_INVAL 22

static int walk_err(int linux_err) { return linux_err < 0 ? a32_sys_linux_errno_to_darwin(-linux_err) : E_INVAL; }

int ios_path_ref_str(a32_guest_ctx *ctx, int dirfd, const char *path, int follow, a32_path_ref *p) {
    int r = a32_path_ref_open(ctx, dirfd, path, follow, p);
    return r == 0 ? 0 : walk_err(r);
}

int ios_path_ref(a32_guest_ctx *ctx, int dirfd, uint32_t addr, int follow, a32_path_ref *p) {
    char g[4096];
    p->dirfd = -1;
    p->owned = 0;
    p->slot = -1;
    if (ios_cstr(ctx, addr, g) != 0) return E_FAULT;
    return ios_path_ref_str(ctx, dirfd, g, follow, p);
}

void ios_path_done(a32_path_ref *p) {
    int e = errno;
    a32_path_ref_close(p);
    errno = e;
}

int ios_path_nofollow(const a32_path_ref *p, int guest_nofollow) {
    return (p->confined || guest_nofollow) ? AT_SYMLINK_NOFOLLOW : 0;
}

int ios_path_open_str(a32_guest_ctx *ctx, int dirfd, const char *path, int follow, int host_flags, unsigned mode) {
    /* a link in the last component is not followed by the host where the guest says so */
    int fd = a32_path_open(ctx, dirfd, path, follow, host_flags | (follow ? 0 : O_NOFOLLOW), mode);
    return fd >= 0 ? fd : -walk_err(fd);
}

int ios_path_open(a32_guest_ctx *ctx, int dirfd, uint32_t addr, int follow, int host_flags, unsigned mode) {
    char g[4096];
    if (ios_cstr(ctx, addr, g) != 0) return -E_FAULT;
    return ios_path_open_str(ctx, dirfd, g, follow, host_flags, mode);
}
