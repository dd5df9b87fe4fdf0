/* Points its standard error at /dev/null, closes every other descriptor it did not open,
 * then makes a system call the translator does not know: the translator's own lines
 * (that one and the statistics) must still reach the worker's original standard error. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/syscall.h>

int main(void) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 2) != 2) return 2;
    for (int fd = 3; fd < 1024; fd++)
        if (fd != null) close(fd);
    long r = syscall(0x0777); /* not an ARM EABI system call */
    printf("unknown call returned %ld\n", r);
    fprintf(stderr, "the guest's own standard error is /dev/null\n");
    return 0;
}
