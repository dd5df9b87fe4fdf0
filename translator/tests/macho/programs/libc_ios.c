/* The calls the iOS build makes through svc 0x80: sigaltstack (53), sigpending (52), the
 * psynch waits and wakes (301 to 305) and the Mach traps (a BSD failure sets errno-less -1
 * as the program only looks at the sign); and its hardening values. */
#include "libc_sys.h"

static long bsd(long nr, long a0, long a1) {
    register long r0 __asm__("r0") = a0;
    register long r1 __asm__("r1") = a1;
    register long r12 __asm__("r12") = nr;
    __asm__ volatile("svc #0x80\n\tit cs\n\tmovcs r0, #-1" : "+r"(r0), "+r"(r1) : "r"(r12) : "memory", "cc");
    return r0;
}

static long trap(long nr, long a0, long a1, long a2) {
    register long r0 __asm__("r0") = a0;
    register long r1 __asm__("r1") = a1;
    register long r2 __asm__("r2") = a2;
    register long r12 __asm__("r12") = nr;
    __asm__ volatile("svc #0x80" : "+r"(r0), "+r"(r1), "+r"(r2) : "r"(r12) : "memory", "cc");
    return r0;
}

/* The slot the loader binds to ___stack_chk_guard. */
extern unsigned long *__ptr___stack_chk_guard;

static int starts_with(const char *s, const char *prefix) {
    while (*prefix && *s == *prefix) s++, prefix++;
    return *prefix == 0;
}

/* The apple strings follow the environment's terminating null. */
int hardening_part(char **envp) {
    char **p = envp;
    while (*p) p++;
    for (p++; *p; p++)
        if (starts_with(*p, "stack_guard=") || starts_with(*p, "malloc_entropy=")) puts(*p);
    printf("___stack_chk_guard=0x%08lx\n", *__ptr___stack_chk_guard);
    return 0;
}

/* psynch condition wait: r0 the word, r1 the value it is expected to hold, and a time-out
 * of 0 (none) in the argument words on the stack. */
static long psynch_cvwait(long word, long value) {
    register long r0 __asm__("r0") = word;
    register long r1 __asm__("r1") = value;
    register long r12 __asm__("r12") = 305;
    __asm__ volatile("sub sp, sp, #24\n\tmov r2, #0\n\tstr r2, [sp, #8]\n\tstr r2, [sp, #12]\n\tstr r2, [sp, #16]\n\t"
                     "svc #0x80\n\tadd sp, sp, #24"
                     : "+r"(r0), "+r"(r1)
                     : "r"(r12)
                     : "r2", "memory", "cc");
    return r0;
}

void os_mutex_wait(volatile int *word, int value) { (void)bsd(301, (long)word, value); }
void os_mutex_wake(volatile int *word) { (void)bsd(302, (long)word, 0); }
void os_cond_wait(volatile int *word, int value) { (void)psynch_cvwait((long)word, value); }
void os_cond_wake(volatile int *word, int all) { (void)bsd(all ? 303 : 304, (long)word, 0); }
void os_yield(void) { (void)trap(-61, 0, 0, 0); }

int sigaltstack(const stack_t *ss, stack_t *old) { return (int)bsd(53, (long)ss, (long)old); }
int sigpending(sigset_t *set) { return (int)bsd(52, (long)set, 0); }
unsigned mach_port_new(void) { return (unsigned)trap(-26, 0, 0, 0); }
int mach_sem_signal(unsigned port) { return (int)trap(-33, (long)port, 0, 0); }
int mach_sem_wait(unsigned port) { return (int)trap(-36, (long)port, 0, 0); }
int mach_sem_timedwait(unsigned port, unsigned sec, unsigned nsec) { return (int)trap(-38, (long)port, (long)sec, (long)nsec); }
int mach_port_kill(unsigned port) {
    register long r1 __asm__("r1") = (long)port;
    register long r0 __asm__("r0") = 0;
    register long r12 __asm__("r12") = -17;
    __asm__ volatile("svc #0x80" : "+r"(r0), "+r"(r1) : "r"(r12) : "memory", "cc");
    return (int)r0;
}
