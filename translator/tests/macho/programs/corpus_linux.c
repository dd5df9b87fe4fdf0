/* The reference build for Linux: output through write(2), and the division helpers with
 * the iOS helpers' answers for a zero divisor and the overflowing quotient (the build
 * renames the helper names to these). */
#include <unistd.h>

#include "corpus.h"

long corpus_write(int fd, const void *buf, unsigned long n) { return write(fd, buf, n); }

int corpus_divsi3(int a, int b) { return b == 0 ? 0 : (a == (int)0x80000000u && b == -1) ? a : a / b; }
unsigned corpus_udivsi3(unsigned a, unsigned b) { return b == 0 ? 0 : a / b; }
int corpus_modsi3(int a, int b) { return (b == 0 || (a == (int)0x80000000u && b == -1)) ? 0 : a % b; }
unsigned corpus_umodsi3(unsigned a, unsigned b) { return b == 0 ? 0 : a % b; }
long long corpus_divdi3(long long a, long long b) {
    return b == 0 ? 0 : (a == (long long)0x8000000000000000ull && b == -1) ? a : a / b;
}
unsigned long long corpus_udivdi3(unsigned long long a, unsigned long long b) { return b == 0 ? 0 : a / b; }
long long corpus_moddi3(long long a, long long b) {
    return (b == 0 || (a == (long long)0x8000000000000000ull && b == -1)) ? 0 : a % b;
}
unsigned long long corpus_umoddi3(unsigned long long a, unsigned long long b) { return b == 0 ? 0 : a % b; }
