/* The translator's own diagnostics (statistics lines, unknown system calls, guest faults
 * and aborts) go to a private copy of the standard error the worker started with, so a
 * guest that points its descriptor 2 elsewhere does not swallow them. */
#ifndef A32_DIAG_H
#define A32_DIAG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps a close-on-exec copy of descriptor 2, numbered high above the guest's usual
 * descriptors; 0, or -1 when none could be made (diagnostics then use descriptor 2). */
int a32_diag_init(void);
/* The private descriptor, or -1. */
int a32_diag_fd(void);
/* Moves the private copy away from fd when the guest asks for that number (dup2, dup3);
 * returns 0, or -1 when it cannot move (the guest's call then fails with EBUSY). */
int a32_diag_make_room(int fd);
void a32_diag_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Test support: forgets the private copy (closing it). */
void a32_diag_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

#endif
