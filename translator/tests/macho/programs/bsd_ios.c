/* The iOS build of the bsd corpus program's calls: svc 0x80 with Darwin's numbers,
 * flags and records, the error in r0 when the carry is set; and the part only this build
 * has (kqueue, sysctl, directory entries, address bytes, program execution). */
#include "bsd_sys.h"

static long sc(long nr, long a0, long a1, long a2, long a3, long a4, long a5, long a6, long *second) {
    register long r0 __asm__("r0") = a0;
    register long r1 __asm__("r1") = a1;
    register long r2 __asm__("r2") = a2;
    register long r3 __asm__("r3") = a3;
    register long r4 __asm__("r4") = a4;
    register long r5 __asm__("r5") = a5;
    register long r6 __asm__("r6") = a6;
    register long r12 __asm__("r12") = nr;
    __asm__ volatile("svc #0x80\n\tit cs\n\trsbcs r0, r0, #0"
                     : "+r"(r0), "+r"(r1)
                     : "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r6), "r"(r12)
                     : "memory", "cc");
    if (second) *second = r1;
    return r0;
}
#define S0(n) sc(n, 0, 0, 0, 0, 0, 0, 0, 0)
#define S1(n, a) sc(n, (long)(a), 0, 0, 0, 0, 0, 0, 0)
#define S2(n, a, b) sc(n, (long)(a), (long)(b), 0, 0, 0, 0, 0, 0)
#define S3(n, a, b, c) sc(n, (long)(a), (long)(b), (long)(c), 0, 0, 0, 0, 0)
#define S4(n, a, b, c, d) sc(n, (long)(a), (long)(b), (long)(c), (long)(d), 0, 0, 0, 0)
#define S6(n, a, b, c, d, e, f) sc(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f), 0, 0)

long corpus_write(int fd, const void *buf, unsigned long n) { return S3(4, fd, buf, n); }

static void zero(void *p, unsigned long n) {
    volatile unsigned char *b = p;
    for (unsigned long i = 0; i < n; i++) b[i] = 0;
}
static u32 rd32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

const char *err_name(long e) {
    switch (-e) {
    case 1: return "EPERM";
    case 2: return "ENOENT";
    case 5: return "EIO";
    case 9: return "EBADF";
    case 10: return "ECHILD";
    case 12: return "ENOMEM";
    case 13: return "EACCES";
    case 14: return "EFAULT";
    case 17: return "EEXIST";
    case 20: return "ENOTDIR";
    case 22: return "EINVAL";
    case 66: return "ENOTEMPTY";
    case 78: return "ENOSYS";
    default: return "E?";
    }
}

long b_open(const char *path, int f, int mode) {
    int d = f & 3;
    if (f & B_CREAT) d |= 0x200;
    if (f & B_TRUNC) d |= 0x400;
    if (f & B_EXCL) d |= 0x800;
    if (f & B_APPEND) d |= 0x8;
    if (f & B_DIRECTORY) d |= 0x100000;
    if (f & B_NONBLOCK) d |= 0x4;
    return S3(5, path, d, mode);
}
long b_close(int fd) { return S1(6, fd); }
long b_read(int fd, void *buf, unsigned long n) { return S3(3, fd, buf, n); }
long b_write(int fd, const void *buf, unsigned long n) { return S3(4, fd, buf, n); }
long long b_lseek(int fd, long long off, int whence) {
    long hi = 0;
    long lo = sc(199, fd, (long)(u32)off, (long)(u32)((unsigned long long)off >> 32), whence, 0, 0, 0, &hi);
    if (lo < 0 && lo > -4096) return lo;
    return (long long)((unsigned long long)(u32)hi << 32 | (u32)lo);
}
long b_unlink(const char *p) { return S1(10, p); }
long b_mkdir(const char *p, int mode) { return S2(136, p, mode); }
long b_rmdir(const char *p) { return S1(137, p); }
long b_rename(const char *a, const char *b) { return S2(128, a, b); }
long b_chdir(const char *p) { return S1(12, p); }

