/* Shared by the corpus programs: output through the write call, number formatting, and
 * the library functions they import. The iOS builds reach the imports through stubs
 * bound by the loader; the Linux builds (the reference run under qemu-arm) link the C
 * library and the wrappers of corpus_linux.c. */
#ifndef CORPUS_H
#define CORPUS_H

typedef unsigned int u32;
typedef unsigned long long u64;

long corpus_write(int fd, const void *buf, unsigned long n);
/* Every image keeps its data file-local (reached pc-relatively); only functions cross. */
void say(const char *s);
void say_num(const char *label, long long v);
void say_hex(const char *label, u32 v);

int atexit(void (*fn)(void));
void exit(int status) __attribute__((noreturn));
void _exit(int status) __attribute__((noreturn));
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
int __divsi3(int a, int b);
unsigned __udivsi3(unsigned a, unsigned b);
int __modsi3(int a, int b);
unsigned __umodsi3(unsigned a, unsigned b);
long long __divdi3(long long a, long long b);
unsigned long long __udivdi3(unsigned long long a, unsigned long long b);
long long __moddi3(long long a, long long b);
unsigned long long __umoddi3(unsigned long long a, unsigned long long b);

/* Libraries of ours (the dylibs of the iOS build). */
int lib_a_twice(int v);
int lib_a_count(void);
int lib_b_initialised(void);

#endif
