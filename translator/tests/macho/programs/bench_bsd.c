/* BSD call cost on the translator: getpid, a 4 KiB read of /dev/zero, or a kevent scan
 * over 32 registrations, argv[1] times (argv[2] "getpid", "read" or "kevent"; "kevent"
 * on the iOS build only). The iOS build makes Darwin's calls through svc 0x80; built with
 * LINUX_ABI the same program makes Linux's through svc 0, for the comparison. */
#ifdef LINUX_ABI
#define NR_EXIT 1
#define NR_READ 3
#define NR_OPEN 5
#define NR_GETPID 20
#define NR_PIPE 42
#define SVC "svc #0"
#define NR_REG "r7"
#else
#define NR_EXIT 1
#define NR_READ 3
#define NR_OPEN 5
#define NR_GETPID 20
#define NR_PIPE 42
#define SVC "svc #0x80"
#define NR_REG "r12"
#endif

static long sc(long nr, long a0, long a1, long a2, long a3, long a4, long a5) {
    register long r0 __asm__("r0") = a0;
    register long r1 __asm__("r1") = a1;
    register long r2 __asm__("r2") = a2;
    register long r3 __asm__("r3") = a3;
    register long r4 __asm__("r4") = a4;
    register long r5 __asm__("r5") = a5;
    register long rn __asm__(NR_REG) = nr;
    __asm__ volatile(SVC : "+r"(r0), "+r"(r1) : "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(rn) : "memory", "cc");
    return r0;
}

static long number(const char *s) {
    long n = 0;
    while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

static char buf[4096];

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    long n = number(argv[1]);
    long sum = 0;
    if (argv[2][0] == 'g') {
        for (long i = 0; i < n; i++) sum += sc(NR_GETPID, 0, 0, 0, 0, 0, 0);
    } else if (argv[2][0] == 'r') {
#ifdef LINUX_ABI
        long fd = sc(322, -100, (long)"/dev/zero", 0, 0, 0, 0); /* openat */
#else
        long fd = sc(NR_OPEN, (long)"/dev/zero", 0, 0, 0, 0, 0);
#endif
        for (long i = 0; i < n; i++) sum += sc(NR_READ, fd, (long)buf, sizeof buf, 0, 0, 0);
#ifndef LINUX_ABI
    } else if (argv[2][0] == 'k') {
        struct kev {
            unsigned ident;
            short filter;
            unsigned short flags;
            unsigned fflags;
            int data;
            unsigned udata;
        } ch, ev;
        long kq = sc(362, 0, 0, 0, 0, 0, 0);
        for (int i = 0; i < 32; i++) {
            ch.ident = (unsigned)sc(NR_PIPE, 0, 0, 0, 0, 0, 0); /* the read end */
            ch.filter = -1;
            ch.flags = 1;
            ch.fflags = 0;
            ch.data = 0;
            ch.udata = 0;
            sc(363, kq, (long)&ch, 1, 0, 0, 0);
        }
        unsigned zero[2] = {0, 0};
        for (long i = 0; i < n; i++) sum += sc(363, kq, 0, 0, (long)&ev, 1, (long)zero);
#endif
    }
    sc(NR_EXIT, (int)(sum & 1), 0, 0, 0, 0, 0);
    return 0;
}