static void from_stat64(const unsigned char *r, bstat *st) {
    st->mode = r[4] | r[5] << 8;
    st->nlink = r[6] | r[7] << 8;
    st->size = (long long)((unsigned long long)rd32(r + 64) << 32 | rd32(r + 60));
}
long b_stat(const char *p, bstat *st) {
    unsigned char r[108];
    long e = S2(338, p, r);
    if (e == 0) from_stat64(r, st);
    return e;
}
long b_fstat(int fd, bstat *st) {
    unsigned char r[108];
    long e = S2(339, fd, r);
    if (e == 0) from_stat64(r, st);
    return e;
}
long b_pipe(int fds[2]) {
    long w = 0, r = sc(42, 0, 0, 0, 0, 0, 0, 0, &w);
    if (r < 0) return r;
    fds[0] = (int)r;
    fds[1] = (int)w;
    return 0;
}
long b_dup(int fd) { return S1(41, fd); }
long b_dup2(int fd, int to) { return S2(90, fd, to); }
long b_fork(void) {
    long child = 0, r = sc(2, 0, 0, 0, 0, 0, 0, 0, &child);
    if (r < 0) return r;
    return child ? 0 : r;
}
long b_wait4(long pid, int *status, int options, u32 *maxrss) {
    unsigned char ru[72];
    long r = S4(7, pid, status, options, maxrss ? ru : 0);
    if (r >= 0 && maxrss) *maxrss = rd32(ru + 16);
    return r;
}
long b_getpid(void) { return S0(20); }
long b_execve(const char *path, char *const argv[]) { return S3(59, path, argv, 0); }
long b_execve_env(const char *path, char *const argv[], char *const envp[]) { return S3(59, path, argv, envp); }
void b_exit(int status) {
    S1(1, status);
    for (;;) {
    }
}
int b_exited(int st) { return (st & 0x7f) == 0; }
int b_exit_code(int st) { return (st >> 8) & 0xff; }
int b_term_signal(int st) { return ((st & 0x7f) != 0 && (st & 0x7f) != 0x7f) ? st & 0x7f : 0; }

long b_socket(int family, int type) { return S3(97, family == B_INET ? 2 : 1, type, 0); }
long b_socketpair(int fds[2]) { return S4(135, 1, 1, 0, fds); }
void b_inet_addr(baddr *a, u32 ip, unsigned port) {
    zero(a, sizeof *a);
    a->b[0] = 16;
    a->b[1] = 2;
    a->b[2] = (unsigned char)(port >> 8);
    a->b[3] = (unsigned char)port;
    a->b[4] = (unsigned char)(ip >> 24);
    a->b[5] = (unsigned char)(ip >> 16);
    a->b[6] = (unsigned char)(ip >> 8);
    a->b[7] = (unsigned char)ip;
    a->len = 16;
}
void b_unix_addr(baddr *a, const char *path) {
    zero(a, sizeof *a);
    u32 n = 0;
    while (path[n] && n < 100) {
        a->b[2 + n] = (unsigned char)path[n];
        n++;
    }
    a->len = 2 + n + 1;
    a->b[0] = (unsigned char)a->len;
    a->b[1] = 1;
}
unsigned b_addr_port(const baddr *a) { return (unsigned)(a->b[2] << 8 | a->b[3]); }
int b_addr_family(const baddr *a) { return a->b[1] == 2 ? B_INET : a->b[1] == 1 ? B_UNIX : 0; }
long b_bind(int fd, const baddr *a) { return S3(104, fd, a->b, a->len); }
long b_connect(int fd, const baddr *a) { return S3(98, fd, a->b, a->len); }
long b_listen(int fd, int backlog) { return S2(106, fd, backlog); }
long b_accept(int fd) { return S3(30, fd, 0, 0); }
long b_getsockname(int fd, baddr *a, u32 cap) {
    zero(a, sizeof *a);
    u32 len = cap;
    long r = S3(32, fd, a->b, &len);
    a->len = len;
    return r;
}
long b_send(int fd, const void *buf, unsigned long n) { return S6(133, fd, buf, n, 0, 0, 0); }
long b_recv(int fd, void *buf, unsigned long n) { return S6(29, fd, buf, n, 0, 0, 0); }
long b_select_read(int fd) {
    u32 set[32];
    zero(set, sizeof set);
    set[fd / 32] |= 1u << (fd % 32);
    u32 tv[2] = {0, 0};
    return sc(93, fd + 1, (long)set, 0, 0, (long)tv, 0, 0, 0);
}
long b_poll(bpoll *p, u32 n, int ms) { return S3(230, p, n, ms); }
long b_time_of_day(u32 *sec, u32 *usec) {
    u32 tv[2];
    long r = S2(116, tv, 0);
    *sec = tv[0];
    *usec = tv[1];
    return r;
}
long b_rusage_maxrss(u32 *maxrss) {
    unsigned char ru[72];
    long r = S2(117, 0, ru);
    *maxrss = rd32(ru + 16);
    return r;
}
long b_getentropy(void *buf, unsigned long n) { return S2(500, buf, n); }
unsigned long b_mmap_anon(unsigned long len, int prot) {
    long r = sc(197, 0, (long)len, prot, 0x1002, -1, 0, 0, 0);
    return r < 0 && r > -4096 ? 0 : (unsigned long)r;
}
long b_munmap(void *p, unsigned long len) { return S2(73, p, len); }
long b_mprotect(void *p, unsigned long len, int prot) { return S3(74, p, len, prot); }
long b_msync(void *p, unsigned long len) { return S3(65, p, len, 0x10); }
long b_madvise_willneed(void *p, unsigned long len) { return S3(75, p, len, 3); }
long b_mincore(void *p, unsigned long len, unsigned char *vec) { return S3(78, p, len, vec); }

