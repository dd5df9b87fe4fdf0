/* The C and POSIX interfaces the libc corpus program uses. The Linux build takes them from
 * the C library's headers; the iOS build (freestanding, bound to the synthetic libSystem)
 * declares them here with Darwin's 32-bit ARM layouts and numbers, and reaches the calls
 * the library has no entry for (sigaltstack, sigpending, the Mach semaphore traps) through
 * svc 0x80 (libc_ios.c). */
#ifndef LIBC_SYS_H
#define LIBC_SYS_H

#ifdef LINUX_ABI
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#else
#include <stdarg.h>
#include <stddef.h>

typedef struct ios_file FILE;
extern FILE **__ptr___stdoutp;
#define stdout (*__ptr___stdoutp)
int printf(const char *fmt, ...);
int snprintf(char *buf, size_t n, const char *fmt, ...);
int puts(const char *s);
int fputs(const char *s, FILE *f);
int fputc(int c, FILE *f);
size_t fwrite(const void *p, size_t size, size_t n, FILE *f);
size_t fread(void *p, size_t size, size_t n, FILE *f);
FILE *fopen(const char *path, const char *mode);
int fclose(FILE *f);
int fflush(FILE *f);
void *malloc(size_t n);
void *calloc(size_t n, size_t size);
void *realloc(void *p, size_t n);
void free(void *p);
size_t strlen(const char *s);
char *strcpy(char *d, const char *s);
char *strncpy(char *d, const char *s, size_t n);
int strcmp(const char *a, const char *b);
char *strchr(const char *s, int c);
char *strstr(const char *h, const char *n);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
char *strdup(const char *s);
void qsort(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *));
char *getenv(const char *name);
int atexit(void (*fn)(void));
void exit(int status) __attribute__((noreturn));

typedef struct { long sig; char opaque[40]; } pthread_mutex_t;
typedef struct { long sig; char opaque[24]; } pthread_cond_t;
typedef struct { long sig; char opaque[4]; } pthread_once_t;
typedef struct ios_pthread *pthread_t;
typedef unsigned long pthread_key_t;
typedef struct { long sig; char opaque[36]; } pthread_attr_t;
#define PTHREAD_MUTEX_INITIALIZER {0x32AAABA7, {0}}
#define PTHREAD_COND_INITIALIZER {0x3CB0B1BB, {0}}
#define PTHREAD_ONCE_INIT {0x30B1BCBA, {0}}
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg);
int pthread_join(pthread_t t, void **value);
int pthread_mutex_lock(pthread_mutex_t *m);
int pthread_mutex_unlock(pthread_mutex_t *m);
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int pthread_cond_signal(pthread_cond_t *c);
int pthread_cond_broadcast(pthread_cond_t *c);
int pthread_once(pthread_once_t *o, void (*fn)(void));
int pthread_key_create(pthread_key_t *k, void (*dtor)(void *));
int pthread_setspecific(pthread_key_t k, const void *v);
void *pthread_getspecific(pthread_key_t k);

typedef unsigned int sigset_t;
typedef struct { void *ss_sp; size_t ss_size; int ss_flags; } stack_t;
typedef struct { int si_signo, si_errno, si_code; int si_pid; unsigned si_uid; int si_status; void *si_addr; } siginfo_t;
struct sigaction {
    union {
        void (*sa_handler)(int);
        void (*sa_sigaction)(int, siginfo_t *, void *);
    };
    sigset_t sa_mask;
    int sa_flags;
};
#define SIGUSR1 30
#define SIGUSR2 31
#define SIGTERM 15
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3
#define SA_ONSTACK 0x1
#define SA_SIGINFO 0x40
#define SIGSTKSZ 131072
int sigaction(int sig, const struct sigaction *act, struct sigaction *old);
int sigprocmask(int how, const sigset_t *set, sigset_t *old);
int raise(int sig);
int sigaltstack(const stack_t *ss, stack_t *old);
int sigpending(sigset_t *set);
static inline int sigemptyset(sigset_t *s) { *s = 0; return 0; }
static inline int sigaddset(sigset_t *s, int sig) { *s |= 1u << (sig - 1); return 0; }
static inline int sigismember(const sigset_t *s, int sig) { return (*s >> (sig - 1)) & 1; }
#endif

/* Waits while *word holds value (or until woken), and wakes one or every waiter on word:
 * the psynch mutex wait and drop, condition wait, signal and broadcast calls on iOS, futex
 * on Linux; and a yield of the processor. */
void os_mutex_wait(volatile int *word, int value);
void os_mutex_wake(volatile int *word);
void os_cond_wait(volatile int *word, int value);
void os_cond_wake(volatile int *word, int all);
void os_yield(void);

/* The iOS build's own parts: its hardening values (the stack guard and malloc entropy
 * strings after the environment, and ___stack_chk_guard), and Mach semaphores through their
 * traps. */
int hardening_part(char **envp);
unsigned mach_port_new(void);
int mach_sem_signal(unsigned port);
int mach_sem_wait(unsigned port);
int mach_sem_timedwait(unsigned port, unsigned sec, unsigned nsec);
int mach_port_kill(unsigned port);

#endif
