/*
 * Host fault context: reading and rewriting the registers of host code interrupted by a
 * synchronous signal, so a fault inside translated code can be handed back to the
 * dispatcher as a guest fault. One implementation per host architecture.
 */
#ifndef A32_HOST_FAULT_H
#define A32_HOST_FAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct a32_host_fault_regs {
    uint64_t x[17];     /* x0..x16 */
    uint64_t lr;        /* link register of the interrupted code */
    uint32_t nzcv;      /* flags in bits 31..28 */
    uint32_t fpsr;      /* cumulative floating-point flags */
    uint32_t fpcr;
    int write_known;    /* 1 when the syndrome told whether the access was a write */
    int is_write;
} a32_host_fault_regs;

/* 1 when this host can rebuild guest state from a fault. */
int a32_host_fault_supported(void);
uintptr_t a32_host_fault_pc(const void *ucontext);
/* 0, or -1 when the host context cannot be read. */
int a32_host_fault_read(const void *ucontext, a32_host_fault_regs *out);
/* The SIMD registers v0..v31 of the interrupted code; 0, or -1 when not available. */
int a32_host_fault_read_vregs(const void *ucontext, uint8_t (*vregs)[16]);
/* Writes x0..x16, the flags and FPCR back and resumes the interrupted code at its link
 * register. */
void a32_host_fault_resume_at_lr(void *ucontext, const a32_host_fault_regs *in);

#ifdef __cplusplus
}
#endif

#endif
