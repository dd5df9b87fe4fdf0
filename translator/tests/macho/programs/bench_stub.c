/* Stub call cost on the translator: strlen through its native leaf (the import binds to
 * it) or through its trapping stub (svc 0x81, stub 15), argv[1] times ("leaf" or "stub"
 * as argv[2]). Exits with the low bits of the sum so that the calls stay. */
#include "corpus.h"

unsigned long strlen(const char *s);

typedef unsigned long (*strlen_fn)(const char *);

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    long n = strtol(argv[1], 0, 10);
    strlen_fn fn = argv[2][0] == 's' ? (strlen_fn)0xffff2079u : strlen;
    unsigned long sum = 0;
    for (long i = 0; i < n; i++) sum += fn("sixteen bytes...");
    return (int)(sum & 1u);
}
