/* The libc corpus program: standard I/O, the heap, strings, qsort, pthreads (mutex,
 * condition, once, keys), signals (sigaction, sigprocmask, sigaltstack, raise) and atexit,
 * a mutex and a condition of our own on the system's wait calls, written against the
 * ordinary interfaces. "libc <folder>" runs it all, "libc <folder> single" leaves the threads
 * out (the lock-step comparison), "libc psynch" runs only the own mutex and condition, "libc
 * own" and "libc hardening" run the parts only the iOS build has (Mach semaphores; the stack
 * guard and malloc entropy). */
#include "libc_sys.h"

static void bye(void) { puts("atexit: bye"); }
static void bye_first(void) { puts("atexit: registered last, runs first"); }

static int cmp_int(const void *a, const void *b) {
    int x = *(const int *)a, y = *(const int *)b;
    return x < y ? -1 : x > y;
}

static int cmp_str(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

static void io_part(const char *folder) {
    char path[256], buf[64];
    printf("printf: %d %u %x %X %o %c %s|%5s|%-5s|%.2s|%%\n", -42, 42u, 0xbeefu, 0xbeefu, 8u, 'q', "str", "ab", "cd",
           "xyz");
    printf("widths: [%6d] [%-6d] [%06d] [%+d] [% d] [%*d] [%.3d]\n", 12, 12, -12, 5, 5, 4, 7, 9);
    /* This program is built by an AAPCS compiler, which starts a variadic double at an even
     * argument word: the doubles are placed where that convention and Apple's (no padding)
     * agree. The corpus built for armv7-apple-ios puts them at every position. */
    printf("floats: %d %f %.2f %10.3f %e %g %g\n", 0, 3.14159, 2.5, -1.25, 12345.678, 0.0001, 100000000.0);
    printf("mixed: %d %.1f %s %d %.3f\n", 1, 0.5, "and", 2, 1e3);
    int n = snprintf(buf, 8, "%s-%d", "truncated", 12345);
    printf("snprintf: %d '%s'\n", n, buf);
    printf("snprintf size 0: %d\n", snprintf(NULL, 0, "%d", 123456));
    fputs("fputs to stdout\n", stdout);
    fputc('!', stdout);
    fputc('\n', stdout);
    char line[230];
    memset(line, '=', sizeof line - 2);
    line[sizeof line - 2] = '\n';
    line[sizeof line - 1] = 0;
    for (int i = 0; i < 12; i++) printf("%s", line);  /* long output through printf */
    snprintf(path, sizeof path, "%s/file.txt", folder);
    FILE *f = fopen(path, "w");
    printf("fopen w: %s\n", f ? "ok" : "failed");
    size_t w = fwrite("0123456789", 1, 10, f);
    fputs("abc", f);
    fclose(f);
    f = fopen(path, "r");
    memset(buf, 0, sizeof buf);
    size_t r = fread(buf, 1, sizeof buf, f);
    fclose(f);
    printf("fwrite %u fread %u '%s'\n", (unsigned)w, (unsigned)r, buf);
    printf("fopen of a missing file: %s\n", fopen("/nonexistent/dir/x", "r") ? "opened" : "null");
    printf("getenv LIBC_CORPUS: %s\n", getenv("LIBC_CORPUS") ? getenv("LIBC_CORPUS") : "(unset)");
}

static void heap_strings_part(void) {
    char *blocks[20];
    for (int i = 0; i < 20; i++) {
        blocks[i] = malloc(16 + 8 * i);
        memset(blocks[i], 'a' + i, 16 + 8 * i);
    }
    int ok = 1;
    for (int i = 0; i < 20; i++)
        for (int k = 0; k < 16 + 8 * i; k++) ok &= blocks[i][k] == 'a' + i;
    for (int i = 0; i < 20; i += 2) free(blocks[i]);
    char *again = malloc(24);
    printf("malloc blocks intact: %d, aligned: %d\n", ok, ((unsigned long)again & 7) == 0);
    int *zeros = calloc(32, sizeof(int));
    int sum = 0;
    for (int i = 0; i < 32; i++) sum += zeros[i];
    char *grown = malloc(8);
    strcpy(grown, "1234567");
    grown = realloc(grown, 4000);
    printf("calloc sum %d, realloc keeps '%s'\n", sum, grown);
    free(grown);
    free(zeros);
    free(again);
    char d[16];
    memset(d, 'x', sizeof d);
    strncpy(d, "abcdef", 4);
    printf("strncpy 4: '%.6s'\n", d);
    strncpy(d, "ab", 6);
    printf("strncpy pads: %d %d %d '%c'\n", d[2], d[5], d[6] == 'x', d[0]);
    char s[64];
    strcpy(s, "hello, world");
    printf("strlen %u strcmp %d %d strchr '%s' strstr '%s'\n", (unsigned)strlen(s), strcmp(s, "hello") > 0,
           strcmp("a", "b") < 0, strchr(s, ','), strstr(s, "wor"));
    memmove(s + 2, s, 5);
    printf("memmove overlap: '%s'\n", s);
    printf("memcpy of 0 returns its destination: %d\n", memcpy(s, "zz", 0) == s);
    char *dup = strdup("duplicate");
    printf("strdup '%s'\n", dup);
    free(dup);
    int nums[12] = {42, -7, 13, 0, 99, 13, -100, 5, 77, 1, 2, 3};
    qsort(nums, 12, sizeof nums[0], cmp_int);
    printf("qsort ints:");
    for (int i = 0; i < 12; i++) printf(" %d", nums[i]);
    printf("\n");
    const char *words[5] = {"pear", "apple", "fig", "banana", "cherry"};
    qsort(words, 5, sizeof words[0], cmp_str);
    printf("qsort strings: %s %s %s %s %s\n", words[0], words[1], words[2], words[3], words[4]);
}

/* ---- threads ---- */

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_key_t g_key;
static int g_counter, g_ready, g_turn, g_once_runs, g_dtor_sum;

static void once_init(void) { g_once_runs++; }
static void key_dtor(void *v) {
    pthread_mutex_lock(&g_mu);
    g_dtor_sum += (int)(long)v;
    pthread_mutex_unlock(&g_mu);
}

static void *worker(void *arg) {
    int id = (int)(long)arg;
    pthread_once(&g_once, once_init);
    pthread_setspecific(g_key, (void *)(long)(id + 1));
    for (int i = 0; i < 2000; i++) {
        pthread_mutex_lock(&g_mu);
        g_counter++;
        pthread_mutex_unlock(&g_mu);
    }
    /* take turns in id order through the condition */
    pthread_mutex_lock(&g_mu);
    g_ready++;
    pthread_cond_broadcast(&g_cv);
    while (g_turn != id) pthread_cond_wait(&g_cv, &g_mu);
    g_turn++;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
    return (void *)(long)(id * 10 + (pthread_getspecific(g_key) == (void *)(long)(id + 1)));
}

static void threads_part(void) {
    pthread_t t[8];
    pthread_key_create(&g_key, key_dtor);
    for (long i = 0; i < 8; i++) pthread_create(&t[i], NULL, worker, (void *)i);
    int joined = 0, failures = 0;
    for (int i = 0; i < 8; i++) {
        void *v = NULL;
        failures += pthread_join(t[i], &v) != 0;
        joined += (int)(long)v;
    }
    printf("threads: join failures %d, counter %d ready %d turns %d once %d joined %d destructors %d\n", failures, g_counter, g_ready, g_turn,
           g_once_runs, joined, g_dtor_sum);
}

/* ---- a mutex and a condition of our own on the system's wait calls ---- */

/* The mutex word: 0 free, 1 held, 2 held with waiters. The condition word counts wakes. */
static volatile int g_pmu, g_ptok_cv, g_pturn_cv;
static int g_pcount, g_pturn, g_ptokens, g_pwaiting, g_pblocked; /* g_pblocked: atomic */

static void plock(volatile int *m, int count_blocked) {
    int c = 0;
    if (__atomic_compare_exchange_n(m, &c, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    if (c != 2) c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    if (count_blocked) __atomic_fetch_add(&g_pblocked, 1, __ATOMIC_RELEASE);
    while (c != 0) {
        os_mutex_wait(m, 2);
        c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    }
}

static void punlock(volatile int *m) {
    if (__atomic_fetch_sub(m, 1, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(m, 0, __ATOMIC_RELEASE);
        os_mutex_wake(m);
    }
}

static void pwait(volatile int *cv, volatile int *m) {
    int seq = __atomic_load_n(cv, __ATOMIC_ACQUIRE);
    punlock(m);
    os_cond_wait(cv, seq);
    plock(m, 0);
}

static void pwake(volatile int *cv, int all) {
    __atomic_fetch_add(cv, 1, __ATOMIC_RELEASE);
    os_cond_wake(cv, all);
}

static void await_count(int *counter, int n) {
    while (__atomic_load_n(counter, __ATOMIC_ACQUIRE) < n) os_yield();
}

/* Eight threads find the mutex held (each then waits in the system), wait for a token each
 * on one condition (handed out one wake at a time), count under the mutex, and take turns
 * in id order on another condition (woken all at once). */
static void *pworker(void *arg) {
    int id = (int)(long)arg;
    plock(&g_pmu, 1);
    g_pwaiting++;
    while (g_ptokens == 0) pwait(&g_ptok_cv, &g_pmu);
    g_ptokens--;
    punlock(&g_pmu);
    for (int i = 0; i < 3000; i++) {
        plock(&g_pmu, 0);
        g_pcount++;
        punlock(&g_pmu);
    }
    plock(&g_pmu, 0);
    while (g_pturn != id) pwait(&g_pturn_cv, &g_pmu);
    g_pturn++;
    pwake(&g_pturn_cv, 1);
    punlock(&g_pmu);
    return (void *)(long)id;
}

static void psynch_part(void) {
    pthread_t t[8];
    plock(&g_pmu, 0);
    for (long i = 0; i < 8; i++) pthread_create(&t[i], NULL, pworker, (void *)i);
    await_count(&g_pblocked, 8);
    punlock(&g_pmu);
    for (;;) {
        plock(&g_pmu, 0);
        int all_waiting = g_pwaiting == 8;
        punlock(&g_pmu);
        if (all_waiting) break;
        os_yield();
    }
    for (int i = 0; i < 8; i++) {
        plock(&g_pmu, 0);
        g_ptokens++;
        pwake(&g_ptok_cv, 0);
        punlock(&g_pmu);
    }
    int joined = 0;
    for (int i = 0; i < 8; i++) {
        void *v = NULL;
        pthread_join(t[i], &v);
        joined += (int)(long)v;
    }
    printf("psynch: counter %d turns %d tokens left %d joined %d\n", g_pcount, g_pturn, g_ptokens, joined);
}

/* ---- signals ---- */

static volatile int g_got, g_info_signo, g_on_alt;
static char *g_alt;

static void on_usr1(int sig) { g_got += sig == SIGUSR1 ? 1 : 100; }
static void on_usr2(int sig, siginfo_t *info, void *uc) {
    (void)uc;
    char here;
    g_info_signo = info->si_signo == sig;
    g_on_alt = &here >= g_alt && &here < g_alt + SIGSTKSZ;
}

static void signals_part(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    printf("sigaction: %d\n", sigaction(SIGUSR1, &sa, NULL));
    raise(SIGUSR1);
    printf("raise delivered: %d\n", g_got);
    sigset_t set, pending, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old);
    raise(SIGUSR1);
    sigpending(&pending);
    printf("blocked: still %d, pending %d\n", g_got, sigismember(&pending, SIGUSR1));
    sigprocmask(SIG_SETMASK, &old, NULL);
    printf("unblocked: %d\n", g_got);
    g_alt = malloc(SIGSTKSZ);
    stack_t ss;
    ss.ss_sp = g_alt;
    ss.ss_size = SIGSTKSZ;
    ss.ss_flags = 0;
    printf("sigaltstack: %d\n", sigaltstack(&ss, NULL));
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr2;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGUSR2, &sa, NULL);
    raise(SIGUSR2);
    printf("siginfo handler: signo %d on the alternate stack %d\n", g_info_signo, g_on_alt);
}

static void *signaller(void *arg) {
    unsigned port = (unsigned)(unsigned long)arg;
    for (int i = 0; i < 3; i++) mach_sem_signal(port);
    return 0;
}

static int own_part(void) {
    unsigned sem = mach_port_new();
    printf("semaphore port %u\n", sem);
    printf("timed wait on an empty semaphore: %d\n", mach_sem_timedwait(sem, 0, 20000000));
    printf("bad nanoseconds: %d\n", mach_sem_timedwait(sem, 0, 1000000000));
    pthread_t t;
    pthread_create(&t, NULL, signaller, (void *)(unsigned long)sem);
    int got = 0;
    for (int i = 0; i < 3; i++) got += mach_sem_wait(sem) == 0;
    pthread_join(t, NULL);
    printf("waits answered by another thread: %d\n", got);
    printf("destroyed: %d, then a wait gives %d\n", mach_port_kill(sem), mach_sem_wait(sem));
    return 0;
}

int main(int argc, char **argv, char **envp) {
    if (argc >= 2 && strcmp(argv[1], "own") == 0) return own_part();
    if (argc >= 2 && strcmp(argv[1], "hardening") == 0) return hardening_part(envp);
    if (argc >= 2 && strcmp(argv[1], "psynch") == 0) {
        psynch_part();
        return 0;
    }
    if (argc < 2) return 2;
    atexit(bye);
    atexit(bye_first);
    io_part(argv[1]);
    heap_strings_part();
    if (argc < 3 || strcmp(argv[2], "single") != 0) {
        threads_part();
        psynch_part();
    }
    signals_part();
    return 7;
}
