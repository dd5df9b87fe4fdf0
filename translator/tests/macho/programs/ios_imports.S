@ Import stubs of the iOS corpus builds: each loads its pointer slot (bound by the loader
@ to the synthetic libSystem or to a library of ours) and jumps there. The slot is named
@ __ptr_<name>; the writer binds it to _<name>.
    .syntax unified
    .macro import name
    .section .ios_ptrs,"aw"
    .p2align 2
__ptr_\name:
    .word 0
    .text
    .arm
    .p2align 2
    .global \name
    .type \name, %function
\name:
    ldr ip, 1f
    ldr ip, [ip]
    bx ip
1:  .word __ptr_\name
    .endm

    .macro dataimport name
    .section .ios_ptrs,"aw"
    .p2align 2
    .global __ptr_\name
__ptr_\name:
    .word 0
    .text
    .endm

#ifdef IMPORTS_LIBC
    dataimport __stdoutp
    dataimport __stack_chk_guard
    .irp f, printf, snprintf, puts, fputs, fputc, fwrite, fread, fopen, fclose, fflush, malloc, calloc, realloc, free
    import \f
    .endr
    .irp f, strlen, strcpy, strncpy, strcmp, strchr, strstr, memcpy, memmove, memset, strdup, qsort, getenv
    import \f
    .endr
    .irp f, atexit, exit, pthread_create, pthread_join, pthread_mutex_lock, pthread_mutex_unlock
    import \f
    .endr
    .irp f, pthread_cond_wait, pthread_cond_signal, pthread_cond_broadcast, pthread_once, pthread_key_create
    import \f
    .endr
    .irp f, pthread_setspecific, pthread_getspecific, sigaction, sigprocmask, raise, __divsi3, __udivsi3
    import \f
    .endr
#endif
#ifdef IMPORTS_EDGE
    .irp f, printf, fprintf, snprintf, fopen, fclose, fwrite, mmap, munmap, open, abort, pthread_create
    import \f
    .endr
    .irp f, pthread_join, __error, memset, memcpy
    import \f
    .endr
#endif
#ifdef IMPORTS_PROGRAM
    import atexit
    import exit
    import _exit
    import strtol
    import strtoul
    import __divsi3
    import __udivsi3
    import __modsi3
    import __umodsi3
    import __divdi3
    import __udivdi3
    import __moddi3
    import __umoddi3
    import lib_a_twice
    import lib_a_count
    import lib_b_initialised
#endif
#ifdef IMPORTS_BENCH
    import strlen
    import strtol
#endif
#ifdef IMPORTS_BSD
    import __udivdi3
    import __umoddi3
#endif
#ifdef IMPORTS_LIB_A
    import __divsi3
#endif
#ifdef IMPORTS_LIB_B
    import lib_a_twice
#endif
    .section .note.GNU-stack,"",%progbits
