/* Output of the corpus programs: text and numbers through the write system call. */
#include "corpus.h"

static unsigned long len_of(const char *s) {
    unsigned long n = 0;
    while (s[n]) n++;
    return n;
}

void say(const char *s) { corpus_write(1, s, len_of(s)); }

void say_num(const char *label, long long v) {
    char buf[32];
    int i = 31;
    int neg = v < 0;
    unsigned long long u = neg ? 0ull - (unsigned long long)v : (unsigned long long)v;
    buf[i--] = '\n';
    do {
        buf[i--] = (char)('0' + (int)__umoddi3(u, 10));
        u = __udivdi3(u, 10);
    } while (u);
    if (neg) buf[i--] = '-';
    say(label);
    corpus_write(1, buf + i + 1, (unsigned long)(31 - i));
}

void say_hex(const char *label, u32 v) {
    char buf[11];
    static const char digits[] = "0123456789abcdef";
    buf[0] = '0';
    buf[1] = 'x';
    for (int k = 0; k < 8; k++) buf[2 + k] = digits[(v >> (28 - 4 * k)) & 15u];
    buf[10] = '\n';
    say(label);
    corpus_write(1, buf, sizeof buf);
}
