/* Host fault context on hosts that run no translated code: nothing can be rebuilt, so
 * a fault there always ends the process. */
#include <stddef.h>
#include <string.h>

#include "a32_host_fault.h"

int a32_host_fault_supported(void) { return 0; }

uintptr_t a32_host_fault_pc(const void *ucontext) {
    (void)ucontext;
    return 0;
}

int a32_host_fault_read(const void *ucontext, a32_host_fault_regs *out) {
    (void)ucontext;
    if (out) memset(out, 0, sizeof *out);
    return -1;
}

int a32_host_fault_read_vregs(const void *ucontext, uint8_t (*vregs)[16]) {
    (void)ucontext;
    (void)vregs;
    return -1;
}

void a32_host_fault_resume_at_lr(void *ucontext, const a32_host_fault_regs *in) {
    (void)ucontext;
    (void)in;
}
