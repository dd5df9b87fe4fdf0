@ The interpreter benchmark's impulse-response inner loop as an armhf program (for
@ qemu-arm-static): 10000 outputs of a 1024-tap single-precision multiply-accumulate.
@ arm-linux-gnueabihf-gcc -nostdlib -static -o fir_kernel fir_kernel.S
    .syntax unified
    .arm
    .fpu vfpv3-d16
    .global _start
_start:
    ldr r8, =taps
    ldr r9, =input
    movw r5, #10000
1:  mov r2, r8
    mov r3, r9
    mov r1, #1024
2:  vldr s0, [r2]
    vldr s1, [r3]
    vmla.f32 s2, s0, s1
    add r2, r2, #4
    add r3, r3, #4
    subs r1, r1, #1
    bne 2b
    subs r5, r5, #1
    bne 1b
    mov r0, #0
    mov r7, #1
    svc 0
    .bss
    .balign 4
taps:  .space 4096
input: .space 4096
