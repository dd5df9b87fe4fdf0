@ An iOS program for ld64.lld: writes one line through the BSD write call and returns 5
@ from main (the initializer trampoline then calls exit). Position-independent, no imports.
    .syntax unified
    .section __TEXT,__text,regular,pure_instructions
    .globl _main
    .thumb_func _main
    .p2align 1
_main:
    movs r0, #1
    adr r1, message
    movs r2, #19
    mov r12, #4
    svc #0x80
    movs r0, #5
    bx lr
    .p2align 2
message:
    .ascii "linked by ld64.lld\n"
message_end:
