/* pc-relative literals in code mapped shared and without write permission, which the file's
 * other mappings change: a second, writable shared mapping of the same page in this
 * process, and a write to the file by a child process. Every call must return the word the
 * page holds now. The code is an A32 "ldr r0, [pc]", a Thumb "ldr r0, [pc, #0]" and a
 * Thumb-2 "ldr.w r0, [pc, #4]", each followed by "bx lr" and its literal. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096u
#define VALUES 120u
#define CALLS 4u

struct form {
    const char *name;
    uint32_t at, literal, thumb; /* offsets of the code and of its literal in the page */
};

static const struct form forms[] = {
    {"arm ldr", 0x000, 0x008, 0},
    {"thumb ldr", 0x100, 0x104, 1},
    {"thumb ldr.w", 0x200, 0x208, 1},
};

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

int main(void) {
    uint8_t page[PAGE];
    memset(page, 0, sizeof page);
    put32(page + 0x000, 0xE59F0000u); /* ldr r0, [pc] (the word 8 bytes on) */
    put32(page + 0x004, 0xE12FFF1Eu); /* bx lr */
    put16(page + 0x100, 0x4800u);     /* ldr r0, [pc, #0] */
    put16(page + 0x102, 0x4770u);     /* bx lr */
    put16(page + 0x200, 0xF8DFu);     /* ldr.w r0, [pc, #4] */
    put16(page + 0x202, 0x0004u);
    put16(page + 0x204, 0x4770u); /* bx lr */
    put16(page + 0x206, 0xBF00u); /* nop */
    char path[] = "/tmp/litalias-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(path);
    if (pwrite(fd, page, sizeof page, 0) != (ssize_t)sizeof page) {
        perror("pwrite");
        return 1;
    }
    uint8_t *code = mmap(NULL, PAGE, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    uint8_t *alias = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (code == MAP_FAILED || alias == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    int bad = 0;
    for (unsigned f = 0; f < sizeof forms / sizeof forms[0]; f++) {
        const struct form *m = &forms[f];
        uint32_t (*fn)(void) = (uint32_t (*)(void))(uintptr_t)(code + m->at + m->thumb);
        unsigned stale = 0, by_child = 0;
        for (uint32_t v = 0; v < VALUES; v++) {
            const uint32_t want = 0x5A000000u + (f << 16) + v * 0x101u;
            if (v % 10 == 9) {
                /* another process writes the file's page */
                pid_t pid = fork();
                if (pid == 0) {
                    uint8_t w[4];
                    put32(w, want);
                    _exit(pwrite(fd, w, 4, m->literal) == 4 ? 0 : 1);
                }
                int st = 0;
                if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                    printf("%s: the child's write failed\n", m->name);
                    return 1;
                }
                by_child++;
            } else {
                put32(alias + m->literal, want);
            }
            for (unsigned k = 0; k < CALLS; k++)
                if (fn() != want) stale++;
        }
        printf("%s: %u values (%u written by a child), %u stale reads\n", m->name, VALUES, by_child, stale);
        bad |= stale != 0;
    }
    munmap(code, PAGE);
    munmap(alias, PAGE);
    close(fd);
    printf(bad ? "stale literals\n" : "literals ok\n");
    return bad;
}