/* ---- this build's own part ------------------------------------------------------------------ */

static void res(const char *label, long r) {
    say(label);
    if (r < 0) {
        say(err_name(r));
        say("\n");
    } else {
        say_num("", r);
    }
}

static void sysctls(void) {
    char old[16];
    u32 len = 16;
    res("sysctlbyname hw.machine ", S6(274, "hw.machine", 10, old, &len, 0, 0));
    say(old);
    say_num(" length ", len);
    int mem[2] = {6, 24};
    u32 four[2] = {0, 0};
    len = 4;
    res("hw.memsize into 4 bytes ", S6(202, mem, 2, four, &len, 0, 0));
    say_num("length ", len);
    say_hex("low word ", four[0]);
    say_hex("untouched ", four[1]);
    int one = 1;
    res("write hw.ncpu ", S6(274, "hw.ncpu", 7, 0, 0, &one, 4));
    len = 0;
    res("size of kern.version ", S6(274, "kern.version", 12, 0, &len, 0, 0));
    say_num("length ", len);
}

typedef struct kev {
    u32 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    int data;
    u32 udata;
} kev;

static long kevent(int kq, kev *ch, int nch, kev *ev, int nev, long ms) {
    u32 ts[2] = {(u32)(ms / 1000), (u32)(ms % 1000) * 1000000u};
    return S6(363, kq, ch, nch, ev, nev, ms < 0 ? 0 : (long)ts);
}

static void kqueues(void) {
    long kq = S0(362);
    res("kqueue ", kq >= 0 ? 0 : kq);
    int p[2];
    b_pipe(p);
    b_write(p[1], "12345", 5);
    kev ch[2] = {{(u32)p[0], -1, 0x1 | 0x20, 0, 0, 11}, {(u32)p[1], -2, 0x1, 0, 0, 22}};
    kev ev[4];
    res("register read and write ", kevent((int)kq, ch, 2, ev, 0, -1));
    long n = kevent((int)kq, 0, 0, ev, 4, 1000);
    res("events ", n);
    for (long i = 0; i < n; i++) {
        say_num(ev[i].filter == -1 ? "read data " : "write data ", ev[i].data);
        say_num("udata ", ev[i].udata);
    }
    res("read again, cleared ", kevent((int)kq, 0, 0, ev, 4, 0) == 1 && ev[0].filter == -2 ? 1 : 0);
    kev del[2] = {{(u32)p[0], -1, 0x2, 0, 0, 0}, {(u32)p[1], -2, 0x2, 0, 0, 0}};
    kevent((int)kq, del, 2, ev, 0, -1);
    kev t = {5, -7, 0x1 | 0x10, 0, 10, 33};
    kevent((int)kq, &t, 1, ev, 0, -1);
    n = kevent((int)kq, 0, 0, ev, 4, 5000);
    res("timer events ", n);
    say_num("timer data ", ev[0].data);
    res("timer again ", kevent((int)kq, 0, 0, ev, 4, 0));
    kev bad = {(u32)p[0], -4, 0x1, 0, 0, 0};
    res("bad filter ", kevent((int)kq, &bad, 1, ev, 1, -1));
    say_hex("flags ", ev[0].flags);
    say_num("data ", ev[0].data);
    b_close(p[0]);
    b_close(p[1]);
    res("close kqueue ", b_close((int)kq));
    res("kevent on closed ", kevent((int)kq, 0, 0, ev, 1, 0));
}

