/* Prints its arguments; the target of the exec tests. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *base = strrchr(argv[0], '/');
    printf("hello from %s argc=%d\n", base ? base + 1 : argv[0], argc);
    for (int i = 1; i < argc; i++) printf("arg[%d]=%s\n", i, argv[i]);
    return argc > 1 && strcmp(argv[1], "fail") == 0 ? 9 : 0;
}
