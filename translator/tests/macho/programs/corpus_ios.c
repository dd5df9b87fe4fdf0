/* The iOS build's output: the BSD write call (r12 = 4) through svc 0x80. */
#include "corpus.h"

long corpus_write(int fd, const void *buf, unsigned long n) {
    register long r0 __asm__("r0") = fd;
    register const void *r1 __asm__("r1") = buf;
    register unsigned long r2 __asm__("r2") = n;
    register long r12 __asm__("r12") = 4;
    __asm__ volatile("svc #0x80" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r12) : "memory", "cc");
    return r0;
}
