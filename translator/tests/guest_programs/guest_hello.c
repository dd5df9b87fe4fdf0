/* A small 32-bit ARM Linux program for the translator's loader tests. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    size_t total = 0;
    for (int i = 0; i < argc; i++) total += strlen(argv[i]);
    printf("guest program ok argc=%d chars=%zu\n", argc, total);
    return 0;
}
