/* /proc reads: the command line, the program's own path, the memory map and uname. */
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    FILE *f = fopen("/proc/self/cmdline", "r");
    char buf[4096];
    size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
    if (f) fclose(f);
    printf("cmdline:");
    for (size_t i = 0, start = 0; i < n; i++) {
        if (buf[i] == '\0') {
            const char *s = buf + start;
            if (start == 0 && strrchr(s, '/')) s = strrchr(s, '/') + 1;
            printf(" [%s]", s);
            start = i + 1;
        }
    }
    printf("\n");
    ssize_t l = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (l > 0) buf[l] = '\0';
    const char *base = l > 0 ? strrchr(buf, '/') : NULL;
    printf("exe basename=%s\n", base ? base + 1 : "(none)");
    f = fopen("/proc/self/maps", "r");
    int lines = 0;
    while (f && fgets(buf, sizeof buf, f)) lines++;
    if (f) fclose(f);
    printf("maps has lines=%d\n", lines > 0);
    struct utsname u;
    uname(&u);
    printf("machine=%s\n", u.machine);
    return 0;
}
