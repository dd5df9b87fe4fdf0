/* Darwin error numbers of a Linux host's errno values: the runtime's one table of
 * Darwin/Linux pairs, read from the Linux side. */
#include "a32_ios.h"
#include "a32_syscall.h"

int a32_ios_host_to_darwin_errno(int err) { return err > 0 ? a32_sys_linux_errno_to_darwin(err) : 22; }
