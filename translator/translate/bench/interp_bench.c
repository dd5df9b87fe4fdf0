/* Guest instructions per second of the reference interpreter on an integer kernel:
 * a 10-million-iteration loop of shifted add, rotate-xor, a pre-indexed load and stack
 * adjustment, subtract and branch (60 million guest instructions), ended by exit. The
 * same kernel as an armhf program (bench/int_kernel.S) runs under qemu-arm-static for
 * comparison. */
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

static int exit_call(a32_guest_ctx *ctx) { return ctx->regs[7] == 1; }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(void) {
    a32_guest_ctx *c = calloc(1, sizeof *c);
    if (!c || a32_vm_init(c, A32_WINDOW_CHOOSE) != 0 || a32_vm32_init(c) != 0) return 1;
    const uint32_t code = 0x10000, stack = 0x40000;
    if (a32_vm_mmap2(c, code, 4096, 7, 0x32, -1, 0) != code) return 1;
    if (a32_vm_mmap2(c, stack, 65536, 3, 0x32, -1, 0) != stack) return 1;
    a32_vm_sync_ctx(c);
    memcpy(a32_vm32_hva(c, code), k_kernel, sizeof k_kernel);
    c->regs[13] = stack + 65536 - 64;
    c->regs[15] = code;
    a32_interp_set_syscall_handler(exit_call);
    const uint64_t instructions = 3 + 10000000ull * 6 + 2;
    double t0 = now();
    int status = a32_interp_run(c, 0);
    double t1 = now();
    printf("interp_int_kernel: %llu guest instructions in %.3f s: %.1f million per second (status %d, r0 %08x)\n",
           (unsigned long long)instructions, t1 - t0, (double)instructions / (t1 - t0) / 1e6, status, c->regs[0]);
    return 0;
}
