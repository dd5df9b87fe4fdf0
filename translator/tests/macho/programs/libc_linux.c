/* The Linux build of the libc corpus program: its iOS-only parts are not run here. */
#include "libc_sys.h"

int hardening_part(char **envp) { return envp ? 0 : 1; }
unsigned mach_port_new(void) { return 0; }
int mach_sem_signal(unsigned port) { return (int)port - 1; }
int mach_sem_wait(unsigned port) { return (int)port - 1; }
int mach_sem_timedwait(unsigned port, unsigned sec, unsigned nsec) { return (int)(port + sec + nsec) - 1; }
int mach_port_kill(unsigned port) { return (int)port - 1; }
