/* Host error numbers on a Linux host: the guest's numbering already. */
#include "a32_syscall.h"

int host_errno_to_linux(int host_errno) { return host_errno > 0 ? host_errno : 0; }
