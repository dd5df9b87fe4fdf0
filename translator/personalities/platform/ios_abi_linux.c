/* The Darwin ABI of iOS guests on a Linux host: one table per kind of number, each pair
 * written once and read in both directions where both are needed, and the records the
 * host fills in its own layout (stat, statfs, socket addresses, control messages). */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "a32_ios.h"
#include "a32_runtime_api.h"
#include "ios_abi.h"

typedef struct abi_pair {
    int darwin;
    int host;
} abi_pair;

#define ABI_COUNT(t) (sizeof(t) / sizeof((t)[0]))

static int to_host(const abi_pair *t, size_t n, int v) {
    for (size_t i = 0; i < n; i++)
        if (t[i].darwin == v) return t[i].host;
    return -1;
}

static int to_darwin(const abi_pair *t, size_t n, int v) {
    for (size_t i = 0; i < n; i++)
        if (t[i].host == v) return t[i].darwin;
    return -1;
}

static uint32_t bits_to_host(const abi_pair *t, size_t n, uint32_t v) {
    uint32_t out = 0;
    for (size_t i = 0; i < n; i++)
        if (v & (uint32_t)t[i].darwin) out |= (uint32_t)t[i].host;
    return out;
}

static uint32_t bits_to_darwin(const abi_pair *t, size_t n, uint32_t v) {
    uint32_t out = 0;
    for (size_t i = 0; i < n; i++)
        if (v & (uint32_t)t[i].host) out |= (uint32_t)t[i].darwin;
    return out;
}

/* ---- error numbers ------------------------------------------------------------------------ */

int a32_ios_host_to_darwin_errno(int err) { return err > 0 ? a32_sys_linux_errno_to_darwin(err) : 22; }

int ios_abi_errno_to_host(int darwin_err) { return a32_sys_darwin_errno_to_linux(darwin_err); }

/* ---- descriptors and paths ----------------------------------------------------------------- */

static const abi_pair k_open[] = {
    {0x4, O_NONBLOCK}, {0x8, O_APPEND},  {0x100, O_NOFOLLOW},     {0x200, O_CREAT},
    {0x400, O_TRUNC},  {0x800, O_EXCL}, {0x100000, O_DIRECTORY}, {0x1000000, O_CLOEXEC},
};

int ios_abi_open_flags(uint32_t f) {
    f &= IOS_DARWIN_OPEN_MASK;
    return (int)((f & 3u) | bits_to_host(k_open, ABI_COUNT(k_open), f));
}

uint32_t ios_abi_open_flags_to_darwin(int host) {
    return ((uint32_t)host & 3u) | bits_to_darwin(k_open, ABI_COUNT(k_open), (uint32_t)host);
}

int ios_abi_fl_to_host(uint32_t f) { return ios_abi_open_flags(f & 0xfu); }

uint32_t ios_abi_fl_to_darwin(int host) { return ios_abi_open_flags_to_darwin(host) & 0xfu; }

int ios_abi_at_fd(uint32_t fd) { return (int32_t)fd == IOS_DARWIN_AT_FDCWD ? AT_FDCWD : (int)(int32_t)fd; }

static const abi_pair k_at[] = {
    {IOS_DARWIN_AT_EACCESS, AT_EACCESS},
    {IOS_DARWIN_AT_SYMLINK_NOFOLLOW, AT_SYMLINK_NOFOLLOW},
    {IOS_DARWIN_AT_SYMLINK_FOLLOW, AT_SYMLINK_FOLLOW},
    {IOS_DARWIN_AT_REMOVEDIR, AT_REMOVEDIR},
};

int ios_abi_at_flags(uint32_t f) { return (int)bits_to_host(k_at, ABI_COUNT(k_at), f); }

static const abi_pair k_fcntl[] = {
    {0, F_DUPFD}, {1, F_GETFD}, {2, F_SETFD}, {3, F_GETFL}, {4, F_SETFL}, {67, F_DUPFD_CLOEXEC},
};

int ios_abi_fcntl_cmd(uint32_t cmd) { return cmd > 255 ? -1 : to_host(k_fcntl, ABI_COUNT(k_fcntl), (int)cmd); }

