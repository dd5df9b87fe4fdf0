/* The edge program (iOS build only): the ends of the synthetic libSystem's calls.
 *   edge vanish <folder>  a second thread takes a page away and gives it back, over and
 *                         over, while this one passes it to printf, fprintf and snprintf
 *                         (as the string, the format and the destination) and to kevent
 *                         (as the events buffer); every call returns its result or its
 *                         error, and "vanish: bad 0" means none returned anything else
 *   edge abort            abort() with SIGABRT's default action
 *   edge eof <folder>     reads the second page of a file mapping of a one-page file
 *   edge bkpt             a breakpoint nothing handles
 *   edge thread-bkpt | thread-segv
 *                         the breakpoint, or a store to address 0x10, on a second thread;
 *                         the first waits for it and returns 3 (which it never does when
 *                         the signal ends the process)
 * Counts of what happened go to standard error. */
typedef unsigned long size_t;
typedef struct ios_file FILE;
typedef struct ios_pthread *pthread_t;

int printf(const char *fmt, ...);
int fprintf(FILE *f, const char *fmt, ...);
int snprintf(char *buf, size_t n, const char *fmt, ...);
FILE *fopen(const char *path, const char *mode);
int fclose(FILE *f);
size_t fwrite(const void *p, size_t size, size_t n, FILE *f);
/* the 64-bit offset as its two words, where Apple's convention puts them */
void *mmap(void *addr, size_t len, int prot, int flags, int fd, unsigned off_lo, unsigned off_hi);
int munmap(void *addr, size_t len);
int open(const char *path, int flags, int mode);
void abort(void) __attribute__((noreturn));
int pthread_create(pthread_t *t, const void *attr, void *(*fn)(void *), void *arg);
int pthread_join(pthread_t t, void **value);
int *__error(void);
void *memset(void *d, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);

#define PAGE 4096u
#define ROUNDS 2000
#define PROT_RW 3
#define MAP_FIXED_ANON_PRIVATE 0x1012
#define E_FAULT 14
#define E_INVAL 22

/* svc 0x80 with the arguments in r0 to r6; the negative error when the carry is set */
static long sc(long nr, long a0, long a1, long a2, long a3, long a4, long a5, long *second) {
    register long r0 __asm__("r0") = a0;
    register long r1 __asm__("r1") = a1;
    register long r2 __asm__("r2") = a2;
    register long r3 __asm__("r3") = a3;
    register long r4 __asm__("r4") = a4;
    register long r5 __asm__("r5") = a5;
    register long r12 __asm__("r12") = nr;
    __asm__ volatile("svc #0x80\n\tit cs\n\trsbcs r0, r0, #0"
                     : "+r"(r0), "+r"(r1)
                     : "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r12)
                     : "memory", "cc");
    if (second) *second = r1;
    return r0;
}

static size_t length(const char *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

static void say(const char *s) { (void)sc(4, 2, (long)s, (long)length(s), 0, 0, 0, 0); }

static void say_num(const char *what, unsigned long v) {
    char digits[12];
    int n = 0;
    do digits[n++] = (char)('0' + v % 10); while ((v /= 10) != 0);
    char line[72];
    size_t at = 0;
    for (const char *p = what; *p && at < 48; p++) line[at++] = *p;
    while (n) line[at++] = digits[--n];
    line[at++] = '\n';
    line[at] = 0;
    say(line);
}

static int same(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static void fill(volatile char *p, size_t n, char c) {
    for (size_t i = 0; i < n; i++) p[i] = c;
}

/* ---- vanish ---------------------------------------------------------------------------- */

/* Two pages: a string of 'a' over both (its NUL the last byte; the snprintf into the area
 * writes one of 'b' over both again); the second page is the one that comes and goes. */
static char *volatile g_area;
static volatile int g_stop;
static volatile unsigned long g_taken;
static char g_source[2 * PAGE];

static void *taker(void *arg) {
    (void)arg;
    char *second = g_area + PAGE;
    while (!g_stop) {
        /* given back empty: the string then ends where the page starts */
        munmap(second, PAGE);
        mmap(second, PAGE, PROT_RW, MAP_FIXED_ANON_PRIVATE, -1, 0, 0);
        g_taken++;
    }
    return 0;
}

/* A result of a call whose string was the area: the whole string, one cut at the second
 * page (taken back as a fresh page, not yet filled), or failed as the call fails. */
static int string_result(long n, long failed) { return n == failed || (n >= (long)PAGE && n <= (long)(2 * PAGE - 1)); }

static int vanish(const char *folder) {
    char path[512];
    snprintf(path, sizeof path, "%s/fprintf.out", folder);
    FILE *f = fopen(path, "w");
    snprintf(path, sizeof path, "%s/printf.out", folder);
    long out = open(path, 0x601 /* write only, created, truncated */, 0644);
    long saved = sc(41, 1, 0, 0, 0, 0, 0, 0); /* dup of the standard output */
    if (!f || out < 0 || saved < 0) {
        printf("vanish: no file in %s\n", folder);
        return 1;
    }
    g_area = mmap(0, 2 * PAGE, PROT_RW, 0x1002, -1, 0, 0);
    if ((long)g_area == -1) {
        printf("vanish: no memory\n");
        return 1;
    }
    fill(g_area, 2 * PAGE - 1, 'a');
    fill(g_source, sizeof g_source - 1, 'b');
    int p[2];
    long second = 0;
    p[0] = (int)sc(42, 0, 0, 0, 0, 0, 0, &second);
    p[1] = (int)second;
    long kq = sc(362, 0, 0, 0, 0, 0, 0, 0);
    (void)sc(4, p[1], (long)"x", 1, 0, 0, 0, 0);
    struct {
        unsigned ident;
        short filter;
        unsigned short flags;
        unsigned fflags;
        int data;
        unsigned udata;
    } change = {(unsigned)p[0], -1, 0x1, 0, 0, 7};
    unsigned zero_time[2] = {0, 0};
    if (kq < 0 || sc(363, kq, (long)&change, 1, 0, 0, 0, 0) < 0) {
        printf("vanish: no kqueue\n");
        return 1;
    }
    /* printf's output goes to the file while the race runs */
    (void)sc(90, out, 1, 0, 0, 0, 0, 0);
    pthread_t t;
    pthread_create(&t, 0, taker, 0);
    unsigned long bad = 0, failed = 0;
    char small[8];
    for (int round = 0; round < ROUNDS; round++) {
        long r[7];
        int *err = __error();
        *err = 0;
        r[0] = snprintf(small, sizeof small, "%s", g_area);
        r[1] = snprintf(small, sizeof small, g_area);
        r[2] = printf("%s", g_area);
        r[3] = printf(g_area);
        r[4] = fprintf(f, g_area);
        r[5] = snprintf(g_area, 2 * PAGE, "%s", g_source);
        r[6] = sc(363, kq, 0, 0, (long)(g_area + PAGE + 64), 4, (long)zero_time, 0);
        bad += !string_result(r[0], 6);  /* "(null)" */
        bad += !string_result(r[1], -1) || (r[1] == -1 && *err != E_INVAL);
        bad += !string_result(r[2], 6);
        bad += !string_result(r[3], -1);
        bad += !string_result(r[4], -1);
        bad += r[5] != (long)(2 * PAGE - 1) && r[5] != -1;
        bad += r[6] != 1 && r[6] != -E_FAULT;
        for (int i = 0; i < 7; i++) failed += r[i] == -1 || r[i] == 6 || r[i] == -E_FAULT;
    }
    g_stop = 1;
    pthread_join(t, 0);
    (void)sc(90, saved, 1, 0, 0, 0, 0, 0);
    fclose(f);
    say_num("vanish: pages taken ", g_taken);
    say_num("vanish: calls that found their memory gone ", failed);
    printf("vanish: bad %lu\n", bad);
    return 0;
}

/* ---- the others ------------------------------------------------------------------------------- */

static int eof(const char *folder) {
    char path[512];
    snprintf(path, sizeof path, "%s/one-page", folder);
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    fwrite("0123456789", 1, 10, f);
    fclose(f);
    long fd = open(path, 0 /* read only */, 0);
    volatile char *m = mmap(0, 2 * PAGE, 1 /* read */, 1 /* shared */, (int)fd, 0, 0);
    if (fd < 0 || (long)m == -1) return 1;
    printf("first page: %c\n", m[0]);
    printf("second page: %d\n", m[PAGE]);
    return 0;
}

static void *fatal_thread(void *arg) {
    if (arg) *(volatile int *)0x10 = 1;
    else __asm__ volatile("bkpt #0");
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && same(argv[1], "vanish")) return vanish(argv[2]);
    if (argc >= 2 && (same(argv[1], "thread-bkpt") || same(argv[1], "thread-segv"))) {
        printf("%s\n", argv[1]);
        pthread_t t;
        pthread_create(&t, 0, fatal_thread, same(argv[1], "thread-segv") ? (void *)1 : 0);
        pthread_join(t, 0);
        printf("joined\n");
        return 3;
    }
    if (argc >= 3 && same(argv[1], "eof")) return eof(argv[2]);
    if (argc >= 2 && same(argv[1], "abort")) {
        printf("aborting\n");
        abort();
    }
    if (argc >= 2 && same(argv[1], "bkpt")) {
        printf("breakpoint\n");
        __asm__ volatile("bkpt #0");
        printf("went on\n");
        return 0;
    }
    return 2;
}
