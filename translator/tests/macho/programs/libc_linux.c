/* The Linux build of the libc corpus program: the waits on futex; its iOS-only parts are
 * not run here. */
#include "libc_sys.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

void os_mutex_wait(volatile int *word, int value) { syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, NULL, NULL, 0); }
void os_mutex_wake(volatile int *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0); }
void os_cond_wait(volatile int *word, int value) { syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, NULL, NULL, 0); }
void os_cond_wake(volatile int *word, int all) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? 0x7fffffff : 1, NULL, NULL, 0);
}
void os_yield(void) { sched_yield(); }

int hardening_part(char **envp) { return envp ? 0 : 1; }
unsigned mach_port_new(void) { return 0; }
int mach_sem_signal(unsigned port) { return (int)port - 1; }
int mach_sem_wait(unsigned port) { return (int)port - 1; }
int mach_sem_timedwait(unsigned port, unsigned sec, unsigned nsec) { return (int)(port + sec + nsec) - 1; }
int mach_port_kill(unsigned port) { return (int)port - 1; }