unsigned long ios_abi_ioctl_request(uint32_t req) {
    switch (req) {
    case 0x20006601u: return FIOCLEX;
    case 0x20006602u: return FIONCLEX;
    case 0x4004667fu: return FIONREAD;
    case 0x40087468u: return TIOCGWINSZ;
    case 0x8004667eu: return FIONBIO;
    default: return 0;
    }
}

static const abi_pair k_pathconf[] = {
    {1, _PC_LINK_MAX},       {2, _PC_MAX_CANON},           {3, _PC_MAX_INPUT},
    {4, _PC_NAME_MAX},       {5, _PC_PATH_MAX},            {6, _PC_PIPE_BUF},
    {7, _PC_CHOWN_RESTRICTED}, {8, _PC_NO_TRUNC},          {9, _PC_VDISABLE},
    {15, _PC_2_SYMLINKS},    {16, _PC_ALLOC_SIZE_MIN},     {17, _PC_ASYNC_IO},
    {18, _PC_FILESIZEBITS},  {19, _PC_PRIO_IO},            {20, _PC_REC_INCR_XFER_SIZE},
    {21, _PC_REC_MAX_XFER_SIZE}, {22, _PC_REC_MIN_XFER_SIZE}, {23, _PC_REC_XFER_ALIGN},
    {24, _PC_SYMLINK_MAX},   {25, _PC_SYNC_IO},
};

int ios_abi_pathconf_name(uint32_t name) {
    return name > 255 ? -1 : to_host(k_pathconf, ABI_COUNT(k_pathconf), (int)name);
}

