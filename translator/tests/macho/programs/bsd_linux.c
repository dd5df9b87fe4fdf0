/* The Linux build of the bsd corpus program's calls: the C library, the results in the
 * shared form (minus errno on failure). It has no part of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bsd_sys.h"

long corpus_write(int fd, const void *buf, unsigned long n) { return write(fd, buf, n); }

static long rv(long r) { return r < 0 ? -errno : r; }

const char *err_name(long e) {
    switch (-e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case ECHILD: return "ECHILD";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EEXIST: return "EEXIST";
    case ENOTDIR: return "ENOTDIR";
    case EINVAL: return "EINVAL";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ENOSYS: return "ENOSYS";
    default: return "E?";
    }
}

long b_open(const char *path, int f, int mode) {
    int l = f & 3;
    if (f & B_CREAT) l |= O_CREAT;
    if (f & B_TRUNC) l |= O_TRUNC;
    if (f & B_EXCL) l |= O_EXCL;
    if (f & B_APPEND) l |= O_APPEND;
    if (f & B_DIRECTORY) l |= O_DIRECTORY;
    if (f & B_NONBLOCK) l |= O_NONBLOCK;
    return rv(open(path, l, mode));
}
long b_close(int fd) { return rv(close(fd)); }
long b_read(int fd, void *buf, unsigned long n) { return rv(read(fd, buf, n)); }
long b_write(int fd, const void *buf, unsigned long n) { return rv(write(fd, buf, n)); }
long long b_lseek(int fd, long long off, int whence) {
    off64_t r = lseek64(fd, off, whence);
    return r < 0 ? -errno : r;
}
long b_unlink(const char *p) { return rv(unlink(p)); }
long b_mkdir(const char *p, int mode) { return rv(mkdir(p, (mode_t)mode)); }
long b_rmdir(const char *p) { return rv(rmdir(p)); }
long b_rename(const char *a, const char *b) { return rv(rename(a, b)); }
long b_chdir(const char *p) { return rv(chdir(p)); }
static void from_stat(const struct stat *s, bstat *st) {
    st->size = s->st_size;
    st->mode = s->st_mode;
    st->nlink = (u32)s->st_nlink;
}
long b_stat(const char *p, bstat *st) {
    struct stat s;
    if (stat(p, &s) != 0) return -errno;
    from_stat(&s, st);
    return 0;
}
long b_fstat(int fd, bstat *st) {
    struct stat s;
    if (fstat(fd, &s) != 0) return -errno;
    from_stat(&s, st);
    return 0;
}
long b_pipe(int fds[2]) { return rv(pipe(fds)); }
long b_dup(int fd) { return rv(dup(fd)); }
long b_dup2(int fd, int to) { return rv(dup2(fd, to)); }
long b_fork(void) { return rv(fork()); }
long b_wait4(long pid, int *status, int options, u32 *maxrss) {
    struct rusage ru;
    long r = rv(wait4((pid_t)pid, status, options, maxrss ? &ru : NULL));
    if (r >= 0 && maxrss) *maxrss = (u32)ru.ru_maxrss;
    return r;
}
long b_getpid(void) { return getpid(); }
long b_execve(const char *path, char *const argv[]) { return rv(execv(path, argv)); }
long b_execve_env(const char *path, char *const argv[], char *const envp[]) {
    extern char **environ;
    return rv(execve(path, argv, envp ? envp : environ));
}
void b_exit(int status) { _exit(status); }
int b_exited(int st) { return WIFEXITED(st); }
int b_exit_code(int st) { return WEXITSTATUS(st); }
int b_term_signal(int st) { return WIFSIGNALED(st) ? WTERMSIG(st) : 0; }

long b_socket(int family, int type) { return rv(socket(family == B_INET ? AF_INET : AF_UNIX, type, 0)); }
long b_socketpair(int fds[2]) { return rv(socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
void b_inet_addr(baddr *a, u32 ip, unsigned port) {
    memset(a, 0, sizeof *a);
    struct sockaddr_in *s = (struct sockaddr_in *)a->b;
    s->sin_family = AF_INET;
    s->sin_port = htons((uint16_t)port);
    s->sin_addr.s_addr = htonl(ip);
    a->len = sizeof *s;
}
void b_unix_addr(baddr *a, const char *path) {
    memset(a, 0, sizeof *a);
    struct sockaddr_un *s = (struct sockaddr_un *)a->b;
    s->sun_family = AF_UNIX;
    strncpy(s->sun_path, path, 100);
    a->len = (u32)(offsetof(struct sockaddr_un, sun_path) + strlen(s->sun_path) + 1);
}
unsigned b_addr_port(const baddr *a) { return ntohs(((const struct sockaddr_in *)a->b)->sin_port); }
int b_addr_family(const baddr *a) {
    sa_family_t f = ((const struct sockaddr *)a->b)->sa_family;
    return f == AF_INET ? B_INET : f == AF_UNIX ? B_UNIX : 0;
}
long b_bind(int fd, const baddr *a) { return rv(bind(fd, (const struct sockaddr *)a->b, a->len)); }
long b_connect(int fd, const baddr *a) { return rv(connect(fd, (const struct sockaddr *)a->b, a->len)); }
long b_listen(int fd, int backlog) { return rv(listen(fd, backlog)); }
long b_accept(int fd) { return rv(accept(fd, NULL, NULL)); }
long b_getsockname(int fd, baddr *a, u32 cap) {
    memset(a, 0, sizeof *a);
    socklen_t len = cap;
    long r = rv(getsockname(fd, (struct sockaddr *)a->b, &len));
    a->len = len;
    return r;
}
long b_send(int fd, const void *buf, unsigned long n) { return rv(sendto(fd, buf, n, 0, NULL, 0)); }
long b_recv(int fd, void *buf, unsigned long n) { return rv(recvfrom(fd, buf, n, 0, NULL, NULL)); }
long b_select_read(int fd) {
    fd_set s;
    FD_ZERO(&s);
    FD_SET(fd, &s);
    struct timeval tv = {0, 0};
    return rv(select(fd + 1, &s, NULL, NULL, &tv));
}
long b_poll(bpoll *p, u32 n, int ms) { return rv(poll((struct pollfd *)p, n, ms)); }
long b_time_of_day(u32 *sec, u32 *usec) {
    struct timeval tv;
    long r = rv(gettimeofday(&tv, NULL));
    *sec = (u32)tv.tv_sec;
    *usec = (u32)tv.tv_usec;
    return r;
}
long b_rusage_maxrss(u32 *maxrss) {
    struct rusage ru;
    long r = rv(getrusage(RUSAGE_SELF, &ru));
    *maxrss = (u32)ru.ru_maxrss;
    return r;
}
long b_getentropy(void *buf, unsigned long n) { return rv(getentropy(buf, n)); }
unsigned long b_mmap_anon(unsigned long len, int prot) {
    void *p = mmap(NULL, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : (unsigned long)p;
}
long b_munmap(void *p, unsigned long len) { return rv(munmap(p, len)); }
long b_mprotect(void *p, unsigned long len, int prot) { return rv(mprotect(p, len, prot)); }
long b_msync(void *p, unsigned long len) { return rv(msync(p, len, MS_SYNC)); }
long b_madvise_willneed(void *p, unsigned long len) { return rv(madvise(p, len, MADV_WILLNEED)); }
long b_mincore(void *p, unsigned long len, unsigned char *vec) { return rv(mincore(p, len, vec)); }

void b_own_section(int argc, char **argv) {
    (void)argc;
    (void)argv;
    say("no part of its own\n");
}
