/* A program built for armv7-apple-ios as a maker of iOS programs builds it: its variadic
 * calls pass doubles and long longs as that target's convention does (the next two words,
 * in registers or on the stack, with no padding), at every argument position; snprintf,
 * vsnprintf through a routine of its own, number conversion, pointers in data (rebased and
 * bound), an initializer, threads, files and the ways a program ends.
 * "apple <folder> [exit|_exit|single]": "single" leaves the threads out (the lock-step
 * comparison), "exit" and "_exit" end the program by those calls rather than a return. */
#include "apple_sys.h"

static const double kD[] = {0.5, -2.25, 3.141592653589793, 1e10, -0.0, 123456.789};
static const long long kL[] = {1234567890123ll, -42ll, 0x7fffffffffffffffll, -0x7fffffffffffffffll - 1};

/* A double and a long long after k words of ints: every position of registers, the split
 * between r3 and the stack, and the stack at odd and even words. */
static void positions(void) {
    for (int k = 0; k <= 5; k++) {
        double d = kD[k];
        long long l = kL[k % 4];
        switch (k) {
        case 0: printf("p0 %f %lld\n", d, l); break;
        case 1: printf("p1 %d %f %lld\n", 1, d, l); break;
        case 2: printf("p2 %d %d %f %lld\n", 1, 2, d, l); break;
        case 3: printf("p3 %d %d %d %f %lld\n", 1, 2, 3, d, l); break;
        case 4: printf("p4 %d %d %d %d %e %lld\n", 1, 2, 3, 4, d, l); break;
        default: printf("p5 %d %d %d %d %d %g %lld %d\n", 1, 2, 3, 4, 5, d, l, 6); break;
        }
    }
    printf("doubles %f %f %f %f %f %f\n", kD[0], kD[1], kD[2], kD[3], kD[4], kD[5]);
    printf("mixed %lld %f %d %lld %.3f %s %lld\n", kL[0], kD[2], 7, kL[1], kD[1], "s", kL[2]);
    printf("widths [%10.3f] [%-12.4e] [%+g] [%08.2f]\n", kD[2], kD[5], kD[0], kD[1]);
    printf("unsigned %llu %llx %u %x\n", (unsigned long long)kL[3], (unsigned long long)kL[1], 4000000000u, 0xbeefu);
}

static void formatted(void) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%f|%lld|%d", kD[2], kL[0], 9);
    printf("snprintf %d '%s'\n", n, buf);
    n = snprintf(buf, 12, "%d %f %lld", 1, kD[5], kL[2]);
    printf("snprintf cut %d '%s'\n", n, buf);
    n = snprintf(NULL, 0, "%e %lld", kD[3], kL[3]);
    printf("snprintf size 0: %d\n", n);
    n = say("say %d %f %lld %s %g\n", 3, kD[0], kL[1], "va_list", kD[4]);
    printf("say wrote %d\n", n);
    char *end = 0;
    long v = strtol("  -1234xyz", &end, 10);
    printf("strtol %ld rest '%s'\n", v, end);
    unsigned long u = strtoul("0x7fffffff", &end, 16);
    printf("strtoul %lu atoi %d\n", u, atoi("  77"));
}

int say(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
    return n;
}

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static long long g_total;

static void *worker(void *arg) {
    long long mine = 0;
    for (int i = 1; i <= 1000; i++) {
        pthread_mutex_lock(&g_mu);
        g_total += i;
        pthread_mutex_unlock(&g_mu);
        mine += i;
    }
    return (void *)(long)((int)(long)arg * 100 + (mine == 500500));
}

static void threads(void) {
    pthread_t t[4];
    for (long i = 0; i < 4; i++) pthread_create(&t[i], 0, worker, (void *)i);
    int joined = 0;
    for (int i = 0; i < 4; i++) {
        void *r = 0;
        pthread_join(t[i], &r);
        joined += (int)(long)r;
    }
    printf("threads total %lld joined %d\n", g_total, joined);
}

static void last_words(void) { printf("atexit handler runs %f\n", kD[0]); }

/* Pointers in data (rebased, or bound to the library's data), kept from the optimiser by
 * linkage: to strings, to a function and to the cell of the standard output stream. */
const char *names[] = {"zero", "one", "two"};
void (*g_hook)(void) = last_words;
FILE **g_out = STDOUT_CELL;
int g_initialised;

/* an initializer the compiler cannot evaluate itself (it would drop it) */
__attribute__((constructor)) void initialise(void) { g_initialised = 40 + (g_hook == last_words) + (getpid() > 0); }

static void pointers(void) {
    printf("names %s %s %s initialised %d same stream %d\n", names[0], names[1], names[2], g_initialised,
           *g_out == stdout);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    positions();
    formatted();
    pointers();
    if (argc < 3 || strcmp(argv[2], "single") != 0) threads();
    printf("files %d\n", files_part(argv[1]));
    atexit(g_hook);
    fflush(stdout);
    if (argc > 2 && strcmp(argv[2], "_exit") == 0) _exit(5);
    if (argc > 2 && strcmp(argv[2], "exit") == 0) exit(4);
    return 3;
}
