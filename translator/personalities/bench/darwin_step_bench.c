/* Steps per second through the darwin-host bridge, with an in-process handler that
 * answers every trap at once: a counting loop of A32 code, with an SVC trap in every
 * iteration and without, on the interpreter and with translator stepping. A benchmark,
 * not a test; on an x86-64 host the translator's step is the interpreter's.
 *   darwin_step_bench [ITERATIONS]
 * Each run happens in a child process (a run owns its process). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "a32_darwin.h"

#define CODE 0x10000u
#define STACK_TOP 0x7f000000u

/* loop: add r1, r1, #1; svc #0 (or nop); subs r0, r0, #1; bne loop; svc #1 */
static uint32_t g_code[5] = {0xe2811001u, 0xef000000u, 0xe2500001u, 0x1afffffbu, 0xef000001u};
static uint32_t g_iterations;

static long handler(void *opaque, unsigned long command, void *block) {
    (void)opaque;
    uint8_t *b = block;
    if (command == A32H_DARWIN_BOOT) {
        uint64_t window = a32_darwin_get64(b, A32_DBOOT_WINDOW);
        a32_darwin_vmap_entry *map = (a32_darwin_vmap_entry *)(uintptr_t)a32_darwin_get64(b, A32_DBOOT_VMAP);
        void *code = (void *)(uintptr_t)(window + CODE);
        if (mmap(code, 0x1000, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            return -1;
        memcpy(code, g_code, sizeof g_code);
        map[0] = (a32_darwin_vmap_entry){CODE, 0x1000, 5, 0};
        map[1] = (a32_darwin_vmap_entry){STACK_TOP - 0x10000u, 0x10000, 3, 0};
        a32_darwin_put32(b, A32_DBOOT_COUNT, 2);
        a32_darwin_put32(b, A32_DBOOT_ENTRY, CODE);
        a32_darwin_put32(b, A32_DBOOT_SP, STACK_TOP);
        a32_darwin_put32(b, A32_DBOOT_R0, g_iterations);
        a32_darwin_put32(b, A32_DBOOT_THREAD, 1);
        return 0;
    }
    uint8_t *cpu = (uint8_t *)(uintptr_t)a32_darwin_get64(b, A32_DTRAP_CPU);
    if (a32_darwin_get32(b, A32_DTRAP_KIND) != A32_DARWIN_TRAP_SVC || a32_darwin_get32(b, A32_DTRAP_IMM) != 0) {
        a32_darwin_put32(b, A32_DTRAP_FLAGS, A32_DARWIN_ACT_EXIT);
        a32_darwin_put32(b, A32_DTRAP_STATUS, a32_darwin_get32(b, A32_DTRAP_KIND) == A32_DARWIN_TRAP_SVC ? 0 : 99);
        return 0;
    }
    a32_darwin_put32(cpu, A32_DCPU_PC, a32_darwin_get32(cpu, A32_DCPU_NEXT_PC));
    return 0;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Seconds of one run in a child, or a negative value when it failed. */
static double run(int translator, int with_traps) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        g_code[1] = with_traps ? 0xef000000u : 0xe1a00000u;
        double t0 = now();
        int st = a32_run_darwin_with_handler(handler, NULL, translator, 0);
        double t = now() - t0;
        if (st != 0) t = -1;
        if (write(p[1], &t, sizeof t) != (ssize_t)sizeof t) _exit(1);
        _exit(0);
    }
    close(p[1]);
    double t = -1;
    if (read(p[0], &t, sizeof t) != (ssize_t)sizeof t) t = -1;
    close(p[0]);
    waitpid(pid, NULL, 0);
    return t;
}

int main(int argc, char **argv) {
    g_iterations = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 200000u;
    if (!g_iterations) g_iterations = 1;
    const double steps = 4.0 * g_iterations + 1.0;
    printf("iterations %u, %.0f steps a run\n", g_iterations, steps);
    for (int translator = 0; translator <= 1; translator++) {
        for (int traps = 1; traps >= 0; traps--) {
            double best = -1;
            for (int r = 0; r < 3; r++) {
                double t = run(translator, traps);
                if (t > 0 && (best < 0 || t < best)) best = t;
            }
            if (best <= 0) {
                printf("%-12s %-22s failed\n", translator ? "translator" : "interpreter",
                       traps ? "trap every 4 steps" : "no traps");
                continue;
            }
            printf("%-12s %-22s %12.0f steps/s  %10.0f traps/s\n", translator ? "translator" : "interpreter",
                   traps ? "trap every 4 steps" : "no traps", steps / best, traps ? g_iterations / best : 0.0);
        }
    }
    return 0;
}
