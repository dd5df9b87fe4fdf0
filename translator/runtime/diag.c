/* Private standard error of the translator's diagnostics. */
#include "a32_diag.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* Far above the descriptors guest programs open, below the usual 1024 limit. */
#define A32_DIAG_FD_FLOOR 900

static int g_diag_fd = -1;

int a32_diag_init(void) {
    if (g_diag_fd >= 0) return 0;
    int fd = fcntl(2, F_DUPFD_CLOEXEC, A32_DIAG_FD_FLOOR);
    if (fd < 0) fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    g_diag_fd = fd;
    return 0;
}

int a32_diag_fd(void) { return __atomic_load_n(&g_diag_fd, __ATOMIC_ACQUIRE); }

int a32_diag_make_room(int fd) {
    int cur = a32_diag_fd();
    if (cur < 0 || fd != cur) return 0;
    int moved = fcntl(cur, F_DUPFD_CLOEXEC, cur + 1);
    if (moved < 0) return -1;
    __atomic_store_n(&g_diag_fd, moved, __ATOMIC_RELEASE);
    close(cur);
    return 0;
}

void a32_diag_printf(const char *fmt, ...) {
    int fd = a32_diag_fd();
    va_list ap;
    va_start(ap, fmt);
    if (fd >= 0) {
        int saved = errno;
        vdprintf(fd, fmt, ap);
        errno = saved;
    } else {
        vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

void a32_diag_reset_for_tests(void) {
    int fd = a32_diag_fd();
    __atomic_store_n(&g_diag_fd, -1, __ATOMIC_RELEASE);
    if (fd >= 0) close(fd);
}
