/* The host bridge device through open, ioctl and close (or a table tests put in). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "a32_darwin_device.h"

static int sys_open(const char *path, int flags) { return open(path, flags); }
static int sys_ioctl(int fd, unsigned long command, void *block) { return ioctl(fd, command, block); }
static int sys_close(int fd) { return close(fd); }

static const a32_darwin_device_ops k_system_ops = {sys_open, sys_ioctl, sys_close};

static const a32_darwin_device_ops *g_ops = &k_system_ops;
static int g_host_fd = -1;
static pthread_mutex_t g_host_fd_mu = PTHREAD_MUTEX_INITIALIZER;

void a32_darwin_set_device_ops(const a32_darwin_device_ops *ops) {
    pthread_mutex_lock(&g_host_fd_mu);
    if (g_host_fd >= 0) g_ops->close(g_host_fd);
    g_host_fd = -1;
    g_ops = ops ? ops : &k_system_ops;
    pthread_mutex_unlock(&g_host_fd_mu);
}

/* TARVO_HOST=none: no host device is opened at all. */
static int host_disabled(void) {
    const char *host = getenv("TARVO_HOST");
    return host && strcmp(host, "none") == 0;
}

long a32_darwin_device_call(unsigned long command, void *block) {
    pthread_mutex_lock(&g_host_fd_mu);
    const a32_darwin_device_ops *ops = g_ops;
    if (g_host_fd < 0 && !host_disabled()) g_host_fd = ops->open(A32_DARWIN_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    int fd = g_host_fd;
    pthread_mutex_unlock(&g_host_fd_mu);
    if (fd < 0) return -ENODEV;

    /* the request itself runs outside the lock: several threads may have one open */
    int rc;
    do {
        errno = 0;
        rc = ops->ioctl(fd, command, block);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) return 0;
    int err = errno;
    if (err == EBADF) {
        pthread_mutex_lock(&g_host_fd_mu);
        if (g_host_fd == fd) {
            ops->close(fd);
            g_host_fd = -1;
        }
        pthread_mutex_unlock(&g_host_fd_mu);
        return -EBADF;
    }
    return err ? -(long)err : -EIO;
}
