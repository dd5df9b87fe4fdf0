/* The Darwin ABI of iOS guests on a Darwin host: host and guest share their numbers and
 * most records, so every conversion passes its value through; records are the host's
 * own (control messages in the guest's layout, stat with its flags and birth time). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include "a32_ios.h"
#include "a32_runtime_api.h"
#include "ios_abi.h"

int a32_ios_host_to_darwin_errno(int err) { return err > 0 ? err : 22; }
int ios_abi_errno_to_host(int e) { return e > 0 ? e : 0; }

int ios_abi_open_flags(uint32_t f) { return (int)(f & IOS_DARWIN_OPEN_MASK); }
uint32_t ios_abi_open_flags_to_darwin(int f) { return (uint32_t)f & IOS_DARWIN_OPEN_MASK; }
int ios_abi_fl_to_host(uint32_t f) { return (int)(f & 0xfu); }
uint32_t ios_abi_fl_to_darwin(int f) { return (uint32_t)f & 0xfu; }
int ios_abi_at_fd(uint32_t fd) { return (int)(int32_t)fd; }
int ios_abi_at_flags(uint32_t f) { return (int)f; }
int ios_abi_fcntl_cmd(uint32_t cmd) { return (cmd <= 4 || cmd == 67) ? (int)cmd : -1; }

unsigned long ios_abi_ioctl_request(uint32_t req) {
    switch (req) {
    case 0x20006601u: case 0x20006602u: case 0x4004667fu: case 0x40087468u: case 0x8004667eu: return req;
    default: return 0;
    }
}

int ios_abi_pathconf_name(uint32_t name) { return name <= 255 ? (int)name : -1; }
int ios_abi_rlimit_resource(uint32_t r) { return r <= 8 ? (int)r : -1; }
uint64_t ios_abi_rlim_to_darwin(uint64_t v) { return v; }
uint64_t ios_abi_rlim_to_host(uint64_t v) { return v; }
int ios_abi_signal_to_darwin(int sig) { return sig >= 1 && sig < IOS_DARWIN_NSIG ? sig : 0; }
int ios_abi_signal_to_host(int sig) { return sig >= 1 && sig < IOS_DARWIN_NSIG ? sig : 0; }
int ios_abi_si_code_to_darwin(int sig, int code) {
    (void)sig;
    return code;
}
uint32_t ios_abi_wait_status(int st) { return (uint32_t)st; }
void ios_abi_rusage(uint8_t out[72], const void *host) { a32_sys_fill_arm_rusage32(out, host); }
uint16_t ios_abi_poll_events_to_host(uint16_t e) { return e; }
uint16_t ios_abi_poll_events_to_darwin(uint16_t e) { return e; }
int ios_abi_msync_flags(uint32_t f) { return (int)(f & 0x13u); }

int ios_abi_fd_path(int fd, char *out, size_t cap) {
    char p[MAXPATHLEN];
    if (fcntl(fd, F_GETPATH, p) != 0) return -1;
    if (strlen(p) + 1 > cap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, p, strlen(p) + 1);
    return 0;
}

/* Darwin has no directory of descriptor names: the descriptor's path (looked up again). */
int ios_abi_fd_name(int fd, const char *name, char *out, size_t cap) {
    char p[MAXPATHLEN];
    if (fcntl(fd, F_GETPATH, p) != 0) return -1;
    int n = name ? snprintf(out, cap, "%s/%s", p, name) : snprintf(out, cap, "%s", p);
    return n < 0 || (size_t)n >= cap ? -1 : 0;
}

int ios_abi_self_path(char *out, size_t cap) {
    uint32_t size = (uint32_t)cap;
    return _NSGetExecutablePath(out, &size) == 0 ? 0 : -1;
}

uint64_t ios_abi_dev(uint32_t maj, uint32_t min) { return (uint64_t)((maj & 0xffu) << 24 | (min & 0xffffffu)); }

