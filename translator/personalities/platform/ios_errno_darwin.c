/* Darwin error numbers on a Darwin host: host and guest share them. */
#include "a32_ios.h"

int a32_ios_host_to_darwin_errno(int err) { return err > 0 ? err : 22; }
