/*
 * The host bridge device /dev/a32host as the darwin-host personality reaches it: one
 * shared descriptor opened on first use, commands issued as ioctl. The calls go through
 * a small table of open, ioctl and close that tests replace.
 */
#ifndef A32_DARWIN_DEVICE_H
#define A32_DARWIN_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define A32_DARWIN_DEVICE_PATH "/dev/a32host"

/* POSIX contracts: -1 with errno on failure. */
typedef struct a32_darwin_device_ops {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long command, void *block);
    int (*close)(int fd);
} a32_darwin_device_ops;

/* Replaces the table (NULL: the system calls) and forgets the shared descriptor. */
void a32_darwin_set_device_ops(const a32_darwin_device_ops *ops);

/* One command: 0, -19 when the device cannot be opened, -9 after EBADF (the next call
 * opens it again), else minus errno (-5 when errno is 0). */
long a32_darwin_device_call(unsigned long command, void *block);

#ifdef __cplusplus
}
#endif

#endif