int ios_abi_stat(int fd, const char *path, int at_flags, ios_host_stat *o) {
    struct stat st;
    memset(o, 0, sizeof *o);
    if ((path ? fstatat(fd, path, &st, at_flags) : fstat(fd, &st)) != 0) return -1;
    o->dev = (uint32_t)st.st_dev;
    o->rdev = (uint32_t)st.st_rdev;
    o->ino = st.st_ino;
    o->mode = st.st_mode;
    o->nlink = st.st_nlink;
    o->uid = st.st_uid;
    o->gid = st.st_gid;
    o->size = (uint64_t)st.st_size;
    o->blocks = (uint64_t)st.st_blocks;
    o->blksize = (uint32_t)st.st_blksize;
    o->flags = st.st_flags;
    o->gen = st.st_gen;
    o->atime = st.st_atimespec.tv_sec;
    o->atime_ns = (uint32_t)st.st_atimespec.tv_nsec;
    o->mtime = st.st_mtimespec.tv_sec;
    o->mtime_ns = (uint32_t)st.st_mtimespec.tv_nsec;
    o->ctime = st.st_ctimespec.tv_sec;
    o->ctime_ns = (uint32_t)st.st_ctimespec.tv_nsec;
    o->btime = st.st_birthtimespec.tv_sec;
    o->btime_ns = (uint32_t)st.st_birthtimespec.tv_nsec;
    return 0;
}

int ios_abi_statfs64(const char *path, int fd, uint8_t out[IOS_STATFS64_SIZE]) {
    struct statfs sf;
    if ((path ? statfs(path, &sf) : fstatfs(fd, &sf)) != 0) return -1;
    memset(out, 0, IOS_STATFS64_SIZE);
    memcpy(out, &sf, sizeof sf < IOS_STATFS64_SIZE - 32 ? sizeof sf : IOS_STATFS64_SIZE - 32);
    return 0;
}

int ios_abi_family_to_host(int f) {
    return f == IOS_DARWIN_AF_UNIX || f == IOS_DARWIN_AF_INET || f == IOS_DARWIN_AF_INET6 ? f : -1;
}
int ios_abi_family_to_darwin(int f) { return ios_abi_family_to_host(f); }
int ios_abi_sockopt_level(int level) { return level; }

int ios_abi_sockopt_name(int level, int name) {
    if (level != IOS_DARWIN_SOL_SOCKET) return name < 0 ? -1 : name;
    switch (name) {
    case 0x4: case 0x8: case 0x20: case 0x80: case 0x200: case 0x1001: case 0x1002: case 0x1007: case 0x1008:
        return name;
    default: return -1;
    }
}

int ios_abi_msg_flags_to_host(uint32_t f) { return (int)(f & 0x800ffu); }
uint32_t ios_abi_msg_flags_to_darwin(int f) { return (uint32_t)f; }

int ios_abi_sockaddr_to_host(const uint8_t *g, uint32_t len, void *host, size_t cap) {
    if (len < 2 || len > 128 || cap < len) return -1;
    memset(host, 0, cap);
    memcpy(host, g, len);
    ((uint8_t *)host)[0] = (uint8_t)len;
    return (int)len;
}

int ios_abi_sockaddr_to_guest(const void *host, size_t len, uint8_t out[128]) {
    memset(out, 0, 128);
    if (len == 0) return 0;
    if (len < 2 || len > 128) return -1;
    memcpy(out, host, len);
    out[0] = (uint8_t)len;
    return (int)len;
}

size_t ios_abi_cmsg_host_room(uint32_t guest_len) { return guest_len; }

long ios_abi_cmsg_to_host(const uint8_t *g, uint32_t glen, uint8_t *h, size_t cap) {
    uint32_t off = 0;
    while (off + 12u <= glen) {
        uint32_t rl;
        memcpy(&rl, g + off, 4);
        uint32_t step = (rl + 3u) & ~3u;
        if (rl < 12u || rl > glen - off || off + step > 256u || off + step > cap) break;
        memcpy(h + off, g + off, rl);
        off += step;
    }
    return (long)off;
}

uint32_t ios_abi_cmsg_to_guest(const uint8_t *h, size_t hlen, uint8_t *g, uint32_t gcap, int *truncated) {
    uint32_t off = 0;
    *truncated = 0;
    while (off + 12u <= hlen) {
        uint32_t rl;
        memcpy(&rl, h + off, 4);
        if (rl < 12u || rl > hlen - off) break;
        if (rl > gcap - off) {
            *truncated = 1;
            for (uint32_t o = off; o + 12u <= hlen;) {
                uint32_t l, level, type;
                memcpy(&l, h + o, 4);
                memcpy(&level, h + o + 4, 4);
                memcpy(&type, h + o + 8, 4);
                if (l < 12u || l > hlen - o) break;
                if (level == SOL_SOCKET && type == SCM_RIGHTS)
                    for (uint32_t k = 12; k + 4 <= l; k += 4) {
                        int fd;
                        memcpy(&fd, h + o + k, 4);
                        if (fd >= 0) close(fd);
                    }
                o += (l + 3u) & ~3u;
            }
            break;
        }
        memcpy(g + off, h + off, rl);
        off += (rl + 3u) & ~3u;
    }
    return off > gcap ? gcap : off;
}
