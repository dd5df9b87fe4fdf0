@ The interpreter benchmark's integer kernel as an armhf program (for qemu-arm-static):
@ arm-linux-gnueabihf-gcc -nostdlib -static -o int_kernel int_kernel.S
    .syntax unified
    .arm
    .global _start
_start:
    mov r0, #0
    movw r1, #0x9680
    movt r1, #0x98
1:  add r0, r0, r1, lsl #1
    eor r0, r0, r0, ror #7
    ldr r2, [sp, #-4]!
    add sp, sp, #4
    subs r1, r1, #1
    bne 1b
    mov r0, #0
    mov r7, #1
    svc 0
