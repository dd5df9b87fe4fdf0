/* Files of the armv7-apple-ios corpus program, in an object of their own (built in the other
 * instruction set too, so that calls between the two sets are linked): stdio and the
 * descriptor calls in a folder. */
#include "apple_sys.h"

int files_part(const char *folder) {
    char path[256];
    snprintf(path, sizeof path, "%s/apple.txt", folder);
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    fprintf(f, "%s %d %f %lld\n", "line", 1, 2.5, -3ll);
    fclose(f);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 2;
    char buf[64];
    memset(buf, 0, sizeof buf);
    long n = read(fd, buf, sizeof buf - 1);
    close(fd);
    printf("read %ld: %s", n, buf);
    fd = open(path, O_WRONLY | O_TRUNC, 0);
    write(fd, "x", 1);
    close(fd);
    f = fopen(path, "r");
    size_t got = fread(buf, 1, sizeof buf, f);
    fclose(f);
    say("after truncate %d bytes of %.1f\n", (int)got, 1.0);  /* a routine of the other object */
    return unlink(path) == 0 ? 0 : 3;
}