static int read_link(const char *link, char *out, size_t cap) {
    ssize_t n = readlink(link, out, cap);
    if (n < 0) return -1;
    if ((size_t)n >= cap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int ios_abi_fd_path(int fd, char *out, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return read_link(link, out, cap);
}

int ios_abi_self_path(char *out, size_t cap) { return read_link("/proc/self/exe", out, cap); }

int ios_abi_fd_name(int fd, const char *name, char *out, size_t cap) {
    int n = name ? snprintf(out, cap, "/proc/self/fd/%d/%s", fd, name) : snprintf(out, cap, "/proc/self/fd/%d", fd);
    return n < 0 || (size_t)n >= cap ? -1 : 0;
}

/* ---- limits, signals, wait statuses ---------------------------------------------------------- */

static const abi_pair k_rlimit[] = {
    {0, RLIMIT_CPU},  {1, RLIMIT_FSIZE},   {2, RLIMIT_DATA},  {3, RLIMIT_STACK}, {4, RLIMIT_CORE},
    {5, RLIMIT_AS},   {6, RLIMIT_MEMLOCK}, {7, RLIMIT_NPROC}, {8, RLIMIT_NOFILE},
};

int ios_abi_rlimit_resource(uint32_t r) { return r > 255 ? -1 : to_host(k_rlimit, ABI_COUNT(k_rlimit), (int)r); }

uint64_t ios_abi_rlim_to_darwin(uint64_t v) {
    return (v == (uint64_t)RLIM_INFINITY || v >= IOS_DARWIN_RLIM_INFINITY) ? IOS_DARWIN_RLIM_INFINITY : v;
}

uint64_t ios_abi_rlim_to_host(uint64_t v) { return v >= IOS_DARWIN_RLIM_INFINITY ? (uint64_t)RLIM_INFINITY : v; }

static const abi_pair k_signal[] = {
    {1, SIGHUP},   {2, SIGINT},     {3, SIGQUIT},  {4, SIGILL},   {5, SIGTRAP},    {6, SIGABRT},
    {8, SIGFPE},   {9, SIGKILL},    {10, SIGBUS},  {11, SIGSEGV}, {12, SIGSYS},    {13, SIGPIPE},
    {14, SIGALRM}, {15, SIGTERM},   {16, SIGURG},  {17, SIGSTOP}, {18, SIGTSTP},   {19, SIGCONT},
    {20, SIGCHLD}, {21, SIGTTIN},   {22, SIGTTOU}, {23, SIGIO},   {24, SIGXCPU},   {25, SIGXFSZ},
    {26, SIGVTALRM}, {27, SIGPROF}, {28, SIGWINCH}, {30, SIGUSR1}, {31, SIGUSR2},
};

int ios_abi_signal_to_darwin(int sig) {
    int d = to_darwin(k_signal, ABI_COUNT(k_signal), sig);
    return d < 0 ? 0 : d;
}

int ios_abi_signal_to_host(int sig) {
    int h = to_host(k_signal, ABI_COUNT(k_signal), sig);
    return h < 0 ? 0 : h;
}

/* Codes sent by processes and the kernel's own; fault codes by the signal's table. */
static const abi_pair k_si_user[] = {
    {0x10001, SI_USER}, {0x10002, SI_QUEUE}, {0x10003, SI_TIMER}, {0x10004, SI_ASYNCIO}, {0x10005, SI_MESGQ},
    {0x10001, SI_TKILL},
};
static const abi_pair k_si_ill[] = {
    {1, ILL_ILLOPC}, {4, ILL_ILLOPN}, {5, ILL_ILLADR}, {2, ILL_ILLTRP},
    {3, ILL_PRVOPC}, {6, ILL_PRVREG}, {7, ILL_COPROC}, {8, ILL_BADSTK},
};
static const abi_pair k_si_fpe[] = {
    {7, FPE_INTDIV}, {8, FPE_INTOVF}, {1, FPE_FLTDIV}, {2, FPE_FLTOVF},
    {3, FPE_FLTUND}, {4, FPE_FLTRES}, {5, FPE_FLTINV}, {6, FPE_FLTSUB},
};

int ios_abi_si_code_to_darwin(int sig, int code) {
    if (code <= 0) {
        int d = to_darwin(k_si_user, ABI_COUNT(k_si_user), code);
        return d < 0 ? 0x10001 : d;
    }
    int d = sig == SIGILL   ? to_darwin(k_si_ill, ABI_COUNT(k_si_ill), code)
            : sig == SIGFPE ? to_darwin(k_si_fpe, ABI_COUNT(k_si_fpe), code)
                            : code;
    return d < 0 ? 0 : d; /* segmentation, bus, trap and child codes share their numbers */
}

/* Both kernels encode a status alike (exit code << 8; the signal in the low 7 bits with
 * 0x80 for a core; 0x7f and the signal << 8 for a stop); only the numbers differ, and
 * Linux's "continued" 0xffff is Darwin's stop by SIGCONT. */
uint32_t ios_abi_wait_status(int st) {
    uint32_t s = (uint32_t)st;
    if (s == 0xffffu) return 0x7fu | (19u << 8);
    uint32_t low = s & 0x7fu;
    if (low == 0) return s & 0xffffu;
    if (low == 0x7f) return 0x7fu | ((uint32_t)ios_abi_signal_to_darwin((int)((s >> 8) & 0xff)) << 8);
    return (s & 0x80u) | ((uint32_t)ios_abi_signal_to_darwin((int)low) & 0x7fu);
}

/* Linux counts ru_maxrss in KiB. */
void ios_abi_rusage(uint8_t out[72], const void *host) {
    a32_sys_fill_arm_rusage32(out, host);
    uint32_t bytes = (uint32_t)((uint64_t)((const struct rusage *)host)->ru_maxrss * 1024u);
    memcpy(out + 16, &bytes, 4);
}

/* POLLIN 1, POLLPRI 2, POLLOUT (and POLLWRNORM) 4, POLLERR 8, POLLHUP 0x10, POLLNVAL 0x20,
 * POLLRDNORM 0x40, POLLRDBAND 0x80, POLLWRBAND 0x100 */
static const abi_pair k_poll[] = {
    {0x1, POLLIN},        {0x2, POLLPRI},        {0x4, POLLOUT},      {0x8, POLLERR},     {0x10, POLLHUP},
    {0x20, POLLNVAL},     {0x40, POLLRDNORM},    {0x80, POLLRDBAND},  {0x100, POLLWRBAND}, {0x4, POLLWRNORM},
};

uint16_t ios_abi_poll_events_to_host(uint16_t e) { return (uint16_t)bits_to_host(k_poll, ABI_COUNT(k_poll), e); }

uint16_t ios_abi_poll_events_to_darwin(uint16_t e) {
    return (uint16_t)bits_to_darwin(k_poll, ABI_COUNT(k_poll), e);
}

int ios_abi_msync_flags(uint32_t f) {
    int out = 0;
    if (f & 0x1u) out |= MS_ASYNC;
    if (f & 0x2u) out |= MS_INVALIDATE;
    if (f & 0x10u) out |= MS_SYNC;
    return out;
}

/* ---- file status ------------------------------------------------------------------------------ */

/* Darwin's device numbers: the major in the top byte, the minor in the low 24 bits. */
uint64_t ios_abi_dev(uint32_t maj, uint32_t min) { return (uint64_t)((maj & 0xffu) << 24 | (min & 0xffffffu)); }
#define darwin_dev ios_abi_dev

int ios_abi_stat(int fd, const char *path, int at_flags, ios_host_stat *o) {
    memset(o, 0, sizeof *o);
    struct statx sx;
    int flags = at_flags | (path ? 0 : AT_EMPTY_PATH);
    if (statx(fd, path ? path : "", flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        o->dev = darwin_dev(sx.stx_dev_major, sx.stx_dev_minor);
        o->rdev = darwin_dev(sx.stx_rdev_major, sx.stx_rdev_minor);
        o->ino = sx.stx_ino;
        o->mode = sx.stx_mode;
        o->nlink = sx.stx_nlink;
        o->uid = sx.stx_uid;
        o->gid = sx.stx_gid;
        o->size = sx.stx_size;
        o->blocks = sx.stx_blocks;
        o->blksize = sx.stx_blksize;
        o->atime = sx.stx_atime.tv_sec;
        o->atime_ns = sx.stx_atime.tv_nsec;
        o->mtime = sx.stx_mtime.tv_sec;
        o->mtime_ns = sx.stx_mtime.tv_nsec;
        o->ctime = sx.stx_ctime.tv_sec;
        o->ctime_ns = sx.stx_ctime.tv_nsec;
        if (sx.stx_mask & STATX_BTIME) {
            o->btime = sx.stx_btime.tv_sec;
            o->btime_ns = sx.stx_btime.tv_nsec;
        }
        return 0;
    }
    if (errno != ENOSYS) return -1;
    struct stat st;
    if ((path ? fstatat(fd, path, &st, at_flags) : fstat(fd, &st)) != 0) return -1;
    o->dev = darwin_dev(major(st.st_dev), minor(st.st_dev));
    o->rdev = darwin_dev(major(st.st_rdev), minor(st.st_rdev));
    o->ino = st.st_ino;
    o->mode = st.st_mode;
    o->nlink = (uint32_t)st.st_nlink;
    o->uid = st.st_uid;
    o->gid = st.st_gid;
    o->size = (uint64_t)st.st_size;
    o->blocks = (uint64_t)st.st_blocks;
    o->blksize = (uint32_t)st.st_blksize;
    o->atime = st.st_atim.tv_sec;
    o->atime_ns = (uint32_t)st.st_atim.tv_nsec;
    o->mtime = st.st_mtim.tv_sec;
    o->mtime_ns = (uint32_t)st.st_mtim.tv_nsec;
    o->ctime = st.st_ctim.tv_sec;
    o->ctime_ns = (uint32_t)st.st_ctim.tv_nsec;
    return 0;
}

/* ---- file systems ----------------------------------------------------------------------------- */

/* One field of a mountinfo line with its octal escapes (\040 and friends) undone. */
static void mi_unescape(const char *s, size_t n, char *out, size_t cap) {
    size_t k = 0;
    for (size_t i = 0; i < n && k + 1 < cap; i++) {
        if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out[k++] = (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out[k++] = s[i];
        }
    }
    out[k] = '\0';
}

static int path_under(const char *mnt, const char *path) {
    size_t n = strlen(mnt);
    if (n == 1 && mnt[0] == '/') return 1;
    return strncmp(mnt, path, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

/* The mount holding a real path: the longest mount point above it, the later of equals
 * (a later mount covers an earlier one). */
static void mi_lookup(const char *real, char *type, size_t tcap, char *on, size_t ocap, char *from,
                      size_t fcap) {
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f) return;
    char line[4096], mnt[1024];
    size_t best = 0;
    while (fgets(line, sizeof line, f)) {
        char *fld[5] = {0};
        char *p = line;
        int i = 0;
        for (; i < 5 && p; i++) {
            fld[i] = p;
            p = strchr(p, ' ');
            if (p) p++;
        }
        char *dash = strstr(line, " - ");
        if (i < 5 || !fld[4] || !dash) continue;
        char *end = strchr(fld[4], ' ');
        if (!end) continue;
        mi_unescape(fld[4], (size_t)(end - fld[4]), mnt, sizeof mnt);
        if (!path_under(mnt, real) || strlen(mnt) < best) continue;
        best = strlen(mnt);
        char *t = dash + 3, *te = strchr(t, ' ');
        if (!te) continue;
        char *s = te + 1, *se = strpbrk(s, " \n");
        if (!se) se = s + strlen(s);
        mi_unescape(t, (size_t)(te - t), type, tcap);
        mi_unescape(s, (size_t)(se - s), from, fcap);
        snprintf(on, ocap, "%s", mnt);
    }
    fclose(f);
}

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

int ios_abi_statfs64(const char *path, int fd, uint8_t out[IOS_STATFS64_SIZE]) {
    struct statfs sf;
    struct statvfs sv;
    if ((path ? statfs(path, &sf) : fstatfs(fd, &sf)) != 0) return -1;
    if ((path ? statvfs(path, &sv) : fstatvfs(fd, &sv)) != 0) memset(&sv, 0, sizeof sv);
    char real[PATH_MAX] = "", link[64];
    if (path) {
        if (!realpath(path, real)) snprintf(real, sizeof real, "%s", path);
    } else {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, real, sizeof real - 1);
        real[n > 0 ? n : 0] = '\0';
    }
    char type[16] = "", on[1024] = "", from[1024] = "";
    if (real[0] == '/') mi_lookup(real, type, sizeof type, on, sizeof on, from, sizeof from);
    memset(out, 0, IOS_STATFS64_SIZE);
    put32(out + 0, (uint32_t)sf.f_bsize);
    put32(out + 4, (uint32_t)sf.f_bsize);
    put64(out + 8, (uint64_t)sf.f_blocks);
    put64(out + 16, (uint64_t)sf.f_bfree);
    put64(out + 24, (uint64_t)sf.f_bavail);
    put64(out + 32, (uint64_t)sf.f_files);
    put64(out + 40, (uint64_t)sf.f_ffree);
    memcpy(out + 48, &sf.f_fsid, 8);
    struct stat ms;
    if (on[0] && stat(on, &ms) == 0) put32(out + 56, ms.st_uid);
    put32(out + 60, (uint32_t)sf.f_type);
    /* MNT_RDONLY 1, MNT_SYNCHRONOUS 2, MNT_NOEXEC 4, MNT_NOSUID 8, MNT_NODEV 0x10,
     * MNT_NOATIME 0x10000000 */
    static const abi_pair k_mnt[] = {{0x1, ST_RDONLY}, {0x2, ST_SYNCHRONOUS}, {0x4, ST_NOEXEC},
                                     {0x8, ST_NOSUID}, {0x10, ST_NODEV},       {0x10000000, ST_NOATIME}};
    put32(out + 64, bits_to_darwin(k_mnt, ABI_COUNT(k_mnt), (uint32_t)sv.f_flag));
    memcpy(out + 72, type, strnlen(type, 15));
    memcpy(out + 88, on, strnlen(on, 1023));
    memcpy(out + 1112, from, strnlen(from, 1023));
    return 0;
}

/* ---- sockets ---------------------------------------------------------------------------------- */

static const abi_pair k_family[] = {
    {IOS_DARWIN_AF_UNIX, AF_UNIX}, {IOS_DARWIN_AF_INET, AF_INET}, {IOS_DARWIN_AF_INET6, AF_INET6}};

int ios_abi_family_to_host(int f) { return to_host(k_family, ABI_COUNT(k_family), f); }

int ios_abi_family_to_darwin(int f) { return to_darwin(k_family, ABI_COUNT(k_family), f); }

int ios_abi_sockopt_level(int level) { return level == IOS_DARWIN_SOL_SOCKET ? SOL_SOCKET : level; }

static const abi_pair k_so[] = {
    {0x4, SO_REUSEADDR},  {0x8, SO_KEEPALIVE}, {0x20, SO_BROADCAST}, {0x80, SO_LINGER},  {0x200, SO_REUSEPORT},
    {0x1001, SO_SNDBUF},  {0x1002, SO_RCVBUF}, {0x1007, SO_ERROR},   {0x1008, SO_TYPE},
};
/* Options of the other levels whose numbers differ (the rest pass as they are). */
static const abi_pair k_ip[] = {{3, IP_TOS}, {4, IP_TTL}};
static const abi_pair k_ipv6[] = {{27, IPV6_V6ONLY}};
static const abi_pair k_tcp[] = {{0x10, TCP_KEEPIDLE}, {0x101, TCP_KEEPINTVL}, {0x102, TCP_KEEPCNT}};

static int pass_or_map(const abi_pair *t, size_t n, int name) {
    int h = to_host(t, n, name);
    return h >= 0 ? h : name;
}

int ios_abi_sockopt_name(int level, int name) {
    if (level == IOS_DARWIN_SOL_SOCKET) return to_host(k_so, ABI_COUNT(k_so), name);
    if (name < 0) return -1;
    if (level == IPPROTO_IP) return pass_or_map(k_ip, ABI_COUNT(k_ip), name);
    if (level == IPPROTO_IPV6) return pass_or_map(k_ipv6, ABI_COUNT(k_ipv6), name);
    if (level == IPPROTO_TCP) return pass_or_map(k_tcp, ABI_COUNT(k_tcp), name);
    return name;
}

static const abi_pair k_msg[] = {
    {0x1, MSG_OOB},       {0x2, MSG_PEEK},     {0x4, MSG_DONTROUTE}, {0x8, MSG_EOR},
    {0x10, MSG_TRUNC},    {0x20, MSG_CTRUNC},  {0x40, MSG_WAITALL},  {0x80, MSG_DONTWAIT},
    {0x80000, MSG_NOSIGNAL},
};

int ios_abi_msg_flags_to_host(uint32_t f) { return (int)bits_to_host(k_msg, ABI_COUNT(k_msg), f & 0x800ffu); }

uint32_t ios_abi_msg_flags_to_darwin(int f) { return bits_to_darwin(k_msg, ABI_COUNT(k_msg), (uint32_t)f); }

int ios_abi_sockaddr_to_host(const uint8_t *g, uint32_t len, void *host, size_t cap) {
    if (len < 2 || len > 128 || cap < len) return -1;
    int fam = ios_abi_family_to_host(g[1]);
    if (fam < 0) return -1;
    uint8_t *h = host;
    memset(h, 0, cap);
    sa_family_t f = (sa_family_t)fam;
    memcpy(h, &f, sizeof f);
    memcpy(h + 2, g + 2, len - 2);
    return (int)len;
}

int ios_abi_sockaddr_to_guest(const void *host, size_t len, uint8_t out[128]) {
    memset(out, 0, 128);
    if (len == 0) return 0;
    if (len < 2 || len > 128) return -1;
    const uint8_t *h = host;
    sa_family_t f;
    memcpy(&f, h, sizeof f);
    int d = ios_abi_family_to_darwin(f);
    out[0] = (uint8_t)len;
    out[1] = (uint8_t)(d < 0 ? f : d);
    memcpy(out + 2, h + 2, len - 2);
    return (int)len;
}

/* Guest records: 12-byte header (length, level, type) at 4-byte alignment. Host records:
 * struct cmsghdr at its own alignment. */
#define G_HDR 12u
#define G_ALIGN(n) (((n) + 3u) & ~3u)

size_t ios_abi_cmsg_host_room(uint32_t guest_len) {
    /* every guest record may grow by the difference of the headers and their padding */
    size_t records = guest_len / G_HDR + 1;
    return guest_len + records * (CMSG_SPACE(0) - G_HDR + sizeof(size_t));
}

/* The control records both sides know, with the form of their data: the same bytes, a
 * time value (the host's 16 bytes, the guest's two 32-bit words) or a byte the host sends
 * as an int. Sending takes only the records a sender may give; anything else has no
 * counterpart here. */
enum { CM_SAME, CM_TIMEVAL, CM_INT_TO_BYTE };
enum { CM_SEND = 1, CM_RECV = 2 };
typedef struct cmsg_pair {
    uint32_t dlevel, dtype;
    int hlevel, htype;
    uint8_t form, ways;
} cmsg_pair;

#define D_IPPROTO_IP 0u
#define D_IPPROTO_IPV6 41u
static const cmsg_pair k_cmsg[] = {
    {IOS_DARWIN_SOL_SOCKET, 1, SOL_SOCKET, SCM_RIGHTS, CM_SAME, CM_SEND | CM_RECV},
    {IOS_DARWIN_SOL_SOCKET, 2, SOL_SOCKET, SCM_TIMESTAMP, CM_TIMEVAL, CM_RECV},
    {D_IPPROTO_IP, 26, IPPROTO_IP, IP_PKTINFO, CM_SAME, CM_SEND | CM_RECV},
    {D_IPPROTO_IP, 27, IPPROTO_IP, IP_TOS, CM_SAME, CM_RECV},         /* IP_RECVTOS */
    {D_IPPROTO_IP, 24, IPPROTO_IP, IP_TTL, CM_INT_TO_BYTE, CM_RECV},  /* IP_RECVTTL */
    {D_IPPROTO_IPV6, 46, IPPROTO_IPV6, IPV6_PKTINFO, CM_SAME, CM_SEND | CM_RECV},
    {D_IPPROTO_IPV6, 47, IPPROTO_IPV6, IPV6_HOPLIMIT, CM_SAME, CM_SEND | CM_RECV},
    {D_IPPROTO_IPV6, 36, IPPROTO_IPV6, IPV6_TCLASS, CM_SAME, CM_SEND | CM_RECV},
};

static const cmsg_pair *cmsg_by_darwin(uint32_t level, uint32_t type, int way) {
    for (size_t i = 0; i < ABI_COUNT(k_cmsg); i++)
        if (k_cmsg[i].dlevel == level && k_cmsg[i].dtype == type && (k_cmsg[i].ways & way)) return &k_cmsg[i];
    return NULL;
}

static const cmsg_pair *cmsg_by_host(int level, int type) {
    for (size_t i = 0; i < ABI_COUNT(k_cmsg); i++)
        if (k_cmsg[i].hlevel == level && k_cmsg[i].htype == type && (k_cmsg[i].ways & CM_RECV)) return &k_cmsg[i];
    return NULL;
}

long ios_abi_cmsg_to_host(const uint8_t *g, uint32_t glen, uint8_t *h, size_t cap) {
    uint32_t off = 0, copied = 0;
    size_t hoff = 0;
    while (off + G_HDR <= glen) {
        uint32_t rl, level, type;
        memcpy(&rl, g + off, 4);
        memcpy(&level, g + off + 4, 4);
        memcpy(&type, g + off + 8, 4);
        if (rl < G_HDR || rl > glen - off) break;
        if (copied + G_ALIGN(rl) > 256u) break;
        const cmsg_pair *pair = cmsg_by_darwin(level, type, CM_SEND);
        if (!pair) return -1;
        size_t data = rl - G_HDR;
        if (hoff + CMSG_SPACE(data) > cap) break;
        struct cmsghdr ch;
        memset(&ch, 0, sizeof ch);
        ch.cmsg_len = CMSG_LEN(data);
        ch.cmsg_level = pair->hlevel;
        ch.cmsg_type = pair->htype;
        memset(h + hoff, 0, CMSG_SPACE(data));
        memcpy(h + hoff, &ch, sizeof ch);
        memcpy(h + hoff + CMSG_LEN(0), g + off + G_HDR, data);
        hoff += CMSG_SPACE(data);
        copied += G_ALIGN(rl);
        off += G_ALIGN(rl);
    }
    return (long)hoff;
}

static void close_rights_of(const uint8_t *h, size_t off, const struct cmsghdr *ch) {
    if (ch->cmsg_level != SOL_SOCKET || ch->cmsg_type != SCM_RIGHTS) return;
    size_t n = (ch->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
        int fd;
        memcpy(&fd, h + off + CMSG_LEN(0) + i * sizeof(int), sizeof fd);
        if (fd >= 0) close(fd);
    }
}

static void close_rights(const uint8_t *h, size_t hlen, size_t from) {
    size_t off = from;
    while (off + sizeof(struct cmsghdr) <= hlen) {
        struct cmsghdr ch;
        memcpy(&ch, h + off, sizeof ch);
        if (ch.cmsg_len < CMSG_LEN(0) || ch.cmsg_len > hlen - off) break;
        close_rights_of(h, off, &ch);
        off += CMSG_ALIGN(ch.cmsg_len);
    }
}

/* The guest's data of a host record (at most out_cap bytes): its length. */
static size_t cmsg_data_to_guest(const cmsg_pair *pair, const uint8_t *src, size_t n, uint8_t *out, size_t out_cap) {
    if (pair->form == CM_TIMEVAL) {
        struct timeval tv;
        memset(&tv, 0, sizeof tv);
        memcpy(&tv, src, n < sizeof tv ? n : sizeof tv);
        const uint32_t w[2] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec};
        if (out_cap >= sizeof w) memcpy(out, w, sizeof w);
        return sizeof w;
    }
    if (pair->form == CM_INT_TO_BYTE) {
        int v = 0;
        memcpy(&v, src, n < sizeof v ? n : sizeof v);
        if (out_cap >= 1) out[0] = (uint8_t)v;
        return 1;
    }
    if (n && n <= out_cap) memcpy(out, src, n);
    return n;
}

uint32_t ios_abi_cmsg_to_guest(const uint8_t *h, size_t hlen, uint8_t *g, uint32_t gcap, int *truncated) {
    size_t off = 0;
    uint32_t goff = 0;
    *truncated = 0;
    while (off + sizeof(struct cmsghdr) <= hlen) {
        struct cmsghdr ch;
        memcpy(&ch, h + off, sizeof ch);
        if (ch.cmsg_len < CMSG_LEN(0) || ch.cmsg_len > hlen - off) break;
        const cmsg_pair *pair = cmsg_by_host(ch.cmsg_level, ch.cmsg_type);
        if (!pair) { /* nothing the guest could read: left out */
            close_rights_of(h, off, &ch);
            off += CMSG_ALIGN(ch.cmsg_len);
            continue;
        }
        size_t hdata = ch.cmsg_len - CMSG_LEN(0);
        size_t data = cmsg_data_to_guest(pair, h + off + CMSG_LEN(0), hdata, NULL, 0);
        uint32_t rl = (uint32_t)(G_HDR + data);
        if (goff > gcap || rl > gcap - goff) {
            *truncated = 1;
            close_rights(h, hlen, off);
            break;
        }
        memcpy(g + goff, &rl, 4);
        memcpy(g + goff + 4, &pair->dlevel, 4);
        memcpy(g + goff + 8, &pair->dtype, 4);
        cmsg_data_to_guest(pair, h + off + CMSG_LEN(0), hdata, g + goff + G_HDR, data);
        uint32_t pad = G_ALIGN(rl) - rl;
        if (pad && goff + rl + pad <= gcap) memset(g + goff + rl, 0, pad);
        goff += G_ALIGN(rl);
        off += CMSG_ALIGN(ch.cmsg_len);
    }
    return goff > gcap ? gcap : goff;
}
