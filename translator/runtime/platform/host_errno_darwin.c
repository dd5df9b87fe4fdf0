/* Host error numbers on a Darwin host: mapped to the Linux numbers of the same meaning. */
#include "a32_syscall.h"

int host_errno_to_linux(int host_errno) { return a32_sys_darwin_errno_to_linux(host_errno); }
