/* The BSD calls of the bsd corpus program, the same for both builds: the iOS build makes
 * them with svc 0x80 and Darwin's numbers (bsd_ios.c), the Linux build through the C
 * library (bsd_linux.c). Results are >= 0, or minus the build's own error number, whose
 * name err_name gives; flags and records are the portable ones below. */
#ifndef BSD_SYS_H
#define BSD_SYS_H

#include "corpus.h"

enum { B_RDONLY = 0, B_WRONLY = 1, B_RDWR = 2 };
#define B_CREAT 0x100
#define B_TRUNC 0x200
#define B_EXCL 0x400
#define B_APPEND 0x800
#define B_DIRECTORY 0x1000
#define B_NONBLOCK 0x2000

typedef struct bstat {
    long long size;
    u32 mode, nlink;
} bstat;

typedef struct bpoll {
    int fd;
    short events, revents;
} bpoll;

/* A socket address in the build's own layout. */
typedef struct baddr {
    unsigned char b[112];
    u32 len;
} baddr;

const char *err_name(long e);
long b_open(const char *path, int flags, int mode);
long b_close(int fd);
long b_read(int fd, void *buf, unsigned long n);
long b_write(int fd, const void *buf, unsigned long n);
long long b_lseek(int fd, long long off, int whence);
long b_unlink(const char *path);
long b_mkdir(const char *path, int mode);
long b_rmdir(const char *path);
long b_rename(const char *from, const char *to);
long b_chdir(const char *path);
long b_stat(const char *path, bstat *st);
long b_fstat(int fd, bstat *st);
long b_pipe(int fds[2]);
long b_dup(int fd);
long b_dup2(int fd, int to);
long b_fork(void);
long b_wait4(long pid, int *status, int options, u32 *maxrss);
long b_getpid(void);
long b_execve(const char *path, char *const argv[]);
/* With an environment of its own (0: the caller's). */
long b_execve_env(const char *path, char *const argv[], char *const envp[]);
void b_exit(int status) __attribute__((noreturn));
/* status decoding: exited and its code, or the terminating signal (0 when none) */
int b_exited(int status);
int b_exit_code(int status);
int b_term_signal(int status);
enum { B_INET = 1, B_UNIX = 2 };
enum { B_STREAM = 1, B_DGRAM = 2 };
long b_socket(int family, int type);
long b_socketpair(int fds[2]);
void b_inet_addr(baddr *a, u32 ip_host_order, unsigned port);
void b_unix_addr(baddr *a, const char *path);
unsigned b_addr_port(const baddr *a);
int b_addr_family(const baddr *a);
long b_bind(int fd, const baddr *a);
long b_connect(int fd, const baddr *a);
long b_listen(int fd, int backlog);
long b_accept(int fd);
long b_getsockname(int fd, baddr *a, u32 cap);
long b_send(int fd, const void *buf, unsigned long n);
long b_recv(int fd, void *buf, unsigned long n);
/* select for reading on one descriptor with a zero time limit */
long b_select_read(int fd);
long b_poll(bpoll *p, u32 n, int ms);
#define B_POLLIN 1
#define B_POLLOUT 4
long b_time_of_day(u32 *sec, u32 *usec);
long b_rusage_maxrss(u32 *maxrss);
long b_getentropy(void *buf, unsigned long n);
#define B_PROT_READ 1
#define B_PROT_WRITE 2
unsigned long b_mmap_anon(unsigned long len, int prot);
long b_munmap(void *p, unsigned long len);
long b_mprotect(void *p, unsigned long len, int prot);
long b_msync(void *p, unsigned long len);
long b_madvise_willneed(void *p, unsigned long len);
long b_mincore(void *p, unsigned long len, unsigned char *vec);
/* the build's own section (iOS: kqueue, sysctl, directory entries, address bytes and
 * program execution); argv of main */
void b_own_section(int argc, char **argv);

#endif
