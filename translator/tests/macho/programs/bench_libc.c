/* Library call cost: argv[1] rounds of the kind argv[2] names ("printf": a 200-byte line to
 * standard output, "malloc": a malloc/free pair, "mutex": a lock/unlock pair, "fflush": an
 * fflush of standard output, which has nothing to do: the bare cost of a library call); the
 * same source is built against the synthetic libSystem and against the Linux C library. */
#include "libc_sys.h"

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    long n = 0;
    for (const char *p = argv[1]; *p; p++) n = n * 10 + (*p - '0');
    char line[201];
    memset(line, 'b', 199);
    line[199] = '\n';
    line[200] = 0;
    unsigned long sum = 0;
    switch (argv[2][0]) {
    case 'p':
        for (long i = 0; i < n; i++) printf("%s", line);
        break;
    case 'm':
        for (long i = 0; i < n; i++) {
            char *b = malloc(64);
            sum += (unsigned long)b & 0xff;
            free(b);
        }
        break;
    case 'f':
        for (long i = 0; i < n; i++) sum += (unsigned long)fflush(stdout);
        break;
    default:
        for (long i = 0; i < n; i++) {
            pthread_mutex_lock(&g_mu);
            sum++;
            pthread_mutex_unlock(&g_mu);
        }
        break;
    }
    return (int)(sum & 1u);
}
