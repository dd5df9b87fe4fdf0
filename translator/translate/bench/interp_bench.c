/* Guest instructions per second of the reference interpreter on two kernels:
 * - an integer kernel: a 10-million-iteration loop of shifted add, rotate-xor, a
 *   pre-indexed load and stack adjustment, subtract and branch (60 million guest
 *   instructions), ended by exit;
 * - the impulse-response effect's inner loop: 10000 outputs of a 1024-tap single-precision
 *   multiply-accumulate (two VLDR, VMLA.F32, two pointer steps, count and branch per tap).
 * The same kernels as armhf programs (bench/int_kernel.S, bench/fir_kernel.S) run under
 * qemu-arm-static for comparison. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "a32_ctx.h"
#include "a32_interp.h"
#include "a32_vm.h"
#include "a32_vm32.h"

static const uint32_t k_kernel[] = {
    0xE3A00000u, /* mov r0, #0 */
    0xE3091680u, /* movw r1, #0x9680 */
    0xE3401098u, /* movt r1, #0x98 */
    0xE0800081u, /* loop: add r0, r0, r1, lsl #1 */
    0xE02003E0u, /* eor r0, r0, r0, ror #7 */
    0xE53D2004u, /* ldr r2, [sp, #-4]! */
    0xE28DD004u, /* add sp, sp, #4 */
    0xE2511001u, /* subs r1, r1, #1 */
    0x1AFFFFF9u, /* bne loop */
    0xE3A07001u, /* mov r7, #1 */
    0xEF000000u, /* svc 0 */
};

static const uint32_t k_fir_kernel[] = {
    0xE3025710u, /* movw r5, #10000 */
    0xE1A02008u, /* outer: mov r2, r8 (taps) */
    0xE1A03009u, /* mov r3, r9 (input) */
    0xE3A01B01u, /* mov r1, #1024 */
    0xED920A00u, /* inner: vldr s0, [r2] */
    0xEDD30A00u, /* vldr s1, [r3] */
    0xEE001A20u, /* vmla.f32 s2, s0, s1 */
    0xE2822004u, /* add r2, r2, #4 */
    0xE2833004u, /* add r3, r3, #4 */
    0xE2511001u, /* subs r1, r1, #1 */
    0x1AFFFFF8u, /* bne inner */
    0xE2555001u, /* subs r5, r5, #1 */
    0x1AFFFFF3u, /* bne outer */
    0xE3A07001u, /* mov r7, #1 */
    0xEF000000u, /* svc 0 */
};

static int exit_call(a32_guest_ctx *ctx) { return ctx->regs[7] == 1; }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int run_kernel(const char *name, const uint32_t *kernel, size_t size, uint64_t instructions, int fir) {
    a32_guest_ctx *c = calloc(1, sizeof *c);
    if (!c || a32_vm_init(c, A32_WINDOW_CHOOSE) != 0 || a32_vm32_init(c) != 0) return 1;
    const uint32_t code = 0x10000, stack = 0x40000, taps = 0x100000, input = 0x110000;
    if (a32_vm_mmap2(c, code, 4096, 7, 0x32, -1, 0) != code) return 1;
    if (a32_vm_mmap2(c, stack, 65536, 3, 0x32, -1, 0) != stack) return 1;
    if (fir) {
        if (a32_vm_mmap2(c, taps, 4096, 3, 0x32, -1, 0) != taps) return 1;
        if (a32_vm_mmap2(c, input, 4096, 3, 0x32, -1, 0) != input) return 1;
    }
    a32_vm_sync_ctx(c);
    memcpy(a32_vm32_hva(c, code), kernel, size);
    if (fir) {
        float *t = (float *)a32_vm32_hva(c, taps);
        float *x = (float *)a32_vm32_hva(c, input);
        for (int i = 0; i < 1024; ++i) {
            t[i] = 1.0f / (float)(i + 1);
            x[i] = (float)((i * 7) % 13) * 0.01f;
        }
        c->regs[8] = taps;
        c->regs[9] = input;
    }
    c->regs[13] = stack + 65536 - 64;
    c->regs[15] = code;
    a32_interp_set_syscall_handler(exit_call);
    double t0 = now();
    int status = a32_interp_run(c, 0);
    double t1 = now();
    printf("%s: %llu guest instructions in %.3f s: %.1f million per second (status %d, r0 %08x)\n", name,
           (unsigned long long)instructions, t1 - t0, (double)instructions / (t1 - t0) / 1e6, status, c->regs[0]);
    return 0;
}

int main(void) {
    if (run_kernel("interp_int_kernel", k_kernel, sizeof k_kernel, 3 + 10000000ull * 6 + 2, 0) != 0) return 1;
    return run_kernel("interp_ir_inner_loop", k_fir_kernel, sizeof k_fir_kernel, 1 + 10000ull * (3 + 1024 * 7 + 2) + 2, 1);
}