static int name_is(const unsigned char *p, const char *s) {
    for (int i = 0;; i++) {
        if (p[i] != (unsigned char)s[i]) return 0;
        if (!s[i]) return 1;
    }
}

static void directories(void) {
    b_mkdir("e", 0755);
    b_close((int)b_open("e/ab", B_WRONLY | B_CREAT, 0644));
    b_close((int)b_open("e/abc", B_WRONLY | B_CREAT, 0644));
    long fd = b_open("e", B_RDONLY | B_DIRECTORY, 0);
    static unsigned char buf[4096];
    unsigned long long pos = 0;
    res("getdirentries64 into 20 bytes ", S4(344, fd, buf, 20, &pos));
    long n = S4(344, fd, buf, sizeof buf, &pos);
    int count = 0, ab = 0, abc = 0;
    for (long off = 0; off < n;) {
        unsigned reclen = buf[off + 16] | buf[off + 17] << 8;
        if (name_is(buf + off + 21, "ab")) ab = (int)reclen;
        if (name_is(buf + off + 21, "abc")) abc = (int)reclen;
        count++;
        off += reclen;
    }
    say_num("entries ", count);
    say_num("record of ab ", ab);
    say_num("record of abc ", abc);
    say_num("position moved ", pos != 0);
    res("at the end ", S4(344, fd, buf, sizeof buf, &pos));
    b_close((int)fd);
    b_unlink("e/ab");
    b_unlink("e/abc");
    b_rmdir("e");
}

static void addresses(void) {
    baddr a, small;
    long s = b_socket(B_INET, B_STREAM);
    b_inet_addr(&a, 0x7f000001u, 0);
    b_bind((int)s, &a);
    b_getsockname((int)s, &small, 4);
    say_num("length byte ", small.b[0]);
    say_num("family byte ", small.b[1]);
    say_num("reported length ", small.len);
    say_num("past the 4 bytes ", small.b[4]);
    b_close((int)s);
    unsigned char r[96];
    long fd = b_open("st", B_WRONLY | B_CREAT, 0644);
    b_write((int)fd, "12345678", 8);
    res("fstat ", S2(189, fd, r));
    say_num("size in the 96-byte record ", rd32(r + 48));
    b_close((int)fd);
    b_unlink("st");
}

static void run_child(const char *label, const char *path, char *const argv[]) {
    long pid = b_fork();
    if (pid == 0) {
        long e = b_execve(path, argv);
        res("execve failed ", e);
        b_exit(99);
    }
    int st = 0;
    b_wait4(pid, &st, 0, 0);
    say(label);
    say_num(" exit code ", b_exit_code(st));
}

void b_own_section(int argc, char **argv) {
    say("darwin\n");
    sysctls();
    kqueues();
    directories();
    addresses();
    char *macho_args[] = {"bsd", "child", 0};
    run_child("mach-o", argv[0], macho_args);
    if (argc >= 4) {
        char *elf_args[] = {"bsd_linux", "child", 0};
        run_child("arm elf", argv[3], elf_args);
    }
    char *host_args[] = {"true", 0};
    res("host program ", b_execve("/bin/true", host_args));
}
